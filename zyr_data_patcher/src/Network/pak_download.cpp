#include "Network/pak_download.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <strings.h>
#include <memory>
#include <utility>

#include "Network/network.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "Network";

constexpr char kHtmlTag[] = "<html>";
constexpr size_t kHtmlTagLength = sizeof kHtmlTag - 1;

// Whether a block that opens an answer is the start of an HTML page: an error page that a server
// or proxy sends with status 200 begins with a document type or an html tag, after white space.
bool StartsLikeHtmlPage(const char* pData, size_t n) {
  size_t i = 0;
  while (i < n && (pData[i] == ' ' || pData[i] == '\t' || pData[i] == '\r' || pData[i] == '\n'))
    ++i;
  for (const char* pszStart : {"<!doctype html", "<html"}) {
    const size_t nStart = strlen(pszStart);
    if (n - i >= nStart && strncasecmp(pData + i, pszStart, nStart) == 0) return true;
  }
  return false;
}

class CPakDownload;

// One running transfer of an entry's data.
struct SPakTransfer {
  CPakDownload* pRun = nullptr;
  size_t nItem = 0;  // in the download list
  uint32_t nFileIndex = 0;
  uint64_t nCompressedSize = 0;
  uint64_t nBytesAlreadyTransfered = 0;  // from the entry's start, the resume position included
  bool bAnswerStarted = false;  // a block of this attempt's answer has arrived
  // Every byte of the entry has arrived. Whatever the transfer does afterwards (more bytes, an
  // error) changes nothing: the entry is done.
  bool bComplete = false;
  std::unique_ptr<CURL, SEasyHandleDeleter> pEasy;
  std::string sUrl;
  char szErrorBuffer[CURL_ERROR_SIZE] = {};
  SErrorEvent error;  // nType 0 until the data callback records a failure
};

struct SRetryItem {
  size_t nItem;
  uint64_t nResumeOffset;
};

class CPakDownload {
 public:
  CPakDownload(CZyrPakFile& pak, const std::string& sStoreUrl, const std::string& sStoreSuffix,
               const STransferSettings& settings, IStageListener& listener)
      : m_pak(pak), m_sStoreUrl(sStoreUrl), m_sStoreSuffix(sStoreSuffix), m_settings(settings) {
    m_stats.pListener = &listener;
    ClearErrorEvent(m_emptyError);
  }

  ~CPakDownload() {
    CloseMulti();
    if (m_pWriter && !m_bDrained) {
      // A run that failed still credits what reached the disk, so that the next run resumes
      // after it. A completion failing now has nobody left to tell.
      try {
        m_pWriter->WaitForAllWrites();
      } catch (...) {
      }
    }
  }

  void Run(const CFileHashList& newFiles, const CFileHashList& changedFiles) {
    m_arrList = BuildPakDownloadList(m_pak, newFiles, changedFiles, m_stats);
    m_pWriter = std::make_unique<CAsyncChunkWriter>(m_pak, m_arrList, m_settings.nChunkSize,
                                                    BufferBudget(), WriteLimit());
    m_pMulti = curl_multi_init();
    if (m_pMulti == nullptr) FailMulti();
    if (!m_arrList.empty()) Loop();

    CloseMulti();
    m_pWriter->WaitForAllWrites();
    m_bDrained = true;
    Listener().NotifyThrottled(
        MakeTransferProgressEvent(STAGE_EVENT_ARCHIVE_DOWNLOAD, m_stats,
                                  platform::MonotonicNanoseconds()));
  }

  // The data callback of every transfer.
  size_t OnData(SPakTransfer& t, const char* pData, size_t n);

 private:
  IStageListener& Listener() { return *m_stats.pListener; }
  uint64_t BufferBudget() const {
    return static_cast<uint64_t>(std::max<int64_t>(2, 2 * m_settings.nConcurrentTransfers));
  }
  uint64_t WriteLimit() const {
    return static_cast<uint64_t>(std::max<int64_t>(1, m_settings.nMaximumTransfersInFlight));
  }
  [[noreturn]] void FailMulti() {
    ThrowInvariant("CopyFilesFromObjectStoreIntoPak", kUnit, __LINE__, "nCurlResult != CURLM_OK");
  }

  void Loop();
  void StartTransfers();
  void StartTransfer(size_t nItem, uint64_t nResumeOffset);
  void ProcessCurlMessages();
  void TakeCommands();
  std::unique_ptr<SPakTransfer> RemoveTransfer(SPakTransfer* pTransfer);
  void CloseMulti();

  CZyrPakFile& m_pak;
  const std::string m_sStoreUrl;
  const std::string m_sStoreSuffix;
  STransferSettings m_settings;  // this run's copy; commands change it
  STransferStats m_stats;
  SErrorEvent m_emptyError;
  std::vector<SPakDownloadItem> m_arrList;
  size_t m_nNextItem = 0;
  std::vector<SRetryItem> m_arrRetries;  // newest last
  bool m_bCancelled = false;
  bool m_bDrained = false;
  // Declared before the transfers: it is destroyed after them, once no callback can reach it.
  std::unique_ptr<CAsyncChunkWriter> m_pWriter;
  CURLM* m_pMulti = nullptr;
  std::vector<std::unique_ptr<SPakTransfer>> m_arrTransfers;
};

size_t WriteCallback(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto& transfer = *static_cast<SPakTransfer*>(pUser);
  return transfer.pRun->OnData(transfer, pData, nSize * nCount);
}

size_t CPakDownload::OnData(SPakTransfer& t, const char* pData, size_t n) {
  m_stats.control.nBandwidthBytes += n;
  try {
    const char* const pszTooLong =
        "pFileContext->nBytesAlreadyTransfered > rFileEntry.GetCompressedFileSize()";
    if (t.bComplete) ThrowInvariant("write_callback", kUnit, __LINE__, pszTooLong);
    // An error page instead of data; every block is tested, before anything is copied, and the
    // first block of an answer for any start of a page.
    const bool bFirstBlock = !t.bAnswerStarted;
    t.bAnswerStarted = true;
    if ((n >= kHtmlTagLength && memcmp(pData, kHtmlTag, kHtmlTagLength) == 0) ||
        (bFirstBlock && StartsLikeHtmlPage(pData, n)))
      ThrowInvariant("write_callback", kUnit, __LINE__,
                     "ptr[0] == < && ptr[1] == h && ptr[2] == t && ptr[3] == m && ptr[4] == l && "
                     "ptr[5] == >");
    if (t.nBytesAlreadyTransfered == 0) m_pWriter->InitializeEntry(t.nFileIndex, m_stats);
    // Only the entry's own bytes are placed: what a server sends beyond them never reaches the
    // chunks of the next entry, and the transfer then fails, complete or not.
    const uint64_t nTake = std::min<uint64_t>(n, t.nCompressedSize - t.nBytesAlreadyTransfered);
    if (nTake != 0)
      m_pWriter->CopyToChunk(t.nFileIndex, reinterpret_cast<const uint8_t*>(pData), nTake,
                             t.nBytesAlreadyTransfered, m_stats);
    t.nBytesAlreadyTransfered += nTake;
    m_stats.nBytesDone += nTake;
    if (t.nBytesAlreadyTransfered == t.nCompressedSize) {
      t.bComplete = true;
      ++m_stats.nFilesDone;
    }
    if (nTake < n) ThrowInvariant("write_callback", kUnit, __LINE__, pszTooLong);
    Listener().NotifyThrottled(MakeTransferProgressEvent(STAGE_EVENT_ARCHIVE_DOWNLOAD, m_stats,
                                                         platform::MonotonicNanoseconds()));
    return n;
  } catch (const SErrorEvent& error) {
    t.error = error;
  } catch (const std::exception& e) {
    // Nothing may unwind through libcurl.
    t.error = MakeInvariantEvent("write_callback", kUnit, __LINE__, e.what());
  }
  return 0;  // libcurl ends the transfer with a write error
}

void CPakDownload::Loop() {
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
    if (m_stats.nFilesDone >= m_arrList.size()) return;
  }
}

void CPakDownload::StartTransfers() {
  // A setting below one would start nothing and the run would never end.
  const uint64_t nMaxTransfers =
      static_cast<uint64_t>(std::max<int64_t>(1, m_settings.nConcurrentTransfers));
  while (m_stats.nInFlight < nMaxTransfers) {
    if (!m_arrRetries.empty()) {
      const SRetryItem retry = m_arrRetries.back();
      m_arrRetries.pop_back();
      StartTransfer(retry.nItem, retry.nResumeOffset);
    } else if (m_nNextItem < m_arrList.size()) {
      const size_t nItem = m_nNextItem++;
      StartTransfer(nItem, m_pak.GetFlushToDiskBytes(m_arrList[nItem].nFileIndex));
    } else {
      return;
    }
  }
}

void CPakDownload::StartTransfer(size_t nItem, uint64_t nResumeOffset) {
  const SPakDownloadItem& item = m_arrList[nItem];
  auto pTransfer = std::make_unique<SPakTransfer>();
  SPakTransfer& t = *pTransfer;
  t.pRun = this;
  t.nItem = nItem;
  t.nFileIndex = item.nFileIndex;
  t.nCompressedSize = m_pak.GetFileEntry(item.nFileIndex).GetCompressedFileSize();
  t.nBytesAlreadyTransfered = nResumeOffset;
  t.error = m_emptyError;
  t.sUrl = MakeObjectUrl(m_sStoreUrl, item.sSha256Hex, m_sStoreSuffix);
  t.pEasy.reset(curl_easy_init());
  if (!t.pEasy) throw MakeErrorEvent(ERROR_NETWORK, "curl_easy_init failed");
  CURL* pEasy = t.pEasy.get();
  SetCommonTransferOptions(pEasy, t.sUrl.c_str(), t.szErrorBuffer, m_settings.nStallSeconds);
  curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(pEasy, CURLOPT_XFERINFODATA, &m_stats.control);
  curl_easy_setopt(pEasy, CURLOPT_XFERINFOFUNCTION, &AbortTransferWhilePaused);
  curl_easy_setopt(pEasy, CURLOPT_HEADERDATA, &m_stats.cache);
  curl_easy_setopt(pEasy, CURLOPT_HEADERFUNCTION, &CountCacheStatusHeader);
  curl_easy_setopt(pEasy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(pEasy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(nResumeOffset));
  m_arrTransfers.push_back(std::move(pTransfer));
  if (curl_multi_add_handle(m_pMulti, pEasy) != CURLM_OK) {
    m_arrTransfers.pop_back();
    FailMulti();
  }
  ++m_stats.nInFlight;
}

std::unique_ptr<SPakTransfer> CPakDownload::RemoveTransfer(SPakTransfer* pTransfer) {
  auto it = std::find_if(m_arrTransfers.begin(), m_arrTransfers.end(),
                         [pTransfer](const auto& p) { return p.get() == pTransfer; });
  ZYR_ASSERT(it != m_arrTransfers.end());
  std::unique_ptr<SPakTransfer> pOwned = std::move(*it);
  *it = std::move(m_arrTransfers.back());
  m_arrTransfers.pop_back();
  curl_multi_remove_handle(m_pMulti, pOwned->pEasy.get());
  --m_stats.nInFlight;
  return pOwned;
}

void CPakDownload::CloseMulti() {
  if (m_pMulti == nullptr) return;
  for (auto& pTransfer : m_arrTransfers) curl_multi_remove_handle(m_pMulti, pTransfer->pEasy.get());
  m_arrTransfers.clear();
  m_stats.nInFlight = 0;
  curl_multi_cleanup(m_pMulti);
  m_pMulti = nullptr;
}

void CPakDownload::ProcessCurlMessages() {
  int nLeft = 0;
  while (CURLMsg* pMsg = curl_multi_info_read(m_pMulti, &nLeft)) {
    if (pMsg->msg != CURLMSG_DONE)
      ThrowInvariant("ProcessCurlMessages", kUnit, __LINE__, "pMsg->msg != CURLMSG_DONE");
    const CURLcode eResult = pMsg->data.result;
    SPakTransfer* pTransfer = nullptr;
    curl_easy_getinfo(pMsg->easy_handle, CURLINFO_PRIVATE, &pTransfer);
    std::unique_ptr<SPakTransfer> t = RemoveTransfer(pTransfer);
    // Counted when its last byte arrived; an error after that is no reason to fetch it again.
    if (t->bComplete) continue;
    if (eResult == CURLE_OK)
      throw MakeErrorEvent(ERROR_NETWORK,
                           "Network ERROR for URL: \"%s\": server file size (%" PRIu64
                           ") is different from expected (%" PRIu64 ")",
                           t->sUrl.c_str(), t->nBytesAlreadyTransfered, t->nCompressedSize);
    SPakDownloadItem& item = m_arrList[t->nItem];
    if (t->error.nType == 0) {
      const char* pszText =
          t->szErrorBuffer[0] != '\0' ? t->szErrorBuffer : curl_easy_strerror(eResult);
      t->error = MakeErrorEvent(ERROR_NETWORK,
                                "Network ERROR for URL: \"%s\": \"%s\" - after %" PRIu64
                                " Retries",
                                t->sUrl.c_str(), pszText, item.nRetries);
    }
    switch (DecideRetry(item.nRetries, m_settings.nRetriesPerFile, m_stats.control, t->error,
                        Listener())) {
      case ERetryVerdict::kFatal:
        throw t->error;
      case ERetryVerdict::kRequeueCounted:
        ++item.nRetries;
        [[fallthrough]];
      case ERetryVerdict::kRequeue:
        m_arrRetries.push_back({t->nItem, t->nBytesAlreadyTransfered});
        break;
    }
  }
}

void CPakDownload::TakeCommands() {
  while (Listener().HasCommand()) {
    SJobCommand command;
    Listener().PopCommand(command);
    const SCommandEffect effect =
        ApplyCommand(command, EDownloadLoop::kArchive, m_settings, m_stats.control, m_bCancelled);
    if (effect.bConcurrentTransfersChanged || effect.bTransfersInFlightChanged)
      m_pWriter->UpdateSettings(m_settings);
  }
}

}  // namespace

std::vector<SPakDownloadItem> BuildPakDownloadList(CZyrPakFile& pak, const CFileHashList& newFiles,
                                                   const CFileHashList& changedFiles,
                                                   STransferStats& stats) {
  std::vector<SPakDownloadItem> arrList;
  arrList.reserve(newFiles.Size() + changedFiles.Size());
  for (const CFileHashList* pFiles : {&changedFiles, &newFiles}) {
    for (const SFileHashListItem& file : *pFiles) {
      const uint32_t nIndex = pak.GetFileIndex(file.key);
      ZYR_CHECK_INVARIANT(nIndex != CZyrPakFile::kNoEntryIndex, kUnit,
                          "a file to download has no archive entry");
      if (file.record.compressed_size == 0) continue;
      ++stats.nFilesTotal;
      stats.nBytesTotal += file.record.compressed_size;
      SPakDownloadItem item;
      item.nFileIndex = nIndex;
      FormatSha256Hex(file.record.sha256, item.sSha256Hex);
      arrList.push_back(item);
    }
  }
  std::sort(arrList.begin(), arrList.end(),
            [&pak](const SPakDownloadItem& a, const SPakDownloadItem& b) {
              return pak.GetFileEntry(a.nFileIndex).GetLocalFileRecord().m_nLocalFileRecordOffset <
                     pak.GetFileEntry(b.nFileIndex).GetLocalFileRecord().m_nLocalFileRecordOffset;
            });
  return arrList;
}

void CopyFilesFromObjectStoreIntoPak(CZyrPakFile& pak, const std::string& sStoreUrl,
                                     const std::string& sStoreSuffix,
                                     const CFileHashList& newFiles,
                                     const CFileHashList& changedFiles,
                                     const STransferSettings& settings, IStageListener& listener) {
  SCurlGlobal curlGlobal;
  CPakDownload download(pak, sStoreUrl, sStoreSuffix, settings, listener);
  download.Run(newFiles, changedFiles);
}

void UpdateFilesInsidePak(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                          const std::shared_ptr<CZyrPakFile>& pPak,
                          const std::shared_ptr<SFileChangeSet>& pChanges,
                          const STransferSettings& settings, IStageListener& listener) {
  IStageListener* pListener = &listener;
  StartTask(listener, [sStoreUrl, sStoreSuffix, pPak, pChanges, settings, pListener] {
    CopyFilesFromObjectStoreIntoPak(*pPak, sStoreUrl, sStoreSuffix, pChanges->arrPakFilesToAdd,
                                    pChanges->arrPakFilesToUpdate, settings, *pListener);
  });
}

}  // namespace zyr
