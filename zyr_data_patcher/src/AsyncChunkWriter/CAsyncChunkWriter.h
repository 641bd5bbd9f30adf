// Places the compressed bytes of archive entries, arriving from many transfers in any order, at
// their final positions inside the archive: batched into large sector-aligned chunks, written
// unbuffered and asynchronously, and credited to each entry's written-bytes counter only once
// they are on disk and contiguous from the entry's start. Each entry is credited on its own, so
// that a stop keeps what every entry received, whatever order the chunks complete in.
//
// One writer per run of the archive download loop, used by that run's thread only. Write
// completions run on that thread inside its alertable waits (platform::AlertableSleep), so the
// writer takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "CZyrPakFile/CZyrPakFile.h"
#include "Network/network.h"
#include "platform/platform.h"
#include "transfer_settings.h"
#include "util/aligned_memory.h"

namespace zyr {

// One entry of the archive download list.
struct SPakDownloadItem {
  uint32_t nFileIndex = 0;  // archive entry index
  uint64_t nRetries = 0;    // retries used
  char sSha256Hex[kSha256HexSize] = {};  // the entry's SHA-256 as 64 upper-case hex digits and a NUL
};

// A piece of one listed entry's stored data (nItem: its place in the download list).
struct SCheckPiece {
  size_t nItem;
  const uint8_t* pData;
  size_t nLength;
};

// Wakes the writer's thread from its wait for a buffer that checks still read.
struct SCheckWake : platform::SCompletion {
  std::atomic<bool> bArmed{false};   // the writer's thread waits
  std::atomic<bool> bPosted{false};  // posted to it and not yet run
  std::shared_ptr<platform::CCompletionQueue> pQueue;
  // Any thread: ends the wait, if there is one.
  void Signal();
};

// The checks that still read a chunk buffer.
struct SChunkBufferHolds {
  std::atomic<uint32_t> nChecks{0};
  SCheckWake* pWake = nullptr;
  // Any thread: one check is done with its piece.
  void Release() {
    if (nChecks.fetch_sub(1) == 1 && pWake != nullptr) pWake->Signal();
  }
};

// Takes the stored data of listed entries while it is in the writer's memory, to check it against
// the entry's record: the pieces of each chunk, once it is complete, in one call. Each piece
// stays readable until the sink has called holds.Release() for it, and the pieces of one entry
// come in the order of its data.
class IChunkDataCheck {
 public:
  virtual ~IChunkDataCheck() = default;
  virtual void CheckData(const SCheckPiece* pPieces, size_t nPieces,
                         SChunkBufferHolds& holds) = 0;
};

class CAsyncChunkWriter {
 public:
  // Builds the chunk plan over arrDownloadList, which must be sorted by the local record offsets
  // of its entries and outlive the writer, as must rPakFile. Allocates no buffer.
  // nRequestedChunkSize is rounded up to the sector size; nMaxBuffers and nMaxWritesInFlight are
  // the budget and the write limit (the caller passes max(2, 2 x concurrentTransfers) and
  // max(1, maximumTransfersInFlight); smaller values are raised to those floors). An entry
  // resumed from an earlier run (a non-zero counter) is planned from its counter on, without its
  // local record; an entry whose counter already covers its data gets no chunk. An entry shares
  // the chunk of the entries before it only when all of its bytes fit there, so that no entry's
  // credit waits for the last bytes of another. Entries of
  // compressed size 0 do not belong in the list: no data would ever complete their record's
  // chunk, and the credit of the chunks after it would wait for good. Fails the invariant check
  // when the plan cannot be sector-aligned (a counter that is not a multiple of the sector size).
  CAsyncChunkWriter(CZyrPakFile& rPakFile, const std::vector<SPakDownloadItem>& arrDownloadList,
                    uint64_t nRequestedChunkSize, uint64_t nMaxBuffers,
                    uint64_t nMaxWritesInFlight);
  // Waits, alertably, until no write of this writer is in flight; frees the buffers. Never
  // throws: a failure reported by a late completion is dropped (the run has already ended).
  ~CAsyncChunkWriter();
  CAsyncChunkWriter(const CAsyncChunkWriter&) = delete;
  CAsyncChunkWriter& operator=(const CAsyncChunkWriter&) = delete;

  uint64_t GetIOChunkSize() const { return m_nIOChunkSize; }

  // InitializeEntry copies the entry's local record into its first chunk (a record longer than
  // the room left there continues in the next chunks). Called when the first byte of an entry's
  // data arrives from position 0; a second call for the same entry does nothing, so that a first
  // attempt that failed after placing the record can simply be repeated.
  //
  // CopyToChunk copies nLength received bytes, which start at nPosition of the entry's compressed
  // data, into the chunks and starts the write of every chunk that becomes complete. May wait
  // alertably for a buffer or a write slot (setting stats.nLastIoWaitTime); failures of
  // completions that run during such a wait leave through this call.
  //
  // Both calls throw SErrorEvent, or std::bad_alloc when a buffer cannot be had. A failed write,
  // and any failure that leaves a call after part of its bytes went into chunks, makes the writer
  // fail for good: every later InitializeEntry, CopyToChunk and WaitForAllWrites throws that
  // same failure again, since bytes would otherwise be missing from the archive or counted twice.
  void InitializeEntry(uint32_t nFileIndex, STransferStats& stats);
  void CopyToChunk(uint32_t nFileIndex, const uint8_t* pData, uint64_t nLength,
                   uint64_t nPosition, STransferStats& stats);
  // Takes a changed concurrentTransfers (budget) or maximumTransfersInFlight (write limit).
  void UpdateSettings(const STransferSettings& settings);

  // From now on (before any byte arrives) every entry's data goes to pCheck as its chunks
  // complete, and bytes must arrive in order within each entry. Until MarkVerified, an entry's
  // counter stays below its last sector, so that no stop leaves unchecked data counted whole.
  void SetContentCheck(IChunkDataCheck* pCheck);
  // The entry's content checked out: its counter may now cover all of its data.
  void MarkVerified(uint32_t nFileIndex);
  // The entry's data did not check out: waits for every write in flight, puts its counter to 0 on
  // disk, and plans its whole region anew, record included, so that it can be fetched again from
  // byte 0. Bytes it left in chunks shared with other entries are not written. Throws what a
  // completion or the counter flush throws.
  void RestartEntry(uint32_t nFileIndex);
  // Waits alertably until no write is in flight, then forces the archive's counter flush.
  // Throws the writer's failure, if it has one, instead of flushing.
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
  friend class CAsyncChunkWriterTestPeer;

  static constexpr uint64_t kNoChunk = UINT64_MAX;
  static constexpr size_t kNoItem = SIZE_MAX;

  // A chunk buffer, and the checks that still read it.
  struct SChunkBuffer {
    AlignedPtr<char> pData;
    SChunkBufferHolds holds;
  };

  // One contiguous, sector-aligned range of the archive, written with one request.
  struct SIOChunk {
    // Committed: every entry with bytes here has been credited with them (or the chunk was
    // dropped).
    enum EState { Downloading = 0, Written = 1, Committed = 2 };
    EState eState = Downloading;
    uint64_t nStartOffset = 0;
    uint64_t nEndOffset = 0;
    uint64_t nBytesToBeWritten = 0;  // real bytes still to arrive; padding is not counted
    uint64_t nFirstItem = 0;         // download list index of the entry that opened the chunk
    uint32_t nPartsToCredit = 0;     // entries with bytes here not yet credited with them
    // Planned anew for one restarted entry: holds nothing of the entries after nFirstItem.
    bool bSolo = false;
    // nullptr, a buffer of the chunk size, or kFlushedMarker once its write has started.
    char* arrData = nullptr;
    SChunkBuffer* pBuffer = nullptr;
    // Ranges of restarted entries inside the chunk, which its write leaves out.
    std::vector<std::pair<uint64_t, uint64_t>> arrExcluded;

    char* GetWriteAddress(uint64_t nOffset) const;
    uint64_t FreeSpace(uint64_t nOffset) const;
  };
  // What the writer keeps of each listed entry.
  struct SItem {
    uint64_t nPlanStart = 0;  // archive offset of its first planned byte
    uint64_t nFirstChunk = kNoChunk;  // its chunks, consecutive; kNoChunk: none planned
    uint64_t nLastChunk = kNoChunk;
    uint64_t nCreditChunk = kNoChunk;  // the first of them whose part is not yet credited
    uint64_t nCopiedEnd = 0;           // archive offset after the last real byte copied
    uint64_t nDurable = 0;             // data bytes on disk, contiguous from the data's start
    bool bVerified = true;
    bool bRecordPlaced = false;
  };
  struct SChunkWriteRequest;

  static void FileIOCompletionRoutine(platform::SAsyncWrite* pWrite);
  void OnWriteCompleted(uint64_t nCurrentChunk, SChunkBuffer* pBuffer, uint32_t nError);
  // After chunk nChunk reached the disk: credits every entry with bytes there whose earlier
  // chunks are all on disk too, and flushes the counters (at most once a second).
  void ChunkOnDisk(uint64_t nChunk);
  void CreditItem(size_t nItem);
  // The counter the entry may show: its durable bytes, below its last sector until verified.
  void UpdateCounter(size_t nItem);
  void PlanEntry(uint64_t nItem, uint64_t& nSmallestOffset);
  void OpenChunks(uint64_t nItem, uint64_t nStartOffset, uint64_t& nRemainingWriteBytes,
                  uint64_t& nRemainingRealBytes, bool bSolo);
  // Takes a restarted entry's bytes out of one of its old chunks.
  void LeaveChunk(size_t nItem, uint64_t nChunk);
  // The chunk's bytes but its excluded ranges, written synchronously.
  void WriteAroundExcluded(uint64_t nChunk);
  // A buffer no chunk uses any more: free for reuse once no check reads it.
  void ReleaseBuffer(SChunkBuffer* pBuffer);
  // Moves the buffers no check reads any more from m_arrHeldBuffers to m_arrFreeBuffers.
  void CollectCheckedBuffers();
  size_t ItemOf(uint32_t nFileIndex) const;
  // Copies the entry bytes that belong at archive offset nOffset on; pszFunction names the
  // caller in invariant failures.
  void CopyBytes(const char* pszFunction, uint32_t nFileIndex, uint64_t nOffset,
                 const uint8_t* pData, uint64_t nLength, STransferStats& stats);
  // Hands the entries' data in a complete chunk to the check.
  void CheckChunk(const SIOChunk& rChunk);
  // Calls fnItem(nItem) for every entry with bytes in chunk nChunk.
  template <typename FnItem>
  void ForEachItemIn(uint64_t nChunk, FnItem&& fnItem) const;
  // A buffer of the chunk size, from the free list or newly allocated; its bytes are whatever
  // they were.
  SChunkBuffer* GetChunkBuffer(STransferStats& stats);
  // Zeros the padding of rChunk's buffer: the bytes after each entry's data up to its sector's
  // end, which no received byte covers.
  void ZeroPadding(const SIOChunk& rChunk);
  void FlushChunk(uint64_t nChunk, STransferStats& stats);
  void ThrowIfFailed() const;
  void RecordFailure(std::exception_ptr pFailure);

  CZyrPakFile& m_rPakFile;
  const std::vector<SPakDownloadItem>& m_arrDownloadList;
  uint64_t m_nIOChunkSize = 0;
  std::vector<SIOChunk> m_arrIOChunks;
  std::vector<SItem> m_arrItems;       // per download list item
  std::vector<size_t> m_arrItemOfFile;  // per archive entry; kNoItem when not listed
  std::vector<std::unique_ptr<SChunkBuffer>> m_arrBuffers;  // every buffer allocated
  std::vector<SChunkBuffer*> m_arrFreeBuffers;
  std::vector<SChunkBuffer*> m_arrHeldBuffers;  // written, still read by a check
  IChunkDataCheck* m_pCheck = nullptr;
  std::vector<SCheckPiece> m_arrPieces;  // of the chunk being handed to the check
  SCheckWake m_checkWake;
  uint64_t m_nMaxBuffers = 0;
  uint64_t m_nWritesInFlight = 0;
  uint64_t m_nMaxWritesInFlight = 0;
  std::vector<uint8_t> m_arrRecordImage;  // a local record as it goes into the chunks
  std::exception_ptr m_pFailure;          // set once the writer has failed for good
  // The routine the writes of this writer complete with; tests wrap it.
  void (*m_pfnWriteDone)(platform::SAsyncWrite* pWrite) = &FileIOCompletionRoutine;
};

}  // namespace zyr
