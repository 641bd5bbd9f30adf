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
