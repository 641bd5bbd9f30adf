// Events are the system's own.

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

}  // namespace platform
}  // namespace zyr
