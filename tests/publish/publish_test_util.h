// Files with a chosen modification time, for the publisher's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "zyr_assert.h"

namespace zyr {
namespace publish {

// Writes the file, creating its folders, and sets its modification time.
inline void WriteFile(const std::filesystem::path& path, const std::string& sContent,
                      int64_t nMtime = 1700000000) {
  std::filesystem::create_directories(path.parent_path());
  ZYR_ASSERT(test::WriteWholeFile(path.string(), sContent));
  const timespec times[2] = {{nMtime, 0}, {nMtime, 0}};
  ZYR_ASSERT(utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
}

}  // namespace publish
}  // namespace zyr
