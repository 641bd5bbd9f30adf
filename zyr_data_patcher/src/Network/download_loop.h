// The loop both download runs share: transfers started up to the concurrency limit (retries
// first, newest first), the bandwidth cap, libcurl driven on one multi handle, finished transfers
// handed back, script commands applied, disk-write completions run, until every item is done or a
// cancel has drained the running transfers.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Network/curl_api.h"
#include "Network/network.h"
#include "errors.h"

namespace zyr {

// TRun derives from CDownloadLoop<TRun, TRef> and supplies:
//   uint64_t FirstResumeOffset(size_t nItem);         where an item's first transfer starts
//   void StartTransfer(size_t nItem, uint64_t nResumeOffset);   builds it, then AddTransfer
//   void OnTransferDone(TRef transfer, CURLcode eResult);      done, re-queued, or throws
//   void OnCommandEffect(const SCommandEffect& effect);
//   void AfterMessages();                              once per iteration, after the finished ones
//   void Tick();                                       also between the slices of a bandwidth wait
//   bool AllDone() const;
// TRef owns one transfer record, which has the member pEasy (std::unique_ptr<CURL, ...>).
template <typename TRun, typename TRef>
class CDownloadLoop {
 public:
  // The function names name the loop in invariant failures: of a multi-handle call, and of a
  // finished-transfer message.
  CDownloadLoop(const STransferSettings& settings, IStageListener& listener, EDownloadLoop eLoop,
                const char* pszFunction, const char* pszMessagesFunction)
      : m_settings(settings),
        m_fnTick([this] { Run().Tick(); }),
        m_eLoop(eLoop),
        m_pszFunction(pszFunction),
        m_pszMessagesFunction(pszMessagesFunction) {
    m_stats.pListener = &listener;
  }
  ~CDownloadLoop() { CloseMulti(); }
  CDownloadLoop(const CDownloadLoop&) = delete;
  CDownloadLoop& operator=(const CDownloadLoop&) = delete;

 protected:
  IStageListener& Listener() { return *m_stats.pListener; }

  void OpenMulti() {
    m_pMulti = curl_multi_init();
    if (m_pMulti == nullptr) FailMulti();
  }

  void RunLoop(size_t nItems) {
    for (;;) {
      if (!m_stats.control.bPaused) StartTransfers(nItems);
      if (m_bCancelled && m_stats.nInFlight == 0) return;
      WaitForBandwidth(m_stats.control, m_settings.nMaximumDownloadBandwidth, Listener(), m_fnTick);
      int nRunning = 0;
      if (curl_multi_perform(m_pMulti, &nRunning) != CURLM_OK) FailMulti();
      if (curl_multi_wait(m_pMulti, nullptr, 0, 100, nullptr) != CURLM_OK) FailMulti();
      ProcessCurlMessages();
      Run().AfterMessages();
      Run().Tick();
      TakeCommands();
      // Completed disk writes run here (and in the writers' own waits).
      platform::AlertableSleep(m_stats.control.bPaused ? 50 : 0);
      if (Run().AllDone()) return;
    }
  }

  // The easy handle of a new transfer with the options every loop transfer has; pTransfer is the
  // data of the write callback and the handle's private pointer.
  CURL* NewEasyHandle(std::unique_ptr<CURL, SEasyHandleDeleter>& pEasy, const std::string& sUrl,
                      char* pszErrorBuffer, curl_write_callback pfnWrite, void* pTransfer) {
    // A handle of an earlier transfer keeps its receive buffer: thousands of small files would
    // otherwise each allocate and free one.
    if (!m_arrIdleEasy.empty()) {
      pEasy.reset(m_arrIdleEasy.back());
      m_arrIdleEasy.pop_back();
      curl_easy_reset(pEasy.get());
    } else {
      pEasy.reset(curl_easy_init());
    }
    if (!pEasy) throw MakeErrorEvent(ERROR_NETWORK, "curl_easy_init failed");
    CURL* p = pEasy.get();
    SetCommonTransferOptions(p, sUrl.c_str(), pszErrorBuffer, m_settings.nStallSeconds);
    // Under a cap, speed is not the point and a large receive buffer lets one step of libcurl take
    // many MiB at once, which the cap then has to sleep off: keep libcurl's small default.
    if (m_settings.nMaximumDownloadBandwidth != 0)
      curl_easy_setopt(p, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE));
    curl_easy_setopt(p, CURLOPT_WRITEDATA, pTransfer);
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, pfnWrite);
    curl_easy_setopt(p, CURLOPT_XFERINFODATA, &m_stats.control);
    curl_easy_setopt(p, CURLOPT_XFERINFOFUNCTION, &AbortTransferWhilePaused);
    curl_easy_setopt(p, CURLOPT_HEADERDATA, &m_stats.cache);
    curl_easy_setopt(p, CURLOPT_HEADERFUNCTION, &CountCacheStatusHeader);
    curl_easy_setopt(p, CURLOPT_PRIVATE, pTransfer);
    return p;
  }

  void AddTransfer(TRef pTransfer) {
    CURL* pEasy = pTransfer->pEasy.get();
    m_arrTransfers.push_back(std::move(pTransfer));
    if (curl_multi_add_handle(m_pMulti, pEasy) != CURLM_OK) {
      m_arrTransfers.pop_back();
      FailMulti();
    }
    ++m_stats.nInFlight;
  }

  // The network failure of a transfer that recorded none of its own. Loose-file failures say
  // which HTTP refusal it was; archive failures are all ERROR_NETWORK.
  SErrorEvent NetworkFailure(CURLcode eResult, const char* pszErrorBuffer, const std::string& sUrl,
                             uint64_t nRetries) const {
    const char* pszText = pszErrorBuffer[0] != '\0' ? pszErrorBuffer : curl_easy_strerror(eResult);
    const int32_t nType = m_eLoop == EDownloadLoop::kLooseFiles
                              ? NetworkErrorTypeFromResult(eResult, pszText)
                              : ERROR_NETWORK;
    return MakeErrorEvent(nType,
                          "Network ERROR for URL: \"%s\": \"%s\" - after %" PRIu64 " Retries",
                          sUrl.c_str(), pszText, nRetries);
  }

  // A transfer that ended without error before (or after) its size was reached.
  static SErrorEvent SizeMismatchFailure(const std::string& sUrl, uint64_t nReceived,
                                         uint64_t nExpected) {
    return MakeErrorEvent(ERROR_NETWORK,
                          "Network ERROR for URL: \"%s\": server file size (%" PRIu64
                          ") is different from expected (%" PRIu64 ")",
                          sUrl.c_str(), nReceived, nExpected);
  }

  // Applies the retry rule to a failed transfer of item nItem: throws the failure, or queues the
  // item to start again at nResumeOffset (counting the retry in nRetries when it is one).
  void RetryOrThrow(const SErrorEvent& error, uint64_t& nRetries, size_t nItem,
                    uint64_t nResumeOffset) {
    if (!Requeue(error, nRetries, nItem, nResumeOffset)) throw error;
  }

  // The same, answering false where the failure is fatal. An item already queued for a retry
  // (bQueued) has the failure counted, and is not queued twice.
  bool Requeue(const SErrorEvent& error, uint64_t& nRetries, size_t nItem, uint64_t nResumeOffset,
               bool bQueued = false) {
    switch (DecideRetry(nRetries, m_settings.nRetriesPerFile, m_stats.control, error, Listener())) {
      case ERetryVerdict::kFatal:
        return false;
      case ERetryVerdict::kRequeueCounted:
        ++nRetries;
        break;
      case ERetryVerdict::kRequeue:
        break;
    }
    if (!bQueued) m_arrRetries.push_back({nItem, nResumeOffset});
    return true;
  }

  // Ends the loop's wait for the network at once; any thread may call it while the loop runs.
  void WakeUp() {
    if (m_pMulti != nullptr) curl_multi_wakeup(m_pMulti);
  }

  void CloseMulti() {
    if (m_pMulti == nullptr) return;
    for (auto& pTransfer : m_arrTransfers) curl_multi_remove_handle(m_pMulti, pTransfer->pEasy.get());
    m_arrTransfers.clear();
    for (CURL* pEasy : m_arrIdleEasy) curl_easy_cleanup(pEasy);
    m_arrIdleEasy.clear();
    m_stats.nInFlight = 0;
    curl_multi_cleanup(m_pMulti);
    m_pMulti = nullptr;
  }

  [[noreturn]] void FailMulti() const {
    ThrowInvariant(m_pszFunction, "Network", __LINE__, "nCurlResult != CURLM_OK");
  }

  STransferSettings m_settings;  // this run's copy; commands change it
  STransferStats m_stats;
  bool m_bCancelled = false;

 private:
  struct SRetryItem {
    size_t nItem;
    uint64_t nResumeOffset;
  };

  TRun& Run() { return static_cast<TRun&>(*this); }

  const std::function<void()> m_fnTick;  // Run().Tick(), for the bandwidth wait

  void StartTransfers(size_t nItems) {
    // A setting below one would start nothing and the run would never end.
    const uint64_t nMaxTransfers =
        static_cast<uint64_t>(std::max<int64_t>(1, m_settings.nConcurrentTransfers));
    while (m_stats.nInFlight < nMaxTransfers) {
      if (!m_arrRetries.empty()) {
        const SRetryItem retry = m_arrRetries.back();
        m_arrRetries.pop_back();
        Run().StartTransfer(retry.nItem, retry.nResumeOffset);
      } else if (m_nNextItem < nItems) {
        const size_t nItem = m_nNextItem++;
        Run().StartTransfer(nItem, Run().FirstResumeOffset(nItem));
      } else {
        return;
      }
    }
  }

  void ProcessCurlMessages() {
    int nLeft = 0;
    while (CURLMsg* pMsg = curl_multi_info_read(m_pMulti, &nLeft)) {
      if (pMsg->msg != CURLMSG_DONE)
        ThrowInvariant(m_pszMessagesFunction, "Network", __LINE__, "pMsg->msg != CURLMSG_DONE");
      const CURLcode eResult = pMsg->data.result;
      void* pTransfer = nullptr;
      curl_easy_getinfo(pMsg->easy_handle, CURLINFO_PRIVATE, &pTransfer);
      Run().OnTransferDone(RemoveTransfer(pTransfer), eResult);
    }
  }

  void TakeCommands() {
    while (Listener().HasCommand()) {
      SJobCommand command;
      Listener().PopCommand(command);
      Run().OnCommandEffect(ApplyCommand(command, m_eLoop, m_settings, m_stats.control, m_bCancelled));
    }
  }

  TRef RemoveTransfer(void* pTransfer) {
    auto it = std::find_if(m_arrTransfers.begin(), m_arrTransfers.end(),
                           [pTransfer](const TRef& p) { return p.get() == pTransfer; });
    ZYR_ASSERT(it != m_arrTransfers.end());
    TRef pOwned = std::move(*it);
    *it = std::move(m_arrTransfers.back());
    m_arrTransfers.pop_back();
    curl_multi_remove_handle(m_pMulti, pOwned->pEasy.get());
    m_arrIdleEasy.push_back(pOwned->pEasy.release());
    --m_stats.nInFlight;
    return pOwned;
  }

  const EDownloadLoop m_eLoop;
  const char* const m_pszFunction;
  const char* const m_pszMessagesFunction;
  size_t m_nNextItem = 0;
  std::vector<SRetryItem> m_arrRetries;  // newest last
  CURLM* m_pMulti = nullptr;
  std::vector<TRef> m_arrTransfers;
  std::vector<CURL*> m_arrIdleEasy;  // of finished transfers, for the next ones
};

}  // namespace zyr
