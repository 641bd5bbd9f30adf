// Installation directories: a tree of directories that every user may write.

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/internal.h"

namespace zyr {
namespace platform {

using posix::CDescriptor;
using posix::Fail;
using posix::FailWithErrno;

namespace {

constexpr mode_t kOpenToAll = 0777;

// Whether a refused change of mode bits only says that the file system keeps none of its own
// (FAT: ENOSYS through FUSE, EPERM from the kernel's driver); the directory was made by this
// process, so it cannot be a question of ownership.
bool FileSystemKeepsNoModes(int nError) {
  return nError == EPERM || nError == ENOSYS || nError == EOPNOTSUPP;
}

// Opens a directory just made as nParent's entry pszName up to everyone. Never through a link:
// someone who may write nParent could have swapped the new entry for one.
bool OpenUpCreated(int nParent, const char* pszName, CDescriptor& created) {
  if (fchmodat(nParent, pszName, kOpenToAll, AT_SYMLINK_NOFOLLOW) != 0 &&
      !FileSystemKeepsNoModes(errno))
    return FailWithErrno();
  created.Reset(openat(nParent, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!created.Ok()) return FailWithErrno(true);

  // A default access list on the parent hands named entries down, and one of them may keep a
  // user out; the mode bits alone then decide again.
  const int nExtended = acl_extended_fd(created.Get());
  if (nExtended == 0 || (nExtended < 0 && errno == EOPNOTSUPP)) return true;
  if (nExtended < 0) return FailWithErrno();
  acl_t acl = acl_from_mode(kOpenToAll);
  if (acl == nullptr) return FailWithErrno();
  const int nResult = acl_set_fd(created.Get(), acl);
  const int nError = errno;
  acl_free(acl);
  return nResult == 0 ? true : Fail(TranslateNativeError(nError));
}

}  // namespace

bool MakeDirectoryTreeOpenToAll(const char* pszPath) {
  if (pszPath[0] != '/' && pszPath[0] != '\\') return Fail(kErrorBadPathname);
  char szFull[PATH_MAX];
  if (!FullPath(pszPath, szFull, sizeof szFull)) return false;
  std::vector<std::string> arrComponents;
  for (const char* p = szFull; *p != '\0';) {
    const char* pEnd = p;
    while (*pEnd != '\0' && *pEnd != '/') ++pEnd;
    if (pEnd != p) arrComponents.emplace_back(p, pEnd);
    p = *pEnd == '\0' ? pEnd : pEnd + 1;
  }
  for (const std::string& sComponent : arrComponents)
    if (sComponent.size() > NAME_MAX) return Fail(kErrorFilenameExcedRange);

  // Each step works from the directory opened before it, so that what was checked or created is
  // what the next step works in.
  CDescriptor directory(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.Ok()) return FailWithErrno();
  if (arrComponents.empty()) return Fail(kErrorAlreadyExists);
  for (size_t i = 0; i < arrComponents.size(); ++i) {
    const char* pszName = arrComponents[i].c_str();
    CDescriptor next;
    if (mkdirat(directory.Get(), pszName, kOpenToAll) == 0) {
      if (!OpenUpCreated(directory.Get(), pszName, next)) return false;
    } else {
      if (errno != EEXIST) return FailWithErrno(true);
      if (i + 1 == arrComponents.size()) return Fail(kErrorAlreadyExists);
      // A file in the way fails here with ENOTDIR, which names a missing path.
      next.Reset(openat(directory.Get(), pszName, O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.Ok()) return FailWithErrno(true);
    }
    directory = std::move(next);
  }
  return true;
}

}  // namespace platform
}  // namespace zyr
