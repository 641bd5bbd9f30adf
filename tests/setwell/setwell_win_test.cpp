// setwell on Windows, run elevated as an administrator runs it. Wine takes access lists and owners
// without keeping them and makes no reparse points, so those checks skip there with the reason.

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "setwell/access.h"
#include "setwell/setwell.h"

namespace zyr {
namespace test {
namespace {

namespace fs = std::filesystem;
using namespace zyr::setwell;

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the name tells
// the two apart. ntdll is loaded in every process, so the module lookup needs no load of its own.
bool IsWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

const char kWineKeepsNoAccessLists[] =
    "Wine accepts an access list or owner and reports success, but GetSecurityInfo returns a "
    "list made from the Unix mode bits, so the rights set cannot be read back";

// Paths stay UTF-8 strings throughout the tests and become UTF-16 here, right before a system
// call. u8path keeps the ANSI code page out of the conversion, which the tests with Chinese and
// Cyrillic names depend on.
std::wstring Wide(const std::string& s) { return fs::u8path(s).wstring(); }

// Declared ahead because the destructor of CScratch calls it.
void Remove(const std::wstring& sPath);

// A directory of its own under the temporary directory, removed with its content.
class CScratch {
 public:
  // The process id separates test processes that run at once, the counter separates directories
  // within one process: process 4120 makes zyr-setwell-4120-0, then zyr-setwell-4120-1.
  CScratch() {
    wchar_t szTemp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, szTemp);
    m_path = fs::path(szTemp) / ("zyr-setwell-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(s_nCount++));
    fs::create_directories(m_path);
  }
  ~CScratch() { Remove(L"\\\\?\\" + m_path.wstring()); }  // deeper than MAX_PATH, too
  CScratch(const CScratch&) = delete;
  CScratch& operator=(const CScratch&) = delete;

  // Only builds the name and creates nothing, so a test can also ask for paths that must not
  // exist.
  std::string PathOf(const std::string& sRelative) const {
    return (m_path / fs::u8path(sRelative)).u8string();
  }

 private:
  static int s_nCount;
  fs::path m_path;
};

int CScratch::s_nCount = 0;

// Removes sPath and what is below it; a junction goes without what it points to.
void Remove(const std::wstring& sPath) {
  // The attributes are those of the path itself, so a junction shows both the directory and the
  // reparse-point bit. A path that is not there ends the work here.
  const DWORD nAttributes = GetFileAttributesW(sPath.c_str());
  if (nAttributes == INVALID_FILE_ATTRIBUTES) return;
  if ((nAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DeleteFileW(sPath.c_str());
    return;
  }
  WIN32_FIND_DATAW data;
  // A reparse point is not listed: the handle stays invalid, the loop is skipped and
  // RemoveDirectoryW takes away the link alone. Listing it would delete the files of its target.
  const HANDLE hFind = (nAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                           ? INVALID_HANDLE_VALUE
                           : FindFirstFileW((sPath + L"\\*").c_str(), &data);
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      // A listing also names the directory itself and its parent, which must not be taken for
      // children.
      if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
        Remove(sPath + L"\\" + data.cFileName);
    } while (FindNextFileW(hFind, &data));
    // Closed before the directory is removed, since an open search handle would hold up the
    // removal.
    FindClose(hFind);
  }
  RemoveDirectoryW(sPath.c_str());
}

// Makes an empty file; no bytes are written. CREATE_NEW turns a file that already exists into a
// failure. The ASSERT leaves only this helper, so a test that must not go on after it has to ask
// HasFailure itself.
void WriteFile(const std::string& sPath) {
  const HANDLE hFile = CreateFileW(Wide(sPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE) << sPath << ": " << GetLastError();
  CloseHandle(hFile);
}

// True for files, directories and junctions alike; whatever keeps the attributes from being read
// counts as absent.
bool Exists(const std::string& sPath) {
  return GetFileAttributesW(Wide(sPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// sPath's owner and access list as text, read from the object itself, not through a link.
std::string Security(const std::string& sPath) {
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and
  // FILE_FLAG_OPEN_REPARSE_POINT stops at a junction instead of opening its target. READ_CONTROL
  // is enough to read the owner and the list.
  const HANDLE hFile =
      CreateFileW(Wide(sPath).c_str(), READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return "unopened";
  const DWORD nError = GetSecurityInfo(hFile, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &pDescriptor);
  // The descriptor is a separate allocation, so it outlives the handle and is freed with LocalFree
  // at the end.
  CloseHandle(hFile);
  if (nError != ERROR_SUCCESS) return "unread";
  LPWSTR pszText = nullptr;
  std::string sText = "unconverted";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          pDescriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &pszText, nullptr)) {
    sText = fs::path(pszText).u8string();
    LocalFree(pszText);
  }
  LocalFree(pDescriptor);
  return sText;
}

// The entries setwell sets: SIDs as text, masks with generic rights mapped as the system stores
// them, and the entry flags.
struct SEntry {
  std::string sSid;
  ACCESS_MASK nMask;
  BYTE nType;
  // Inheritance flags from the entry's header; 0 means the entry holds for this object and is not
  // passed to children.
  BYTE nFlags;
  // Lets whole vectors be compared, which makes the order of the entries count as well as their
  // content.
  bool operator==(const SEntry& other) const {
    return sSid == other.sSid && nMask == other.nMask && nType == other.nType &&
           nFlags == other.nFlags;
  }
};

// GoogleTest prints entries through this when a comparison fails. The casts to int are needed
// because a BYTE would be printed as a character, and std::dec undoes the std::hex used for the
// mask.
std::ostream& operator<<(std::ostream& stream, const SEntry& entry) {
  return stream << entry.sSid << " mask " << std::hex << entry.nMask << " type " << std::dec
                << int(entry.nType) << " flags " << int(entry.nFlags);
}

// Replaces generic bits by the file rights they stand for: GENERIC_ALL becomes FILE_ALL_ACCESS,
// 0x1F01FF. A mask without generic bits comes back unchanged, so the function can be applied to
// expected masks and to masks already read from a file.
ACCESS_MASK FileRights(ACCESS_MASK nMask) {
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  MapGenericMask(&nMask, &mapping);
  return nMask;
}

// What setwell gives every path: Users with 0xD01F0000, Administrators with GENERIC_ALL, neither
// handed down.
const std::vector<SEntry>& Installed() {
  // Users come first and Administrators second, and a list in the other order does not compare
  // equal. 0xD01F0000 contains the GENERIC_ALL bit, 0x10000000, so after the mapping both entries
  // expect 0x1F01FF.
  static const std::vector<SEntry> s_arrEntries = {
      {"S-1-5-32-545", FileRights(0xD01F0000), ACCESS_ALLOWED_ACE_TYPE, 0},
      {"S-1-5-32-544", FileRights(GENERIC_ALL), ACCESS_ALLOWED_ACE_TYPE, 0}};
  return s_arrEntries;
}

// The explicit entries of sPath's access list (the inherited ones are the parent's), and whether
// the list is protected from inheritance.
struct SRights {
  std::vector<SEntry> arrExplicit;
  // Only counted, since what these entries say depends on the directory above.
  size_t nInherited = 0;
  bool bProtected = false;
  // The owner's SID as text, left empty when it could not be read.
  std::string sOwner;
};

// A failed read is recorded as a test failure and gives an SRights with nothing in it, so callers
// need no check of their own.
SRights Rights(const std::string& sPath) {
  SRights rights;
  PSECURITY_DESCRIPTOR pDescriptor = nullptr;
  PACL pDacl = nullptr;
  PSID pOwner = nullptr;
  // pOwner and pDacl point into the block that pDescriptor receives. Everything wanted from them
  // is therefore copied into strings and entries before the LocalFree at the end.
  const DWORD nError = GetNamedSecurityInfoW(
      Wide(sPath).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &pOwner, nullptr, &pDacl, nullptr, &pDescriptor);
  EXPECT_EQ(nError, static_cast<DWORD>(ERROR_SUCCESS)) << sPath;
  if (nError != ERROR_SUCCESS) return rights;
  SECURITY_DESCRIPTOR_CONTROL nControl = 0;
  DWORD nRevision = 0;
  GetSecurityDescriptorControl(pDescriptor, &nControl, &nRevision);
  rights.bProtected = (nControl & SE_DACL_PROTECTED) != 0;
  LPWSTR pszSid = nullptr;
  if (pOwner != nullptr && ConvertSidToStringSidW(pOwner, &pszSid)) {
    rights.sOwner = fs::path(pszSid).u8string();
    LocalFree(pszSid);
  }
  // An object without an access list has a null pDacl and yields no entries.
  for (DWORD i = 0; pDacl != nullptr && i < pDacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* pAce = nullptr;
    if (!GetAce(pDacl, i, reinterpret_cast<void**>(&pAce))) continue;
    // Inherited entries stay out of arrExplicit, or the comparison with Installed() would depend
    // on where the temporary directory lies.
    if ((pAce->Header.AceFlags & INHERITED_ACE) != 0) {
      ++rights.nInherited;
      continue;
    }
    // The mask goes through the same mapping as the expected one, so an entry compares equal
    // whether it was stored with generic or with file rights.
    SEntry entry = {"", FileRights(pAce->Mask), pAce->Header.AceType, pAce->Header.AceFlags};
    // SidStart is the first part of a SID of variable length that lies inside the entry, so its
    // address serves as the SID pointer.
    if (ConvertSidToStringSidW(&pAce->SidStart, &pszSid)) {
      entry.sSid = fs::path(pszSid).u8string();
      LocalFree(pszSid);
    }
    rights.arrExplicit.push_back(entry);
  }
  LocalFree(pDescriptor);
  return rights;
}

// Demands the two explicit entries and no others, in order. These are EXPECTs, so a caller that
// checks a whole tree goes on to the next path after a mismatch.
void ExpectInstalled(const std::string& sPath) {
  const SRights rights = Rights(sPath);
  EXPECT_EQ(rights.arrExplicit, Installed()) << sPath;
  EXPECT_FALSE(rights.bProtected) << sPath << ": the parent's inheritable entries must still apply";
}

// A junction at sLink to sTarget, made as the system's own tools make one.
bool MakeJunction(const std::string& sLink, const std::string& sTarget, DWORD& nError) {
  // A junction is reparse data set on an empty directory, so the directory comes first. When a
  // later step fails it stays behind as a plain directory, for the scratch directory to remove.
  // nError then holds the error of the step that failed.
  nError = ERROR_SUCCESS;
  if (!CreateDirectoryW(Wide(sLink).c_str(), nullptr)) {
    nError = GetLastError();
    return false;
  }
  const HANDLE hLink = CreateFileW(Wide(sLink).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
  if (hLink == INVALID_HANDLE_VALUE) {
    nError = GetLastError();
    return false;
  }
  const std::wstring sSubstitute = L"\\??\\" + Wide(sTarget);
  const std::wstring sPrint = Wide(sTarget);
  // The mount-point form of the reparse data: tag, sizes, then both names with their NULs.
  const WORD nSubstituteBytes = static_cast<WORD>(sSubstitute.size() * sizeof(wchar_t));
  const WORD nPrintBytes = static_cast<WORD>(sPrint.size() * sizeof(wchar_t));
  // Offset and length of the substitute name, then of the print name, in bytes. Offsets count from
  // the start of the names, and lengths leave out the NULs. For the target C:\t the substitute
  // name has 8 characters and the print name 4, which gives {0, 16, 18, 8}.
  const WORD arrHeader[4] = {0, nSubstituteBytes, static_cast<WORD>(nSubstituteBytes + 2),
                             nPrintBytes};
  // Counts what follows the first eight bytes: for C:\t that is 8 + 16 + 2 + 8 + 2 = 36, in a
  // buffer of 44.
  const WORD nDataBytes =
      static_cast<WORD>(sizeof arrHeader + nSubstituteBytes + 2 + nPrintBytes + 2);
  // Filled with zeros, so the reserved word after the size and the NUL behind each name are
  // already in place when the parts are copied in.
  std::vector<BYTE> arrBuffer(8 + nDataBytes, 0);
  const DWORD nTag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(&arrBuffer[0], &nTag, 4);
  memcpy(&arrBuffer[4], &nDataBytes, 2);
  memcpy(&arrBuffer[8], arrHeader, sizeof arrHeader);
  memcpy(&arrBuffer[8 + sizeof arrHeader], sSubstitute.data(), nSubstituteBytes);
  memcpy(&arrBuffer[8 + sizeof arrHeader + nSubstituteBytes + 2], sPrint.data(), nPrintBytes);
  DWORD nReturned = 0;
  const BOOL bMade =
      DeviceIoControl(hLink, FSCTL_SET_REPARSE_POINT, arrBuffer.data(),
                      static_cast<DWORD>(arrBuffer.size()), nullptr, 0, &nReturned, nullptr);
  // Read before CloseHandle, which may replace the last error.
  if (!bMade) nError = GetLastError();
  CloseHandle(hLink);
  return bMade != FALSE;
}

// Looks only at exit codes and at which paths exist, so it runs on Wine too. All cases share one
// scratch directory, so each uses names of its own besides the directory and the file made up
// front.
TEST(SetwellWin, ExitCodesOfTheCommands) {
  CScratch scratch;
  const std::string sExisting = scratch.PathOf("existing");
  const std::string sFile = scratch.PathOf("file.txt");
  ASSERT_TRUE(CreateDirectoryW(Wide(sExisting).c_str(), nullptr));
  WriteFile(sFile);

  struct SCase {
    const char* pszName;
    std::vector<std::string> arrCreate;  // empty: fix sFix
    std::string sFix;
    int nCode;
    // Names relative to the scratch directory, while arrCreate and sFix hold full paths.
    std::vector<std::string> arrMade;
    std::vector<std::string> arrNotMade;
  };
  // Paths are handled in order and the first failure ends the call. What was made before it stays:
  // "made" is still there although the call returns 27.
  const SCase cases[] = {
      {"two made in order", {scratch.PathOf("one"), scratch.PathOf("two")}, "", 0,
       {"one", "two"}, {}},
      {"a missing parent", {scratch.PathOf("no/such")}, "", 26, {}, {"no"}},
      {"an existing one, and the next is not made",
       {sExisting, scratch.PathOf("after-existing")}, "", 27, {}, {"after-existing"}},
      {"made, then one that exists", {scratch.PathOf("made"), sExisting}, "", 27, {"made"}, {}},
      {"a name beyond the ANSI code page", {scratch.PathOf(u8"\u00e9t\u00e9-\u4e2d")}, "", 0,
       {u8"\u00e9t\u00e9-\u4e2d"}, {}},
      {"fix on a file: fixed, then not listed", {}, sFile, 31, {}, {}},
      {"fix on a missing path", {}, scratch.PathOf("missing"), 28, {}, {}},
  };
  for (const SCase& c : cases) {
    const int nCode = c.arrCreate.empty() ? FixTreePermissions(c.sFix)
                                          : CreateInstallationDirectories(c.arrCreate);
    EXPECT_EQ(nCode, c.nCode) << c.pszName;
    for (const std::string& sName : c.arrMade)
      EXPECT_TRUE(Exists(scratch.PathOf(sName))) << c.pszName << ": " << sName;
    for (const std::string& sName : c.arrNotMade)
      EXPECT_FALSE(Exists(scratch.PathOf(sName))) << c.pszName << ": " << sName;
  }
}

// The refused directory matters as much as the new ones: a call that ends with 27 must not have
// touched the owner or list of what was there before.
TEST(SetwellWin, CreatedDirectoriesGetExactlyTheTwoEntriesAndAnExistingOneKeepsItsRights) {
  if (IsWine()) GTEST_SKIP() << kWineKeepsNoAccessLists;
  CScratch scratch;
  const std::string sExisting = scratch.PathOf("existing");
  ASSERT_TRUE(CreateDirectoryW(Wide(sExisting).c_str(), nullptr));
  const std::string sExistingBefore = Security(sExisting);

  EXPECT_EQ(CreateInstallationDirectories({scratch.PathOf("first"), scratch.PathOf("second")}), 0);
  ExpectInstalled(scratch.PathOf("first"));
  ExpectInstalled(scratch.PathOf("second"));
  // The temporary directory hands entries down; setting the list through the handle keeps them.
  EXPECT_NE(Rights(scratch.PathOf("first")).nInherited, 0u);
  EXPECT_EQ(CreateInstallationDirectories({sExisting}), 27);
  EXPECT_EQ(Security(sExisting), sExistingBefore);
}

// An installation tree with a file at its top and one in a directory deeper than MAX_PATH.
struct STree {
  std::string sRoot;
  std::string sDeep;  // the deepest directory, without the "\\?\" its length needs
};

// Failures are recorded with EXPECT and the tree is returned all the same, so callers check
// HasFailure before they use it.
STree MakeTree(const CScratch& scratch) {
  STree tree;
  tree.sRoot = scratch.PathOf("zyr");
  // MAX_PATH is 260, so the path grows to at least 300 characters. Each round adds 14, so it ends
  // between 300 and 313, while every single name stays short enough for the file system.
  tree.sDeep = tree.sRoot + "\\Bin";
  while (tree.sDeep.size() < MAX_PATH + 40) tree.sDeep += "\\nested-folder";
  // Makes the directories from the top down, as CreateDirectoryW needs the parent to exist. The
  // first round cuts at the end of sRoot, later ones at the next backslash. The last name has none
  // after it, so the deepest directory is made separately below.
  for (size_t nEnd = tree.sRoot.size(); nEnd != std::string::npos;
       nEnd = tree.sDeep.find('\\', nEnd + 1))
    EXPECT_TRUE(CreateDirectoryW(Wide("\\\\?\\" + tree.sDeep.substr(0, nEnd)).c_str(), nullptr))
        << GetLastError();
  EXPECT_TRUE(CreateDirectoryW(Wide("\\\\?\\" + tree.sDeep).c_str(), nullptr)) << GetLastError();
  WriteFile(tree.sRoot + "\\Data.p4k");
  WriteFile("\\\\?\\" + tree.sDeep + "\\zyr.bin");
  return tree;
}

// Judges by the exit code alone and so needs no readable access lists; the next test checks the
// rights themselves.
TEST(SetwellWin, FixWalksATreeDeeperThanMaxPath) {
  CScratch scratch;
  const STree tree = MakeTree(scratch);
  ASSERT_FALSE(testing::Test::HasFailure());
  // Every path is opened, listed and set; a child named wrongly ends the walk with 28 or 31.
  EXPECT_EQ(FixTreePermissions(tree.sRoot), 0);
}

TEST(SetwellWin, FixGivesEveryPathOfATreeExactlyTheTwoEntries) {
  if (IsWine()) GTEST_SKIP() << kWineKeepsNoAccessLists;
  CScratch scratch;
  const STree tree = MakeTree(scratch);
  ASSERT_FALSE(testing::Test::HasFailure());
  ASSERT_EQ(FixTreePermissions(tree.sRoot), 0);
  ExpectInstalled(tree.sRoot);
  ExpectInstalled(tree.sRoot + "\\Data.p4k");
  ExpectInstalled("\\\\?\\" + tree.sDeep + "\\zyr.bin");
  // Climbs from the deepest directory by cutting the last name each round. It stops when only
  // sRoot is left, which was checked above.
  for (std::string sPath = tree.sDeep; sPath.size() > tree.sRoot.size();
       sPath.resize(sPath.rfind('\\')))
    ExpectInstalled("\\\\?\\" + sPath);
}

// Covers a junction met during the walk and one given as the path itself. The first is passed over
// and the call still succeeds; the second is refused with 28.
TEST(SetwellWin, AJunctionIsNeitherEnteredNorGivenRightsThroughItsTarget) {
  CScratch scratch;
  const std::string sTree = scratch.PathOf("tree");
  const std::string sOutside = scratch.PathOf("outside");
  ASSERT_TRUE(CreateDirectoryW(Wide(sTree).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(Wide(sOutside).c_str(), nullptr));
  WriteFile(sOutside + "\\secret");
  const std::string sLink = sTree + "\\to-outside";
  DWORD nError = ERROR_SUCCESS;
  // Only Wine may skip here. On Windows a failed attempt falls through to the ASSERT, which
  // reports nError.
  if (!MakeJunction(sLink, sOutside, nError) && IsWine())
    GTEST_SKIP() << "Wine makes no reparse points: FSCTL_SET_REPARSE_POINT fails with " << nError
                 << ", and CreateSymbolicLinkW reports success without making a link";
  ASSERT_EQ(nError, static_cast<DWORD>(ERROR_SUCCESS));
  // Taken before any call to setwell. Security opens the junction itself, so the third text
  // describes the link and not the directory it leads to.
  const std::string sOutsideBefore = Security(sOutside);
  const std::string sSecretBefore = Security(sOutside + "\\secret");
  const std::string sLinkBefore = Security(sLink);

  EXPECT_EQ(FixTreePermissions(sTree), 0);
  ExpectInstalled(sTree);
  EXPECT_EQ(Security(sLink), sLinkBefore) << "the junction itself is left alone";
  // Nor when the junction is the named path, even spelled with a trailing separator.
  for (const std::string& sNamed : {sLink, sLink + "\\", sLink + "/"}) {
    EXPECT_EQ(FixTreePermissions(sNamed), 28) << sNamed;
    EXPECT_EQ(FixPathPermissions(sNamed), 28) << sNamed;
  }
  EXPECT_EQ(Security(sOutside), sOutsideBefore);
  EXPECT_EQ(Security(sOutside + "\\secret"), sSecretBefore);
}

// Runs the program with sArguments after its own path, as the system would start it; its exit
// code, or -1 when it did not run.
int RunSetwell(const std::wstring& sArguments) {
  // The program path is quoted because it may contain spaces. The arguments are passed on as they
  // are, so each test decides on its own quoting.
  std::wstring sCommandLine = L"\"" + Wide(ZYR_SETWELL_PATH) + L"\" " + sArguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. With no application name given, the program is taken from the quoted first token.
  if (!CreateProcessW(nullptr, &sCommandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return -1;
  // Without the wait, GetExitCodeProcess would report STILL_ACTIVE, 259, for a program that is
  // still running.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD nCode = 0;
  GetExitCodeProcess(process.hProcess, &nCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(nCode);
}

TEST(SetwellWin, TheProgramTakesItsCommandLineAsTheSystemSplitsIt) {
  CScratch scratch;
  // A space inside quotes, and letters no ANSI code page holds together.
  const std::string sFirst = scratch.PathOf(u8"Zyr Games \u00e9\u4e2d");
  const std::string sSecond = scratch.PathOf(u8"\u0434\u0430\u043d\u043d\u044b\u0435");
  // Gives one path as a token after the option and the other joined to it with an equals sign;
  // both directories must appear.
  const std::wstring sCreate = L"--create-installation-directory \"" + Wide(sFirst) +
                               L"\" --create=\"" + Wide(sSecond) + L"\"";
  ASSERT_EQ(RunSetwell(sCreate), 0);
  EXPECT_TRUE(Exists(sFirst));
  EXPECT_TRUE(Exists(sSecond));
  // The same command line now meets directories that exist, so 27 also shows that the exit code
  // passes through the process unchanged.
  EXPECT_EQ(RunSetwell(sCreate), 27);
  EXPECT_EQ(RunSetwell(L"stray tokens"), 10);
  EXPECT_EQ(RunSetwell(L"--bogus \"" + Wide(scratch.PathOf("refused")) + L"\""), 11);
}

// Whether the process token has SeTakeOwnershipPrivilege switched on.
bool TakeOwnershipEnabled() {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return false;
  LUID luid;
  LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege", &luid);
  // A set of one privilege. PrivilegeCheck asks whether it is enabled in the token, and one that
  // is merely held but switched off gives FALSE.
  PRIVILEGE_SET set = {1, PRIVILEGE_SET_ALL_NECESSARY, {{luid, 0}}};
  BOOL bEnabled = FALSE;
  PrivilegeCheck(hToken, &set, &bEnabled);
  CloseHandle(hToken);
  return bEnabled != FALSE;
}

// Open comes before Switch. Turning the right on is an ASSERT because a token without the
// privilege leaves nothing to observe in the rest.
TEST(SetwellWin, TheTakeOwnershipRightIsOnOnlyWhileSwitchedOn) {
  CTakeOwnershipRight right;
  ASSERT_TRUE(right.Open());
  ASSERT_EQ(right.Switch(true), EPrivilegeResult::kDone) << "run the tests elevated";
  EXPECT_TRUE(TakeOwnershipEnabled());
  EXPECT_EQ(right.Switch(false), EPrivilegeResult::kDone);
  EXPECT_FALSE(TakeOwnershipEnabled());
}

// Switches a privilege of the process on or off, for the test's own setup.
bool SwitchPrivilege(const wchar_t* pszName, bool bOn) {
  HANDLE hToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &hToken)) return false;
  TOKEN_PRIVILEGES privileges = {1, {{{0, 0}, bOn ? DWORD(SE_PRIVILEGE_ENABLED) : 0}}};
  // The order counts: the lookup fills in the LUID that the adjustment uses. AdjustTokenPrivileges
  // returns success even when the token lacks the privilege, and only the last error, read right
  // after it, tells that nothing was assigned.
  const bool bDone = LookupPrivilegeValueW(nullptr, pszName, &privileges.Privileges[0].Luid) &&
                     AdjustTokenPrivileges(hToken, FALSE, &privileges, 0, nullptr, nullptr) &&
                     GetLastError() == ERROR_SUCCESS;
  CloseHandle(hToken);
  return bDone;
}

TEST(SetwellWin, AFileAdministratorsMayNotChangeIsTakenOverAndThenFixed) {
  if (IsWine())
    GTEST_SKIP() << "Wine does not check access lists on files, so it refuses no change of rights";
  CScratch scratch;
  const std::string sFile = scratch.PathOf("theirs");
  WriteFile(sFile);
  // Owned by SYSTEM with an empty list: nobody may change its rights but its owner.
  PSID pSystem = nullptr;
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0,
                                       0, 0, &pSystem));
  ACL emptyAcl;
  InitializeAcl(&emptyAcl, sizeof emptyAcl, ACL_REVISION);
  // Giving a file to an owner other than the caller or its groups needs this privilege.
  ASSERT_TRUE(SwitchPrivilege(L"SeRestorePrivilege", true));
  // The protected flag keeps the scratch directory's inheritable entries out; without it the file
  // would not end up with an empty list.
  const DWORD nError = SetNamedSecurityInfoW(
      &Wide(sFile)[0], SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      pSystem, nullptr, &emptyAcl, nullptr);
  // Switched off before the call under test, which therefore runs without the help of this
  // privilege.
  SwitchPrivilege(L"SeRestorePrivilege", false);
  FreeSid(pSystem);
  ASSERT_EQ(nError, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(Rights(sFile).sOwner, "S-1-5-18");

  EXPECT_EQ(FixPathPermissions(sFile), 0);
  const SRights rights = Rights(sFile);
  // Ownership goes to the Administrators group, not to the user who runs the test, and is not
  // handed back after the rights are set.
  EXPECT_EQ(rights.sOwner, "S-1-5-32-544");
  EXPECT_EQ(rights.arrExplicit, Installed());
  EXPECT_FALSE(TakeOwnershipEnabled()) << "the right is switched off again";
}

}  // namespace
}  // namespace test
}  // namespace zyr
