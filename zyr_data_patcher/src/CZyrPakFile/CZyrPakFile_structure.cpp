// The structure update: removed entries give their space back, changed ones shrink, grow in
// place or are released, new and released files are placed, and the tail is rebuilt and written.
#include <algorithm>
#include <cstring>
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

// Sorts the blocks by offset and merges the ones that touch.
void SortAndMerge(std::vector<SFreeBlock>& arrBlocks) {
  std::sort(arrBlocks.begin(), arrBlocks.end(), OffsetBelow);
  std::vector<SFreeBlock> arrMerged;
  arrMerged.reserve(arrBlocks.size());
  for (const SFreeBlock& block : arrBlocks) {
    if (!arrMerged.empty() && arrMerged.back().nOffset + arrMerged.back().nSize == block.nOffset)
      arrMerged.back().nSize += block.nSize;
    else
      arrMerged.push_back(block);
  }
  arrBlocks = std::move(arrMerged);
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
    // A file that becomes empty is placed anew by UpdateFileEntries.
    if (nNew >= nOld || item.record.compressed_size == 0) continue;
    const uint64_t nEntryNewEndOffset = LocalRecordOffset(entry) + nNew;
    const uint64_t nEnttryOldEndOffset = LocalRecordOffset(entry) + nOld;
    ZYR_CHECK_INVARIANT(nEntryNewEndOffset <= nEnttryOldEndOffset, kUnit,
                        "nEntryNewEndOffset > nEnttryOldEndOffset");
    m_arrFreeBlocks.push_back({nEntryNewEndOffset, nEnttryOldEndOffset - nEntryNewEndOffset});
    TakeRecord(entry, item.record);
  }
}

void CZyrPakFile::MergeFreeBlocks() {
  SortAndMerge(m_arrFreeBlocks);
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
      // An empty file's local record is written with the tail: in its old place it would replace
      // the old record while the tail on disk still lists that one.
      bool bRelease = pRecord->compressed_size == 0;
      if (!bRelease && nNew > nOld) {
        const uint64_t nExtra = nNew - nOld;
        auto itBlock = findBlockAt(LocalRecordOffset(entry) + nOld);
        bRelease = itBlock == m_arrFreeBlocks.end() || itBlock->nSize < nExtra;
        if (!bRelease) {
          itBlock->nOffset += nExtra;
          itBlock->nSize -= nExtra;
          if (itBlock->nSize == 0) {
            if (itBlock < m_arrFreeBlocks.begin() + nSorted) --nSorted;
            m_arrFreeBlocks.erase(itBlock);
          }
        }
      }
      if (bRelease) {
        m_arrFreeBlocks.push_back({LocalRecordOffset(entry), nOld});
        arrReleased.InsertUnique(entry.GetFileName(), *pRecord);
        continue;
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
  m_nFirstPlacedEntry = std::min(m_nFirstPlacedEntry, m_arrFileEntries.size());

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
  CAlignedBuffer image;
  EncodeTail(image, m_nCDRStartOffset, m_arrFileEntries.size(), m_arrFreeBlocks);
  const uint64_t nOldFileSize = m_nCurrentFileSize;
  const uint64_t nNewFileSize = m_nCDRStartOffset + image.aligned_size(*this);
  // The image before this one is what the disk holds, but for counters changed since.
  const bool bOnDisk = !m_bCountersDifferFromDisk && nNewFileSize == nOldFileSize &&
                       image.aligned_size(*this) == m_CDRBuffer.aligned_size(*this) &&
                       memcmp(image.data(), m_CDRBuffer.data(), image.aligned_size(*this)) == 0;
  m_CDRBuffer = std::move(image);
  if (!bOnDisk) {
    // Empty files placed now are the last entries: AddNewFiles places the largest first.
    size_t nFirstEmptyPlaced = m_arrFileEntries.size();
    while (nFirstEmptyPlaced > m_nFirstPlacedEntry &&
           m_arrFileEntries[nFirstEmptyPlaced - 1].GetCompressedFileSize() == 0)
      --nFirstEmptyPlaced;
    if (nFirstEmptyPlaced == m_arrFileEntries.size() && m_nCDRStartOffset >= nOldFileSize) {
      // Nothing the old tail lists is overwritten, and the write itself moves the end of the
      // file: until it has, the old tail is the last word.
      CheckGrowthFits(nNewFileSize - nOldFileSize);
      FillGapBefore(m_nCDRStartOffset, listener);
      WriteCDRBuffer();
      m_nCurrentFileSize = nNewFileSize;
      SyncArchive("UpdateAndWriteCDR::FlushFileBuffers");
    } else {
      CommitThroughTemporaryTail(nFirstEmptyPlaced, nNewFileSize, listener);
    }
  }
  m_nFirstPlacedEntry = m_arrFileEntries.size();
  m_bCountersDifferFromDisk = false;
}

void CZyrPakFile::CommitThroughTemporaryTail(size_t nFirstEmptyPlaced, uint64_t nNewFileSize,
                                             IStageListener& listener) {
  const uint64_t nOldFileSize = m_nCurrentFileSize;
  const uint64_t nTempTailStart = std::max(nOldFileSize, nNewFileSize);
  // The temporary tail lists every entry but the empty files placed now, whose places stay free
  // until their local records are on disk; the new tail's place is free in it too.
  std::vector<SFreeBlock> arrTempFreeBlocks = m_arrFreeBlocks;
  for (size_t i = nFirstEmptyPlaced; i < m_arrFileEntries.size(); ++i) {
    const CZyrPakFileEntry& entry = m_arrFileEntries[i];
    arrTempFreeBlocks.push_back({LocalRecordOffset(entry), entry.GetAlignedSize(*this)});
  }
  arrTempFreeBlocks.push_back({m_nCDRStartOffset, nTempTailStart - m_nCDRStartOffset});
  SortAndMerge(arrTempFreeBlocks);
  uint64_t nTempFileSize;
  {
    CAlignedBuffer tempImage;
    EncodeTail(tempImage, nTempTailStart, nFirstEmptyPlaced, arrTempFreeBlocks);
    nTempFileSize = nTempTailStart + tempImage.aligned_size(*this);
    CheckGrowthFits(nTempFileSize - nOldFileSize);
    FillGapBefore(nTempTailStart, listener);
    // Past the old end, so the old tail is the last word until this one is.
    WriteData(nTempTailStart, tempImage.data(), tempImage.aligned_size(*this));
  }
  m_nCurrentFileSize = nTempFileSize;
  // The old tail's place and what it counted may now be overwritten, but only once the tail
  // that lists neither is sure to be found after a power loss.
  SyncArchive("UpdateAndWriteCDR::FlushFileBuffers");

  WriteLocalRecords(nFirstEmptyPlaced);
  WriteCDRBuffer();
  SyncArchive("UpdateAndWriteCDR::FlushFileBuffers");
  if (!m_hFile.SetLength(nNewFileSize)) ThrowCallFailure("UpdateAndWriteCDR::SetEndOfFile");
  m_nCurrentFileSize = nNewFileSize;
}

void CZyrPakFile::FillGapBefore(uint64_t nOffset, IStageListener& listener) {
  // A volume without holes may refuse a write that leaves a gap. The file then ends in zeros
  // until the write at nOffset: the one stretch in which an end of the process loses the tail.
  // The kept size stays, so that a failure has the close sequence cut the zeros off again.
  if (nOffset > m_nCurrentFileSize && !IsSparse("UpdateAndWriteCDR::GetFileInformationByHandle"))
    ZeroFill(m_nCurrentFileSize, nOffset - m_nCurrentFileSize, listener);
}

void CZyrPakFile::WriteLocalRecords(size_t nFirstEntry) {
  CAlignedBuffer record;
  for (size_t i = nFirstEntry; i < m_arrFileEntries.size(); ++i) {
    const CLocalFileRecord& local = m_arrFileEntries[i].GetLocalFileRecord();
    const uint64_t nSize = local.GetSize(*this);
    record.resize(nSize, *this);
    memset(record.data(), 0, nSize);
    local.WriteHeader(record.data(), record.data() + nSize);
    WriteData(local.m_nLocalFileRecordOffset, record.data(), nSize);
  }
}

void CZyrPakFile::SyncArchive(const char* pszCall) {
  if (!m_hFile.SyncData()) ThrowCallFailure(pszCall);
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
