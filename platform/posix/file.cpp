// File handles and path-based file services.

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/posix/internal.h"

namespace zyr {
namespace platform {
namespace posix {

CSystemPath::CSystemPath(const char* pszPath) {
  const size_t nLength = strlen(pszPath);
  if (nLength >= sizeof m_szPath) {
    m_szPath[0] = '\0';
    SetLastErrorCode(kErrorFilenameExcedRange);
    return;
  }
  for (size_t i = 0; i <= nLength; ++i) m_szPath[i] = pszPath[i] == '\\' ? '/' : pszPath[i];
  m_bOk = true;
}

bool Fail(uint32_t nError) {
  SetLastErrorCode(nError);
  return false;
}

bool FailWithErrno(bool bCreatingName) { return Fail(TranslateNativeError(errno, bCreatingName)); }

namespace {

constexpr int kIoPriorityWhoProcess = 1;  // with id 0: the calling thread

thread_local bool t_bThreadIoPriorityLow = false;
thread_local int t_nThreadIoPriorityBefore = 0;

// One system call moves at most this much (the kernel's own cap for read and write).
constexpr uint64_t kMaxTransferPerCall = 0x7ffff000;

}  // namespace

void UseThreadIoPriority(bool bLow) {
  if (bLow == t_bThreadIoPriorityLow) return;
  if (bLow) {
    const long nBefore = syscall(SYS_ioprio_get, kIoPriorityWhoProcess, 0);
    if (nBefore < 0) return;  // a hint: without it the I/O still runs
    if (syscall(SYS_ioprio_set, kIoPriorityWhoProcess, 0, int{kIdleIoPriority}) != 0) return;
    t_nThreadIoPriorityBefore = static_cast<int>(nBefore);
  } else {
    syscall(SYS_ioprio_set, kIoPriorityWhoProcess, 0, t_nThreadIoPriorityBefore);
  }
  t_bThreadIoPriorityLow = bLow;
}

uint32_t WriteFully(int nFd, const char*& pData, uint64_t& nRemaining, uint64_t& nOffset) {
  while (nRemaining > 0) {
    const size_t nChunk =
        static_cast<size_t>(nRemaining < kMaxTransferPerCall ? nRemaining : kMaxTransferPerCall);
    const ssize_t nWritten = pwrite(nFd, pData, nChunk, static_cast<off_t>(nOffset));
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return TranslateNativeError(errno);
    }
    if (nWritten == 0) return kErrorWriteFault;
    pData += nWritten;
    nRemaining -= static_cast<uint64_t>(nWritten);
    nOffset += static_cast<uint64_t>(nWritten);
  }
  return kErrorSuccess;
}

uint32_t SyncDataRetrying(int nFd) {
  int nResult;
  do {
    nResult = fdatasync(nFd);
  } while (nResult != 0 && errno == EINTR);
  return nResult == 0 ? kErrorSuccess : TranslateNativeError(errno);
}

}  // namespace posix

using posix::CSystemPath;
using posix::Fail;
using posix::FailWithErrno;

namespace posix {

CFile::SState* OpenFileState(int nDirectory, const char* pszPath, EFileAccess eAccess,
                             EFileDisposition eDisposition, uint32_t nFlags, int nExtraFlags) {
  int nOpenFlags = O_CLOEXEC | nExtraFlags;
  switch (eAccess) {
    case EFileAccess::kReadWrite:
      nOpenFlags |= O_RDWR;
      break;
    case EFileAccess::kRead:
      nOpenFlags |= O_RDONLY;
      break;
    case EFileAccess::kAttributes:
      // A path handle cannot create, and there is no data to bypass the cache for.
      if (eDisposition != EFileDisposition::kOpenExisting) {
        Fail(kErrorInvalidParameter);
        return nullptr;
      }
      nOpenFlags |= O_PATH;
      nFlags &= ~uint32_t{kFileUnbuffered};
      break;
  }
  if (eDisposition == EFileDisposition::kOpenAlways) nOpenFlags |= O_CREAT;
  if (eDisposition == EFileDisposition::kCreateAlways) nOpenFlags |= O_CREAT | O_TRUNC;
  if (eDisposition == EFileDisposition::kCreateNew) nOpenFlags |= O_CREAT | O_EXCL;
  const bool bCreating = (nOpenFlags & O_CREAT) != 0;
  constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as for any new file

  auto openRetrying = [&](int nFlagsNow) {
    int nFd;
    do {
      nFd = openat(nDirectory, pszPath, nFlagsNow, kNewFileMode);
    } while (nFd < 0 && errno == EINTR);
    return nFd;
  };

  bool bUnbuffered = (nFlags & kFileUnbuffered) != 0;
  int nFd = openRetrying(nOpenFlags | (bUnbuffered ? O_DIRECT : 0));
  if (nFd < 0 && bUnbuffered && errno == EINVAL) {
    // The file system does not do direct I/O (ramfs, some FUSE mounts): use its cache.
    bUnbuffered = false;
    nFd = openRetrying(nOpenFlags);
  }
  if (nFd < 0) {
    FailWithErrno(bCreating);
    return nullptr;
  }
  auto* pState = new CFile::SState;
  pState->nFd = nFd;
  pState->bUnbuffered = bUnbuffered;
  return pState;
}

}  // namespace posix

bool CFile::Open(const char* pszPath, EFileAccess eAccess, EFileDisposition eDisposition,
                 uint32_t nFlags) {
  Close();
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  m_pState = posix::OpenFileState(AT_FDCWD, path.Get(), eAccess, eDisposition, nFlags, 0);
  return m_pState != nullptr;
}

bool CFile::IsUnbuffered() const { return m_pState != nullptr && m_pState->bUnbuffered; }

bool CFile::Close() {
  if (m_pState == nullptr) return true;
  while (m_pState->nWritesMovingBytes.load(std::memory_order_acquire) != 0) {
    // The ring of this very thread only moves on when someone harvests it.
    posix::HarvestThisThreadWrites();
    SleepMilliseconds(1);
  }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  const int nResult = close(m_pState->nFd);
  const int nError = errno;
  delete m_pState;
  m_pState = nullptr;
  if (nResult != 0 && nError != EINTR) return Fail(TranslateNativeError(nError));
  return true;
}

bool CFile::ReadAt(void* pBuffer, uint64_t nBytes, uint64_t nOffset) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  posix::UseThreadIoPriority(m_pState->bLowPriority);
  char* pData = static_cast<char*>(pBuffer);
  while (nBytes > 0) {
    const size_t nChunk = static_cast<size_t>(
        nBytes < posix::kMaxTransferPerCall ? nBytes : posix::kMaxTransferPerCall);
    const ssize_t nRead = pread(m_pState->nFd, pData, nChunk, static_cast<off_t>(nOffset));
    if (nRead < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    if (nRead == 0) return Fail(kErrorHandleEof);
    pData += nRead;
    nBytes -= static_cast<uint64_t>(nRead);
    nOffset += static_cast<uint64_t>(nRead);
  }
  return true;
}

bool CFile::WriteAt(const void* pBuffer, uint64_t nBytes, uint64_t nOffset) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!fault::Allows(EFileOperation::kWrite, nOffset, nBytes)) return false;
  if (fault::Journaling()) fault::JournalWrite(m_pState->nFd, nOffset, pBuffer, nBytes);
  posix::UseThreadIoPriority(m_pState->bLowPriority);
  const char* pData = static_cast<const char*>(pBuffer);
  const uint32_t nError = posix::WriteFully(m_pState->nFd, pData, nBytes, nOffset);
  return nError == kErrorSuccess ? true : Fail(nError);
}

bool CFile::QuerySize(uint64_t& nSize) const {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  struct stat st;
  if (fstat(m_pState->nFd, &st) != 0) return FailWithErrno();
  nSize = static_cast<uint64_t>(st.st_size);
  return true;
}

bool CFile::SyncData() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!fault::Allows(EFileOperation::kSync)) return false;
  const uint64_t nSyncClock = fault::Journaling() ? fault::JournalSyncStarts() : 0;
  const uint32_t nError = posix::SyncDataRetrying(m_pState->nFd);
  if (nError != kErrorSuccess) return Fail(nError);
  if (fault::Journaling()) fault::JournalSynced(m_pState->nFd, nSyncClock);
  return true;
}

namespace {

bool TruncateRetrying(int nFd, uint64_t nLength) {
  int nResult;
  do {
    nResult = ftruncate(nFd, static_cast<off_t>(nLength));
  } while (nResult != 0 && errno == EINTR);
  return nResult == 0;
}

}  // namespace

bool CFile::SetLength(uint64_t nLength) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!fault::Allows(EFileOperation::kSetLength, nLength)) return false;
  if (fault::Journaling()) fault::JournalSetLength(m_pState->nFd, nLength);
  if (TruncateRetrying(m_pState->nFd, nLength)) return true;
  const int nError = errno;
  uint64_t nSize;
  if (nError != EPERM || m_pState->bUnbuffered || !QuerySize(nSize) || nLength <= nSize)
    return Fail(TranslateNativeError(nError));
  // FAT through FUSE lengthens a file only by writing. Writing its last byte makes it allocate
  // and zero everything before, as truncation does on FAT elsewhere.
  const char cZero = 0;
  const char* pData = &cZero;
  uint64_t nRemaining = 1;
  uint64_t nOffset = nLength - 1;
  const uint32_t nWriteError = posix::WriteFully(m_pState->nFd, pData, nRemaining, nOffset);
  if (nWriteError == kErrorSuccess) return true;
  TruncateRetrying(m_pState->nFd, nSize);  // what a failed write may have added goes again
  return Fail(nWriteError);
}

namespace {

bool AllocateRetrying(int nFd, int nMode, uint64_t nOffset, uint64_t nLength) {
  int nResult;
  do {
    nResult = fallocate(nFd, nMode, static_cast<off_t>(nOffset), static_cast<off_t>(nLength));
  } while (nResult != 0 && errno == EINTR);
  return nResult == 0;
}

}  // namespace

bool CFile::ZeroRange(uint64_t nOffset, uint64_t nLength) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (nLength == 0) return true;
  if (!fault::Allows(EFileOperation::kZeroRange, nOffset, nLength)) return false;
  if (fault::Journaling()) fault::JournalWrite(m_pState->nFd, nOffset, nullptr, nLength);
  // A hole reads as zeros and gives the space back; zeroing in place is the next best thing.
  if (AllocateRetrying(m_pState->nFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, nOffset, nLength))
    return true;
  if (errno != EOPNOTSUPP) return FailWithErrno();
  if (AllocateRetrying(m_pState->nFd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, nOffset, nLength))
    return true;
  return FailWithErrno();  // EOPNOTSUPP becomes kErrorInvalidFunction
}

bool CFile::SupportsSparseFiles() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  // Ask the file system to punch one sector beyond the end: a no-op where holes exist, refused
  // where they do not. Nothing inside the file is touched, provided nobody extends it meanwhile.
  uint64_t nSize;
  if (!QuerySize(nSize)) return false;
  constexpr uint64_t kProbeLength = 4096;
  const uint64_t nProbeOffset = (nSize + kProbeLength - 1) & ~(kProbeLength - 1);
  if (AllocateRetrying(m_pState->nFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, nProbeOffset,
                       kProbeLength))
    return true;
  return FailWithErrno();
}

bool CFile::SetLowIoPriority() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  // Linux keeps I/O priority per thread and per ring request, not per descriptor: the handle
  // remembers it and every transfer through it applies it.
  m_pState->bLowPriority = true;
  return true;
}

bool CFile::TryLockExclusive() {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  int nResult;
  do {
    nResult = flock(m_pState->nFd, LOCK_EX | LOCK_NB);
  } while (nResult != 0 && errno == EINTR);
  return nResult == 0 ? true : FailWithErrno();
}

namespace {

// Reads an unsigned decimal number from a small sysfs file; 0 when there is none.
uint32_t ReadSysfsNumber(const char* pszPath) {
  int nFd;
  do {
    nFd = open(pszPath, O_RDONLY | O_CLOEXEC);
  } while (nFd < 0 && errno == EINTR);
  if (nFd < 0) return 0;
  char szText[32] = {};
  ssize_t nRead;
  do {
    nRead = read(nFd, szText, sizeof szText - 1);
  } while (nRead < 0 && errno == EINTR);
  close(nFd);
  if (nRead <= 0) return 0;
  char* pEnd = nullptr;
  const unsigned long nValue = strtoul(szText, &pEnd, 10);
  if (pEnd == szText || nValue > 0xFFFFFFFFul) return 0;
  return static_cast<uint32_t>(nValue);
}

}  // namespace

uint32_t CFile::QueryPhysicalSectorSize() const {
  if (m_pState == nullptr) {
    SetLastErrorCode(kErrorInvalidHandle);
    return kSectorSizeUnknown;
  }
  struct stat st;
  if (fstat(m_pState->nFd, &st) != 0) {
    FailWithErrno();
    return kSectorSizeUnknown;
  }
  // Major 0 is the anonymous devices of tmpfs, overlay and friends: no block device below.
  if (major(st.st_dev) == 0) return kSectorSizeUnknown;

  char szDevice[64];
  snprintf(szDevice, sizeof szDevice, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
  char szPath[128];
  snprintf(szPath, sizeof szPath, "%s/partition", szDevice);
  // A partition has no queue of its own; ".." after the device link is the whole disk.
  const bool bPartition = access(szPath, F_OK) == 0;
  snprintf(szPath, sizeof szPath, "%s/%squeue/physical_block_size", szDevice,
           bPartition ? "../" : "");
  return ReadSysfsNumber(szPath);
}

bool QueryFreeSpace(const char* pszPath, uint64_t& nBytesFree) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  struct statvfs st;
  int nResult;
  do {
    nResult = statvfs(path.Get(), &st);
  } while (nResult != 0 && errno == EINTR);
  if (nResult != 0) return FailWithErrno();
  nBytesFree = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

bool PathExists(const char* pszPath) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  return access(path.Get(), F_OK) == 0 ? true : FailWithErrno();
}

const char* CaBundlePath() {
  // A TLS library linked into the module knows no distribution's layout.
  static const char* const s_pszBundle = [] {
    static const char* const kCandidates[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL and its rebuilds
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // later RHEL layouts
        "/etc/ssl/cert.pem",                                  // Alpine, Void
    };
    for (const char* pszCandidate : kCandidates) {
      if (access(pszCandidate, R_OK) == 0) return pszCandidate;
    }
    return static_cast<const char*>(nullptr);
  }();
  return s_pszBundle;
}

bool FullPath(const char* pszPath, char* pszFullPath, size_t nBufferSize) {
  if (pszPath[0] == '\0') return Fail(kErrorInvalidParameter);
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  std::string sInput;
  if (!isSeparator(pszPath[0])) {
    char szCurrent[PATH_MAX];
    if (getcwd(szCurrent, sizeof szCurrent) == nullptr) return FailWithErrno();
    sInput = szCurrent;
    sInput += '/';
  }
  sInput += pszPath;

  // Components are resolved in place: sFull only ever shrinks back to an earlier separator.
  std::string sFull;
  sFull.reserve(sInput.size());
  size_t nStart = 0;
  while (nStart < sInput.size()) {
    size_t nEnd = nStart;
    while (nEnd < sInput.size() && !isSeparator(sInput[nEnd])) ++nEnd;
    const size_t nLength = nEnd - nStart;
    if (nLength == 2 && sInput[nStart] == '.' && sInput[nStart + 1] == '.') {
      const size_t nLastSeparator = sFull.rfind('/');
      sFull.resize(nLastSeparator == std::string::npos ? 0 : nLastSeparator);
    } else if (nLength != 0 && !(nLength == 1 && sInput[nStart] == '.')) {
      sFull += '/';
      sFull.append(sInput, nStart, nLength);
    }
    nStart = nEnd + 1;
  }
  if (sFull.empty() || isSeparator(sInput.back())) sFull += '/';
  if (sFull.size() + 1 > nBufferSize) return Fail(kErrorFilenameExcedRange);
  memcpy(pszFullPath, sFull.c_str(), sFull.size() + 1);
  return true;
}

bool MakeDirectory(const char* pszPath) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  constexpr mode_t kNewDirectoryMode = 0777;  // narrowed by the umask
  return mkdir(path.Get(), kNewDirectoryMode) == 0 ? true : FailWithErrno(true);
}

bool RemoveFile(const char* pszPath) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  return unlink(path.Get()) == 0 ? true : FailWithErrno();
}

bool RenameFileNoReplace(const char* pszFrom, const char* pszTo) {
  const CSystemPath from(pszFrom);
  const CSystemPath to(pszTo);
  if (!from.Ok() || !to.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRename)) return false;
  // A missing name is taken for the file's: the more common of the two ENOENT can mean.
  if (renameat2(AT_FDCWD, from.Get(), AT_FDCWD, to.Get(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return FailWithErrno();
  // File systems without the no-replace flag (FAT through FUSE): a hard link fails on an existing
  // name as the flag would, and where links are refused too, the name is tested first.
  if (link(from.Get(), to.Get()) == 0) return unlink(from.Get()) == 0 ? true : FailWithErrno();
  if (errno == EEXIST) return FailWithErrno();
  if (access(to.Get(), F_OK) == 0) return Fail(kErrorAlreadyExists);
  return rename(from.Get(), to.Get()) == 0 ? true : FailWithErrno();
}

bool ListDirectory(const char* pszDirectory, std::vector<SDirectoryEntry>& arrEntries) {
  const CSystemPath path(pszDirectory);
  if (!path.Ok()) return false;
  const int nFd = open(path.Get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) return FailWithErrno();
  return posix::ListEntries(nFd, arrEntries);
}

namespace posix {

bool ListEntries(int nDirectory, std::vector<SDirectoryEntry>& arrEntries) {
  DIR* pDirectory = fdopendir(nDirectory);
  if (pDirectory == nullptr) {
    const int nError = errno;
    close(nDirectory);
    return Fail(TranslateNativeError(nError));
  }
  arrEntries.clear();
  errno = 0;
  while (const dirent* pEntry = readdir(pDirectory)) {
    const char* pszName = pEntry->d_name;
    if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) {
      errno = 0;
      continue;
    }
    unsigned char nType = pEntry->d_type;
    if (nType == DT_UNKNOWN) {
      // File systems that do not say in the listing: the entry itself, never what it points to.
      struct stat st;
      if (fstatat(dirfd(pDirectory), pszName, &st, AT_SYMLINK_NOFOLLOW) == 0)
        nType = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    const EEntryKind eKind = nType == DT_REG   ? EEntryKind::kFile
                             : nType == DT_DIR ? EEntryKind::kDirectory
                                               : EEntryKind::kOther;
    arrEntries.push_back({pszName, eKind});
    errno = 0;
  }
  const int nReadError = errno;
  closedir(pDirectory);
  return nReadError == 0 ? true : Fail(TranslateNativeError(nReadError));
}

bool ListRegularFiles(int nDirectory, std::vector<std::string>& arrNames) {
  std::vector<SDirectoryEntry> arrEntries;
  if (!ListEntries(nDirectory, arrEntries)) return false;
  KeepFilesOnly(arrEntries, arrNames);
  return true;
}

bool SyncDirectoryDescriptor(int nDirectory) {
  if (!fault::Allows(EFileOperation::kSync)) return false;
  int nResult;
  do {
    nResult = fsync(nDirectory);
  } while (nResult != 0 && errno == EINTR);
  // File systems that cannot sync a directory (FAT through FUSE, say) keep no order to wait for.
  if (nResult != 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
    return FailWithErrno();
  return true;
}

}  // namespace posix

bool RemoveEmptyDirectory(const char* pszPath) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  return rmdir(path.Get()) == 0 ? true : FailWithErrno();
}

bool SyncDirectory(const char* pszDirectory) {
  const CSystemPath path(pszDirectory);
  if (!path.Ok()) return false;
  const posix::CDescriptor directory(open(path.Get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.Ok()) return FailWithErrno();
  return posix::SyncDirectoryDescriptor(directory.Get());
}

namespace {

bool StatPath(const char* pszPath, struct stat& st) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  return stat(path.Get(), &st) == 0 ? true : FailWithErrno();
}

}  // namespace

bool QueryIsLink(const char* pszPath, bool& bLink) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  struct stat st;
  if (lstat(path.Get(), &st) != 0) return FailWithErrno();
  bLink = S_ISLNK(st.st_mode);
  return true;
}

bool QueryFileSize(const char* pszPath, uint64_t& nSize) {
  struct stat st;
  if (!StatPath(pszPath, st)) return false;
  nSize = static_cast<uint64_t>(st.st_size);
  return true;
}

bool QueryFileAttributes(const char* pszPath, SFileAttributes& attributes) {
  struct stat st;
  if (!StatPath(pszPath, st)) return false;
  attributes.bDirectory = S_ISDIR(st.st_mode);
  attributes.bReadOnly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  const char* pszName = pszPath;
  for (const char* p = pszPath; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') pszName = p + 1;
  attributes.bHidden = pszName[0] == '.';
  return true;
}

bool QueryModificationTime(const char* pszPath, int64_t& nUnixSeconds) {
  struct stat st;
  if (!StatPath(pszPath, st)) return false;
  nUnixSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  return true;
}

bool ReplaceFile(const char* pszFrom, const char* pszTo) {
  const CSystemPath from(pszFrom);
  const CSystemPath to(pszTo);
  if (!from.Ok() || !to.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRename)) return false;
  if (rename(from.Get(), to.Get()) != 0) return FailWithErrno();
  // The new name lives in the folder's own data: only its sync keeps it across a power cut.
  const char* pszSlash = strrchr(to.Get(), '/');
  const std::string sFolder =
      pszSlash == nullptr ? "." : pszSlash == to.Get() ? "/" : std::string(to.Get(), pszSlash);
  return SyncDirectory(sFolder.c_str());
}

bool SetModificationTime(const char* pszPath, int64_t nUnixSeconds) {
  const CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kSetTime)) return false;
  // The access time is given as it stands rather than left out: FUSE volumes (FAT and exFAT
  // drivers of user space) drop a request that leaves one of the two out, and report success.
  struct stat st;
  if (stat(path.Get(), &st) != 0) return FailWithErrno();
  const timespec times[2] = {st.st_atim, {static_cast<time_t>(nUnixSeconds), 0}};
  return utimensat(AT_FDCWD, path.Get(), times, 0) == 0 ? true : FailWithErrno();
}

}  // namespace platform
}  // namespace zyr
