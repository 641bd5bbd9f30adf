// Installation directories: a tree of directories that every user may change, each created with
// an access list that gives the group Everyone every right.

#include <aclapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {

using win::Fail;
using win::FailWithSystemError;

namespace {

// The descriptor every new directory gets: one explicit entry, all rights for Everyone, not
// handed down (entries of the parent that are meant to be handed down still apply).
class COpenToAllDescriptor {
 public:
  COpenToAllDescriptor() = default;
  ~COpenToAllDescriptor() {
    if (m_pAcl != nullptr) LocalFree(m_pAcl);
    if (m_pEveryone != nullptr) FreeSid(m_pEveryone);
  }
  COpenToAllDescriptor(const COpenToAllDescriptor&) = delete;
  COpenToAllDescriptor& operator=(const COpenToAllDescriptor&) = delete;

  bool Build() {
    SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
    if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &m_pEveryone))
      return FailWithSystemError();
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessPermissions = 0x1FFFFF;  // every standard and specific right
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(m_pEveryone);
    const DWORD nResult = SetEntriesInAclW(1, &access, nullptr, &m_pAcl);
    if (nResult != ERROR_SUCCESS) return Fail(nResult);
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, m_pAcl, FALSE))
      return FailWithSystemError();
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    return true;
  }

  SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

 private:
  PSID m_pEveryone = nullptr;
  PACL m_pAcl = nullptr;
  SECURITY_DESCRIPTOR m_descriptor = {};
  SECURITY_ATTRIBUTES m_attributes = {};
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the root of a full path: "C:\", "\\server\share\", or their "\\?\" forms.
size_t RootLength(const std::wstring& sFull) {
  size_t nStart = 0;
  if (sFull.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    nStart = 8;
  else if (sFull.compare(0, 4, L"\\\\?\\") == 0)
    nStart = 4;
  else if (sFull.compare(0, 2, L"\\\\") == 0)
    nStart = 2;
  if (nStart == 8 || nStart == 2) {
    // Server and share.
    size_t n = nStart;
    for (int nPart = 0; nPart < 2 && n < sFull.size(); ++nPart) {
      while (n < sFull.size() && !IsSeparator(sFull[n])) ++n;
      if (n < sFull.size()) ++n;
    }
    return n;
  }
  return sFull.size() >= nStart + 3 ? nStart + 3 : sFull.size();  // "C:\"
}

}  // namespace

bool MakeDirectoryTreeOpenToAll(const char* pszPath) {
  const bool bDrivePath = ((pszPath[0] >= 'A' && pszPath[0] <= 'Z') ||
                           (pszPath[0] >= 'a' && pszPath[0] <= 'z')) &&
                          pszPath[1] == ':' && (pszPath[2] == '\\' || pszPath[2] == '/');
  if (!bDrivePath && pszPath[0] != '\\' && pszPath[0] != '/') return Fail(kErrorBadPathname);
  std::wstring sFull;  // the long form where the path needs it
  {
    std::string sUtf8Full(32768, '\0');
    if (!FullPath(pszPath, &sUtf8Full[0], sUtf8Full.size())) return false;
    sUtf8Full.resize(strlen(sUtf8Full.c_str()));
    const win::CWidePath full(sUtf8Full.c_str());
    if (!full.Ok()) return false;
    sFull = full.Text();
  }
  while (sFull.size() > RootLength(sFull) && IsSeparator(sFull.back())) sFull.pop_back();

  // Every component is checked before anything is made.
  const size_t nRoot = RootLength(sFull);
  std::vector<size_t> arrEnds;
  for (size_t n = nRoot; n < sFull.size();) {
    size_t nEnd = n;
    while (nEnd < sFull.size() && !IsSeparator(sFull[nEnd])) ++nEnd;
    if (nEnd - n > MAX_PATH - 5) return Fail(kErrorFilenameExcedRange);  // 255 characters
    if (nEnd > n) arrEnds.push_back(nEnd);
    n = nEnd + 1;
  }
  if (arrEnds.empty()) return Fail(kErrorAlreadyExists);  // a root

  COpenToAllDescriptor descriptor;
  if (!descriptor.Build()) return false;
  for (size_t i = 0; i < arrEnds.size(); ++i) {
    const std::wstring sDirectory = sFull.substr(0, arrEnds[i]);
    if (CreateDirectoryW(sDirectory.c_str(), descriptor.Attributes())) continue;
    const DWORD nError = GetLastError();
    if (nError != ERROR_ALREADY_EXISTS) return Fail(nError);
    if (i + 1 == arrEnds.size()) return Fail(kErrorAlreadyExists);
    const DWORD nAttributes = GetFileAttributesW(sDirectory.c_str());
    if (nAttributes == INVALID_FILE_ATTRIBUTES || (nAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return Fail(kErrorPathNotFound);  // a file in the way
  }
  return true;
}

}  // namespace platform
}  // namespace zyr
