// Arbitrary bytes as what the archive download's callbacks receive. With the first byte odd the
// rest is one header line for the cache-status count; otherwise the input opens with the entry's
// compressed size, its resume position and a seed for the block sizes, and the body follows,
// cut into blocks of up to 16 KiB as libcurl hands them out. Whatever the body, no byte past the
// entry is taken, an answer that opens with an html tag is seen as a page, and an answer refused
// for its length takes nothing more.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Network/network.h"
#include "Network/pak_download.h"
#include "zyr_assert.h"

namespace {

using namespace zyr;

constexpr size_t kMaxBlock = 16 * 1024;

void CountHeaderLine(const uint8_t* pData, size_t nSize) {
  // Exactly sized, so that a read past the line reaches the sanitizer's red zone.
  std::vector<char> arrLine(pData, pData + nSize);
  SCacheCounters counters;
  ZYR_ASSERT(CountCacheStatusHeader(arrLine.data(), 1, nSize, &counters) == nSize);
  ZYR_ASSERT(counters.nCacheHits <= 1 && counters.nCacheMisses <= 1);
  // Past "X-Cache-Status: " the two values part.
  if (nSize > 16) ZYR_ASSERT(counters.nCacheHits + counters.nCacheMisses <= 1);
  constexpr char kHit[] = "X-Cache-Status: HIT";
  if (nSize >= sizeof kHit - 1)
    ZYR_ASSERT((counters.nCacheHits == 1) == (std::memcmp(pData, kHit, sizeof kHit - 1) == 0));
}

void ReceiveBody(const uint8_t* pData, size_t nSize) {
  if (nSize < 4) return;
  const uint64_t nCompressedSize = pData[0] | uint64_t{pData[1]} << 8;
  uint64_t nReceived = pData[2] % (nCompressedSize + 1);
  uint8_t nSeed = pData[3];
  const uint8_t* pBody = pData + 4;
  const size_t nBody = nSize - 4;
  const uint64_t nResumedAt = nReceived;

  bool bFirstBlock = true;
  for (size_t nOffset = 0; nOffset < nBody;) {
    nSeed = static_cast<uint8_t>(nSeed * 31 + pBody[nOffset]);
    const size_t n = std::min<size_t>(nBody - nOffset, nSeed % 4 == 0 ? kMaxBlock : 1 + nSeed);
    std::vector<char> arrBlock(pBody + nOffset, pBody + nOffset + n);
    // A block after the last byte of the entry is refused before it is looked at.
    if (nReceived == nCompressedSize) break;
    if (bFirstBlock) {
      const bool bHtml = LooksLikeHtmlPage(arrBlock.data(), n);
      if (n >= 6 && std::memcmp(arrBlock.data(), "<html>", 6) == 0) ZYR_ASSERT(bHtml);
      if (n < 5) ZYR_ASSERT(!bHtml);
    }
    bFirstBlock = false;
    const uint64_t nTake = EntryBytesInBlock(n, nReceived, nCompressedSize);
    ZYR_ASSERT(nTake <= n && nTake <= nCompressedSize - nReceived);
    ZYR_ASSERT(nTake == n || nReceived + nTake == nCompressedSize);
    nReceived += nTake;
    nOffset += n;
    if (nTake < n) break;
  }
  ZYR_ASSERT(nResumedAt <= nReceived && nReceived <= nCompressedSize);
  ZYR_ASSERT(nReceived - nResumedAt <= nBody);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  if (pData[0] & 1)
    CountHeaderLine(pData + 1, nSize - 1);
  else
    ReceiveBody(pData + 1, nSize - 1);
  return 0;
}
