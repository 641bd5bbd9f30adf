#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/platform.h"

namespace zyr {
namespace platform {

struct CEvent::SImpl {
  std::mutex mutex;
  std::condition_variable cv;
  bool bSet;
  bool bManual;
};

CEvent::CEvent(EReset eReset, bool bInitiallySet) : m_pImpl(new SImpl) {
  m_pImpl->bSet = bInitiallySet;
  m_pImpl->bManual = eReset == EReset::kManual;
}

CEvent::~CEvent() = default;

void CEvent::Set() {
  // Notify while holding the lock: the waiter may destroy the event as soon as it sees the flag,
  // and it cannot see it before the lock is released.
  std::lock_guard<std::mutex> lock(m_pImpl->mutex);
  m_pImpl->bSet = true;
  if (m_pImpl->bManual)
    m_pImpl->cv.notify_all();
  else
    m_pImpl->cv.notify_one();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_pImpl->mutex);
  m_pImpl->bSet = false;
}

bool CEvent::Wait(uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_pImpl->mutex);
  auto isSet = [this] { return m_pImpl->bSet; };
  if (nTimeoutMs == kInfinite)
    m_pImpl->cv.wait(lock, isSet);
  else if (!m_pImpl->cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), isSet))
    return false;
  if (!m_pImpl->bManual) m_pImpl->bSet = false;
  return true;
}

struct CSharedMutex::SImpl {
  std::shared_mutex mutex;
};

CSharedMutex::CSharedMutex() : m_pImpl(new SImpl) {}
CSharedMutex::~CSharedMutex() = default;
void CSharedMutex::lock() { m_pImpl->mutex.lock(); }
void CSharedMutex::unlock() { m_pImpl->mutex.unlock(); }
void CSharedMutex::lock_shared() { m_pImpl->mutex.lock_shared(); }
void CSharedMutex::unlock_shared() { m_pImpl->mutex.unlock_shared(); }

}  // namespace platform
}  // namespace zyr
