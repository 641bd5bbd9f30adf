// The fault plan: which operations it counts, how the chosen one fails or ends the process.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/child_process.h"

namespace zyr {
namespace platform {
namespace {

using test::CTempDir;

// Alignment unit for the unbuffered fixture file: its writes keep address, length and offset at
// multiples of this.
constexpr size_t kSector = 4096;

// Memory from aligned_alloc has to go back through free; the default deleter of unique_ptr would
// use delete, which is undefined for it.
struct SFreeDeleter {
  void operator()(char* p) const { free(p); }
};

// A temporary result lives until the end of the full expression, which covers a synchronous
// WriteAt but not a write that finishes later.
std::unique_ptr<char, SFreeDeleter> SectorOf(char cFill) {
  std::unique_ptr<char, SFreeDeleter> p(static_cast<char*>(aligned_alloc(kSector, kSector)));
  memset(p.get(), cFill, kSector);
  return p;
}

std::string FileText(const std::string& sPath) {
  std::string sText;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &sText));
  return sText;
}

// A file of two sectors, "a" then "b".
struct SFixture {
  // Declaration order matters: the path is built from the directory, and destruction in reverse
  // order ends the file handle before the directory object.
  CTempDir dir;
  std::string sPath = dir.PathOf("f");
  CFile file;
  SFixture() {
    EXPECT_TRUE(file.Open(sPath.c_str(), EFileAccess::kReadWrite,
                          EFileDisposition::kCreateAlways, kFileUnbuffered));
    EXPECT_TRUE(file.WriteAt(SectorOf('a').get(), kSector, 0));
    EXPECT_TRUE(file.WriteAt(SectorOf('b').get(), kSector, kSector));
  }
};

// One operation and the journal entry it must leave. The function returns whether the operation
// succeeded.
struct SOperationCase {
  const char* pszName;
  EFileOperation eKind;
  uint64_t nOffset;
  uint64_t nLength;
  std::function<bool(SFixture&)> fnRun;
};

// Operations without a range expect zeros. Setting the length expects the new length as offset and
// a length of 0, so SetLength(4096) is journaled as 4096, 0.
const SOperationCase kOperations[] = {
    {"write", EFileOperation::kWrite, kSector, kSector,
     [](SFixture& f) { return f.file.WriteAt(SectorOf('w').get(), kSector, kSector); }},
    {"asynchronous write", EFileOperation::kWriteAsync, 0, kSector,
     [](SFixture& f) {
       // Static, so the bytes outlive the call however late the write completes.
       static const auto pData = SectorOf('x');
       bool bDone = false;
       // The completion receives only the base pointer and casts it back to this type to reach the
       // flag.
       struct SDone : SAsyncWrite {
         bool* pbDone;
       } done;
       done.pbDone = &bDone;
       done.pfnDone = [](SAsyncWrite* p) { *static_cast<SDone*>(p)->pbDone = true; };
       // A refused write must return before the wait: the loop ends only when the completion sets
       // the flag.
       if (!f.file.WriteAsync(done, pData.get(), kSector, 0)) return false;
       while (!bDone) AlertableSleep(100);
       return done.nError == 0;
     }},
    {"set length", EFileOperation::kSetLength, kSector, 0,
     [](SFixture& f) { return f.file.SetLength(kSector); }},
    {"zero range", EFileOperation::kZeroRange, 0, kSector,
     [](SFixture& f) { return f.file.ZeroRange(0, kSector); }},
    {"sync", EFileOperation::kSync, 0, 0, [](SFixture& f) { return f.file.SyncData(); }},
    {"remove", EFileOperation::kRemove, 0, 0,
     [](SFixture& f) { return RemoveFile(f.sPath.c_str()); }},
    {"rename", EFileOperation::kRename, 0, 0,
     [](SFixture& f) { return RenameFileNoReplace(f.sPath.c_str(), (f.sPath + ".moved").c_str()); }},
    {"set time", EFileOperation::kSetTime, 0, 0,
     [](SFixture& f) { return SetModificationTime(f.sPath.c_str(), 1000000000); }},
};

// Each case runs twice on fresh fixtures. Results are kept in locals and checked after disarming,
// so a failed ASSERT, which returns at once, cannot leave the plan armed for later tests.
TEST(FaultPlan, CountsEachFileModifyingOperationAndFailsTheChosenOneWithoutTouchingTheFile) {
  for (const SOperationCase& c : kOperations) {
    SCOPED_TRACE(c.pszName);
    // Counted with its place, and carried out.
    {
      SFixture f;
      const std::string sBefore = FileText(f.sPath);
      SFaultPlan plan;
      plan.bKeepJournal = true;
      ArmFaultPlan(plan);
      const bool bDone = c.fnRun(f);
      const SFaultPlanReport report = DisarmFaultPlan();
      EXPECT_TRUE(bDone);
      ASSERT_EQ(report.nOperations, 1u);
      ASSERT_EQ(report.arrJournal.size(), 1u);
      EXPECT_EQ(report.arrJournal[0].eKind, c.eKind);
      EXPECT_EQ(report.arrJournal[0].nOffset, c.nOffset);
      EXPECT_EQ(report.arrJournal[0].nLength, c.nLength);
      // Setting the time leaves the text alone, so the time itself is checked. A sync changes
      // nothing that could be compared here.
      if (c.eKind == EFileOperation::kSetTime) {
        int64_t nTime = 0;
        EXPECT_TRUE(QueryModificationTime(f.sPath.c_str(), nTime));
        EXPECT_EQ(nTime, 1000000000);
      } else if (c.eKind != EFileOperation::kSync) {
        std::string sAfter;
        // After a removal or rename nothing is left under the path, and that counts as a change
        // too.
        const bool bExists = test::ReadWholeFile(f.sPath, &sAfter);
        EXPECT_TRUE(!bExists || sAfter != sBefore) << "the operation did nothing";
      }
    }
    // Failed: the error the plan names, the file as it was; the next operation goes ahead.
    {
      SFixture f;
      const std::string sBefore = FileText(f.sPath);
      int64_t nTimeBefore = 0;
      ASSERT_TRUE(QueryModificationTime(f.sPath.c_str(), nTimeBefore));
      SFaultPlan plan;
      // Positions start at 1; 0 fails nothing.
      plan.nFaultAt = 1;
      plan.nError = kErrorWriteProtect;
      ArmFaultPlan(plan);
      const bool bDone = c.fnRun(f);
      // Read before the next write, which could replace the thread's last error.
      const uint32_t nError = LastErrorCode();
      // Goes to offset 8192, behind the two original sectors, so they can still be compared with
      // their earlier text.
      const bool bNextDone = f.file.WriteAt(SectorOf('n').get(), kSector, 2 * kSector);
      const SFaultPlanReport report = DisarmFaultPlan();
      EXPECT_FALSE(bDone);
      EXPECT_EQ(nError, kErrorWriteProtect);
      EXPECT_TRUE(bNextDone);
      // The failed operation is counted as well: one failed plus one carried out.
      EXPECT_EQ(report.nOperations, 2u);
      EXPECT_EQ(FileText(f.sPath).substr(0, 2 * kSector), sBefore);
      int64_t nTimeAfter = 0;
      ASSERT_TRUE(QueryModificationTime(f.sPath.c_str(), nTimeAfter));
      // Equality with the earlier time cannot be asked for, since the extra write may move it; the
      // check is that the requested time was not set.
      EXPECT_NE(nTimeAfter, 1000000000);
    }
  }
}

// A replacement is a rename and then the folder's sync, which keeps the new name across a power
// cut: failing the sync fails the call with the new name already standing.
TEST(FaultPlan, AReplacementCountsARenameThenTheFoldersSync) {
  const struct {
    uint64_t nFaultAt;
    bool bDone;
    bool bRenamed;
  } cases[] = {{0, true, true}, {1, false, false}, {2, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nFaultAt);
    CTempDir dir;
    const std::string sOld = dir.PathOf("list"), sNew = dir.PathOf("list.new");
    for (const std::string& sPath : {sOld, sNew}) {
      CFile file;
      ASSERT_TRUE(file.Open(sPath.c_str(), EFileAccess::kReadWrite, EFileDisposition::kCreateAlways));
      // Each file holds its own path as text, so the contents later tell which file stands under a
      // name.
      ASSERT_TRUE(file.WriteAt(sPath.data(), sPath.size(), 0));
    }
    SFaultPlan plan;
    plan.nFaultAt = c.nFaultAt;
    plan.bKeepJournal = true;
    ArmFaultPlan(plan);
    const bool bDone = ReplaceFile(sNew.c_str(), sOld.c_str());
    const SFaultPlanReport report = DisarmFaultPlan();
    EXPECT_EQ(bDone, c.bDone);
    EXPECT_EQ(FileText(sOld), c.bRenamed ? sNew : sOld);
    EXPECT_EQ(PathExists(sNew.c_str()), !c.bRenamed);
    std::vector<EFileOperation> arrKinds;
    for (const SFileOperation& op : report.arrJournal) arrKinds.push_back(op.eKind);
    const std::vector<EFileOperation> arrCounted = {EFileOperation::kRename, EFileOperation::kSync};
    // A failed operation is still journaled. Failing the rename ends the call after one entry;
    // with a fault at 0 or 2 both entries appear.
    EXPECT_EQ(arrKinds, std::vector<EFileOperation>(arrCounted.begin(),
                                                    arrCounted.begin() + (c.nFaultAt == 1 ? 1 : 2)));
  }
}

TEST(FaultPlan, FromThenOnEveryOperationFailsWithTheErrorFromTheChosenOneOn) {
  SFixture f;
  SFaultPlan plan;
  plan.nFaultAt = 2;
  plan.nError = kErrorDiskFull;
  plan.bFromThenOn = true;
  ArmFaultPlan(plan);
  const bool bFirst = f.file.WriteAt(SectorOf('1').get(), kSector, 0);
  const bool bSecond = f.file.WriteAt(SectorOf('2').get(), kSector, kSector);
  const bool bThird = f.file.SetLength(kSector);
  // Comes from the third operation, so it shows that later failures carry the plan's error too.
  const uint32_t nError = LastErrorCode();
  DisarmFaultPlan();
  EXPECT_TRUE(bFirst);
  EXPECT_FALSE(bSecond);
  EXPECT_FALSE(bThird);
  EXPECT_EQ(nError, kErrorDiskFull);
  // The untouched second sector also proves that the refused SetLength did not shorten the file to
  // 4096 bytes.
  EXPECT_EQ(FileText(f.sPath), std::string(kSector, '1') + std::string(kSector, 'b'));
  EXPECT_TRUE(f.file.SetLength(kSector)) << "disarmed, nothing fails";
}

TEST(FaultPlan, ReadsOpensAndQueriesAreNotCountedAndADisarmedPlanCountsNothing) {
  SFixture f;
  SFaultPlan plan;
  // The first counted operation would fail, so a read, query or open that was counted would show
  // up as a failure.
  plan.nFaultAt = 1;
  ArmFaultPlan(plan);
  auto pBuffer = SectorOf(0);
  uint64_t nSize = 0;
  CFile other;
  const bool bRead = f.file.ReadAt(pBuffer.get(), kSector, 0);
  const bool bQueried = f.file.QuerySize(nSize);
  const bool bOpened = other.Open(f.sPath.c_str(), EFileAccess::kRead,
                                  EFileDisposition::kOpenExisting);
  const SFaultPlanReport report = DisarmFaultPlan();
  EXPECT_TRUE(bRead && bQueried && bOpened);
  EXPECT_EQ(report.nOperations, 0u);

  // Succeeds although the plan had a fault at 1. Disarming again with no plan armed still returns
  // a report, with a count of zero.
  EXPECT_TRUE(f.file.WriteAt(pBuffer.get(), kSector, 0));
  EXPECT_EQ(DisarmFaultPlan().nOperations, 0u);
}

TEST(FaultPlan, EndingTheProcessStopsBeforeTheChosenOperation) {
  SFixture f;
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  // The plan is armed only in the child's copy of memory; the parent stays free of it and inspects
  // the shared file afterwards.
  if (nChild == 0) {
    SFaultPlan plan;
    plan.nFaultAt = 2;
    plan.eAction = EFaultAction::kEndProcess;
    // Differs from the fallback code 1 below, so the parent can tell the plan's exit from a plan
    // that never struck.
    plan.nExitCode = 77;
    ArmFaultPlan(plan);
    f.file.WriteAt(SectorOf('1').get(), kSector, 0);
    f.file.WriteAt(SectorOf('2').get(), kSector, kSector);
    // _exit skips destructors and exit handlers, so the child does not tear down its copy of the
    // fixture or the test runner.
    _exit(1);  // the plan did not end the process
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(WEXITSTATUS(nStatus), 77);
  const std::string sText = FileText(f.sPath);
  EXPECT_EQ(sText, std::string(kSector, '1') + std::string(kSector, 'b'));
}

}  // namespace
}  // namespace platform
}  // namespace zyr
