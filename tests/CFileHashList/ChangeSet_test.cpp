/*
 * Runs ComputeChangeSet on installations built on disk and checks both the lists of work it fills
 * and what it changes on the way: archive entries, the recorded loose files in memory and
 * .LooseFiles.txt. A case writes an archive and a loose-file list, opens them through CZyrPakFile,
 * fills a local list from the archive, builds a remote list in the role of the manifest and
 * compares the two. The list must be on disk before OpenPakFile, which loads it. A fixture mixes
 * many differences in one installation, while the tables further down isolate names, letter case,
 * refusals and obstacles.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "ZYRInplaceTrie.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/p4k_archive_builder.h"
#include "support/recording_listener.h"
#include "support/scratch_volume.h"
#include "util/file_util.h"

namespace zyr {
namespace {

using test::CRecordingListener;
using test::CTempDir;
using test::SArchiveEntryPlan;
using test::SArchivePlan;

// Fills the whole digest with the seed, so two digests are equal exactly when their seeds are.
// Taking the array by reference lets the compiler reject an array of another size.
void Digest(uint8_t (&arrOut)[32], uint8_t nSeed) { memset(arrOut, nSeed, 32); }

// Gives the text form of what Digest writes for the same seed, as the list lines hold it: seed 20
// gives "14" 32 times, 64 characters in all.
std::string HexDigest(uint8_t nSeed) {
  // Two digits and the terminating NUL.
  char sz[3];
  snprintf(sz, sizeof sz, "%02X", nSeed);
  std::string s;
  for (int i = 0; i < 32; ++i) s += sz;
  return s;
}

// The uncompressed size of every record; loose files on disk have it unless a case says not.
constexpr uint64_t kRecordedSize = 9000;

// Builds a manifest record, loose when nLoose is 1. Both sizes equal those in Entry, so the
// archive cases differ by digest and by bytes written, not by size.
SFileHashEntry Record(uint8_t nDigestSeed, uint16_t nLoose = 0, uint16_t nTime = 0x6000,
                      uint16_t nDate = 0x5A21) {
  SFileHashEntry record{};
  Digest(record.sha256, nDigestSeed);
  record.loose_file = nLoose;
  record.compressed_size = 5000;
  record.uncompressed_size = kRecordedSize;
  record.last_mod_file_time = nTime;
  record.last_mod_file_date = nDate;
  memset(record.signature, 0x5A, sizeof record.signature);
  return record;
}

// A value of nWritten below the compressed size of 5000 describes an interrupted download. Time
// and date differ from the defaults in Record, so a test can see whether the manifest's values
// were copied into the entry.
SArchiveEntryPlan Entry(const std::string& sName, uint8_t nDigestSeed, uint64_t nWritten) {
  SArchiveEntryPlan entry;
  entry.sName = sName;
  entry.nCompressedSize = 5000;
  entry.nUncompressedSize = 9000;
  entry.nBytesWritten = nWritten;
  entry.nTime = 0x1111;
  entry.nDate = 0x2222;
  Digest(entry.arrSha256, nDigestSeed);
  return entry;
}

// The set drops order and duplicates, so a comparison through it proves membership alone. Order is
// checked separately where it matters.
std::set<std::string> Paths(const CFileHashList& list) {
  std::set<std::string> paths;
  for (const SFileHashListItem& item : list) paths.insert(item.key.pszPath);
  return paths;
}

// The temporary stream is closed at the end of the statement, so a modification time set
// afterwards is not overwritten by a late flush. Binary mode keeps CR LF as written.
void WriteText(const std::string& sPath, const std::string& sText) {
  std::ofstream(sPath, std::ios::binary) << sText;
}

// A file that cannot be opened also reads as "", so an empty result does not prove that the file
// exists.
std::string ReadText(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the time before the date, while the platform call takes the date first. A failed ASSERT
// ends just this helper; the caller goes on with the failure recorded.
void SetDosTime(const std::string& sPath, uint16_t nTime, uint16_t nDate) {
  int64_t nUnix = 0;
  ASSERT_TRUE(platform::DosDateTimeToUnixTime(nDate, nTime, nUnix));
  ASSERT_TRUE(platform::SetModificationTime(sPath.c_str(), nUnix));
}

// One installation that holds every kind of difference at once.
class ChangeSetTest : public ::testing::Test {
 protected:
  // Archive entries and manifest records are paired by digest seed. same.dds has 1 on both sides,
  // partial.dds has 2 on both but 1000 of 5000 bytes, changed.dds has 3 against 33, and gone.dds
  // has no manifest record. loose_in_archive.txt has 5 on both sides but is marked loose in the
  // manifest.
  void SetUp() override {
    SArchivePlan plan;
    plan.arrEntries = {
        Entry("CS/Data/same.dds", 1, 5000),     Entry("CS/Data/partial.dds", 2, 1000),
        Entry("CS/Data/changed.dds", 3, 5000),  Entry("CS/Data/gone.dds", 4, 5000),
        Entry("CS/Data/loose_in_archive.txt", 5, 5000),
    };
    ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));

    const std::string sBin = dir.PathOf("CS");
    ASSERT_EQ(mkdir(sBin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((sBin + "/Bin").c_str(), 0755), 0);
    for (const char* pszName : {"unrecorded.dll", "otherdigest.dll", "touched.dll", "uptodate.dll"})
      WriteText(sBin + "/Bin/" + pszName, std::string(kRecordedSize, 'x'));
    // This file has the right length and a matching line, and differs just in its time: 00:08:00
    // against the manifest's 12:00:00 on the same day.
    SetDosTime(sBin + "/Bin/touched.dll", 0x0100, 0x5A21);
    SetDosTime(sBin + "/Bin/uptodate.dll", 0x6000, 0x5A21);

    // The lines and the disk disagree on purpose. missing.exe has the wanted digest but no file,
    // otherdigest.dll is recorded with 99 where the manifest wants 22, unrecorded.dll is on disk
    // without a line, and notwanted.dll has a line but neither a file nor a manifest record.
    WriteText(dir.PathOf(".LooseFiles.txt"),
              HexDigest(20) + " CS/Bin/missing.exe\r\n" + HexDigest(99) + " CS/Bin/otherdigest.dll\r\n" +
                  HexDigest(22) + " CS/Bin/touched.dll\r\n" + HexDigest(23) + " CS/Bin/uptodate.dll\r\n" +
                  HexDigest(5) + " CS/Data/loose_in_archive.txt\r\n" + HexDigest(24) +
                  " CS/Bin/notwanted.dll\r\n");

    pak = std::make_unique<CZyrPakFile>();
    pak->OpenPakFile("Data.p4k", dir.Path() + "/", listener);
    // The local list receives the archive's entries. The recorded loose files stay in the archive
    // object's own list, which is why the comparison takes that object as well.
    pak->FillFileHashList(local);

    // Append does not keep the order by handle, so the Sort after the last call is needed before
    // the list is compared or searched.
    auto add = [this](const char* pszPath, const SFileHashEntry& record) {
      remote.Append(MakeFileName(pszPath), record);
    };
    add("CS/Data/same.dds", Record(1));
    add("CS/Data/partial.dds", Record(2));
    add("CS/Data/changed.dds", Record(33));
    add("CS/Data/loose_in_archive.txt", Record(5, 1));
    add("CS/Data/new.dds", Record(6));
    add("CS/Bin/missing.exe", Record(20, 1));
    add("CS/Bin/unrecorded.dll", Record(21, 1));
    add("CS/Bin/otherdigest.dll", Record(22, 1));
    add("CS/Bin/touched.dll", Record(22, 1));
    add("CS/Bin/uptodate.dll", Record(23, 1));
    remote.Sort();
  }

  // The path must name an entry of the archive, since the result is dereferenced. The reference
  // points into pak and must not be used after pak is replaced.
  const CZyrPakFileEntry& EntryOf(const char* pszPath) {
    const CZyrPakFileEntry* pEntry = pak->GetFileEntry(MakeFileName(pszPath));
    EXPECT_NE(pEntry, nullptr) << pszPath;
    return *pEntry;
  }
  // Asks for the counter by file index, a second way to it beside bytes_already_written_to_disk in
  // the central record; the tests expect both to agree.
  uint64_t WrittenBytes(const char* pszPath) {
    return pak->GetFlushToDiskBytes(pak->GetFileIndex(MakeFileName(pszPath)));
  }

  // Members are destroyed in reverse order, so the archive goes before the listener it was opened
  // with and before the directory it lies in.
  CTempDir dir{"zyr-changes-"};
  CRecordingListener listener;
  std::unique_ptr<CZyrPakFile> pak;
  CFileHashList local, remote;
  SFileChangeSet changes;
};

// For a wanted loose file the disk decides between missing and changed: missing.exe has a matching
// line but no file, while unrecorded.dll exists with no line to tell its content. notwanted.dll is
// put up for deletion from its line alone, although no such file is there.
TEST_F(ChangeSetTest, EveryDifferenceLandsInItsList) {
  ComputeChangeSet(local, remote, changes, *pak, listener);

  using Set = std::set<std::string>;
  EXPECT_EQ(Paths(changes.arrPakFilesToAdd), Set{"CS/Data/new.dds"});
  EXPECT_EQ(Paths(changes.arrPakFilesToUpdate), (Set{"CS/Data/partial.dds", "CS/Data/changed.dds"}));
  // Marked loose by the manifest but held by the archive: it leaves the archive for a loose
  // file, as a fresh install has it.
  EXPECT_EQ(Paths(changes.arrPakFilesToRemove),
            (Set{"CS/Data/gone.dds", "CS/Data/loose_in_archive.txt"}));
  EXPECT_EQ(Paths(changes.arrLooseFilesMissing),
            (Set{"CS/Bin/missing.exe", "CS/Data/loose_in_archive.txt"}));
  EXPECT_EQ(Paths(changes.arrLooseFilesChanged), (Set{"CS/Bin/unrecorded.dll", "CS/Bin/otherdigest.dll"}));
  EXPECT_EQ(Paths(changes.arrLooseFilesToSetTime), Set{"CS/Bin/touched.dll"});
  EXPECT_EQ(Paths(changes.arrLooseFilesToDelete), Set{"CS/Bin/notwanted.dll"});
  // This list is for the opposite move, from a loose file into an archive entry; the case with
  // equal lists fills it.
  EXPECT_TRUE(changes.arrLooseFilesMovedIntoPak.Empty());

  // Records carried: the manifest's for additions and updates, zeros for removals.
  EXPECT_EQ(memcmp(changes.arrPakFilesToUpdate.Find(MakeFileName("CS/Data/changed.dds"))->sha256,
                   Record(33).sha256, 32), 0);
  const SFileHashEntry zero{};
  EXPECT_EQ(memcmp(changes.arrPakFilesToRemove.Find(MakeFileName("CS/Data/gone.dds")), &zero,
                   sizeof zero), 0);

  // The strict comparison rules out duplicates as well as wrong order. Starting at 1 lets a list
  // with one item or none pass.
  for (const CFileHashList* pList :
       {&changes.arrPakFilesToAdd, &changes.arrPakFilesToUpdate, &changes.arrLooseFilesChanged,
        &changes.arrLooseFilesToDelete})
    for (size_t i = 1; i < pList->Size(); ++i)
      EXPECT_LT((*pList)[i - 1].key.nHandle, (*pList)[i].key.nHandle) << "sorted by handle";
}

// The digest decides what happens to bytes already written. partial.dds has the wanted digest and
// keeps its 1000 bytes, while changed.dds has 5000 bytes of other content and goes back to 0.
TEST_F(ChangeSetTest, CountersContinueOrRestartAndEntriesTakeTheManifestsTimesAndSignatures) {
  ComputeChangeSet(local, remote, changes, *pak, listener);
  EXPECT_EQ(WrittenBytes("CS/Data/partial.dds"), 1000u) << "an interrupted download continues";
  EXPECT_EQ(EntryOf("CS/Data/partial.dds").GetCentralDirectoryRecord().bytes_already_written_to_disk,
            1000u);
  EXPECT_EQ(WrittenBytes("CS/Data/changed.dds"), 0u) << "changed content starts over";
  EXPECT_EQ(EntryOf("CS/Data/changed.dds").GetCentralDirectoryRecord().bytes_already_written_to_disk,
            0u);
  EXPECT_EQ(WrittenBytes("CS/Data/same.dds"), 5000u);

  // changed.dds takes the manifest's time and signature although its content is still to be
  // fetched.
  for (const char* pszPath : {"CS/Data/same.dds", "CS/Data/partial.dds", "CS/Data/changed.dds"}) {
    const SCentralFileRecord& central = EntryOf(pszPath).GetCentralDirectoryRecord();
    EXPECT_EQ(central.header.nLastModTime, 0x6000) << pszPath;
    EXPECT_EQ(central.header.nLastModDate, 0x5A21) << pszPath;
    // The first and the last byte are checked, so a signature copied in part would be noticed.
    EXPECT_EQ(central.extra.arrSignature[0], 0x5A) << pszPath;
    EXPECT_EQ(central.extra.arrSignature[127], 0x5A) << pszPath;
  }
  const SCentralFileRecord& gone = EntryOf("CS/Data/gone.dds").GetCentralDirectoryRecord();
  EXPECT_EQ(gone.header.nLastModTime, 0x1111) << "a removed entry keeps its record";
}

TEST_F(ChangeSetTest, WithoutTimesNoLooseFileIsReTimedAndKeptEntriesKeepTheirRecords) {
  // The records are copied by value, because the references from EntryOf would show later changes
  // made in place.
  std::map<std::string, SCentralFileRecord> before;
  for (const char* pszPath : {"CS/Data/same.dds", "CS/Data/partial.dds", "CS/Data/changed.dds"})
    before[pszPath] = EntryOf(pszPath).GetCentralDirectoryRecord();
  SChangeSetOptions options;
  // The two options are independent: the first takes the time out of the comparison of loose
  // files, the second leaves the times and signatures of kept archive entries alone.
  options.bLooseFileTimes = false;
  options.bCopyTimesAndSignatures = false;
  ComputeChangeSet(local, remote, changes, *pak, listener, options);

  using Set = std::set<std::string>;
  EXPECT_TRUE(changes.arrLooseFilesToSetTime.Empty()) << "the touched file is left alone";
  EXPECT_EQ(Paths(changes.arrLooseFilesChanged), (Set{"CS/Bin/unrecorded.dll", "CS/Bin/otherdigest.dll"}));
  EXPECT_EQ(Paths(changes.arrLooseFilesMissing),
            (Set{"CS/Bin/missing.exe", "CS/Data/loose_in_archive.txt"}));
  EXPECT_EQ(Paths(changes.arrPakFilesToUpdate), (Set{"CS/Data/partial.dds", "CS/Data/changed.dds"}));
  EXPECT_EQ(WrittenBytes("CS/Data/changed.dds"), 0u) << "changed content still starts over";
  // The leading space and the line end tie the match to a whole path at the end of a line.
  EXPECT_NE(ReadText(dir.PathOf(".LooseFiles.txt")).find(" CS/Bin/touched.dll\r\n"), std::string::npos)
      << "the touched file stays recorded";
  for (const auto& [sPath, original] : before) {
    const SCentralFileRecord& central = EntryOf(sPath.c_str()).GetCentralDirectoryRecord();
    EXPECT_EQ(central.header.nLastModTime, original.header.nLastModTime) << sPath;
    EXPECT_EQ(central.header.nLastModDate, original.header.nLastModDate) << sPath;
    EXPECT_EQ(memcmp(central.extra.arrSignature, original.extra.arrSignature,
                     sizeof central.extra.arrSignature), 0) << sPath;
  }
  // Confirms that the saved time was the archive's 0x1111 and not the manifest's 0x6000; otherwise
  // equal values in the loop would prove nothing.
  EXPECT_EQ(before["CS/Data/same.dds"].header.nLastModTime, 0x1111) << "the archive's own time";
}

TEST_F(ChangeSetTest, TheLooseFileListKeepsOnlyStillWantedLinesWithTheSameDigest) {
  ComputeChangeSet(local, remote, changes, *pak, listener);

  // Lines in the order of the recorded list (by handle), each ending in CR LF. The missing
  // file loses its line: once partly written it must not count as complete.
  std::string sExpected;
  // Keying by handle puts the lines in list order without assuming which of the two names was
  // interned first, which can depend on the tests that ran before.
  std::map<uint32_t, std::string> lines = {
      {MakeFileName("CS/Bin/touched.dll").nHandle, HexDigest(22) + " CS/Bin/touched.dll\r\n"},
      {MakeFileName("CS/Bin/uptodate.dll").nHandle, HexDigest(23) + " CS/Bin/uptodate.dll\r\n"},
  };
  for (const auto& line : lines) sExpected += line.second;
  EXPECT_EQ(ReadText(dir.PathOf(".LooseFiles.txt")), sExpected);

  // In memory the list becomes every wanted loose file with the manifest's records.
  std::set<std::string> inMemory;
  // Unlike the file on disk, the list in memory also holds files that are still to be fetched,
  // such as missing.exe.
  for (const SFileHashListItem& item : pak->GetLooseFiles()) inMemory.insert(item.key.pszPath);
  EXPECT_EQ(inMemory, (std::set<std::string>{"CS/Bin/missing.exe", "CS/Bin/unrecorded.dll",
                                             "CS/Bin/otherdigest.dll", "CS/Bin/touched.dll",
                                             "CS/Bin/uptodate.dll",
                                             "CS/Data/loose_in_archive.txt"}));
  EXPECT_TRUE(listener.arrRecoverable.empty()) << "the list is replaced, not deleted";
  EXPECT_FALSE(platform::PathExists(dir.PathOf(".LooseFiles.txt.new").c_str()));
}

TEST_F(ChangeSetTest, WhereTheNewLooseFileListCannotBeWrittenThereIsNoListAtAll) {
  // Something in the way of the list's new version: the old list must not stay, its lines of
  // changed or missing files would count them as complete.
  ASSERT_EQ(mkdir(dir.PathOf(".LooseFiles.txt.new").c_str(), 0700), 0);
  // With a folder in the place of the new version, the comparison still finishes without throwing
  // and gives up the old list instead.
  ComputeChangeSet(local, remote, changes, *pak, listener);
  EXPECT_FALSE(platform::PathExists(dir.PathOf(".LooseFiles.txt").c_str()));
  ASSERT_EQ(listener.arrRecoverable.size(), 1u) << "its deletion was asked for";
  EXPECT_EQ(listener.arrRecoverable[0].nType, ERROR_DELETE_APPROVAL);
}

// The length on disk is checked against the manifest's uncompressed size of 9000, so a matching
// line and time do not suffice: 8999 and 13096 bytes both make the file changed.
TEST_F(ChangeSetTest, ARecordedLooseFileOfAnotherLengthIsChangedWhateverItsTimeAndLosesItsLine) {
  // Cut short and grown in place, each keeping the recorded digest's line and the manifest's
  // time, which an update that only re-dated them would hide.
  for (const bool bLooseFileTimes : {true, false}) {
    SCOPED_TRACE(bLooseFileTimes ? "with times" : "without times");
    const struct {
      const char* pszName;
      uint64_t nSize;
    } altered[] = {{"uptodate.dll", kRecordedSize - 1}, {"touched.dll", kRecordedSize + 4096}};
    for (const auto& a : altered) {
      WriteText(dir.PathOf(std::string("CS/Bin/") + a.pszName), std::string(a.nSize, 'y'));
      // Set after the writing, which moves the time itself. With the manifest's time in place, the
      // length is the one thing left that differs.
      SetDosTime(dir.PathOf(std::string("CS/Bin/") + a.pszName), 0x6000, 0x5A21);
    }
    // A comparison replaces the loose-file list in memory, so a pass needs an archive object that
    // has read the list from disk. Assigning the new object destroys the earlier one before the
    // same archive is opened again.
    pak = std::make_unique<CZyrPakFile>();
    pak->OpenPakFile("Data.p4k", dir.Path() + "/", listener);
    // Starts with empty lists, so that results of the first pass cannot satisfy the checks of the
    // second.
    changes = SFileChangeSet();
    SChangeSetOptions options;
    options.bLooseFileTimes = bLooseFileTimes;
    ComputeChangeSet(local, remote, changes, *pak, listener, options);
    using Set = std::set<std::string>;
    // In the second pass otherdigest.dll no longer has a line, yet it is still changed, for the
    // same reason as unrecorded.dll.
    EXPECT_EQ(Paths(changes.arrLooseFilesChanged),
              (Set{"CS/Bin/unrecorded.dll", "CS/Bin/otherdigest.dll", "CS/Bin/uptodate.dll",
                   "CS/Bin/touched.dll"}));
    EXPECT_TRUE(changes.arrLooseFilesToSetTime.Empty());
    // Until the new file is complete, no line may claim the recorded content.
    EXPECT_EQ(ReadText(dir.PathOf(".LooseFiles.txt")), "");
    // The next case reads the original list again.
    WriteText(dir.PathOf(".LooseFiles.txt"),
              HexDigest(22) + " CS/Bin/touched.dll\r\n" + HexDigest(23) + " CS/Bin/uptodate.dll\r\n");
  }
}

// With the local list as the manifest, archive entries match themselves and no record is marked
// loose. partial.dds still counts as an update, because 1000 of its 5000 bytes are written.
TEST_F(ChangeSetTest, EqualListsOfCompleteEntriesChangeNothing) {
  CFileHashList same = local;
  ComputeChangeSet(local, same, changes, *pak, listener);
  for (const CFileHashList* pList :
       {&changes.arrPakFilesToAdd, &changes.arrPakFilesToUpdate, &changes.arrPakFilesToRemove,
        &changes.arrLooseFilesMissing, &changes.arrLooseFilesChanged,
        &changes.arrLooseFilesToSetTime})
    EXPECT_EQ(pList->Size(), pList == &changes.arrPakFilesToUpdate ? 1u : 0u)
        << "only the interrupted entry is left to finish";
  // Six names are recorded. Five go here, whether or not their file exists, and the sixth,
  // loose_in_archive.txt, is in the archive and is listed as moved instead.
  EXPECT_EQ(Paths(changes.arrLooseFilesToDelete).size(), 5u) << "no loose file is wanted any more";
  // Its entry holds the content now: the file goes once that entry is complete.
  EXPECT_EQ(Paths(changes.arrLooseFilesMovedIntoPak),
            std::set<std::string>{"CS/Data/loose_in_archive.txt"});
  // The files still on disk keep their lines until they are deleted: a run that ends before
  // its deletions leaves them to the next run.
  EXPECT_EQ(ReadText(dir.PathOf(".LooseFiles.txt")),
            HexDigest(0x63) + " CS/Bin/otherdigest.dll\r\n" + HexDigest(22) +
                " CS/Bin/touched.dll\r\n" + HexDigest(23) + " CS/Bin/uptodate.dll\r\n");
}

TEST_F(ChangeSetTest, ARecordWhoseTimeNamesNoTimeIsNeverPutUpForReDating) {
  // Recorded with the right digest and length; whatever time its writing gave it, a time the
  // file can never have is not compared.
  const uint16_t arrDates[] = {0, (45 << 9) | (13 << 5) | 1, 0x5A21};
  // Paired by index with the dates. The first date has month 0 and day 0, the second has month 13,
  // and the third is a real date whose time 0xFFFF would mean hour 31, minute 63 and second 62.
  const uint16_t arrTimes[] = {0x6000, 0x6000, 0xFFFF};
  // A reference to the archive's own list, so the added items count as recorded without a line on
  // disk.
  std::vector<SFileHashListItem>& arrRecorded = pak->GetLooseFiles();
  for (int i = 0; i < 3; ++i) {
    const std::string sName = "CS/Bin/notime" + std::to_string(i) + ".dll";
    WriteText(dir.PathOf(sName), std::string(kRecordedSize, 'x'));
    remote.InsertUnique(MakeFileName(sName), Record(40, 1, arrTimes[i], arrDates[i]));
    arrRecorded.push_back({MakeFileName(sName), Record(40)});
  }
  // The new items were pushed to the end, so the order by key is restored before the comparison
  // reads the list.
  std::sort(arrRecorded.begin(), arrRecorded.end(),
            [](const SFileHashListItem& a, const SFileHashListItem& b) { return a.key < b.key; });
  ComputeChangeSet(local, remote, changes, *pak, listener);
  EXPECT_EQ(Paths(changes.arrLooseFilesToSetTime), std::set<std::string>{"CS/Bin/touched.dll"});
  EXPECT_EQ(Paths(changes.arrLooseFilesChanged),
            (std::set<std::string>{"CS/Bin/unrecorded.dll", "CS/Bin/otherdigest.dll"}));
}

// Without a list there is no digest to compare, so the right length and time of uptodate.dll do
// not spare it. For the same reason nothing is known to be left over, and the deletion list stays
// empty.
TEST_F(ChangeSetTest, OnAFirstInstallationAnExistingLooseFileIsFetchedAgain) {
  ASSERT_EQ(unlink(dir.PathOf(".LooseFiles.txt").c_str()), 0);
  // The archive opened in SetUp still has the old list in memory, so it is opened again after the
  // file is gone.
  pak = std::make_unique<CZyrPakFile>();
  pak->OpenPakFile("Data.p4k", dir.Path() + "/", listener);
  ComputeChangeSet(local, remote, changes, *pak, listener);
  EXPECT_EQ(Paths(changes.arrLooseFilesChanged),
            (std::set<std::string>{"CS/Bin/unrecorded.dll", "CS/Bin/otherdigest.dll",
                                   "CS/Bin/touched.dll", "CS/Bin/uptodate.dll"}));
  EXPECT_EQ(Paths(changes.arrLooseFilesMissing),
            (std::set<std::string>{"CS/Bin/missing.exe", "CS/Data/loose_in_archive.txt"}));
  EXPECT_TRUE(changes.arrLooseFilesToDelete.Empty());
}

// ---- Loose files: what is recorded, wanted and on disk -----------------------------------------

constexpr uint16_t kLooseTime = 0x6000;  // 12:00:00
constexpr uint16_t kLooseDate = 0x5A21;  // 2025-01-01

// One installation with an empty archive: the lines of its loose-file list, recorded items that
// no list line can carry (put straight into the archive's list), the manifest's loose files and
// the files on disk, and what the comparison must make of them. No row has archive entries, so
// the three archive lists must stay empty.
struct SLooseRow {
  const char* pszCase;
  std::vector<std::string> arrListLines;  // without line ends
  std::vector<std::string> arrInjected;
  std::vector<std::pair<std::string, uint8_t>> arrWanted;  // path, digest seed
  std::vector<std::string> arrOnDisk;                      // with the manifest's time
  std::set<std::string> missing, changed, setTime, toDelete;
  std::vector<std::string> arrListAfter;  // lines of the rewritten list, in list order
};

// Sets up one row in sRoot, which must exist and should hold nothing from another row. Files on
// disk get the recorded size and the manifest's time, so names and digests decide the outcome.
void RunLooseRow(const SLooseRow& row, const std::string& sRoot) {
  SCOPED_TRACE(row.pszCase);
  SArchivePlan empty;
  ASSERT_TRUE(test::WriteArchive(sRoot + "/Data.p4k", empty));
  std::string sList;
  for (const std::string& sLine : row.arrListLines) sList += sLine + "\r\n";
  WriteText(sRoot + "/.LooseFiles.txt", sList);
  for (const std::string& sFile : row.arrOnDisk) {
    CreateParentDirectories(sRoot + "/" + sFile);
    WriteText(sRoot + "/" + sFile, std::string(kRecordedSize, 'x'));
    SetDosTime(sRoot + "/" + sFile, kLooseTime, kLooseDate);
  }

  CRecordingListener listener;
  CZyrPakFile pak;
  pak.OpenPakFile("Data.p4k", sRoot + "/", listener);
  std::vector<SFileHashListItem>& arrRecorded = pak.GetLooseFiles();
  // Items go in after opening, past the checks that skip certain names while the list is read.
  // This is how a name like "Data.p4k" reaches the comparison at all.
  for (const std::string& sPath : row.arrInjected) arrRecorded.push_back({MakeFileName(sPath), {}});
  // Restores the order by handle after the additions; the stable sort keeps items with equal keys
  // in the order they were recorded.
  std::stable_sort(
      arrRecorded.begin(), arrRecorded.end(),
      [](const SFileHashListItem& a, const SFileHashListItem& b) { return a.key < b.key; });
  CFileHashList local, remote;
  pak.FillFileHashList(local);
  for (const auto& [sPath, nSeed] : row.arrWanted)
    remote.InsertUnique(MakeFileName(sPath), Record(nSeed, 1, kLooseTime, kLooseDate));

  SFileChangeSet changes;
  ComputeChangeSet(local, remote, changes, pak, listener);
  using Set = std::set<std::string>;
  EXPECT_EQ(Paths(changes.arrPakFilesToAdd), Set{});
  EXPECT_EQ(Paths(changes.arrPakFilesToUpdate), Set{});
  EXPECT_EQ(Paths(changes.arrPakFilesToRemove), Set{});
  EXPECT_EQ(Paths(changes.arrLooseFilesMissing), row.missing);
  EXPECT_EQ(Paths(changes.arrLooseFilesChanged), row.changed);
  EXPECT_EQ(Paths(changes.arrLooseFilesToSetTime), row.setTime);
  EXPECT_EQ(Paths(changes.arrLooseFilesToDelete), row.toDelete);
  std::string sListAfter;
  for (const std::string& sLine : row.arrListAfter) sListAfter += sLine + "\r\n";
  EXPECT_EQ(ReadText(sRoot + "/.LooseFiles.txt"), sListAfter);
}

// Builds a list line without its end, which RunLooseRow adds as CR LF, both for the list it writes
// and for the one it expects.
std::string Line(uint8_t nSeed, const std::string& sPath) { return HexDigest(nSeed) + " " + sPath; }

// Two names are the same file here just when their letters match exactly. LT/BIN/F.DLL is
// therefore a file of its own and is deleted, although LT/Bin/f.dll is wanted with the same
// digest. "LT\Bin\c.dll" does reach the wanted LT/Bin/c.dll, so it is not deleted, but its line
// does not vouch for that file, which counts as changed. The length 17 keeps the NUL and the text
// behind it, where a plain literal would end at the NUL.
TEST(LooseChangeSet, OnACaseSensitiveVolume) {
  const SLooseRow rows[] = {
      {"a recorded file that is gone loses its line, so that a partial write is fetched again",
       {Line(1, "LT/Bin/missing.exe"), Line(2, "LT/Bin/kept.dll")}, {},
       {{"LT/Bin/missing.exe", 1}, {"LT/Bin/kept.dll", 2}}, {"LT/Bin/kept.dll"},
       {"LT/Bin/missing.exe"}, {}, {}, {}, {Line(2, "LT/Bin/kept.dll")}},
      {"lines holding a NUL or a carriage return name no file",
       {Line(3, std::string("LT/Bin/a.dll\0junk", 17)), Line(4, "LT/Bin/b.dll\rjunk")}, {},
       {{"LT/Bin/a.dll", 3}, {"LT/Bin/b.dll", 4}}, {"LT/Bin/a.dll", "LT/Bin/b.dll"},
       {}, {"LT/Bin/a.dll", "LT/Bin/b.dll"}, {}, {}, {}},
      {"other spellings of a wanted file are not deleted, other files are",
       {Line(5, "LT\\Bin\\c.dll"), Line(6, "./LT/Bin/d.dll"), Line(7, "LT//Bin/./e.dll"),
        Line(8, "LT/Bin/old.dll"), Line(9, "LT/BIN/F.DLL")},
       {},
       {{"LT/Bin/c.dll", 5}, {"LT/Bin/d.dll", 6}, {"LT/Bin/e.dll", 7}, {"LT/Bin/f.dll", 9}},
       {"LT/Bin/c.dll", "LT/Bin/d.dll", "LT/Bin/e.dll", "LT/Bin/f.dll"},
       {}, {"LT/Bin/c.dll", "LT/Bin/d.dll", "LT/Bin/e.dll", "LT/Bin/f.dll"}, {},
       {"LT/Bin/old.dll", "LT/BIN/F.DLL"}, {}},
      {"list lines naming the archive, a list or a partial file are skipped",
       {Line(10, "Data.p4k"), Line(10, "./Data.p4k"), Line(10, "data.P4K"),
        Line(10, ".LooseFiles.txt"), Line(10, "LooseFiles.txt"), Line(10, "."),
        Line(10, "LT/Bin/a.dll.zyr-partial")},
       {}, {}, {}, {}, {}, {}, {}, {}},
      {"the archive and the lists are never deleted, whatever spelling reaches the comparison",
       {},
       {"Data.p4k", ".\\Data.p4k", "//Data.p4k", ".LooseFiles.txt", "LooseFiles.txt", "DATA.P4K"},
       {}, {}, {}, {}, {}, {"DATA.P4K"}, {}},
  };
  for (const SLooseRow& row : rows) {
    CTempDir dir("zyr-loose-changes-");
    RunLooseRow(row, dir.Path());
  }
}

// The outcome for case variants turns round here: LT/BIN/G.DLL is the wanted file and DATA.P4K is
// the archive, so neither is deleted. old.dll exists on disk and so keeps its line until its
// deletion is carried out.
TEST(LooseChangeSet, OnAVolumeThatIgnoresCase) {
  const SLooseRow rows[] = {
      {"a case variant of a wanted file, the archive or a list is not deleted",
       {Line(11, "LT/BIN/G.DLL"), Line(12, "LT/Bin/old.dll")}, {"DATA.P4K", ".loosefiles.TXT"},
       {{"LT/Bin/g.dll", 11}}, {"LT/Bin/g.dll", "LT/Bin/old.dll"},
       {}, {"LT/Bin/g.dll"}, {}, {"LT/Bin/old.dll"}, {Line(12, "LT/Bin/old.dll")}},
  };
  for (const SLooseRow& row : rows) {
    test::CScratchVolume volume(test::CScratchVolume::EKind::kVfat);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    RunLooseRow(row, volume.MountPoint());
  }
}

// Loose files that only the installation shows to be impossible: names that meet in one file of a
// volume that ignores case, and names too long below its directory. They end the comparison
// before it rewrites the loose-file list.
struct SRefusalRow {
  const char* pszCase;
  bool bOnFat;
  std::vector<std::string> arrWanted;  // interned in this order
  std::string sRefusal;                // "" when the comparison goes ahead; else the message
};

// Runs one comparison that either goes ahead or ends with an error event. After a refusal the list
// file must be unchanged and the change set empty, so nothing is left half done.
void RunRefusalRow(const SRefusalRow& row, const std::string& sRoot) {
  SCOPED_TRACE(row.pszCase);
  SArchivePlan empty;
  ASSERT_TRUE(test::WriteArchive(sRoot + "/Data.p4k", empty));
  // This file is neither wanted nor on disk, so a comparison that got as far as rewriting the list
  // would drop the line. Finding it again shows that the refusal came first.
  const std::string sList = Line(40, "Kept/old.txt") + "\r\n";
  WriteText(sRoot + "/.LooseFiles.txt", sList);
  CRecordingListener listener;
  CZyrPakFile pak;
  pak.OpenPakFile("Data.p4k", sRoot + "/", listener);
  CFileHashList local, remote;
  pak.FillFileHashList(local);
  // MakeFileName runs in row order, so a name interned here for the first time gets a higher
  // handle than those before it. The expected messages name the later spelling as the one that
  // clashes with the earlier.
  for (const std::string& sPath : row.arrWanted) remote.InsertUnique(MakeFileName(sPath), Record(41, 1));
  SFileChangeSet changes;
  try {
    ComputeChangeSet(local, remote, changes, pak, listener);
    // Reached when nothing was thrown; it fails for a row that expects a refusal, since its
    // message is not empty.
    EXPECT_EQ(row.sRefusal, "");
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, ERROR_CORRUPT_MANIFEST);
    EXPECT_EQ(std::string(error.szMessage), row.sRefusal);
    EXPECT_EQ(ReadText(sRoot + "/.LooseFiles.txt"), sList);
    EXPECT_TRUE(changes.Empty());
  }
}

TEST(LooseChangeSet, LooseFilesTheInstallationCannotHoldEndTheComparisonBeforeItWrites) {
  const std::string kCorrupt = "Corrupted manifest downloaded(loose file \"";
  const char* kCase = "\" on a volume that ignores letter case)";
  CTempDir dir("zyr-loose-refusals-");
  // Of a length that just fits below this directory with the partial ending, and one more.
  std::string sFits;
  // PATH_MAX counts the terminating NUL, so one byte goes for that, then the directory with its
  // slash, then the partial ending. With a PATH_MAX of 4096, a directory of 30 bytes and the
  // 12-byte ending, 4096 - 1 - 31 - 12 leaves 4052.
  const size_t nFitting = PATH_MAX - 1 - (dir.Path().size() + 1) - strlen(kPartialFileSuffix);
  while (sFits.size() < nFitting) sFits += std::string(200, 'p') + "/";
  // The loop overshoots in steps of 201 bytes, so the path is cut to the exact length. The cut may
  // fall right behind a slash, and the last byte is overwritten so that the path names a file and
  // not a folder.
  sFits.resize(nFitting);
  sFits.back() = 'q';
  const std::string sTooLong = sFits + "q";
  // The message quotes just the first 256 bytes of an overlong name, followed by dots. The first
  // row shows that names differing in case are accepted where they are different files.
  const SRefusalRow rows[] = {
      {"case variants where case counts", false, {"Refuse/Ext/A.txt", "Refuse/Ext/a.txt"}, ""},
      {"the longest path below the directory", false, {sFits}, ""},
      {"one byte more", false, {sTooLong},
       kCorrupt + sTooLong.substr(0, 256) +
           "...\" is longer than the system takes for a path in this installation)"},
      {"case variants on FAT", true, {"Refuse/Case/A.txt", "refuse/case/a.TXT"},
       kCorrupt + "refuse/case/a.TXT\" names the same file as \"Refuse/Case/A.txt" + kCase},
      {"a file below a case variant of a loose file on FAT", true,
       {"Refuse/Fold/Docs", "refuse/fold/DOCS/readme.txt"},
       kCorrupt + "refuse/fold/DOCS/readme.txt\" lies below \"Refuse/Fold/Docs" + kCase},
      {"distinct names on FAT", true, {"Refuse/Fat/a.txt", "Refuse/Fat/b.txt"}, ""},
  };
  // The rows on FAT come last: a volume that cannot be mounted skips the rest.
  for (const SRefusalRow& row : rows) {
    // These rows can share one directory: a row writes its archive and list anew, and no loose
    // files are created there.
    if (!row.bOnFat) {
      RunRefusalRow(row, dir.Path());
      continue;
    }
    test::CScratchVolume volume(test::CScratchVolume::EKind::kVfat);
    ZYR_SKIP_UNLESS_MOUNTED(volume);
    RunRefusalRow(row, volume.MountPoint());
  }
}

// ---- What stands where a wanted loose file must go ---------------------------------------------

// Recorded loose files of an earlier build (all unwanted now) and other things on disk, the
// wanted files, and what the comparison must make of them: the files and folders to remove first,
// or the failure naming what stays.
struct SObstacleRow {
  const char* pszCase;
  std::vector<std::string> arrRecorded;  // on disk too
  std::vector<std::string> arrOthers;    // on disk, no build's; a name ending in "/" a folder
  std::vector<std::string> arrLinks;     // "name>target"
  std::vector<std::string> arrWanted;
  std::set<std::string> inTheWay;
  std::vector<std::string> arrFolders;  // the outermost last
  std::string sFailure;                 // "<detail>: <message>", or ""
};

// Builds the row's files, folders and links below sRoot, compares once, and checks either the
// failure text or the things to remove first. The recorded files are absent from the manifest, so
// being in the way is what sets them apart from ordinary deletions.
void RunObstacleRow(const SObstacleRow& row, const std::string& sRoot) {
  SCOPED_TRACE(row.pszCase);
  SArchivePlan empty;
  ASSERT_TRUE(test::WriteArchive(sRoot + "/Data.p4k", empty));
  std::string sList;
  for (const std::string& sName : row.arrRecorded) {
    sList += HexDigest(1) + " " + sName + "\r\n";
    std::string sOnDisk = sName;  // the stream takes a backslash for part of a name
    std::replace(sOnDisk.begin(), sOnDisk.end(), '\\', '/');
    CreateParentDirectories(sRoot + "/" + sOnDisk);
    WriteText(sRoot + "/" + sOnDisk, "old");
  }
  WriteText(sRoot + "/.LooseFiles.txt", sList);
  for (const std::string& sName : row.arrOthers) {
    CreateParentDirectories(sRoot + "/" + sName);
    // For a name ending in a slash, creating the parent folders has already made the folder
    // itself, so there is no file to write.
    if (sName.back() != '/') WriteText(sRoot + "/" + sName, "mine");
  }
  for (const std::string& sLink : row.arrLinks) {
    // Splits "OB/Docs/link>a.txt" into the link's name and its target. The target is stored as it
    // stands, so it is resolved from the folder that holds the link.
    const size_t nArrow = sLink.find('>');
    CreateParentDirectories(sRoot + "/" + sLink.substr(0, nArrow));
    ASSERT_EQ(symlink(sLink.substr(nArrow + 1).c_str(), (sRoot + "/" + sLink.substr(0, nArrow)).c_str()), 0);
  }
  const std::string sListBefore = ReadText(sRoot + "/.LooseFiles.txt");

  CRecordingListener listener;
  CZyrPakFile pak;
  pak.OpenPakFile("Data.p4k", sRoot + "/", listener);
  CFileHashList local, remote;
  pak.FillFileHashList(local);
  for (const std::string& sName : row.arrWanted)
    remote.InsertUnique(MakeFileName(sName), Record(2, 1, kLooseTime, kLooseDate));
  SFileChangeSet changes;
  // Stays empty when nothing is thrown, so one comparison covers both outcomes: an unexpected
  // failure and a missing one.
  std::string sFailure;
  try {
    ComputeChangeSet(local, remote, changes, pak, listener);
  } catch (const SErrorEvent& error) {
    sFailure = std::string(error.szDetail) + ": " + error.szMessage;
  }
  // The event's detail begins with the full path of the obstacle, so the root is put in front of
  // the row's text.
  EXPECT_EQ(sFailure, row.sFailure.empty() ? "" : sRoot + "/" + row.sFailure);
  if (!sFailure.empty()) {
    EXPECT_EQ(ReadText(sRoot + "/.LooseFiles.txt"), sListBefore) << "nothing is changed";
    return;
  }
  EXPECT_EQ(Paths(changes.arrLooseFilesInTheWay), row.inTheWay);
  // Innermost first; folders side by side come in the order the system lists them.
  const std::vector<std::string>& arrFolders = changes.arrFoldersInTheWay;
  EXPECT_EQ(std::set<std::string>(arrFolders.begin(), arrFolders.end()),
            std::set<std::string>(row.arrFolders.begin(), row.arrFolders.end()));
  // The outermost folder must come last, because a folder can be removed only once it is empty.
  // With OB/Docs/sub and OB/Docs, the inner one has to go first.
  if (!row.arrFolders.empty() && !arrFolders.empty())
    EXPECT_EQ(arrFolders.back(), row.arrFolders.back());
  // A file in the way is removed before the new files are written, so it must not be listed among
  // the ordinary deletions as well.
  for (const std::string& sName : row.inTheWay)
    EXPECT_EQ(changes.arrLooseFilesToDelete.Find(MakeFileName(sName)), nullptr) << sName;
  // Their lines stay until they are gone.
  EXPECT_EQ(ReadText(sRoot + "/.LooseFiles.txt"), sListBefore);
}

TEST(LooseObstacles, RecordedFilesAndTheirFoldersGoFirstAnythingElseEndsTheRun) {
  // In the second row the partial file appears in neither list and still does not stop the run,
  // while in the fourth a single file of no build is enough to refuse the whole folder, although
  // a.txt beside it is recorded. In the last row OB/Docs and OB/File are links to a folder, and
  // they are reported neither as obstacles nor as a failure.
  const SObstacleRow rows[] = {
      {"a recorded file where a folder goes, at any depth",
       {"OB/Docs", "OB/Bin/tool"}, {}, {}, {"OB/Docs/readme.txt", "OB/Bin/tool/x/y.exe"},
       {"OB/Docs", "OB/Bin/tool"}, {}, ""},
      {"a folder of recorded files, its empty folders and partial files where a file goes",
       {"OB/Docs/a.txt", "OB/Docs\\sub\\b.txt"},
       {"OB/Docs/empty/", "OB/Docs/sub/b.txt.zyr-partial"}, {}, {"OB/Docs"},
       {"OB/Docs/a.txt", "OB/Docs\\sub\\b.txt"}, {"OB/Docs/empty", "OB/Docs/sub", "OB/Docs"}, ""},
      {"a file of no build where a folder goes",
       {"OB/kept.txt"}, {"OB/Docs"}, {}, {"OB/Docs/readme.txt"}, {}, {},
       "OB/Docs: A file stands where the folder of the loose file OB/Docs/readme.txt must be"},
      {"a folder that holds a file of no build where a file goes",
       {"OB/Docs/a.txt"}, {"OB/Docs/deep/mine.txt"}, {}, {"OB/Docs"}, {}, {},
       "OB/Docs: A folder stands where the loose file OB/Docs must be, and it holds "
       "OB/Docs/deep/mine.txt, which the update may not remove"},
      {"a link in a folder of recorded files is no build's",
       {"OB/Docs/a.txt"}, {}, {"OB/Docs/link>a.txt"}, {"OB/Docs"}, {}, {},
       "OB/Docs: A folder stands where the loose file OB/Docs must be, and it holds "
       "OB/Docs/link, which the update may not remove"},
      {"links where a folder or the file goes are left to the link rule",
       {}, {"OB/real/"}, {"OB/Docs>real", "OB/File>real"}, {"OB/Docs/readme.txt", "OB/File"},
       {}, {}, ""},
  };
  for (const SObstacleRow& row : rows) {
    CTempDir dir("zyr-obstacles-");
    RunObstacleRow(row, dir.Path());
  }
}

// The recorded OB/DOCS is the file that blocks the folder OB/Docs here, and it is reported in its
// recorded spelling, the one under which its list line is found.
TEST(LooseObstacles, OnAVolumeThatIgnoresCaseARecordedNameMatchesTheFileInAnyCase) {
  const SObstacleRow row = {"a recorded file spelled in other letters where a folder goes",
                            {"OB/DOCS"}, {}, {}, {"OB/Docs/readme.txt"}, {"OB/DOCS"}, {}, ""};
  test::CScratchVolume volume(test::CScratchVolume::EKind::kVfat);
  ZYR_SKIP_UNLESS_MOUNTED(volume);
  RunObstacleRow(row, volume.MountPoint());
}

}  // namespace
}  // namespace zyr
