// Events and reader-writer locks are the system's own.

#include <new>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {

struct CEvent::SImpl {
  HANDLE hEvent = nullptr;
  ~SImpl() {
    if (hEvent != nullptr) CloseHandle(hEvent);
  }
};

CEvent::CEvent(EReset eReset, bool bInitiallySet) : m_pImpl(new SImpl) {
  m_pImpl->hEvent =
      CreateEventW(nullptr, eReset == EReset::kManual ? TRUE : FALSE, bInitiallySet, nullptr);
  if (m_pImpl->hEvent == nullptr) throw std::bad_alloc();
}

CEvent::~CEvent() = default;

// SetEvent returns before the waiter runs, so the waiter may destroy the event right after.
void CEvent::Set() { SetEvent(m_pImpl->hEvent); }

void CEvent::Reset() { ResetEvent(m_pImpl->hEvent); }

bool CEvent::Wait(uint32_t nTimeoutMs) {
  return WaitForSingleObject(m_pImpl->hEvent, nTimeoutMs == kInfinite ? INFINITE : nTimeoutMs) ==
         WAIT_OBJECT_0;
}

struct CSharedMutex::SImpl {
  SRWLOCK lock = SRWLOCK_INIT;
};

CSharedMutex::CSharedMutex() : m_pImpl(new SImpl) {}
CSharedMutex::~CSharedMutex() = default;
void CSharedMutex::lock() { AcquireSRWLockExclusive(&m_pImpl->lock); }
void CSharedMutex::unlock() { ReleaseSRWLockExclusive(&m_pImpl->lock); }
void CSharedMutex::lock_shared() { AcquireSRWLockShared(&m_pImpl->lock); }
void CSharedMutex::unlock_shared() { ReleaseSRWLockShared(&m_pImpl->lock); }

}  // namespace platform
}  // namespace zyr
