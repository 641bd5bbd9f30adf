// The completion-ring engine: one io_uring per issuing thread. The ring's eventfd is the thread's
// wake descriptor; Reap, inside AlertableSleep, collects the finished writes and runs their
// routines there, on the issuing thread. A write that waits for a barrier goes to the ring as a
// data sync first; its completion submits the write, as for the rest of a short write.

#include <liburing.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal.h"

namespace zyr {
namespace platform {
namespace posix {
namespace {

// Submission slots; writes in flight may outnumber them, since every write is submitted at once
// and the kernel keeps completions that overflow the completion ring.
constexpr unsigned kRingEntries = 64;
// A submission that meets a full completion backlog waits for it this often, 1 ms each time.
constexpr int kSubmitAttempts = 1000;

class CRingEngine final : public IAsyncEngine, public ICompletionSource {
 public:
  static std::unique_ptr<IAsyncEngine> Create() {
    std::unique_ptr<CRingEngine> pEngine(new CRingEngine);
    if (!pEngine->Start()) return nullptr;
    SetThisThreadCompletionSource(pEngine.get());
    return pEngine;
  }

  ~CRingEngine() override {
    if (m_bRingReady) {
      // Writes already given to the kernel finish before the ring goes away, including the
      // rest of a short one; their routines are never run, the thread is leaving.
      while (m_nOnDevice > 0 || m_pResubmitHead != nullptr) {
        if (m_nOnDevice > 0) {
          io_uring_cqe* pCqe;
          const int nResult = io_uring_wait_cqe(&m_ring, &pCqe);
          if (nResult < 0 && nResult != -EINTR) break;
        }
        Harvest();
      }
      SetThisThreadCompletionSource(nullptr);
      io_uring_queue_exit(&m_ring);
    }
    if (m_nEventFd >= 0) close(m_nEventFd);
  }

  EAsyncWritePath Path() const override { return EAsyncWritePath::kIoUring; }

  bool Submit(SAsyncWrite& request) override { return SubmitOne(request); }

  void Harvest() override {
    HarvestCompletions();
    while (m_pResubmitHead != nullptr) {
      SAsyncWrite* pRequest = m_pResubmitHead;
      m_pResubmitHead = pRequest->pNextInList;
      if (!SubmitOne(*pRequest)) Finish(*pRequest, LastErrorCode());
    }
  }

  uint32_t Reap() override {
    uint64_t nCount;
    while (read(m_nEventFd, &nCount, sizeof nCount) > 0 || errno == EINTR) {
    }
    Harvest();
    uint32_t nRun = 0;
    // One at a time off the list, so that a routine that throws leaves the others queued.
    while (m_pReadyHead != nullptr) {
      SAsyncWrite* pRequest = m_pReadyHead;
      m_pReadyHead = pRequest->pNextInList;
      if (m_pReadyHead == nullptr) m_pReadyTail = nullptr;
      --ThisThreadWritesAwaitingRoutine();
      ++nRun;
      pRequest->pfnDone(pRequest);
    }
    return nRun;
  }

  int WakeDescriptor() const override { return m_nEventFd; }

 private:
  CRingEngine() = default;

  bool Start() {
    io_uring_params params = {};
    const int nInit = io_uring_queue_init_params(kRingEntries, &m_ring, &params);
    if (nInit < 0) return Fail(kErrorInvalidFunction);
    m_bRingReady = true;
    // Without NODROP a burst of completions could be lost; writes must never be.
    if ((params.features & IORING_FEAT_NODROP) == 0) return Fail(kErrorInvalidFunction);
    io_uring_probe* pProbe = io_uring_get_probe_ring(&m_ring);
    const bool bWrites = pProbe != nullptr && io_uring_opcode_supported(pProbe, IORING_OP_WRITE) &&
                         io_uring_opcode_supported(pProbe, IORING_OP_FSYNC);
    io_uring_free_probe(pProbe);
    if (!bWrites) return Fail(kErrorInvalidFunction);
    m_nEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nEventFd < 0) return FailWithErrno();
    if (io_uring_register_eventfd(&m_ring, m_nEventFd) < 0) return Fail(kErrorInvalidFunction);
    return true;
  }

  // Hands the request's remaining bytes to the kernel.
  bool SubmitOne(SAsyncWrite& request) {
    io_uring_sqe* pSqe = io_uring_get_sqe(&m_ring);
    if (pSqe == nullptr) {
      io_uring_submit(&m_ring);  // every write is submitted at once, so this is a leftover
      pSqe = io_uring_get_sqe(&m_ring);
      if (pSqe == nullptr) return Fail(kErrorNotEnoughMemory);
    }
    if (request.bSyncFirst) {
      io_uring_prep_fsync(pSqe, request.pFile->nFd, IORING_FSYNC_DATASYNC);
    } else {
      io_uring_prep_write(pSqe, request.pFile->nFd, request.pData, request.nRemaining,
                          request.nNextOffset);
      if (request.bLowPriority) pSqe->ioprio = kIdleIoPriority;
    }
    io_uring_sqe_set_data(pSqe, &request);
    for (int nAttempt = 0; nAttempt < kSubmitAttempts;) {
      const int nSubmitted = io_uring_submit(&m_ring);
      if (nSubmitted > 0) {
        ++m_nOnDevice;
        return true;
      }
      if (nSubmitted == -EINTR) continue;
      if (nSubmitted != -EBUSY && nSubmitted != -EAGAIN && nSubmitted != 0) {
        ForgetSqe(pSqe);
        return Fail(TranslateNativeError(-nSubmitted));
      }
      // The completion backlog is full: take finished writes off it, then try again.
      if (HarvestCompletions() == 0) SleepMilliseconds(1);
      ++nAttempt;
    }
    ForgetSqe(pSqe);
    return Fail(kErrorNotEnoughMemory);
  }

  // A prepared entry cannot be taken back from the submission ring; make it harmless instead.
  static void ForgetSqe(io_uring_sqe* pSqe) {
    io_uring_prep_nop(pSqe);
    io_uring_sqe_set_data(pSqe, nullptr);
  }

  // Takes every completion off the ring. Finished writes go to the ready list, the rest of a
  // short one to the resubmit list. Runs no routine. Returns how many completions it took.
  uint32_t HarvestCompletions() {
    uint32_t nTaken = 0;
    io_uring_cqe* pCqe;
    while (io_uring_peek_cqe(&m_ring, &pCqe) == 0) {
      auto* pRequest = static_cast<SAsyncWrite*>(io_uring_cqe_get_data(pCqe));
      const int nResult = pCqe->res;
      io_uring_cqe_seen(&m_ring, pCqe);
      ++nTaken;
      if (pRequest == nullptr) continue;  // a forgotten entry
      --m_nOnDevice;
      if (nResult < 0) {
        if (nResult == -EINTR)
          Resubmit(*pRequest);
        else
          Finish(*pRequest, TranslateNativeError(-nResult));
        continue;
      }
      if (pRequest->bSyncFirst) {
        pRequest->bSyncFirst = false;
        if (fault::Journaling()) fault::JournalBarrierPassed(*pRequest);
        Resubmit(*pRequest);  // the barrier holds: now the bytes
        continue;
      }
      const uint32_t nWritten = static_cast<uint32_t>(nResult);
      pRequest->pData += nWritten;
      pRequest->nNextOffset += nWritten;
      pRequest->nRemaining -= nWritten;
      pRequest->nBytesTransferred += nWritten;
      if (pRequest->nRemaining == 0)
        Finish(*pRequest, kErrorSuccess);
      else if (nWritten == 0)
        Finish(*pRequest, kErrorWriteFault);
      else
        Resubmit(*pRequest);  // a short write is never a finished one; the next try tells why
    }
    return nTaken;
  }

  void Resubmit(SAsyncWrite& request) {
    request.pNextInList = m_pResubmitHead;
    m_pResubmitHead = &request;
  }

  void Finish(SAsyncWrite& request, uint32_t nError) {
    // A barrier that succeeded is no longer pending, so a request ending with one pending ends
    // with the barrier's failure.
    request.bBarrierFailed = request.bSyncFirst;
    request.bSyncFirst = false;
    FinishDeviceSide(request, nError);
    request.pNextInList = nullptr;
    if (m_pReadyTail == nullptr)
      m_pReadyHead = &request;
    else
      m_pReadyTail->pNextInList = &request;
    m_pReadyTail = &request;
  }

  io_uring m_ring = {};
  bool m_bRingReady = false;
  int m_nEventFd = -1;
  uint32_t m_nOnDevice = 0;  // submitted, completion not yet taken
  SAsyncWrite* m_pResubmitHead = nullptr;
  SAsyncWrite* m_pReadyHead = nullptr;
  SAsyncWrite* m_pReadyTail = nullptr;
};

}  // namespace

std::unique_ptr<IAsyncEngine> MakeRingEngine() { return CRingEngine::Create(); }

}  // namespace posix
}  // namespace platform
}  // namespace zyr
