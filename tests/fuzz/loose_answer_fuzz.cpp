// Arbitrary bytes as the body of a loose file's answer, decoded the way the loose-file loop's data
// callback decodes it: pieces of any size, the zstd frame header gathered until it is whole,
// output in fixed-size blocks, nothing past the recorded size, nothing left over after the
// stream. The input opens with the method (deflate or zstd), the recorded size, two block sizes
// and a seed for the piece sizes; the body follows. Decoding the body whole and in pieces must
// agree: both refuse it, or both give the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "errors.h"
#include "util/stream_decompression.h"
#include "zyr_assert.h"

namespace {

using namespace zyr;

constexpr size_t kHeaderSize = 1 + 2 + 1 + 1 + 1;

struct SAnswer {
  uint16_t nMethod;
  uint64_t nRecordedSize;
  uint64_t nWholeBlockSize;   // for the decode in one piece
  uint64_t nPiecesBlockSize;  // for the decode in pieces
  uint8_t nPieceSeed;
  const uint8_t* pBody;
  size_t nBody;
};

// What the loop keeps per transfer.
struct SDecode {
  SStreamDecompression state;
  std::vector<uint8_t> arrInput;  // received while the zstd frame header is incomplete
  std::vector<uint8_t> arrBlock;
  uint64_t nBlockPos = 0;
  std::vector<uint8_t> arrOutput;  // blocks handed out

  SDecode(const SAnswer& answer, uint64_t nBlockSize)
      : state(answer.nMethod, answer.nRecordedSize), arrBlock(nBlockSize) {}
};

[[noreturn]] void Refuse() { throw MakeErrorEvent(ERROR_DECOMPRESSION, "%s", "content mismatch"); }

size_t DecodeIntoBlocks(SDecode& d, uint64_t nRecordedSize, const uint8_t* pInput, size_t nInput) {
  const uint64_t nBlockSize = d.arrBlock.size();
  for (;;) {
    const size_t nRest =
        StreamDecompress(d.state, pInput, nInput, d.arrBlock.data(), nBlockSize, d.nBlockPos);
    ZYR_ASSERT(nRest <= nInput && d.nBlockPos <= nBlockSize);
    pInput += nInput - nRest;
    nInput = nRest;
    if (d.arrOutput.size() + d.nBlockPos > nRecordedSize) Refuse();
    if (d.nBlockPos != nBlockSize) return nInput;
    d.arrOutput.insert(d.arrOutput.end(), d.arrBlock.begin(), d.arrBlock.end());
    d.nBlockPos = 0;
  }
}

void Feed(SDecode& d, uint64_t nRecordedSize, const uint8_t* pData, size_t n) {
  const uint8_t* pInput = pData;
  size_t nInput = n;
  const bool bBuffered = !d.arrInput.empty();
  if (bBuffered) {
    d.arrInput.insert(d.arrInput.end(), pData, pData + n);
    pInput = d.arrInput.data();
    nInput = d.arrInput.size();
  }
  InitializeStreamDecompression(d.state, pInput, nInput);
  if (!d.state.bStarted) {
    if (!bBuffered) d.arrInput.assign(pData, pData + n);
    return;
  }
  if (DecodeIntoBlocks(d, nRecordedSize, pInput, nInput) != 0) Refuse();
  d.arrInput.clear();
}

// The decoded bytes, or false when the answer is refused.
bool Decode(const SAnswer& answer, uint64_t nBlockSize, bool bInPieces,
            std::vector<uint8_t>& arrOutput) {
  SDecode d(answer, nBlockSize);
  try {
    uint8_t nSeed = answer.nPieceSeed;
    for (size_t nOffset = 0; nOffset < answer.nBody;) {
      size_t nPiece = answer.nBody - nOffset;
      if (bInPieces) {
        // Small pieces, chosen by the seed and the bytes themselves, cut headers and blocks.
        nSeed = static_cast<uint8_t>(nSeed * 31 + answer.pBody[nOffset]);
        nPiece = std::min<size_t>(nPiece, 1 + nSeed % 97);
      }
      Feed(d, answer.nRecordedSize, answer.pBody + nOffset, nPiece);
      nOffset += nPiece;
    }
    if (d.state.bStarted) DecodeIntoBlocks(d, answer.nRecordedSize, nullptr, 0);
    FinishStreamDecompression(d.state);
  } catch (const SErrorEvent& error) {
    ZYR_ASSERT(error.nType == ERROR_DECOMPRESSION || error.nType == ERROR_INVARIANT);
    ZYR_ASSERT(std::memchr(error.szMessage, 0, sizeof error.szMessage) != nullptr);
    return false;
  }
  d.arrOutput.insert(d.arrOutput.end(), d.arrBlock.begin(), d.arrBlock.begin() + d.nBlockPos);
  if (d.arrOutput.size() != answer.nRecordedSize) return false;
  arrOutput.swap(d.arrOutput);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < kHeaderSize) return 0;
  SAnswer answer;
  answer.nMethod = (pData[0] & 1) != 0 ? 100 : 8;
  answer.nRecordedSize = pData[1] | uint64_t{pData[2]} << 8;
  answer.nWholeBlockSize = 1 + uint64_t{pData[3]} * 64;
  answer.nPiecesBlockSize = 1 + pData[4];
  answer.nPieceSeed = pData[5];
  answer.pBody = pData + kHeaderSize;
  answer.nBody = nSize - kHeaderSize;

  std::vector<uint8_t> arrWhole, arrPieces;
  const bool bWhole = Decode(answer, answer.nWholeBlockSize, false, arrWhole);
  const bool bPieces = Decode(answer, answer.nPiecesBlockSize, true, arrPieces);
  ZYR_ASSERT(bWhole == bPieces);
  ZYR_ASSERT(arrWhole == arrPieces);
  return 0;
}
