// The structure update's placement: what each step does to entries, free blocks and the tail, in
// memory and on disk.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/archive_test_support.h"
#include "CZyrPakFile/structure_test_support.h"
#include "support/child_process.h"
#include "support/p4k_archive_builder.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace {

using test::CatchFailure;
using test::CRecordingListener;
using test::CTempDir;
using test::kPlaceAfterPrevious;
using test::OpenArchive;
using test::RecordOf;
using test::SEntryPlan;

// Writes small planned archives, applies a change set to each through UpdatePakStructure and
// compares the resulting layout with an expected one, first on the open object and then on the
// archive loaded again. The placement table runs from SPlacementCase through WritePlannedArchive
// and ChangesOf to ExpectLayout; the other tests count or record file operations through a fault
// plan, or run on scratch volumes. A plan is armed once the archive is open and disarmed before it
// is closed, so loading is not counted. Offsets are multiples of S: an entry takes one sector for
// its local record plus its data rounded up, so 100 bytes take 2 sectors, 5000 take 3 and an empty
// file takes 1.
constexpr uint64_t S = kSectorSize;

// One change of a set. A removal needs just the name. The default digest 2 differs from the
// default 1 of SEntryPlan, so an update that names no digest still carries another CRC-32 and
// SHA-256 than the archived entry.
struct SChange {
  enum EKind { kAdd, kUpdate, kRemove } eKind;
  const char* pszName;
  uint64_t nCompressed = 0;
  uint8_t nDigest = 2;
};

// The expected state of one entry after the update: the offset of its local record, its compressed
// size, and how many of its bytes count as already on disk.
struct SPlaced {
  const char* pszName;
  uint64_t nOffset;
  uint64_t nCompressed;
  uint64_t nWritten;
};

// One row of the placement table: the archive before the update, the changes, and the layout after
// it. nTailStart may be kPlaceAfterPrevious, but nExpectedTailStart has to be a real offset
// because ExpectLayout compares it and adds the tail's size to it.
struct SPlacementCase {
  const char* pszName;
  std::vector<SEntryPlan> arrEntries;
  std::vector<SFreeBlock> arrFreeBlocks;
  uint64_t nTailStart;
  std::vector<SChange> arrChanges;
  std::vector<SPlaced> arrExpected;  // in entry order
  std::vector<SFreeBlock> arrExpectedFree;
  uint64_t nExpectedTailStart;
};

// Sorts the changes into the three lists of a change set by kind. The order of the changes in a
// table row is therefore no statement about the order of placement.
SFileChangeSet ChangesOf(const std::vector<SChange>& arrChanges) {
  SFileChangeSet changes;
  for (const SChange& change : arrChanges) {
    const SFileName name = MakeFileName(change.pszName);
    switch (change.eKind) {
      case SChange::kAdd:
        changes.arrPakFilesToAdd.InsertUnique(name, RecordOf(change.nCompressed, change.nDigest));
        break;
      case SChange::kUpdate:
        changes.arrPakFilesToUpdate.InsertUnique(name,
                                                 RecordOf(change.nCompressed, change.nDigest));
        break;
      case SChange::kRemove:
        // A removal is keyed by name, so the record beside it is left zeroed.
        changes.arrPakFilesToRemove.InsertUnique(name, SFileHashEntry{});
        break;
    }
  }
  return changes;
}

// Compares entries and free blocks index by index, so their order is part of the expectation: an
// entry that was released and placed again is expected behind the ones that stayed. A failed
// ASSERT leaves this helper but not the calling test, which then goes on with its next step.
void ExpectLayout(const CZyrPakFile& pak, const SPlacementCase& c) {
  // The counts are asserted before the loops because the loops index the archive by the expected
  // size; going on after a mismatch could read past its end.
  ASSERT_EQ(pak.GetFileEntryCount(), c.arrExpected.size());
  for (size_t i = 0; i < c.arrExpected.size(); ++i) {
    const SPlaced& want = c.arrExpected[i];
    const CZyrPakFileEntry& entry = pak.GetFileEntry(i);
    SCOPED_TRACE(want.pszName);
    EXPECT_STREQ(entry.GetFileName().pszPath, want.pszName);
    EXPECT_EQ(entry.GetLocalFileRecord().m_nLocalFileRecordOffset, want.nOffset);
    EXPECT_EQ(entry.GetCompressedFileSize(), want.nCompressed);
    // The counter is checked through the record and through the accessor used for resuming a
    // download, which have to agree.
    EXPECT_EQ(entry.GetCentralDirectoryRecord().bytes_already_written_to_disk, want.nWritten);
    EXPECT_EQ(pak.GetFlushToDiskBytes(uint32_t(i)), want.nWritten);
  }
  ASSERT_EQ(pak.GetFreeBlocks().size(), c.arrExpectedFree.size());
  for (size_t i = 0; i < c.arrExpectedFree.size(); ++i) {
    EXPECT_EQ(pak.GetFreeBlocks()[i].nOffset, c.arrExpectedFree[i].nOffset) << "block " << i;
    EXPECT_EQ(pak.GetFreeBlocks()[i].nSize, c.arrExpectedFree[i].nSize) << "block " << i;
  }
  EXPECT_EQ(pak.GetCDRStartOffset(), c.nExpectedTailStart);
  // The tail is the last thing in the file: its start plus its sector-aligned size gives the whole
  // file size, with nothing behind it.
  EXPECT_EQ(pak.GetCurrentFileSize(),
            c.nExpectedTailStart + pak.GetCDRBuffer().aligned_size(pak));
}

TEST(StructureUpdate, PlacesEntriesFreeBlocksAndTheTailAsTheStepsSay) {
  // The search takes the free block with the smallest leftover. For 100 bytes (2 sectors) and
  // blocks of 3, 2 and 2 sectors, the first exact fit at 5 * S ends it. An empty file (1 sector)
  // leaves 2, 1 and 1, and the tie goes to the later block at 9 * S. An entry that outgrows its
  // place is first released: p11/a frees sectors 2 and 3, which merge with the free 0 and 1, and
  // its new 3 sectors start at 0, leaving one free at 3 * S.
  const std::vector<SPlacementCase> cases = {
      {"an empty change set keeps the layout and the tail's place",
       {{"p0/a", 5000, 5000}, {"p0/b", 100, 0, 4 * S}},
       {{3 * S, S}},
       6 * S,
       {},
       {{"p0/a", 0, 5000, 5000}, {"p0/b", 4 * S, 100, 0}},
       {{3 * S, S}},
       6 * S},
      {"removing the entry below the tail moves the tail down and shortens the file",
       {{"p1/a", 5000, 5000}, {"p1/b", 100, 100}},
       {},
       kPlaceAfterPrevious,
       {{SChange::kRemove, "p1/b"}},
       {{"p1/a", 0, 5000, 5000}},
       {},
       3 * S},
      {"touching free blocks merge",
       {{"p2/a", 100, 0, 3 * S}},
       {{0, 2 * S}, {2 * S, S}},
       5 * S,
       {},
       {{"p2/a", 3 * S, 100, 0}},
       {{0, 3 * S}},
       5 * S},
      {"an exact fit ends the search",
       {{"p3/x", 100, 0, 3 * S}, {"p3/y", 100, 0, 7 * S}, {"p3/z", 100, 0, 11 * S}},
       {{0, 3 * S}, {5 * S, 2 * S}, {9 * S, 2 * S}},
       13 * S,
       {{SChange::kAdd, "p3/new", 100}},
       {{"p3/x", 3 * S, 100, 0},
        {"p3/y", 7 * S, 100, 0},
        {"p3/z", 11 * S, 100, 0},
        {"p3/new", 5 * S, 100, 0}},
       {{0, 3 * S}, {9 * S, 2 * S}},
       13 * S},
      {"on equal leftovers the later block wins; an empty file takes one sector",
       {{"p4/x", 100, 0, 3 * S}, {"p4/y", 100, 0, 7 * S}, {"p4/z", 100, 0, 11 * S}},
       {{0, 3 * S}, {5 * S, 2 * S}, {9 * S, 2 * S}},
       13 * S,
       {{SChange::kAdd, "p4/empty", 0}},
       {{"p4/x", 3 * S, 100, 0},
        {"p4/y", 7 * S, 100, 0},
        {"p4/z", 11 * S, 100, 0},
        {"p4/empty", 9 * S, 0, 0}},
       {{0, 3 * S}, {5 * S, 2 * S}, {10 * S, S}},
       13 * S},
      {"the larger of two new files is placed first",
       {},
       {},
       kPlaceAfterPrevious,
       {{SChange::kAdd, "p5/a", 10}, {SChange::kAdd, "p5/b", 20}},
       {{"p5/b", 0, 20, 0}, {"p5/a", 2 * S, 10, 0}},
       {},
       4 * S},
      {"an equal footprint and size is updated in place, its counter kept",
       {{"p6/a", 5000, 3000}, {"p6/b", 100}},
       {},
       kPlaceAfterPrevious,
       {{SChange::kUpdate, "p6/a", 5000, 9}},
       {{"p6/a", 0, 5000, 3000}, {"p6/b", 3 * S, 100, 0}},
       {},
       5 * S},
      {"an equal footprint with another size starts the counter over",
       {{"p7/a", 5000, 3000}, {"p7/b", 100}},
       {},
       kPlaceAfterPrevious,
       {{SChange::kUpdate, "p7/a", 6000}},
       {{"p7/a", 0, 6000, 0}, {"p7/b", 3 * S, 100, 0}},
       {},
       5 * S},
      {"a shrunk entry gives the rest of its footprint back",
       {{"p8/a", 9000, 9000}, {"p8/b", 100}},
       {},
       kPlaceAfterPrevious,
       {{SChange::kUpdate, "p8/a", 100}},
       {{"p8/a", 0, 100, 0}, {"p8/b", 4 * S, 100, 0}},
       {{2 * S, 2 * S}},
       6 * S},
      {"growth into the free block at the entry's end stays in place",
       {{"p9/a", 100}, {"p9/b", 100, 0, 4 * S}},
       {{2 * S, 2 * S}},
       6 * S,
       {{SChange::kUpdate, "p9/a", 5000}},
       {{"p9/a", 0, 5000, 0}, {"p9/b", 4 * S, 100, 0}},
       {{3 * S, S}},
       6 * S},
      {"growth without room is released and placed again, here at the tail",
       {{"p10/a", 100, 100}, {"p10/b", 100}},
       {},
       kPlaceAfterPrevious,
       {{SChange::kUpdate, "p10/a", 5000}},
       {{"p10/b", 2 * S, 100, 0}, {"p10/a", 4 * S, 5000, 0}},
       {{0, 2 * S}},
       7 * S},
      {"a released entry returns to its old place merged with a free neighbour",
       {{"p11/a", 100, 0, 2 * S}, {"p11/c", 100, 0, 4 * S}},
       {{0, 2 * S}},
       6 * S,
       {{SChange::kUpdate, "p11/a", 5000}},
       {{"p11/c", 4 * S, 100, 0}, {"p11/a", 0, 5000, 0}},
       {{3 * S, S}},
       6 * S},
      {"a file that becomes empty is placed anew like a new one",
       {{"p12/a", 5000, 5000}, {"p12/b", 100}},
       {},
       kPlaceAfterPrevious,
       {{SChange::kUpdate, "p12/a", 0}},
       {{"p12/b", 3 * S, 100, 0}, {"p12/a", 0, 0, 0}},
       {{S, 2 * S}},
       5 * S},
  };
  for (const SPlacementCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    test::WritePlannedArchive(dir.Path(), c.arrEntries, c.arrFreeBlocks, c.nTailStart, false);
    CRecordingListener listener;
    auto pPak = OpenArchive(dir.Path(), listener);
    const SFileChangeSet changes = ChangesOf(c.arrChanges);
    // A failure is caught and asserted on here so that its message is shown under the case's name;
    // without a failure the event's type stays ERROR_NONE.
    const SErrorEvent error = CatchFailure([&] { pPak->UpdatePakStructure(changes, listener); });
    ASSERT_EQ(error.nType, ERROR_NONE) << error.szMessage;
    {
      SCOPED_TRACE("in memory");
      ExpectLayout(*pPak, c);
    }
    // The open archive has to be let go before the same file can be opened again. The size is then
    // taken before the reload, so it is what the update left on disk.
    pPak.reset();
    uint64_t nSizeOnDisk = 0;
    ASSERT_TRUE(platform::QueryFileSize(dir.PathOf("Data.p4k").c_str(), nSizeOnDisk));
    CRecordingListener reopened;
    pPak = OpenArchive(dir.Path(), reopened);
    SCOPED_TRACE("loaded again");
    // The same expectation has to hold for the reloaded archive, which shows that entry order,
    // counters and free blocks all went into the tail and not just into memory.
    ExpectLayout(*pPak, c);
    EXPECT_EQ(nSizeOnDisk, pPak->GetCurrentFileSize());
  }
}

// Stage 4 changes times, signatures and counters in memory; the tail carries them to disk, and
// a tail that is already on disk is not written again.
TEST(StructureUpdate, AnUnchangedTailIsNotRewrittenAndRefreshedRecordsAre) {
  struct SCase {
    const char* pszName;
    // A plain function pointer: the changes below are lambdas without captures and act on the
    // archive they are given.
    void (*pfnChange)(CZyrPakFile& pak);
    uint64_t nOperations;  // 0, or over its own place: temporary tail, sync, tail, sync, cut
    uint16_t nTimeAfter;
    uint64_t nCounterAfter;
  };
  // The unchanged values are those the planned archive was written with: 0x6000 is the time
  // RecordOf gives its records, and 5000 is the counter of u/a.
  const SCase cases[] = {
      {"nothing changed", [](CZyrPakFile&) {}, 0, 0x6000, 5000},
      {"a time refreshed",
       [](CZyrPakFile& pak) {
         pak.GetFileEntry(size_t{0}).GetCentralDirectoryRecord().header.nLastModTime = 0x1234;
       },
       5, 0x1234, 5000},
      {"a counter reset", [](CZyrPakFile& pak) { pak.ResetFlushToDiskBytes(0); }, 5, 0x6000, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    test::WritePlannedArchive(dir.Path(), {{"u/a", 5000, 5000}, {"u/b", 100, 100}}, {},
                           kPlaceAfterPrevious, false);
    CRecordingListener listener;
    auto pPak = OpenArchive(dir.Path(), listener);
    c.pfnChange(*pPak);
    // The plan keeps its defaults and serves here to count file operations. It is armed after the
    // change in memory and disarmed right after the update, so the count covers the update alone.
    platform::SFaultPlan plan;
    platform::ArmFaultPlan(plan);
    // The change set is empty, so an operation seen here can come only from the tail differing
    // from the one on disk.
    pPak->UpdatePakStructure(SFileChangeSet(), listener);
    EXPECT_EQ(platform::DisarmFaultPlan().nOperations, c.nOperations);
    pPak.reset();
    // Reading the values back from a fresh load tells a written tail from a change that stayed in
    // memory.
    pPak = OpenArchive(dir.Path(), listener);
    EXPECT_EQ(pPak->GetFileEntry(size_t{0}).GetCentralDirectoryRecord().header.nLastModTime,
              c.nTimeAfter);
    EXPECT_EQ(pPak->GetFlushToDiskBytes(0), c.nCounterAfter);
  }
}

// The stage's own listener turns the failure into the text the job reports as a full disk.
TEST(StructureUpdate, GrowthTheVolumeCannotTakeIsADiskFullFailureThatLeavesTheArchiveAlone) {
  test::CScratchVolume volume(test::CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  // Only the fields that describe the archive are used from this row; the expectations stay empty
  // and ExpectLayout is not called.
  const SPlacementCase c = {"", {{"full/a", 5000, 5000}}, {}, kPlaceAfterPrevious, {}, {}, {}, 0};
  test::WritePlannedArchive(volume.MountPoint(), c.arrEntries, c.arrFreeBlocks, c.nTailStart, false);
  const std::string sPath = volume.PathOf("Data.p4k");
  std::string sBefore;
  ASSERT_TRUE(test::ReadWholeFile(sPath, &sBefore));

  CRecordingListener opening;
  std::shared_ptr<CZyrPakFile> pPak = OpenArchive(volume.MountPoint(), opening);
  // The new file needs 64 MiB, far more than the 3 sectors that removing full/a gives back, so the
  // file has to grow. The removal is in the set so that a half-applied update would show as a lost
  // entry.
  auto pChanges = std::make_shared<SFileChangeSet>(
      ChangesOf({{SChange::kAdd, "full/big", 64ull << 20}, {SChange::kRemove, "full/a"}}));
  CCommandQueue commands;
  CProgressThrottle throttle;
  {
    CStageListener listener(commands, throttle);
    UpdatePakStructure(pPak, pChanges, std::make_shared<CFileHashList>(), listener);
    // The stage reports its failure through the listener, so the task has to be over before the
    // error is read.
    listener.WaitForTask();
    ASSERT_TRUE(listener.HasError());
    EXPECT_EQ(listener.ErrorText(), "DISK IS FULL");
  }
  pPak.reset();

  std::string sAfter;
  ASSERT_TRUE(test::ReadWholeFile(sPath, &sAfter));
  // Compared as a bool, since EXPECT_EQ would print both whole archives on a mismatch.
  EXPECT_TRUE(sAfter == sBefore);
  CRecordingListener reopened;
  pPak = OpenArchive(volume.MountPoint(), reopened);
  ASSERT_EQ(pPak->GetFileEntryCount(), 1u);
  // The count of one alone proves little, as a completed update would also leave one entry. The
  // counter decides: 5000 belongs to full/a, while the newly added file would start at 0.
  EXPECT_EQ(pPak->GetFlushToDiskBytes(0), 5000u);
}

// Without holes the file cannot be lengthened by a write that leaves a gap: zeros go first.
TEST(StructureUpdate, OnAVolumeWithoutHolesTheFileIsLengthenedWithZerosBeforeTheTail) {
  test::CScratchVolume volume(test::CScratchVolume::EKind::kVfat);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  CRecordingListener listener;
  auto pPak = OpenArchive(volume.MountPoint(), listener);
  // fusefat refuses the first write past the end of the file on a handle that has read up to
  // the end (as loading did); fresh handles do not carry that state.
  pPak->CloseFileHandle();
  pPak->OpenFileHandle();
  test::OpenProgressWindow(listener);
  platform::SFaultPlan plan;
  // The journal keeps kind, offset and length of the operations, which the checks below need
  // besides their number.
  plan.bKeepJournal = true;
  platform::ArmFaultPlan(plan);
  pPak->UpdatePakStructure(ChangesOf({{SChange::kAdd, "dense/a", 20000}}), listener);
  const platform::SFaultPlanReport report = platform::DisarmFaultPlan();

  // The entry takes the six sectors from 0 (the empty tail's among them): zeros from the end of
  // the file at one sector up to the new tail at six, then the tail.
  ASSERT_EQ(report.arrJournal.size(), 7u);
  // The zeros go out in ascending order, one sector at a time: S, 2 * S, and so on to 5 * S, each
  // write starting where the file ends at that moment.
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(report.arrJournal[i].eKind, platform::EFileOperation::kWrite);
    EXPECT_EQ(report.arrJournal[i].nOffset, (1 + i) * S);
    EXPECT_EQ(report.arrJournal[i].nLength, S);
  }
  // The new tail lies clear of the old one in sector 0, so there is no temporary copy and no cut:
  // one write and one sync finish the update.
  EXPECT_EQ(report.arrJournal[5].nOffset, 6 * S);
  EXPECT_EQ(report.arrJournal[6].eKind, platform::EFileOperation::kSync);
  // The event has to carry the whole amount of the fill, the 5 sectors between 1 and 6, not the
  // size of a single write. Other events may be in the list.
  bool bZeroFillEvent = false;
  for (const SStageEvent& event : listener.arrEvents)
    bZeroFillEvent |= event.nEventId == STAGE_EVENT_ZERO_FILL && event.nWords[0] == 5 * S;
  EXPECT_TRUE(bZeroFillEvent);

  // fusefat reads back short what was written around its cache, so only the size is checked.
  pPak.reset();
  uint64_t nSize = 0;
  ASSERT_TRUE(platform::QueryFileSize(volume.PathOf("Data.p4k").c_str(), nSize));
  // Six sectors of the entry and one of the tail.
  EXPECT_EQ(nSize, 7 * S);
}

}  // namespace
}  // namespace zyr
