// Directory listings that both backends derive from their own ListDirectory.

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zyr {
namespace platform {

bool ListFiles(const char* pszDirectory, std::vector<std::string>& arrNames) {
  std::vector<SDirectoryEntry> arrEntries;
  if (!ListDirectory(pszDirectory, arrEntries)) return false;
  arrNames.clear();
  for (SDirectoryEntry& entry : arrEntries)
    if (entry.eKind == EEntryKind::kFile) arrNames.push_back(std::move(entry.sName));
  return true;
}

}  // namespace platform
}  // namespace zyr
