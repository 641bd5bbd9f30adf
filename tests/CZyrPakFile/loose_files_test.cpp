// The list of completed loose files next to the archive.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "support/child_process.h"

namespace zyr {
namespace {

using test::CatchFailure;
using test::CRecordingListener;
using test::CTempDir;
using test::ExpectInvariant;
using test::OpenArchive;

// Exercises the archive's list of completed loose files in both directions: lists written byte by
// byte are parsed and compared, and appended items are checked as raw text and then loaded back.
// The fixture opens an archive in a temporary directory before any list exists, so a test writes
// its list first and then loads it through LoadList or reopens the archive. Digests are compared
// as upper-case hex text, the form DigestOf produces and these constants use.
const std::string kZeros(64, '0');
const std::string kDigestA = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kDigestB = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";

// Gives two upper-case digits per byte, so a list line with a lower-case digest compares equal to
// its upper-case form once loaded.
std::string DigestOf(const SFileHashEntry& record) {
  std::string sHex;
  char sz[3];
  for (uint8_t nByte : record.sha256) {
    snprintf(sz, sizeof sz, "%02X", nByte);
    sHex += sz;
  }
  return sHex;
}

struct SLoaded {
  std::string sPath;
  std::string sDigest;
};

// Loads the list from disk and reduces each item to path and digest, checking on the way what
// holds for any list. Equal neighbouring handles pass, since two lines for one path give two
// items.
std::vector<SLoaded> LoadList(CZyrPakFile& pak) {
  pak.LoadLooseFileList();
  std::vector<SLoaded> arrLoaded;
  uint32_t nPreviousHandle = 0;
  for (const SFileHashListItem& item : pak.GetLooseFiles()) {
    EXPECT_GE(item.key.nHandle, nPreviousHandle) << "sorted by handle";
    nPreviousHandle = item.key.nHandle;
    // A line carries only a digest and a path, so the rest of the record must be zero. Blanking
    // the digest in a copy lets one memcmp check everything else.
    SFileHashEntry zeroElsewhere = item.record;
    memset(zeroElsewhere.sha256, 0, sizeof zeroElsewhere.sha256);
    const SFileHashEntry zero{};
    EXPECT_EQ(memcmp(&zeroElsewhere, &zero, sizeof zero), 0);
    arrLoaded.push_back({item.key.pszPath, DigestOf(item.record)});
  }
  return arrLoaded;
}

class LooseFileList : public testing::Test {
 protected:
  void SetUp() override { m_pPak = OpenArchive(m_dir.Path(), m_listener); }
  const std::string& ListPath() const { return m_pPak->GetLooseFileListPath(); }

  CTempDir m_dir;
  CRecordingListener m_listener;
  // Declared last so that it is destroyed first, while the listener and the directory still exist.
  std::unique_ptr<CZyrPakFile> m_pPak;
};

// All lines go into one file and are loaded in one pass, so a rejected line must also leave the
// lines after it readable.
TEST_F(LooseFileList, LinesAreTakenBySeparatorDigestAndPathRules) {
  struct SLine {
    std::string sText;
    const char* pszPath;  // nullptr: the line gives no item
    std::string sDigest;
  };
  const std::string sLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // The first blank separates digest from path; later blanks belong to the path. Without a blank
  // the whole line serves as both, hence the bare digest that names itself. The digest part needs
  // 64 hex digits: 62 are too few, while text after the 64th, as in TRAILING, is ignored. The NUL
  // lines pass explicit lengths because a plain literal would end at the NUL.
  const SLine lines[] = {
      {kZeros + " Data/a.txt", "Data/a.txt", kZeros},
      {" " + kDigestA + " Data/blank-first.txt", nullptr, ""},
      {"", nullptr, ""},
      {kDigestA, kDigestA.c_str(), kDigestA},
      {"XYZ Data/xyz.txt", nullptr, ""},
      {kDigestA.substr(0, 62) + " Data/short.txt", nullptr, ""},
      {sLower + " Data/lower.txt", "Data/lower.txt", kDigestA},
      {kDigestB + " Data/with blanks/in it.txt", "Data/with blanks/in it.txt", kDigestB},
      {kDigestB + "TRAILING Data/after-pairs.txt", "Data/after-pairs.txt", kDigestB},
      {kDigestA + " ", nullptr, ""},
      {kDigestA + " /etc/passwd", nullptr, ""},
      {kDigestA + " C:\\Windows\\x.dll", nullptr, ""},
      {kDigestA + " ../outside.txt", nullptr, ""},
      {kDigestA + " Data\\..\\..\\outside.txt", nullptr, ""},
      // Paths are C texts: a NUL would make this line name Data/nul.txt, and list lines must
      // stay one per file.
      {kDigestA + std::string(" Data/nul.txt\0.bak", 18), nullptr, ""},
      {kDigestA + std::string("\0 Data/nul-after-digest.txt", 27), nullptr, ""},
      {kDigestA + " Data/cr\r.txt", nullptr, ""},
      // The archive and the lists are never recorded as loose files, in any spelling.
      {kDigestA + " Data.p4k", nullptr, ""},
      {kDigestA + " .\\data.P4K", nullptr, ""},
      {kDigestA + " .LooseFiles.txt", nullptr, ""},
      {kDigestA + " LooseFiles.txt", nullptr, ""},
      {kDigestA + " .", nullptr, ""},
      {kDigestA + " Bin/Data.p4k", "Bin/Data.p4k", kDigestA},
      {kDigestA + " Data/dup.txt", "Data/dup.txt", kDigestA},
      {kDigestB + " Data/dup.txt", "Data/dup.txt", kDigestB},
      {kDigestB + " Data/no-line-end.txt", "Data/no-line-end.txt", kDigestB},
  };
  std::string sFile;
  std::vector<SLoaded> arrExpected;
  for (const SLine& line : lines) {
    // The last line gets no line end, so the reader must accept a final line that stops at the end
    // of the file.
    sFile += line.sText + (&line == &lines[std::size(lines) - 1] ? "" : "\r\n");
    if (line.pszPath) arrExpected.push_back({line.pszPath, line.sDigest});
  }
  ASSERT_TRUE(test::WriteWholeFile(ListPath(), sFile));
  // In handle order, lines for one path in file order.
  std::stable_sort(arrExpected.begin(), arrExpected.end(), [](const SLoaded& a, const SLoaded& b) {
    // Only handles are compared, so the two Data/dup.txt lines tie and keep digest A before digest
    // B.
    return MakeFileName(a.sPath).nHandle < MakeFileName(b.sPath).nHandle;
  });

  const std::vector<SLoaded> arrLoaded = LoadList(*m_pPak);
  // Fatal on a mismatch, because the loop below indexes both lists by the same count.
  ASSERT_EQ(arrLoaded.size(), arrExpected.size());
  for (size_t i = 0; i < arrExpected.size(); ++i) {
    EXPECT_EQ(arrLoaded[i].sPath, arrExpected[i].sPath) << i;
    EXPECT_EQ(arrLoaded[i].sDigest, arrExpected[i].sDigest) << i;
  }
}

TEST_F(LooseFileList, AMissingListIsEmptyAndIsNotCreated) {
  EXPECT_TRUE(LoadList(*m_pPak).empty());
  // Covers the open in SetUp as well as the load: neither may leave a file behind.
  EXPECT_FALSE(platform::PathExists(ListPath().c_str()));
}

TEST_F(LooseFileList, ALineTooLongForAnyPathIsSkippedAndTheNextOneRead) {
  // The first line runs to 70065 characters before its line end. The reader has to drop all of it
  // and resume at the next line, without taking the remainder for a line of its own.
  const std::string sFile = kDigestA + " " + std::string(70000, 'p') + "\r\n" + kDigestB +
                            " Data/after-long.txt\r\n";
  ASSERT_TRUE(test::WriteWholeFile(ListPath(), sFile));
  const std::vector<SLoaded> arrLoaded = LoadList(*m_pPak);
  ASSERT_EQ(arrLoaded.size(), 1u);
  EXPECT_EQ(arrLoaded[0].sPath, "Data/after-long.txt");
}

TEST_F(LooseFileList, AppendAddsAnUpperCaseLineEndingWithCrLfToAHiddenFile) {
  const std::string sBefore = kDigestB + " Data/earlier.txt\r\n";
  ASSERT_TRUE(test::WriteWholeFile(ListPath(), sBefore));
  SFileHashListItem item{MakeFileName("Data/Sub Dir/new.bin"), SFileHashEntry{}};
  // Yields 0x00, 0x11 up to 0xFF, then the same again. Bytes from 0xAA on print as letters, which
  // gives the upper-case check something to catch.
  for (size_t i = 0; i < sizeof item.record.sha256; ++i)
    item.record.sha256[i] = static_cast<uint8_t>(0x11 * (i % 16));
  item.record.compressed_size = 99;  // not part of the line
  m_pPak->AppendFileToOnDiskLooseFileList(item);

  std::string sAfter;
  ASSERT_TRUE(test::ReadWholeFile(ListPath(), &sAfter));
  const std::string sDigest = DigestOf(item.record);
  EXPECT_EQ(sDigest.find_first_of("abcdef"), std::string::npos);
  // Comparing the whole file shows that the earlier line is kept and that nothing but the one new
  // line is added.
  EXPECT_EQ(sAfter, sBefore + sDigest + " Data/Sub Dir/new.bin\r\n");
  platform::SFileAttributes attributes;
  ASSERT_TRUE(platform::QueryFileAttributes(ListPath().c_str(), attributes));
  EXPECT_TRUE(attributes.bHidden);

  // A list that did not exist is created by the append, and what was appended loads back.
  ASSERT_EQ(remove(ListPath().c_str()), 0);
  m_pPak->AppendFileToOnDiskLooseFileList(item);
  const std::vector<SLoaded> arrLoaded = LoadList(*m_pPak);
  ASSERT_EQ(arrLoaded.size(), 1u);
  EXPECT_EQ(arrLoaded[0].sPath, "Data/Sub Dir/new.bin");
  EXPECT_EQ(arrLoaded[0].sDigest, sDigest);
}

TEST_F(LooseFileList, AppendWithoutAListFileToOpenFailsTheInvariant) {
  // A directory in the list's place cannot be opened as a file for writing, whatever the user's
  // permissions.
  ASSERT_EQ(mkdir(ListPath().c_str(), 0755), 0);
  const SFileHashListItem item{MakeFileName("Data/x.bin"), SFileHashEntry{}};
  // If the append threw nothing, CatchFailure would return an ERROR_NONE record and the
  // expectation would fail.
  ExpectInvariant(CatchFailure([&] { m_pPak->AppendFileToOnDiskLooseFileList(item); }),
                  "AppendFileToOnDiskLooseFileList", "!looseFileList.is_open()");
}

TEST_F(LooseFileList, IsReadWhenTheArchiveOpens) {
  ASSERT_TRUE(test::WriteWholeFile(ListPath(), kDigestA + " Data/at-open.txt\r\n"));
  // Closes the first archive before the second opens. Assigning directly would construct the new
  // one while the old one still held the same file.
  m_pPak.reset();
  m_pPak = OpenArchive(m_dir.Path(), m_listener);
  // LoadLooseFileList is not called here, so the item can only come from opening the archive.
  ASSERT_EQ(m_pPak->GetLooseFiles().size(), 1u);
  EXPECT_STREQ(m_pPak->GetLooseFiles()[0].key.pszPath, "Data/at-open.txt");
}

}  // namespace
}  // namespace zyr
