#include "CFileHashList/CFileHashList.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "CZyrPakFile/p4k_format.h"
#include "platform/platform.h"

namespace zyr {
namespace {

bool HandleBelow(const SFileHashListItem& item, uint32_t nHandle) {
  return item.key.nHandle < nHandle;
}

bool ItemHandleBelow(const SFileHashListItem& a, const SFileHashListItem& b) {
  return a.key.nHandle < b.key.nHandle;
}

constexpr const char* kTooLargeText = "is too large for any file";

// SHA-256 of no bytes.
constexpr uint8_t kEmptySha256[] = {
    0xE3, 0xB0, 0xC4, 0x42, 0x98, 0xFC, 0x1C, 0x14, 0x9A, 0xFB, 0xF4, 0xC8, 0x99, 0x6F, 0xB9, 0x24,
    0x27, 0xAE, 0x41, 0xE4, 0x64, 0x9B, 0x93, 0x4C, 0xA4, 0x95, 0x99, 0x1B, 0x78, 0x52, 0xB8, 0x55};
static_assert(sizeof kEmptySha256 == file_hash_entry::kSha256Size, "a digest");

// Why the system cannot take the loose file below pszDirectory, partial ending included.
const char* PathLengthProblem(const char* pszDirectory, const char* pName, size_t nLength) {
  switch (platform::CheckPathLength(pszDirectory, pName, nLength, kPartialFileSuffix)) {
    case platform::EPathLength::kComponentTooLong:
      return "has a folder or file name longer than the system takes";
    case platform::EPathLength::kPathTooLong:
      return "is longer than the system takes for a path";
    case platform::EPathLength::kFits:
      break;
  }
  return nullptr;
}

}  // namespace

std::vector<SFileHashListItem>::iterator CFileHashList::LowerBound(uint32_t nHandle) {
  return std::lower_bound(m_arrItems.begin(), m_arrItems.end(), nHandle, HandleBelow);
}

std::vector<SFileHashListItem>::const_iterator CFileHashList::LowerBound(uint32_t nHandle) const {
  return std::lower_bound(m_arrItems.begin(), m_arrItems.end(), nHandle, HandleBelow);
}

const SFileHashEntry* CFileHashList::Find(const SFileName& key) const {
  const auto it = LowerBound(key.nHandle);
  return it != m_arrItems.end() && it->key.nHandle == key.nHandle ? &it->record : nullptr;
}

SFileHashEntry* CFileHashList::Find(const SFileName& key) {
  const auto it = LowerBound(key.nHandle);
  return it != m_arrItems.end() && it->key.nHandle == key.nHandle ? &it->record : nullptr;
}

bool CFileHashList::InsertUnique(const SFileName& key, const SFileHashEntry& record) {
  const auto it = LowerBound(key.nHandle);
  if (it != m_arrItems.end() && it->key.nHandle == key.nHandle) return false;
  m_arrItems.insert(it, SFileHashListItem{key, record});
  return true;
}

void CFileHashList::Append(const SFileName& key, const SFileHashEntry& record) {
  m_arrItems.push_back(SFileHashListItem{key, record});
}

void CFileHashList::Resize(size_t nItems) { m_arrItems.resize(nItems); }

void CFileHashList::Sort() {
  const size_t nItems = m_arrItems.size();
  // Bulk loads of paths interned in file order often arrive sorted already.
  if (std::is_sorted(m_arrItems.begin(), m_arrItems.end(), ItemHandleBelow)) return;
  if (nItems > 0xFFFFFFFFu) {
    std::stable_sort(m_arrItems.begin(), m_arrItems.end(), ItemHandleBelow);
    return;
  }
  // Items are over 200 bytes: sort 8-byte (handle, index) keys, then move every item once along
  // the permutation's cycles. The index in the low half makes equal handles keep their order.
  std::vector<uint64_t> arrOrder(nItems);
  for (size_t i = 0; i < nItems; ++i)
    arrOrder[i] = (uint64_t(m_arrItems[i].key.nHandle) << 32) | i;
  std::sort(arrOrder.begin(), arrOrder.end());
  auto sourceOf = [&arrOrder](size_t nSlot) { return static_cast<size_t>(arrOrder[nSlot] & 0xFFFFFFFFu); };
  for (size_t nStart = 0; nStart < nItems; ++nStart) {
    size_t nSource = sourceOf(nStart);
    if (nSource == nStart) continue;
    const SFileHashListItem parked = m_arrItems[nStart];
    size_t nSlot = nStart;
    while (nSource != nStart) {
      m_arrItems[nSlot] = m_arrItems[nSource];
      arrOrder[nSlot] = nSlot;  // placed
      nSlot = nSource;
      nSource = sourceOf(nSlot);
    }
    m_arrItems[nSlot] = parked;
    arrOrder[nSlot] = nSlot;
  }
}

std::string ShownName(const char* pName, size_t nLength) {
  if (nLength <= kShownNameLength) return std::string(pName, nLength);
  size_t nShown = kShownNameLength;
  while (nShown > 0 && (static_cast<unsigned char>(pName[nShown]) & 0xC0) == 0x80) --nShown;
  return std::string(pName, nShown) + "...";
}

const char* LooseFileNameProblem(const char* pName, size_t nLength) {
  constexpr const char* kLeaves = "leaves the installation directory";
  if (nLength == 0 || pName[0] == '/' || pName[0] == '\\') return kLeaves;
  const bool bDriveLetter = (pName[0] >= 'A' && pName[0] <= 'Z') || (pName[0] >= 'a' && pName[0] <= 'z');
  if (nLength >= 2 && bDriveLetter && pName[1] == ':') return kLeaves;
  size_t nComponentStart = 0;
  bool bLineBreakOrNul = false;
  for (size_t i = 0; i <= nLength; ++i) {
    if (i < nLength && pName[i] != '/' && pName[i] != '\\') {
      bLineBreakOrNul = bLineBreakOrNul || pName[i] == '\0' || pName[i] == '\r' || pName[i] == '\n';
      continue;
    }
    if (i - nComponentStart == 2 && pName[nComponentStart] == '.' && pName[nComponentStart + 1] == '.')
      return kLeaves;
    if (i < nLength) nComponentStart = i + 1;
  }
  // Paths are kept as C texts (a NUL would cut one short into another file's name), and the
  // loose-file list is one line per file.
  if (bLineBreakOrNul) return "holds a NUL byte or a line break";

  // Which file a name means is the platform's answer; the volume is not known here, so letter
  // case never counts: nobody ships a loose "DATA.P4K".
  const std::string sKey = platform::RelativePathKey(pName, nLength, true);
  if (sKey.empty()) return "names the installation directory itself";
  // "Bin/" and "Bin/." would leave a folder where the file was to be.
  const size_t nLastLength = nLength - nComponentStart;
  if (nLastLength == 0 || (nLastLength == 1 && pName[nComponentStart] == '.'))
    return "names a folder, not a file";
  // The archive, as the job names it, and the loose-file lists beside it.
  for (const char* pszReserved :
       {"Data.p4k", kLooseFileListName, kEarlierLooseFileListName, kUpdateStateName}) {
    const std::string sReserved =
        platform::RelativePathKey(pszReserved, strlen(pszReserved), true);
    if (sKey == sReserved) return "names the archive or a loose-file list";
    if (sKey.size() > sReserved.size() && sKey[sReserved.size()] == '/' &&
        sKey.compare(0, sReserved.size(), sReserved) == 0)
      return "lies below the archive or a loose-file list";
  }
  // Such a file is one this program removes as left over from a stopped run.
  const std::string sSuffix =
      platform::RelativePathKey(kPartialFileSuffix, strlen(kPartialFileSuffix), true);
  if (sKey.size() >= sSuffix.size() &&
      sKey.compare(sKey.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0)
    return "ends like a loose file being written (\".zyr-partial\")";
  // The file is written under its name with the partial ending first; the directory is
  // measured where it is known (CheckLooseFilesForInstallation).
  return PathLengthProblem("", pName, nLength);
}

const char* ArchiveEntryNameProblem(size_t nLength) {
  return p4k::LocalRecordTakesName(nLength) ? nullptr : "has a length no archive record can hold";
}

SRecordFieldProblem RecordFieldProblem(uint64_t nCompressedSize, uint64_t nUncompressedSize,
                                       uint32_t nCrc32, const uint8_t* pSha256,
                                       size_t nNameLength) {
  if (!p4k::EntryFitsAnArchive(nNameLength, nCompressedSize))
    return {"compressed_size", kTooLargeText};
  // A file's length is a signed 64-bit number on every system.
  if (nUncompressedSize > uint64_t{INT64_MAX}) return {"uncompressed_size", kTooLargeText};
  if (nCompressedSize != 0) return {};
  // Nothing is fetched for such a record: an empty file is made, an entry counts as complete.
  constexpr const char* kNotEmpty =
      "is not that of the empty content a \"compressed_size\" of 0 stands for";
  if (nUncompressedSize != 0) return {"uncompressed_size", kNotEmpty};
  if (nCrc32 != 0) return {"crc32", kNotEmpty};
  if (memcmp(pSha256, kEmptySha256, sizeof kEmptySha256) != 0) return {"sha256", kNotEmpty};
  return {};
}

const char* CLooseNameClashes::Add(const char* pName, size_t nLength, size_t nItem,
                                   size_t& nEarlierItem) {
  std::string sKey = platform::RelativePathKey(pName, nLength, m_bIgnoreCase);
  auto clash = [&nEarlierItem](size_t nEarlier, const char* pszHow) {
    nEarlierItem = nEarlier;
    return pszHow;
  };
  if (const auto it = m_files.find(sKey); it != m_files.end())
    return clash(it->second, "names the same file as");
  if (const auto it = m_folders.find(sKey); it != m_folders.end())
    return clash(it->second, "names a folder of");
  for (size_t nSlash = sKey.find('/'); nSlash != std::string::npos;
       nSlash = sKey.find('/', nSlash + 1)) {
    if (const auto it = m_files.find(sKey.substr(0, nSlash)); it != m_files.end())
      return clash(it->second, "lies below");
  }
  for (size_t nSlash = sKey.find('/'); nSlash != std::string::npos;
       nSlash = sKey.find('/', nSlash + 1))
    m_folders.emplace(sKey.substr(0, nSlash), nItem);
  m_files.emplace(std::move(sKey), nItem);
  return nullptr;
}

void CheckLooseFilesForInstallation(const CFileHashList& remote, const std::string& sDirectory,
                                    bool bIgnoreCase) {
  std::vector<const SFileHashListItem*> arrLoose;
  for (const SFileHashListItem& item : remote)
    if (item.record.loose_file != 0) arrLoose.push_back(&item);
  // The load refused every other clash already.
  CLooseNameClashes clashes(bIgnoreCase);
  for (size_t i = 0; i < arrLoose.size(); ++i) {
    const char* pszPath = arrLoose[i]->key.pszPath;
    const size_t nLength = strlen(pszPath);
    if (const char* pszProblem = PathLengthProblem(sDirectory.c_str(), pszPath, nLength))
      throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST,
                           "Corrupted manifest downloaded(loose file \"%s\" %s in this installation)",
                           ShownName(pszPath, nLength).c_str(), pszProblem);
    if (!bIgnoreCase) continue;
    size_t nEarlier = 0;
    if (const char* pszHow = clashes.Add(pszPath, nLength, i, nEarlier)) {
      const char* pszEarlier = arrLoose[nEarlier]->key.pszPath;
      throw MakeErrorEvent(ERROR_CORRUPT_MANIFEST,
                           "Corrupted manifest downloaded(loose file \"%s\" %s \"%s\" on a volume "
                           "that ignores letter case)",
                           ShownName(pszPath, nLength).c_str(), pszHow,
                           ShownName(pszEarlier, strlen(pszEarlier)).c_str());
    }
  }
}

}  // namespace zyr
