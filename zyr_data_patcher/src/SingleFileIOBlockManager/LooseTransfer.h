// The state of one running loose-file transfer: what the download loop set up and what the write
// pipeline keeps while the file's bytes go from the network through the decoder to the disk.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "Network/curl_api.h"
#include "Network/network.h"
#include "errors.h"
#include "platform/platform.h"
#include "util/aligned_memory.h"
#include "util/file_util.h"
#include "util/stream_decompression.h"

namespace zyr {

// A block buffer of the single-file block writer, aligned to the sector size.
using CIOBlock = AlignedPtr<uint8_t>;

// The file a transfer writes its bytes to before they are renamed to the loose file's name.
// Removed when the transfer ends without having renamed it (failed, retried, cancelled), after
// the transfer's handles are closed.
struct SPartialFile {
  SPartialFile() = default;
  ~SPartialFile() {
    if (bOnDisk && pTree != nullptr) pTree->RemoveIfOpen(sName);
  }
  SPartialFile(const SPartialFile&) = delete;
  SPartialFile& operator=(const SPartialFile&) = delete;

  CLooseFileTree* pTree = nullptr;
  std::string sName;     // the loose file's name + kPartialFileSuffix
  std::string sPath;     // its full path, for texts
  bool bOnDisk = false;  // created and not renamed yet
};

// Reference counted: created with one reference (the download loop's); every block write in
// flight holds one more, so the transfer lives until its last write has completed. Allocate it
// with new; Release deletes it when the count reaches 0.
struct SLooseTransfer {
  SLooseTransfer() { ClearErrorEvent(error); }
  SLooseTransfer(const SLooseTransfer&) = delete;
  SLooseTransfer& operator=(const SLooseTransfer&) = delete;

  void AddRef() { ++nRefCount; }
  void Release() {
    if (--nRefCount == 0) delete this;
  }

  // Set by the loop before the first data arrives.
  const SFileHashListItem* pRecord = nullptr;  // sizes, method, SHA-256, DOS time and date
  uint64_t nCompressedSize = 0;
  uint64_t nFileSizeUncompressed = 0;
  uint16_t compression_method = 0;
  CLooseFileTree* pTree = nullptr;  // the installation directory's
  std::string sName;                // the record's name
  std::string sPath;                // installation directory + record name, for texts
  std::string sUrl;
  size_t nQueueIndex = 0;
  std::unique_ptr<CURL, SEasyHandleDeleter> pEasy;
  char szErrorBuffer[CURL_ERROR_SIZE] = {};
  SErrorEvent error;  // the loop's record of the transfer's failure
  uint64_t nBytesReceived = 0;  // compressed bytes fed so far
  void* pUser = nullptr;        // the loop's; handed back in the written hook

  // ---- The write pipeline's ----------------------------------------------------------------
  uint64_t nRefCount = 1;
  SPartialFile partialFile;    // before the handles: removed only once they are closed
  platform::CFile hAsyncFile;  // the block writes
  platform::CFile hSyncFile;   // the synchronous repeat of a write, the cut, the sync
  CIOBlock pIOBlock;           // the block being filled; null before the first bytes
  uint64_t nIOBufferPos = 0;   // bytes in it
  uint64_t nBlockFileOffset = 0;  // where it goes in the file
  std::vector<uint8_t> arrInput;  // compressed bytes not consumed yet
  std::unique_ptr<SStreamDecompression> pDecoder;
  platform::CSha256 sha256;       // of the decoded bytes, block by block as they are flushed
  uint64_t nBytesHashed = 0;
  uint64_t nBytesWritten = 0;     // by completed writes, sector padding included
  uint64_t nWritesPending = 0;
  bool bFinalWriteIssued = false;  // verified; the last block's write has started
  bool bAbandoned = false;
  std::exception_ptr pWriteFailure;  // the first failure a completion reported for this file
};

// Holds one reference; for the loop, which keeps its transfers in containers.
class CLooseTransferRef {
 public:
  CLooseTransferRef() = default;
  // Takes over a reference the caller owns (as from new SLooseTransfer).
  explicit CLooseTransferRef(SLooseTransfer* pTransfer) : m_pTransfer(pTransfer) {}
  ~CLooseTransferRef() { reset(); }
  CLooseTransferRef(CLooseTransferRef&& other) noexcept : m_pTransfer(other.m_pTransfer) {
    other.m_pTransfer = nullptr;
  }
  CLooseTransferRef& operator=(CLooseTransferRef&& other) noexcept {
    if (this != &other) {
      reset();
      m_pTransfer = other.m_pTransfer;
      other.m_pTransfer = nullptr;
    }
    return *this;
  }
  CLooseTransferRef(const CLooseTransferRef&) = delete;
  CLooseTransferRef& operator=(const CLooseTransferRef&) = delete;

  SLooseTransfer* get() const { return m_pTransfer; }
  SLooseTransfer* operator->() const { return m_pTransfer; }
  SLooseTransfer& operator*() const { return *m_pTransfer; }
  explicit operator bool() const { return m_pTransfer != nullptr; }
  void reset() {
    if (m_pTransfer != nullptr) m_pTransfer->Release();
    m_pTransfer = nullptr;
  }

 private:
  SLooseTransfer* m_pTransfer = nullptr;
};

}  // namespace zyr
