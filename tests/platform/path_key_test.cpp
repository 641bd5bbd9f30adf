// Which spellings of a path name one file: comparison keys, and the volume's letter case asked of
// real file systems.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace {

using test::CScratchVolume;
using EKind = CScratchVolume::EKind;

// The length goes in beside the pointer, so the key is built from a counted range and not from a
// search for the NUL.
std::string Key(const std::string& sPath, bool bIgnoreCase) {
  return platform::RelativePathKey(sPath.data(), sPath.size(), bIgnoreCase);
}

TEST(CheckPathLength, ComponentsWithinNameMaxAndTheWholeWithinPathMaxCountingBytes) {
  using platform::EPathLength;
  // One slash, 3998 letters and one slash. This component alone is far over 255 bytes, so the rows
  // using it also rely on the directory's components being left unjudged.
  const std::string sDirectory = "/" + std::string(4000 - 2, 'd') + "/";  // 4000 bytes
  const std::string sE = "\xC3\xA9";  // two bytes, one letter
  std::string s128E;
  for (int i = 0; i < 128; ++i) s128E += sE;
  // The suffix counts towards the last component and the total: 250 + 6 makes 256, one too many,
  // and 4000 + 90 + 12 makes 4102, past the 4095 that leave room for the NUL. A backslash ends a
  // component, otherwise the row with "\\b" would be 257 bytes long.
  const struct {
    std::string sDirectory, sName;
    const char* pszSuffix;
    EPathLength eExpected;
  } cases[] = {
      {"", std::string(255, 'a'), "", EPathLength::kFits},
      {"", std::string(256, 'a'), "", EPathLength::kComponentTooLong},
      {"", std::string(255, 'a') + "\\b", "", EPathLength::kFits},
      {"", "a/" + std::string(250, 'b'), ".12345", EPathLength::kComponentTooLong},
      {"", s128E, "", EPathLength::kComponentTooLong},  // 256 bytes
      {sDirectory, std::string(95, 'n'), "", EPathLength::kFits},  // 4095 and the NUL
      {sDirectory, std::string(90, 'n'), ".zyr-partial", EPathLength::kPathTooLong},
      // The directory's own components are not this call's to judge.
      {"/" + std::string(300, 'd') + "/", "a", "", EPathLength::kFits},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CheckPathLength(c.sDirectory.c_str(), c.sName.data(), c.sName.size(),
                                        c.pszSuffix),
              c.eExpected)
        << c.sName.substr(0, 20) << " (" << c.sName.size() << " bytes)";
  }
}

TEST(RelativePathKey, SeparatorsEmptyAndDotComponentsDoNotCountCaseOnlyWhereTheVolumeIgnoresIt) {
  // Each path is keyed twice, once per setting of the flag. Only ASCII letters are folded: the
  // last row keeps its capital two-byte letter even when case is ignored. A path of nothing but
  // dots-and-slash components, such as "./", gives an empty key.
  const struct {
    const char* pszPath;
    const char* pszKey;
    const char* pszIgnoringCaseKey;
  } cases[] = {
      {"Bin/a.dll", "Bin/a.dll", "bin/a.dll"},
      {"Bin\\a.dll", "Bin/a.dll", "bin/a.dll"},
      {"./Bin//a.dll", "Bin/a.dll", "bin/a.dll"},
      {"Bin/./a.dll/", "Bin/a.dll", "bin/a.dll"},
      {".\\Bin\\\\.\\a.dll", "Bin/a.dll", "bin/a.dll"},
      {"BIN/A.DLL", "BIN/A.DLL", "bin/a.dll"},
      {".", "", ""},
      {"./", "", ""},
      {"..a/.b/..", "..a/.b/..", "..a/.b/.."},  // ".." is kept: callers refuse it
      {"\xC3\x89t\xC3\xA9.txt", "\xC3\x89t\xC3\xA9.txt", "\xC3\x89t\xC3\xA9.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Key(c.pszPath, false), c.pszKey) << c.pszPath;
    EXPECT_EQ(Key(c.pszPath, true), c.pszIgnoringCaseKey) << c.pszPath;
  }
}

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before the caller looks at it.
void WriteFile(const std::string& sPath) { std::ofstream(sPath) << "x"; }

TEST(VolumeIgnoresCase, ACaseSensitiveVolumeSaysNoEvenWithAnotherSpellingLinkedToTheFile) {
  // Needs a temporary directory on a case-sensitive file system; elsewhere the link below would
  // fail because the name already exists.
  test::CTempDir dir("zyr-case-");
  const std::string sPak = dir.PathOf("Data.p4k");
  WriteFile(sPak);
  // Starts as the opposite of the expected answer, so a call that succeeds without setting it is
  // caught.
  bool bIgnoresCase = true;
  ASSERT_TRUE(platform::VolumeIgnoresCase(sPak.c_str(), bIgnoresCase));
  EXPECT_FALSE(bIgnoresCase);

  // The other spelling opens the same inode, but only because a directory entry says so.
  ASSERT_EQ(link(sPak.c_str(), dir.PathOf("dATA.P4K").c_str()), 0);
  bIgnoresCase = true;
  // Merely opening the swapped-case name would now succeed and suggest a volume that ignores case;
  // the answer must still be no.
  ASSERT_TRUE(platform::VolumeIgnoresCase(sPak.c_str(), bIgnoresCase));
  EXPECT_FALSE(bIgnoresCase);
}

TEST(VolumeIgnoresCase, AFatVolumeSaysYes) {
  CScratchVolume volume(EKind::kVfat);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  const std::string sPak = volume.PathOf("Data.p4k");
  WriteFile(sPak);
  bool bIgnoresCase = false;
  ASSERT_TRUE(platform::VolumeIgnoresCase(sPak.c_str(), bIgnoresCase));
  EXPECT_TRUE(bIgnoresCase);
  // Backslashes are separators here too.
  const std::string sBackslashed = volume.MountPoint() + "\\Data.p4k";
  bIgnoresCase = false;
  ASSERT_TRUE(platform::VolumeIgnoresCase(sBackslashed.c_str(), bIgnoresCase));
  EXPECT_TRUE(bIgnoresCase);
}

// A false return means there is no answer, and the error code tells the reasons apart.
TEST(VolumeIgnoresCase, AMissingFileOrANameWithoutLettersCannotTell) {
  test::CTempDir dir("zyr-case-");
  bool bIgnoresCase = false;
  EXPECT_FALSE(platform::VolumeIgnoresCase(dir.PathOf("Data.p4k").c_str(), bIgnoresCase));
  EXPECT_EQ(platform::LastErrorCode(), platform::kErrorFileNotFound);
  // This file exists, but swapping the case of "1234.5" changes nothing, so there is no second
  // spelling to try.
  WriteFile(dir.PathOf("1234.5"));
  EXPECT_FALSE(platform::VolumeIgnoresCase(dir.PathOf("1234.5").c_str(), bIgnoresCase));
  EXPECT_EQ(platform::LastErrorCode(), platform::kErrorInvalidParameter);
}

}  // namespace
}  // namespace zyr
