// What a folder holds, down to every entry's kind, size, bytes, link target and times, never
// following a link: two snapshots differ exactly when something in the folder changed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace zyr {
namespace test {

// One line per entry, keyed by its path below the folder.
inline void SnapshotInto(const std::string& sRoot, const std::string& sBelow,
                         std::map<std::string, std::string>& entries) {
  const std::string sFolder = sBelow.empty() ? sRoot : sRoot + "/" + sBelow;
  DIR* pDirectory = opendir(sFolder.c_str());
  if (pDirectory == nullptr) return;
  while (const dirent* pEntry = readdir(pDirectory)) {
    const std::string sName = pEntry->d_name;
    if (sName == "." || sName == "..") continue;
    const std::string sRelative = sBelow.empty() ? sName : sBelow + "/" + sName;
    const std::string sPath = sRoot + "/" + sRelative;
    struct stat st;
    if (lstat(sPath.c_str(), &st) != 0) continue;
    std::ostringstream line;
    line << std::oct << (st.st_mode & 07777) << std::dec << " uid " << st.st_uid << " mtime "
         << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      char szTarget[4096] = {};
      const ssize_t n = readlink(sPath.c_str(), szTarget, sizeof szTarget - 1);
      line << " link " << std::string(szTarget, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      line << " folder";
      SnapshotInto(sRoot, sRelative, entries);
    } else {
      std::ifstream file(sPath, std::ios::binary);
      std::ostringstream bytes;
      bytes << file.rdbuf();
      // A digest keeps a difference readable where files are large.
      line << " size " << st.st_size << " content " << std::hex
           << std::hash<std::string>()(bytes.str());
    }
    entries[sRelative] = line.str();
  }
  closedir(pDirectory);
}

inline std::map<std::string, std::string> SnapshotTree(const std::string& sRoot) {
  std::map<std::string, std::string> entries;
  SnapshotInto(sRoot, "", entries);
  return entries;
}

}  // namespace test
}  // namespace zyr
