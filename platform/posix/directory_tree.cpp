// Files below a directory, reached from its descriptor one component at a time without
// following links: the directory may be writable by users who could plant them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/relative_name.h"
#include "platform/posix/internal.h"

namespace zyr {
namespace platform {

using posix::CDescriptor;
using posix::Fail;
using posix::FailWithErrno;

struct CDirectoryTree::SState {
  CDescriptor root;
  // The folder walked to last, as the caller spelled it (with its last separator).
  std::string sFolder;
  CDescriptor folder;
};

namespace {

constexpr mode_t kNewDirectoryMode = 0777;  // narrowed by the umask
// Someone racing a walk (a link planted again after its removal) gets this many tries.
constexpr int kMaxAttempts = 4;

int OpenDirectoryAt(int nParent, const char* pszName) {
  int nFd;
  do {
    nFd = openat(nParent, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (nFd < 0 && errno == EINTR);
  return nFd;
}

bool IsLinkAt(int nParent, const char* pszName) {
  struct stat st;
  return fstatat(nParent, pszName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Removes the link pszName of nParent itself; what it points to is never touched.
bool RemoveLinkAt(int nParent, const char* pszName) {
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  return unlinkat(nParent, pszName, 0) == 0 || errno == ENOENT ? true : FailWithErrno();
}

// The folder pszName of nParent, made (or a link there replaced) when bCreate.
bool OpenComponent(int nParent, const char* pszName, bool bCreate, CDescriptor& next) {
  for (int nAttempt = 0; nAttempt < kMaxAttempts; ++nAttempt) {
    next.Reset(OpenDirectoryAt(nParent, pszName));
    if (next.Ok()) return true;
    const int nError = errno;
    if (nError == ENOENT) {
      if (!bCreate) return Fail(kErrorPathNotFound);
      if (mkdirat(nParent, pszName, kNewDirectoryMode) != 0 && errno != EEXIST)
        return FailWithErrno(true);
      continue;
    }
    // O_NOFOLLOW meets a link as ELOOP, O_DIRECTORY as ENOTDIR; a file in the way is the latter.
    if (nError != ELOOP && nError != ENOTDIR) return Fail(TranslateNativeError(nError, bCreate));
    if (!bCreate || !IsLinkAt(nParent, pszName)) return Fail(kErrorPathNotFound);
    if (!RemoveLinkAt(nParent, pszName)) return false;
  }
  return Fail(kErrorPathNotFound);
}

}  // namespace

void CDirectoryTree::Close() {
  delete m_pState;
  m_pState = nullptr;
}

bool CDirectoryTree::Open(const char* pszDirectory) {
  Close();
  const posix::CSystemPath path(pszDirectory);
  if (!path.Ok()) return false;
  CDescriptor root(open(path.Get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.Ok()) return FailWithErrno();
  m_pState = new SState;
  m_pState->root = std::move(root);
  return true;
}

namespace {

// The descriptor of pszName's folder and the start of its last component. The last folder
// walked to is reused as long as names stay in it.
bool WalkToFolder(CDirectoryTree::SState& state, const char* pszName, bool bCreate,
                  int& nFolder, const char*& pszLeaf) {
  const size_t nFolderLength = FolderLength(pszName);
  pszLeaf = pszName + nFolderLength;
  if (nFolderLength == 0) {
    nFolder = state.root.Get();
    return true;
  }
  if (state.folder.Ok() && state.sFolder.size() == nFolderLength &&
      memcmp(state.sFolder.data(), pszName, nFolderLength) == 0) {
    nFolder = state.folder.Get();
    return true;
  }
  state.folder.Reset();
  state.sFolder.clear();
  CDescriptor current;
  int nCurrent = state.root.Get();
  std::string sComponent;
  for (size_t nStart = 0; nStart < nFolderLength;) {
    size_t nEnd = nStart;
    while (!IsNameSeparator(pszName[nEnd])) ++nEnd;
    if (nEnd > nStart) {
      sComponent.assign(pszName + nStart, nEnd - nStart);
      // Nothing is reached above the directory, whatever a caller let through.
      if (sComponent == "..") return Fail(kErrorBadPathname);
      CDescriptor next;
      if (!OpenComponent(nCurrent, sComponent.c_str(), bCreate, next)) return false;
      current = std::move(next);
      nCurrent = current.Get();
    }
    nStart = nEnd + 1;
  }
  if (!current.Ok()) {  // only separators: the directory itself
    nFolder = state.root.Get();
    return true;
  }
  state.folder = std::move(current);
  state.sFolder.assign(pszName, nFolderLength);
  nFolder = state.folder.Get();
  return true;
}

}  // namespace

bool CDirectoryTree::MakeParentDirectories(const char* pszName) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  int nFolder;
  const char* pszLeaf;
  return WalkToFolder(*m_pState, pszName, true, nFolder, pszLeaf);
}

bool CDirectoryTree::OpenFile(const char* pszName, EFileAccess eAccess,
                              EFileDisposition eDisposition, uint32_t nFlags, CFile& file) {
  file.Close();
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  int nFolder;
  const char* pszLeaf;
  if (!WalkToFolder(*m_pState, pszName, false, nFolder, pszLeaf)) return false;
  for (int nAttempt = 0; nAttempt < kMaxAttempts; ++nAttempt) {
    file.m_pState =
        posix::OpenFileState(nFolder, pszLeaf, eAccess, eDisposition, nFlags, O_NOFOLLOW);
    if (file.m_pState != nullptr) return true;
    const uint32_t nError = LastErrorCode();
    if (!IsLinkAt(nFolder, pszLeaf)) return Fail(nError);
    if (eDisposition == EFileDisposition::kOpenExisting) return Fail(kErrorFileNotFound);
    if (!RemoveLinkAt(nFolder, pszLeaf)) return false;
  }
  return Fail(kErrorAccessDenied);
}

bool CDirectoryTree::ReplaceFile(const char* pszFrom, const char* pszTo) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!InOneFolder(pszFrom, pszTo)) return Fail(kErrorNotSameDevice);
  int nFolder;
  const char* pszLeaf;
  if (!WalkToFolder(*m_pState, pszTo, false, nFolder, pszLeaf)) return false;
  if (!fault::Allows(EFileOperation::kRename)) return false;
  // renameat replaces a link named pszTo itself.
  if (renameat(nFolder, pszFrom + (pszLeaf - pszTo), nFolder, pszLeaf) != 0) return FailWithErrno();
  return posix::SyncDirectoryDescriptor(nFolder);
}

bool CDirectoryTree::RemoveFile(const char* pszName) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  int nFolder;
  const char* pszLeaf;
  if (!WalkToFolder(*m_pState, pszName, false, nFolder, pszLeaf)) return false;
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  return unlinkat(nFolder, pszLeaf, 0) == 0 ? true : FailWithErrno();
}

bool CDirectoryTree::RemoveEmptyDirectory(const char* pszName) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  const std::string sName = WithoutTrailingSeparators(pszName);
  if (sName.empty()) return Fail(kErrorBadPathname);
  int nFolder;
  const char* pszLeaf;
  // The walk keeps the parent, never the folder removed.
  if (!WalkToFolder(*m_pState, sName.c_str(), false, nFolder, pszLeaf)) return false;
  if (IsLinkAt(nFolder, pszLeaf)) return Fail(kErrorPathNotFound);
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  return unlinkat(nFolder, pszLeaf, AT_REMOVEDIR) == 0 ? true : FailWithErrno();
}

namespace {

// The entry at pszName itself, with its folder's descriptor and its last component.
bool StatEntry(CDirectoryTree::SState* pState, const char* pszName, int& nFolder,
               const char*& pszLeaf, struct stat& st) {
  if (pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!WalkToFolder(*pState, pszName, false, nFolder, pszLeaf)) return false;
  return fstatat(nFolder, pszLeaf, &st, AT_SYMLINK_NOFOLLOW) == 0 ? true : FailWithErrno();
}

}  // namespace

bool CDirectoryTree::SetModificationTime(const char* pszName, int64_t nUnixSeconds) {
  int nFolder;
  const char* pszLeaf;
  struct stat st;
  if (!StatEntry(m_pState, pszName, nFolder, pszLeaf, st)) return false;
  if (S_ISLNK(st.st_mode)) return Fail(kErrorFileNotFound);
  if (!fault::Allows(EFileOperation::kSetTime)) return false;
  // The access time is given as it stands rather than left out: FUSE volumes (FAT and exFAT
  // drivers of user space) drop a request that leaves one of the two out, and report success.
  const timespec times[2] = {st.st_atim, {static_cast<time_t>(nUnixSeconds), 0}};
  // Should a link appear after the look, it is the link that is re-dated.
  return utimensat(nFolder, pszLeaf, times, AT_SYMLINK_NOFOLLOW) == 0 ? true : FailWithErrno();
}

bool CDirectoryTree::QueryEntry(const char* pszName, SEntry& entry) {
  int nFolder;
  const char* pszLeaf;
  struct stat st;
  if (!StatEntry(m_pState, pszName, nFolder, pszLeaf, st)) return false;
  entry.bDirectory = S_ISDIR(st.st_mode);
  entry.bLink = S_ISLNK(st.st_mode);
  entry.nSize = static_cast<uint64_t>(st.st_size);
  entry.nModified = static_cast<int64_t>(st.st_mtim.tv_sec);
  return true;
}

bool CDirectoryTree::ListFiles(const char* pszFolder, std::vector<std::string>& arrNames) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  std::string sFolder = pszFolder;
  if (!sFolder.empty() && !IsNameSeparator(sFolder.back())) sFolder += '/';
  int nFolder;
  const char* pszLeaf;
  if (!WalkToFolder(*m_pState, sFolder.c_str(), false, nFolder, pszLeaf)) return false;
  // A descriptor of its own: the listing moves its offset and closes it.
  const int nListed = openat(nFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nListed < 0) return FailWithErrno();
  return posix::ListRegularFiles(nListed, arrNames);
}

bool QueryLinkTrust(const char* pszPath, const char* pszOwnerOf, ELinkTrust& eTrust) {
  const posix::CSystemPath path(pszPath);
  const posix::CSystemPath ownerOf(pszOwnerOf);
  if (!path.Ok() || !ownerOf.Ok()) return false;
  struct stat link;
  if (lstat(path.Get(), &link) != 0) {
    if (errno != ENOENT) return FailWithErrno();
    eTrust = ELinkTrust::kNotALink;
    return true;
  }
  if (!S_ISLNK(link.st_mode)) {
    eTrust = ELinkTrust::kNotALink;
    return true;
  }
  struct stat directory;
  const bool bOwnerKnown = stat(ownerOf.Get(), &directory) == 0;
  const bool bTrusted = link.st_uid == 0 || link.st_uid == geteuid() ||
                        (bOwnerKnown && link.st_uid == directory.st_uid);
  if (!bTrusted) {
    eTrust = ELinkTrust::kForeign;
    return true;
  }
  struct stat target;
  if (stat(path.Get(), &target) == 0) {
    eTrust = ELinkTrust::kTrusted;
    return true;
  }
  if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return FailWithErrno();
  eTrust = ELinkTrust::kDangling;
  return true;
}

}  // namespace platform
}  // namespace zyr
