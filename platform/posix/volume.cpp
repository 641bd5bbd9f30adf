// Which volume a path is on, and what it can keep.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/internal.h"

namespace zyr {
namespace platform {

using posix::Fail;
using posix::FailWithErrno;

namespace {

// The file system type of the mount whose device is nDevice, from the mount table; the last
// entry wins, as a later mount covers an earlier one.
std::string MountedFileSystem(dev_t nDevice) {
  FILE* pTable = fopen("/proc/self/mountinfo", "re");
  if (pTable == nullptr) return std::string();
  std::string sType;
  char szLine[4096];
  while (fgets(szLine, sizeof szLine, pTable) != nullptr) {
    unsigned nMajor, nMinor;
    if (sscanf(szLine, "%*u %*u %u:%u", &nMajor, &nMinor) != 2) continue;
    if (makedev(nMajor, nMinor) != nDevice) continue;
    const char* pszFields = strstr(szLine, " - ");
    if (pszFields == nullptr) continue;
    char szType[256];
    if (sscanf(pszFields + 3, "%255s", szType) == 1) sType = szType;
  }
  fclose(pTable);
  return sType;
}

bool IsFatFileSystem(const std::string& sType) {
  // The kernel's drivers, and FAT through FUSE.
  for (const char* pszFat : {"vfat", "msdos", "fat", "umsdos", "fuse.fusefat"})
    if (sType == pszFat) return true;
  return false;
}

}  // namespace

bool QueryVolumeTraits(const char* pszPath, SVolumeTraits& traits) {
  const posix::CSystemPath path(pszPath);
  if (!path.Ok()) return false;
  struct stat st;
  if (stat(path.Get(), &st) != 0) return FailWithErrno();
  traits = SVolumeTraits();
  traits.sFileSystem = MountedFileSystem(st.st_dev);
  if (IsFatFileSystem(traits.sFileSystem)) traits.nMaxFileSize = kFatMaxFileSize;
  // A file of 4096 bytes lengthened by 50 through a new handle reads back 2048 bytes with a
  // length of 6144 after a remount, and the check of the volume finds it damaged.
  traits.bGrowsFilesSafely = traits.sFileSystem != "fuse.fusefat";
  return true;
}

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
