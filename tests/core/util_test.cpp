#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coding.h"
#include "util.h"

namespace zyr {
namespace {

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
  EXPECT_DEATH(AlignUp(10, 0), "nAlign != 0");
  EXPECT_DEATH(AlignUp(UINT64_MAX - 4094, 4096), "nValue <= UINT64_MAX - \\(nAlign - 1\\)");
}

TEST(Coding, WritesLittleEndianAtAnyAlignmentAndReadsItBack) {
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
  EXPECT_DEATH(DecodeFixed16(buffer + 4, buffer + 2), "Assertion failed");
  EXPECT_FALSE(HasRoom(buffer + 4, buffer + 2, 0));
  EXPECT_TRUE(HasRoom(buffer + 8, buffer + 8, 0));
}

}  // namespace
}  // namespace zyr
