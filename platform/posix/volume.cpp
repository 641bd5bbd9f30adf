// Which volume a path is on.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/posix/internal.h"

namespace zyr {
namespace platform {

using posix::Fail;
using posix::FailWithErrno;

bool QueryVolumePath(const char* pszPath, std::string& sVolumePath) {
  char szFull[PATH_MAX];
  if (!FullPath(pszPath, szFull, sizeof szFull)) return false;
  std::string sExisting = szFull;
  struct stat st;
  if (stat(sExisting.c_str(), &st) != 0) {
    if (errno != ENOENT) return FailWithErrno();
    // Not there yet: it would be made in its directory, which must exist.
    while (sExisting.size() > 1 && sExisting.back() == '/') sExisting.pop_back();
    const size_t nSeparator = sExisting.find_last_of('/');
    sExisting.resize(nSeparator == 0 ? 1 : nSeparator);
    if (stat(sExisting.c_str(), &st) != 0) return FailWithErrno(true);
    if (!S_ISDIR(st.st_mode)) return Fail(kErrorPathNotFound);
  }

  // Up from the file's real place until the parent is on another device (or there is none).
  char szReal[PATH_MAX];
  if (realpath(sExisting.c_str(), szReal) == nullptr) return FailWithErrno();
  std::string sMountPoint = szReal;
  if (!S_ISDIR(st.st_mode)) sMountPoint.resize(sMountPoint.find_last_of('/'));
  if (sMountPoint.empty()) sMountPoint = "/";
  while (sMountPoint != "/") {
    const size_t nSeparator = sMountPoint.find_last_of('/');
    const std::string sParent = nSeparator == 0 ? "/" : sMountPoint.substr(0, nSeparator);
    struct stat parent;
    if (stat(sParent.c_str(), &parent) != 0) return FailWithErrno();
    if (parent.st_dev != st.st_dev) break;
    sMountPoint = sParent;
  }
  sVolumePath = sMountPoint;
  return true;
}

}  // namespace platform
}  // namespace zyr
