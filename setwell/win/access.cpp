// setwell's system side on Windows: access lists and owners of files, privileges, listings.
//
// Objects are opened as themselves (a junction or symbolic link at the end of the path is never
// followed), and their rights and owner are set through that handle, never by name again: a link
// swapped in after the object was looked at cannot redirect the change.

#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <string>

#include "setwell/access.h"
#include "setwell/win/text.h"

namespace zyr {
namespace setwell {
namespace {

// GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | STANDARD_RIGHTS_ALL
constexpr DWORD kUsersRights = 0xD01F0000;
constexpr DWORD kAdministratorsRights = GENERIC_ALL;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kAsItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// What a handle asks for, most first. An object whose rights the process may not change still
// opens with less, so that the refusal comes from setting the rights, where ownership is taken.
constexpr DWORD kAccessChoices[] = {
    READ_CONTROL | WRITE_DAC | WRITE_OWNER, READ_CONTROL | WRITE_DAC, READ_CONTROL | WRITE_OWNER,
    READ_CONTROL, FILE_READ_ATTRIBUTES};

struct SObject {
  HANDLE hFile = INVALID_HANDLE_VALUE;
  std::wstring sPath;  // the system's form: entries and listings are named from it

  SObject() = default;
  ~SObject() {
    if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
  }
  SObject(const SObject&) = delete;
  SObject& operator=(const SObject&) = delete;
};

constexpr intptr_t kNoObject = -1;  // CNode's handle before it is opened

SObject* Object(intptr_t nHandle) { return reinterpret_cast<SObject*>(nHandle); }

void Release(intptr_t nHandle) {
  if (nHandle != kNoObject) delete Object(nHandle);
}

struct SListing {
  HANDLE hFind = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data;
  bool bHeld = false;  // data holds an entry not yet handed out

  SListing() = default;
  ~SListing() {
    if (hFind != INVALID_HANDLE_VALUE) FindClose(hFind);
  }
  SListing(const SListing&) = delete;
  SListing& operator=(const SListing&) = delete;
};

// A built-in group's identifier, released with FreeSid.
class CGroupSid {
 public:
  explicit CGroupSid(DWORD nAlias) {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, nAlias, 0, 0, 0, 0,
                                  0, 0, &m_pSid))
      m_pSid = nullptr;
  }
  ~CGroupSid() {
    if (m_pSid != nullptr) FreeSid(m_pSid);
  }
  CGroupSid(const CGroupSid&) = delete;
  CGroupSid& operator=(const CGroupSid&) = delete;

  PSID Get() const { return m_pSid; }

 private:
  PSID m_pSid = nullptr;
};

// An entry that sets nRights for the group pSid on the object alone, handing nothing down.
EXPLICIT_ACCESSW Entry(PSID pSid, DWORD nRights, TRUSTEE_TYPE eType) {
  EXPLICIT_ACCESSW entry = {};
  entry.grfAccessPermissions = nRights;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = eType;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(pSid);
  return entry;
}

struct SLocalFree {
  void operator()(void* p) const { LocalFree(p); }
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive path ("C:\...") or a share ("\\server\share\..."); anything else is taken from the
// current directory or drive by the system.
bool IsAbsolute(const std::wstring& sPath) {
  if (sPath.size() >= 2 && IsSeparator(sPath[0]) && IsSeparator(sPath[1])) return true;
  return sPath.size() >= 3 && sPath[1] == L':' && IsSeparator(sPath[2]);
}

// sPath in the form the system is given: "\" separators, no trailing separator (it would name a
// directory's content rather than the object), and an absolute path resolved and marked so that
// the system takes it as it is, at any length.
bool SystemPath(const std::string& sPath, std::wstring& sSystemPath) {
  std::wstring sWide;
  if (!WideFromUtf8(sPath, sWide)) return false;
  for (wchar_t& c : sWide)
    if (c == L'/') c = L'\\';
  const bool bAbsolute = IsAbsolute(sWide);
  if (bAbsolute && sWide.compare(0, 4, L"\\\\?\\") != 0 && sWide.compare(0, 4, L"\\\\.\\") != 0) {
    // "." and ".." are resolved here, since the marked form leaves them to no one.
    const DWORD nSize = GetFullPathNameW(sWide.c_str(), 0, nullptr, nullptr);
    if (nSize == 0) return false;
    std::wstring sFull(nSize, L'\0');
    const DWORD nLength = GetFullPathNameW(sWide.c_str(), nSize, &sFull[0], nullptr);
    if (nLength == 0 || nLength >= nSize) return false;
    sFull.resize(nLength);
    const bool bShare = sFull.compare(0, 2, L"\\\\") == 0;
    sWide = bShare ? L"\\\\?\\UNC" + sFull.substr(1) : L"\\\\?\\" + sFull;
  }
  // A root ("C:\", "\") keeps its separator.
  while (sWide.size() > 1 && sWide.back() == L'\\' && sWide[sWide.size() - 2] != L':' &&
         sWide[sWide.size() - 2] != L'\\')
    sWide.pop_back();
  sSystemPath = sWide;
  return true;
}

// The handle fOpen(access) gives with the most access the system grants; refusals other than of
// access end the search.
template <typename FOpen>
HANDLE OpenWithMostAccess(FOpen fOpen) {
  for (DWORD nAccess : kAccessChoices) {
    const HANDLE hFile = fOpen(nAccess);
    if (hFile != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return hFile;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

CNode::~CNode() { Release(m_nHandle); }

bool CNode::OpenAt(intptr_t nDirectory, const char* pszName) {
  std::unique_ptr<SObject> pObject(new SObject);
  if (nDirectory == kNoObject) {
    if (!SystemPath(pszName, pObject->sPath)) return false;
  } else {
    std::wstring sName;
    if (!WideFromUtf8(pszName, sName)) return false;
    pObject->sPath = Object(nDirectory)->sPath;
    if (pObject->sPath.empty() || pObject->sPath.back() != L'\\') pObject->sPath += L'\\';
    pObject->sPath += sName;
  }
  pObject->hFile = OpenWithMostAccess([&pObject](DWORD nAccess) {
    return CreateFileW(pObject->sPath.c_str(), nAccess, kShareAll, nullptr, OPEN_EXISTING,
                       kAsItself, nullptr);
  });
  if (pObject->hFile == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(pObject->hFile, &info)) return false;
  m_eKind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ENodeKind::kLink
            : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0  ? ENodeKind::kDirectory
                                                                         : ENodeKind::kOther;
  Release(m_nHandle);
  m_nHandle = reinterpret_cast<intptr_t>(pObject.release());
  return true;
}

bool CNode::OpenNamed(const std::string& sPath) { return OpenAt(kNoObject, sPath.c_str()); }

bool CNode::OpenEntry(const CNode& parent, const std::string& sName) {
  return OpenAt(parent.m_nHandle, sName.c_str());
}

ERightsResult CNode::GiveRights() {
  const CGroupSid users(DOMAIN_ALIAS_RID_USERS);
  const CGroupSid administrators(DOMAIN_ALIAS_RID_ADMINS);
  if (users.Get() == nullptr || administrators.Get() == nullptr)
    return ERightsResult::kIdentifierNotBuilt;
  EXPLICIT_ACCESSW arrEntries[2] = {
      Entry(users.Get(), kUsersRights, TRUSTEE_IS_WELL_KNOWN_GROUP),
      Entry(administrators.Get(), kAdministratorsRights, TRUSTEE_IS_GROUP)};
  PACL pAcl = nullptr;
  if (SetEntriesInAclW(2, arrEntries, nullptr, &pAcl) != ERROR_SUCCESS)
    return ERightsResult::kListNotBuilt;
  const std::unique_ptr<ACL, SLocalFree> pAclOwner(pAcl);
  // No PROTECTED_DACL_SECURITY_INFORMATION: entries the parent hands down still apply.
  const DWORD nError = SetSecurityInfo(Object(m_nHandle)->hFile, SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION, nullptr, nullptr, pAcl, nullptr);
  if (nError == ERROR_SUCCESS) return ERightsResult::kDone;
  return nError == ERROR_ACCESS_DENIED ? ERightsResult::kAccessDenied : ERightsResult::kFailed;
}

bool CNode::TakeOwnership() {
  SObject& object = *Object(m_nHandle);
  // The handle was opened before the right to take ownership was on and may lack WRITE_OWNER; a
  // handle reopened from it reaches the same object with what the process may do now.
  const HANDLE hOwner = ReOpenFile(object.hFile, WRITE_OWNER, kShareAll, kAsItself);
  if (hOwner == INVALID_HANDLE_VALUE) return false;
  const CGroupSid administrators(DOMAIN_ALIAS_RID_ADMINS);
  const bool bOwned =
      administrators.Get() != nullptr &&
      SetSecurityInfo(hOwner, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, administrators.Get(),
                      nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  CloseHandle(hOwner);
  if (!bOwned) return false;
  // As its owner the process may now change the object's rights, which the old handle may not.
  const HANDLE hFile = OpenWithMostAccess([&object](DWORD nAccess) {
    return ReOpenFile(object.hFile, nAccess, kShareAll, kAsItself);
  });
  if (hFile == INVALID_HANDLE_VALUE) return false;
  CloseHandle(object.hFile);
  object.hFile = hFile;
  return true;
}

CListing::~CListing() { delete static_cast<SListing*>(m_pHandle); }

bool CListing::Open(const CNode& directory) {
  std::unique_ptr<SListing> pListing(new SListing);
  const std::wstring sPattern = Object(directory.m_nHandle)->sPath + L"\\*";
  pListing->hFind = FindFirstFileExW(sPattern.c_str(), FindExInfoBasic, &pListing->data,
                                     FindExSearchNameMatch, nullptr, 0);
  if (pListing->hFind != INVALID_HANDLE_VALUE) {
    pListing->bHeld = true;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    return false;  // ERROR_FILE_NOT_FOUND: an empty root, which has no "." or ".." either
  }
  delete static_cast<SListing*>(m_pHandle);
  m_pHandle = pListing.release();
  return true;
}

bool CListing::Next(std::string& sName) {
  SListing& listing = *static_cast<SListing*>(m_pHandle);
  if (listing.hFind == INVALID_HANDLE_VALUE) return false;
  for (;;) {
    if (!listing.bHeld && !FindNextFileW(listing.hFind, &listing.data)) {
      m_bFailed = GetLastError() != ERROR_NO_MORE_FILES;
      return false;
    }
    listing.bHeld = false;
    const wchar_t* pszName = listing.data.cFileName;
    if (wcscmp(pszName, L".") == 0 || wcscmp(pszName, L"..") == 0) continue;
    if (!Utf8FromWide(pszName, sName)) {
      m_bFailed = true;  // a name no UTF-8 text names could not be opened again
      return false;
    }
    return true;
  }
}

CTakeOwnershipRight::~CTakeOwnershipRight() {
  if (m_nToken != 0) CloseHandle(reinterpret_cast<HANDLE>(m_nToken));
}

bool CTakeOwnershipRight::Open() {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &hToken)) return false;
  m_nToken = reinterpret_cast<intptr_t>(hToken);
  return true;
}

EPrivilegeResult CTakeOwnershipRight::Switch(bool bOn) {
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  if (!LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege",
                             &privileges.Privileges[0].Luid))
    return EPrivilegeResult::kNotFound;
  privileges.Privileges[0].Attributes = bOn ? SE_PRIVILEGE_ENABLED : 0;
  if (!AdjustTokenPrivileges(reinterpret_cast<HANDLE>(m_nToken), FALSE, &privileges, 0, nullptr,
                             nullptr))
    return EPrivilegeResult::kNotAdjusted;
  // The call succeeds without changing a privilege the token does not hold.
  return GetLastError() == ERROR_NOT_ALL_ASSIGNED ? EPrivilegeResult::kNotHeld
                                                  : EPrivilegeResult::kDone;
}

uint32_t MakeOneDirectory(const std::string& sPath) {
  std::wstring sSystemPath;
  if (!SystemPath(sPath, sSystemPath)) {
    const DWORD nError = GetLastError();
    return nError != ERROR_SUCCESS ? nError : ERROR_INVALID_NAME;
  }
  return CreateDirectoryW(sSystemPath.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
}

}  // namespace setwell
}  // namespace zyr
