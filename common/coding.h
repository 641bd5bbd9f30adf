// Little-endian fixed-width integers, written and read one byte at a time with shifts, so that the
// result never depends on the host's byte order or on the alignment of the buffer.
//
// Two forms: Store/Load take no limit, for readers that checked the whole record's size once;
// Encode/Decode name the end of the buffer they may touch (pLimit, one past the last byte), and
// crossing it is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyr_assert.h"

namespace zyr {


inline void StoreLE16(uint8_t* p, uint16_t n) {
  p[0] = static_cast<uint8_t>(n);
  p[1] = static_cast<uint8_t>(n >> 8);
}

inline void StoreLE32(uint8_t* p, uint32_t n) {
  p[0] = static_cast<uint8_t>(n);
  p[1] = static_cast<uint8_t>(n >> 8);
  p[2] = static_cast<uint8_t>(n >> 16);
  p[3] = static_cast<uint8_t>(n >> 24);
}

inline void StoreLE64(uint8_t* p, uint64_t n) {
  StoreLE32(p, static_cast<uint32_t>(n));
  StoreLE32(p + 4, static_cast<uint32_t>(n >> 32));
}

inline uint16_t LoadLE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t LoadLE64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadLE32(p)) | (static_cast<uint64_t>(LoadLE32(p + 4)) << 32);
}


// True when [p, p + nBytes) lies inside a buffer that ends at pLimit.
inline bool HasRoom(const uint8_t* p, const uint8_t* pLimit, size_t nBytes) {
  return p <= pLimit && static_cast<size_t>(pLimit - p) >= nBytes;
}

inline void EncodeFixed16(uint8_t* p, const uint8_t* pLimit, uint16_t nValue) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 2));
  StoreLE16(p, nValue);
}

inline void EncodeFixed32(uint8_t* p, const uint8_t* pLimit, uint32_t nValue) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 4));
  StoreLE32(p, nValue);
}

inline void EncodeFixed64(uint8_t* p, const uint8_t* pLimit, uint64_t nValue) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 8));
  StoreLE64(p, nValue);
}

inline uint16_t DecodeFixed16(const uint8_t* p, const uint8_t* pLimit) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 2));
  return LoadLE16(p);
}

inline uint32_t DecodeFixed32(const uint8_t* p, const uint8_t* pLimit) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 4));
  return LoadLE32(p);
}

inline uint64_t DecodeFixed64(const uint8_t* p, const uint8_t* pLimit) {
  ZYR_ASSERT(p != nullptr && HasRoom(p, pLimit, 8));
  return LoadLE64(p);
}

}  // namespace zyr
