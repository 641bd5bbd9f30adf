#include "CFileHashList/CFileHashList.h"

#include <algorithm>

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

bool IsSafeLooseFileName(const char* pName, size_t nLength) {
  if (nLength == 0 || pName[0] == '/' || pName[0] == '\\') return false;
  const bool bDriveLetter = (pName[0] >= 'A' && pName[0] <= 'Z') || (pName[0] >= 'a' && pName[0] <= 'z');
  if (nLength >= 2 && bDriveLetter && pName[1] == ':') return false;
  size_t nComponentStart = 0;
  for (size_t i = 0; i <= nLength; ++i) {
    if (i < nLength && pName[i] != '/' && pName[i] != '\\') continue;
    if (i - nComponentStart == 2 && pName[nComponentStart] == '.' && pName[nComponentStart + 1] == '.')
      return false;
    nComponentStart = i + 1;
  }
  return true;
}

}  // namespace zyr
