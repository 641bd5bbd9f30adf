// Writes the decoded contents of loose files: large sector-aligned blocks, unbuffered and
// asynchronous, several files at once, with a limit on writes in flight and a pool of reused
// block buffers. A file is written beside the old one under PartialFilePath and renamed over it
// only once it is verified and whole on disk, so that a stop leaves the old file or the new one.
//
// One writer per run of the loose-file download, used by that run's thread only. Write
// completions run on that thread inside its alertable waits (platform::AlertableSleep), so the
// writer takes no lock. Completions never throw: a failed write becomes the failure of its file
// (FeedLooseTransfer or FinishLooseTransfer throw it), or of the writer (WaitForAllWrites throws
// it) when the file's last byte had already been fed.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Network/network.h"
#include "SingleFileIOBlockManager/LooseTransfer.h"
#include "platform/platform.h"
#include "util/file_util.h"

namespace zyr {

// Where the builds of the module write loose files differently.
struct SLooseFileOptions {
  // A finished file takes its recorded modification time.
  bool bSetFileTimes = true;
  ECreateFailureText eCreateFailureText = ECreateFailureText::kSystemText;
};

class SingleFileIOBlockManager {
 public:
  using PfnWritten = void (*)(void* pContext, SLooseTransfer& transfer);

  // nRequestedBlockSize is rounded up to nAlignment (a power of two: the archive's physical
  // sector size); nMaxWritesInFlight is floored at 1. pfnWritten(pContext, transfer) runs in a
  // completion once a verified file is whole on disk: cut to its size, durable, closed, where
  // options say so carrying its recorded time, and renamed to its name, the rename durable too.
  // Whatever it throws becomes the writer's failure.
  SingleFileIOBlockManager(uint64_t nRequestedBlockSize, uint32_t nAlignment,
                           uint64_t nMaxWritesInFlight, PfnWritten pfnWritten, void* pContext,
                           const SLooseFileOptions& options = SLooseFileOptions());
  // Waits, alertably, until no write is in flight; never throws.
  ~SingleFileIOBlockManager();
  SingleFileIOBlockManager(const SingleFileIOBlockManager&) = delete;
  SingleFileIOBlockManager& operator=(const SingleFileIOBlockManager&) = delete;

  uint64_t GetIOBlockSize() const { return m_nIOBlockSize; }
  const SLooseFileOptions& Options() const { return m_options; }
  uint64_t GetWritesInFlight() const { return m_nWritesInFlight; }

  // Waits alertably until no write is in flight, then throws the first failure of a file whose
  // last byte had been fed (its final write issued or about to be), if there is one. Such a
  // failure stays: every later call throws it again.
  void WaitForAllWrites();

  // A recycled block, or a new one of GetIOBlockSize bytes; not zeroed. Throws std::bad_alloc.
  CIOBlock AllocateIOBlock();

  // Starts the write of the transfer's current block (nIOBufferPos bytes, rounded up to the
  // alignment; the padding is cut when the file completes) at its block file offset and takes
  // the block; the caller gives the transfer a new one. bFinal: the file's last write, issued
  // after verification; an empty last block writes nothing and completes like a write. Waits
  // alertably for a write slot first (setting stats.nLastIoWaitTime). Fails the invariant
  // "bResult == FALSE" when the write cannot be started.
  void FlushIOBlock(STransferStats& stats, SLooseTransfer& transfer, bool bFinal = false);

 private:
  friend class SingleFileIOBlockManagerTestPeer;
  struct SBlockWriteRequest;

  static void FileIOCompletionRoutine(platform::SAsyncWrite* pWrite);
  static void RunEmptyWrite(platform::SCompletion* pCompletion);
  void OnWriteCompleted(SBlockWriteRequest* pRequest);
  // Closes, cuts, syncs, dates and renames the finished file, then reports it.
  void CompleteFile(SLooseTransfer& transfer);

  uint64_t m_nIOBlockSize = 0;
  uint64_t m_nAlignment = 0;
  uint64_t m_nWritesInFlight = 0;
  uint64_t m_nMaxWritesInFlight = 0;
  std::vector<CIOBlock> m_arrFreeIOBlocks;
  PfnWritten m_pfnWritten = nullptr;
  void* m_pContext = nullptr;
  SLooseFileOptions m_options;
  std::exception_ptr m_pFailure;
  // The routine the writes of this writer complete with; tests wrap it.
  void (*m_pfnWriteDone)(platform::SAsyncWrite* pWrite) = &FileIOCompletionRoutine;
};

// Feeds n received compressed bytes of the transfer: on the first bytes takes a block and opens
// its partial file (two handles; one left by an earlier attempt is reused and rewritten from
// offset 0), starts the decoder, decodes into blocks and flushes every full one (possibly waiting
// for a write slot). Adds n to
// transfer.nBytesReceived. Throws SErrorEvent: the transfer's failure, including a failed write
// of its file and decoded data beyond its recorded size.
void FeedLooseTransfer(SingleFileIOBlockManager& writer, STransferStats& stats,
                       SLooseTransfer& transfer, const uint8_t* pData, size_t n);

// After the last compressed byte: finishes the decoder, checks the decoded size and SHA-256
// against the record (ERROR_DECOMPRESSION "Loose file content does not match its record: <path>"
// on a mismatch, or on input left after the end of the stream) and only then issues the final
// write. The file is reported through the writer's hook once it is whole on disk.
void FinishLooseTransfer(SingleFileIOBlockManager& writer, STransferStats& stats,
                         SLooseTransfer& transfer);

// A failed transfer, after writer.WaitForAllWrites(): closes its handles. Its partial file goes
// with the transfer's last reference; the file under the loose file's name was never touched.
void AbandonLooseTransfer(SLooseTransfer& transfer);

// Makes a failure of the transfer name its file and URL: the detail (the path, when it had none)
// gets " from <URL>". A full disk, which names no file, and a failure named already stay as
// they are.
void NameLooseTransfer(SErrorEvent& error, const SLooseTransfer& transfer);

// Where the file at sPath is written until it is complete: sPath + kPartialFileSuffix.
std::string PartialFilePath(const std::string& sPath);

}  // namespace zyr
