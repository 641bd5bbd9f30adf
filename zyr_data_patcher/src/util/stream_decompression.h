// Turns a loose file's compressed bytes, arriving in pieces of any size, into the fixed-size
// blocks of the single-file block writer. Method 0 is the content itself (stored), method 8 a raw
// deflate stream, method 100 one zstd frame that declares its content size; no other method is
// decoded.
//
// Memory per file is the decoder's own state: zlib's 32 KiB window, or the zstd frame's window
// (frames that need more than the library's default limit are refused).
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>

namespace zyr {

// The decoder of one loose file. Owned by its transfer; releases the decoder when destroyed.
struct SStreamDecompression {
  SStreamDecompression(uint16_t nCompressionMethod, uint64_t nFileSizeUncompressed)
      : compression_method(nCompressionMethod), nFileSizeUncompressed(nFileSizeUncompressed) {}
  ~SStreamDecompression();
  SStreamDecompression(const SStreamDecompression&) = delete;
  SStreamDecompression& operator=(const SStreamDecompression&) = delete;

  uint16_t compression_method;
  uint64_t nFileSizeUncompressed;
  bool bStarted = false;
  bool bStreamEnded = false;  // the stream's last byte has been decoded and handed out
  z_stream stream{};          // deflate; zlib's allocators
  bool bInflateInitialized = false;
  ZSTD_DCtx* pDCtx = nullptr;           // zstd
  uint64_t nFrameContentSize = 0;       // zstd: declared by the frame header
  uint64_t nBytesCopied = 0;            // stored
};

// Starts the decoder from the compressed bytes received so far (pData: all of them, from the
// first). Stored and deflate start at once; zstd once the frame header is complete, so a shorter
// input starts nothing and the next call tries again with more. Does nothing once started.
// Throws SErrorEvent: ERROR_DECOMPRESSION for an invalid zstd header or a frame whose declared
// size exceeds the record's, the invariant "...frameContentSize < ...nFileSizeUncompressed" for
// an undeclared or smaller one, and the invariant "not supported yet" for any other method.
void InitializeStreamDecompression(SStreamDecompression& state, const uint8_t* pData,
                                   size_t nLength);

// Decodes from nLength bytes at pData into the block [pBlock + nIOBufferPos, pBlock + nBlockSize),
// advancing nIOBufferPos, and returns how many input bytes it left unconsumed (always the end of
// the input). Requires a started decoder and room in the block. Returns with room left in the
// block only when no decoded output is held back; with a full block the decoder may still hold
// output, so the caller flushes the block and calls again, with no input if none remains, until
// a call leaves room. Input past the end of the stream (for a stored file: past the record's
// size) is left unconsumed. Throws ERROR_DECOMPRESSION for corrupt data.
size_t StreamDecompress(SStreamDecompression& state, const uint8_t* pData, size_t nLength,
                        uint8_t* pBlock, uint64_t nBlockSize, uint64_t& nIOBufferPos);

// After the last input has been decoded and drained: requires that the stream ended (a truncated
// stream, or one whose header never completed, is an ERROR_DECOMPRESSION failure) and releases
// the decoder. A stored file has no stream to end: one that is short fails its size check.
void FinishStreamDecompression(SStreamDecompression& state);

}  // namespace zyr
