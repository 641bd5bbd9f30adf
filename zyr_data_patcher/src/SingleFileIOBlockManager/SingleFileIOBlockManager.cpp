#include "SingleFileIOBlockManager/SingleFileIOBlockManager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "util.h"
#include "util/file_util.h"
#include "zyr_assert.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "SingleFileIOBlockManager";

// The system would not take the write asynchronously; it is repeated synchronously.
constexpr uint32_t kErrorCantWait = 554;

// Writes take a 32-bit length.
constexpr uint64_t kMaxBlockSize = UINT32_MAX & ~(kSectorSize - 1);

[[noreturn]] void ThrowFileFailure(uint32_t nError, const std::string& sPath) {
  SErrorEvent error = MakeErrorEvent(ERROR_IO, "FileIOCompletionRoutine(SingleFile) failed with \"%s\"",
                                     GetSystemErrorText(nError));
  SetErrorDetail(error, sPath.c_str());
  throw error;
}

// A full volume is ERROR_DISK_FULL; any other error names the file.
[[noreturn]] void ThrowWriteFailure(uint32_t nError, const char* pszCall, const std::string& sPath) {
  SErrorEvent error = MakeWriteFailure(nError, pszCall);
  if (error.nType != ERROR_DISK_FULL) SetErrorDetail(error, sPath.c_str());
  throw error;
}

[[noreturn]] void ThrowContentMismatch(const SLooseTransfer& transfer) {
  throw MakeErrorEvent(ERROR_DECOMPRESSION, "Loose file content does not match its record: %s",
                       transfer.sPath.c_str());
}

// The failure being handled, naming the transfer's file and URL.
std::exception_ptr NamedFailure(const SLooseTransfer& transfer) {
  try {
    throw;
  } catch (SErrorEvent& error) {
    NameLooseTransfer(error, transfer);
  } catch (...) {
  }
  return std::current_exception();
}

void ThrowIfFileFailed(const SLooseTransfer& transfer) {
  if (transfer.pWriteFailure) std::rethrow_exception(transfer.pWriteFailure);
}

}  // namespace

struct SingleFileIOBlockManager::SBlockWriteRequest : platform::SAsyncWrite {
  // Completes an empty last block, which has nothing to write, like a write.
  struct SPosted : platform::SCompletion {
    SBlockWriteRequest* pOwner = nullptr;
  } posted;
  SingleFileIOBlockManager* pManager = nullptr;
  SLooseTransfer* pTransfer = nullptr;  // holds a reference until the routine has run
  CIOBlock pBlock;
  uint64_t nOffset = 0;
  uint32_t nLength = 0;
};

// ---- Lifetime ---------------------------------------------------------------------------------

SingleFileIOBlockManager::SingleFileIOBlockManager(uint64_t nRequestedBlockSize,
                                                   uint32_t nAlignment,
                                                   uint64_t nMaxWritesInFlight,
                                                   PfnWritten pfnWritten, void* pContext,
                                                   const SLooseFileOptions& options)
    : m_nIOBlockSize(AlignUp(std::max<uint64_t>(nRequestedBlockSize, 1), nAlignment)),
      m_nAlignment(nAlignment),
      m_nMaxWritesInFlight(std::max<uint64_t>(nMaxWritesInFlight, 1)),
      m_pfnWritten(pfnWritten),
      m_pContext(pContext),
      m_options(options) {
  ZYR_ASSERT(m_nIOBlockSize <= kMaxBlockSize);
  ZYR_ASSERT(m_pfnWritten != nullptr);
}

SingleFileIOBlockManager::~SingleFileIOBlockManager() {
  // A completion that ran after this object is gone would use freed memory.
  while (m_nWritesInFlight > 0) {
    try {
      platform::AlertableSleep(10);
    } catch (...) {
      // Another routine of this thread failed; the run has ended and nobody is left to tell.
    }
  }
}

void SingleFileIOBlockManager::WaitForAllWrites() {
  while (m_nWritesInFlight > 0) platform::AlertableSleep(10);
  if (m_pFailure) std::rethrow_exception(m_pFailure);
}

// ---- Blocks and writes ------------------------------------------------------------------------

CIOBlock SingleFileIOBlockManager::AllocateIOBlock() {
  if (!m_arrFreeIOBlocks.empty()) {
    CIOBlock pBlock = std::move(m_arrFreeIOBlocks.back());
    m_arrFreeIOBlocks.pop_back();
    return pBlock;
  }
  // Every block can come back at once; room for them all now keeps a completion from having
  // to allocate.
  m_arrFreeIOBlocks.reserve(m_arrFreeIOBlocks.capacity() + 1);
  return NewAligned<uint8_t>(m_nAlignment, m_nIOBlockSize);
}

void SingleFileIOBlockManager::FlushIOBlock(STransferStats& stats, SLooseTransfer& transfer,
                                            bool bFinal) {
  while (m_nWritesInFlight >= m_nMaxWritesInFlight) {
    stats.nLastIoWaitTime = platform::MonotonicNanoseconds();
    platform::AlertableSleep(1);
  }
  auto pRequest = std::make_unique<SBlockWriteRequest>();
  pRequest->pfnDone = m_pfnWriteDone;
  pRequest->pManager = this;
  pRequest->pTransfer = &transfer;
  pRequest->nOffset = transfer.nBlockFileOffset;
  pRequest->nLength = static_cast<uint32_t>(AlignUp(transfer.nIOBufferPos, m_nAlignment));
  pRequest->pBlock = std::move(transfer.pIOBlock);

  ++m_nWritesInFlight;
  ++transfer.nWritesPending;
  transfer.AddRef();
  if (pRequest->nLength == 0) {
    pRequest->posted.pfnRun = &RunEmptyWrite;
    pRequest->posted.pOwner = pRequest.get();
    platform::ThisThreadCompletionQueue()->Post(&pRequest->posted);
  } else if (!transfer.hAsyncFile.WriteAsync(*pRequest, pRequest->pBlock.get(), pRequest->nLength,
                                             pRequest->nOffset)) {
    // A refusal is the device's (a full or failing disk), not a broken invariant: it is
    // reported like a write that failed.
    const uint32_t nError = platform::LastErrorCode();
    --m_nWritesInFlight;
    --transfer.nWritesPending;
    transfer.Release();  // never the last reference: the caller holds one
    transfer.pIOBlock = std::move(pRequest->pBlock);
    ThrowWriteFailure(nError, "FlushIOBlock::WriteFileEx", transfer.partialFile.sPath);
  }
  pRequest.release();  // the completion routine takes it back
  // Only now: a routine that ran in the slot wait must not take an earlier write for the last.
  if (bFinal) transfer.bFinalWriteIssued = true;
}

// ---- Completions ------------------------------------------------------------------------------

void SingleFileIOBlockManager::RunEmptyWrite(platform::SCompletion* pCompletion) {
  SBlockWriteRequest* pRequest = static_cast<SBlockWriteRequest::SPosted*>(pCompletion)->pOwner;
  pRequest->nError = 0;
  pRequest->nBytesTransferred = 0;
  pRequest->pfnDone(pRequest);
}

void SingleFileIOBlockManager::FileIOCompletionRoutine(platform::SAsyncWrite* pWrite) {
  SBlockWriteRequest* pRequest = static_cast<SBlockWriteRequest*>(pWrite);
  pRequest->pManager->OnWriteCompleted(pRequest);
}

void SingleFileIOBlockManager::OnWriteCompleted(SBlockWriteRequest* pRawRequest) {
  std::unique_ptr<SBlockWriteRequest> pRequest(pRawRequest);
  CLooseTransferRef pTransfer(pRequest->pTransfer);  // the write's reference, dropped at the end
  SLooseTransfer& transfer = *pTransfer;
  --m_nWritesInFlight;
  --transfer.nWritesPending;
  try {
    uint64_t nBytesTransferred = pRequest->nBytesTransferred;
    const uint32_t nError = pRequest->nError;
    if (nError == kErrorCantWait) {
      platform::SetLastErrorCode(0);
      const bool bResult =
          transfer.hSyncFile.WriteAt(pRequest->pBlock.get(), pRequest->nLength, pRequest->nOffset);
      const uint32_t nLastError = platform::LastErrorCode();
      if (!bResult || nLastError != 0)
        throw MakeErrorEvent(ERROR_IO, "ERROR_CANT_WAIT failed with ret value %d, error %s",
                             bResult ? 1 : 0, GetSystemErrorText(nLastError));
      nBytesTransferred = pRequest->nLength;
    } else if (nError != 0) {
      ThrowWriteFailure(nError, "FileIOCompletionRoutine(SingleFile)", transfer.partialFile.sPath);
    }
    m_arrFreeIOBlocks.push_back(std::move(pRequest->pBlock));
    transfer.nBytesWritten += nBytesTransferred;
    // The byte count alone would not do: a file that ends on a block boundary has all its bytes
    // on disk before the finish has verified them.
    if (transfer.bFinalWriteIssued && transfer.nWritesPending == 0 && !transfer.pWriteFailure &&
        !transfer.bAbandoned)
      CompleteFile(transfer);
  } catch (...) {
    if (pRequest->pBlock) m_arrFreeIOBlocks.push_back(std::move(pRequest->pBlock));
    // The file's own calls report it while it is still being fed; afterwards only the writer
    // can, from a wait that knows no file.
    if (!transfer.pWriteFailure) transfer.pWriteFailure = NamedFailure(transfer);
    if (transfer.bFinalWriteIssued && !transfer.bAbandoned && !m_pFailure)
      m_pFailure = transfer.pWriteFailure;
  }
}

void SingleFileIOBlockManager::CompleteFile(SLooseTransfer& transfer) {
  const std::string& sPartial = transfer.partialFile.sPath;
  if (!transfer.hAsyncFile.Close()) ThrowFileFailure(platform::LastErrorCode(), sPartial);
  // The cut removes the last write's padding and anything a longer attempt left behind.
  if (!transfer.hSyncFile.SetLength(transfer.nFileSizeUncompressed) ||
      !transfer.hSyncFile.SyncData() || !transfer.hSyncFile.Close())
    ThrowFileFailure(platform::LastErrorCode(), sPartial);
  if (m_options.bSetFileTimes)
    SetFileModificationTime(*transfer.pTree, transfer.partialFile.sName,
                            transfer.pRecord->record.last_mod_file_time,
                            transfer.pRecord->record.last_mod_file_date);
  // Until here the old file was whole under its name; from here the new one is.
  MoveFileIntoPlace(*transfer.pTree, transfer.partialFile.sName, transfer.sName);
  transfer.partialFile.bOnDisk = false;
  m_pfnWritten(m_pContext, transfer);
}

// ---- The pipeline -----------------------------------------------------------------------------

namespace {

void HashCurrentBlock(SLooseTransfer& transfer) {
  transfer.sha256.Update(transfer.pIOBlock.get(), transfer.nIOBufferPos);
  transfer.nBytesHashed += transfer.nIOBufferPos;
}

// Decodes into blocks, flushing each full one, until a decode call leaves room in the block:
// only then does the decoder hold no output back, whether input remains or not.
size_t DecodeIntoBlocks(SingleFileIOBlockManager& writer, STransferStats& stats,
                        SLooseTransfer& transfer, const uint8_t* pInput, size_t nInput) {
  const uint64_t nBlockSize = writer.GetIOBlockSize();
  for (;;) {
    const size_t nRest = StreamDecompress(*transfer.pDecoder, pInput, nInput,
                                          transfer.pIOBlock.get(), nBlockSize,
                                          transfer.nIOBufferPos);
    pInput += nInput - nRest;
    nInput = nRest;
    // Nothing beyond the recorded size reaches the disk.
    if (transfer.nBlockFileOffset + transfer.nIOBufferPos > transfer.nFileSizeUncompressed)
      ThrowContentMismatch(transfer);
    if (transfer.nIOBufferPos != nBlockSize) return nInput;
    HashCurrentBlock(transfer);
    writer.FlushIOBlock(stats, transfer);
    transfer.pIOBlock = writer.AllocateIOBlock();
    transfer.nBlockFileOffset += nBlockSize;
    transfer.nIOBufferPos = 0;
    ThrowIfFileFailed(transfer);
  }
}

void CheckFeedable(const SLooseTransfer& transfer, const char* pszFunction) {
  if (transfer.bAbandoned || transfer.bFinalWriteIssued)
    ThrowInvariant(pszFunction, kUnit, __LINE__,
                   "transfer.bAbandoned || transfer.bFinalWriteIssued");
  ThrowIfFileFailed(transfer);
}

}  // namespace

void FeedLooseTransfer(SingleFileIOBlockManager& writer, STransferStats& stats,
                       SLooseTransfer& transfer, const uint8_t* pData, size_t n) {
  CheckFeedable(transfer, "FeedLooseTransfer");
  transfer.nBytesReceived += n;
  const uint8_t* pInput = pData;
  size_t nInput = n;
  const bool bBuffered = !transfer.arrInput.empty();
  if (bBuffered) {
    transfer.arrInput.insert(transfer.arrInput.end(), pData, pData + n);
    pInput = transfer.arrInput.data();
    nInput = transfer.arrInput.size();
  }
  if (!transfer.pDecoder)
    transfer.pDecoder = std::make_unique<SStreamDecompression>(transfer.compression_method,
                                                               transfer.nFileSizeUncompressed);
  // Before the file is opened: a method that cannot be decoded makes no file.
  InitializeStreamDecompression(*transfer.pDecoder, pInput, nInput);
  if (!transfer.hAsyncFile.IsOpen()) {
    // Beside the old file, which stays whole until this one is complete. A partial file left
    // by an earlier attempt is rewritten from offset 0 and cut to size.
    const ECreateFailureText eText = writer.Options().eCreateFailureText;
    SPartialFile& partial = transfer.partialFile;
    partial.pTree = transfer.pTree;
    partial.sName = PartialFilePath(transfer.sName);
    partial.sPath = PartialFilePath(transfer.sPath);
    // Before the open: one that fails half-way may still have made the file.
    partial.bOnDisk = true;
    transfer.hAsyncFile = CreateFileAndDirectory(*transfer.pTree, partial.sName, false, eText);
    transfer.hSyncFile = CreateFileAndDirectory(*transfer.pTree, partial.sName, true, eText);
  }
  if (!transfer.pIOBlock) transfer.pIOBlock = writer.AllocateIOBlock();
  if (!transfer.pDecoder->bStarted) {
    // The frame header is not complete yet.
    if (!bBuffered) transfer.arrInput.assign(pData, pData + n);
    return;
  }
  const size_t nRest = DecodeIntoBlocks(writer, stats, transfer, pInput, nInput);
  // Only bytes after the end of the stream are ever left over.
  if (nRest != 0) ThrowContentMismatch(transfer);
  transfer.arrInput.clear();
}

void FinishLooseTransfer(SingleFileIOBlockManager& writer, STransferStats& stats,
                         SLooseTransfer& transfer) {
  CheckFeedable(transfer, "FinishLooseTransfer");
  if (!transfer.pDecoder || !transfer.pIOBlock || transfer.pRecord == nullptr)
    ThrowInvariant("FinishLooseTransfer", kUnit, __LINE__,
                   "!transfer.pDecoder || !transfer.pIOBlock || !transfer.pRecord");
  if (transfer.pDecoder->bStarted) DecodeIntoBlocks(writer, stats, transfer, nullptr, 0);
  FinishStreamDecompression(*transfer.pDecoder);
  HashCurrentBlock(transfer);
  uint8_t arrDigest[platform::kSha256DigestSize];
  transfer.sha256.Final(arrDigest);
  static_assert(sizeof arrDigest == sizeof transfer.pRecord->record.sha256, "digest size");
  if (transfer.nBytesHashed != transfer.nFileSizeUncompressed ||
      memcmp(arrDigest, transfer.pRecord->record.sha256, sizeof arrDigest) != 0)
    ThrowContentMismatch(transfer);
  writer.FlushIOBlock(stats, transfer, true);
  ThrowIfFileFailed(transfer);
}

void NameLooseTransfer(SErrorEvent& error, const SLooseTransfer& transfer) {
  if (error.nType == ERROR_DISK_FULL || transfer.sUrl.empty() ||
      strstr(error.szDetail, transfer.sUrl.c_str()) != nullptr)
    return;
  const std::string sDetail =
      (error.szDetail[0] != '\0' ? std::string(error.szDetail) : transfer.sPath) + " from " +
      transfer.sUrl;
  SetErrorDetail(error, sDetail.c_str());
}

std::string PartialFilePath(const std::string& sPath) { return sPath + kPartialFileSuffix; }

void AbandonLooseTransfer(SLooseTransfer& transfer) {
  transfer.bAbandoned = true;
  transfer.hAsyncFile.Close();
  transfer.hSyncFile.Close();
  transfer.pIOBlock.reset();
  transfer.pDecoder.reset();
  transfer.arrInput.clear();
  transfer.arrInput.shrink_to_fit();
}

}  // namespace zyr
