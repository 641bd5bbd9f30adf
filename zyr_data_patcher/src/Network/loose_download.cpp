#include "Network/loose_download.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <utility>
#include <vector>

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

class CLooseDownload {
 public:
  CLooseDownload(CZyrPakFile& pak, const std::string& sStoreUrl, const std::string& sStoreSuffix,
                 const STransferSettings& settings, IStageListener& listener)
      : m_pak(pak),
        m_sStoreUrl(sStoreUrl),
        m_sStoreSuffix(sStoreSuffix),
        m_settings(settings),
        m_writer(static_cast<uint64_t>(std::max<int64_t>(1, settings.nChunkSize)),
                 pak.GetPhysicalSectorSize(),
                 static_cast<uint64_t>(std::max<int64_t>(1, settings.nMaximumTransfersInFlight)),
                 &CLooseDownload::OnFileWritten, this) {
    m_stats.pListener = &listener;
    ClearErrorEvent(m_emptyError);
  }

  ~CLooseDownload() { CloseMulti(); }

  bool Run(const CFileHashList& records) {
    m_pMulti = curl_multi_init();
    if (m_pMulti == nullptr) FailMulti();
    for (const SFileHashListItem& item : records) {
      if (item.record.compressed_size == 0) {
        CreateEmptyFile(item);
        continue;
      }
      ++m_stats.nFilesTotal;
      m_stats.nBytesTotal += item.record.compressed_size;
      m_arrQueue.push_back({0, &item});
    }
    if (!m_arrQueue.empty()) Loop();
    CloseMulti();
    m_writer.WaitForAllWrites();
    Listener().NotifyThrottled(MakeTransferProgressEvent(STAGE_EVENT_LOOSE_DOWNLOAD, m_stats,
                                                         platform::MonotonicNanoseconds()));
    return m_bCancelled;
  }

  size_t OnData(SLooseTransfer& t, const char* pData, size_t n);

 private:
  IStageListener& Listener() { return *m_stats.pListener; }
  [[noreturn]] static void FailMulti() {
    ThrowInvariant(kFunction, kUnit, __LINE__, "nCurlResult != CURLM_OK");
  }
  static void OnFileWritten(void* pContext, SLooseTransfer& transfer) {
    static_cast<CLooseDownload*>(pContext)->m_pak.AppendFileToOnDiskLooseFileList(
        *transfer.pRecord);
  }

  void CreateEmptyFile(const SFileHashListItem& item);
  void Loop();
  void StartTransfers();
  void StartTransfer(size_t nQueueIndex);
  void ProcessCurlMessages();
  void TakeCommands();
  CLooseTransferRef RemoveTransfer(SLooseTransfer* pTransfer);
  void CloseMulti();

  CZyrPakFile& m_pak;
  const std::string m_sStoreUrl;
  const std::string m_sStoreSuffix;
  STransferSettings m_settings;  // this run's copy; commands change it
  STransferStats m_stats;
  SErrorEvent m_emptyError;
  std::vector<SLooseDownloadItem> m_arrQueue;
  size_t m_nNextItem = 0;
  std::vector<size_t> m_arrRetries;  // queue indices, newest last
  bool m_bCancelled = false;
  // Declared before the transfers: destroyed after them, once every write has completed.
  SingleFileIOBlockManager m_writer;
  CURLM* m_pMulti = nullptr;
  std::vector<CLooseTransferRef> m_arrTransfers;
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
    Listener().NotifyThrottled(MakeTransferProgressEvent(STAGE_EVENT_LOOSE_DOWNLOAD, m_stats,
                                                         platform::MonotonicNanoseconds()));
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
  const std::string sPath = m_pak.GetDirectory() + item.key.pszPath;
  platform::CFile file = CreateFileAndDirectory(sPath, true);
  // Recorded like every other finished file, so that the next run leaves it alone.
  if (!file.SetLength(0) || !file.SyncData() || !file.Close()) {
    SErrorEvent error = MakeErrorEvent(ERROR_IO, "CreateEmptyFile failed with \"%s\"",
                                       GetSystemErrorText(platform::LastErrorCode()));
    SetErrorDetail(error, sPath.c_str());
    throw error;
  }
  SetFileModificationTime(sPath, item.record.last_mod_file_time, item.record.last_mod_file_date);
  m_pak.AppendFileToOnDiskLooseFileList(item);
}

void CLooseDownload::Loop() {
  for (;;) {
    if (!m_stats.control.bPaused) StartTransfers();
    if (m_bCancelled && m_stats.nInFlight == 0) return;
    WaitForBandwidth(m_stats.control, m_settings.nMaximumDownloadBandwidth, Listener());
    int nRunning = 0;
    if (curl_multi_perform(m_pMulti, &nRunning) != CURLM_OK) FailMulti();
    if (curl_multi_wait(m_pMulti, nullptr, 0, 100, nullptr) != CURLM_OK) FailMulti();
    ProcessCurlMessages();
    TakeCommands();
    // Completed disk writes run here (and in the writer's own waits).
    platform::AlertableSleep(m_stats.control.bPaused ? 50 : 0);
    if (m_stats.nFilesDone >= m_arrQueue.size()) return;
  }
}

void CLooseDownload::StartTransfers() {
  // A setting below one would start nothing and the run would never end.
  const uint64_t nMaxTransfers =
      static_cast<uint64_t>(std::max<int64_t>(1, m_settings.nConcurrentTransfers));
  while (m_stats.nInFlight < nMaxTransfers) {
    if (!m_arrRetries.empty()) {
      const size_t nQueueIndex = m_arrRetries.back();
      m_arrRetries.pop_back();
      StartTransfer(nQueueIndex);
    } else if (m_nNextItem < m_arrQueue.size()) {
      StartTransfer(m_nNextItem++);
    } else {
      return;
    }
  }
}

void CLooseDownload::StartTransfer(size_t nQueueIndex) {
  const SFileHashListItem& item = *m_arrQueue[nQueueIndex].pRecord;
  CLooseTransferRef pTransfer(new SLooseTransfer());
  SLooseTransfer& t = *pTransfer;
  t.pRecord = &item;
  t.nCompressedSize = item.record.compressed_size;
  t.nFileSizeUncompressed = item.record.uncompressed_size;
  t.compression_method = item.record.compression_method;
  t.sPath = m_pak.GetDirectory() + item.key.pszPath;
  t.nQueueIndex = nQueueIndex;
  t.pUser = this;
  t.error = m_emptyError;
  char szSha256Hex[kSha256HexSize];
  FormatSha256Hex(item.record.sha256, szSha256Hex);
  t.sUrl = MakeObjectUrl(m_sStoreUrl, szSha256Hex, m_sStoreSuffix);
  t.pEasy.reset(curl_easy_init());
  if (!t.pEasy) throw MakeErrorEvent(ERROR_NETWORK, "curl_easy_init failed");
  CURL* pEasy = t.pEasy.get();
  SetCommonTransferOptions(pEasy, t.sUrl.c_str(), t.szErrorBuffer, m_settings.nStallSeconds);
  curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, &LooseWriteCallback);
  curl_easy_setopt(pEasy, CURLOPT_XFERINFODATA, &m_stats.control);
  curl_easy_setopt(pEasy, CURLOPT_XFERINFOFUNCTION, &AbortTransferWhilePaused);
  curl_easy_setopt(pEasy, CURLOPT_HEADERDATA, &m_stats.cache);
  curl_easy_setopt(pEasy, CURLOPT_HEADERFUNCTION, &CountCacheStatusHeader);
  curl_easy_setopt(pEasy, CURLOPT_PRIVATE, &t);
  m_arrTransfers.push_back(std::move(pTransfer));
  if (curl_multi_add_handle(m_pMulti, pEasy) != CURLM_OK) {
    m_arrTransfers.pop_back();
    FailMulti();
  }
  ++m_stats.nInFlight;
}

CLooseTransferRef CLooseDownload::RemoveTransfer(SLooseTransfer* pTransfer) {
  auto it = std::find_if(m_arrTransfers.begin(), m_arrTransfers.end(),
                         [pTransfer](const auto& p) { return p.get() == pTransfer; });
  ZYR_ASSERT(it != m_arrTransfers.end());
  CLooseTransferRef pOwned = std::move(*it);
  *it = std::move(m_arrTransfers.back());
  m_arrTransfers.pop_back();
  curl_multi_remove_handle(m_pMulti, pOwned->pEasy.get());
  pOwned->pEasy.reset();
  --m_stats.nInFlight;
  return pOwned;
}

void CLooseDownload::CloseMulti() {
  if (m_pMulti == nullptr) return;
  for (auto& pTransfer : m_arrTransfers) {
    curl_multi_remove_handle(m_pMulti, pTransfer->pEasy.get());
    pTransfer->pEasy.reset();
  }
  m_arrTransfers.clear();
  m_stats.nInFlight = 0;
  curl_multi_cleanup(m_pMulti);
  m_pMulti = nullptr;
}

void CLooseDownload::ProcessCurlMessages() {
  int nLeft = 0;
  while (CURLMsg* pMsg = curl_multi_info_read(m_pMulti, &nLeft)) {
    if (pMsg->msg != CURLMSG_DONE)
      ThrowInvariant(kFunction, kUnit, __LINE__, "pMsg->msg != CURLMSG_DONE");
    const CURLcode eResult = pMsg->data.result;
    SLooseTransfer* pTransfer = nullptr;
    curl_easy_getinfo(pMsg->easy_handle, CURLINFO_PRIVATE, &pTransfer);
    CLooseTransferRef t = RemoveTransfer(pTransfer);
    // Whole and verified when its last byte arrived; an error after that is no reason to fetch
    // it again.
    if (t->nBytesReceived == t->nCompressedSize && t->error.nType == 0) continue;

    // No block write of this attempt may still run when the file is rewritten from byte 0.
    m_writer.WaitForAllWrites();
    AbandonLooseTransfer(*t);
    m_stats.nBytesDone -= t->nBytesReceived;
    SLooseDownloadItem& item = m_arrQueue[t->nQueueIndex];
    if (t->error.nType == 0) {
      if (eResult == CURLE_OK) {
        // A body that ended early: the file would never be finished.
        t->error = MakeErrorEvent(ERROR_NETWORK,
                                  "Network ERROR for URL: \"%s\": server file size (%" PRIu64
                                  ") is different from expected (%" PRIu64 ")",
                                  t->sUrl.c_str(), t->nBytesReceived, t->nCompressedSize);
      } else {
        const char* pszText =
            t->szErrorBuffer[0] != '\0' ? t->szErrorBuffer : curl_easy_strerror(eResult);
        t->error = MakeErrorEvent(NetworkErrorTypeFromResult(eResult, pszText),
                                  "Network ERROR for URL: \"%s\": \"%s\" - after %" PRIu64
                                  " Retries",
                                  t->sUrl.c_str(), pszText, item.nRetries);
      }
    }
    switch (DecideRetry(item.nRetries, m_settings.nRetriesPerFile, m_stats.control, t->error,
                        Listener())) {
      case ERetryVerdict::kFatal:
        throw t->error;
      case ERetryVerdict::kRequeueCounted:
        ++item.nRetries;
        [[fallthrough]];
      case ERetryVerdict::kRequeue:
        m_arrRetries.push_back(t->nQueueIndex);
        break;
    }
  }
}

void CLooseDownload::TakeCommands() {
  while (Listener().HasCommand()) {
    SJobCommand command;
    Listener().PopCommand(command);
    ApplyCommand(command, EDownloadLoop::kLooseFiles, m_settings, m_stats.control, m_bCancelled);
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
                      IStageListener& listener) {
  SCurlGlobal curlGlobal;
  CLooseDownload download(pak, sStoreUrl, sStoreSuffix, settings, listener);
  return download.Run(records);
}

void UpdateLooseFiles(const std::shared_ptr<CZyrPakFile>& pPak,
                      const std::shared_ptr<SFileChangeSet>& pChanges, const std::string& sStoreUrl,
                      const std::string& sStoreSuffix, const STransferSettings& jobSettings,
                      IStageListener& listener) {
  IStageListener* pListener = &listener;
  StartTask(listener, [pPak, pChanges, sStoreUrl, sStoreSuffix, jobSettings, pListener] {
    CZyrPakFile& pak = *pPak;
    for (const SFileHashListItem& item : pChanges->arrLooseFilesToSetTime)
      SetFileModificationTime(pak.GetDirectory() + item.key.pszPath,
                              item.record.last_mod_file_time, item.record.last_mod_file_date);
    bool bCancelled = DownloadFileList(pak, pChanges->arrLooseFilesChanged, sStoreUrl,
                                       sStoreSuffix, LooseFileSettings(jobSettings), *pListener);
    if (!bCancelled)
      bCancelled = DownloadFileList(pak, pChanges->arrLooseFilesMissing, sStoreUrl, sStoreSuffix,
                                    LooseFileSettings(jobSettings), *pListener);
    if (bCancelled) return;
    for (const SFileHashListItem& item : pChanges->arrLooseFilesToDelete)
      DeleteFileIfApproved(pak.GetDirectory() + item.key.pszPath, *pListener);
  });
}

}  // namespace zyr
