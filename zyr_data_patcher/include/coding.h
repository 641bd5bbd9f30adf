// Little-endian fixed-width integers, written and read one byte at a time with shifts, so that the
// result never depends on the host's byte order or on the alignment of the buffer.
//
// Every call names the end of the buffer it may touch (pLimit, one past the last byte). Crossing it
// is a programming error: record decoders check their input's size before they read a field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util.h"

namespace zyr {

// True when [p, p + nBytes) lies inside a buffer that ends at pLimit.
inline bool HasRoom(const uint8_t* p, const uint8_t* pLimit, size_t nBytes) {
  return p <= pLimit && static_cast<size_t>(pLimit - p) >= nBytes;
}

inline void EncodeFixed16(uint8_t* p, const uint8_t* pLimit, uint16_t nValue) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 2));
  p[0] = static_cast<uint8_t>(nValue);
  p[1] = static_cast<uint8_t>(nValue >> 8);
}

inline void EncodeFixed32(uint8_t* p, const uint8_t* pLimit, uint32_t nValue) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 4));
  p[0] = static_cast<uint8_t>(nValue);
  p[1] = static_cast<uint8_t>(nValue >> 8);
  p[2] = static_cast<uint8_t>(nValue >> 16);
  p[3] = static_cast<uint8_t>(nValue >> 24);
}

inline void EncodeFixed64(uint8_t* p, const uint8_t* pLimit, uint64_t nValue) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 8));
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(nValue >> (8 * i));
}

inline uint16_t DecodeFixed16(const uint8_t* p, const uint8_t* pLimit) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 2));
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t DecodeFixed32(const uint8_t* p, const uint8_t* pLimit) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 4));
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t DecodeFixed64(const uint8_t* p, const uint8_t* pLimit) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 8));
  uint64_t nValue = 0;
  for (int i = 0; i < 8; ++i) nValue |= static_cast<uint64_t>(p[i]) << (8 * i);
  return nValue;
}

}  // namespace zyr
