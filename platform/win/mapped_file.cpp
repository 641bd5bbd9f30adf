// Read-only views of whole files: a handle holding a shared lock on the byte that writers lock
// exclusively, and a read-only mapping of the file.

#include <cstdint>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {

struct CMappedFile::SState {
  HANDLE hFile = INVALID_HANDLE_VALUE;  // carries the lock
  HANDLE hMapping = nullptr;
  const void* pData = nullptr;
  uint64_t nSize = 0;
};

namespace {

void Release(CMappedFile::SState& state) {
  if (state.pData != nullptr) UnmapViewOfFile(state.pData);
  if (state.hMapping != nullptr) CloseHandle(state.hMapping);
  if (state.hFile != INVALID_HANDLE_VALUE) CloseHandle(state.hFile);  // releases the lock
}

}  // namespace

uint32_t CMappedFile::Open(const char* pszPath) {
  Close();
  SState state;
  auto fail = [&state](uint32_t nError) {
    Release(state);
    SetLastErrorCode(nError);
    return nError;
  };
  const win::CWidePath path(pszPath);
  if (!path.Ok()) return LastErrorCode();

  // A directory is refused with access denied, as the interface wants.
  state.hFile = CreateFileW(path.Get(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (state.hFile == INVALID_HANDLE_VALUE) return fail(GetLastError());
  if (GetFileType(state.hFile) != FILE_TYPE_DISK) return fail(kErrorAccessDenied);

  // The lock comes before the size: once it is held, no cooperating writer changes the length.
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(win::kLockOffset);
  overlapped.OffsetHigh = static_cast<DWORD>(win::kLockOffset >> 32);
  if (!LockFileEx(state.hFile, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped)) {
    const DWORD nError = GetLastError();
    return fail(nError == ERROR_LOCK_VIOLATION ? uint32_t{kErrorSharingViolation} : nError);
  }

  LARGE_INTEGER size;
  if (!GetFileSizeEx(state.hFile, &size)) return fail(GetLastError());
  state.nSize = static_cast<uint64_t>(size.QuadPart);
  if (state.nSize > SIZE_MAX) return fail(kErrorNotEnoughMemory);
  if (state.nSize != 0) {
    state.hMapping = CreateFileMappingW(state.hFile, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (state.hMapping == nullptr) return fail(GetLastError());
    state.pData = MapViewOfFile(state.hMapping, FILE_MAP_READ, 0, 0, 0);
    if (state.pData == nullptr) return fail(GetLastError());
  }
  m_pState = new SState(state);
  return kErrorSuccess;
}

void CMappedFile::Close() {
  if (m_pState == nullptr) return;
  Release(*m_pState);
  delete m_pState;
  m_pState = nullptr;
}

const uint8_t* CMappedFile::Data() const {
  return m_pState != nullptr ? static_cast<const uint8_t*>(m_pState->pData) : nullptr;
}

uint64_t CMappedFile::Size() const { return m_pState != nullptr ? m_pState->nSize : 0; }

void CMappedFile::WillRead(uint64_t nOffset, uint64_t nLength) const {
  if (m_pState == nullptr || nOffset >= m_pState->nSize) return;
  if (nLength > m_pState->nSize - nOffset) nLength = m_pState->nSize - nOffset;
  // Windows 8 and later; looked up so that the module still loads where it is missing.
  using PrefetchFunction = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);
  static const PrefetchFunction s_pfnPrefetch = reinterpret_cast<PrefetchFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "PrefetchVirtualMemory")));
  if (s_pfnPrefetch == nullptr) return;
  WIN32_MEMORY_RANGE_ENTRY range;
  range.VirtualAddress = const_cast<uint8_t*>(Data()) + nOffset;
  range.NumberOfBytes = static_cast<SIZE_T>(nLength);
  s_pfnPrefetch(GetCurrentProcess(), 1, &range, 0);
}

}  // namespace platform
}  // namespace zyr
