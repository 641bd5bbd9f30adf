// The structure update: removed entries give their space back, changed ones shrink, grow in
// place or are released, new and released files are placed, and the tail is rebuilt and written.
#include <algorithm>
#include <string_view>

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"

namespace zyr {
namespace {

constexpr const char* kUnit = p4k::kSourceUnit;

uint64_t LocalRecordOffset(const CZyrPakFileEntry& entry) {
  return entry.GetLocalFileRecord().m_nLocalFileRecordOffset;
}

uint64_t FootprintOf(const SFileName& name, const SFileHashEntry& record) {
  return p4k::EntryAlignedSize(name.GetKeyLength(), record.compressed_size);
}

bool OffsetBelow(const SFreeBlock& a, const SFreeBlock& b) {
  return a.nOffset != b.nOffset ? a.nOffset < b.nOffset : a.nSize < b.nSize;
}

}  // namespace

void CZyrPakFile::TakeRecord(CZyrPakFileEntry& entry, const SFileHashEntry& record) {
  if (record.compressed_size != entry.GetCompressedFileSize())
    entry.GetCentralDirectoryRecord().bytes_already_written_to_disk = 0;
  entry.SetFromFileRecord(record);
}

void CZyrPakFile::UpdatePakStructure(const SFileChangeSet& changes, IStageListener& listener) {
  RemoveFileEntries(changes.arrPakFilesToRemove);
  ShrinkFileEntries(changes.arrPakFilesToUpdate);
  MergeFreeBlocks();
  const CFileHashList arrReleased = UpdateFileEntries(changes.arrPakFilesToUpdate);
  MergeFreeBlocks();

  // Both lists are sorted by handle: one merge gives what inserting them one by one would.
  const CFileHashList& arrAdded = changes.arrPakFilesToAdd;
  CFileHashList arrToPlace(arrAdded.Size() + arrReleased.Size());
  size_t i = 0, j = 0;
  while (i < arrAdded.Size() || j < arrReleased.Size()) {
    if (j == arrReleased.Size() ||
        (i < arrAdded.Size() && arrAdded[i].key.nHandle <= arrReleased[j].key.nHandle)) {
      if (j < arrReleased.Size() && arrAdded[i].key.nHandle == arrReleased[j].key.nHandle) ++j;
      arrToPlace.Append(arrAdded[i].key, arrAdded[i].record);
      ++i;
    } else {
      arrToPlace.Append(arrReleased[j].key, arrReleased[j].record);
      ++j;
    }
  }
  AddNewFiles(arrToPlace);
  UpdateAndWriteCDR(listener);
}

void CZyrPakFile::RemoveFileEntries(const CFileHashList& list) {
  if (list.Empty()) return;
  size_t nKept = 0;
  for (size_t i = 0; i < m_arrFileEntries.size(); ++i) {
    CZyrPakFileEntry& entry = m_arrFileEntries[i];
    if (list.Find(entry.GetFileName()) != nullptr) {
      m_arrFreeBlocks.push_back({LocalRecordOffset(entry), entry.GetAlignedSize(*this)});
      continue;
    }
    if (nKept != i) m_arrFileEntries[nKept] = std::move(entry);
    ++nKept;
  }
  m_arrFileEntries.erase(m_arrFileEntries.begin() + nKept, m_arrFileEntries.end());
  RebuildFileIndex();
}

void CZyrPakFile::ShrinkFileEntries(const CFileHashList& list) {
  for (const SFileHashListItem& item : list) {
    const uint32_t nIndex = GetFileIndex(item.key);
    if (nIndex == kNoEntryIndex) continue;
    CZyrPakFileEntry& entry = m_arrFileEntries[nIndex];
    const uint64_t nOld = entry.GetAlignedSize(*this);
    const uint64_t nNew = FootprintOf(item.key, item.record);
    if (nNew >= nOld) continue;
    const uint64_t nEntryNewEndOffset = LocalRecordOffset(entry) + nNew;
    const uint64_t nEnttryOldEndOffset = LocalRecordOffset(entry) + nOld;
    ZYR_CHECK_INVARIANT(nEntryNewEndOffset <= nEnttryOldEndOffset, kUnit,
                        "nEntryNewEndOffset > nEnttryOldEndOffset");
    m_arrFreeBlocks.push_back({nEntryNewEndOffset, nEnttryOldEndOffset - nEntryNewEndOffset});
    TakeRecord(entry, item.record);
  }
}

void CZyrPakFile::MergeFreeBlocks() {
  std::sort(m_arrFreeBlocks.begin(), m_arrFreeBlocks.end(), OffsetBelow);
  std::vector<SFreeBlock> arrMerged;
  arrMerged.reserve(m_arrFreeBlocks.size());
  for (const SFreeBlock& block : m_arrFreeBlocks) {
    if (!arrMerged.empty() && arrMerged.back().nOffset + arrMerged.back().nSize == block.nOffset)
      arrMerged.back().nSize += block.nSize;
    else
      arrMerged.push_back(block);
  }
  m_arrFreeBlocks = std::move(arrMerged);
  while (!m_arrFreeBlocks.empty() &&
         m_arrFreeBlocks.back().nOffset + m_arrFreeBlocks.back().nSize == m_nCDRStartOffset) {
    m_nCDRStartOffset = m_arrFreeBlocks.back().nOffset;
    m_arrFreeBlocks.pop_back();
  }
}

CFileHashList CZyrPakFile::UpdateFileEntries(const CFileHashList& list) {
  CFileHashList arrReleased;
  if (list.Empty()) return arrReleased;
  // Blocks released below go after the sorted ones; an entry may grow into one of them.
  size_t nSorted = m_arrFreeBlocks.size();
  auto findBlockAt = [&](uint64_t nOffset) {
    auto itSorted = std::lower_bound(
        m_arrFreeBlocks.begin(), m_arrFreeBlocks.begin() + nSorted, nOffset,
        [](const SFreeBlock& block, uint64_t n) { return block.nOffset < n; });
    if (itSorted != m_arrFreeBlocks.begin() + nSorted && itSorted->nOffset == nOffset)
      return itSorted;
    return std::find_if(m_arrFreeBlocks.begin() + nSorted, m_arrFreeBlocks.end(),
                        [nOffset](const SFreeBlock& block) { return block.nOffset == nOffset; });
  };

  size_t nKept = 0;
  for (size_t i = 0; i < m_arrFileEntries.size(); ++i) {
    CZyrPakFileEntry& entry = m_arrFileEntries[i];
    if (const SFileHashEntry* pRecord = list.Find(entry.GetFileName())) {
      const uint64_t nOld = entry.GetAlignedSize(*this);
      const uint64_t nNew = FootprintOf(entry.GetFileName(), *pRecord);
      if (nNew > nOld) {
        const uint64_t nExtra = nNew - nOld;
        auto itBlock = findBlockAt(LocalRecordOffset(entry) + nOld);
        if (itBlock == m_arrFreeBlocks.end() || itBlock->nSize < nExtra) {
          m_arrFreeBlocks.push_back({LocalRecordOffset(entry), nOld});
          arrReleased.InsertUnique(entry.GetFileName(), *pRecord);
          continue;
        }
        itBlock->nOffset += nExtra;
        itBlock->nSize -= nExtra;
        if (itBlock->nSize == 0) {
          if (itBlock < m_arrFreeBlocks.begin() + nSorted) --nSorted;
          m_arrFreeBlocks.erase(itBlock);
        }
      }
      TakeRecord(entry, *pRecord);
    }
    if (nKept != i) m_arrFileEntries[nKept] = std::move(entry);
    ++nKept;
  }
  m_arrFileEntries.erase(m_arrFileEntries.begin() + nKept, m_arrFileEntries.end());
  RebuildFileIndex();
  return arrReleased;
}

void CZyrPakFile::AddNewFiles(const CFileHashList& list) {
  if (list.Empty()) return;
  std::vector<SFileHashListItem> arrOrder(list.begin(), list.end());
  std::sort(arrOrder.begin(), arrOrder.end(),
            [](const SFileHashListItem& a, const SFileHashListItem& b) {
              if (a.record.compressed_size != b.record.compressed_size)
                return a.record.compressed_size > b.record.compressed_size;
              return a.key.nHandle < b.key.nHandle;
            });
  m_arrFileEntries.reserve(m_arrFileEntries.size() + arrOrder.size());

  for (const SFileHashListItem& item : arrOrder) {
    const uint64_t nRequestedSize = FootprintOf(item.key, item.record);
    ZYR_ASSERT(nRequestedSize > 0);

    auto itChosen = m_arrFreeBlocks.end();
    for (auto it = m_arrFreeBlocks.begin(); it != m_arrFreeBlocks.end(); ++it) {
      if (it->nSize < nRequestedSize) continue;
      if (itChosen == m_arrFreeBlocks.end() ||
          it->nSize - nRequestedSize <= itChosen->nSize - nRequestedSize)
        itChosen = it;
      if (it->nSize == nRequestedSize) break;
    }
    uint64_t nLocalFileRecordOffset;
    if (itChosen != m_arrFreeBlocks.end()) {
      nLocalFileRecordOffset = itChosen->nOffset;
      if (itChosen->nSize == nRequestedSize) {
        m_arrFreeBlocks.erase(itChosen);
      } else {
        itChosen->nOffset += nRequestedSize;
        itChosen->nSize -= nRequestedSize;
      }
    } else {
      nLocalFileRecordOffset = m_nCDRStartOffset;
      m_nCDRStartOffset += nRequestedSize;
    }
    ZYR_CHECK_INVARIANT(nLocalFileRecordOffset % m_PhysicalSectorSize == 0, kUnit,
                        "nLocalFileRecordOffset % m_PhysicalSectorSize");

    m_arrFileEntries.emplace_back(*this, item.key, nLocalFileRecordOffset);
    CZyrPakFileEntry& entry = m_arrFileEntries.back();
    entry.SetFromFileRecord(item.record);
    const uint16_t nNameLength = static_cast<uint16_t>(item.key.GetKeyLength());
    CLocalFileRecord& local = entry.GetLocalFileRecord();
    local.m_FileName = item.key;
    local.m_Header.nFileNameLength = nNameLength;
    local.UpdateExtranFieldLength(*this);
    SCentralFileRecord& central = entry.GetCentralDirectoryRecord();
    central.fileName = item.key;
    central.header.nFileNameLength = nNameLength;
    central.extra.zip64.nLocalRecordOffset = nLocalFileRecordOffset;
  }
  RebuildFileIndex();
}

void CZyrPakFile::EncodeTail(CAlignedBuffer& image, uint64_t nTailStart, size_t nEntries,
                             const std::vector<SFreeBlock>& arrFreeBlocks) const {
  uint64_t nCentralDirectorySize = 0;
  for (size_t i = 0; i < nEntries; ++i) {
    nCentralDirectorySize += p4k::CentralDirectoryRecordSize(
        m_arrFileEntries[i].GetCentralDirectoryRecord().header.nFileNameLength);
  }
  const uint64_t nRecordsSize =
      p4k::TailRecordsSize(nEntries, arrFreeBlocks.size(), nCentralDirectorySize);
  image.resize(nRecordsSize, *this);
  uint8_t* pData = image.data();
  const uint8_t* pLimit = pData + image.aligned_size(*this);

  for (size_t i = 0; i < nEntries; ++i) {
    const SCentralFileRecord& central = m_arrFileEntries[i].GetCentralDirectoryRecord();
    pData = p4k::EncodeInstallDuringPlayBlock(
        {central.bytes_already_written_to_disk, central.reserved}, pData, pLimit);
  }
  for (const SFreeBlock& block : arrFreeBlocks) pData = p4k::EncodeFreeBlock(block, pData, pLimit);
  const uint64_t nCentralDirectoryOffset = nTailStart + uint64_t(pData - image.data());
  for (size_t i = 0; i < nEntries; ++i) {
    const SCentralFileRecord& central = m_arrFileEntries[i].GetCentralDirectoryRecord();
    const p4k::SCentralDirectoryRecord record{central.header, central.extra};
    pData = p4k::EncodeCentralDirectoryRecord(
        record, std::string_view(central.fileName.pszPath, central.header.nFileNameLength), pData,
        pLimit);
  }
  pData = p4k::EncodeTailEndRecords(pData, pLimit, nEntries, nCentralDirectorySize,
                                    nCentralDirectoryOffset, arrFreeBlocks.size());
  if (pData > image.data() + image.aligned_size(*this)) {
    ThrowInvariant("UpdateAndWriteCDR", kUnit, __LINE__,
                   "pData > m_CDRBuffer.data() + m_CDRBuffer.aligned_size(*this)");
  }
}

void CZyrPakFile::UpdateAndWriteCDR(IStageListener& listener) {
  EncodeTail(m_CDRBuffer, m_nCDRStartOffset, m_arrFileEntries.size(), m_arrFreeBlocks);
  ResizeMemoryMappedFile(m_nCDRStartOffset + m_CDRBuffer.aligned_size(*this), listener);
  WriteCDRBuffer();
}

void UpdatePakStructure(const CZyrPakFilePtr& pPakFile,
                        const std::shared_ptr<SFileChangeSet>& pChanges,
                        const std::shared_ptr<CFileHashList>& pRemote, IStageListener& listener) {
  IStageListener* pListener = &listener;
  StartTask(listener, [pPakFile, pChanges, pRemote, pListener] {
    pPakFile->UpdatePakStructure(*pChanges, *pListener);
  });
}

}  // namespace zyr
