// File handles and path-based file services.
//
// Every data handle is overlapped, so that WriteFileEx works on any of them; the synchronous
// transfers wait for their own request on the handle's event.

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/internal.h"

// After windows.h, which it needs.
#include <winioctl.h>

namespace zyr {
namespace platform {

using win::CWidePath;
using win::Fail;
using win::FailWithSystemError;

namespace {

// One call moves at most this much; a multiple of every sector size.
constexpr uint64_t kMaxTransferPerCall = uint64_t(1) << 30;

// The system takes a 64-bit offset as two 32-bit halves: 0x100000200 becomes Offset 0x200 and
// OffsetHigh 1.
void SetOffset(OVERLAPPED& overlapped, uint64_t nOffset) {
  overlapped.Offset = static_cast<DWORD>(nOffset);
  overlapped.OffsetHigh = static_cast<DWORD>(nOffset >> 32);
}

// Waits for a request started on the overlapped handle; false with the system's error.
bool AwaitRequest(const CFile::SState& state, BOOL bStarted, OVERLAPPED& overlapped,
                  DWORD& nDone) {
  // Zeroed first, so that a request that never started leaves a count of 0 and not an
  // indeterminate one.
  nDone = 0;
  // On an overlapped handle "pending" is an ordinary start. With any other error nothing was
  // queued, so there is nothing to wait for, and GetLastError is left for the caller to read.
  if (!bStarted && GetLastError() != ERROR_IO_PENDING) return false;
  // The wait must last until the request is over: the OVERLAPPED lives on the caller's stack, and
  // the system writes to it until then.
  return GetOverlappedResult(state.hFile, &overlapped, &nDone, TRUE) != FALSE;
}

// A control request on the handle, waited for.
bool Control(const CFile::SState& state, DWORD nCode, void* pInput, DWORD nInputSize) {
  // The handle is overlapped, so even a control request needs an OVERLAPPED of its own. Its event
  // is what AwaitRequest ends up waiting on.
  OVERLAPPED overlapped = {};
  overlapped.hEvent = state.hTransferDone;
  DWORD nDone;
  return AwaitRequest(state,
                      DeviceIoControl(state.hFile, nCode, pInput, nInputSize, nullptr, 0, nullptr,
                                      &overlapped),
                      overlapped, nDone);
}

// "Not supported here" in the one code the interface promises for it.
bool FailUnsupportedAsInvalidFunction() {
  // Must run straight after the failed request, before another system call replaces the error.
  // Codes other than these two pass through unchanged.
  const DWORD nError = GetLastError();
  return Fail(nError == ERROR_NOT_SUPPORTED || nError == ERROR_CALL_NOT_IMPLEMENTED
                  ? uint32_t{kErrorInvalidFunction}
                  : nError);
}

// Shares everything, so a second handle may read, write, rename or delete the file meanwhile.
// Keeping two updaters apart is left to the byte lock of TryLockExclusive. On failure it returns
// INVALID_HANDLE_VALUE with the system's error still set, which Open examines twice.
HANDLE OpenHandle(const wchar_t* pszPath, DWORD nAccess, DWORD nDisposition, DWORD nFlags) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE hFile = CreateFileW(pszPath, nAccess, kShareAll, nullptr, nDisposition, nFlags, nullptr);
  if (hFile == INVALID_HANDLE_VALUE && nDisposition == CREATE_ALWAYS &&
      GetLastError() == ERROR_ACCESS_DENIED) {
    // Replacing a hidden or system file requires naming those attributes again.
    const DWORD nAttributes = GetFileAttributesW(pszPath);
    // A read-only file is not retried, since naming attributes would not make it writable. When
    // there is no retry, the first error is put back, because asking for the attributes may have
    // changed it.
    const DWORD nKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & nKept) != 0 &&
        (nAttributes & FILE_ATTRIBUTE_READONLY) == 0)
      hFile = CreateFileW(pszPath, nAccess, kShareAll, nullptr, nDisposition,
                          nFlags | (nAttributes & nKept), nullptr);
    else
      SetLastError(ERROR_ACCESS_DENIED);
  }
  // After a retry, the error that the caller sees is the retry's own.
  return hFile;
}

}  // namespace

// The state is built last, once the file handle and the event both exist. Every earlier return
// therefore leaves the object closed, with the last error telling why.
bool CFile::Open(const char* pszPath, EFileAccess eAccess, EFileDisposition eDisposition,
                 uint32_t nFlags) {
  // A file that was open before is given up even if this open then fails.
  Close();
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;

  DWORD nAccess = 0;
  DWORD nSystemFlags = FILE_FLAG_OVERLAPPED;
  switch (eAccess) {
    case EFileAccess::kReadWrite:
      nAccess = GENERIC_READ | GENERIC_WRITE;
      break;
    case EFileAccess::kRead:
      nAccess = GENERIC_READ;
      break;
    case EFileAccess::kAttributes:
      // A handle that may only look at attributes cannot create or empty a file, so asking for
      // that is refused before the system is called.
      if (eDisposition != EFileDisposition::kOpenExisting) return Fail(kErrorInvalidParameter);
      nAccess = FILE_READ_ATTRIBUTES;
      nSystemFlags |= FILE_FLAG_BACKUP_SEMANTICS;  // directories too, as on POSIX
      // No data moves through an attributes handle, so the flag is dropped and IsUnbuffered will
      // answer false.
      nFlags &= ~uint32_t{kFileUnbuffered};
      break;
  }
  // kOpenExisting is the starting value and needs no case below.
  DWORD nDisposition = OPEN_EXISTING;
  if (eDisposition == EFileDisposition::kOpenAlways) nDisposition = OPEN_ALWAYS;
  if (eDisposition == EFileDisposition::kCreateAlways) nDisposition = CREATE_ALWAYS;
  if (eDisposition == EFileDisposition::kCreateNew) nDisposition = CREATE_NEW;
  // The attribute takes effect when the call creates the file. An existing file opened as it
  // stands keeps its own, which is why the hidden mark is looked at again further down.
  const bool bHiddenName = win::NameIsHidden(path.Get());
  nSystemFlags |= bHiddenName ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;

  bool bUnbuffered = (nFlags & kFileUnbuffered) != 0;
  HANDLE hFile = OpenHandle(path.Get(), nAccess, nDisposition,
                            nSystemFlags | (bUnbuffered ? FILE_FLAG_NO_BUFFERING : 0));
  // Only this error leads to a second try. A missing file or a denied access would fail the same
  // way with buffering on.
  if (hFile == INVALID_HANDLE_VALUE && bUnbuffered && GetLastError() == ERROR_INVALID_PARAMETER) {
    // A file system that refuses to bypass its cache (some network redirectors): use it.
    bUnbuffered = false;
    hFile = OpenHandle(path.Get(), nAccess, nDisposition, nSystemFlags);
  }
  if (hFile == INVALID_HANDLE_VALUE) {
    // A call that may create the file cannot complain that the file is missing, so what is missing
    // must be a part of the path. With CREATE_NEW, "file not found" becomes kErrorPathNotFound;
    // with OPEN_EXISTING it stays as it is. TranslateNativeError applies the same rule.
    const DWORD nError = GetLastError();
    if (nDisposition != OPEN_EXISTING && nError == ERROR_FILE_NOT_FOUND)
      return Fail(kErrorPathNotFound);
    // CREATE_NEW reports a taken name in a code of its own; the interface has one for both.
    return Fail(nError == ERROR_FILE_EXISTS ? uint32_t{kErrorAlreadyExists} : nError);
  }
  // The results are ignored: a file that cannot be hidden is still open and usable.
  if (bHiddenName && eAccess == EFileAccess::kReadWrite) {
    // A dot-name made visible elsewhere is hidden again by whoever writes it.
    const DWORD nAttributes = GetFileAttributesW(path.Get());
    if (nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_HIDDEN) == 0)
      SetFileAttributesW(path.Get(), nAttributes | FILE_ATTRIBUTE_HIDDEN);
  }
  // Manual reset and not signalled at first. The system clears the event when a request starts and
  // signals it when the request ends, so one event serves one synchronous request after another.
  HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (hEvent == nullptr) {
    // Saved before CloseHandle, which may change it.
    const DWORD nError = GetLastError();
    CloseHandle(hFile);
    return Fail(nError);
  }
  // From here the state owns both handles. Close closes the file itself, while the event goes with
  // the last reference, in ReleaseFileState.
  m_pState = new SState;
  m_pState->hFile = hFile;
  m_pState->hTransferDone = hEvent;
  m_pState->bUnbuffered = bUnbuffered;
  m_pState->sPath = path.Text();
  return true;
}

// Tells how the file was really opened, which is buffered if Open had to fall back, and false when
// nothing is open.
bool CFile::IsUnbuffered() const { return m_pState != nullptr && m_pState->bUnbuffered; }

// Closing a file that is not open succeeds, so Open can call this unconditionally.
bool CFile::Close() {
  if (m_pState == nullptr) return true;
  // The system owns the bytes of a write until it has finished it, whether or not the issuer
  // has run its routine yet.
  for (;;) {
    // The walk stops at the first write still under way. The lock is dropped before the sleep, so
    // that a thread needing it exclusively is not shut out for the whole wait.
    bool bMoving = false;
    AcquireSRWLockShared(&m_pState->lock);
    for (SAsyncWrite* p = m_pState->pWritesInFlight; p != nullptr && !bMoving; p = p->pNextInList)
      bMoving = !HasOverlappedIoCompleted(reinterpret_cast<OVERLAPPED*>(p->arrSystemRecord));
    ReleaseSRWLockShared(&m_pState->lock);
    if (!bMoving) break;
    // A plain Sleep is not alertable, so no completion routine runs on this thread from inside
    // Close.
    Sleep(1);
  }
  const BOOL bClosed = CloseHandle(m_pState->hFile);
  // Read at once, because releasing the state may call CloseHandle on the event and change it.
  const DWORD nError = GetLastError();
  // The record can outlive this call while writes still hold references, so it must not keep the
  // number of a closed handle, which the system may give to another object.
  m_pState->hFile = INVALID_HANDLE_VALUE;
  win::ReleaseFileState(m_pState);
  m_pState = nullptr;
  return bClosed ? true : Fail(nError);
}

namespace {

// Reads or writes exactly nBytes through the overlapped handle, each piece waited for.
bool TransferAll(const CFile::SState& state, bool bWrite, char* pData, uint64_t nBytes,
                 uint64_t nOffset) {
  // Zero bytes succeed without a system call. A request for 2.5 GiB goes out as 1 GiB, 1 GiB and
  // 0.5 GiB, and a piece that moves less than asked is continued from where it stopped. If a later
  // piece fails, the earlier ones have already been moved.
  while (nBytes > 0) {
    // Limited before the cast, so the count fits a DWORD.
    const DWORD nChunk = static_cast<DWORD>(nBytes < kMaxTransferPerCall ? nBytes
                                                                         : kMaxTransferPerCall);
    // A fresh record for each piece, since the system has written its status into the last one.
    OVERLAPPED overlapped = {};
    SetOffset(overlapped, nOffset);
    overlapped.hEvent = state.hTransferDone;
    const BOOL bStarted = bWrite ? WriteFile(state.hFile, pData, nChunk, nullptr, &overlapped)
                                 : ReadFile(state.hFile, pData, nChunk, nullptr, &overlapped);
    DWORD nMoved;
    // The end of the file on a read is ERROR_HANDLE_EOF already.
    if (!AwaitRequest(state, bStarted, overlapped, nMoved)) return FailWithSystemError();
    // Success with nothing moved would repeat this loop forever, so it is turned into an error.
    if (nMoved == 0) return Fail(bWrite ? kErrorWriteFault : kErrorHandleEof);
    pData += nMoved;
    nBytes -= nMoved;
    nOffset += nMoved;
  }
  return true;
}

}  // namespace

// All or nothing as far as the result goes: a range that runs past the end of the file fails,
// although the bytes before the end may already be in the buffer.
bool CFile::ReadAt(void* pBuffer, uint64_t nBytes, uint64_t nOffset) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  return TransferAll(*m_pState, false, static_cast<char*>(pBuffer), nBytes, nOffset);
}

bool CFile::WriteAt(const void* pBuffer, uint64_t nBytes, uint64_t nOffset) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  // Asked once for the whole range, before it is split into pieces, so a refusal means that
  // nothing was written.
  if (!fault::Allows(EFileOperation::kWrite, nOffset, nBytes)) return false;
  // WriteFile takes the bytes as const; the shared loop hands them on untouched.
  return TransferAll(*m_pState, true, const_cast<char*>(static_cast<const char*>(pBuffer)),
                     nBytes, nOffset);
}

bool CFile::QuerySize(uint64_t& nSize) const {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(m_pState->hFile, &size)) return FailWithSystemError();
  nSize = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool CFile::SyncData() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!fault::Allows(EFileOperation::kSync)) return false;
  return FlushFileBuffers(m_pState->hFile) ? true : FailWithSystemError();
}

// Cuts or extends the file by moving the handle's file pointer and ending the file there. The
// moved pointer disturbs no transfer, because each overlapped request carries its own offset.
bool CFile::SetLength(uint64_t nLength) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!fault::Allows(EFileOperation::kSetLength, nLength)) return false;
  LARGE_INTEGER position;
  // A length above 2^63 - 1 turns negative here, and the system refuses a negative position.
  position.QuadPart = static_cast<LONGLONG>(nLength);
  if (!SetFilePointerEx(m_pState->hFile, position, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(m_pState->hFile))
    return FailWithSystemError();
  return true;
}

bool CFile::ZeroRange(uint64_t nOffset, uint64_t nLength) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  // An empty range is done before the fault hook is asked, so it never counts as an operation
  // there.
  if (nLength == 0) return true;
  if (!fault::Allows(EFileOperation::kZeroRange, nOffset, nLength)) return false;
  FILE_ZERO_DATA_INFORMATION zero;
  zero.FileOffset.QuadPart = static_cast<LONGLONG>(nOffset);
  // The end is exclusive: offset 4096 with length 8192 gives 12288, the first byte left alone.
  zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(nOffset + nLength);
  if (Control(*m_pState, FSCTL_SET_ZERO_DATA, &zero, sizeof zero)) return true;
  return FailUnsupportedAsInvalidFunction();
}

// More than a question: on a file not yet marked, success leaves it marked sparse. False with
// kErrorInvalidFunction means that the file system has no holes; another code means that the
// attempt itself failed.
bool CFile::SupportsSparseFiles() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(m_pState->hFile, &info)) return FailWithSystemError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0) return true;
  // NTFS keeps holes only in files marked sparse; a file system without them refuses the mark.
  if (Control(*m_pState, FSCTL_SET_SPARSE, nullptr, 0)) return true;
  return FailUnsupportedAsInvalidFunction();
}

bool CFile::SetLowIoPriority() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  FILE_IO_PRIORITY_HINT_INFO hint;
  hint.PriorityHint = IoPriorityHintLow;
  if (SetFileInformationByHandle(m_pState->hFile, FileIoPriorityHintInfo, &hint, sizeof hint))
    return true;
  // A hint: where the system does not take it, the I/O runs all the same.
  const DWORD nError = GetLastError();
  // True therefore means "set, or not settable here". Other errors are reported as failures.
  if (nError == ERROR_NOT_SUPPORTED || nError == ERROR_CALL_NOT_IMPLEMENTED ||
      nError == ERROR_INVALID_PARAMETER || nError == ERROR_INVALID_FUNCTION)
    return true;
  return Fail(nError);
}

// Locks the single byte at kLockOffset without waiting. CMappedFile::Open takes the same byte
// shared, so an open view keeps an updater out and an updater keeps views out. The lock belongs to
// this handle, so a second handle in the same process is refused too, and closing the file
// releases it.
bool CFile::TryLockExclusive() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  OVERLAPPED overlapped = {};
  SetOffset(overlapped, win::kLockOffset);
  overlapped.hEvent = m_pState->hTransferDone;
  DWORD nDone;
  if (AwaitRequest(*m_pState,
                   LockFileEx(m_pState->hFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                              0, 1, 0, &overlapped),
                   overlapped, nDone))
    return true;
  const DWORD nError = GetLastError();
  // Another holder is reported in the same code that CMappedFile::Open uses for it.
  return Fail(nError == ERROR_LOCK_VIOLATION ? uint32_t{kErrorSharingViolation} : nError);
}

namespace {

// The volume that holds the file, as the name its device is opened by ("\\?\Volume{...}").
bool VolumeDeviceName(const std::wstring& sPath, std::wstring& sRoot, std::wstring& sDevice) {
  wchar_t szRoot[MAX_PATH + 1];
  if (!GetVolumePathNameW(sPath.c_str(), szRoot, MAX_PATH + 1)) return false;
  // Handed out before the second lookup, which can fail for a network share.
  // QueryPhysicalSectorSize then still has a root to ask the file system about.
  sRoot = szRoot;
  // A volume name has 49 characters with its final backslash, plus the terminator.
  wchar_t szVolume[64];
  if (!GetVolumeNameForVolumeMountPointW(szRoot, szVolume, 64)) return false;
  sDevice = szVolume;
  if (!sDevice.empty() && sDevice.back() == L'\\') sDevice.pop_back();  // the device, not its root
  return true;
}

uint32_t DevicePhysicalSectorSize(const std::wstring& sDevice) {
  // Asks for no access to the data, as the query needs none. The handle is not overlapped, so
  // DeviceIoControl below can do without an OVERLAPPED and returns when finished.
  HANDLE hDevice = CreateFileW(sDevice.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hDevice == INVALID_HANDLE_VALUE) return kSectorSizeUnknown;
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageAccessAlignmentProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment = {};
  DWORD nReturned = 0;
  const BOOL bOk = DeviceIoControl(hDevice, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                   &alignment, sizeof alignment, &nReturned, nullptr);
  CloseHandle(hDevice);
  // A shorter answer might not reach the field that is read here, so it counts as no answer.
  return bOk && nReturned >= sizeof alignment ? alignment.BytesPerPhysicalSector
                                              : kSectorSizeUnknown;
}

}  // namespace

// Asks the device first because only it knows the physical size: a disk with 4096-byte physical
// sectors may show the file system sectors of 512.
uint32_t CFile::QueryPhysicalSectorSize() const {
  if (m_pState == nullptr) {
    SetLastErrorCode(kErrorInvalidHandle);
    return kSectorSizeUnknown;
  }
  std::wstring sRoot;
  std::wstring sDevice;
  if (VolumeDeviceName(m_pState->sPath, sRoot, sDevice)) {
    const uint32_t nSize = DevicePhysicalSectorSize(sDevice);
    if (nSize != kSectorSizeUnknown) return nSize;
  }
  // Volumes whose device answers no storage query (network shares, some drivers): the sector
  // size the file system reports.
  if (sRoot.empty()) return kSectorSizeUnknown;
  DWORD nSectorsPerCluster, nBytesPerSector, nFreeClusters, nClusters;
  if (!GetDiskFreeSpaceW(sRoot.c_str(), &nSectorsPerCluster, &nBytesPerSector, &nFreeClusters,
                         &nClusters)) {
    FailWithSystemError();
    return kSectorSizeUnknown;
  }
  return nBytesPerSector;
}

// Files and directories both count. False can also mean that the path could not be examined, and
// the last error tells which.
bool PathExists(const char* pszPath) {
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;
  return GetFileAttributesW(path.Get()) != INVALID_FILE_ATTRIBUTES ? true : FailWithSystemError();
}

// Schannel checks against the system's store.
const char* CaBundlePath() { return nullptr; }

bool MakeDirectory(const char* pszPath) {
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;
  // Creates the last component only, and fails if the name is already taken.
  return CreateDirectoryW(path.Get(), nullptr) ? true : FailWithSystemError();
}

bool RemoveFile(const char* pszPath) {
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  return DeleteFileW(path.Get()) ? true : FailWithSystemError();
}

// MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of becoming a copy
// and a delete. Write-through makes the call return only once the move has reached the disk.
bool RenameFileNoReplace(const char* pszFrom, const char* pszTo) {
  const CWidePath from(pszFrom);
  const CWidePath to(pszTo);
  if (!from.Ok() || !to.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRename)) return false;
  // Without MOVEFILE_REPLACE_EXISTING an existing name fails with ERROR_ALREADY_EXISTS.
  return MoveFileExW(from.Get(), to.Get(), MOVEFILE_WRITE_THROUGH) ? true : FailWithSystemError();
}

bool ReplaceFile(const char* pszFrom, const char* pszTo) {
  const CWidePath from(pszFrom);
  const CWidePath to(pszTo);
  if (!from.Ok() || !to.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRename)) return false;
  // Write-through returns once the new name is on the disk: the folder's sync of the contract,
  // counted as the POSIX backend counts its own.
  if (!MoveFileExW(from.Get(), to.Get(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return FailWithSystemError();
  return fault::Allows(EFileOperation::kSync);
}

namespace {

// A directory path as a handle of the directory takes it: without a trailing separator, unless
// that names a drive's root.
std::wstring DirectoryHandlePath(const std::wstring& sPath) {
  std::wstring s = sPath;
  if (s.size() > 1 && s.back() == L'\\' && s[s.size() - 2] != L':') s.pop_back();
  return s;
}

}  // namespace

bool ListDirectory(const char* pszDirectory, std::vector<SDirectoryEntry>& arrEntries) {
  const CWidePath path(pszDirectory);
  if (!path.Ok()) return false;
  std::wstring sPattern = path.Text();
  if (sPattern.empty() || sPattern.back() != L'\\') sPattern += L'\\';
  sPattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileExW(sPattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (hFind == INVALID_HANDLE_VALUE) return FailWithSystemError();
  arrEntries.clear();
  do {
    if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
    // Links redirect the name; placeholders that hold the file's own data are files.
    const bool bLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                       IsReparseTagNameSurrogate(data.dwReserved0);
    const EEntryKind eKind = bLink ? EEntryKind::kOther
                             : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                 ? EEntryKind::kDirectory
                                 : EEntryKind::kFile;
    std::string sName;
    if (win::WideToUtf8(data.cFileName, wcslen(data.cFileName), sName))
      arrEntries.push_back({std::move(sName), eKind});
  } while (FindNextFileW(hFind, &data));
  const DWORD nError = GetLastError();
  FindClose(hFind);
  return nError == ERROR_NO_MORE_FILES ? true : Fail(nError);
}

bool RemoveEmptyDirectory(const char* pszPath) {
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  return RemoveDirectoryW(path.Get()) ? true : FailWithSystemError();
}

bool SyncDirectory(const char* pszDirectory) {
  const CWidePath path(pszDirectory);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kSync)) return false;
  // Only a handle with write access may be flushed; a directory opens only with backup
  // semantics.
  HANDLE hDirectory = CreateFileW(DirectoryHandlePath(path.Text()).c_str(),
                                  GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hDirectory == INVALID_HANDLE_VALUE) return FailWithSystemError();
  const BOOL bFlushed = FlushFileBuffers(hDirectory);
  const DWORD nError = GetLastError();
  CloseHandle(hDirectory);
  // A file system that cannot flush a directory: the renames were written through.
  return bFlushed || nError == ERROR_INVALID_FUNCTION ? true : Fail(nError);
}

namespace {

// One call without opening the file gives the attributes, size and write time that the three
// queries below pick from. For a link they are those of the link itself.
bool QueryPathAttributes(const char* pszPath, WIN32_FILE_ATTRIBUTE_DATA& data) {
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;
  return GetFileAttributesExW(path.Get(), GetFileExInfoStandard, &data) ? true
                                                                        : FailWithSystemError();
}

// FILETIME counts 100 ns from 1601-01-01.
constexpr int64_t kTicksPerSecond = 10000000;
// 369 years with 89 leap days are 134774 days, times 86400 seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600;

}  // namespace

bool QueryIsLink(const char* pszPath, bool& bLink) {
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;
  // The directory entry carries the reparse tag; opening the entry would follow the link.
  WIN32_FIND_DATAW data;
  HANDLE hFind = FindFirstFileW(path.Get(), &data);
  if (hFind == INVALID_HANDLE_VALUE) return FailWithSystemError();
  FindClose(hFind);
  // The tag field means something only when the reparse attribute is set, hence the order.
  // Symbolic links and junctions stand for another name and count as links; reparse points used
  // for other purposes do not.
  bLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
          IsReparseTagNameSurrogate(data.dwReserved0);
  return true;
}

bool QueryFileSize(const char* pszPath, uint64_t& nSize) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!QueryPathAttributes(pszPath, data)) return false;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
  // give 4294967301.
  nSize = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool QueryFileAttributes(const char* pszPath, SFileAttributes& attributes) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!QueryPathAttributes(pszPath, data)) return false;
  attributes.bDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes.bReadOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Taken from the attribute and not from the name, so a dot-name made visible elsewhere reads as
  // not hidden.
  attributes.bHidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
  return true;
}

bool QueryModificationTime(const char* pszPath, int64_t& nUnixSeconds) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!QueryPathAttributes(pszPath, data)) return false;
  const int64_t nTicks = static_cast<int64_t>(
      (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  // Floor division: a time before 1970 keeps the second it lies in.
  int64_t nSeconds = nTicks / kTicksPerSecond;
  // Division rounds toward zero, so a negative count with a remainder goes one lower: -15000000
  // ticks give -1, then -2. Counts from 1601 on need no step: half a second before 1970 gives
  // 11644473599, and so -1 below.
  if (nTicks % kTicksPerSecond < 0) --nSeconds;
  nUnixSeconds = nSeconds - kSecondsFrom1601To1970;
  return true;
}

bool SetModificationTime(const char* pszPath, int64_t nUnixSeconds) {
  const CWidePath path(pszPath);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kSetTime)) return false;
  // A time before 1601 would make the sum below negative, and the unsigned cast would turn it into
  // a date far in the future.
  if (nUnixSeconds < -kSecondsFrom1601To1970) return Fail(kErrorInvalidParameter);
  // Unix time 0 becomes 116444736000000000 ticks.
  const uint64_t nTicks =
      static_cast<uint64_t>(nUnixSeconds + kSecondsFrom1601To1970) * kTicksPerSecond;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(nTicks);
  time.dwHighDateTime = static_cast<DWORD>(nTicks >> 32);
  // The right to write attributes is all that is asked for, so a read-only file can be stamped
  // too, and backup semantics lets directories be opened.
  HANDLE hFile = CreateFileW(path.Get(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return FailWithSystemError();
  // The null pointers leave the creation and access times as they are.
  const BOOL bSet = SetFileTime(hFile, nullptr, nullptr, &time);
  // Saved before CloseHandle can change it.
  const DWORD nError = GetLastError();
  CloseHandle(hFile);
  return bSet ? true : Fail(nError);
}

}  // namespace platform
}  // namespace zyr
