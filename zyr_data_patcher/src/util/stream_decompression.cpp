#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader tells an incomplete header from a bad one
#include "util/stream_decompression.h"

#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "errors.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "zyr_data_patcher\\src\\util";
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodZstd = 100;

[[noreturn]] void ThrowDecompression(const char* pszFormat, const char* pszText) {
  throw MakeErrorEvent(ERROR_DECOMPRESSION, pszFormat, pszText);
}

[[noreturn]] void ThrowInflateFailure(const char* pszFormat, int nResult) {
  throw MakeErrorEvent(ERROR_DECOMPRESSION, pszFormat, static_cast<unsigned>(nResult));
}

constexpr const char* kInflateFailed = "StreamDecompress::inflate(mapping) failed with 0x%x";
constexpr const char* kZstdDecodeFailed = "StreamDecompress::ZSTD_decompressContinue() failed with %s";

void StartZstd(SStreamDecompression& state, const uint8_t* pData, size_t nLength) {
  ZSTD_frameHeader params;
  const size_t nResult = ZSTD_getFrameHeader(&params, pData, nLength);
  if (ZSTD_isError(nResult))
    ThrowDecompression("InitializeStreamDecompression::ZSTD_getFrameHeader() failed with %s",
                       ZSTD_getErrorName(nResult));
  if (nResult > 0) return;  // the header is not complete yet
  // A skippable frame carries no content; the file is one frame of data.
  if (params.frameType != ZSTD_frame)
    ThrowDecompression("InitializeStreamDecompression::ZSTD_getFrameHeader() failed with %s",
                       ZSTD_getErrorString(ZSTD_error_prefix_unknown));
  const uint64_t nContentSize =
      params.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? 0 : params.frameContentSize;
  if (nContentSize < state.nFileSizeUncompressed)
    ThrowInvariant("InitializeStreamDecompression", kUnit, __LINE__,
                   "pFileContext->params.frameContentSize < "
                   "pFileContext->nFileSizeUncompressed");
  // More than the record says would only be written to be refused at the end.
  if (nContentSize > state.nFileSizeUncompressed)
    ThrowDecompression("InitializeStreamDecompression::ZSTD_getFrameHeader() failed with %s",
                       "Frame declares more content than its record");
  state.pDCtx = ZSTD_createDCtx();
  if (state.pDCtx == nullptr) throw std::bad_alloc();
  state.nFrameContentSize = nContentSize;
  state.bStarted = true;
}

size_t InflateIntoBlock(SStreamDecompression& state, const uint8_t* pData, size_t nLength,
                        uint8_t* pBlock, uint64_t nBlockSize, uint64_t& nIOBufferPos) {
  z_stream& stream = state.stream;
  while (!state.bStreamEnded && nIOBufferPos < nBlockSize) {
    // zlib's counters are 32-bit.
    const uInt nIn = static_cast<uInt>(std::min<size_t>(nLength, UINT_MAX));
    const uInt nOut = static_cast<uInt>(std::min<uint64_t>(nBlockSize - nIOBufferPos, UINT_MAX));
    stream.next_in = const_cast<Bytef*>(pData);
    stream.avail_in = nIn;
    stream.next_out = pBlock + nIOBufferPos;
    stream.avail_out = nOut;
    const int nResult = inflate(&stream, Z_SYNC_FLUSH);
    const size_t nConsumed = nIn - stream.avail_in;
    const uint64_t nProduced = nOut - stream.avail_out;
    pData += nConsumed;
    nLength -= nConsumed;
    nIOBufferPos += nProduced;
    if (nResult == Z_STREAM_END) {
      state.bStreamEnded = true;
    } else if (nResult == Z_BUF_ERROR) {
      // No progress was possible: the input is used up and nothing is held back. A drain call
      // after a block that ended exactly at the output's end gets this.
      if (nConsumed == 0 && nProduced == 0) break;
    } else if (nResult != Z_OK) {
      ThrowInflateFailure(kInflateFailed, nResult);
    }
    if (nLength == 0 && stream.avail_out != 0) break;
  }
  return nLength;
}

size_t ZstdIntoBlock(SStreamDecompression& state, const uint8_t* pData, size_t nLength,
                     uint8_t* pBlock, uint64_t nBlockSize, uint64_t& nIOBufferPos) {
  ZSTD_inBuffer input = {pData, nLength, 0};
  while (!state.bStreamEnded && nIOBufferPos < nBlockSize) {
    ZSTD_outBuffer output = {pBlock, static_cast<size_t>(nBlockSize),
                             static_cast<size_t>(nIOBufferPos)};
    const size_t nInputBefore = input.pos;
    const size_t nResult = ZSTD_decompressStream(state.pDCtx, &output, &input);
    if (ZSTD_isError(nResult))
      ThrowDecompression(kZstdDecodeFailed, ZSTD_getErrorName(nResult));
    const bool bProgress = output.pos != nIOBufferPos || input.pos != nInputBefore;
    nIOBufferPos = output.pos;
    // 0: the frame is decoded and all of it handed out. Whatever input follows is not part of
    // it and is left to the caller.
    if (nResult == 0) state.bStreamEnded = true;
    // With room left in the block the decoder has taken all the input and holds nothing back.
    if (!bProgress || (input.pos == input.size && output.pos < output.size)) break;
  }
  return nLength - input.pos;
}

// A stored file's bytes are its content: copied until the record's size, the rest left over.
size_t CopyIntoBlock(SStreamDecompression& state, const uint8_t* pData, size_t nLength,
                     uint8_t* pBlock, uint64_t nBlockSize, uint64_t& nIOBufferPos) {
  const uint64_t nCopy = std::min<uint64_t>(
      {nLength, nBlockSize - nIOBufferPos, state.nFileSizeUncompressed - state.nBytesCopied});
  // A drain call after a full block has no input at all.
  if (nCopy != 0) memcpy(pBlock + nIOBufferPos, pData, static_cast<size_t>(nCopy));
  nIOBufferPos += nCopy;
  state.nBytesCopied += nCopy;
  if (state.nBytesCopied == state.nFileSizeUncompressed) state.bStreamEnded = true;
  return nLength - static_cast<size_t>(nCopy);
}

}  // namespace

SStreamDecompression::~SStreamDecompression() {
  if (bInflateInitialized) inflateEnd(&stream);
  ZSTD_freeDCtx(pDCtx);
}

void InitializeStreamDecompression(SStreamDecompression& state, const uint8_t* pData,
                                   size_t nLength) {
  if (state.bStarted) return;
  switch (state.compression_method) {
    case kMethodStored:
      state.bStreamEnded = state.nFileSizeUncompressed == 0;
      state.bStarted = true;
      return;
    case kMethodDeflate: {
      const int nResult = inflateInit2(&state.stream, -15);
      if (nResult != Z_OK)
        ThrowInflateFailure("InitializeStreamDecompression::inflateInit2(mapping) failed with 0x%x",
                            nResult);
      state.bInflateInitialized = true;
      state.bStarted = true;
      return;
    }
    case kMethodZstd:
      StartZstd(state, pData, nLength);
      return;
    default:
      // Unknown methods would otherwise never reach their file.
      ThrowInvariant("StreamDecompress", kUnit, __LINE__, "not supported yet");
  }
}

size_t StreamDecompress(SStreamDecompression& state, const uint8_t* pData, size_t nLength,
                        uint8_t* pBlock, uint64_t nBlockSize, uint64_t& nIOBufferPos) {
  if (!state.bStarted) ThrowInvariant("StreamDecompress", kUnit, __LINE__, "not supported yet");
  if (state.compression_method == kMethodStored)
    return CopyIntoBlock(state, pData, nLength, pBlock, nBlockSize, nIOBufferPos);
  if (state.compression_method == kMethodDeflate)
    return InflateIntoBlock(state, pData, nLength, pBlock, nBlockSize, nIOBufferPos);
  return ZstdIntoBlock(state, pData, nLength, pBlock, nBlockSize, nIOBufferPos);
}

void FinishStreamDecompression(SStreamDecompression& state) {
  // A stored file that ends short is caught by the size check of its content.
  if (state.compression_method == kMethodStored) return;
  if (state.compression_method == kMethodDeflate) {
    if (!state.bStreamEnded) ThrowInflateFailure(kInflateFailed, Z_BUF_ERROR);
    state.bInflateInitialized = false;
    const int nResult = inflateEnd(&state.stream);
    if (nResult != Z_OK)
      ThrowInflateFailure("FinishStreamDecompression::inflateEnd() failed with 0x%x", nResult);
    return;
  }
  if (!state.bStarted)
    ThrowDecompression("InitializeStreamDecompression::ZSTD_getFrameHeader() failed with %s",
                       ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  if (!state.bStreamEnded)
    ThrowDecompression(kZstdDecodeFailed, ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  const size_t nResult = ZSTD_freeDCtx(state.pDCtx);
  state.pDCtx = nullptr;
  if (ZSTD_isError(nResult))
    ThrowDecompression("InitializeStreamDecompression::ZSTD_freeDCtx() failed with %s",
                       ZSTD_getErrorName(nResult));
}

}  // namespace zyr
