// Installing the loose files of a build served by nginx on 127.0.0.1, fresh, by the job in a
// process of its own, against decoding the same objects in memory with SHA-256 (the most the
// write pipeline can do per core). About ZYR_BENCH_LOOSE_MIB MiB of loose files (default 1024): a
// few large ones, a few hundred of medium size and thousands of small ones, partly noise and
// partly text-like; published with deflate and with zstd. Each method is measured
// ZYR_BENCH_RUNS times (default 3) and the medians are reported. Then one zstd file of 128 MiB
// and one of 2 GiB, each installed alone: the job's peak memory must not grow with the file
// (ZYR_BENCH_LARGE=0 leaves them out).
//
// Files go under ZYR_BENCH_DIR (default: the build folder). Run by hand.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "e2e/e2e_support.h"
#include "loose_support.h"
#include "manifest_writer.h"
#include "object_encoder.h"
#include "platform/platform.h"
#include "publish.h"
#include "support/nginx_server.h"

namespace {

using namespace zyr;
namespace fs = std::filesystem;

double WallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ThreadCpuNow() {
  timespec time;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
  return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

uint64_t EnvOr(const char* pszName, uint64_t nDefault) {
  const char* psz = getenv(pszName);
  return psz != nullptr && *psz != '\0' ? strtoull(psz, nullptr, 10) : nDefault;
}

double Median(std::vector<double> arr) {
  if (arr.empty()) return 0;
  std::sort(arr.begin(), arr.end());
  const size_t n = arr.size();
  return n % 2 == 1 ? arr[n / 2] : (arr[n / 2 - 1] + arr[n / 2]) / 2;
}

std::string MixedContent(size_t nSize, uint64_t nSeed) {
  std::string s(nSize, '\0');
  bench::FillMixed(reinterpret_cast<uint8_t*>(&s[0]), nSize, nSeed);
  return s;
}

// Loose files of about nBytes: half in four large files (two of noise, as media that is
// compressed already, two mixed), a third in files of 256 KiB to 4 MiB, the rest in files of
// 512 bytes to 32 KiB; beside them one small archive file, so that the whole job runs.
std::vector<e2e::SBuildFile> LooseBuild(uint64_t nBytes) {
  std::vector<e2e::SBuildFile> files;
  files.push_back({"Data/Objects/placeholder.cgf", e2e::MakeContent(65536, 1)});
  uint32_t nSeed = 100;
  uint64_t nDone = 0;
  for (int i = 0; i < 4; ++i, ++nSeed) {
    const size_t nSize = static_cast<size_t>(nBytes / 8) + 4099 * i;
    files.push_back({"Bin64/Packs/pack" + std::to_string(i) + ".pak",
                     i < 2 ? e2e::MakeContent(nSize, nSeed) : MixedContent(nSize, nSeed), true});
    nDone += nSize;
  }
  uint64_t nRandom = 0x2545F4914F6CDD1Dull;
  auto next = [&nRandom] {
    nRandom ^= nRandom << 13;
    nRandom ^= nRandom >> 7;
    nRandom ^= nRandom << 17;
    return nRandom;
  };
  for (uint32_t i = 0; nDone < nBytes / 6 * 5; ++i, ++nSeed) {
    const size_t nSize = (256u << 10) + next() % (3840u << 10);
    files.push_back({"Bin64/Modules/" + std::to_string(i % 20) + "/m" + std::to_string(i) + ".dll",
                     i % 3 == 0 ? e2e::MakeContent(nSize, nSeed) : MixedContent(nSize, nSeed),
                     true});
    nDone += nSize;
  }
  for (uint32_t i = 0; nDone < nBytes; ++i, ++nSeed) {
    const size_t nSize = 512 + next() % (32u << 10);
    files.push_back({"Config/" + std::to_string(i % 200) + "/c" + std::to_string(i) + ".xml",
                     i % 4 == 0 ? e2e::MakeContent(nSize, nSeed) : MixedContent(nSize, nSeed),
                     true});
    nDone += nSize;
  }
  return files;
}

struct SInstall {
  double dWall = 0;
  double dCpu = 0;  // user + system of the job's process
  double dUser = 0;
  double dSystem = 0;
  uint64_t nWritten = 0;
  uint64_t nStartKb = 0;
  uint64_t nPeakKb = 0;
  std::string sOutcome;
};

// A fresh installation of the build under sBuildUrl.
SInstall Install(const std::string& sInstallation, const std::string& sBuildUrl) {
  fs::remove_all(sInstallation);
  fs::create_directories(sInstallation);
  e2e::SJobRunOptions options;
  options.sInstallation = sInstallation;
  options.sManifestUrl = sBuildUrl + "/manifest.bin";
  options.sStoreUrl = sBuildUrl + "/objects";
  SInstall figures;
  e2e::CJobRun run;
  std::string sLine;
  const double dStart = WallNow();
  if (!run.Start(options, &figures.sOutcome)) return figures;
  while (run.ReadLine(&sLine, 1800000)) {
    unsigned long long nRead, nWritten, nStartKb, nPeakKb, nUserUs, nSystemUs;
    if (sscanf(sLine.c_str(), "usage %llu %llu %llu %llu %llu %llu", &nRead, &nWritten, &nStartKb,
               &nPeakKb, &nUserUs, &nSystemUs) == 6) {
      figures.nWritten = nWritten;
      figures.nStartKb = nStartKb;
      figures.nPeakKb = nPeakKb;
      figures.dUser = nUserUs / 1e6;
      figures.dSystem = nSystemUs / 1e6;
      figures.dCpu = figures.dUser + figures.dSystem;
    }
    if (sLine == "done" || sLine == "canceled" || sLine.compare(0, 7, "failed ") == 0) {
      figures.sOutcome = sLine;
      break;
    }
  }
  figures.dWall = WallNow() - dStart;
  run.Finish(10000);
  return figures;
}

struct SLoop {
  double dWall = 0;
  double dCpu = 0;
  bool bOk = true;
};

// The yardstick: every object of the build read from the store folder (not counted), then
// decoded in memory with SHA-256 (counted); every digest must match its file.
SLoop DecodeLoop(const std::string& sBuildDir, const std::vector<e2e::SBuildFile>& files,
                 const std::vector<std::string>& arrObjectNames, uint16_t nMethod) {
  SLoop loop;
  bench::CInMemoryDecoder decoder;
  std::string sObject;
  uint8_t arrDigest[platform::kSha256DigestSize];
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].bLoose || files[i].sContent.empty()) continue;
    if (!test::ReadWholeFile(sBuildDir + "/" + publish::kObjectFolderName + "/" + arrObjectNames[i],
                             &sObject)) {
      loop.bOk = false;
      continue;
    }
    const double dWall = WallNow(), dCpu = ThreadCpuNow();
    const bool bDecoded = decoder.Decode(reinterpret_cast<const uint8_t*>(sObject.data()),
                                         sObject.size(), nMethod, arrDigest);
    loop.dCpu += ThreadCpuNow() - dCpu;
    loop.dWall += WallNow() - dWall;
    loop.bOk = loop.bOk && bDecoded && arrObjectNames[i] == publish::ToUpperHex(arrDigest, sizeof arrDigest);
  }
  return loop;
}

// A large installed file checked without the module: its size, and its SHA-256 read in pieces.
bool FileMatches(const std::string& sPath, uint64_t nSize, const std::string& sDigestHex) {
  std::error_code error;
  if (fs::file_size(sPath, error) != nSize || error) return false;
  FILE* pFile = fopen(sPath.c_str(), "rb");
  if (pFile == nullptr) return false;
  std::vector<uint8_t> arrPiece(8u << 20);
  platform::CSha256 hash;
  size_t n;
  while ((n = fread(arrPiece.data(), 1, arrPiece.size(), pFile)) > 0) hash.Update(arrPiece.data(), n);
  fclose(pFile);
  uint8_t arrDigest[platform::kSha256DigestSize];
  hash.Final(arrDigest);
  return publish::ToUpperHex(arrDigest, sizeof arrDigest) == sDigestHex;
}

// One highly compressible zstd file of nMiB (a repeated stretch of noise), alone with the archive
// placeholder, installed fresh: its peak memory.
void LargeFileCase(const fs::path& work, const test::CNginxServer& server, uint64_t nMiB) {
  const std::string sName = "large" + std::to_string(nMiB);
  std::vector<e2e::SBuildFile> files;
  files.push_back({"Data/Objects/placeholder.cgf", e2e::MakeContent(65536, 1)});
  std::string sContent(nMiB << 20, '\0');
  const std::string sPattern = e2e::MakeContent(1000, 7);
  for (size_t i = 0; i < sContent.size(); i += sPattern.size())
    sContent.replace(i, std::min(sPattern.size(), sContent.size() - i), sPattern, 0,
                     std::min(sPattern.size(), sContent.size() - i));
  uint8_t arrDigest[platform::kSha256DigestSize];
  platform::Sha256(sContent.data(), sContent.size(), arrDigest);
  const std::string sDigest = publish::ToUpperHex(arrDigest, sizeof arrDigest);
  files.push_back({"Bin64/Packs/huge.pak", std::move(sContent), true});
  e2e::WriteBuild((work / "www" / sName).string(), files, publish::kMethodZstd);
  files.back().sContent = std::string();  // the check below reads the file in pieces

  const std::string sInstallation = (work / "game").string();
  const SInstall install = Install(sInstallation, server.Url() + "/" + sName);
  const bool bOk = install.sOutcome == "done" &&
                   FileMatches(sInstallation + "/Bin64/Packs/huge.pak", nMiB << 20, sDigest);
  printf("  %5llu MiB  %7.2f s  cpu %6.2f s  peak %6.1f MiB (+%5.1f MiB from the start)  %s\n",
         static_cast<unsigned long long>(nMiB), install.dWall, install.dCpu,
         install.nPeakKb / 1024.0,
         (install.nPeakKb > install.nStartKb ? install.nPeakKb - install.nStartKb : 0) / 1024.0,
         bOk ? "verified" : ("FAILED: " + install.sOutcome).c_str());
  fs::remove_all(sInstallation);
  fs::remove_all(work / "www" / sName);
}

}  // namespace

int main() {
  const uint64_t nMiB = EnvOr("ZYR_BENCH_LOOSE_MIB", 1024);
  const size_t nRuns = std::max<uint64_t>(1, EnvOr("ZYR_BENCH_RUNS", 3));
  const fs::path work = fs::path(bench::BenchDirectory()) / "loose_install_bench.tmp";
  fs::remove_all(work);
  fs::create_directories(work / "www");

  const std::vector<e2e::SBuildFile> files = LooseBuild(nMiB << 20);
  uint64_t nLooseBytes = 0;
  size_t nLooseFiles = 0;
  std::vector<std::string> arrObjectNames;
  for (const e2e::SBuildFile& file : files) {
    uint8_t arrDigest[platform::kSha256DigestSize];
    platform::Sha256(file.sContent.data(), file.sContent.size(), arrDigest);
    arrObjectNames.push_back(publish::ToUpperHex(arrDigest, sizeof arrDigest));
    if (!file.bLoose) continue;
    nLooseBytes += file.sContent.size();
    ++nLooseFiles;
  }
  const double dLooseMiB = nLooseBytes / 1048576.0;
  printf("loose files: %zu, %.1f MiB; %zu run(s) per method, medians\n", nLooseFiles, dLooseMiB,
         nRuns);

  const struct {
    uint16_t nMethod;
    const char* pszName;
  } kMethods[] = {{publish::kMethodDeflate, "deflate"}, {publish::kMethodZstd, "zstd"}};
  for (const auto& method : kMethods) {
    const double dStart = WallNow();
    e2e::WriteBuild((work / "www" / method.pszName).string(), files, method.nMethod);
    uint64_t nStored = 0;
    for (const auto& entry : fs::directory_iterator(work / "www" / method.pszName / "objects"))
      nStored += entry.file_size();
    printf("published %-7s in %5.1f s: %.1f MiB stored (%.2f:1)\n", method.pszName,
           WallNow() - dStart, nStored / 1048576.0, double(nLooseBytes) / nStored);
  }
  test::CNginxServer server((work / "www").string());
  if (server.Status() != test::EServerStatus::kRunning) {
    fprintf(stderr, "nginx: %s\n", server.Error().c_str());
    return 1;
  }
  fflush(stdout);

  const std::string sInstallation = (work / "game").string();
  printf("\n%-8s %-22s %8s %8s %8s %8s %9s %10s %10s %9s\n", "method", "run", "wall s", "user s",
         "sys s", "cpu s", "MiB/s", "MiB/cpu-s", "written", "peak MiB");
  for (const auto& method : kMethods) {
    std::vector<double> arrLoopWall, arrLoopCpu, arrWall, arrUser, arrSystem, arrCpu, arrWritten,
        arrPeak, arrRatio;
    bool bLoopOk = true;
    std::string sFailure;
    for (size_t nRun = 0; nRun < nRuns; ++nRun) {
      const SLoop loop = DecodeLoop((work / "www" / method.pszName).string(), files,
                                    arrObjectNames, method.nMethod);
      bLoopOk = bLoopOk && loop.bOk;
      arrLoopWall.push_back(loop.dWall);
      arrLoopCpu.push_back(loop.dCpu);
      const SInstall install = Install(sInstallation, server.Url() + "/" + method.pszName);
      if (install.sOutcome != "done" && sFailure.empty()) sFailure = install.sOutcome;
      if (nRun == 0 && install.sOutcome == "done") {
        const std::string sCheck = e2e::CheckInstalledLooseFiles(sInstallation, files);
        if (!sCheck.empty() && sFailure.empty()) sFailure = "check: " + sCheck;
      }
      arrWall.push_back(install.dWall);
      arrUser.push_back(install.dUser);
      arrSystem.push_back(install.dSystem);
      arrCpu.push_back(install.dCpu);
      arrWritten.push_back(install.nWritten / 1048576.0);
      arrPeak.push_back(install.nPeakKb / 1024.0);
      arrRatio.push_back(install.dCpu > 0 ? loop.dCpu / install.dCpu : 0);
    }
    const double dLoopWall = Median(arrLoopWall), dLoopCpu = Median(arrLoopCpu);
    const double dWall = Median(arrWall), dCpu = Median(arrCpu);
    printf("%-8s %-22s %8.2f %8s %8s %8.2f %9.0f %10.0f %10s %9s  %s\n", method.pszName,
           "memory + SHA-256", dLoopWall, "", "", dLoopCpu, dLooseMiB / dLoopWall,
           dLooseMiB / dLoopCpu, "", "", bLoopOk ? "digests match" : "DIGEST WRONG");
    printf("%-8s %-22s %8.2f %8.2f %8.2f %8.2f %9.0f %10.0f %8.0f M %9.1f  %s\n", method.pszName,
           "install (job process)", dWall, Median(arrUser), Median(arrSystem), dCpu,
           dLooseMiB / dWall, dLooseMiB / dCpu, Median(arrWritten), Median(arrPeak),
           sFailure.empty() ? "installed, verified" : sFailure.c_str());
    printf("%-8s throughput per core, install / memory: %.2f (median of runs; each run:",
           method.pszName, Median(arrRatio));
    for (double d : arrRatio) printf(" %.2f", d);
    printf("); cores used by the install: %.2f\n", dCpu / dWall);
    fflush(stdout);
  }
  fs::remove_all(sInstallation);

  if (EnvOr("ZYR_BENCH_LARGE", 1) != 0) {
    printf("\none highly compressible zstd file installed alone, peak memory of the job:\n");
    for (uint64_t nLargeMiB : {uint64_t(128), uint64_t(2048)}) {
      LargeFileCase(work, server, nLargeMiB);
      fflush(stdout);
    }
  }
  server.Stop();
  fs::remove_all(work);
  return 0;
}
