// Writing the written-bytes counters back to the archive.
#include <atomic>
#include <cstring>

#include "CZyrPakFile/CZyrPakFile.h"
#include "util.h"
#include "util/file_util.h"

namespace zyr {
namespace {

constexpr const char* kUnit = p4k::kSourceUnit;

constexpr const char* kBarrierCall = "FlushCDR_BytesAlreadyFlushedToDisk::FlushFileBuffers";

// A counter write that the device refused or failed is the device's fault (a full or failing
// disk), not a broken invariant: ERROR_DISK_FULL for a full volume, else ERROR_IO naming the
// archive.
[[noreturn]] void ThrowCounterWriteFailure(uint32_t nError, const std::string& sArchive) {
  SErrorEvent error = MakeWriteFailure(nError, "FlushCDR_BytesAlreadyFlushedToDisk::WriteFileEx");
  if (error.nType != ERROR_DISK_FULL) SetErrorDetail(error, sArchive.c_str());
  throw error;
}

constexpr uint64_t kFlushIntervalMs = 1000;
constexpr uint64_t kNanosecondsPerMs = 1000000;

enum ECounterFlushState : uint32_t {
  kFlushIdle,
  kFlushInFlight,
  kFlushOrphaned,  // in flight, and the archive is gone: the completion routine frees it
};

}  // namespace

struct CZyrPakFile::SCounterFlush : platform::SAsyncWrite {
  CAlignedBuffer m_FlushBuffer;
  const CZyrPakFile* m_pPakFile = nullptr;  // the archive, for a failed barrier's message
  // Read and written by the download thread, except that the close sequence may orphan it from
  // the thread that lets go of the archive last.
  std::atomic<uint32_t> m_nState{kFlushIdle};
};

void CZyrPakFile::FlushBytesAlreadDownloadedIOCallback(platform::SAsyncWrite* pRequest) {
  auto* pFlush = static_cast<SCounterFlush*>(pRequest);
  const uint32_t nError = pFlush->nError;
  // Nothing of the record may be touched after this exchange unless it says the archive is gone.
  if (pFlush->m_nState.exchange(kFlushIdle) == kFlushOrphaned) {
    delete pFlush;
    return;
  }
  if (nError != platform::kErrorSuccess && pFlush->bBarrierFailed) {
    platform::SetLastErrorCode(nError);
    pFlush->m_pPakFile->ThrowCallFailure(kBarrierCall);
  }
  if (nError != platform::kErrorSuccess)
    ThrowCounterWriteFailure(nError, pFlush->m_pPakFile->GetPakFilePath());
}

void CZyrPakFile::WaitForCounterFlush() {
  while (m_pCounterFlush != nullptr && m_pCounterFlush->m_nState.load() == kFlushInFlight)
    platform::AlertableSleep(platform::kInfinite);
}

void CZyrPakFile::ReleaseCounterFlush() {
  if (m_pCounterFlush == nullptr) return;
  // The write's bytes have moved (closing the handle waited for them), but its routine may still
  // be queued for the download thread, which then needs the record.
  if (m_pCounterFlush->m_nState.exchange(kFlushOrphaned) != kFlushInFlight)
    delete m_pCounterFlush;
  m_pCounterFlush = nullptr;
}

void CZyrPakFile::FlushCDR_BytesAlreadyFlushedToDisk(bool bForce) {
  const uint64_t nNow = m_pfnFlushClock();
  if (!m_bFlushClockStarted) {
    m_bFlushClockStarted = true;
    m_nLastFlushNs = nNow;
  }
  if (!bForce && (nNow - m_nLastFlushNs) / kNanosecondsPerMs < kFlushIntervalMs) return;

  if (m_pCounterFlush == nullptr) m_pCounterFlush = new SCounterFlush();
  SCounterFlush& flush = *m_pCounterFlush;
  if (flush.m_nState.load() == kFlushInFlight) {
    // Usually called from a completion routine: waiting there could wait for good. The next call
    // takes the flush over.
    if (!bForce) return;
    WaitForCounterFlush();
  }

  const uint64_t nLength =
      AlignUp(p4k::kInstallDuringPlayBlockSize * m_arrFileEntries.size(), GetPhysicalSectorSize());
  if (nLength == 0) return;
  // Transfers stay below 4 GiB: that is some 350 million entries.
  ZYR_ASSERT(nLength <= m_CDRBuffer.aligned_size(*this) && nLength <= UINT32_MAX);

  flush.m_FlushBuffer.resize(nLength, *this);
  memcpy(flush.m_FlushBuffer.data(), m_CDRBuffer.data(), nLength);
  flush.m_pPakFile = this;
  flush.pfnDone = &FlushBytesAlreadDownloadedIOCallback;
  flush.m_nState.store(kFlushInFlight);
  // The completion of a data write credits its bytes; making them durable before the counters
  // are written keeps a counter on disk from ever running ahead of the data after a power loss.
  // The copy above holds only credits of writes that have completed, which the barrier covers.
  // Neither is waited for here: a barrier takes as long as the device needs, and the thread that
  // receives the entries' data would stop meanwhile.
  const bool bRes = m_hFile.WriteAsyncAfterSync(flush, flush.m_FlushBuffer.data(),
                                                static_cast<uint32_t>(nLength), m_nCDRStartOffset);
  if (!bRes) {
    flush.m_nState.store(kFlushIdle);
    if (flush.bBarrierFailed) ThrowCallFailure(kBarrierCall);
    ThrowCounterWriteFailure(platform::LastErrorCode(), m_sPakFilePath);
  }
  m_nLastFlushNs = nNow;
  if (bForce) WaitForCounterFlush();
}

}  // namespace zyr
