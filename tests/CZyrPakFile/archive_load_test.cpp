// Creating, opening and loading archives; the entry model, the index, the counters, the local
// file list and the close sequence.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CZyrPakFile/archive_test_support.h"
#include "support/child_process.h"
#include "support/p4k_archive_builder.h"

namespace zyr {
namespace {

using test::CatchFailure;
using test::CRecordingListener;
using test::CTempDir;
using test::ExpectError;
using test::ExpectInvariant;
using test::OpenArchive;
using test::SArchiveEntryPlan;
using test::SArchivePlan;

// Offsets and sizes below are written as multiples of this. The loading test also uses the plain
// numbers 4096 and 12288, so the expectations hold for a 4096-byte sector only.
constexpr uint64_t S = kSectorSize;

// EXPECT is used because an ASSERT macro can only return from a void function. After a failed read
// the test is marked failed but runs on with whatever text was filled in.
std::string ReadFileBytes(const std::string& sPath) {
  std::string sText;
  EXPECT_TRUE(test::ReadWholeFile(sPath, &sText));
  return sText;
}

// Builds the image a new archive must have, byte for byte. Tests compare whole files with it, and
// one plants it inside entry data as a decoy tail.
std::string EmptyArchiveBytes() {
  std::string sBytes(p4k::kEmptyArchiveSize, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&sBytes[0]);
  p4k::EncodeEmptyArchive(p, p + sBytes.size());
  return sBytes;
}

SArchiveEntryPlan Entry(const std::string& sName, uint64_t nCompressed, uint64_t nWritten = 0) {
  SArchiveEntryPlan entry;
  entry.sName = sName;
  entry.nCompressedSize = nCompressed;
  // Kept different from the compressed size for every size used here, so that code mixing up the
  // two fields fails. 10 compressed bytes give 31, which the file list test checks, and an empty
  // entry still claims 1.
  entry.nUncompressedSize = 3 * nCompressed + 1;
  entry.nBytesWritten = nWritten;
  return entry;
}

// An entry whose every field that loading and the local list carry has a value of its own.
SArchiveEntryPlan EntryWithMetadata(const std::string& sName, uint64_t nCompressed) {
  SArchiveEntryPlan entry = Entry(sName, nCompressed);
  entry.nCrc32 = 0xA1B2C3D4;
  entry.nCompressionMethod = 100;
  entry.nTime = 0x6021;
  entry.nDate = 0x5A9C;
  entry.nEncryption = 3;
  // The hash bytes rise from 1 and the signature bytes fall from 255. A copy that is shifted by
  // one byte, or taken from the other array, cannot compare equal.
  for (size_t i = 0; i < sizeof entry.arrSha256; ++i) entry.arrSha256[i] = uint8_t(i + 1);
  for (size_t i = 0; i < sizeof entry.arrSignature; ++i) entry.arrSignature[i] = uint8_t(255 - i);
  return entry;
}

// ---- Creating and opening -----------------------------------------------------------------------

TEST(ArchiveOpen, InAMissingDirectoryCreatesTheDirectoriesAndAnEmptyOneSectorArchive) {
  CTempDir dir;
  CRecordingListener listener;
  // The directory is passed with its trailing slash, since the archive path is expected to be
  // exactly this string followed by the file name.
  const std::string sDirectory = dir.PathOf("games/zyr") + "/";
  CZyrPakFile pak;
  pak.OpenPakFile("Data.p4k", sDirectory, listener);

  EXPECT_EQ(ReadFileBytes(sDirectory + "Data.p4k"), EmptyArchiveBytes());
  EXPECT_EQ(pak.GetFileEntryCount(), 0u);
  EXPECT_TRUE(pak.GetFreeBlocks().empty());
  // With no entries there is nothing in front of the tail, so the central directory starts at
  // offset 0 and the tail's single sector is the whole file.
  EXPECT_EQ(pak.GetCDRStartOffset(), 0u);
  EXPECT_EQ(pak.GetCurrentFileSize(), S);
  EXPECT_EQ(pak.GetDirectory(), sDirectory);
  EXPECT_EQ(pak.GetPakFilePath(), sDirectory + "Data.p4k");
  // GetDirectory returns the string as it was passed, but the loose file list path is the resolved
  // one, so a temporary directory reached through a symbolic link needs realpath here. The call
  // must follow the open, because realpath fails on a directory that does not exist yet.
  char szReal[PATH_MAX];
  ASSERT_NE(realpath(sDirectory.c_str(), szReal), nullptr);
  EXPECT_EQ(pak.GetLooseFileListPath(), std::string(szReal) + "/.LooseFiles.txt");
  EXPECT_TRUE(listener.arrErrors.empty());
}

TEST(ArchiveOpen, TheEarlierBuildsOptionsReadItsVisibleListAndNameBothSectorSizes) {
  SPakOpenOptions options;
  options.pszLooseFileListName = kEarlierLooseFileListName;
  options.eSectorSizeText = p4k::ESectorSizeText::kDriveChanged;
  CRecordingListener listener;
  {
    // The directory object is declared before the archive, so it is destroyed after it. Closing an
    // archive works on the file by its path, which therefore has to exist until then.
    CTempDir dir;
    // Both lists are present and name different files, so a single entry with the visible path
    // proves which list was read and that the two were not merged.
    ASSERT_TRUE(test::WriteWholeFile(dir.PathOf("LooseFiles.txt"),
                                     std::string(64, '0') + " Bin/visible.dll\r\n"));
    ASSERT_TRUE(test::WriteWholeFile(dir.PathOf(".LooseFiles.txt"),
                                     std::string(64, 'A') + " Bin/hidden.dll\r\n"));
    CZyrPakFile pak;
    pak.OpenPakFile("Data.p4k", dir.Path() + "/", listener, options);
    char szReal[PATH_MAX];
    ASSERT_NE(realpath(dir.Path().c_str(), szReal), nullptr);
    EXPECT_EQ(pak.GetLooseFileListPath(), std::string(szReal) + "/LooseFiles.txt");
    ASSERT_EQ(pak.GetLooseFiles().size(), 1u);
    EXPECT_STREQ(pak.GetLooseFiles()[0].key.pszPath, "Bin/visible.dll");
  }
  CTempDir dir;
  SArchivePlan plan;
  // The default options answer this same mismatch with the "structure has changed" text in the
  // table of broken archives. Only the size text option chosen above makes the message name 512
  // and 4096.
  plan.nRecordedSectorSize = 512;
  ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));
  CZyrPakFile pak;
  ExpectError(CatchFailure([&] { pak.OpenPakFile("Data.p4k", dir.Path() + "/", listener, options); }),
              ERROR_IO,
              "Sector size of hard drive changed (Old 512, New 4096). Please recreate the P4K "
              "file. (This can be caused by a file copy to a different kind of harddrive",
              dir.Path() + "/Data.p4k");
}

TEST(ArchiveOpen, AnExistingEmptyArchiveIsNotRewritten) {
  CTempDir dir;
  std::string sBytes = EmptyArchiveBytes();
  sBytes[4000] = 'Z';  // padding the loader never reads: a rewrite would clear it
  ASSERT_TRUE(test::WriteWholeFile(dir.PathOf("Data.p4k"), sBytes));
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  EXPECT_EQ(pPak->GetFileEntryCount(), 0u);
  // Closing comes before the comparison because the close sequence can touch the file too. The
  // check thus covers opening and closing together.
  pPak.reset();
  EXPECT_EQ(ReadFileBytes(dir.PathOf("Data.p4k")), sBytes);
}

TEST(ArchiveOpen, WhatACreationCutShortLeavesGetsTheEmptyTail) {
  // Nothing, or the sized sector whose tail was not written or was lost with the power.
  for (const std::string& sLeft : {std::string(), std::string(S, '\0')}) {
    SCOPED_TRACE(sLeft.size());
    CTempDir dir;
    ASSERT_TRUE(test::WriteWholeFile(dir.PathOf("Data.p4k"), sLeft));
    CRecordingListener listener;
    // The returned pointer is a temporary that dies at the end of this statement, so the archive
    // is already closed when the file is read back.
    OpenArchive(dir.Path(), listener);
    EXPECT_EQ(ReadFileBytes(dir.PathOf("Data.p4k")), EmptyArchiveBytes());
  }
  // Any other byte in that sector is not ours to overwrite.
  CTempDir dir;
  std::string sOther(S, '\0');
  // One nonzero byte at the very end is the hardest case for the all-zero check: a scan that
  // stopped short of the sector's last byte would take this file for an unfinished creation and
  // overwrite it.
  sOther[S - 1] = 1;
  ASSERT_TRUE(test::WriteWholeFile(dir.PathOf("Data.p4k"), sOther));
  CRecordingListener listener;
  EXPECT_THROW(OpenArchive(dir.Path(), listener), SErrorEvent);
  EXPECT_EQ(ReadFileBytes(dir.PathOf("Data.p4k")), sOther);
}

TEST(ArchiveOpen, CreatePakFileReturnsAtOnceAndItsTaskLetsGoBeforeReporting) {
  CTempDir dir;
  CRecordingListener listener;
  CZyrPakFilePtr pPak = CreatePakFile("Data.p4k", dir.Path() + "/", listener);
  ASSERT_TRUE(pPak);
  // The open runs in a task, so the size, the error list and the reference count may be read only
  // after this wait.
  ASSERT_TRUE(listener.finished.Wait(30000));
  EXPECT_TRUE(listener.arrErrors.empty());
  // A count of 1 right after the wait means the task dropped its own reference before it
  // signalled. If it signalled first, this check would fail now and then, and the caller could not
  // rely on its reset being the one that closes the archive.
  EXPECT_EQ(pPak.use_count(), 1);
  EXPECT_EQ(pPak->GetCurrentFileSize(), S);

  // A failing open reaches the listener.
  ASSERT_TRUE(test::WriteWholeFile(dir.PathOf("Short.p4k"), std::string(S - 1, 'x')));
  CRecordingListener failing;
  // The caller gets a valid pointer even though the open is going to fail. Nothing is thrown here,
  // and the error arrives through the listener alone.
  CZyrPakFilePtr pShort = CreatePakFile("Short.p4k", dir.Path() + "/", failing);
  ASSERT_TRUE(failing.finished.Wait(30000));
  ASSERT_EQ(failing.arrErrors.size(), 1u);
  ExpectError(failing.arrErrors[0], ERROR_P4K,
              "Unable to find EndOfCentralDirectoryPosition marker in P4K");
  EXPECT_EQ(pShort.use_count(), 1);
}

// ---- Loading ------------------------------------------------------------------------------------

TEST(ArchiveLoad, EntriesFreeBlocksCountersAndTheTailImageComeFromDisk) {
  CTempDir dir;
  SArchivePlan plan;
  // The planned layout, in sectors: this entry takes [0, 3S), one for its local record and two for
  // 5000 bytes. The empty second entry takes [3S, 4S) for its record alone. After the gap the
  // third takes [6S, 11S), since 3S + 1 bytes need four data sectors, and the tail follows at 11S.
  plan.arrEntries.push_back(EntryWithMetadata("Data/b.dds", 5000));  // 10-byte name
  plan.arrEntries.push_back(Entry("Data/Objects/a.cgf", 0));
  // The third entry is recorded as fully written. A counter equal to the compressed size is the
  // highest value the loader accepts; one more is refused in the table of broken archives.
  plan.arrEntries.push_back(Entry("Data/Sounds/c.wem", 3 * S + 1, 3 * S + 1));
  SArchiveEntryPlan& first = plan.arrEntries[0];
  first.nBytesWritten = 1234;
  first.nReserved = 77;
  // A gap of two sectors between the second and third entry, listed as a free block.
  plan.arrEntries[2].nLocalRecordOffset = 3 * S + S + 2 * S;
  plan.arrFreeBlocks = {{4 * S, 2 * S}};
  ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));

  CRecordingListener listener;
  test::OpenProgressWindow(listener);
  auto pPak = OpenArchive(dir.Path(), listener);
  ASSERT_EQ(pPak->GetFileEntryCount(), 3u);
  EXPECT_EQ(pPak->GetCDRStartOffset(), plan.nTailStartOffset);
  ASSERT_EQ(pPak->GetFreeBlocks().size(), 1u);
  EXPECT_EQ(pPak->GetFreeBlocks()[0].nOffset, 4 * S);
  EXPECT_EQ(pPak->GetFreeBlocks()[0].nSize, 2 * S);
  // The tail is encoded after WriteArchive has run on the same plan, so the expected image is
  // built from the offsets used for the file. The loaded buffer must match it in length and
  // content, because the counters are later updated inside that image.
  const std::vector<uint8_t> arrTail = test::EncodeArchiveTail(plan);
  ASSERT_EQ(pPak->GetCDRBuffer().size(), arrTail.size());
  EXPECT_EQ(memcmp(pPak->GetCDRBuffer().data(), arrTail.data(), arrTail.size()), 0);

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SArchiveEntryPlan& want = plan.arrEntries[i];
    const CZyrPakFileEntry& entry = pPak->GetFileEntry(i);
    EXPECT_STREQ(entry.GetFileName().pszPath, want.sName.c_str());
    EXPECT_EQ(pPak->GetFileIndex(entry.GetFileName()), i);
    // Interning the same path again must give the same handle, so the lookup by name has to return
    // the very same object as the lookup by index, not an equal copy.
    EXPECT_EQ(pPak->GetFileEntry(MakeFileName(want.sName)), &pPak->GetFileEntry(i));
    EXPECT_EQ(entry.GetDataOffset(), want.nLocalRecordOffset + S);
    EXPECT_EQ(entry.GetCompressedFileSize(), want.nCompressedSize);
    // The counter exists twice, in the tail image and in the entry's central record. This reads it
    // by index, and the central record is checked separately below.
    EXPECT_EQ(pPak->GetFlushToDiskBytes(uint32_t(i)), want.nBytesWritten);

    const SCentralFileRecord& central = entry.GetCentralDirectoryRecord();
    EXPECT_EQ(central.fileName, entry.GetFileName());
    EXPECT_EQ(central.bytes_already_written_to_disk, want.nBytesWritten);
    EXPECT_EQ(central.reserved, want.nReserved);
    EXPECT_EQ(central.header.nFileNameLength, want.sName.size());
    EXPECT_EQ(central.extra.zip64.nLocalRecordOffset, want.nLocalRecordOffset);

    const CLocalFileRecord& local = entry.GetLocalFileRecord();
    EXPECT_EQ(local.m_nLocalFileRecordOffset, want.nLocalRecordOffset);
    EXPECT_EQ(local.m_FileName, entry.GetFileName());
    EXPECT_EQ(local.m_Header.nSignature, p4k::kLocalRecordSignature);
    EXPECT_EQ(local.m_Header.nCompressionMethod, want.nCompressionMethod);
    EXPECT_EQ(local.m_Header.nLastModTime, want.nTime);
    EXPECT_EQ(local.m_Header.nLastModDate, want.nDate);
    EXPECT_EQ(local.m_Header.nCrc32, want.nCrc32);
    // As is usual in ZIP64, the 32-bit size fields hold only a marker and the real sizes are in
    // the ZIP64 block checked below. Code that reads sizes from the header would get the marker.
    EXPECT_EQ(local.m_Header.nCompressedSize, p4k::kNoSize32);
    EXPECT_EQ(local.m_Header.nUncompressedSize, p4k::kNoSize32);
    EXPECT_EQ(local.m_Header.nFileNameLength, want.sName.size());
    // The extra field is stretched to fill the rest of the sector, which is what puts the data on
    // a sector boundary. With the 30-byte ZIP local header and a 10-byte name it is 4096 - 30 - 10
    // = 4056 bytes.
    EXPECT_EQ(local.m_Header.nExtraFieldLength, S - p4k::kLocalHeaderSize - want.sName.size());
    EXPECT_EQ(local.m_Zip64.nUncompressedSize, want.nUncompressedSize);
    EXPECT_EQ(local.m_Zip64.nCompressedSize, want.nCompressedSize);
    EXPECT_EQ(local.m_Zip64.nLocalRecordOffset, want.nLocalRecordOffset);
  }

  const SCentralFileRecord& central = pPak->GetFileEntry(0).GetCentralDirectoryRecord();
  EXPECT_EQ(memcmp(central.extra.arrSha256, first.arrSha256, sizeof first.arrSha256), 0);
  EXPECT_EQ(memcmp(central.extra.arrSignature, first.arrSignature, sizeof first.arrSignature), 0);
  EXPECT_EQ(central.extra.nEncryption, 3);

  // A 10-byte name and 5000 stored bytes: one sector of local record, then the data.
  const CZyrPakFileEntry& small = pPak->GetFileEntry(0);
  EXPECT_EQ(small.GetUsedSize(*pPak), 4096u + 5000u);
  // The used size of 9096 bytes is rounded up to whole sectors, giving three. This is the room the
  // entry occupies, and so the distance to the next entry when there is no gap.
  EXPECT_EQ(small.GetAlignedSize(*pPak), 12288u);
  EXPECT_EQ(small.GetLocalFileRecord().GetSize(*pPak), 4096u);

  // The progress window was open: the first entry's event was forwarded.
  ASSERT_FALSE(listener.arrEvents.empty());
  EXPECT_EQ(listener.arrEvents[0].nEventId, STAGE_EVENT_ARCHIVE_LOADING);
  // The first word is the number of entries and the second the index of the one being loaded,
  // counted from 0.
  EXPECT_EQ(listener.arrEvents[0].nWords[0], 3u);
  EXPECT_EQ(listener.arrEvents[0].nWords[1], 0u);
}

TEST(ArchiveLoad, AnEndRecordSignatureInTheDataBeforeTheTailDoesNotWin) {
  CTempDir dir;
  SArchivePlan plan;
  plan.arrEntries.push_back(Entry("Data/x.bin", S));
  ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));
  // The entry's data sector, just inside the search window, holds a whole empty tail.
  std::string sBytes = ReadFileBytes(dir.PathOf("Data.p4k"));
  // The file is [0, S) record, [S, 2S) data and [2S, 3S) tail, so its last two sectors hold two
  // valid end records. The search has to settle on the later one. Taking the earlier would load an
  // archive with no entries whose directory starts at S.
  sBytes.replace(S, S, EmptyArchiveBytes());
  ASSERT_TRUE(test::WriteWholeFile(dir.PathOf("Data.p4k"), sBytes));

  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  EXPECT_EQ(pPak->GetFileEntryCount(), 1u);
  EXPECT_EQ(pPak->GetCDRStartOffset(), 2 * S);
}

TEST(ArchiveLoad, EndRecordsStartingBeforeTheSearchWindowAreReadFromTheirOwnSector) {
  // One entry, and enough empty free-block records that the ZIP64 end record starts 40 bytes
  // before the tail's second sector: its signature is then 36 bytes into the window, which
  // starts at that sector.
  CTempDir dir;
  SArchivePlan plan;
  // The empty name makes the central record as short as it can be, and the zero-sized blocks below
  // cover no sector. The tail can thus be tuned to an exact length without causing an overlap
  // error.
  plan.arrEntries.push_back(Entry("", 0));
  plan.arrFreeBlocks.assign(237, SFreeBlock{0, 0});
  ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));
  // Guards the arithmetic of this test. If a record size changed, the end records would move off
  // the sector boundary and the test would pass without reaching its case. The ZIP64 end record is
  // 56 bytes and its locator 20, so from 40 bytes before the boundary the end record begins at 56
  // + 20 - 40 = 36.
  ASSERT_EQ(p4k::TailRecordsSize(1, 237, p4k::CentralDirectoryRecordSize(0)),
            S - 40 + p4k::kEndRecordsSize);
  // Pad the tail to three sectors so that the window is its last two.
  platform::CFile file;
  ASSERT_TRUE(file.Open(dir.PathOf("Data.p4k").c_str(), platform::EFileAccess::kReadWrite,
                        platform::EFileDisposition::kOpenExisting));
  ASSERT_TRUE(file.SetLength(plan.nTailStartOffset + 3 * S));
  file.Close();

  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  // Both counts come from records that begin before the window. They are right only if the loader
  // follows the position it found back into the preceding sector.
  EXPECT_EQ(pPak->GetFileEntryCount(), 1u);
  EXPECT_EQ(pPak->GetFreeBlocks().size(), 237u);
}

TEST(ArchiveLoad, RefusesBrokenArchivesAndLeavesTheirFilesAlone) {
  struct SCase {
    const char* pszName;
    std::function<std::string(const CTempDir&)> fnMake;  // writes Data.p4k, returns its bytes
    int32_t nType;
    const char* pszMessage;     // message, or the invariant's description
    const char* pszFunction;    // the invariant's function, nullptr for other failures
    bool bDetailIsPath;
  };
  // Turns an edit of a valid one-entry plan into a maker function. The edit is captured by value
  // because the returned function runs much later, when this parameter is gone. The edit is
  // applied before writing, so that offsets left unset are still filled in around it.
  auto archive = [](std::function<void(SArchivePlan&)> fnEdit) {
    return [fnEdit](const CTempDir& dir) {
      SArchivePlan plan;
      plan.arrEntries.push_back(Entry("Data/a.dds", 3 * S));
      fnEdit(plan);
      EXPECT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));
      std::string sBytes;
      test::ReadWholeFile(dir.PathOf("Data.p4k"), &sBytes);
      return sBytes;
    };
  };
  // The filler is nonzero on purpose: zeroed sectors could be mistaken for an interrupted
  // creation, which is completed instead of refused.
  auto bytes = [](uint64_t nSize) {
    return [nSize](const CTempDir& dir) {
      const std::string sBytes(nSize, '\x01');
      EXPECT_TRUE(test::WriteWholeFile(dir.PathOf("Data.p4k"), sBytes));
      return sBytes;
    };
  };
  const char* kStructureChanged = "p4k structure has changed. Please recreate the P4K file.";
  // Each row should trip just the check it names. In the long name row, 30 bytes of ZIP local
  // header, 32 of ZIP64 field and 4031 of name make 4093, leaving 3 bytes where the padding block
  // needs 4. In the last row the blocks are [6S, 7S) and [4S, 7S), listed in falling order, and
  // share the sector at 6S.
  const SCase cases[] = {
      {"one byte short of a sector", bytes(S - 1), ERROR_P4K,
       "Unable to find EndOfCentralDirectoryPosition marker in P4K", nullptr, false},
      {"not a whole number of sectors", bytes(2 * S + 1), ERROR_IO, kStructureChanged, nullptr,
       true},
      {"laid out with 512-byte sectors",
       archive([](SArchivePlan& s) { s.nRecordedSectorSize = 512; }), ERROR_IO,
       kStructureChanged, nullptr, true},
      {"counter above the compressed size",
       archive([](SArchivePlan& s) { s.arrEntries[0].nBytesWritten = 3 * S + 1; }),
       ERROR_INVARIANT,
       "m_arrFileEntries.back().GetCentralDirectoryRecord().bytes_already_written_to_disk > "
       "m_arrFileEntries.back().GetCompressedFileSize()",
       "LoadPakFile", false},
      {"entry data running into the tail",
       archive([](SArchivePlan& s) { s.nTailStartOffset = 3 * S; }), ERROR_P4K,
       "Entry beyond the tail start in P4K", nullptr, false},
      {"compressed size near 2^64",
       archive([](SArchivePlan& s) {
         // The tail start is set by hand, as it cannot be derived from such a size.
         s.nTailStartOffset = 4 * S;
         // The data starts at 4096, and 4096 + (2^64 - 101) wraps to 3995, well below the tail at
         // 4S. A check that simply adds offset and size would accept this entry, so the comparison
         // must not overflow.
         s.arrEntries[0].nCompressedSize = UINT64_MAX - 100;
       }),
       ERROR_P4K, "Entry beyond the tail start in P4K", nullptr, false},
      {"local record off the sector grid",
       archive([](SArchivePlan& s) {
         // The data would start at 512 + 4096 = 4608, which leaves 512 when divided by the sector
         // size.
         s.arrEntries[0].nLocalRecordOffset = 512;
         // The entry ends at 4S + 512, so a tail at 5S keeps it clear of the tail check and only
         // the alignment can fail.
         s.nTailStartOffset = 5 * S;
       }),
       ERROR_INVARIANT, "m_nDataOffset % rPakFile.GetPhysicalSectorSize()", "CZyrPakFileEntry",
       false},
      {"name too long for the padding block",
       archive([](SArchivePlan& s) { s.arrEntries[0].sName.assign(4031, 'n'); }),
       ERROR_INVARIANT, "nAlignedHeaderSize - nHeaderSize < 4", "CLocalFileRecord", false},
      {"name with a NUL byte",
       archive([](SArchivePlan& s) { s.arrEntries[0].sName = std::string("Data/a\0b", 8); }),
       ERROR_P4K, "Entry name holds a NUL byte in P4K", nullptr, false},
      // Layouts on which the structure update would place data over live data. Data/a.dds
      // takes [0, 4S): one sector of local record, three of data.
      {"the same name twice, in two places",
       archive([](SArchivePlan& s) { s.arrEntries.push_back(Entry("Data/a.dds", S)); }),
       ERROR_P4K, "Duplicate entry name in P4K", nullptr, false},
      {"an entry starting inside another",
       archive([](SArchivePlan& s) {
         s.arrEntries.push_back(Entry("Data/b.dds", S));
         // The second entry takes [3S, 5S) and so lies on the last data sector of the first, which
         // ends at 4S.
         s.arrEntries.back().nLocalRecordOffset = 3 * S;
       }),
       ERROR_P4K, "Overlapping entries in P4K", nullptr, false},
      {"an entry listed before the one it lies inside",
       archive([](SArchivePlan& s) {
         s.arrEntries.insert(s.arrEntries.begin(), Entry("Data/b.dds", 0));
         // After the insertion, index 0 is the new empty entry at [2S, 3S) and index 1 the
         // original at [0, 4S). The listed order is the reverse of the order by offset, so the
         // overlap has to be found whatever order the directory has.
         s.arrEntries[0].nLocalRecordOffset = 2 * S;
         s.arrEntries[1].nLocalRecordOffset = 0;
         s.nTailStartOffset = 4 * S;
       }),
       ERROR_P4K, "Overlapping entries in P4K", nullptr, false},
      {"a free block over an entry's last sector",
       archive([](SArchivePlan& s) { s.arrFreeBlocks = {{3 * S, 2 * S}}; }), ERROR_P4K,
       "Free block overlaps an entry in P4K", nullptr, false},
      {"a free block holding a whole entry",
       archive([](SArchivePlan& s) {
         s.arrEntries[0].nLocalRecordOffset = S;
         // The block [0, 6S) surrounds the entry at [S, 5S). Neither end of the block lies inside
         // the entry, so testing only the block's ends against the entry would miss it.
         s.arrFreeBlocks = {{0, 6 * S}};
       }),
       ERROR_P4K, "Free block overlaps an entry in P4K", nullptr, false},
      {"two free blocks sharing a sector",
       archive([](SArchivePlan& s) { s.arrFreeBlocks = {{6 * S, S}, {4 * S, 3 * S}}; }),
       ERROR_P4K, "Overlapping free blocks in P4K", nullptr, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    // The maker returns the file as it stood before the open, which is what the last check of the
    // loop compares with.
    const std::string sBytes = c.fnMake(dir);
    CRecordingListener listener;
    const SErrorEvent error = CatchFailure([&] { OpenArchive(dir.Path(), listener); });
    // A row with a function name expects a broken invariant, identified by function and condition
    // text. Other rows are matched by error type, message and detail, where the detail is either
    // the archive path or empty.
    if (c.pszFunction != nullptr) {
      ExpectInvariant(error, c.pszFunction, c.pszMessage);
    } else {
      ExpectError(error, c.nType, c.pszMessage, c.bDetailIsPath ? dir.PathOf("Data.p4k") : "");
    }
    EXPECT_EQ(ReadFileBytes(dir.PathOf("Data.p4k")), sBytes);
  }
}

// ---- Entries, index and counters ----------------------------------------------------------------

TEST(ArchiveEntries, ANewEntryHasTheFieldsOfAPlacedEntryAndWritesADecodableHeader) {
  // The archive is never opened. Building an entry and its header works without a file behind it,
  // as the entry asks it only for layout facts such as the sector size.
  CZyrPakFile pak;
  const SFileName name = MakeFileName("Data/new/entry.dds");  // 18 bytes
  CZyrPakFileEntry entry(pak, name, 5 * S);
  EXPECT_EQ(entry.GetFileName(), name);
  EXPECT_EQ(entry.GetDataOffset(), 6 * S);
  const CLocalFileRecord& local = entry.GetLocalFileRecord();
  EXPECT_EQ(local.m_nLocalFileRecordOffset, 5 * S);
  // For now the extra field covers just the ZIP64 block. The padding up to the sector boundary is
  // added once the name is known.
  EXPECT_EQ(local.m_Header.nExtraFieldLength, 32);
  EXPECT_EQ(local.m_Header.nCompressionMethod, 8);
  // The local record starts without a name although the entry already has one. Whoever completes
  // the entry must fill in both the name and its length, as done further down.
  EXPECT_EQ(local.m_Header.nFileNameLength, 0);
  EXPECT_EQ(local.m_FileName.nHandle, INVALID_TRIE_HANDLE);
  const SCentralFileRecord& central = entry.GetCentralDirectoryRecord();
  // All bits set in the disk number and the local header offset is the ZIP64 way of saying that
  // the real values are in the extra block.
  EXPECT_EQ(central.header.nDiskNumberStart, 0xFFFF);
  EXPECT_EQ(central.header.nLocalHeaderOffset, 0xFFFFFFFFu);
  EXPECT_EQ(central.header.nExtraFieldLength, 206);
  EXPECT_EQ(central.extra.nSignatureBlockId, 0x5000);
  EXPECT_EQ(central.extra.nSha256BlockSize, 36);
  EXPECT_EQ(central.bytes_already_written_to_disk, 0u);

  SFileHashEntry record{};
  record.crc32 = 0x01020304;
  record.compression_method = 100;
  record.last_mod_file_time = 0x1111;
  record.last_mod_file_date = 0x2222;
  record.compressed_size = 777;
  record.uncompressed_size = 999;
  record.encryption = 2;
  // The last hash byte and the first signature byte are set, so a copy that ends early or starts
  // late is noticed.
  record.sha256[31] = 0xEE;
  record.signature[0] = 0xDD;
  entry.SetFromFileRecord(record);
  EXPECT_EQ(entry.GetCompressedFileSize(), 777u);
  EXPECT_EQ(entry.GetCentralDirectoryRecord().extra.zip64.nCompressedSize, 777u);
  EXPECT_EQ(entry.GetCentralDirectoryRecord().header.nCrc32, 0x01020304u);
  EXPECT_EQ(entry.GetCentralDirectoryRecord().extra.arrSha256[31], 0xEE);
  EXPECT_EQ(entry.GetCentralDirectoryRecord().extra.arrSignature[0], 0xDD);
  EXPECT_EQ(entry.GetCentralDirectoryRecord().extra.nEncryption, 2);
  // The local record counts as one full sector even before its name is set, so the used size does
  // not change when the entry is completed.
  EXPECT_EQ(entry.GetUsedSize(pak), S + 777);

  // As the structure update completes a new entry: the name goes into the local record.
  CLocalFileRecord& rLocal = entry.GetLocalFileRecord();
  rLocal.m_FileName = name;
  rLocal.m_Header.nFileNameLength = 18;
  // Must come after the name length is set, since the padding is what the header and name leave of
  // the sector: 4096 - 30 - 18 = 4048. Computed earlier, it would be 18 bytes too long and the
  // data would no longer start on a sector boundary.
  rLocal.UpdateExtranFieldLength(pak);
  std::vector<uint8_t> arrSector(S, 0);
  rLocal.WriteHeader(arrSector.data(), arrSector.data() + S);
  const p4k::SDecodedLocalRecord decoded =
      p4k::DecodeLocalRecord(arrSector.data(), arrSector.data() + S);
  EXPECT_EQ(decoded.sName, "Data/new/entry.dds");
  EXPECT_EQ(decoded.record.header.nCompressionMethod, 100);
  EXPECT_EQ(decoded.record.header.nLastModDate, 0x2222);
  EXPECT_EQ(decoded.record.zip64.nCompressedSize, 777u);
  EXPECT_EQ(rLocal.GetSize(pak), S);
}

TEST(ArchiveIndex, APathInternedAfterTheIndexWasBuiltHasNoEntry) {
  CTempDir dir;
  SArchivePlan plan;
  plan.arrEntries.push_back(Entry("Data/indexed.bin", 10));
  ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  // Another job in the process interns paths while this archive is open.
  const SFileName later = MakeFileName("Data/interned-later-" + std::to_string(getpid()));
  EXPECT_EQ(pPak->GetFileIndex(later), CZyrPakFile::kNoEntryIndex);
  EXPECT_EQ(pPak->GetFileEntry(later), nullptr);
  EXPECT_EQ(pPak->GetFileIndex(SFileName{}), CZyrPakFile::kNoEntryIndex);
  EXPECT_EQ(pPak->GetFileIndex(MakeFileName("Data/indexed.bin")), 0u);
}

TEST(ArchiveCounters, StayEqualInTheBlockAndTheEntryAndNeverPassTheCompressedSize) {
  CTempDir dir;
  SArchivePlan plan;
  plan.arrEntries.push_back(Entry("Data/one.bin", 1000, 100));
  plan.arrEntries.push_back(Entry("Data/two.bin", 2000, 0));
  ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));
  CRecordingListener listener;
  auto pPak = OpenArchive(dir.Path(), listener);
  // Reads the entry's own copy of the counter, while GetFlushToDiskBytes reads the one in the tail
  // image. Both are compared after every change, because an update that reached only one would
  // leave memory and the saved archive in disagreement.
  auto entryCount = [&](uint32_t i) {
    return pPak->GetFileEntry(i).GetCentralDirectoryRecord().bytes_already_written_to_disk;
  };

  pPak->AddFlushToDiskBytes(0, 400);
  // Reaches the compressed size of 2000 exactly, which is allowed: the limit is inclusive.
  pPak->AddFlushToDiskBytes(1, 2000);
  EXPECT_EQ(pPak->GetFlushToDiskBytes(0), 500u);
  EXPECT_EQ(entryCount(0), 500u);
  EXPECT_EQ(pPak->GetFlushToDiskBytes(1), 2000u);

  const char* kTooMuch =
      "pInstallDuringPlayBlocks[nFileIndex].bytes_already_written_to_disk > "
      "rFileEntry.GetCompressedFileSize()";
  // The counter stands at 500 of 1000. Adding 501 gives 1001, one too many. Adding UINT64_MAX
  // wraps to 499, which looks valid, so the sum alone cannot be trusted for the check. In both
  // cases neither copy may change, which means the check has to come before the update.
  for (uint64_t nBytes : {uint64_t{501}, UINT64_MAX}) {
    ExpectInvariant(CatchFailure([&] { pPak->AddFlushToDiskBytes(0, nBytes); }),
                    "AddFlushToDiskBytes", kTooMuch);
    EXPECT_EQ(pPak->GetFlushToDiskBytes(0), 500u);
    EXPECT_EQ(entryCount(0), 500u);
  }

  pPak->ResetFlushToDiskBytes(1);
  EXPECT_EQ(pPak->GetFlushToDiskBytes(1), 0u);
  EXPECT_EQ(entryCount(1), 0u);
  EXPECT_EQ(pPak->GetFlushToDiskBytes(0), 500u);
}

TEST(LocalFileList, HoldsOneRecordPerEntrySortedByHandle) {
  // Interned in reverse first, so the central directory's order is the reverse of handle order.
  const std::string sPrefix = "Data/sorted-" + std::to_string(getpid()) + "/";
  const std::vector<std::string> arrNames = {sPrefix + "a", sPrefix + "b", sPrefix + "c"};
  // Counts down with an unsigned index: the test sees the value before the decrement, so the body
  // runs for 2, 1 and 0 and the loop stops without wrapping. The name ending in "c" gets the
  // lowest handle.
  for (size_t i = arrNames.size(); i-- > 0;) MakeFileName(arrNames[i]);

  CTempDir dir;
  SArchivePlan plan;
  for (const std::string& sName : arrNames) plan.arrEntries.push_back(Entry(sName, 10));
  // The reference is taken after the last push_back. A later one could reallocate the vector and
  // leave it dangling.
  const SArchiveEntryPlan& first = plan.arrEntries[0] = EntryWithMetadata(arrNames[0], 10);
  ASSERT_TRUE(test::WriteArchive(dir.PathOf("Data.p4k"), plan));
  CRecordingListener listener;
  CZyrPakFilePtr pPak = OpenArchive(dir.Path(), listener);

  CRecordingListener stage;
  // The list is returned before it is filled. Its contents belong to the task until the stage
  // listener has been signalled, so nothing may be read from it before the wait.
  std::shared_ptr<CFileHashList> pList = FillFileHashList(pPak, stage);
  ASSERT_TRUE(stage.finished.Wait(30000));
  EXPECT_TRUE(stage.arrErrors.empty());
  ASSERT_EQ(pList->Size(), 3u);
  // Sorting is by handle, not by text, so the first path interned comes first even though it is
  // last in the central directory.
  EXPECT_STREQ((*pList)[0].key.pszPath, arrNames[2].c_str());
  EXPECT_STREQ((*pList)[2].key.pszPath, arrNames[0].c_str());
  EXPECT_LT((*pList)[0].key.nHandle, (*pList)[1].key.nHandle);

  const SFileHashEntry& record = (*pList)[2].record;
  EXPECT_EQ(record.reserved, 4);
  EXPECT_EQ(record.loose_file, 0);
  EXPECT_EQ(record.crc32, first.nCrc32);
  EXPECT_EQ(record.compression_method, first.nCompressionMethod);
  EXPECT_EQ(record.last_mod_file_time, first.nTime);
  EXPECT_EQ(record.last_mod_file_date, first.nDate);
  EXPECT_EQ(record.compressed_size, 10u);
  EXPECT_EQ(record.uncompressed_size, 31u);
  EXPECT_EQ(memcmp(record.sha256, first.arrSha256, sizeof record.sha256), 0);
  EXPECT_EQ(memcmp(record.signature, first.arrSignature, sizeof record.signature), 0);
  EXPECT_EQ(record.encryption, first.nEncryption);
  // The filling task held the archive only while it worked. If it kept its reference, a reset by
  // the caller would not close the archive.
  EXPECT_EQ(pPak.use_count(), 1);
}

// ---- The close sequence -------------------------------------------------------------------------

TEST(ArchiveClose, RestoresTheSizeTheArchiveKept) {
  CTempDir dir;
  CRecordingListener listener;
  const std::string sPath = dir.PathOf("Data.p4k");
  auto pPak = OpenArchive(dir.Path(), listener);
  // The archive now remembers two sectors as its size. Closing goes by this remembered value, not
  // by the length it finds on disk.
  pPak->ResizeMemoryMappedFile(2 * S, listener);
  // Something lengthened the file behind the archive's back (a resize that failed half-way).
  {
    platform::CFile file;
    ASSERT_TRUE(file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                          platform::EFileDisposition::kOpenExisting));
    ASSERT_TRUE(file.SetLength(7 * S));
  }
  // Dropping the only reference runs the close sequence, which cuts the file from 7S back to 2S.
  pPak.reset();
  uint64_t nSize = 0;
  ASSERT_TRUE(platform::QueryFileSize(sPath.c_str(), nSize));
  EXPECT_EQ(nSize, 2 * S);
}

TEST(ArchiveClose, AFailureGoesToTheSinkAndTheLockIsReleased) {
  CTempDir dir;
  CRecordingListener listener;
  const std::string sPath = dir.PathOf("Data.p4k");
  auto pPak = OpenArchive(dir.Path(), listener);
  pPak->ResizeMemoryMappedFile(3 * S, listener);
  std::vector<SErrorEvent> arrFailures;
  // The close runs during destruction, where throwing is not an option, so the sink is the one way
  // a failure gets out. It has to be set before the reset below.
  pPak->SetCloseFailureSink([&](const SErrorEvent& error) { arrFailures.push_back(error); });
  // The path now names a directory: the size cannot be set back.
  ASSERT_EQ(rename(sPath.c_str(), dir.PathOf("moved.p4k").c_str()), 0);
  ASSERT_EQ(mkdir(sPath.c_str(), 0755), 0);
  pPak.reset();

  ASSERT_EQ(arrFailures.size(), 1u);
  EXPECT_EQ(arrFailures[0].nType, ERROR_IO);
  // rfind with position 0 tests for a prefix. The rest of the message carries the system's error
  // and is not compared.
  EXPECT_EQ(std::string(arrFailures[0].szMessage).rfind("ResizeFile::CreateFile failed with", 0),
            0u)
      << arrFailures[0].szMessage;
  EXPECT_EQ(std::string(arrFailures[0].szDetail), sPath);
  // The lock went with the object: the moved archive can be locked again.
  platform::CFile moved;
  ASSERT_TRUE(moved.Open(dir.PathOf("moved.p4k").c_str(), platform::EFileAccess::kRead,
                         platform::EFileDisposition::kOpenExisting));
  // The lock belongs to the file and not to its name, so it is tested on the moved file. It could
  // not be taken if the failed close had left the archive's handle open.
  EXPECT_TRUE(moved.TryLockExclusive());
}

TEST(AlignedBuffer, KeepsThePrefixAndZeroesEverythingAfterTheLogicalEnd) {
  CZyrPakFile pak;
  CAlignedBuffer buffer;
  EXPECT_EQ(buffer.aligned_size(pak), 0u);
  buffer.resize(5000, pak);
  ASSERT_EQ(buffer.aligned_size(pak), 2 * S);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % S, 0u);
  // Fills both sectors, including the 3192 bytes past the logical size of 5000, so that any stale
  // byte the buffer fails to clear is visible.
  memset(buffer.data(), 0x11, 2 * S);

  struct SStep {
    uint64_t nSize;
    // This can be lower than the new size. Growing from 4500 to 9000 keeps 4500 bytes, because
    // everything past the old logical end was cleared and the added room starts as zeroes.
    uint64_t nKept;  // bytes still 0x11
  };
  // Shrinking inside the same sectors, growing across a sector, shrinking across one.
  const SStep steps[] = {{4500, 4500}, {9000, 4500}, {100, 100}, {100, 100}};
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.nSize);
    buffer.resize(step.nSize, pak);
    EXPECT_EQ(buffer.size(), step.nSize);
    // The steps need 2, 3, 1 and 1 sectors. The last one repeats the size, and must neither move
    // the contents nor clear them.
    ASSERT_EQ(buffer.aligned_size(pak), AlignUp(step.nSize, S));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % S, 0u);
    for (uint64_t i = 0; i < buffer.aligned_size(pak); ++i)
      ASSERT_EQ(buffer.data()[i], i < step.nKept ? 0x11 : 0) << i;
  }
  buffer.resize(0, pak);
  EXPECT_EQ(buffer.aligned_size(pak), 0u);
}

// A moved-from buffer is empty and can be filled again; the target owns the bytes.
TEST(AlignedBuffer, AMovedFromBufferIsEmptyAndUsable) {
  CZyrPakFile pak;
  CAlignedBuffer source;
  source.resize(5000, pak);
  memset(source.data(), 0x22, 5000);
  // The address is kept to show that a move hands over the allocation itself. A copy would have
  // equal bytes at another address.
  const uint8_t* pBytes = source.data();

  auto expectEmptyAndRefill = [&](CAlignedBuffer& moved) {
    EXPECT_EQ(moved.data(), nullptr);
    ASSERT_EQ(moved.size(), 0u);
    ASSERT_EQ(moved.aligned_size(pak), 0u);
    // A refill allocates anew and must again be zero up to the end of the sector, although the
    // moved bytes were 0x22.
    moved.resize(100, pak);
    ASSERT_NE(moved.data(), nullptr);
    EXPECT_EQ(moved.aligned_size(pak), S);
    for (uint64_t i = 0; i < S; ++i) ASSERT_EQ(moved.data()[i], 0) << i;
  };

  CAlignedBuffer constructed(std::move(source));
  EXPECT_EQ(constructed.data(), pBytes);
  EXPECT_EQ(constructed.size(), 5000u);
  expectEmptyAndRefill(source);

  CAlignedBuffer assigned;
  // The target already owns three sectors. The assignment has to replace them, pointer and sizes
  // alike, so the aligned size drops to the two sectors that 5000 bytes need.
  assigned.resize(3 * S, pak);
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.data(), pBytes);
  EXPECT_EQ(assigned.size(), 5000u);
  EXPECT_EQ(assigned.aligned_size(pak), 2 * S);
  expectEmptyAndRefill(constructed);

  // Moving onto itself keeps the bytes.
  CAlignedBuffer& self = assigned;
  // Source and target are one object here. An assignment that freed the target before taking over
  // the source would lose the bytes, so the last of them is read back as well.
  assigned = std::move(self);
  EXPECT_EQ(assigned.data(), pBytes);
  EXPECT_EQ(assigned.size(), 5000u);
  EXPECT_EQ(assigned.data()[4999], 0x22);
}

}  // namespace
}  // namespace zyr
