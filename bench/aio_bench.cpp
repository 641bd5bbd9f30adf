// The asynchronous write path against the disk's own direct-I/O speed: 2 MiB aligned writes,
// 4 in flight, into a fresh 1 GiB file, beside "dd oflag=direct bs=2M count=512" into another
// fresh file on the same disk, in the same run. Reported as throughputs and their ratio; the
// machines are shared, so only the ratio means much.
//
// The files go to $ZYR_BENCH_DIR, else next to this program (the build tree, on a real disk).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/platform.h"

namespace zyr {
namespace {

using bench::BenchDirectory;

constexpr uint32_t kWriteBytes = 2u << 20;
constexpr uint32_t kWrites = 512;
constexpr uint64_t kFileBytes = uint64_t{kWriteBytes} * kWrites;
static_assert(kFileBytes == 1ull << 30, "1 GiB, as dd writes it");
constexpr uint32_t kInFlight = 4;
constexpr size_t kSector = 4096;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of the dd run, or a negative number when dd failed.
double TimeDd(const std::string& sFile) {
  const std::string sCommand = "dd if=/dev/zero of=" + sFile +
                               " oflag=direct bs=2M count=" + std::to_string(kWrites) + " 2>&1";
  const auto start = std::chrono::steady_clock::now();
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (pPipe == nullptr) return -1;
  char buffer[256];
  while (fread(buffer, 1, sizeof buffer, pPipe) > 0) {
  }
  const int nStatus = pclose(pPipe);
  const double nSeconds = Seconds(start);
  return nStatus == 0 ? nSeconds : -1;
}

struct SBenchWrite : platform::SAsyncWrite {
  bool bBusy = false;
  bool* pbFailed = nullptr;
  static void Done(platform::SAsyncWrite* pSelf) {
    auto* p = static_cast<SBenchWrite*>(pSelf);
    if (p->nError != 0 || p->nBytesTransferred != kWriteBytes) *p->pbFailed = true;
    p->bBusy = false;
  }
};

struct SFreeDeleter {
  void operator()(char* p) const { free(p); }
};

// Wall time of the asynchronous writes, from opening to the last completion; negative on failure.
double TimeAsyncWrites(const std::string& sFile) {
  std::vector<std::unique_ptr<char, SFreeDeleter>> arrBuffers;
  for (uint32_t i = 0; i < kInFlight; ++i) {
    arrBuffers.emplace_back(static_cast<char*>(aligned_alloc(kSector, kWriteBytes)));
    memset(arrBuffers.back().get(), 0, kWriteBytes);
  }
  std::vector<SBenchWrite> arrWrites(kInFlight);
  bool bFailed = false;
  for (SBenchWrite& w : arrWrites) {
    w.pfnDone = &SBenchWrite::Done;
    w.pbFailed = &bFailed;
  }
  auto freeSlot = [&arrWrites]() -> SBenchWrite* {
    for (SBenchWrite& w : arrWrites)
      if (!w.bBusy) return &w;
    return nullptr;
  };

  const auto start = std::chrono::steady_clock::now();
  platform::CFile file;
  if (!file.Open(sFile.c_str(), platform::EFileAccess::kReadWrite,
                 platform::EFileDisposition::kCreateAlways, platform::kFileUnbuffered) ||
      !file.IsUnbuffered() || !file.SetLowIoPriority())
    return -1;
  // A slot (request and buffer) is reused once its routine has run, as the archive writers
  // reuse theirs; writes may finish in any order.
  for (uint32_t nIssued = 0; nIssued < kWrites; ++nIssued) {
    SBenchWrite* pSlot;
    while ((pSlot = freeSlot()) == nullptr) platform::AlertableSleep(platform::kInfinite);
    char* pBuffer = arrBuffers[static_cast<size_t>(pSlot - arrWrites.data())].get();
    pSlot->bBusy = true;
    if (!file.WriteAsync(*pSlot, pBuffer, kWriteBytes, uint64_t{nIssued} * kWriteBytes)) return -1;
  }
  for (const SBenchWrite& w : arrWrites)
    while (w.bBusy) platform::AlertableSleep(platform::kInfinite);
  if (!file.Close()) return -1;
  const double nSeconds = Seconds(start);
  return bFailed ? -1 : nSeconds;
}

void BM_AsyncWriteAgainstDd(benchmark::State& state, platform::EAsyncWritePath ePath) {
  if (!platform::SelectThisThreadAsyncWritePath(ePath)) {
    state.SkipWithError("this asynchronous write path is not available here");
    return;
  }
  const std::string sDir = BenchDirectory();
  const std::string sDdFile = sDir + "/zyr-bench-dd.tmp";
  const std::string sOurFile = sDir + "/zyr-bench-async.tmp";
  double nDdTotal = 0, nOursTotal = 0;
  for (auto _ : state) {
    const double nDd = TimeDd(sDdFile);
    unlink(sDdFile.c_str());
    const double nOurs = TimeAsyncWrites(sOurFile);
    unlink(sOurFile.c_str());
    if (nDd <= 0 || nOurs <= 0) {
      state.SkipWithError(nDd <= 0 ? "dd failed" : "the asynchronous writes failed");
      return;
    }
    state.SetIterationTime(nOurs);
    nDdTotal += nDd;
    nOursTotal += nOurs;
  }
  const double nMiB = static_cast<double>(kFileBytes) / (1 << 20) * state.iterations();
  state.counters["dd_MiBps"] = nMiB / nDdTotal;
  state.counters["ours_MiBps"] = nMiB / nOursTotal;
  state.counters["ratio_to_dd"] = nDdTotal / nOursTotal;
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}

BENCHMARK_CAPTURE(BM_AsyncWriteAgainstDd, io_uring, platform::EAsyncWritePath::kIoUring)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AsyncWriteAgainstDd, io_thread, platform::EAsyncWritePath::kIoThread)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zyr

BENCHMARK_MAIN();
