#include <cstring>
#include <memory>
#include <new>

#include "network.h"

namespace zyr {
namespace {

// A server may announce any size; reserve no more than this up front and let the vector grow
// beyond it only as data really arrives.
constexpr uint64_t kMaxUpFrontReserve = 256u << 20;

struct SMemoryContext {
  std::vector<uint8_t>* pBuffer;
  IStageListener* pListener;
  const char* pszName;
  uint64_t nHeldAtStart;  // bytes held before this attempt; libcurl's totals count from here
  uint64_t nTotal;
  bool bOutOfMemory;
  bool bCancelled;
};

void NotifyProgress(SMemoryContext& context) {
  SStageEvent event;
  event.nEventId = STAGE_EVENT_MANIFEST_DOWNLOAD;
  event.nWords[0] = context.nTotal;
  event.nWords[1] = context.pBuffer->size();
  event.pszName = context.pszName;
  context.pListener->NotifyThrottled(event);
}

size_t AppendToMemory(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto& context = *static_cast<SMemoryContext*>(pUser);
  const size_t n = nSize * nCount;
  try {
    context.pBuffer->insert(context.pBuffer->end(), pData, pData + n);
  } catch (const std::bad_alloc&) {
    context.bOutOfMemory = true;
    return 0;  // aborts the transfer
  }
  NotifyProgress(context);
  return n;
}

// libcurl calls this at least once a second, also while the server is silent, so a cancel is
// taken promptly even from a stalled transfer.
int NoteSizeOrCancel(void* pUser, curl_off_t nDownloadTotal, curl_off_t, curl_off_t, curl_off_t) {
  auto& context = *static_cast<SMemoryContext*>(pUser);
  if (context.pListener->TakeCancel()) {
    context.bCancelled = true;
    return 1;  // aborts the transfer
  }
  if (nDownloadTotal <= 0) return 0;
  // On a resumed attempt libcurl's total covers only the rest of the body.
  context.nTotal = context.nHeldAtStart + static_cast<uint64_t>(nDownloadTotal);
  if (context.pBuffer->capacity() < context.nTotal) {
    try {
      context.pBuffer->reserve(context.nTotal < kMaxUpFrontReserve ? context.nTotal
                                                                   : kMaxUpFrontReserve);
    } catch (const std::bad_alloc&) {
      // Growing as data arrives still works, or fails there.
    }
  }
  return 0;
}

}  // namespace

bool DownloadToMemory(const std::string& sUrl, const char* pszName, std::vector<uint8_t>& arrBuffer,
                      IStageListener& listener, int64_t nStallSeconds) {
  char szErrorBuffer[CURL_ERROR_SIZE] = {};
  static_assert(CURL_ERROR_SIZE == 256, "libcurl's error buffer size");
  SCurlGlobal curlGlobal;

  for (int nAttempt = 0;; ++nAttempt) {
    if (listener.TakeCancel()) return false;
    SMemoryContext context{&arrBuffer, &listener, pszName, arrBuffer.size(), 0, false, false};
    std::unique_ptr<CURL, SEasyHandleDeleter> pEasy(curl_easy_init());
    if (!pEasy) throw MakeErrorEvent(ERROR_NETWORK, "curl_easy_init failed");
    CURL* pHandle = pEasy.get();
    SetCommonTransferOptions(pHandle, sUrl.c_str(), szErrorBuffer, nStallSeconds);
    curl_easy_setopt(pHandle, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(pHandle, CURLOPT_WRITEFUNCTION, &AppendToMemory);
    curl_easy_setopt(pHandle, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(pHandle, CURLOPT_XFERINFOFUNCTION, &NoteSizeOrCancel);
    // The large form keeps resume positions beyond 2 GiB right wherever long is 32 bits.
    curl_easy_setopt(pHandle, CURLOPT_RESUME_FROM_LARGE,
                     static_cast<curl_off_t>(arrBuffer.size()));

    NotifyProgress(context);
    const CURLcode eResult = curl_easy_perform(pHandle);
    if (eResult == CURLE_OK) return true;
    if (context.bOutOfMemory) throw std::bad_alloc();
    if (context.bCancelled) return false;

    // Some failures leave libcurl's buffer empty; its generic text still says what happened.
    const char* pszText = szErrorBuffer[0] != '\0' ? szErrorBuffer : curl_easy_strerror(eResult);
    SErrorEvent error = MakeErrorEvent(NetworkErrorTypeFromResult(eResult, pszText), "%s", pszText);
    // libcurl's text names no URL.
    SetErrorDetail(error, sUrl.c_str());
    if (nAttempt >= 5 || !listener.OnRecoverableError(error)) throw error;
  }
}

}  // namespace zyr
