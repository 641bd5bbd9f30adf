// Read-only views of whole files: the bytes, the shared lock against the exclusive one, and what
// cannot be viewed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/child_process.h"

namespace zyr {
namespace platform {
namespace {

using test::CTempDir;

bool OpenLockable(CFile& file, const std::string& sPath) {
  return file.Open(sPath.c_str(), EFileAccess::kRead, EFileDisposition::kOpenExisting);
}

TEST(MappedFile, ShowsTheWholeFileAndLeavesItUnchanged) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("Data.p4k");
  std::string sBytes(3 * 4096 + 17, '\0');
  for (size_t i = 0; i < sBytes.size(); ++i) sBytes[i] = static_cast<char>(i * 7 + (i >> 8));
  ASSERT_TRUE(test::WriteWholeFile(sPath, sBytes));

  CMappedFile view;
  ASSERT_EQ(view.Open(sPath.c_str()), kErrorSuccess);
  ASSERT_EQ(view.Size(), sBytes.size());
  EXPECT_EQ(memcmp(view.Data(), sBytes.data(), sBytes.size()), 0);
  view.WillRead(4000, 1u << 30);  // beyond the end: cut, not refused
  view.WillRead(view.Size() + 1, 10);

  // Moving hands over the mapping and the lock.
  CMappedFile moved = std::move(view);
  EXPECT_FALSE(view.IsOpen());
  EXPECT_EQ(view.Data(), nullptr);
  ASSERT_TRUE(moved.IsOpen());
  EXPECT_EQ(memcmp(moved.Data(), sBytes.data(), sBytes.size()), 0);
  CFile writer;
  ASSERT_TRUE(OpenLockable(writer, sPath));
  EXPECT_FALSE(writer.TryLockExclusive());
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());

  std::string sAfter;
  ASSERT_TRUE(test::ReadWholeFile(sPath, &sAfter));
  EXPECT_TRUE(sAfter == sBytes);
}

TEST(MappedFile, TheSharedLockKeepsOutTheExclusiveOneAndTheOtherWayRound) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("Data.p4k");
  ASSERT_TRUE(test::WriteWholeFile(sPath, std::string(4096, 'x')));

  // An update holds the archive: no view of it.
  CFile update;
  ASSERT_TRUE(OpenLockable(update, sPath));
  ASSERT_TRUE(update.TryLockExclusive());
  CMappedFile view;
  EXPECT_EQ(view.Open(sPath.c_str()), kErrorSharingViolation);
  EXPECT_EQ(LastErrorCode(), kErrorSharingViolation);
  EXPECT_FALSE(view.IsOpen());
  ASSERT_TRUE(update.Close());

  // Views share; while one is open, no update can lock the archive, in this process or another.
  ASSERT_EQ(view.Open(sPath.c_str()), kErrorSuccess);
  CMappedFile second;
  EXPECT_EQ(second.Open(sPath.c_str()), kErrorSuccess);
  second.Close();
  ASSERT_TRUE(OpenLockable(update, sPath));
  EXPECT_FALSE(update.TryLockExclusive());
  EXPECT_EQ(LastErrorCode(), kErrorSharingViolation);
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    CFile other;
    const bool bLocked = OpenLockable(other, sPath) && other.TryLockExclusive();
    _exit(!bLocked && LastErrorCode() == kErrorSharingViolation ? 0 : 1);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);

  view.Close();
  EXPECT_TRUE(update.TryLockExclusive());
}

TEST(MappedFile, MissingDirectoriesAndEmptyFiles) {
  CTempDir dir;
  CMappedFile view;
  EXPECT_EQ(view.Open(dir.PathOf("missing").c_str()), kErrorFileNotFound);
  EXPECT_EQ(view.Open(dir.Path().c_str()), kErrorAccessDenied);
  EXPECT_FALSE(view.IsOpen());

  const std::string sEmpty = dir.PathOf("empty");
  ASSERT_TRUE(test::WriteWholeFile(sEmpty, ""));
  ASSERT_EQ(view.Open(sEmpty.c_str()), kErrorSuccess);
  EXPECT_TRUE(view.IsOpen());
  EXPECT_EQ(view.Size(), 0u);
  EXPECT_EQ(view.Data(), nullptr);

  // "\" separates directories, as everywhere in the layer.
  const std::string sNested = dir.PathOf("sub");
  ASSERT_EQ(mkdir(sNested.c_str(), 0777), 0);
  ASSERT_TRUE(test::WriteWholeFile(sNested + "/f", "abc"));
  ASSERT_EQ(view.Open((dir.Path() + "\\sub\\f").c_str()), kErrorSuccess);
  EXPECT_EQ(view.Size(), 3u);
}

}  // namespace
}  // namespace platform
}  // namespace zyr
