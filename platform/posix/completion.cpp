// Per-thread completion queues and the alertable wait.
//
// Posted completions sit in an intrusive list guarded by a mutex; an eventfd wakes the owning
// thread when the list goes from empty to non-empty, so a burst of posts costs one wake-up.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posted_completions.h"

namespace zyr {
namespace platform {
namespace {

class CPosixCompletionQueue final : public CCompletionQueue {
 public:
  CPosixCompletionQueue() : m_nWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CPosixCompletionQueue() override {
    if (m_nWakeFd >= 0) close(m_nWakeFd);
  }

  void Post(SCompletion* pCompletion) override {
    if (m_posted.Push(pCompletion)) {
      const uint64_t nOne = 1;
      ssize_t n;
      do {
        n = write(m_nWakeFd, &nOne, sizeof nOne);
      } while (n < 0 && errno == EINTR);
    }
  }

  uint32_t RunPosted() { return m_posted.RunAll(); }

  void DrainWake() {
    uint64_t nCount;
    while (read(m_nWakeFd, &nCount, sizeof nCount) < 0 && errno == EINTR) {
    }
  }

  int WakeFd() const { return m_nWakeFd; }

 private:
  int m_nWakeFd;
  CPostedCompletions m_posted;
};

thread_local std::shared_ptr<CPosixCompletionQueue> t_pQueue;
thread_local ICompletionSource* t_pSource = nullptr;

CPosixCompletionQueue& ThisThreadQueue() {
  if (!t_pQueue) t_pQueue = std::make_shared<CPosixCompletionQueue>();
  return *t_pQueue;
}

}  // namespace

std::shared_ptr<CCompletionQueue> ThisThreadCompletionQueue() {
  ThisThreadQueue();
  return t_pQueue;
}

void SetThisThreadCompletionSource(ICompletionSource* pSource) { t_pSource = pSource; }

uint32_t AlertableSleep(uint32_t nMilliseconds) {
  CPosixCompletionQueue& queue = ThisThreadQueue();
  const uint64_t nStart = MonotonicNanoseconds();
  for (;;) {
    uint32_t nRun = queue.RunPosted();
    if (t_pSource != nullptr) nRun += t_pSource->Reap();
    if (nRun > 0) return nRun;

    int nTimeout = -1;
    if (nMilliseconds != kInfinite) {
      const uint64_t nElapsedMs = (MonotonicNanoseconds() - nStart) / 1000000u;
      if (nElapsedMs >= nMilliseconds) return 0;
      nTimeout = static_cast<int>(nMilliseconds - nElapsedMs);
    }
    // Without a wake descriptor (eventfd refused) a post cannot interrupt the wait: poll often.
    if (queue.WakeFd() < 0 && (nTimeout < 0 || nTimeout > 1)) nTimeout = 1;

    pollfd fds[2] = {{queue.WakeFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t nFds = 1;
    if (t_pSource != nullptr && t_pSource->WakeDescriptor() >= 0) {
      fds[1].fd = t_pSource->WakeDescriptor();
      nFds = 2;
    }
    const int nReady = poll(fds, nFds, nTimeout);
    if (nReady > 0 && (fds[0].revents & POLLIN)) queue.DrainWake();
  }
}

}  // namespace platform
}  // namespace zyr
