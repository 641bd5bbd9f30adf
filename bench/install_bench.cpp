// Installing and patching a synthetic build served by nginx on 127.0.0.1, side by side with the
// limits of the machine: the network limit (every object fetched to nowhere over 20 connections),
// aria2c -j20 fetching the same objects to disk, a fresh install by the module, an incremental
// patch (about 5 % of the bytes changed), and an install killed half-way and resumed.
//
// Size: ZYR_BENCH_INSTALL_MIB (default 1024). Files go under ZYR_BENCH_DIR (default: the build
// folder), the installation under ZYR_BENCH_INSTALL_DIR where set (a volume of its own). Figures
// are ratios against what was measured in the same run.
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "e2e/e2e_support.h"
#include "manifest_writer.h"
#include "object_encoder.h"
#include "platform/platform.h"
#include "support/nginx_server.h"
#include "support/scratch_volume.h"

namespace {

using namespace zyr;
namespace fs = std::filesystem;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The machine's busy and total processor ticks so far, from /proc/stat: how much of a phase's
// processor time went to anybody at all, so that a phase slowed by other work shows as such.
struct SMachineTicks {
  uint64_t nBusy = 0;
  uint64_t nTotal = 0;
};

SMachineTicks MachineTicks() {
  std::ifstream stat("/proc/stat");
  std::string sCpu;
  uint64_t arrTicks[8] = {};
  stat >> sCpu;
  SMachineTicks ticks;
  for (int i = 0; i < 8 && stat >> arrTicks[i]; ++i) ticks.nTotal += arrTicks[i];
  ticks.nBusy = ticks.nTotal - arrTicks[3] - arrTicks[4];  // less idle and I/O wait
  return ticks;
}

double BusyShare(const SMachineTicks& start) {
  const SMachineTicks now = MachineTicks();
  return now.nTotal > start.nTotal
             ? double(now.nBusy - start.nBusy) / double(now.nTotal - start.nTotal)
             : 0;
}

size_t Discard(char*, size_t nSize, size_t nCount, void* pBytes) {
  *static_cast<uint64_t*>(pBytes) += nSize * nCount;
  return nSize * nCount;
}

// Every URL fetched to nowhere over nConnections at once: what the loopback and nginx deliver.
uint64_t FetchToNowhere(const std::vector<std::string>& arrUrls, size_t nConnections) {
  CURLM* pMulti = curl_multi_init();
  uint64_t nBytes = 0;
  size_t nNext = 0, nRunning = 0;
  auto fnAdd = [&] {
    CURL* p = curl_easy_init();
    curl_easy_setopt(p, CURLOPT_URL, arrUrls[nNext++].c_str());
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(p, CURLOPT_WRITEDATA, &nBytes);
    curl_multi_add_handle(pMulti, p);
    ++nRunning;
  };
  while (nNext < arrUrls.size() && nRunning < nConnections) fnAdd();
  while (nRunning > 0) {
    int nStill = 0;
    curl_multi_perform(pMulti, &nStill);
    curl_multi_wait(pMulti, nullptr, 0, 100, nullptr);
    int nLeft = 0;
    while (CURLMsg* pMsg = curl_multi_info_read(pMulti, &nLeft)) {
      curl_multi_remove_handle(pMulti, pMsg->easy_handle);
      curl_easy_cleanup(pMsg->easy_handle);
      --nRunning;
      if (nNext < arrUrls.size()) fnAdd();
    }
  }
  curl_multi_cleanup(pMulti);
  return nBytes;
}

struct SRunFigures {
  double dSeconds = 0;
  uint64_t nWritten = 0;
  uint64_t nPeakGrowthKb = 0;
  double dUserSeconds = 0;    // processor time of the job, all threads
  double dSystemSeconds = 0;
  double dMachineBusy = 0;    // share of the machine's processors busy meanwhile, anybody's
  std::string sOutcome;
};

// Runs the job; with nKillAtPermille, kills it once that share of the bytes has arrived.
SRunFigures RunModule(const e2e::SJobRunOptions& options, unsigned nKillAtPermille = 0) {
  SRunFigures figures;
  e2e::CJobRun run;
  std::string sError, sLine;
  const SMachineTicks ticks = MachineTicks();
  const auto start = std::chrono::steady_clock::now();
  if (!run.Start(options, &sError)) {
    figures.sOutcome = "not started: " + sError;
    return figures;
  }
  while (run.ReadLine(&sLine, 600000)) {
    if (nKillAtPermille != 0 &&
        sLine.compare(0, 43, "installer@update-files-inside-p4k-progress ") == 0) {
      unsigned long long a, b, nDone, nTotal;
      if (sscanf(sLine.c_str() + 43, "%llu %llu %llu %llu", &a, &b, &nDone, &nTotal) == 4 &&
          nTotal != 0 && nDone * 1000 >= nTotal * nKillAtPermille) {
        run.Kill();
        figures.sOutcome = "killed";
        break;
      }
    }
    unsigned long long nRead, nWritten, nStartKb, nPeakKb, nUserUs, nSystemUs;
    if (sscanf(sLine.c_str(), "usage %llu %llu %llu %llu %llu %llu", &nRead, &nWritten,
               &nStartKb, &nPeakKb, &nUserUs, &nSystemUs) == 6) {
      figures.nWritten = nWritten;
      figures.nPeakGrowthKb = nPeakKb > nStartKb ? nPeakKb - nStartKb : 0;
      figures.dUserSeconds = nUserUs / 1e6;
      figures.dSystemSeconds = nSystemUs / 1e6;
    }
    if (sLine == "done" || sLine == "canceled" || sLine.compare(0, 7, "failed ") == 0) {
      figures.sOutcome = sLine;
      break;
    }
  }
  figures.dSeconds = Seconds(start);
  figures.dMachineBusy = BusyShare(ticks);
  return figures;
}

uint64_t FetchedBytes(const test::CNginxServer& server, size_t nFrom) {
  uint64_t n = 0;
  const auto log = server.AccessLog();
  for (size_t i = nFrom; i < log.size(); ++i)
    if (log[i].sPath.find("/objects/") != std::string::npos) n += log[i].nBodyBytes;
  return n;
}

}  // namespace

int main() {
  const uint64_t nMiB = getenv("ZYR_BENCH_INSTALL_MIB") ? strtoull(getenv("ZYR_BENCH_INSTALL_MIB"), nullptr, 10) : 1024;
  const fs::path work = fs::path(bench::BenchDirectory()) / "install_bench.tmp";
  fs::remove_all(work);
  fs::create_directories(work / "www");

  // A few thousand archive files of 64 KiB to 1 MiB, and many small ones; mostly incompressible.
  std::mt19937 random(42);
  std::vector<e2e::SBuildFile> files;
  uint64_t nBytes = 0;
  for (uint32_t i = 0; nBytes < nMiB * 3 / 4 * (1u << 20); ++i) {
    const size_t nSize = (64u << 10) + random() % (960u << 10);
    files.push_back({"Data/Large/" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".dds",
                     e2e::MakeContent(nSize, i)});
    nBytes += nSize;
  }
  for (uint32_t i = 0; nBytes < nMiB * (1u << 20); ++i) {
    const size_t nSize = 512 + random() % (24u << 10);
    files.push_back({"Data/Small/" + std::to_string(i % 500) + "/s" + std::to_string(i) + ".xml",
                     e2e::MakeContent(nSize, 1000000 + i, i % 3 == 0)});
    nBytes += nSize;
  }
  printf("build: %zu files, %.1f MiB of content\n", files.size(), nBytes / 1048576.0);
  auto start = std::chrono::steady_clock::now();
  e2e::WriteBuild((work / "www" / "b1").string(), files, publish::kMethodZstd);
  // About 5 % of the bytes change in the second build.
  std::vector<e2e::SBuildFile> changed = files;
  uint64_t nChangedBytes = 0;
  for (size_t i = 0; nChangedBytes < nBytes / 20; i += 7) {
    changed[i % changed.size()].sContent = e2e::MakeContent(changed[i % changed.size()].sContent.size(), 5000000 + i);
    nChangedBytes += changed[i % changed.size()].sContent.size();
  }
  e2e::WriteBuild((work / "www" / "b2").string(), changed, publish::kMethodZstd);
  printf("published both builds in %.1f s\n", Seconds(start));
  // Two builds are some 2 GiB of dirty pages. Their write-back would otherwise start within a
  // measured phase (about 30 s after they were written, the fresh install as it happens) and
  // hold back its writes and its durability barriers, while the network limit only reads them.
  start = std::chrono::steady_clock::now();
  sync();
  printf("written back in %.1f s\n", Seconds(start));

  test::CNginxServer server((work / "www").string());
  if (server.Status() != test::EServerStatus::kRunning) {
    fprintf(stderr, "nginx: %s\n", server.Error().c_str());
    return 1;
  }
  std::vector<std::string> arrUrls;
  uint64_t nStored = 0;
  for (const auto& entry : fs::directory_iterator(work / "www" / "b1" / "objects")) {
    arrUrls.push_back(server.Url() + "/b1/objects/" + entry.path().filename().string());
    nStored += entry.file_size();
  }
  printf("objects: %zu, %.1f MiB stored\n\n", arrUrls.size(), nStored / 1048576.0);

  curl_global_init(CURL_GLOBAL_ALL);
  SMachineTicks ticks = MachineTicks();
  const double dCpuBefore = ThreadCpuSeconds();
  start = std::chrono::steady_clock::now();
  const uint64_t nFetched = FetchToNowhere(arrUrls, 20);
  const double dNetwork = Seconds(start);
  const double dNetworkCpu = ThreadCpuSeconds() - dCpuBefore;
  const double dNetworkBusy = BusyShare(ticks);
  const double dNetworkRate = nFetched / dNetwork;
  printf("%-34s %7.2f s  %8.1f MiB/s  (1.00)\n", "network limit (20 conn. to nowhere)", dNetwork,
         dNetworkRate / 1048576);
  printf("    client cpu %.2f s = %.2f s per GiB, machine busy %.0f %%\n", dNetworkCpu,
         dNetworkCpu / (nFetched / 1073741824.0), 100 * dNetworkBusy);

  const std::string sAria = test::FindOnPath("aria2c");
  if (!sAria.empty()) {
    const fs::path list = work / "urls.txt";
    FILE* pList = fopen(list.c_str(), "w");
    for (const std::string& s : arrUrls) fprintf(pList, "%s\n", s.c_str());
    fclose(pList);
    fs::create_directories(work / "aria");
    start = std::chrono::steady_clock::now();
    const int nExit = test::RunCommand(sAria + " -q -j20 --file-allocation=none -d '" +
                                       (work / "aria").string() + "' -i '" + list.string() + "'");
    const double d = Seconds(start);
    printf("%-34s %7.2f s  %8.1f MiB/s  (%.2f)%s\n", "aria2c -j20 to disk", d,
           nStored / d / 1048576, nStored / d / dNetworkRate, nExit == 0 ? "" : "  FAILED");
    fs::remove_all(work / "aria");
  } else {
    printf("%-34s (aria2c not installed: apt-get install aria2)\n", "aria2c -j20 to disk");
  }

  e2e::SJobRunOptions options;
  options.sInstallation = (getenv("ZYR_BENCH_INSTALL_DIR") ? fs::path(getenv("ZYR_BENCH_INSTALL_DIR"))
                                                          : work) / "game";
  options.sManifestUrl = server.Url() + "/b1/manifest.bin";
  options.sStoreUrl = server.Url() + "/b1/objects";
  fs::remove_all(options.sInstallation);
  fs::create_directories(options.sInstallation);
  const std::string sArchive = options.sInstallation + "/Data.p4k";

  size_t nLogged = server.AccessLog().size();
  SRunFigures fresh = RunModule(options);
  const uint64_t nArchiveSize = fs::file_size(sArchive);
  printf("%-34s %7.2f s  %8.1f MiB/s  (%.2f)  %s\n", "fresh install (module)", fresh.dSeconds,
         nStored / fresh.dSeconds / 1048576, nStored / fresh.dSeconds / dNetworkRate,
         fresh.sOutcome.c_str());
  printf("    fetched %.1f MiB, written %.1f MiB = %.3f x the archive (%.1f MiB), "
         "memory growth %.1f MiB\n",
         FetchedBytes(server, nLogged) / 1048576.0, fresh.nWritten / 1048576.0,
         double(fresh.nWritten) / nArchiveSize, nArchiveSize / 1048576.0,
         fresh.nPeakGrowthKb / 1024.0);
  printf("    cpu user %.2f s + system %.2f s = %.2f s per GiB, machine busy %.0f %%\n",
         fresh.dUserSeconds, fresh.dSystemSeconds,
         (fresh.dUserSeconds + fresh.dSystemSeconds) / (nStored / 1073741824.0),
         100 * fresh.dMachineBusy);
  const std::string sCheck = e2e::CheckInstalledArchive(sArchive, files, publish::kMethodZstd);
  printf("    check: %s\n", sCheck.empty() ? "every entry verifies" : sCheck.c_str());

  options.sManifestUrl = server.Url() + "/b2/manifest.bin";
  options.sStoreUrl = server.Url() + "/b2/objects";
  nLogged = server.AccessLog().size();
  SRunFigures patch = RunModule(options);
  const uint64_t nPatchFetched = FetchedBytes(server, nLogged);
  printf("%-34s %7.2f s  fetched %.1f MiB (%.1f %% of the build), written %.1f MiB  %s\n",
         "patch, ~5 % changed (module)", patch.dSeconds, nPatchFetched / 1048576.0,
         100.0 * nPatchFetched / nStored, patch.nWritten / 1048576.0, patch.sOutcome.c_str());

  fs::remove_all(options.sInstallation);
  fs::create_directories(options.sInstallation);
  options.sManifestUrl = server.Url() + "/b1/manifest.bin";
  options.sStoreUrl = server.Url() + "/b1/objects";
  nLogged = server.AccessLog().size();
  SRunFigures first = RunModule(options, 500);
  SRunFigures resumed = RunModule(options);
  const uint64_t nResumeFetched = FetchedBytes(server, nLogged);
  printf("%-34s %7.2f s  fetched %.1f MiB = %.3f x the build  %s\n",
         "install killed at 50 % + resumed", first.dSeconds + resumed.dSeconds,
         nResumeFetched / 1048576.0, double(nResumeFetched) / nStored, resumed.sOutcome.c_str());

  curl_global_cleanup();
  server.Stop();
  fs::remove_all(work);
  return 0;
}
