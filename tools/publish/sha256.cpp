/*
 * Computes SHA-256 digests of data that arrives in pieces of any length. Update gathers input into
 * 64-byte blocks and folds each into the eight-word state through Compress. Between calls fewer
 * than 64 bytes wait in the pending buffer. Final pads that remainder, appends the message length
 * and writes the state out big-endian, then resets the object for the next message. ToUpperHex
 * turns such bytes into text.
 */
#include "sha256.h"

#include <algorithm>
#include <cstring>

namespace zyr {
namespace publish {
namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// nBits must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t RotateRight(uint32_t n, int nBits) { return (n >> nBits) | (n << (32 - nBits)); }

inline uint32_t LoadBE32(const uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
  // not fit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void StoreBE32(uint8_t* p, uint32_t n) {
  p[0] = uint8_t(n >> 24);
  p[1] = uint8_t(n >> 16);
  p[2] = uint8_t(n >> 8);
  p[3] = uint8_t(n);
}

}  // namespace

void CSha256::Reset() {
  std::memcpy(m_arrState, kInitialState, sizeof m_arrState);
  m_nTotalBytes = 0;
  m_nPending = 0;
}

void CSha256::Compress(const uint8_t* pBlock) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE32(pBlock + 4 * i);
  // Each further word depends on words up to 16 places back, so the schedule must be filled in
  // ascending order. Sums wrap modulo 2^32, as the algorithm requires.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = m_arrState[0], b = m_arrState[1], c = m_arrState[2], d = m_arrState[3];
  uint32_t e = m_arrState[4], f = m_arrState[5], g = m_arrState[6], h = m_arrState[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
    const uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = s0 + maj;
    // The variables shift from h down to a, so each is read before it is overwritten; t1 and t2
    // already hold what they need from the old values.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the previous state, rather than replacing it, chains this block to all those before
  // it.
  m_arrState[0] += a;
  m_arrState[1] += b;
  m_arrState[2] += c;
  m_arrState[3] += d;
  m_arrState[4] += e;
  m_arrState[5] += f;
  m_arrState[6] += g;
  m_arrState[7] += h;
}

void CSha256::Update(const uint8_t* p, size_t nLength) {
  m_nTotalBytes += nLength;
  if (m_nPending != 0) {
    // With 60 bytes pending and 70 arriving, 4 complete the block, the loop below takes 64 and 2
    // stay pending.
    const size_t nTake = std::min(kBlockSize - m_nPending, nLength);
    std::memcpy(m_arrPending + m_nPending, p, nTake);
    m_nPending += nTake;
    p += nTake;
    nLength -= nTake;
    if (m_nPending < kBlockSize) return;
    Compress(m_arrPending);
    m_nPending = 0;
  }
  // Whole blocks straight from the caller's buffer.
  for (; nLength >= kBlockSize; p += kBlockSize, nLength -= kBlockSize) Compress(p);
  if (nLength != 0) std::memcpy(m_arrPending, p, nLength);
  m_nPending = nLength;
}

void CSha256::Final(uint8_t digest[kDigestSize]) {
  constexpr size_t kLengthSize = 8;
  // Taken before padding, which must not count towards the message length.
  const uint64_t nTotalBits = m_nTotalBytes * 8;
  m_arrPending[m_nPending++] = 0x80;
  // The marker and the 8-byte length must both fit. With 55 bytes pending the marker makes 56 and
  // one block is enough; with 56 it makes 57, so this block is zero-filled and compressed, and the
  // length goes into another.
  if (m_nPending > kBlockSize - kLengthSize) {
    std::memset(m_arrPending + m_nPending, 0, kBlockSize - m_nPending);
    Compress(m_arrPending);
    m_nPending = 0;
  }
  std::memset(m_arrPending + m_nPending, 0, kBlockSize - kLengthSize - m_nPending);
  StoreBE32(m_arrPending + kBlockSize - 8, uint32_t(nTotalBits >> 32));
  StoreBE32(m_arrPending + kBlockSize - 4, uint32_t(nTotalBits));
  Compress(m_arrPending);
  for (int i = 0; i < 8; ++i) StoreBE32(digest + 4 * i, m_arrState[i]);
  Reset();
}

void Sha256(const uint8_t* p, size_t nLength, uint8_t digest[CSha256::kDigestSize]) {
  CSha256 hash;
  hash.Update(p, nLength);
  hash.Final(digest);
}

std::string ToUpperHex(const uint8_t* p, size_t nLength) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(2 * nLength, '0');
  for (size_t i = 0; i < nLength; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return s;
}

}  // namespace publish
}  // namespace zyr
