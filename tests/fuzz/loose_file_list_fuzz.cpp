// Arbitrary bytes as the loose-file list beside the archive. Whatever the bytes, every item must
// name a file a list line may name, with a record that is zero but for the digest, the items come
// sorted by handle, reading the bytes in pieces of any size gives the same items, and each item's
// own line reads back as that item.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CZyrPakFile/CZyrPakFile.h"
#include "zyr_assert.h"

namespace {

using namespace zyr;

bool SameItems(const std::vector<SFileHashListItem>& a, const std::vector<SFileHashListItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key.nHandle != b[i].key.nHandle ||
        std::memcmp(&a[i].record, &b[i].record, sizeof a[i].record) != 0)
      return false;
  }
  return true;
}

// The same bytes fed in pieces whose sizes the bytes choose (1 to 64), so that line ends, carriage
// returns and NUL bytes fall on every side of a piece boundary.
std::vector<SFileHashListItem> ParseInPieces(const char* pText, size_t nSize) {
  CLooseFileListParser parser;
  for (size_t nOffset = 0; nOffset < nSize;) {
    const size_t nWanted = 1 + static_cast<uint8_t>(pText[nOffset]) % 64;
    const size_t nPiece = std::min(nWanted, nSize - nOffset);
    parser.Feed(pText + nOffset, nPiece);
    nOffset += nPiece;
  }
  return parser.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  const char* pText = reinterpret_cast<const char*>(pData);
  const std::vector<SFileHashListItem> arrItems = ParseLooseFileList(pText, nSize);
  ZYR_ASSERT(SameItems(arrItems, ParseInPieces(pText, nSize)));

  for (size_t i = 0; i < arrItems.size(); ++i) {
    const SFileHashListItem& item = arrItems[i];
    ZYR_ASSERT(i == 0 || arrItems[i - 1].key.nHandle <= item.key.nHandle);
    ZYR_ASSERT(item.key.nHandle != INVALID_TRIE_HANDLE);
    ZYR_ASSERT(std::strcmp(GetFileNameTrie().GetKey(item.key.nHandle), item.key.pszPath) == 0);
    const size_t nPathLength = std::strlen(item.key.pszPath);
    ZYR_ASSERT(IsSafeLooseFileName(item.key.pszPath, nPathLength));

    SFileHashEntry zeroElsewhere = item.record;
    std::memset(zeroElsewhere.sha256, 0, sizeof zeroElsewhere.sha256);
    const SFileHashEntry zero{};
    ZYR_ASSERT(std::memcmp(&zeroElsewhere, &zero, sizeof zero) == 0);

    // What the rewrite and the append write for the item gives the item back.
    const std::string sLine = FormatLooseFileLine(item) + "\r\n";
    const std::vector<SFileHashListItem> arrAgain = ParseLooseFileList(sLine.data(), sLine.size());
    ZYR_ASSERT(arrAgain.size() == 1);
    ZYR_ASSERT(SameItems(arrAgain, {item}));
  }
  return 0;
}
