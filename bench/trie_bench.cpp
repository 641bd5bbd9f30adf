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

namespace zyr {
namespace {

constexpr size_t kFolders = 5000;
constexpr size_t kFilesPerFolder = 100;
constexpr size_t kPaths = kFolders * kFilesPerFolder;  // 500,000

// Deep folders with long shared prefixes, a hundred files each, in a shuffled order as an archive
// or a manifest lists them.
const std::vector<std::string>& GamePaths() {
  static const std::vector<std::string> s_arrPaths = [] {
    static const char* const kFolderFormats[] = {
        "Data/Objects/Spaceships/Ships/MK%02zu/Interior/Section_%02zu/Panels_%04zu/",
        "Data/Textures/Environment/Planet_%02zu/Biome_%02zu/Set_%04zu/",
        "Data/Sounds/Banks/Group_%02zu/Event_%02zu/Variant_%04zu/",
        "Data/Libs/Records/Category_%02zu/Kind_%02zu/Entries_%04zu/",
        "Data/Objects/Characters/Human/Gear_%02zu/Armor_%02zu/Piece_%04zu/",
    };
    static const char* const kExtensions[] = {".dds", ".dds.1", ".dds.2", ".cgf", ".mtl", ".skin"};
    std::vector<std::string> arrPaths;
    arrPaths.reserve(kPaths);
    char sz[256];
    for (size_t nFolder = 0; nFolder < kFolders; ++nFolder) {
      snprintf(sz, sizeof sz, kFolderFormats[nFolder % 5], nFolder / 5 % 20, nFolder / 100 % 40,
               nFolder);
      const std::string sFolder = sz;
      for (size_t nFile = 0; nFile < kFilesPerFolder; ++nFile) {
        snprintf(sz, sizeof sz, "file_%04zu%s", nFile * 37 % 10000, kExtensions[nFile % 6]);
        arrPaths.push_back(sFolder + sz);
      }
    }
    std::shuffle(arrPaths.begin(), arrPaths.end(), std::mt19937(12345));
    return arrPaths;
  }();
  return s_arrPaths;
}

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
