// Folding with carry-less multiplication: parallel 128-bit lanes fold the message forward, then
// fold into one lane, which a Barrett reduction takes to 32 bits. Four lanes (64 bytes a step)
// where the processor multiplies 128 bits at a time, sixteen (256 bytes) where it multiplies in
// 512-bit registers.
#include "util/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zyr {
namespace {

#if defined(__x86_64__)

constexpr size_t kFoldMinimum = 64;
constexpr size_t kWideFoldMinimum = 256;

// Fold constants for a distance of D bits: x^(D+32) and x^(D-32) modulo the polynomial,
// bit-reflected and shifted left by one (low and high qword).
constexpr uint64_t kFold2048Low = 0x011542778a, kFold2048High = 0x01322d1430;
constexpr uint64_t kFold512Low = 0x0154442bd4, kFold512High = 0x01c6e41596;
constexpr uint64_t kFold128Low = 0x01751997d0, kFold128High = 0x00ccaa009e;
constexpr uint64_t kFold64 = 0x0163cd6124;
// Barrett reduction: the polynomial and its quotient, reflected.
constexpr uint64_t kPolynomial = 0x01db710641, kQuotient = 0x01f7011641;

#define ZYR_FOLDING __attribute__((target("pclmul,sse4.1")))
#define ZYR_WIDE_FOLDING __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

ZYR_FOLDING inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x carried 128 bits further (by the distance k stands for), plus the next 128 bits.
ZYR_FOLDING inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next),
                       _mm_clmulepi64_si128(x, k, 0x00));
}

// Folds four consecutive lanes into one, then the 16-byte blocks that remain (nLength is a
// multiple of 16), and reduces to the register form of the CRC.
ZYR_FOLDING inline uint32_t FinishFold(__m128i x1, __m128i x2, __m128i x3, __m128i x4,
                                       const uint8_t* p, size_t nLength) {
  __m128i k = _mm_set_epi64x(kFold128High, kFold128Low);
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; nLength >= 16; p += 16, nLength -= 16) x1 = fold(x1, k, load(p));

  // 128 bits to 64.
  const __m128i kLow32 = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i x2r = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2r);
  k = _mm_set_epi64x(0, kFold64);
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, kLow32), k, 0x00), x2r);
  // 64 bits to 32.
  k = _mm_set_epi64x(kQuotient, kPolynomial);
  x2r = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, kLow32), k, 0x10), kLow32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(x2r, k, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// nLength >= 64 and a multiple of 16; nCrc in register form (inverted). Four 128-bit lanes fold
// 64 bytes a step.
ZYR_FOLDING uint32_t FoldCrc32(uint32_t nCrc, const uint8_t* p, size_t nLength) {
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(nCrc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  nLength -= 64;
  const __m128i k = _mm_set_epi64x(kFold512High, kFold512Low);
  for (; nLength >= 64; p += 64, nLength -= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
  }
  return FinishFold(x1, x2, x3, x4, p, nLength);
}

ZYR_WIDE_FOLDING inline __m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

ZYR_WIDE_FOLDING inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
  // 0x96: the exclusive or of all three.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x11),
                                   _mm512_clmulepi64_epi128(x, k, 0x00), next, 0x96);
}

// The same with sixteen lanes in four 512-bit registers, 256 bytes a step; nLength >= 256.
ZYR_WIDE_FOLDING uint32_t WideFoldCrc32(uint32_t nCrc, const uint8_t* p, size_t nLength) {
  __m512i z0 = _mm512_xor_si512(
      load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(nCrc))));
  __m512i z1 = load512(p + 64), z2 = load512(p + 128), z3 = load512(p + 192);
  p += 256;
  nLength -= 256;
  __m512i k = _mm512_set_epi64(kFold2048High, kFold2048Low, kFold2048High, kFold2048Low,
                               kFold2048High, kFold2048Low, kFold2048High, kFold2048Low);
  for (; nLength >= 256; p += 256, nLength -= 256) {
    z0 = fold512(z0, k, load512(p));
    z1 = fold512(z1, k, load512(p + 64));
    z2 = fold512(z2, k, load512(p + 128));
    z3 = fold512(z3, k, load512(p + 192));
  }
  k = _mm512_set_epi64(kFold512High, kFold512Low, kFold512High, kFold512Low, kFold512High,
                       kFold512Low, kFold512High, kFold512Low);
  z1 = fold512(z0, k, z1);
  z2 = fold512(z1, k, z2);
  z3 = fold512(z2, k, z3);
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, z3);
  return FinishFold(lanes[0], lanes[1], lanes[2], lanes[3], p, nLength);
}

bool CanFold() {
  static const bool s_bCanFold = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return s_bCanFold;
}

bool CanFoldWide() {
  static const bool s_bCanFoldWide =
      CanFold() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("vpclmulqdq");
  return s_bCanFoldWide;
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
    nCrc = ~(nFolded >= kWideFoldMinimum && CanFoldWide() ? WideFoldCrc32(~nCrc, p, nFolded)
                                                          : FoldCrc32(~nCrc, p, nFolded));
    p += nFolded;
    nLength -= nFolded;
  }
#endif
  return Crc32Tail(nCrc, p, nLength);
}

}  // namespace zyr
