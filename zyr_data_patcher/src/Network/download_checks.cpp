#include "Network/download_checks.h"

#include <algorithm>

#include "util.h"
#include "util/aligned_memory.h"
#include "util/sha256_lanes.h"
#include "zyr_assert.h"

namespace zyr {
namespace {

// What an entry resumed from an earlier run has on disk is read in pieces of this size.
constexpr uint64_t kPrefixReadSize = 4u << 20;
// Items a worker takes at a time: enough for every lane to have a message while their lengths
// differ.
constexpr size_t kItemsPerRound = 16;
// The least a lane hashes in one step, so that a short piece beside long ones costs no more
// calls than it must.
constexpr size_t kLaneStep = 16u << 10;

// Hashes what the checks decoded and left pending, up to kSha256MaxLanes of them side by side;
// a lane whose check has nothing left takes the next check's content.
void HashSideBySide(const std::vector<CContentCheck*>& arrChecks) {
  struct SLane {
    CContentCheck* pCheck;
    size_t nPiece;
    size_t nOffset;
  };
  SLane arrLanes[kSha256MaxLanes];
  SSha256State* arrStates[kSha256MaxLanes];
  const uint8_t* arrData[kSha256MaxLanes];
  size_t arrLengths[kSha256MaxLanes];
  size_t nLanes = 0;
  size_t nNext = 0;
  for (;;) {
    while (nLanes < kSha256MaxLanes && nNext < arrChecks.size()) {
      CContentCheck* pCheck = arrChecks[nNext++];
      if (!pCheck->PendingContent().empty()) arrLanes[nLanes++] = {pCheck, 0, 0};
    }
    if (nLanes == 0) return;
    // As far as the shortest lane reaches, so that every lane stays busy to the end of the step.
    size_t nStep = SIZE_MAX;
    for (size_t i = 0; i < nLanes; ++i) {
      const CContentCheck::SPiece& piece = arrLanes[i].pCheck->PendingContent()[arrLanes[i].nPiece];
      nStep = std::min(nStep, piece.nLength - arrLanes[i].nOffset);
    }
    nStep = std::max(nStep, kLaneStep);
    for (size_t i = 0; i < nLanes; ++i) {
      const CContentCheck::SPiece& piece = arrLanes[i].pCheck->PendingContent()[arrLanes[i].nPiece];
      arrStates[i] = &arrLanes[i].pCheck->DigestState();
      arrData[i] = piece.pData + arrLanes[i].nOffset;
      arrLengths[i] = std::min(nStep, piece.nLength - arrLanes[i].nOffset);
    }
    Sha256UpdateLanes(arrStates, arrData, arrLengths, nLanes);
    size_t nKept = 0;
    for (size_t i = 0; i < nLanes; ++i) {
      SLane lane = arrLanes[i];
      const std::vector<CContentCheck::SPiece>& arrPending = lane.pCheck->PendingContent();
      lane.nOffset += arrLengths[i];
      if (lane.nOffset == arrPending[lane.nPiece].nLength) {
        ++lane.nPiece;
        lane.nOffset = 0;
      }
      if (lane.nPiece == arrPending.size())
        lane.pCheck->ContentHashed();
      else
        arrLanes[nKept++] = lane;
    }
    nLanes = nKept;
  }
}

}  // namespace

// A worker's own handle on the archive (opened for its first read) and its lists for a round.
class CDownloadChecks::CWorker {
 public:
  explicit CWorker(CDownloadChecks& checks) : m_checks(checks) {}

  // Feeds every job taken to its item's check, hashes what they decoded side by side, and
  // judges each item whose stored data has all come.
  void RunRound(const std::vector<STaken>& arrTaken, std::vector<SContentVerdict>& arrVerdicts) {
    m_arrHashing.clear();
    m_arrComplete.clear();
    for (const STaken& taken : arrTaken) {
      SItem& rItem = m_checks.m_arrItems[taken.nItem];
      for (const SJob& job : taken.arrJobs) {
        // Handed in before a restart: the data is gone.
        if (job.nGeneration != taken.nGeneration) continue;
        Feed(taken.nItem, job, arrVerdicts);
      }
      if (!rItem.pCheck || rItem.bJudged) continue;
      m_arrHashing.push_back(rItem.pCheck.get());
      if (rItem.nFed == rItem.pEntry->GetCompressedFileSize()) m_arrComplete.push_back(taken.nItem);
    }
    HashSideBySide(m_arrHashing);
    for (const size_t nItem : m_arrComplete) Judge(nItem, true, false, arrVerdicts);
  }

 private:
  void Feed(size_t nItem, const SJob& job, std::vector<SContentVerdict>& arrVerdicts) {
    SItem& rItem = m_checks.m_arrItems[nItem];
    if (job.nGeneration != rItem.nCheckedGeneration) {
      // A restart: whatever the check held belongs to data that is gone.
      rItem.nCheckedGeneration = job.nGeneration;
      rItem.nFed = 0;
      rItem.bJudged = false;
      if (rItem.pCheck) rItem.pCheck->Begin(*rItem.pEntry);
    }
    if (rItem.bJudged) return;
    if (!rItem.pCheck) {
      rItem.pCheck = m_checks.TakeChecker();
      rItem.pCheck->Begin(*rItem.pEntry);
    }
    CContentCheck& check = *rItem.pCheck;
    bool bFed;
    bool bUnreadable = false;
    if (job.pData == nullptr) {
      bFed = FeedFromDisk(check, *rItem.pEntry, job.nLength);
      bUnreadable = !bFed && !check.Failed();
    } else if (rItem.nFed == 0 && job.nLength == rItem.pEntry->GetCompressedFileSize()) {
      bFed = check.FeedWhole(job.pData, static_cast<size_t>(job.nLength));
    } else {
      bFed = check.Feed(job.pData, static_cast<size_t>(job.nLength));
    }
    rItem.nFed += job.nLength;
    if (!bFed) Judge(nItem, false, bUnreadable, arrVerdicts);
  }

  // The verdict on the item's generation: Finish's, unless its data already failed.
  void Judge(size_t nItem, bool bFed, bool bUnreadable, std::vector<SContentVerdict>& arrVerdicts) {
    SItem& rItem = m_checks.m_arrItems[nItem];
    CContentCheck& check = *rItem.pCheck;
    SContentVerdict verdict;
    verdict.nItem = nItem;
    verdict.nGeneration = rItem.nCheckedGeneration;
    verdict.bGood = bFed && check.Finish();
    if (bUnreadable) {
      verdict.sProblem = "unreadable: the part an earlier run wrote could not be read";
    } else if (!verdict.bGood) {
      verdict.sProblem = std::string(VerifyProblemName(check.Problem())) + ": " + check.TakeDetail();
    }
    rItem.bJudged = true;
    arrVerdicts.push_back(std::move(verdict));
    check.ContentHashed();
    m_checks.ReturnChecker(std::move(rItem.pCheck));
  }

  bool FeedFromDisk(CContentCheck& check, const CZyrPakFileEntry& entry, uint64_t nLength) {
    const CZyrPakFile& pak = m_checks.m_pak;
    if (!m_archive.IsOpen() &&
        !m_archive.Open(pak.GetPakFilePath().c_str(), platform::EFileAccess::kRead,
                        platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered))
      return false;
    if (!m_pBuffer) {
      m_pBuffer = NewAligned<uint8_t>(static_cast<size_t>(pak.GetPhysicalSectorSize()),
                                      static_cast<size_t>(kPrefixReadSize));
    }
    const uint64_t nSectorSize = pak.GetPhysicalSectorSize();
    for (uint64_t nDone = 0; nDone < nLength; nDone += kPrefixReadSize) {
      // A stopped run must not wait for the rest of a long prefix.
      if (m_checks.m_bStopping.load(std::memory_order_relaxed)) return false;
      const uint64_t nPiece = std::min(kPrefixReadSize, nLength - nDone);
      if (!m_archive.ReadAt(m_pBuffer.get(), AlignUp(nPiece, nSectorSize),
                            entry.GetDataOffset() + nDone) ||
          !check.Feed(m_pBuffer.get(), static_cast<size_t>(nPiece)))
        return false;
      // The next read takes the buffer.
      check.HashPending();
    }
    return true;
  }

  CDownloadChecks& m_checks;
  platform::CFile m_archive;
  AlignedPtr<uint8_t> m_pBuffer;
  std::vector<CContentCheck*> m_arrHashing;
  std::vector<size_t> m_arrComplete;
};

CDownloadChecks::CDownloadChecks(const CZyrPakFile& pak,
                                 const std::vector<SPakDownloadItem>& arrList, uint32_t nWorkers,
                                 std::function<void()> fnReady)
    : m_pak(pak),
      m_arrItems(arrList.size()),
      m_fnReady(std::move(fnReady)),
      m_bLanes(Sha256HasLanes()) {
  for (size_t i = 0; i < arrList.size(); ++i)
    m_arrItems[i].pEntry = &pak.GetFileEntry(arrList[i].nFileIndex);
  nWorkers = std::max<uint32_t>(nWorkers, 1);
  m_nRunning.store(nWorkers);
  for (uint32_t i = 0; i < nWorkers; ++i) {
    const bool bStarted = platform::StartDetachedThread([this] { Work(); });
    if (bStarted) continue;
    // Without a single worker nothing would ever be judged.
    if (i == 0) throw std::bad_alloc();
    if (m_nRunning.fetch_sub(1) == 1) m_allEnded.Set();
  }
}

CDownloadChecks::~CDownloadChecks() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
    m_fnReady = nullptr;
  }
  m_bStopping.store(true, std::memory_order_relaxed);
  m_work.Set();
  m_allEnded.Wait();
}

void CDownloadChecks::StopNotifying() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fnReady = nullptr;
}

void CDownloadChecks::CheckPrefix(size_t nItem, uint64_t nLength) {
  if (nLength == 0) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool bWake = Queue(nItem, SJob{0, nullptr, nLength, nullptr});
  lock.unlock();
  Wake(bWake);
}

void CDownloadChecks::CheckData(const SCheckPiece* pPieces, size_t nPieces,
                                SChunkBufferHolds& holds) {
  bool bWake = false;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (size_t i = 0; i < nPieces; ++i) {
    const SCheckPiece& piece = pPieces[i];
    bWake |= Queue(piece.nItem, SJob{0, piece.pData, piece.nLength, &holds});
  }
  lock.unlock();
  Wake(bWake);
}

bool CDownloadChecks::Queue(size_t nItem, const SJob& job) {
  SItem& rItem = m_arrItems[nItem];
  rItem.arrJobs.push_back(job);
  rItem.arrJobs.back().nGeneration = rItem.nGeneration;
  if (rItem.bQueued) return false;
  rItem.bQueued = true;
  m_arrReady.push_back(nItem);
  // Busy workers come back for it by themselves.
  if (m_nIdle == 0 || m_bWakePending) return false;
  m_bWakePending = true;
  return true;
}

void CDownloadChecks::Wake(bool bWake) {
  if (bWake) m_work.Set();
}

uint32_t CDownloadChecks::Restart(size_t nItem) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return ++m_arrItems[nItem].nGeneration;
}

void CDownloadChecks::TakeVerdicts(std::vector<SContentVerdict>& arrVerdicts) {
  if (m_nVerdictsReady.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (SContentVerdict& verdict : m_arrVerdicts) arrVerdicts.push_back(std::move(verdict));
  m_arrVerdicts.clear();
  m_nVerdictsReady.store(0, std::memory_order_relaxed);
}

std::unique_ptr<CContentCheck> CDownloadChecks::TakeChecker() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_arrIdleChecks.empty()) {
      std::unique_ptr<CContentCheck> pCheck = std::move(m_arrIdleChecks.back());
      m_arrIdleChecks.pop_back();
      return pCheck;
    }
  }
  auto pCheck = std::make_unique<CContentCheck>();
  pCheck->DeferHashing(m_bLanes);
  return pCheck;
}

void CDownloadChecks::ReturnChecker(std::unique_ptr<CContentCheck> pCheck) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_arrIdleChecks.push_back(std::move(pCheck));
}

void CDownloadChecks::Work() {
  CWorker worker(*this);
  std::vector<STaken> arrTaken;
  std::vector<SContentVerdict> arrVerdicts;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    while (!m_bStop && m_arrReady.empty()) {
      ++m_nIdle;
      lock.unlock();
      m_work.Wait();
      lock.lock();
      --m_nIdle;
      m_bWakePending = false;
    }
    if (m_bStop) break;
    arrTaken.resize(std::min(kItemsPerRound, m_arrReady.size()));
    for (STaken& taken : arrTaken) {
      taken.nItem = m_arrReady.front();
      m_arrReady.pop_front();
      SItem& rItem = m_arrItems[taken.nItem];
      taken.nGeneration = rItem.nGeneration;
      taken.arrJobs.clear();
      taken.arrJobs.swap(rItem.arrJobs);
    }
    // One set wakes one waiter: more work wakes the next.
    if (!m_arrReady.empty() && m_nIdle > 0 && !m_bWakePending) {
      m_bWakePending = true;
      m_work.Set();
    }
    lock.unlock();

    try {
      worker.RunRound(arrTaken, arrVerdicts);
    } catch (const std::exception& e) {
      // Memory for a decoder: the items still open are judged bad and fetched again, not left
      // unjudged.
      for (const STaken& taken : arrTaken) {
        SItem& rItem = m_arrItems[taken.nItem];
        if (rItem.bJudged || rItem.nCheckedGeneration != taken.nGeneration) continue;
        arrVerdicts.push_back(
            {taken.nItem, taken.nGeneration, false, std::string("check failed: ") + e.what()});
        rItem.bJudged = true;
        if (rItem.pCheck) rItem.pCheck->Begin(*rItem.pEntry);
      }
    }
    for (const STaken& taken : arrTaken)
      for (const SJob& job : taken.arrJobs)
        if (job.pHolds != nullptr) job.pHolds->Release();

    lock.lock();
    if (!arrVerdicts.empty()) {
      for (SContentVerdict& verdict : arrVerdicts) m_arrVerdicts.push_back(std::move(verdict));
      arrVerdicts.clear();
      m_nVerdictsReady.store(static_cast<uint32_t>(m_arrVerdicts.size()),
                             std::memory_order_release);
      if (m_fnReady && m_bWakeWanted.load()) m_fnReady();
    }
    for (const STaken& taken : arrTaken) {
      SItem& rItem = m_arrItems[taken.nItem];
      if (rItem.arrJobs.empty())
        rItem.bQueued = false;
      else
        m_arrReady.push_back(taken.nItem);
    }
  }
  lock.unlock();
  // Wakes the next worker to see the stop.
  m_work.Set();
  if (m_nRunning.fetch_sub(1) == 1) m_allEnded.Set();
}

}  // namespace zyr
