// Checking archive entries while they download: every entry's stored data is decoded and hashed
// as it passes through the chunk writer's memory (and, for an entry resumed from an earlier run,
// its part already on disk is read first), on worker threads of their own so that the download
// loop never waits for a decoder. The verdict says whether the data is the content its record
// names: size, CRC-32 and SHA-256 (only its stored size, where the method is one nothing here
// decodes). A worker takes several entries at a time and hashes their content side by side,
// where the processor's SHA instructions make that pay.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncChunkWriter/CAsyncChunkWriter.h"
#include "CZyrPakFile/CContentCheck.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "platform/platform.h"

namespace zyr {

struct SContentVerdict {
  size_t nItem = 0;          // in the download list
  uint32_t nGeneration = 0;  // the attempt it judges (see Restart)
  bool bGood = false;
  std::string sProblem;  // what was wrong, for people
};

class CDownloadChecks final : public IChunkDataCheck {
 public:
  // Checks the entries of arrList (both must outlive this object) on nWorkers threads (at least
  // one). fnReady runs, on a worker, whenever a verdict has become ready while WakeForVerdicts
  // asks for it; it must not block.
  CDownloadChecks(const CZyrPakFile& pak, const std::vector<SPakDownloadItem>& arrList,
                  uint32_t nWorkers, std::function<void()> fnReady);
  // Stops the workers and waits for them: no piece handed in is read after this returns.
  ~CDownloadChecks();
  CDownloadChecks(const CDownloadChecks&) = delete;
  CDownloadChecks& operator=(const CDownloadChecks&) = delete;

  // The item's first nLength stored bytes are on disk from an earlier run: they are read and
  // checked before the pieces that follow.
  void CheckPrefix(size_t nItem, uint64_t nLength);
  // IChunkDataCheck: pieces of the items' stored data, each item's in order.
  void CheckData(const SCheckPiece* pPieces, size_t nPieces, SChunkBufferHolds& holds) override;
  // The item's data starts over from byte 0: what was handed in before is dropped unchecked, and
  // the next verdict judges what follows. Returns the new generation.
  uint32_t Restart(size_t nItem);
  // Appends the verdicts that became ready since the last call.
  void TakeVerdicts(std::vector<SContentVerdict>& arrVerdicts);
  // Whether fnReady is to be called for a new verdict: only while the loop has nothing else that
  // would end its wait (a wake per verdict would cost it a system call each).
  void WakeForVerdicts(bool bWake) { m_bWakeWanted.store(bWake); }
  // From now on fnReady is not called any more.
  void StopNotifying();

 private:
  struct SJob {
    uint32_t nGeneration;
    const uint8_t* pData;  // nullptr: read nLength bytes from the archive, from the data's start
    uint64_t nLength;
    SChunkBufferHolds* pHolds;
  };
  struct SItem {
    const CZyrPakFileEntry* pEntry = nullptr;
    // Under m_mutex:
    uint32_t nGeneration = 0;
    std::vector<SJob> arrJobs;
    bool bQueued = false;  // in m_arrReady, or taken by a worker
    // Only the worker that holds the item:
    uint32_t nCheckedGeneration = 0;
    std::unique_ptr<CContentCheck> pCheck;
    uint64_t nFed = 0;
    bool bJudged = false;
  };
  // What a worker took in one go: an item, its generation then, and its jobs.
  struct STaken {
    size_t nItem;
    uint32_t nGeneration;
    std::vector<SJob> arrJobs;
  };
  class CWorker;

  // Queues the job for its item; true when a worker is to be woken for it. Under m_mutex.
  bool Queue(size_t nItem, const SJob& job);
  void Wake(bool bWake);
  void Work();
  std::unique_ptr<CContentCheck> TakeChecker();
  void ReturnChecker(std::unique_ptr<CContentCheck> pCheck);

  const CZyrPakFile& m_pak;
  std::vector<SItem> m_arrItems;
  std::function<void()> m_fnReady;
  const bool m_bLanes;  // hashing side by side pays on this processor

  std::mutex m_mutex;  // the items' queues, the ready queue, the verdicts, the checker pool
  std::deque<size_t> m_arrReady;
  std::vector<SContentVerdict> m_arrVerdicts;
  std::vector<std::unique_ptr<CContentCheck>> m_arrIdleChecks;
  bool m_bStop = false;
  uint32_t m_nIdle = 0;                  // workers waiting for m_work
  bool m_bWakePending = false;           // m_work set for them, not yet taken
  std::atomic<bool> m_bStopping{false};  // m_bStop, for a worker that reads without the lock
  std::atomic<uint32_t> m_nVerdictsReady{0};
  std::atomic<bool> m_bWakeWanted{false};

  platform::CEvent m_work{platform::CEvent::EReset::kAuto};
  std::atomic<uint32_t> m_nRunning{0};
  platform::CEvent m_allEnded{platform::CEvent::EReset::kManual};
};

}  // namespace zyr
