// The absolute form of a path, as the archive forms the loose-file list's place from it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/platform.h"

namespace zyr {
namespace {

// The buffer starts full of 0x7F rather than zeros, so a result without its own terminator would
// show up as trailing junk in the comparison.
std::string FullPathOf(const char* pszPath, size_t nBufferSize = 2048) {
  std::string sBuffer(nBufferSize, '\x7F');
  if (!platform::FullPath(pszPath, &sBuffer[0], sBuffer.size())) return "<failed>";
  return sBuffer.c_str();
}

TEST(FullPath, ResolvesRelativeDotAndDotDotComponentsAsText) {
  char szCurrent[PATH_MAX];
  ASSERT_NE(getcwd(szCurrent, sizeof szCurrent), nullptr);
  const std::string sCurrent = szCurrent;
  // Cutting at the last slash turns /home/u into /home. Directly under the root it gives an empty
  // string, so adding "/Data.p4k" still makes the right path.
  const std::string sParent = sCurrent.substr(0, sCurrent.rfind('/'));
  const struct {
    const char* pszPath;
    std::string sFull;
  } cases[] = {
      {"/games/zyr/Data.p4k", "/games/zyr/Data.p4k"},
      {"Data.p4k", sCurrent + "/Data.p4k"},
      {"./a/./b/../Data.p4k", sCurrent + "/a/Data.p4k"},
      {"../Data.p4k", sParent + "/Data.p4k"},
      {"/games//zyr/", "/games/zyr/"},
      {"\\games\\zyr\\Data.p4k", "/games/zyr/Data.p4k"},
      {"/../../x", "/x"},
      {"/a/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FullPathOf(c.pszPath), c.sFull) << c.pszPath;
}

TEST(FullPath, RefusesAnEmptyPathAndABufferTooSmall) {
  EXPECT_EQ(FullPathOf(""), "<failed>");
  EXPECT_EQ(platform::LastErrorCode(), platform::kErrorInvalidParameter);
  // "/abc" takes five bytes with its terminator: four are refused with an error of their own, and
  // five fit exactly.
  EXPECT_EQ(FullPathOf("/abc", 4), "<failed>");
  EXPECT_EQ(platform::LastErrorCode(), platform::kErrorFilenameExcedRange);
  EXPECT_EQ(FullPathOf("/abc", 5), "/abc");
}

}  // namespace
}  // namespace zyr
