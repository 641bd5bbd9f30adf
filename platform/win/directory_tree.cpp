// Files below a directory, never through a reparse point that redirects a name: every folder on
// the way, and the file itself before it is opened, is opened as an entry (the reparse point
// itself, not what it names) and held without delete sharing, so that no one can rename or
// replace it while the name is used by path.

#include <aclapi.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/relative_name.h"
#include "platform/win/internal.h"

namespace zyr {
namespace platform {

using win::Fail;
using win::FailWithSystemError;

namespace {

// Someone racing a walk (a link planted again after its removal) gets this many tries.
constexpr int kMaxAttempts = 4;

// A move-only owner of one file handle. Empty is INVALID_HANDLE_VALUE rather than null, because
// that is what CreateFileW returns on failure. The move operations leave their source empty, so a
// handle is closed once even when a vector of these grows.
class CHandle {
 public:
  explicit CHandle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
  ~CHandle() { Reset(); }
  CHandle(CHandle&& other) noexcept : m_h(other.m_h) { other.m_h = INVALID_HANDLE_VALUE; }
  CHandle& operator=(CHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.m_h);
      other.m_h = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  HANDLE Get() const { return m_h; }
  bool Ok() const { return m_h != INVALID_HANDLE_VALUE; }
  // Closes what is held before taking h; without an argument it only closes. h must not be the
  // handle already held, or the object would keep a closed one.
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    m_h = h;
  }

 private:
  HANDLE m_h;
};

// The entry itself, reparse point or not; others may read and write it, not rename or delete it.
HANDLE OpenEntry(const char* pszPath, DWORD nAccess, DWORD nDisposition) {
  const win::CWidePath path(pszPath);
  if (!path.Ok()) return INVALID_HANDLE_VALUE;
  std::wstring sPath = path.Text();
  // Trailing backslashes go, so "D:\data\" is opened as "D:\data", but "D:\" keeps its own: "D:"
  // alone would mean the current directory of that drive.
  while (sPath.size() > 1 && sPath.back() == L'\\' && sPath[sPath.size() - 2] != L':')
    sPath.pop_back();
  // A file made here is made as CFile::Open makes it: a dot-name hidden.
  const DWORD nAttributes =
      win::NameIsHidden(sPath.c_str()) ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all, and callers do
  // not know beforehand whether the name is a file or a folder.
  HANDLE h = CreateFileW(sPath.c_str(), nAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         nDisposition,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | nAttributes,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) FailWithSystemError();
  return h;
}

// Only name surrogates count as links: symbolic links and junctions, which stand for another name.
// Reparse points of other kinds are treated as ordinary files or folders. A failed query leaves
// bDirectory as the caller set it.
bool IsLinkHandle(HANDLE h, bool& bDirectory) {
  FILE_ATTRIBUTE_TAG_INFO info = {};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  bDirectory = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(info.ReparseTag);
}

// Removes the link at pszPath itself (a junction or directory link goes as a directory).
bool RemoveLink(const char* pszPath, bool bDirectory) {
  const win::CWidePath path(pszPath);
  if (!path.Ok()) return false;
  if (!fault::Allows(EFileOperation::kRemove)) return false;
  // Each call takes only its own kind, so bDirectory must come from the link's own attributes. A
  // link that has vanished meanwhile counts as removed, as the caller wanted it gone.
  const BOOL bRemoved = bDirectory ? RemoveDirectoryW(path.Get()) : DeleteFileW(path.Get());
  return bRemoved || GetLastError() == ERROR_FILE_NOT_FOUND ? true : FailWithSystemError();
}

bool IsMissing(uint32_t nError) {
  return nError == kErrorFileNotFound || nError == kErrorPathNotFound;
}

// The folder at pszPath, held; made (or a link there replaced) when bCreate.
bool HoldFolder(const std::string& sPath, bool bCreate, CHandle& held) {
  for (int nAttempt = 0; nAttempt < kMaxAttempts; ++nAttempt) {
    held.Reset(OpenEntry(sPath.c_str(), FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    if (!held.Ok()) {
      if (!IsMissing(LastErrorCode())) return false;
      if (!bCreate) return Fail(kErrorPathNotFound);
      // If someone else made the entry first, that is no failure: the next pass looks at whatever
      // is there now.
      if (!MakeDirectory(sPath.c_str()) && LastErrorCode() != kErrorAlreadyExists) return false;
      continue;
    }
    bool bDirectory = false;
    const bool bLink = IsLinkHandle(held.Get(), bDirectory);
    if (!bLink && bDirectory) return true;
    held.Reset();
    // Only a link is ever replaced, and only when creating. A plain file in the way is left alone
    // and reported as a missing path.
    if (!bLink || !bCreate) return Fail(kErrorPathNotFound);
    if (!RemoveLink(sPath.c_str(), bDirectory)) return false;
  }
  return Fail(kErrorPathNotFound);
}

}  // namespace

// Remembers one walk, so that successive names in the same folder need no new one. sFolder and
// arrFolders change together: after walking to "a\b\" there are two handles, for a and for a\b. An
// empty arrFolders means no walk is remembered.
struct CDirectoryTree::SState {
  std::string sRoot;  // with a trailing separator
  // The folder walked to last, as the caller spelled it, and every folder on the way, held.
  std::string sFolder;
  std::vector<CHandle> arrFolders;
};

// May be repeated, as deleting null does nothing. Deleting the state also closes every folder
// handle it holds.
void CDirectoryTree::Close() {
  delete m_pState;
  m_pState = nullptr;
}

// The old directory is closed first, so a failed Open leaves the tree closed and the other methods
// answer kErrorInvalidHandle. The directory itself is taken as given; the walks examine only what
// lies below it.
bool CDirectoryTree::Open(const char* pszDirectory) {
  Close();
  SFileAttributes attributes;
  if (!QueryFileAttributes(pszDirectory, attributes)) return false;
  if (!attributes.bDirectory) return Fail(kErrorPathNotFound);
  m_pState = new SState;
  m_pState->sRoot = pszDirectory;
  if (m_pState->sRoot.empty() || !IsNameSeparator(m_pState->sRoot.back())) m_pState->sRoot += '\\';
  return true;
}

namespace {

// Opens each folder in the name's folder part, outermost first, and remembers them on success. For
// "a/b\c.txt" that part is "a/b\": a and a\b are opened, and c.txt is left to the caller.
bool WalkToFolder(CDirectoryTree::SState& state, const char* pszName, bool bCreate) {
  const size_t nFolderLength = FolderLength(pszName);
  // The comparison is of bytes, so the same folder spelled with another case or separator is
  // walked again.
  if (state.sFolder.size() == nFolderLength && !state.arrFolders.empty() &&
      memcmp(state.sFolder.data(), pszName, nFolderLength) == 0)
    return true;
  // Forgotten before the new walk, so a failure halfway leaves nothing stale. This also lets go of
  // a folder about to be removed: after a walk to "a\b\", removing "a\b" walks to "a\" and closes
  // the handle on a\b here.
  state.arrFolders.clear();
  state.sFolder.clear();
  std::vector<CHandle> arrHeld;
  std::string sPath = state.sRoot;
  for (size_t nStart = 0; nStart < nFolderLength;) {
    // The scan needs no check for the end of the string: nFolderLength lies just past a separator,
    // so one is found before it.
    size_t nEnd = nStart;
    while (!IsNameSeparator(pszName[nEnd])) ++nEnd;
    // Empty parts are skipped: "a//b\" has the folders a and b, and a leading separator still
    // means below the root.
    if (nEnd > nStart) {
      // Nothing is reached above the directory, whatever a caller let through.
      if (nEnd - nStart == 2 && pszName[nStart] == '.' && pszName[nStart + 1] == '.')
        return Fail(kErrorBadPathname);
      sPath.append(pszName + nStart, nEnd - nStart);
      CHandle held;
      if (!HoldFolder(sPath, bCreate, held)) return false;
      arrHeld.push_back(std::move(held));
      sPath += '\\';
    }
    nStart = nEnd + 1;
  }
  if (arrHeld.empty()) return true;
  state.arrFolders = std::move(arrHeld);
  state.sFolder.assign(pszName, nFolderLength);
  return true;
}

}  // namespace

// The part after the last separator is not made: "a\b\c" makes a and a\b, while "a\b\c\" makes c
// as well. Links among the folders are replaced by real ones.
bool CDirectoryTree::MakeParentDirectories(const char* pszName) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  return WalkToFolder(*m_pState, pszName, true);
}

bool CDirectoryTree::OpenFile(const char* pszName, EFileAccess eAccess,
                              EFileDisposition eDisposition, uint32_t nFlags, CFile& file) {
  file.Close();
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  // Folders are not made here; a missing one fails the call, so MakeParentDirectories must come
  // first for a new folder.
  if (!WalkToFolder(*m_pState, pszName, false)) return false;
  const std::string sPath = m_pState->sRoot + pszName;
  const bool bCreating = eDisposition != EFileDisposition::kOpenExisting;
  for (int nAttempt = 0; nAttempt < kMaxAttempts; ++nAttempt) {
    // Made here if missing, so that the open below cannot meet a link planted meanwhile.
    CHandle guard(OpenEntry(sPath.c_str(), FILE_READ_ATTRIBUTES,
                            bCreating ? OPEN_ALWAYS : OPEN_EXISTING));
    if (!guard.Ok()) return false;
    bool bDirectory = false;
    if (IsLinkHandle(guard.Get(), bDirectory)) {
      guard.Reset();
      // A link is never opened through: without creating it counts as a missing file, and when
      // creating it is removed and the next pass makes a plain file in its place.
      if (!bCreating) return Fail(kErrorFileNotFound);
      if (!RemoveLink(sPath.c_str(), bDirectory)) return false;
      continue;
    }
    return file.Open(sPath.c_str(), eAccess, eDisposition, nFlags);
  }
  return Fail(kErrorAccessDenied);
}

bool CDirectoryTree::ReplaceFile(const char* pszFrom, const char* pszTo) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  // One walk then covers both names. The test is by spelling, so "a/x" and "a\y" are refused
  // although they share a folder.
  if (!InOneFolder(pszFrom, pszTo)) return Fail(kErrorNotSameDevice);
  if (!WalkToFolder(*m_pState, pszTo, false)) return false;
  // A move replaces a link named pszTo itself.
  return platform::ReplaceFile((m_pState->sRoot + pszFrom).c_str(),
                               (m_pState->sRoot + pszTo).c_str());
}

bool CDirectoryTree::RemoveFile(const char* pszName) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!WalkToFolder(*m_pState, pszName, false)) return false;
  // Deleting a link deletes the link.
  return platform::RemoveFile((m_pState->sRoot + pszName).c_str());
}

bool CDirectoryTree::RemoveEmptyDirectory(const char* pszName) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  // With its last separator, "a\b\" would be all folder part and the walk would open the very
  // folder to be removed; as "a\b" the walk stops at a. A name of separators alone would mean the
  // root and is refused.
  const std::string sName = WithoutTrailingSeparators(pszName);
  if (sName.empty()) return Fail(kErrorBadPathname);
  // The walk holds the parent, never the folder removed.
  if (!WalkToFolder(*m_pState, sName.c_str(), false)) return false;
  const std::string sPath = m_pState->sRoot + sName;
  {
    // The inner scope closes this handle before the removal, since an open handle can keep a
    // directory from going away.
    CHandle guard(OpenEntry(sPath.c_str(), FILE_READ_ATTRIBUTES, OPEN_EXISTING));
    if (!guard.Ok()) return false;
    bool bDirectory = false;
    if (IsLinkHandle(guard.Get(), bDirectory)) return Fail(kErrorPathNotFound);
  }
  return platform::RemoveEmptyDirectory(sPath.c_str());
}

bool CDirectoryTree::SetModificationTime(const char* pszName, int64_t nUnixSeconds) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!WalkToFolder(*m_pState, pszName, false)) return false;
  const std::string sPath = m_pState->sRoot + pszName;
  CHandle guard(OpenEntry(sPath.c_str(), FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!guard.Ok()) return false;
  bool bDirectory = false;
  // A link is refused, so the time of its target is not changed in its stead.
  if (IsLinkHandle(guard.Get(), bDirectory)) return Fail(kErrorFileNotFound);
  return platform::SetModificationTime(sPath.c_str(), nUnixSeconds);
}

// Here a link is an answer and not an error: size and time are read from the entry's own handle,
// so they describe the link and not its target. A link to a directory sets both bLink and
// bDirectory.
bool CDirectoryTree::QueryEntry(const char* pszName, SEntry& entry) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  if (!WalkToFolder(*m_pState, pszName, false)) return false;
  const std::string sPath = m_pState->sRoot + pszName;
  CHandle guard(OpenEntry(sPath.c_str(), FILE_READ_ATTRIBUTES, OPEN_EXISTING));
  if (!guard.Ok()) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(guard.Get(), &info)) return FailWithSystemError();
  bool bDirectory = false;
  entry.bLink = IsLinkHandle(guard.Get(), bDirectory);
  entry.bDirectory = bDirectory;
  entry.nSize = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns from 1601-01-01.
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  const int64_t nTicks = static_cast<int64_t>(
      (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  // For example, 116444736010000000 ticks are 11644473601 seconds since 1601, which gives 1.
  // Fractions of a second are dropped before the shift, so times before 1970 come out negative and
  // still rounded down.
  entry.nModified = nTicks / kTicksPerSecond - kSecondsFrom1601To1970;
  return true;
}

bool CDirectoryTree::ListFiles(const char* pszFolder, std::vector<std::string>& arrNames) {
  if (m_pState == nullptr) return Fail(kErrorInvalidHandle);
  std::string sFolder = pszFolder;
  // The separator makes the whole name a folder part, so that "a" is itself walked and not just
  // its parent. An empty name lists the root.
  if (!sFolder.empty() && !IsNameSeparator(sFolder.back())) sFolder += '\\';
  if (!WalkToFolder(*m_pState, sFolder.c_str(), false)) return false;
  return platform::ListFiles((m_pState->sRoot + sFolder).c_str(), arrNames);
}

namespace {

// The owner of an open object, compared with the owners a link may have.
bool OwnerIsTrusted(HANDLE hLink, const char* pszOwnerOf, bool& bTrusted) {
  // pOwner points into pDescriptor, which must therefore stay allocated until the last comparison.
  PSID pOwner = nullptr;
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  DWORD nResult = GetSecurityInfo(hLink, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner,
                                  nullptr, nullptr, nullptr, &pDescriptor);
  if (nResult != ERROR_SUCCESS) return Fail(nResult);
  bTrusted = IsWellKnownSid(pOwner, WinLocalSystemSid) ||
             IsWellKnownSid(pOwner, WinBuiltinAdministratorsSid);
  HANDLE hToken = nullptr;
  if (!bTrusted && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) {
    // The system writes the TOKEN_USER and, behind it, the SID it points to, hence the room for
    // the longest SID.
    alignas(TOKEN_USER) unsigned char arrUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD nSize = 0;
    if (GetTokenInformation(hToken, TokenUser, arrUser, sizeof arrUser, &nSize))
      bTrusted = EqualSid(pOwner, reinterpret_cast<TOKEN_USER*>(arrUser)->User.Sid) != FALSE;
    CloseHandle(hToken);
  }
  const win::CWidePath ownerOf(pszOwnerOf);
  if (!bTrusted && ownerOf.Ok()) {
    PSID pDirectoryOwner = nullptr;
    PSECURITY_DESCRIPTOR pDirectoryDescriptor = nullptr;
    if (GetNamedSecurityInfoW(ownerOf.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                              &pDirectoryOwner, nullptr, nullptr, nullptr,
                              &pDirectoryDescriptor) == ERROR_SUCCESS) {
      bTrusted = EqualSid(pOwner, pDirectoryOwner) != FALSE;
      LocalFree(pDirectoryDescriptor);
    }
  }
  LocalFree(pDescriptor);
  return true;
}

}  // namespace

bool QueryLinkTrust(const char* pszPath, const char* pszOwnerOf, ELinkTrust& eTrust) {
  // READ_CONTROL is needed to read the owner through this handle.
  CHandle link(OpenEntry(pszPath, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING));
  if (!link.Ok()) {
    // Nothing at the name means no link, but a missing folder on the way is an error.
    if (LastErrorCode() != kErrorFileNotFound) return false;
    eTrust = ELinkTrust::kNotALink;
    return true;
  }
  bool bDirectory = false;
  if (!IsLinkHandle(link.Get(), bDirectory)) {
    eTrust = ELinkTrust::kNotALink;
    return true;
  }
  bool bTrusted = false;
  if (!OwnerIsTrusted(link.Get(), pszOwnerOf, bTrusted)) return false;
  // Decided before the target is opened, so a link with an unaccepted owner is not followed.
  if (!bTrusted) {
    eTrust = ELinkTrust::kForeign;
    return true;
  }
  const win::CWidePath path(pszPath);
  if (!path.Ok()) return false;
  // Without FILE_FLAG_OPEN_REPARSE_POINT this open follows the link, which shows whether its
  // target exists.
  HANDLE hTarget = CreateFileW(path.Get(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hTarget != INVALID_HANDLE_VALUE) {
    CloseHandle(hTarget);
    eTrust = ELinkTrust::kTrusted;
    return true;
  }
  const DWORD nError = GetLastError();
  // Only a missing target makes the link dangling; another failure, such as denied access, says
  // nothing about that and is returned as an error.
  if (nError != ERROR_FILE_NOT_FOUND && nError != ERROR_PATH_NOT_FOUND) return Fail(nError);
  eTrust = ELinkTrust::kDangling;
  return true;
}

}  // namespace platform
}  // namespace zyr
