// The chunk writer on real archives: its plan, the order in which written chunks are credited,
// the buffer budget and the write limit, and failed writes. Everything that writes runs on both
// asynchronous write paths, and the bytes on disk are read back with a plain file handle.

#include "AsyncChunkWriter/CAsyncChunkWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "coding.h"
#include "support/child_process.h"
#include "support/p4k_archive_builder.h"
#include "support/scratch_volume.h"
#include "support/write_paths.h"

namespace zyr {

// What the tests must see of a writer, or steer, that its interface keeps to itself.
class CAsyncChunkWriterTestPeer {
 public:
  // One letter per chunk: D (downloading), W (written, not credited), C (committed).
  static std::string States(const CAsyncChunkWriter& writer) {
    std::string sStates;
    // The enumerator's value is the index into "DWC", so this relies on SIOChunk's states being
    // numbered 0, 1 and 2 in the order downloading, written, committed. Renumbering them would
    // change what the state strings in the scripts mean.
    for (const CAsyncChunkWriter::SIOChunk& rChunk : writer.m_arrIOChunks)
      sStates += "DWC"[rChunk.eState];
    return sStates;
  }
  // Counts writes that have started and whose completion has not yet run. DrainWrites loops on
  // this number, so it has to drop for a failed write as well as for a good one.
  static uint64_t WritesInFlight(const CAsyncChunkWriter& writer) {
    return writer.m_nWritesInFlight;
  }
  static uint64_t BuffersAllocated(const CAsyncChunkWriter& writer) {
    return writer.m_arrBuffers.size();
  }
  // Writes started from now on complete through pfnDone, which must end in RunWriteDone.
  static void SetWriteDone(CAsyncChunkWriter& writer, void (*pfnDone)(platform::SAsyncWrite*)) {
    // Replaces the routine for the whole writer, so a test has to call this before the first chunk
    // fills up. Writes started earlier would finish unseen by the replacement.
    writer.m_pfnWriteDone = pfnDone;
  }
  static void RunWriteDone(platform::SAsyncWrite* pWrite) {
    CAsyncChunkWriter::FileIOCompletionRoutine(pWrite);
  }
};

namespace {

using Peer = CAsyncChunkWriterTestPeer;
using test::CatchFailure;
using test::CRecordingListener;
using test::CScratchVolume;
using test::CTempDir;

constexpr uint64_t S = kSectorSize;
constexpr uint64_t kAfterPrevious = test::kPlaceAfterPrevious;
constexpr uint8_t kGarbage = 0xAA;
constexpr uint32_t kErrorCantWait = 554;

// ---- Archives -----------------------------------------------------------------------------------

struct SEntry {
  // Must be at least 1, because CTestArchive overwrites the first character of the name. With the
  // 62 fixed bytes of a record, a length of up to 4034 keeps the record within one sector and 4035
  // makes it two.
  size_t nNameLength;
  uint64_t nCompressedSize;
  uint64_t nOffset = kAfterPrevious;
  uint64_t nWritten = 0;  // counter left by an earlier run
};

// Test content that depends on the entry and on the position, so swapped entries and shifted
// blocks both show. The multiplication alone repeats every 256 bytes; the shifted term adds one
// per 512 bytes and breaks that up. For entry 0, position 0 gives 7, position 512 gives 8 and
// position 4096 gives 15; entry 1 starts with 36.
uint8_t DataByte(size_t nEntry, uint64_t nPosition) {
  return static_cast<uint8_t>(nPosition * 131 + (nPosition >> 9) + nEntry * 29 + 7);
}

// Builds the bytes [nFrom, nTo) of an entry's data, counted from the first data byte and not from
// the record. nTo must not be below nFrom, since the unsigned difference would wrap to a huge
// size.
std::vector<uint8_t> EntryData(size_t nEntry, uint64_t nFrom, uint64_t nTo) {
  std::vector<uint8_t> arrData(nTo - nFrom);
  for (uint64_t i = nFrom; i < nTo; ++i) arrData[i - nFrom] = DataByte(nEntry, i);
  return arrData;
}

// An archive whose entries are listed for download in their order. Every footprint is filled
// with garbage first, unless told otherwise, so that bytes the writer should have written and did
// not show.
class CTestArchive {
 public:
  // Writes the archive, spoils the footprints through a handle of its own, and then opens the
  // archive for the writer. List index, file index and plan index are the same number here, and
  // the tests use them interchangeably.
  CTestArchive(const std::string& sDirectory, const std::vector<SEntry>& arrEntries,
               bool bFillWithGarbage = true) {
    for (size_t i = 0; i < arrEntries.size(); ++i) {
      test::SArchiveEntryPlan entry;
      entry.sName = std::string(arrEntries[i].nNameLength, 'n');
      // Names of equal length would otherwise be identical; the first letter tells the entries
      // apart.
      entry.sName[0] = static_cast<char>('a' + i);
      entry.nCompressedSize = entry.nUncompressedSize = arrEntries[i].nCompressedSize;
      entry.nLocalRecordOffset = arrEntries[i].nOffset;
      entry.nBytesWritten = arrEntries[i].nWritten;
      m_plan.arrEntries.push_back(entry);
    }
    m_sPath = sDirectory + "/Data.p4k";
    // Has to come before any use of the plan's offsets: entries may still hold kPlaceAfterPrevious
    // here, while the garbage fill and the later reads use nLocalRecordOffset and nTailStartOffset
    // as real positions in the file.
    EXPECT_TRUE(test::WriteArchive(m_sPath, m_plan));
    platform::CFile file;
    EXPECT_TRUE(file.Open(m_sPath.c_str(), platform::EFileAccess::kReadWrite,
                          platform::EFileDisposition::kOpenExisting));
    for (const test::SArchiveEntryPlan& entry : m_plan.arrEntries) {
      // The full-disk test needs this way out: its 24 MiB footprint would not fit on the 16 MiB
      // volume, and filling it in advance would use up the room the test wants the writer to run
      // out of.
      if (!bFillWithGarbage) break;
      const std::vector<uint8_t> arrGarbage(Footprint(entry), kGarbage);
      EXPECT_TRUE(file.WriteAt(arrGarbage.data(), arrGarbage.size(), entry.nLocalRecordOffset));
    }
    file.Close();
    m_pPak = test::OpenArchive(sDirectory, m_listener);
    for (size_t i = 0; i < arrEntries.size(); ++i) {
      SPakDownloadItem item;
      item.nFileIndex = static_cast<uint32_t>(i);
      m_arrList.push_back(item);
    }
  }

  CZyrPakFile& Pak() { return *m_pPak; }
  const std::vector<SPakDownloadItem>& List() const { return m_arrList; }
  uint64_t CompressedSize(size_t nEntry) const {
    return m_plan.arrEntries[nEntry].nCompressedSize;
  }
  // The counters as the open archive holds them in memory. They may be ahead of those on disk
  // until a flush, which is why CountersOnDisk exists beside this.
  std::vector<uint64_t> Counters() const {
    std::vector<uint64_t> arrCounters;
    for (size_t i = 0; i < m_arrList.size(); ++i)
      arrCounters.push_back(m_pPak->GetFlushToDiskBytes(static_cast<uint32_t>(i)));
    return arrCounters;
  }
  // Reads the first sector of the archive's tail and takes a 64-bit little-endian counter from the
  // start of each entry's block. This works while the blocks of the listed entries fit into one
  // sector, so a test with many entries would need a longer read.
  std::vector<uint64_t> CountersOnDisk() const {
    const std::vector<uint8_t> arrBlocks = ReadBack(m_plan.nTailStartOffset, S);
    std::vector<uint64_t> arrCounters;
    for (size_t i = 0; i < m_arrList.size(); ++i)
      arrCounters.push_back(LoadLE64(arrBlocks.data() + i * p4k::kInstallDuringPlayBlockSize));
    return arrCounters;
  }

  // Opens a new handle for each read, so the result does not depend on the handles the writer
  // uses, which some tests close or reopen.
  std::vector<uint8_t> ReadBack(uint64_t nOffset, uint64_t nLength) const {
    std::vector<uint8_t> arrBytes(nLength);
    platform::CFile file;
    EXPECT_TRUE(file.Open(m_sPath.c_str(), platform::EFileAccess::kRead,
                          platform::EFileDisposition::kOpenExisting));
    EXPECT_TRUE(file.ReadAt(arrBytes.data(), nLength, nOffset));
    return arrBytes;
  }

  // The whole footprint of an entry all of whose data arrived: its record (or, for an entry
  // resumed from an earlier run, the untouched bytes up to its counter), its data and zeros in
  // every padding byte.
  void ExpectEntryOnDisk(size_t nEntry) const {
    SCOPED_TRACE(testing::Message() << "entry " << nEntry);
    const test::SArchiveEntryPlan& entry = m_plan.arrEntries[nEntry];
    // The record is padded to whole sectors: a one-letter name gives 62 + 1 = 63 bytes and so
    // 4096. Data starts right after it, and positions in arrBytes count from the start of the
    // record.
    const uint64_t nRecordSize = AlignUp(p4k::kLocalRecordFixedSize + entry.sName.size(), S);
    const uint64_t nDataEnd = nRecordSize + entry.nCompressedSize;
    const std::vector<uint8_t> arrBytes = ReadBack(entry.nLocalRecordOffset, Footprint(entry));
    // For a resumed entry the data check starts at the counter. With a counter of 2 * S and a
    // one-sector record, the first 3 * S bytes must still be garbage and the comparison begins at
    // 3 * S.
    uint64_t nFrom = nRecordSize + entry.nBytesWritten;
    if (entry.nBytesWritten == 0) {
      // Decoding throws on a malformed record. Catching it here turns that into a failed
      // expectation with its message, and the data is still compared afterwards.
      const SErrorEvent error = CatchFailure([&] {
        const p4k::SDecodedLocalRecord decoded =
            p4k::DecodeLocalRecord(arrBytes.data(), arrBytes.data() + nRecordSize);
        EXPECT_EQ(std::string(decoded.sName), entry.sName);
        EXPECT_EQ(decoded.record.zip64.nCompressedSize, entry.nCompressedSize);
      });
      EXPECT_EQ(error.nType, ERROR_NONE) << error.szMessage;
      // The record's padding starts with a block header of its own after the fixed part, so the
      // zeros begin behind header and name together.
      nFrom = p4k::kLocalRecordFixedSize + p4k::kPaddingBlockHeaderSize + entry.sName.size();
      EXPECT_EQ(CountNot(arrBytes, nFrom, nRecordSize, 0), 0u) << "record padding not zeros";
      nFrom = nRecordSize;
    } else {
      // Garbage still in place shows that the writer left both the record and the data credited by
      // the earlier run alone.
      EXPECT_EQ(CountNot(arrBytes, 0, nFrom, kGarbage), 0u) << "written before the counter";
    }
    uint64_t nWrong = 0;
    // Counts wrong bytes instead of expecting each one, so a misplaced chunk gives one failure and
    // not thousands.
    for (uint64_t i = nFrom; i < nDataEnd; ++i)
      nWrong += arrBytes[i] != DataByte(nEntry, i - nRecordSize);
    EXPECT_EQ(nWrong, 0u) << "data bytes wrong";
    EXPECT_EQ(CountNot(arrBytes, nDataEnd, arrBytes.size(), 0), 0u) << "tail padding not zeros";
  }

 private:
  // Record and data, each rounded up to sectors. An entry with a one-letter name and 100 bytes
  // takes 2 * S.
  static uint64_t Footprint(const test::SArchiveEntryPlan& entry) {
    return p4k::EntryAlignedSize(entry.sName.size(), entry.nCompressedSize);
  }
  // Counts the bytes in [nFrom, nTo) that differ from nByte. Both ends must lie within the vector,
  // with nFrom not beyond nTo; an empty range gives 0.
  static uint64_t CountNot(const std::vector<uint8_t>& arrBytes, uint64_t nFrom, uint64_t nTo,
                           uint8_t nByte) {
    return static_cast<uint64_t>(
        std::count_if(arrBytes.begin() + nFrom, arrBytes.begin() + nTo,
                      [nByte](uint8_t n) { return n != nByte; }));
  }

  test::SArchivePlan m_plan;
  std::string m_sPath;
  // The archive is opened with a reference to this listener, so it is declared before m_pPak and
  // is destroyed after it.
  CRecordingListener m_listener;
  std::unique_ptr<CZyrPakFile> m_pPak;
  std::vector<SPakDownloadItem> m_arrList;
};

// ---- Driving a writer as the download loop does -----------------------------------------------

enum class EStep { kRecord, kData, kWrongData, kRestart, kComplete };

// One scripted action for RunSteps. The helpers below build it and leave the fields their kind
// does not use at zero or null, so a step reads as one short call in the tables.
struct SStep {
  EStep eStep;
  size_t nEntry;
  uint64_t nFrom, nTo;                // kData, kWrongData: the entry's bytes [nFrom, nTo)
  const char* pszStates;              // kComplete: chunk states afterwards
  std::vector<uint64_t> arrCounters;  // kComplete, kRestart: counters (on disk) afterwards
};

// Places the entry's record through InitializeEntry. A resumed entry has its record from the
// earlier run, and the scripts leave this step out for it.
SStep Record(size_t nEntry) { return {EStep::kRecord, nEntry, 0, 0, nullptr, {}}; }
// Delivers the entry's true bytes [nFrom, nTo). The order of these steps decides which chunk fills
// first, and with that the order in which the writes start.
SStep Data(size_t nEntry, uint64_t nFrom, uint64_t nTo) {
  return {EStep::kData, nEntry, nFrom, nTo, nullptr, {}};
}
// Bytes that are not the entry's, in its place.
SStep Wrong(size_t nEntry, uint64_t nFrom, uint64_t nTo) {
  return {EStep::kWrongData, nEntry, nFrom, nTo, nullptr, {}};
}
// RestartEntry, then the counters on disk.
SStep Restart(size_t nEntry, std::vector<uint64_t> arrCountersOnDisk) {
  return {EStep::kRestart, nEntry, 0, 0, nullptr, std::move(arrCountersOnDisk)};
}
// Runs completions (holding the thread in alertable waits) until no write is in flight, then
// expects the chunk states and counters.
SStep Complete(const char* pszStates, std::vector<uint64_t> arrCounters) {
  return {EStep::kComplete, 0, 0, 0, pszStates, std::move(arrCounters)};
}

// Alertable waits until the writer has no write in flight. The first failure a completion
// throws is returned (ERROR_NONE when none); the waits go on after it.
SErrorEvent DrainWrites(const CAsyncChunkWriter& writer) {
  SErrorEvent first;
  ClearErrorEvent(first);
  // A fixed deadline makes a lost completion end in a failed expectation and not in an endless
  // loop.
  const uint64_t nDeadline = platform::MonotonicNanoseconds() + 30ull * 1000000000u;
  while (Peer::WritesInFlight(writer) > 0 && platform::MonotonicNanoseconds() < nDeadline) {
    // Completion routines run inside this wait, on this thread, and what they throw comes out of
    // it. Catching per wait lets the remaining writes finish after one has failed.
    const SErrorEvent error = CatchFailure([] { platform::AlertableSleep(10); });
    // Keeps the earliest failure; later ones may merely follow from it.
    if (first.nType == ERROR_NONE) first = error;
  }
  EXPECT_EQ(Peer::WritesInFlight(writer), 0u) << "writes still in flight after 30 s";
  return first;
}

// Runs the steps in order and stops at the first one that throws. The assertion returns from this
// function alone, so a caller goes on with its own checks after a failed script.
void RunSteps(CAsyncChunkWriter& writer, CTestArchive& archive,
              const std::vector<SStep>& arrSteps, STransferStats& stats) {
  for (size_t i = 0; i < arrSteps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    const SStep& step = arrSteps[i];
    const uint32_t nFileIndex = static_cast<uint32_t>(step.nEntry);
    SErrorEvent error;
    switch (step.eStep) {
      case EStep::kRecord:
        error = CatchFailure([&] { writer.InitializeEntry(nFileIndex, stats); });
        break;
      case EStep::kData:
      case EStep::kWrongData: {
        std::vector<uint8_t> arrData = EntryData(step.nEntry, step.nFrom, step.nTo);
        // Inverting every bit makes each byte differ from the right one, so even a single stale
        // byte left on disk is counted by ExpectEntryOnDisk.
        if (step.eStep == EStep::kWrongData)
          for (uint8_t& n : arrData) n = static_cast<uint8_t>(~n);
        // arrData is gone when this case ends, although the chunk may still be filling or in
        // flight. The writer therefore has to have taken its own copy by the time the call
        // returns.
        error = CatchFailure([&] {
          writer.CopyToChunk(nFileIndex, arrData.data(), arrData.size(), step.nFrom, stats);
        });
        break;
      }
      case EStep::kRestart:
        error = CatchFailure([&] { writer.RestartEntry(nFileIndex); });
        // Read straight after the call, with no wait in between: the counter must be back to zero
        // on disk before new bytes may replace the old ones. Otherwise a run that broke off here
        // would leave a counter covering stale data.
        EXPECT_EQ(archive.CountersOnDisk(), step.arrCounters);
        break;
      case EStep::kComplete:
        // States and counters settle only when the completions have run, so the drain comes first.
        // A failure it returns is reported at the end of the step, after the states that help to
        // explain it.
        error = DrainWrites(writer);
        EXPECT_EQ(Peer::States(writer), step.pszStates);
        EXPECT_EQ(archive.Counters(), step.arrCounters);
        break;
    }
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
  }
}

// After every entry's data arrived: the final credit flush, then everything on disk.
void FinishAndExpectArchive(CAsyncChunkWriter& writer, CTestArchive& archive) {
  // A credited chunk changes the counters in memory; this call is what brings them to disk, so it
  // must come before both comparisons below. It must not throw, or the disk checks would say
  // nothing useful.
  const SErrorEvent error = CatchFailure([&] { writer.WaitForAllWrites(); });
  ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
  std::vector<uint64_t> arrFull;
  for (size_t i = 0; i < archive.List().size(); ++i) {
    archive.ExpectEntryOnDisk(i);
    // Once an entry is complete its counter equals its compressed size, without record or padding.
    // A resumed entry counts from its data's start too, so its earlier bytes are included.
    arrFull.push_back(archive.CompressedSize(i));
  }
  EXPECT_EQ(archive.Counters(), arrFull);
  EXPECT_EQ(archive.CountersOnDisk(), arrFull);
}

// Turns a wait that never ends into a failed test instead of a hung one.
class CWatchdog {
 public:
  // Guards the scope it lives in: a second thread waits for the destructor's signal and ends the
  // process if none comes. pszWhat is kept as a pointer, so it must outlive the object, as a
  // string literal does.
  explicit CWatchdog(const char* pszWhat)
      : m_thread([this, pszWhat] {
          std::unique_lock<std::mutex> lock(m_mutex);
          // The predicate covers spurious wake-ups and a destructor that set the flag before this
          // thread began to wait.
          if (!m_done.wait_for(lock, std::chrono::seconds(30), [this] { return m_bDone; })) {
            fprintf(stderr, "still waiting after 30 s: %s\n", pszWhat);
            // The stuck thread cannot be made to return, so a failed expectation would never be
            // reported. Ending the process is the one way to get a result.
            std::abort();
          }
        }) {}
  ~CWatchdog() {
    {
      // The flag changes under the mutex so that the waiting thread cannot miss it between testing
      // the predicate and going to sleep. The lock is dropped before the notification, so the
      // woken thread can take it at once.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bDone = true;
    }
    m_done.notify_one();
    // The thread uses the mutex and the flag, so it has to end before they are destroyed;
    // destroying a joinable std::thread would also end the process.
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_bDone = false;
  std::thread m_thread;  // last: started once the rest exists
};

// sDescription is the text of the condition that fired, and sFunction the method that tested it.
// Rewording such a condition in the writer means changing the expected text here.
void ExpectWriterInvariant(const SErrorEvent& error, const std::string& sFunction,
                           const std::string& sDescription) {
  test::ExpectUnitInvariant(error, "AsyncChunkWriter", sFunction, sDescription);
}

// ---- The plan -----------------------------------------------------------------------------------

TEST(ChunkPlan, ChunksFollowTheRegionsOfTheListedEntries) {
  using View = CAsyncChunkWriter::SChunkView;
  struct SCase {
    const char* pszName;
    uint64_t nRequestedChunkSize;
    std::vector<SEntry> arrEntries;
    // The order of the values is start offset, end offset, bytes to be written and first item. The
    // offsets are positions in the archive, the end is exclusive, and the item is an index into
    // the download list.
    std::vector<View> arrChunks;
    const char* pszFailure = nullptr;  // the constructor's invariant failure instead of a plan
  };
  // Worked through for the first case: each entry has a record of 63 bytes rounded to S and 100
  // bytes of data rounded to S, so the two fill 4 * S. The bytes to be written count the record's
  // padding but not the data's, hence 2 * S + 200. In the resumed case the region starts at S + 2
  // * S = 3 * S and ends at S + 6 * S = 7 * S, with 5 * S + 7 - 2 * S = 3 * S + 7 bytes left to
  // come.
  const SCase cases[] = {
      {"regions that touch share a chunk",
       4 * S,
       {{1, 100}, {1, 100}},
       {{0, 4 * S, 2 * S + 200, 0}}},
      {"a gap starts a new chunk",
       4 * S,
       {{1, 100}, {1, 100, 3 * S}},
       {{0, 2 * S, S + 100, 0}, {3 * S, 5 * S, S + 100, 1}}},
      {"a full chunk starts a new one, the size rounded up to sectors",
       5000,
       {{1, 100}, {1, 100}},
       {{0, 2 * S, S + 100, 0}, {2 * S, 4 * S, S + 100, 1}}},
      {"an entry larger than a chunk spans several, real bytes in the earliest",
       2 * S,
       {{1, 4 * S + 10}},
       {{0, 2 * S, 2 * S, 0}, {2 * S, 4 * S, 2 * S, 0}, {4 * S, 6 * S, S + 10, 0}}},
      {"touching regions share a chunk while each fits the room left whole",
       5 * S,
       {{1, 100}, {1, 100}, {1, 100}},
       {{0, 4 * S, 2 * S + 200, 0}, {4 * S, 6 * S, S + 100, 2}}},
      {"a touching region that does not fit the room left starts chunks of its own",
       4 * S,
       {{1, 100}, {1, 3 * S + 5}},
       {{0, 2 * S, S + 100, 0}, {2 * S, 6 * S, 4 * S, 1}, {6 * S, 7 * S, 5, 1}}},
      {"a resumed entry starts after its record and its counter",
       4 * S,
       {{1, 5 * S + 7, 0, 2 * S}},
       {{3 * S, 7 * S, 3 * S + 7, 0}}},
      {"an entry whose counter covers its data gets no chunk",
       4 * S,
       {{1, 100, 0, 100}, {1, 100}},
       {{2 * S, 4 * S, S + 100, 1}}},
      {"a name longer than S - 62 bytes makes a record of two sectors",
       S,
       {{4035, 100}},
       {{0, S, S, 0}, {S, 2 * S, S, 0}, {2 * S, 3 * S, 100, 0}}},
      {"the longest name the format allows",
       8 * S,
       {{65535, 100}},
       {{0, 8 * S, 8 * S, 0}, {8 * S, 16 * S, 8 * S, 0}, {16 * S, 18 * S, S + 100, 0}}},
      {"a counter that is not a multiple of the sector size",
       4 * S,
       {{1, 3 * S, 0, 100}},
       {},
       "chunk.nStartOffset % rPakFile.GetPhysicalSectorSize()"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    CTestArchive archive(dir.Path(), c.arrEntries);
    std::vector<View> arrPlan;
    const SErrorEvent error = CatchFailure([&] {
      CAsyncChunkWriter writer(archive.Pak(), archive.List(), c.nRequestedChunkSize, 2, 1);
      // The writer is destroyed at the end of the lambda, so the plan is copied out for the
      // comparison.
      arrPlan = writer.GetChunkPlan();
    });
    if (c.pszFailure != nullptr) {
      // The failure comes out of the constructor, so there is no writer and no plan to compare
      // afterwards.
      ExpectWriterInvariant(error, "CAsyncChunkWriter", c.pszFailure);
      continue;
    }
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
    // Has to stop the test on a mismatch, since the loop below indexes both vectors by the same
    // number.
    ASSERT_EQ(arrPlan.size(), c.arrChunks.size());
    for (size_t i = 0; i < arrPlan.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "chunk " << i);
      EXPECT_EQ(arrPlan[i].nStartOffset, c.arrChunks[i].nStartOffset);
      EXPECT_EQ(arrPlan[i].nEndOffset, c.arrChunks[i].nEndOffset);
      EXPECT_EQ(arrPlan[i].nBytesToBeWritten, c.arrChunks[i].nBytesToBeWritten);
      EXPECT_EQ(arrPlan[i].nFirstItem, c.arrChunks[i].nFirstItem);
    }
  }
}

TEST(ChunkPlanDeathTest, AListOutOfOffsetOrderIsAProgrammingError) {
  // This style starts the child by running the test program afresh instead of going on from a
  // fork, which is unreliable once a process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CTempDir dir;
  CTestArchive archive(dir.Path(), {{1, 100}, {1, 100}});
  // The same two items back to front, so the second item's offset lies before the first one's.
  std::vector<SPakDownloadItem> arrReversed(archive.List().rbegin(), archive.List().rend());
  // A wrong list order ends the process instead of throwing, so CatchFailure could not observe it
  // and a child process has to.
  EXPECT_DEATH(CAsyncChunkWriter(archive.Pak(), arrReversed, 4 * S, 2, 1),
               "wrong file order, for efficient batching they must be in offset order!");
}

// ---- Writing ------------------------------------------------------------------------------------

class ChunkWriter : public test::CBothWritePathsTest {};

// One row of the credit test: a layout, then the deliveries and the expectations between them. The
// steps must end up delivering all data of all entries, because the archive is checked as complete
// afterwards.
struct SScriptCase {
  const char* pszName;
  uint64_t nChunkSize;
  std::vector<SEntry> arrEntries;
  std::vector<SStep> arrSteps;
};

TEST_P(ChunkWriter, ChunksAreCreditedInOrderFromEachEntrysStartWhateverOrderTheirWritesEndIn) {
  // In the first case the record takes S and the data 4 * S with padding, so the chunks are [0,
  // 2S), [2S, 4S) and [4S, 5S). Data from S on fills the last two: both are on disk, but the
  // counter stays 0 because it may cover only an unbroken run from the entry's start. The record
  // and the first data sector then fill chunk 0, and all three commit together. In the
  // longest-name case 62 + 65535 bytes take 17 sectors: eight chunks hold nothing but record, the
  // ninth its last sector and the data.
  const SScriptCase cases[] = {
      {"a later chunk of an entry stays written until the gap before it closes",
       2 * S,
       {{1, 3 * S + 100}},
       {Data(0, S, 3 * S + 100), Complete("DWW", {0}), Record(0), Data(0, 0, S),
        Complete("CCC", {3 * S + 100})}},
      {"a chunk that starts an entry commits at once",
       2 * S,
       {{1, 3 * S}, {1, 100, 6 * S}},
       {Record(1), Data(1, 0, 100), Complete("DDC", {0, 100}), Record(0), Data(0, 0, 3 * S),
        Complete("CCC", {3 * S, 100})}},
      {"touching entries share a chunk that is written once both have arrived",
       4 * S,
       {{1, 100}, {1, 100}},
       {Record(0), Data(0, 0, 100), Complete("D", {0, 0}), Record(1), Data(1, 0, 100),
        Complete("C", {100, 100})}},
      {"an entry that begins where a larger one ends is credited without waiting for it",
       2 * S,
       {{1, 3 * S + 100}, {1, 3 * S}},
       {Record(1), Data(1, 0, 3 * S), Complete("DDDCC", {0, 3 * S}), Record(0),
        Data(0, 0, 3 * S + 100), Complete("CCCCC", {3 * S + 100, 3 * S})}},
      {"a resumed entry continues from its counter, its first chunk committed at once",
       2 * S,
       {{1, 100}, {1, 4 * S + 10, kAfterPrevious, 2 * S}},
       {Data(1, 3 * S, 4 * S + 10), Complete("DDW", {0, 2 * S}), Data(1, 2 * S, 3 * S),
        Complete("DCC", {0, 4 * S + 10}), Record(0), Data(0, 0, 100),
        Complete("CCC", {100, 4 * S + 10})}},
      {"a record longer than the room left in a chunk starts chunks of its own",
       3 * S,
       {{1, 100}, {4035, 100}},
       {Record(1), Data(1, 0, 100), Complete("DC", {0, 100}), Record(0), Data(0, 0, 100),
        Complete("CC", {100, 100})}},
      {"a record of the longest name fills chunks of its own, which credit nothing",
       2 * S,
       {{65535, 100}},
       {Record(0), Complete("CCCCCCCCD", {0}), Data(0, 0, 100), Complete("CCCCCCCCC", {100})}},
      {"a record placed again by a repeated first attempt goes in once",
       2 * S,
       {{1, 100}},
       {Record(0), Record(0), Data(0, 0, 100), Complete("C", {100})}},
      {"buffers used again write zeros wherever their new chunks have padding: between "
       "entries, at a chunk's end, after an entry that began in an earlier chunk",
       4 * S,
       {{1, 3 * S}, {1, 100}, {1, S - 1}, {1, 5 * S + 10}},
       {Record(0), Data(0, 0, 3 * S), Complete("CDDD", {3 * S, 0, 0, 0}), Record(1),
        Data(1, 0, 100), Record(2), Data(2, 0, S - 1), Complete("CCDD", {3 * S, 100, S - 1, 0}),
        Data(3, 3 * S, 5 * S + 10), Complete("CCDW", {3 * S, 100, S - 1, 0}), Record(3),
        Data(3, 0, 3 * S), Complete("CCCC", {3 * S, 100, S - 1, 5 * S + 10})}},
  };
  for (const SScriptCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    CTestArchive archive(dir.Path(), c.arrEntries);
    STransferStats stats;
    // Budget and limit large enough that no call waits, so completions run only where the
    // steps say.
    CAsyncChunkWriter writer(archive.Pak(), archive.List(), c.nChunkSize, 16, 16);
    RunSteps(writer, archive, c.arrSteps, stats);
    // Zero shows that no call had to wait. A wait would have run completions between the steps,
    // and the states expected by the script would then depend on timing.
    EXPECT_EQ(stats.nLastIoWaitTime, 0u);
    FinishAndExpectArchive(writer, archive);
  }
}

// A write-done routine is a plain function pointer and cannot carry state, so the peak and the
// writer under test are passed to it through globals. Each case has to set both before its first
// write.
uint64_t g_nMostWritesInFlight = 0;
CAsyncChunkWriter* g_pWriterUnderTest = nullptr;

void NoteWritesInFlightThenComplete(platform::SAsyncWrite* pWrite) {
  // The count is read before the routine runs, while this write is still part of it. It rises when
  // writes start and falls when they complete, so the first completion after a peak still sees the
  // peak.
  g_nMostWritesInFlight =
      std::max(g_nMostWritesInFlight, Peer::WritesInFlight(*g_pWriterUnderTest));
  Peer::RunWriteDone(pWrite);
}

TEST_P(ChunkWriter, TheSettingsBoundTheBuffersAndTheWritesInFlight) {
  struct SCase {
    int64_t nConcurrentTransfers;
    int64_t nMaximumTransfersInFlight;
    uint64_t nBuffers;
    uint64_t nMostWritesInFlight;
  };
  // One transfer is expected to give two buffers and two transfers four. With {1, 4} both buffers
  // can be in flight, so the budget caps the writes at 2 although 4 are allowed. With {20, 4} the
  // budget is ample and the limit decides: four writes in flight plus the buffer being filled make
  // 5.
  const SCase cases[] = {
      {1, 0, 2, 1},   // the smallest budget and write limit
      {0, -3, 2, 1},  // values below them act as them
      {1, 4, 2, 2},   // the budget holds the writes back
      {2, 4, 4, 4},
      {20, 4, 5, 4},  // the write limit holds them back: one buffer fills while four are written
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "concurrentTransfers " << c.nConcurrentTransfers
                                    << ", maximumTransfersInFlight "
                                    << c.nMaximumTransfersInFlight);
    CTempDir dir;
    // One record sector and seven data sectors make eight chunks of one sector, more than the
    // largest buffer count expected in the table.
    CTestArchive archive(dir.Path(), {{1, 7 * S}});
    STransferStats stats;
    // Starts with values far above those of the table, so the bounds measured below can come only
    // from UpdateSettings.
    CAsyncChunkWriter writer(archive.Pak(), archive.List(), S, 64, 64);
    writer.UpdateSettings({c.nConcurrentTransfers, 0, c.nMaximumTransfersInFlight,
                           kIoChunkSize, 5});
    g_pWriterUnderTest = &writer;
    g_nMostWritesInFlight = 0;
    // Must be in place before the first chunk is written, or its completion would not be recorded.
    Peer::SetWriteDone(writer, &NoteWritesInFlightThenComplete);
    RunSteps(writer, archive, {Record(0), Data(0, 0, 7 * S)}, stats);
    // Eight chunks cannot go through at most five buffers unless some are used again, and that
    // takes a completed write. A zero here would mean that the bounds were never put to the test.
    EXPECT_NE(stats.nLastIoWaitTime, 0u) << "eight chunks went out without a wait";
    FinishAndExpectArchive(writer, archive);
    EXPECT_EQ(Peer::BuffersAllocated(writer), c.nBuffers);
    EXPECT_EQ(g_nMostWritesInFlight, c.nMostWritesInFlight);
  }
}

TEST_P(ChunkWriter, ABufferWaitThatNoWriteCanEndTakesABufferBeyondTheBudget) {
  // Two transfers, entries whose regions touch, chunks smaller than the entries, a budget of
  // two buffers. Entry 0 fills [0, 3S) (chunks [0, 2S) and [2S, 3S)) and entry 1 [3S, 7S)
  // (chunks [3S, 5S) and [5S, 7S)).
  struct SCase {
    const char* pszName;
    std::vector<SStep> arrSteps;
    uint64_t nBuffers;
    bool bWaited;
  };
  // In the first case chunks 0 and 2 hold 100 data bytes each and keep both buffers. Data(0, S,
  // 2S) belongs to chunk 1, and with nothing in flight no completion could free a buffer, so a
  // third is allocated without a wait. In the second case chunk 0 was filled first and is being
  // written; chunk 1 then waits for that buffer and the pool stays at two.
  const SCase cases[] = {
      {"both buffers sit in partly filled chunks and no write is in flight",
       {Record(0), Data(0, 0, 100), Record(1), Data(1, 0, 100), Data(0, S, 2 * S),
        Complete("DWDD", {0, 0}), Data(0, 100, S), Data(1, 100, 3 * S)},
       3,
       false},
      {"a write in flight will hand its buffer back: wait for it",
       {Record(0), Data(0, 0, S), Record(1), Data(1, 0, 100), Data(0, S, 2 * S),
        Complete("CCDD", {2 * S, 0}), Data(1, 100, 3 * S)},
       2,
       true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    CTestArchive archive(dir.Path(), {{1, 2 * S}, {1, 3 * S}});
    STransferStats stats;
    // The constructor takes the budget as a number of buffers, here 2, whereas UpdateSettings
    // takes a number of transfers. The write limit of 4 is above the budget, so it plays no part
    // in this test.
    CAsyncChunkWriter writer(archive.Pak(), archive.List(), 2 * S, 2, 4);
    {
      // If the writer waited in the first case, no completion could ever end that wait, so the
      // steps run under the watchdog.
      CWatchdog watchdog("a chunk buffer that no write in flight can return");
      RunSteps(writer, archive, c.arrSteps, stats);
    }
    EXPECT_EQ(Peer::BuffersAllocated(writer), c.nBuffers);
    EXPECT_EQ(stats.nLastIoWaitTime != 0, c.bWaited);
    FinishAndExpectArchive(writer, archive);
  }
}

TEST_P(ChunkWriter, DataForAChunkThatCannotTakeItFailsWithTheOffsetsInFull) {
  // Puts the entry's offsets beyond 32 bits, so a message that cut them short would not match.
  constexpr uint64_t kFiveGiB = 5ull << 30;
  struct SCase {
    const char* pszName;
    std::vector<SEntry> arrEntries;
    std::vector<SStep> arrBefore;
    SStep bad;
    const char* pszFunction;
    const char* pszDescription;
  };
  // For the resumed entry, 5 GiB is 5368709120. Its record takes 4096 bytes, so data position 0
  // lies at 5368713216, while its first chunk starts after the counter at 5368717312. For the last
  // row, 95 + 10 = 105 is more than 100, yet still inside the sector's padding and so inside the
  // chunk: it takes a check against the entry's size to notice it.
  const SCase cases[] = {
      {"data for a chunk whose write has started",
       {{1, 100}},
       {Record(0), Data(0, 0, 100)},
       Data(0, 10, 20),
       "CopyToChunk",
       "rChunk.arrData == (char*)0xFFFFFFFF"},
      {"data before the counter of an entry resumed beyond 4 GiB",
       {{1, 3 * S, kFiveGiB, S}},
       {},
       Data(0, 0, 10),
       "FreeSpace",
       "nOffset(5368713216) < nStartOffset(5368717312)"},
      {"data past the end of the entry",
       {{1, 100}, {1, 100}},
       {Record(0)},
       Data(0, 95, 105),
       "CopyToChunk",
       "nPosition + nLength > rFileEntry.GetCompressedFileSize()"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    CTestArchive archive(dir.Path(), c.arrEntries);
    STransferStats stats;
    CAsyncChunkWriter writer(archive.Pak(), archive.List(), 2 * S, 16, 16);
    // The steps before the bad call have to pass. In the first case they complete the chunk, which
    // starts its write and replaces its buffer pointer with the marker value that the expected
    // condition names.
    RunSteps(writer, archive, c.arrBefore, stats);
    const std::vector<uint8_t> arrData = EntryData(c.bad.nEntry, c.bad.nFrom, c.bad.nTo);
    ExpectWriterInvariant(CatchFailure([&] {
                            writer.CopyToChunk(static_cast<uint32_t>(c.bad.nEntry),
                                               arrData.data(), arrData.size(), c.bad.nFrom,
                                               stats);
                          }),
                          c.pszFunction, c.pszDescription);
  }
}

// ---- Failed writes ------------------------------------------------------------------------------

void CompleteWithCantWait(platform::SAsyncWrite* pWrite) {
  // Replaces the outcome before the writer's own routine looks at it, which sends the write down
  // the path that repeats it through the synchronous handle.
  pWrite->nError = kErrorCantWait;
  Peer::RunWriteDone(pWrite);
}

TEST_P(ChunkWriter, AFailedWriteFailsTheWriterForGoodAndCreditsNothingOfIt) {
  enum class ESetup { kReadOnlyHandle, kCantWait, kCantWaitWithoutSyncHandle, kNoHandle };
  struct SCase {
    const char* pszName;
    ESetup eSetup;
    int32_t nType;               // ERROR_NONE: the writes succeed
    const char* pszMessage;      // or, for an invariant failure:
    const char* pszFunction;
    const char* pszDescription;
  };
  const SCase cases[] = {
      {"the system fails the write", ESetup::kReadOnlyHandle, ERROR_IO,
       "FileIOCompletionRoutine(P4K) failed with \"Invalid handle (0x6)\"", nullptr, nullptr},
      {"a write the system would not take asynchronously is repeated synchronously",
       ESetup::kCantWait, ERROR_NONE, nullptr, nullptr, nullptr},
      {"and fails when that repetition fails", ESetup::kCantWaitWithoutSyncHandle, ERROR_IO,
       "ERROR_CANT_WAIT failed with ret value 0, error Invalid handle (0x6)", nullptr, nullptr},
      {"a write that cannot start", ESetup::kNoHandle, ERROR_IO,
       "FlushChunk::WriteFileEx failed with \"Invalid handle (0x6)\"", nullptr, nullptr},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    // Entry 0 fills two chunks of 2 * S and entry 1 has a third one. Delivering entry 0 therefore
    // starts two writes and leaves a call for entry 1 to try on the failed writer.
    CTestArchive archive(dir.Path(), {{1, 3 * S}, {1, 100}});
    const std::string sPath = dir.PathOf("Data.p4k");
    {
      CWatchdog watchdog("the writes of a failed writer");
      STransferStats stats;
      CAsyncChunkWriter writer(archive.Pak(), archive.List(), 2 * S, 16, 16);
      switch (c.eSetup) {
        case ESetup::kReadOnlyHandle:
          // Reopening the handle for reading lets the writes start but not succeed, so the failure
          // arrives through the completion routine.
          ASSERT_TRUE(archive.Pak().GetFileHandle().Open(
              sPath.c_str(), platform::EFileAccess::kRead,
              platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered));
          break;
        case ESetup::kCantWaitWithoutSyncHandle:
          // The repetition goes through this handle, so closing it makes the second attempt fail
          // as well.
          archive.Pak().GetSyncFileHandle().Close();
          Peer::SetWriteDone(writer, &CompleteWithCantWait);
          break;
        case ESetup::kCantWait:
          Peer::SetWriteDone(writer, &CompleteWithCantWait);
          break;
        case ESetup::kNoHandle:
          // With no open handle a write cannot even start, so here the exception comes out of the
          // call that filled the chunk and not out of a later wait.
          archive.Pak().GetFileHandle().Close();
          break;
      }
      SErrorEvent failure = CatchFailure([&] {
        writer.InitializeEntry(0, stats);
        const std::vector<uint8_t> arrData = EntryData(0, 0, 3 * S);
        writer.CopyToChunk(0, arrData.data(), arrData.size(), 0, stats);
      });
      // A failure reported through a completion shows up only in an alertable wait. When the call
      // itself has already thrown, that first failure is kept.
      if (failure.nType == ERROR_NONE) failure = DrainWrites(writer);

      if (c.nType == ERROR_NONE) {
        ASSERT_EQ(failure.nType, ERROR_NONE) << failure.szMessage;
        // The archive check wants every entry complete, so entry 1 has to be delivered too before
        // the writer finishes.
        RunSteps(writer, archive, {Record(1), Data(1, 0, 100)}, stats);
        FinishAndExpectArchive(writer, archive);
        continue;
      }
      if (c.pszFunction != nullptr) {
        ExpectWriterInvariant(failure, c.pszFunction, c.pszDescription);
      } else {
        EXPECT_EQ(failure.nType, c.nType);
        EXPECT_EQ(std::string(failure.szMessage), c.pszMessage);
        EXPECT_EQ(std::string(failure.szDetail), "");
      }
      // Whatever comes later gets the same failure: the chunk's bytes never reached the disk.
      for (const SErrorEvent& again :
           {CatchFailure([&] { writer.InitializeEntry(1, stats); }),
            CatchFailure([&] { writer.WaitForAllWrites(); })}) {
        EXPECT_EQ(again.nType, failure.nType);
        EXPECT_EQ(std::string(again.szMessage), failure.szMessage);
      }
      // Nothing may be credited, not even for chunk 1: its place in the counter depends on chunk 0
      // before it.
      EXPECT_EQ(archive.Counters(), (std::vector<uint64_t>{0, 0}));
    }
    // The writer is out of scope here. A completion still queued would run in this wait and use
    // the destroyed writer, and the return value of 0 shows that none did.
    EXPECT_EQ(platform::AlertableSleep(20), 0u) << "a routine ran after its writer was gone";
  }
}

// Another routine of this thread (the counter flush's, say) that fails in the next alertable wait.
struct SFailingCompletion : platform::SCompletion {
  // The queue calls a plain function pointer, so Run is static and is hooked up here.
  SFailingCompletion() { pfnRun = &Run; }
  static void Run(platform::SCompletion*) {
    throw MakeErrorEvent(ERROR_IO, "another routine failed");
  }
};

TEST_P(ChunkWriter, ACallThatFailsAfterPartOfItsBytesWentInFailsTheWriterForGood) {
  // Budget two, chunks of four sectors: chunk 0 is entry 0 alone, and so is chunk 1 for entry 1,
  // as entry 2 does not fit the room left beside it; entry 2's record and first three data
  // sectors fill chunk 2, its last two sectors chunk 3.
  struct SCase {
    const char* pszName;
    SStep call;  // waits for a buffer, with chunk 0's write in flight, and fails in that wait
    bool bSticks;
  };
  // Entry 2 starts at 6 * S, so chunk 2 is [6S, 10S) and chunk 3 is [10S, 12S). The first call
  // puts three sectors into chunk 2, completes it and then needs a buffer for chunk 3 while both
  // are taken. The second call starts at 6S + S + 3S = 10S, directly in chunk 3, so it waits
  // before it has copied anything and can simply be repeated.
  const SCase cases[] = {
      {"the call filled part of a chunk before it waited", Data(2, 0, 3 * S + 10), true},
      {"the call waited before its first byte went in", Data(2, 3 * S, 4 * S), false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    CTestArchive archive(dir.Path(), {{1, 3 * S}, {1, 100}, {1, 5 * S}});
    CWatchdog watchdog("a writer after a failed call");
    STransferStats stats;
    CAsyncChunkWriter writer(archive.Pak(), archive.List(), 4 * S, 2, 4);
    RunSteps(writer, archive, {Record(0), Data(0, 0, 3 * S), Record(2)}, stats);
    SFailingCompletion failing;
    // Posted after the setup steps, so it runs in the first alertable wait that follows, which is
    // the one inside the call under test. The object lives on the stack and must stay there until
    // it has run.
    platform::ThisThreadCompletionQueue()->Post(&failing);
    const std::vector<uint8_t> arrData = EntryData(2, c.call.nFrom, c.call.nTo);
    auto call = [&] { writer.CopyToChunk(2, arrData.data(), arrData.size(), c.call.nFrom, stats); };
    const SErrorEvent failure = CatchFailure(call);
    ASSERT_EQ(std::string(failure.szMessage), "another routine failed");

    // The download loop delivers the same bytes again when it retries the transfer.
    const SErrorEvent again = CatchFailure(call);
    if (!c.bSticks) {
      ASSERT_EQ(again.nType, ERROR_NONE) << again.szMessage;
      // The repeated call has delivered [3S, 4S) of entry 2. These steps add the rest around it
      // and entry 1, so that the finished archive can be compared as a whole.
      RunSteps(writer, archive,
               {Data(2, 0, 3 * S), Data(2, 4 * S, 5 * S), Record(1), Data(1, 0, 100)}, stats);
      FinishAndExpectArchive(writer, archive);
      continue;
    }
    // Taken twice, the bytes would go again into a chunk whose write has started.
    EXPECT_EQ(std::string(again.szMessage), "another routine failed");
    const SErrorEvent atEnd = CatchFailure([&] { writer.WaitForAllWrites(); });
    EXPECT_EQ(std::string(atEnd.szMessage), "another routine failed");
  }
}

TEST_P(ChunkWriter, TheDestructorWaitsForTheWritesInFlight) {
  struct SCase {
    const char* pszName;
    bool bFailWrites;
  };
  const SCase cases[] = {{"writes that succeed are credited", false},
                         {"failures of writes are dropped", true}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    CTestArchive archive(dir.Path(), {{1, 3 * S}});
    if (c.bFailWrites) {
      // Reopened for reading before the writer exists, so both writes start and then fail while
      // the destructor waits for them.
      ASSERT_TRUE(archive.Pak().GetFileHandle().Open(
          dir.PathOf("Data.p4k").c_str(), platform::EFileAccess::kRead,
          platform::EFileDisposition::kOpenExisting, platform::kFileUnbuffered));
    }
    {
      // Declared before the writer and so destroyed after it, which keeps the destructor's wait
      // under guard.
      CWatchdog watchdog("the destructor's wait for the writes in flight");
      // As when the download loop ends with an error: no WaitForAllWrites.
      STransferStats stats;
      CAsyncChunkWriter writer(archive.Pak(), archive.List(), 2 * S, 16, 16);
      RunSteps(writer, archive, {Record(0), Data(0, 0, 3 * S)}, stats);
      // The record and three data sectors fill two chunks of 2 * S. Both must still be in flight
      // here, or the destructor would have nothing to wait for and the case would prove nothing.
      ASSERT_EQ(Peer::WritesInFlight(writer), 2u);
    }
    EXPECT_EQ(platform::AlertableSleep(20), 0u) << "a routine ran after its writer was gone";
    if (c.bFailWrites) {
      EXPECT_EQ(archive.Counters(), (std::vector<uint64_t>{0}));
    } else {
      // No call of the test ran the completions, so this credit can come only from those run by
      // the destructor.
      EXPECT_EQ(archive.Counters(), (std::vector<uint64_t>{3 * S}));
      archive.ExpectEntryOnDisk(0);
    }
  }
}

TEST_P(ChunkWriter, AFullDiskFailsTheRunWithDiskFullAndCreditsOnlyWhatReachedTheDisk) {
  CScratchVolume volume(CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  // 24 MiB of data into a 16 MiB volume.
  constexpr uint64_t kChunk = 2u << 20, kData = 24u << 20, kBlock = 256u << 10;
  // The footprint is left unfilled, so the space on the volume is used up by the writer itself.
  CTestArchive archive(volume.MountPoint(), {{1, kData}}, false);
  // Only unbuffered writes meet the full disk when they are made; buffered ones could be accepted
  // into the cache and fail later. Without this the test would be about something else, so it
  // stops here.
  ASSERT_TRUE(archive.Pak().GetFileHandle().IsUnbuffered());
  {
    CWatchdog watchdog("the writes on a full disk");
    STransferStats stats;
    CAsyncChunkWriter writer(archive.Pak(), archive.List(), kChunk, 4, 4);
    SErrorEvent failure = CatchFailure([&] { writer.InitializeEntry(0, stats); });
    uint64_t nPosition = 0;
    // The step to the next block is also taken after a block that failed, so afterwards nPosition
    // lies behind that block, and equals kData if the loop ran to its end.
    for (; failure.nType == ERROR_NONE && nPosition < kData; nPosition += kBlock) {
      const std::vector<uint8_t> arrData = EntryData(0, nPosition, nPosition + kBlock);
      failure = CatchFailure(
          [&] { writer.CopyToChunk(0, arrData.data(), arrData.size(), nPosition, stats); });
    }
    // The last writes may still be in flight when the loop ends, so the failure can come as late
    // as this call.
    if (failure.nType == ERROR_NONE) failure = CatchFailure([&] { writer.WaitForAllWrites(); });
    EXPECT_EQ(failure.nType, ERROR_DISK_FULL) << failure.szMessage;
    EXPECT_EQ(std::string(failure.szMessage), "");

    // One more byte for the writer to refuse. It has to report the kept failure even when
    // nPosition is already kData, one past the last byte, so that failure must be tested before
    // the position.
    const std::vector<uint8_t> arrData = EntryData(0, nPosition, nPosition + 1);
    for (const SErrorEvent& again :
         {CatchFailure([&] { writer.CopyToChunk(0, arrData.data(), 1, nPosition, stats); }),
          CatchFailure([&] { writer.WaitForAllWrites(); })})
      EXPECT_EQ(again.nType, ERROR_DISK_FULL);
  }
  // Credit covers whole chunks from the entry's start, all of it on disk.
  const uint64_t nCredited = archive.Counters()[0];
  EXPECT_GT(nCredited, 0u);
  EXPECT_LT(nCredited, kData);
  // The record fills the first sector of chunk 0, so n whole chunks hold n * kChunk - S bytes of
  // data. One chunk gives 2097152 - 4096 = 2093056, and adding S brings back a multiple of kChunk.
  EXPECT_EQ((nCredited + S) % kChunk, 0u);
  // The entry lies at offset 0 with a one-sector record, so its data starts at S.
  const std::vector<uint8_t> arrOnDisk = archive.ReadBack(S, nCredited);
  EXPECT_TRUE(arrOnDisk == EntryData(0, 0, nCredited)) << "credited bytes not on disk";
}

// ---- Content checks and restarts ---------------------------------------------------------------

// Takes the pieces a writer hands over, as a check would, and lets go of them at once.
class CPieceRecorder final : public IChunkDataCheck {
 public:
  void CheckData(const SCheckPiece* pPieces, size_t nPieces, SChunkBufferHolds& holds) override {
    for (size_t i = 0; i < nPieces; ++i) {
      std::vector<uint8_t>& arrData = m_arrData[pPieces[i].nItem];
      // Appending keeps the order of delivery, so pieces that arrive out of order or twice make
      // the recorded data differ from the entry's.
      arrData.insert(arrData.end(), pPieces[i].pData, pPieces[i].pData + pPieces[i].nLength);
      // One hold is given back per piece, and only after its bytes have been copied: once the
      // holds are gone the writer may use the buffer for another chunk.
      holds.Release();
    }
    ++m_nCalls;
  }
  // An item that was never handed over gives an empty vector here, so the comparison fails in the
  // normal way.
  std::vector<uint8_t>& Data(size_t nItem) { return m_arrData[nItem]; }
  size_t Calls() const { return m_nCalls; }

 private:
  std::map<size_t, std::vector<uint8_t>> m_arrData;
  size_t m_nCalls = 0;
};

TEST_P(ChunkWriter, ACheckedWritersEntriesReachTheCheckInOrderAndCountOnlyOnceVerified) {
  // Chunks of four sectors: entry 0 spans two, the second shared with entry 1; entry 2 has one of
  // its own; entry 3 is resumed from an earlier run after its first sector.
  CTempDir dir;
  // The footprints are 6 * S, 2 * S, 2 * S and 4 * S. Entry 1 fits exactly into the two sectors
  // that entry 0 leaves in chunk 1, and entry 3 resumes two sectors into its footprint, so the gap
  // before it starts a fourth chunk.
  CTestArchive archive(dir.Path(),
                       {{1, 5 * S}, {1, 100}, {1, 200}, {1, 3 * S, kAfterPrevious, S}});
  STransferStats stats;
  CAsyncChunkWriter writer(archive.Pak(), archive.List(), 4 * S, 16, 16);
  CPieceRecorder recorder;
  // Set before any data goes in, so that no chunk can be completed without being handed to the
  // check.
  writer.SetContentCheck(&recorder);
  // The counters stop short of each entry's last sector until it is verified: 4 * S of 5 * S for
  // entry 0 and 2 * S of 3 * S for entry 3. Entries 1 and 2 have a single data sector, which is
  // also their last, so they stay at 0.
  RunSteps(writer, archive,
           {Record(0), Data(0, 0, 5 * S), Record(1), Data(1, 0, 100), Record(2), Data(2, 0, 200),
            Data(3, S, 3 * S),
            // Written whole, yet no counter reaches its entry's last sector.
            Complete("CCCC", {4 * S, 0, 0, 2 * S})},
           stats);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "entry " << i);
    // The check sees only what passes through this writer; the first sector of the resumed entry
    // came from the earlier run.
    const uint64_t nFrom = i == 3 ? S : 0;
    EXPECT_TRUE(recorder.Data(i) == EntryData(i, nFrom, archive.CompressedSize(i)));
  }
  // One call per complete chunk: the shared one hands over both of its entries at once.
  EXPECT_EQ(recorder.Calls(), 4u);
  // Releases the part held back at the end of each entry. Without it the final comparison with the
  // full sizes would fail, although all data is on disk.
  for (uint32_t i = 0; i < 4; ++i) writer.MarkVerified(i);
  FinishAndExpectArchive(writer, archive);
}

TEST_P(ChunkWriter, ARestartedEntryStartsOverAtItsRecordAndNoStaleByteOfItReachesTheDisk) {
  // Chunks of four sectors: entry 0 (three sectors) has chunk 0 alone, entries 1 and 2 (two
  // sectors each) share chunk 1, entry 3 has chunks 2 and 3. Wrong bytes for an entry come
  // first, then the restart.
  struct SCase {
    const char* pszName;
    std::vector<SStep> arrSteps;
  };
  // In the first case the string grows from four letters to five: the restarted entry gets a new
  // chunk at the end of the list, and the shared chunk then waits for entry 2 alone. In the second
  // case the record and three wrong sectors fill chunk 2, which is written and credited with 3 *
  // S, while the fourth sector waits in chunk 3. The restart takes the counter back to 0 on disk
  // and the waiting bytes must not be written.
  const SCase cases[] = {
      {"an entry of a chunk still waiting for a neighbour: the chunk is written around it, after "
       "its new bytes",
       {Record(1), Wrong(1, 0, 100), Restart(1, {0, 0, 0, 0}), Record(1), Data(1, 0, 100),
        Complete("DDDDC", {0, 0, 0, 0}), Record(0), Data(0, 0, S + 10), Record(2), Data(2, 0, 50),
        Record(3), Data(3, 0, 5 * S)}},
      {"an entry with chunks of its own, part of them written: those are left, the rest dropped",
       {Record(3), Wrong(3, 0, 4 * S), Complete("DDCD", {0, 0, 0, 3 * S}),
        Restart(3, {0, 0, 0, 0}), Record(3), Data(3, 0, 5 * S), Record(0), Data(0, 0, S + 10),
        Record(1), Data(1, 0, 100), Record(2), Data(2, 0, 50)}},
      {"an entry whose write is still in flight",
       {Record(3), Wrong(3, 0, 3 * S), Restart(3, {0, 0, 0, 0}), Record(3), Data(3, 0, 5 * S),
        Record(0), Data(0, 0, S + 10), Record(1), Data(1, 0, 100), Record(2), Data(2, 0, 50)}},
      {"an entry restarted twice, the second time complete",
       {Record(0), Wrong(0, 0, S + 10), Restart(0, {0, 0, 0, 0}), Record(0), Wrong(0, 0, S + 10),
        Restart(0, {0, 0, 0, 0}), Record(0), Data(0, 0, S + 10), Record(1), Data(1, 0, 100),
        Record(2), Data(2, 0, 50), Record(3), Data(3, 0, 5 * S)}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    CTestArchive archive(dir.Path(), {{1, S + 10}, {1, 100}, {1, 50}, {1, 5 * S}});
    STransferStats stats;
    CAsyncChunkWriter writer(archive.Pak(), archive.List(), 4 * S, 16, 16);
    CPieceRecorder recorder;
    // Restarts are tested on a checked writer, so the counters in the scripts leave out an entry's
    // last sector until MarkVerified.
    writer.SetContentCheck(&recorder);
    RunSteps(writer, archive, c.arrSteps, stats);
    // Done after the whole script, when each entry's right bytes have been delivered; a restart
    // before this point starts from an entry that has not been verified.
    for (uint32_t i = 0; i < 4; ++i) writer.MarkVerified(i);
    FinishAndExpectArchive(writer, archive);
  }
}

// Runs each ChunkWriter test once per asynchronous write path, with the path's name in the test's
// name. The plan tests write nothing through the writer and are plain tests, so they run once.
INSTANTIATE_TEST_SUITE_P(BothPaths, ChunkWriter, test::BothWritePaths(), test::WritePathName);

}  // namespace
}  // namespace zyr
