#include "AsyncChunkWriter/CAsyncChunkWriter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "util.h"
#include "util/file_util.h"
#include "zyr_assert.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "AsyncChunkWriter";

// Marks a chunk whose write has started: its buffer belongs to the request from then on.
char* const kFlushedMarker = reinterpret_cast<char*>(0xFFFFFFFF);

// The system would not take the write asynchronously; it is repeated synchronously.
constexpr uint32_t kErrorCantWait = 554;

// Writes take a 32-bit length.
constexpr uint64_t kMaxChunkSize = UINT32_MAX & ~(kSectorSize - 1);

[[noreturn]] void FailInvariant(const char* pszFunction, int nLine, const char* pszDescription) {
  ThrowInvariant(pszFunction, kUnit, nLine, pszDescription);
}

[[noreturn]] void FailOffsetInvariant(const char* pszFunction, int nLine, const char* pszFormat,
                                      uint64_t nFirst, uint64_t nSecond) {
  char szDescription[128];
  snprintf(szDescription, sizeof szDescription, pszFormat, static_cast<unsigned long long>(nFirst),
           static_cast<unsigned long long>(nSecond));
  FailInvariant(pszFunction, nLine, szDescription);
}

uint64_t UnsignedOrZero(int64_t nValue) { return nValue > 0 ? static_cast<uint64_t>(nValue) : 0; }

uint64_t BufferBudget(uint64_t nConcurrentTransfers) {
  return std::max<uint64_t>(2, std::min<uint64_t>(nConcurrentTransfers, UINT64_MAX / 2) * 2);
}

// Written buffers that checks still read, beyond which the data callback waits for them.
constexpr size_t kMaxBuffersBehindChecks = 8;

// The highest counter an entry of nSize stored bytes may show before its content checked out:
// short of its last sector, and still a multiple of the sector size, where a resume can start.
uint64_t UncheckedCounterLimit(uint64_t nSize, uint64_t nSectorSize) {
  return nSize == 0 ? 0 : (nSize - 1) / nSectorSize * nSectorSize;
}

}  // namespace

struct CAsyncChunkWriter::SChunkWriteRequest : platform::SAsyncWrite {
  SChunkBuffer* pBuffer = nullptr;
  CAsyncChunkWriter* pWriter = nullptr;
  uint64_t nChunk = 0;
};

// ---- Chunks -----------------------------------------------------------------------------------

namespace {

void CheckChunkOffset(const char* pszFunction, uint64_t nOffset, uint64_t nStartOffset,
                      uint64_t nEndOffset) {
  if (nOffset < nStartOffset)
    FailOffsetInvariant(pszFunction, __LINE__, "nOffset(%llu) < nStartOffset(%llu)", nOffset,
                        nStartOffset);
  if (nOffset >= nEndOffset)
    FailOffsetInvariant(pszFunction, __LINE__, "nOffset(%llu) >= nEndOffset(%llu)", nOffset,
                        nEndOffset);
}

}  // namespace

char* CAsyncChunkWriter::SIOChunk::GetWriteAddress(uint64_t nOffset) const {
  CheckChunkOffset("GetWriteAddress", nOffset, nStartOffset, nEndOffset);
  return arrData + (nOffset - nStartOffset);
}

uint64_t CAsyncChunkWriter::SIOChunk::FreeSpace(uint64_t nOffset) const {
  CheckChunkOffset("FreeSpace", nOffset, nStartOffset, nEndOffset);
  return nEndOffset - nOffset;
}

// ---- The plan ---------------------------------------------------------------------------------

CAsyncChunkWriter::CAsyncChunkWriter(CZyrPakFile& rPakFile,
                                     const std::vector<SPakDownloadItem>& arrDownloadList,
                                     uint64_t nRequestedChunkSize, uint64_t nMaxBuffers,
                                     uint64_t nMaxWritesInFlight)
    : m_rPakFile(rPakFile),
      m_arrDownloadList(arrDownloadList),
      m_nIOChunkSize(AlignUp(std::max<uint64_t>(nRequestedChunkSize, 1),
                             rPakFile.GetPhysicalSectorSize())),
      m_nMaxBuffers(std::max<uint64_t>(nMaxBuffers, 2)),
      m_nMaxWritesInFlight(std::max<uint64_t>(nMaxWritesInFlight, 1)) {
  ZYR_ASSERT(m_nIOChunkSize <= kMaxChunkSize);
  m_arrItemOfFile.assign(m_rPakFile.GetFileEntryCount(), kNoItem);
  m_arrItems.resize(m_arrDownloadList.size());
  uint64_t nSmallestOffset = 0;
  for (uint64_t nItem = 0; nItem < m_arrDownloadList.size(); ++nItem)
    PlanEntry(nItem, nSmallestOffset);
}

void CAsyncChunkWriter::PlanEntry(uint64_t nItem, uint64_t& nSmallestOffset) {
  const uint32_t nFileIndex = m_arrDownloadList[nItem].nFileIndex;
  ZYR_ASSERT(nFileIndex < m_arrItemOfFile.size());
  m_arrItemOfFile[nFileIndex] = nItem;
  const CZyrPakFileEntry& rFileEntry = m_rPakFile.GetFileEntry(nFileIndex);
  uint64_t nFileOffset = rFileEntry.GetLocalFileRecord().m_nLocalFileRecordOffset;
  uint64_t nRemainingWriteBytes = rFileEntry.GetAlignedSize(m_rPakFile);
  uint64_t nRemainingRealBytes = rFileEntry.GetUsedSize(m_rPakFile);

  // The record and the bytes an earlier run put on disk are not written again.
  const uint64_t nAlreadyWritten =
      rFileEntry.GetCentralDirectoryRecord().bytes_already_written_to_disk;
  SItem& rItem = m_arrItems[nItem];
  rItem.nDurable = nAlreadyWritten;
  rItem.bRecordPlaced = nAlreadyWritten != 0;
  if (nAlreadyWritten != 0) {
    const uint64_t nSkip = nAlreadyWritten + rFileEntry.GetLocalFileRecord().GetSize(m_rPakFile);
    nRemainingWriteBytes -= std::min(nSkip, nRemainingWriteBytes);
    nRemainingRealBytes -= std::min(nSkip, nRemainingRealBytes);
    nFileOffset += nSkip;
  }
  rItem.nPlanStart = rItem.nCopiedEnd = nFileOffset;

  ZYR_ASSERT(nSmallestOffset <= nFileOffset &&
             "wrong file order, for efficient batching they must be in offset order!");
  nSmallestOffset = nFileOffset;
  // A chunk of padding alone would never receive a byte and never be written.
  if (nRemainingRealBytes == 0) return;

  if (!m_arrIOChunks.empty()) {
    SIOChunk& rLast = m_arrIOChunks.back();
    const uint64_t nRoom = m_nIOChunkSize - (rLast.nEndOffset - rLast.nStartOffset);
    // Regions that touch share the chunk, so that small entries go out in one large write; an
    // entry that would go on beyond it starts chunks of its own, or its credit would wait for
    // the last bytes of the entry before it.
    if (nRoom != 0 && rLast.nEndOffset == nFileOffset && nRemainingWriteBytes <= nRoom) {
      rItem.nFirstChunk = rItem.nLastChunk = rItem.nCreditChunk = m_arrIOChunks.size() - 1;
      rLast.nEndOffset += nRemainingWriteBytes;
      rLast.nBytesToBeWritten += nRemainingRealBytes;
      ++rLast.nPartsToCredit;
      if (rLast.nEndOffset - rLast.nStartOffset > GetIOChunkSize())
        FailInvariant("CAsyncChunkWriter", __LINE__,
                      "m_arrIOChunks.back().nEndOffset - m_arrIOChunks.back().nStartOffset) > "
                      "GetIOChunkSize()");
      return;
    }
  }
  OpenChunks(nItem, nFileOffset, nRemainingWriteBytes, nRemainingRealBytes, false);
}

void CAsyncChunkWriter::OpenChunks(uint64_t nItem, uint64_t nStartOffset,
                                   uint64_t& nRemainingWriteBytes, uint64_t& nRemainingRealBytes,
                                   bool bSolo) {
  const uint64_t nSectorSize = m_rPakFile.GetPhysicalSectorSize();
  SItem& rItem = m_arrItems[nItem];
  rItem.nFirstChunk = rItem.nCreditChunk = m_arrIOChunks.size();
  while (nRemainingWriteBytes > 0) {
    SIOChunk chunk;
    chunk.nStartOffset = nStartOffset;
    chunk.nFirstItem = nItem;
    chunk.nPartsToCredit = 1;
    chunk.bSolo = bSolo;
    if (chunk.nStartOffset % nSectorSize != 0)
      FailInvariant("CAsyncChunkWriter", __LINE__,
                    "chunk.nStartOffset % rPakFile.GetPhysicalSectorSize()");
    const uint64_t nWriteBytesToAdd = std::min(m_nIOChunkSize, nRemainingWriteBytes);
    chunk.nEndOffset = chunk.nStartOffset + nWriteBytesToAdd;
    if (chunk.nEndOffset % nSectorSize != 0)
      FailInvariant("CAsyncChunkWriter", __LINE__,
                    "chunk.nEndOffset % rPakFile.GetPhysicalSectorSize()");
    if (chunk.nEndOffset - chunk.nStartOffset > GetIOChunkSize())
      FailInvariant("CAsyncChunkWriter", __LINE__,
                    "chunk.nEndOffset - chunk.nStartOffset) > GetIOChunkSize()");
    const uint64_t nRealBytesToAdd = std::min(m_nIOChunkSize, nRemainingRealBytes);
    chunk.nBytesToBeWritten = nRealBytesToAdd;
    if (nWriteBytesToAdd > nRemainingWriteBytes)
      FailInvariant("CAsyncChunkWriter", __LINE__, "nWriteBytesToAdd > nRemainingWriteBytes");
    if (nRealBytesToAdd > nRemainingRealBytes)
      FailInvariant("CAsyncChunkWriter", __LINE__, "nRealBytesToAdd > nRemainingRealBytes");
    m_arrIOChunks.push_back(std::move(chunk));
    nRemainingWriteBytes -= nWriteBytesToAdd;
    nRemainingRealBytes -= nRealBytesToAdd;
    nStartOffset = m_arrIOChunks.back().nEndOffset;
  }
  rItem.nLastChunk = m_arrIOChunks.size() - 1;
  if (nRemainingRealBytes != 0)
    FailInvariant("CAsyncChunkWriter", __LINE__, "nRemainingRealBytes != 0");
}

std::vector<CAsyncChunkWriter::SChunkView> CAsyncChunkWriter::GetChunkPlan() const {
  std::vector<SChunkView> arrPlan;
  arrPlan.reserve(m_arrIOChunks.size());
  for (const SIOChunk& rChunk : m_arrIOChunks)
    arrPlan.push_back(
        {rChunk.nStartOffset, rChunk.nEndOffset, rChunk.nBytesToBeWritten, rChunk.nFirstItem});
  return arrPlan;
}

size_t CAsyncChunkWriter::ItemOf(uint32_t nFileIndex) const {
  ZYR_ASSERT(nFileIndex < m_arrItemOfFile.size() && m_arrItemOfFile[nFileIndex] != kNoItem);
  return m_arrItemOfFile[nFileIndex];
}

// ---- Lifetime and settings --------------------------------------------------------------------

void SCheckWake::Signal() {
  if (bArmed.exchange(false) && !bPosted.exchange(true)) pQueue->Post(this);
}

CAsyncChunkWriter::~CAsyncChunkWriter() {
  // A wake still queued for this thread would run after the writer is gone.
  while (m_checkWake.bPosted.load()) {
    try {
      platform::AlertableSleep(1);
    } catch (...) {
    }
  }
  // A completion that ran after this object is gone would write into freed memory.
  while (m_nWritesInFlight > 0) {
    try {
      platform::AlertableSleep(10);
    } catch (...) {
      // The run has already ended with its own failure; this one has nobody left to go to.
    }
  }
}

void CAsyncChunkWriter::UpdateSettings(const STransferSettings& settings) {
  m_nMaxWritesInFlight = std::max<uint64_t>(1, UnsignedOrZero(settings.nMaximumTransfersInFlight));
  m_nMaxBuffers = BufferBudget(UnsignedOrZero(settings.nConcurrentTransfers));
}

void CAsyncChunkWriter::ThrowIfFailed() const {
  if (m_pFailure) std::rethrow_exception(m_pFailure);
}

void CAsyncChunkWriter::RecordFailure(std::exception_ptr pFailure) {
  if (!m_pFailure) m_pFailure = std::move(pFailure);
}

void CAsyncChunkWriter::WaitForAllWrites() {
  while (m_nWritesInFlight > 0) platform::AlertableSleep(10);
  ThrowIfFailed();
  m_rPakFile.FlushCDR_BytesAlreadyFlushedToDisk(true);
}

// ---- Content checks ---------------------------------------------------------------------------

void CAsyncChunkWriter::SetContentCheck(IChunkDataCheck* pCheck) {
  m_pCheck = pCheck;
  m_checkWake.pfnRun = [](platform::SCompletion* p) {
    static_cast<SCheckWake*>(p)->bPosted.store(false);
  };
  m_checkWake.pQueue = platform::ThisThreadCompletionQueue();
  for (SItem& rItem : m_arrItems) rItem.bVerified = pCheck == nullptr;
}

void CAsyncChunkWriter::MarkVerified(uint32_t nFileIndex) {
  const size_t nItem = ItemOf(nFileIndex);
  m_arrItems[nItem].bVerified = true;
  UpdateCounter(nItem);
}

void CAsyncChunkWriter::UpdateCounter(size_t nItem) {
  const SItem& rItem = m_arrItems[nItem];
  const uint32_t nFileIndex = m_arrDownloadList[nItem].nFileIndex;
  const uint64_t nSize = m_rPakFile.GetFileEntry(nFileIndex).GetCompressedFileSize();
  const uint64_t nLimit =
      rItem.bVerified ? nSize : UncheckedCounterLimit(nSize, m_rPakFile.GetPhysicalSectorSize());
  const uint64_t nCounter = std::min(rItem.nDurable, nLimit);
  const uint64_t nShown = m_rPakFile.GetFlushToDiskBytes(nFileIndex);
  if (nCounter > nShown) m_rPakFile.AddFlushToDiskBytes(nFileIndex, nCounter - nShown);
}

template <typename FnItem>
void CAsyncChunkWriter::ForEachItemIn(uint64_t nChunk, FnItem&& fnItem) const {
  // A restarted entry's old chunks are no longer its own.
  const SIOChunk& rChunk = m_arrIOChunks[nChunk];
  for (size_t nItem = rChunk.nFirstItem; nItem < m_arrItems.size(); ++nItem) {
    const SItem& rItem = m_arrItems[nItem];
    if (nItem != rChunk.nFirstItem && (rChunk.bSolo || rItem.nPlanStart >= rChunk.nEndOffset))
      return;
    if (rItem.nFirstChunk != kNoChunk && rItem.nFirstChunk <= nChunk && nChunk <= rItem.nLastChunk)
      fnItem(nItem);
  }
}

void CAsyncChunkWriter::CheckChunk(const SIOChunk& rChunk) {
  m_arrPieces.clear();
  ForEachItemIn(static_cast<uint64_t>(&rChunk - m_arrIOChunks.data()), [&](size_t nItem) {
    const CZyrPakFileEntry& rFileEntry =
        m_rPakFile.GetFileEntry(m_arrDownloadList[nItem].nFileIndex);
    const uint64_t nDataOffset = rFileEntry.GetDataOffset();
    const uint64_t nPartStart =
        std::max({rChunk.nStartOffset, nDataOffset, m_arrItems[nItem].nPlanStart});
    const uint64_t nPartEnd =
        std::min(rChunk.nEndOffset, nDataOffset + rFileEntry.GetCompressedFileSize());
    if (nPartEnd > nPartStart) {
      m_arrPieces.push_back({nItem,
                             reinterpret_cast<const uint8_t*>(rChunk.arrData) +
                                 (nPartStart - rChunk.nStartOffset),
                             static_cast<size_t>(nPartEnd - nPartStart)});
    }
  });
  if (m_arrPieces.empty()) return;
  SChunkBufferHolds& holds = rChunk.pBuffer->holds;
  holds.nChecks.fetch_add(static_cast<uint32_t>(m_arrPieces.size()));
  m_pCheck->CheckData(m_arrPieces.data(), m_arrPieces.size(), holds);
}

void CAsyncChunkWriter::RestartEntry(uint32_t nFileIndex) {
  ThrowIfFailed();
  const size_t nItem = ItemOf(nFileIndex);
  // A write of the old bytes still in flight could land after the new ones.
  while (m_nWritesInFlight > 0) platform::AlertableSleep(1);
  SItem& rItem = m_arrItems[nItem];
  if (rItem.nFirstChunk != kNoChunk) {
    for (uint64_t nChunk = rItem.nFirstChunk; nChunk <= rItem.nLastChunk; ++nChunk)
      LeaveChunk(nItem, nChunk);
  }

  // No run may resume after bytes that are about to be replaced.
  m_rPakFile.ResetFlushToDiskBytes(nFileIndex);
  m_rPakFile.FlushCDR_BytesAlreadyFlushedToDisk(true);

  const CZyrPakFileEntry& rFileEntry = m_rPakFile.GetFileEntry(nFileIndex);
  uint64_t nRemainingWriteBytes = rFileEntry.GetAlignedSize(m_rPakFile);
  uint64_t nRemainingRealBytes = rFileEntry.GetUsedSize(m_rPakFile);
  rItem.nPlanStart = rItem.nCopiedEnd = rFileEntry.GetLocalFileRecord().m_nLocalFileRecordOffset;
  rItem.nDurable = 0;
  rItem.bVerified = m_pCheck == nullptr;
  rItem.bRecordPlaced = false;
  OpenChunks(nItem, rItem.nPlanStart, nRemainingWriteBytes, nRemainingRealBytes, true);
}

void CAsyncChunkWriter::LeaveChunk(size_t nItem, uint64_t nChunk) {
  SItem& rItem = m_arrItems[nItem];
  SIOChunk& rChunk = m_arrIOChunks[nChunk];
  if (nChunk >= rItem.nCreditChunk && --rChunk.nPartsToCredit == 0 &&
      rChunk.eState == SIOChunk::Written)
    rChunk.eState = SIOChunk::Committed;
  if (rChunk.eState != SIOChunk::Downloading) return;  // on disk already, or being written

  const CZyrPakFileEntry& rFileEntry = m_rPakFile.GetFileEntry(m_arrDownloadList[nItem].nFileIndex);
  const uint64_t nDataEnd = rFileEntry.GetDataOffset() + rFileEntry.GetCompressedFileSize();
  if (rChunk.nPartsToCredit == 0) {
    // Nobody else's bytes: the chunk is never written.
    rChunk.eState = SIOChunk::Committed;
    rChunk.nBytesToBeWritten = 0;
    if (rChunk.pBuffer != nullptr) ReleaseBuffer(rChunk.pBuffer);
    rChunk.pBuffer = nullptr;
    rChunk.arrData = nullptr;
    return;
  }
  // The bytes of this entry that never came no longer hold the chunk back, and the entry's
  // sectors are left out of its write: the new attempt writes them.
  const uint64_t nMissingStart = std::max({rChunk.nStartOffset, rItem.nPlanStart, rItem.nCopiedEnd});
  const uint64_t nMissingEnd = std::min(rChunk.nEndOffset, nDataEnd);
  if (nMissingEnd > nMissingStart) rChunk.nBytesToBeWritten -= nMissingEnd - nMissingStart;
  const uint64_t nRegionStart =
      std::max(rChunk.nStartOffset, rFileEntry.GetLocalFileRecord().m_nLocalFileRecordOffset);
  const uint64_t nRegionEnd =
      std::min(rChunk.nEndOffset, AlignUp(nDataEnd, m_rPakFile.GetPhysicalSectorSize()));
  rChunk.arrExcluded.emplace_back(nRegionStart, nRegionEnd);
  if (rChunk.nBytesToBeWritten == 0 && rChunk.arrData != nullptr) {
    STransferStats unused;
    FlushChunk(nChunk, unused);
  }
}

// ---- Receiving bytes --------------------------------------------------------------------------

void CAsyncChunkWriter::InitializeEntry(uint32_t nFileIndex, STransferStats& stats) {
  ThrowIfFailed();
  SItem& rItem = m_arrItems[ItemOf(nFileIndex)];
  if (rItem.bRecordPlaced) return;
  const CLocalFileRecord& rRecord = m_rPakFile.GetFileEntry(nFileIndex).GetLocalFileRecord();
  const uint64_t nRecordSize = rRecord.GetSize(m_rPakFile);
  // The record goes in like received bytes: in one piece where it fits, across chunks where
  // a long name makes it longer than a chunk.
  m_arrRecordImage.assign(nRecordSize, 0);
  rRecord.WriteHeader(m_arrRecordImage.data(), m_arrRecordImage.data() + nRecordSize);
  CopyBytes("InitializeEntry", nFileIndex, rRecord.m_nLocalFileRecordOffset,
            m_arrRecordImage.data(), nRecordSize, stats);
  rItem.bRecordPlaced = true;
}

void CAsyncChunkWriter::CopyToChunk(uint32_t nFileIndex, const uint8_t* pData, uint64_t nLength,
                                    uint64_t nPosition, STransferStats& stats) {
  ThrowIfFailed();
  if (nLength == 0) return;
  const CZyrPakFileEntry& rFileEntry = m_rPakFile.GetFileEntry(nFileIndex);
  // Bytes past the entry's end would land in the chunks of its neighbours.
  if (nPosition > rFileEntry.GetCompressedFileSize() ||
      nLength > rFileEntry.GetCompressedFileSize() - nPosition)
    FailInvariant("CopyToChunk", __LINE__,
                  "nPosition + nLength > rFileEntry.GetCompressedFileSize()");
  CopyBytes("CopyToChunk", nFileIndex, rFileEntry.GetDataOffset() + nPosition, pData, nLength,
            stats);
}

void CAsyncChunkWriter::CopyBytes(const char* pszFunction, uint32_t nFileIndex, uint64_t nOffset,
                                  const uint8_t* pData, uint64_t nLength, STransferStats& stats) {
  const size_t nItem = ItemOf(nFileIndex);
  SItem& rItem = m_arrItems[nItem];
  ZYR_ASSERT(rItem.nFirstChunk != kNoChunk);
  // A check reads each entry's data in order.
  ZYR_ASSERT(m_pCheck == nullptr || nOffset == rItem.nCopiedEnd);
  uint64_t nChunk = rItem.nFirstChunk;
  while (nChunk < rItem.nLastChunk && m_arrIOChunks[nChunk].nEndOffset <= nOffset) ++nChunk;

  uint64_t nRemaining = nLength;
  bool bCopied = false;
  try {
    for (;;) {
      SIOChunk& rChunk = m_arrIOChunks[nChunk];
      if (rChunk.arrData == kFlushedMarker)
        FailInvariant(pszFunction, __LINE__, "rChunk.arrData == (char*)0xFFFFFFFF");
      const uint64_t nBytesToWrite = std::min(nRemaining, rChunk.FreeSpace(nOffset));
      if (rChunk.nBytesToBeWritten < nBytesToWrite)
        FailInvariant(pszFunction, __LINE__, "rChunk.nBytesToBeWritten < nBytesToWrite");
      if (rChunk.arrData == nullptr) {
        rChunk.pBuffer = GetChunkBuffer(stats);
        rChunk.arrData = rChunk.pBuffer->pData.get();
        ZeroPadding(rChunk);
      }
      memcpy(rChunk.GetWriteAddress(nOffset), pData + (nLength - nRemaining), nBytesToWrite);
      bCopied = true;
      rItem.nCopiedEnd = std::max(rItem.nCopiedEnd, nOffset + nBytesToWrite);
      rChunk.nBytesToBeWritten -= nBytesToWrite;
      if (rChunk.nBytesToBeWritten == 0) FlushChunk(nChunk, stats);
      nRemaining -= nBytesToWrite;
      if (nRemaining == 0) return;
      nOffset += nBytesToWrite;
      ++nChunk;
      if (nChunk > rItem.nLastChunk)
        FailOffsetInvariant(pszFunction, __LINE__, "nOffset(%llu) >= nEndOffset(%llu)", nOffset,
                            m_arrIOChunks[rItem.nLastChunk].nEndOffset);
    }
  } catch (...) {
    // The caller cannot tell which of its bytes went in: delivering them again would count
    // them twice, and not delivering them would leave a hole.
    if (bCopied) RecordFailure(std::current_exception());
    throw;
  }
}

CAsyncChunkWriter::SChunkBuffer* CAsyncChunkWriter::GetChunkBuffer(STransferStats& stats) {
  for (;;) {
    if (m_arrFreeBuffers.empty()) CollectCheckedBuffers();
    if (!m_arrFreeBuffers.empty()) {
      SChunkBuffer* pBuffer = m_arrFreeBuffers.back();
      m_arrFreeBuffers.pop_back();
      return pBuffer;
    }
    // Only a write in flight, or a check, can hand a buffer back. With neither, every buffer
    // sits in a partly filled chunk whose missing bytes belong to transfers that cannot run
    // while this data callback waits, so waiting would never end: take one beyond the budget
    // instead. As that happens only then, the writer never holds more than one buffer beyond
    // its partly filled chunks. Past a few buffers that only checks still read, those are
    // waited for: the checks set the pace then, and more buffers would only hold more
    // unchecked data.
    const bool bChecksBehind = m_arrHeldBuffers.size() >= kMaxBuffersBehindChecks;
    if (!bChecksBehind && (m_arrBuffers.size() < m_nMaxBuffers ||
                           (m_nWritesInFlight == 0 && m_arrHeldBuffers.empty()))) {
      // A buffer on one large page costs the system one page to pin per write instead of
      // hundreds, and the copies into it far fewer address translations.
      const uint64_t nSectorSize = m_rPakFile.GetPhysicalSectorSize();
      const bool bLargePages = m_nIOChunkSize % platform::kLargePageSize == 0 &&
                               platform::kLargePageSize % nSectorSize == 0;
      auto pBuffer = std::make_unique<SChunkBuffer>();
      pBuffer->holds.pWake = &m_checkWake;
      pBuffer->pData = NewAligned<char>(
          bLargePages ? platform::kLargePageSize : static_cast<size_t>(nSectorSize), m_nIOChunkSize);
      if (bLargePages) platform::AdviseLargeBlock(pBuffer->pData.get(), m_nIOChunkSize);
      m_arrBuffers.push_back(std::move(pBuffer));
      return m_arrBuffers.back().get();
    }
    stats.nLastIoWaitTime = platform::MonotonicNanoseconds();
    if (!m_arrHeldBuffers.empty()) {
      // The check that lets go of a buffer ends the wait; armed before the last look, so that
      // no release falls between the two unseen.
      m_checkWake.bArmed.store(true);
      CollectCheckedBuffers();
      if (!m_arrFreeBuffers.empty()) {
        m_checkWake.bArmed.store(false);
        continue;
      }
    }
    platform::AlertableSleep(1);
    m_checkWake.bArmed.store(false);
  }
}

void CAsyncChunkWriter::CollectCheckedBuffers() {
  auto it = std::partition(m_arrHeldBuffers.begin(), m_arrHeldBuffers.end(),
                           [](const SChunkBuffer* p) { return p->holds.nChecks.load() != 0; });
  m_arrFreeBuffers.insert(m_arrFreeBuffers.end(), it, m_arrHeldBuffers.end());
  m_arrHeldBuffers.erase(it, m_arrHeldBuffers.end());
}

void CAsyncChunkWriter::ReleaseBuffer(SChunkBuffer* pBuffer) {
  if (pBuffer->holds.nChecks.load() == 0)
    m_arrFreeBuffers.push_back(pBuffer);
  else
    m_arrHeldBuffers.push_back(pBuffer);
}

void CAsyncChunkWriter::ZeroPadding(const SIOChunk& rChunk) {
  // Every other byte of the chunk is a real byte that arrives before its write; zeroing only
  // the sector tails after each entry's data spares clearing a whole buffer per chunk.
  const uint64_t nSectorSize = m_rPakFile.GetPhysicalSectorSize();
  for (uint64_t nItem = rChunk.nFirstItem;; ++nItem) {
    ZYR_ASSERT(nItem < m_arrDownloadList.size());
    const CZyrPakFileEntry& rFileEntry =
        m_rPakFile.GetFileEntry(m_arrDownloadList[nItem].nFileIndex);
    const uint64_t nDataEnd = rFileEntry.GetDataOffset() + rFileEntry.GetCompressedFileSize();
    const uint64_t nPaddingEnd = std::min(AlignUp(nDataEnd, nSectorSize), rChunk.nEndOffset);
    if (nDataEnd < nPaddingEnd)
      memset(rChunk.arrData + (nDataEnd - rChunk.nStartOffset), 0, nPaddingEnd - nDataEnd);
    if (nPaddingEnd == rChunk.nEndOffset || rChunk.bSolo) return;
  }
}

void CAsyncChunkWriter::FlushChunk(uint64_t nChunk, STransferStats& stats) {
  // Checked while it is written: the buffer goes back to the free list only when both are done.
  if (m_pCheck != nullptr) CheckChunk(m_arrIOChunks[nChunk]);
  if (!m_arrIOChunks[nChunk].arrExcluded.empty()) {
    WriteAroundExcluded(nChunk);
    return;
  }
  while (m_nWritesInFlight >= m_nMaxWritesInFlight) {
    stats.nLastIoWaitTime = platform::MonotonicNanoseconds();
    platform::AlertableSleep(1);
  }
  SIOChunk& rChunk = m_arrIOChunks[nChunk];
  auto pRequest = std::make_unique<SChunkWriteRequest>();
  pRequest->pfnDone = m_pfnWriteDone;
  pRequest->pBuffer = rChunk.pBuffer;
  pRequest->pWriter = this;
  pRequest->nChunk = nChunk;
  char* const pData = rChunk.arrData;
  rChunk.arrData = kFlushedMarker;
  rChunk.pBuffer = nullptr;

  ++m_nWritesInFlight;
  if (!m_rPakFile.GetFileHandle().WriteAsync(
          *pRequest, pData, static_cast<uint32_t>(rChunk.nEndOffset - rChunk.nStartOffset),
          rChunk.nStartOffset)) {
    // A refusal is the device's (a full or failing disk), not a broken invariant: it is
    // reported like a write that failed. The chunk's bytes are gone with it.
    const SErrorEvent failure = MakeWriteFailure(platform::LastErrorCode(), "FlushChunk::WriteFileEx");
    --m_nWritesInFlight;
    ReleaseBuffer(pRequest->pBuffer);
    RecordFailure(std::make_exception_ptr(failure));
    throw failure;
  }
  pRequest.release();  // FileIOCompletionRoutine takes it back
}

void CAsyncChunkWriter::WriteAroundExcluded(uint64_t nChunk) {
  // Rare (only after an entry's content failed), so the pieces go out one by one, synchronously.
  SIOChunk& rChunk = m_arrIOChunks[nChunk];
  std::sort(rChunk.arrExcluded.begin(), rChunk.arrExcluded.end());
  SChunkBuffer* pBuffer = rChunk.pBuffer;
  char* const pData = rChunk.arrData;
  rChunk.arrData = kFlushedMarker;
  rChunk.pBuffer = nullptr;
  uint64_t nFrom = rChunk.nStartOffset;
  auto fnWrite = [&](uint64_t nTo) {
    if (nTo > nFrom &&
        !m_rPakFile.GetSyncFileHandle().WriteAt(pData + (nFrom - rChunk.nStartOffset), nTo - nFrom,
                                                nFrom)) {
      const SErrorEvent failure = MakeWriteFailure(platform::LastErrorCode(), "FlushChunk::WriteFile");
      ReleaseBuffer(pBuffer);
      RecordFailure(std::make_exception_ptr(failure));
      throw failure;
    }
  };
  for (const auto& [nStart, nEnd] : rChunk.arrExcluded) {
    fnWrite(nStart);
    nFrom = std::max(nFrom, nEnd);
  }
  fnWrite(rChunk.nEndOffset);
  ReleaseBuffer(pBuffer);
  rChunk.eState = SIOChunk::Written;
  ChunkOnDisk(nChunk);
}

// ---- Completions ------------------------------------------------------------------------------

void CAsyncChunkWriter::FileIOCompletionRoutine(platform::SAsyncWrite* pWrite) {
  std::unique_ptr<SChunkWriteRequest> pRequest(static_cast<SChunkWriteRequest*>(pWrite));
  CAsyncChunkWriter* pChunkWriter = pRequest->pWriter;
  const uint64_t nCurrentChunk = pRequest->nChunk;
  SChunkBuffer* pBuffer = pRequest->pBuffer;
  const uint32_t nError = pRequest->nError;
  pRequest.reset();
  // Each chunk is written once.
  ZYR_ASSERT(pChunkWriter->m_arrIOChunks[nCurrentChunk].eState ==
             CAsyncChunkWriter::SIOChunk::Downloading);
  pChunkWriter->OnWriteCompleted(nCurrentChunk, pBuffer, nError);
}

void CAsyncChunkWriter::OnWriteCompleted(uint64_t nCurrentChunk, SChunkBuffer* pBuffer,
                                         uint32_t nError) {
  SIOChunk& rChunk = m_arrIOChunks[nCurrentChunk];
  SErrorEvent failure;
  ClearErrorEvent(failure);
  if (nError == kErrorCantWait) {
    platform::SetLastErrorCode(0);
    const bool bResult = m_rPakFile.GetSyncFileHandle().WriteAt(
        pBuffer->pData.get(), rChunk.nEndOffset - rChunk.nStartOffset, rChunk.nStartOffset);
    const uint32_t nLastError = platform::LastErrorCode();
    if (!bResult || nLastError != 0) {
      failure = MakeErrorEvent(ERROR_IO, "ERROR_CANT_WAIT failed with ret value %d, error %s",
                               bResult ? 1 : 0, GetSystemErrorText(nLastError));
    }
  } else if (nError != 0) {
    failure = MakeWriteFailure(nError, "FileIOCompletionRoutine(P4K)");
  }

  // Whatever the outcome, the system is done with the buffer: the write no longer counts as in
  // flight, so the destructor's wait ends even after a failure.
  --m_nWritesInFlight;
  ReleaseBuffer(pBuffer);
  if (failure.nType != ERROR_NONE) {
    RecordFailure(std::make_exception_ptr(failure));
    throw failure;
  }

  rChunk.eState = SIOChunk::Written;
  ChunkOnDisk(nCurrentChunk);
}

void CAsyncChunkWriter::ChunkOnDisk(uint64_t nChunk) {
  try {
    ForEachItemIn(nChunk, [this](size_t nItem) { CreditItem(nItem); });
  } catch (...) {
    RecordFailure(std::current_exception());
    throw;
  }
  m_rPakFile.FlushCDR_BytesAlreadyFlushedToDisk(false);
}

void CAsyncChunkWriter::CreditItem(size_t nItem) {
  // Credit only bytes that are on disk and contiguous from the entry's start, so that a crash
  // never leaves a counter ahead of the data.
  SItem& rItem = m_arrItems[nItem];
  const CZyrPakFileEntry& rFileEntry = m_rPakFile.GetFileEntry(m_arrDownloadList[nItem].nFileIndex);
  const uint64_t nDataOffset = rFileEntry.GetDataOffset();
  const uint64_t nDataEnd = nDataOffset + rFileEntry.GetCompressedFileSize();
  const uint64_t nCreditFrom = rItem.nCreditChunk;
  for (; rItem.nCreditChunk <= rItem.nLastChunk; ++rItem.nCreditChunk) {
    SIOChunk& rChunk = m_arrIOChunks[rItem.nCreditChunk];
    if (rChunk.eState == SIOChunk::Downloading) break;
    const uint64_t nPartEnd = std::min(rChunk.nEndOffset, nDataEnd);
    if (nPartEnd > nDataOffset) rItem.nDurable = std::max(rItem.nDurable, nPartEnd - nDataOffset);
    if (--rChunk.nPartsToCredit == 0) rChunk.eState = SIOChunk::Committed;
  }
  if (rItem.nCreditChunk != nCreditFrom) UpdateCounter(nItem);
}

}  // namespace zyr
