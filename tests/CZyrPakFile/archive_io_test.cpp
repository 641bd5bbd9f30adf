// Sector-aligned access to the archive file: transfers, resizing, the drive's sector size and
// the lock, on real file systems.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "support/child_process.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace {

using test::CatchFailure;
using test::CRecordingListener;
using test::CScratchVolume;
using test::CTempDir;
using test::ExpectError;
using test::ExpectInvariant;
using test::OpenArchive;

constexpr uint64_t S = kSectorSize;

// Makes the file at sPath nSize bytes long behind the archive's back, filled with nByte.
void OverwriteFile(const std::string& sPath, uint64_t nSize, char nByte) {
  platform::CFile file;
  ASSERT_TRUE(file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                        platform::EFileDisposition::kOpenExisting));
  const std::string sBytes(nSize, nByte);
  ASSERT_TRUE(file.WriteAt(sBytes.data(), sBytes.size(), 0));
  ASSERT_TRUE(file.SetLength(nSize));
}

std::string ReadFileBytes(const std::string& sPath) {
  std::string sText;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &sText));
  return sText;
}

uint64_t SizeOnDisk(const std::string& sPath) {
  uint64_t nSize = 0;
  EXPECT_TRUE(platform::QueryFileSize(sPath.c_str(), nSize));
  return nSize;
}

std::string EmptyArchive() {
  std::string sBytes(S, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&sBytes[0]);
  p4k::EncodeEmptyArchive(p, p + S);
  return sBytes;
}

std::vector<SStageEvent> EventsWithId(const CRecordingListener& listener, int32_t nId) {
  std::vector<SStageEvent> arrEvents;
  for (const SStageEvent& event : listener.arrEvents)
    if (event.nEventId == nId) arrEvents.push_back(event);
  return arrEvents;
}

// ---- Transfers ----------------------------------------------------------------------------------

TEST(ArchiveTransfers, MisalignedRequestsFailOnOffsetThenLengthThenAddress) {
  CTempDir dir;
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  pPak->ResizeMemoryMappedFile(4 * S, listener);
  CAlignedBuffer buffer;
  buffer.resize(4 * S, *pPak);

  struct SCase {
    uint64_t nOffset;
    uint64_t nBytes;
    size_t nBufferShift;
    const char* pszFailure;  // nullptr: the transfer goes through
  };
  const SCase cases[] = {
      {4096, 8192, 0, nullptr},
      {512, 8192, 0, "nOffset % GetPhysicalSectorSize() != 0"},
      {4096, 100, 0, "nBytes % GetPhysicalSectorSize() != 0"},
      {4096, 8192, 0x200, "(size_t)pBuffer % GetPhysicalSectorSize() != 0"},
      {512, 100, 0x200, "nOffset % GetPhysicalSectorSize() != 0"},
      {4096, 100, 0x200, "nBytes % GetPhysicalSectorSize() != 0"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nOffset << " " << c.nBytes << " +" << c.nBufferShift);
    uint8_t* pBuffer = buffer.data() + c.nBufferShift;
    const SErrorEvent read = CatchFailure([&] { pPak->ReadData(c.nOffset, pBuffer, c.nBytes); });
    const SErrorEvent write = CatchFailure([&] { pPak->WriteData(c.nOffset, pBuffer, c.nBytes); });
    if (c.pszFailure == nullptr) {
      EXPECT_EQ(read.nType, ERROR_NONE) << read.szMessage;
      EXPECT_EQ(write.nType, ERROR_NONE) << write.szMessage;
    } else {
      ExpectInvariant(read, "ReadData", c.pszFailure);
      ExpectInvariant(write, "WriteData", c.pszFailure);
    }
  }
}

TEST(ArchiveTransfers, WrittenSectorsReadBackAndATransferPastTheEndIsAnIoError) {
  CTempDir dir;
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  pPak->ResizeMemoryMappedFile(3 * S, listener);
  CAlignedBuffer out, in;
  out.resize(2 * S, *pPak);
  in.resize(2 * S, *pPak);
  for (uint64_t i = 0; i < 2 * S; ++i) out.data()[i] = static_cast<uint8_t>(i * 7 + 1);
  pPak->WriteData(S, out.data(), 2 * S);
  pPak->ReadData(S, in.data(), 2 * S);
  EXPECT_EQ(memcmp(in.data(), out.data(), 2 * S), 0);

  // The file ends at 3 sectors: a read of two sectors from the third comes out short.
  const std::string sPath = dir.PathOf("Data.p4k");
  ExpectError(CatchFailure([&] { pPak->ReadData(2 * S, in.data(), 2 * S); }), ERROR_IO,
              "ReadData::ReadFile failed with \"Reached the end of the file (0x26)\"", sPath);
}

// ---- Resizing -----------------------------------------------------------------------------------

TEST(ArchiveResize, ToTheCurrentSizeDoesNothing) {
  CTempDir dir;
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  const std::string sPath = dir.PathOf("Data.p4k");
  // The file is longer than the archive keeps it: a resize that touched it would cut it.
  OverwriteFile(sPath, 2 * S, 'x');
  pPak->ResizeMemoryMappedFile(S, listener);
  EXPECT_EQ(SizeOnDisk(sPath), 2 * S);
  EXPECT_EQ(pPak->GetCurrentFileSize(), S);
  EXPECT_TRUE(listener.arrEvents.empty());
}

TEST(ArchiveResize, GrowthBeyondTheFreeSpaceIsDiskFullBeforeAnythingChanges) {
  CScratchVolume volume(CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  CRecordingListener listener;
  auto pPak = OpenArchive(volume.MountPoint(), listener);
  const std::string sPath = volume.PathOf("Data.p4k");
  const std::string sBefore = ReadFileBytes(sPath);

  ExpectError(CatchFailure([&] { pPak->ResizeMemoryMappedFile(1ull << 30, listener); }),
              ERROR_DISK_FULL, "");
  EXPECT_EQ(ReadFileBytes(sPath), sBefore);
  EXPECT_EQ(pPak->GetCurrentFileSize(), S);
  // The archive is still usable.
  pPak->ResizeMemoryMappedFile(2 * S, listener);
  EXPECT_EQ(SizeOnDisk(sPath), 2 * S);
}

// Growth must leave the new range reading as zeros: a hole where the file system keeps sparse
// files, zero writes (with progress) where it does not.
struct SGrowthCase {
  CScratchVolume::EKind eKind;
  bool bSparse;
};

class ArchiveGrowth : public testing::TestWithParam<SGrowthCase> {};

TEST_P(ArchiveGrowth, NewSpaceReadsAsZerosWithZeroWritesOnlyWithoutSparseFiles) {
  CScratchVolume volume(GetParam().eKind);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  CRecordingListener listener;
  auto pPak = OpenArchive(volume.MountPoint(), listener);
  const std::string sPath = volume.PathOf("Data.p4k");
  if (GetParam().bSparse) {
    // Bytes the file holds beyond the kept size (a resize that failed half-way) become zeros too.
    CAlignedBuffer junk;
    junk.resize(2 * S, *pPak);
    memset(junk.data(), 0xAB, 2 * S);
    pPak->WriteData(S, junk.data(), 2 * S);
  } else {
    // fusefat refuses the first write past the end of the file on a handle that has read up to
    // the end (as loading did); fresh handles do not carry that state.
    pPak->CloseFileHandle();
    pPak->OpenFileHandle();
  }
  constexpr uint64_t kNewSize = 64 * S;
  CRecordingListener growth;
  test::OpenProgressWindow(growth);
  pPak->ResizeMemoryMappedFile(kNewSize, growth);

  EXPECT_EQ(pPak->GetCurrentFileSize(), kNewSize);
  EXPECT_EQ(SizeOnDisk(sPath), kNewSize);
  if (GetParam().bSparse) {
    // fusefat reads back short what was written around its cache, so the bytes are checked on
    // the kernel's file system only.
    CAlignedBuffer after;
    after.resize(kNewSize, *pPak);
    pPak->ReadData(0, after.data(), kNewSize);
    EXPECT_EQ(memcmp(after.data(), EmptyArchive().data(), S), 0);
    for (uint64_t i = S; i < kNewSize; ++i) ASSERT_EQ(after.data()[i], 0) << "at " << i;
  }

  const std::vector<SStageEvent> arrZeroFill = EventsWithId(growth, STAGE_EVENT_ZERO_FILL);
  if (GetParam().bSparse) {
    // The window was open, so a single offered event would have been forwarded.
    EXPECT_TRUE(arrZeroFill.empty());
    struct stat st;
    ASSERT_EQ(stat(sPath.c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, 2 * S) << "the growth was allocated, not a hole";
  } else {
    ASSERT_FALSE(arrZeroFill.empty());
    // The first sector's event opens the list: one event per zeroed sector is offered.
    EXPECT_EQ(arrZeroFill[0].nWords[0], kNewSize - S);
    EXPECT_EQ(arrZeroFill[0].nWords[1], S);
    for (const SStageEvent& event : arrZeroFill) EXPECT_EQ(event.nWords[1] % S, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, ArchiveGrowth,
                         testing::Values(SGrowthCase{CScratchVolume::EKind::kExt4, true},
                                         SGrowthCase{CScratchVolume::EKind::kVfat, false}),
                         [](const testing::TestParamInfo<SGrowthCase>& info) {
                           return info.param.bSparse ? "SparseExt4" : "DenseVfat";
                         });

TEST(ArchiveResize, GrowthWhereTheZeroRangeRequestIsRefusedStillZeroesWhatTheFileHeldBeyond) {
  // A volume that keeps holes but has no request that makes them (as under Wine): the bytes a
  // half-done resize left past the kept size must read as zeros all the same.
  CScratchVolume volume(CScratchVolume::EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  CRecordingListener listener;
  auto pPak = OpenArchive(volume.MountPoint(), listener);
  CAlignedBuffer junk;
  junk.resize(2 * S, *pPak);
  memset(junk.data(), 0xAB, 2 * S);
  pPak->WriteData(S, junk.data(), 2 * S);

  platform::SFaultPlan plan;
  plan.nFaultAt = 1;  // the zero-range request, the growth's first change to the file
  plan.nError = platform::kErrorInvalidFunction;
  plan.bKeepJournal = true;
  platform::ArmFaultPlan(plan);
  constexpr uint64_t kNewSize = 16 * S;
  const SErrorEvent* pFailure = nullptr;
  SErrorEvent failure;
  try {
    pPak->ResizeMemoryMappedFile(kNewSize, listener);
  } catch (const SErrorEvent& error) {
    failure = error;
    pFailure = &failure;
  }
  const platform::SFaultPlanReport report = platform::DisarmFaultPlan();
  ASSERT_EQ(pFailure, nullptr) << pFailure->szMessage;
  ASSERT_FALSE(report.arrJournal.empty());
  ASSERT_EQ(report.arrJournal[0].eKind, platform::EFileOperation::kZeroRange);

  EXPECT_EQ(SizeOnDisk(volume.PathOf("Data.p4k")), kNewSize);
  CAlignedBuffer after;
  after.resize(kNewSize, *pPak);
  pPak->ReadData(0, after.data(), kNewSize);
  EXPECT_EQ(memcmp(after.data(), EmptyArchive().data(), S), 0);
  for (uint64_t i = S; i < kNewSize; ++i) ASSERT_EQ(after.data()[i], 0) << "at " << i;
}

TEST(ArchiveResize, ShrinkCutsTheFileAndReopensTheHandles) {
  CTempDir dir;
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  const std::string sPath = dir.PathOf("Data.p4k");
  pPak->ResizeMemoryMappedFile(5 * S, listener);
  pPak->ResizeMemoryMappedFile(2 * S, listener);
  EXPECT_EQ(SizeOnDisk(sPath), 2 * S);
  EXPECT_EQ(pPak->GetCurrentFileSize(), 2 * S);

  CAlignedBuffer buffer;
  buffer.resize(S, *pPak);
  memset(buffer.data(), 0x5C, S);
  pPak->WriteData(S, buffer.data(), S);
  memset(buffer.data(), 0, S);
  pPak->ReadData(S, buffer.data(), S);
  EXPECT_EQ(buffer.data()[S - 1], 0x5C);
}

// ---- The drive's sector size --------------------------------------------------------------------

TEST(ArchiveSectorSize, DriveSectorsUpToFourKiBAreAcceptedLargerOnesRefusedAfterOnError) {
  CZyrPakFile pak;
  for (uint32_t nDrive : {512u, 4096u}) {
    CRecordingListener listener;
    EXPECT_EQ(CatchFailure([&] { pak.CheckPhysicalSectorSize(nDrive, listener); }).nType,
              ERROR_NONE);
    EXPECT_TRUE(listener.arrErrors.empty() && listener.arrRecoverable.empty());
  }
  CRecordingListener listener;
  ExpectError(CatchFailure([&] { pak.CheckPhysicalSectorSize(8192, listener); }),
              ERROR_SECTOR_SIZE_GROWN, "");
  ASSERT_EQ(listener.arrErrors.size(), 1u);
  EXPECT_EQ(listener.arrErrors[0].nType, ERROR_SECTOR_SIZE_GROWN);
  EXPECT_EQ(pak.GetPhysicalSectorSize(), S);
}

TEST(ArchiveSectorSize, AnUnknownSizeIsPutToTheListener) {
  CZyrPakFile pak;
  for (bool bApprove : {true, false}) {
    CRecordingListener listener;
    listener.bApproveRecoverable = bApprove;
    const SErrorEvent error = CatchFailure([&] { pak.CheckPhysicalSectorSize(0, listener); });
    EXPECT_EQ(error.nType, bApprove ? ERROR_NONE : ERROR_NO_SECTOR_SIZE);
    ASSERT_EQ(listener.arrRecoverable.size(), 1u);
    ExpectError(listener.arrRecoverable[0], ERROR_NO_SECTOR_SIZE, "");
  }
}

TEST(ArchiveSectorSize, RealDrivesAreAskedThroughTheOpenArchive) {
  CScratchVolume::SOptions options;
  options.nLoopSectorSize = 4096;
  CScratchVolume ext4(CScratchVolume::EKind::kExt4, options);
  ZYR_SKIP_UNLESS_MOUNTED(ext4);
  CRecordingListener onDisk;
  OpenArchive(ext4.MountPoint(), onDisk);
  EXPECT_TRUE(onDisk.arrRecoverable.empty() && onDisk.arrErrors.empty());

  // tmpfs has no block device: the size is unknown and the job's answer lets the open go on.
  CScratchVolume tmpfs(CScratchVolume::EKind::kTmpfs);
  ZYR_SKIP_UNLESS_MOUNTED(tmpfs);
  CRecordingListener inMemory;
  OpenArchive(tmpfs.MountPoint(), inMemory);
  ASSERT_EQ(inMemory.arrRecoverable.size(), 1u);
  EXPECT_EQ(inMemory.arrRecoverable[0].nType, ERROR_NO_SECTOR_SIZE);
}

// ---- The lock -----------------------------------------------------------------------------------

TEST(ArchiveLock, ASecondOpenerGetsTheSharingViolationForTheArchivesWholeLife) {
  CTempDir dir;
  CRecordingListener listener;
  const std::string sPath = dir.PathOf("Data.p4k");
  auto pFirst = OpenArchive(dir.Path(), listener);
  const std::string sBefore = ReadFileBytes(sPath);

  auto expectRefused = [&] {
    std::unique_ptr<CZyrPakFile> pSecond;
    ExpectError(CatchFailure([&] { pSecond = OpenArchive(dir.Path(), listener); }), ERROR_IO,
                test::SharingViolationMessage(), sPath);
  };
  expectRefused();
  // The refused object never owned the file: its close sequence left the length alone.
  EXPECT_EQ(ReadFileBytes(sPath), sBefore);

  // A shrink closes and reopens the working handles; the lock stays.
  pFirst->ResizeMemoryMappedFile(3 * S, listener);
  pFirst->ResizeMemoryMappedFile(S, listener);
  expectRefused();

  pFirst.reset();
  EXPECT_EQ(CatchFailure([&] { OpenArchive(dir.Path(), listener); }).nType, ERROR_NONE);
}

}  // namespace
}  // namespace zyr
