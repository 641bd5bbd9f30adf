// The build manifest of 500,000 files in both forms: writing them with the publisher's writers,
// then loading each as a downloaded manifest. Every load runs in a new process of its own, so
// that it starts from an empty process-wide trie and its peak memory is its own.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "bench_support.h"
#include "manifest_writer.h"
#include "publish.h"
#include "platform/platform.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

using publish::SManifestFile;

constexpr size_t kFiles = bench::kPaths;
static_assert(kFiles == 500000, "the manifest size the figures are quoted for");

// What the publisher would list for the shared game tree: paths in bytewise order, every
// hundredth file loose, records with real digests of synthetic contents.
const std::vector<SManifestFile>& SyntheticBuild() {
  static const std::vector<SManifestFile> s_arrFiles = [] {
    std::vector<std::string> arrPaths = bench::GamePaths();
    std::sort(arrPaths.begin(), arrPaths.end());
    std::vector<SManifestFile> arrFiles;
    arrFiles.reserve(arrPaths.size());
    for (size_t i = 0; i < arrPaths.size(); ++i) {
      SManifestFile file{std::move(arrPaths[i]), {}};
      SFileHashEntry& r = file.record;
      platform::Sha256(file.sPath.data(), file.sPath.size(), r.sha256);
      std::memcpy(&r.crc32, r.sha256, sizeof r.crc32);
      r.loose_file = i % 100 == 0 ? 1 : 0;
      r.compression_method = i % 4 == 0 ? publish::kMethodZstd : publish::kMethodDeflate;
      r.uncompressed_size = 1000 + i % 65536;
      r.compressed_size = r.uncompressed_size / 2 + 17;
      publish::DosTimeDateFromUnixTime(1700000000 + int64_t(i), r.last_mod_file_time,
                                       r.last_mod_file_date);
      for (size_t j = 0; j < sizeof r.signature; ++j) r.signature[j] = r.sha256[j % 32] ^ uint8_t(j);
      arrFiles.push_back(std::move(file));
    }
    return arrFiles;
  }();
  return s_arrFiles;
}

const std::string& JsonManifest() {
  static const std::string s_sJson = publish::EncodeJsonManifest(SyntheticBuild());
  return s_sJson;
}

const std::vector<uint8_t>& PackedManifest() {
  static const std::vector<uint8_t> s_arrPacked = publish::EncodePackedManifest(SyntheticBuild());
  return s_arrPacked;
}

void BM_WriteJsonManifest(benchmark::State& state) {
  const auto& arrFiles = SyntheticBuild();
  size_t nBytes = 0;
  for (auto _ : state) nBytes = publish::EncodeJsonManifest(arrFiles).size();
  state.counters["manifest_MiB"] = nBytes / 1048576.0;
}

void BM_WritePackedManifest(benchmark::State& state) {
  const auto& arrFiles = SyntheticBuild();
  size_t nBytes = 0;
  for (auto _ : state) nBytes = publish::EncodePackedManifest(arrFiles).size();
  state.counters["manifest_MiB"] = nBytes / 1048576.0;
}

struct SLoadFigures {
  double dSeconds = 0;
  double dPeakGrowthMiB = 0;  // peak resident memory of the load above what the process held before
  uint64_t nItems = 0;
};

// A "Vm...:  N kB" line of /proc/self/status: VmRSS now, VmHWM the peak of this process image
// (getrusage's peak would also count the forked copy of the benchmark from before the exec).
size_t StatusKiB(const char* pszField) {
  FILE* pFile = fopen("/proc/self/status", "r");
  if (pFile == nullptr) return 0;
  char szLine[256];
  size_t nKiB = 0;
  const size_t nFieldLength = strlen(pszField);
  while (fgets(szLine, sizeof szLine, pFile))
    if (strncmp(szLine, pszField, nFieldLength) == 0 && szLine[nFieldLength] == ':')
      nKiB = strtoull(szLine + nFieldLength + 1, nullptr, 10);
  fclose(pFile);
  return nKiB;
}

constexpr const char* kLoadChildFlag = "--load-manifest-child";

// The child's side: reads the manifest file (not timed), then loads it as the remote list does
// (reserved for 500,000 items) and prints its figures.
int RunLoadChild(const char* pszPath) {
  // Read into a buffer of the exact size, so that reading leaves no peak of its own behind.
  FILE* pFile = fopen(pszPath, "rb");
  if (pFile == nullptr || fseek(pFile, 0, SEEK_END) != 0) return 1;
  std::vector<uint8_t> arrBytes(static_cast<size_t>(ftell(pFile)));
  rewind(pFile);
  const bool bRead = fread(arrBytes.data(), 1, arrBytes.size(), pFile) == arrBytes.size();
  fclose(pFile);
  if (!bRead) return 1;
  SLoadFigures figures;
  const size_t nStartKiB = StatusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  try {
    CFileHashList list(CFileHashList::kBulkListReserve);
    test::CRecordingListener listener;
    list.LoadManifestBytes(arrBytes.data(), arrBytes.size(), pszPath, listener);
    figures.nItems = list.Size();
  } catch (const SErrorEvent& error) {
    fprintf(stderr, "%s\n", error.szMessage);
    return 1;
  }
  figures.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.dPeakGrowthMiB = (double(StatusKiB("VmHWM")) - double(nStartKiB)) / 1024.0;
  printf("%.9f %.3f %" PRIu64 "\n", figures.dSeconds, figures.dPeakGrowthMiB, figures.nItems);
  return 0;
}

// Each load runs in a new process of this program, as an installer process would run it: an
// empty process-wide trie and nothing else on the heap.
bool LoadInChild(const std::string& sPath, SLoadFigures& figures) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t nChild = fork();
  if (nChild < 0) return false;
  if (nChild == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/proc/self/exe", "manifest_bench", kLoadChildFlag, sPath.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  char szLine[256] = {};
  size_t nLine = 0;
  for (ssize_t n; nLine + 1 < sizeof szLine && (n = read(fds[0], szLine + nLine, sizeof szLine - 1 - nLine)) > 0;)
    nLine += size_t(n);
  close(fds[0]);
  int nStatus = 0;
  waitpid(nChild, &nStatus, 0);
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0 &&
         sscanf(szLine, "%lf %lf %" SCNu64, &figures.dSeconds, &figures.dPeakGrowthMiB, &figures.nItems) == 3;
}

// A manifest written to a temporary file for the children, removed at exit.
class CManifestFile {
 public:
  CManifestFile(const uint8_t* pBytes, size_t nLength) {
    char szPath[] = "/tmp/zyr-manifest-bench-XXXXXX";
    const int nFd = mkstemp(szPath);
    if (nFd < 0) return;
    m_sPath = szPath;
    FILE* pFile = fdopen(nFd, "wb");
    if (fwrite(pBytes, 1, nLength, pFile) != nLength) m_sPath.clear();
    fclose(pFile);
  }
  ~CManifestFile() {
    if (!m_sPath.empty()) unlink(m_sPath.c_str());
  }
  const std::string& Path() const { return m_sPath; }

 private:
  std::string m_sPath;
};

double g_dJsonSeconds = 0;

void LoadManifest(benchmark::State& state, const CManifestFile& file, size_t nLength, bool bJson) {
  SLoadFigures figures;
  double dTotal = 0, dPeak = 0;
  for (auto _ : state) {
    if (file.Path().empty() || !LoadInChild(file.Path(), figures) || figures.nItems != kFiles) {
      state.SkipWithError("the load failed");
      return;
    }
    state.SetIterationTime(figures.dSeconds);
    dTotal += figures.dSeconds;
    dPeak = std::max(dPeak, figures.dPeakGrowthMiB);
  }
  const double dMean = dTotal / double(state.iterations());
  state.counters["manifest_MiB"] = nLength / 1048576.0;
  state.counters["peak_growth_MiB"] = dPeak;
  state.counters["files_per_s"] = kFiles / dMean;
  if (bJson) g_dJsonSeconds = dMean;
  else if (g_dJsonSeconds > 0) state.counters["x_faster_than_json"] = g_dJsonSeconds / dMean;
}

void BM_LoadJsonManifest(benchmark::State& state) {
  const std::string& sJson = JsonManifest();
  static const CManifestFile s_file(reinterpret_cast<const uint8_t*>(sJson.data()), sJson.size());
  LoadManifest(state, s_file, sJson.size(), true);
}

void BM_LoadPackedManifest(benchmark::State& state) {
  const std::vector<uint8_t>& arrPacked = PackedManifest();
  static const CManifestFile s_file(arrPacked.data(), arrPacked.size());
  LoadManifest(state, s_file, arrPacked.size(), false);
}

BENCHMARK(BM_WriteJsonManifest)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_WritePackedManifest)->Unit(benchmark::kMillisecond)->Iterations(2);
// Registered in this order: the binary load reports its speed-up over the JSON load.
BENCHMARK(BM_LoadJsonManifest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LoadPackedManifest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace zyr

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], zyr::kLoadChildFlag) == 0) return zyr::RunLoadChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
