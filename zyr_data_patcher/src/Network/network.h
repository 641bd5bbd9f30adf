// What the download loops and the one-shot memory download share: object URLs, the easy-handle
// set-up, error classification, the bandwidth limiter and the header and progress callbacks.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"
#include "stage_listener.h"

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

// CURLOPT_HEADERFUNCTION with an SCacheCounters as data: counts "X-Cache-Status: HIT" and
// "X-Cache-Status: MISS" lines, byte-exact and case-sensitive.
size_t CountCacheStatusHeader(char* pLine, size_t nSize, size_t nCount, void* pCounters);

// The options every transfer's easy handle gets, whatever it downloads: GET, redirects followed,
// HTTP errors as failures, 10 s to connect, keep-alive, the error buffer. The caller sets the URL,
// the data and progress callbacks and the resume position.
void SetCommonTransferOptions(CURL* pEasy, const char* pszUrl, char* pszErrorBuffer);

// Owns an easy handle.
struct SEasyHandleDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};

// Appends the body at sUrl to arrBuffer, continuing after the bytes it already holds on each new
// attempt; up to six attempts, each retry approved by the listener. Progress goes out as id-6
// events carrying pszName. Throws the last attempt's network failure.
void DownloadToMemory(const std::string& sUrl, const char* pszName, std::vector<uint8_t>& arrBuffer,
                      IStageListener& listener);

}  // namespace zyr
