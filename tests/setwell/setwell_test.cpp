// setwell run as an administrator runs it: as root, on real trees, with users and groups made
// for the test and removed afterwards.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace test {
namespace {

std::string Quoted(const std::string& s) {
  std::string sQuoted = "'";
  for (char c : s) sQuoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return sQuoted + "'";
}

struct SOutcome {
  int nCode;
  std::string sOutput;
};

// sPrefix runs before the program, to change how it runs (capabilities, say).
SOutcome RunSetwell(const std::vector<std::string>& arrArgs, const std::string& sPrefix = "") {
  std::string sCommand = sPrefix + Quoted(ZYR_SETWELL_PATH);
  for (const std::string& sArg : arrArgs) sCommand += " " + Quoted(sArg);
  SOutcome outcome;
  outcome.nCode = RunCommand(sCommand, &outcome.sOutput);
  return outcome;
}

// The access list as getfacl reads it back, default entries included, with names.
std::string AccessList(const std::string& sPath) {
  std::string sText;
  RunCommand("getfacl --omit-header --absolute-names " + Quoted(sPath), &sText);
  return sText;
}

// What setwell leaves on every path: the owner's rights as they were, full rights for the owning
// group and the two groups, nothing for anyone else, nothing handed down.
std::string Installed(const char* pszOwnerRights) {
  return std::string("user::") + pszOwnerRights +
         "\ngroup::rwx\ngroup:root:rwx\ngroup:users:rwx\nmask::rwx\nother::---\n\n";
}

void Shell(const std::string& sCommand) { ASSERT_EQ(RunCommand(sCommand), 0) << sCommand; }

// A user or group made for one test, removed when the object goes, also when the test fails.
class CTestAccount {
 public:
  // pszKind: "user" or "group"; sOptions for useradd or groupadd.
  CTestAccount(const char* pszKind, const std::string& sOptions) : m_sKind(pszKind) {
    static std::atomic<int> s_nCount{0};
    const std::string sName =
        "zyrsw" + std::to_string(getpid()) + "_" + std::to_string(s_nCount++);
    if (RunLocked(m_sKind + "add " + sOptions + " " + sName) == 0) m_sName = sName;
  }
  ~CTestAccount() {
    if (!m_sName.empty()) RunLocked(m_sKind + "del " + m_sName);
  }
  CTestAccount(const CTestAccount&) = delete;
  CTestAccount& operator=(const CTestAccount&) = delete;

  bool Ok() const { return !m_sName.empty(); }
  const std::string& Name() const { return m_sName; }

 private:
  // Tests in other processes change the account files too; each change waits for their lock.
  static int RunLocked(const std::string& sCommand) {
    std::string sOutput;
    int nStatus = 0;
    for (int nTry = 0; nTry < 100; ++nTry) {
      nStatus = RunCommand(sCommand, &sOutput);
      if (nStatus == 0 || sOutput.find("lock") == std::string::npos) break;
      usleep(100 * 1000);
    }
    EXPECT_EQ(nStatus, 0) << sCommand << ": " << sOutput;
    return nStatus;
  }

  std::string m_sKind;
  std::string m_sName;
};

// A test group and a user whose primary group it is.
struct SOwner {
  CTestAccount group{"group", ""};
  CTestAccount user{"user", "-M -N -g " + group.Name()};
  bool Ok() const { return group.Ok() && user.Ok(); }
  std::string Chown() const { return "chown -R " + user.Name() + ":" + group.Name() + " "; }
};

// Runs a shell command as a test user, with the groups the account files give it.
int RunAs(const CTestAccount& user, const std::string& sCommand) {
  return RunCommand("setpriv --reuid=" + user.Name() + " --regid=$(id -g " + user.Name() +
                    ") --init-groups sh -c " + Quoted(sCommand));
}

// A temporary directory that everyone may enter, so that the test users reach what is inside.
class COpenTempDir : public CTempDir {
 public:
  COpenTempDir() : CTempDir("zyr-setwell-") { chmod(Path().c_str(), 0755); }
};

class Setwell : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "setwell's tests run as root";
  }
};

TEST_F(Setwell, CreatedDirectoriesLetMembersOfUsersWriteAndKeepEveryoneElseOut) {
  SOwner stranger;  // in a group of its own only
  CTestAccount member("user", "-M -N -g " + stranger.group.Name() + " -G users");
  ASSERT_TRUE(member.Ok() && stranger.Ok());
  COpenTempDir dir;
  const std::string sFirst = dir.PathOf("first");
  const std::string sSecond = dir.PathOf("second");

  const SOutcome outcome = RunSetwell(
      {"--create-installation-directory", sFirst, "--create-installation-directory=" + sSecond});
  EXPECT_EQ(outcome.nCode, 0);
  EXPECT_EQ(outcome.sOutput, "") << "setwell prints nothing";
  for (const std::string& sPath : {sFirst, sSecond}) EXPECT_EQ(AccessList(sPath), Installed("rwx"));

  EXPECT_EQ(RunAs(member, "echo data > " + Quoted(sFirst + "/Data.p4k") + " && mkdir " +
                              Quoted(sFirst + "/Bin")),
            0);
  std::string sData;
  ASSERT_TRUE(ReadWholeFile(sFirst + "/Data.p4k", &sData));
  EXPECT_EQ(sData, "data\n");
  EXPECT_NE(RunAs(stranger.user, "ls " + Quoted(sFirst)), 0);
  EXPECT_NE(RunAs(stranger.user, "touch " + Quoted(sSecond + "/x")), 0);
}

TEST_F(Setwell, FixGivesEveryPathOfTheTreeExactlyTheTwoEntriesAndTheOwnersRights) {
  SOwner owner;
  ASSERT_TRUE(owner.Ok());
  COpenTempDir dir;
  const std::string sRoot = dir.PathOf("zyr");
  // Deeper than the 260 characters a Windows search pattern holds.
  std::string sDeep = sRoot + "/Bin";
  while (sDeep.size() < 320) sDeep += "/nested-folder";
  Shell("mkdir -p " + Quoted(sDeep));
  Shell("echo x > " + Quoted(sRoot + "/Data.p4k") + " && chmod 640 " + Quoted(sRoot + "/Data.p4k"));
  Shell("echo x > " + Quoted(sDeep + "/zyr.bin") + " && chmod 500 " + Quoted(sDeep + "/zyr.bin"));
  Shell(owner.Chown() + Quoted(sRoot + "/Bin"));
  // Entries of before, named and handed down, must all go.
  const std::string& sUser = owner.user.Name();
  Shell("setfacl -m u:" + sUser + ":rwx " + Quoted(sRoot + "/Data.p4k"));
  Shell("setfacl -R -m u:" + sUser + ":r " + Quoted(sRoot + "/Bin"));
  Shell("setfacl -d -m g:" + owner.group.Name() + ":rx " + Quoted(sRoot + "/Bin") + " " +
        Quoted(sDeep));

  const SOutcome outcome = RunSetwell({"--fix-library-permissions", sRoot});
  EXPECT_EQ(outcome.nCode, 0);
  EXPECT_EQ(outcome.sOutput, "");
  EXPECT_EQ(AccessList(sRoot), Installed("rwx"));
  EXPECT_EQ(AccessList(sRoot + "/Data.p4k"), Installed("rw-"));
  EXPECT_EQ(AccessList(sDeep + "/zyr.bin"), Installed("r-x"));
  for (std::string sPath = sDeep; sPath.size() > sRoot.size(); sPath.resize(sPath.rfind('/')))
    EXPECT_EQ(AccessList(sPath), Installed("rwx")) << sPath;
}

TEST_F(Setwell, ExitCodesOfTheCommandsAndARefusedCommandLineTouchesNothing) {
  COpenTempDir dir;
  const std::string sExisting = dir.PathOf("existing");
  const std::string sTree = dir.PathOf("tree");
  const std::string sFile = dir.PathOf("file");
  Shell("mkdir " + Quoted(sExisting) + " " + Quoted(sTree) + " && touch " + Quoted(sFile));
  const std::string sExistingBefore = AccessList(sExisting);
  const std::string sTreeBefore = AccessList(sTree);
  std::string sTooLong = dir.Path();
  while (sTooLong.size() <= PATH_MAX) sTooLong += "/x";

  struct SCase {
    const char* pszName;
    std::vector<std::string> arrArgs;
    int nCode;
  };
  const SCase cases[] = {
      {"no option", {}, 10},
      {"only tokens that are no options", {"stray", "-c", dir.PathOf("stray")}, 10},
      {"an unknown option", {"--bogus", "x", "--create", dir.PathOf("refused")}, 11},
      {"a missing value", {"--create", dir.PathOf("refused"), "--fix"}, 11},
      {"the fix option twice", {"--fix", sTree, "--fix", sTree}, 11},
      {"an empty value after =", {"--create-installation-directory=", "--fix", sTree}, 11},
      {"an existing directory, and the next one is not made",
       {"--create", sExisting, "--create", dir.PathOf("after-existing")}, 27},
      {"a missing parent", {"--create", dir.PathOf("no/such")}, 26},
      {"made, then one that exists", {"--cre", dir.PathOf("made"), "--create=" + sExisting}, 27},
      {"create wins over fix", {"--fix", sTree, "--c", dir.PathOf("won")}, 0},
      {"fix on a file: fixed, then not listed", {"--fix", sFile}, 31},
      {"fix on a missing path", {"--f=" + dir.PathOf("missing")}, 28},
      {"fix on a path the system refuses as too long", {"--fix", sTooLong}, 28},
  };
  for (const SCase& c : cases) {
    const SOutcome outcome = RunSetwell(c.arrArgs);
    EXPECT_EQ(outcome.nCode, c.nCode) << c.pszName;
    EXPECT_EQ(outcome.sOutput, "") << c.pszName;
  }
  for (const char* pszName : {"refused", "stray", "after-existing"})
    EXPECT_NE(access(dir.PathOf(pszName).c_str(), F_OK), 0) << pszName;
  EXPECT_EQ(AccessList(sExisting), sExistingBefore) << "an existing directory keeps its rights";
  EXPECT_EQ(AccessList(sTree), sTreeBefore) << "refused and outranked fixes touch nothing";
  EXPECT_EQ(AccessList(dir.PathOf("made")), Installed("rwx")) << "a later failure keeps it";
  EXPECT_EQ(AccessList(dir.PathOf("won")), Installed("rwx"));
  EXPECT_EQ(AccessList(sFile), Installed("rw-"));
}

TEST_F(Setwell, LinksAreNeitherFollowedNorGivenRightsThroughTheirTargets) {
  COpenTempDir dir;
  const std::string sTree = dir.PathOf("tree");
  const std::string sOutside = dir.PathOf("outside");
  Shell("mkdir " + Quoted(sTree) + " " + Quoted(sOutside) + " && touch " +
      Quoted(sOutside + "/secret") + " && chmod 700 " + Quoted(sOutside) + " && chmod 600 " +
      Quoted(sOutside + "/secret"));
  // What an unprivileged user could plant in the tree to reach, say, system directories.
  Shell("ln -s " + Quoted(sOutside) + " " + Quoted(sTree + "/to-directory") + " && ln -s " +
      Quoted(sOutside + "/secret") + " " + Quoted(sTree + "/to-file"));
  const std::string sOutsideBefore = AccessList(sOutside);
  const std::string sSecretBefore = AccessList(sOutside + "/secret");

  EXPECT_EQ(RunSetwell({"--fix", sTree}).nCode, 0);
  EXPECT_EQ(AccessList(sTree), Installed("rwx"));
  // Nor when the link is the named path, even spelled with a trailing slash.
  for (const std::string& sLink : {sTree + "/to-directory", sTree + "/to-directory/"})
    EXPECT_EQ(RunSetwell({"--fix", sLink}).nCode, 28) << sLink;
  EXPECT_EQ(AccessList(sOutside), sOutsideBefore);
  EXPECT_EQ(AccessList(sOutside + "/secret"), sSecretBefore);
}

TEST_F(Setwell, WithoutTheRightToTakeOwnershipAForeignFileEndsWith36AndWithItRootOwnsIt) {
  SOwner owner;
  ASSERT_TRUE(owner.Ok());
  COpenTempDir dir;
  const std::string sFile = dir.PathOf("tree/theirs");
  Shell("mkdir " + Quoted(dir.PathOf("tree")) + " && touch " + Quoted(sFile) + " && " +
        owner.Chown() + Quoted(sFile));
  const std::string sFileBefore = AccessList(sFile);
  // Root without the right to change what others own, then without taking it over either.
  const std::string sNoOwnerRights = "setpriv --inh-caps=-fowner --bounding-set=-fowner -- ";
  const std::string sNoOwnership =
      "setpriv --inh-caps=-chown,-fowner --bounding-set=-chown,-fowner -- ";

  EXPECT_EQ(RunSetwell({"--fix", dir.PathOf("tree")}, sNoOwnership).nCode, 36);
  EXPECT_EQ(AccessList(sFile), sFileBefore);
  struct stat st;
  ASSERT_EQ(stat(sFile.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);

  EXPECT_EQ(RunSetwell({"--fix", dir.PathOf("tree")}, sNoOwnerRights).nCode, 0);
  ASSERT_EQ(stat(sFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(AccessList(sFile), Installed("rw-"));
}

// The names of a directory in the order the system lists them, which is setwell's order too.
std::vector<std::string> Listing(const std::string& sDirectory) {
  std::vector<std::string> arrNames;
  DIR* pDirectory = opendir(sDirectory.c_str());
  if (pDirectory == nullptr) return arrNames;
  while (const dirent* pEntry = readdir(pDirectory))
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
      arrNames.push_back(pEntry->d_name);
  closedir(pDirectory);
  return arrNames;
}

TEST_F(Setwell, AnImmutableFileEndsTheWalkWith28) {
  CScratchVolume volume(CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  const std::string sTree = volume.PathOf("tree");
  Shell("mkdir " + Quoted(sTree) + " && cd " + Quoted(sTree) +
      " && touch a b c d e f && mkdir g && touch g/inside");
  const std::vector<std::string> arrOrder = Listing(sTree);
  ASSERT_EQ(arrOrder.size(), 7u);
  const std::string sUntouched = AccessList(sTree + "/a");
  // The middle one in the walk's order, so that entries stand on both sides of it.
  const size_t nStop = arrOrder.size() / 2;
  const std::string sImmutable = sTree + "/" + arrOrder[nStop];
  Shell("chattr +i " + Quoted(sImmutable));
  const SOutcome outcome = RunSetwell({"--fix", sTree});
  Shell("chattr -i " + Quoted(sImmutable));

  EXPECT_EQ(outcome.nCode, 28);
  EXPECT_EQ(AccessList(sTree), Installed("rwx"));
  for (size_t i = 0; i < arrOrder.size(); ++i) {
    const std::string sPath = sTree + "/" + arrOrder[i];
    if (i < nStop) {
      EXPECT_EQ(AccessList(sPath), Installed(arrOrder[i] == "g" ? "rwx" : "rw-")) << arrOrder[i];
    } else if (arrOrder[i] != "g") {
      EXPECT_EQ(AccessList(sPath), sUntouched) << arrOrder[i];
    }
  }
  const bool bDirectoryFixed =
      std::find(arrOrder.begin(), arrOrder.begin() + nStop, "g") != arrOrder.begin() + nStop;
  EXPECT_EQ(AccessList(sTree + "/g/inside"), bDirectoryFixed ? Installed("rw-") : sUntouched)
      << "a directory's content comes right after it";
}

TEST_F(Setwell, AReadOnlyVolumeEndsWith28AndKeepsItsRights) {
  CScratchVolume volume(CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  const std::string sTree = volume.PathOf("tree");
  Shell("mkdir " + Quoted(sTree) + " && touch " + Quoted(sTree + "/Data.p4k"));
  const std::string sTreeBefore = AccessList(sTree);
  Shell("mount -o remount,ro " + Quoted(volume.MountPoint()));
  EXPECT_EQ(RunSetwell({"--fix", sTree}).nCode, 28);
  EXPECT_EQ(RunSetwell({"--create", sTree + "/new"}).nCode, 28);
  EXPECT_EQ(AccessList(sTree), sTreeBefore);
}

}  // namespace
}  // namespace test
}  // namespace zyr
