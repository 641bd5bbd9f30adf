// File utilities and system error texts, on real file systems.

#include "util/file_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "stage_listener.h"
#include "support/recording_listener.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace {

using test::CScratchVolume;
using test::CTempDir;

// An unlisted code is written twice, in decimal and in hex: 554 gives "System error 554 (0x22a)".
// The ECHILD row shows an errno without an entry of its own: the translated code is 0x2000000a,
// whose hex part stays whole while the decimal part shows just the errno, 10. The codes from
// 0x80000000 up check that the number is printed as unsigned.
TEST(SystemErrorText, ListedCodesHaveFixedTextsAndOthersTheirNumber) {
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "Incorrect function (0x1)"},
      {2, "File not found (0x2)"},
      {3, "Path not found (0x3)"},
      {4, "Too many open Files (0x4)"},
      {5, "Access Denied (0x5)"},
      {32,
       " The process cannot access the file because it is being used by another process (0x20)"},
      {112, "Disk Full (0x70)"},
      {0, "No error (0x0)"},
      {39, "Disk Full (0x27)"},
      {183, "File already exists (0xb7)"},
      {554, "System error 554 (0x22a)"},
      {0x80000000u, "System error 2147483648 (0x80000000)"},
      {0xFFFFFFFFu, "System error 4294967295 (0xffffffff)"},
      {platform::TranslateNativeError(ECHILD), "System error 10 (0x2000000a)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(GetSystemErrorText(c.first), c.second) << c.first;
}

TEST(SystemErrorText, EveryErrnoOfTheFileCallsReadsAsASystemText) {
  const char* const pszInUse =
      " The process cannot access the file because it is being used by another process (0x20)";
  // Several errno values may share one code, so the text cannot be traced back to a single errno:
  // EACCES, EPERM and EISDIR all read as 5.
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "File not found (0x2)"},
      {ENOTDIR, "Path not found (0x3)"},
      {EMFILE, "Too many open Files (0x4)"},
      {ENFILE, "Too many open Files (0x4)"},
      {EACCES, "Access Denied (0x5)"},
      {EPERM, "Access Denied (0x5)"},
      {EISDIR, "Access Denied (0x5)"},
      {EBADF, "Invalid handle (0x6)"},
      {ENOMEM, "Not enough memory (0x8)"},
      {EXDEV, "Cannot move the file to a different disk drive (0x11)"},
      {EROFS, "Media is write protected (0x13)"},
      {ENOTCONN, "Device not ready (0x15)"},
      {ENXIO, "Device not ready (0x15)"},
      {EBUSY, pszInUse},
      {ETXTBSY, pszInUse},
      {EDEADLK, "Lock violation (0x21)"},
      {EINVAL, "Invalid parameter (0x57)"},
      {EPIPE, "Broken pipe (0x6d)"},
      {ENOSPC, "Disk Full (0x70)"},
      {EDQUOT, "Disk Full (0x70)"},
      {EILSEQ, "Invalid file name (0x7b)"},
      {ENOTEMPTY, "Directory not empty (0x91)"},
      {ENOLCK, "Unable to lock the file (0xa7)"},
      {EEXIST, "File already exists (0xb7)"},
      {ENAMETOOLONG, "File name too long (0xce)"},
      {EFBIG, "File too large (0xdf)"},
      {EOVERFLOW, "File too large (0xdf)"},
      {EOPNOTSUPP, "Incorrect function (0x1)"},
      {ENOSYS, "Incorrect function (0x1)"},
      {EINTR, "Operation aborted (0x3e3)"},
      {ECANCELED, "Operation aborted (0x3e3)"},
      {EFAULT, "Invalid access to memory location (0x3e6)"},
      {ESTALE, "File no longer valid (0x3ee)"},
      {EIO, "I/O device error (0x45d)"},
      {EMLINK, "Too many links (0x476)"},
      {EUCLEAN, "File or directory corrupted (0x570)"},
      {ETIMEDOUT, "Timed out (0x5b4)"},
      {ELOOP, "File name cannot be resolved (0x781)"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(GetSystemErrorText(platform::TranslateNativeError(c.first)), c.second)
        << strerror(c.first);
  // Whatever errno a call meets, the text keeps the table's form.
  for (int nErrno = 1; nErrno < 134; ++nErrno) {
    const std::string sText = GetSystemErrorText(platform::TranslateNativeError(nErrno));
    // Searching from the end finds the code's own bracket even if the words before it contain one.
    // A position of 0 would mean a code with no words, which the check below rejects.
    const size_t nOpen = sText.rfind(" (0x");
    EXPECT_TRUE(nOpen != std::string::npos && nOpen > 0 && sText.back() == ')' &&
                sText.find("ErrorCode") == std::string::npos)
        << nErrno << ": " << sText;
  }
}

TEST(SystemErrorText, AnotherThreadsUnlistedCodeDoesNotOverwriteThisThreadsText) {
  const char* pszMine = GetSystemErrorText(554);
  // The pointer from the first call is kept while another thread formats a different code. join()
  // makes sure that call has finished before the text is compared, so storage shared between
  // threads would show up as 999.
  std::thread([] { GetSystemErrorText(999); }).join();
  EXPECT_STREQ(pszMine, "System error 554 (0x22a)");
}

// ---- Failures and their exact texts -------------------------------------------------------------

struct SFailureCase {
  const char* pszName;
  // Has to throw an SErrorEvent. An exception of another type is not caught by ExpectFailure and
  // ends the whole test.
  std::function<void()> fnAction;
  int32_t nType;
  std::string sMessage;
  std::string sDetail;
};

// Uses ADD_FAILURE and EXPECT checks, which record a problem and carry on, so one bad case does
// not hide the cases after it.
void ExpectFailure(const SFailureCase& c) {
  SCOPED_TRACE(c.pszName);
  try {
    c.fnAction();
    ADD_FAILURE() << "no failure was thrown";
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, c.nType);
    EXPECT_EQ(std::string(error.szMessage), c.sMessage);
    EXPECT_EQ(std::string(error.szDetail), c.sDetail);
  }
}

TEST(FileUtilFailures, CarryTheirExactMessagesAndDetails) {
  CTempDir dir;
  const std::string sMissing = dir.PathOf("missing.bin");
  const std::string sDirectory = dir.PathOf("a_directory");
  ASSERT_EQ(mkdir(sDirectory.c_str(), 0755), 0);
  const std::string sFile = dir.PathOf("plain.bin");
  { std::ofstream(sFile) << "x"; }
  // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below: 21,
  // 1 and 1 give 2001-01-01. It must be a real date, since fields that name no time make
  // SetFileModificationTime leave the file alone, and the missing file would go unnoticed.
  constexpr uint16_t kJanuaryFirst2001 = (21 << 9) | (1 << 5) | 1;
  // This is 1 PiB. The file exists, so opening it succeeds and the failure comes from the size
  // change, provided the temporary file system caps files below this size.
  constexpr uint64_t kBeyondAnyFileSystem = 1ull << 50;
  CLooseFileTree tree(dir.Path() + "/");

  // The detail carries the path that failed. For directories that is the prefix reached by the
  // walk, with its backslashes and closing slash as given, and not the full path of the file.
  const SFailureCase cases[] = {
      {"CreateDirectory below a missing directory",
       [&] { CreateParentDirectories(dir.Path() + "/m\\n\\o/p/file"); }, ERROR_IO,
       "CreateDirectory failed with \"Path not found (0x3)\"", dir.Path() + "/m\\n\\o/"},
      {"CreateDirectory below a file", [&] { CreateParentDirectories(sFile + "/sub/file"); },
       ERROR_IO, "CreateDirectory failed with \"Path not found (0x3)\"", sFile + "/sub/"},
      {"CreateFile on a directory", [&] { CreateFileAndDirectory(tree, "a_directory", false); }, ERROR_IO,
       "CreateFile failed with \"Access Denied (0x5)\" for file " + sDirectory, sDirectory},
      {"CreateFile on a directory, in the earlier build's words",
       [&] { CreateFileAndDirectory(tree, "a_directory", false, ECreateFailureText::kErrorCode); },
       ERROR_IO, "CreateFile failed with error code 5 for file " + sDirectory, sDirectory},
      {"ResizeFile on a missing file", [&] { ResizeFile(sMissing, 0); }, ERROR_IO,
       "ResizeFile::CreateFile failed with \"File not found (0x2)\"", sMissing},
      {"ResizeFile past the file system's limit", [&] { ResizeFile(sFile, kBeyondAnyFileSystem); },
       ERROR_IO, "ResizeFile::SetEndOfFile failed with \"File too large (0xdf)\"", sFile},
      {"SetFileModificationTime on a missing file",
       [&] { SetFileModificationTime(tree, "missing.bin", 0, kJanuaryFirst2001); }, ERROR_IO,
       "SetFileModificationTime::SetFileTime failed with \"File not found (0x2)\"", sMissing},
  };
  for (const SFailureCase& c : cases) ExpectFailure(c);
}

TEST(FileUtilFailures, AFileThatARunningProgramHoldsIsInUse) {
  // readlink writes no terminator. The zeroed array and the size minus one guarantee that a NUL
  // follows the path.
  char szSelf[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", szSelf, sizeof szSelf - 1), 0);
  const std::string sSelf = szSelf;
  {
    // Linux normally refuses to open a running program for writing, with ETXTBSY. Where the kernel
    // allows it the failure cannot be produced, so the test is skipped. The inner block destroys
    // the probe before the real attempt.
    platform::CFile probe;
    if (probe.Open(szSelf, platform::EFileAccess::kReadWrite,
                   platform::EFileDisposition::kOpenExisting))
      GTEST_SKIP() << "this kernel lets a running program be opened for writing";
  }
  // Index just past the last slash, so the root keeps its slash and the name has none: "/a/b"
  // gives 3, root "/a/" and name "b".
  const size_t nName = sSelf.rfind('/') + 1;
  CLooseFileTree tree(sSelf.substr(0, nName));
  // For a file in use the message is the bare path and the detail stays empty, unlike the ERROR_IO
  // cases.
  ExpectFailure({"CreateFile on a running program",
                 [&] { CreateFileAndDirectory(tree, sSelf.substr(nName), true); },
                 ERROR_FILE_IN_USE, sSelf, ""});
}

TEST(FileUtilFailures, CreatingAFileOnAFullVolumeIsDiskFull) {
  CScratchVolume::SOptions options;
  options.nSizeBytes = 1 << 20;
  // Nothing is written to the files, so it is this limit on their number that the loop runs into,
  // and not the 1 MiB of space.
  options.nMaxFiles = 16;
  CScratchVolume volume(CScratchVolume::EKind::kTmpfs, options);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  CLooseFileTree tree(volume.PathOf(""));
  // Declared outside the try block so it can be read after the throw. It goes up only after a call
  // returns, so it counts the files really created.
  int nCreated = 0;
  try {
    for (; nCreated < 64; ++nCreated)
      CreateFileAndDirectory(tree, "f" + std::to_string(nCreated), false);
    FAIL() << "a volume for 16 files took 64";
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, ERROR_DISK_FULL);
    EXPECT_STREQ(error.szMessage, "");
    EXPECT_STREQ(error.szDetail, "");
  }
  // Shows that the volume worked at first; a failure on the very first file would otherwise
  // satisfy the checks in the handler.
  EXPECT_GT(nCreated, 0);
  // The earlier build has no disk-full text for it: the code goes into its message.
  const std::string sPath = volume.PathOf("earlier");
  ExpectFailure({"CreateFile on a full volume, in the earlier build's words",
                 [&] { CreateFileAndDirectory(tree, "earlier", false, ECreateFailureText::kErrorCode); },
                 ERROR_IO, "CreateFile failed with error code 112 for file " + sPath, sPath});
}

// ---- Directories and files
// -----------------------------------------------------------------------

TEST(CreateParentDirectories, WalksTheSeparatorsAndNeverCreatesTheLastPart) {
  struct SCase {
    const char* pszPath;  // below the temporary directory
    std::vector<const char*> arrCreated;
    std::vector<const char*> arrNotCreated;
  };
  // The cases share one temporary directory, so each starts with a letter of its own; a reused
  // name could already exist and hide a directory that was not created. In the "/h/i\\j/k/file"
  // case the first directory made is h/i/j, in a single step, then h/i/j/k.
  const SCase cases[] = {
      {"/a/b/c/file", {"a", "a/b", "a/b/c"}, {"a/b/c/file"}},
      {"\\d\\e\\file", {"d", "d/e"}, {"d/e/file"}},
      {"/f/g/", {"f", "f/g"}, {}},
      // Backslashes before the first "/" travel in the first prefix; their directories
      // (h, h/i here) must already exist.
      {"/h/i\\j/k/file", {"h/i/j", "h/i/j/k"}, {"h/i/j/k/file"}},
      // After the last "/" the walk goes on over the backslashes.
      {"/l\\m\\file", {"l", "l/m"}, {"l/m/file"}},
  };
  CTempDir dir;
  ASSERT_EQ(mkdir(dir.PathOf("h").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.PathOf("h/i").c_str(), 0755), 0);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszPath);
    CreateParentDirectories(dir.Path() + c.pszPath);
    for (const char* psz : c.arrCreated) {
      struct stat st;
      ASSERT_EQ(stat(dir.PathOf(psz).c_str(), &st), 0) << psz;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << psz;
    }
    // The last part must be absent, because a directory of that name would block the file that is
    // to be created there.
    for (const char* psz : c.arrNotCreated) EXPECT_FALSE(FileExists(dir.PathOf(psz))) << psz;
  }
}

TEST(CreateFileAndDirectory, CreatesTheDirectoriesAndKeepsAnExistingFilesContents) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("x/y/loose.dat");
  CLooseFileTree tree(dir.Path() + "/");
  {
    platform::CFile file = CreateFileAndDirectory(tree, "x/y/loose.dat", false);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.IsUnbuffered());
    // Unbuffered writes need the buffer address, length and offset aligned to the device's block
    // size, so all three are multiples of 4096 here. An ordinary malloc buffer could make WriteAt
    // fail.
    void* pBuffer = aligned_alloc(4096, 4096);
    memset(pBuffer, 'L', 4096);
    EXPECT_TRUE(file.WriteAt(pBuffer, 4096, 0));
    free(pBuffer);
  }
  platform::CFile again = CreateFileAndDirectory(tree, "x/y/loose.dat", true);
  // The size is read after the second open: 4096 shows that opening did not truncate the file.
  EXPECT_EQ(GetFileSize(sPath), 4096u);
}

TEST(FileQueries, ExistenceAndSize) {
  CTempDir dir;
  const std::string sFile = dir.PathOf("five.bin");
  { std::ofstream(sFile) << "12345"; }
  EXPECT_TRUE(FileExists(sFile));
  // A directory counts as existing too, so a true result does not mean that the path can be opened
  // as a file.
  EXPECT_TRUE(FileExists(dir.Path()));
  EXPECT_FALSE(FileExists(dir.PathOf("none")));
  EXPECT_EQ(GetFileSize(sFile), 5u);
  // A missing file reports size 0, the same as an empty one; FileExists is needed to tell them
  // apart.
  EXPECT_EQ(GetFileSize(dir.PathOf("none")), 0u);
}

TEST(ResizeFile, ShrinksAndGrowsToTheExactSize) {
  CTempDir dir;
  const std::string sFile = dir.PathOf("r.bin");
  { std::ofstream(sFile) << std::string(10000, 'r'); }
  ResizeFile(sFile, 5000);
  EXPECT_EQ(GetFileSize(sFile), 5000u);
  // 3 GiB is 3221225472, above the signed 32-bit maximum of 2147483647, so a size squeezed through
  // such a type would not survive.
  ResizeFile(sFile, 3ull << 30);
  EXPECT_EQ(GetFileSize(sFile), 3ull << 30);
}

TEST(FileModificationTime, RoundTripsAtTwoSecondResolution) {
  CTempDir dir;
  const std::string sFile = dir.PathOf("t.bin");
  { std::ofstream(sFile) << "t"; }
  CLooseFileTree tree(dir.Path() + "/");
  // The time packs the hour from bit 11, the minute from bit 5 and half the seconds below, so 29
  // stands for 58 and odd seconds cannot be stored. The first and last rows are the ends of the
  // range: the seven year bits stop at 127, which is 2107.
  const std::pair<uint16_t, uint16_t> cases[] = {
      {0, (0 << 9) | (1 << 5) | 1},                                // 1980-01-01 00:00:00
      {(13 << 11) | (37 << 5) | 29, (44 << 9) | (2 << 5) | 29},    // 2024-02-29 13:37:58
      {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},  // 2107-12-31 23:59:58
  };
  for (const auto& c : cases) {
    SetFileModificationTime(tree, "t.bin", c.first, c.second);
    uint16_t nTime = 0, nDate = 0;
    uint64_t nSize = 0;
    ASSERT_TRUE(QueryLooseFile(tree, "t.bin", nSize, nTime, nDate));
    EXPECT_EQ(nSize, 1u);
    EXPECT_EQ(nTime, c.first);
    EXPECT_EQ(nDate, c.second);
  }
}

TEST(FileModificationTime, NoFileForAMissingNameAndAllOnesForATimeWithoutDosForm) {
  CTempDir dir;
  CLooseFileTree tree(dir.Path() + "/");
  uint16_t nTime = 0, nDate = 0;
  uint64_t nSize = 0;
  EXPECT_FALSE(QueryLooseFile(tree, "none", nSize, nTime, nDate));

  const std::string sFile = dir.PathOf("old.bin");
  { std::ofstream(sFile) << "o"; }
  ASSERT_TRUE(platform::SetModificationTime(sFile.c_str(), 0));  // 1970, before DOS time
  // The query still succeeds for a time before 1980 and marks it with all ones in both fields.
  // That cannot be mistaken for a real time, since 0xFFFF would mean hour 31 and minute 63.
  ASSERT_TRUE(QueryLooseFile(tree, "old.bin", nSize, nTime, nDate));
  EXPECT_EQ(nTime, 0xFFFF);
  EXPECT_EQ(nDate, 0xFFFF);
}

TEST(FileModificationTime, FieldsThatNameNoTimeLeaveTheFilesTimeAsItIs) {
  CTempDir dir;
  const std::string sFile = dir.PathOf("t.bin");
  { std::ofstream(sFile) << "t"; }
  CLooseFileTree tree(dir.Path() + "/");
  // A known time, set again before each case, so a change made by one case is noticed and cannot
  // carry over into the next.
  constexpr int64_t kWritten = 1700000000;
  constexpr uint16_t kNoon = 12 << 11;
  const std::pair<uint16_t, uint16_t> cases[] = {
      {kNoon, 0},                                   // date 0: month and day 0
      {0xFFFF, (45 << 9) | (1 << 5) | 1},           // hour 31, minute 63, second 62
      {kNoon, (45 << 9) | (13 << 5) | 1},           // month 13
      {kNoon, (44 << 9) | (2 << 5) | 30},           // 2024-02-30
      {(24 << 11), (45 << 9) | (1 << 5) | 1},       // hour 24
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(platform::SetModificationTime(sFile.c_str(), kWritten));
    EXPECT_FALSE(IsRealDosTime(c.first, c.second));
    // Impossible fields are ignored without a throw, so a caller that needs to know must ask
    // IsRealDosTime first.
    SetFileModificationTime(tree, "t.bin", c.first, c.second);
    int64_t nSeconds = 0;
    ASSERT_TRUE(platform::QueryModificationTime(sFile.c_str(), nSeconds));
    EXPECT_EQ(nSeconds, kWritten);
  }
  // 2024 is a leap year: 29 February passes while the 30th is refused above, so the day is checked
  // against the length of its month.
  EXPECT_TRUE(IsRealDosTime(kNoon, (44 << 9) | (2 << 5) | 29));
}

// ---- Deletion on approval
// -------------------------------------------------------------------------

TEST(DeleteFileIfApproved, AsksFirstAndDeletesOnlyOnYes) {
  CTempDir dir;
  const std::string sFile = dir.PathOf("unwanted.txt");
  { std::ofstream(sFile) << "u"; }
  // The refusal has to come first: it leaves the file in place for the approved pass, which then
  // removes it.
  for (const bool bAnswer : {false, true}) {
    // A fresh listener per pass, so the count of 1 below means exactly one question for this call.
    test::CRecordingListener listener;
    listener.bApproveRecoverable = bAnswer;
    DeleteFileIfApproved(sFile, listener);
    // ASSERT and not EXPECT, because the next lines index element 0, which would be out of range
    // if nothing had been asked.
    ASSERT_EQ(listener.arrRecoverable.size(), 1u);
    EXPECT_EQ(listener.arrRecoverable[0].nType, ERROR_DELETE_APPROVAL);
    // The path to delete travels in the message and the detail stays empty. ComposeErrorText gives
    // no text for this type, so a listener has to read the path from the event itself.
    EXPECT_EQ(std::string(listener.arrRecoverable[0].szMessage), sFile);
    EXPECT_STREQ(listener.arrRecoverable[0].szDetail, "");
    EXPECT_EQ(FileExists(sFile), !bAnswer);
  }
}

}  // namespace
}  // namespace zyr
