// Verify and repair end to end: installations made by the update job from builds nginx serves,
// damaged by hand, checked and repaired by the job runner; what repair fetched is read from the
// server's access log, and the result is checked with zipinfo and the files' own bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CZyrPakFile/CZyrPakFile.h"
#include "coding.h"
#include "e2e/e2e_fixture.h"
#include "e2e/e2e_support.h"
#include "support/quiet_listener.h"
#include "support/scratch_volume.h"

namespace zyr {
namespace e2e {
namespace {

namespace fs = std::filesystem;
using test::CNginxServer;

// Archive files: one larger than a verify read (4 MiB), an empty one, some small ones.
std::vector<SBuildFile> ArchiveFiles() {
  std::vector<SBuildFile> files = {
      {"Data/a.txt", MakeContent(5000, 1, true)},
      {"Data/b.bin", MakeContent(300000, 2)},
      {"Data/big.bin", MakeContent(6u << 20, 3)},
      {"Data/c.bin", MakeContent(70000, 4)},
      {"Data/empty.txt", ""},
  };
  // Sizes step from 200 bytes for f0 through 3197 for f3 to 7193 for f7, and the seeds 10 to 17
  // are used by no other archive file. The damage table names f3 and f7 and flips a byte 100 into
  // f7's stored data, so a change to these sizes has to keep that offset inside the entry.
  for (uint32_t i = 0; i < 8; ++i)
    files.push_back({"Data/s/f" + std::to_string(i), MakeContent(200 + 999 * i, 10 + i, i % 2 == 0)});
  return files;
}

class VerifyEndToEnd : public EndToEndTest {
 protected:
  // Works on a copy of the options, so one base serves verify, deep verify and repair in turn. The
  // job's closing line goes to pLast and its output lines are returned, which lets a test judge
  // the findings and the ending separately.
  std::vector<std::string> Run(const std::string& sMode, const SJobRunOptions& base,
                               std::string* pLast) {
    SJobRunOptions options = base;
    options.sMode = sMode;
    std::vector<std::string> arrLines;
    *pLast = RunJob(options, kRunTimeoutMs, &arrLines);
    return arrLines;
  }

  // Where an entry's stored data starts, from zipinfo's listing of the undamaged archive: the
  // local record's offset and the sector-aligned size of a local record of its name.
  uint64_t DataOffset(const std::string& sPath) {
    // The record takes 62 bytes plus the name, rounded up to a sector: for "Data/b.bin" that is
    // 72, so its data starts 4096 bytes after the record. The local-record case relies on this
    // when it subtracts 4096 to get back to the record's start.
    for (const SListedEntry& e : m_listed)
      if (e.sName == sPath) return e.nLocalHeaderOffset + AlignUp(62 + sPath.size(), 4096);
    ADD_FAILURE() << "not listed: " << sPath;
    return 0;
  }

  // Changes one bit of the byte at an absolute file offset and leaves the file's length alone. An
  // offset past the end makes the read fail, and the stream state then fails the assertion.
  void FlipByte(uint64_t nOffset) {
    std::fstream f(Archive(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(nOffset));
    const char c = static_cast<char>(f.get());
    // A file stream must be repositioned between a read and a write; this seek does that and also
    // steps back over the byte just read.
    f.seekp(static_cast<std::streamoff>(nOffset));
    f.put(static_cast<char>(c ^ 0x10));
    ASSERT_TRUE(f.good());
  }

  // Sets an entry's written-bytes counter in the archive's tail (found through the module's own
  // loader: only the damage is made with it, never the check).
  void SetCounter(const std::string& sPath, uint64_t nCount) {
    // The inner scope ends the loader's object before the archive is opened for writing below;
    // just the computed offset outlives it.
    uint64_t nBlock;
    {
      test::CQuietListener listener;
      CZyrPakFile pak;
      pak.OpenPakFile("Data.p4k", Installation() + "/", listener);
      // Counters sit from the central directory's start offset, one fixed-size block per entry in
      // file-index order. The count is the first eight bytes of the block, little-endian, and the
      // rest of the block is left as it was.
      nBlock = pak.GetCDRStartOffset() +
               p4k::kInstallDuringPlayBlockSize * pak.GetFileIndex(MakeFileName(sPath));
    }
    uint8_t arrCount[8];
    StoreLE64(arrCount, nCount);
    std::fstream f(Archive(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(nBlock));
    f.write(reinterpret_cast<const char*>(arrCount), sizeof arrCount);
    ASSERT_TRUE(f.good());
  }

  std::vector<SBuildFile> m_files;
  std::vector<SListedEntry> m_listed;
};

// One row of the damage table: what to break, and what each verify mode and the repair must then
// report. The expected sets are compared whole, so an extra finding fails a case just as a missing
// one does.
struct SDamageCase {
  const char* pszName;
  uint16_t nMethod;
  std::function<void()> fnDamage;
  std::set<std::string> quick;
  std::set<std::string> deep;  // content problems as "entry content <path>"
  std::set<std::string> fetched;  // paths whose objects repair fetches
  bool bSetAside = false;
};

TEST_F(VerifyEndToEnd, DamagedInstallationsAreNamedExactlyAndRepairFetchesExactlyTheirObjects) {
  m_files = ArchiveFiles();
  std::set<std::string> all;
  for (const SBuildFile& f : m_files) all.insert(f.sPath);
  // The lambdas run long after this table is built, so DataOffset sees the listing taken for the
  // case at hand. Where quick is empty but deep is not, the damage is in stored data, which the
  // quick mode is expected to pass over.
  const SDamageCase cases[] = {
      {"nothing damaged", publish::kMethodDeflate, [] {}, {}, {}, {}},
      {"a flipped byte in an entry's data", publish::kMethodDeflate,
       [&] { FlipByte(DataOffset("Data/b.bin") + 1000); }, {}, {"entry content Data/b.bin"},
       {"Data/b.bin"}},
      {"a flipped byte in the second read of an entry", publish::kMethodDeflate,
       [&] { FlipByte(DataOffset("Data/big.bin") + (5u << 20)); }, {},
       {"entry content Data/big.bin"}, {"Data/big.bin"}},
      {"a flipped byte in a zstd entry", publish::kMethodZstd,
       [&] { FlipByte(DataOffset("Data/a.txt") + 20); }, {}, {"entry content Data/a.txt"},
       {"Data/a.txt"}},
      {"a lowered counter", publish::kMethodDeflate,
       [&] { SetCounter("Data/c.bin", 4096); }, {"entry incomplete Data/c.bin"},
       {"entry incomplete Data/c.bin"}, {"Data/c.bin"}},
      {"a damaged local record", publish::kMethodDeflate,
       [&] { FlipByte(DataOffset("Data/s/f3") - 4096 + 14); }, {"entry local-record Data/s/f3"},
       {"entry local-record Data/s/f3"}, {"Data/s/f3"}},
      {"three damages at once", publish::kMethodZstd,
       [&] {
         // A zstd frame of an empty file still has bytes, so there is something at offset 3 to
         // damage.
         FlipByte(DataOffset("Data/empty.txt") + 3);
         FlipByte(DataOffset("Data/s/f7") + 100);
         SetCounter("Data/b.bin", 0);
       },
       {"entry incomplete Data/b.bin"},
       {"entry content Data/empty.txt", "entry content Data/s/f7", "entry incomplete Data/b.bin"},
       {"Data/empty.txt", "Data/s/f7", "Data/b.bin"}},
      {"a truncated archive", publish::kMethodDeflate,
       [&] { fs::resize_file(Archive(), fs::file_size(Archive()) / 2 / 4096 * 4096); },
       {"archive-unloadable"}, {"archive-unloadable"}, all, true},
  };

  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  std::map<uint16_t, std::string> pristine;
  // Each method is installed by the job once and kept as a copy; the cases start from these copies
  // instead of downloading again.
  for (const uint16_t nMethod : {publish::kMethodDeflate, publish::kMethodZstd}) {
    const std::string sBuild = "m" + std::to_string(nMethod);
    Publish(sBuild, m_files, nMethod);
    // Without this the second build would be applied over the first one's installation.
    ClearInstallation();
    ASSERT_EQ(RunJob(Options(server, sBuild), kRunTimeoutMs), "done");
    pristine[nMethod] = root.PathOf("pristine-" + sBuild);
    fs::copy(Installation(), pristine[nMethod], fs::copy_options::recursive);
  }

  for (const SDamageCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string sBuild = "m" + std::to_string(c.nMethod);
    fs::remove_all(Installation());
    fs::copy(pristine[c.nMethod], Installation(), fs::copy_options::recursive);
    // Has to come before the damage: it proves the copy is whole and records the offsets the
    // damage lambdas need. They are taken anew for each case because the two methods compress to
    // different sizes.
    ASSERT_EQ(CheckInstalledArchive(Archive(), m_files, c.nMethod, &m_listed), "");
    c.fnDamage();
    const SJobRunOptions options = Options(server, sBuild);

    std::string sLast;
    EXPECT_EQ(VerifyFindings(Run("--verify", options, &sLast)), c.quick);
    // Findings are no failure of the job: a verify that names damage still ends done.
    EXPECT_EQ(sLast, "done");
    EXPECT_EQ(WithoutContentProblem(VerifyFindings(Run("--verify-deep", options, &sLast))), c.deep);
    EXPECT_EQ(sLast, "done");

    // The log already holds the requests of the installs and both verifies; counting from here
    // leaves the repair's own.
    const size_t nLogged = server.AccessLog().size();
    const std::vector<std::string> arrRepair = Run("--repair", options, &sLast);
    ASSERT_EQ(sLast, "done");
    EXPECT_EQ(WithoutContentProblem(VerifyFindings(arrRepair)), c.deep) << "repair found what verify did";
    // A multiset, so that an object fetched twice shows up as a difference.
    std::multiset<std::string> fetched;
    for (const auto& [sName, entry] : Fetched(server, nLogged)) {
      fetched.insert(sName);
      EXPECT_EQ(entry.sRange, "") << "fetched whole: its counter went back to 0";
    }
    // The log knows objects by name and the table knows paths, so the paths are translated through
    // each file's content.
    std::multiset<std::string> expected;
    for (const SBuildFile& f : m_files)
      if (c.fetched.count(f.sPath) != 0) expected.insert(ObjectName(f.sContent));
    EXPECT_EQ(fetched, expected);
    // Ten is the length of the prefix with its space; a shorter line simply compares unequal.
    const bool bSetAside = std::find_if(arrRepair.begin(), arrRepair.end(), [](const std::string& s) {
                             return s.compare(0, 10, "set-aside ") == 0;
                           }) != arrRepair.end();
    EXPECT_EQ(bSetAside, c.bSetAside);
    EXPECT_EQ(fs::exists(Archive() + ".damaged"), c.bSetAside);

    EXPECT_EQ(VerifyFindings(Run("--verify-deep", options, &sLast)), std::set<std::string>());
    EXPECT_EQ(sLast, "done");
    // The deep verify above is the job's own judgement; this one reads the archive independently
    // of it.
    EXPECT_EQ(CheckInstalledArchive(Archive(), m_files, c.nMethod), "");
  }
}

constexpr uint16_t kStored = 0;
constexpr uint16_t kUndecodable = 12;  // a method nothing here decodes

// Stored entries are checked like compressed ones (one larger than a verify read); an entry of a
// method nothing here decodes is installed, checked by its size only, and a note, never a finding.
TEST_F(VerifyEndToEnd, StoredEntriesAreCheckedAndAnUndecodableOneIsANoteThatRepairLeavesAlone) {
  m_files = ArchiveFiles();
  m_files.push_back({"Data/stored.bin", MakeContent((5u << 20) + 10, 60), false, kStored});
  m_files.push_back({"Data/stored.txt", MakeContent(3000, 61, true), false, kStored});
  m_files.push_back({"Data/opaque.bin", MakeContent(9000, 62), false, kUndecodable});
  Publish("build", m_files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  const SJobRunOptions options = Options(server, "build");
  ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
  ASSERT_EQ(CheckInstalledArchive(Archive(), m_files, publish::kMethodDeflate, &m_listed), "");
  const std::set<std::string> note = {"note not-checkable Data/opaque.bin"};

  std::string sLast;
  EXPECT_EQ(VerifyFindings(Run("--verify", options, &sLast)), std::set<std::string>());
  EXPECT_EQ(sLast, "done");
  EXPECT_EQ(VerifyFindings(Run("--verify-deep", options, &sLast)), note);
  EXPECT_EQ(sLast, "done");

  // Damage in both: the stored entry's is found and repaired; nothing can find the other's.
  FlipByte(DataOffset("Data/stored.bin") + (4u << 20) + 5);
  FlipByte(DataOffset("Data/opaque.bin") + 100);
  std::set<std::string> found = note;
  found.insert("entry content Data/stored.bin");
  EXPECT_EQ(WithoutContentProblem(VerifyFindings(Run("--verify-deep", options, &sLast))), found);
  for (const std::set<std::string>& fetched :
       {std::set<std::string>{ObjectName(m_files[m_files.size() - 3].sContent)},
        std::set<std::string>()}) {
    const size_t nLogged = server.AccessLog().size();
    Run("--repair", options, &sLast);
    EXPECT_EQ(sLast, "done");
    std::set<std::string> objects;
    for (const auto& [sName, entry] : Fetched(server, nLogged)) objects.insert(sName);
    EXPECT_EQ(objects, fetched) << "a second repair has nothing to fetch";
    EXPECT_EQ(VerifyFindings(Run("--verify-deep", options, &sLast)), note);
  }
}

// A repair whose update places the same bad object again fails naming the item, whichever check
// meets it first: the update's own (a loose file's content is checked before it is recorded) or
// the repair's check of what it repaired.
TEST_F(VerifyEndToEnd, ARepairThatFetchesTheSameBadObjectFailsNamingTheItem) {
  m_files = ArchiveFiles();
  m_files.push_back({"Bin/tool.dll", MakeContent(40000, 70), true});
  struct SCase {
    const char* pszName;
    std::string sPath;
    uint64_t nObjectOffset;  // the byte of the object flipped on the server
  };
  const SCase cases[] = {
      {"an archive entry", "Data/b.bin", 150000},
      {"a loose file", "Bin/tool.dll", 20000},
  };
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    fs::remove_all(Www() + "/build");
    Publish("build", m_files);
    ClearInstallation();
    const SJobRunOptions options = Options(server, "build");
    ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
    const SBuildFile* pFile = nullptr;
    for (const SBuildFile& f : m_files)
      if (f.sPath == c.sPath) pFile = &f;
    ASSERT_NE(pFile, nullptr);
    // Noise is stored as it is in its deflate stream: the bad object still decodes, to other
    // bytes, and so does the damaged item.
    const std::string sObject = Www() + "/build/objects/" + ObjectName(pFile->sContent);
    for (const std::string& sFile :
         {sObject, pFile->bLoose ? Installation() + "/" + c.sPath : Archive()}) {
      std::string sBytes;
      ASSERT_TRUE(test::ReadWholeFile(sFile, &sBytes));
      const size_t nAt = sFile == sObject ? c.nObjectOffset
                                          : sBytes.find(pFile->sContent.substr(c.nObjectOffset, 64));
      ASSERT_LT(nAt, sBytes.size());
      sBytes[nAt] = static_cast<char>(sBytes[nAt] ^ 0x10);
      ASSERT_TRUE(test::WriteWholeFile(sFile, sBytes));
    }
    std::string sLast;
    ASSERT_EQ(WithoutContentProblem(VerifyFindings(Run("--verify-deep", options, &sLast))),
              (std::set<std::string>{(pFile->bLoose ? "loose sha256 " : "entry content ") + c.sPath}));

    SJobRunOptions repair = options;
    repair.sMode = "--repair";
    repair.nRetries = 1;
    CJobRun run;
    std::string sError;
    ASSERT_TRUE(run.Start(repair, &sError)) << sError;
    sLast = run.Finish(kRunTimeoutMs);
    EXPECT_EQ(sLast.compare(0, 7, "failed "), 0) << sLast;
    EXPECT_NE(sLast.find(c.sPath), std::string::npos) << sLast;
    EXPECT_NE(run.ExitCode(), 0);
  }
}

void WriteLooseFile(const std::string& sPath, const std::string& sContent) {
  fs::create_directories(fs::path(sPath).parent_path());
  // The temporary stream closes at the end of this statement, before the time is set. A stream
  // still open could flush later and move the modification time again.
  std::ofstream(sPath, std::ios::binary) << sContent;
  const utimbuf times{kBuildFileTime, kBuildFileTime};
  ASSERT_EQ(utime(sPath.c_str(), &times), 0);
}

// One line of the installed list: object name, space, path, CRLF.
std::string ListLine(const SBuildFile& file) {
  return ObjectName(file.sContent) + " " + file.sPath + "\r\n";
}

// The loose files of a build, installed by hand (the archive by the job from a build without
// them), then one changed and one deleted.
TEST_F(VerifyEndToEnd, DamagedLooseFilesAreNamedAndLeaveTheListAndRepairFetchesExactlyThem) {
  m_files = ArchiveFiles();
  // Copied before the loose files are appended, so the first build has none.
  const std::vector<SBuildFile> archiveOnly = m_files;
  const std::vector<SBuildFile> loose = {{"Bin/a.dll", MakeContent(40000, 50), true},
                                         {"Bin/b.txt", MakeContent(3000, 51, true), true},
                                         {"Bin/c.cfg", MakeContent(100, 52, true), true}};
  m_files.insert(m_files.end(), loose.begin(), loose.end());
  Publish("archive", archiveOnly);
  Publish("full", m_files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  ASSERT_EQ(RunJob(Options(server, "archive"), kRunTimeoutMs), "done");
  std::string sList;
  for (const SBuildFile& f : loose) {
    WriteLooseFile(Installation() + "/" + f.sPath, f.sContent);
    sList += ListLine(f);
  }
  std::ofstream(Installation() + "/.LooseFiles.txt", std::ios::binary) << sList;
  const SJobRunOptions options = Options(server, "full");
  std::string sLast;
  // Shows that the hand-made files and list pass as a proper installation, so later findings come
  // from the damage alone.
  ASSERT_EQ(VerifyFindings(Run("--verify-deep", options, &sLast)), std::set<std::string>());

  std::string sChanged = loose[1].sContent;
  // One bit changes and the length stays; WriteLooseFile also puts the build's time back. Size and
  // time therefore give nothing away, and the quick verify below names just the deleted file while
  // the deep one finds the hash wrong.
  sChanged[7] ^= 1;
  WriteLooseFile(Installation() + "/" + loose[1].sPath, sChanged);
  fs::remove(Installation() + "/" + loose[2].sPath);
  EXPECT_EQ(VerifyFindings(Run("--verify", options, &sLast)),
            (std::set<std::string>{"loose missing Bin/c.cfg"}));
  EXPECT_EQ(VerifyFindings(Run("--verify-deep", options, &sLast)),
            (std::set<std::string>{"loose sha256 Bin/b.txt", "loose missing Bin/c.cfg"}));

  const size_t nLogged = server.AccessLog().size();
  Run("--repair", options, &sLast);
  ASSERT_EQ(sLast, "done");
  std::multiset<std::string> fetched;
  for (const auto& [sName, entry] : Fetched(server, nLogged)) fetched.insert(sName);
  // The untouched Bin/a.dll and the archive's objects must not be requested.
  EXPECT_EQ(fetched, (std::multiset<std::string>{ObjectName(loose[1].sContent),
                                                 ObjectName(loose[2].sContent)}));
  EXPECT_EQ(VerifyFindings(Run("--verify-deep", options, &sLast)), std::set<std::string>());
  EXPECT_EQ(CheckInstalledLooseFiles(Installation(), m_files), "");
  EXPECT_EQ(CheckInstalledArchive(Archive(), m_files, publish::kMethodDeflate), "");
}

// ---- Updates that stopped halfway ---------------------------------------------------------------

// The build a manifest names, as the update record and the verify name it.
std::string BuildOf(const std::string& sManifest) {
  std::string sBytes;
  EXPECT_TRUE(test::ReadWholeFile(sManifest, &sBytes)) << sManifest;
  return ObjectName(sBytes);
}

std::set<std::string> Unfinished(const std::string& sBuild) {
  return {"incomplete-update " + sBuild};
}

const std::string kLooseStageEnd = "installer@update-loose-files-end 0 0 0 0";

class UnfinishedUpdates : public VerifyEndToEnd {
 protected:
  // Both verifies' findings, which must agree.
  std::set<std::string> Verified(const std::string& sInstallation) {
    SJobRunOptions options;
    options.sInstallation = sInstallation;
    std::string sLast;
    const std::set<std::string> quick = VerifyFindings(Run("--verify", options, &sLast));
    EXPECT_EQ(sLast, "done");
    EXPECT_EQ(VerifyFindings(Run("--verify-deep", options, &sLast)), quick) << "deep and quick";
    EXPECT_EQ(sLast, "done");
    return quick;
  }
  std::string Manifest(const std::string& sBuild) const {
    return Www() + "/" + sBuild + "/manifest.json";
  }
};

// The two runs that verify took for clean: the loose files of the next build beside the archive
// of the last (the structure update ran out of disk), and a first install whose loose-file stage
// failed (an empty archive beside some loose files). Each says which build it was bringing, until
// a run towards it completes.
TEST_F(UnfinishedUpdates, AStoppedRunIsAFindingNamingItsBuildUntilARunCompletes) {
  const std::vector<SBuildFile> first = {
      {"Data/a.bin", MakeContent(200000, 1)},
      {"Data/b.txt", MakeContent(30000, 2, true)},
      {"Bin/a.dll", MakeContent(40000, 3), true},
      {"Bin/b.txt", MakeContent(3000, 4, true), true},
  };
  std::vector<SBuildFile> second = first;
  second[2].sContent = MakeContent(41000, 5);
  second.push_back({"Data/large.bin", MakeContent(8u << 20, 6)});
  second.push_back({"Bin/c.cfg", MakeContent(500, 7, true), true});
  Publish("first", first);
  Publish("second", second);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);

  {
    SCOPED_TRACE("a first install that failed in the loose-file stage");
    ClearInstallation();
    const std::string sObject = Www() + "/first/objects/" + ObjectName(first[3].sContent);
    const std::string sAside = root.PathOf("aside");
    fs::rename(sObject, sAside);
    std::vector<std::string> arrLines;
    const std::string sLast = RunJob(Options(server, "first"), kRunTimeoutMs, &arrLines);
    ASSERT_EQ(sLast.compare(0, 7, "failed "), 0) << sLast;
    ASSERT_EQ(arrLines.back(), sLast);
    EXPECT_EQ(std::count(arrLines.begin(), arrLines.end(), kLooseStageEnd), 0);
    EXPECT_EQ(Verified(Installation()), Unfinished(BuildOf(Manifest("first"))));
    fs::rename(sAside, sObject);
    ASSERT_EQ(RunJob(Options(server, "first"), kRunTimeoutMs), "done");
    EXPECT_EQ(Verified(Installation()), std::set<std::string>());
  }
  {
    SCOPED_TRACE("a patch that ran out of disk in the structure update");
    test::CScratchVolume::SOptions volumeOptions;
    volumeOptions.nSizeBytes = 24ull << 20;
    test::CScratchVolume volume(test::CScratchVolume::EKind::kExt4, volumeOptions);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    SJobRunOptions options = Options(server, "first");
    options.sInstallation = volume.PathOf("game");
    ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
    EXPECT_EQ(Verified(options.sInstallation), std::set<std::string>());
    // Room for the loose files, not for the archive's growth.
    uint64_t nFree = 0;
    ASSERT_TRUE(platform::QueryFreeSpace(volume.MountPoint().c_str(), nFree));
    const std::string sFiller = volume.PathOf("filler");
    ASSERT_EQ(test::RunCommand("fallocate -l " + std::to_string(nFree - (2u << 20)) + " '" +
                               sFiller + "'"),
              0);
    options = Options(server, "second");
    options.sInstallation = volume.PathOf("game");
    std::vector<std::string> arrLines;
    ASSERT_EQ(RunJob(options, kRunTimeoutMs, &arrLines), "failed DISK IS FULL");
    EXPECT_EQ(std::count(arrLines.begin(), arrLines.end(), kLooseStageEnd), 1);
    ASSERT_EQ(CheckInstalledLooseFiles(options.sInstallation, second), "") << "the new loose files";
    EXPECT_EQ(Verified(options.sInstallation), Unfinished(BuildOf(Manifest("second"))));
    ASSERT_EQ(unlink(sFiller.c_str()), 0);
    ASSERT_EQ(RunJob(options, kRunTimeoutMs), "done");
    EXPECT_EQ(Verified(options.sInstallation), std::set<std::string>());
  }
}

// A cancel leaves the run incomplete; a run towards another build then names that one; a repair
// finds it and, completing its update, ends it.
TEST_F(UnfinishedUpdates, CancelledAndFailedRunsStayFindingsUntilARepairCompletes) {
  std::vector<SBuildFile> first, second;
  for (uint32_t i = 0; i < 4; ++i)
    first.push_back({"Data/f" + std::to_string(i), MakeContent(1u << 20, 20 + i)});
  second = first;
  second[0].sContent = MakeContent(1u << 20, 30);
  Publish("first", first);
  Publish("second", second);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);

  SJobRunOptions options = Options(server, "first");
  options.nBandwidth = 1u << 20;
  {
    CJobRun run;
    std::string sError, sLine;
    ASSERT_TRUE(run.Start(options, &sError)) << sError;
    ASSERT_TRUE(run.WaitFor("installer@update-files-inside-p4k-start", &sLine, kRunTimeoutMs));
    ASSERT_TRUE(run.Send("cancel"));
    ASSERT_EQ(run.Finish(kRunTimeoutMs), "canceled");
  }
  SJobRunOptions verify;
  verify.sInstallation = Installation();
  std::string sLast;
  std::set<std::string> found = VerifyFindings(Run("--verify", verify, &sLast));
  EXPECT_EQ(found.count("incomplete-update " + BuildOf(Manifest("first"))), 1u)
      << "besides the entries not yet written";

  // Towards the second build, whose objects are not there.
  SJobRunOptions towardsSecond = Options(server, "second");
  towardsSecond.sStoreUrl = server.Url() + "/nowhere";
  towardsSecond.nRetries = 0;
  ASSERT_EQ(RunJob(towardsSecond, kRunTimeoutMs).compare(0, 7, "failed "), 0);
  found = VerifyFindings(Run("--verify", verify, &sLast));
  EXPECT_EQ(found.count("incomplete-update " + BuildOf(Manifest("second"))), 1u);
  EXPECT_EQ(found.count("incomplete-update " + BuildOf(Manifest("first"))), 0u);

  const std::vector<std::string> arrRepair = Run("--repair", Options(server, "second"), &sLast);
  ASSERT_EQ(sLast, "done");
  EXPECT_EQ(VerifyFindings(arrRepair).count("incomplete-update " + BuildOf(Manifest("second"))), 1u)
      << "the repair's verify found it";
  EXPECT_EQ(Verified(Installation()), std::set<std::string>());
  EXPECT_EQ(CheckInstalledArchive(Archive(), second, publish::kMethodDeflate), "");
}

struct SFileStamp {
  ino_t nInode = 0;
  int64_t nModifiedNs = 0;
  std::string sBytes;
  bool operator==(const SFileStamp& o) const {
    return nInode == o.nInode && nModifiedNs == o.nModifiedNs && sBytes == o.sBytes;
  }
};

// Which file stands at the path (a rename puts another there), when it was last written, and what
// it holds; all zero and empty when there is none.
SFileStamp Stamp(const std::string& sPath) {
  SFileStamp stamp;
  struct stat st;
  if (stat(sPath.c_str(), &st) != 0) return stamp;
  stamp.nInode = st.st_ino;
  stamp.nModifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &stamp.sBytes));
  return stamp;
}

// A run with nothing to do writes no record, whether one is there or not; a record that cannot be
// read is a finding of no known build, which the next update, with nothing to do, mends.
TEST_F(UnfinishedUpdates, ANoOpRunWritesNoRecordAndAnUnreadableOneIsAFindingUntilTheNextRun) {
  const std::vector<SBuildFile> files = {{"Data/a.bin", MakeContent(100000, 40)},
                                         {"Bin/a.dll", MakeContent(2000, 41), true}};
  Publish("build", files);
  CNginxServer server(Www());
  ZYR_REQUIRE_SERVER(server);
  const std::string sRecord = Installation() + "/.UpdateState";
  ASSERT_EQ(RunJob(Options(server, "build"), kRunTimeoutMs), "done");
  const SFileStamp written = Stamp(sRecord);
  EXPECT_EQ(written.sBytes, "build " + BuildOf(Manifest("build")) + "\r\nstate complete\r\n");
  ASSERT_EQ(RunJob(Options(server, "build"), kRunTimeoutMs), "done");
  EXPECT_EQ(Stamp(sRecord), written) << "neither rewritten nor replaced";
  EXPECT_FALSE(fs::exists(sRecord + ".new"));

  ASSERT_TRUE(fs::remove(sRecord));
  ASSERT_EQ(RunJob(Options(server, "build"), kRunTimeoutMs), "done");
  EXPECT_FALSE(fs::exists(sRecord)) << "an installation without a record gets none for nothing";
  EXPECT_EQ(Verified(Installation()), std::set<std::string>());

  ASSERT_TRUE(test::WriteWholeFile(sRecord, "build 12\r\n"));
  EXPECT_EQ(Verified(Installation()), Unfinished("-"));
  ASSERT_EQ(RunJob(Options(server, "build"), kRunTimeoutMs), "done");
  EXPECT_EQ(Stamp(sRecord).sBytes, written.sBytes);
  EXPECT_EQ(Verified(Installation()), std::set<std::string>());
}

}  // namespace
}  // namespace e2e
}  // namespace zyr
