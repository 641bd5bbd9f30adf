// Little-endian fixed-width fields, built from shifts so that the byte order never depends on the
// host. These primitives do not check bounds: the record-level readers check the end limit of the
// whole record once and then decode its fields.
#pragma once

#include <cstdint>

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

}  // namespace zyr
