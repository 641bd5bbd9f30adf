// The written-bytes counters' flush: what it writes, when, after which barrier, and what happens
// to a flush in flight when the next call comes or the archive closes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "coding.h"
#include "support/child_process.h"
#include "support/p4k_archive_builder.h"

namespace zyr {
namespace {

using platform::EFileOperation;
using platform::SFileOperation;
using test::CatchFailure;
using test::CRecordingListener;
using test::CTempDir;
using test::OpenArchive;

constexpr uint64_t S = kSectorSize;
constexpr uint64_t kMs = 1000000;

std::atomic<uint64_t> g_nFakeNowNs{0};
uint64_t FakeClock() { return g_nFakeNowNs.load(); }

// An archive of nEntries entries of 5000 bytes each, nothing written yet.
void WriteEntries(const std::string& sDirectory, size_t nEntries) {
  test::SArchivePlan plan;
  for (size_t i = 0; i < nEntries; ++i) {
    test::SArchiveEntryPlan entry;
    entry.sName = "flush/" + std::to_string(i);
    entry.nCompressedSize = 5000;
    plan.arrEntries.push_back(entry);
  }
  ASSERT_TRUE(test::WriteArchive(sDirectory + "/Data.p4k", plan));
}

std::unique_ptr<CZyrPakFile> OpenWithFakeClock(const std::string& sDirectory,
                                               CRecordingListener& listener) {
  auto pPak = OpenArchive(sDirectory, listener);
  pPak->SetFlushClock(&FakeClock);
  return pPak;
}

std::vector<SFileOperation> Record(const std::function<void()>& fnAction) {
  platform::SFaultPlan plan;
  plan.bKeepJournal = true;
  platform::ArmFaultPlan(plan);
  fnAction();
  return platform::DisarmFaultPlan().arrJournal;
}

size_t CountWrites(const std::vector<SFileOperation>& arrJournal) {
  size_t n = 0;
  for (const SFileOperation& op : arrJournal) n += op.eKind == EFileOperation::kWriteAsync;
  return n;
}

// The counter of entry nIndex as the file on disk holds it.
uint64_t CounterOnDisk(const std::string& sPath, uint64_t nTailStart, size_t nIndex) {
  std::string sBytes;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &sBytes));
  const uint64_t nAt = nTailStart + p4k::InstallDuringPlayBlockOffset(nIndex);
  EXPECT_LE(nAt + 8, sBytes.size());
  return nAt + 8 <= sBytes.size() ? LoadLE64(reinterpret_cast<const uint8_t*>(&sBytes[nAt])) : 0;
}

TEST(CounterFlush, MakesTheDataDurableThenWritesTheBlocksRegionRoundedUpToASector) {
  struct SCase {
    size_t nEntries;
    uint64_t nExpectedBytes;  // 0: nothing to write
  };
  const SCase cases[] = {{0, 0}, {1, 4096}, {341, 4096}, {342, 8192}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nEntries);
    CTempDir dir;
    WriteEntries(dir.Path(), c.nEntries);
    CRecordingListener listener;
    auto pPak = OpenWithFakeClock(dir.Path(), listener);
    if (c.nEntries > 0) pPak->AddFlushToDiskBytes(uint32_t(c.nEntries - 1), 1234);

    const std::vector<SFileOperation> arrJournal =
        Record([&] { pPak->FlushCDR_BytesAlreadyFlushedToDisk(true); });
    if (c.nExpectedBytes == 0) {
      EXPECT_TRUE(arrJournal.empty());
      continue;
    }
    ASSERT_EQ(arrJournal.size(), 2u);
    EXPECT_EQ(arrJournal[0].eKind, EFileOperation::kSync);
    EXPECT_EQ(arrJournal[1].eKind, EFileOperation::kWriteAsync);
    EXPECT_EQ(arrJournal[1].nOffset, pPak->GetCDRStartOffset());
    EXPECT_EQ(arrJournal[1].nLength, c.nExpectedBytes);
    // A forced flush returns with the counters on disk.
    EXPECT_EQ(CounterOnDisk(dir.PathOf("Data.p4k"), pPak->GetCDRStartOffset(), c.nEntries - 1),
              1234u);
  }
}

TEST(CounterFlush, RunsAtMostOnceASecondPerArchiveUnlessForced) {
  CTempDir dirA, dirB;
  WriteEntries(dirA.Path(), 2);
  WriteEntries(dirB.Path(), 2);
  CRecordingListener listener;
  auto pA = OpenWithFakeClock(dirA.Path(), listener);
  auto pB = OpenWithFakeClock(dirB.Path(), listener);

  struct SStep {
    uint64_t nNowMs;
    CZyrPakFile* pPak;
    bool bForce;
    bool bWrites;
  };
  const SStep steps[] = {
      {0, pA.get(), false, false},     // the first call starts the archive's clock
      {0, pB.get(), false, false},     // so does another archive's
      {999, pA.get(), false, false},   //
      {1000, pA.get(), false, true},   // a whole second later
      {1000, pB.get(), false, true},   // A's flush does not hold B back
      {1500, pA.get(), false, false},  //
      {1600, pA.get(), true, true},    // forced, whatever the clock says
      {2599, pA.get(), false, false},  // a second counts from the last flush
      {2600, pA.get(), false, true},
  };
  for (const SStep& step : steps) {
    SCOPED_TRACE(testing::Message() << step.nNowMs << " ms, " << (step.pPak == pA.get() ? "A" : "B")
                                    << (step.bForce ? ", forced" : ""));
    g_nFakeNowNs = 1000000000000ull + step.nNowMs * kMs;
    const std::vector<SFileOperation> arrJournal = Record([&] {
      step.pPak->FlushCDR_BytesAlreadyFlushedToDisk(step.bForce);
      // An unforced flush finishes in the next alertable wait (a forced one has finished).
      if (step.bWrites && !step.bForce) platform::AlertableSleep(platform::kInfinite);
    });
    EXPECT_EQ(CountWrites(arrJournal), step.bWrites ? 1u : 0u);
  }
}

TEST(CounterFlush, AnUnforcedCallLeavesAFlushInFlightToALaterCallAndAForcedOneWaitsForIt) {
  CTempDir dir;
  WriteEntries(dir.Path(), 3);
  CRecordingListener listener;
  auto pPak = OpenWithFakeClock(dir.Path(), listener);
  const std::string sPath = dir.PathOf("Data.p4k");

  g_nFakeNowNs = 5000 * kMs;
  pPak->FlushCDR_BytesAlreadyFlushedToDisk(false);  // starts the clock
  pPak->AddFlushToDiskBytes(0, 100);
  g_nFakeNowNs = 6000 * kMs;
  // This thread runs no completion until it waits alertably: the write stays in flight.
  EXPECT_EQ(CountWrites(Record([&] { pPak->FlushCDR_BytesAlreadyFlushedToDisk(false); })), 1u);

  pPak->AddFlushToDiskBytes(1, 200);
  g_nFakeNowNs = 8000 * kMs;
  // Would wait for good if it waited without running completions; it returns instead.
  EXPECT_EQ(CountWrites(Record([&] { pPak->FlushCDR_BytesAlreadyFlushedToDisk(false); })), 0u);

  pPak->AddFlushToDiskBytes(2, 300);
  EXPECT_EQ(CountWrites(Record([&] { pPak->FlushCDR_BytesAlreadyFlushedToDisk(true); })), 1u);
  const uint64_t nTail = pPak->GetCDRStartOffset();
  EXPECT_EQ(CounterOnDisk(sPath, nTail, 0), 100u);
  EXPECT_EQ(CounterOnDisk(sPath, nTail, 1), 200u);
  EXPECT_EQ(CounterOnDisk(sPath, nTail, 2), 300u);
}

TEST(CounterFlush, AFlushInFlightSurvivesTheArchiveClosing) {
  CTempDir dir;
  WriteEntries(dir.Path(), 2);
  const std::string sPath = dir.PathOf("Data.p4k");
  CRecordingListener listener;
  uint64_t nTail;
  {
    auto pPak = OpenWithFakeClock(dir.Path(), listener);
    nTail = pPak->GetCDRStartOffset();
    g_nFakeNowNs = 1000 * kMs;
    pPak->FlushCDR_BytesAlreadyFlushedToDisk(false);
    pPak->AddFlushToDiskBytes(1, 4999);
    g_nFakeNowNs = 3000 * kMs;
    pPak->FlushCDR_BytesAlreadyFlushedToDisk(false);
    // Closed with the write in flight and its routine not yet run.
  }
  // The routine runs now, after the archive is gone, on the record it left behind.
  EXPECT_EQ(platform::AlertableSleep(platform::kInfinite), 1u);
  EXPECT_EQ(CounterOnDisk(sPath, nTail, 1), 4999u);
  CRecordingListener reopened;
  auto pPak = OpenArchive(dir.Path(), reopened);
  EXPECT_EQ(pPak->GetFlushToDiskBytes(1), 4999u);
}

TEST(CounterFlush, ReportsABarrierThatFailsAndAWriteThatCannotStart) {
  struct SCase {
    uint64_t nFaultAt;  // 1: the barrier, 2: the write
    uint32_t nError;
    int32_t nType;
    const char* pszMessage;  // with the archive as detail
  };
  const SCase cases[] = {
      {1, platform::kErrorIoDevice, ERROR_IO,
       "FlushCDR_BytesAlreadyFlushedToDisk::FlushFileBuffers failed with \"I/O device error (0x45d)\""},
      {2, platform::kErrorIoDevice, ERROR_IO,
       "FlushCDR_BytesAlreadyFlushedToDisk::WriteFileEx failed with \"I/O device error (0x45d)\""},
      {2, platform::kErrorDiskFull, ERROR_DISK_FULL, nullptr},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nFaultAt);
    CTempDir dir;
    WriteEntries(dir.Path(), 1);
    CRecordingListener listener;
    auto pPak = OpenWithFakeClock(dir.Path(), listener);
    platform::SFaultPlan plan;
    plan.nFaultAt = c.nFaultAt;
    plan.nError = c.nError;
    platform::ArmFaultPlan(plan);
    const SErrorEvent error =
        CatchFailure([&] { pPak->FlushCDR_BytesAlreadyFlushedToDisk(true); });
    platform::DisarmFaultPlan();
    if (c.pszMessage != nullptr)
      test::ExpectError(error, c.nType, c.pszMessage, dir.PathOf("Data.p4k"));
    else
      EXPECT_EQ(error.nType, c.nType);
    // Nothing is left in flight: the next flush goes through.
    EXPECT_EQ(CountWrites(Record([&] { pPak->FlushCDR_BytesAlreadyFlushedToDisk(true); })), 1u);
  }
}

}  // namespace
}  // namespace zyr
