#include "Network/loose_download.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CFileHashList/LooseObstacles.h"
#include "Network/download_loop.h"
#include "Network/network.h"
#include "SingleFileIOBlockManager/SingleFileIOBlockManager.h"
#include "util/file_util.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "Network";
constexpr const char* kFunction = "DownloadFileList";

struct SLooseDownloadItem {
  uint64_t nRetries = 0;
  const SFileHashListItem* pRecord = nullptr;
};

class CLooseDownload final : public CDownloadLoop<CLooseDownload, CLooseTransferRef> {
 public:
  CLooseDownload(CZyrPakFile& pak, const std::string& sStoreUrl, const std::string& sStoreSuffix,
                 const STransferSettings& settings, IStageListener& listener,
                 const SLooseFileOptions& options, const SLooseStageFigures& figures)
      : CDownloadLoop(settings, listener, EDownloadLoop::kLooseFiles, kFunction, kFunction),
        m_figures(figures),
        m_pak(pak),
        m_sStoreUrl(sStoreUrl),
        m_sStoreSuffix(sStoreSuffix),
        m_writer(static_cast<uint64_t>(std::max<int64_t>(1, settings.nChunkSize)),
                 pak.GetPhysicalSectorSize(),
                 static_cast<uint64_t>(std::max<int64_t>(1, settings.nMaximumTransfersInFlight)),
                 &CLooseDownload::OnFileWritten, this, options) {}

  ~CLooseDownload() { CloseMulti(); }

  bool Run(const CFileHashList& records) {
    OpenMulti();
    for (const SFileHashListItem& item : records) {
      if (item.record.compressed_size == 0) {
        CreateEmptyFile(item);
        continue;
      }
      ++m_stats.nFilesTotal;
      m_stats.nBytesTotal += item.record.compressed_size;
      m_arrQueue.push_back({0, &item});
    }
    if (!m_arrQueue.empty()) RunLoop(m_arrQueue.size());
    CloseMulti();
    m_writer.WaitForAllWrites();
    Listener().NotifyThrottled(Progress());
    return m_bCancelled;
  }

  size_t OnData(SLooseTransfer& t, const char* pData, size_t n);

  // The loop's hooks. A loose file always starts again from its first byte.
  uint64_t FirstResumeOffset(size_t) { return 0; }
  void StartTransfer(size_t nQueueIndex, uint64_t nResumeOffset);
  void OnTransferDone(CLooseTransferRef t, CURLcode eResult);
  void OnCommandEffect(const SCommandEffect&) {}
  void AfterMessages() {}
  void Tick() {}
  bool AllDone() const { return m_stats.nFilesDone >= m_arrQueue.size(); }

 private:
  static void OnFileWritten(void* pContext, SLooseTransfer& transfer) {
    static_cast<CLooseDownload*>(pContext)->m_pak.AppendFileToOnDiskLooseFileList(
        *transfer.pRecord);
  }

  void CreateEmptyFile(const SFileHashListItem& item);

  // This pass's figures within the stage's.
  SStageEvent Progress() const {
    SStageEvent event = MakeTransferProgressEvent(STAGE_EVENT_LOOSE_DOWNLOAD, m_stats,
                                                  platform::MonotonicNanoseconds());
    event.nWords[0] += m_figures.nFilesBefore + m_figures.nFilesAfter;
    event.nWords[1] += m_figures.nFilesBefore;
    event.nWords[2] += m_figures.nBytesBefore + m_figures.nBytesAfter;
    event.nWords[3] += m_figures.nBytesBefore;
    return event;
  }

  const SLooseStageFigures m_figures;
  CZyrPakFile& m_pak;
  const std::string m_sStoreUrl;
  const std::string m_sStoreSuffix;
  std::vector<SLooseDownloadItem> m_arrQueue;
  SingleFileIOBlockManager m_writer;
};

size_t LooseWriteCallback(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto& transfer = *static_cast<SLooseTransfer*>(pUser);
  return static_cast<CLooseDownload*>(transfer.pUser)->OnData(transfer, pData, nSize * nCount);
}

size_t CLooseDownload::OnData(SLooseTransfer& t, const char* pData, size_t n) {
  m_stats.control.nBandwidthBytes += n;
  // The file is whole and verified: whatever a server sends after it is not part of it.
  if (t.nBytesReceived == t.nCompressedSize) return 0;
  try {
    const uint64_t nTake = std::min<uint64_t>(n, t.nCompressedSize - t.nBytesReceived);
    FeedLooseTransfer(m_writer, m_stats, t, reinterpret_cast<const uint8_t*>(pData), nTake);
    m_stats.nBytesDone += nTake;
    if (t.nBytesReceived == t.nCompressedSize) {
      FinishLooseTransfer(m_writer, m_stats, t);
      ++m_stats.nFilesDone;
    }
    Listener().NotifyThrottled(Progress());
    return nTake == n ? n : 0;
  } catch (const SErrorEvent& error) {
    t.error = error;
  } catch (const std::exception& e) {
    // Nothing may unwind through libcurl.
    t.error = MakeInvariantEvent("loose_write_callback", kUnit, __LINE__, e.what());
  }
  return 0;  // libcurl ends the transfer with a write error
}

void CLooseDownload::CreateEmptyFile(const SFileHashListItem& item) {
  CLooseFileTree& tree = m_pak.LooseFileTree();
  const std::string sName = item.key.pszPath;
  const SLooseFileOptions& options = m_writer.Options();
  // Made and renamed into place as every other file is.
  SPartialFile partialFile;
  partialFile.pTree = &tree;
  partialFile.sName = PartialFilePath(sName);
  partialFile.sPath = tree.PathOf(partialFile.sName);
  partialFile.bOnDisk = true;
  platform::CFile file =
      CreateFileAndDirectory(tree, partialFile.sName, true, options.eCreateFailureText);
  if (!file.SetLength(0) || !file.SyncData() || !file.Close()) {
    SErrorEvent error = MakeErrorEvent(ERROR_IO, "CreateEmptyFile failed with \"%s\"",
                                       GetSystemErrorText(platform::LastErrorCode()));
    SetErrorDetail(error, partialFile.sPath.c_str());
    throw error;
  }
  if (options.bSetFileTimes)
    SetFileModificationTime(tree, partialFile.sName, item.record.last_mod_file_time,
                            item.record.last_mod_file_date);
  MoveFileIntoPlace(tree, partialFile.sName, sName);
  partialFile.bOnDisk = false;
  // Recorded like every other finished file, so that the next run leaves it alone.
  m_pak.AppendFileToOnDiskLooseFileList(item);
}

void CLooseDownload::StartTransfer(size_t nQueueIndex, uint64_t) {
  const SFileHashListItem& item = *m_arrQueue[nQueueIndex].pRecord;
  CLooseTransferRef pTransfer(new SLooseTransfer());
  SLooseTransfer& t = *pTransfer;
  t.pRecord = &item;
  t.nCompressedSize = item.record.compressed_size;
  t.nFileSizeUncompressed = item.record.uncompressed_size;
  t.compression_method = item.record.compression_method;
  t.pTree = &m_pak.LooseFileTree();
  t.sName = item.key.pszPath;
  t.sPath = t.pTree->PathOf(t.sName);
  t.nQueueIndex = nQueueIndex;
  t.pUser = this;
  char szSha256Hex[kSha256HexSize];
  FormatSha256Hex(item.record.sha256, szSha256Hex);
  t.sUrl = MakeObjectUrl(m_sStoreUrl, szSha256Hex, m_sStoreSuffix);
  NewEasyHandle(t.pEasy, t.sUrl, t.szErrorBuffer, &LooseWriteCallback, &t);
  AddTransfer(std::move(pTransfer));
}

void CLooseDownload::OnTransferDone(CLooseTransferRef t, CURLcode eResult) {
  t->pEasy.reset();
  // Whole and verified when its last byte arrived; an error after that is no reason to fetch
  // it again.
  if (t->nBytesReceived == t->nCompressedSize && t->error.nType == 0) return;

  // No block write of this attempt may still run when the file is rewritten from byte 0.
  m_writer.WaitForAllWrites();
  AbandonLooseTransfer(*t);
  m_stats.nBytesDone -= t->nBytesReceived;
  SLooseDownloadItem& item = m_arrQueue[t->nQueueIndex];
  if (t->error.nType == 0) {
    // A body that ended early would leave the file unfinished: a failure like any other.
    t->error = eResult == CURLE_OK
                   ? SizeMismatchFailure(t->sUrl, t->nBytesReceived, t->nCompressedSize)
                   : NetworkFailure(eResult, t->szErrorBuffer, t->sUrl, item.nRetries);
  }
  NameLooseTransfer(t->error, *t);
  RetryOrThrow(t->error, item.nRetries, t->nQueueIndex, 0);
}

// The folder part of a loose file's name, with its last separator; "" for a file at the top.
std::string FolderOf(const std::string& sName) { return sName.substr(0, FolderLength(sName)); }

// Removes the partial files a stopped run left directly in the loose folder sFolder ("" or
// ending in a separator).
void RemovePartialFilesIn(CLooseFileTree& tree, const std::string& sFolder) {
  std::vector<std::string> arrNames;
  // A folder that is not there (or a link in its place) holds nothing to remove.
  if (!tree.Tree().ListFiles(sFolder.c_str(), arrNames)) return;
  for (const std::string& sName : arrNames) {
    // A removal that fails leaves the file to the next run.
    if (IsPartialFileName(sName)) tree.Tree().RemoveFile((sFolder + sName).c_str());
  }
}

// Removes the partial files a stopped run left beside the loose files: in every folder of a
// file this run writes or keeps (the wanted ones) or deletes (recorded, no longer wanted).
void RemoveStalePartialFiles(CZyrPakFile& pak, const SFileChangeSet& changes) {
  std::vector<std::string> arrFolders;
  for (const SFileHashListItem& item : pak.GetLooseFiles())
    arrFolders.push_back(FolderOf(item.key.pszPath));
  for (const CFileHashList* pList : {&changes.arrLooseFilesToDelete,
                                     &changes.arrLooseFilesMovedIntoPak,
                                     &changes.arrLooseFilesInTheWay}) {
    for (const SFileHashListItem& item : *pList) arrFolders.push_back(FolderOf(item.key.pszPath));
  }
  std::sort(arrFolders.begin(), arrFolders.end());
  arrFolders.erase(std::unique(arrFolders.begin(), arrFolders.end()), arrFolders.end());
  for (const std::string& sFolder : arrFolders) RemovePartialFilesIn(pak.LooseFileTree(), sFolder);
}

// Removes the folders of the deleted loose file sName that it left empty, innermost first; the
// installation directory itself stays.
void RemoveEmptiedFolders(CLooseFileTree& tree, std::string sName) {
  for (;;) {
    while (!sName.empty() && (sName.back() == '/' || sName.back() == '\\')) sName.pop_back();
    sName = FolderOf(sName);
    if (sName.empty() || !DeleteFolderIfEmpty(tree, sName)) return;
  }
}

// What an earlier build left where this one writes: its loose files, then the folders they
// emptied. Ends the run, before anything is written, when one of them stays.
void RemoveWhatStandsInTheWay(CZyrPakFile& pak, const SFileChangeSet& changes,
                              IStageListener& listener) {
  DeleteRecordedLooseFiles(pak, changes.arrLooseFilesInTheWay, listener, true);
  CLooseFileTree& tree = pak.LooseFileTree();
  for (const std::string& sFolder : changes.arrFoldersInTheWay) {
    RemovePartialFilesIn(tree, sFolder + "/");
    if (DeleteFolderIfEmpty(tree, sFolder)) continue;
    const uint32_t nError = platform::LastErrorCode();
    // Gone already (the deletion of its last file took it), or a link now, which the writes
    // replace without following.
    platform::CDirectoryTree::SEntry entry;
    if (!tree.Tree().QueryEntry(sFolder.c_str(), entry) || entry.bLink) continue;
    SErrorEvent error = MakeErrorEvent(ERROR_IO,
                                       "RemoveLooseFolderInTheWay::RemoveDirectory failed with "
                                       "\"%s\"",
                                       GetSystemErrorText(nError));
    SetErrorDetail(error, tree.PathOf(sFolder).c_str());
    throw error;
  }
}

}  // namespace

STransferSettings LooseFileSettings(const STransferSettings& jobSettings) {
  STransferSettings settings = DefaultTransferSettings();
  // A user who caps the download expects every download capped.
  settings.nMaximumDownloadBandwidth = jobSettings.nMaximumDownloadBandwidth;
  settings.nStallSeconds = jobSettings.nStallSeconds;
  return settings;
}

bool DownloadFileList(CZyrPakFile& pak, const CFileHashList& records, const std::string& sStoreUrl,
                      const std::string& sStoreSuffix, const STransferSettings& settings,
                      IStageListener& listener, const SLooseFileOptions& options,
                      const SLooseStageFigures& figures) {
  SCurlGlobal curlGlobal;
  CLooseDownload download(pak, sStoreUrl, sStoreSuffix, settings, listener, options, figures);
  return download.Run(records);
}

void UpdateLooseFiles(const std::shared_ptr<CZyrPakFile>& pPak,
                      const std::shared_ptr<SFileChangeSet>& pChanges, const std::string& sStoreUrl,
                      const std::string& sStoreSuffix, const STransferSettings& jobSettings,
                      IStageListener& listener, const SLooseFileOptions& options) {
  IStageListener* pListener = &listener;
  StartTask(listener, [pPak, pChanges, sStoreUrl, sStoreSuffix, jobSettings, pListener, options] {
    CZyrPakFile& pak = *pPak;
    RemoveStalePartialFiles(pak, *pChanges);
    RemoveWhatStandsInTheWay(pak, *pChanges, *pListener);
    if (options.bSetFileTimes) {
      for (const SFileHashListItem& item : pChanges->arrLooseFilesToSetTime)
        SetFileModificationTime(pak.LooseFileTree(), item.key.pszPath,
                                item.record.last_mod_file_time, item.record.last_mod_file_date);
    }
    // Changed files, then missing ones: one pass each, counted as one in the progress.
    // Empty files are made at once and count nowhere, as in a pass's own figures.
    const auto count = [](const CFileHashList& files, uint64_t& nFiles, uint64_t& nBytes) {
      for (const SFileHashListItem& item : files) {
        nFiles += item.record.compressed_size != 0 ? 1 : 0;
        nBytes += item.record.compressed_size;
      }
    };
    SLooseStageFigures changed, missing;
    count(pChanges->arrLooseFilesMissing, changed.nFilesAfter, changed.nBytesAfter);
    count(pChanges->arrLooseFilesChanged, missing.nFilesBefore, missing.nBytesBefore);
    bool bCancelled = DownloadFileList(pak, pChanges->arrLooseFilesChanged, sStoreUrl,
                                       sStoreSuffix, LooseFileSettings(jobSettings), *pListener,
                                       options, changed);
    if (!bCancelled)
      bCancelled = DownloadFileList(pak, pChanges->arrLooseFilesMissing, sStoreUrl, sStoreSuffix,
                                    LooseFileSettings(jobSettings), *pListener, options, missing);
    if (!bCancelled) DeleteRecordedLooseFiles(pak, pChanges->arrLooseFilesToDelete, *pListener);
  });
}

void DeleteRecordedLooseFiles(CZyrPakFile& pak, const CFileHashList& files,
                              IStageListener& listener, bool bEachMustGo) {
  // The files' lines stayed in the list so that a run ended before this point leaves the
  // deletions to the next one; a file that is gone now leaves the list too, so that the list
  // names only files that are there. One that could not be deleted keeps its line; one behind a
  // link that took its folder's place is not in the installation any more, and the link, which
  // is not the build's, stays.
  std::vector<SFileName> arrGone;
  SErrorEvent kept;
  ClearErrorEvent(kept);
  CLooseFileTree& tree = pak.LooseFileTree();
  for (const SFileHashListItem& item : files) {
    DeleteFileIfApproved(tree, item.key.pszPath, listener);
    const uint32_t nError = platform::LastErrorCode();
    if (FileExists(tree, item.key.pszPath)) {
      if (bEachMustGo && kept.nType == 0) {
        kept = MakeErrorEvent(ERROR_IO, "DeleteLooseFile::DeleteFile failed with \"%s\"",
                              GetSystemErrorText(nError));
        SetErrorDetail(kept, tree.PathOf(item.key.pszPath).c_str());
      }
      continue;
    }
    arrGone.push_back(item.key);
    // A fresh install has no folder that only deleted files used.
    RemoveEmptiedFolders(tree, item.key.pszPath);
  }
  if (!arrGone.empty()) pak.DropLooseFiles(arrGone);
  if (kept.nType != 0) throw kept;
}

}  // namespace zyr
