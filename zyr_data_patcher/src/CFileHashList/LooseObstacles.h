// What stands where the wanted loose files of a build must go: a file where one of their folders
// must be, or a folder where one of them must be (a loose file of one build that became a folder
// in the next, or the reverse).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"

namespace zyr {

// Whether a file name ends like a loose file being written (kPartialFileSuffix).
bool IsPartialFileName(const std::string& sName);

class CLooseObstacles {
 public:
  // sDirectory: the installation directory, ending with "/". arrRemovable: the recorded loose
  // files the build no longer wants, the only files an obstacle may consist of; bIgnoreCase: the
  // volume is known to compare names without case (unknown counts as exact: an obstacle that no
  // recorded name matches ends the run instead of being removed).
  CLooseObstacles(std::string sDirectory, const CFileHashList& arrRemovable, bool bIgnoreCase);

  // A wanted file that is not on disk: each of its folders that exists must be a folder, or be a
  // removable file; throws ERROR_IO (detail = the file in the way) otherwise. Links, and what
  // lies below them, are left alone (the writer replaces a link where it stands).
  void CheckFoldersOf(const SFileName& wanted);
  // A wanted file that is on disk as something: a folder there must hold nothing but removable
  // files, folders, and partial files a stopped run left. Throws ERROR_IO (detail = the folder)
  // otherwise, and when a folder cannot be listed.
  void CheckPlaceOf(const SFileName& wanted);

  bool IsInTheWay(const SFileName& recorded) const;
  // The folders to remove once the removable files in the way are gone, innermost first.
  const std::vector<std::string>& Folders() const { return m_arrFolders; }

 private:
  enum class EPlace { kFolder, kNothingToCheck };
  bool TakeIfRemovable(const std::string& sPath);
  bool TakeFolder(const std::string& sPath, std::string& sUnremovable);
  std::string KeyOf(const std::string& sPath) const;

  const std::string m_sDirectory;
  const CFileHashList& m_arrRemovable;
  const bool m_bIgnoreCase;
  // Made on the first obstacle: most updates meet none.
  std::map<std::string, SFileName> m_removableByKey;
  bool m_bKeysMade = false;
  std::map<std::string, EPlace> m_folderPlaces;  // folders of missing files looked at so far
  std::vector<uint32_t> m_arrInTheWay;           // handles of removable files found in the way
  std::vector<std::string> m_arrFolders;
};

}  // namespace zyr
