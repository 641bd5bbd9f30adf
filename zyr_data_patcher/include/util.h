// Small helpers shared by the core units: the sector size, power-of-two rounding and the
// precondition check.
#pragma once

#include <cstdint>

#include "zyr_assert.h"

namespace zyr {

// The archive's alignment unit. Every archive records it and one recorded with another value is
// refused, so it is a constant rather than the drive's reported size.
constexpr uint64_t kSectorSize = 4096;
static_assert((kSectorSize & (kSectorSize - 1)) == 0, "the sector size is a power of two");

// The smallest multiple of nAlign that is not below nValue.
// Requires: nAlign is a non-zero power of two; the result fits in 64 bits (callers round sizes
// and offsets within a file, far below that; a wrapped result would place data over other data).
constexpr uint64_t AlignUp(uint64_t nValue, uint64_t nAlign) {
  ZYR_ASSERT((nAlign & (nAlign - 1)) == 0);
  ZYR_ASSERT(nAlign != 0);
  ZYR_ASSERT(nValue <= UINT64_MAX - (nAlign - 1));
  return (nValue + nAlign - 1) & ~(nAlign - 1);
}

}  // namespace zyr
