// Loose files from compressed bytes to verified files on disk: about 256 MiB of mixed data,
// compressed with deflate and with zstd, decoded (a) in memory with SHA-256 as the yardstick
// and (b) through the write pipeline into a real file (network-sized pieces in, 2 MiB blocks
// written unbuffered and asynchronously, cut, synced and dated). Reports MiB/s, CPU seconds and
// the throughput per core of (b) against (a); then the peak memory of the pipeline for a small
// and a large (1 GiB and more) highly compressible zstd file, which should not differ.
//
// Files go to $ZYR_BENCH_DIR, else beside the program. Run by hand: build/bench/loose_decode_bench
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "SingleFileIOBlockManager/SingleFileIOBlockManager.h"
#include "bench_support.h"
#include "loose_support.h"
#include "platform/platform.h"

namespace zyr {
namespace {

constexpr uint64_t kSectorSize = 4096;
constexpr uint64_t kBlockSize = 2u << 20;
constexpr size_t kNetworkPiece = 16u << 10;  // what one libcurl write callback typically brings
constexpr size_t kMixedSize = 256u << 20;
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kZstd = 100;

double CpuSeconds() {
  timespec time;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
  return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "VmHWM" (peak) or "VmRSS" of this process, in MiB.
double StatusMiB(const char* pszField) {
  FILE* pFile = fopen("/proc/self/status", "r");
  char szLine[256];
  double dMiB = 0;
  while (pFile != nullptr && fgets(szLine, sizeof szLine, pFile) != nullptr) {
    if (strncmp(szLine, pszField, strlen(pszField)) == 0)
      dMiB = strtod(szLine + strlen(pszField) + 1, nullptr) / 1024.0;
  }
  if (pFile != nullptr) fclose(pFile);
  return dMiB;
}

std::vector<uint8_t> MixedData(size_t nSize) {
  std::vector<uint8_t> arrData(nSize);
  bench::FillMixed(arrData.data(), nSize);
  return arrData;
}

std::vector<uint8_t> DeflateRaw(const std::vector<uint8_t>& arrData) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> arrOut(deflateBound(&stream, arrData.size()));
  stream.next_in = const_cast<Bytef*>(arrData.data());
  stream.avail_in = static_cast<uInt>(arrData.size());
  stream.next_out = arrOut.data();
  stream.avail_out = static_cast<uInt>(arrOut.size());
  deflate(&stream, Z_FINISH);
  arrOut.resize(stream.total_out);
  deflateEnd(&stream);
  return arrOut;
}

std::vector<uint8_t> Zstd(const std::vector<uint8_t>& arrData) {
  std::vector<uint8_t> arrOut(ZSTD_compressBound(arrData.size()));
  arrOut.resize(ZSTD_compress(arrOut.data(), arrOut.size(), arrData.data(), arrData.size(), 3));
  return arrOut;
}

// (a): decode into one 2 MiB buffer over and over and hash it; the bytes go nowhere else.
void DecodeInMemory(const std::vector<uint8_t>& arrCompressed, uint16_t nMethod,
                    uint8_t arrDigest[platform::kSha256DigestSize]) {
  bench::CInMemoryDecoder decoder;
  decoder.Decode(arrCompressed.data(), arrCompressed.size(), nMethod, arrDigest);
}

void OnWritten(void* pContext, SLooseTransfer&) { ++*static_cast<int*>(pContext); }

// (b): the pipeline into a real file. False when the file did not come out verified and written.
bool DecodeToDisk(const std::vector<uint8_t>& arrCompressed, const SFileHashListItem& item,
                  const std::string& sPath) {
  int nWritten = 0;
  // Before the transfer, which may remove its partial file through it as it goes.
  const size_t nName = sPath.find_last_of('/') + 1;
  CLooseFileTree tree(sPath.substr(0, nName));
  SingleFileIOBlockManager writer(kBlockSize, kSectorSize, 4, &OnWritten, &nWritten);
  STransferStats stats;
  CLooseTransferRef pTransfer(new SLooseTransfer);
  pTransfer->pRecord = &item;
  pTransfer->nCompressedSize = arrCompressed.size();
  pTransfer->nFileSizeUncompressed = item.record.uncompressed_size;
  pTransfer->compression_method = item.record.compression_method;
  pTransfer->pTree = &tree;
  pTransfer->sName = sPath.substr(nName);
  pTransfer->sPath = sPath;
  try {
    for (size_t nPos = 0; nPos < arrCompressed.size(); nPos += kNetworkPiece)
      FeedLooseTransfer(writer, stats, *pTransfer, arrCompressed.data() + nPos,
                        std::min(kNetworkPiece, arrCompressed.size() - nPos));
    FinishLooseTransfer(writer, stats, *pTransfer);
    writer.WaitForAllWrites();
  } catch (const SErrorEvent& error) {
    fprintf(stderr, "pipeline failed: %s\n", error.szMessage);
    return false;
  }
  return nWritten == 1;
}

SFileHashListItem MakeRecord(uint64_t nSize, uint16_t nMethod, const uint8_t* pDigest) {
  SFileHashListItem item{};
  item.record.uncompressed_size = nSize;
  item.record.compression_method = nMethod;
  item.record.last_mod_file_date = ((2024 - 1980) << 9) | (1 << 5) | 1;
  memcpy(item.record.sha256, pDigest, platform::kSha256DigestSize);
  return item;
}

// A zstd frame of nSize highly compressible bytes (a repeated 1000-byte stretch of noise) with
// its size declared, made without holding the bytes; its digest into arrDigest.
std::vector<uint8_t> LargeZstdFile(uint64_t nSize, uint8_t arrDigest[platform::kSha256DigestSize]) {
  std::vector<uint8_t> arrPattern(1000);
  uint32_t nState = 7;
  for (uint8_t& n : arrPattern) n = static_cast<uint8_t>((nState = nState * 1664525u + 1013904223u) >> 24);
  std::vector<uint8_t> arrPiece(kBlockSize);
  ZSTD_CCtx* pContext = ZSTD_createCCtx();
  ZSTD_CCtx_setPledgedSrcSize(pContext, nSize);
  std::vector<uint8_t> arrOut;
  std::vector<uint8_t> arrOutPiece(ZSTD_CStreamOutSize());
  platform::CSha256 hash;
  for (uint64_t nDone = 0; nDone < nSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockSize, nSize - nDone));
    for (size_t i = 0; i < n; ++i) arrPiece[i] = arrPattern[(nDone + i) % arrPattern.size()];
    hash.Update(arrPiece.data(), n);
    nDone += n;
    ZSTD_inBuffer input = {arrPiece.data(), n, 0};
    const ZSTD_EndDirective eMode = nDone == nSize ? ZSTD_e_end : ZSTD_e_continue;
    size_t nLeft;
    do {
      ZSTD_outBuffer output = {arrOutPiece.data(), arrOutPiece.size(), 0};
      nLeft = ZSTD_compressStream2(pContext, &output, &input, eMode);
      arrOut.insert(arrOut.end(), arrOutPiece.data(), arrOutPiece.data() + output.pos);
    } while (eMode == ZSTD_e_end ? nLeft != 0 : input.pos < input.size);
  }
  ZSTD_freeCCtx(pContext);
  hash.Final(arrDigest);
  return arrOut;
}

struct SRun {
  double dWall;
  double dCpu;
};

template <typename F>
SRun Measure(F&& fnRun) {
  const double dWall = WallSeconds();
  const double dCpu = CpuSeconds();
  fnRun();
  return {WallSeconds() - dWall, CpuSeconds() - dCpu};
}

}  // namespace
}  // namespace zyr

// One size in a fresh process image, so that no earlier run's heap counts: prints its line.
int RunMemoryCase(uint64_t nSize, const std::string& sPath) {
  using namespace zyr;
  uint8_t arrDigest[platform::kSha256DigestSize];
  const std::vector<uint8_t> arrCompressed = LargeZstdFile(nSize, arrDigest);
  const SFileHashListItem item = MakeRecord(nSize, kZstd, arrDigest);
  const double dBefore = StatusMiB("VmHWM");
  bool bOk = false;
  const SRun run = Measure([&] { bOk = DecodeToDisk(arrCompressed, item, sPath); });
  printf("  %5llu MiB decoded from %5.2f MiB: %s, %5.2f s, peak RSS %5.1f MiB (%5.1f MiB before)\n",
         static_cast<unsigned long long>(nSize >> 20), arrCompressed.size() / 1048576.0,
         bOk ? "verified" : "FAILED", run.dWall, StatusMiB("VmHWM"), dBefore);
  platform::RemoveFile(sPath.c_str());
  return bOk ? 0 : 1;
}

int main(int argc, char** argv) {
  using namespace zyr;
  const std::string sPath = bench::BenchDirectory() + "/loose_decode_bench.out";
  if (argc == 3 && strcmp(argv[1], "--memory") == 0)
    return RunMemoryCase(strtoull(argv[2], nullptr, 10) << 20, sPath);

  printf("peak memory of the pipeline, highly compressible zstd files, each in a fresh process:\n");
  fflush(stdout);
  char szSelf[4096] = {};
  if (readlink("/proc/self/exe", szSelf, sizeof szSelf - 1) <= 0) return 1;
  for (const char* pszMiB : {"128", "1024", "2048"}) {
    const std::string sCommand = std::string("'") + szSelf + "' --memory " + pszMiB;
    if (system(sCommand.c_str()) != 0) printf("  %s MiB: FAILED\n", pszMiB);
  }

  const std::vector<uint8_t> arrData = MixedData(kMixedSize);
  uint8_t arrDigest[platform::kSha256DigestSize];
  platform::Sha256(arrData.data(), arrData.size(), arrDigest);
  const double dMiB = kMixedSize / 1048576.0;
  printf("\n%.0f MiB of mixed data, 16 KiB pieces in, 2 MiB blocks out:\n", dMiB);
  printf("  %-8s %-22s %9s %9s %9s %12s\n", "method", "run", "wall s", "cpu s", "MiB/s",
         "MiB/cpu-s");
  for (uint16_t nMethod : {kDeflate, kZstd}) {
    const std::vector<uint8_t> arrCompressed =
        nMethod == kDeflate ? DeflateRaw(arrData) : Zstd(arrData);
    const char* pszMethod = nMethod == kDeflate ? "deflate" : "zstd";
    uint8_t arrCheck[platform::kSha256DigestSize];
    const SRun plain = Measure([&] { DecodeInMemory(arrCompressed, nMethod, arrCheck); });
    if (memcmp(arrCheck, arrDigest, sizeof arrCheck) != 0) printf("  in-memory digest WRONG\n");
    const SFileHashListItem item = MakeRecord(kMixedSize, nMethod, arrDigest);
    bool bOk = false;
    const SRun pipeline = Measure([&] { bOk = DecodeToDisk(arrCompressed, item, sPath); });
    platform::RemoveFile(sPath.c_str());
    printf("  %-8s %-22s %9.2f %9.2f %9.0f %12.0f   (%.2f:1)\n", pszMethod, "(a) memory + SHA-256",
           plain.dWall, plain.dCpu, dMiB / plain.dWall, dMiB / plain.dCpu,
           double(kMixedSize) / arrCompressed.size());
    printf("  %-8s %-22s %9.2f %9.2f %9.0f %12.0f   %s\n", pszMethod, "(b) pipeline to disk",
           pipeline.dWall, pipeline.dCpu, dMiB / pipeline.dWall, dMiB / pipeline.dCpu,
           bOk ? "verified" : "FAILED");
    printf("  %-8s throughput per core (b)/(a): %.2f\n", pszMethod, plain.dCpu / pipeline.dCpu);
  }
  return 0;
}
