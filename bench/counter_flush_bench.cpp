// What the counter flush costs the archive download: 1 GiB of entry data written as the chunk
// writer writes it (2 MiB unbuffered asynchronous writes, 4 in flight, each credited to its entry
// on completion), once with the unforced flush after every completed write and the forced one at
// the end, as the download runs it, and once without any flush. The flush makes the archive's
// data durable (a data sync) before each counter write, without the writing thread waiting for
// either; what it still costs is the device's time for the syncs. Reported: both throughputs,
// their ratio, the flushes that wrote, and the mean time the writing thread spent in one.
//
// The archive goes to $ZYR_BENCH_DIR, else next to this program (the build tree, on a real disk).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CZyrPakFile/CZyrPakFile.h"
#include "bench_support.h"
#include "platform/platform.h"
#include "support/p4k_archive_builder.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

constexpr uint32_t kWriteBytes = 2u << 20;
constexpr uint32_t kEntries = 512;
constexpr uint64_t kDataBytes = uint64_t{kWriteBytes} * kEntries;
static_assert(kDataBytes == 1ull << 30, "1 GiB");
constexpr uint32_t kInFlight = 4;

struct SRun {
  double nSeconds = -1;  // negative: the run failed
  uint64_t nFlushes = 0;
  double nFlushSeconds = 0;
};

struct SCreditingWrite : platform::SAsyncWrite {
  CZyrPakFile* pPak = nullptr;
  SRun* pRun = nullptr;
  uint32_t nEntry = 0;
  bool bBusy = false;
  bool bFlush = false;
  bool* pbFailed = nullptr;

  static void Done(platform::SAsyncWrite* pSelf) {
    auto* p = static_cast<SCreditingWrite*>(pSelf);
    p->bBusy = false;
    if (p->nError != 0) {
      *p->pbFailed = true;
      return;
    }
    p->pPak->AddFlushToDiskBytes(p->nEntry, kWriteBytes);
    if (!p->bFlush) return;
    const uint64_t nStart = platform::MonotonicNanoseconds();
    p->pPak->FlushCDR_BytesAlreadyFlushedToDisk(false);
    p->pRun->nFlushSeconds += double(platform::MonotonicNanoseconds() - nStart) / 1e9;
  }
};

struct SFreeDeleter {
  void operator()(char* p) const { free(p); }
};

// Writes every entry's data into a fresh archive in sDirectory, with or without the flushes.
SRun WriteEntries(const std::string& sDirectory, bool bFlush) {
  SRun run;
  test::SArchivePlan plan;
  for (uint32_t i = 0; i < kEntries; ++i) {
    test::SArchiveEntryPlan entry;
    entry.sName = "Data/Bench/entry_" + std::to_string(i) + ".dds";
    entry.nCompressedSize = kWriteBytes;
    plan.arrEntries.push_back(entry);
  }
  if (!test::WriteArchive(sDirectory + "/Data.p4k", plan)) return run;

  test::CRecordingListener listener;
  CZyrPakFile pak;
  pak.OpenPakFile("Data.p4k", sDirectory + "/", listener);
  std::vector<std::unique_ptr<char, SFreeDeleter>> arrBuffers;
  std::vector<SCreditingWrite> arrWrites(kInFlight);
  bool bFailed = false;
  for (SCreditingWrite& w : arrWrites) {
    arrBuffers.emplace_back(static_cast<char*>(aligned_alloc(kSectorSize, kWriteBytes)));
    memset(arrBuffers.back().get(), 0x5A, kWriteBytes);
    w.pfnDone = &SCreditingWrite::Done;
    w.pPak = &pak;
    w.pRun = &run;
    w.bFlush = bFlush;
    w.pbFailed = &bFailed;
  }

  // Counts the flushes that wrote (each makes the data durable first) in both runs alike.
  platform::SFaultPlan faultPlan;
  faultPlan.bKeepJournal = true;
  platform::ArmFaultPlan(faultPlan);
  const uint64_t nStart = platform::MonotonicNanoseconds();
  for (uint32_t nEntry = 0; nEntry < kEntries && !bFailed; ++nEntry) {
    SCreditingWrite* pSlot = nullptr;
    while (pSlot == nullptr) {
      for (SCreditingWrite& w : arrWrites)
        if (!w.bBusy) pSlot = &w;
      if (pSlot == nullptr) platform::AlertableSleep(platform::kInfinite);
    }
    pSlot->bBusy = true;
    pSlot->nEntry = nEntry;
    char* pBuffer = arrBuffers[size_t(pSlot - arrWrites.data())].get();
    if (!pak.GetFileHandle().WriteAsync(*pSlot, pBuffer, kWriteBytes,
                                        pak.GetFileEntry(nEntry).GetDataOffset()))
      bFailed = true;
  }
  for (const SCreditingWrite& w : arrWrites)
    while (w.bBusy) platform::AlertableSleep(platform::kInfinite);
  if (bFlush) {
    const uint64_t nForcedStart = platform::MonotonicNanoseconds();
    pak.FlushCDR_BytesAlreadyFlushedToDisk(true);
    run.nFlushSeconds += double(platform::MonotonicNanoseconds() - nForcedStart) / 1e9;
  }
  const double nSeconds = double(platform::MonotonicNanoseconds() - nStart) / 1e9;
  const platform::SFaultPlanReport report = platform::DisarmFaultPlan();
  for (const platform::SFileOperation& op : report.arrJournal)
    run.nFlushes += op.eKind == platform::EFileOperation::kSync;
  if (!bFailed) run.nSeconds = nSeconds;
  return run;
}

// A fresh folder for one run's archive; removed with it.
class CRunDirectory {
 public:
  CRunDirectory() : m_sPath(bench::BenchDirectory() + "/zyr-bench-flush") {
    mkdir(m_sPath.c_str(), 0755);
  }
  ~CRunDirectory() {
    unlink((m_sPath + "/Data.p4k").c_str());
    rmdir(m_sPath.c_str());
  }
  const std::string& Path() const { return m_sPath; }

 private:
  std::string m_sPath;
};

void BM_CounterFlushCost(benchmark::State& state) {
  double nWithout = 0, nWith = 0, nFlushSeconds = 0;
  uint64_t nFlushes = 0;
  for (auto _ : state) {
    SRun without, with;
    {
      CRunDirectory directory;
      without = WriteEntries(directory.Path(), false);
    }
    {
      CRunDirectory directory;
      with = WriteEntries(directory.Path(), true);
    }
    if (without.nSeconds <= 0 || with.nSeconds <= 0) {
      state.SkipWithError("the writes failed");
      return;
    }
    state.SetIterationTime(with.nSeconds);
    nWithout += without.nSeconds;
    nWith += with.nSeconds;
    nFlushSeconds += with.nFlushSeconds;
    nFlushes += with.nFlushes;
  }
  const double nMiB = double(kDataBytes) / (1 << 20) * state.iterations();
  state.counters["without_flush_MiBps"] = nMiB / nWithout;
  state.counters["with_flush_MiBps"] = nMiB / nWith;
  state.counters["ratio_with_to_without"] = nWithout / nWith;
  state.counters["flushes_per_GiB"] = double(nFlushes) / state.iterations();
  state.counters["ms_per_flush"] = nFlushes == 0 ? 0 : nFlushSeconds * 1000 / nFlushes;
}

BENCHMARK(BM_CounterFlushCost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zyr

BENCHMARK_MAIN();
