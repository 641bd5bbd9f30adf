// The fault plan's power cut: a process ends at the plan's operation, then every write its files
// had not seen synced is kept, dropped or torn. What was synced, by a sync of its own or by the
// barrier of a later write, must survive every seed.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/write_paths.h"

namespace zyr {
namespace platform {
namespace {

using test::CTempDir;

constexpr size_t kUnit = 4096;  // the sector: where a torn write may end
constexpr size_t kBlock = 4 * kUnit;
constexpr int kEnded = 79;

struct SFreeDeleter {
  void operator()(char* p) const { free(p); }
};

std::unique_ptr<char, SFreeDeleter> BlockOf(char cFill) {
  std::unique_ptr<char, SFreeDeleter> p(static_cast<char*>(aligned_alloc(kUnit, kBlock)));
  memset(p.get(), cFill, kBlock);
  return p;
}

std::string FileText(const std::string& sPath) {
  std::string sText;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &sText));
  return sText;
}

struct SWrite : SAsyncWrite {
  bool bDone = false;
  SWrite() {
    pfnDone = [](SAsyncWrite* p) { static_cast<SWrite*>(p)->bDone = true; };
  }
  bool Wait() {
    while (!bDone) AlertableSleep(100);
    return nError == 0;
  }
};

// Runs fnWork in a child on a thread of its own (so that it gets an engine of its own) on ePath,
// with a plan that ends it at operation nEndAt and saves its journal to sJournal. The child
// exits 1 when fnWork fails or returns before the plan ends it.
void RunUntilTheCut(EAsyncWritePath ePath, uint64_t nEndAt, const std::string& sJournal,
                    const std::function<bool()>& fnWork) {
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    std::thread worker([&] {
      if (!SelectThisThreadAsyncWritePath(ePath)) _exit(2);
      SFaultPlan plan;
      plan.nFaultAt = nEndAt;
      plan.eAction = EFaultAction::kEndProcess;
      plan.nExitCode = kEnded;
      plan.sPowerCutJournal = sJournal;
      ArmFaultPlan(plan);
      fnWork();
      _exit(1);
    });
    worker.join();
    _exit(1);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFEXITED(nStatus));
  ASSERT_NE(WEXITSTATUS(nStatus), 2) << "this write path is not available here";
  ASSERT_EQ(WEXITSTATUS(nStatus), kEnded) << "the plan did not end the child";
}

enum class EFate { kOld, kNew, kTorn };

// What a power cut made of a write of cNew over cOld at sRegion: all old, all new, or new up to
// a sector boundary inside it and old after. Fails the test on anything else.
EFate FateOf(const std::string& sRegion, char cOld, char cNew) {
  size_t nNew = 0;
  while (nNew < sRegion.size() && sRegion[nNew] == cNew) ++nNew;
  EXPECT_EQ(sRegion.find_first_not_of(cOld, nNew), std::string::npos)
      << "bytes that are neither before nor after the write";
  if (nNew == 0) return EFate::kOld;
  if (nNew == sRegion.size()) return EFate::kNew;
  EXPECT_EQ(nNew % kUnit, 0u) << "torn inside a sector";
  return EFate::kTorn;
}

class PowerCut : public test::CBothWritePathsTest {};

TEST_P(PowerCut, SyncedBytesSurviveEverySeedAndEachUnsyncedWriteIsKeptDroppedOrTorn) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("f");
  const std::string sMoved = dir.PathOf("moved");
  const std::string sJournal = dir.PathOf("journal");
  {  // four sectors of 'o', synced before the plan is armed
    CFile file;
    ASSERT_TRUE(file.Open(sPath.c_str(), EFileAccess::kReadWrite, EFileDisposition::kCreateAlways,
                          kFileUnbuffered));
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(file.WriteAt(BlockOf('o').get(), kBlock, i * kBlock));
    ASSERT_TRUE(file.SyncData());
  }
  // Operations: 'a' to sector 0 and its sync; 'b' to 1; 'c' to 2, asynchronous; the file grown
  // to five sectors; 'd' to 3 behind a barrier (two: the sync and the write); another file
  // written and renamed; the 10th, 'e' to sector 4, ends the process before it is written.
  RunUntilTheCut(GetParam(), 10, sJournal, [&] {
    CFile file, other;
    if (!file.Open(sPath.c_str(), EFileAccess::kReadWrite, EFileDisposition::kOpenExisting,
                   kFileUnbuffered) ||
        !other.Open(dir.PathOf("other").c_str(), EFileAccess::kReadWrite,
                    EFileDisposition::kCreateAlways))
      return false;
    SWrite c, d;
    return file.WriteAt(BlockOf('a').get(), kBlock, 0) && file.SyncData() &&
           file.WriteAt(BlockOf('b').get(), kBlock, kBlock) &&
           file.WriteAsync(c, BlockOf('c').release(), kBlock, 2 * kBlock) && c.Wait() &&
           file.SetLength(5 * kBlock) &&
           file.WriteAsyncAfterSync(d, BlockOf('d').release(), kBlock, 3 * kBlock) &&
           d.Wait() && other.WriteAt("unsynced", 8, 0) &&
           RenameFileNoReplace(dir.PathOf("other").c_str(), sMoved.c_str()) &&
           file.WriteAt(BlockOf('e').get(), kBlock, 4 * kBlock);
  });
  const std::string sAtTheEnd = FileText(sPath);
  ASSERT_EQ(sAtTheEnd.size(), 5 * kBlock);

  std::set<EFate> seenD;
  std::string sFirstResult;
  for (uint64_t nSeed = 1; nSeed <= 24; ++nSeed) {
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    ASSERT_TRUE(test::WriteWholeFile(sPath, sAtTheEnd));
    std::string sSummary;
    ASSERT_TRUE(ApplyPowerCut(sJournal.c_str(), nSeed, &sSummary)) << LastErrorCode();
    EXPECT_NE(sSummary.find("seed " + std::to_string(nSeed)), std::string::npos) << sSummary;
    EXPECT_NE(sSummary.find("gone or renamed since: " + dir.PathOf("other")), std::string::npos)
        << sSummary;
    const std::string sText = FileText(sPath);
    ASSERT_EQ(sText.size(), 5 * kBlock) << "the length change is kept";
    // Synced by its own sync, and 'b' and 'c' by the barrier in front of 'd'.
    EXPECT_EQ(sText.substr(0, 3 * kBlock),
              std::string(kBlock, 'a') + std::string(kBlock, 'b') + std::string(kBlock, 'c'));
    seenD.insert(FateOf(sText.substr(3 * kBlock, kBlock), 'o', 'd'));
    EXPECT_EQ(sText.substr(4 * kBlock), std::string(kBlock, '\0'));
    if (nSeed == 1) sFirstResult = sText;
  }
  EXPECT_EQ(seenD.size(), 3u) << "24 seeds should keep, drop and tear the write behind the barrier";
  EXPECT_EQ(FileText(sMoved), "unsynced") << "a renamed file is left alone";

  // The same seed makes the same cut.
  ASSERT_TRUE(test::WriteWholeFile(sPath, sAtTheEnd));
  ASSERT_TRUE(ApplyPowerCut(sJournal.c_str(), 1, nullptr));
  EXPECT_EQ(FileText(sPath), sFirstResult);
}

TEST_P(PowerCut, UnsyncedWritesLengthChangesAndZeroedRangesAreWoundBackInOrder) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("f");
  const std::string sJournal = dir.PathOf("journal");
  const std::string sOld = std::string(kBlock, 'o') + std::string(kBlock, 'p');
  ASSERT_TRUE(test::WriteWholeFile(sPath, sOld));
  // Nothing is synced: the file cut to one sector, 'x' written over the cut part, the first
  // sector zeroed in part, then a write ends the process. Every cut must come out as some of
  // these operations on top of the old file, in order.
  RunUntilTheCut(GetParam(), 4, sJournal, [&] {
    CFile file;
    return file.Open(sPath.c_str(), EFileAccess::kReadWrite, EFileDisposition::kOpenExisting) &&
           file.SetLength(kBlock) &&
           file.WriteAt(std::string(kBlock, 'x').data(), kBlock, kBlock) &&
           file.ZeroRange(0, kUnit) && file.WriteAt("never", 5, 0);
  });
  const std::string sAtTheEnd =
      std::string(kUnit, '\0') + std::string(kBlock - kUnit, 'o') + std::string(kBlock, 'x');
  ASSERT_EQ(FileText(sPath), sAtTheEnd);
  std::set<EFate> seenX, seenZero;
  for (uint64_t nSeed = 1; nSeed <= 24; ++nSeed) {
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    ASSERT_TRUE(test::WriteWholeFile(sPath, sAtTheEnd));
    ASSERT_TRUE(ApplyPowerCut(sJournal.c_str(), nSeed, nullptr));
    const std::string sText = FileText(sPath);
    // The cut part of 'p' is gone whatever happened to 'x' (the length change is kept), and the
    // file grows only as far as 'x' reached.
    ASSERT_GE(sText.size(), kBlock);
    const std::string sGrown = sText.substr(kBlock);
    EXPECT_EQ(sGrown.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(sGrown.size() % kUnit, 0u);
    seenX.insert(sGrown.empty() ? EFate::kOld : sGrown.size() == kBlock ? EFate::kNew : EFate::kTorn);
    seenZero.insert(FateOf(sText.substr(0, kUnit), 'o', '\0'));
    EXPECT_EQ(sText.substr(kUnit, kBlock - kUnit), std::string(kBlock - kUnit, 'o'));
  }
  EXPECT_EQ(seenX.size(), 3u);
  EXPECT_EQ(seenZero.size(), 2u) << "a zeroed range of one sector is kept or dropped";
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PowerCut, test::BothWritePaths(), test::WritePathName);

}  // namespace
}  // namespace platform
}  // namespace zyr
