// setwell's system side on POSIX: access ACLs through libacl, ownership, listings.
//
// Objects are held as O_PATH descriptors opened with O_NOFOLLOW, and every step below works on
// the descriptor, never on the path again: a link swapped in meanwhile cannot redirect it.

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "setwell/access.h"

namespace zyr {
namespace setwell {
namespace {

// Debian's base-passwd gives these groups fixed numbers, as Windows gives its built-in groups
// fixed identifiers.
constexpr unsigned kUsersGroupId = 100;
constexpr unsigned kRootGroupId = 0;
constexpr uid_t kRootUserId = 0;

// The ACL calls take paths, and an O_PATH descriptor offers no other way in; this name leads the
// system to exactly the descriptor's object.
std::string DescriptorPath(intptr_t nFd) { return "/proc/self/fd/" + std::to_string(nFd); }

ERightsResult Refusal(int nError) {
  return platform::TranslateNativeError(nError) == platform::kErrorAccessDenied
             ? ERightsResult::kAccessDenied
             : ERightsResult::kFailed;
}

char Right(mode_t nMode, mode_t nBit, char cRight) { return (nMode & nBit) != 0 ? cRight : '-'; }

}  // namespace

CNode::~CNode() {
  if (m_nHandle >= 0) close(static_cast<int>(m_nHandle));
}

bool CNode::OpenAt(intptr_t nDirectory, const char* pszName) {
  if (m_nHandle >= 0) close(static_cast<int>(m_nHandle));
  m_nHandle = openat(static_cast<int>(nDirectory), pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (m_nHandle < 0) return false;
  struct stat st;
  if (fstat(static_cast<int>(m_nHandle), &st) != 0) return false;
  m_eKind = S_ISLNK(st.st_mode)   ? ENodeKind::kLink
            : S_ISDIR(st.st_mode) ? ENodeKind::kDirectory
                                  : ENodeKind::kOther;
  return true;
}

bool CNode::OpenNamed(const std::string& sPath) {
  // A trailing separator would make the system resolve a link at the end after all.
  std::string sItself = sPath;
  while (sItself.size() > 1 && sItself.back() == '/') sItself.pop_back();
  return OpenAt(AT_FDCWD, sItself.c_str());
}

bool CNode::OpenEntry(const CNode& parent, const std::string& sName) {
  return OpenAt(parent.m_nHandle, sName.c_str());
}

ERightsResult CNode::GiveRights() {
  struct stat st;
  if (fstat(static_cast<int>(m_nHandle), &st) != 0) return Refusal(errno);
  char szList[96];
  snprintf(szList, sizeof szList, "u::%c%c%c,g::rwx,g:%u:rwx,g:%u:rwx,m::rwx,o::---",
           Right(st.st_mode, S_IRUSR, 'r'), Right(st.st_mode, S_IWUSR, 'w'),
           Right(st.st_mode, S_IXUSR, 'x'), kUsersGroupId, kRootGroupId);
  acl_t acl = acl_from_text(szList);
  if (acl == nullptr) return ERightsResult::kListNotBuilt;
  const std::string sPath = DescriptorPath(m_nHandle);
  int nResult = acl_set_file(sPath.c_str(), ACL_TYPE_ACCESS, acl);
  int nError = errno;
  acl_free(acl);
  if (nResult == 0 && m_eKind == ENodeKind::kDirectory) {
    nResult = acl_delete_def_file(sPath.c_str());
    nError = errno;
  }
  return nResult == 0 ? ERightsResult::kDone : Refusal(nError);
}

bool CNode::TakeOwnership() {
  return fchownat(static_cast<int>(m_nHandle), "", kRootUserId, kRootGroupId, AT_EMPTY_PATH) == 0;
}

CListing::~CListing() {
  if (m_pHandle != nullptr) closedir(static_cast<DIR*>(m_pHandle));
}

bool CListing::Open(const CNode& directory) {
  const int nFd = openat(static_cast<int>(directory.m_nHandle), ".",
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) return false;
  m_pHandle = fdopendir(nFd);
  if (m_pHandle != nullptr) return true;
  close(nFd);
  return false;
}

bool CListing::Next(std::string& sName) {
  for (;;) {
    errno = 0;
    const dirent* pEntry = readdir(static_cast<DIR*>(m_pHandle));
    if (pEntry == nullptr) {
      m_bFailed = errno != 0;
      return false;
    }
    if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0) continue;
    sName = pEntry->d_name;
    return true;
  }
}

// Capabilities are held as they are, nothing to reach or switch: only whether CAP_CHOWN is there.
CTakeOwnershipRight::~CTakeOwnershipRight() = default;

bool CTakeOwnershipRight::Open() { return true; }

EPrivilegeResult CTakeOwnershipRight::Switch(bool bOn) {
  if (!bOn) return EPrivilegeResult::kDone;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct arrData[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, arrData) != 0) return EPrivilegeResult::kNotHeld;
  return (arrData[CAP_TO_INDEX(CAP_CHOWN)].effective & CAP_TO_MASK(CAP_CHOWN)) != 0
             ? EPrivilegeResult::kDone
             : EPrivilegeResult::kNotHeld;
}

uint32_t MakeOneDirectory(const std::string& sPath) {
  constexpr mode_t kNewDirectoryMode = 0777;  // narrowed by the umask; the rights follow
  return mkdir(sPath.c_str(), kNewDirectoryMode) == 0 ? platform::kErrorSuccess
                                                      : platform::TranslateNativeError(errno, true);
}

}  // namespace setwell
}  // namespace zyr
