// Asynchronous writes whose completion routine runs on the issuing thread during its alertable
// waits. Each issuing thread gets its own engine: a completion ring where the kernel offers one
// (aio_uring.cpp), else the I/O thread below, which writes with pwrite (after fdatasync for a
// write that waits for a barrier) and posts the completion to the issuing thread's queue.

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/fault_hook.h"
#include "platform/posix/internal.h"

namespace zyr {
namespace platform {
namespace posix {
namespace {

thread_local uint32_t t_nWritesAwaitingRoutine = 0;

class CIoThreadEngine final : public IAsyncEngine {
 public:
  CIoThreadEngine() : m_pIssuerQueue(ThisThreadCompletionQueue()) {}

  ~CIoThreadEngine() override {
    if (!m_worker.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;  // the worker still performs what is queued: the bytes were promised
    }
    m_wake.notify_one();
    m_worker.join();
  }

  EAsyncWritePath Path() const override { return EAsyncWritePath::kIoThread; }

  bool Submit(SAsyncWrite& request) override {
    if (!m_worker.joinable()) {
      try {
        m_worker = std::thread([this] { Work(); });
      } catch (const std::system_error&) {
        return Fail(kErrorNotEnoughMemory);
      }
    }
    request.link.pfnRun = &RunRoutine;
    request.pNextInList = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_pTail == nullptr)
        m_pHead = &request;
      else
        m_pTail->pNextInList = &request;
      m_pTail = &request;
    }
    m_wake.notify_one();
    return true;
  }

  // The worker finishes the device side on its own; nothing to harvest here.
  void Harvest() override {}

 private:
  static void RunRoutine(SCompletion* pCompletion) {
    SAsyncWrite* pRequest = static_cast<SAsyncWrite::SLink*>(pCompletion)->pOwner;
    --t_nWritesAwaitingRoutine;
    pRequest->pfnDone(pRequest);
  }

  void Work() {
    for (;;) {
      SAsyncWrite* pRequest;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_pHead != nullptr || m_bStop; });
        if (m_pHead == nullptr) return;
        pRequest = m_pHead;
        m_pHead = pRequest->pNextInList;
        if (m_pHead == nullptr) m_pTail = nullptr;
      }
      UseThreadIoPriority(pRequest->bLowPriority);
      if (pRequest->bSyncFirst) {
        const uint32_t nError = SyncDataRetrying(pRequest->pFile->nFd);
        pRequest->bSyncFirst = false;
        if (nError != kErrorSuccess) {
          pRequest->bBarrierFailed = true;
          FinishDeviceSide(*pRequest, nError);
          m_pIssuerQueue->Post(&pRequest->link);
          continue;
        }
        if (fault::Journaling()) fault::JournalBarrierPassed(*pRequest);
      }
      uint64_t nRemaining = pRequest->nRemaining;
      const uint64_t nBefore = nRemaining;
      const uint32_t nError =
          WriteFully(pRequest->pFile->nFd, pRequest->pData, nRemaining, pRequest->nNextOffset);
      pRequest->nBytesTransferred += nBefore - nRemaining;
      pRequest->nRemaining = static_cast<uint32_t>(nRemaining);
      FinishDeviceSide(*pRequest, nError);
      m_pIssuerQueue->Post(&pRequest->link);
    }
  }

  std::shared_ptr<CCompletionQueue> m_pIssuerQueue;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  SAsyncWrite* m_pHead = nullptr;
  SAsyncWrite* m_pTail = nullptr;
  bool m_bStop = false;
  std::thread m_worker;  // last: started after everything it uses
};

thread_local std::unique_ptr<IAsyncEngine> t_pEngine;
std::atomic<EAsyncWritePath> g_ePreferredPath{EAsyncWritePath::kIoUring};

// The ring where the kernel allows it and it is not passed over, else the I/O thread.
IAsyncEngine& ThisThreadEngine() {
  if (!t_pEngine) {
    if (g_ePreferredPath.load(std::memory_order_relaxed) == EAsyncWritePath::kIoUring)
      t_pEngine = MakeRingEngine();
    if (!t_pEngine) t_pEngine = std::make_unique<CIoThreadEngine>();
  }
  return *t_pEngine;
}

}  // namespace

uint32_t& ThisThreadWritesAwaitingRoutine() { return t_nWritesAwaitingRoutine; }

void HarvestThisThreadWrites() {
  if (t_pEngine) t_pEngine->Harvest();
}

}  // namespace posix

bool SelectThisThreadAsyncWritePath(EAsyncWritePath ePath) {
  using posix::t_pEngine;
  if (t_pEngine && t_pEngine->Path() == ePath) return true;
  if (posix::t_nWritesAwaitingRoutine != 0) return posix::Fail(kErrorSharingViolation);
  // The old engine goes first: it detaches its completion source before a new ring attaches.
  t_pEngine.reset();
  if (ePath == EAsyncWritePath::kIoUring) {
    t_pEngine = posix::MakeRingEngine();
    return t_pEngine != nullptr;
  }
  t_pEngine = std::make_unique<posix::CIoThreadEngine>();
  return true;
}

EAsyncWritePath ThisThreadAsyncWritePath() { return posix::ThisThreadEngine().Path(); }

void PreferAsyncWritePath(EAsyncWritePath ePath) {
  posix::g_ePreferredPath.store(ePath, std::memory_order_relaxed);
}

namespace posix {
namespace {

bool StartAsyncWrite(CFile::SState* pState, SAsyncWrite& request, const void* pBuffer,
                     uint32_t nBytes, uint64_t nOffset, bool bSyncFirst) {
  if (pState == nullptr) return Fail(kErrorInvalidHandle);
  request.bBarrierFailed = false;
  if (bSyncFirst && !fault::Allows(EFileOperation::kSync)) {
    request.bBarrierFailed = true;
    return false;
  }
  if (!fault::Allows(EFileOperation::kWriteAsync, nOffset, nBytes)) return false;
  request.nError = kErrorSuccess;
  request.nBytesTransferred = 0;
  request.link.pOwner = &request;
  request.pFile = pState;
  request.pData = static_cast<const char*>(pBuffer);
  request.nNextOffset = nOffset;
  request.nRemaining = nBytes;
  request.bLowPriority = pState->bLowPriority;
  request.bSyncFirst = bSyncFirst;
  pState->nWritesMovingBytes.fetch_add(1, std::memory_order_relaxed);
  if (fault::Journaling()) fault::JournalAsyncStarts(request, pState->nFd, bSyncFirst);
  if (!ThisThreadEngine().Submit(request)) {
    if (fault::Journaling()) fault::JournalAsyncEnds(request, LastErrorCode());
    pState->nWritesMovingBytes.fetch_sub(1, std::memory_order_release);
    request.pFile = nullptr;
    request.bBarrierFailed = bSyncFirst;
    return false;
  }
  ++t_nWritesAwaitingRoutine;
  return true;
}

}  // namespace
}  // namespace posix

bool CFile::WriteAsync(SAsyncWrite& request, const void* pBuffer, uint32_t nBytes,
                       uint64_t nOffset) {
  return posix::StartAsyncWrite(m_pState, request, pBuffer, nBytes, nOffset, false);
}

bool CFile::WriteAsyncAfterSync(SAsyncWrite& request, const void* pBuffer, uint32_t nBytes,
                                uint64_t nOffset) {
  return posix::StartAsyncWrite(m_pState, request, pBuffer, nBytes, nOffset, true);
}

}  // namespace platform
}  // namespace zyr
