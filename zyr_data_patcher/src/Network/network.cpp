#include "network.h"

#include <cstring>

namespace zyr {

std::string MakeObjectUrl(const std::string& sStoreUrl, const std::string& sSha256Hex,
                          const std::string& sSuffix) {
  std::string sUrl;
  sUrl.reserve(sStoreUrl.size() + 1 + sSha256Hex.size() + sSuffix.size());
  sUrl = sStoreUrl;
  if (sUrl.empty() || sUrl.back() != '/') sUrl += '/';
  sUrl += sSha256Hex;
  sUrl += sSuffix;
  return sUrl;
}

int32_t NetworkErrorTypeFromResult(CURLcode eResult, const char* pszErrorText) {
  if (eResult != CURLE_HTTP_RETURNED_ERROR) return ERROR_NETWORK;
  if (strstr(pszErrorText, "401") != nullptr) return ERROR_NETWORK_401;
  if (strstr(pszErrorText, "403") != nullptr) return ERROR_NETWORK_403;
  if (strstr(pszErrorText, "404") != nullptr) return ERROR_NETWORK_404;
  return ERROR_NETWORK;
}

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
  control.nBandwidthBytes = 0;
  control.nWindowStartNs = nNowNs;
  return 0;
}

namespace {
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
  return n;
}

void SetCommonTransferOptions(CURL* pEasy, const char* pszUrl, char* pszErrorBuffer) {
  curl_easy_setopt(pEasy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(pEasy, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(pEasy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(pEasy, CURLOPT_URL, pszUrl);
  curl_easy_setopt(pEasy, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(pEasy, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(pEasy, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(pEasy, CURLOPT_ERRORBUFFER, pszErrorBuffer);
  curl_easy_setopt(pEasy, CURLOPT_TCP_KEEPALIVE, 1L);
}

}  // namespace zyr
