// Places the compressed bytes of archive entries, arriving from many transfers in any order, at
// their final positions inside the archive: batched into large sector-aligned chunks, written
// unbuffered and asynchronously, and credited to each entry's written-bytes counter only once
// they are on disk and contiguous from the entry's start.
//
// One writer per run of the archive download loop, used by that run's thread only. Write
// completions run on that thread inside its alertable waits (platform::AlertableSleep), so the
// writer takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "CZyrPakFile/CZyrPakFile.h"
#include "Network/network.h"
#include "platform/platform.h"
#include "transfer_settings.h"

namespace zyr {

// One entry of the archive download list.
struct SPakDownloadItem {
  uint32_t nFileIndex = 0;  // archive entry index
  uint64_t nRetries = 0;    // retries used
  char sSha256Hex[65] = {};  // the entry's SHA-256 as 64 upper-case hex digits and a NUL
};

class CAsyncChunkWriter {
 public:
  // Builds the chunk plan over arrDownloadList, which must be sorted by the local record offsets
  // of its entries and outlive the writer. Allocates no buffer. nRequestedChunkSize is rounded up
  // to the sector size; nMaxBuffers and nMaxWritesInFlight are the budget and the write limit
  // (the caller passes max(2, 2 x concurrentTransfers) and max(1, maximumTransfersInFlight)).
  // An entry resumed from an earlier run (a non-zero counter) is planned from its counter on,
  // without its local record.
  CAsyncChunkWriter(CZyrPakFile& rPakFile, const std::vector<SPakDownloadItem>& arrDownloadList,
                    uint64_t nRequestedChunkSize, uint64_t nMaxBuffers,
                    uint64_t nMaxWritesInFlight);
  // Waits, alertably, until no write of this writer is in flight; frees the buffers. Never
  // throws: a failure reported by a late completion is dropped (the run has already ended).
  ~CAsyncChunkWriter();
  CAsyncChunkWriter(const CAsyncChunkWriter&) = delete;
  CAsyncChunkWriter& operator=(const CAsyncChunkWriter&) = delete;

  uint64_t GetIOChunkSize() const { return m_nIOChunkSize; }

  // Copies the entry's local record into its first chunk. Called when the first byte of an
  // entry's data arrives from position 0.
  void InitializeEntry(uint32_t nFileIndex, STransferStats& stats);
  // Copies nLength received bytes, which start at nPosition of the entry's compressed data, into
  // the chunks and starts the write of every chunk that becomes complete. May wait alertably for
  // a buffer or a write slot (setting stats.nLastIoWaitTime); failures of completions that run
  // during such a wait leave through this call.
  void CopyToChunk(uint32_t nFileIndex, const uint8_t* pData, uint64_t nLength,
                   uint64_t nPosition, STransferStats& stats);
  // Takes a changed concurrentTransfers (budget) or maximumTransfersInFlight (write limit).
  void UpdateSettings(const STransferSettings& settings);
  // Waits alertably until no write is in flight, then forces the archive's counter flush.
  void WaitForAllWrites();

  // The chunk plan, for tests.
  struct SChunkView {
    uint64_t nStartOffset;
    uint64_t nEndOffset;
    uint64_t nBytesToBeWritten;
    uint64_t nFirstItem;
  };
  std::vector<SChunkView> GetChunkPlan() const;

 private:
  struct SIOChunk;
  struct SChunkWriteRequest;

  // The implementation's own members follow (chunk plan, first chunk of each entry, free
  // buffers, counts of buffers and writes in flight, their limits).
  CZyrPakFile& m_rPakFile;
  const std::vector<SPakDownloadItem>& m_arrDownloadList;
  uint64_t m_nIOChunkSize = 0;
};

}  // namespace zyr
