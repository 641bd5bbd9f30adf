#include "Network/pak_download.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <memory>
#include <utility>

#include "Network/download_loop.h"
#include "Network/network.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "Network";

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
  // error) changes nothing: the entry is done.
  bool bComplete = false;
  std::unique_ptr<CURL, SEasyHandleDeleter> pEasy;
  std::string sUrl;
  char szErrorBuffer[CURL_ERROR_SIZE] = {};
  SErrorEvent error;  // nType 0 until the data callback records a failure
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
    OpenMulti();
    if (!m_arrList.empty()) RunLoop(m_arrList.size());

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
  uint64_t FirstResumeOffset(size_t nItem) {
    return m_pak.GetFlushToDiskBytes(m_arrList[nItem].nFileIndex);
  }
  void StartTransfer(size_t nItem, uint64_t nResumeOffset);
  void OnTransferDone(std::unique_ptr<SPakTransfer> t, CURLcode eResult);
  void OnCommandEffect(const SCommandEffect& effect) {
    if (effect.bConcurrentTransfersChanged || effect.bTransfersInFlightChanged)
      m_pWriter->UpdateSettings(m_settings);
  }
  bool AllDone() const { return m_stats.nFilesDone >= m_arrList.size(); }

 private:
  uint64_t BufferBudget() const {
    return static_cast<uint64_t>(std::max<int64_t>(2, 2 * m_settings.nConcurrentTransfers));
  }
  uint64_t WriteLimit() const {
    return static_cast<uint64_t>(std::max<int64_t>(1, m_settings.nMaximumTransfersInFlight));
  }

  CZyrPakFile& m_pak;
  const std::string m_sStoreUrl;
  const std::string m_sStoreSuffix;
  std::vector<SPakDownloadItem> m_arrList;
  bool m_bDrained = false;
  std::unique_ptr<CAsyncChunkWriter> m_pWriter;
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
    if (IsHtmlPageBlock(pData, n, bFirstBlock))
      ThrowInvariant("write_callback", kUnit, __LINE__,
                     "ptr[0] == < && ptr[1] == h && ptr[2] == t && ptr[3] == m && ptr[4] == l && "
                     "ptr[5] == >");
    if (t.nBytesAlreadyTransfered == 0) m_pWriter->InitializeEntry(t.nFileIndex, m_stats);
    // Only the entry's own bytes are placed: what a server sends beyond them never reaches the
    // chunks of the next entry, and the transfer then fails, complete or not.
    const uint64_t nTake = EntryBytesInBlock(n, t.nBytesAlreadyTransfered, t.nCompressedSize);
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

void CPakDownload::StartTransfer(size_t nItem, uint64_t nResumeOffset) {
  const SPakDownloadItem& item = m_arrList[nItem];
  auto pTransfer = std::make_unique<SPakTransfer>();
  SPakTransfer& t = *pTransfer;
  t.pRun = this;
  t.nItem = nItem;
  t.nFileIndex = item.nFileIndex;
  t.nCompressedSize = m_pak.GetFileEntry(item.nFileIndex).GetCompressedFileSize();
  t.nBytesAlreadyTransfered = nResumeOffset;
  t.sUrl = MakeObjectUrl(m_sStoreUrl, item.sSha256Hex, m_sStoreSuffix);
  CURL* pEasy = NewEasyHandle(t.pEasy, t.sUrl, t.szErrorBuffer, &WriteCallback, &t);
  curl_easy_setopt(pEasy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(nResumeOffset));
  AddTransfer(std::move(pTransfer));
}

void CPakDownload::OnTransferDone(std::unique_ptr<SPakTransfer> t, CURLcode eResult) {
  // Counted when its last byte arrived; an error after that is no reason to fetch it again.
  if (t->bComplete) return;
  if (eResult == CURLE_OK)
    throw SizeMismatchFailure(t->sUrl, t->nBytesAlreadyTransfered, t->nCompressedSize);
  SPakDownloadItem& item = m_arrList[t->nItem];
  if (t->error.nType == 0) t->error = NetworkFailure(eResult, t->szErrorBuffer, t->sUrl, item.nRetries);
  RetryOrThrow(t->error, item.nRetries, t->nItem, t->nBytesAlreadyTransfered);
}

}  // namespace

bool IsHtmlPageBlock(const char* pData, size_t n, bool bFirstBlock) {
  constexpr char kHtmlTag[] = "<html>";
  constexpr size_t kHtmlTagLength = sizeof kHtmlTag - 1;
  if (n >= kHtmlTagLength && memcmp(pData, kHtmlTag, kHtmlTagLength) == 0) return true;
  if (!bFirstBlock) return false;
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
  });
}

}  // namespace zyr
