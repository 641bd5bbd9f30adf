// Every file-modifying operation of a fresh install and of a patch, on both write paths: the run
// ends there (plainly, or with its unsynced writes kept, dropped or torn as a power cut leaves
// them), or fails there with EIO or ENOSPC, once or from then on. Whatever it leaves must record
// nothing that is not on disk and load, and a verify must not call it clean unless it is as the
// run found it or the whole build; a faulted run ends with the right error, never a crash or a
// hang, and leaves every loose file whole in the old build or the new one; the next plain run
// completes, and a deep verify and the independent checks agree.
//
// Every operation is a case when a run has few enough, else an even sample; ZYR_FAULT_MATRIX=full
// takes every one (see docs/development.md). Under the sanitizers a light sample runs.
// ZYR_FAULT_MATRIX_LIST=1 prints the operations of each run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "e2e/e2e_support.h"
#include "platform/platform.h"
#include "support/nginx_server.h"

namespace zyr {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using test::CNginxServer;

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSampledCases = 4;
#else
constexpr size_t kSampledCases = 60;
#endif

// The operations to fault out of nOperations: all of them in a full run or when they are few,
// else kSampled spread evenly, the first and the last included.
std::vector<uint64_t> OperationsToFault(uint64_t nOperations, size_t nSampled) {
  const char* pszMatrix = getenv("ZYR_FAULT_MATRIX");
  const bool bFull = pszMatrix != nullptr && std::string(pszMatrix) == "full";
  std::vector<uint64_t> arrAt;
  if (bFull || nOperations <= nSampled) {
    for (uint64_t k = 1; k <= nOperations; ++k) arrAt.push_back(k);
    return arrAt;
  }
  for (size_t i = 0; i < nSampled; ++i) {
    const uint64_t k = 1 + (nOperations - 1) * i / (nSampled - 1);
    if (arrAt.empty() || arrAt.back() != k) arrAt.push_back(k);
  }
  return arrAt;
}

// The previous build and the one installed: entries kept, grown (past their neighbours, so they
// move), shrunk, changed, removed and added, an empty one; loose files kept, changed, removed,
// added, and one the installation lost; a loose file that becomes a folder and a folder that
// becomes a loose file; a file that leaves the archive to be loose, and one that moves in.
std::vector<SBuildFile> PreviousBuild() {
  return {
      {"Data/keep.bin", MakeContent(70000, 1)},
      {"Data/grows.bin", MakeContent(20000, 2)},
      {"Data/neighbour.bin", MakeContent(9000, 3)},
      {"Data/shrinks.bin", MakeContent(120000, 4)},
      {"Data/gone.bin", MakeContent(30000, 5)},
      {"Data/changed.txt", MakeContent(50000, 6, true)},
      {"Data/empty.bin", ""},
      {"loose/same.txt", MakeContent(3000, 7, true), true},
      {"loose/changed.cfg", MakeContent(5000, 8, true), true},
      {"loose/lost.txt", MakeContent(2000, 9, true), true},
      {"loose/old.txt", MakeContent(1000, 10, true), true},
      {"loose/docs", MakeContent(1500, 11, true), true},
      {"loose/folder/a.txt", MakeContent(1200, 12, true), true},
      {"loose/folder/sub/b.txt", MakeContent(1300, 13, true), true},
      {"Data/to-loose.cfg", MakeContent(2500, 14, true)},
      {"loose/to-archive.dll", MakeContent(2600, 15), true},
  };
}

std::vector<SBuildFile> InstalledBuild() {
  return {
      {"Data/keep.bin", MakeContent(70000, 1)},
      {"Data/grows.bin", MakeContent(150000, 22)},
      {"Data/neighbour.bin", MakeContent(9000, 3)},
      {"Data/shrinks.bin", MakeContent(10000, 24)},
      {"Data/changed.txt", MakeContent(50000, 26, true)},
      {"Data/empty.bin", ""},
      {"Data/new-large.bin", MakeContent(200000, 27)},
      {"Data/new-small.txt", MakeContent(3000, 28, true)},
      {"loose/same.txt", MakeContent(3000, 7, true), true},
      {"loose/changed.cfg", MakeContent(6000, 29, true), true},
      {"loose/lost.txt", MakeContent(2000, 9, true), true},
      {"loose/new.txt", MakeContent(4000, 30, true), true},
      {"loose/docs/readme.txt", MakeContent(1700, 31, true), true},
      {"loose/folder", MakeContent(1800, 32, true), true},
      {"Data/to-loose.cfg", MakeContent(2500, 14, true), true},
      {"loose/to-archive.dll", MakeContent(2600, 15)},
  };
}

// Whether every loose file of either build is whole in one of them, or missing: a run stopped
// anywhere may have replaced some and not others, but never left a mix. "" when it holds.
std::string CheckLooseFilesOldOrNew(const std::string& sInstallation) {
  std::map<std::string, std::set<std::string>> versions;
  for (const std::vector<SBuildFile>& build : {PreviousBuild(), InstalledBuild()})
    for (const SBuildFile& f : build)
      if (f.bLoose) versions[f.sPath].insert(f.sContent);
  for (const auto& [sPath, contents] : versions) {
    std::string sContent;
    // A folder where the other build has the file is no loose file.
    if (!fs::is_regular_file(sInstallation + "/" + sPath) ||
        !test::ReadWholeFile(sInstallation + "/" + sPath, &sContent))
      continue;
    if (contents.count(sContent) == 0)
      return "loose file " + sPath + " is no build's (" + std::to_string(sContent.size()) + " bytes)";
  }
  return std::string();
}

enum class EFault { kEnd, kPowerCut, kEioOnce, kEioFromThenOn, kFullOnce, kFullFromThenOn };

const char* FaultName(EFault e) {
  switch (e) {
    case EFault::kEnd: return "end";
    case EFault::kPowerCut: return "power cut";
    case EFault::kEioOnce: return "EIO once";
    case EFault::kEioFromThenOn: return "EIO from then on";
    case EFault::kFullOnce: return "ENOSPC once";
    case EFault::kFullFromThenOn: return "ENOSPC from then on";
  }
  return "";
}

struct SMatrixCase {
  const char* pszName;
  bool bPatch;  // from the previous build, else into an empty folder
  platform::EAsyncWritePath ePath;
};

class FaultMatrix : public EndToEndTest, public ::testing::WithParamInterface<SMatrixCase> {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    Publish("previous", PreviousBuild());
    Publish("installed", InstalledBuild());
    pServer = std::make_unique<CNginxServer>(Www());
    ZYR_REQUIRE_SERVER(*pServer);
    arrPathOption = {"--write-path",
                     GetParam().ePath == platform::EAsyncWritePath::kIoUring ? "ring" : "thread"};
    if (GetParam().bPatch) {
      SJobRunOptions previous = Plain("previous");
      ASSERT_EQ(RunJob(previous, kRunTimeoutMs), "done");
      fs::remove(Installation() + "/loose/lost.txt");
    }
    fs::copy(Installation(), Start(), fs::copy_options::recursive);
    std::string sManifest;
    ASSERT_TRUE(test::ReadWholeFile(Www() + "/installed/manifest.json", &sManifest));
    sInstalledBuild = ObjectName(sManifest);
  }

  std::string Start() const { return root.PathOf("start"); }

  void Restore() const {
    fs::remove_all(Installation());
    fs::copy(Start(), Installation(), fs::copy_options::recursive);
  }

  SJobRunOptions Plain(const std::string& sBuild) const {
    SJobRunOptions options = Options(*pServer, sBuild);
    options.arrFaultOptions = arrPathOption;
    options.nConcurrentTransfers = 4;
    options.nRetries = 2;
    return options;
  }

  // The operations of a whole run of the installed build from the start.
  uint64_t CountOperations() {
    Restore();
    SJobRunOptions options = Plain("installed");
    options.arrFaultOptions.push_back("--count-operations");
    std::vector<std::string> arrLines;
    EXPECT_EQ(RunJob(options, kRunTimeoutMs, &arrLines), "done");
    for (const std::string& sLine : arrLines) {
      if (sLine.compare(0, 10, "operation ") == 0) arrOperations.push_back(sLine.substr(10));
      if (sLine.compare(0, 11, "operations ") == 0) return strtoull(sLine.c_str() + 11, nullptr, 10);
    }
    ADD_FAILURE() << "no operation count";
    return 0;
  }

  // The run of the installed build faulted at operation k. "" when what it did and left holds.
  std::string RunFaulted(EFault eFault, uint64_t k) {
    Restore();
    SJobRunOptions options = Plain("installed");
    const std::string sJournal = root.PathOf("journal");
    options.arrFaultOptions.insert(options.arrFaultOptions.end(), {"--fault-at", std::to_string(k)});
    const bool bEnds = eFault == EFault::kEnd || eFault == EFault::kPowerCut;
    const bool bFull = eFault == EFault::kFullOnce || eFault == EFault::kFullFromThenOn;
    if (!bEnds) options.arrFaultOptions.insert(options.arrFaultOptions.end(), {"--fault", bFull ? "enospc" : "eio"});
    if (eFault == EFault::kEioFromThenOn || eFault == EFault::kFullFromThenOn)
      options.arrFaultOptions.push_back("--fault-from-then-on");
    if (eFault == EFault::kPowerCut)
      options.arrFaultOptions.insert(options.arrFaultOptions.end(), {"--power-cut-journal", sJournal});

    CJobRun run;
    std::string sError;
    if (!run.Start(options, &sError)) return "not started: " + sError;
    const std::string sLast = run.Finish(kRunTimeoutMs);
    const int nExit = run.ExitCode();
    std::string sProblem;
    if (bEnds) {
      if (nExit != 86) return "the run was not ended by the plan: exit " + std::to_string(nExit) + ", " + sLast;
    } else if (sLast.compare(0, 7, "failed ") == 0) {
      // A full disk met by a write is "DISK IS FULL"; met by a call the error model words as an
      // IO error (a resize, a cut, a time set), it is that error naming the full disk.
      const bool bIoError = sLast.compare(0, 17, "failed IO ERROR [") == 0;
      const bool bRightText =
          bFull ? sLast == "failed DISK IS FULL" ||
                      (bIoError && sLast.find("\"Disk Full (0x70)\"") != std::string::npos)
                : bIoError;
      if (!bRightText) return "the wrong end: " + sLast;
    } else if (sLast != "done") {
      return "neither done nor failed (a crash or a hang): exit " + std::to_string(nExit) + ", " + sLast;
    }
    std::string sCut;
    if (eFault == EFault::kPowerCut) {
      if (!platform::ApplyPowerCut(sJournal.c_str(), k, &sCut))
        return "the power cut could not be applied: " + std::to_string(platform::LastErrorCode());
    }
    sProblem = CheckWhatIsRecorded(Installation(), {Www() + "/installed/objects", Www() + "/previous/objects"});
    if (sProblem.empty()) sProblem = CheckHalfwayIsFound();
    if (sProblem.empty()) sProblem = CheckLooseFilesOldOrNew(Installation());
    if (!sCut.empty() && !sProblem.empty()) sProblem += " (" + sCut + ")";
    // The next run shows whether a wrong state also stops the installation from being mended.
    const std::string sNext = FinishAndCheck();
    if (sProblem.empty()) return sNext;
    return sProblem + "; then " + (sNext.empty() ? "the next run mended it" : sNext);
  }

  // A verify without the manifest calls the installation clean only when it holds what the run
  // found there or the whole build it installs; otherwise it names that build as incomplete.
  std::string CheckHalfwayIsFound() {
    SJobRunOptions verify;
    verify.sMode = "--verify";
    verify.sInstallation = Installation();
    std::vector<std::string> arrLines;
    if (RunJob(verify, kRunTimeoutMs, &arrLines) != "done")
      return "the verify after the fault failed";
    bool bClean = true;
    uint64_t nEntries = 0;
    for (const std::string& sLine : arrLines) {
      if (sLine.compare(0, 18, "incomplete-update ") == 0) {
        if (sLine.substr(18) != sInstalledBuild) return "the verify names another build: " + sLine;
        bClean = false;
      }
      if (sLine.compare(0, 4, "bad-") == 0 || sLine.compare(0, 18, "archive-unloadable") == 0)
        bClean = false;
      if (sLine.compare(0, 8, "checked ") == 0) nEntries = strtoull(sLine.c_str() + 8, nullptr, 10);
    }
    if (!bClean) return "";
    // The loose files of either build: each the installed build has as it has it, or each as the
    // run found it; the list is not asked, as the verify's own answer comes from it.
    std::map<std::string, std::string> installedLoose;
    std::set<std::string> arrLoosePaths;
    for (const SBuildFile& f : InstalledBuild())
      if (f.bLoose) installedLoose[f.sPath] = f.sContent;
    for (const std::vector<SBuildFile>& build : {PreviousBuild(), InstalledBuild()})
      for (const SBuildFile& f : build)
        if (f.bLoose) arrLoosePaths.insert(f.sPath);
    bool bLooseInstalled = true, bLooseAsFound = true;
    for (const std::string& sPath : arrLoosePaths) {
      std::string sNow, sThen;
      const bool bNow = test::ReadWholeFile(Installation() + "/" + sPath, &sNow);
      const bool bThen = test::ReadWholeFile(Start() + "/" + sPath, &sThen);
      const auto it = installedLoose.find(sPath);
      // A file the build no longer has may stay: a deletion that fails is left to the next run.
      bLooseInstalled =
          bLooseInstalled && (it == installedLoose.end() || (bNow && sNow == it->second));
      bLooseAsFound = bLooseAsFound && bNow == bThen && sNow == sThen;
    }
    if (bLooseInstalled &&
        CheckInstalledArchive(Archive(), InstalledBuild(), publish::kMethodDeflate).empty())
      return "";
    const bool bArchiveAsFound =
        GetParam().bPatch
            ? CheckInstalledArchive(Archive(), PreviousBuild(), publish::kMethodDeflate).empty()
            : nEntries == 0;
    if (bLooseAsFound && bArchiveAsFound) return "";
    return "a verify calls clean what is neither as the run found it nor the build it installs";
  }

  // A plain run, then a deep verify and the independent checks.
  std::string FinishAndCheck() {
    const std::string sLast = RunJob(Plain("installed"), kRunTimeoutMs);
    if (sLast != "done") return "the next run: " + sLast;
    SJobRunOptions verify;
    verify.sMode = "--verify-deep";
    verify.sInstallation = Installation();
    std::vector<std::string> arrLines;
    const std::string sVerified = RunJob(verify, kRunTimeoutMs, &arrLines);
    if (sVerified != "done") return "the deep verify: " + sVerified;
    for (const std::string& sLine : arrLines)
      if (sLine.compare(0, 4, "bad-") == 0 || sLine.compare(0, 18, "archive-unloadable") == 0 ||
          sLine.compare(0, 18, "incomplete-update ") == 0)
        return "the deep verify found " + sLine;
    const std::vector<SBuildFile> files = InstalledBuild();
    std::string sProblem = CheckInstalledArchive(Archive(), files, publish::kMethodDeflate);
    if (sProblem.empty()) sProblem = CheckInstalledLooseFiles(Installation(), files);
    if (sProblem.empty() && fs::exists(Installation() + "/loose/old.txt"))
      sProblem = "a loose file of the previous build is still there";
    return sProblem;
  }

  void RunMatrix(const std::vector<EFault>& arrFaults, size_t nSampled) {
    const uint64_t nOperations = CountOperations();
    ASSERT_GT(nOperations, 10u);
    const std::vector<uint64_t> arrAt = OperationsToFault(nOperations, nSampled);
    if (getenv("ZYR_FAULT_MATRIX_LIST")) for (auto& s : arrOperations) std::cout << "operation " << s << "\n";
    RecordProperty("operations", std::to_string(nOperations));
    RecordProperty("faulted", std::to_string(arrAt.size()));
    std::cout << "[ matrix   ] " << nOperations << " file-modifying operations, " << arrAt.size()
              << " faulted, " << arrFaults.size() << " ways each\n";
    int nFailures = 0;
    for (uint64_t k : arrAt) {
      for (EFault eFault : arrFaults) {
        const std::string sProblem = RunFaulted(eFault, k);
        if (sProblem.empty()) continue;
        ADD_FAILURE() << FaultName(eFault) << " at operation " << k << " of " << nOperations
                      << " (" << (k <= arrOperations.size() ? arrOperations[k - 1] : "?") << ")"
                      << (eFault == EFault::kPowerCut ? " (seed " + std::to_string(k) + ")" : "")
                      << ": " << sProblem;
        if (++nFailures == 5) return;  // enough to go on; the rest would repeat
      }
    }
  }

  std::unique_ptr<CNginxServer> pServer;
  std::vector<std::string> arrOperations;  // "<i> <kind> <offset> <length>" of a whole run
  std::vector<std::string> arrPathOption;
  std::string sInstalledBuild;  // as the update record names it
};

TEST_P(FaultMatrix, AnEndOrAPowerCutAtAnyOperationLeavesWhatTheNextRunCompletes) {
  RunMatrix({EFault::kEnd, EFault::kPowerCut}, kSampledCases);
}

TEST_P(FaultMatrix, EioOrEnospcAtAnyOperationEndsRightAndTheNextRunCompletes) {
  RunMatrix({EFault::kEioOnce, EFault::kEioFromThenOn, EFault::kFullOnce, EFault::kFullFromThenOn},
            kSampledCases / 2);
}

const SMatrixCase kCases[] = {
    {"FreshInstallRing", false, platform::EAsyncWritePath::kIoUring},
    {"FreshInstallThread", false, platform::EAsyncWritePath::kIoThread},
    {"PatchRing", true, platform::EAsyncWritePath::kIoUring},
    {"PatchThread", true, platform::EAsyncWritePath::kIoThread},
};

INSTANTIATE_TEST_SUITE_P(Runs, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SMatrixCase>& info) {
                           return std::string(info.param.pszName);
                         });

}  // namespace
}  // namespace e2e
}  // namespace zyr
