// The loose files installed and patched end to end beside the archive: the update job in a
// process of its own against builds served by nginx or the fault server, checked on disk (bytes,
// size, modification time) and in the loose-file list.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "CFileHashList/CFileHashList.h"
#include "e2e/e2e_support.h"
#include "manifest_writer.h"
#include "support/recording_listener.h"
#include "support/fault_server.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using test::CFaultServer;
using test::CNginxServer;

constexpr size_t kBlock = 2u << 20;

// Loose files of the sizes where a block writer and a decoder go wrong, in nested folders, beside
// a few archive files.
std::vector<SBuildFile> LooseTree() {
  return {
      {"Data/inside.bin", MakeContent(300000, 1)},
      {"Data/inside-empty.bin", ""},
      {"empty.txt", "", true},
      {"one.txt", "1", true},
      {"Bin64/five-thousand.dll", MakeContent(5000, 2), true},
      {"Bin64/one-block.dat", MakeContent(kBlock, 3), true},
      {"Bin64/three-blocks.dat", MakeContent(3 * kBlock, 4, true), true},
      {"a/b/c/d/e/nested.cfg", MakeContent(777, 5, true), true},
      // Stored as it is, whatever the build's method.
      {"Bin64/stored.dat", MakeContent(3 * kBlock + 5, 6), true, 0},
      // Little input that decodes to many blocks.
      {"Big/compressible.pak", std::string(64u << 20, 'z'), true},
  };
}

std::vector<SBuildFile> LooseOnly(const std::vector<SBuildFile>& files) {
  std::vector<SBuildFile> loose;
  for (const SBuildFile& f : files)
    if (f.bLoose) loose.push_back(f);
  return loose;
}

class LooseEndToEnd : public EndToEndTest {
 protected:
  std::string LoosePath(const std::string& sName) const { return Installation() + "/" + sName; }
  // ctime moves with every change to a file, its times included.
  std::map<std::string, int64_t> ChangeTimes(const std::vector<SBuildFile>& files) const {
    std::map<std::string, int64_t> times;
    for (const SBuildFile& f : LooseOnly(files)) {
      struct stat st;
      if (stat(LoosePath(f.sPath).c_str(), &st) == 0)
        times[f.sPath] = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    }
    return times;
  }
  // What a deep verify of the installation found: "" when it is clean.
  std::string DeepVerifyFindings() const {
    SJobRunOptions verify;
    verify.sMode = "--verify-deep";
    verify.sInstallation = Installation();
    std::vector<std::string> arrLines;
    const std::string sLast = RunJob(verify, kRunTimeoutMs, &arrLines);
    if (sLast != "done") return sLast;
    std::string sFound;
    for (const std::string& sLine : arrLines)
      if (sLine.compare(0, 4, "bad-") == 0) sFound += sLine + "; ";
    return sFound;
  }
  bool Listed(const std::string& sName) const {
    std::string sList;
    test::ReadWholeFile(Installation() + "/.LooseFiles.txt", &sList);
    return sList.find(" " + sName + "\r\n") != std::string::npos;
  }
};

TEST_F(LooseEndToEnd, AFreshInstallWritesEveryLooseFileAndARunAfterItChangesAndFetchesNothing) {
  for (const uint16_t nMethod : {publish::kMethodDeflate, publish::kMethodZstd}) {
    SCOPED_TRACE(nMethod);
    ClearInstallation();
    const std::string sBuild = "m" + std::to_string(nMethod);
    const std::vector<SBuildFile> files = LooseTree();
    Publish(sBuild, files, nMethod);
    CNginxServer server(Www());
    ZYR_REQUIRE_SERVER(server);

    ASSERT_EQ(RunJob(Options(server, sBuild), kRunTimeoutMs), "done");
    EXPECT_EQ(CheckInstalledArchive(Archive(), files, nMethod), "");
    EXPECT_EQ(CheckInstalledLooseFiles(Installation(), files), "");
    EXPECT_EQ(DeepVerifyFindings(), "");
    std::set<std::string> fetched;
    for (const auto& [sName, entry] : Fetched(server, 0)) fetched.insert(sName);
    EXPECT_EQ(fetched.count(ObjectName("")), 1u) << "the archive's empty entry only";

    const auto before = ChangeTimes(files);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t nLogged = server.AccessLog().size();
    ASSERT_EQ(RunJob(Options(server, sBuild), kRunTimeoutMs), "done");
    EXPECT_TRUE(Fetched(server, nLogged).empty());
    EXPECT_EQ(ChangeTimes(files), before) << "no loose file was touched";
    EXPECT_EQ(CheckInstalledLooseFiles(Installation(), files), "");
  }
}

TEST_F(LooseEndToEnd, APatchRewritesChangedAndMissingFilesRetimesTouchedOnesAndDeletesOldOnes) {
  std::vector<SBuildFile> first = {
      {"Data/inside.bin", MakeContent(100000, 1)},
      {"changed.dll", MakeContent(3 * kBlock + 10, 2), true},
      {"missing.cfg", MakeContent(4000, 3, true), true},
      {"touched.txt", MakeContent(9000, 4, true), true},
      {"old/leftover.txt", MakeContent(100, 5), true},
      {"same.bin", MakeContent(50000, 6), true},
  };
  std::vector<SBuildFile> second = first;
  second[1].sContent = MakeContent(kBlock / 2, 7);  // shorter than the old file
  second.erase(second.begin() + 4);                 // old/leftover.txt goes
  Publish("v1", first);
  Publish("v2", second);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  ASSERT_EQ(RunJob(Options(server, "v1"), kRunTimeoutMs), "done");
  ASSERT_EQ(CheckInstalledLooseFiles(Installation(), first), "");

  ASSERT_EQ(unlink(LoosePath("missing.cfg").c_str()), 0);
  ASSERT_EQ(test::RunCommand("touch '" + LoosePath("touched.txt") + "'"), 0);
  const size_t nLogged = server.AccessLog().size();
  ASSERT_EQ(RunJob(Options(server, "v2"), kRunTimeoutMs), "done");
  EXPECT_EQ(CheckInstalledArchive(Archive(), second, publish::kMethodDeflate), "");
  EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), "");
  EXPECT_FALSE(fs::exists(LoosePath("old/leftover.txt")));
  // Else a verify right after the update finds it missing.
  EXPECT_FALSE(Listed("old/leftover.txt")) << "a deleted file leaves the list";
  EXPECT_TRUE(Listed("same.bin"));
  std::set<std::string> fetched;
  for (const auto& [sName, entry] : Fetched(server, nLogged)) fetched.insert(sName);
  EXPECT_EQ(fetched, (std::set<std::string>{ObjectName(second[1].sContent),
                                            ObjectName(second[2].sContent)}))
      << "only the changed and the missing file";
}

TEST_F(LooseEndToEnd, ALooseFileChangedInPlaceWithItsTimeKeptIsFetchedAgainByTheNextUpdate) {
  std::vector<SBuildFile> files = {
      {"Data/inside.bin", MakeContent(20000, 1)},
      {"Bin/cut.dll", MakeContent(300000, 2), true},
      {"Bin/grown.dll", MakeContent(5000, 3, true), true},
      {"Bin/kept.dll", MakeContent(7000, 4), true},
  };
  Publish("v", files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  ASSERT_EQ(RunJob(Options(server, "v"), kRunTimeoutMs), "done");
  // Cut short, and overwritten by other bytes of another length; both keep the recorded time,
  // which is all an update that only re-dates files would look at. (Other bytes of the same
  // length and time only a deep verify can find.)
  const struct {
    const char* pszName;
    std::string sBytes;
  } altered[] = {{"Bin/cut.dll", files[1].sContent.substr(0, 100000)},
                 {"Bin/grown.dll", MakeContent(9000, 5)}};
  for (const auto& a : altered) {
    ASSERT_TRUE(test::WriteWholeFile(LoosePath(a.pszName), a.sBytes));
    const timespec times[2] = {{0, UTIME_OMIT}, {kBuildFileTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, LoosePath(a.pszName).c_str(), times, 0), 0);
  }
  const size_t nLogged = server.AccessLog().size();
  ASSERT_EQ(RunJob(Options(server, "v"), kRunTimeoutMs), "done");
  EXPECT_EQ(CheckInstalledLooseFiles(Installation(), files), "");
  std::set<std::string> fetched;
  for (const auto& [sName, entry] : Fetched(server, nLogged)) fetched.insert(sName);
  EXPECT_EQ(fetched, (std::set<std::string>{ObjectName(files[1].sContent),
                                            ObjectName(files[2].sContent)}));
}

TEST_F(LooseEndToEnd, PartialFilesLeftInTheFoldersOfLooseFilesAreRemovedByTheNextRun) {
  std::vector<SBuildFile> first = {
      {"Data/inside.bin", MakeContent(20000, 1)},
      {"top.txt", MakeContent(300, 2, true), true},
      {"Bin/kept.dll", MakeContent(7000, 3), true},
      {"Docs/old.txt", MakeContent(900, 4, true), true},
  };
  std::vector<SBuildFile> second = {first[0], first[1], first[2],
                                    {"New/added.txt", MakeContent(500, 5, true), true}};
  Publish("v1", first);
  Publish("v2", second);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  ASSERT_EQ(RunJob(Options(server, "v1"), kRunTimeoutMs), "done");
  // In the folders of a kept, a deleted and an added file and at the top, under names of loose
  // files and of none; a folder named so, and a file in a folder of no loose file, are not the
  // updater's.
  const std::vector<std::string> arrStale = {"top.txt.zyr-partial", "Bin/kept.dll.zyr-partial",
                                             "Bin/gone.exe.zyr-partial", "Docs/old.txt.zyr-partial",
                                             "New/added.txt.zyr-partial"};
  const std::vector<std::string> arrOthers = {"Data/x.zyr-partial", "Bin/folder.zyr-partial/a"};
  for (const std::string& sName : arrStale) {
    fs::create_directories(fs::path(LoosePath(sName)).parent_path());
    ASSERT_TRUE(test::WriteWholeFile(LoosePath(sName), "left over"));
  }
  for (const std::string& sName : arrOthers) {
    fs::create_directories(fs::path(LoosePath(sName)).parent_path());
    ASSERT_TRUE(test::WriteWholeFile(LoosePath(sName), "not ours"));
  }
  ASSERT_EQ(RunJob(Options(server, "v2"), kRunTimeoutMs), "done");
  for (const std::string& sName : arrStale) EXPECT_FALSE(fs::exists(LoosePath(sName))) << sName;
  for (const std::string& sName : arrOthers) EXPECT_TRUE(fs::exists(LoosePath(sName))) << sName;
  fs::remove(LoosePath(arrOthers[0]));
  fs::remove_all(LoosePath("Bin/folder.zyr-partial"));
  EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), "");
  EXPECT_FALSE(fs::exists(LoosePath("Docs/old.txt")));
}

// The old and the new build of a loose file that a run replaces while it is stopped.
class LooseReplacement : public LooseEndToEnd {
 protected:
  // "" when the file is whole in one of the two builds and the list claims nothing else.
  std::string CheckOldOrNew(const std::string& sInstallation) const {
    std::string sContent;
    if (!test::ReadWholeFile(sInstallation + "/" + kName, &sContent)) return "the file is gone";
    if (sContent != sOld && sContent != sNew)
      return "neither the old nor the new file: " + std::to_string(sContent.size()) + " bytes";
    return CheckWhatIsRecorded(sInstallation, {Www() + "/v1/objects", Www() + "/v2/objects"});
  }
  std::vector<SBuildFile> Build(const std::string& sContent) const {
    return {{"Data/inside.bin", MakeContent(20000, 1)}, {kName, sContent, true}};
  }
  static constexpr const char* kName = "Bin/Game.exe";
  // The new file is larger than the old one and than the room a full disk leaves.
  const std::string sOld = MakeContent(4u << 20, 61);
  const std::string sNew = MakeContent(16u << 20, 62);
};

// Waits until the loose-file stage has received nBytes; its first bytes make the partial file.
bool WaitForLooseBytes(CJobRun& run, uint64_t nBytes) {
  std::string sLine;
  while (run.WaitFor("installer@update-loose-files-progress ", &sLine, kRunTimeoutMs)) {
    std::istringstream fields(sLine);
    std::string sEvent;
    uint64_t nFilesDone = 0, nFilesTotal = 0, nDownloaded = 0;
    fields >> sEvent >> nFilesDone >> nFilesTotal >> nDownloaded;
    if (nDownloaded >= nBytes) return true;
  }
  return false;
}

TEST_F(LooseReplacement, ACancelAKillOrAFullDiskLeavesTheOldFileOrTheNewAndTheNextRunReplacesIt) {
  Publish("v1", Build(sOld));
  Publish("v2", Build(sNew));
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  enum class EStop { kCancel, kKill, kDiskFull };
  const struct {
    const char* pszName;
    EStop eStop;
  } cases[] = {{"cancel", EStop::kCancel}, {"kill", EStop::kKill}, {"full disk", EStop::kDiskFull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    test::CScratchVolume::SOptions volumeOptions;
    volumeOptions.nSizeBytes = 48ull << 20;
    std::unique_ptr<test::CScratchVolume> pVolume;
    std::string sInstallation = Installation();
    ClearInstallation();
    if (c.eStop == EStop::kDiskFull) {
      pVolume = std::make_unique<test::CScratchVolume>(test::CScratchVolume::EKind::kExt4, volumeOptions);
      ZYR_SKIP_UNLESS_MOUNTED(*pVolume);
      sInstallation = pVolume->PathOf("game");
    }
    SJobRunOptions options = Options(server, "v1");
    options.sInstallation = sInstallation;
    ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
    options = Options(server, "v2");
    options.sInstallation = sInstallation;
    const std::string sPartial = sInstallation + "/" + kName + ".zyr-partial";
    const std::string sFiller = sInstallation + "/../filler";
    if (c.eStop == EStop::kDiskFull) {
      // Room for half of the new file.
      struct statvfs volume;
      ASSERT_EQ(statvfs(sInstallation.c_str(), &volume), 0);
      const uint64_t nFree = uint64_t(volume.f_bavail) * volume.f_frsize;
      ASSERT_GT(nFree, sNew.size());
      ASSERT_EQ(test::RunCommand("fallocate -l " + std::to_string(nFree - sNew.size() / 2) + " '" +
                                 sFiller + "'"),
                0);
      EXPECT_EQ(RunJob(options, kRunTimeoutMs), "failed DISK IS FULL");
      EXPECT_FALSE(fs::exists(sPartial)) << "a failed file leaves no partial copy";
    } else {
      // Slow enough to be stopped half-way: the new file takes some 8 s.
      options.nBandwidth = 2u << 20;
      CJobRun run;
      std::string sError;
      ASSERT_TRUE(run.Start(options, &sError)) << sError;
      // Blocks of the new file are on disk by then.
      ASSERT_TRUE(WaitForLooseBytes(run, 6u << 20));
      if (c.eStop == EStop::kCancel) {
        ASSERT_TRUE(run.Send("cancel"));
        EXPECT_EQ(run.Finish(kRunTimeoutMs), "canceled");
        EXPECT_FALSE(fs::exists(sPartial)) << "a cancelled file leaves no partial copy";
      } else {
        run.Kill();
        EXPECT_TRUE(fs::exists(sPartial)) << "killed while the new file was written";
      }
      options.nBandwidth = 0;
    }
    EXPECT_EQ(CheckOldOrNew(sInstallation), "");
    if (c.eStop == EStop::kDiskFull) ASSERT_EQ(unlink(sFiller.c_str()), 0);
    ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
    EXPECT_EQ(CheckInstalledLooseFiles(sInstallation, Build(sNew)), "");
  }
}

class LooseFaults : public LooseEndToEnd {
 protected:
  void SetUp() override {
    LooseEndToEnd::SetUp();
    for (uint32_t i = 0; i < 4; ++i)
      files.push_back({"Bin/g" + std::to_string(i) + ".bin", MakeContent(200000 + 1000 * i, 300 + i), true});
    Publish("f", files);
  }
  std::string ObjectPath(size_t i) const { return "/f/objects/" + ObjectName(files[i].sContent); }
  std::vector<SBuildFile> files;
};

TEST_F(LooseFaults, ServerFaultsRestartTheFileFromItsStartOrEndTheRunWithoutRecordingIt) {
  test::SFaultServerOptions serverOptions;
  serverOptions.sRoot = Www();
  CFaultServer server(serverOptions);
  ZYR_REQUIRE_SERVER(server);
  // File 2's object with one byte of its middle changed: stored deflate blocks keep it a valid
  // stream of the right length, so only the digest can tell.
  std::string sWrongObject;
  ASSERT_TRUE(test::ReadWholeFile(Www() + ObjectPath(2), &sWrongObject));
  sWrongObject[sWrongObject.size() / 2] ^= 0x55;
  struct SCase {
    const char* pszName;
    std::string sScript;     // for file 2's object
    const char* pszOutcome;  // prefix of the job's last line
    size_t nRequests;        // for file 2's object
  } const cases[] = {
      {"drop in the middle", R"("faults": {"@": [{"kind": "drop", "afterBytes": 50000}]})", "done", 2},
      {"short body", R"("faults": {"@": [{"kind": "short", "sendBytes": 1000}]})", "done", 2},
      // The loose-file runs keep the built-in five retries whatever the job's option says.
      {"wrong content", R"("bodies": {"@": {"base64": ")" + Base64(sWrongObject) + R"("}})",
       "failed P4K ERROR: Loose file content does not match its record: ", 6},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    ClearInstallation();
    std::string sScript = c.sScript;
    sScript.replace(sScript.find('@'), 1, ObjectPath(2));
    ASSERT_TRUE(server.SetScript("{" + sScript + "}"));
    SJobRunOptions options = Options(server, "f", "manifest.bin");
    options.nRetries = 2;
    const std::string sOutcome = RunJob(options, kRunTimeoutMs);
    EXPECT_EQ(sOutcome.compare(0, strlen(c.pszOutcome), c.pszOutcome), 0) << sOutcome;
    std::vector<test::SRecordedRequest> requests;
    for (const auto& r : server.Requests())
      if (r.sPath == ObjectPath(2)) requests.push_back(r);
    EXPECT_EQ(requests.size(), c.nRequests) << sOutcome;
    for (const auto& r : requests) EXPECT_EQ(r.sRange, "") << "a loose file restarts at byte 0";
    if (std::string(c.pszOutcome) == "done") {
      EXPECT_EQ(CheckInstalledLooseFiles(Installation(), files), "");
    } else {
      std::string sList;
      test::ReadWholeFile(Installation() + "/.LooseFiles.txt", &sList);
      EXPECT_EQ(sList.find(files[2].sPath), std::string::npos) << "never recorded";
    }
  }
}

// A read-only tmpfs mounted at a folder, unmounted again by the destructor.
class CReadOnlyMount {
 public:
  explicit CReadOnlyMount(const std::string& sPath) : m_sPath(sPath) {
    fs::create_directories(sPath);
    m_bMounted =
        test::RunCommand("mount -t tmpfs -o ro,size=1m zyr-read-only '" + sPath + "' 2>&1") == 0;
  }
  ~CReadOnlyMount() {
    if (m_bMounted) test::RunCommand("umount '" + m_sPath + "'");
  }
  CReadOnlyMount(const CReadOnlyMount&) = delete;
  CReadOnlyMount& operator=(const CReadOnlyMount&) = delete;
  bool Ok() const { return m_bMounted; }

 private:
  std::string m_sPath;
  bool m_bMounted = false;
};

TEST_F(LooseEndToEnd, AFailureThatEndsTheRunNamesItsFileAndTheUrlItCameFrom) {
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  const std::string sContent = MakeContent(5000, 40);
  const std::string sInstallation = Installation();
  struct SCase {
    const char* pszName;
    SBuildFile file;
    const char* pszReadOnly;  // the folder mounted read-only, "" for none
    // The job's last line; "<url>" stands for the file's object.
    std::string sExpected;
  } const cases[] = {
      {"a method nothing decodes", {"Bin/tool.exe", sContent, true, 12}, "",
       "failed INTERNAL ERROR in StreamDecompress: not supported yet\\n[" + sInstallation +
           "/Bin/tool.exe from <url>]\\n"},
      {"a read-only folder of loose files", {"Bin/readme.txt", sContent, true}, "Bin",
       "failed IO ERROR [" + sInstallation + "/Bin/readme.txt.zyr-partial from <url>]: CreateFile "
       "failed with \"Media is write protected (0x13)\" for file " + sInstallation +
           "/Bin/readme.txt.zyr-partial\\n"},
      {"a read-only installation", {"Data/a.bin", sContent}, ".",
       "failed IO ERROR [" + sInstallation + "/Data.p4k]: OpenFileHandle::CreateFile failed with "
       "\"Media is write protected (0x13)\"\\n"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const SCase& c = cases[i];
    SCOPED_TRACE(c.pszName);
    ClearInstallation();
    const std::string sBuild = "named" + std::to_string(i);
    Publish(sBuild, {c.file});
    std::unique_ptr<CReadOnlyMount> pReadOnly;
    if (c.pszReadOnly[0] != '\0') {
      pReadOnly = std::make_unique<CReadOnlyMount>(sInstallation + "/" + c.pszReadOnly);
      if (!pReadOnly->Ok()) GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    std::string sExpected = c.sExpected;
    const size_t nUrl = sExpected.find("<url>");
    if (nUrl != std::string::npos)
      sExpected.replace(nUrl, 5,
                        server.Url() + "/" + sBuild + "/objects/" + ObjectName(c.file.sContent));
    EXPECT_EQ(RunJob(Options(server, sBuild), kRunTimeoutMs), sExpected);
  }
}

TEST_F(LooseEndToEnd, ACancelWhileChangedFilesDownloadLeavesMissingAndOldFilesAlone) {
  std::vector<SBuildFile> first = {
      {"big.dat", MakeContent(16u << 20, 1), true},
      {"missing.txt", MakeContent(1000, 2), true},
      {"leftover.txt", MakeContent(1000, 3), true},
  };
  std::vector<SBuildFile> second = {first[0], first[1]};
  second[0].sContent = MakeContent(16u << 20, 4);
  Publish("v1", first);
  Publish("v2", second);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  ASSERT_EQ(RunJob(Options(server, "v1"), kRunTimeoutMs), "done");
  ASSERT_EQ(unlink(LoosePath("missing.txt").c_str()), 0);

  SJobRunOptions options = Options(server, "v2");
  // The changed file takes over a minute at this rate (after the few MiB the socket buffers
  // let in at once): time to cancel, and to pause the next run.
  options.nBandwidth = 200000;
  CJobRun run;
  std::string sError, sLine;
  ASSERT_TRUE(run.Start(options, &sError)) << sError;
  // The first progress event may come only after the cap's first wait: act once the stage runs.
  ASSERT_TRUE(run.WaitFor("installer@update-loose-files-start", &sLine, kRunTimeoutMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(run.Send("cancel"));
  EXPECT_EQ(run.Finish(kRunTimeoutMs), "canceled");
  EXPECT_FALSE(fs::exists(LoosePath("missing.txt"))) << "the missing list did not run";
  EXPECT_TRUE(fs::exists(LoosePath("leftover.txt"))) << "nothing was deleted";
  EXPECT_TRUE(Listed("leftover.txt")) << "left for the next run to delete";

  // The next run pauses in the loose-file stage: nothing is fetched until it resumes.
  {
    CJobRun paused;
    ASSERT_TRUE(paused.Start(options, &sError)) << sError;
    ASSERT_TRUE(paused.WaitFor("installer@update-loose-files-start", &sLine, kRunTimeoutMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(paused.Send("pause"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t nPausedLog = server.AccessLog().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(server.AccessLog().size(), nPausedLog) << "nothing starts while paused";
    ASSERT_TRUE(paused.Send("bandwidth 0"));
    ASSERT_TRUE(paused.Send("resume"));
    EXPECT_EQ(paused.Finish(kRunTimeoutMs), "done");
  }
  EXPECT_EQ(CheckInstalledLooseFiles(Installation(), second), "");
  EXPECT_FALSE(fs::exists(LoosePath("leftover.txt")));
  EXPECT_FALSE(Listed("leftover.txt"));
}

TEST_F(LooseEndToEnd, KilledWhileLooseFilesAreWrittenTheNextRunLeavesEveryFileRightAndRecorded) {
  std::vector<SBuildFile> files = {{"Data/inside.bin", MakeContent(100000, 1)}};
  for (uint32_t i = 0; i < 5; ++i)
    files.push_back({"Bin/k" + std::to_string(i) + ".bin", MakeContent((12u << 20) + 4099 * i, 50 + i, i == 0), true});
  Publish("k", files, publish::kMethodZstd);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  SJobRunOptions options = Options(server, "k");
  // About 25 s of loose-file writing. The kernel's socket buffers let a run take a few MiB at
  // once before the cap holds it back, so the files are large: a kill finds one half written.
  options.nBandwidth = 2u << 20;
  options.nConcurrentTransfers = 1;
  std::mt19937 random(7);
  int nKilledWriting = 0;
  for (int nKill = 0; nKill < 4; ++nKill) {
    CJobRun run;
    std::string sError, sLine;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    if (!run.WaitFor("installer@update-loose-files-progress", &sLine, kRunTimeoutMs)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    run.Kill();
    ++nKilledWriting;
  }
  // Also shows that the job's bandwidth cap holds in the loose-file runs.
  EXPECT_GE(nKilledWriting, 2) << "killed while loose files were written";
  options.nBandwidth = 0;
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  EXPECT_EQ(CheckInstalledArchive(Archive(), files, publish::kMethodZstd), "");
  EXPECT_EQ(CheckInstalledLooseFiles(Installation(), files), "");
  // Nothing recorded twice or left over from a killed run.
  std::string sList;
  ASSERT_TRUE(test::ReadWholeFile(Installation() + "/.LooseFiles.txt", &sList));
  size_t nLines = 0;
  for (char c : sList) nLines += c == '\n';
  EXPECT_EQ(nLines, files.size() - 1);
}

// Every file and folder below sRoot with its kind, size, time and bytes: what a refused run must
// leave as it was. The archive's time is left out: every run's close sets its size again.
std::map<std::string, std::string> Snapshot(const std::string& sRoot) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(sRoot)) {
    struct stat st;
    EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
    std::string sState = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (entry.path().filename() != "Data.p4k")
      sState += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    std::string sBytes;
    if (S_ISREG(st.st_mode) && test::ReadWholeFile(entry.path().string(), &sBytes))
      sState += " " + ObjectName(sBytes);
    files[fs::relative(entry.path(), sRoot).string()] = sState;
  }
  return files;
}

// The paths whose state differs, with both states ("-" for none).
std::string SnapshotDifference(const std::map<std::string, std::string>& before,
                               const std::map<std::string, std::string>& after) {
  std::map<std::string, std::pair<std::string, std::string>> all;
  for (const auto& [sPath, sState] : before) all[sPath] = {sState, "-"};
  for (const auto& [sPath, sState] : after) {
    auto [it, bNew] = all.emplace(sPath, std::make_pair(std::string("-"), sState));
    if (!bNew) it->second.second = sState;
  }
  std::string sDifference;
  for (const auto& [sPath, states] : all)
    if (states.first != states.second)
      sDifference += sPath + ": " + states.first + " -> " + states.second + "; ";
  return sDifference;
}

// The files of a published manifest, to build others from.
std::vector<publish::SManifestFile> ManifestFiles(const std::string& sManifest) {
  std::string sBytes;
  EXPECT_TRUE(test::ReadWholeFile(sManifest, &sBytes));
  test::CRecordingListener listener;
  CFileHashList list;
  list.LoadManifestBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), sBytes.size(), "", listener);
  std::vector<publish::SManifestFile> files;
  for (const SFileHashListItem& item : list) files.push_back({item.key.pszPath, item.record});
  return files;
}

struct SRefusedManifest {
  const char* pszCase;
  std::vector<publish::SManifestFile> arrBad;  // added to a good build
  std::vector<std::string> arrNamed;  // what the failure text holds, in both forms
  bool bPacked;          // also in the binary form
};

// An installed build, then manifests that add a fetchable loose file and a record no
// installation can hold: each run fails naming it, and nothing in the installation changed.
void ExpectRefusedWithoutAWrite(const std::string& sInstallation,
                                const std::vector<SRefusedManifest>& cases) {
  std::vector<SBuildFile> files = {{"Bin/kept.dll", MakeContent(5000, 2), true},
                                    {"Data/inside.bin", MakeContent(30000, 1)}};
  std::vector<SBuildFile> next = files;
  next.push_back({"Fresh/new.txt", MakeContent(700, 3), true});
  next.push_back({"Data/new.bin", MakeContent(9000, 4)});
  const std::string sWww = fs::path(sInstallation).parent_path().string() + "/www-refusals";
  WriteBuild(sWww + "/first", files, publish::kMethodDeflate);
  WriteBuild(sWww + "/next", next, publish::kMethodDeflate);
  CNginxServer server(sWww);
  ZYR_REQUIRE_SERVER(server);
  SJobRunOptions options;
  options.sInstallation = sInstallation;
  options.sManifestUrl = server.Url() + "/first/manifest.json";
  options.sStoreUrl = server.Url() + "/first/objects";
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  const auto before = Snapshot(sInstallation);

  const std::vector<publish::SManifestFile> good = ManifestFiles(sWww + "/next/manifest.json");
  options.sStoreUrl = server.Url() + "/next/objects";
  for (size_t i = 0; i < cases.size(); ++i) {
    const SRefusedManifest& c = cases[i];
    SCOPED_TRACE(c.pszCase);
    std::vector<publish::SManifestFile> manifest = good;
    manifest.insert(manifest.end(), c.arrBad.begin(), c.arrBad.end());
    const std::string sName = "next/refused" + std::to_string(i);
    const std::string sJson = publish::EncodeJsonManifest(manifest);
    ASSERT_TRUE(test::WriteWholeFile(sWww + "/" + sName + ".json", sJson));
    std::vector<std::string> arrManifests = {sName + ".json"};
    if (c.bPacked) {
      const std::vector<uint8_t> arrPacked = publish::EncodePackedManifest(manifest);
      ASSERT_TRUE(test::WriteWholeFile(sWww + "/" + sName + ".bin",
                                       std::string(arrPacked.begin(), arrPacked.end())));
      arrManifests.push_back(sName + ".bin");
    }
    for (const std::string& sManifest : arrManifests) {
      SCOPED_TRACE(sManifest);
      options.sManifestUrl = server.Url() + "/" + sManifest;
      const std::string sLast = RunJob(options, kRunTimeoutMs);
      EXPECT_EQ(sLast.compare(0, 7, "failed "), 0) << sLast;
      for (const std::string& sNamed : c.arrNamed)
        EXPECT_NE(sLast.find(sNamed), std::string::npos) << sNamed << " in " << sLast;
      EXPECT_EQ(SnapshotDifference(before, Snapshot(sInstallation)), "");
    }
  }
}

SFileHashEntry ImpossibleRecord(uint16_t nLoose, uint64_t nCompressed, uint64_t nUncompressed) {
  SFileHashEntry record{};
  record.loose_file = nLoose;
  record.compression_method = publish::kMethodDeflate;
  record.compressed_size = nCompressed;
  record.uncompressed_size = nUncompressed;
  record.sha256[0] = 0x5A;
  return record;
}

TEST_F(EndToEndTest, ManifestsWithRecordsNoInstallationCanHoldAreRefusedBeforeAnythingIsWritten) {
  const SFileHashEntry loose = ImpossibleRecord(1, 10, 20), entry = ImpossibleRecord(0, 10, 20);
  std::string sDeep = "Deep";
  while (sDeep.size() < 4200) sDeep += "/d";
  const std::string kNotEmpty = "is not that of the empty content";
  ExpectRefusedWithoutAWrite(Installation(), {
      {"a loose file of data but nothing stored", {{"Bin/empty.dll", ImpossibleRecord(1, 0, 5)}},
       {"uncompressed_size", "\"Bin/empty.dll\"", kNotEmpty}, true},
      {"an entry of nothing with another digest", {{"Data/empty.bin", ImpossibleRecord(0, 0, 0)}},
       {"sha256", "\"Data/empty.bin\"", kNotEmpty}, true},
      {"two spellings of one loose file", {{"Bin\\kept.dll", loose}},
       {"\"Bin\\kept.dll\"", "names the same file as", "\"Bin/kept.dll\""}, true},
      {"a loose file below another", {{"Bin/kept.dll/x.txt", loose}},
       {"\"Bin/kept.dll/x.txt\"", "lies below", "\"Bin/kept.dll\""}, true},
      {"a component longer than the system takes", {{"Bin/" + std::string(300, 'c'), loose}},
       {"Bin/ccc", "has a folder or file name longer than the system takes"}, true},
      {"a path longer than the system takes", {{sDeep, loose}},
       {"Deep/d/d", "is longer than the system takes for a path"}, false},
      {"a trailing separator", {{"Folder/", loose}}, {"\"Folder/\"", "names a folder, not a file"},
       true},
      {"an archive name no local record can hold", {{std::string(4033, 'n'), entry}},
       {"nnnn", "has a length no archive record can hold"}, false},
  });
}

TEST_F(EndToEndTest, CaseVariantsOfLooseFilesAreRefusedOnAVolumeThatIgnoresCase) {
  test::CScratchVolume volume(test::CScratchVolume::EKind::kExfat, {64ull << 20});
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  const std::string sInstallation = volume.PathOf("game");
  ASSERT_TRUE(fs::create_directory(sInstallation));
  ExpectRefusedWithoutAWrite(sInstallation, {
      {"a case variant of an installed loose file", {{"BIN/Kept.DLL", ImpossibleRecord(1, 10, 20)}},
       {"\"BIN/Kept.DLL\"", "\"Bin/kept.dll\"", "names the same file as",
        "on a volume that ignores letter case"},
       true},
  });
}


// ---- Transitions between builds ----------------------------------------------------------------

// What an installation holds: every folder, and every file with the digest of its bytes (the
// loose-file list as its lines in order, which an update and a fresh install may write
// differently); with bWritten, which tells whether anything was written, also the archive and
// the loose files' times (the archive's own time and the list's move with every run).
std::map<std::string, std::string> TransitionSnapshot(const std::string& sInstallation, bool bWritten) {
  std::map<std::string, std::string> snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(sInstallation)) {
    const std::string sName = fs::relative(entry.path(), sInstallation).string();
    if (entry.is_directory()) {
      snapshot[sName + "/"] = "";
      continue;
    }
    if (!bWritten && sName == "Data.p4k") continue;
    std::string sContent;
    EXPECT_TRUE(test::ReadWholeFile(entry.path().string(), &sContent)) << sName;
    if (sName == ".LooseFiles.txt" && !bWritten) {
      std::vector<std::string> arrLines;
      std::istringstream lines(sContent);
      for (std::string sLine; std::getline(lines, sLine);) arrLines.push_back(sLine);
      std::sort(arrLines.begin(), arrLines.end());
      sContent.clear();
      for (const std::string& sLine : arrLines) sContent += sLine + "\n";
    } else if (sName != ".UpdateState") {
      sContent = ObjectName(sContent);
    }
    if (bWritten && sName != "Data.p4k" && sName[0] != '.') {
      struct stat st;
      EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
      sContent += "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    snapshot[sName] = sContent;
  }
  return snapshot;
}

class BuildTransitions : public LooseEndToEnd {
 protected:
  std::string Fresh() const { return root.PathOf("fresh"); }
  // Each case's two builds, as from<i> and to<i>.
  template <typename SCase, size_t nCases>
  void PublishPairs(const SCase (&cases)[nCases]) {
    for (size_t i = 0; i < nCases; ++i) {
      Publish("from" + std::to_string(i), cases[i].from);
      Publish("to" + std::to_string(i), cases[i].to);
    }
  }
  // The installation after an update from build sFrom to build sTo, checked against a fresh
  // install of sTo: same files and folders, same content, same list lines, the archive's entries
  // those of sTo; and a deep verify, a second update and a repair find nothing to do.
  void CheckUpdate(CNginxServer& server, const std::string& sFrom, const std::string& sTo,
                   const std::vector<SBuildFile>& to) {
    ClearInstallation();
    ASSERT_EQ(RunJob(Options(server, sFrom), kRunTimeoutMs), "done");
    ASSERT_EQ(RunJob(Options(server, sTo), kRunTimeoutMs), "done");
    fs::remove_all(Fresh());
    SJobRunOptions fresh = Options(server, sTo);
    fresh.sInstallation = Fresh();
    ASSERT_EQ(RunJob(fresh, kRunTimeoutMs), "done");
    EXPECT_EQ(TransitionSnapshot(Installation(), false), TransitionSnapshot(Fresh(), false));
    EXPECT_EQ(CheckInstalledArchive(Archive(), to, publish::kMethodDeflate), "");
    EXPECT_EQ(CheckInstalledLooseFiles(Installation(), to), "");
    EXPECT_EQ(DeepVerifyFindings(), "");

    const auto before = TransitionSnapshot(Installation(), true);
    const size_t nLogged = server.AccessLog().size();
    ASSERT_EQ(RunJob(Options(server, sTo), kRunTimeoutMs), "done");
    SJobRunOptions repair = Options(server, sTo);
    repair.sMode = "--repair";
    std::vector<std::string> arrLines;
    ASSERT_EQ(RunJob(repair, kRunTimeoutMs, &arrLines), "done");
    EXPECT_EQ(VerifyFindings(arrLines), std::set<std::string>{});
    EXPECT_TRUE(Fetched(server, nLogged).empty()) << "nothing left to fetch";
    EXPECT_EQ(TransitionSnapshot(Installation(), true), before) << "nothing left to change";
  }
};

TEST_F(BuildTransitions, AnUpdateLeavesWhatAFreshInstallOfTheNewBuildLeaves) {
  const SBuildFile kept = {"Data/kept.bin", MakeContent(50000, 1)};
  const std::string sOld = MakeContent(7000, 2, true), sNew = MakeContent(9000, 3, true);
  constexpr uint16_t kNoon = 0x6000;     // 12:00:00
  constexpr uint16_t kNewYear = 0x5A21;  // 2025-01-01
  const struct {
    const char* pszCase;
    std::vector<SBuildFile> from, to;
  } cases[] = {
      {"a loose file becomes a folder",
       {kept, {"Docs", sOld, true}, {"Bin/tool", sOld, true}},
       {kept, {"Docs/readme.txt", sNew, true}, {"Bin/tool/x/y.exe", sNew, true}}},
      {"a folder of loose files becomes a loose file",
       {kept, {"Docs/readme.txt", sOld, true}, {"Docs/sub/deep.txt", sOld, true},
        {"Docs\\other.txt", sNew, true}},
       {kept, {"Docs", sNew, true}}},
      {"archive files become loose, changed and unchanged",
       {kept, {"Data/changed.cfg", sOld}, {"Data/same.cfg", sOld}},
       {kept, {"Data/changed.cfg", sNew, true}, {"Data/same.cfg", sOld, true}}},
      {"loose files move into the archive, changed and unchanged",
       {kept, {"Bin/changed.dll", sOld, true}, {"Bin/same.dll", sOld, true}},
       {kept, {"Bin/changed.dll", sNew}, {"Bin/same.dll", sOld}}},
      {"loose records whose time names no real time",
       {kept, {"Bin/date0.txt", sOld, true}},
       {kept, {"Bin/date0.txt", sNew, true, kBuildMethod, kNoon, 0},
        {"Bin/time65535.txt", sNew, true, kBuildMethod, 0xFFFF, kNewYear},
        {"Bin/month13.txt", sOld, true, kBuildMethod, kNoon, (45 << 9) | (13 << 5) | 1},
        {"Bin/feb30.txt", "", true, kBuildMethod, kNoon, (44 << 9) | (2 << 5) | 30}}},
  };
  PublishPairs(cases);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].pszCase);
    CheckUpdate(server, "from" + std::to_string(i), "to" + std::to_string(i), cases[i].to);
  }
}

TEST_F(BuildTransitions, ALooseFileThatMovedIntoTheArchiveStaysUntilItsEntryIsComplete) {
  const std::string sMoved = MakeContent(5000, 1);
  const std::vector<SBuildFile> from = {{"Data/big.bin", MakeContent(16u << 20, 2)},
                                        {"Bin/moved.dll", sMoved, true}};
  const std::vector<SBuildFile> to = {{"Data/big.bin", MakeContent(16u << 20, 3)},
                                      {"Bin/moved.dll", sMoved}};
  Publish("v1", from);
  Publish("v2", to);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  ASSERT_EQ(RunJob(Options(server, "v1"), kRunTimeoutMs), "done");
  SJobRunOptions options = Options(server, "v2");
  options.nBandwidth = 1u << 20;
  {
    CJobRun run;
    std::string sError, sLine;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-progress", &sLine, kRunTimeoutMs));
    run.Kill();
  }
  EXPECT_TRUE(fs::exists(LoosePath("Bin/moved.dll"))) << "the entry is not complete yet";
  EXPECT_TRUE(Listed("Bin/moved.dll"));
  options.nBandwidth = 0;
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  EXPECT_FALSE(fs::exists(LoosePath("Bin/moved.dll")));
  EXPECT_FALSE(fs::exists(LoosePath("Bin"))) << "the folder it emptied goes too";
  EXPECT_FALSE(Listed("Bin/moved.dll"));
  EXPECT_EQ(CheckInstalledArchive(Archive(), to, publish::kMethodDeflate), "");
  EXPECT_EQ(DeepVerifyFindings(), "");
}

TEST_F(BuildTransitions, AnUnrecordedFileOrFolderWhereAPathOfTheOtherKindGoesEndsTheRunUnchanged) {
  const std::string sOld = MakeContent(7000, 2, true), sNew = MakeContent(9000, 3, true);
  const struct {
    const char* pszCase;
    std::vector<SBuildFile> from, to;
    const char* pszPlanted;  // a file of the user's
    const char* pszNamed;    // what the failure names
  } cases[] = {
      {"a file where a folder goes",
       {{"Data/a.bin", sOld}, {"Bin/kept.dll", sOld, true}},
       {{"Data/a.bin", sNew}, {"Bin/kept.dll", sNew, true}, {"Docs/sub/readme.txt", sNew, true}},
       "Docs", "Docs"},
      {"a folder that holds a file of no build where a file goes",
       {{"Data/a.bin", sOld}, {"Docs/readme.txt", sOld, true}},
       {{"Data/a.bin", sNew}, {"Docs", sNew, true}},
       "Docs/sub/mine.txt", "Docs"},
  };
  PublishPairs(cases);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.pszCase);
    ClearInstallation();
    ASSERT_EQ(RunJob(Options(server, "from" + std::to_string(i)), kRunTimeoutMs), "done");
    fs::create_directories(fs::path(LoosePath(c.pszPlanted)).parent_path());
    ASSERT_TRUE(test::WriteWholeFile(LoosePath(c.pszPlanted), "mine"));
    const auto before = TransitionSnapshot(Installation(), true);
    const size_t nLogged = server.AccessLog().size();
    std::vector<std::string> arrLines;
    const std::string sLast =
        RunJob(Options(server, "to" + std::to_string(i)), kRunTimeoutMs, &arrLines);
    const std::string sNamed = "failed IO ERROR [" + LoosePath(c.pszNamed) + "]: ";
    EXPECT_EQ(sLast.compare(0, sNamed.size(), sNamed), 0) << sLast;
    for (const std::string& sLine : arrLines)
      EXPECT_EQ(sLine.find("installer@update-loose-files"), std::string::npos) << sLine;
    EXPECT_EQ(TransitionSnapshot(Installation(), true), before) << "nothing was written";
    EXPECT_TRUE(Fetched(server, nLogged).empty());

    // Once the user's file is out of the way, the update goes through.
    ASSERT_TRUE(fs::remove(LoosePath(c.pszPlanted)));
    ASSERT_EQ(RunJob(Options(server, "to" + std::to_string(i)), kRunTimeoutMs), "done");
    EXPECT_EQ(CheckInstalledLooseFiles(Installation(), c.to), "");
    EXPECT_EQ(DeepVerifyFindings(), "");
  }
}

}  // namespace
}  // namespace e2e
}  // namespace zyr
