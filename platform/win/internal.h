// What the Windows backend's files share among themselves; not part of the platform interface.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The system's macro of this name would rename the platform's own function.
#undef ReplaceFile

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/fault_hook.h"
#include "platform/platform.h"

namespace zyr {
namespace platform {

struct CFile::SState {
  HANDLE hFile = INVALID_HANDLE_VALUE;  // overlapped, so that WriteFileEx works on every handle
  HANDLE hTransferDone = nullptr;       // signalled when a synchronous transfer finishes
  bool bUnbuffered = false;
  std::wstring sPath;  // as opened: the volume's questions are asked by name
  // Writes whose bytes may still move: Close waits until the system has finished each of them.
  // Guarded by lock; linked through SAsyncWrite::pNextInList.
  SRWLOCK lock = SRWLOCK_INIT;
  SAsyncWrite* pWritesInFlight = nullptr;
  // The handle's own reference and one per write whose routine has not been queued yet: the
  // record outlives Close until the last completion has let go of it.
  std::atomic<uint32_t> nReferences{1};
};

namespace win {

// The byte that the one-update-at-a-time lock covers, exclusively for an update and shared for a
// read-only view: far beyond any data, so that it keeps out other lockers and never the reads and
// writes of other handles.
constexpr uint64_t kLockOffset = 0xFFFFFFFFFFFFFFFEull;

// A fiber-local slot whose callback runs pfnDestroy on the slot's value when a thread ends. The
// module that holds the callback stays loaded from then on, so that no thread ends into code
// that is gone. Throws std::bad_alloc when the system has no slot left.
DWORD AllocateThreadEndSlot(PFLS_CALLBACK_FUNCTION pfnDestroy);

// An object per thread, made on the thread's first use and destroyed when the thread ends. Not
// thread_local: this toolchain keeps thread_local objects in emulated storage, which the threads
// runtime may free before their destructors run, so they would be torn down from freed memory.
template <class T>
class CPerThread {
 public:
  CPerThread() : m_nSlot(AllocateThreadEndSlot(&Destroy)) {}

  // The calling thread's object, made now if it has none. Throws std::bad_alloc.
  T& Get() {
    if (T* p = static_cast<T*>(FlsGetValue(m_nSlot))) return *p;
    auto pNew = std::make_unique<T>();
    if (!FlsSetValue(m_nSlot, pNew.get())) throw std::bad_alloc();
    return *pNew.release();
  }

 private:
  static void WINAPI Destroy(void* p) { delete static_cast<T*>(p); }

  DWORD m_nSlot;
};

// Set the last error and report failure.
bool Fail(uint32_t nError);
// The calling thread's GetLastError as the platform's last error.
bool FailWithSystemError();

// UTF-8 text as UTF-16 and back. False (last error set) for text that is not UTF-8.
bool Utf8ToWide(const char* pText, size_t nLength, std::wstring& sWide);
bool WideToUtf8(const wchar_t* pText, size_t nLength, std::string& sUtf8);

// A path as the system wants it: UTF-16, "/" taken as "\", and the long-path form "\\?\" for an
// absolute path too long for the plain form.
class CWidePath {
 public:
  explicit CWidePath(const char* pszPath);
  bool Ok() const { return m_bOk; }
  const wchar_t* Get() const { return m_sPath.c_str(); }
  const std::wstring& Text() const { return m_sPath; }

 private:
  std::wstring m_sPath;
  bool m_bOk = false;
};

// Whether a file of this name is hidden: as on POSIX, a name that begins with "." is.
bool NameIsHidden(const wchar_t* pszPath);

// Lets go of one reference to a file record; the last one closes nothing (the handle is closed
// by Close) but frees the record.
inline void ReleaseFileState(CFile::SState* pState) {
  if (pState->nReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    CloseHandle(pState->hTransferDone);
    delete pState;
  }
}

// The calling thread's count of asynchronous writes whose routine has not run yet.
uint32_t& ThisThreadWritesAwaitingRoutine();

// Puts a finished write on the calling thread's list of routines to run in AlertableSleep.
// Called by completion routines of the system, which must not run ours: a routine may throw,
// and an exception must not cross the system's frames.
void QueueFinishedWrite(SAsyncWrite& request);
// Runs the routines of the calling thread's finished writes; returns how many ran.
uint32_t RunFinishedWrites();

}  // namespace win
}  // namespace platform
}  // namespace zyr
