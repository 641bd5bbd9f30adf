// The SHA instructions do two rounds per SHA256RNDS2, each waiting for the one before; one
// message leaves the unit idle most of the time. The kernels here run the rounds of up to four
// messages side by side, so that the processor overlaps their chains. A call first completes the
// lanes' buffered blocks together, then runs all lanes for the whole blocks they have in common,
// then the longer lanes on with fewer, and buffers what is left of a block.
#include "util/sha256_lanes.h"

#include <cstring>

#include "zyr_assert.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zyr {
namespace {

constexpr size_t kBlockSize = 64;

alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialH[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// ---- Portable ----------------------------------------------------------------------------------

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void CompressPortable(uint32_t* pH, const uint8_t* p, size_t nBlocks) {
  for (; nBlocks > 0; --nBlocks, p += kBlockSize) {
    // The message schedule: the block's sixteen big-endian words, then each later word from four
    // earlier ones.
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = pH[0], b = pH[1], c = pH[2], d = pH[3], e = pH[4], f = pH[5], g = pH[6], h = pH[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kRoundConstants[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    pH[0] += a;
    pH[1] += b;
    pH[2] += c;
    pH[3] += d;
    pH[4] += e;
    pH[5] += f;
    pH[6] += g;
    pH[7] += h;
  }
}

// ---- SHA instructions --------------------------------------------------------------------------

#if defined(__x86_64__)

#define ZYR_SHA_NI __attribute__((target("sha,sse4.1,ssse3")))

bool HasShaInstructions() {
  static const bool s_bHas = [] {
    unsigned int a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
  }();
  return s_bHas;
}

// nLanes messages, nBlocks whole blocks each. SHA256RNDS2 wants the eight words in two registers,
// A, B, E, F in one and C, D, G, H in the other (from the highest element down), so they are
// rearranged from the standard order on the way in and back on the way out.
template <size_t nLanes>
ZYR_SHA_NI void CompressShaNi(uint32_t* const* ppH, const uint8_t* const* ppData, size_t nBlocks) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[nLanes], cdgh[nLanes];
  const uint8_t* p[nLanes];
  for (size_t l = 0; l < nLanes; ++l) {
    const __m128i badc =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ppH[l])), 0xB1);
    const __m128i hgfe =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ppH[l] + 4)), 0x1B);
    abef[l] = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh[l] = _mm_blend_epi16(hgfe, badc, 0xF0);
    p[l] = ppData[l];
  }
  for (; nBlocks > 0; --nBlocks) {
    __m128i abefBefore[nLanes], cdghBefore[nLanes], w[nLanes][4];
    for (size_t l = 0; l < nLanes; ++l) {
      abefBefore[l] = abef[l];
      cdghBefore[l] = cdgh[l];
    }
    // Sixteen steps of four rounds, each lane's instructions of a kind next to the other lanes'
    // so that the processor finds independent work beside every dependent round. The schedule
    // keeps the last sixteen words in four registers, w[step % 4] holding the step's four: the
    // block's own big-endian words for the first four steps, after that SHA256MSG1 (the sigma0
    // terms) of the words sixteen and twelve back, plus the words seven back (straddling two
    // registers), then SHA256MSG2 (the sigma1 terms) with the four before.
#pragma GCC unroll 16
    for (int nStep = 0; nStep < 16; ++nStep) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * nStep));
      __m128i wk[nLanes];
#pragma GCC unroll 4
      for (size_t l = 0; l < nLanes; ++l) {
        __m128i& x = w[l][nStep & 3];
        if (nStep < 4) {
          x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[l] + 16 * nStep)),
                               kByteSwap);
        } else {
          const __m128i& x4 = w[l][(nStep + 3) & 3];
          x = _mm_sha256msg1_epu32(x, w[l][(nStep + 1) & 3]);
          x = _mm_add_epi32(x, _mm_alignr_epi8(x4, w[l][(nStep + 2) & 3], 4));
          x = _mm_sha256msg2_epu32(x, x4);
        }
        wk[l] = _mm_add_epi32(x, k);
      }
      // Two rounds on the step's low two words, then two on its high two.
#pragma GCC unroll 4
      for (size_t l = 0; l < nLanes; ++l) cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], wk[l]);
#pragma GCC unroll 4
      for (size_t l = 0; l < nLanes; ++l)
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(wk[l], 0x0E));
    }
    for (size_t l = 0; l < nLanes; ++l) {
      abef[l] = _mm_add_epi32(abef[l], abefBefore[l]);
      cdgh[l] = _mm_add_epi32(cdgh[l], cdghBefore[l]);
      p[l] += kBlockSize;
    }
  }
  for (size_t l = 0; l < nLanes; ++l) {
    const __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ppH[l]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ppH[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}

#else

bool HasShaInstructions() { return false; }

#endif

// nBlocks whole blocks of each of nLanes messages.
void Compress(bool bShaNi, uint32_t* const* ppH, const uint8_t* const* ppData, size_t nLanes,
              size_t nBlocks) {
#if defined(__x86_64__)
  if (bShaNi) {
    switch (nLanes) {
      case 1: return CompressShaNi<1>(ppH, ppData, nBlocks);
      case 2: return CompressShaNi<2>(ppH, ppData, nBlocks);
      case 3: return CompressShaNi<3>(ppH, ppData, nBlocks);
      default: return CompressShaNi<4>(ppH, ppData, nBlocks);
    }
  }
#endif
  for (size_t l = 0; l < nLanes; ++l) CompressPortable(ppH[l], ppData[l], nBlocks);
}

inline void StoreBigEndian32(uint8_t* p, uint32_t n) {
  p[0] = uint8_t(n >> 24);
  p[1] = uint8_t(n >> 16);
  p[2] = uint8_t(n >> 8);
  p[3] = uint8_t(n);
}

}  // namespace

void Sha256Begin(SSha256State& state) {
  std::memcpy(state.arrH, kInitialH, sizeof(kInitialH));
  state.nLength = 0;
  state.nBlock = 0;
}

void Sha256UpdateLanes(SSha256State* const* ppStates, const uint8_t* const* ppData,
                       const size_t* pnLengths, size_t nLanes, ESha256Code eCode) {
  ZYR_ASSERT(nLanes >= 1 && nLanes <= kSha256MaxLanes);
  const bool bShaNi = eCode == ESha256Code::kBest && HasShaInstructions();
  // The lanes of the next kernel call.
  uint32_t* arrH[kSha256MaxLanes];
  const uint8_t* arrData[kSha256MaxLanes];
  size_t nCall = 0;

  // What each lane has left of its piece once its buffered block is complete.
  const uint8_t* arrRest[kSha256MaxLanes];
  size_t arrRestLength[kSha256MaxLanes];
  for (size_t l = 0; l < nLanes; ++l) {
    SSha256State& state = *ppStates[l];
    const uint8_t* p = ppData[l];
    size_t n = pnLengths[l];
    state.nLength += n;
    if (state.nBlock > 0 && n > 0) {
      const size_t nTake = n < kBlockSize - state.nBlock ? n : kBlockSize - state.nBlock;
      std::memcpy(state.arrBlock + state.nBlock, p, nTake);
      state.nBlock += uint32_t(nTake);
      p += nTake;
      n -= nTake;
      if (state.nBlock == kBlockSize) {
        arrH[nCall] = state.arrH;
        arrData[nCall++] = state.arrBlock;
        state.nBlock = 0;
      }
    }
    arrRest[l] = p;
    arrRestLength[l] = n;
  }
  if (nCall > 0) Compress(bShaNi, arrH, arrData, nCall, 1);

  // The lanes with whole blocks run together for as many as the shortest of them has; the others
  // go on with one lane fewer, and so on.
  size_t arrBlocks[kSha256MaxLanes];
  nCall = 0;
  for (size_t l = 0; l < nLanes; ++l) {
    if (arrRestLength[l] < kBlockSize) continue;
    arrH[nCall] = ppStates[l]->arrH;
    arrData[nCall] = arrRest[l];
    arrBlocks[nCall++] = arrRestLength[l] / kBlockSize;
  }
  while (nCall > 0) {
    size_t nCommon = arrBlocks[0];
    for (size_t i = 1; i < nCall; ++i) nCommon = arrBlocks[i] < nCommon ? arrBlocks[i] : nCommon;
    Compress(bShaNi, arrH, arrData, nCall, nCommon);
    size_t nLeft = 0;
    for (size_t i = 0; i < nCall; ++i) {
      if (arrBlocks[i] == nCommon) continue;
      arrH[nLeft] = arrH[i];
      arrData[nLeft] = arrData[i] + nCommon * kBlockSize;
      arrBlocks[nLeft++] = arrBlocks[i] - nCommon;
    }
    nCall = nLeft;
  }

  for (size_t l = 0; l < nLanes; ++l) {
    const size_t nTail = arrRestLength[l] % kBlockSize;
    if (nTail == 0) continue;
    // Only a lane whose buffer is empty has more than it could take.
    SSha256State& state = *ppStates[l];
    std::memcpy(state.arrBlock, arrRest[l] + arrRestLength[l] - nTail, nTail);
    state.nBlock = uint32_t(nTail);
  }
}

void Sha256Update(SSha256State& state, const uint8_t* pData, size_t nLength, ESha256Code eCode) {
  SSha256State* pState = &state;
  Sha256UpdateLanes(&pState, &pData, &nLength, 1, eCode);
}

void Sha256Finish(SSha256State& state, uint8_t (&arrDigest)[32], ESha256Code eCode) {
  const bool bShaNi = eCode == ESha256Code::kBest && HasShaInstructions();
  uint32_t* pH = state.arrH;
  const uint8_t* pBlock = state.arrBlock;
  // A one bit, zeros up to the last eight bytes of a block, and the length in bits there.
  const uint64_t nBits = state.nLength * 8;
  size_t n = state.nBlock;
  state.arrBlock[n++] = 0x80;
  if (n > kBlockSize - 8) {
    std::memset(state.arrBlock + n, 0, kBlockSize - n);
    Compress(bShaNi, &pH, &pBlock, 1, 1);
    n = 0;
  }
  std::memset(state.arrBlock + n, 0, kBlockSize - 8 - n);
  StoreBigEndian32(state.arrBlock + 56, uint32_t(nBits >> 32));
  StoreBigEndian32(state.arrBlock + 60, uint32_t(nBits));
  Compress(bShaNi, &pH, &pBlock, 1, 1);
  for (size_t i = 0; i < 8; ++i) StoreBigEndian32(arrDigest + 4 * i, state.arrH[i]);
  Sha256Begin(state);
}

bool Sha256HasLanes() { return HasShaInstructions(); }

}  // namespace zyr
