// The platform layer: the only place where the patcher touches the operating system.
// One backend per operating system implements it (platform/posix, later platform/win).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zyr {
namespace platform {

// ---- Time -------------------------------------------------------------------------------------

// Monotonic clock in nanoseconds; only differences are meaningful.
uint64_t MonotonicNanoseconds();

// Sleeps at least nMilliseconds; runs no completions.
void SleepMilliseconds(uint32_t nMilliseconds);

// ---- Threads ----------------------------------------------------------------------------------

// Starts a detached thread running fnBody. Returns false (and runs nothing) when no thread could
// be created. Nobody waits for the thread; fnBody must own everything it touches.
bool StartDetachedThread(std::function<void()> fnBody);

// ---- Events -----------------------------------------------------------------------------------

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// A waitable flag. An auto-reset event releases one waiter and clears itself; a manual-reset
// event stays set until Reset. Set may be the last call a thread makes on an event that the
// waiter destroys as soon as its wait returns.
class CEvent {
 public:
  enum class EReset { kAuto, kManual };
  explicit CEvent(EReset eReset, bool bInitiallySet = false);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set();
  void Reset();
  // Returns true when the event was set within nTimeoutMs (kInfinite: no limit).
  bool Wait(uint32_t nTimeoutMs = kInfinite);

 private:
  struct SImpl;
  std::unique_ptr<SImpl> m_pImpl;
};

// ---- Completions and the alertable wait --------------------------------------------------------

// A completion to run on a chosen thread during its alertable waits. The issuer owns the record
// and keeps it alive until pfnRun has been called; posting never allocates.
struct SCompletion {
  void (*pfnRun)(SCompletion* pSelf) = nullptr;
  SCompletion* pNext = nullptr;  // owned by the queue while posted
};

// The completions waiting for one thread. Any thread may post; only the owning thread runs them,
// and only inside AlertableSleep.
class CCompletionQueue {
 public:
  virtual ~CCompletionQueue() = default;
  virtual void Post(SCompletion* pCompletion) = 0;
};

// The calling thread's queue, created on first use. Holders may keep it after the thread ends;
// completions posted then are never run.
std::shared_ptr<CCompletionQueue> ThisThreadCompletionQueue();

// A source of completions that is not a posted record (an io_uring completion ring, say). Its
// Reap runs whatever has completed, on the owning thread, and returns how many it ran. Its wake
// descriptor becomes readable when something may be ready to reap (-1 if it has none).
class ICompletionSource {
 public:
  virtual ~ICompletionSource() = default;
  virtual uint32_t Reap() = 0;
  virtual int WakeDescriptor() const = 0;
};

// Attaches a completion source to the calling thread's alertable waits (nullptr detaches it).
// One source per thread; the caller keeps it alive while attached.
void SetThisThreadCompletionSource(ICompletionSource* pSource);

// Runs the completions waiting for the calling thread. When none is waiting, waits up to
// nMilliseconds (kInfinite: no limit) for one and runs what arrives. Returns how many ran;
// 0 means the time passed without any.
uint32_t AlertableSleep(uint32_t nMilliseconds);

}  // namespace platform
}  // namespace zyr
