#include "network.h"

#include <cstring>

#include "platform/platform.h"

namespace zyr {

std::string MakeObjectUrl(const std::string& sStoreUrl, const std::string& sSha256Hex,
                          const std::string& sSuffix) {
  std::string sUrl;
  sUrl.reserve(sStoreUrl.size() + 1 + sSha256Hex.size() + sSuffix.size());
  sUrl = sStoreUrl;
  // The empty test must come first, because back() on an empty string is undefined. An empty store
  // URL gives "/" followed by the hash and suffix.
  if (sUrl.empty() || sUrl.back() != '/') sUrl += '/';
  sUrl += sSha256Hex;
  sUrl += sSuffix;
  return sUrl;
}

// The text is read only for CURLE_HTTP_RETURNED_ERROR, and must then be a terminated string; other
// results may come with an empty buffer.
int32_t NetworkErrorTypeFromResult(CURLcode eResult, const char* pszErrorText) {
  if (eResult != CURLE_HTTP_RETURNED_ERROR) return ERROR_NETWORK;
  if (strstr(pszErrorText, "401") != nullptr) return ERROR_NETWORK_401;
  if (strstr(pszErrorText, "403") != nullptr) return ERROR_NETWORK_403;
  if (strstr(pszErrorText, "404") != nullptr) return ERROR_NETWORK_404;
  return ERROR_NETWORK;
}

// With a limit of 2000000 the budget is 2000 bytes per millisecond, so 1000000 bytes are due after
// 500 ms. Called at 200 ms, this returns 300; called at 500 ms or later, it restarts the window
// and returns 0.
uint32_t ThrottleBandwidth(STransferControl& control, int64_t nBandwidth, uint64_t nNowNs) {
  if (nBandwidth <= 0) return 0;
  if (control.nWindowStartNs == 0) control.nWindowStartNs = nNowNs;
  // Below 1000 bytes per second the per-millisecond budget would be 0; one byte is the least.
  const uint64_t nPerMs = nBandwidth < 1000 ? 1 : static_cast<uint64_t>(nBandwidth) / 1000;
  const uint64_t nElapsedMs =
      nNowNs > control.nWindowStartNs ? (nNowNs - control.nWindowStartNs) / 1000000u : 0;
  if (nElapsedMs == 0 || control.nBandwidthBytes <= nPerMs) return 0;
  const uint64_t nDueMs = control.nBandwidthBytes / nPerMs;
  if (nElapsedMs < nDueMs) {
    const uint64_t nSleepMs = nDueMs - nElapsedMs;
    return nSleepMs > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(nSleepMs);
  }
  // Count and start are reset together, so time spent below the limit does not build up as credit
  // for a later burst.
  control.nBandwidthBytes = 0;
  control.nWindowStartNs = nNowNs;
  return 0;
}

void WaitForBandwidth(STransferControl& control, int64_t nBandwidth, IStageListener& listener,
                      const std::function<void()>& fnTick) {
  // A paused run (a cancel pauses too) must reach its transfers to abort them.
  if (nBandwidth == 0 || control.bPaused) return;
  const uint64_t nNowNs = platform::MonotonicNanoseconds();
  const uint32_t nSleepMs = ThrottleBandwidth(control, nBandwidth, nNowNs);
  if (nSleepMs == 0) return;
  constexpr uint64_t kSliceMs = 50;  // how often a waiting command is looked for
  const uint64_t nDeadlineNs = nNowNs + uint64_t(nSleepMs) * 1000000u;
  for (uint64_t nNow = nNowNs; nNow < nDeadlineNs && !listener.HasCommand();
       nNow = platform::MonotonicNanoseconds()) {
    const uint64_t nLeftMs = (nDeadlineNs - nNow + 999999u) / 1000000u;
    platform::AlertableSleep(static_cast<uint32_t>(nLeftMs < kSliceMs ? nLeftMs : kSliceMs));
    if (fnTick) fnTick();
  }
}

namespace {
// Bounded by nLength because libcurl does not terminate header lines with a null.
bool LineStartsLike(const char* pLine, size_t nLength, const char* pszHeader) {
  const size_t nHeader = strlen(pszHeader);
  return memcmp(pLine, pszHeader, nLength < nHeader ? nLength : nHeader) == 0;
}
}  // namespace

size_t CountCacheStatusHeader(char* pLine, size_t nSize, size_t nCount, void* pCounters) {
  const size_t n = nSize * nCount;
  auto* pCache = static_cast<SCacheCounters*>(pCounters);
  if (LineStartsLike(pLine, n, "X-Cache-Status: HIT")) ++pCache->nCacheHits;
  if (LineStartsLike(pLine, n, "X-Cache-Status: MISS")) ++pCache->nCacheMisses;
  // Any other value than the full size would make libcurl fail the transfer.
  return n;
}

void SetCommonTransferOptions(CURL* pEasy, const char* pszUrl, char* pszErrorBuffer,
                              int64_t nStallSeconds) {
  curl_easy_setopt(pEasy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(pEasy, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(pEasy, CURLOPT_FOLLOWLOCATION, 1L);
  // A redirect loop would otherwise be followed without end, each hop a request.
  curl_easy_setopt(pEasy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(pEasy, CURLOPT_URL, pszUrl);
  curl_easy_setopt(pEasy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(pEasy, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(pEasy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(pEasy, CURLOPT_ERRORBUFFER, pszErrorBuffer);
  curl_easy_setopt(pEasy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Transfers run on task threads of a process that is not ours: no signal handlers touched, and
  // no two sigaction calls around every step of every transfer.
  curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(pEasy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // Below one byte per second on average over the whole period means nothing arrived at all.
  curl_easy_setopt(pEasy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(pEasy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(nStallSeconds));
  if (const char* pszBundle = platform::CaBundlePath()) curl_easy_setopt(pEasy, CURLOPT_CAINFO, pszBundle);
}

int AbortTransferWhilePaused(void* pControl, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const STransferControl*>(pControl)->bPaused ? 1 : 0;
}

ERetryVerdict DecideRetry(uint64_t nRetries, int64_t nRetriesPerFile,
                          const STransferControl& control, const SErrorEvent& error,
                          IStageListener& listener) {
  // A negative limit counts as 0, since a plain cast would turn it into a huge allowance. With 3
  // allowed, nRetries of 0 to 2 can go on and 3 is fatal.
  const uint64_t nAllowed = nRetriesPerFile > 0 ? static_cast<uint64_t>(nRetriesPerFile) : 0;
  if (nRetries >= nAllowed) return ERetryVerdict::kFatal;
  if (control.bPaused) return ERetryVerdict::kRequeue;
  return listener.OnRecoverableError(error) ? ERetryVerdict::kRequeueCounted
                                            : ERetryVerdict::kFatal;
}

SCommandEffect ApplyCommand(const SJobCommand& command, EDownloadLoop eLoop,
                            STransferSettings& settings, STransferControl& control,
                            bool& bCancelled) {
  SCommandEffect effect;
  switch (command.nCode) {
    case JOB_COMMAND_CANCEL:
      bCancelled = true;
      control.bPaused = true;
      break;
    case JOB_COMMAND_PAUSE:
      control.bPaused = true;
      break;
    case JOB_COMMAND_RESUME:
      control.bPaused = false;
      break;
    case JOB_COMMAND_SET_CONCURRENT_TRANSFERS:
      settings.nConcurrentTransfers = command.nValue;
      effect.bConcurrentTransfersChanged = true;
      break;
    case JOB_COMMAND_SET_MAXIMUM_DOWNLOAD_BANDWIDTH:
      settings.nMaximumDownloadBandwidth = command.nValue;
      // Bytes received under the old cap must not be charged to the new one: 1000000 of them at a
      // new budget of 1 byte per millisecond would be due only after 1000 seconds.
      control.nBandwidthBytes = 0;
      break;
    case JOB_COMMAND_SET_MAXIMUM_TRANSFERS_IN_FLIGHT:
      // Loose files have no chunk writes in flight to limit.
      if (eLoop == EDownloadLoop::kArchive) {
        settings.nMaximumTransfersInFlight = command.nValue;
        effect.bTransfersInFlightChanged = true;
      }
      break;
    case JOB_COMMAND_SET_RETRIES_PER_FILE:
      settings.nRetriesPerFile = command.nValue;
      break;
    default:
      break;
  }
  return effect;
}

SStageEvent MakeTransferProgressEvent(int32_t nEventId, const STransferStats& stats,
                                      uint64_t nNowNs) {
  constexpr uint64_t kRecentIoWaitNs = 10 * 1000000u;
  SStageEvent event;
  event.nEventId = nEventId;
  event.nWords[0] = stats.nFilesTotal;
  event.nWords[1] = stats.nFilesDone;
  event.nWords[2] = stats.nBytesTotal;
  event.nWords[3] = stats.nBytesDone;
  event.nWords[4] = stats.cache.nCacheHits;
  event.nWords[5] = stats.cache.nCacheMisses;
  // The order test keeps the unsigned subtraction from wrapping when the wait is stamped later
  // than nNowNs. A wait 9 ms ago gives 1, one exactly 10 ms ago gives 0.
  event.nWords[6] = stats.nLastIoWaitTime != 0 && nNowNs >= stats.nLastIoWaitTime &&
                            nNowNs - stats.nLastIoWaitTime < kRecentIoWaitNs
                        ? 1
                        : 0;
  return event;
}

}  // namespace zyr
