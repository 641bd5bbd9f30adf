// Opening an archive whose central directory holds 500,000 entries with game paths, built with
// the format's encoders as a sparse file (only the tail takes disk space).
//
// The first open of the process interns every name; beside it, the same run times the phases it
// consists of on their own: the one unbuffered read of the tail, decoding the central directory
// records, and interning the names into a fresh trie. What is left is building the entries. A
// second benchmark opens again with every name already interned. Peak memory is the process's
// after the first open: the archive is built by a child process, so its memory is not counted.
//
// The archive goes to $ZYR_BENCH_DIR, else next to this program (the build tree, on a real disk).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CZyrPakFile/CZyrPakFile.h"
#include "bench_support.h"
#include "platform/platform.h"
#include "support/p4k_archive_builder.h"
#include "support/quiet_listener.h"

namespace zyr {
namespace {

using bench::GamePaths;
using bench::kPaths;

using test::CQuietListener;

double SecondsSince(uint64_t nStartNs) {
  return double(platform::MonotonicNanoseconds() - nStartNs) / 1e9;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// The archive's folder, removed when the program ends.
class CBenchArchive {
 public:
  CBenchArchive() {
    m_sDirectory = bench::BenchDirectory() + "/archive-open-bench-" + std::to_string(getpid());
    mkdir(m_sDirectory.c_str(), 0755);
    // Built in a child so that the builder's memory stays out of this process's peak.
    const pid_t nChild = fork();
    if (nChild == 0) _exit(Build() ? 0 : 1);
    int nStatus = 0;
    m_bOk = nChild > 0 && waitpid(nChild, &nStatus, 0) == nChild && WIFEXITED(nStatus) &&
            WEXITSTATUS(nStatus) == 0;
  }
  ~CBenchArchive() {
    unlink(PakPath().c_str());
    rmdir(m_sDirectory.c_str());
  }

  bool Ok() const { return m_bOk; }
  std::string Directory() const { return m_sDirectory + "/"; }
  std::string PakPath() const { return m_sDirectory + "/Data.p4k"; }

 private:
  bool Build() const {
    test::SArchivePlan plan;
    plan.arrEntries.resize(kPaths);
    std::mt19937_64 random(42);
    const std::vector<std::string>& arrPaths = GamePaths();
    for (size_t i = 0; i < kPaths; ++i) {
      test::SArchiveEntryPlan& entry = plan.arrEntries[i];
      entry.sName = arrPaths[i];
      entry.nCompressedSize = 64 + random() % (256 * 1024);
      entry.nUncompressedSize = entry.nCompressedSize * 3;
      entry.nBytesWritten = i % 7 == 0 ? entry.nCompressedSize / 2 : entry.nCompressedSize;
      for (size_t b = 0; b < sizeof entry.arrSha256; ++b)
        entry.arrSha256[b] = static_cast<uint8_t>(random());
    }
    if (!test::WriteArchive(PakPath(), plan)) return false;
    sync();  // so that the first unbuffered read does not wait for the writeback
    return true;
  }

  std::string m_sDirectory;
  bool m_bOk = false;
};

const CBenchArchive& BenchArchive() {
  static const CBenchArchive s_archive;
  return s_archive;
}

bool ArchiveBuilt(benchmark::State& state) {
  if (BenchArchive().Ok()) return true;
  state.SkipWithError("the archive could not be built");
  return false;
}

// Phases, measured on their own with the same bytes the open reads.
struct SPhaseTimes {
  double nTailReadSeconds = 0;
  double nDecodeSeconds = 0;
  double nInternSeconds = 0;
};

SPhaseTimes TimePhases(const CZyrPakFile& pak) {
  SPhaseTimes times;
  const uint64_t nTailOffset = pak.GetCDRStartOffset();
  const uint64_t nTailBytes = pak.GetCurrentFileSize() - nTailOffset;

  platform::CFile file;
  file.Open(BenchArchive().PakPath().c_str(), platform::EFileAccess::kReadWrite,
            platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered);
  file.SetLowIoPriority();
  std::unique_ptr<uint8_t, void (*)(void*)> pTail(
      static_cast<uint8_t*>(std::aligned_alloc(kSectorSize, nTailBytes)), &std::free);
  const uint64_t nReadStart = platform::MonotonicNanoseconds();
  file.ReadAt(pTail.get(), nTailBytes, nTailOffset);
  times.nTailReadSeconds = SecondsSince(nReadStart);

  // The central directory starts after the blocks and free-block records.
  const uint64_t nEntries = pak.GetFileEntryCount();
  const uint8_t* pRecords = pTail.get() + p4k::kInstallDuringPlayBlockSize * nEntries +
                            p4k::kFreeBlockRecordSize * pak.GetFreeBlocks().size();
  const uint8_t* pLimit = pTail.get() + nTailBytes;
  std::vector<std::string_view> arrNames;
  arrNames.reserve(nEntries);
  const uint64_t nDecodeStart = platform::MonotonicNanoseconds();
  for (uint64_t i = 0; i < nEntries; ++i) {
    const p4k::SDecodedCentralDirectoryRecord decoded =
        p4k::DecodeCentralDirectoryRecord(pRecords, pLimit);
    pRecords += decoded.nSize;
    arrNames.push_back(decoded.sName);
  }
  times.nDecodeSeconds = SecondsSince(nDecodeStart);

  ZYRInplaceTrie trie;
  trie.Reserve(20 * 1024 * 1024, static_cast<uint32_t>(nEntries + 1));
  const uint64_t nInternStart = platform::MonotonicNanoseconds();
  for (std::string_view sName : arrNames)
    benchmark::DoNotOptimize(trie.Insert(sName.data(), sName.size(), ""));
  times.nInternSeconds = SecondsSince(nInternStart);
  return times;
}

void ReportArchive(benchmark::State& state, const CZyrPakFile& pak) {
  state.counters["entries"] = double(pak.GetFileEntryCount());
  state.counters["tail_MiB"] = pak.GetCDRBuffer().size() / 1048576.0;
  state.counters["entries_MiB"] =
      pak.GetFileEntryCount() * sizeof(CZyrPakFileEntry) / 1048576.0;
}

// The open_p4k stage's work on a process that has interned none of the names yet.
void BM_OpenArchiveFirst(benchmark::State& state) {
  if (!ArchiveBuilt(state)) return;
  CQuietListener listener;
  for (auto _ : state) {
    const uint64_t nOpenStart = platform::MonotonicNanoseconds();
    auto pPak = std::make_unique<CZyrPakFile>();
    pPak->OpenPakFile("Data.p4k", BenchArchive().Directory(), listener);
    const double nOpenSeconds = SecondsSince(nOpenStart);
    state.PauseTiming();
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    ReportArchive(state, *pPak);
    const SPhaseTimes phases = TimePhases(*pPak);
    pPak.reset();
    state.counters["open_s"] = nOpenSeconds;
    state.counters["tail_read_s"] = phases.nTailReadSeconds;
    state.counters["intern_s"] = phases.nInternSeconds;
    state.counters["decode_s"] = phases.nDecodeSeconds;
    state.counters["rest_s"] =
        nOpenSeconds - phases.nTailReadSeconds - phases.nInternSeconds - phases.nDecodeSeconds;
    state.ResumeTiming();
  }
}

// Every name is already in the process's trie (a second job, or a later open).
void BM_OpenArchiveAgain(benchmark::State& state) {
  if (!ArchiveBuilt(state)) return;
  CQuietListener listener;
  for (auto _ : state) {
    auto pPak = std::make_unique<CZyrPakFile>();
    pPak->OpenPakFile("Data.p4k", BenchArchive().Directory(), listener);
    state.PauseTiming();
    ReportArchive(state, *pPak);
    pPak.reset();  // freeing is not part of opening
    state.ResumeTiming();
  }
}

// First, so that nothing else has raised the peak before it.
BENCHMARK(BM_OpenArchiveFirst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OpenArchiveAgain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zyr
