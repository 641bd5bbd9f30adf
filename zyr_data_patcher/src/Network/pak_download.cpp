#include "Network/pak_download.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <memory>
#include <utility>

#include "Network/download_checks.h"
#include "Network/download_loop.h"
#include "Network/loose_download.h"
#include "Network/network.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "Network";

constexpr const char* kHtmlPageText =
    "ptr[0] == < && ptr[1] == h && ptr[2] == t && ptr[3] == m && ptr[4] == l && ptr[5] == >";

// A decoder checks some 1.5 GB/s: more threads than this would only wait.
constexpr uint32_t kMaxCheckThreads = 4;

class CPakDownload;

// One running transfer of an entry's data.
struct SPakTransfer {
  SPakTransfer() { ClearErrorEvent(error); }

  CPakDownload* pRun = nullptr;
  size_t nItem = 0;  // in the download list
  uint32_t nFileIndex = 0;
  uint64_t nCompressedSize = 0;
  uint64_t nBytesAlreadyTransfered = 0;  // from the entry's start, the resume position included
  bool bAnswerStarted = false;  // a block of this attempt's answer has arrived
  // Every byte of the entry has arrived. Whatever the transfer does afterwards (more bytes, an
  // error) changes nothing: the entry waits for its check.
  bool bComplete = false;
  std::unique_ptr<CURL, SEasyHandleDeleter> pEasy;
  std::string sUrl;
  char szErrorBuffer[CURL_ERROR_SIZE] = {};
  SErrorEvent error;  // nType 0 until the data callback records a failure
};

// Where each entry of the list stands in this run.
struct SPakItemState {
  uint64_t nReceived = 0;         // bytes held from the entry's start on: where a transfer resumes
  uint64_t nReceivedThisRun = 0;  // of those, the ones counted in nBytesDone
  uint32_t nGeneration = 0;       // attempts from byte 0 after content that did not check out
  bool bRunning = false;
  bool bWaiting = false;    // queued for a retry
  bool bComplete = false;   // every byte arrived
  bool bDone = false;       // and checked out
  bool bPrefixChecked = false;
  bool bHtmlAnswer = false;    // the last answer began like an HTML page
  bool bContentFailed = false;  // judged wrong while a transfer still ran
};

class CPakDownload final : public CDownloadLoop<CPakDownload, std::unique_ptr<SPakTransfer>> {
 public:
  CPakDownload(CZyrPakFile& pak, const std::string& sStoreUrl, const std::string& sStoreSuffix,
               const STransferSettings& settings, IStageListener& listener)
      : CDownloadLoop(settings, listener, EDownloadLoop::kArchive,
                      "CopyFilesFromObjectStoreIntoPak", "ProcessCurlMessages"),
        m_pak(pak),
        m_sStoreUrl(sStoreUrl),
        m_sStoreSuffix(sStoreSuffix) {}

  ~CPakDownload() {
    if (m_pChecks) m_pChecks->StopNotifying();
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
    m_arrItems.resize(m_arrList.size());
    for (size_t i = 0; i < m_arrList.size(); ++i)
      m_arrItems[i].nReceived = m_pak.GetFlushToDiskBytes(m_arrList[i].nFileIndex);
    m_pWriter = std::make_unique<CAsyncChunkWriter>(m_pak, m_arrList, m_settings.nChunkSize,
                                                    BufferBudget(), WriteLimit());
    if (!m_arrList.empty()) {
      // The loop thread has one processor's work of its own.
      const uint32_t nThreads = static_cast<uint32_t>(std::min<uint64_t>(
          {std::max<uint32_t>(platform::ProcessorCount(), 2) - 1, m_arrList.size(),
           kMaxCheckThreads}));
      m_pChecks = std::make_unique<CDownloadChecks>(m_pak, m_arrList, nThreads,
                                                    [this] { WakeUp(); });
      m_pWriter->SetContentCheck(m_pChecks.get());
    }
    OpenMulti();
    if (!m_arrList.empty()) RunLoop(m_arrList.size());

    if (m_pChecks) m_pChecks->StopNotifying();
    CloseMulti();
    m_pWriter->WaitForAllWrites();
    m_bDrained = true;
    Listener().NotifyThrottled(
        MakeTransferProgressEvent(STAGE_EVENT_ARCHIVE_DOWNLOAD, m_stats,
                                  platform::MonotonicNanoseconds()));
  }

  // The data callback of every transfer.
  size_t OnData(SPakTransfer& t, const char* pData, size_t n);

  // The loop's hooks.
  uint64_t FirstResumeOffset(size_t nItem) { return m_arrItems[nItem].nReceived; }
  void StartTransfer(size_t nItem, uint64_t nResumeOffset);
  void OnTransferDone(std::unique_ptr<SPakTransfer> t, CURLcode eResult);
  void OnCommandEffect(const SCommandEffect& effect) {
    if (effect.bConcurrentTransfersChanged || effect.bTransfersInFlightChanged)
      m_pWriter->UpdateSettings(m_settings);
  }
  void AfterMessages();
  // Credits wait for no write completion to reach the disk: a slow link may bring none for
  // many seconds (at most once a second; the writer's own calls share the clock).
  void Tick() { m_pak.FlushCDR_BytesAlreadyFlushedToDisk(false); }
  bool AllDone() const { return m_nDone >= m_arrList.size(); }

 private:
  uint64_t BufferBudget() const {
    return static_cast<uint64_t>(std::max<int64_t>(2, 2 * m_settings.nConcurrentTransfers));
  }
  uint64_t WriteLimit() const {
    return static_cast<uint64_t>(std::max<int64_t>(1, m_settings.nMaximumTransfersInFlight));
  }
  std::string ObjectUrl(size_t nItem) const {
    return MakeObjectUrl(m_sStoreUrl, m_arrList[nItem].sSha256Hex, m_sStoreSuffix);
  }
  void MarkDone(size_t nItem);
  // The entry's data is not its content: it starts over from byte 0 under the retry rule, its
  // counter put to 0 on disk first. attempt is this attempt's failure; when no retry is left the
  // run ends with the entry's content failure.
  void RestartAfterContentFailure(size_t nItem, const SErrorEvent& attempt);
  SErrorEvent ContentFailure(size_t nItem) const;
  // What this attempt of the entry failed with when its content was wrong.
  SErrorEvent ContentAttemptFailure(size_t nItem) const;

  CZyrPakFile& m_pak;
  const std::string m_sStoreUrl;
  const std::string m_sStoreSuffix;
  std::vector<SPakDownloadItem> m_arrList;
  std::vector<SPakItemState> m_arrItems;
  size_t m_nDone = 0;
  std::vector<SContentVerdict> m_arrVerdicts;
  bool m_bDrained = false;
  std::unique_ptr<CAsyncChunkWriter> m_pWriter;
  // After the writer: the checks read its buffers, so they end first.
  std::unique_ptr<CDownloadChecks> m_pChecks;
};

size_t WriteCallback(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto& transfer = *static_cast<SPakTransfer*>(pUser);
  return transfer.pRun->OnData(transfer, pData, nSize * nCount);
}

size_t CPakDownload::OnData(SPakTransfer& t, const char* pData, size_t n) {
  m_stats.control.nBandwidthBytes += n;
  SPakItemState& item = m_arrItems[t.nItem];
  try {
    // The data so far is not the entry's: the rest of this answer cannot mend it.
    if (item.bContentFailed) throw ContentAttemptFailure(t.nItem);
    const char* const pszTooLong =
        "pFileContext->nBytesAlreadyTransfered > rFileEntry.GetCompressedFileSize()";
    if (t.bComplete) ThrowInvariant("write_callback", kUnit, __LINE__, pszTooLong);
    if (!t.bAnswerStarted) {
      t.bAnswerStarted = true;
      // Told apart only to name the failure, should the content check refuse the data: a
      // stored entry may well begin like a page.
      item.bHtmlAnswer = LooksLikeHtmlPage(pData, n);
    }
    if (t.nBytesAlreadyTransfered == 0) m_pWriter->InitializeEntry(t.nFileIndex, m_stats);
    // Only the entry's own bytes are placed: what a server sends beyond them never reaches the
    // chunks of the next entry, and the transfer then fails, complete or not.
    const uint64_t nTake = EntryBytesInBlock(n, t.nBytesAlreadyTransfered, t.nCompressedSize);
    if (nTake != 0)
      m_pWriter->CopyToChunk(t.nFileIndex, reinterpret_cast<const uint8_t*>(pData), nTake,
                             t.nBytesAlreadyTransfered, m_stats);
    t.nBytesAlreadyTransfered += nTake;
    item.nReceived = t.nBytesAlreadyTransfered;
    item.nReceivedThisRun += nTake;
    m_stats.nBytesDone += nTake;
    if (t.nBytesAlreadyTransfered == t.nCompressedSize) t.bComplete = item.bComplete = true;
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

void CPakDownload::StartTransfer(size_t nItem, uint64_t) {
  const SPakDownloadItem& listed = m_arrList[nItem];
  SPakItemState& item = m_arrItems[nItem];
  item.bWaiting = false;
  if (!item.bPrefixChecked) {
    // What an earlier run left is checked before what this one adds to it.
    item.bPrefixChecked = true;
    if (item.nGeneration == 0) m_pChecks->CheckPrefix(nItem, item.nReceived);
  }
  auto pTransfer = std::make_unique<SPakTransfer>();
  SPakTransfer& t = *pTransfer;
  t.pRun = this;
  t.nItem = nItem;
  t.nFileIndex = listed.nFileIndex;
  t.nCompressedSize = m_pak.GetFileEntry(listed.nFileIndex).GetCompressedFileSize();
  t.nBytesAlreadyTransfered = item.nReceived;
  t.sUrl = ObjectUrl(nItem);
  CURL* pEasy = NewEasyHandle(t.pEasy, t.sUrl, t.szErrorBuffer, &WriteCallback, &t);
  curl_easy_setopt(pEasy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(item.nReceived));
  AddTransfer(std::move(pTransfer));
  item.bRunning = true;
}

void CPakDownload::OnTransferDone(std::unique_ptr<SPakTransfer> t, CURLcode eResult) {
  SPakItemState& item = m_arrItems[t->nItem];
  item.bRunning = false;
  if (item.bContentFailed) return RestartAfterContentFailure(t->nItem, ContentAttemptFailure(t->nItem));
  // Every byte arrived: an error after that is no reason to fetch it again.
  if (t->bComplete) return;
  if (eResult == CURLE_OK) {
    // A whole answer shorter than the entry is another object (an error page, a stale copy):
    // what came must not be continued with the real data.
    SErrorEvent attempt =
        item.bHtmlAnswer ? ContentAttemptFailure(t->nItem)
                         : SizeMismatchFailure(t->sUrl, t->nBytesAlreadyTransfered, t->nCompressedSize);
    return RestartAfterContentFailure(t->nItem, attempt);
  }
  SPakDownloadItem& listed = m_arrList[t->nItem];
  if (t->error.nType == 0) {
    t->error = NetworkFailure(eResult, t->szErrorBuffer, t->sUrl, listed.nRetries);
    // The message names the URL; the entry goes into the detail.
    SetErrorDetail(t->error, m_pak.GetFileEntry(t->nFileIndex).GetFileName().pszPath);
  }
  RetryOrThrow(t->error, listed.nRetries, t->nItem, item.nReceived);
  item.bWaiting = true;
}

void CPakDownload::AfterMessages() {
  if (!m_pChecks) return;
  // Only with no transfer running does nothing else end the loop's wait for the network; set
  // before the verdicts are taken, so that none comes in between unannounced.
  m_pChecks->WakeForVerdicts(m_stats.nInFlight == 0);
  m_arrVerdicts.clear();
  m_pChecks->TakeVerdicts(m_arrVerdicts);
  for (SContentVerdict& verdict : m_arrVerdicts) {
    SPakItemState& item = m_arrItems[verdict.nItem];
    if (verdict.nGeneration != item.nGeneration || item.bDone) continue;
    if (verdict.bGood) {
      // All of its bytes went into the writer, but the call that took the last of them failed:
      // the writer has failed for good, and the run ends with that.
      if (item.bComplete) MarkDone(verdict.nItem);
      continue;
    }
    // A running transfer fails at its next block, or when it ends.
    if (item.bRunning)
      item.bContentFailed = true;
    else
      RestartAfterContentFailure(verdict.nItem, ContentAttemptFailure(verdict.nItem));
  }
}

void CPakDownload::MarkDone(size_t nItem) {
  m_arrItems[nItem].bDone = true;
  m_pWriter->MarkVerified(m_arrList[nItem].nFileIndex);
  ++m_stats.nFilesDone;
  ++m_nDone;
}

void CPakDownload::RestartAfterContentFailure(size_t nItem, const SErrorEvent& attempt) {
  SPakItemState& item = m_arrItems[nItem];
  m_stats.nBytesDone -= item.nReceivedThisRun;
  m_pWriter->RestartEntry(m_arrList[nItem].nFileIndex);
  item.nGeneration = m_pChecks->Restart(nItem);
  item.nReceived = item.nReceivedThisRun = 0;
  item.bComplete = item.bContentFailed = item.bHtmlAnswer = false;
  // An item already queued for a retry (after a network failure) starts that one from byte 0.
  if (!Requeue(attempt, m_arrList[nItem].nRetries, nItem, 0, item.bWaiting))
    throw ContentFailure(nItem);
  item.bWaiting = true;
}

SErrorEvent CPakDownload::ContentFailure(size_t nItem) const {
  SErrorEvent failure =
      MakeErrorEvent(ERROR_DECOMPRESSION, "Archive entry content does not match its record: %s",
                     m_pak.GetFileEntry(m_arrList[nItem].nFileIndex).GetFileName().pszPath);
  SetErrorDetail(failure, ObjectUrl(nItem).c_str());
  return failure;
}

SErrorEvent CPakDownload::ContentAttemptFailure(size_t nItem) const {
  if (!m_arrItems[nItem].bHtmlAnswer) return ContentFailure(nItem);
  // An error page the server sent as if it were the object.
  SErrorEvent failure = MakeInvariantEvent("write_callback", kUnit, __LINE__, kHtmlPageText);
  SetErrorDetail(failure, ObjectUrl(nItem).c_str());
  return failure;
}

}  // namespace

bool LooksLikeHtmlPage(const char* pData, size_t n) {
  // An error page that a server or proxy sends with status 200 begins with a document type or
  // an html tag, after white space.
  size_t i = 0;
  while (i < n && (pData[i] == ' ' || pData[i] == '\t' || pData[i] == '\r' || pData[i] == '\n'))
    ++i;
  for (const char* pszStart : {"<!doctype html", "<html"}) {
    const size_t nStart = strlen(pszStart);
    if (n - i >= nStart && strncasecmp(pData + i, pszStart, nStart) == 0) return true;
  }
  return false;
}

uint64_t EntryBytesInBlock(size_t n, uint64_t nBytesReceived, uint64_t nCompressedSize) {
  ZYR_ASSERT(nBytesReceived <= nCompressedSize);
  return std::min<uint64_t>(n, nCompressedSize - nBytesReceived);
}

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
      // Data copied from another archive before the download is all on disk already; a transfer
      // asked to resume at its very end would only be refused.
      if (pak.GetFlushToDiskBytes(nIndex) == pak.GetFileEntry(nIndex).GetCompressedFileSize())
        continue;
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
    // A loose file the build now keeps in the archive goes once its entry there is whole (after
    // a cancel too, for those entries that are).
    CFileHashList arrMovedAndComplete;
    for (const SFileHashListItem& item : pChanges->arrLooseFilesMovedIntoPak) {
      const uint32_t nIndex = pPak->GetFileIndex(item.key);
      if (nIndex != CZyrPakFile::kNoEntryIndex &&
          pPak->GetFlushToDiskBytes(nIndex) == pPak->GetFileEntry(nIndex).GetCompressedFileSize())
        arrMovedAndComplete.InsertUnique(item.key, item.record);
    }
    DeleteRecordedLooseFiles(*pPak, arrMovedAndComplete, *pListener);
  });
}

}  // namespace zyr
