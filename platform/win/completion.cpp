// Per-thread completion queues and the alertable wait.
//
// Posted completions sit in an intrusive list guarded by a lock; an auto-reset event wakes the
// owning thread when the list goes from empty to non-empty. The wait on it is alertable, so the
// routines of the thread's WriteFileEx writes run in it too.

#include <mutex>
#include <new>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {
namespace {

class CWinCompletionQueue final : public CCompletionQueue {
 public:
  CWinCompletionQueue() : m_hWake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (m_hWake == nullptr) throw std::bad_alloc();
  }
  ~CWinCompletionQueue() override { CloseHandle(m_hWake); }

  void Post(SCompletion* pCompletion) override {
    pCompletion->pNext = nullptr;
    bool bWasEmpty;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      bWasEmpty = m_pHead == nullptr;
      if (bWasEmpty)
        m_pHead = pCompletion;
      else
        m_pTail->pNext = pCompletion;
      m_pTail = pCompletion;
    }
    if (bWasEmpty) SetEvent(m_hWake);
  }

  // Runs every completion posted so far, oldest first. Owning thread only.
  uint32_t RunPosted() {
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

  HANDLE WakeEvent() const { return m_hWake; }

 private:
  void PutBack(SCompletion* pList) {
    if (pList == nullptr) return;
    SCompletion* pLast = pList;
    while (pLast->pNext != nullptr) pLast = pLast->pNext;
    std::lock_guard<std::mutex> lock(m_mutex);
    pLast->pNext = m_pHead;
    m_pHead = pList;
    if (m_pTail == nullptr) m_pTail = pLast;
  }

  HANDLE m_hWake;
  std::mutex m_mutex;
  SCompletion* m_pHead = nullptr;
  SCompletion* m_pTail = nullptr;
};

thread_local std::shared_ptr<CWinCompletionQueue> t_pQueue;
thread_local ICompletionSource* t_pSource = nullptr;

CWinCompletionQueue& ThisThreadQueue() {
  if (!t_pQueue) t_pQueue = std::make_shared<CWinCompletionQueue>();
  return *t_pQueue;
}

}  // namespace

std::shared_ptr<CCompletionQueue> ThisThreadCompletionQueue() {
  ThisThreadQueue();
  return t_pQueue;
}

void SetThisThreadCompletionSource(ICompletionSource* pSource) { t_pSource = pSource; }

uint32_t AlertableSleep(uint32_t nMilliseconds) {
  CWinCompletionQueue& queue = ThisThreadQueue();
  const uint64_t nStart = MonotonicNanoseconds();
  for (;;) {
    // Writes the system has finished wait for an alertable wait to be filed; without one here,
    // a thread whose queue never runs dry would never see them.
    if (win::ThisThreadWritesAwaitingRoutine() != 0) SleepEx(0, TRUE);
    uint32_t nRun = win::RunFinishedWrites();
    nRun += queue.RunPosted();
    if (t_pSource != nullptr) nRun += t_pSource->Reap();
    if (nRun > 0) return nRun;

    DWORD nTimeout = INFINITE;
    if (nMilliseconds != kInfinite) {
      const uint64_t nElapsedMs = (MonotonicNanoseconds() - nStart) / 1000000u;
      if (nElapsedMs >= nMilliseconds) return 0;
      nTimeout = static_cast<DWORD>(nMilliseconds - nElapsedMs);
    }
    // A source of its own has no event to wait on here: look at it often.
    if (t_pSource != nullptr && nTimeout > 1) nTimeout = 1;
    WaitForSingleObjectEx(queue.WakeEvent(), nTimeout, TRUE);
  }
}

}  // namespace platform
}  // namespace zyr
