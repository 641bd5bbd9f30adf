#include "CFileHashList/LooseObstacles.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "errors.h"
#include "platform/platform.h"
#include "util/file_util.h"

namespace zyr {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Where a link stands, the loose-file writer removes the link itself and puts the real thing in
// its place; it is no obstacle of this kind.
bool IsLink(const std::string& sPath) {
  bool bLink = false;
  return platform::QueryIsLink(sPath.c_str(), bLink) && bLink;
}

}  // namespace

bool IsPartialFileName(const std::string& sName) {
  const size_t nSuffix = strlen(kPartialFileSuffix);
  return sName.size() > nSuffix &&
         sName.compare(sName.size() - nSuffix, nSuffix, kPartialFileSuffix) == 0;
}

CLooseObstacles::CLooseObstacles(std::string sDirectory, const CFileHashList& arrRemovable,
                                 bool bIgnoreCase)
    : m_sDirectory(std::move(sDirectory)),
      m_arrRemovable(arrRemovable),
      m_bIgnoreCase(bIgnoreCase) {}

std::string CLooseObstacles::KeyOf(const std::string& sPath) const {
  return platform::RelativePathKey(sPath.data(), sPath.size(), m_bIgnoreCase);
}

bool CLooseObstacles::TakeIfRemovable(const std::string& sPath) {
  if (m_arrRemovable.Empty()) return false;
  if (!m_bKeysMade) {
    m_bKeysMade = true;
    for (const SFileHashListItem& item : m_arrRemovable)
      m_removableByKey.emplace(KeyOf(item.key.pszPath), item.key);
  }
  const auto it = m_removableByKey.find(KeyOf(sPath));
  if (it == m_removableByKey.end()) return false;
  m_arrInTheWay.push_back(it->second.nHandle);
  return true;
}

void CLooseObstacles::CheckFoldersOf(const SFileName& wanted) {
  const std::string sName = wanted.pszPath;
  for (size_t i = 0; i < sName.size(); ++i) {
    if (!IsSeparator(sName[i]) || i == 0 || IsSeparator(sName[i - 1])) continue;
    const std::string sFolder = sName.substr(0, i);
    auto it = m_folderPlaces.find(sFolder);
    if (it == m_folderPlaces.end()) {
      const std::string sPath = m_sDirectory + sFolder;
      platform::SFileAttributes attributes;
      EPlace ePlace = EPlace::kNothingToCheck;
      if (platform::QueryFileAttributes(sPath.c_str(), attributes)) {
        if (IsLink(sPath)) {
          ePlace = EPlace::kNothingToCheck;
        } else if (attributes.bDirectory) {
          ePlace = EPlace::kFolder;
        } else if (!TakeIfRemovable(sFolder)) {
          SErrorEvent error = MakeErrorEvent(
              ERROR_IO, "A file stands where the folder of the loose file %s must be",
              wanted.pszPath);
          SetErrorDetail(error, sPath.c_str());
          throw error;
        }
      }
      it = m_folderPlaces.emplace(sFolder, ePlace).first;
    }
    // Nothing below a folder that is not there (or is about to go) can be in the way.
    if (it->second == EPlace::kNothingToCheck) return;
  }
}

void CLooseObstacles::CheckPlaceOf(const SFileName& wanted) {
  const std::string sPath = m_sDirectory + wanted.pszPath;
  platform::SFileAttributes attributes;
  if (!platform::QueryFileAttributes(sPath.c_str(), attributes) || !attributes.bDirectory ||
      IsLink(sPath))
    return;
  // Folders alone are removable too: a run stopped between removing the files and their folders
  // leaves them so.
  std::string sUnremovable;
  if (TakeFolder(wanted.pszPath, sUnremovable)) return;
  SErrorEvent error = MakeErrorEvent(
      ERROR_IO, "A folder stands where the loose file %s must be, and it holds %s, which the "
                "update may not remove",
      wanted.pszPath, sUnremovable.c_str());
  SetErrorDetail(error, sPath.c_str());
  throw error;
}

bool CLooseObstacles::TakeFolder(const std::string& sFolder, std::string& sUnremovable) {
  const std::string sPath = m_sDirectory + sFolder;
  std::vector<platform::SDirectoryEntry> arrEntries;
  if (!platform::ListDirectory(sPath.c_str(), arrEntries)) {
    SErrorEvent error =
        MakeErrorEvent(ERROR_IO, "CheckLooseFilePlace::FindFirstFile failed with \"%s\"",
                       GetSystemErrorText(platform::LastErrorCode()));
    SetErrorDetail(error, sPath.c_str());
    throw error;
  }
  for (const platform::SDirectoryEntry& entry : arrEntries) {
    const std::string sName = sFolder + "/" + entry.sName;
    if (entry.eKind == platform::EEntryKind::kDirectory) {
      if (!TakeFolder(sName, sUnremovable)) return false;
    } else if (!TakeIfRemovable(sName) &&
               !(entry.eKind == platform::EEntryKind::kFile && IsPartialFileName(sName))) {
      sUnremovable = sName;
      return false;
    }
  }
  m_arrFolders.push_back(sFolder);
  return true;
}

bool CLooseObstacles::IsInTheWay(const SFileName& recorded) const {
  return std::find(m_arrInTheWay.begin(), m_arrInTheWay.end(), recorded.nHandle) !=
         m_arrInTheWay.end();
}

}  // namespace zyr
