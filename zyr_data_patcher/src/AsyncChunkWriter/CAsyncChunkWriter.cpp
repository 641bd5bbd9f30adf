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

constexpr uint64_t kNoChunk = UINT64_MAX;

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

}  // namespace

struct CAsyncChunkWriter::SChunkWriteRequest : platform::SAsyncWrite {
  char* pBuffer = nullptr;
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
  m_arrFirstChunkOfFile.assign(m_rPakFile.GetFileEntryCount(), kNoChunk);
  m_arrLocalRecordPlaced.assign(m_rPakFile.GetFileEntryCount(), false);
  uint64_t nSmallestOffset = 0;
  for (uint64_t nItem = 0; nItem < m_arrDownloadList.size(); ++nItem)
    PlanEntry(nItem, nSmallestOffset);
}

void CAsyncChunkWriter::PlanEntry(uint64_t nItem, uint64_t& nSmallestOffset) {
  const uint32_t nFileIndex = m_arrDownloadList[nItem].nFileIndex;
  const CZyrPakFileEntry& rFileEntry = m_rPakFile.GetFileEntry(nFileIndex);
  uint64_t nFileOffset = rFileEntry.GetLocalFileRecord().m_nLocalFileRecordOffset;
  uint64_t nRemainingWriteBytes = rFileEntry.GetAlignedSize(m_rPakFile);
  uint64_t nRemainingRealBytes = rFileEntry.GetUsedSize(m_rPakFile);

  // The record and the bytes an earlier run put on disk are not written again.
  const uint64_t nAlreadyWritten =
      rFileEntry.GetCentralDirectoryRecord().bytes_already_written_to_disk;
  if (nAlreadyWritten != 0) {
    const uint64_t nSkip = nAlreadyWritten + rFileEntry.GetLocalFileRecord().GetSize(m_rPakFile);
    nRemainingWriteBytes -= std::min(nSkip, nRemainingWriteBytes);
    nRemainingRealBytes -= std::min(nSkip, nRemainingRealBytes);
    nFileOffset += nSkip;
  }

  ZYR_ASSERT(nSmallestOffset <= nFileOffset &&
             "wrong file order, for efficient batching they must be in offset order!");
  nSmallestOffset = nFileOffset;
  // A chunk of padding alone would never receive a byte, never be written, and hold back the
  // credit of every chunk after it.
  if (nRemainingRealBytes == 0) return;

  if (!m_arrIOChunks.empty()) {
    SIOChunk& rLast = m_arrIOChunks.back();
    // Regions that touch share the chunk, so that small entries go out in one large write.
    if (rLast.nEndOffset - rLast.nStartOffset != m_nIOChunkSize &&
        rLast.nEndOffset == nFileOffset) {
      m_arrFirstChunkOfFile[nFileIndex] = m_arrIOChunks.size() - 1;
      const uint64_t nRoom = m_nIOChunkSize - (rLast.nEndOffset - rLast.nStartOffset);
      const uint64_t nWriteBytesToAdd = std::min(nRoom, nRemainingWriteBytes);
      const uint64_t nRealBytesToAdd = std::min(nRoom, nRemainingRealBytes);
      rLast.nEndOffset += nWriteBytesToAdd;
      rLast.nBytesToBeWritten += nRealBytesToAdd;
      if (rLast.nEndOffset - rLast.nStartOffset > GetIOChunkSize())
        FailInvariant("CAsyncChunkWriter", __LINE__,
                      "m_arrIOChunks.back().nEndOffset - m_arrIOChunks.back().nStartOffset) > "
                      "GetIOChunkSize()");
      nRemainingWriteBytes -= nWriteBytesToAdd;
      nRemainingRealBytes -= nRealBytesToAdd;
      OpenChunks(nItem, nFileOffset + nWriteBytesToAdd, nRemainingWriteBytes, nRemainingRealBytes,
                 false);
      return;
    }
  }
  m_arrFirstChunkOfFile[nFileIndex] = m_arrIOChunks.size();
  OpenChunks(nItem, nFileOffset, nRemainingWriteBytes, nRemainingRealBytes, true);
}

void CAsyncChunkWriter::OpenChunks(uint64_t nItem, uint64_t nStartOffset,
                                   uint64_t& nRemainingWriteBytes, uint64_t& nRemainingRealBytes,
                                   bool bStartsEntry) {
  const uint64_t nSectorSize = m_rPakFile.GetPhysicalSectorSize();
  while (nRemainingWriteBytes > 0) {
    SIOChunk chunk;
    chunk.nStartOffset = nStartOffset;
    chunk.nFirstItem = nItem;
    chunk.bStartsEntry = bStartsEntry;
    bStartsEntry = false;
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
    m_arrIOChunks.push_back(chunk);
    nRemainingWriteBytes -= nWriteBytesToAdd;
    nRemainingRealBytes -= nRealBytesToAdd;
    nStartOffset = chunk.nEndOffset;
  }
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

// ---- Lifetime and settings --------------------------------------------------------------------

CAsyncChunkWriter::~CAsyncChunkWriter() {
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

// ---- Receiving bytes --------------------------------------------------------------------------

void CAsyncChunkWriter::InitializeEntry(uint32_t nFileIndex, STransferStats& stats) {
  ThrowIfFailed();
  ZYR_ASSERT(nFileIndex < m_arrLocalRecordPlaced.size());
  if (m_arrLocalRecordPlaced[nFileIndex]) return;
  const CLocalFileRecord& rRecord = m_rPakFile.GetFileEntry(nFileIndex).GetLocalFileRecord();
  const uint64_t nRecordSize = rRecord.GetSize(m_rPakFile);
  // The record goes in like received bytes: in one piece where it fits, across chunks where
  // a long name makes it longer than the room left in its first chunk.
  m_arrRecordImage.assign(nRecordSize, 0);
  rRecord.WriteHeader(m_arrRecordImage.data(), m_arrRecordImage.data() + nRecordSize);
  CopyBytes("InitializeEntry", nFileIndex, rRecord.m_nLocalFileRecordOffset,
            m_arrRecordImage.data(), nRecordSize, stats);
  m_arrLocalRecordPlaced[nFileIndex] = true;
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
  ZYR_ASSERT(nFileIndex < m_arrFirstChunkOfFile.size());
  uint64_t nChunk = m_arrFirstChunkOfFile[nFileIndex];
  ZYR_ASSERT(nChunk != kNoChunk);
  while (nChunk + 1 < m_arrIOChunks.size() && m_arrIOChunks[nChunk].nEndOffset <= nOffset) ++nChunk;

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
        rChunk.arrData = GetChunkBuffer(stats);
        ZeroPadding(rChunk);
      }
      memcpy(rChunk.GetWriteAddress(nOffset), pData + (nLength - nRemaining), nBytesToWrite);
      bCopied = true;
      rChunk.nBytesToBeWritten -= nBytesToWrite;
      if (rChunk.nBytesToBeWritten == 0) FlushChunk(nChunk, stats);
      nRemaining -= nBytesToWrite;
      if (nRemaining == 0) return;
      nOffset += nBytesToWrite;
      ++nChunk;
      if (nChunk == m_arrIOChunks.size())
        FailOffsetInvariant(pszFunction, __LINE__, "nOffset(%llu) >= nEndOffset(%llu)", nOffset,
                            m_arrIOChunks.back().nEndOffset);
    }
  } catch (...) {
    // The caller cannot tell which of its bytes went in: delivering them again would count
    // them twice, and not delivering them would leave a hole.
    if (bCopied) RecordFailure(std::current_exception());
    throw;
  }
}

char* CAsyncChunkWriter::GetChunkBuffer(STransferStats& stats) {
  for (;;) {
    if (!m_arrFreeBuffers.empty()) {
      char* pBuffer = m_arrFreeBuffers.back();
      m_arrFreeBuffers.pop_back();
      return pBuffer;
    }
    // Only a write in flight can hand a buffer back. With none in flight every buffer sits in
    // a partly filled chunk whose missing bytes belong to transfers that cannot run while this
    // data callback waits, so waiting would never end: take one beyond the budget instead. As
    // that happens only then, the writer never holds more than one buffer beyond its partly
    // filled chunks.
    if (m_arrBuffers.size() < m_nMaxBuffers || m_nWritesInFlight == 0) {
      // A buffer on one large page costs the system one page to pin per write instead of
      // hundreds, and the copies into it far fewer address translations.
      const uint64_t nSectorSize = m_rPakFile.GetPhysicalSectorSize();
      const bool bLargePages = m_nIOChunkSize % platform::kLargePageSize == 0 &&
                               platform::kLargePageSize % nSectorSize == 0;
      AlignedPtr<char> pBuffer = NewAligned<char>(
          bLargePages ? platform::kLargePageSize : static_cast<size_t>(nSectorSize), m_nIOChunkSize);
      if (bLargePages) platform::AdviseLargeBlock(pBuffer.get(), m_nIOChunkSize);
      m_arrBuffers.push_back(std::move(pBuffer));
      return m_arrBuffers.back().get();
    }
    stats.nLastIoWaitTime = platform::MonotonicNanoseconds();
    platform::AlertableSleep(1);
  }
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
    if (nPaddingEnd == rChunk.nEndOffset) return;
  }
}

void CAsyncChunkWriter::FlushChunk(uint64_t nChunk, STransferStats& stats) {
  while (m_nWritesInFlight >= m_nMaxWritesInFlight) {
    stats.nLastIoWaitTime = platform::MonotonicNanoseconds();
    platform::AlertableSleep(1);
  }
  SIOChunk& rChunk = m_arrIOChunks[nChunk];
  auto pRequest = std::make_unique<SChunkWriteRequest>();
  pRequest->pfnDone = m_pfnWriteDone;
  pRequest->pBuffer = rChunk.arrData;
  pRequest->pWriter = this;
  pRequest->nChunk = nChunk;
  rChunk.arrData = kFlushedMarker;

  ++m_nWritesInFlight;
  if (!m_rPakFile.GetFileHandle().WriteAsync(*pRequest, pRequest->pBuffer,
                                             static_cast<uint32_t>(rChunk.nEndOffset -
                                                                   rChunk.nStartOffset),
                                             rChunk.nStartOffset)) {
    // A refusal is the device's (a full or failing disk), not a broken invariant: it is
    // reported like a write that failed. The chunk's bytes are gone with it.
    const SErrorEvent failure = MakeWriteFailure(platform::LastErrorCode(), "FlushChunk::WriteFileEx");
    --m_nWritesInFlight;
    m_arrFreeBuffers.push_back(pRequest->pBuffer);
    RecordFailure(std::make_exception_ptr(failure));
    throw failure;
  }
  pRequest.release();  // FileIOCompletionRoutine takes it back
}

// ---- Completions ------------------------------------------------------------------------------

void CAsyncChunkWriter::FileIOCompletionRoutine(platform::SAsyncWrite* pWrite) {
  std::unique_ptr<SChunkWriteRequest> pRequest(static_cast<SChunkWriteRequest*>(pWrite));
  CAsyncChunkWriter* pChunkWriter = pRequest->pWriter;
  const uint64_t nCurrentChunk = pRequest->nChunk;
  char* pBuffer = pRequest->pBuffer;
  const uint32_t nError = pRequest->nError;
  pRequest.reset();
  // Each chunk is written once.
  ZYR_ASSERT(pChunkWriter->m_arrIOChunks[nCurrentChunk].eState ==
             CAsyncChunkWriter::SIOChunk::Downloading);
  pChunkWriter->OnWriteCompleted(nCurrentChunk, pBuffer, nError);
}

void CAsyncChunkWriter::OnWriteCompleted(uint64_t nCurrentChunk, char* pBuffer, uint32_t nError) {
  SIOChunk& rChunk = m_arrIOChunks[nCurrentChunk];
  SErrorEvent failure;
  ClearErrorEvent(failure);
  if (nError == kErrorCantWait) {
    platform::SetLastErrorCode(0);
    const bool bResult = m_rPakFile.GetSyncFileHandle().WriteAt(
        pBuffer, rChunk.nEndOffset - rChunk.nStartOffset, rChunk.nStartOffset);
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
  m_arrFreeBuffers.push_back(pBuffer);
  if (failure.nType != ERROR_NONE) {
    RecordFailure(std::make_exception_ptr(failure));
    throw failure;
  }

  rChunk.eState = SIOChunk::Written;
  try {
    CommitWrittenChunks(nCurrentChunk);
  } catch (...) {
    RecordFailure(std::current_exception());
    throw;
  }
  m_rPakFile.FlushCDR_BytesAlreadyFlushedToDisk(false);
}

void CAsyncChunkWriter::CommitWrittenChunks(uint64_t nChunk) {
  // Credit only bytes that are on disk and contiguous from the entry's start, so that a crash
  // never leaves a counter ahead of the data: a chunk waits for the one before it unless it
  // starts its entry's bytes.
  for (; nChunk < m_arrIOChunks.size() && m_arrIOChunks[nChunk].eState == SIOChunk::Written;
       ++nChunk) {
    SIOChunk& rChunk = m_arrIOChunks[nChunk];
    if (nChunk != 0 && m_arrIOChunks[nChunk - 1].eState != SIOChunk::Committed &&
        !rChunk.bStartsEntry)
      return;
    rChunk.eState = SIOChunk::Committed;
    CreditEntries(rChunk);
  }
}

void CAsyncChunkWriter::CreditEntries(const SIOChunk& rChunk) {
  uint64_t nCurrentWriteOffset = rChunk.nStartOffset;
  for (uint64_t nItem = rChunk.nFirstItem;; ++nItem) {
    ZYR_ASSERT(nItem < m_arrDownloadList.size());
    const uint32_t nFileIndex = m_arrDownloadList[nItem].nFileIndex;
    const CZyrPakFileEntry& rFileEntry = m_rPakFile.GetFileEntry(nFileIndex);
    const uint64_t nFileOffset = rFileEntry.GetLocalFileRecord().m_nLocalFileRecordOffset;
    const uint64_t nDataOffset = rFileEntry.GetDataOffset();
    const uint64_t nFileEndOffset = nDataOffset + rFileEntry.GetCompressedFileSize();
    if (!(nFileOffset <= nCurrentWriteOffset && nCurrentWriteOffset < nFileEndOffset))
      FailInvariant("FileIOCompletionRoutine", __LINE__,
                    "nFileOffset <= nCurrentWriteOffset && nCurrentWriteOffset < nFileEndOffset");
    uint64_t nNextOffset;
    uint64_t nPartEnd;
    if (nFileEndOffset > rChunk.nEndOffset) {
      nPartEnd = rChunk.nEndOffset;
      nNextOffset = rChunk.nEndOffset;
    } else {
      nPartEnd = nFileEndOffset;
      nNextOffset = AlignUp(nFileEndOffset, m_rPakFile.GetPhysicalSectorSize());
    }
    // Only stored data counts; any part of the local record in this chunk does not.
    const uint64_t nDataStart = std::max(nCurrentWriteOffset, nDataOffset);
    if (nPartEnd > nDataStart) m_rPakFile.AddFlushToDiskBytes(nFileIndex, nPartEnd - nDataStart);
    if (nNextOffset > rChunk.nEndOffset)
      FailInvariant("FileIOCompletionRoutine", __LINE__, "nCurrentWriteOffset > rChunk.nEndOffset");
    if (nNextOffset == rChunk.nEndOffset) return;
    nCurrentWriteOffset = nNextOffset;
  }
}

}  // namespace zyr
