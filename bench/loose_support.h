// What the loose-file benchmarks share: content that compresses like game data, and the
// yardstick of the write pipeline (decoding in memory with SHA-256, the bytes going nowhere else).
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace zyr {
namespace bench {

constexpr uint16_t kLooseDeflate = 8;
constexpr uint16_t kLooseZstd = 100;
constexpr size_t kLooseBlockSize = 2u << 20;

// Text-like stretches that repeat with variations, between stretches of noise: roughly what game
// data compresses like (about 2 to 3 to 1). The same seed gives the same bytes.
inline void FillMixed(uint8_t* pData, size_t nSize, uint64_t nSeed = 88172645463325252ull) {
  uint64_t nState = nSeed != 0 ? nSeed : 1;  // xorshift never leaves 0
  auto next = [&nState] {
    nState ^= nState << 13;
    nState ^= nState >> 7;
    nState ^= nState << 17;
    return nState;
  };
  static const char kWords[] = "shield_generator cockpit hull_panel thruster_mount <material> ";
  for (size_t i = 0; i < nSize;) {
    const size_t nRun = std::min<size_t>(nSize - i, 512 + next() % 4096);
    if (next() % 3 == 0) {
      for (size_t j = 0; j < nRun; ++j) pData[i + j] = static_cast<uint8_t>(next());
    } else {
      const size_t nOffset = next() % (sizeof kWords - 1);
      for (size_t j = 0; j < nRun; ++j)
        pData[i + j] = static_cast<uint8_t>(kWords[(nOffset + j) % (sizeof kWords - 1)] +
                                            (j % 251 == 0 ? 1 : 0));
    }
    i += nRun;
  }
}

// One decoder and one 2 MiB block, reused from object to object as the pipeline reuses its own.
class CInMemoryDecoder {
 public:
  CInMemoryDecoder() : m_arrBlock(kLooseBlockSize), m_pZstd(ZSTD_createDCtx()) {}
  ~CInMemoryDecoder() { ZSTD_freeDCtx(m_pZstd); }
  CInMemoryDecoder(const CInMemoryDecoder&) = delete;
  CInMemoryDecoder& operator=(const CInMemoryDecoder&) = delete;

  // Decodes a raw deflate stream (8) or a zstd frame (100) block by block, hashing each block.
  // False when the stream is corrupt.
  bool Decode(const uint8_t* pCompressed, size_t nCompressed, uint16_t nMethod,
              uint8_t arrDigest[platform::kSha256DigestSize]) {
    platform::CSha256 hash;
    bool bOk = true;
    if (nMethod == kLooseDeflate) {
      z_stream stream{};
      inflateInit2(&stream, -15);
      stream.next_in = const_cast<Bytef*>(pCompressed);
      stream.avail_in = static_cast<uInt>(nCompressed);
      int nResult = Z_OK;
      while (nResult == Z_OK) {
        stream.next_out = m_arrBlock.data();
        stream.avail_out = static_cast<uInt>(kLooseBlockSize);
        nResult = inflate(&stream, Z_SYNC_FLUSH);
        hash.Update(m_arrBlock.data(), kLooseBlockSize - stream.avail_out);
      }
      bOk = nResult == Z_STREAM_END;
      inflateEnd(&stream);
    } else {
      ZSTD_DCtx_reset(m_pZstd, ZSTD_reset_session_only);
      ZSTD_inBuffer input = {pCompressed, nCompressed, 0};
      size_t nResult = 1;
      while (nResult != 0 && !ZSTD_isError(nResult)) {
        ZSTD_outBuffer output = {m_arrBlock.data(), kLooseBlockSize, 0};
        nResult = ZSTD_decompressStream(m_pZstd, &output, &input);
        hash.Update(m_arrBlock.data(), output.pos);
        if (nResult != 0 && output.pos == 0 && input.pos == input.size) break;  // truncated
      }
      bOk = nResult == 0;
    }
    hash.Final(arrDigest);
    return bOk;
  }

 private:
  std::vector<uint8_t> m_arrBlock;
  ZSTD_DCtx* m_pZstd;
};

}  // namespace bench
}  // namespace zyr
