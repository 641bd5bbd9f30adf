#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "CFileHashList/LooseObstacles.h"
#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "platform/platform.h"
#include "util/file_util.h"
#include "util/volume_limit.h"

namespace zyr {
namespace {

bool SameDigest(const SFileHashEntry& a, const SFileHashEntry& b) {
  return memcmp(a.sha256, b.sha256, sizeof a.sha256) == 0;
}

const SFileHashEntry& ZeroRecord() {
  static const SFileHashEntry s_zero{};
  return s_zero;
}

// The first item of a handle-sorted vector with nHandle, or nullptr.
const SFileHashListItem* FindItem(const std::vector<SFileHashListItem>& arrItems,
                                  uint32_t nHandle) {
  auto it = std::lower_bound(
      arrItems.begin(), arrItems.end(), nHandle,
      [](const SFileHashListItem& item, uint32_t n) { return item.key.nHandle < n; });
  return it != arrItems.end() && it->key.nHandle == nHandle ? &*it : nullptr;
}

// A path in both lists: its entry takes the manifest's times and signature; changed content
// starts its download over, incomplete content continues where the last run stopped.
void CompareCommon(const SFileHashListItem& local, const SFileHashListItem& remote,
                   SFileChangeSet& changes, CZyrPakFile& pak, bool bCopyTimesAndSignatures) {
  CZyrPakFileEntry* pEntry = pak.GetFileEntry(remote.key);
  const uint32_t nIndex = pak.GetFileIndex(remote.key);
  // The local list is made from the archive's entries, so every common path has one.
  ZYR_ASSERT(pEntry != nullptr && nIndex != CZyrPakFile::kNoEntryIndex);
  if (!SameDigest(local.record, remote.record)) {
    pak.ResetFlushToDiskBytes(nIndex);
    changes.arrPakFilesToUpdate.InsertUnique(remote.key, remote.record);
  } else if (pak.GetFlushToDiskBytes(nIndex) < pEntry->GetCompressedFileSize()) {
    changes.arrPakFilesToUpdate.InsertUnique(remote.key, remote.record);
  }
  if (!bCopyTimesAndSignatures) return;
  SCentralFileRecord& central = pEntry->GetCentralDirectoryRecord();
  central.header.nLastModTime = remote.record.last_mod_file_time;
  central.header.nLastModDate = remote.record.last_mod_file_date;
  memcpy(central.extra.arrSignature, remote.record.signature, sizeof central.extra.arrSignature);
}

void ClassifyWantedLooseFile(const SFileHashListItem& wanted, CZyrPakFile& pak,
                             SFileChangeSet& changes, bool bLooseFileTimes) {
  // One look tells whether the file is there, how long it is and its time. A link in its place
  // is no file of the installation: it is replaced by the download.
  uint64_t nSize = 0;
  uint16_t nTime, nDate;
  if (!QueryLooseFile(pak.LooseFileTree(), wanted.key.pszPath, nSize, nTime, nDate)) {
    changes.arrLooseFilesMissing.InsertUnique(wanted.key, wanted.record);
    return;
  }
  const SFileHashListItem* pRecorded = FindItem(pak.GetLooseFiles(), wanted.key.nHandle);
  // Another length is other content, even where the time is still the recorded one (a file cut
  // short or overwritten in place); the same length with other bytes only hashing can tell.
  if (pRecorded == nullptr || !SameDigest(pRecorded->record, wanted.record) ||
      nSize != wanted.record.uncompressed_size) {
    changes.arrLooseFilesChanged.InsertUnique(wanted.key, wanted.record);
    return;
  }
  // A time that names no time cannot be given to the file: comparing it would re-date the file
  // on every run.
  if (!bLooseFileTimes ||
      !IsRealDosTime(wanted.record.last_mod_file_time, wanted.record.last_mod_file_date))
    return;
  if (nDate != wanted.record.last_mod_file_date || nTime != wanted.record.last_mod_file_time)
    changes.arrLooseFilesToSetTime.InsertUnique(wanted.key, wanted.record);
}

// The files a recorded loose file must never be deleted as, by their platform keys: the wanted
// loose files, whatever the spelling that reaches a delete ("Bin\a.dll" for "Bin/a.dll", and
// any letter case where the volume ignores it), the archive and the loose-file lists.
class CUndeletableFiles {
 public:
  // bIgnoreCase: also when the volume cannot be asked, which only ever keeps more files.
  CUndeletableFiles(const CZyrPakFile& pak, const CFileHashList& arrWanted, bool bIgnoreCase)
      : m_bIgnoreCase(bIgnoreCase) {
    m_arrKeys.reserve(arrWanted.Size() + 3);
    for (const SFileHashListItem& wanted : arrWanted)
      m_arrKeys.push_back(KeyOf(wanted.key.pszPath));
    // The archive and its lists, relative to the installation directory like every loose file.
    const std::string sPakName = pak.GetPakFilePath().substr(pak.GetDirectory().size());
    const size_t nNameStart = sPakName.find_last_of("/\\") + 1;  // 0 without a separator
    m_arrKeys.push_back(KeyOf(sPakName));
    for (const char* pszList : {kLooseFileListName, kEarlierLooseFileListName})
      m_arrKeys.push_back(KeyOf(sPakName.substr(0, nNameStart) + pszList));
    std::sort(m_arrKeys.begin(), m_arrKeys.end());
  }

  bool Holds(const SFileName& name) const {
    return std::binary_search(m_arrKeys.begin(), m_arrKeys.end(), KeyOf(name.pszPath));
  }

 private:
  std::string KeyOf(const std::string& sPath) const {
    return platform::RelativePathKey(sPath.data(), sPath.size(), m_bIgnoreCase);
  }

  const bool m_bIgnoreCase;
  std::vector<std::string> m_arrKeys;
};

}  // namespace

void ComputeChangeSet(const CFileHashList& local, const CFileHashList& remote,
                      SFileChangeSet& changes, CZyrPakFile& pak, IStageListener& listener,
                      const SChangeSetOptions& options) {
  // The installation's volume and path are known from here on, and nothing is written yet. The
  // volume is asked once; where it cannot say, each use takes the answer that refuses, keeps or
  // removes least harmfully.
  bool bVolumeIgnoresCase = false;
  const bool bCaseKnown =
      platform::VolumeIgnoresCase(pak.GetPakFilePath().c_str(), bVolumeIgnoresCase);
  const bool bIgnoreCaseOrUnknown = !bCaseKnown || bVolumeIgnoresCase;
  CheckLooseFilesForInstallation(remote, pak.GetDirectory(), bIgnoreCaseOrUnknown);

  // One merge pass by handle. Keys come in ascending order, so every InsertUnique appends.
  CFileHashList arrWantedLooseFiles;
  size_t i = 0, j = 0;
  while (i < local.Size() || j < remote.Size()) {
    const bool bLocalOnly =
        j == remote.Size() || (i < local.Size() && local[i].key.nHandle < remote[j].key.nHandle);
    const bool bRemoteOnly =
        !bLocalOnly && (i == local.Size() || remote[j].key.nHandle < local[i].key.nHandle);
    if (bLocalOnly) {
      changes.arrPakFilesToRemove.InsertUnique(local[i++].key, ZeroRecord());
    } else if (bRemoteOnly) {
      const SFileHashListItem& item = remote[j++];
      if (item.record.loose_file == 0)
        changes.arrPakFilesToAdd.InsertUnique(item.key, item.record);
      else
        arrWantedLooseFiles.InsertUnique(item.key, item.record);
    } else if (remote[j].record.loose_file != 0) {
      // Leaves the archive to become a loose file, as a fresh install has it.
      changes.arrPakFilesToRemove.InsertUnique(local[i++].key, ZeroRecord());
      arrWantedLooseFiles.InsertUnique(remote[j].key, remote[j].record);
      ++j;
    } else {
      CompareCommon(local[i++], remote[j++], changes, pak, options.bCopyTimesAndSignatures);
    }
  }

  // Deleted are recorded files that are not wanted, unless another spelling of a wanted file
  // (downloaded before the deletions run) or the archive itself is meant.
  CFileHashList arrUnwanted;
  std::optional<CUndeletableFiles> undeletable;  // made when the first candidate comes up
  for (const SFileHashListItem& recorded : pak.GetLooseFiles()) {
    if (arrWantedLooseFiles.Find(recorded.key) != nullptr) continue;
    if (!undeletable) undeletable.emplace(pak, arrWantedLooseFiles, bIgnoreCaseOrUnknown);
    if (!undeletable->Holds(recorded.key)) arrUnwanted.InsertUnique(recorded.key, ZeroRecord());
  }

  for (const SFileHashListItem& wanted : arrWantedLooseFiles)
    ClassifyWantedLooseFile(wanted, pak, changes, options.bLooseFileTimes);

  // Before anything changes: what stands where a file is to be written goes first, or ends the
  // run here when it is not the update's to remove.
  CLooseObstacles obstacles(pak.GetDirectory(), arrUnwanted, bCaseKnown && bVolumeIgnoresCase);
  for (const SFileHashListItem& missing : changes.arrLooseFilesMissing)
    obstacles.CheckFoldersOf(missing.key);
  for (const SFileHashListItem& changed : changes.arrLooseFilesChanged)
    obstacles.CheckPlaceOf(changed.key);
  changes.arrFoldersInTheWay = obstacles.Folders();
  for (const SFileHashListItem& unwanted : arrUnwanted) {
    CFileHashList& arrList = obstacles.IsInTheWay(unwanted.key) ? changes.arrLooseFilesInTheWay
                             // Its content is still there until the archive's entry is whole.
                             : remote.Find(unwanted.key) != nullptr
                                 ? changes.arrLooseFilesMovedIntoPak
                                 : changes.arrLooseFilesToDelete;
    arrList.InsertUnique(unwanted.key, ZeroRecord());
  }

  RewriteOnDiskLooseFileList(pak, arrWantedLooseFiles, changes, listener);
}

void RewriteOnDiskLooseFileList(CZyrPakFile& pak, const CFileHashList& arrWanted,
                                const SFileChangeSet& changes, IStageListener& listener) {
  std::string sText;
  for (const SFileHashListItem& recorded : pak.GetLooseFiles()) {
    const SFileHashEntry* pWanted = arrWanted.Find(recorded.key);
    // The line of a file that is fetched again (missing, or changed on disk) would claim content
    // that is not there until the new file is complete.
    const bool bStillRight = pWanted != nullptr && SameDigest(*pWanted, recorded.record) &&
                             changes.arrLooseFilesMissing.Find(recorded.key) == nullptr &&
                             changes.arrLooseFilesChanged.Find(recorded.key) == nullptr;
    const bool bStillToDelete = (changes.arrLooseFilesToDelete.Find(recorded.key) != nullptr ||
                                 changes.arrLooseFilesMovedIntoPak.Find(recorded.key) != nullptr ||
                                 changes.arrLooseFilesInTheWay.Find(recorded.key) != nullptr) &&
                                FileExists(pak.LooseFileTree(), recorded.key.pszPath);
    if (bStillRight || bStillToDelete) sText += FormatLooseFileLine(recorded) + "\r\n";
  }
  // Replaced in one step, so that an interruption cannot lose the lines of files still to be
  // deleted. Where it cannot be written there is no list instead: every loose file it would
  // have named then counts as changed next time, which loses nothing but a download.
  std::string sFailedPath;
  if (!pak.ReplaceLooseFileList(sText, sFailedPath))
    DeleteFileIfApproved(pak.GetLooseFileListPath(), listener);

  std::vector<SFileHashListItem>& arrLooseFiles = pak.GetLooseFiles();
  arrLooseFiles.assign(arrWanted.begin(), arrWanted.end());
}

std::shared_ptr<SFileChangeSet> ComputeFileListDifference(
    const std::shared_ptr<CZyrPakFile>& pPak, const std::shared_ptr<CFileHashList>& pLocal,
    const std::shared_ptr<CFileHashList>& pRemote, IStageListener& listener,
    const SChangeSetOptions& options) {
  auto pChanges = std::make_shared<SFileChangeSet>();
  IStageListener* pListener = &listener;
  StartTask(listener, [pPak, pLocal, pRemote, pChanges, pListener, options] {
    // Before the loose-file list is rewritten: a build the volume cannot keep changes nothing.
    CheckVolumesHoldBuild(*pPak, *pRemote);
    ComputeChangeSet(*pLocal, *pRemote, *pChanges, *pPak, *pListener, options);
  });
  return pChanges;
}

}  // namespace zyr
