// Copying a build's entry data from another installation's archive (an extra store) against
// downloading the same from nginx on this machine, and against the work the copy cannot avoid:
// decoding and hashing every stored object already in memory, on one processor (the copy checks
// each entry before it writes it). The copy is measured with the store's pages dropped from the
// cache (read from the disk) and with them cached.
//
// Size: ZYR_BENCH_EXTRA_MIB of content per method (default 256): a few large files (4 to 16 MiB),
// many medium (64 KiB to 1 MiB) and small ones (1 to 17 KiB), half text-like, half incompressible.
// Files go under ZYR_BENCH_DIR (default: the build folder). Each figure is the best of three runs,
// taken in turns.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CContentCheck.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "ExtraStores/extra_stores.h"
#include "Network/pak_download.h"
#include "bench_support.h"
#include "e2e/e2e_support.h"
#include "manifest_writer.h"
#include "object_encoder.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/p4k_content_archive.h"
#include "support/quiet_listener.h"

namespace {

using namespace zyr;
namespace fs = std::filesystem;
using bench::Keep;
using bench::STimes;
using bench::Timed;

constexpr int kRounds = 3;

std::vector<e2e::SBuildFile> MakeFiles(uint64_t nContentBytes) {
  std::mt19937 random(7);
  std::vector<e2e::SBuildFile> arrFiles;
  uint64_t nTotal = 0;
  for (uint32_t i = 0; nTotal < nContentBytes; ++i) {
    size_t nSize;
    bool bCompressible = i % 2 == 0;
    if (i % 50 == 0) {
      nSize = (4u << 20) + random() % (12u << 20);
      bCompressible = i % 100 == 0;
    } else if (i % 5 == 0) {
      nSize = (64u << 10) + random() % (960u << 10);
    } else {
      nSize = 1024 + random() % (16u << 10);
    }
    arrFiles.push_back({"Data/F" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".bin",
                        e2e::MakeContent(nSize, i, bCompressible)});
    nTotal += nSize;
  }
  return arrFiles;
}

// A fresh installation brought up to the copy: compared with the manifest, its structure updated.
std::shared_ptr<CZyrPakFile> PrepareTarget(const std::string& sGame, const std::string& sManifest,
                                           SFileChangeSet& changes, IStageListener& listener) {
  fs::remove_all(sGame);
  fs::create_directories(sGame);
  auto pPak = std::make_shared<CZyrPakFile>();
  pPak->OpenPakFile("Data.p4k", sGame + "/", listener);
  CFileHashList local, remote;
  pPak->FillFileHashList(local);
  remote.LoadManifestBytes(reinterpret_cast<const uint8_t*>(sManifest.data()), sManifest.size(),
                           "manifest.json", listener);
  ComputeChangeSet(local, remote, changes, *pPak, listener);
  pPak->UpdatePakStructure(changes, listener);
  return pPak;
}

// Drops the file's pages from the cache, so that the next reads come from the disk.
void DropCachedPages(const std::string& sPath) {
  const int fd = open(sPath.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

void Print(const char* pszName, const STimes& t, uint64_t nStored, double dDownload) {
  printf("  %-40s %7.3f s %8.1f MiB/s  cpu %5.2f s", pszName, t.dWall, nStored / 1048576.0 / t.dWall,
         t.dCpu);
  if (dDownload > 0) printf("  %.2f of the download's time", t.dWall / dDownload);
  printf("\n");
}

}  // namespace

int main() {
  const char* pszMib = getenv("ZYR_BENCH_EXTRA_MIB");
  const uint64_t nMib = pszMib != nullptr ? strtoull(pszMib, nullptr, 10) : 256;
  const std::string sRoot = bench::BenchDirectory() + "/extra-store-bench";
  printf("copy from an extra store against the download from nginx, %llu MiB of content per method\n",
         static_cast<unsigned long long>(nMib));
  test::CQuietListener listener;

  for (const uint16_t nMethod : {publish::kMethodDeflate, publish::kMethodZstd}) {
    fs::remove_all(sRoot);
    const std::vector<e2e::SBuildFile> arrFiles = MakeFiles(nMib << 20);
    e2e::WriteBuild(sRoot + "/www/build", arrFiles, nMethod);
    // Laid out as an update lays out a fresh archive, largest first, so that the copy into a fresh
    // installation reads the store front to back.
    std::vector<std::pair<uint64_t, const e2e::SBuildFile*>> arrBySize;
    for (const e2e::SBuildFile& file : arrFiles) {
      uint8_t arrDigest[platform::kSha256DigestSize];
      platform::Sha256(file.sContent.data(), file.sContent.size(), arrDigest);
      const std::string sObject =
          sRoot + "/www/build/objects/" + publish::ToUpperHex(arrDigest, sizeof arrDigest);
      arrBySize.push_back({fs::file_size(sObject), &file});
    }
    std::stable_sort(arrBySize.begin(), arrBySize.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<test::SContentFile> arrStored;
    for (const auto& [nSize, pFile] : arrBySize)
      arrStored.push_back({pFile->sPath, pFile->sContent, nMethod});
    test::SContentArchive store;
    const std::string sStore = sRoot + "/store/Data.p4k";
    fs::create_directories(sRoot + "/store");
    if (!test::WriteContentArchive(sStore, arrStored, store)) {
      fprintf(stderr, "cannot write %s\n", sStore.c_str());
      return 1;
    }
    uint64_t nStored = 0;
    for (const auto& arrBytes : store.arrStored) nStored += arrBytes.size();
    std::string sManifest;
    test::ReadWholeFile(sRoot + "/www/build/manifest.json", &sManifest);
    test::CNginxServer server(sRoot + "/www");
    if (server.Status() != test::EServerStatus::kRunning) {
      fprintf(stderr, "nginx: %s\n", server.Error().c_str());
      return 1;
    }
    printf("\n%s: %zu files, %.1f MiB stored\n",
           nMethod == publish::kMethodDeflate ? "deflate" : "zstd", arrFiles.size(), nStored / 1048576.0);

    // What the in-memory check checks against: the files' records, as the target's entries carry
    // them; one checker, as the copy has.
    const CZyrPakFile recordHolder;
    std::vector<CZyrPakFileEntry> arrEntries;
    for (size_t i = 0; i < arrFiles.size(); ++i) {
      const test::SArchiveEntryPlan& planned = store.plan.arrEntries[i];
      SFileHashEntry record{};
      memcpy(record.sha256, planned.arrSha256, sizeof record.sha256);
      record.crc32 = planned.nCrc32;
      record.compression_method = nMethod;
      record.compressed_size = planned.nCompressedSize;
      record.uncompressed_size = planned.nUncompressedSize;
      arrEntries.emplace_back(recordHolder, MakeFileName(planned.sName), 0);
      arrEntries.back().SetFromFileRecord(record);
    }
    CContentCheck checker;

    const std::string sGame = sRoot + "/game";
    const std::vector<SExtraStore> arrStores = {{sRoot + "/store", "Data.p4k"}};
    STimes cold, warm, download, check;
    bool bAllCopied = true;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
      for (const bool bCold : {true, false}) {
        SFileChangeSet changes;
        std::shared_ptr<CZyrPakFile> pPak = PrepareTarget(sGame, sManifest, changes, listener);
        if (bCold) DropCachedPages(sStore);
        SExtraStoreReport report;
        Keep(bCold ? cold : warm, Timed([&] {
               CopyFilesFromExtraStoresIntoPak(*pPak, changes, arrStores, report, listener);
             }));
        bAllCopied = bAllCopied && report.nEntriesCopied == arrFiles.size();
      }
      {
        SFileChangeSet changes;
        std::shared_ptr<CZyrPakFile> pPak = PrepareTarget(sGame, sManifest, changes, listener);
        Keep(download, Timed([&] {
               CopyFilesFromObjectStoreIntoPak(*pPak, server.Url() + "/build/objects", "",
                                               changes.arrPakFilesToAdd, changes.arrPakFilesToUpdate,
                                               DefaultTransferSettings(), listener);
             }));
      }
      Keep(check, Timed([&] {
             for (size_t i = 0; i < arrEntries.size(); ++i) {
               if (!(checker.Begin(arrEntries[i]) &&
                     checker.FeedAll(store.arrStored[i].data(), store.arrStored[i].size()) &&
                     checker.Finish()))
                 bAllCopied = false;
             }
           }));
    }
    if (!bAllCopied) printf("  NOT EVERY ENTRY WAS COPIED OR CHECKED\n");
    Print("download from nginx (20 transfers)", download, nStored, 0);
    Print("copy, store read from the disk", cold, nStored, download.dWall);
    Print("copy, store in the cache", warm, nStored, download.dWall);
    Print("decode + hash in memory, one processor", check, nStored, download.dWall);
  }
  fs::remove_all(sRoot);
  return 0;
}
