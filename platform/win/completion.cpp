// Per-thread completion queues and the alertable wait.
//
// Posted completions sit in an intrusive list guarded by a lock; an auto-reset event wakes the
// owning thread when the list goes from empty to non-empty. The wait on it is alertable, so the
// routines of the thread's WriteFileEx writes run in it too.

#include <new>

#include "platform/posted_completions.h"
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
    if (m_posted.Push(pCompletion)) SetEvent(m_hWake);
  }

  uint32_t RunPosted() { return m_posted.RunAll(); }

  HANDLE WakeEvent() const { return m_hWake; }

 private:
  HANDLE m_hWake;
  CPostedCompletions m_posted;
};

thread_local ICompletionSource* t_pSource = nullptr;

// The calling thread's queue, shared with whoever posts to it.
std::shared_ptr<CWinCompletionQueue>& ThisThreadQueuePointer() {
  static win::CPerThread<std::shared_ptr<CWinCompletionQueue>> s_queues;
  std::shared_ptr<CWinCompletionQueue>& pQueue = s_queues.Get();
  if (!pQueue) pQueue = std::make_shared<CWinCompletionQueue>();
  return pQueue;
}

CWinCompletionQueue& ThisThreadQueue() { return *ThisThreadQueuePointer(); }

}  // namespace

std::shared_ptr<CCompletionQueue> ThisThreadCompletionQueue() { return ThisThreadQueuePointer(); }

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
