// Compression of one object at a time, in pieces, into the forms the installer decodes: a raw
// deflate stream (method 8) or one zstd frame that declares its content size (method 100).
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zyr {
namespace publish {

constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kMethodZstd = 100;

constexpr int kDeflateMinLevel = 0;
constexpr int kDeflateMaxLevel = 9;
constexpr int kDeflateDefaultLevel = 6;
constexpr int kZstdMinLevel = 1;
constexpr int kZstdMaxLevel = 19;
constexpr int kZstdDefaultLevel = 3;

// Whether nLevel is a level of the method; false for an unknown method.
bool IsValidLevel(uint16_t nMethod, int nLevel);
int DefaultLevel(uint16_t nMethod);

// Where compressed bytes go.
class IByteSink {
 public:
  virtual ~IByteSink() = default;
  virtual void Write(const uint8_t* p, size_t nLength) = 0;
};

// One encoder serves many objects in turn, so that its state and buffers are allocated once.
// Codec failures throw an ERROR_DECOMPRESSION SErrorEvent (the type of every zlib and zstd call
// failure); a zstd object whose input differs from the size given to Begin is such a failure.
class CObjectEncoder {
 public:
  // Requires a method of this unit and a level valid for it.
  CObjectEncoder(uint16_t nMethod, int nLevel);
  ~CObjectEncoder();
  CObjectEncoder(const CObjectEncoder&) = delete;
  CObjectEncoder& operator=(const CObjectEncoder&) = delete;

  // Starts an object of nContentSize uncompressed bytes.
  void Begin(uint64_t nContentSize);
  void Update(const uint8_t* p, size_t nLength, IByteSink& sink);
  // Writes the rest of the object.
  void Finish(IByteSink& sink);

  uint16_t GetMethod() const { return m_nMethod; }

 private:
  void Deflate(const uint8_t* p, size_t nLength, int nFlush, IByteSink& sink);
  void CompressZstd(const uint8_t* p, size_t nLength, ZSTD_EndDirective eEnd, IByteSink& sink);

  struct SZstdRelease {
    void operator()(ZSTD_CCtx* p) const { ZSTD_freeCCtx(p); }
  };

  uint16_t m_nMethod;
  int m_nLevel;
  bool m_bDeflateReady = false;
  z_stream m_deflate{};
  std::unique_ptr<ZSTD_CCtx, SZstdRelease> m_pZstd;
  std::vector<uint8_t> m_arrOutput;
};

// The whole object for a buffer, for callers that hold the content in memory.
std::vector<uint8_t> CompressObject(uint16_t nMethod, int nLevel, const uint8_t* p, size_t nLength);

}  // namespace publish
}  // namespace zyr
