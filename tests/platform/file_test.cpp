// File services of the platform layer, on real file systems.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace platform {
namespace {

using test::CScratchVolume;
using test::CTempDir;
using EKind = CScratchVolume::EKind;

// Buffers, lengths and offsets of unbuffered transfers in these tests are multiples of this, as
// direct I/O can demand.
constexpr size_t kSector = 4096;

// The file systems a case of a table runs on.
struct SVolumeCase {
  EKind eKind;
  const char* pszName;
};
// The pair differs in what the tests branch on: ext4 has symbolic links and FAT has none, and the
// two can report different errors for the same refusal.
constexpr SVolumeCase kExt4AndVfat[] = {{EKind::kExt4, "ext4"}, {EKind::kVfat, "vfat"}};

// Pairs aligned_alloc with free; the default deleter would call delete on memory that new did not
// provide.
struct SFreeDeleter {
  void operator()(char* p) const { free(p); }
};
using AlignedBytes = std::unique_ptr<char, SFreeDeleter>;

// The size should be a multiple of kSector, which C11 asks of aligned_alloc; callers pass whole
// sectors or 1 MiB.
AlignedBytes MakeAligned(size_t nBytes, char cFill) {
  AlignedBytes p(static_cast<char*>(aligned_alloc(kSector, nBytes)));
  memset(p.get(), cFill, nBytes);
  return p;
}

// Space really taken on the volume, not the file's length. st_blocks counts units of 512 bytes
// whatever the block size of the file system, so 8 blocks are 4096 bytes.
uint64_t AllocatedBytes(const std::string& sPath) {
  struct stat st;
  EXPECT_EQ(stat(sPath.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// By default opens or creates the file for reading and writing without the cache. Callers relying
// on the default must therefore pass aligned buffers, or ask for kFileBuffered as the tests with
// short or no data do.
bool OpenForTest(CFile& file, const std::string& sPath,
                 EFileDisposition eDisposition = EFileDisposition::kOpenAlways,
                 uint32_t nFlags = kFileUnbuffered) {
  return file.Open(sPath.c_str(), EFileAccess::kReadWrite, eDisposition, nFlags);
}

// ---- Error translation ------------------------------------------------------------------------

TEST(ErrorTranslation, MapsErrnoToWindowsCodes) {
  struct SCase {
    int nErrno;
    // Changes the meaning of ENOENT: when a file is being created its own name may be absent, so
    // what is missing is a folder, and 2 becomes 3.
    bool bCreating;
    uint32_t nExpected;
  };
  // Several errno values may share one code, such as EACCES, EPERM and EISDIR on 5. Success, errno
  // 0, must stay 0.
  const SCase cases[] = {
      {0, false, 0},           {ENOENT, false, 2},     {ENOENT, true, 3},
      {ENOTDIR, false, 3},     {EMFILE, false, 4},     {ENFILE, false, 4},
      {EACCES, false, 5},      {EPERM, false, 5},      {EISDIR, false, 5},
      {EBADF, false, 6},       {ENOMEM, false, 8},     {EROFS, false, 19},
      {EBUSY, false, 32},      {ETXTBSY, false, 32},   {EWOULDBLOCK, false, 32},
      {EINVAL, false, 87},     {ENOSPC, false, 112},   {EDQUOT, false, 112},
      {ENOTEMPTY, false, 145}, {EEXIST, false, 183},   {ENAMETOOLONG, false, 206},
      {EFBIG, false, 223},     {EOPNOTSUPP, false, 1}, {ENOSYS, false, 1},
      {ENOTTY, false, 1},      {EIO, false, 1117},
  };
  for (const SCase& c : cases)
    EXPECT_EQ(TranslateNativeError(c.nErrno, c.bCreating), c.nExpected)
        << strerror(c.nErrno) << (c.bCreating ? " (creating)" : "");
}

// Guards the values that the table above does not list: an unforeseen errno must not be mistaken
// for one of the codes in the first set.
TEST(ErrorTranslation, UnmappedErrnoNeverLooksLikeACodeWithAText) {
  const std::set<uint32_t> kCodesWithText = {1, 2, 3, 4, 5, 32, 112};
  // Errno values allowed to give one of those codes. EAGAIN stands here for EWOULDBLOCK as well,
  // since both have the same value on Linux.
  const std::set<int> kMappedOnPurpose = {ENOTDIR, ENOENT, EMFILE,     ENFILE,  EACCES,
                                          EPERM,   EISDIR, EBUSY,      ETXTBSY, EAGAIN,
                                          ENOSPC,  EDQUOT, EOPNOTSUPP, ENOSYS,  ENOTTY};
  // The range also includes numbers that name no errno; they have to stay clear of the set too.
  for (int nErrno = 1; nErrno < 200; ++nErrno) {
    if (kMappedOnPurpose.count(nErrno) != 0) continue;
    EXPECT_EQ(kCodesWithText.count(TranslateNativeError(nErrno)), 0u) << strerror(nErrno);
  }
  // An unmapped errno stays recoverable: the result is its number with a marker bit added.
  EXPECT_EQ(TranslateNativeError(ECHILD), kUnmappedSystemErrorBit | ECHILD);
}

// ---- Opening, transfers, paths ----------------------------------------------------------------

TEST(FileOpen, DispositionsCreateKeepOrEmptyAndReportMissingFilesAndDirectories) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("f.bin");
  CFile file;
  EXPECT_FALSE(OpenForTest(file, sPath, EFileDisposition::kOpenExisting));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  EXPECT_FALSE(file.IsOpen());
  // Open always may create the file but not the folder above it, so the error is about the path,
  // not the file.
  EXPECT_FALSE(OpenForTest(file, dir.PathOf("missing/f.bin")));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);

  AlignedBytes data = MakeAligned(kSector, 'k');
  ASSERT_TRUE(OpenForTest(file, sPath));
  ASSERT_TRUE(file.WriteAt(data.get(), kSector, 0));
  // The object is still open from the write above; Open is called again on it without a Close in
  // between.
  ASSERT_TRUE(OpenForTest(file, sPath, EFileDisposition::kOpenAlways));
  uint64_t nSize = 0;
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, kSector) << "open always must keep the contents";
  // Here the name exists, so creating always has to empty the file rather than fail.
  ASSERT_TRUE(OpenForTest(file, sPath, EFileDisposition::kCreateAlways));
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, 0u);
}

TEST(FileOpen, CreateNewMakesAFileOnlyUnderAFreeName) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("new.bin");
  CFile file;
  // Buffered, because the three bytes written next are neither aligned nor a whole sector.
  ASSERT_TRUE(OpenForTest(file, sPath, EFileDisposition::kCreateNew, kFileBuffered));
  ASSERT_TRUE(file.WriteAt("abc", 3, 0));
  ASSERT_TRUE(file.Close());
  // A taken name, by a file or a directory, is refused and the file keeps its contents.
  EXPECT_FALSE(OpenForTest(file, sPath, EFileDisposition::kCreateNew, kFileBuffered));
  EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
  EXPECT_FALSE(file.IsOpen());
  uint64_t nSize = 0;
  // Asks by path, since the refused open left no handle; a size of 3 shows the file was not
  // emptied.
  ASSERT_TRUE(QueryFileSize(sPath.c_str(), nSize));
  EXPECT_EQ(nSize, 3u);
  // With create new a directory in the way is a taken name, not the access error that EISDIR would
  // translate to.
  EXPECT_FALSE(OpenForTest(file, dir.Path(), EFileDisposition::kCreateNew, kFileBuffered));
  EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
  EXPECT_FALSE(OpenForTest(file, dir.PathOf("missing/new.bin"), EFileDisposition::kCreateNew));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);
}

TEST(FileOpen, AttributeHandleAnswersQueriesButMovesNoData) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("a.bin");
  { std::ofstream(sPath) << "12345"; }
  CFile file;
  // The file exists, so this refusal is about the combination: a handle for attributes alone goes
  // with opening what is there, not with a disposition that may create.
  EXPECT_FALSE(file.Open(sPath.c_str(), EFileAccess::kAttributes, EFileDisposition::kOpenAlways));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidParameter);
  ASSERT_TRUE(file.Open(sPath.c_str(), EFileAccess::kAttributes, EFileDisposition::kOpenExisting));
  uint64_t nSize = 0;
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, 5u);
  char c;
  // The handle is open and has just answered a size query, yet for a transfer it counts as
  // invalid.
  EXPECT_FALSE(file.ReadAt(&c, 1, 0));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidHandle);
}

TEST(FileOpen, BackslashIsADirectorySeparator) {
  CTempDir dir;
  const std::string sWindowsStyle = dir.Path() + "\\sub\\file.txt";
  // The separator is converted by MakeDirectory as well as by Open. The check below uses a forward
  // slash, so a file literally named with backslashes would not satisfy it.
  ASSERT_TRUE(MakeDirectory((dir.Path() + "\\sub").c_str()));
  CFile file;
  ASSERT_TRUE(
      file.Open(sWindowsStyle.c_str(), EFileAccess::kReadWrite, EFileDisposition::kOpenAlways));
  EXPECT_TRUE(PathExists(dir.PathOf("sub/file.txt").c_str()));
}

TEST(FileOpen, TooLongAPathIsRefusedNotCut) {
  // PATH_MAX includes the terminating null, so this is well over the limit. A path cut to fit
  // would name a different file.
  const std::string sLong(PATH_MAX + 10, 'x');
  CFile file;
  EXPECT_FALSE(file.Open(sLong.c_str(), EFileAccess::kRead, EFileDisposition::kOpenExisting));
  EXPECT_EQ(LastErrorCode(), kErrorFilenameExcedRange);
}

TEST(FileTransfer, ReadsBackWhatWasWrittenAndNeverTakesAShortReadForAFullOne) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenForTest(file, dir.PathOf("t.bin")));
  AlignedBytes out = MakeAligned(2 * kSector, 0);
  // The pattern repeats every 256 bytes, and because 7 is odd each run holds every byte value
  // once. Data shifted by less than 256 bytes would not compare equal.
  for (size_t i = 0; i < 2 * kSector; ++i) out.get()[i] = static_cast<char>(i * 7);
  // Starts one sector in, so the file ends at 12288 and sector 0 was never written.
  ASSERT_TRUE(file.WriteAt(out.get(), 2 * kSector, kSector));
  AlignedBytes in = MakeAligned(2 * kSector, 0);
  ASSERT_TRUE(file.ReadAt(in.get(), 2 * kSector, kSector));
  EXPECT_EQ(memcmp(in.get(), out.get(), 2 * kSector), 0);

  // Three sectors from offset 2S: only one is there.
  AlignedBytes more = MakeAligned(3 * kSector, 0);
  // Asks for 12288 bytes at 8192, where 4096 remain. The call must fail as a whole instead of
  // reporting success for the part it could read.
  EXPECT_FALSE(file.ReadAt(more.get(), 3 * kSector, 2 * kSector));
  EXPECT_EQ(LastErrorCode(), kErrorHandleEof);
}

// Direct I/O where the file system allows it, the cache where it does not.
TEST(FileUnbuffered, FallsBackToBufferedWhereTheFileSystemRefusesDirectIo) {
  struct SCase {
    EKind eKind;
    const char* pszName;
    int nExpectUnbuffered;  // 1 yes, 0 no, -1 either (tmpfs takes O_DIRECT since Linux 6.6)
  };
  const SCase cases[] = {
      {EKind::kExt4, "ext4", 1}, {EKind::kRamfs, "ramfs", 0}, {EKind::kTmpfs, "tmpfs", -1}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CScratchVolume volume(c.eKind);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    CFile file;
    ASSERT_TRUE(OpenForTest(file, volume.PathOf("u.bin")));
    // The transfers below must work either way; just this check depends on a known answer.
    if (c.nExpectUnbuffered >= 0) {
      EXPECT_EQ(file.IsUnbuffered(), c.nExpectUnbuffered == 1);
    }
    AlignedBytes out = MakeAligned(kSector, 'u');
    ASSERT_TRUE(file.WriteAt(out.get(), kSector, 0));
    AlignedBytes in = MakeAligned(kSector, 0);
    ASSERT_TRUE(file.ReadAt(in.get(), kSector, 0));
    EXPECT_EQ(memcmp(in.get(), out.get(), kSector), 0);
    // Only the address is off, by one byte; length and offset stay aligned. A buffered write would
    // accept it, so the check is limited to where direct I/O is certain.
    if (c.nExpectUnbuffered == 1) {
      // Direct I/O is really in effect: a misaligned buffer is refused.
      EXPECT_FALSE(file.WriteAt(out.get() + 1, kSector, 0));
      EXPECT_EQ(LastErrorCode(), kErrorInvalidParameter);
    }
  }
}

// ---- Size, sparse files, zeroed ranges, free space
// -----------------------------------------------

TEST(FileSparse, Ext4GrowsWithHolesAndZeroesRangesByPunching) {
  CScratchVolume volume(EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  const std::string sPath = volume.PathOf("sparse.bin");
  CFile file;
  ASSERT_TRUE(OpenForTest(file, sPath));
  EXPECT_TRUE(file.SupportsSparseFiles());

  // 8 MiB, set without writing any data.
  constexpr uint64_t kGrown = 8ull << 20;
  ASSERT_TRUE(file.SetLength(kGrown));
  uint64_t nSize = 0;
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, kGrown);
  // The margin of 64 KiB leaves the file system room for its own bookkeeping while still ruling
  // out 8 MiB of real blocks.
  EXPECT_LT(AllocatedBytes(sPath), 64u * 1024) << "growth must leave a hole";

  constexpr size_t kData = 16 * kSector;
  AlignedBytes data = MakeAligned(kData, 'd');
  ASSERT_TRUE(file.WriteAt(data.get(), kData, 0));
  const uint64_t nAllocatedWithData = AllocatedBytes(sPath);
  // Zeroes the inner 14 of 16 sectors, 57344 bytes. The allocation must drop by at least that
  // much, which writing zeros would not achieve.
  ASSERT_TRUE(file.ZeroRange(kSector, kData - 2 * kSector));
  EXPECT_LE(AllocatedBytes(sPath) + (kData - 2 * kSector), nAllocatedWithData);
  AlignedBytes in = MakeAligned(kData, 'x');
  ASSERT_TRUE(file.ReadAt(in.get(), kData, 0));
  for (size_t i = 0; i < kData; ++i) {
    // True for offsets 4096 to 61439. The first and last sectors must still read as 'd', so a
    // range that is off at either end is caught.
    const bool bZeroed = i >= kSector && i < kData - kSector;
    ASSERT_EQ(in.get()[i], bZeroed ? 0 : 'd') << "at " << i;
  }
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, kGrown) << "zeroing keeps the length";
}

TEST(FileSparse, VfatReportsNoSparseFilesDistinctly) {
  CScratchVolume volume(EKind::kVfat);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  const std::string sPath = volume.PathOf("full.bin");
  CFile file;
  ASSERT_TRUE(OpenForTest(file, sPath));
  EXPECT_FALSE(file.SupportsSparseFiles());
  // The query sets the last error too, so a caller can tell "not supported here" from a query that
  // failed for another reason.
  EXPECT_EQ(LastErrorCode(), kErrorInvalidFunction);

  // Grown by writing its last sector: the gap before it takes real space and reads as zeros.
  constexpr uint64_t kGrown = 4ull << 20;
  AlignedBytes last = MakeAligned(kSector, 'l');
  // Starts at 4190208 and ends exactly at 4 MiB, so this single write determines the length.
  ASSERT_TRUE(file.WriteAt(last.get(), kSector, kGrown - kSector));
  EXPECT_GE(AllocatedBytes(sPath), kGrown) << "without holes growth takes real space";
  // Refused rather than quietly emulated: the caller learns that no space would be given back.
  EXPECT_FALSE(file.ZeroRange(0, kSector));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidFunction) << "callers fall back to writing zeros";
  AlignedBytes in = MakeAligned(kSector, 'x');
  ASSERT_TRUE(file.ReadAt(in.get(), kSector, 0));
  for (size_t i = 0; i < kSector; ++i) ASSERT_EQ(in.get()[i], 0);
}

TEST(FileSparse, VfatTakesTheFullLengthWhenAFileIsLengthened) {
  CScratchVolume volume(EKind::kVfat);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  const std::string sPath = volume.PathOf("long.bin");
  CFile file;
  ASSERT_TRUE(OpenForTest(file, sPath, EFileDisposition::kCreateAlways, kFileBuffered));
  constexpr uint64_t kLength = 4ull << 20;
  // On ext4 the same call leaves a hole; here the space has to be taken at once, as the allocation
  // check below confirms.
  ASSERT_TRUE(file.SetLength(kLength)) << LastErrorCode();
  uint64_t nSize = 0;
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, kLength);
  EXPECT_GE(AllocatedBytes(sPath), kLength);

  // More than the 16 MiB volume holds: refused (fusefat calls it "not permitted"), and the file
  // keeps the length it had, not what the volume could take of the new one.
  EXPECT_FALSE(file.SetLength(64ull << 20));
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, kLength);
}

TEST(FileSpace, FreeSpaceShrinksAsTheVolumeFillsAndAFullVolumeFailsWritesWithDiskFull) {
  CScratchVolume volume(EKind::kExt4);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  uint64_t nFreeBefore = 0;
  ASSERT_TRUE(QueryFreeSpace(volume.MountPoint().c_str(), nFreeBefore));
  // The bounds are loose because the file system's own structures take part of the 16 MiB.
  EXPECT_GT(nFreeBefore, 4ull << 20);
  EXPECT_LT(nFreeBefore, 16ull << 20);

  CFile file;
  ASSERT_TRUE(OpenForTest(file, volume.PathOf("fill.bin")));
  constexpr size_t kBlock = 1 << 20;
  AlignedBytes block = MakeAligned(kBlock, 'f');
  uint64_t nOffset = 0;
  // Writes 1 MiB blocks until one is refused. Afterwards nOffset is the total of the blocks
  // written in full.
  while (file.WriteAt(block.get(), kBlock, nOffset)) {
    nOffset += kBlock;
    // Ends the loop if writes keep succeeding at twice the volume's size.
    ASSERT_LT(nOffset, 32ull << 20) << "a 16 MiB volume never fills";
  }
  EXPECT_EQ(LastErrorCode(), kErrorDiskFull);
  uint64_t nFreeAfter = 0;
  ASSERT_TRUE(QueryFreeSpace(volume.MountPoint().c_str(), nFreeAfter));
  // If a whole block were still free, the last write should have fitted.
  EXPECT_LT(nFreeAfter, kBlock) << "a caller checking before growing now sees too little room";
  // At least the full blocks are gone; metadata or a partly written last block may have used more.
  EXPECT_GE(nFreeBefore - nFreeAfter, nOffset);
}

TEST(FileSpace, FreeSpaceOfAMissingPathFails) {
  uint64_t nFree = 0;
  EXPECT_FALSE(QueryFreeSpace("/nonexistent-zyr/dir", nFree));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

// ---- Lock -------------------------------------------------------------------------------------

TEST(FileLock, SecondExclusiveLockerGetsASharingViolationUntilTheFirstCloses) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("Data.p4k");
  CFile first, second;
  ASSERT_TRUE(OpenForTest(first, sPath));
  // Opening takes no lock, so both handles coexist and the conflict arises only when the second
  // asks for it.
  ASSERT_TRUE(OpenForTest(second, sPath));
  ASSERT_TRUE(first.TryLockExclusive());
  EXPECT_FALSE(second.TryLockExclusive());
  EXPECT_EQ(LastErrorCode(), kErrorSharingViolation);

  // Another process sees the same.
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    // The child opens the path anew, because handles inherited through fork may share the parent's
    // lock instead of competing for it.
    CFile other;
    const bool bOpened = OpenForTest(other, sPath);
    const bool bLocked = other.TryLockExclusive();
    // The exit code carries the verdict, as a failed expectation in the child would not reach the
    // parent. _exit also keeps the child from destroying its copy of the temporary directory
    // object.
    _exit(bOpened && !bLocked && LastErrorCode() == kErrorSharingViolation ? 0 : 1);
  }
  int nStatus = 0;
  // The wait also matters for the last step: a running child still has a copy of the first
  // handle's descriptor, and a lock tied to the open file lasts until its last copy is closed.
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);

  ASSERT_TRUE(first.Close());
  // The second handle was open all along, so a waiting locker can retry without reopening the
  // file.
  EXPECT_TRUE(second.TryLockExclusive());
}

// ---- Renaming -------------------------------------------------------------------------------

// Where the file system knows the no-replace flag (ext4) and where it does not (FAT).
TEST(FileRename, NeverReplacesAnExistingNameAndKeepsTheLockOfAnOpenHandle) {
  for (const SVolumeCase& c : kExt4AndVfat) {
    SCOPED_TRACE(c.pszName);
    CScratchVolume volume(c.eKind);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    const std::string sFrom = volume.PathOf("Data.p4k"), sTo = volume.PathOf("Data.p4k.old");
    CFile locked;
    ASSERT_TRUE(OpenForTest(locked, sFrom));
    ASSERT_TRUE(locked.TryLockExclusive());
    AlignedBytes a = MakeAligned(kSector, 'a');
    // Different fill letters tell the two files apart whatever name they end up under.
    ASSERT_TRUE(locked.WriteAt(a.get(), kSector, 0));
    CFile other;
    ASSERT_TRUE(OpenForTest(other, sTo));
    AlignedBytes b = MakeAligned(kSector, 'b');
    ASSERT_TRUE(other.WriteAt(b.get(), kSector, 0));
    ASSERT_TRUE(other.Close());

    // Both names have to survive the refusal: the target keeps its own bytes and the source is
    // still there.
    EXPECT_FALSE(RenameFileNoReplace(sFrom.c_str(), sTo.c_str()));
    EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
    std::string sText;
    ASSERT_TRUE(test::ReadWholeFile(sTo, &sText));
    EXPECT_EQ(sText, std::string(kSector, 'b'));
    ASSERT_TRUE(PathExists(sFrom.c_str()));

    // The target must be removed first, since the rename does not do it. The locked handle stays
    // open through the rename.
    ASSERT_TRUE(RemoveFile(sTo.c_str()));
    ASSERT_TRUE(RenameFileNoReplace(sFrom.c_str(), sTo.c_str()));
    EXPECT_FALSE(PathExists(sFrom.c_str()));
    ASSERT_TRUE(test::ReadWholeFile(sTo, &sText));
    EXPECT_EQ(sText, std::string(kSector, 'a'));
    // The lock moved with the file: another handle on the new name cannot take it.
    CFile moved;
    // Opening succeeds, and only the lock attempt is refused. The lock therefore belongs to the
    // file and not to the name it was taken under.
    ASSERT_TRUE(OpenForTest(moved, sTo));
    EXPECT_FALSE(moved.TryLockExclusive());
    // The old name is free by now, so the missing source is the one possible reason for this
    // failure.
    EXPECT_FALSE(RenameFileNoReplace(volume.PathOf("missing").c_str(), sFrom.c_str()));
    EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  }
}

TEST(FileListing, ListsTheRegularFilesOfAFolderOrEveryEntryWithItsKindAndRemovesEmptyFolders) {
  for (const SVolumeCase& c : kExt4AndVfat) {
    SCOPED_TRACE(c.pszName);
    CScratchVolume volume(c.eKind);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    ASSERT_TRUE(MakeDirectory(volume.PathOf("sub").c_str()));
    // A folder whose name ends like one of the files, so a listing that judged by name rather than
    // by kind would include it.
    ASSERT_TRUE(MakeDirectory(volume.PathOf("sub/inner.zyr-partial").c_str()));
    // "top" lies outside the listed folder and serves later as a path that is not a folder.
    for (const char* pszFile : {"sub/a.dll", "sub/.hidden", "sub/b.dll.zyr-partial", "top"}) {
      CFile file;
      ASSERT_TRUE(OpenForTest(file, volume.PathOf(pszFile), EFileDisposition::kCreateNew,
                              kFileBuffered));
    }
    std::set<std::string> expected = {"a.dll", ".hidden", "b.dll.zyr-partial"};
    if (c.eKind == EKind::kExt4) {
      // FAT has no links.
      ASSERT_EQ(symlink("a.dll", volume.PathOf("sub/to_file").c_str()), 0);
      ASSERT_EQ(symlink("inner.zyr-partial", volume.PathOf("sub/to_dir").c_str()), 0);
      ASSERT_EQ(symlink("missing", volume.PathOf("sub/dangling").c_str()), 0);
    }
    // Starts with an entry that must vanish: the call replaces the contents of the vector and does
    // not append to them.
    std::vector<std::string> arrNames = {"stale"};
    ASSERT_TRUE(ListFiles(volume.PathOf("sub").c_str(), arrNames)) << LastErrorCode();
    EXPECT_EQ(std::set<std::string>(arrNames.begin(), arrNames.end()), expected);
    // A set hides duplicates, so the number of names is compared separately.
    EXPECT_EQ(arrNames.size(), expected.size());
    // Reuses the filled vector, and the path ends in a separator, which must not change the
    // result.
    ASSERT_TRUE(ListFiles((volume.MountPoint() + "\\sub\\").c_str(), arrNames));
    EXPECT_EQ(arrNames.size(), expected.size()) << "\\ is a separator";

    EXPECT_FALSE(ListFiles(volume.PathOf("missing").c_str(), arrNames));
    EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
    // The name exists but is a file, so the error differs from that of a missing folder.
    EXPECT_FALSE(ListFiles(volume.PathOf("top").c_str(), arrNames));
    EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);

    // Links are what they are, never what they point to; "." and ".." are no entries.
    std::map<std::string, EEntryKind> expectedKinds = {{"inner.zyr-partial", EEntryKind::kDirectory}};
    // The regular files expected from ListFiles must appear here too, now beside the folder and
    // the links.
    for (const std::string& sName : expected) expectedKinds[sName] = EEntryKind::kFile;
    if (c.eKind == EKind::kExt4) {
      for (const char* pszLink : {"to_file", "to_dir", "dangling"})
        expectedKinds[pszLink] = EEntryKind::kOther;
    }
    std::vector<SDirectoryEntry> arrEntries;
    ASSERT_TRUE(ListDirectory(volume.PathOf("sub").c_str(), arrEntries)) << LastErrorCode();
    std::map<std::string, EEntryKind> kinds;
    for (const SDirectoryEntry& entry : arrEntries) kinds[entry.sName] = entry.eKind;
    EXPECT_EQ(kinds, expectedKinds);
    // Catches an entry reported twice, which the map would have merged.
    EXPECT_EQ(arrEntries.size(), expectedKinds.size());

    // Removal is not recursive: a folder with contents is refused, and the check below finds a
    // file inside it still in place.
    EXPECT_FALSE(RemoveEmptyDirectory(volume.PathOf("sub").c_str()));
    // fusefat says access denied.
    if (c.eKind == EKind::kExt4) EXPECT_EQ(LastErrorCode(), kErrorDirNotEmpty);
    EXPECT_TRUE(PathExists(volume.PathOf("sub/a.dll").c_str()));
    // A file must not be deleted by this call even though its name is valid.
    EXPECT_FALSE(RemoveEmptyDirectory(volume.PathOf("top").c_str())) << "not a folder";
    EXPECT_TRUE(PathExists(volume.PathOf("top").c_str()));
    EXPECT_TRUE(RemoveEmptyDirectory(volume.PathOf("sub/inner.zyr-partial").c_str()))
        << LastErrorCode();
    EXPECT_FALSE(PathExists(volume.PathOf("sub/inner.zyr-partial").c_str()));
  }
}

TEST(FileListing, AFolderSyncIsCountedAsASyncAndFailsForAMissingFolder) {
  const SVolumeCase cases[] = {kExt4AndVfat[0], kExt4AndVfat[1], {EKind::kTmpfs, "tmpfs"}};
  for (const SVolumeCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CScratchVolume volume(c.eKind);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    ASSERT_TRUE(MakeDirectory(volume.PathOf("sub").c_str()));
    SFaultPlan plan;
    plan.bKeepJournal = true;
    ArmFaultPlan(plan);
    EXPECT_TRUE(SyncDirectory(volume.PathOf("sub").c_str())) << LastErrorCode();
    // A trailing separator is accepted, and the call still adds just one entry to the journal.
    EXPECT_TRUE(SyncDirectory((volume.PathOf("sub") + "/").c_str())) << LastErrorCode();
    const SFaultPlanReport report = DisarmFaultPlan();
    ASSERT_EQ(report.arrJournal.size(), 2u);
    EXPECT_EQ(report.arrJournal[0].eKind, EFileOperation::kSync);

    // The same plan is armed again, now with a fault. Counting restarts on arming, so 1 means the
    // next sync and not one of the two before. No error was chosen, so the plan's default is
    // reported.
    plan.nFaultAt = 1;
    ArmFaultPlan(plan);
    EXPECT_FALSE(SyncDirectory(volume.PathOf("sub").c_str()));
    EXPECT_EQ(LastErrorCode(), kErrorIoDevice);
    // Disarmed first, so that the next failure comes from the missing folder and not from the
    // plan.
    DisarmFaultPlan();
    EXPECT_FALSE(SyncDirectory(volume.PathOf("missing").c_str()));
    EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  }
}

// ---- Physical sector size ---------------------------------------------------------------------

uint32_t SysfsPhysicalBlockSize(const std::string& sLoopDevice) {
  // Keeps what follows the last slash, so "/dev/loop0" becomes "loop0", the form used under
  // /sys/block.
  const std::string sName = sLoopDevice.substr(sLoopDevice.rfind('/') + 1);
  std::ifstream in("/sys/block/" + sName + "/queue/physical_block_size");
  // Stays 0 if the file cannot be opened or read; the caller treats 0 as a failure.
  uint32_t n = 0;
  in >> n;
  return n;
}

TEST(FileSectorSize, IsTheBlockDevicesPhysicalSectorSize) {
  struct SCase {
    const char* pszName;
    EKind eKind;
    CScratchVolume::SOptions options;
  };
  CScratchVolume::SOptions sectors4k;
  // The plain row leaves this option alone, and 0 there means that no particular size is expected.
  sectors4k.nLoopSectorSize = 4096;
  CScratchVolume::SOptions partitioned;
  partitioned.bPartitioned = true;
  partitioned.nLoopSectorSize = 4096;
  const SCase cases[] = {{"ext4 on a plain loop device", EKind::kExt4, {}},
                         {"ext4 on a 4 KiB loop device", EKind::kExt4, sectors4k},
                         {"ext4 in a partition", EKind::kExt4, partitioned}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CScratchVolume volume(c.eKind, c.options);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    CFile file;
    ASSERT_TRUE(OpenForTest(file, volume.PathOf("s.bin")));
    // The kernel's own figure is the reference, because the plain row fixes no size. /sys/block
    // lists whole devices, so the file in a partition must report the size of the device that
    // holds it.
    const uint32_t nExpected = SysfsPhysicalBlockSize(volume.LoopDevice());
    ASSERT_NE(nExpected, 0u);
    // Checks the setup itself: the volume must really have the sector size asked for, or the
    // comparison below would prove little.
    if (c.options.nLoopSectorSize != 0) {
      EXPECT_EQ(nExpected, c.options.nLoopSectorSize);
    }
    EXPECT_EQ(file.QueryPhysicalSectorSize(), nExpected);
  }
}

TEST(FileSectorSize, IsUnknownOnAVolumeWithoutBlockDevice) {
  CScratchVolume volume(EKind::kTmpfs);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  CFile file;
  ASSERT_TRUE(OpenForTest(file, volume.PathOf("t.bin")));
  // Files on tmpfs live in memory, so there is no device to ask; the result is a distinct value
  // rather than a guessed size.
  EXPECT_EQ(file.QueryPhysicalSectorSize(), kSectorSizeUnknown);
}

// ---- I/O priority -----------------------------------------------------------------------------

int ThreadIoPriorityClass() {
  // Selects a single process or thread by number; the number 0 in the call means the calling
  // thread. The class sits above the low 13 bits of the result, so class 3 with level 0 arrives as
  // 24576.
  constexpr int kWhoProcess = 1;
  return static_cast<int>(syscall(SYS_ioprio_get, kWhoProcess, 0)) >> 13;
}

TEST(FilePriority, TransfersThroughALowPriorityHandleRunInTheIdleClass) {
  constexpr int kIdleClass = 3;
  CTempDir dir;
  CFile low, normal;
  ASSERT_TRUE(OpenForTest(low, dir.PathOf("low.bin")));
  ASSERT_TRUE(OpenForTest(normal, dir.PathOf("normal.bin")));
  ASSERT_TRUE(low.SetLowIoPriority());
  // Read after the low priority was set. The thread must not be idle yet, since the setting
  // belongs to the handle and takes effect with a transfer.
  const int nClassBefore = ThreadIoPriorityClass();
  ASSERT_NE(nClassBefore, kIdleClass);
  AlignedBytes data = MakeAligned(kSector, 'p');
  ASSERT_TRUE(low.WriteAt(data.get(), kSector, 0));
  // The idle class remains after the transfer has ended; the thread is not switched back at once.
  EXPECT_EQ(ThreadIoPriorityClass(), kIdleClass);
  ASSERT_TRUE(normal.WriteAt(data.get(), kSector, 0));
  // The next transfer through a normal handle restores the earlier class, so mixed use on one
  // thread does not leave that transfer slowed down.
  EXPECT_EQ(ThreadIoPriorityClass(), nClassBefore);
}

// ---- Paths, attributes, times -------------------------------------------------------------------

TEST(FilePaths, DirectoriesExistenceAttributesAndDeletion) {
  CTempDir dir;
  const std::string sSub = dir.PathOf("sub");
  EXPECT_FALSE(PathExists(sSub.c_str()));
  ASSERT_TRUE(MakeDirectory(sSub.c_str()));
  // An existing folder is an error, not a silent success; a caller that merely needs the folder
  // has to accept this code.
  EXPECT_FALSE(MakeDirectory(sSub.c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
  // Just the last part of a path is created, never the folders leading to it.
  EXPECT_FALSE(MakeDirectory(dir.PathOf("no/such").c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);

  const std::string sHidden = sSub + "/.LooseFiles.txt";
  { std::ofstream(sHidden) << "x"; }
  SFileAttributes attributes;
  ASSERT_TRUE(QueryFileAttributes(sHidden.c_str(), attributes));
  // Hidden is derived from the leading dot of the last name; the folder "sub" below has none and
  // is not hidden.
  EXPECT_TRUE(attributes.bHidden);
  EXPECT_FALSE(attributes.bDirectory);
  EXPECT_FALSE(attributes.bReadOnly);
  // Takes the write permission from everyone, which has to show as the read-only attribute.
  ASSERT_EQ(chmod(sHidden.c_str(), 0444), 0);
  ASSERT_TRUE(QueryFileAttributes(sHidden.c_str(), attributes));
  EXPECT_TRUE(attributes.bReadOnly);
  ASSERT_TRUE(QueryFileAttributes(sSub.c_str(), attributes));
  EXPECT_TRUE(attributes.bDirectory);
  EXPECT_FALSE(attributes.bHidden);

  uint64_t nSize = 0;
  ASSERT_TRUE(QueryFileSize(sHidden.c_str(), nSize));
  EXPECT_EQ(nSize, 1u);
  // Works on the read-only file, because on Linux deletion depends on the permissions of the
  // folder, not on those of the file.
  ASSERT_TRUE(RemoveFile(sHidden.c_str()));
  EXPECT_FALSE(PathExists(sHidden.c_str()));
  EXPECT_FALSE(RemoveFile(sHidden.c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

TEST(FilePaths, VolumePathIsTheMountPointWhereThePathIsOrWouldBe) {
  CScratchVolume volume(EKind::kTmpfs);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  ASSERT_EQ(mkdir(volume.PathOf("sub").c_str(), 0755), 0);
  { std::ofstream(volume.PathOf("sub/file")) << "x"; }
  // Covers the mount point itself, existing entries, a name that does not exist yet, and a path
  // with backslashes and "..". The answer must be the same for each.
  for (const std::string& sPath : {volume.MountPoint(), volume.PathOf("sub"), volume.PathOf("sub/file"),
                                   volume.PathOf("sub/not-yet"), volume.PathOf("sub\\..\\not-yet")}) {
    std::string sVolume;
    EXPECT_TRUE(QueryVolumePath(sPath.c_str(), sVolume)) << sPath;
    EXPECT_EQ(sVolume, volume.MountPoint()) << sPath;
  }
  // Only the last part of a path may be absent. Here a folder before it is missing, or a file
  // stands where a folder is needed.
  for (const std::string& sPath : {volume.PathOf("missing/file"), volume.PathOf("sub/file/x")}) {
    std::string sVolume;
    EXPECT_FALSE(QueryVolumePath(sPath.c_str(), sVolume)) << sPath;
    EXPECT_EQ(LastErrorCode(), kErrorPathNotFound) << sPath;
  }
}

// The largest file and whether a growing file stays whole come from the volume's own driver.
TEST(FilePaths, VolumeTraitsComeFromTheDriverThatMountedTheVolume) {
  const struct {
    EKind eKind;
    // More than one name can be right, because the system may mount the same format through the
    // kernel or through FUSE.
    std::set<std::string> fileSystems;  // the kernel's driver, or the one of user space
    uint64_t nMaxFileSize;
  } cases[] = {
      {EKind::kExt4, {"ext4"}, kUnlimitedFileSize},
      {EKind::kTmpfs, {"tmpfs"}, kUnlimitedFileSize},
      {EKind::kVfat, {"vfat", "fuse.fusefat"}, kFatMaxFileSize},
      {EKind::kExfat, {"exfat", "fuseblk"}, kUnlimitedFileSize},
  };
  for (const auto& c : cases) {
    CScratchVolume volume(c.eKind);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    ASSERT_EQ(mkdir(volume.PathOf("sub").c_str(), 0755), 0);
    { std::ofstream(volume.PathOf("sub/file")) << "x"; }
    // Asks once through a folder and once through a file, the latter with a backslash as
    // separator.
    for (const std::string& sPath : {volume.PathOf("sub"), volume.PathOf("sub\\file")}) {
      SCOPED_TRACE(sPath);
      SVolumeTraits traits;
      ASSERT_TRUE(QueryVolumeTraits(sPath.c_str(), traits));
      EXPECT_EQ(c.fileSystems.count(traits.sFileSystem), 1u) << traits.sFileSystem;
      EXPECT_EQ(traits.nMaxFileSize, c.nMaxFileSize);
      // Depends on the driver actually found and not on the format: FAT mounted by the kernel
      // counts as growing files safely, FAT through fusefat does not.
      EXPECT_EQ(traits.bGrowsFilesSafely, traits.sFileSystem != "fuse.fusefat");
    }
    SVolumeTraits traits;
    // Unlike the volume path query, this one needs the path itself to exist.
    EXPECT_FALSE(QueryVolumeTraits(volume.PathOf("missing").c_str(), traits));
    EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  }
}

TEST(FilePaths, LinksAreSeenAsLinksWhereverTheyPoint) {
  CTempDir dir;
  ASSERT_TRUE(MakeDirectory(dir.PathOf("sub").c_str()));
  CFile file;
  ASSERT_TRUE(OpenForTest(file, dir.PathOf("file"), EFileDisposition::kCreateNew, kFileBuffered));
  ASSERT_EQ(symlink("file", dir.PathOf("to_file").c_str()), 0);
  ASSERT_EQ(symlink("sub", dir.PathOf("to_sub").c_str()), 0);
  // A link to nothing still exists as an entry, so the query must succeed on it instead of
  // reporting a missing file.
  ASSERT_EQ(symlink("missing", dir.PathOf("dangling").c_str()), 0);
  const struct {
    const char* pszName;
    bool bLink;
  } cases[] = {{"file", false}, {"sub", false}, {"to_file", true}, {"to_sub", true}, {"dangling", true}};
  for (const auto& c : cases) {
    // Starts with the wrong answer, so a call that succeeds without setting the result is noticed.
    bool bLink = !c.bLink;
    ASSERT_TRUE(QueryIsLink(dir.PathOf(c.pszName).c_str(), bLink)) << c.pszName;
    EXPECT_EQ(bLink, c.bLink) << c.pszName;
  }
  bool bLink = false;
  EXPECT_FALSE(QueryIsLink(dir.PathOf("missing").c_str(), bLink));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

TEST(FileTimes, ModificationTimeRoundTripsAndLeavesTheAccessTime) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("t.txt");
  { std::ofstream(sPath) << "x"; }
  struct stat before;
  // The system call for file times handles both at once, so changing one could disturb the other.
  // The access time is therefore compared down to the nanosecond.
  ASSERT_EQ(stat(sPath.c_str(), &before), 0);
  constexpr int64_t kTime = 1262304000 + 12345;  // 2010-01-01 03:25:45 UTC
  ASSERT_TRUE(SetModificationTime(sPath.c_str(), kTime));
  int64_t nRead = 0;
  ASSERT_TRUE(QueryModificationTime(sPath.c_str(), nRead));
  EXPECT_EQ(nRead, kTime);
  struct stat after;
  ASSERT_EQ(stat(sPath.c_str(), &after), 0);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EXPECT_FALSE(SetModificationTime(dir.PathOf("missing").c_str(), kTime));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

// Packs the year since 1980 from bit 9 up, the month in bits 5 to 8 and the day in the low 5 bits:
// 2000-02-29 gives 10240 + 64 + 29 = 10333. Ranges are not checked, which lets the tests build
// month 0 or 13.
constexpr uint16_t DosDate(int nYear, int nMonth, int nDay) {
  return static_cast<uint16_t>(((nYear - 1980) << 9) | (nMonth << 5) | nDay);
}
// Hours start at bit 11, minutes at bit 5, and seconds are stored halved: 12:30:58 gives 24576 +
// 960 + 29 = 25565. An odd second loses its last unit.
constexpr uint16_t DosTime(int nHour, int nMinute, int nSecond) {
  return static_cast<uint16_t>((nHour << 11) | (nMinute << 5) | (nSecond / 2));
}

TEST(DosTime, ConvertsKnownDatesAsUtc) {
  struct SCase {
    uint16_t nDate, nTime;
    int64_t nUnix;
  };
  // Both ends of the range, a leap day and a year's end. The last value exceeds 4294967295, so it
  // would not fit in 32 bits. All seconds are even, so the way back is exact.
  const SCase cases[] = {
      {DosDate(1980, 1, 1), DosTime(0, 0, 0), 315532800},
      {DosDate(2000, 2, 29), DosTime(12, 30, 58), 951827458},
      {DosDate(2024, 12, 31), DosTime(23, 59, 58), 1735689598},
      {DosDate(2107, 12, 31), DosTime(23, 59, 58), 4354819198},
  };
  for (const SCase& c : cases) {
    int64_t nUnix = 0;
    ASSERT_TRUE(DosDateTimeToUnixTime(c.nDate, c.nTime, nUnix));
    EXPECT_EQ(nUnix, c.nUnix);
    uint16_t nDate = 0, nTime = 0;
    ASSERT_TRUE(UnixTimeToDosDateTime(c.nUnix, nDate, nTime));
    EXPECT_EQ(nDate, c.nDate);
    EXPECT_EQ(nTime, c.nTime);
  }
}

TEST(DosTime, RefusesFieldsThatNameNoTimeAndYearsOutsideTheDosRange) {
  // Each pair fits its bit fields but names no real time. The year 2100 is divisible by 100 and
  // not by 400, so it has no February 29. The raw 30 in the last row is the stored half of 60
  // seconds.
  const uint16_t invalid[][2] = {
      {DosDate(2001, 0, 1), 0},
      {DosDate(2001, 13, 1), 0},
      {DosDate(2001, 2, 29), 0},
      {DosDate(2100, 2, 29), 0},
      {DosDate(2001, 4, 31), 0},
      {DosDate(2001, 1, 0), 0},
      {DosDate(2001, 1, 1), DosTime(24, 0, 0)},
      {DosDate(2001, 1, 1), DosTime(0, 60, 0)},
      {DosDate(2001, 1, 1), static_cast<uint16_t>(30)},  // 60 seconds
  };
  for (const auto& c : invalid) {
    int64_t nUnix = 0;
    EXPECT_FALSE(DosDateTimeToUnixTime(c[0], c[1], nUnix)) << c[0] << " " << c[1];
    EXPECT_EQ(LastErrorCode(), kErrorInvalidParameter);
  }
  // Recognisable values that must survive: a refused conversion leaves both outputs untouched.
  uint16_t nDate = 7, nTime = 9;
  // One second before the first time that can be stored; the next line is one second after the
  // last.
  EXPECT_FALSE(UnixTimeToDosDateTime(315532799, nDate, nTime));   // 1979-12-31 23:59:59
  EXPECT_FALSE(UnixTimeToDosDateTime(4354819200, nDate, nTime));  // 2108-01-01
  EXPECT_FALSE(UnixTimeToDosDateTime(-1, nDate, nTime));
  EXPECT_EQ(nDate, 7);
  EXPECT_EQ(nTime, 9);
}

TEST(DosTime, RoundTripKeepsEveryEvenSecondAndRoundsOddOnesDown) {
  // A step that is prime to days and to two seconds walks every field through its range.
  constexpr int64_t kFirst = 315532800, kLast = 4354819199, kStep = 86399 * 37 + 1;
  // Each step is 37 days less 36 seconds, so date and time of day both change. That makes 1264
  // moments over the whole range instead of about four billion seconds.
  for (int64_t t = kFirst; t <= kLast; t += kStep) {
    uint16_t nDate, nTime;
    ASSERT_TRUE(UnixTimeToDosDateTime(t, nDate, nTime)) << t;
    int64_t nBack = 0;
    ASSERT_TRUE(DosDateTimeToUnixTime(nDate, nTime, nBack)) << t;
    ASSERT_EQ(nBack, t - t % 2) << t;
  }
}

}  // namespace
}  // namespace platform
}  // namespace zyr
