// Interning 500,000 game-data paths: the raw trie, the locked process-wide form on misses and on
// hits, reloading the node pool as the binary manifest carries it, and sorting a list of that size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "ZYRInplaceTrie.h"
#include "bench_support.h"

namespace zyr {
namespace {

using bench::GamePaths;
using bench::kPaths;

size_t TextBytes() {
  size_t n = 0;
  for (const std::string& s : GamePaths()) n += s.size() + 1;
  return n;
}

void ReportMemory(benchmark::State& state, const ZYRInplaceTrie& trie) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["pool_MiB"] = trie.GetUsedBytes() / 1048576.0;
  state.counters["trie_MiB"] = trie.GetAllocatedBytes() / 1048576.0;
  state.counters["path_text_MiB"] = TextBytes() / 1048576.0;
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
  state.counters["paths_per_s"] =
      benchmark::Counter(double(kPaths), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TrieInsert(benchmark::State& state) {
  const auto& arrPaths = GamePaths();
  for (auto _ : state) {
    ZYRInplaceTrie trie;
    for (const std::string& s : arrPaths) benchmark::DoNotOptimize(trie.Insert(s.data(), s.size(), ""));
    state.PauseTiming();
    ReportMemory(state, trie);
    state.ResumeTiming();
  }
}

// The process-wide path on misses: a shared-lock lookup, then an exclusive insert.
void BM_MakeFileNameMiss(benchmark::State& state) {
  const auto& arrPaths = GamePaths();
  for (auto _ : state) {
    CFileNameTrie names;
    for (const std::string& s : arrPaths) benchmark::DoNotOptimize(names.MakeFileName(s.data(), s.size()));
    state.PauseTiming();
    names.Read([&](const ZYRInplaceTrie& trie) { ReportMemory(state, trie); });
    state.ResumeTiming();
  }
}

// The second list of a run interns paths the first one already did.
void BM_MakeFileNameHit(benchmark::State& state) {
  const auto& arrPaths = GamePaths();
  CFileNameTrie names;
  for (const std::string& s : arrPaths) names.MakeFileName(s.data(), s.size());
  for (auto _ : state)
    for (const std::string& s : arrPaths) benchmark::DoNotOptimize(names.MakeFileName(s.data(), s.size()));
  state.counters["paths_per_s"] =
      benchmark::Counter(double(kPaths), benchmark::Counter::kIsIterationInvariantRate);
}

// The same lookups without the lock, to show what the lock costs.
void BM_TrieFindUnlocked(benchmark::State& state) {
  const auto& arrPaths = GamePaths();
  ZYRInplaceTrie trie;
  for (const std::string& s : arrPaths) trie.Insert(s.data(), s.size(), "");
  for (auto _ : state)
    for (const std::string& s : arrPaths) benchmark::DoNotOptimize(trie.FindHandle(s.data(), s.size()));
  state.counters["paths_per_s"] =
      benchmark::Counter(double(kPaths), benchmark::Counter::kIsIterationInvariantRate);
}

// What the binary manifest reader does with the pool it carries.
void BM_LoadNodePoolAndRebuild(benchmark::State& state) {
  ZYRInplaceTrie source;
  for (const std::string& s : GamePaths()) source.Insert(s.data(), s.size(), "");
  for (auto _ : state) {
    ZYRInplaceTrie loaded;
    if (!loaded.LoadNodePool(source.GetNodePool(), source.GetUsedBytes())) state.SkipWithError("refused");
    loaded.RebuildEntries();
    benchmark::DoNotOptimize(loaded.GetEntryCount());
  }
  state.counters["pool_MiB"] = source.GetUsedBytes() / 1048576.0;
}

// One sort of a bulk-loaded list in random handle order.
void BM_FileHashListSort(benchmark::State& state) {
  std::vector<uint32_t> arrHandles(kPaths);
  for (uint32_t i = 0; i < kPaths; ++i) arrHandles[i] = i;
  std::shuffle(arrHandles.begin(), arrHandles.end(), std::mt19937(7));
  for (auto _ : state) {
    state.PauseTiming();
    CFileHashList list(CFileHashList::kBulkListReserve);
    for (uint32_t h : arrHandles) list.Append(SFileName{h, "", ""}, SFileHashEntry{});
    state.ResumeTiming();
    list.Sort();
    benchmark::DoNotOptimize(list[0].key.nHandle);
  }
}

BENCHMARK(BM_TrieInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MakeFileNameMiss)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_MakeFileNameHit)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TrieFindUnlocked)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoadNodePoolAndRebuild)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FileHashListSort)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zyr
