// Asynchronous writes: WriteFileEx, whose completion routine the system queues to the issuing
// thread and runs in that thread's alertable waits. The system's routine only files the write
// as finished; its own routine runs from AlertableSleep, in frames of ours, so that it may throw.
//
// A write behind a barrier (WriteAsyncAfterSync) cannot be left to the system alone: the flush
// would block the issuer. A small barrier thread per issuing thread flushes, writes, and posts
// the completion to the issuer's queue.

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/win/internal.h"

namespace zyr {
namespace platform {
namespace win {
namespace {

// The request's OVERLAPPED lives in its system record; hEvent, unused by WriteFileEx, leads
// the system's routine back to the request.
OVERLAPPED& OverlappedOf(SAsyncWrite& request) {
  static_assert(sizeof(OVERLAPPED) <= sizeof request.arrSystemRecord, "no room for OVERLAPPED");
  return *reinterpret_cast<OVERLAPPED*>(request.arrSystemRecord);
}

// STATUS_PENDING, which the system also keeps there while it works: Close must wait from the
// moment the write is filed, before the system has taken it.
constexpr ULONG_PTR kPending = 0x103;

thread_local uint32_t t_nWritesAwaitingRoutine = 0;
thread_local SAsyncWrite* t_pFinishedHead = nullptr;
thread_local SAsyncWrite* t_pFinishedTail = nullptr;

void FileInFlight(CFile::SState& state, SAsyncWrite& request) {
  state.nReferences.fetch_add(1, std::memory_order_relaxed);
  AcquireSRWLockExclusive(&state.lock);
  request.pNextInList = state.pWritesInFlight;
  state.pWritesInFlight = &request;
  ReleaseSRWLockExclusive(&state.lock);
}

// Ends the device side of a write: records the outcome and lets go of the file.
void FinishDeviceSide(SAsyncWrite& request, uint32_t nError) {
  CFile::SState* pState = request.pFile;
  AcquireSRWLockExclusive(&pState->lock);
  for (SAsyncWrite** pp = &pState->pWritesInFlight; *pp != nullptr; pp = &(*pp)->pNextInList) {
    if (*pp == &request) {
      *pp = request.pNextInList;
      break;
    }
  }
  ReleaseSRWLockExclusive(&pState->lock);
  request.pNextInList = nullptr;
  request.nError = nError;
  request.pFile = nullptr;
  ReleaseFileState(pState);
}

void RunRoutine(SAsyncWrite& request) {
  --t_nWritesAwaitingRoutine;
  request.pfnDone(&request);
}

void CALLBACK WriteDone(DWORD nError, DWORD nBytes, OVERLAPPED* pOverlapped) {
  SAsyncWrite& request = *static_cast<SAsyncWrite*>(pOverlapped->hEvent);
  request.nBytesTransferred += nBytes;
  // A file write finishes whole or with an error; a short one without is no progress.
  if (nError == ERROR_SUCCESS && nBytes < request.nRemaining) nError = kErrorWriteFault;
  request.nRemaining -= nBytes < request.nRemaining ? nBytes : request.nRemaining;
  FinishDeviceSide(request, nError);
  QueueFinishedWrite(request);
}

// The barrier thread is never joined: the per-thread record that owns it is destroyed while
// its thread ends, where the loader lock may be held, and waiting there for another thread to
// end would wait forever. The thread shares its queue with the record and ends by itself once told to and
// the queue is empty.
class CBarrierThread {
 public:
  CBarrierThread() : m_pShared(std::make_shared<SShared>()) {
    m_pShared->pIssuerQueue = ThisThreadCompletionQueue();
  }

  ~CBarrierThread() {
    if (!m_bStarted) return;
    {
      std::lock_guard<std::mutex> lock(m_pShared->mutex);
      m_pShared->bStop = true;  // what is queued is still written: the bytes were promised
    }
    m_pShared->wake.notify_one();
  }

  bool Submit(SAsyncWrite& request) {
    if (!m_bStarted) {
      try {
        std::thread([pShared = m_pShared] { Work(*pShared); }).detach();
      } catch (const std::system_error&) {
        return Fail(kErrorNotEnoughMemory);
      }
      m_bStarted = true;
    }
    request.link.pfnRun = &RunPostedRoutine;
    request.link.pNext = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_pShared->mutex);
      if (m_pShared->pTail == nullptr)
        m_pShared->pHead = &request;
      else
        m_pShared->pTail->link.pNext = &request.link;
      m_pShared->pTail = &request;
    }
    m_pShared->wake.notify_one();
    return true;
  }

 private:
  struct SShared {
    std::shared_ptr<CCompletionQueue> pIssuerQueue;
    std::mutex mutex;
    std::condition_variable wake;
    SAsyncWrite* pHead = nullptr;
    SAsyncWrite* pTail = nullptr;
    bool bStop = false;
  };

  static void RunPostedRoutine(SCompletion* pCompletion) {
    RunRoutine(*static_cast<SAsyncWrite::SLink*>(pCompletion)->pOwner);
  }

  static void Work(SShared& shared) {
    HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
      SAsyncWrite* pRequest;
      {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.wake.wait(lock, [&shared] { return shared.pHead != nullptr || shared.bStop; });
        if (shared.pHead == nullptr) break;
        pRequest = shared.pHead;
        shared.pHead = pRequest->link.pNext == nullptr
                           ? nullptr
                           : static_cast<SAsyncWrite::SLink*>(pRequest->link.pNext)->pOwner;
        if (shared.pHead == nullptr) shared.pTail = nullptr;
      }
      FinishDeviceSide(*pRequest, Perform(*pRequest, hDone));
      shared.pIssuerQueue->Post(&pRequest->link);
    }
    if (hDone != nullptr) CloseHandle(hDone);
  }

  // The flush, then the write, each waited for here.
  static uint32_t Perform(SAsyncWrite& request, HANDLE hDone) {
    HANDLE hFile = request.pFile->hFile;
    OVERLAPPED& overlapped = OverlappedOf(request);
    if (!FlushFileBuffers(hFile)) {
      request.bBarrierFailed = true;
      overlapped.Internal = 0;
      return GetLastError();
    }
    request.bSyncFirst = false;
    if (hDone == nullptr) {
      overlapped.Internal = 0;
      return kErrorNotEnoughMemory;
    }
    overlapped.hEvent = hDone;
    DWORD nWritten = 0;
    uint32_t nError = ERROR_SUCCESS;
    if (!WriteFile(hFile, request.pData, request.nRemaining, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
      nError = GetLastError();
    else if (!GetOverlappedResult(hFile, &overlapped, &nWritten, TRUE))
      nError = GetLastError();
    else if (nWritten < request.nRemaining)
      nError = kErrorWriteFault;
    if (nError != ERROR_SUCCESS && !HasOverlappedIoCompleted(&overlapped)) overlapped.Internal = 0;
    request.nBytesTransferred += nWritten;
    request.nRemaining -= nWritten;
    return nError;
  }

  std::shared_ptr<SShared> m_pShared;
  bool m_bStarted = false;
};

CPerThread<CBarrierThread>& BarrierThreads() {
  static CPerThread<CBarrierThread> s_barrierThreads;
  return s_barrierThreads;
}

bool StartAsyncWrite(CFile::SState* pState, SAsyncWrite& request, const void* pBuffer,
                     uint32_t nBytes, uint64_t nOffset, bool bSyncFirst) {
  if (pState == nullptr) return Fail(kErrorInvalidHandle);
  request.bBarrierFailed = false;
  if (bSyncFirst && !fault::Allows(EFileOperation::kSync)) {
    request.bBarrierFailed = true;
    return false;
  }
  if (!fault::Allows(EFileOperation::kWriteAsync, nOffset, nBytes)) return false;
  CBarrierThread* pBarrierThread = nullptr;
  if (bSyncFirst) {
    try {
      pBarrierThread = &BarrierThreads().Get();
    } catch (const std::bad_alloc&) {
      request.bBarrierFailed = true;
      return Fail(kErrorNotEnoughMemory);
    }
  }
  request.nError = kErrorSuccess;
  request.nBytesTransferred = 0;
  request.link.pOwner = &request;
  request.pFile = pState;
  request.pData = static_cast<const char*>(pBuffer);
  request.nNextOffset = nOffset;
  request.nRemaining = nBytes;
  request.bLowPriority = false;  // the handle carries the priority hint itself
  request.bSyncFirst = bSyncFirst;
  OVERLAPPED& overlapped = *new (request.arrSystemRecord) OVERLAPPED();
  overlapped.Offset = static_cast<DWORD>(nOffset);
  overlapped.OffsetHigh = static_cast<DWORD>(nOffset >> 32);
  overlapped.Internal = kPending;
  overlapped.hEvent = &request;
  FileInFlight(*pState, request);

  bool bStarted;
  if (bSyncFirst) {
    bStarted = pBarrierThread->Submit(request);
  } else {
    bStarted = WriteFileEx(pState->hFile, pBuffer, nBytes, &overlapped, &WriteDone) != FALSE;
    if (!bStarted) SetLastErrorCode(GetLastError());
  }
  if (!bStarted) {
    const uint32_t nError = LastErrorCode();
    overlapped.Internal = 0;
    FinishDeviceSide(request, nError);
    request.bBarrierFailed = bSyncFirst;
    SetLastErrorCode(nError);
    return false;
  }
  ++t_nWritesAwaitingRoutine;
  return true;
}

}  // namespace

uint32_t& ThisThreadWritesAwaitingRoutine() { return t_nWritesAwaitingRoutine; }

void QueueFinishedWrite(SAsyncWrite& request) {
  request.link.pNext = nullptr;
  if (t_pFinishedTail == nullptr)
    t_pFinishedHead = &request;
  else
    t_pFinishedTail->link.pNext = &request.link;
  t_pFinishedTail = &request;
}

uint32_t RunFinishedWrites() {
  uint32_t nRun = 0;
  while (t_pFinishedHead != nullptr) {
    SAsyncWrite& request = *t_pFinishedHead;
    // Taken off first: the routine may start the next write with this very record.
    t_pFinishedHead = request.link.pNext == nullptr
                          ? nullptr
                          : static_cast<SAsyncWrite::SLink*>(request.link.pNext)->pOwner;
    if (t_pFinishedHead == nullptr) t_pFinishedTail = nullptr;
    RunRoutine(request);  // a throw leaves the rest queued for the next wait
    ++nRun;
  }
  return nRun;
}

}  // namespace win

bool SelectThisThreadAsyncWritePath(EAsyncWritePath ePath) {
  // The system's overlapped writes are the one path here.
  return ePath == EAsyncWritePath::kIoThread ? true : win::Fail(kErrorInvalidFunction);
}

EAsyncWritePath ThisThreadAsyncWritePath() { return EAsyncWritePath::kIoThread; }

void PreferAsyncWritePath(EAsyncWritePath ePath) { (void)ePath; }

bool CFile::WriteAsync(SAsyncWrite& request, const void* pBuffer, uint32_t nBytes,
                       uint64_t nOffset) {
  return win::StartAsyncWrite(m_pState, request, pBuffer, nBytes, nOffset, false);
}

bool CFile::WriteAsyncAfterSync(SAsyncWrite& request, const void* pBuffer, uint32_t nBytes,
                                uint64_t nOffset) {
  return win::StartAsyncWrite(m_pState, request, pBuffer, nBytes, nOffset, true);
}

}  // namespace platform
}  // namespace zyr
