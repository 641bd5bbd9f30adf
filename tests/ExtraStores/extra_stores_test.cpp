// Entry data copied from other installations' archives (extra stores) before the download: what is
// taken, what is refused and left to the download, which stores are skipped, what an interruption
// leaves, and that the stores stay as they were. The target goes through the update's own steps
// (compare, structure update, copy, download from nginx) in this process and is then checked by
// the deep verify and by zipinfo with the files' own bytes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "CZyrPakFile/CZyrPakFile_verify.h"
#include "ExtraStores/extra_stores.h"
#include "Network/pak_download.h"
#include "e2e/e2e_fixture.h"
#include "e2e/e2e_support.h"
#include "object_encoder.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/p4k_archive_builder.h"
#include "support/p4k_content_archive.h"
#include "support/recording_listener.h"
#include "support/write_paths.h"

namespace zyr {
namespace {

namespace fs = std::filesystem;
using e2e::MakeContent;
using e2e::ObjectName;
using e2e::SBuildFile;
using test::CNginxServer;
using test::CRecordingListener;
using test::SArchivePlan;
using test::SContentArchive;
using test::SContentFile;

constexpr uint16_t kDeflate = publish::kMethodDeflate;
constexpr uint16_t kZstd = publish::kMethodZstd;

std::string FileBytes(const std::string& sPath) {
  std::string s;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &s)) << sPath;
  return s;
}

// Flips one byte of a file in place.
void FlipByte(const std::string& sPath, uint64_t nOffset) {
  std::string s = FileBytes(sPath);
  ASSERT_LT(nOffset, s.size());
  s[nOffset] = static_cast<char>(s[nOffset] ^ 0x5A);
  ASSERT_TRUE(test::WriteWholeFile(sPath, s));
}

// A build served by nginx, the installation that updates to it, and other installations that
// hold some of its files.
class CScene {
 public:
  CScene() {
    EXPECT_FALSE(root.Path().empty());
    fs::create_directories(Installation());
  }

  std::string Installation() const { return root.PathOf("game"); }
  std::string Archive() const { return Installation() + "/Data.p4k"; }
  std::string BuildDir() const { return root.PathOf("www/build"); }
  std::string StoreDir(const std::string& sName) const { return root.PathOf("stores/" + sName); }
  std::string StoreArchive(const std::string& sName) const { return StoreDir(sName) + "/Data.p4k"; }
  SExtraStore Store(const std::string& sName) const { return {StoreDir(sName), "Data.p4k"}; }

  // Everything of an earlier case goes.
  void Clear() {
    fs::remove_all(root.PathOf("www"));
    fs::remove_all(root.PathOf("stores"));
    fs::remove_all(Installation());
    fs::create_directories(Installation());
  }

  void Publish(const std::vector<SBuildFile>& arrFiles, uint16_t nMethod) {
    m_arrFiles = arrFiles;
    m_nMethod = nMethod;
    e2e::WriteBuild(BuildDir(), arrFiles, nMethod);
  }
  const std::vector<SBuildFile>& Files() const { return m_arrFiles; }
  const SBuildFile& File(const std::string& sPath) const {
    for (const SBuildFile& file : m_arrFiles)
      if (file.sPath == sPath) return file;
    ADD_FAILURE() << "no file " << sPath;
    return m_arrFiles.front();
  }
  uint64_t StoredSize(const std::string& sPath) const {
    return fs::file_size(BuildDir() + "/objects/" + ObjectName(File(sPath).sContent));
  }

  // The files at sArchive as an installation holds them, complete and stored as the build stores
  // them; fnAdjust may change the records first.
  SContentArchive WriteInstalled(const std::string& sArchive, const std::vector<std::string>& arrPaths,
                                 const std::function<void(SArchivePlan&)>& fnAdjust = nullptr) const {
    fs::create_directories(fs::path(sArchive).parent_path());
    std::vector<SContentFile> arrFiles;
    for (const std::string& sPath : arrPaths)
      arrFiles.push_back({sPath, File(sPath).sContent, e2e::MethodOf(File(sPath), m_nMethod)});
    SContentArchive archive;
    EXPECT_TRUE(test::WriteContentArchive(sArchive, arrFiles, archive, fnAdjust));
    return archive;
  }
  SContentArchive WriteStore(const std::string& sName, const std::vector<std::string>& arrPaths,
                             const std::function<void(SArchivePlan&)>& fnAdjust = nullptr) const {
    return WriteInstalled(StoreArchive(sName), arrPaths, fnAdjust);
  }

  // The update up to the copy, as the job runs it: open, compare with the build's manifest,
  // update the structure.
  std::shared_ptr<CZyrPakFile> PrepareTarget(SFileChangeSet& changes, IStageListener& listener) const {
    auto pPak = std::make_shared<CZyrPakFile>();
    pPak->OpenPakFile("Data.p4k", Installation() + "/", listener);
    CFileHashList local, remote;
    pPak->FillFileHashList(local);
    const std::string sManifest = FileBytes(BuildDir() + "/manifest.json");
    remote.LoadManifestBytes(reinterpret_cast<const uint8_t*>(sManifest.data()), sManifest.size(),
                             "manifest.json", listener);
    ComputeChangeSet(local, remote, changes, *pPak, listener);
    pPak->UpdatePakStructure(changes, listener);
    return pPak;
  }

  // Serves the builds; skips or fails the test where nginx cannot run (see IsSkipped).
  void StartServer() {
    m_pServer = std::make_unique<CNginxServer>(root.PathOf("www"));
    ZYR_REQUIRE_SERVER(*m_pServer);
  }

  // The download of what is left; returns the objects it asked for.
  std::multiset<std::string> Download(CZyrPakFile& pak, const SFileChangeSet& changes,
                                      IStageListener& listener) const {
    const size_t nLogged = m_pServer->AccessLog().size();
    CopyFilesFromObjectStoreIntoPak(pak, m_pServer->Url() + "/build/objects", "",
                                    changes.arrPakFilesToAdd, changes.arrPakFilesToUpdate,
                                    DefaultTransferSettings(), listener);
    std::multiset<std::string> fetched;
    const std::vector<test::SAccessLogEntry> log = m_pServer->AccessLog();
    for (size_t i = nLogged; i < log.size(); ++i)
      fetched.insert(log[i].sPath.substr(log[i].sPath.rfind('/') + 1));
    return fetched;
  }

  std::multiset<std::string> ObjectsOf(const std::set<std::string>& paths) const {
    std::multiset<std::string> objects;
    for (const std::string& sPath : paths) objects.insert(ObjectName(File(sPath).sContent));
    return objects;
  }
  std::set<std::string> AllBut(const std::set<std::string>& paths) const {
    std::set<std::string> rest;
    for (const SBuildFile& file : m_arrFiles)
      if (!paths.count(file.sPath)) rest.insert(file.sPath);
    return rest;
  }

  // The deep verify of the installation must find nothing, nor the independent check.
  void ExpectInstalled() const {
    const SVerifyReport report = DeepVerify(Installation());
    EXPECT_TRUE(report.bArchiveLoads) << report.sArchiveFailure;
    for (const SVerifyFinding& finding : report.arrBadEntries)
      ADD_FAILURE() << finding.sPath << ": " << VerifyProblemName(finding.eProblem) << ", "
                    << finding.sDetail;
    EXPECT_EQ(report.nEntriesChecked, m_arrFiles.size());
    EXPECT_EQ(e2e::CheckInstalledArchive(Archive(), m_arrFiles, m_nMethod), "");
  }

  static SVerifyReport DeepVerify(const std::string& sInstallation) {
    CRecordingListener listener;
    SVerifiedInstallation verified;
    VerifyInstallation(verified, "Data.p4k", sInstallation + "/", EVerifyDepth::kDeep, listener);
    return verified.report;
  }

 private:
  test::CTempDir root{"zyr-extra-"};
  std::vector<SBuildFile> m_arrFiles;
  uint16_t m_nMethod = kDeflate;
  std::unique_ptr<CNginxServer> m_pServer;
};

class ExtraStoresTest : public test::CBothWritePathsTest {
 protected:
  CScene scene;
};

constexpr uint16_t kStored = 0;
constexpr uint16_t kUndecodable = 12;  // a method nothing here decodes

// Entries that span chunks, share chunks, an empty file (whose stream is a few bytes), one byte;
// stored entries, and one whose method nothing here decodes.
std::vector<SBuildFile> MixedBuild() {
  std::vector<SBuildFile> files = {
      {"Data/Big/three-chunks.bin", MakeContent(5u << 20, 1)},
      {"Data/Big/two-chunks.dds", MakeContent(3u << 20, 2, true)},
      {"Data/empty.bin", ""},
      {"Data/one.bin", "1"},
      {"Data/Stored/chunks.bin", MakeContent((3u << 20) + 100, 3), false, kStored},
      {"Data/Stored/small.txt", MakeContent(5000, 4, true), false, kStored},
      {"Data/opaque.bin", MakeContent(7000, 5), false, kUndecodable},
  };
  for (uint32_t i = 0; i < 12; ++i)
    files.push_back({"Data/Small/f" + std::to_string(i) + ".txt",
                     MakeContent(1 + i * 1700, 10 + i, i % 2 == 0)});
  return files;
}

TEST_P(ExtraStoresTest, EntriesFromOneOrTwoStoresAreCopiedAndTheDownloadFetchesOnlyTheRest) {
  const std::vector<std::string> arrStoreA = {"Data/Big/three-chunks.bin", "Data/empty.bin",
                                              "Data/Small/f0.txt", "Data/Small/f1.txt",
                                              "Data/Small/f2.txt", "Data/Stored/chunks.bin"};
  // Shares two files with A, which the first store that has them gives. Whether its undecodable
  // entry is the build's content nothing can tell: the download fetches it.
  const std::vector<std::string> arrStoreB = {"Data/Small/f1.txt", "Data/Small/f2.txt",
                                              "Data/Big/two-chunks.dds", "Data/one.bin",
                                              "Data/Small/f7.txt", "Data/Small/f8.txt",
                                              "Data/Stored/small.txt", "Data/opaque.bin"};
  const std::set<std::string> fromA(arrStoreA.begin(), arrStoreA.end());
  std::set<std::string> fromBoth = fromA;
  fromBoth.insert(arrStoreB.begin(), arrStoreB.end());
  fromBoth.erase("Data/opaque.bin");
  struct SCase {
    const char* pszName;
    uint16_t nMethod;
    std::vector<std::string> arrStores;
    std::set<std::string> copied;  // paths
    uint64_t nRejected;
  };
  const std::vector<SCase> cases = {
      {"one store, deflate", kDeflate, {"a"}, fromA, 0},
      {"two stores, zstd", kZstd, {"a", "b"}, fromBoth, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    scene.Clear();
    scene.Publish(MixedBuild(), c.nMethod);
    scene.StartServer();
    if (IsSkipped() || HasFatalFailure()) return;
    scene.WriteStore("a", arrStoreA);
    scene.WriteStore("b", arrStoreB);
    const std::string sStoreA = FileBytes(scene.StoreArchive("a"));
    const std::string sStoreB = FileBytes(scene.StoreArchive("b"));

    CRecordingListener listener;
    SFileChangeSet changes;
    std::shared_ptr<CZyrPakFile> pPak = scene.PrepareTarget(changes, listener);
    std::vector<SExtraStore> arrStores;
    for (const std::string& sName : c.arrStores) arrStores.push_back(scene.Store(sName));
    SExtraStoreReport report;
    CopyFilesFromExtraStoresIntoPak(*pPak, changes, arrStores, report, listener);

    EXPECT_EQ(report.nEntriesCopied, c.copied.size());
    uint64_t nBytes = 0;
    for (const std::string& sPath : c.copied) nBytes += scene.StoredSize(sPath);
    EXPECT_EQ(report.nBytesCopied, nBytes);
    EXPECT_EQ(report.nEntriesRejected, c.nRejected);
    EXPECT_EQ(report.nStoresSkipped, 0u);
    // Credited as downloaded data is: every stored byte, and nothing yet for the others.
    for (const SBuildFile& file : scene.Files()) {
      const uint32_t nIndex = pPak->GetFileIndex(MakeFileName(file.sPath));
      const uint64_t nExpected = c.copied.count(file.sPath) ? scene.StoredSize(file.sPath) : 0;
      EXPECT_EQ(pPak->GetFlushToDiskBytes(nIndex), nExpected) << file.sPath;
    }

    EXPECT_EQ(scene.Download(*pPak, changes, listener), scene.ObjectsOf(scene.AllBut(c.copied)));
    EXPECT_TRUE(listener.arrErrors.empty());
    pPak.reset();
    scene.ExpectInstalled();
    EXPECT_TRUE(FileBytes(scene.StoreArchive("a")) == sStoreA) << "store a changed";
    EXPECT_TRUE(FileBytes(scene.StoreArchive("b")) == sStoreB) << "store b changed";
  }
}

TEST_P(ExtraStoresTest, EntriesWhoseRecordOrDataDifferAreLeftToTheDownload) {
  // In the store's order; "absent" is not in the store. Plain content is stored nearly as is, so
  // that a flipped byte there still decodes, to other bytes; in packed content it breaks the
  // stream.
  const std::vector<std::string> arrNames = {"other-sha",      "other-method", "other-size",
                                             "flipped-plain",  "flipped-packed", "incomplete",
                                             "good",           "absent"};
  std::vector<SBuildFile> files;
  for (size_t i = 0; i < arrNames.size(); ++i) {
    const bool bPacked = arrNames[i] != "flipped-plain";
    files.push_back({"Data/" + arrNames[i], MakeContent(30000, 60 + uint32_t(i), bPacked)});
  }
  scene.Publish(files, kDeflate);
  scene.StartServer();
  if (IsSkipped() || HasFatalFailure()) return;
  auto entryOf = [&](SArchivePlan& plan, const char* pszName) -> test::SArchiveEntryPlan& {
    size_t i = 0;
    while (plan.arrEntries[i].sName != std::string("Data/") + pszName) ++i;
    return plan.arrEntries[i];
  };
  const SContentArchive store = scene.WriteStore(
      "r",
      {"Data/other-sha", "Data/other-method", "Data/other-size", "Data/flipped-plain",
       "Data/flipped-packed", "Data/incomplete", "Data/good"},
      [&](SArchivePlan& plan) {
        entryOf(plan, "other-sha").arrSha256[7] ^= 1;
        entryOf(plan, "other-method").nCompressionMethod = kZstd;
        entryOf(plan, "other-size").nCompressedSize += 1;
        entryOf(plan, "other-size").nBytesWritten += 1;
        entryOf(plan, "incomplete").nBytesWritten /= 2;
      });
  for (size_t i : {size_t{3}, size_t{4}}) {  // the flipped ones, records right
    FlipByte(scene.StoreArchive("r"),
             test::ContentDataOffset(store, i) + store.arrStored[i].size() / 2);
  }
  const std::string sStore = FileBytes(scene.StoreArchive("r"));

  CRecordingListener listener;
  SFileChangeSet changes;
  std::shared_ptr<CZyrPakFile> pPak = scene.PrepareTarget(changes, listener);
  SExtraStoreReport report;
  CopyFilesFromExtraStoresIntoPak(*pPak, changes, {scene.Store("r")}, report, listener);
  EXPECT_EQ(report.nEntriesCopied, 1u);
  EXPECT_EQ(report.nBytesCopied, scene.StoredSize("Data/good"));
  EXPECT_EQ(report.nEntriesRejected, 6u);
  EXPECT_EQ(report.nStoresSkipped, 0u);

  EXPECT_EQ(scene.Download(*pPak, changes, listener),
            scene.ObjectsOf(scene.AllBut({"Data/good"})));
  pPak.reset();
  scene.ExpectInstalled();
  EXPECT_TRUE(FileBytes(scene.StoreArchive("r")) == sStore) << "the store changed";
}

// The target as an interrupted run leaves it: "resumed" has its first sector on disk and counted,
// but from another stream than the store's (its first byte differs); "unstarted" has nothing.
std::vector<SBuildFile> ResumeBuild() {
  return {{"Data/resumed", MakeContent(40000, 51)},
          {"Data/unstarted", MakeContent(9000, 52, true)},
          {"Data/complete", MakeContent(7000, 53, true)}};
}

void WriteInterruptedTarget(const CScene& scene) {
  const SContentArchive target = scene.WriteInstalled(
      scene.Archive(), {"Data/resumed", "Data/unstarted", "Data/complete"}, [](SArchivePlan& plan) {
        plan.arrEntries[0].nBytesWritten = kSectorSize;
        plan.arrEntries[1].nBytesWritten = 0;
      });
  FlipByte(scene.Archive(), test::ContentDataOffset(target, 0));
}

TEST_P(ExtraStoresTest, AnEntryHeldInPartIsCopiedWholeAfterItsCounterIsZeroOnDisk) {
  scene.Publish(ResumeBuild(), kDeflate);
  scene.StartServer();
  if (IsSkipped() || HasFatalFailure()) return;
  scene.WriteStore("s", {"Data/resumed", "Data/unstarted"});
  WriteInterruptedTarget(scene);

  CRecordingListener listener;
  SFileChangeSet changes;
  std::shared_ptr<CZyrPakFile> pPak = scene.PrepareTarget(changes, listener);
  ASSERT_EQ(changes.arrPakFilesToUpdate.Size(), 2u);
  const uint32_t nResumed = pPak->GetFileIndex(MakeFileName("Data/resumed"));
  ASSERT_EQ(pPak->GetFlushToDiskBytes(nResumed), kSectorSize);
  const CZyrPakFileEntry& resumed = pPak->GetFileEntry(nResumed);
  const uint64_t nDataStart = resumed.GetDataOffset();
  const uint64_t nDataEnd = nDataStart + resumed.GetCompressedFileSize();
  const uint64_t nCounters = pPak->GetCDRStartOffset();

  platform::SFaultPlan plan;
  plan.bKeepJournal = true;
  platform::ArmFaultPlan(plan);
  SExtraStoreReport report;
  CopyFilesFromExtraStoresIntoPak(*pPak, changes, {scene.Store("s")}, report, listener);
  const platform::SFaultPlanReport journal = platform::DisarmFaultPlan();
  EXPECT_EQ(report.nEntriesCopied, 2u);
  EXPECT_EQ(report.nEntriesRejected, 0u);

  // A sync, then the counters, then the first write into the entry's data.
  size_t nFirstCounterWrite = SIZE_MAX, nFirstDataWrite = SIZE_MAX;
  for (size_t i = 0; i < journal.arrJournal.size(); ++i) {
    const platform::SFileOperation& op = journal.arrJournal[i];
    if (op.eKind != platform::EFileOperation::kWriteAsync) continue;
    if (op.nOffset == nCounters && nFirstCounterWrite == SIZE_MAX) nFirstCounterWrite = i;
    if (op.nOffset < nDataEnd && op.nOffset + op.nLength > nDataStart && nFirstDataWrite == SIZE_MAX)
      nFirstDataWrite = i;
  }
  ASSERT_NE(nFirstDataWrite, SIZE_MAX);
  ASSERT_LT(nFirstCounterWrite, nFirstDataWrite);
  ASSERT_GE(nFirstCounterWrite, 1u);
  EXPECT_EQ(journal.arrJournal[nFirstCounterWrite - 1].eKind, platform::EFileOperation::kSync);

  EXPECT_TRUE(scene.Download(*pPak, changes, listener).empty()) << "nothing left to fetch";
  pPak.reset();
  scene.ExpectInstalled();
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ExtraStoresTest, test::BothWritePaths(), test::WritePathName);

// Stores that cannot be used are skipped, the later ones still used: through the stage's task.
TEST(ExtraStoresSkipped, MissingUnreadableNonArchiveAndLockedStoresAreSkipped) {
  CScene scene;
  scene.Publish({{"Data/a", MakeContent(20000, 70)}, {"Data/b", MakeContent(9000, 71, true)}},
                kDeflate);
  std::vector<SExtraStore> arrStores;
  auto addStore = [&](const std::string& sName, const std::string& sBytes) {
    fs::create_directories(scene.StoreDir(sName));
    ASSERT_TRUE(test::WriteWholeFile(scene.StoreArchive(sName), sBytes));
    arrStores.push_back(scene.Store(sName));
  };
  arrStores.push_back(scene.Store("missing"));
  fs::create_directories(scene.StoreDir("directory") + "/Data.p4k");
  arrStores.push_back(scene.Store("directory"));
  addStore("empty", "");
  addStore("short", "not an archive");
  addStore("no-end-records", MakeContent(2 * kSectorSize, 72));
  // An archive whose end records hold but whose central directory is cut off.
  scene.WriteStore("no-directory", {"Data/a", "Data/b"});
  {
    std::string sBytes = FileBytes(scene.StoreArchive("no-directory"));
    const size_t nDirectory = sBytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(nDirectory, std::string::npos);
    sBytes[nDirectory + 2] = 9;  // the last record's signature
    ASSERT_TRUE(test::WriteWholeFile(scene.StoreArchive("no-directory"), sBytes));
  }
  arrStores.push_back(scene.Store("no-directory"));
  scene.WriteStore("other-sector-size", {"Data/a", "Data/b"},
                   [](SArchivePlan& plan) { plan.nRecordedSectorSize = 512; });
  arrStores.push_back(scene.Store("other-sector-size"));
  // An update of that installation holds it.
  scene.WriteStore("locked", {"Data/a", "Data/b"});
  platform::CFile lock;
  ASSERT_TRUE(lock.Open(scene.StoreArchive("locked").c_str(), platform::EFileAccess::kRead,
                        platform::EFileDisposition::kOpenExisting));
  ASSERT_TRUE(lock.TryLockExclusive());
  arrStores.push_back(scene.Store("locked"));
  // The target itself, which this update holds.
  arrStores.push_back({scene.Installation(), "Data.p4k"});
  scene.WriteStore("good", {"Data/b"});
  arrStores.push_back(scene.Store("good"));
  const std::string sLocked = FileBytes(scene.StoreArchive("locked"));

  CRecordingListener listener;
  auto pChanges = std::make_shared<SFileChangeSet>();
  std::shared_ptr<CZyrPakFile> pPak = scene.PrepareTarget(*pChanges, listener);
  SExtraStoreReport report;
  CopyFilesFromExtraStores(pPak, pChanges, arrStores, &report, listener);
  ASSERT_TRUE(listener.finished.Wait(60000));
  EXPECT_TRUE(listener.arrErrors.empty());
  EXPECT_EQ(report.nStoresSkipped, arrStores.size() - 1);
  EXPECT_EQ(report.nEntriesCopied, 1u);
  EXPECT_EQ(report.nBytesCopied, scene.StoredSize("Data/b"));
  EXPECT_EQ(report.nEntriesRejected, 0u);
  EXPECT_EQ(pPak->GetFlushToDiskBytes(pPak->GetFileIndex(MakeFileName("Data/a"))), 0u);
  ASSERT_TRUE(lock.Close());
  EXPECT_TRUE(FileBytes(scene.StoreArchive("locked")) == sLocked) << "the locked store changed";
}

// An interrupted copy, ended at each of its file-modifying operations in turn, leaves counters
// that claim no byte that is not on disk, and the next copy completes it.
TEST(ExtraStoresInterrupted, EveryEndOfTheProcessIsCompletedByTheNextCopy) {
  CScene scene;
  scene.Publish(ResumeBuild(), kDeflate);
  scene.WriteStore("s", {"Data/resumed", "Data/unstarted", "Data/complete"});
  const std::vector<SExtraStore> arrStores = {scene.Store("s")};
  auto freshTarget = [&] {
    fs::remove_all(scene.Installation());
    fs::create_directories(scene.Installation());
    WriteInterruptedTarget(scene);
  };

  freshTarget();
  uint64_t nOperations;
  {
    CRecordingListener listener;
    SFileChangeSet changes;
    std::shared_ptr<CZyrPakFile> pPak = scene.PrepareTarget(changes, listener);
    platform::ArmFaultPlan(platform::SFaultPlan());
    SExtraStoreReport report;
    CopyFilesFromExtraStoresIntoPak(*pPak, changes, arrStores, report, listener);
    nOperations = platform::DisarmFaultPlan().nOperations;
    ASSERT_EQ(report.nEntriesCopied, 2u);
  }
  ASSERT_GE(nOperations, 4u);

  constexpr int kEndedByPlan = 86;
  for (uint64_t k = 1; k <= nOperations; ++k) {
    SCOPED_TRACE(testing::Message() << "ended at operation " << k << " of " << nOperations);
    freshTarget();
    const pid_t nChild = fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) {
      // The copy runs as the stage runs it, on a thread of its own: the write machinery of the
      // test's thread did not come along into this process.
      try {
        CRecordingListener listener;
        auto pChanges = std::make_shared<SFileChangeSet>();
        std::shared_ptr<CZyrPakFile> pPak = scene.PrepareTarget(*pChanges, listener);
        platform::SFaultPlan plan;
        plan.nFaultAt = k;
        plan.eAction = platform::EFaultAction::kEndProcess;
        plan.nExitCode = kEndedByPlan;
        platform::ArmFaultPlan(plan);
        SExtraStoreReport report;
        CopyFilesFromExtraStores(pPak, pChanges, arrStores, &report, listener);
        listener.finished.Wait();
      } catch (...) {
      }
      _exit(1);
    }
    int nStatus = 0;
    ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == kEndedByPlan) << nStatus;

    // Whatever a counter claims is there: the verify finds incomplete entries, nothing else.
    const SVerifyReport interrupted = CScene::DeepVerify(scene.Installation());
    ASSERT_TRUE(interrupted.bArchiveLoads) << interrupted.sArchiveFailure;
    for (const SVerifyFinding& finding : interrupted.arrBadEntries)
      EXPECT_EQ(finding.eProblem, EVerifyProblem::kIncomplete) << finding.sPath << ": " << finding.sDetail;

    CRecordingListener listener;
    SFileChangeSet changes;
    std::shared_ptr<CZyrPakFile> pPak = scene.PrepareTarget(changes, listener);
    SExtraStoreReport report;
    CopyFilesFromExtraStoresIntoPak(*pPak, changes, arrStores, report, listener);
    STransferStats stats;
    EXPECT_TRUE(BuildPakDownloadList(*pPak, changes.arrPakFilesToAdd, changes.arrPakFilesToUpdate,
                                     stats).empty())
        << "nothing left to download";
    pPak.reset();
    scene.ExpectInstalled();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace zyr
