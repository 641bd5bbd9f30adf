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
    nComponentStart = i + 1;
  }
  // Paths are kept as C texts (a NUL would cut one short into another file's name), and the
  // loose-file list is one line per file.
  if (bLineBreakOrNul) return "holds a NUL byte or a line break";

  // Which file a name means is the platform's answer; the volume is not known here, so letter
  // case never counts: nobody ships a loose "DATA.P4K".
  const std::string sKey = platform::RelativePathKey(pName, nLength, true);
  if (sKey.empty()) return "names the installation directory itself";
  // The archive, as the job names it, and the loose-file lists beside it.
  for (const char* pszReserved :
       {"Data.p4k", kLooseFileListName, kEarlierLooseFileListName, kUpdateStateName}) {
    if (sKey == platform::RelativePathKey(pszReserved, strlen(pszReserved), true))
      return "names the archive or a loose-file list";
  }
  // Such a file is one this program removes as left over from a stopped run.
  const std::string sSuffix =
      platform::RelativePathKey(kPartialFileSuffix, strlen(kPartialFileSuffix), true);
  if (sKey.size() >= sSuffix.size() &&
      sKey.compare(sKey.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0)
    return "ends like a loose file being written (\".zyr-partial\")";
  return nullptr;
}

const char* ImpossibleSizeField(uint64_t nCompressedSize, uint64_t nUncompressedSize,
                                size_t nNameLength) {
  if (!p4k::EntryFitsAnArchive(nNameLength, nCompressedSize)) return "compressed_size";
  // A file's length is a signed 64-bit number on every system.
  if (nUncompressedSize > uint64_t{INT64_MAX}) return "uncompressed_size";
  return nullptr;
}

}  // namespace zyr
