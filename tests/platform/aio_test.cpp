// Asynchronous writes: the same tests run on the completion ring and on the I/O thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/async_write_record.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace platform {
namespace {

using test::CScratchVolume;
using test::CountRun;
using test::CTempDir;
using test::FillPattern;
using test::STestWrite;
using test::WaitForRoutines;

// Issues asynchronous writes through CFile and checks when, where and how often their completion
// routines run, once per write path. A write is started on one thread, its outcome is held back,
// and the routine runs when that same thread enters an alertable wait (AlertableSleep or
// WaitForRoutines), filling in the STestWrite. Data buffers and STestWrite objects therefore have
// to outlive that wait, while the CFile may be closed earlier. Many tests then read the file back
// and compare it with the pattern written.
constexpr size_t kSector = 4096;

// Memory from aligned_alloc has to be released with free, not with delete.
struct SFreeDeleter {
  void operator()(char* p) const { free(p); }
};
using AlignedBytes = std::unique_ptr<char, SFreeDeleter>;

// aligned_alloc expects a size that is a multiple of the alignment, so callers pass whole sectors.
// Unbuffered file access needs the alignment.
AlignedBytes MakeAligned(size_t nBytes) {
  return AlignedBytes(static_cast<char*>(aligned_alloc(kSector, nBytes)));
}

class AsyncWrite : public ::testing::TestWithParam<EAsyncWritePath> {
 protected:
  // A skip here keeps the test body from running. The check after it makes sure the requested path
  // is really in use, since a silent fallback would test the same path twice.
  void SetUp() override {
    if (!SelectThisThreadAsyncWritePath(GetParam()))
      GTEST_SKIP() << "this asynchronous write path is not available here (io_uring refused)";
    ASSERT_EQ(ThisThreadAsyncWritePath(), GetParam());
  }

  // kOpenAlways creates a missing file and keeps the contents of an existing one, so a test can
  // reopen a path to read it back and two threads can open the same file.
  bool OpenFile(CFile& file, const std::string& sPath) {
    return file.Open(sPath.c_str(), EFileAccess::kReadWrite, EFileDisposition::kOpenAlways,
                     kFileUnbuffered);
  }
};

TEST_P(AsyncWrite, ManyWritesInFlightRunTheirRoutinesOnlyInsideAlertableWaitsOnTheIssuingThread) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenFile(file, dir.PathOf("many.bin")));
  ASSERT_TRUE(file.SetLowIoPriority());
  constexpr size_t kWrites = 64, kBytes = 16 * kSector;
  AlignedBytes data = MakeAligned(kWrites * kBytes);
  // The block index is passed along with each fill, so that a block written at another block's
  // offset shows in the final comparison.
  for (size_t i = 0; i < kWrites; ++i) FillPattern(data.get() + i * kBytes, kBytes, i);

  std::vector<STestWrite> writes(kWrites);
  // Issued back to front, so that nothing depends on writes finishing in offset order.
  for (size_t i = kWrites; i-- > 0;)
    ASSERT_TRUE(file.WriteAsync(writes[i], data.get() + i * kBytes, kBytes, i * kBytes));
  // This sleep is not alertable. It gives writes time to finish, so the zero count below shows
  // that completion alone does not run a routine.
  SleepMilliseconds(100);
  EXPECT_EQ(CountRun(writes), 0) << "a routine ran outside an alertable wait";

  ASSERT_TRUE(WaitForRoutines(writes));
  for (const STestWrite& w : writes) {
    EXPECT_EQ(w.nRuns, 1);
    EXPECT_EQ(w.nError, 0u);
    EXPECT_EQ(w.nBytesTransferred, kBytes);
    EXPECT_EQ(w.ranOn, std::this_thread::get_id());
  }
  // Read into a separate buffer, so that the comparison cannot pass on the bytes that were sent.
  AlignedBytes back = MakeAligned(kWrites * kBytes);
  ASSERT_TRUE(file.ReadAt(back.get(), kWrites * kBytes, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), kWrites * kBytes), 0);
}

TEST_P(AsyncWrite, EachIssuingThreadRunsOnlyItsOwnRoutines) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("two.bin");
  constexpr size_t kPerThread = 16, kBytes = 4 * kSector;
  AlignedBytes data = MakeAligned(2 * kPerThread * kBytes);
  FillPattern(data.get(), 2 * kPerThread * kBytes, 3);
  // Each thread touches only its own element of writes, ids and bOk, so no lock is needed; the
  // main thread reads them after the joins.
  std::vector<STestWrite> writes[2] = {std::vector<STestWrite>(kPerThread),
                                       std::vector<STestWrite>(kPerThread)};
  std::thread::id ids[2];
  bool bOk[2] = {false, false};
  // The path is chosen per thread, so SetUp's choice does not carry over to a new thread. Any
  // early return leaves bOk[t] false, which the main thread asserts on later.
  auto issue = [&](int t) {
    ids[t] = std::this_thread::get_id();
    if (!SelectThisThreadAsyncWritePath(GetParam())) return;
    CFile file;
    if (!OpenFile(file, sPath)) return;
    for (size_t i = 0; i < kPerThread; ++i) {
      // Thread 0 fills the first half of the file and thread 1 the second: for t = 1 and i = 0 the
      // offset is 16 * 16384 = 262144.
      const size_t nOffset = (t * kPerThread + i) * kBytes;
      if (!file.WriteAsync(writes[t][i], data.get() + nOffset, kBytes, nOffset)) return;
    }
    // The wait has to happen on this thread, as no other thread can run these routines.
    bOk[t] = WaitForRoutines(writes[t]);
  };
  std::thread first(issue, 0), second(issue, 1);
  // This thread has issued nothing, so its wait has to end with 0 even while the other two have
  // writes completing.
  EXPECT_EQ(AlertableSleep(50), 0u) << "another thread's completion ran here";
  first.join();
  second.join();
  for (int t = 0; t < 2; ++t) {
    ASSERT_TRUE(bOk[t]);
    for (const STestWrite& w : writes[t]) {
      EXPECT_EQ(w.ranOn, ids[t]);
      EXPECT_EQ(w.nError, 0u);
    }
  }
  CFile file;
  ASSERT_TRUE(OpenFile(file, sPath));
  AlignedBytes back = MakeAligned(2 * kPerThread * kBytes);
  ASSERT_TRUE(file.ReadAt(back.get(), 2 * kPerThread * kBytes, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), 2 * kPerThread * kBytes), 0);
}

TEST_P(AsyncWrite, ARoutineThatThrowsLeavesTheWaitAndTheOthersRunInLaterWaits) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenFile(file, dir.PathOf("throw.bin")));
  constexpr size_t kWrites = 8;
  AlignedBytes data = MakeAligned(kWrites * kSector);
  FillPattern(data.get(), kWrites * kSector, 1);
  std::vector<STestWrite> writes(kWrites);
  for (STestWrite& w : writes) w.bThrow = true;
  for (size_t i = 0; i < kWrites; ++i)
    ASSERT_TRUE(file.WriteAsync(writes[i], data.get() + i * kSector, kSector, i * kSector));
  int nThrown = 0;
  // The 64-bit literal matters: 30 seconds is 30000000000 ns, which does not fit in 32 bits. The
  // deadline keeps a lost routine from hanging the loop.
  const uint64_t nDeadline = MonotonicNanoseconds() + 30ull * 1000000000u;
  // An exception ends the wait it was thrown in, so the loop enters a new wait for the routines
  // still pending.
  while (CountRun(writes) < static_cast<int>(kWrites) && MonotonicNanoseconds() < nDeadline) {
    try {
      AlertableSleep(100);
    } catch (int n) {
      EXPECT_EQ(n, 42);
      ++nThrown;
    }
  }
  // Eight writes have to give eight separate exceptions; a smaller count would mean that one was
  // swallowed or that a routine never ran.
  EXPECT_EQ(nThrown, static_cast<int>(kWrites));
  for (const STestWrite& w : writes) EXPECT_EQ(w.nRuns, 1);
}

TEST_P(AsyncWrite, AZeroByteWriteSucceedsWithZeroBytes) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenFile(file, dir.PathOf("empty.bin")));
  AlignedBytes data = MakeAligned(kSector);
  std::vector<STestWrite> writes(1);
  // Starts at a wrong value, so that the 0 expected below has to come from the completion.
  writes[0].nBytesTransferred = 99;
  ASSERT_TRUE(file.WriteAsync(writes[0], data.get(), 0, 0));
  ASSERT_TRUE(WaitForRoutines(writes));
  EXPECT_EQ(writes[0].nError, 0u);
  EXPECT_EQ(writes[0].nBytesTransferred, 0u);
}

TEST_P(AsyncWrite, AWriteBehindABarrierLandsLikeAnyOtherAndOneWhoseBarrierFailsWritesNothing) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenFile(file, dir.PathOf("barrier.bin")));
  constexpr size_t kBytes = 4 * kSector;
  AlignedBytes data = MakeAligned(kBytes);
  FillPattern(data.get(), kBytes, 5);
  std::vector<STestWrite> writes(1);
  SFaultPlan plan;
  // The journal records file operations in the order they are issued, which lets the test see the
  // sync ahead of the write.
  plan.bKeepJournal = true;
  ArmFaultPlan(plan);
  ASSERT_TRUE(file.WriteAsyncAfterSync(writes[0], data.get(), kBytes, kSector));
  // Disarmed straight after the call, so the journal holds just this write's two operations.
  const SFaultPlanReport report = DisarmFaultPlan();
  ASSERT_EQ(report.arrJournal.size(), 2u);
  EXPECT_EQ(report.arrJournal[0].eKind, EFileOperation::kSync);
  EXPECT_EQ(report.arrJournal[1].eKind, EFileOperation::kWriteAsync);
  EXPECT_EQ(report.arrJournal[1].nOffset, kSector);
  EXPECT_EQ(report.arrJournal[1].nLength, kBytes);
  SleepMilliseconds(100);
  EXPECT_EQ(CountRun(writes), 0) << "a routine ran outside an alertable wait";
  ASSERT_TRUE(WaitForRoutines(writes));
  EXPECT_EQ(writes[0].nError, 0u);
  EXPECT_FALSE(writes[0].bBarrierFailed);
  EXPECT_EQ(writes[0].nBytesTransferred, kBytes);
  EXPECT_EQ(writes[0].ranOn, std::this_thread::get_id());
  AlignedBytes back = MakeAligned(kBytes);
  ASSERT_TRUE(file.ReadAt(back.get(), kBytes, kSector));
  EXPECT_EQ(memcmp(back.get(), data.get(), kBytes), 0);

  // Closing waits for the barrier and for the bytes behind it; the routine still runs later.
  std::vector<STestWrite> closing(1);
  {
    CFile other;
    ASSERT_TRUE(OpenFile(other, dir.PathOf("closing.bin")));
    ASSERT_TRUE(other.WriteAsyncAfterSync(closing[0], data.get(), kBytes, 0));
    // Close returns once the bytes are written but runs no routine, hence the count of 0 after the
    // block. The STestWrite is declared outside the block because its routine runs after the CFile
    // is gone.
    EXPECT_TRUE(other.Close());
  }
  EXPECT_EQ(closing[0].nRuns, 0);
  ASSERT_TRUE(WaitForRoutines(closing));
  EXPECT_EQ(closing[0].nError, 0u);
  CFile reopened;
  ASSERT_TRUE(OpenFile(reopened, dir.PathOf("closing.bin")));
  ASSERT_TRUE(reopened.ReadAt(back.get(), kBytes, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), kBytes), 0);

  // A device that takes bytes but has nothing to make durable refuses the barrier.
  CFile device;
  ASSERT_TRUE(device.Open("/dev/null", EFileAccess::kReadWrite, EFileDisposition::kOpenExisting));
  // The plain write is the control: it succeeds on the same device, so the other one's failure can
  // only come from its barrier.
  std::vector<STestWrite> plain(1), behind(1);
  ASSERT_TRUE(device.WriteAsync(plain[0], data.get(), kBytes, 0));
  ASSERT_TRUE(device.WriteAsyncAfterSync(behind[0], data.get(), kBytes, 0));
  ASSERT_TRUE(WaitForRoutines(plain));
  ASSERT_TRUE(WaitForRoutines(behind));
  EXPECT_EQ(plain[0].nError, 0u);
  EXPECT_FALSE(plain[0].bBarrierFailed);
  // On Linux, fsync on /dev/null fails with EINVAL, which arrives here as an invalid parameter.
  // The error is delivered through the routine, since the call itself was accepted.
  EXPECT_EQ(behind[0].nError, static_cast<uint32_t>(kErrorInvalidParameter));
  EXPECT_TRUE(behind[0].bBarrierFailed);
  EXPECT_EQ(behind[0].nBytesTransferred, 0u);
}

TEST_P(AsyncWrite, AWriteBehindABarrierThatCannotStartSaysWhichPartWasRefused) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenFile(file, dir.PathOf("refused.bin")));
  AlignedBytes data = MakeAligned(kSector);
  for (uint64_t nFaultAt : {1u, 2u}) {  // the barrier, the write
    SCOPED_TRACE(nFaultAt);
    // Created anew in each pass, so that bBarrierFailed from the first pass cannot leak into the
    // second.
    std::vector<STestWrite> writes(1);
    SFaultPlan plan;
    plan.nFaultAt = nFaultAt;
    ArmFaultPlan(plan);
    EXPECT_FALSE(file.WriteAsyncAfterSync(writes[0], data.get(), kSector, 0));
    DisarmFaultPlan();
    // Read after DisarmFaultPlan, so disarming has to leave the thread's last error untouched.
    EXPECT_EQ(LastErrorCode(), static_cast<uint32_t>(kErrorIoDevice));
    // True in the first pass, where the sync is refused, and false in the second, where the sync
    // starts and the write is refused.
    EXPECT_EQ(writes[0].bBarrierFailed, nFaultAt == 1);
    // A refused write must leave no completion queued, so the wait finds nothing to run.
    EXPECT_EQ(AlertableSleep(20), 0u);
    EXPECT_EQ(writes[0].nRuns, 0);
  }
}

TEST_P(AsyncWrite, CloseWaitsForTheBytesAndTheRoutinesStillRunAfterwards) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("close.bin");
  constexpr size_t kWrites = 8, kBytes = 64 * kSector;
  AlignedBytes data = MakeAligned(kWrites * kBytes);
  FillPattern(data.get(), kWrites * kBytes, 9);
  std::vector<STestWrite> writes(kWrites);
  {
    CFile file;
    ASSERT_TRUE(OpenFile(file, sPath));
    for (size_t i = 0; i < kWrites; ++i)
      ASSERT_TRUE(file.WriteAsync(writes[i], data.get() + i * kBytes, kBytes, i * kBytes));
    EXPECT_TRUE(file.Close());
    // Shows that Close waited without being alertable: the data is out, yet all eight routines are
    // still pending.
    EXPECT_EQ(CountRun(writes), 0);
  }
  ASSERT_TRUE(WaitForRoutines(writes));
  for (const STestWrite& w : writes) EXPECT_EQ(w.nError, 0u);
  CFile file;
  ASSERT_TRUE(OpenFile(file, sPath));
  AlignedBytes back = MakeAligned(kWrites * kBytes);
  ASSERT_TRUE(file.ReadAt(back.get(), kWrites * kBytes, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), kWrites * kBytes), 0);
}

TEST_P(AsyncWrite, AWriteThatCannotStartIsRefusedAtOnceAndNeverCompletes) {
  CFile closed;
  AlignedBytes data = MakeAligned(kSector);
  std::vector<STestWrite> writes(1);
  // The file was never opened, so the error is reported by the call itself and no routine may
  // follow.
  EXPECT_FALSE(closed.WriteAsync(writes[0], data.get(), kSector, 0));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
  EXPECT_EQ(AlertableSleep(20), 0u);
  EXPECT_EQ(writes[0].nRuns, 0);
}

TEST_P(AsyncWrite, ThePathCannotChangeWhileRoutinesAreOutstanding) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenFile(file, dir.PathOf("switch.bin")));
  AlignedBytes data = MakeAligned(kSector);
  std::vector<STestWrite> writes(1);
  // The bytes may land at any moment, but the write stays outstanding until its routine has run,
  // and nothing before the switch attempt waits alertably.
  ASSERT_TRUE(file.WriteAsync(writes[0], data.get(), kSector, 0));
  const EAsyncWritePath eOther = GetParam() == EAsyncWritePath::kIoUring
                                     ? EAsyncWritePath::kIoThread
                                     : EAsyncWritePath::kIoUring;
  // The sharing violation is expected even where io_uring is not available, so outstanding
  // routines have to be checked before the other path is tried.
  EXPECT_FALSE(SelectThisThreadAsyncWritePath(eOther));
  EXPECT_EQ(LastErrorCode(), kErrorSharingViolation);
  ASSERT_TRUE(WaitForRoutines(writes));
  EXPECT_EQ(ThisThreadAsyncWritePath(), GetParam());
}

TEST_P(AsyncWrite, AFullVolumeFailsOnlyTheWritesThatFindNoRoomAndNeverReportAShortOneAsDone) {
  CScratchVolume volume(CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  CFile file;
  ASSERT_TRUE(OpenFile(file, volume.PathOf("full.bin")));
  // Without buffering, a lack of space shows in the write itself; buffered data could be accepted
  // and fail later.
  ASSERT_TRUE(file.IsUnbuffered());
  // 24 MiB into a 16 MiB volume.
  constexpr size_t kWrites = 12, kBytes = 2u << 20;
  AlignedBytes data = MakeAligned(kWrites * kBytes);
  for (size_t i = 0; i < kWrites; ++i) FillPattern(data.get() + i * kBytes, kBytes, i);
  std::vector<STestWrite> writes(kWrites);
  // All twelve writes have to be accepted, even those that will not fit; the lack of room is
  // reported through their routines.
  for (size_t i = 0; i < kWrites; ++i)
    ASSERT_TRUE(file.WriteAsync(writes[i], data.get() + i * kBytes, kBytes, i * kBytes));
  ASSERT_TRUE(WaitForRoutines(writes));

  size_t nFailed = 0, nDone = 0;
  AlignedBytes back = MakeAligned(kBytes);
  for (size_t i = 0; i < kWrites; ++i) {
    const STestWrite& w = writes[i];
    if (w.nError != 0) {
      ++nFailed;
      EXPECT_EQ(w.nError, static_cast<uint32_t>(kErrorDiskFull)) << "write " << i;
      // Some bytes may have landed before space ran out, so a failed write may report a partial
      // count but never the full one.
      EXPECT_LT(w.nBytesTransferred, kBytes) << "write " << i;
      continue;
    }
    ++nDone;
    EXPECT_EQ(w.nBytesTransferred, kBytes);
    // Only writes reported as done are compared, which catches a short write passed off as
    // complete.
    ASSERT_TRUE(file.ReadAt(back.get(), kBytes, i * kBytes));
    EXPECT_EQ(memcmp(back.get(), data.get() + i * kBytes, kBytes), 0) << "write " << i;
  }
  // Both outcomes have to occur. If everything fitted or everything failed, the checks in one
  // branch of the loop would never have run.
  EXPECT_GT(nFailed, 0u);
  EXPECT_GT(nDone, 0u);
}

// The lambda supplies the suffix of each test's name, so a failure shows which path it ran on
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(BothPaths, AsyncWrite,
                         ::testing::Values(EAsyncWritePath::kIoUring, EAsyncWritePath::kIoThread),
                         [](const ::testing::TestParamInfo<EAsyncWritePath>& info) {
                           return info.param == EAsyncWritePath::kIoUring ? "IoUring" : "IoThread";
                         });

}  // namespace
}  // namespace platform
}  // namespace zyr
