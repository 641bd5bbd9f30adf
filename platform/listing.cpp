// Directory listings that both backends derive from their own ListDirectory.

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zyr {
namespace platform {

void KeepFilesOnly(std::vector<SDirectoryEntry>& arrEntries, std::vector<std::string>& arrNames) {
  arrNames.clear();
  for (SDirectoryEntry& entry : arrEntries)
    if (entry.eKind == EEntryKind::kFile) arrNames.push_back(std::move(entry.sName));
}

bool ListFiles(const char* pszDirectory, std::vector<std::string>& arrNames) {
  std::vector<SDirectoryEntry> arrEntries;
  if (!ListDirectory(pszDirectory, arrEntries)) return false;
  KeepFilesOnly(arrEntries, arrNames);
  return true;
}

}  // namespace platform
}  // namespace zyr
