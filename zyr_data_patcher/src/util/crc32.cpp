// Folding with carry-less multiplication: four 128-bit lanes fold 64 bytes a step, then fold into
// one lane, which a Barrett reduction takes to 32 bits. The constants are powers of x modulo the
// polynomial, bit-reflected, for the folding distances of 512, 128 and 64 bits.
#include "util/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zyr {
namespace {

#if defined(__x86_64__)

constexpr size_t kFoldMinimum = 64;

#define ZYR_FOLDING __attribute__((target("pclmul,sse4.1")))

ZYR_FOLDING inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x carried 128 bits further (by the distance k stands for), plus the next 128 bits.
ZYR_FOLDING inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next),
                       _mm_clmulepi64_si128(x, k, 0x00));
}

// nLength >= 64 and a multiple of 16; nCrc in register form (inverted).
ZYR_FOLDING uint32_t FoldCrc32(uint32_t nCrc, const uint8_t* p, size_t nLength) {
  alignas(16) static const uint64_t kFold512[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t kFold128[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t kFold64[2] = {0x0163cd6124, 0};
  alignas(16) static const uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(nCrc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  nLength -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
  for (; nLength >= 64; p += 64, nLength -= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; nLength >= 16; p += 16, nLength -= 16) x1 = fold(x1, k, load(p));

  // 128 bits to 64.
  const __m128i kLow32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, kLow32), k, 0x00), x2);
  // 64 bits to 32.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, kLow32), k, 0x10), kLow32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(x2, k, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool CanFold() {
  static const bool s_bCanFold = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return s_bCanFold;
}

#endif

uint32_t Crc32Tail(uint32_t nCrc, const uint8_t* p, size_t nLength) {
  // zlib counts in 32 bits.
  while (nLength > 0) {
    const uInt nStep = nLength > 0x40000000 ? 0x40000000 : static_cast<uInt>(nLength);
    nCrc = static_cast<uint32_t>(crc32(nCrc, p, nStep));
    p += nStep;
    nLength -= nStep;
  }
  return nCrc;
}

}  // namespace

uint32_t Crc32(uint32_t nCrc, const void* pData, size_t nLength) {
  const auto* p = static_cast<const uint8_t*>(pData);
#if defined(__x86_64__)
  if (nLength >= kFoldMinimum && CanFold()) {
    // The folding works on the register form of the CRC, which is the value inverted.
    const size_t nFolded = nLength & ~size_t(15);
    nCrc = ~FoldCrc32(~nCrc, p, nFolded);
    p += nFolded;
    nLength -= nFolded;
  }
#endif
  return Crc32Tail(nCrc, p, nLength);
}

}  // namespace zyr
