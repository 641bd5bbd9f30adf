// The Windows backend of the platform layer, on a real Windows file system or under Wine. Where
// Wine does not carry what Windows does, the test says so and skips on Wine only.

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#undef ReplaceFile
#include <aclapi.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/async_write_record.h"

namespace zyr {
namespace platform {
namespace {

namespace fs = std::filesystem;
using test::CountRun;
using test::FillPattern;
using test::STestWrite;
using test::WaitForRoutines;

// The alignment of the test buffers and the unit of most offsets and lengths below. Unbuffered
// handles want multiples of the volume's sector size, and 4096 is one for sectors of 512 bytes as
// well as of 4096.
constexpr size_t kSector = 4096;

// Wine's ntdll exports wine_get_version and the one of Windows does not, so looking the name up is
// enough and nothing is called.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The empty branch with the skip in its else keeps an else that follows the macro from binding to
// this if. GTEST_SKIP returns from the function it stands in, so the macro belongs in the test
// body itself, ahead of the work it is to prevent.
#define ZYR_SKIP_ON_WINE(reason) \
  if (!UnderWine()) {            \
  } else                         \
    GTEST_SKIP() << "Wine: " << reason

// Empties a folder depth first, since RemoveDirectoryW takes only empty ones. Children are built
// from sPath, so a long-form prefix given at the top holds at every depth. Failures are passed
// over: what cannot be deleted stays, and the folders above it with it.
void RemoveTree(const std::wstring& sPath) {
  WIN32_FIND_DATAW found;
  HANDLE hFind = FindFirstFileW((sPath + L"\\*").c_str(), &found);
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring sName = found.cFileName;
      if (sName == L"." || sName == L"..") continue;
      const std::wstring sChild = sPath + L"\\" + sName;
      // A read-only file or folder would refuse its deletion, so the attributes are cleared first.
      SetFileAttributesW(sChild.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        RemoveTree(sChild);
      else
        DeleteFileW(sChild.c_str());
    } while (FindNextFileW(hFind, &found));
    // Closed before the folder is removed, because an open search handle keeps the folder in use.
    FindClose(hFind);
  }
  RemoveDirectoryW(sPath.c_str());
}

// A fresh directory under the system's temporary folder, removed with what it holds.
class CTempDir {
 public:
  // The process id keeps test programs that run at the same time apart, and the counter separates
  // folders made within one tick: two made back to back may differ only in the last number, as in
  // "zyr-win-812-90500-0" and "zyr-win-812-90500-1".
  CTempDir() {
    static std::atomic<int> s_nNext{0};
    m_path = fs::temp_directory_path() /
             ("zyr-win-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(GetTickCount64()) + "-" + std::to_string(s_nNext++));
    fs::create_directories(m_path);
  }
  // The tests declare their CTempDir ahead of their files. Locals are destroyed in reverse order,
  // so the file objects are gone before the tree is removed.
  ~CTempDir() {
    // In the long form: some tests leave paths beyond MAX_PATH, which the library's own
    // removal does not reach.
    RemoveTree(L"\\\\?\\" + m_path.wstring());
  }
  // Names go in and come out as UTF-8, whatever the code page of the process. An empty name yields
  // the folder with a trailing separator, which the directory tree test makes use of. Returning
  // u8string as std::string needs C++17; from C++20 on its type is another.
  std::string PathOf(const std::string& sName) const { return (m_path / fs::u8path(sName)).u8string(); }
  std::string Path() const { return m_path.u8string(); }

 private:
  fs::path m_path;
};

// Memory from _aligned_malloc must go back through _aligned_free; the default deleter of
// unique_ptr would hand it to the wrong heap function.
struct SAlignedFree {
  void operator()(char* p) const { _aligned_free(p); }
};
using AlignedBytes = std::unique_ptr<char, SAlignedFree>;
// The bytes are not initialised, so a test that compares contents has to fill the buffer or read
// into it first. The pointer is null when the allocation fails.
AlignedBytes MakeAligned(size_t nBytes) {
  return AlignedBytes(static_cast<char*>(_aligned_malloc(nBytes, kSector)));
}


// Opens unbuffered unless told otherwise, so callers that keep the default must pass aligned
// buffers, lengths and offsets. Tests that write a few bytes of text pass kFileBuffered.
bool OpenReadWrite(CFile& file, const std::string& sPath,
                   EFileDisposition eDisposition = EFileDisposition::kOpenAlways,
                   uint32_t nFlags = kFileUnbuffered) {
  return file.Open(sPath.c_str(), EFileAccess::kReadWrite, eDisposition, nFlags);
}

// ---- Files -------------------------------------------------------------------------------------

TEST(WinPath, LengthsCountUtf16UnitsWithinTheLongFormsLimit) {
  using platform::EPathLength;
  // Neither bytes nor characters are the right measure. Counting bytes would refuse the first
  // name, 510 bytes that fit in 255 units; counting characters would accept the second, whose 128
  // characters each take a surrogate pair and so need 256 units.
  std::string s255E, s128Clef;
  for (int i = 0; i < 255; ++i) s255E += "\xC3\xA9";             // 510 bytes, 255 units
  for (int i = 0; i < 128; ++i) s128Clef += "\xF0\x9D\x84\x9E";  // 512 bytes, 256 units
  // "C:\" takes three units, which leaves 31997 for the one long component, 32000 in all. The
  // cases below expect a fit with it, so the limit of 255 is checked on the name and not on the
  // directory.
  const std::string sDirectory = "C:\\" + std::string(32000 - 3, 'd');
  // A name of nLength units below it, in components of 100.
  auto deepName = [](size_t nLength) {
    // Adds blocks of a separator and 99 letters until the length is reached, then cuts. For 762
    // units it builds eight blocks, 800 units, and the cut leaves the last one with its separator
    // and 61 letters, so no component comes near 255.
    std::string sName;
    while (sName.size() < nLength) sName += "\\" + std::string(99, 'n');
    sName.resize(nLength);
    return sName;
  };
  // Each rejected case is one unit over. 255 and "x" make 256; 244 and the 12 of ".zyr-partial"
  // make 256 too, so the suffix counts as part of the last component. For the whole path 4 + 32000
  // + 762 + 1 = 32767 just fits, and 763 does not.
  const struct {
    std::string sDirectory, sName;
    const char* pszSuffix;
    EPathLength eExpected;
  } cases[] = {
      {"", s255E, "", EPathLength::kFits},
      {"", s255E, "x", EPathLength::kComponentTooLong},
      {"", s128Clef, "", EPathLength::kComponentTooLong},
      {"", std::string(244, 'a'), ".zyr-partial", EPathLength::kComponentTooLong},
      // "\\?\", the path and the NUL in 32767 units.
      {sDirectory, deepName(32767 - 5 - 32000), "", EPathLength::kFits},
      {sDirectory, deepName(32767 - 5 - 32000 + 1), "", EPathLength::kPathTooLong},
  };
  // The name goes in as pointer and length, the directory and the suffix as terminated strings.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CheckPathLength(c.sDirectory.c_str(), c.sName.data(), c.sName.size(),
                                        c.pszSuffix),
              c.eExpected)
        << c.sName.size() << " bytes";
  }
}

// Follows one file object through failed opens, creation, transfers, a change of length and
// reopening, and checks the error code directly after each refusal, before another call can
// replace it.
TEST(WinFile, OpensCreatesAndReportsTheSystemsOwnCodes) {
  CTempDir dir;
  CFile file;
  EXPECT_FALSE(OpenReadWrite(file, dir.PathOf("missing.bin"), EFileDisposition::kOpenExisting));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  // kOpenAlways creates the file but not the folders above it, hence the code for a missing path
  // and not the one for a missing file.
  EXPECT_FALSE(OpenReadWrite(file, dir.PathOf("no/such/dir.bin"), EFileDisposition::kOpenAlways));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);

  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("a.bin"), EFileDisposition::kCreateAlways));
  AlignedBytes data = MakeAligned(3 * kSector);
  FillPattern(data.get(), 3 * kSector, 1);
  ASSERT_TRUE(file.WriteAt(data.get(), 3 * kSector, 0));
  uint64_t nSize = 0;
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, 3 * kSector);
  AlignedBytes back = MakeAligned(3 * kSector);
  ASSERT_TRUE(file.ReadAt(back.get(), 3 * kSector, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), 3 * kSector), 0);
  // Reading past the end is an error of its own, never a short success.
  EXPECT_FALSE(file.ReadAt(back.get(), 2 * kSector, 2 * kSector));
  // The file ends at 12288 and the read asks for 8192 bytes from 8192 on, so only half of them
  // exist.
  EXPECT_EQ(LastErrorCode(), kErrorHandleEof);

  // Cuts the file from three sectors to one; the reopening below relies on this length to tell a
  // kept file from an emptied one.
  ASSERT_TRUE(file.SetLength(kSector));
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, kSector);
  ASSERT_TRUE(file.SyncData());
  ASSERT_TRUE(file.Close());

  // kOpenAlways keeps, kCreateAlways empties.
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("a.bin"), EFileDisposition::kOpenAlways));
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, kSector);
  // Opens the object again while it still has the file open from the call above, so Open has to
  // cope with an object in use.
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("a.bin"), EFileDisposition::kCreateAlways));
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, 0u);
  ASSERT_TRUE(file.WriteAt(data.get(), kSector, 0));
  ASSERT_TRUE(file.Close());

  // kCreateNew: the system's ERROR_FILE_EXISTS arrives as the interface's one code for a taken
  // name, and the file is left as it was.
  EXPECT_FALSE(OpenReadWrite(file, dir.PathOf("a.bin"), EFileDisposition::kCreateNew));
  EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
  // Asked by name, as the refused open left no handle to ask. One sector shows that the refusal
  // did not empty the file.
  ASSERT_TRUE(QueryFileSize(dir.PathOf("a.bin").c_str(), nSize));
  EXPECT_EQ(nSize, kSector);
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("b.bin"), EFileDisposition::kCreateNew));
  ASSERT_TRUE(file.QuerySize(nSize));
  EXPECT_EQ(nSize, 0u);
}

// Takes one path that is both long and not ASCII through creating folders, opening, writing,
// querying, renaming and removing, so that a single call using a narrow or short form would fail
// here.
TEST(WinFile, UnicodeAndLongPathsWorkThroughTheWholeInterface) {
  CTempDir dir;
  // Beyond MAX_PATH, in folders whose names are not ASCII.
  std::string sDirectory = dir.Path();
  // The loop below counts bytes, but the limit is in UTF-16 units. Such a component with its
  // separator has 75 bytes and 69 units, and at most four are added; below an ASCII temporary
  // folder that still leaves at least 300 - 24 = 276 units, beyond the 260 of MAX_PATH.
  const std::string sComponent = u8"d\u00e9j\u00e0-\u65e5\u672c-" + std::string(60, 'x');
  while (sDirectory.size() < 300) sDirectory += "\\" + sComponent;
  ASSERT_TRUE(MakeDirectoryTreeOpenToAll(sDirectory.c_str())) << LastErrorCode();
  const std::string sPath = sDirectory + u8"\\\u00fcber.bin";
  ASSERT_GT(sPath.size(), size_t{MAX_PATH});
  {
    CFile file;
    ASSERT_TRUE(OpenReadWrite(file, sPath, EFileDisposition::kCreateAlways)) << LastErrorCode();
    AlignedBytes data = MakeAligned(kSector);
    FillPattern(data.get(), kSector, 2);
    ASSERT_TRUE(file.WriteAt(data.get(), kSector, 0));
  }
  uint64_t nSize = 0;
  ASSERT_TRUE(QueryFileSize(sPath.c_str(), nSize));
  EXPECT_EQ(nSize, kSector);
  const std::string sRenamed = sDirectory + "/renamed.bin";  // "/" works as a separator
  ASSERT_TRUE(RenameFileNoReplace(sPath.c_str(), sRenamed.c_str())) << LastErrorCode();
  EXPECT_TRUE(PathExists(sRenamed.c_str()));
  EXPECT_FALSE(PathExists(sPath.c_str()));
  // The name on disk is the UTF-8 name given, not its bytes in some code page.
  EXPECT_TRUE(fs::exists(fs::u8path(sDirectory) / fs::u8path("renamed.bin")));
  // Looks for the first added folder through the standard library, a second witness beside the
  // platform layer that made it.
  EXPECT_TRUE(fs::is_directory(fs::u8path(dir.Path()) / fs::u8path(sComponent)));
  ASSERT_TRUE(RemoveFile(sRenamed.c_str()));
  EXPECT_FALSE(PathExists(sRenamed.c_str()));
}

// The result comes from the text alone, so none of these folders has to exist. In the first case
// ".." takes back "b" and "." falls away, which leaves "C:\a\c\"; the second also turns "/" into
// "\".
TEST(WinFile, FullPathResolvesDotsAsTextAndKeepsATrailingSeparator) {
  char szFull[1024];
  ASSERT_TRUE(FullPath("C:\\a\\b\\..\\.\\c\\", szFull, sizeof szFull));
  EXPECT_STREQ(szFull, "C:\\a\\c\\");
  ASSERT_TRUE(FullPath("C:/a/./b/../d", szFull, sizeof szFull));
  EXPECT_STREQ(szFull, "C:\\a\\d");
  EXPECT_FALSE(FullPath("", szFull, sizeof szFull));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidParameter);
  // "C:\a\long\name" has 14 characters and needs 15 bytes with its terminator; a buffer of 8 must
  // give an error and not a shortened path.
  EXPECT_FALSE(FullPath("C:\\a\\long\\name", szFull, 8));
  EXPECT_EQ(LastErrorCode(), kErrorFilenameExcedRange);
}

// Writes its own path into each of three files, so that all start with content. The list is thus
// known to be non-empty before it is replaced by an emptied file.
TEST(WinFile, DotNamesAreHiddenAndRenamesReplaceOnlyWhenAsked) {
  CTempDir dir;
  const std::string sList = dir.PathOf(".LooseFiles.txt");
  const std::string sNew = dir.PathOf(".LooseFiles.txt.new");
  const std::string sPlain = dir.PathOf("plain.txt");
  for (const std::string& sPath : {sList, sNew, sPlain}) {
    CFile file;
    ASSERT_TRUE(OpenReadWrite(file, sPath, EFileDisposition::kCreateAlways, kFileBuffered));
    ASSERT_TRUE(file.WriteAt(sPath.data(), sPath.size(), 0));
  }
  SFileAttributes attributes;
  ASSERT_TRUE(QueryFileAttributes(sList.c_str(), attributes));
  EXPECT_TRUE(attributes.bHidden);
  EXPECT_FALSE(attributes.bDirectory);
  ASSERT_TRUE(QueryFileAttributes(sPlain.c_str(), attributes));
  EXPECT_FALSE(attributes.bHidden);
  ASSERT_TRUE(QueryFileAttributes(dir.Path().c_str(), attributes));
  EXPECT_TRUE(attributes.bDirectory);

  // A hidden file is emptied and written again by name, as the list is on every rewrite.
  {
    CFile file;
    // Windows refuses CREATE_ALWAYS on a hidden file with an access error unless the hidden
    // attribute is passed along, so this open succeeds only where the backend allows for that.
    ASSERT_TRUE(OpenReadWrite(file, sNew, EFileDisposition::kCreateAlways, kFileBuffered))
        << LastErrorCode();
  }
  EXPECT_FALSE(RenameFileNoReplace(sNew.c_str(), sList.c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
  // Written through, so the fault plan counts its sync after the rename, as on POSIX.
  SFaultPlan plan;
  plan.bKeepJournal = true;
  ArmFaultPlan(plan);
  // The result is kept and the plan disarmed before the first ASSERT. An ASSERT leaves the test at
  // once, and a plan still armed would reach into the tests that follow.
  const bool bReplaced = ReplaceFile(sNew.c_str(), sList.c_str());
  const SFaultPlanReport report = DisarmFaultPlan();
  ASSERT_TRUE(bReplaced) << LastErrorCode();
  ASSERT_EQ(report.arrJournal.size(), 2u);
  EXPECT_EQ(report.arrJournal[0].eKind, EFileOperation::kRename);
  EXPECT_EQ(report.arrJournal[1].eKind, EFileOperation::kSync);
  // Starts at 1 so that the 0 expected below has to come from the query. It shows that the list
  // now has the content of the new file, which was emptied above.
  uint64_t nSize = 1;
  ASSERT_TRUE(QueryFileSize(sList.c_str(), nSize));
  EXPECT_EQ(nSize, 0u);
  EXPECT_FALSE(PathExists(sNew.c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

// Checks that the two listings sort entries by what they are. The folder inner.zyr-partial carries
// the ending of a partial file, so a backend that judged by name would put it among the files.
TEST(WinFile, FoldersListTheirFilesOnlyAndSyncAsASync) {
  CTempDir dir;
  ASSERT_TRUE(MakeDirectory(dir.PathOf("sub").c_str()));
  ASSERT_TRUE(MakeDirectory(dir.PathOf("sub/inner.zyr-partial").c_str()));
  for (const char* pszFile : {"sub/a.dll", "sub/.hidden", "sub/b.dll.zyr-partial", "sub/\xc3\xa9t\xc3\xa9.txt"}) {
    CFile file;
    ASSERT_TRUE(OpenReadWrite(file, dir.PathOf(pszFile), EFileDisposition::kCreateNew, kFileBuffered));
  }
  // The leftover name must be gone after the first call, and the second pass starts with the four
  // names of the first: the listing has to replace the vector and not append to it.
  std::vector<std::string> arrNames = {"stale"};
  for (const std::string& sFolder : {dir.PathOf("sub"), dir.PathOf("sub") + "/"}) {
    ASSERT_TRUE(ListFiles(sFolder.c_str(), arrNames)) << LastErrorCode();
    // The order in which a file system lists names is not fixed, so they are sorted. By bytes "."
    // comes first, then the letters, then the 0xC3 that starts the accented name.
    std::sort(arrNames.begin(), arrNames.end());
    EXPECT_EQ(arrNames, (std::vector<std::string>{".hidden", "a.dll", "b.dll.zyr-partial",
                                                  "\xc3\xa9t\xc3\xa9.txt"}));
  }
  // A missing folder is a missing path to the listing, while SyncDirectory at the end of this test
  // reports a missing file for the same name. Callers that compare codes need to know both.
  EXPECT_FALSE(ListFiles(dir.PathOf("missing").c_str(), arrNames));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);
  std::vector<SDirectoryEntry> arrEntries;
  ASSERT_TRUE(ListDirectory(dir.PathOf("sub").c_str(), arrEntries)) << LastErrorCode();
  std::map<std::string, EEntryKind> kinds;
  for (const SDirectoryEntry& entry : arrEntries) kinds[entry.sName] = entry.eKind;
  EXPECT_EQ(kinds, (std::map<std::string, EEntryKind>{
                       {".hidden", EEntryKind::kFile}, {"a.dll", EEntryKind::kFile},
                       {"b.dll.zyr-partial", EEntryKind::kFile},
                       {"inner.zyr-partial", EEntryKind::kDirectory},
                       {"\xc3\xa9t\xc3\xa9.txt", EEntryKind::kFile}}));
  // Refused while the files are there; the inner folder below is empty and goes. The call is
  // therefore no way to remove a tree.
  EXPECT_FALSE(RemoveEmptyDirectory(dir.PathOf("sub").c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorDirNotEmpty);
  EXPECT_TRUE(RemoveEmptyDirectory(dir.PathOf("sub/inner.zyr-partial").c_str())) << LastErrorCode();
  EXPECT_FALSE(PathExists(dir.PathOf("sub/inner.zyr-partial").c_str()));

  SFaultPlan plan;
  plan.bKeepJournal = true;
  ArmFaultPlan(plan);
  const bool bSynced = SyncDirectory(dir.PathOf("sub").c_str());
  // Read straight after the sync, before disarming the plan can touch the thread's error code.
  const uint32_t nError = LastErrorCode();
  const SFaultPlanReport report = DisarmFaultPlan();
  EXPECT_TRUE(bSynced) << nError;
  ASSERT_EQ(report.arrJournal.size(), 1u);
  EXPECT_EQ(report.arrJournal[0].eKind, EFileOperation::kSync);
  EXPECT_FALSE(SyncDirectory(dir.PathOf("missing").c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

// Wine makes no reparse points, so what links do to the walk is proven on Linux; here the walk
// itself, with the folder handles it holds, does what the path-based services do.
TEST(WinDirectoryTree, CreatesOpensRenamesDatesListsAndRemovesBelowItsDirectory) {
  // Passes one file through its life by names relative to the open tree, some with both separators
  // in one name. It is written under a partial name, dated, renamed to its final name, queried,
  // listed and removed.
  CTempDir dir;
  CDirectoryTree tree;
  ASSERT_TRUE(tree.Open(dir.PathOf("").c_str())) << LastErrorCode();
  // Makes Bin and Bin/sub but not the last component, which stays free for the file itself.
  ASSERT_TRUE(tree.MakeParentDirectories("Bin/sub\\a.dll.zyr-partial")) << LastErrorCode();
  CFile file;
  ASSERT_TRUE(tree.OpenFile("Bin/sub\\a.dll.zyr-partial", EFileAccess::kReadWrite,
                            EFileDisposition::kOpenAlways, kFileBuffered, file))
      << LastErrorCode();
  ASSERT_TRUE(file.WriteAt("abc", 3, 0));
  ASSERT_TRUE(file.Close());
  // Set after the file is closed and before the rename, so the query under the final name also
  // shows that the rename keeps the date.
  ASSERT_TRUE(tree.SetModificationTime("Bin/sub\\a.dll.zyr-partial", 1000000000));
  ASSERT_TRUE(tree.ReplaceFile("Bin/sub\\a.dll.zyr-partial", "Bin/sub\\a.dll"))
      << LastErrorCode();
  CDirectoryTree::SEntry entry;
  ASSERT_TRUE(tree.QueryEntry("Bin/sub/a.dll", entry)) << LastErrorCode();
  EXPECT_FALSE(entry.bLink);
  EXPECT_FALSE(entry.bDirectory);
  EXPECT_EQ(entry.nSize, 3u);
  EXPECT_EQ(entry.nModified, 1000000000);
  std::vector<std::string> arrNames;
  ASSERT_TRUE(tree.ListFiles("Bin/sub", arrNames));
  EXPECT_EQ(arrNames, (std::vector<std::string>{"a.dll"}));
  EXPECT_FALSE(tree.OpenFile("Bin/none.txt", EFileAccess::kRead, EFileDisposition::kOpenExisting,
                             kFileBuffered, file));
  // Bin exists and only the file is missing, so this is a missing file; the next query fails at a
  // folder on the way and reports a missing path.
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
  EXPECT_FALSE(tree.QueryEntry("Missing/a.dll", entry));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);
  ASSERT_TRUE(tree.RemoveFile("Bin/sub/a.dll")) << LastErrorCode();
  EXPECT_FALSE(tree.QueryEntry("Bin/sub/a.dll", entry));
  // The folders it held are let go with the tree.
  tree.Close();
  // Calls Windows directly, past the tree. It succeeds only when the folder is empty, so it also
  // shows that neither the partial name nor the final one was left behind.
  EXPECT_TRUE(RemoveDirectoryW(fs::u8path(dir.PathOf("Bin/sub")).c_str()));
}

// Plain entries are checked first, so they are covered even where the link part has to be skipped.
TEST(WinFile, LinksAreSeenAsLinksWhereverTheyPoint) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("file"), EFileDisposition::kCreateNew, kFileBuffered));
  ASSERT_TRUE(file.Close());
  ASSERT_TRUE(MakeDirectory(dir.PathOf("sub").c_str()));
  // Starts as true, so the first false must have been written by the query and cannot be the
  // initial value.
  bool bLink = true;
  for (const char* pszName : {"file", "sub"}) {
    ASSERT_TRUE(QueryIsLink(dir.PathOf(pszName).c_str(), bLink)) << pszName;
    EXPECT_FALSE(bLink) << pszName;
  }
  EXPECT_FALSE(QueryIsLink(dir.PathOf("missing").c_str(), bLink));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);

  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const std::wstring sLink = fs::u8path(dir.PathOf("to_sub")).wstring();
  const std::wstring sTarget = fs::u8path(dir.PathOf("sub")).wstring();
  // Making links takes a privilege or developer mode on Windows. Without them the test skips, as
  // that says nothing of the query.
  if (!CreateSymbolicLinkW(sLink.c_str(), sTarget.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged))
    GTEST_SKIP() << "no symbolic link can be made here: error " << GetLastError();
  const bool bQueried = QueryIsLink(dir.PathOf("to_sub").c_str(), bLink);
  if ((!bQueried || !bLink) && UnderWine())
    GTEST_SKIP() << "Wine shows no reparse point for a symbolic link (query "
                 << (bQueried ? "answered" : "failed with ") << (bQueried ? 0 : LastErrorCode()) << ")";
  ASSERT_TRUE(bQueried) << LastErrorCode();
  EXPECT_TRUE(bLink);
}

TEST(WinFile, ModificationTimeRoundTripsInWholeSeconds) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("t.bin");
  {
    CFile file;
    ASSERT_TRUE(OpenReadWrite(file, sPath, EFileDisposition::kCreateAlways, kFileBuffered));
  }
  // The times cover the start of the Unix epoch, an odd second that a store in steps of two
  // seconds would change, and a value above 2147483647 that does not fit in a signed 32-bit
  // number.
  for (int64_t nTime : {int64_t{0}, int64_t{315532800}, int64_t{1700000001}, int64_t{4102444800}}) {
    ASSERT_TRUE(SetModificationTime(sPath.c_str(), nTime));
    int64_t nBack = -1;
    ASSERT_TRUE(QueryModificationTime(sPath.c_str(), nBack));
    EXPECT_EQ(nBack, nTime);
  }
  EXPECT_FALSE(SetModificationTime(dir.PathOf("missing").c_str(), 0));
  EXPECT_EQ(LastErrorCode(), kErrorFileNotFound);
}

// Assumes that the temporary folder lies on a drive with a letter: the volume path must be three
// characters such as "C:\" and equal the start of the folder's own path.
TEST(WinFile, VolumeQueriesNameTheDriveRootAndItsFreeSpace) {
  CTempDir dir;
  std::string sVolume;
  // The file does not exist yet, and need not: its folder is enough. Further down a path whose
  // folder is missing fails.
  ASSERT_TRUE(QueryVolumePath(dir.PathOf("not-yet.bin").c_str(), sVolume));
  ASSERT_GE(sVolume.size(), 3u);
  EXPECT_EQ(sVolume.substr(1), ":\\");
  EXPECT_EQ(dir.Path().substr(0, 3), sVolume);
  EXPECT_FALSE(QueryVolumePath(dir.PathOf("no\\such\\file").c_str(), sVolume));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);
  uint64_t nFree = 0;
  ASSERT_TRUE(QueryFreeSpace(dir.Path().c_str(), nFree));
  EXPECT_GT(nFree, 0u);
  // The drive's file system names the largest file: FAT's 4 GiB - 1, no limit of its own else.
  SVolumeTraits traits;
  ASSERT_TRUE(QueryVolumeTraits(dir.Path().c_str(), traits));
  EXPECT_FALSE(traits.sFileSystem.empty());
  // rfind with position 0 tests the start of the name only: "FAT" and "FAT32" match, "exFAT" does
  // not and is expected to have no limit.
  EXPECT_EQ(traits.nMaxFileSize,
            traits.sFileSystem.rfind("FAT", 0) == 0 ? kFatMaxFileSize : kUnlimitedFileSize)
      << traits.sFileSystem;
  EXPECT_TRUE(traits.bGrowsFilesSafely);
  EXPECT_FALSE(QueryVolumeTraits(dir.PathOf("no\\such\\file").c_str(), traits));

  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("s.bin")));
  const uint32_t nSector = file.QueryPhysicalSectorSize();
  ASSERT_NE(nSector, kSectorSizeUnknown) << LastErrorCode();
  // A power of two shares no bit with the number below it, as 4096 & 4095 is 0. Zero would pass
  // this too, but not the lower bound that follows.
  EXPECT_EQ(nSector & (nSector - 1), 0u) << nSector << " is no power of two";
  EXPECT_GE(nSector, 512u);
}

TEST(WinFile, SparseFilesAreMarkedAndGrowWithoutData) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("sparse.bin")));
  ASSERT_TRUE(file.SupportsSparseFiles()) << LastErrorCode();
  ASSERT_TRUE(file.SetLength(uint64_t(5) << 30));  // 5 GiB, which the test volume need not hold
  AlignedBytes data = MakeAligned(kSector);
  FillPattern(data.get(), kSector, 3);
  // Puts data beyond the place read next, so that the read at 2 GiB falls into a hole between the
  // start and written data and not merely into a tail. The hole must read as zeros.
  ASSERT_TRUE(file.WriteAt(data.get(), kSector, uint64_t(4) << 30));
  AlignedBytes back = MakeAligned(kSector);
  ASSERT_TRUE(file.ReadAt(back.get(), kSector, uint64_t(2) << 30));
  EXPECT_EQ(std::string(back.get(), kSector), std::string(kSector, '\0'));
}

TEST(WinFile, ZeroRangeReleasesARangeInsideTheFile) {
  ZYR_SKIP_ON_WINE("FSCTL_SET_ZERO_DATA is answered with ERROR_NOT_SUPPORTED; the archive's "
                   "growth then writes zeros, which the module tests under Wine cover");
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("zero.bin")));
  ASSERT_TRUE(file.SupportsSparseFiles());
  AlignedBytes data = MakeAligned(4 * kSector);
  FillPattern(data.get(), 4 * kSector, 4);
  ASSERT_TRUE(file.WriteAt(data.get(), 4 * kSector, 0));
  // The arguments are offset and length: bytes 4096 to 12287 become zero. The checks below see the
  // sector before and the sector after unchanged, which catches a length taken for an end
  // position.
  ASSERT_TRUE(file.ZeroRange(kSector, 2 * kSector)) << LastErrorCode();
  AlignedBytes back = MakeAligned(4 * kSector);
  ASSERT_TRUE(file.ReadAt(back.get(), 4 * kSector, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), kSector), 0);
  EXPECT_EQ(std::string(back.get() + kSector, 2 * kSector), std::string(2 * kSector, '\0'));
  EXPECT_EQ(memcmp(back.get() + 3 * kSector, data.get() + 3 * kSector, kSector), 0);
}

// The counterpart of the test above, run only where the system refuses. The refusal must arrive as
// kErrorInvalidFunction, the one code by which a caller knows to write zeros itself.
TEST(WinFile, ZeroRangeWhereTheSystemRefusesIsInvalidFunctionForTheCallersFallback) {
  if (!UnderWine()) GTEST_SKIP() << "Windows carries FSCTL_SET_ZERO_DATA; see the test above";
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("refused.bin")));
  EXPECT_FALSE(file.ZeroRange(0, kSector));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidFunction);
}

TEST(WinFile, UnbufferedHandlesRefuseUnalignedTransfers) {
  ZYR_SKIP_ON_WINE("unaligned transfers on an unbuffered handle are accepted");
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("aligned.bin")));
  ASSERT_TRUE(file.IsUnbuffered());
  // Two sectors long so that a transfer of one sector from one byte in stays inside the buffer.
  // The first write is wrong only in its address, the second only in its length.
  AlignedBytes data = MakeAligned(2 * kSector);
  EXPECT_FALSE(file.WriteAt(data.get() + 1, kSector, 0));
  EXPECT_FALSE(file.WriteAt(data.get(), 100, 0));
}

// ---- Locks and views ---------------------------------------------------------------------------

TEST(WinLock, OneExclusiveLockerAndNoViewBesideIt) {
  // Goes through the states in order: locked, when both a second locker and a view are refused;
  // viewed, when a locker is refused; and free, when the same second handle gets the lock.
  CTempDir dir;
  const std::string sPath = dir.PathOf("Data.p4k");
  CFile first;
  ASSERT_TRUE(OpenReadWrite(first, sPath));
  AlignedBytes data = MakeAligned(kSector);
  FillPattern(data.get(), kSector, 5);
  ASSERT_TRUE(first.WriteAt(data.get(), kSector, 0));
  ASSERT_TRUE(first.TryLockExclusive());

  CFile second;
  ASSERT_TRUE(second.Open(sPath.c_str(), EFileAccess::kRead, EFileDisposition::kOpenExisting));
  EXPECT_FALSE(second.TryLockExclusive());
  EXPECT_EQ(LastErrorCode(), kErrorSharingViolation);
  CMappedFile view;
  EXPECT_EQ(view.Open(sPath.c_str()), uint32_t{kErrorSharingViolation});
  // The lock keeps out lockers, not the data handles: the locked handle's file still reads.
  AlignedBytes back = MakeAligned(kSector);
  ASSERT_TRUE(second.ReadAt(back.get(), kSector, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), kSector), 0);

  // Closing the first file gives up its lock, though the second handle on the same file is still
  // open.
  ASSERT_TRUE(first.Close());
  ASSERT_EQ(view.Open(sPath.c_str()), uint32_t{kErrorSuccess});
  ASSERT_EQ(view.Size(), kSector);
  EXPECT_EQ(memcmp(view.Data(), data.get(), kSector), 0);
  // Announces 1 MiB of reading in a view of 4096 bytes: the announcement may go past the end and
  // must do no harm.
  view.WillRead(0, 1 << 20);
  EXPECT_FALSE(second.TryLockExclusive());
  EXPECT_EQ(LastErrorCode(), kErrorSharingViolation);
  view.Close();
  EXPECT_TRUE(second.TryLockExclusive());
}

TEST(WinLock, ViewsOfEmptyFilesDirectoriesAndMissingFiles) {
  CTempDir dir;
  {
    CFile file;
    ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("empty.bin")));
  }
  CMappedFile view;
  // Windows cannot map a file of no length, so an empty one is a case of its own: opening
  // succeeds, with size 0 and no data pointer.
  ASSERT_EQ(view.Open(dir.PathOf("empty.bin").c_str()), uint32_t{kErrorSuccess});
  EXPECT_EQ(view.Size(), 0u);
  EXPECT_EQ(view.Data(), nullptr);
  EXPECT_EQ(view.Open(dir.Path().c_str()), uint32_t{kErrorAccessDenied});
  EXPECT_EQ(view.Open(dir.PathOf("missing.bin").c_str()), uint32_t{kErrorFileNotFound});
  // The object had the empty file open before the two failed calls, so a failed Open leaves it
  // closed and not on its former file.
  EXPECT_FALSE(view.IsOpen());
}

// ---- Asynchronous writes ------------------------------------------------------------------------

TEST(WinAsyncWrite, OnlyTheSystemsOwnPathExists) {
  // Selecting the path already in use succeeds, and asking for the ring is refused with a code.
  EXPECT_EQ(ThisThreadAsyncWritePath(), EAsyncWritePath::kIoThread);
  EXPECT_TRUE(SelectThisThreadAsyncWritePath(EAsyncWritePath::kIoThread));
  EXPECT_FALSE(SelectThisThreadAsyncWritePath(EAsyncWritePath::kIoUring));
  EXPECT_EQ(LastErrorCode(), kErrorInvalidFunction);
}

// Issues 32 writes of 32 KiB, 1 MiB in all, and checks when and where their routines run. Each
// write has its own pattern, so swapped data or offsets would show in the comparison at the end.
TEST(WinAsyncWrite, RoutinesRunOnlyInAlertableWaitsOfTheIssuingThread) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("many.bin")));
  ASSERT_TRUE(file.SetLowIoPriority());
  constexpr size_t kWrites = 32, kBytes = 8 * kSector;
  AlignedBytes data = MakeAligned(kWrites * kBytes);
  for (size_t i = 0; i < kWrites; ++i) FillPattern(data.get() + i * kBytes, kBytes, i);
  std::vector<STestWrite> writes(kWrites);
  // Counts down from 31 to 0: the test comes before the decrement, so the unsigned index does not
  // wrap inside the loop. The highest offset goes first, and the writes after it land below the
  // end that write sets.
  for (size_t i = kWrites; i-- > 0;)
    ASSERT_TRUE(file.WriteAsync(writes[i], data.get() + i * kBytes, kBytes, i * kBytes));
  // A plain sleep gives the writes time to finish while the thread is not in an alertable wait, so
  // completed routines must still be waiting afterwards.
  SleepMilliseconds(100);
  EXPECT_EQ(CountRun(writes), 0) << "a routine ran outside an alertable wait";
  ASSERT_TRUE(WaitForRoutines(writes));
  for (const STestWrite& w : writes) {
    EXPECT_EQ(w.nRuns, 1);
    EXPECT_EQ(w.nError, 0u);
    EXPECT_EQ(w.nBytesTransferred, kBytes);
    EXPECT_EQ(w.ranOn, std::this_thread::get_id());
  }
  AlignedBytes back = MakeAligned(kWrites * kBytes);
  ASSERT_TRUE(file.ReadAt(back.get(), kWrites * kBytes, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), kWrites * kBytes), 0);
}

// An exception from a routine comes out of AlertableSleep and ends that wait; the routines still
// queued run in later waits. Six throwing routines therefore give six exceptions, and a wait that
// swallowed one or ran on after it would give fewer.
TEST(WinAsyncWrite, ARoutineThatThrowsLeavesTheWaitAndTheOthersRunLater) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("throw.bin")));
  constexpr size_t kWrites = 6;
  AlignedBytes data = MakeAligned(kWrites * kSector);
  std::vector<STestWrite> writes(kWrites);
  for (STestWrite& w : writes) w.bThrow = true;
  for (size_t i = 0; i < kWrites; ++i)
    ASSERT_TRUE(file.WriteAsync(writes[i], data.get() + i * kSector, kSector, i * kSector));
  int nThrown = 0;
  // Thirty seconds bound the loop, so a lost routine ends in a failed count and not in a test that
  // hangs.
  const uint64_t nDeadline = MonotonicNanoseconds() + 30ull * 1000000000u;
  while (CountRun(writes) < static_cast<int>(kWrites) && MonotonicNanoseconds() < nDeadline) {
    try {
      AlertableSleep(100);
    } catch (int n) {
      EXPECT_EQ(n, 42);
      ++nThrown;
    }
  }
  EXPECT_EQ(nThrown, static_cast<int>(kWrites));
  for (const STestWrite& w : writes) EXPECT_EQ(w.nRuns, 1);
}

TEST(WinAsyncWrite, AWriteBehindABarrierLandsAndRunsItsRoutineOnTheIssuer) {
  CTempDir dir;
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("barrier.bin")));
  AlignedBytes data = MakeAligned(4 * kSector);
  FillPattern(data.get(), 4 * kSector, 6);
  // The four sectors arrive in three ways: the first by a plain write, the second by an
  // asynchronous one, the last two behind the barrier. Reading all four back shows that none
  // disturbed another.
  ASSERT_TRUE(file.WriteAt(data.get(), kSector, 0));
  std::vector<STestWrite> writes(2);
  ASSERT_TRUE(file.WriteAsync(writes[0], data.get() + kSector, kSector, kSector));
  ASSERT_TRUE(file.WriteAsyncAfterSync(writes[1], data.get() + 2 * kSector, 2 * kSector,
                                       2 * kSector));
  ASSERT_TRUE(WaitForRoutines(writes));
  for (const STestWrite& w : writes) {
    EXPECT_EQ(w.nError, 0u);
    EXPECT_FALSE(w.bBarrierFailed);
    EXPECT_EQ(w.ranOn, std::this_thread::get_id());
  }
  EXPECT_EQ(writes[1].nBytesTransferred, 2 * kSector);
  AlignedBytes back = MakeAligned(4 * kSector);
  ASSERT_TRUE(file.ReadAt(back.get(), 4 * kSector, 0));
  EXPECT_EQ(memcmp(back.get(), data.get(), 4 * kSector), 0);
}

TEST(WinAsyncWrite, AThreadThatWroteBehindABarrierEndsWithoutWaitingForItsHelper) {
  // What a thread leaves behind is torn down while it ends, where the loader lock may be held:
  // nothing there may wait for another thread to end.
  CTempDir dir;
  const std::string sPath = dir.PathOf("ends.bin");
  struct SWriter {
    std::string sPath;
    bool bWritten = false;
    static DWORD WINAPI Run(void* p) {
      SWriter& self = *static_cast<SWriter*>(p);
      CFile file;
      if (!OpenReadWrite(file, self.sPath)) return 1;
      AlignedBytes data = MakeAligned(kSector);
      FillPattern(data.get(), kSector, 8);
      std::vector<STestWrite> writes(1);
      if (!file.WriteAsyncAfterSync(writes[0], data.get(), kSector, 0)) return 1;
      self.bWritten = WaitForRoutines(writes) && writes[0].nError == 0;
      return 0;
    }
  };
  static SWriter s_writer;  // outlives a thread that never ends
  s_writer.sPath = sPath;
  // A raw thread handle can be waited for with a limit. Joining a std::thread has none, and a
  // thread stuck at its end would then hang the whole run.
  HANDLE hThread = CreateThread(nullptr, 0, &SWriter::Run, &s_writer, 0, nullptr);
  ASSERT_NE(hThread, nullptr);
  const DWORD nWait = WaitForSingleObject(hThread, 30000);
  // Closing the handle does not stop the thread, and it comes before the ASSERT so that a failure
  // does not leak it.
  CloseHandle(hThread);
  ASSERT_EQ(nWait, WAIT_OBJECT_0) << "the writing thread did not end";
  // Read only after the wait has shown that the thread ended, so the plain bool needs no lock.
  EXPECT_TRUE(s_writer.bWritten);
}

TEST(WinAsyncWrite, ThreadsThatEndAfterWritingLeaveTheHeapWhole) {
  // What a thread leaves in the backend (its completion queue, its barrier helper) is let go of
  // as it ends, on threads of the system and of the C++ runtime alike. Torn down from storage
  // already freed, it corrupts the heap under every other thread.
  CTempDir dir;
  const std::string sPath = dir.PathOf("threads.bin");
  std::atomic<bool> bStop{false};
  // Allocates and frees without pause, so that a block freed too early is soon in use by someone
  // else and damage to it comes to light. At 100 characters the strings are too long to be kept
  // inside the string object.
  std::thread churn([&bStop] {
    while (!bStop) std::vector<std::string> arrTexts(64, std::string(100, 'x'));
  });
  constexpr int kThreads = 100;
  std::atomic<int> nWritten{0};
  // Counts a thread only when both of its writes succeeded. The two go to different sectors, one
  // plain and one behind a barrier, so that the thread has used both kinds of write when it ends.
  auto write = [&sPath, &nWritten] {
    CFile file;
    if (!OpenReadWrite(file, sPath)) return;
    AlignedBytes data = MakeAligned(kSector);
    FillPattern(data.get(), kSector, 9);
    std::vector<STestWrite> writes(2);
    if (file.WriteAsync(writes[0], data.get(), kSector, 0) &&
        file.WriteAsyncAfterSync(writes[1], data.get(), kSector, kSector) &&
        WaitForRoutines(writes) && writes[0].nError == 0 && writes[1].nError == 0)
      ++nWritten;
  };
  for (int i = 0; i < kThreads; ++i) {
    // Even rounds use a thread of the C++ runtime, odd ones a thread made by the system call, 50
    // of each. They run one after another, beside the churning thread.
    if (i % 2 == 0) {
      std::thread(write).join();
      continue;
    }
    // Only a lambda without captures converts to a function pointer, so the closure travels
    // through the thread's parameter and is called from there.
    HANDLE hThread = CreateThread(
        nullptr, 0, [](void* p) -> DWORD { (*static_cast<decltype(write)*>(p))(); return 0; },
        &write, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(hThread, 30000), WAIT_OBJECT_0);
    CloseHandle(hThread);
  }
  bStop = true;
  churn.join();
  EXPECT_EQ(nWritten, kThreads);
  // Walks the heap and checks its structure, which finds damage that has not yet caused a crash.
  EXPECT_EQ(_heapchk(), _HEAPOK);
}

TEST(WinAsyncWrite, AFailedWriteReportsTheSystemsCodeToItsRoutine) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("readonly.bin");
  {
    CFile file;
    ASSERT_TRUE(OpenReadWrite(file, sPath));
  }
  CFile file;
  ASSERT_TRUE(file.Open(sPath.c_str(), EFileAccess::kRead, EFileDisposition::kOpenExisting));
  AlignedBytes data = MakeAligned(kSector);
  std::vector<STestWrite> writes(1);
  // The refusal may come in either of two ways and both are accepted. If the write is taken, its
  // routine gets the code; if it is turned down at once, the code is the thread's last error and
  // the routine must not run.
  if (file.WriteAsync(writes[0], data.get(), kSector, 0)) {
    ASSERT_TRUE(WaitForRoutines(writes));
    EXPECT_EQ(writes[0].nError, uint32_t{kErrorAccessDenied});
  } else {
    EXPECT_EQ(LastErrorCode(), kErrorAccessDenied);
    EXPECT_EQ(CountRun(writes), 0);
  }
}

TEST(WinAsyncWrite, CloseOnAnotherThreadWaitsForTheBytesAndTheRoutinesRunLater) {
  CTempDir dir;
  const std::string sPath = dir.PathOf("close.bin");
  constexpr size_t kWrites = 16, kBytes = 16 * kSector;
  AlignedBytes data = MakeAligned(kWrites * kBytes);
  FillPattern(data.get(), kWrites * kBytes, 7);
  std::vector<STestWrite> writes(kWrites);
  CFile file;
  ASSERT_TRUE(OpenReadWrite(file, sPath));
  for (size_t i = 0; i < kWrites; ++i)
    ASSERT_TRUE(file.WriteAsync(writes[i], data.get() + i * kBytes, kBytes, i * kBytes));
  bool bClosed = false;
  // Close has to wait for the writes without running their routines: those belong to the thread
  // that issued them, which here only joins.
  std::thread closer([&] { bClosed = file.Close(); });
  closer.join();
  EXPECT_TRUE(bClosed);
  EXPECT_EQ(CountRun(writes), 0);
  uint64_t nSize = 0;
  // All 16 writes of 64 KiB, 1 MiB in all, are in the file before any routine has run. The
  // routines then run although the file is already closed.
  ASSERT_TRUE(QueryFileSize(sPath.c_str(), nSize));
  EXPECT_EQ(nSize, kWrites * kBytes);
  ASSERT_TRUE(WaitForRoutines(writes));
  for (const STestWrite& w : writes) EXPECT_EQ(w.nError, 0u);
}

// ---- Completions, events, threads, hashing ---------------------------------------------------

TEST(WinCompletion, PostedCompletionsRunInTheOwningThreadsWaitOnly) {
  struct SCounted : SCompletion {
    std::thread::id ranOn;
    int nRuns = 0;
  } completion;
  // The queue knows only the SCompletion base. The cast back is valid because this function is set
  // on an SCounted alone.
  completion.pfnRun = [](SCompletion* p) {
    auto* pSelf = static_cast<SCounted*>(p);
    pSelf->ranOn = std::this_thread::get_id();
    ++pSelf->nRuns;
  };
  // Fetched on this thread, which makes it the owner; the poster uses the pointer it was given and
  // does not ask for its own queue.
  std::shared_ptr<CCompletionQueue> pQueue = ThisThreadCompletionQueue();
  std::thread poster([&] { pQueue->Post(&completion); });
  poster.join();
  EXPECT_EQ(completion.nRuns, 0);
  // The wait without limit returns at once, as the completion is already queued, and its result is
  // the number of routines run.
  EXPECT_EQ(AlertableSleep(kInfinite), 1u);
  EXPECT_EQ(completion.nRuns, 1);
  EXPECT_EQ(completion.ranOn, std::this_thread::get_id());
  const uint64_t nStart = MonotonicNanoseconds();
  EXPECT_EQ(AlertableSleep(30), 0u);
  // One millisecond of slack, as the sleep and this clock need not count time in the same steps.
  EXPECT_GE(MonotonicNanoseconds() - nStart, 29ull * 1000000u);
}

TEST(WinCompletion, EventsAndDetachedThreads) {
  CEvent autoEvent(CEvent::EReset::kAuto);
  CEvent manual(CEvent::EReset::kManual, true);
  // Created set, and a manual event stays set through a wait, so the second wait succeeds as well.
  // The automatic one below is used up by a single wait.
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(10));
  ASSERT_TRUE(StartDetachedThread([&autoEvent] { autoEvent.Set(); }));
  EXPECT_TRUE(autoEvent.Wait(kInfinite));
  EXPECT_FALSE(autoEvent.Wait(0));
  EXPECT_GE(ProcessorCount(), 1u);
}

TEST(WinHash, Sha256OfTheStandardMessagesInAnySplit) {
  // At 56 bytes the message leaves no room in its 64-byte block for the padding byte and the
  // 8-byte length, so the hash has to finish with a second block.
  const std::string sMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const uint8_t arrExpected[32] = {0x24, 0x8d, 0x6a, 0x61, 0xd2, 0x06, 0x38, 0xb8, 0xe5, 0xc0, 0x26,
                                   0x93, 0x0c, 0x3e, 0x60, 0x39, 0xa3, 0x3c, 0xe4, 0x59, 0x64, 0xff,
                                   0x21, 0x67, 0xf6, 0xec, 0xed, 0xd4, 0x19, 0xdb, 0x06, 0xc1};
  // The first and last split make one of the two Update calls empty, which must not change the
  // digest.
  for (size_t nSplit : {size_t{0}, size_t{1}, size_t{31}, sMessage.size()}) {
    CSha256 hash;
    hash.Update(sMessage.data(), nSplit);
    hash.Update(sMessage.data() + nSplit, sMessage.size() - nSplit);
    uint8_t arrDigest[32];
    hash.Final(arrDigest);
    EXPECT_EQ(memcmp(arrDigest, arrExpected, 32), 0) << "split at " << nSplit;
  }
  uint8_t arrEmpty[32];
  Sha256("", 0, arrEmpty);
  // Only the first and last byte of the digest of the empty message are compared, enough to show
  // that length 0 yields that digest in the right order.
  EXPECT_EQ(arrEmpty[0], 0xe3);
  EXPECT_EQ(arrEmpty[31], 0x55);
}

// ---- Installation directories ------------------------------------------------------------------

// The explicit entries of a directory's access list: {trustee SID text, mask}.
std::vector<std::pair<std::string, ACCESS_MASK>> ExplicitEntries(const std::string& sPath) {
  // Inherited entries are left out, because they tell of the parent and not of how the folder was
  // created. An empty result can also mean that the list could not be read, and the test's check
  // for exactly one entry fails on that too.
  std::vector<std::pair<std::string, ACCESS_MASK>> arrEntries;
  PACL pAcl = nullptr;
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  const std::wstring sWide = fs::u8path(sPath).wstring();
  if (GetNamedSecurityInfoW(sWide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &pAcl, nullptr, &pDescriptor) != ERROR_SUCCESS)
    return arrEntries;
  // pAcl points into the descriptor, so the descriptor may be freed only after this loop, and the
  // list is not freed on its own. A folder without a list gives a null pointer and no entries.
  for (DWORD i = 0; pAcl != nullptr && i < pAcl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* pAce = nullptr;
    if (!GetAce(pAcl, i, reinterpret_cast<void**>(&pAce))) continue;
    // The type is checked through the header, which all entries share, before the rest is read as
    // an allowing entry.
    if (pAce->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (pAce->Header.AceFlags & INHERITED_ACE) != 0)
      continue;
    SID_IDENTIFIER_AUTHORITY* pAuthority = GetSidIdentifierAuthority(&pAce->SidStart);
    // Takes the lowest of the authority's six bytes, enough for authorities below 256. Authority 1
    // with the single sub-authority 0 gives "S-1-1-0".
    std::string sSid = "S-1-" + std::to_string(pAuthority->Value[5]);
    for (UCHAR n = 0; n < *GetSidSubAuthorityCount(&pAce->SidStart); ++n)
      sSid += "-" + std::to_string(*GetSidSubAuthority(&pAce->SidStart, n));
    arrEntries.emplace_back(sSid, pAce->Mask);
  }
  LocalFree(pDescriptor);
  return arrEntries;
}

TEST(WinDirectories, EveryCreatedDirectoryGivesEveryoneEveryRight) {
  ZYR_SKIP_ON_WINE("a new directory shows Wine's default access list (SYSTEM, the user, Everyone "
                   "reading), whatever list it was created with");
  CTempDir dir;
  const std::string sLeaf = dir.PathOf("Games\\Zyr\\Live");
  ASSERT_TRUE(MakeDirectoryTreeOpenToAll(sLeaf.c_str())) << LastErrorCode();
  EXPECT_TRUE(fs::is_directory(fs::u8path(sLeaf)));
  // Every level the call created is checked and not just the last, since the folders on the way
  // are to be as open as the leaf.
  for (const std::string& sPath : {dir.PathOf("Games"), dir.PathOf("Games\\Zyr"), sLeaf}) {
    const auto arrEntries = ExplicitEntries(sPath);
    std::string sSeen;
    for (const auto& entry : arrEntries)
      sSeen += " " + entry.first + ":" + std::to_string(entry.second);
    ASSERT_EQ(arrEntries.size(), 1u) << sPath << sSeen;
    // S-1-1-0 is the well-known SID of Everyone. The mask on the next line has bits 0 to 20 all
    // set.
    EXPECT_EQ(arrEntries[0].first, "S-1-1-0");
    EXPECT_EQ(arrEntries[0].second, ACCESS_MASK{0x1FFFFF});
  }
}

TEST(WinDirectories, RefusalsNameTheirCause) {
  CTempDir dir;
  const std::string sExisting = dir.PathOf("here");
  ASSERT_TRUE(MakeDirectoryTreeOpenToAll(sExisting.c_str()));
  // Unlike a plain "make sure it exists", the call reports a folder that is already there, so
  // callers have to tell this code from a real failure.
  EXPECT_FALSE(MakeDirectoryTreeOpenToAll(sExisting.c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorAlreadyExists);
  EXPECT_FALSE(MakeDirectoryTreeOpenToAll("relative\\path"));
  EXPECT_EQ(LastErrorCode(), kErrorBadPathname);
  {
    CFile file;
    ASSERT_TRUE(OpenReadWrite(file, dir.PathOf("file"), EFileDisposition::kCreateAlways,
                              kFileBuffered));
  }
  // A file stands where a folder is needed, which counts as a missing path and not as a taken
  // name.
  EXPECT_FALSE(MakeDirectoryTreeOpenToAll(dir.PathOf("file\\below").c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorPathNotFound);
  // The component "new" could be created and only the 300 letters after it are over the limit of
  // 255. The lengths must therefore be checked before the first folder is made.
  const std::string sTooLong = dir.PathOf("new\\" + std::string(300, 'n'));
  EXPECT_FALSE(MakeDirectoryTreeOpenToAll(sTooLong.c_str()));
  EXPECT_EQ(LastErrorCode(), kErrorFilenameExcedRange);
  EXPECT_FALSE(PathExists(dir.PathOf("new").c_str())) << "created before the refusal";
}

}  // namespace
}  // namespace platform
}  // namespace zyr
