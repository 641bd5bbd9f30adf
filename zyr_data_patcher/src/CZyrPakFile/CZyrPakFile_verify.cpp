// Checking an installation: the archive's entries and the listed loose files, spread over all
// processors, and preparing the repair of what was found.
#include "CZyrPakFile/CZyrPakFile_verify.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "CZyrPakFile/CContentCheck.h"
#include "CZyrPakFile/update_state.h"
#include "util/file_util.h"

namespace zyr {
namespace {

constexpr size_t kLooseReadSize = 1 << 20;
constexpr uint32_t kTickMs = 100;

// The bytes of a local record that are compared, for a name of n bytes: header, name, ZIP64
// block and the padding block's header.
constexpr size_t kComparedRecordSize = p4k::kLocalRecordFixedSize + p4k::kPaddingBlockHeaderSize;
// Time and date follow the build in the central record only: an update that changes no content
// rewrites the central directory but not the local records.
constexpr size_t kTimeDateOffset = 4 + 2 + 2 + 2;  // signature, version, flags, method
constexpr size_t kTimeDateEnd = kTimeDateOffset + 2 + 2;
// The ZIP64 block's local record offset (after the name): 0 where this program placed the entry,
// the entry's offset where it rewrote a loaded one.
constexpr size_t kZip64OffsetField = p4k::kLocalHeaderSize + p4k::kExtraBlockHeaderSize + 8 + 8;
static_assert(kTimeDateOffset == 10 && kZip64OffsetField == 50, "local record layout");

// Every local record fits the first read of its entry.
constexpr uint64_t kLargestLocalRecord =
    AlignUp(p4k::kLocalRecordFixedSize + UINT16_MAX, kSectorSize);

// What the update record says, into the report.
void CheckUpdateState(const std::string& sPath, SVerifyReport& report) {
  SUpdateState state;
  std::string sProblem;
  switch (ReadUpdateState(sPath, state, sProblem)) {
    case EUpdateStateRead::kAbsent:
      return;
    case EUpdateStateRead::kUnreadable:
      report.incompleteUpdate =
          SUpdateFinding{"", "the update record " + sPath + " cannot be read (" + sProblem +
                                 "): whether the last update completed is not known"};
      return;
    case EUpdateStateRead::kRead:
      if (state.bComplete) return;
      char szBuild[kSha256HexSize];
      FormatSha256Hex(state.arrBuild, szBuild);
      report.incompleteUpdate = SUpdateFinding{
          szBuild, std::string("the update to build ") + szBuild + " stopped before it completed"};
      return;
  }
}

SVerifyFinding MakeFinding(const SFileName& key, EVerifyProblem eProblem, std::string sDetail) {
  return SVerifyFinding{key, std::string(key.pszPath, key.GetKeyLength()), eProblem,
                        std::move(sDetail)};
}

bool LocalRecordAgrees(const CZyrPakFileEntry& entry, const uint8_t* pOnDisk,
                       std::vector<uint8_t>& arrExpected) {
  const CLocalFileRecord& record = entry.GetLocalFileRecord();
  const size_t nName = record.m_Header.nFileNameLength;
  const size_t nCompared = kComparedRecordSize + nName;
  arrExpected.resize(nCompared);
  record.WriteHeader(arrExpected.data(), arrExpected.data() + nCompared);
  const uint8_t* pExpected = arrExpected.data();
  const size_t nOffsetField = kZip64OffsetField + nName;
  static const uint8_t kNoOffset[8] = {};
  return memcmp(pOnDisk, pExpected, kTimeDateOffset) == 0 &&
         memcmp(pOnDisk + kTimeDateEnd, pExpected + kTimeDateEnd, nOffsetField - kTimeDateEnd) ==
             0 &&
         (memcmp(pOnDisk + nOffsetField, pExpected + nOffsetField, 8) == 0 ||
          memcmp(pOnDisk + nOffsetField, kNoOffset, 8) == 0) &&
         memcmp(pOnDisk + nOffsetField + 8, pExpected + nOffsetField + 8,
                nCompared - nOffsetField - 8) == 0;
}

// What must be read of an entry: from its local record to the end of the compared record bytes
// (quick) or of its stored data (deep).
struct SEntryWork {
  uint32_t nIndex;
  uint64_t nStart;
  uint64_t nEnd;
};

// Entries read with one read; a single entry larger than a read is read in pieces.
struct SBatch {
  size_t nFirst;
  size_t nCount;
};

// The state the workers share. Owned by every worker thread and the task, so that it lives as
// long as the last of them.
class CVerifyRun {
 public:
  CVerifyRun(const CZyrPakFile& pak, bool bArchiveLoaded, EVerifyDepth eDepth,
             const SVerifyTuning& tuning, const SVerifyScope* pScope)
      : m_pak(pak), m_bArchiveLoaded(bArchiveLoaded), m_eDepth(eDepth), m_tuning(tuning) {
    m_tuning.nReadSize = std::max(AlignUp(m_tuning.nReadSize, kSectorSize), kLargestLocalRecord);
    if (pScope != nullptr) {
      m_bScoped = true;
      m_bAllEntries = pScope->bAllEntries;
      m_arrEntryScope = SortedHandles(pScope->arrEntries);
      m_arrLooseScope = SortedHandles(pScope->arrLooseFiles);
    }
  }

  // Lists the work: entries in the order they lie on disk (found incomplete at once), then the
  // listed loose files, one per path.
  void Plan();
  // Takes batches, then loose files, until none is left or the run stops. fnTick runs between
  // pieces of work (the task's worker reports progress and takes a cancel there).
  void Work(const std::function<void()>& fnTick);

  void Stop() { m_bStop.store(true, std::memory_order_relaxed); }
  bool Stopped() const { return m_bStop.load(std::memory_order_relaxed); }
  void RecordFailure(std::exception_ptr pFailure) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pFailure) m_pFailure = std::move(pFailure);
    Stop();
  }

  size_t WorkItems() const { return m_arrBatches.size() + m_arrLoose.size(); }
  SStageEvent Progress() const {
    SStageEvent event;
    event.nEventId = STAGE_EVENT_VERIFY;
    event.nWords[0] = m_nFilesTotal;
    event.nWords[1] = m_nFilesDone.load(std::memory_order_relaxed);
    event.nWords[2] = m_nBytesTotal;
    event.nWords[3] = m_nBytesDone.load(std::memory_order_relaxed);
    return event;
  }
  // After every worker has ended.
  void Report(SVerifyReport& report);

  // Counts the workers still running; the last to end sets the event.
  std::atomic<uint32_t> m_nRunning{0};
  platform::CEvent m_allDone{platform::CEvent::EReset::kManual};

 private:
  class CWorker;

  void AddFinding(bool bLoose, SVerifyFinding finding) {
    std::lock_guard<std::mutex> lock(m_mutex);
    (bLoose ? m_arrBadLoose : m_arrBadEntries).push_back(std::move(finding));
  }
  void AddNote(SVerifyFinding note) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrNotes.push_back(std::move(note));
  }

  static std::vector<uint32_t> SortedHandles(const std::vector<SFileName>& arrNames) {
    std::vector<uint32_t> arrHandles;
    for (const SFileName& name : arrNames) arrHandles.push_back(name.nHandle);
    std::sort(arrHandles.begin(), arrHandles.end());
    return arrHandles;
  }
  bool EntryInScope(const SFileName& name) const {
    return !m_bScoped || m_bAllEntries ||
           std::binary_search(m_arrEntryScope.begin(), m_arrEntryScope.end(), name.nHandle);
  }
  bool LooseFileInScope(const SFileName& name) const {
    return !m_bScoped ||
           std::binary_search(m_arrLooseScope.begin(), m_arrLooseScope.end(), name.nHandle);
  }

  const CZyrPakFile& m_pak;
  const bool m_bArchiveLoaded;
  const EVerifyDepth m_eDepth;
  SVerifyTuning m_tuning;
  bool m_bScoped = false;
  bool m_bAllEntries = false;
  std::vector<uint32_t> m_arrEntryScope;  // sorted handles
  std::vector<uint32_t> m_arrLooseScope;

  std::vector<SEntryWork> m_arrWork;
  std::vector<SBatch> m_arrBatches;
  std::vector<const SFileHashListItem*> m_arrLoose;
  uint64_t m_nFilesTotal = 0;
  uint64_t m_nBytesTotal = 0;
  uint64_t m_nEntries = 0;

  std::atomic<size_t> m_nNextBatch{0};
  std::atomic<size_t> m_nNextLoose{0};
  std::atomic<uint64_t> m_nFilesDone{0};
  std::atomic<uint64_t> m_nBytesDone{0};
  std::atomic<uint64_t> m_nBytesRead{0};
  std::atomic<uint64_t> m_nEntriesDone{0};
  std::atomic<uint64_t> m_nLooseDone{0};
  std::atomic<bool> m_bStop{false};

  std::mutex m_mutex;  // the findings, the notes and the failure
  std::vector<SVerifyFinding> m_arrBadEntries;
  std::vector<SVerifyFinding> m_arrBadLoose;
  std::vector<SVerifyFinding> m_arrNotes;
  std::exception_ptr m_pFailure;
};

class CVerifyRun::CWorker {
 public:
  CWorker(CVerifyRun& run, std::function<void()> fnTick) : m_run(run), m_fnTick(std::move(fnTick)) {}

  void CheckBatch(const SBatch& batch) {
    const SEntryWork& first = m_run.m_arrWork[batch.nFirst];
    const SEntryWork& last = m_run.m_arrWork[batch.nFirst + batch.nCount - 1];
    const uint64_t nSpan = AlignUp(last.nEnd, kSectorSize) - first.nStart;
    if (nSpan > m_run.m_tuning.nReadSize || !Read(first.nStart, nSpan)) {
      // Entry by entry: a read that failed is then pinned on the entries it concerns.
      for (size_t i = 0; i < batch.nCount && !m_run.Stopped(); ++i)
        CheckInPieces(m_run.m_arrWork[batch.nFirst + i]);
      return;
    }
    for (size_t i = 0; i < batch.nCount; ++i) {
      const SEntryWork& work = m_run.m_arrWork[batch.nFirst + i];
      const CZyrPakFileEntry& entry = m_run.m_pak.GetFileEntry(work.nIndex);
      const uint8_t* pRecord = m_buffer.data() + (work.nStart - first.nStart);
      if (!CheckLocalRecord(entry, pRecord)) continue;
      if (m_run.m_eDepth == EVerifyDepth::kDeep) {
        const uint64_t nDataStart = entry.GetDataOffset() - work.nStart;
        const bool bGood = CheckContent(entry, [&](CContentCheck& check) {
          return check.FeedWhole(pRecord + nDataStart, entry.GetCompressedFileSize());
        });
        if (!bGood) continue;
      }
      EntryDone();
    }
  }

  void CheckLooseFile(const SFileHashListItem& item) {
    const std::string sPath = m_run.m_pak.GetDirectory() + item.key.pszPath;
    platform::SFileAttributes attributes;
    if (!platform::QueryFileAttributes(sPath.c_str(), attributes)) {
      const uint32_t nError = platform::LastErrorCode();
      if (nError == platform::kErrorFileNotFound || nError == platform::kErrorPathNotFound)
        LooseFinding(item, EVerifyProblem::kMissing, "not there");
      else
        LooseFinding(item, EVerifyProblem::kUnreadable, GetSystemErrorText(nError));
      return;
    }
    if (attributes.bDirectory) {
      LooseFinding(item, EVerifyProblem::kNotAFile, "a directory");
      return;
    }
    if (m_run.m_eDepth == EVerifyDepth::kDeep) {
      uint8_t arrSha256[platform::kSha256DigestSize];
      if (!HashFile(sPath, arrSha256)) {
        LooseFinding(item, EVerifyProblem::kUnreadable,
                     GetSystemErrorText(platform::LastErrorCode()));
        return;
      }
      if (m_run.Stopped()) return;
      if (memcmp(arrSha256, item.record.sha256, sizeof arrSha256) != 0) {
        LooseFinding(item, EVerifyProblem::kSha256Mismatch,
                     CContentCheck::DigestMismatchText(arrSha256, item.record.sha256));
        return;
      }
    }
    m_run.m_nLooseDone.fetch_add(1, std::memory_order_relaxed);
    m_run.m_nFilesDone.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  bool Read(uint64_t nOffset, uint64_t nLength) {
    if (!m_archive.IsOpen() &&
        !m_archive.Open(m_run.m_pak.GetPakFilePath().c_str(), platform::EFileAccess::kRead,
                        platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered))
      return false;
    if (m_buffer.size() < nLength) m_buffer.resize_for_overwrite(m_run.m_tuning.nReadSize, m_run.m_pak);
    if (!m_archive.ReadAt(m_buffer.data(), nLength, nOffset)) return false;
    m_run.m_nBytesRead.fetch_add(nLength, std::memory_order_relaxed);
    return true;
  }

  // One entry with reads of at most a read's size.
  void CheckInPieces(const SEntryWork& work) {
    const CZyrPakFileEntry& entry = m_run.m_pak.GetFileEntry(work.nIndex);
    const uint64_t nEnd = AlignUp(work.nEnd, kSectorSize);
    const uint64_t nReadSize = m_run.m_tuning.nReadSize;
    uint64_t nOffset = work.nStart;
    auto readNext = [&]() {
      const uint64_t nLength = std::min(nReadSize, nEnd - nOffset);
      if (Read(nOffset, nLength)) return true;
      EntryFinding(entry, EVerifyProblem::kUnreadable,
                   GetSystemErrorText(platform::LastErrorCode()));
      return false;
    };
    if (!readNext() || !CheckLocalRecord(entry, m_buffer.data())) return;
    if (m_run.m_eDepth == EVerifyDepth::kDeep) {
      const bool bGood = CheckContent(entry, [&](CContentCheck& check) {
        uint64_t nDataStart = entry.GetDataOffset();
        const uint64_t nDataEnd = nDataStart + entry.GetCompressedFileSize();
        for (;;) {
          const uint64_t nPieceEnd = std::min(nOffset + nReadSize, nDataEnd);
          if (nPieceEnd > nDataStart &&
              !check.Feed(m_buffer.data() + (nDataStart - nOffset), nPieceEnd - nDataStart))
            return false;
          nDataStart = std::max(nDataStart, nPieceEnd);
          nOffset += nReadSize;
          if (nDataStart == nDataEnd) return true;
          if (m_run.Stopped()) return false;
          m_fnTick();
          if (!readNext()) return false;
        }
      });
      if (!bGood) return;
    }
    EntryDone();
  }

  bool CheckLocalRecord(const CZyrPakFileEntry& entry, const uint8_t* pRecord) {
    if (LocalRecordAgrees(entry, pRecord, m_arrExpectedRecord)) return true;
    EntryFinding(entry, EVerifyProblem::kLocalRecord,
                 "the local record differs from the central directory record");
    return false;
  }

  // fnFeedAll feeds every stored byte, or stops (false) when the check failed, a read failed (and
  // was reported) or the run stopped. True when the content is as recorded.
  template <typename FeedAll>
  bool CheckContent(const CZyrPakFileEntry& entry, FeedAll&& fnFeedAll) {
    if (m_check.Begin(entry) && fnFeedAll(m_check) && m_check.Finish()) {
      m_run.m_nBytesDone.fetch_add(entry.GetCompressedFileSize(), std::memory_order_relaxed);
      if (!m_check.ChecksContent()) {
        m_run.AddNote(MakeFinding(
            entry.GetFileName(), EVerifyProblem::kNotCheckable,
            Printed("stored with compression method %u: only its size is checked",
                    unsigned(entry.GetCentralDirectoryRecord().header.nCompressionMethod))));
      }
      return true;
    }
    if (m_check.Failed()) EntryFinding(entry, m_check.Problem(), m_check.TakeDetail());
    return false;
  }

  void EntryDone() {
    m_run.m_nEntriesDone.fetch_add(1, std::memory_order_relaxed);
    m_run.m_nFilesDone.fetch_add(1, std::memory_order_relaxed);
  }

  void EntryFinding(const CZyrPakFileEntry& entry, EVerifyProblem eProblem, std::string sDetail) {
    // An entry checked only in part when the run stopped is not known to be bad.
    if (m_run.Stopped()) return;
    m_run.AddFinding(false, MakeFinding(entry.GetFileName(), eProblem, std::move(sDetail)));
    m_run.m_nEntriesDone.fetch_add(1, std::memory_order_relaxed);
    m_run.m_nFilesDone.fetch_add(1, std::memory_order_relaxed);
  }

  void LooseFinding(const SFileHashListItem& item, EVerifyProblem eProblem, std::string sDetail) {
    m_run.AddFinding(true, MakeFinding(item.key, eProblem, std::move(sDetail)));
    m_run.m_nLooseDone.fetch_add(1, std::memory_order_relaxed);
    m_run.m_nFilesDone.fetch_add(1, std::memory_order_relaxed);
  }

  bool HashFile(const std::string& sPath, uint8_t (&arrSha256)[platform::kSha256DigestSize]) {
    platform::CFile file;
    uint64_t nSize;
    if (!file.Open(sPath.c_str(), platform::EFileAccess::kRead,
                   platform::EFileDisposition::kOpenExisting) ||
        !file.QuerySize(nSize))
      return false;
    m_arrLooseBuffer.resize(kLooseReadSize);
    m_sha256.Reset();
    for (uint64_t nOffset = 0; nOffset < nSize;) {
      const uint64_t nLength = std::min<uint64_t>(kLooseReadSize, nSize - nOffset);
      if (!file.ReadAt(m_arrLooseBuffer.data(), nLength, nOffset)) return false;
      m_sha256.Update(m_arrLooseBuffer.data(), nLength);
      nOffset += nLength;
      m_run.m_nBytesRead.fetch_add(nLength, std::memory_order_relaxed);
      m_run.m_nBytesDone.fetch_add(nLength, std::memory_order_relaxed);
      if (m_run.Stopped()) return true;  // the caller reports no verdict then
      m_fnTick();
    }
    m_sha256.Final(arrSha256);
    return true;
  }

  CVerifyRun& m_run;
  std::function<void()> m_fnTick;
  platform::CFile m_archive;
  CAlignedBuffer m_buffer;
  std::vector<uint8_t> m_arrExpectedRecord;
  CContentCheck m_check;
  platform::CSha256 m_sha256;
  std::vector<uint8_t> m_arrLooseBuffer;
};

void CVerifyRun::Plan() {
  const bool bDeep = m_eDepth == EVerifyDepth::kDeep;
  if (m_bArchiveLoaded) {
    const size_t nEntries = m_pak.GetFileEntryCount();
    m_arrWork.reserve(nEntries);
    for (size_t i = 0; i < nEntries; ++i) {
      const CZyrPakFileEntry& entry = m_pak.GetFileEntry(i);
      if (!EntryInScope(entry.GetFileName())) continue;
      ++m_nEntries;
      const uint64_t nWritten = m_pak.GetFlushToDiskBytes(static_cast<uint32_t>(i));
      if (nWritten != entry.GetCompressedFileSize()) {
        // Its data was never all written: there is nothing to compare yet.
        m_arrBadEntries.push_back(MakeFinding(
            entry.GetFileName(), EVerifyProblem::kIncomplete,
            Printed("%" PRIu64 " of %" PRIu64 " stored bytes written", nWritten,
                    entry.GetCompressedFileSize())));
        m_nEntriesDone.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const uint64_t nStart = entry.GetLocalFileRecord().m_nLocalFileRecordOffset;
      const uint64_t nEnd = bDeep ? entry.GetDataOffset() + entry.GetCompressedFileSize()
                                  : nStart + kComparedRecordSize + entry.GetFileName().GetKeyLength();
      m_arrWork.push_back(SEntryWork{static_cast<uint32_t>(i), nStart, nEnd});
      if (bDeep) m_nBytesTotal += entry.GetCompressedFileSize();
    }
    std::sort(m_arrWork.begin(), m_arrWork.end(),
              [](const SEntryWork& a, const SEntryWork& b) { return a.nStart < b.nStart; });
    // Neighbours share a read while the bytes skipped between them stay few.
    for (size_t i = 0; i < m_arrWork.size(); ++i) {
      if (!m_arrBatches.empty()) {
        SBatch& batch = m_arrBatches.back();
        const SEntryWork& previous = m_arrWork[i - 1];
        const uint64_t nBatchStart = m_arrWork[batch.nFirst].nStart;
        if (m_arrWork[i].nStart >= previous.nEnd &&
            m_arrWork[i].nStart - previous.nEnd <= m_tuning.nMaxGap &&
            AlignUp(m_arrWork[i].nEnd, kSectorSize) - nBatchStart <= m_tuning.nReadSize) {
          ++batch.nCount;
          continue;
        }
      }
      m_arrBatches.push_back(SBatch{i, 1});
    }
  }
  const std::vector<SFileHashListItem>& arrListed = m_pak.GetLooseFiles();
  for (size_t i = 0; i < arrListed.size(); ++i) {
    // A path listed twice is taken by its first line, as the update takes it.
    if (i != 0 && arrListed[i].key.nHandle == arrListed[i - 1].key.nHandle) continue;
    if (!LooseFileInScope(arrListed[i].key)) continue;
    m_arrLoose.push_back(&arrListed[i]);
    uint64_t nSize;
    const std::string sPath = m_pak.GetDirectory() + arrListed[i].key.pszPath;
    if (bDeep && platform::QueryFileSize(sPath.c_str(), nSize)) m_nBytesTotal += nSize;
  }
  m_nFilesTotal = m_nEntries + m_arrLoose.size();
  m_nFilesDone.store(m_nEntriesDone.load());
}

void CVerifyRun::Work(const std::function<void()>& fnTick) {
  CWorker worker(*this, fnTick);
  while (!Stopped()) {
    const size_t nBatch = m_nNextBatch.fetch_add(1, std::memory_order_relaxed);
    if (nBatch >= m_arrBatches.size()) break;
    worker.CheckBatch(m_arrBatches[nBatch]);
    fnTick();
  }
  while (!Stopped()) {
    const size_t nLoose = m_nNextLoose.fetch_add(1, std::memory_order_relaxed);
    if (nLoose >= m_arrLoose.size()) break;
    worker.CheckLooseFile(*m_arrLoose[nLoose]);
    fnTick();
  }
}

void CVerifyRun::Report(SVerifyReport& report) {
  if (m_pFailure) std::rethrow_exception(m_pFailure);
  auto byPath = [](const SVerifyFinding& a, const SVerifyFinding& b) { return a.sPath < b.sPath; };
  std::sort(m_arrBadEntries.begin(), m_arrBadEntries.end(), byPath);
  std::sort(m_arrBadLoose.begin(), m_arrBadLoose.end(), byPath);
  std::sort(m_arrNotes.begin(), m_arrNotes.end(), byPath);
  report.nEntriesChecked = m_nEntriesDone.load();
  report.nLooseFilesChecked = m_nLooseDone.load();
  report.nBytesChecked = m_nBytesRead.load();
  report.arrBadEntries = std::move(m_arrBadEntries);
  report.arrBadLooseFiles = std::move(m_arrBadLoose);
  report.arrNotes = std::move(m_arrNotes);
}

// Runs the work on nWorkers threads, the calling one among them; the calling one also reports
// progress and takes a cancel. Returns once every worker has ended.
void RunWorkers(const std::shared_ptr<CVerifyRun>& pRun, uint32_t nWorkers,
                IStageListener& listener) {
  CVerifyRun& run = *pRun;
  uint64_t nLastTickNs = platform::MonotonicNanoseconds();
  auto tick = [&] {
    const uint64_t nNow = platform::MonotonicNanoseconds();
    if ((nNow - nLastTickNs) / 1000000 < kTickMs) return;
    nLastTickNs = nNow;
    if (listener.TakeCancel()) run.Stop();
    listener.NotifyThrottled(run.Progress());
  };

  // A cancel given before the run stops it before any work.
  if (listener.TakeCancel()) run.Stop();
  run.m_nRunning.store(nWorkers);
  auto finishWorker = [](CVerifyRun& r) {
    if (r.m_nRunning.fetch_sub(1) == 1) r.m_allDone.Set();
  };
  for (uint32_t i = 1; i < nWorkers; ++i) {
    const bool bStarted = platform::StartDetachedThread([pRun, finishWorker] {
      try {
        pRun->Work([] {});
      } catch (...) {
        pRun->RecordFailure(std::current_exception());
      }
      finishWorker(*pRun);
    });
    // Fewer threads only take longer.
    if (!bStarted) finishWorker(run);
  }
  try {
    run.Work(tick);
  } catch (...) {
    run.RecordFailure(std::current_exception());
  }
  finishWorker(run);
  while (!run.m_allDone.Wait(kTickMs)) tick();
}

}  // namespace

const char* VerifyProblemName(EVerifyProblem eProblem) {
  switch (eProblem) {
    case EVerifyProblem::kIncomplete: return "incomplete";
    case EVerifyProblem::kLocalRecord: return "local-record";
    case EVerifyProblem::kCorruptData: return "corrupt-data";
    case EVerifyProblem::kSizeMismatch: return "size";
    case EVerifyProblem::kCrc32Mismatch: return "crc32";
    case EVerifyProblem::kSha256Mismatch: return "sha256";
    case EVerifyProblem::kUnreadable: return "unreadable";
    case EVerifyProblem::kMissing: return "missing";
    case EVerifyProblem::kNotAFile: return "not-a-file";
    case EVerifyProblem::kNotCheckable: return "not-checkable";
  }
  return "unknown";
}

void VerifyInstallation(SVerifiedInstallation& verified, const std::string& sFileName,
                        const std::string& sDirectory, EVerifyDepth eDepth,
                        IStageListener& listener, const SVerifyTuning& tuning,
                        const SVerifyScope* pScope) {
  verified.pPakFile = std::make_shared<CZyrPakFile>();
  CZyrPakFile& pak = *verified.pPakFile;
  SVerifyReport& report = verified.report;
  report = SVerifyReport();
  report.eDepth = eDepth;
  if (pak.OpenPakFileToVerify(sFileName, sDirectory, listener)) {
    try {
      pak.LoadPakFile(listener);
      report.bArchiveLoads = true;
    } catch (const SErrorEvent& error) {
      report.sArchiveFailure = ComposeErrorText(error);
      while (!report.sArchiveFailure.empty() && report.sArchiveFailure.back() == '\n')
        report.sArchiveFailure.pop_back();
    }
  } else {
    report.sArchiveFailure = "there is no archive at " + pak.GetPakFilePath();
  }
  CheckUpdateState(pak.GetUpdateStatePath(), report);

  auto pRun = std::make_shared<CVerifyRun>(pak, report.bArchiveLoads, eDepth, tuning, pScope);
  pRun->Plan();
  uint32_t nWorkers = tuning.nWorkers != 0 ? tuning.nWorkers : platform::ProcessorCount() + 1;
  nWorkers = static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(nWorkers, pRun->WorkItems())));
  RunWorkers(pRun, nWorkers, listener);
  pRun->Report(report);
  // The final figures, whatever the throttle let through before.
  if (!pRun->Stopped()) listener.OnEvent(pRun->Progress());
}

void PrepareRepair(SVerifiedInstallation& verified, IStageListener&) {
  CZyrPakFile& pak = *verified.pPakFile;
  const SVerifyReport& report = verified.report;
  if (!report.arrBadLooseFiles.empty()) {
    std::vector<SFileName> arrNames;
    for (const SVerifyFinding& finding : report.arrBadLooseFiles) arrNames.push_back(finding.key);
    pak.DropLooseFiles(arrNames);
  }
  if (!report.bArchiveLoads) {
    // Nothing in it can be trusted to patch; it stays for whoever wants to look at it.
    // Only an archive this run opened, and so holds the lock of.
    if (pak.GetFileHandle().IsOpen()) verified.sArchiveSetAside = pak.SetAside();
    verified.pPakFile.reset();
    return;
  }
  if (report.arrBadEntries.empty()) return;
  for (const SVerifyFinding& finding : report.arrBadEntries)
    pak.ResetFlushToDiskBytes(pak.GetFileIndex(finding.key));
  // On disk before the update starts: should it not finish, the next one still fetches them.
  pak.FlushCDR_BytesAlreadyFlushedToDisk(true);
}

void CheckRepairedItems(const SVerifyReport& found, const std::string& sFileName,
                        const std::string& sDirectory, IStageListener& listener) {
  SVerifyScope scope;
  // An archive that did not load was made afresh: all of it was repaired.
  scope.bAllEntries = !found.bArchiveLoads;
  for (const SVerifyFinding& finding : found.arrBadEntries) scope.arrEntries.push_back(finding.key);
  for (const SVerifyFinding& finding : found.arrBadLooseFiles)
    scope.arrLooseFiles.push_back(finding.key);
  if (!scope.bAllEntries && scope.arrEntries.empty() && scope.arrLooseFiles.empty()) return;

  SVerifiedInstallation now;
  VerifyInstallation(now, sFileName, sDirectory, EVerifyDepth::kDeep, listener, SVerifyTuning(),
                     &scope);
  now.pPakFile.reset();
  const SVerifyReport& report = now.report;
  if (!report.bArchiveLoads && (scope.bAllEntries || !scope.arrEntries.empty()))
    throw MakeErrorEvent(ERROR_P4K, "Repaired archive does not load: %s", report.sArchiveFailure.c_str());
  auto fail = [](const char* pszWhat, const SVerifyFinding& finding) {
    // The type of content that never arrived right, as a download's mismatch.
    throw MakeErrorEvent(ERROR_DECOMPRESSION, "Repaired %s does not check out: %s (%s: %s)", pszWhat,
                         finding.sPath.c_str(), VerifyProblemName(finding.eProblem),
                         finding.sDetail.c_str());
  };
  if (!report.arrBadEntries.empty()) fail("archive entry", report.arrBadEntries.front());
  if (!report.arrBadLooseFiles.empty()) fail("loose file", report.arrBadLooseFiles.front());
}

std::shared_ptr<SVerifiedInstallation> StartVerifyInstallation(const std::string& sFileName,
                                                               const std::string& sDirectory,
                                                               EVerifyDepth eDepth,
                                                               IStageListener& listener) {
  auto pVerified = std::make_shared<SVerifiedInstallation>();
  IStageListener* pListener = &listener;
  StartTask(listener, [pVerified, sFileName, sDirectory, eDepth, pListener] {
    VerifyInstallation(*pVerified, sFileName, sDirectory, eDepth, *pListener);
  });
  return pVerified;
}

void StartPrepareRepair(const std::shared_ptr<SVerifiedInstallation>& pVerified,
                        IStageListener& listener) {
  IStageListener* pListener = &listener;
  StartTask(listener, [pVerified, pListener] { PrepareRepair(*pVerified, *pListener); });
}

void StartCheckRepairedItems(const std::shared_ptr<const SVerifyReport>& pFound,
                             const std::string& sFileName, const std::string& sDirectory,
                             IStageListener& listener) {
  IStageListener* pListener = &listener;
  StartTask(listener, [pFound, sFileName, sDirectory, pListener] {
    CheckRepairedItems(*pFound, sFileName, sDirectory, *pListener);
  });
}

}  // namespace zyr
