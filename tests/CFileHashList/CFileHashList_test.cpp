/*
 * Checks the fixed 200-byte encoding of a hash record, the handle-ordered list that carries such
 * records, and the rules that accept or refuse a loose-file name. The list tests tag records
 * through crc32, so they can tell which record stayed with which key after inserting, sorting or
 * copying. Find searches by handle order, which InsertUnique keeps by itself, while Append and
 * assignment by index need a Sort first. Most list tests use bare handles as keys; one goes
 * through MakeFileName to tie handle order to real paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"

namespace zyr {
namespace {

// Apart from crc32 the record is zero, so the crc32 serves the list tests as a tag.
SFileHashEntry RecordWithCrc(uint32_t nCrc) {
  SFileHashEntry record{};
  record.crc32 = nCrc;
  return record;
}

// Keys made here share an empty path, so they can differ by handle alone.
SFileName Name(uint32_t nHandle) { return SFileName{nHandle, "", ""}; }

std::vector<uint32_t> Handles(const CFileHashList& list) {
  std::vector<uint32_t> arrHandles;
  for (const SFileHashListItem& item : list) arrHandles.push_back(item.key.nHandle);
  return arrHandles;
}

// Neighbouring bytes get different values, so a swapped byte order or a shifted offset shows up
// when the whole buffer is compared.
TEST(FileHashEntry, EncodesEveryFieldLittleEndianAtItsOffset) {
  SFileHashEntry entry{};
  entry.reserved = 0x0102;
  entry.loose_file = 0x0304;
  entry.crc32 = 0x05060708;
  for (int i = 0; i < 32; ++i) entry.sha256[i] = uint8_t(0x10 + i);
  entry.compression_method = 0x090A;
  entry.compressed_size = 0x1112131415161718ull;
  entry.uncompressed_size = 0x2122232425262728ull;
  entry.last_mod_file_time = 0x3132;
  entry.last_mod_file_date = 0x4142;
  for (int i = 0; i < 128; ++i) entry.signature[i] = uint8_t(0x80 + i);
  entry.encryption = 0x5152;

  uint8_t bytes[200];
  ASSERT_TRUE(EncodeFileHashEntry(entry, bytes, bytes + sizeof bytes));
  std::vector<uint8_t> expected(200, 0);
  // Stores the lowest byte first, independently of the encoder: put(4, 0x05060708, 4) writes 08 07
  // 06 05 at offsets 4 to 7.
  auto put = [&](size_t nAt, uint64_t n, int nWidth) {
    for (int i = 0; i < nWidth; ++i) expected[nAt + i] = uint8_t(n >> (8 * i));
  };
  put(0, 0x0102, 2);
  put(2, 0x0304, 2);
  put(4, 0x05060708, 4);
  for (int i = 0; i < 32; ++i) expected[8 + i] = uint8_t(0x10 + i);
  put(40, 0x090A, 2);
  // Offsets 42 to 47, like 198 and 199 at the end, are not written here and stay zero, so the
  // padding of a zeroed entry must encode as zeros.
  put(48, 0x1112131415161718ull, 8);
  put(56, 0x2122232425262728ull, 8);
  put(64, 0x3132, 2);
  put(66, 0x4142, 2);
  for (int i = 0; i < 128; ++i) expected[68 + i] = uint8_t(0x80 + i);
  put(196, 0x5152, 2);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 200), expected);
}

TEST(FileHashEntry, DecodeThenEncodeGivesTheSameBytesAndShortBuffersAreRefused) {
  // The fixed seed gives the same bytes in every run, including nonzero ones in the padding.
  std::mt19937 rng(1);
  uint8_t original[200], again[200];
  for (uint8_t& b : original) b = uint8_t(rng());
  SFileHashEntry entry{};
  ASSERT_TRUE(DecodeFileHashEntry(original, original + 200, entry));
  // The top byte is widened to uint32_t before its shift, because a byte of 0x80 or more promoted
  // to int would reach the sign bit when shifted by 24.
  EXPECT_EQ(entry.crc32, uint32_t(original[4] | original[5] << 8 | original[6] << 16 |
                                  uint32_t(original[7]) << 24));
  ASSERT_TRUE(EncodeFileHashEntry(entry, again, again + 200));
  EXPECT_EQ(0, memcmp(original, again, 200)) << "padding travels too";

  // One byte short of 200 is refused in both directions, and a refusal must leave the output as it
  // was, not partly filled.
  SFileHashEntry untouched{};
  EXPECT_FALSE(DecodeFileHashEntry(original, original + 199, untouched));
  EXPECT_EQ(untouched.crc32, 0u);
  uint8_t small[199] = {};
  EXPECT_FALSE(EncodeFileHashEntry(entry, small, small + sizeof small));
  EXPECT_TRUE(std::all_of(small, small + sizeof small, [](uint8_t b) { return b == 0; }));
}

TEST(FileHashList, FindIsAnExactLowerBoundMatch) {
  CFileHashList list;
  for (uint32_t h : {2u, 5u, 9u}) list.InsertUnique(Name(h), RecordWithCrc(h * 10));
  for (uint32_t h : {2u, 5u, 9u}) {
    ASSERT_NE(list.Find(Name(h)), nullptr) << h;
    EXPECT_EQ(list.Find(Name(h))->crc32, h * 10);
  }
  // These handles lie below, between and above the stored ones. A lower bound for 3 stops at 5, so
  // Find must still compare the handle before it returns a record.
  for (uint32_t h : {0u, 3u, 6u, 10u, INVALID_TRIE_HANDLE}) EXPECT_EQ(list.Find(Name(h)), nullptr) << h;
  EXPECT_EQ(CFileHashList().Find(Name(0)), nullptr);
}

TEST(FileHashList, InsertUniqueKeepsOrderAndTheFirstRecord) {
  CFileHashList list;
  EXPECT_TRUE(list.InsertUnique(Name(7), RecordWithCrc(1)));
  EXPECT_TRUE(list.InsertUnique(Name(3), RecordWithCrc(2)));
  // INVALID_TRIE_HANDLE is taken like another key and sorts behind the small handles.
  EXPECT_TRUE(list.InsertUnique(Name(INVALID_TRIE_HANDLE), RecordWithCrc(3)));
  EXPECT_TRUE(list.InsertUnique(Name(5), RecordWithCrc(4)));
  // A handle already present is refused, and the stored record keeps crc32 1 instead of 99.
  EXPECT_FALSE(list.InsertUnique(Name(7), RecordWithCrc(99)));
  EXPECT_EQ(Handles(list), (std::vector<uint32_t>{3, 5, 7, INVALID_TRIE_HANDLE}));
  EXPECT_EQ(list.Find(Name(7))->crc32, 1u);
}

TEST(FileHashList, SortOrdersByHandleAndKeepsTheOrderOfEqualHandles) {
  std::mt19937 rng(3);
  std::vector<uint32_t> arrHandles(20000);
  // With 20000 items on 5000 values a handle comes up about four times, so the order among equals
  // is really tested.
  for (uint32_t& h : arrHandles) h = rng() % 5000;  // many repeats
  CFileHashList list;
  // The crc32 holds the position of the append, which later shows both the order among equal
  // handles and the handle the item started with.
  for (size_t i = 0; i < arrHandles.size(); ++i) list.Append(Name(arrHandles[i]), RecordWithCrc(uint32_t(i)));
  list.Sort();
  ASSERT_EQ(list.Size(), arrHandles.size());
  for (size_t i = 1; i < list.Size(); ++i) {
    ASSERT_LE(list[i - 1].key.nHandle, list[i].key.nHandle);
    if (list[i - 1].key.nHandle == list[i].key.nHandle) {
      ASSERT_LT(list[i - 1].record.crc32, list[i].record.crc32) << "appended order kept";
    }
  }
  for (size_t i = 0; i < list.Size(); ++i)
    ASSERT_EQ(arrHandles[list[i].record.crc32], list[i].key.nHandle) << "item stayed whole";
}

TEST(FileHashList, ResizeAddsEmptyItemsAndCopiesAreIndependent) {
  CFileHashList list;
  list.Append(Name(4), RecordWithCrc(4));
  list.Resize(3);
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_EQ(list[1].key.nHandle, INVALID_TRIE_HANDLE);
  EXPECT_STREQ(list[1].key.pszPath, "");
  EXPECT_EQ(list[2].record.crc32, 0u);
  // Assigning by index puts 1 and 2 behind 4, so the list must be sorted before Find is used on
  // it.
  list[1] = {Name(1), RecordWithCrc(1)};
  list[2] = {Name(2), RecordWithCrc(2)};
  list.Sort();
  EXPECT_EQ(Handles(list), (std::vector<uint32_t>{1, 2, 4}));

  // The copy is changed once through the pointer from Find and once by an insertion, and neither
  // may show in the source until it is assigned back.
  CFileHashList copy = list;
  copy.Find(Name(2))->crc32 = 77;
  copy.InsertUnique(Name(3), RecordWithCrc(3));
  EXPECT_EQ(list.Find(Name(2))->crc32, 2u);
  EXPECT_EQ(list.Size(), 3u);
  list = copy;
  EXPECT_EQ(list.Find(Name(2))->crc32, 77u);
  EXPECT_EQ(Handles(list), (std::vector<uint32_t>{1, 2, 3, 4}));
}

// Insertion runs in the reverse of interning, and the alphabet would put alpha first, so just the
// handle order can give zeta, alpha, mid. These paths must not be interned earlier in the process,
// or their handles could follow another order.
TEST(FileHashList, ListsSortedByHandleFollowTheOrderOfFirstInterning) {
  const SFileName zeta = MakeFileName("Order/zeta.dds");
  const SFileName alpha = MakeFileName("Order/alpha.dds");
  const SFileName mid = MakeFileName("Order/mid.dds");
  CFileHashList list;
  list.InsertUnique(mid, {});
  list.InsertUnique(alpha, {});
  list.InsertUnique(zeta, {});
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_STREQ(list[0].key.pszPath, "Order/zeta.dds");
  EXPECT_STREQ(list[1].key.pszPath, "Order/alpha.dds");
  EXPECT_STREQ(list[2].key.pszPath, "Order/mid.dds");
}

TEST(LooseFileName, NamesThatLeaveTheInstallationBreakLinesOrHitItsOwnFilesAreUnsafe) {
  const char* kLeaves = "leaves the installation directory";
  const char* kReserved = "names the archive or a loose-file list";
  const char* kPartial = "ends like a loose file being written (\".zyr-partial\")";
  const char* kFolder = "names a folder, not a file";
  const char* kBelow = "lies below the archive or a loose-file list";
  const char* kLongComponent = "has a folder or file name longer than the system takes";
  // 255 bytes a component on every system; the partial ending (12 bytes) counts for the last.
  const std::string sLongest(255, 'c'), sLongestLast(255 - 12, 'f');
  // The components are four bytes long, so the path breaks the limit for a whole path and not the
  // one for a component.
  std::string sDeep;
  while (sDeep.size() < 40000) sDeep += "deep/";
  // Where several rules fit, the expected text also fixes which one is reported: "./Data.p4k/"
  // counts as a folder, not as the archive. The name is a std::string so that it can hold a NUL
  // byte.
  const struct {
    std::string sName;
    const char* pszProblem;  // nullptr: safe
  } cases[] = {
      {"", kLeaves},          {"/etc/passwd", kLeaves}, {"\\share\\x", kLeaves},
      {"C:x", kLeaves},       {"c:\\x", kLeaves},       {"..", kLeaves},
      {"../x", kLeaves},      {"a/../b", kLeaves},      {"a\\..\\b", kLeaves},
      {"a/..", kLeaves},      {"a.txt", nullptr},       {"a/..b/c", nullptr},
      {"..a/b", nullptr},     {"a/./b", nullptr},       {"dir/file.dds", nullptr},
      {"1:x", nullptr},
      {std::string("a\0b", 3), "holds a NUL byte or a line break"},
      {"a\rb", "holds a NUL byte or a line break"},
      {"a\n", "holds a NUL byte or a line break"},
      {".", "names the installation directory itself"},
      {".//.\\", "names the installation directory itself"},
      {"Data.p4k", kReserved},  {"dATA.p4K", kReserved}, {"./Data.p4k/", kFolder},
      {".\\Data.p4k", kReserved}, {".LooseFiles.txt", kReserved}, {".LOOSEFILES.TXT", kReserved},
      {"LooseFiles.txt", kReserved}, {"Bin/Data.p4k", nullptr}, {"Data.p4k.bak", nullptr},
      {"LooseFiles.txt/x", kBelow}, {".UpdateState", kReserved}, {"./.updateSTATE", kReserved},
      {"Bin/.UpdateState", nullptr}, {".UpdateState.txt", nullptr},
      {"Bin/Game.exe.zyr-partial", kPartial}, {"a.ZYR-Partial", kPartial},
      {"Bin\\x.zyr-partial\\", kFolder}, {".zyr-partial", kPartial},
      {"Bin/x.zyr-partial.txt", nullptr}, {"x.zyr-partial/y", nullptr},
      // A trailing separator or "." would leave a folder where the file was to be.
      {"Bin/", kFolder}, {"Bin\\", kFolder}, {"Bin/.", kFolder}, {"Bin//", kFolder},
      {"Bin/./a", nullptr},
      // Nothing below the archive or a list: neither can be a folder.
      {"Data.p4k/x", kBelow}, {"data.P4K\\a\\b", kBelow}, {"./.UpdateState/x", kBelow},
      {"Bin/Data.p4k/x", nullptr}, {"Data.p4k.d/x", nullptr},
      // What the system takes.
      {sLongest + "/" + sLongestLast, nullptr}, {sLongest + "c/x", kLongComponent},
      {"Bin/" + sLongestLast + "f", kLongComponent}, {"Bin\\" + sLongestLast + "f", kLongComponent},
      {sDeep + "x", "is longer than the system takes for a path"},
  };
  for (const auto& c : cases) {
    // The length is passed along because a name may hold a NUL. Null stands for no problem and is
    // turned into "safe" first, since a std::string cannot be built from a null pointer.
    const char* pszProblem = LooseFileNameProblem(c.sName.data(), c.sName.size());
    EXPECT_EQ(std::string(pszProblem ? pszProblem : "safe"), c.pszProblem ? c.pszProblem : "safe")
        << c.sName;
    EXPECT_EQ(IsSafeLooseFileName(c.sName.data(), c.sName.size()), c.pszProblem == nullptr);
  }
}

}  // namespace
}  // namespace zyr
