// CRC-32 of the ZIP records (the reflected polynomial 0xEDB88320), fast where the processor can
// multiply without carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyr {

// The CRC-32 of nCrc's message followed by nLength bytes at pData, as zlib's crc32 computes it:
// 0 starts a message, and any split of a message into calls gives the same value. Folds with
// carry-less multiplication where the processor has it (checked once, at run time), else zlib.
uint32_t Crc32(uint32_t nCrc, const void* pData, size_t nLength);

}  // namespace zyr
