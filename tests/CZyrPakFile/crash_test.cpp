// Interruptions of the structure update's disk step: at every file-modifying operation the
// process fails or ends, and what it leaves must load, count no byte that is not on disk, and be
// brought to the same layout as an uninterrupted run by the next run. Also: empty files keep
// their local records across an end between the structure update and the download.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/archive_test_support.h"
#include "CZyrPakFile/structure_test_support.h"
#include "support/child_process.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace {

using platform::EFaultAction;
using platform::EFileOperation;
using test::CatchFailure;
using test::CRecordingListener;
using test::OpenArchive;
using test::SEntryPlan;

constexpr uint64_t S = kSectorSize;
constexpr int kEndedByPlan = 86;

struct SManifestFile {
  const char* pszName;
  uint64_t nCompressed;
  uint8_t nDigest;
};

enum class EShape { kGrowsOverTheOldTail, kShrinksOverTheOldTail, kGrowsPastTheOldEnd };

struct SScenario {
  const char* pszName;
  EShape eShape;
  std::vector<SEntryPlan> arrEntries;  // laid out one after the other, tail after the last
  std::vector<SManifestFile> arrManifest;
  std::vector<EFileOperation> arrOperations;  // of the disk step, in order
};

constexpr EFileOperation kWrite = EFileOperation::kWrite;
constexpr EFileOperation kSync = EFileOperation::kSync;
constexpr EFileOperation kCut = EFileOperation::kSetLength;

// Entries with long names, complete and unchanged by every run: each adds some 480 bytes to the
// tail, so that a tail that moves by less than its length overlaps its old place.
void AddFillers(const char* pszPrefix, int nCount, SScenario& scenario) {
  static std::deque<std::string> s_arrNames;  // the entry plans point into it
  for (int i = 0; i < nCount; ++i) {
    s_arrNames.push_back(std::string(pszPrefix) + std::string(220, 'f') + std::to_string(i));
    scenario.arrEntries.push_back({s_arrNames.back().c_str(), 10, 10});
    scenario.arrManifest.push_back({s_arrNames.back().c_str(), 10, 1});
  }
}

std::vector<SScenario> Scenarios() {
  std::vector<SScenario> arrScenarios;
  {
    SScenario s{"grows over the old tail", EShape::kGrowsOverTheOldTail, {}, {}, {}};
    AddFillers("g/", 16, s);
    s.arrEntries.insert(s.arrEntries.end(), {{"g/changed", 5000, 5000},
                                             {"g/gone", 100, 100},
                                             {"g/grows", 100, 100},
                                             {"g/resumed", 9000, 4096},
                                             {"g/emptied", 6000, 6000}});
    s.arrManifest.insert(s.arrManifest.end(), {{"g/changed", 5000, 2},
                                               {"g/grows", 5000, 2},
                                               {"g/resumed", 9000, 1},
                                               {"g/emptied", 0, 3},
                                               {"g/new-tail", 4000, 4},
                                               {"g/new-small", 100, 5},
                                               {"g/new-empty", 0, 6}});
    // Temporary tail, the two empty files' local records, the new tail, the cut.
    s.arrOperations = {kWrite, kSync, kWrite, kWrite, kWrite, kSync, kCut};
    arrScenarios.push_back(s);
  }
  {
    SScenario s{"shrinks over the old tail", EShape::kShrinksOverTheOldTail, {}, {}, {}};
    AddFillers("s/", 24, s);
    s.arrEntries.insert(s.arrEntries.end(), {{"s/changed", 5000, 5000},
                                             {"s/resumed", 9000, 4096},
                                             {"s/emptied", 100, 100},
                                             {"s/gone", 100, 100}});
    s.arrManifest.insert(s.arrManifest.end(), {{"s/changed", 5000, 2},
                                               {"s/resumed", 9000, 1},
                                               {"s/emptied", 0, 3}});
    s.arrOperations = {kWrite, kSync, kWrite, kWrite, kSync, kCut};
    arrScenarios.push_back(s);
  }
  {
    SScenario s{"grows past the old end", EShape::kGrowsPastTheOldEnd, {}, {}, {}};
    s.arrEntries = {{"d/keep", 5000, 5000}, {"d/resumed", 9000, 4096}};
    s.arrManifest = {{"d/keep", 5000, 1}, {"d/resumed", 9000, 1}, {"d/new", 20000, 2}};
    s.arrOperations = {kWrite, kSync};  // the new tail, straight
    arrScenarios.push_back(s);
  }
  return arrScenarios;
}

CFileHashList ManifestOf(const SScenario& scenario) {
  CFileHashList remote;
  for (const SManifestFile& file : scenario.arrManifest)
    remote.InsertUnique(MakeFileName(file.pszName), test::RecordOf(file.nCompressed, file.nDigest));
  return remote;
}

// Stages 1 to 5 on the calling thread (no loose files): the archive opened, compared with the
// manifest, its change set computed.
std::unique_ptr<CZyrPakFile> RunUpToTheStructure(const std::string& sDirectory,
                                                 const CFileHashList& remote,
                                                 SFileChangeSet& changes,
                                                 IStageListener& listener) {
  auto pPak = OpenArchive(sDirectory, listener);
  CFileHashList local;
  pPak->FillFileHashList(local);
  ComputeChangeSet(local, remote, changes, *pPak, listener);
  return pPak;
}

std::string FileBytes(const std::string& sPath) {
  std::string sBytes;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &sBytes));
  return sBytes;
}

// What an archive on disk must hold whatever interrupted its update: it loads, every byte an
// entry counts is that entry's, and every entry that counts any byte, or counts as complete,
// has its own local record.
void ExpectRecoverable(const std::string& sDirectory) {
  CRecordingListener listener;
  std::unique_ptr<CZyrPakFile> pPak;
  const SErrorEvent error = CatchFailure([&] { pPak = OpenArchive(sDirectory, listener); });
  ASSERT_EQ(error.nType, ERROR_NONE) << "the archive does not load: " << error.szMessage;
  const std::string sBytes = FileBytes(pPak->GetPakFilePath());
  const uint8_t* pFile = reinterpret_cast<const uint8_t*>(sBytes.data());
  for (size_t i = 0; i < pPak->GetFileEntryCount(); ++i) {
    const CZyrPakFileEntry& entry = pPak->GetFileEntry(i);
    const std::string sName = entry.GetFileName().pszPath;
    SCOPED_TRACE(sName.substr(0, 40));
    const SCentralFileRecord& central = entry.GetCentralDirectoryRecord();
    const uint64_t nWritten = pPak->GetFlushToDiskBytes(uint32_t(i));
    const uint64_t nOffset = entry.GetLocalFileRecord().m_nLocalFileRecordOffset;
    if (nWritten == 0 && entry.GetCompressedFileSize() != 0) continue;
    ASSERT_LE(entry.GetDataOffset() + nWritten, sBytes.size());
    p4k::SDecodedLocalRecord local;
    const SErrorEvent bad = CatchFailure(
        [&] { local = p4k::DecodeLocalRecord(pFile + nOffset, pFile + entry.GetDataOffset()); });
    ASSERT_EQ(bad.nType, ERROR_NONE) << "no local record: " << bad.szMessage;
    EXPECT_EQ(std::string(local.sName), sName);
    EXPECT_EQ(local.record.zip64.nCompressedSize, entry.GetCompressedFileSize());
    EXPECT_EQ(local.record.header.nCrc32, central.header.nCrc32);
    for (uint64_t j = 0; j < nWritten; ++j) {
      ASSERT_EQ(pFile[entry.GetDataOffset() + j],
                test::StoredByte(sName, central.extra.arrSha256[0], j))
          << "counted byte " << j << " is not the entry's";
    }
  }
}

struct SLayout {
  uint64_t nTailStart = 0;
  uint64_t nFileSize = 0;
  std::string sTail;
};

SLayout LayoutOnDisk(const std::string& sDirectory) {
  CRecordingListener listener;
  auto pPak = OpenArchive(sDirectory, listener);
  SLayout layout;
  layout.nTailStart = pPak->GetCDRStartOffset();
  layout.nFileSize = pPak->GetCurrentFileSize();
  layout.sTail = FileBytes(pPak->GetPakFilePath()).substr(layout.nTailStart);
  return layout;
}

// One run of stages 1 to 6 to its end.
void RunToTheEnd(const std::string& sDirectory, const CFileHashList& remote) {
  CRecordingListener listener;
  SFileChangeSet changes;
  auto pPak = RunUpToTheStructure(sDirectory, remote, changes, listener);
  pPak->UpdatePakStructure(changes, listener);
}

const char* OperationName(EFileOperation eKind) {
  switch (eKind) {
    case EFileOperation::kWrite: return "write";
    case EFileOperation::kWriteAsync: return "asynchronous write";
    case EFileOperation::kSetLength: return "set length";
    case EFileOperation::kZeroRange: return "zero range";
    case EFileOperation::kSync: return "sync";
    case EFileOperation::kRemove: return "remove";
    case EFileOperation::kRename: return "rename";
    case EFileOperation::kSetTime: return "set time";
  }
  return "?";
}

// Fails (in this process) or ends (in a child) the structure update at its nFaultAt-th
// file-modifying operation.
void Interrupt(const std::string& sDirectory, const CFileHashList& remote, EFaultAction eAction,
               uint64_t nFaultAt) {
  platform::SFaultPlan plan;
  plan.nFaultAt = nFaultAt;
  plan.eAction = eAction;
  plan.nExitCode = kEndedByPlan;
  if (eAction == EFaultAction::kFail) {
    CRecordingListener listener;
    SFileChangeSet changes;
    auto pPak = RunUpToTheStructure(sDirectory, remote, changes, listener);
    platform::ArmFaultPlan(plan);
    const SErrorEvent error = CatchFailure([&] { pPak->UpdatePakStructure(changes, listener); });
    platform::DisarmFaultPlan();
    EXPECT_NE(error.nType, ERROR_NONE) << "the failing operation went unnoticed";
    return;  // the close sequence runs here
  }
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    try {
      CRecordingListener listener;
      SFileChangeSet changes;
      auto pPak = RunUpToTheStructure(sDirectory, remote, changes, listener);
      platform::ArmFaultPlan(plan);
      pPak->UpdatePakStructure(changes, listener);
    } catch (...) {
    }
    _exit(1);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFEXITED(nStatus));
  ASSERT_EQ(WEXITSTATUS(nStatus), kEndedByPlan) << "the update ended before the operation";
}

class StructureCrash : public testing::TestWithParam<test::CScratchVolume::EKind> {};

TEST_P(StructureCrash, EveryInterruptionOfTheTailUpdateIsCompletedByTheNextRun) {
  test::CScratchVolume volume(GetParam());
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  int nDirectory = 0;
  auto freshDirectory = [&] {
    const std::string sDirectory = volume.PathOf(std::to_string(nDirectory++));
    EXPECT_EQ(mkdir(sDirectory.c_str(), 0755), 0);
    return sDirectory;
  };

  for (const SScenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.pszName);
    const CFileHashList remote = ManifestOf(scenario);
    auto writeFixture = [&](const std::string& sDirectory) {
      test::WritePlannedArchive(sDirectory, scenario.arrEntries, {}, test::kPlaceAfterPrevious, true);
    };

    // The layout an uninterrupted run reaches, and the shape the scenario promises.
    const std::string sReference = freshDirectory();
    writeFixture(sReference);
    const SLayout before = LayoutOnDisk(sReference);
    RunToTheEnd(sReference, remote);
    const SLayout target = LayoutOnDisk(sReference);
    switch (scenario.eShape) {
      case EShape::kGrowsOverTheOldTail:
        ASSERT_TRUE(target.nFileSize > before.nFileSize && target.nTailStart < before.nFileSize);
        break;
      case EShape::kShrinksOverTheOldTail:
        ASSERT_TRUE(target.nFileSize < before.nFileSize && target.nFileSize > before.nTailStart);
        break;
      case EShape::kGrowsPastTheOldEnd:
        ASSERT_GE(target.nTailStart, before.nFileSize);
        break;
    }
    ExpectRecoverable(sReference);

    // Every file-modifying operation of the update, in order.
    const std::string sCounted = freshDirectory();
    writeFixture(sCounted);
    platform::SFaultPlanReport counted;
    {
      CRecordingListener listener;
      SFileChangeSet changes;
      auto pPak = RunUpToTheStructure(sCounted, remote, changes, listener);
      platform::SFaultPlan plan;
      plan.bKeepJournal = true;
      platform::ArmFaultPlan(plan);
      pPak->UpdatePakStructure(changes, listener);
      counted = platform::DisarmFaultPlan();
    }
    std::vector<EFileOperation> arrKinds;
    for (const platform::SFileOperation& op : counted.arrJournal) arrKinds.push_back(op.eKind);
    EXPECT_EQ(arrKinds, scenario.arrOperations);
    // The first write lands beyond the old end of the file: nothing the old tail lists is touched
    // before a tail that no longer lists it is durable.
    ASSERT_GE(counted.nOperations, 2u);
    EXPECT_EQ(counted.arrJournal[0].eKind, EFileOperation::kWrite);
    EXPECT_GE(counted.arrJournal[0].nOffset, before.nFileSize);

    for (EFaultAction eAction : {EFaultAction::kFail, EFaultAction::kEndProcess}) {
      for (uint64_t k = 1; k <= counted.nOperations; ++k) {
        SCOPED_TRACE(testing::Message()
                     << (eAction == EFaultAction::kFail ? "fails" : "ends") << " at operation "
                     << k << ", " << OperationName(counted.arrJournal[k - 1].eKind));
        const std::string sDirectory = freshDirectory();
        writeFixture(sDirectory);
        Interrupt(sDirectory, remote, eAction, k);
        ExpectRecoverable(sDirectory);
        if (HasFatalFailure()) return;
        RunToTheEnd(sDirectory, remote);
        ExpectRecoverable(sDirectory);
        const SLayout after = LayoutOnDisk(sDirectory);
        EXPECT_EQ(after.nTailStart, target.nTailStart);
        EXPECT_EQ(after.nFileSize, target.nFileSize);
        EXPECT_TRUE(after.sTail == target.sTail) << "the tail differs from the target's";
        test::RemoveTree(sDirectory);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, StructureCrash,
                         testing::Values(test::CScratchVolume::EKind::kExt4,
                                         test::CScratchVolume::EKind::kTmpfs),
                         [](const testing::TestParamInfo<test::CScratchVolume::EKind>& info) {
                           return info.param == test::CScratchVolume::EKind::kExt4 ? "Ext4"
                                                                                    : "Tmpfs";
                         });

// The download writes the local records of files with data; an empty file has none to download,
// and counts as complete as soon as a tail lists it.
TEST(StructureUpdate, EmptyFilesHaveTheirLocalRecordsOnDiskOnceTheTailListsThem) {
  test::CTempDir dir;
  test::WritePlannedArchive(dir.Path(), {{"e/keep", 5000, 5000}, {"e/emptied", 6000, 6000}}, {},
                         test::kPlaceAfterPrevious, true);
  SScenario scenario{"", EShape::kGrowsPastTheOldEnd, {}, {}, {}};
  scenario.arrManifest = {{"e/keep", 5000, 1}, {"e/emptied", 0, 2}, {"e/new-empty", 0, 3}};
  RunToTheEnd(dir.Path(), ManifestOf(scenario));
  // The process ends here, before any download.
  ExpectRecoverable(dir.Path());
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  ASSERT_EQ(pPak->GetFileEntryCount(), 3u);
  for (const char* pszEmpty : {"e/emptied", "e/new-empty"}) {
    const CZyrPakFileEntry* pEntry = pPak->GetFileEntry(MakeFileName(pszEmpty));
    ASSERT_NE(pEntry, nullptr) << pszEmpty;
    EXPECT_EQ(pEntry->GetCompressedFileSize(), 0u) << pszEmpty;
  }
}

}  // namespace
}  // namespace zyr
