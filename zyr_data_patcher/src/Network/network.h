// What the download loops and the one-shot memory download share: object URLs, the easy-handle
// set-up, error classification, the bandwidth limiter and the header and progress callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Network/curl_api.h"
#include "errors.h"
#include "stage_listener.h"
#include "transfer_settings.h"

namespace zyr {

// "<store>/<sha256 hex><suffix>"; no second "/" when the store URL already ends with one.
std::string MakeObjectUrl(const std::string& sStoreUrl, const std::string& sSha256Hex,
                          const std::string& sSuffix);

// ERROR_NETWORK_401/403/404 for an HTTP status that libcurl refused (the status number appears in
// its error text), ERROR_NETWORK for everything else.
int32_t NetworkErrorTypeFromResult(CURLcode eResult, const char* pszErrorText);

// Pause state and bandwidth window of one download run. Each run owns one, so that a pause or a
// new run of one Installer never reaches another Installer's run in the same process.
struct STransferControl {
  bool bPaused = false;
  uint64_t nBandwidthBytes = 0;  // received since the window started
  uint64_t nWindowStartNs = 0;   // 0: not started yet
};

// How long the loop must sleep (alertably) to keep the average rate since the window start at or
// below nBandwidth bytes per second; 0 when it need not. Restarts the window once the average has
// fallen to the limit. Values 1 to 999 act as one byte per millisecond.
uint32_t ThrottleBandwidth(STransferControl& control, int64_t nBandwidth, uint64_t nNowNs);

// Counters the header callback updates.
struct SCacheCounters {
  uint64_t nCacheHits = 0;
  uint64_t nCacheMisses = 0;
};

// The counters and shared state of one download run, touched only by the run's thread.
struct STransferStats {
  uint64_t nInFlight = 0;    // transfers added to the multi handle
  uint64_t nFilesDone = 0;   // files completely received in this run
  uint64_t nFilesTotal = 0;  // files to download (empty ones are not counted)
  uint64_t nBytesTotal = 0;  // their compressed sizes
  uint64_t nBytesDone = 0;   // compressed bytes received in this run
  SCacheCounters cache;
  IStageListener* pListener = nullptr;
  uint64_t nLastIoWaitTime = 0;  // when a writer last waited for a buffer or a write slot; 0: never
  STransferControl control;
};

// Holds a loop back for as long as ThrottleBandwidth says, running disk-write completions
// meanwhile (a completion ends an alertable wait early, and the cap must hold while files are
// written). A command from script ends the wait at once: a burst the socket buffers let in can
// mean seconds of waiting, and a cancel or a new cap must not wait for them. A paused run does
// not wait. fnTick, when given, runs between the slices of a long wait (the archive loop flushes
// its counters there, which would otherwise wait for the next write to complete).
void WaitForBandwidth(STransferControl& control, int64_t nBandwidth, IStageListener& listener,
                      const std::function<void()>& fnTick = nullptr);

// CURLOPT_XFERINFOFUNCTION of every loop transfer, with the run's STransferControl as data:
// aborts the transfer while the run is paused.
int AbortTransferWhilePaused(void* pControl, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// What to do with a failed transfer.
enum class ERetryVerdict {
  kFatal,           // the run ends with the transfer's failure
  kRequeue,         // paused: try again later, not counted as a retry
  kRequeueCounted,  // approved retry: the item's retry count goes up
};

// With nRetries already used and nRetriesPerFile allowed: fatal once they are used up (even while
// paused); while paused, re-queued without asking; otherwise the listener decides.
ERetryVerdict DecideRetry(uint64_t nRetries, int64_t nRetriesPerFile,
                          const STransferControl& control, const SErrorEvent& error,
                          IStageListener& listener);

enum class EDownloadLoop { kArchive, kLooseFiles };

// Which settings a command changed, for the writers that size themselves from them.
struct SCommandEffect {
  bool bConcurrentTransfersChanged = false;
  bool bTransfersInFlightChanged = false;
};

// Applies a script command to a loop's own settings and its run's control. A cancel also pauses,
// so that no new transfer starts while the running ones drain.
SCommandEffect ApplyCommand(const SJobCommand& command, EDownloadLoop eLoop,
                            STransferSettings& settings, STransferControl& control,
                            bool& bCancelled);

// The progress event of a download run (ids 2 and 4): files total and done, bytes total and done,
// cache hits and misses, and 1 when a writer waited for the disk within the last 10 ms.
SStageEvent MakeTransferProgressEvent(int32_t nEventId, const STransferStats& stats,
                                      uint64_t nNowNs);

// CURLOPT_HEADERFUNCTION with an SCacheCounters as data: counts "X-Cache-Status: HIT" and
// "X-Cache-Status: MISS" lines, byte-exact and case-sensitive.
size_t CountCacheStatusHeader(char* pLine, size_t nSize, size_t nCount, void* pCounters);

// libcurl's default of 16 KiB costs a receive call and a readiness poll per 16 KiB; 512 KiB is
// the largest size libcurl accepted before 7.88. Data callbacks still get at most 16 KiB.
constexpr long kReceiveBufferSize = 512 * 1024;

// Redirects one transfer follows before it fails (CURLE_TOO_MANY_REDIRECTS).
constexpr long kMaxRedirects = 10;

// The options every transfer's easy handle gets, whatever it downloads: GET, redirects followed
// (at most kMaxRedirects), HTTP errors as failures, 10 s to connect, keep-alive, no signals, the
// error buffer, a receive buffer of kReceiveBufferSize, and a failure after nStallSeconds without
// a byte received. The caller sets the URL, the data and progress callbacks and the resume
// position.
void SetCommonTransferOptions(CURL* pEasy, const char* pszUrl, char* pszErrorBuffer,
                              int64_t nStallSeconds);

// libcurl set up for one download run and released after it.
struct SCurlGlobal {
  SCurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~SCurlGlobal() { curl_global_cleanup(); }
  SCurlGlobal(const SCurlGlobal&) = delete;
  SCurlGlobal& operator=(const SCurlGlobal&) = delete;
};

// Owns an easy handle.
struct SEasyHandleDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};

// Appends the body at sUrl to arrBuffer, continuing after the bytes it already holds on each new
// attempt; up to six attempts, each retry approved by the listener. Progress goes out as id-6
// events carrying pszName. A cancel taken from the listener (TakeCancel) stops it: it then
// returns false with arrBuffer incomplete. Throws the last attempt's network failure.
bool DownloadToMemory(const std::string& sUrl, const char* pszName, std::vector<uint8_t>& arrBuffer,
                      IStageListener& listener, int64_t nStallSeconds = kDefaultStallSeconds);

}  // namespace zyr
