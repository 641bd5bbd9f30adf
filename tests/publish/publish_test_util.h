// Temporary folders and files for the publisher's tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "zyr_assert.h"

namespace zyr {
namespace publish {

// A new folder below /tmp, readable by every user (for runs as an unprivileged user), removed
// with its contents on destruction.
class CTempDir {
 public:
  CTempDir() {
    char szPath[] = "/tmp/zyr-publish-XXXXXX";
    ZYR_ASSERT(mkdtemp(szPath) != nullptr);
    ZYR_ASSERT(chmod(szPath, 0755) == 0);
    m_path = szPath;
  }
  ~CTempDir() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
  }
  CTempDir(const CTempDir&) = delete;
  CTempDir& operator=(const CTempDir&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  std::string operator/(const std::string& sRelative) const { return (m_path / sRelative).string(); }

 private:
  std::filesystem::path m_path;
};

// Writes the file, creating its folders, with the given modification time.
inline void WriteFile(const std::filesystem::path& path, const std::string& sContent,
                      int64_t nMtime = 1700000000) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << sContent;
  const timespec times[2] = {{nMtime, 0}, {nMtime, 0}};
  ZYR_ASSERT(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

}  // namespace publish
}  // namespace zyr
