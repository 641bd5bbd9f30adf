/*
 * Checks the low-level helpers for rounding up to an alignment, for storing fixed-width integers
 * as little-endian bytes within a limit, and for CRC-32. Rounding and coding are held against
 * values worked out by hand, and death tests confirm that broken preconditions end the process.
 * The checksum is compared with zlib's over pseudo-random bytes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "coding.h"
#include "util.h"
#include "util/crc32.h"

namespace zyr {
namespace {

// The last case is the largest multiple of 4096 that fits in 64 bits: adding 4095 gives exactly
// UINT64_MAX, so nothing wraps. In the case before it the low 20 bits are cleared after the carry,
// turning 0x123456789 into 0x123500000.
TEST(AlignUp, RoundsUpToTheNextMultipleOfAPowerOfTwo) {
  struct {
    uint64_t nValue, nAlign, nExpected;
  } const cases[] = {
      {4097, 4096, 8192}, {4096, 4096, 4096}, {0, 4096, 0},     {1, 4096, 4096},
      {8191, 4096, 8192}, {5, 1, 5},          {13, 8, 16},      {0x123456789, 1 << 20, 0x123500000},
      {UINT64_MAX - 4095, 4096, UINT64_MAX - 4095},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AlignUp(c.nValue, c.nAlign), c.nExpected) << c.nValue << " to " << c.nAlign;
  static_assert(AlignUp(62 + 10, kSectorSize) == kSectorSize, "usable in constant expressions");
}

TEST(AlignUpDeathTest, AnAlignmentThatIsNoPowerOfTwoStopsTheProcess) {
  EXPECT_DEATH(AlignUp(10, 4095), "\\(nAlign & \\(nAlign - 1\\)\\) == 0");
  // Zero needs its own check, since 0 & (0 - 1) is 0 and would pass as a power of two.
  EXPECT_DEATH(AlignUp(10, 0), "nAlign != 0");
  // One above the largest value allowed: adding 4095 would wrap to 0.
  EXPECT_DEATH(AlignUp(UINT64_MAX - 4094, 4096), "nValue <= UINT64_MAX - \\(nAlign - 1\\)");
}

TEST(Coding, WritesLittleEndianAtAnyAlignmentAndReadsItBack) {
  // Byte 0 is never written and must stay zero. The values start at the odd offsets 1, 3 and 7,
  // and the last one ends exactly at the limit.
  uint8_t buffer[1 + 2 + 4 + 8] = {};
  const uint8_t* pLimit = buffer + sizeof(buffer);
  EncodeFixed16(buffer + 1, pLimit, 0x0102);
  EncodeFixed32(buffer + 3, pLimit, 0x03040506);
  EncodeFixed64(buffer + 7, pLimit, 0x0708090A0B0C0D0E);
  const std::vector<uint8_t> expected = {0x00, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E,
                                         0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07};
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + sizeof(buffer)), expected);
  EXPECT_EQ(DecodeFixed16(buffer + 1, pLimit), 0x0102);
  EXPECT_EQ(DecodeFixed32(buffer + 3, pLimit), 0x03040506u);
  EXPECT_EQ(DecodeFixed64(buffer + 7, pLimit), 0x0708090A0B0C0D0Eu);
  EncodeFixed64(buffer + 7, pLimit, UINT64_MAX);
  EXPECT_EQ(DecodeFixed64(buffer + 7, pLimit), UINT64_MAX);
  EXPECT_EQ(DecodeFixed32(buffer + 7, pLimit), UINT32_MAX);
}

TEST(CodingDeathTest, ReadingOrWritingPastTheLimitStopsTheProcess) {
  uint8_t buffer[8] = {};
  EXPECT_DEATH(DecodeFixed64(buffer + 1, buffer + 8), "Assertion failed");
  EXPECT_DEATH(DecodeFixed16(buffer + 8, buffer + 8), "Assertion failed");
  EXPECT_DEATH(EncodeFixed32(buffer + 5, buffer + 8, 1), "Assertion failed");
  // The pointer lies two bytes past the limit. A distance taken as unsigned would be huge and let
  // the read through, so the order of the pointers matters too, even for zero bytes as below.
  EXPECT_DEATH(DecodeFixed16(buffer + 4, buffer + 2), "Assertion failed");
  EXPECT_FALSE(HasRoom(buffer + 4, buffer + 2, 0));
  EXPECT_TRUE(HasRoom(buffer + 8, buffer + 8, 0));
}

// Against zlib's own: every length up to a few steps of the widest folding, at every alignment
// of a lane, whole and split at every place, and large messages.
TEST(Crc32, EqualsZlibsForEveryLengthAlignmentAndSplit) {
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  std::vector<uint8_t> arrBytes(1 << 20);
  uint32_t x = 12345;
  for (uint8_t& n : arrBytes) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The byte comes
    // from bits 16 to 23 because the low bits of such a generator repeat quickly.
    x = x * 1103515245 + 12345;
    n = static_cast<uint8_t>(x >> 16);
  }
  auto zlib = [](uint32_t nCrc, const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(nCrc, p, static_cast<uInt>(n)));
  };
  for (size_t nOffset = 0; nOffset < 16; ++nOffset) {
    for (size_t nLength = 0; nLength <= 600; ++nLength) {
      const uint8_t* p = arrBytes.data() + nOffset;
      const uint32_t nExpected = zlib(0, p, nLength);
      ASSERT_EQ(Crc32(0, p, nLength), nExpected) << nOffset << " " << nLength;
      // Splits are tried at offset 0 only, since their number grows with the square of the length:
      // 180,901 for lengths 0 to 600.
      if (nOffset != 0) continue;
      // The checksum of the first part is the start value for the second. Splits at 0 and at
      // nLength make one part empty, which must leave the value unchanged.
      for (size_t nSplit = 0; nSplit <= nLength; ++nSplit)
        ASSERT_EQ(Crc32(Crc32(0, p, nSplit), p + nSplit, nLength - nSplit), nExpected) << nSplit;
    }
  }
  EXPECT_EQ(Crc32(0, arrBytes.data(), arrBytes.size()), zlib(0, arrBytes.data(), arrBytes.size()));
  // Combines a nonzero start value, an odd offset and an odd length on a large message.
  EXPECT_EQ(Crc32(0xDEADBEEF, arrBytes.data() + 3, 100003),
            zlib(0xDEADBEEF, arrBytes.data() + 3, 100003));
}

}  // namespace
}  // namespace zyr
