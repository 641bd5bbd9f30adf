// Links that another local user plants in an installation directory every user may write to:
// an update run by root must change nothing outside it, and leave the installation right.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/e2e_support.h"
#include "support/scratch_volume.h"
#include "support/tree_snapshot.h"

namespace zyr {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using test::CNginxServer;

// An unprivileged user of a name no one else uses, removed again with the object.
class CLocalUser {
 public:
  CLocalUser() {
    const std::string sName = "zyrlink" + std::to_string(getpid()) + "x" + std::to_string(++s_n);
    if (test::RunCommand("useradd -M -N -s /usr/sbin/nologin " + sName + " 2>/dev/null") != 0)
      return;
    m_sName = sName;
    if (const passwd* pUser = getpwnam(sName.c_str())) {
      m_nUid = pUser->pw_uid;
      m_nGid = pUser->pw_gid;
    }
  }
  ~CLocalUser() {
    if (!m_sName.empty()) test::RunCommand("userdel " + m_sName + " 2>/dev/null");
  }
  bool Ok() const { return !m_sName.empty() && m_nUid != 0; }
  uid_t Uid() const { return m_nUid; }

  // Runs fnAct in a child process as this user; true when it succeeded.
  bool Run(const std::function<bool()>& fnAct) const {
    const pid_t nPid = fork();
    if (nPid == 0) {
      const bool bOk = setgid(m_nGid) == 0 && setuid(m_nUid) == 0 && fnAct();
      _exit(bOk ? 0 : 1);
    }
    int nStatus = 0;
    return nPid > 0 && waitpid(nPid, &nStatus, 0) == nPid && WIFEXITED(nStatus) &&
           WEXITSTATUS(nStatus) == 0;
  }

 private:
  static inline int s_n = 0;
  std::string m_sName;
  uid_t m_nUid = 0;
  gid_t m_nGid = 0;
};

class LinksEndToEnd : public EndToEndTest {
 protected:
  std::string Outside(const std::string& sName = "") const {
    return root.PathOf("outside/" + sName);
  }
  std::string Inside(const std::string& sName) const { return Installation() + "/" + sName; }
};

bool IsLink(const std::string& sPath) {
  struct stat st;
  return lstat(sPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(LinksEndToEnd, LinksPlantedByAnotherUserChangeNothingOutsideTheInstallation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  CLocalUser user;
  if (!user.Ok()) GTEST_SKIP() << "useradd is not available";

  const std::string sReadme1 = MakeContent(600, 1, true);
  const std::vector<SBuildFile> first = {
      {"Data/inside.bin", MakeContent(30000, 2)},
      {"readme.txt", sReadme1, true},
      {"Docs/old.txt", MakeContent(500, 3, true), true},
  };
  const std::vector<SBuildFile> second = {
      {"Data/inside.bin", MakeContent(30000, 2)},
      {"readme.txt", MakeContent(700, 4, true), true},
      {"Bin/evil.txt", MakeContent(800, 5, true), true},
  };
  // The second user must reach the installation to plant anything in it.
  ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
  Publish("v1", first);
  Publish("v2", second);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);

  // What the planting user points the links at: same size as the readme it replaces, so that
  // only its time tells it from the recorded file.
  auto link = [&](const std::string& sTarget, const std::string& sName) {
    return user.Run([&] { return symlink(sTarget.c_str(), Inside(sName).c_str()) == 0; });
  };
  const std::string sArchiveName = std::string("Data.p4k");
  struct SCase {
    const char* pszName;
    const char* pszInstalledFirst;  // the build installed before the links are planted, or ""
    std::function<bool()> fnPlant;
    const char* pszBuild;
    std::string sFailure;  // "" for an update that is done
    std::function<void()> fnCheck;
  };
  const SCase cases[] = {
      {"a folder link where a wanted folder goes", "", [&] { return link(Outside(), "Bin"); },
       "v2", "",
       [&] {
         EXPECT_FALSE(IsLink(Inside("Bin")));
         EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), "");
       }},
      {"a file link where a wanted file goes", "",
       [&] { return link(Outside("victim.txt"), "readme.txt"); }, "v2", "",
       [&] { EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), ""); }},
      {"a file link where the partial file of a wanted file goes", "",
       [&] { return link(Outside("victim.txt"), "readme.txt.zyr-partial"); }, "v2", "",
       [&] { EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), ""); }},
      {"an installed file replaced by a link", "v1",
       [&] {
         return user.Run([&] { return unlink(Inside("readme.txt").c_str()) == 0; }) &&
                link(Outside("victim.txt"), "readme.txt");
       },
       "v1", "", [&] { EXPECT_EQ(CheckInstalledLooseFiles(Installation(), first), ""); }},
      {"a folder of a file to delete replaced by a link", "v1",
       [&] {
         return user.Run([&] {
                  return rename(Inside("Docs").c_str(), Inside("Docs.moved").c_str()) == 0;
                }) &&
                link(Outside(), "Docs");
       },
       "v2", "",
       [&] {
         // The link is not the build's and stays; the file behind it is no longer installed.
         EXPECT_TRUE(IsLink(Inside("Docs")));
         EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), "");
       }},
      {"the archive a link of another user", "",
       [&] { return link(Outside("victim.txt"), sArchiveName); }, "v2",
       "Link owned by another user: " + Inside(sArchiveName),
       [&] { EXPECT_FALSE(fs::exists(Inside(".LooseFiles.txt"))); }},
      {"the archive a dangling link", "",
       [&] { return symlink(Outside("none.p4k").c_str(), Inside(sArchiveName).c_str()) == 0; },
       "v2", "Link to nothing: " + Inside(sArchiveName),
       [&] { EXPECT_FALSE(fs::exists(Inside(".LooseFiles.txt"))); }},
      {"the archive a link of root (moved to another drive)", "",
       [&] {
         fs::create_directories(root.PathOf("drive"));
         return symlink(root.PathOf("drive/Data.p4k").c_str(), Inside(sArchiveName).c_str()) ==
                    0 &&
                test::RunCommand("touch " + root.PathOf("drive/Data.p4k")) == 0;
       },
       "v2", "",
       [&] {
         EXPECT_TRUE(IsLink(Inside(sArchiveName)));
         EXPECT_EQ(CheckInstalledArchive(Inside(sArchiveName), second, publish::kMethodDeflate),
                   "");
         EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), "");
       }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    ClearInstallation();
    fs::remove_all(Outside());
    fs::remove_all(root.PathOf("drive"));
    // As the installation's creation leaves it: every user may write to it.
    ASSERT_EQ(chmod(Installation().c_str(), 0777), 0);
    fs::create_directories(Outside());
    { std::ofstream(Outside("victim.txt")) << std::string(sReadme1.size(), 'v'); }
    { std::ofstream(Outside("old.txt")) << "the user's own"; }
    ASSERT_EQ(chown(Outside().c_str(), user.Uid(), 0), 0);
    ASSERT_EQ(test::RunCommand("touch -d 2001-01-01 " + Outside("victim.txt") + " " +
                               Outside("old.txt")),
              0);
    if (*c.pszInstalledFirst != '\0')
      ASSERT_EQ(RunJob(Options(server, c.pszInstalledFirst), kRunTimeoutMs), "done");
    ASSERT_TRUE(c.fnPlant());
    const auto before = test::SnapshotTree(Outside());

    const std::string sResult = RunJob(Options(server, c.pszBuild), kRunTimeoutMs);
    if (c.sFailure.empty())
      EXPECT_EQ(sResult, "done");
    else
      EXPECT_NE(sResult.find(c.sFailure), std::string::npos) << sResult;
    EXPECT_EQ(test::SnapshotTree(Outside()), before) << "something outside changed";
    c.fnCheck();
  }
}

}  // namespace
}  // namespace e2e
}  // namespace zyr
