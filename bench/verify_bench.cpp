// The deep verify against the plain loop it has to keep up with: every object, already in memory,
// decompressed whole into a buffer and hashed with SHA-256, on all processors. The verify does
// more (reads the archive, CRC-32 besides SHA-256, local records), so the figure that counts is
// its throughput as a share of the loop's. Measured on an archive on the bench folder (a real
// disk, read around the cache) and, where there is one, on /dev/shm (memory), per method.
//
// Size: ZYR_BENCH_VERIFY_MIB of content per method (default 256): a few large files (4 to 16 MiB),
// many medium (64 KiB to 1 MiB) and small ones (1 to 17 KiB), half text-like, half incompressible. Files go under ZYR_BENCH_DIR (default:
// the build folder). Each figure is the best of five runs, taken in turns.
#include <sys/resource.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CZyrPakFile/CZyrPakFile_verify.h"
#include "bench_support.h"
#include "object_encoder.h"
#include "platform/platform.h"
#include "support/p4k_content_archive.h"
#include "support/quiet_listener.h"

namespace {

using namespace zyr;
namespace fs = std::filesystem;
using bench::Keep;
using bench::STimes;
using bench::Timed;

constexpr int kRounds = 5;

std::string Content(size_t nBytes, std::mt19937_64& random, bool bText) {
  std::string s(nBytes, '\0');
  if (bText) {
    static const char* const kWords[] = {"texture ", "mesh ", "vertex ", "shader ", "0.25 ",
                                         "1024 ", "material\n", "normal ", "uv ", "bone "};
    size_t i = 0;
    while (i < nBytes) {
      const char* pszWord = kWords[random() % 10];
      for (const char* p = pszWord; *p != '\0' && i < nBytes; ++p) s[i++] = *p;
    }
  } else {
    for (size_t i = 0; i + 8 <= nBytes; i += 8) {
      const uint64_t n = random();
      memcpy(&s[i], &n, 8);
    }
  }
  return s;
}

// Sizes as a game build has them: most bytes in large files, most files small.
std::vector<test::SContentFile> MakeFiles(uint64_t nBytes, uint16_t nMethod) {
  std::mt19937_64 random(nMethod);
  std::vector<test::SContentFile> files;
  uint64_t nMade = 0;
  for (size_t i = 0; nMade < nBytes; ++i) {
    const size_t nKind = random() % 20;
    const size_t nSize = nKind == 0 ? (4u << 20) + random() % (12u << 20)
                         : nKind < 9 ? (64u << 10) + random() % (1u << 20)
                                     : 1024 + random() % (16u << 10);
    const size_t nTake = static_cast<size_t>(std::min<uint64_t>(nSize, nBytes - nMade));
    files.push_back({"Data/Bench/" + std::to_string(nKind) + "/f" + std::to_string(i) + ".bin",
                     Content(nTake, random, random() % 2 == 0), nMethod});
    nMade += nTake;
  }
  return files;
}

// The plain loop: every object decompressed whole into a buffer allocated once (and touched once
// before the clock starts), then hashed, on nThreads threads.
void PlainLoop(const std::vector<std::vector<uint8_t>>& arrStored,
               const std::vector<test::SContentFile>& files, uint32_t nThreads,
               std::vector<std::vector<uint8_t>>& arrBuffers) {
  std::atomic<size_t> nNext{0};
  std::atomic<uint64_t> nBad{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < nThreads; ++t) {
    threads.emplace_back([&, t] {
      ZSTD_DCtx* pZstd = ZSTD_createDCtx();
      z_stream inflater{};
      inflateInit2(&inflater, -15);
      std::vector<uint8_t>& arrOut = arrBuffers[t];
      uint8_t arrDigest[platform::kSha256DigestSize];
      for (size_t i; (i = nNext.fetch_add(1)) < files.size();) {
        const size_t nSize = files[i].sContent.size();
        const std::vector<uint8_t>& stored = arrStored[i];
        if (files[i].nMethod == publish::kMethodZstd) {
          if (ZSTD_decompressDCtx(pZstd, arrOut.data(), nSize, stored.data(), stored.size()) != nSize)
            ++nBad;
        } else {
          inflateReset(&inflater);
          inflater.next_in = const_cast<Bytef*>(stored.data());
          inflater.avail_in = static_cast<uInt>(stored.size());
          inflater.next_out = arrOut.data();
          inflater.avail_out = static_cast<uInt>(nSize);
          if (inflate(&inflater, Z_FINISH) != Z_STREAM_END) ++nBad;
        }
        platform::Sha256(arrOut.data(), nSize, arrDigest);
      }
      inflateEnd(&inflater);
      ZSTD_freeDCtx(pZstd);
    });
  }
  for (std::thread& t : threads) t.join();
  if (nBad != 0) fprintf(stderr, "plain loop: %llu objects did not decode\n", (unsigned long long)nBad.load());
}

SVerifyReport Verify(const std::string& sDirectory, EVerifyDepth eDepth) {
  test::CQuietListener listener;
  SVerifiedInstallation verified;
  SVerifyTuning tuning;
  // ZYR_BENCH_VERIFY_WORKERS: another number of workers than the verify's own choice.
  if (const char* psz = getenv("ZYR_BENCH_VERIFY_WORKERS")) tuning.nWorkers = atoi(psz);
  VerifyInstallation(verified, "Data.p4k", sDirectory + "/", eDepth, listener, tuning);
  return verified.report;
}

// Direct reads of the whole file, 4 MiB at a time: what the disk gives one reader.
double DirectReadSeconds(const std::string& sPath) {
  platform::CFile file;
  uint64_t nSize = 0;
  if (!file.Open(sPath.c_str(), platform::EFileAccess::kRead,
                 platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered) ||
      !file.QuerySize(nSize))
    return 0;
  constexpr size_t kRead = 4u << 20;
  void* pBuffer = aligned_alloc(4096, kRead);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t n = 0; n < nSize; n += kRead)
    file.ReadAt(pBuffer, std::min<uint64_t>(kRead, nSize - n), n);
  free(pBuffer);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Throughput against the loop's, in wall time on all processors and per second of processor time
// (the second says what the first would be on a machine the run has to itself).
void Row(const char* pszName, const STimes& times, uint64_t nBytes, const STimes& baseline) {
  const double dMiBs = nBytes / 1048576.0 / times.dWall;
  printf("  %-34s %7.3f s %8.1f MiB/s  cpu %5.2f s  %.2f of the loop, %.2f per cpu second\n",
         pszName, times.dWall, dMiBs, times.dCpu, baseline.dWall / times.dWall,
         baseline.dCpu / times.dCpu);
}

}  // namespace

int main() {
  const uint64_t nMiB = getenv("ZYR_BENCH_VERIFY_MIB") ? strtoull(getenv("ZYR_BENCH_VERIFY_MIB"), nullptr, 10) : 256;
  const uint32_t nProcessors = platform::ProcessorCount();
  printf("deep verify against decompress + SHA-256 in memory, %u processors, %llu MiB of content "
         "per method\n", nProcessors, (unsigned long long)nMiB);
  const std::string sDisk = bench::BenchDirectory() + "/verify-bench";
  const bool bShm = fs::is_directory("/dev/shm");
  const std::string sShm = "/dev/shm/zyr-verify-bench-" + std::to_string(getpid());

  for (const uint16_t nMethod : {publish::kMethodDeflate, publish::kMethodZstd}) {
    const std::vector<test::SContentFile> files = MakeFiles(nMiB << 20, nMethod);
    uint64_t nContent = 0;
    for (const auto& f : files) nContent += f.sContent.size();
    fs::remove_all(sDisk);
    fs::create_directories(sDisk);
    test::SContentArchive archive;
    if (!test::WriteContentArchive(sDisk + "/Data.p4k", files, archive)) {
      fprintf(stderr, "cannot write %s/Data.p4k\n", sDisk.c_str());
      return 1;
    }
    uint64_t nStored = 0;
    for (const auto& s : archive.arrStored) nStored += s.size();
    printf("\n%s: %zu files, %.1f MiB of content, %.1f MiB stored\n",
           nMethod == publish::kMethodZstd ? "zstd" : "deflate", files.size(), nContent / 1048576.0,
           nStored / 1048576.0);

    size_t nLargest = 1;
    for (const auto& f : files) nLargest = std::max(nLargest, f.sContent.size());
    std::vector<std::vector<uint8_t>> arrBuffers(nProcessors, std::vector<uint8_t>(nLargest, 1));
    if (bShm) {
      fs::create_directories(sShm);
      fs::copy_file(sDisk + "/Data.p4k", sShm + "/Data.p4k", fs::copy_options::overwrite_existing);
    }

    // Taken in turns, so that what else the machine runs meanwhile weighs on all three alike.
    STimes loop, disk, memory;
    bool bClean = true;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
      Keep(loop, Timed([&] { PlainLoop(archive.arrStored, files, nProcessors, arrBuffers); }));
      Keep(disk, Timed([&] { bClean &= Verify(sDisk, EVerifyDepth::kDeep).IsClean(); }));
      if (bShm) Keep(memory, Timed([&] { bClean &= Verify(sShm, EVerifyDepth::kDeep).IsClean(); }));
    }
    Row("plain loop in memory", loop, nContent, loop);
    Row("deep verify, archive on disk", disk, nContent, loop);
    if (bShm) Row("deep verify, archive in /dev/shm", memory, nContent, loop);
    if (!bClean) printf("    NOT CLEAN\n");
    const double dRead = DirectReadSeconds(sDisk + "/Data.p4k");
    if (dRead > 0)
      printf("    the disk, one direct reader: %.1f MiB/s of stored bytes; the verify on it read "
             "%.1f MiB/s\n", nStored / 1048576.0 / dRead, nStored / 1048576.0 / disk.dWall);
    STimes quick;
    for (int nRound = 0; nRound < kRounds; ++nRound)
      Keep(quick, Timed([&] { Verify(sDisk, EVerifyDepth::kQuick); }));
    printf("  %-34s %7.3f s  (%zu entries)\n", "quick verify, archive on disk", quick.dWall,
           files.size());
    if (bShm) fs::remove_all(sShm);
    fs::remove_all(sDisk);
  }
  return 0;
}
