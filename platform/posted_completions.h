// The completions posted to one thread, as both backends keep them: an intrusive list guarded by
// a mutex. Not part of the platform interface.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace zyr {
namespace platform {

class CPostedCompletions {
 public:
  // Any thread. True when the list was empty, so that the owner needs waking.
  bool Push(SCompletion* pCompletion) {
    pCompletion->pNext = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool bWasEmpty = m_pHead == nullptr;
    if (bWasEmpty)
      m_pHead = pCompletion;
    else
      m_pTail->pNext = pCompletion;
    m_pTail = pCompletion;
    return bWasEmpty;
  }

  // Runs every completion posted so far, oldest first. Owning thread only.
  uint32_t RunAll() {
    SCompletion* pList;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      pList = m_pHead;
      m_pHead = m_pTail = nullptr;
    }
    uint32_t nRun = 0;
    while (pList != nullptr) {
      SCompletion* pNext = pList->pNext;  // pfnRun may reuse or free the record
      try {
        pList->pfnRun(pList);
      } catch (...) {
        // The failure leaves the wait; the completions behind it must not be lost with it.
        PutBack(pNext);
        throw;
      }
      pList = pNext;
      ++nRun;
    }
    return nRun;
  }

 private:
  // Puts a list of completions not yet run back in front, in its order.
  void PutBack(SCompletion* pList) {
    if (pList == nullptr) return;
    SCompletion* pLast = pList;
    while (pLast->pNext != nullptr) pLast = pLast->pNext;
    std::lock_guard<std::mutex> lock(m_mutex);
    pLast->pNext = m_pHead;
    m_pHead = pList;
    if (m_pTail == nullptr) m_pTail = pLast;
  }

  std::mutex m_mutex;
  SCompletion* m_pHead = nullptr;
  SCompletion* m_pTail = nullptr;
};

}  // namespace platform
}  // namespace zyr
