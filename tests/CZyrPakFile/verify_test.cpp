// Checking an installation against its own records, and preparing its repair.
#include "CZyrPakFile/CZyrPakFile_verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CZyrPakFile/CContentCheck.h"
#include "util/sha256_lanes.h"
#include "CZyrPakFile/archive_test_support.h"
#include "coding.h"
#include "manifest_writer.h"
#include "object_encoder.h"
#include "support/child_process.h"
#include "support/p4k_content_archive.h"

namespace zyr {
namespace {

namespace fs = std::filesystem;
using test::CatchFailure;
using test::CRecordingListener;
using test::CTempDir;
using test::SArchivePlan;
using test::SContentArchive;
using test::SContentFile;

// Content that no codec shrinks, so that stored sizes follow the content's.
std::string Noise(size_t nBytes, uint32_t nSeed) {
  // A 32-bit xorshift generator, with the low byte of its state as the next character. The same
  // seed gives the same bytes, so a test can call Noise again instead of keeping a copy.
  std::string s(nBytes, '\0');
  // A state of 0 would stay 0 through the shifts and give nothing but zero bytes. The + 1 keeps
  // seed 0 from starting there. As the multiplier is odd, exactly one 32-bit seed still wraps to
  // 0, and the small seeds used here are not it.
  uint32_t x = nSeed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Text(size_t nBytes, uint32_t nSeed) {
  std::string s;
  while (s.size() < nBytes) s += "line " + std::to_string(nSeed++ % 977) + " of some text\n";
  // The loop stops only past the wanted size, so the last line is cut, mostly in its middle, to
  // give exactly nBytes.
  s.resize(nBytes);
  return s;
}

constexpr uint16_t kStored = 0;
// A method nothing here decodes: its data is kept as it is.
constexpr uint16_t kUndecodable = 12;

// Every method, an empty file, names whose local records end exactly at a sector and just past
// one, and entries larger than the small pieces below.
std::vector<SContentFile> Files() {
  // The tests below name these files by position: 0 and 5 are deflate text, 2 and 4 zstd noise, 6
  // the 100-byte entry, 7 the stored one and 8 the one nothing decodes. Append new files at the
  // end, or the indices in the damage cases and in the repair tests point at other entries.
  return {
      {"Data/a.txt", Text(5000, 1), publish::kMethodDeflate},
      {"Data/empty.bin", "", publish::kMethodZstd},
      {"Data/big.bin", Noise(300000, 2), publish::kMethodZstd},
      {std::string(4030, 'L'), Text(20000, 3), publish::kMethodDeflate},
      {std::string(4040, 'M'), Noise(9000, 4), publish::kMethodZstd},
      {"Data/big.txt", Text(700000, 5), publish::kMethodDeflate},
      {"Data/z.bin", Noise(100, 6), publish::kMethodDeflate},
      {"Data/stored.bin", Noise(100000, 7), kStored},
      {"Data/opaque.bin", Noise(6000, 8), kUndecodable},
  };
}

// Changes one byte in place. Opening for both reading and writing neither creates nor truncates
// the file, so a missing file fails the assertion at the end. That assertion only leaves this
// helper: the calling test is marked as failed but runs on.
void XorByte(const std::string& sPath, uint64_t nOffset, uint8_t nMask) {
  std::fstream f(sPath, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(nOffset));
  char c = 0;
  f.get(c);
  // The read moved the position one byte on, and a file stream needs a seek between reading and
  // writing anyway. Without it the changed byte would not land on the one it came from.
  f.seekp(static_cast<std::streamoff>(nOffset));
  f.put(static_cast<char>(c ^ nMask));
  ASSERT_TRUE(f.good());
}

void WriteBytes(const std::string& sPath, uint64_t nOffset, const void* pData, size_t nLength) {
  // The in flag matters although nothing is read: opening with out alone would empty the archive
  // before the write.
  std::fstream f(sPath, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(nOffset));
  f.write(static_cast<const char*>(pData), static_cast<std::streamsize>(nLength));
  ASSERT_TRUE(f.good());
}

// The tail start of an archive whose tail the builder wrote.
uint64_t TailStart(const SArchivePlan& plan) { return plan.nTailStartOffset; }

// path -> problem name.
using Findings = std::map<std::string, std::string>;

// Turns findings into a map that can be compared in one step, whatever their order. A path of more
// than 64 characters is reduced to its first letter, so the 4030 and 4040 character names become
// "L..." and "M...". Two long names with the same first letter would fall together here, so give a
// new one a letter of its own.
Findings FindingsOf(const std::vector<SVerifyFinding>& arrFindings) {
  Findings findings;
  for (const SVerifyFinding& f : arrFindings) {
    // A finding must come with an explanation, not just a problem kind; checking it here covers
    // the tests that go through this helper.
    EXPECT_FALSE(f.sDetail.empty()) << f.sPath;
    findings[f.sPath.size() > 64 ? f.sPath.substr(0, 1) + "..." : f.sPath] =
        VerifyProblemName(f.eProblem);
  }
  return findings;
}

SVerifyReport Verify(const std::string& sDirectory, EVerifyDepth eDepth,
                     const SVerifyTuning& tuning = SVerifyTuning()) {
  // The verified installation lives only for this call. Its hold on the archive ends on return, so
  // a test may damage, shrink or verify the file again straight after. Tests that go on to
  // PrepareRepair keep their own SVerifiedInstallation instead.
  CRecordingListener listener;
  SVerifiedInstallation verified;
  VerifyInstallation(verified, "Data.p4k", sDirectory + "/", eDepth, listener, tuning);
  return verified.report;
}

// Pieces as small as a local record may be, few bytes skipped per read, more workers than
// processors: every entry here is read in several pieces or alone.
SVerifyTuning SmallPieces() {
  SVerifyTuning tuning;
  tuning.nReadSize = 1;  // raised to the largest local record
  tuning.nMaxGap = 0;
  tuning.nWorkers = 3;
  return tuning;
}

// One way to damage an archive and what both depths must say about it. fnAdjust changes the plan,
// so the archive is written with consistent records that do not fit the content; fnDamage changes
// bytes of the finished file. In deep, an empty problem name stands for any content problem.
// deepNotes defaults to the note that the undecodable entry gives in a deep verify.
struct SDamageCase {
  const char* pszName;
  std::function<void(SArchivePlan&)> fnAdjust;  // before writing
  std::function<void(const std::string&, const SContentArchive&)> fnDamage;  // after
  Findings quick;
  Findings deep;
  Findings deepNotes = {{"Data/opaque.bin", "not-checkable"}};
};

// Every case gets a fresh archive, which is verified four times: quick and deep, each with default
// reads and with small pieces. The findings must be the same for both ways of reading, so a
// problem that depends on where a piece ends shows up as a difference.
TEST(Verify, NamesExactlyTheDamagedEntriesInBothDepthsWhateverTheReads) {
  const std::vector<SContentFile> files = Files();
  auto flipData = [](size_t i, uint64_t nInto) {
    // The index and offset are captured by value because the returned function runs long after
    // flipData has returned.
    return [i, nInto](const std::string& sPath, const SContentArchive& a) {
      XorByte(sPath, test::ContentDataOffset(a, i) + nInto, 0x20);
    };
  };
  // The ZIP64 block's local record offset field of entry i: its own offset plus nDelta.
  auto writeOffsetField = [](size_t i, uint64_t nDelta) {
    // In a ZIP64 extra block the offset comes after a 4-byte block header and two 8-byte sizes,
    // hence the 20 bytes past the name. A delta of 0 writes the entry's true offset, which must
    // pass, as must the 0 the builder leaves there; a delta of 4096 must be refused.
    return [i, nDelta](const std::string& sPath, const SContentArchive& a) {
      const test::SArchiveEntryPlan& e = a.plan.arrEntries[i];
      uint8_t arrOffset[8];
      StoreLE64(arrOffset, e.nLocalRecordOffset + nDelta);
      WriteBytes(sPath, e.nLocalRecordOffset + p4k::kLocalHeaderSize + e.sName.size() + 20,
                 arrOffset, 8);
    };
  };
  auto onEntry = [](size_t i, std::function<void(test::SArchiveEntryPlan&)> fn) {
    return [i, fn](SArchivePlan& plan) { fn(plan.arrEntries[i]); };
  };
  // Rows with only an adjustment are clean to the quick verify, since their records agree with one
  // another and only the content contradicts them. For example, Data/empty.bin recorded as 1 byte
  // decodes to 0 bytes, which the deep verify alone reports as "size". A changed local record or
  // counter is found by both depths.
  const SDamageCase cases[] = {
      // Also: local times that differ from the central ones and ZIP64 offset fields of 0 pass.
      {"undamaged", nullptr, nullptr, {}, {}},
      {"a flipped byte in deflate data", nullptr, flipData(0, 40), {}, {{"Data/a.txt", ""}}},
      {"a flipped byte deep in a large zstd entry", nullptr, flipData(2, 250000), {},
       {{"Data/big.bin", ""}}},
      {"a flipped byte in the last piece of a large deflate entry", nullptr,
       [](const std::string& sPath, const SContentArchive& a) {
         // Three bytes before the end of the stored data, so the damage sits in the last of the
         // pieces this entry is read in, after the earlier ones have gone through.
         XorByte(sPath, test::ContentDataOffset(a, 5) + a.arrStored[5].size() - 3, 0x01);
       },
       {}, {{"Data/big.txt", ""}}},
      {"a lowered counter", nullptr,
       [](const std::string& sPath, const SContentArchive& a) {
         uint8_t arrCount[8];
         // The data itself is complete; only the count of bytes on disk is one too low, and that
         // alone makes the entry incomplete. The counters start at the tail, one block per entry
         // in entry order, so entry 6 has its counter six blocks in.
         StoreLE64(arrCount, a.plan.arrEntries[6].nCompressedSize - 1);
         WriteBytes(sPath, TailStart(a.plan) + 6 * p4k::kInstallDuringPlayBlockSize, arrCount, 8);
       },
       {{"Data/z.bin", "incomplete"}}, {{"Data/z.bin", "incomplete"}}},
      {"a local record's CRC-32", nullptr,
       [](const std::string& sPath, const SContentArchive& a) {
         // The CRC-32 is at byte 14 of a ZIP local header. The data and the central record are
         // untouched, so what is found is the disagreement between the two records.
         XorByte(sPath, a.plan.arrEntries[3].nLocalRecordOffset + 14, 0x01);
       },
       {{"L...", "local-record"}}, {{"L...", "local-record"}}},
      {"a local record's name", nullptr,
       [](const std::string& sPath, const SContentArchive& a) {
         // The last character of the 4040-character name, which turns from M into L. A comparison
         // that stopped early in a long name would miss it.
         XorByte(sPath, a.plan.arrEntries[4].nLocalRecordOffset + p4k::kLocalHeaderSize + 4039, 1);
       },
       {{"M...", "local-record"}}, {{"M...", "local-record"}}},
      {"a local record that carries its own offset", nullptr, writeOffsetField(6, 0), {}, {}},
      {"a local record that carries another offset", nullptr, writeOffsetField(6, 4096),
       {{"Data/z.bin", "local-record"}}, {{"Data/z.bin", "local-record"}}},
      {"a recorded CRC-32 the content does not have",
       onEntry(0, [](test::SArchiveEntryPlan& e) { e.nCrc32 ^= 1; }), nullptr, {},
       {{"Data/a.txt", "crc32"}}},
      {"a recorded SHA-256 the content does not have",
       onEntry(4, [](test::SArchiveEntryPlan& e) { e.arrSha256[31] ^= 1; }), nullptr, {},
       {{"M...", "sha256"}}},
      {"a recorded size one byte short",
       onEntry(5, [](test::SArchiveEntryPlan& e) { --e.nUncompressedSize; }), nullptr, {},
       {{"Data/big.txt", "size"}}},
      {"a recorded size one byte long",
       onEntry(1, [](test::SArchiveEntryPlan& e) { ++e.nUncompressedSize; }), nullptr, {},
       {{"Data/empty.bin", "size"}}},
      {"stored data cut short",
       onEntry(0, [](test::SArchiveEntryPlan& e) { e.nBytesWritten = --e.nCompressedSize; }),
       nullptr, {}, {{"Data/a.txt", "corrupt-data"}}},
      {"a byte after the deflate stream",
       onEntry(6, [](test::SArchiveEntryPlan& e) { e.nBytesWritten = ++e.nCompressedSize; }),
       nullptr, {}, {{"Data/z.bin", "corrupt-data"}}},
      {"a byte after the zstd frame",
       onEntry(4, [](test::SArchiveEntryPlan& e) { e.nBytesWritten = ++e.nCompressedSize; }),
       nullptr, {}, {{"M...", "corrupt-data"}}},
      {"a flipped byte in stored data", nullptr, flipData(7, 80000), {},
       {{"Data/stored.bin", "crc32"}}},
      {"a stored entry recorded one byte longer than its data",
       onEntry(7, [](test::SArchiveEntryPlan& e) { ++e.nUncompressedSize; }), nullptr, {},
       {{"Data/stored.bin", "size"}}},
      {"deflate data recorded as stored",
       onEntry(6, [](test::SArchiveEntryPlan& e) { e.nCompressionMethod = kStored; }), nullptr,
       {}, {{"Data/z.bin", ""}}},
      // Only its size can be checked: the data may be anything.
      {"a flipped byte in data of a method nothing decodes", nullptr, flipData(8, 3000), {}, {}},
      {"data of a method nothing decodes, its counter lowered", nullptr,
       [](const std::string& sPath, const SContentArchive& a) {
         uint8_t arrCount[8];
         // An entry that cannot be decoded still has a counter to check. It is then listed as a
         // bad entry, and the "not-checkable" note is no longer expected: the last row overrides
         // deepNotes with an empty map.
         StoreLE64(arrCount, a.plan.arrEntries[8].nCompressedSize - 1);
         WriteBytes(sPath, TailStart(a.plan) + 8 * p4k::kInstallDuringPlayBlockSize, arrCount, 8);
       },
       {{"Data/opaque.bin", "incomplete"}}, {{"Data/opaque.bin", "incomplete"}}, {}},
  };
  // Where the problem of a flipped byte shows depends on the byte: any content problem will do.
  const std::set<std::string> contentProblems = {"corrupt-data", "size", "crc32", "sha256"};
  // The archive is written anew for each case, since the damage of one would otherwise show in the
  // next.
  for (const SDamageCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CTempDir dir;
    const std::string sArchive = dir.PathOf("Data.p4k");
    SContentArchive archive;
    ASSERT_TRUE(test::WriteContentArchive(sArchive, files, archive, c.fnAdjust));
    if (c.fnDamage) c.fnDamage(sArchive, archive);
    for (const bool bSmall : {false, true}) {
      SCOPED_TRACE(bSmall ? "small pieces" : "default reads");
      const SVerifyTuning tuning = bSmall ? SmallPieces() : SVerifyTuning();
      const SVerifyReport quick = Verify(dir.Path(), EVerifyDepth::kQuick, tuning);
      EXPECT_TRUE(quick.bArchiveLoads) << quick.sArchiveFailure;
      EXPECT_EQ(FindingsOf(quick.arrBadEntries), c.quick);
      // Bad entries count as checked too, so the number is the same for damaged and undamaged
      // archives.
      EXPECT_EQ(quick.nEntriesChecked, files.size());
      const SVerifyReport deep = Verify(dir.Path(), EVerifyDepth::kDeep, tuning);
      Findings found = FindingsOf(deep.arrBadEntries);
      // Blanks a found problem where the case leaves the kind open. If Data/a.txt is found as
      // "corrupt-data" and the case expects "", the found name becomes "" and the maps match. A
      // problem outside the content set, such as "incomplete", keeps its name and fails the
      // comparison.
      for (auto& [sPath, sProblem] : found) {
        const auto it = c.deep.find(sPath);
        if (it != c.deep.end() && it->second.empty() && contentProblems.count(sProblem) != 0)
          sProblem.clear();
      }
      EXPECT_EQ(found, c.deep);
      // Notes do not make a report unclean: the undamaged case has its "not-checkable" note and
      // must still be clean.
      EXPECT_EQ(deep.IsClean(), c.deep.empty());
      EXPECT_EQ(FindingsOf(deep.arrNotes), c.deepNotes);
      EXPECT_TRUE(quick.arrNotes.empty());
      // A lower bound that shows the data was really read: the stored bytes of Data/big.txt alone
      // must be covered, whichever entry is damaged.
      EXPECT_GE(deep.nBytesChecked, archive.arrStored[5].size());
    }
  }
}

// The check on its own, fed as its readers feed it: whole or in pieces of any size. Content
// whose size is a multiple of the decoder's piece of output (256 KiB) ends its stream exactly
// where a piece ends; content beyond 8 MiB is decoded as a stream even when fed whole.
TEST(ContentCheck, TakesEveryMethodWholeOrInPiecesAndCountsTheStoredBytes) {
  // 9 MiB is exactly 36 pieces of 256 KiB, so those streams end on a piece boundary as the 256 KiB
  // one does. The 200 bytes added to the text make it end inside a piece.
  const std::vector<SContentFile> files = {
      {"zstd-256k", Noise(256u << 10, 20), publish::kMethodZstd},
      {"zstd-9m", Noise(9u << 20, 21), publish::kMethodZstd},
      {"zstd-text", Text((9u << 20) + 200, 22), publish::kMethodZstd},
      {"deflate-9m", Noise(9u << 20, 23), publish::kMethodDeflate},
      {"stored-9m", Noise(9u << 20, 24), kStored},
      {"stored-empty", "", kStored},
      {"opaque", Noise(5000, 25), kUndecodable},
  };
  CTempDir dir;
  SContentArchive archive;
  ASSERT_TRUE(test::WriteContentArchive(dir.PathOf("Data.p4k"), files, archive));
  CRecordingListener listener;
  const auto pPak = test::OpenArchive(dir.Path(), listener);

  using Bytes = std::vector<uint8_t>;
  auto inPieces = [](size_t nPiece) {
    // The last piece is whatever remains: 5000 bytes in pieces of 4093 are fed as 4093 and 907.
    // Empty data leads to no Feed call at all, so Finish must also accept an empty stored entry
    // that was fed nothing.
    return [nPiece](CContentCheck& check, const Bytes& data) {
      for (size_t n = 0; n < data.size(); n += nPiece)
        if (!check.Feed(data.data() + n, std::min(nPiece, data.size() - n))) return false;
      return true;
    };
  };
  const std::pair<const char*, std::function<bool(CContentCheck&, const Bytes&)>> feedings[] = {
      {"FeedWhole",
       [](CContentCheck& c, const Bytes& d) { return c.FeedWhole(d.data(), d.size()); }},
      {"FeedAll", [](CContentCheck& c, const Bytes& d) { return c.FeedAll(d.data(), d.size()); }},
      {"pieces of 1 MiB", inPieces(1u << 20)},
      {"pieces of 4093 bytes", inPieces(4093)},
  };
  // Hashing by the check itself, and left to its caller (who hashes the listed content, as the
  // download's workers do side by side with other checks').
  for (const bool bDeferred : {false, true}) {
    SCOPED_TRACE(bDeferred ? "hashing deferred" : "hashing by the check");
    CContentCheck check;  // one for all, as a worker reuses it
    // Set once, before the first Begin, for the whole run of entries and feedings.
    check.DeferHashing(bDeferred);
    for (size_t i = 0; i < files.size(); ++i) {
      const CZyrPakFileEntry& entry = pPak->GetFileEntry(i);
      const Bytes& stored = archive.arrStored[i];
      for (const auto& [pszFeeding, fnFeed] : feedings) {
        SCOPED_TRACE(files[i].sName + ", " + pszFeeding);
        ASSERT_TRUE(check.Begin(entry));
        // Without a decoder the check can only count stored bytes, and it has to say so, so that
        // its caller does not take a passed count for checked content.
        EXPECT_EQ(check.ChecksContent(), files[i].nMethod != kUndecodable);
        EXPECT_TRUE(fnFeed(check, stored)) << check.TakeDetail();
        if (bDeferred) {
          // The caller's part of deferred hashing: the pending pieces go into the check's own
          // digest state in list order, since a digest depends on the order of its bytes. One lane
          // is used, so the pointers passed are arrays of one.
          for (const CContentCheck::SPiece& piece : check.PendingContent()) {
            SSha256State* pState = &check.DigestState();
            Sha256UpdateLanes(&pState, &piece.pData, &piece.nLength, 1);
          }
          // Tells the check that its pending content is in the digest. This comes before Finish,
          // which judges the entry.
          check.ContentHashed();
        } else {
          EXPECT_TRUE(check.PendingContent().empty());
        }
        EXPECT_TRUE(check.Finish()) << check.TakeDetail();
      }
      // A byte short or a byte more of the stored data is a size problem whatever the method;
      // decoders may meet it first as a stream that ends too early or goes on.
      if (stored.empty()) continue;
      SCOPED_TRACE(files[i].sName + ", cut or lengthened");
      // Stepping back from the end is valid only because empty stored data was skipped just above.
      const Bytes shorter(stored.begin(), stored.end() - 1);
      Bytes longer = stored;
      longer.push_back(0);
      const bool bStream =
          files[i].nMethod == publish::kMethodDeflate || files[i].nMethod == publish::kMethodZstd;
      // The cast gives both list elements the same type; one vector is const and the other is not,
      // and the list's type could not be deduced from a mix.
      for (const Bytes* pData : {&shorter, static_cast<const Bytes*>(&longer)}) {
        ASSERT_TRUE(check.Begin(entry));
        // The failure may come from either call: a decoder can stop in Feed, while a missing byte
        // may be noticed only in Finish. Finish is not called once Feed has failed.
        EXPECT_FALSE(check.Feed(pData->data(), pData->size()) && check.Finish());
        // The entry's recorded stored size stays as it was, so a byte too many is a size problem
        // for every method here. This differs from the Verify cases above, where the record grows
        // with the data and the extra byte counts as corrupt. For a compressed stream cut short
        // the kind is left open.
        if (!bStream || pData == &longer) {
          EXPECT_EQ(check.Problem(), EVerifyProblem::kSizeMismatch);
        }
      }
    }
  }
}

TEST(Verify, AnArchiveThatDoesNotLoadOrIsNotThereIsAFindingNotAFailure) {
  CTempDir dir;
  const SVerifyReport missing = Verify(dir.Path(), EVerifyDepth::kDeep);
  EXPECT_FALSE(missing.bArchiveLoads);
  EXPECT_NE(missing.sArchiveFailure.find("there is no archive"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.PathOf("Data.p4k"))) << "a verify creates nothing";

  SContentArchive archive;
  ASSERT_TRUE(test::WriteContentArchive(dir.PathOf("Data.p4k"), Files(), archive));
  // Both sizes are worked out before the loop shrinks the file: first 4096 bytes off the end, then
  // down to 12345 bytes. Either cut takes away the end of the archive, where a ZIP keeps the
  // records that loading starts from.
  for (const uint64_t nSize : {fs::file_size(dir.PathOf("Data.p4k")) - 4096, uint64_t{12345}}) {
    fs::resize_file(dir.PathOf("Data.p4k"), nSize);
    for (const EVerifyDepth eDepth : {EVerifyDepth::kQuick, EVerifyDepth::kDeep}) {
      const SVerifyReport report = Verify(dir.Path(), eDepth);
      EXPECT_FALSE(report.bArchiveLoads);
      EXPECT_FALSE(report.sArchiveFailure.empty());
      EXPECT_TRUE(report.arrBadEntries.empty());
      EXPECT_EQ(report.nEntriesChecked, 0u);
      // No bad entry is listed, yet the report is not clean: an archive that does not load counts
      // by itself. A caller must not judge by the lists alone.
      EXPECT_FALSE(report.IsClean());
    }
    EXPECT_EQ(fs::file_size(dir.PathOf("Data.p4k")), nSize) << "a verify changes nothing";
  }

  // Free blocks and entries that share bytes: the loader refuses them, with its reason.
  ASSERT_TRUE(test::WriteContentArchive(dir.PathOf("Data.p4k"), Files(), archive,
                                        [](SArchivePlan& plan) {
                                          plan.arrFreeBlocks.push_back({4096, 4096});
                                        }));
  const SVerifyReport overlapping = Verify(dir.Path(), EVerifyDepth::kQuick);
  EXPECT_FALSE(overlapping.bArchiveLoads);
  EXPECT_EQ(overlapping.sArchiveFailure, "P4K ERROR: Free block overlaps an entry in P4K");
}

// A hand-made list beside an archive: lines as the update appends them.
void WriteList(const std::string& sDirectory,
               const std::vector<std::pair<std::string, std::string>>& lines) {
  // Replaces any earlier list. The first string of a pair is the content whose digest is recorded,
  // not the digest, so pairing "b" with a file that holds "changed" makes a mismatch. Binary mode
  // keeps the CRLF line ends as written.
  std::ofstream list(sDirectory + "/.LooseFiles.txt", std::ios::binary);
  for (const auto& [sDigestOf, sPath] : lines) {
    uint8_t arrDigest[platform::kSha256DigestSize];
    platform::Sha256(sDigestOf.data(), sDigestOf.size(), arrDigest);
    list << publish::ToUpperHex(arrDigest, sizeof arrDigest) << ' ' << sPath << "\r\n";
  }
}

void WriteFile(const std::string& sPath, const std::string& sContent) {
  // Creates the folders on the way and replaces an existing file. The stream is a temporary, so
  // the file is closed and complete before the next statement.
  fs::create_directories(fs::path(sPath).parent_path());
  std::ofstream(sPath, std::ios::binary) << sContent;
}

TEST(Verify, ChecksEveryListedLooseFileByPresenceQuicklyAndByDigestDeeply) {
  CTempDir dir;
  SContentArchive archive;
  ASSERT_TRUE(test::WriteContentArchive(dir.PathOf("Data.p4k"), Files(), archive));
  const std::string sGood = Noise(3 << 20, 7), sChanged = Text(4000, 8);
  WriteFile(dir.PathOf("Bin/good.dll"), sGood);
  // One character is replaced by another, so the size stays at 4000 and only the digest can tell.
  // This is why the quick verify must not list the file and the deep one must.
  WriteFile(dir.PathOf("Bin/changed.txt"), std::string(sChanged).replace(100, 1, "#"));
  WriteFile(dir.PathOf("Bin/empty.txt"), "");
  fs::create_directories(dir.PathOf("Bin/folder"));
  WriteList(dir.Path(), {{sGood, "Bin/good.dll"},
                         {sChanged, "Bin/changed.txt"},
                         {"gone", "Bin/deleted.txt"},
                         {"", "Bin/empty.txt"},
                         {"x", "Bin/folder"},
                         {"stale", "Bin/good.dll"}});  // the first line of a path counts

  const SVerifyReport quick = Verify(dir.Path(), EVerifyDepth::kQuick);
  EXPECT_EQ(FindingsOf(quick.arrBadLooseFiles),
            (Findings{{"Bin/deleted.txt", "missing"}, {"Bin/folder", "not-a-file"}}));
  // Six lines but five paths. Were the second line for Bin/good.dll used, its "stale" digest would
  // make the deep verify below report a good file.
  EXPECT_EQ(quick.nLooseFilesChecked, 5u);
  EXPECT_TRUE(quick.arrBadEntries.empty());
  const SVerifyReport deep = Verify(dir.Path(), EVerifyDepth::kDeep);
  EXPECT_EQ(FindingsOf(deep.arrBadLooseFiles), (Findings{{"Bin/changed.txt", "sha256"},
                                                         {"Bin/deleted.txt", "missing"},
                                                         {"Bin/folder", "not-a-file"}}));
  EXPECT_GE(deep.nBytesChecked, sGood.size());

  // Without an archive the list is still checked.
  fs::remove(dir.PathOf("Data.p4k"));
  // The changed, the deleted and the folder entry again, the same three as with the archive in
  // place.
  EXPECT_EQ(FindingsOf(Verify(dir.Path(), EVerifyDepth::kDeep).arrBadLooseFiles).size(), 3u);
}

TEST(Verify, WaitsForNoUpdateButRefusesAnArchiveAnUpdateHolds) {
  CTempDir dir;
  CRecordingListener listener;
  // The directory is empty, so this creates the archive and, like an update, holds it until
  // pUpdate is reset.
  auto pUpdate = test::OpenArchive(dir.Path(), listener);
  SVerifiedInstallation verified;
  const SErrorEvent error = CatchFailure([&] {
    VerifyInstallation(verified, "Data.p4k", dir.Path() + "/", EVerifyDepth::kQuick, listener);
  });
  // Unlike a missing or broken archive, one in use is thrown as an error and not put in the
  // report: nothing can be said about its state.
  test::ExpectError(error, ERROR_IO, test::SharingViolationMessage(), dir.PathOf("Data.p4k"));
  pUpdate.reset();
  EXPECT_TRUE(Verify(dir.Path(), EVerifyDepth::kQuick).IsClean());
}

TEST(Verify, ACancelGivenBeforeItStartsStopsItBeforeAnyWork) {
  CTempDir dir;
  SContentArchive archive;
  ASSERT_TRUE(test::WriteContentArchive(dir.PathOf("Data.p4k"), Files(), archive));
  CRecordingListener listener;
  // The command waits in the listener before the verify begins, so the outcome does not depend on
  // timing.
  listener.QueueCommand(SJobCommand{JOB_COMMAND_CANCEL, 0});
  SVerifiedInstallation verified;
  VerifyInstallation(verified, "Data.p4k", dir.Path() + "/", EVerifyDepth::kDeep, listener);
  EXPECT_EQ(listener.nCancelsTaken, 1);
  EXPECT_EQ(verified.report.nEntriesChecked, 0u);
  EXPECT_EQ(verified.report.nBytesChecked, 0u);
}

TEST(PrepareRepair, ZeroesTheBadEntriesCountersOnDiskAndDropsTheBadLooseFilesLines) {
  CTempDir dir;
  SContentArchive archive;
  ASSERT_TRUE(test::WriteContentArchive(dir.PathOf("Data.p4k"), Files(), archive));
  // Two kinds of damage: a data byte of entry 2, which takes the deep verify to find, and the
  // local record's CRC-32 of entry 6. Both have to end with a counter of 0.
  XorByte(dir.PathOf("Data.p4k"), test::ContentDataOffset(archive, 2) + 7, 0x40);
  XorByte(dir.PathOf("Data.p4k"), archive.plan.arrEntries[6].nLocalRecordOffset + 14, 0x40);
  WriteFile(dir.PathOf("Bin/a.dll"), "a");
  WriteFile(dir.PathOf("Bin/b.dll"), "changed");
  // The first file matches its line, the second has other content and the third does not exist, so
  // only the first line may survive the repair.
  WriteList(dir.Path(), {{"a", "Bin/a.dll"}, {"b", "Bin/b.dll"}, {"c", "Bin/c.dll"}});

  CRecordingListener listener;
  {
    // The inner scope ends the hold on the archive. Without it the archive could not be opened
    // again below, where the counters are read back from disk and not from the object that changed
    // them.
    SVerifiedInstallation verified;
    VerifyInstallation(verified, "Data.p4k", dir.Path() + "/", EVerifyDepth::kDeep, listener);
    ASSERT_EQ(verified.report.arrBadEntries.size(), 2u);
    PrepareRepair(verified, listener);
    ASSERT_TRUE(verified.pPakFile) << "kept open for the update";
    EXPECT_TRUE(verified.sArchiveSetAside.empty());
    EXPECT_EQ(verified.pPakFile->GetLooseFiles().size(), 1u);
  }
  std::map<std::string, uint64_t> counters;
  auto pPak = test::OpenArchive(dir.Path(), listener);
  for (size_t i = 0; i < pPak->GetFileEntryCount(); ++i)
    counters[pPak->GetFileEntry(i).GetFileName().pszPath] = pPak->GetFlushToDiskBytes(uint32_t(i));
  for (size_t i = 0; i < archive.plan.arrEntries.size(); ++i) {
    const std::string& sName = archive.plan.arrEntries[i].sName;
    // Matched by name, so the order of entries in the opened archive does not matter. A counter of
    // 0 has the whole entry fetched again; the other entries must keep their full stored size, or
    // the update would fetch good data too.
    EXPECT_EQ(counters[sName], i == 2 || i == 6 ? 0 : archive.plan.arrEntries[i].nCompressedSize)
        << sName.substr(0, 20);
  }
  std::string sList;
  ASSERT_TRUE(test::ReadWholeFile(dir.PathOf(".LooseFiles.txt"), &sList));
  uint8_t arrDigest[platform::kSha256DigestSize];
  platform::Sha256("a", 1, arrDigest);
  // The surviving line is compared to the byte, digest, space, path and CRLF, with nothing left of
  // the dropped ones.
  EXPECT_EQ(sList, publish::ToUpperHex(arrDigest, sizeof arrDigest) + " Bin/a.dll\r\n");
}

// After a repair's update: only the items the repair's verify named are checked again.
TEST(CheckRepairedItems, FailsNamingTheFirstRepairedItemThatDoesNotCheckOutAndLooksAtNothingElse) {
  CTempDir dir;
  SContentArchive archive;
  ASSERT_TRUE(test::WriteContentArchive(dir.PathOf("Data.p4k"), Files(), archive));
  XorByte(dir.PathOf("Data.p4k"), test::ContentDataOffset(archive, 2) + 7, 0x40);   // Data/big.bin
  XorByte(dir.PathOf("Data.p4k"), test::ContentDataOffset(archive, 5) + 99, 0x40);  // Data/big.txt
  WriteFile(dir.PathOf("Bin/good.dll"), "good");
  WriteFile(dir.PathOf("Bin/changed.txt"), "changed");
  WriteList(dir.Path(), {{"good", "Bin/good.dll"}, {"before", "Bin/changed.txt"}});

  auto found = [](std::vector<std::string> arrEntries, std::vector<std::string> arrLoose,
                  bool bArchiveLoads = true) {
    // A hand-made result of the earlier verify. Its problems and details are fillers: a file
    // listed here as missing is expected to fail below with "sha256", which is what the new check
    // finds.
    SVerifyReport report;
    report.bArchiveLoads = bArchiveLoads;
    for (const std::string& sPath : arrEntries)
      report.arrBadEntries.push_back({MakeFileName(sPath), sPath, EVerifyProblem::kIncomplete, "x"});
    for (const std::string& sPath : arrLoose)
      report.arrBadLooseFiles.push_back({MakeFileName(sPath), sPath, EVerifyProblem::kMissing, "x"});
    return report;
  };
  struct SCase {
    const char* pszName;
    SVerifyReport found;
    std::string sFailure;  // the start of the message; "" for none
  };
  // Entries come before loose files: in the third case Bin/changed.txt is damaged too, but
  // Data/big.txt is named. When the archive did not load before the repair, no list of bad entries
  // exists, so all are checked, and Data/big.bin at position 2 is met before Data/big.txt at 5.
  const SCase cases[] = {
      {"repaired items that check out, damage elsewhere", found({"Data/a.txt", "Data/stored.bin"}, {"Bin/good.dll"}), ""},
      {"nothing was repaired", found({}, {}), ""},
      {"an entry still damaged", found({"Data/a.txt", "Data/big.txt", "Data/z.bin"}, {"Bin/changed.txt"}),
       "Repaired archive entry does not check out: Data/big.txt ("},
      {"a loose file still damaged", found({"Data/a.txt"}, {"Bin/good.dll", "Bin/changed.txt"}),
       "Repaired loose file does not check out: Bin/changed.txt (sha256: SHA-256 "},
      {"an archive made afresh: all of it", found({}, {}, false),
       "Repaired archive entry does not check out: Data/big.bin ("},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CRecordingListener listener;
    const SErrorEvent error =
        CatchFailure([&] { CheckRepairedItems(c.found, "Data.p4k", dir.Path() + "/", listener); });
    if (c.sFailure.empty()) {
      EXPECT_EQ(error.nType, ERROR_NONE) << error.szMessage;
      continue;
    }
    EXPECT_EQ(error.nType, ERROR_DECOMPRESSION);
    // Only the start is compared, because what follows the bracket depends on how the flipped byte
    // happens to break the stream. A message shorter than the expected start fails as well.
    EXPECT_EQ(std::string(error.szMessage).substr(0, c.sFailure.size()), c.sFailure);
  }
}

TEST(PrepareRepair, SetsAnArchiveThatDoesNotLoadAsideUnderAFreeNameAndLetsGoOfIt) {
  CTempDir dir;
  const std::string sArchive = dir.PathOf("Data.p4k");
  WriteFile(sArchive + ".damaged", "an earlier one");
  // The plain ".damaged" name is taken beforehand, so the first round must choose 2. That file
  // stays, and the second round must go on to 3 without overwriting either.
  for (const char* pszExpected : {".damaged.2", ".damaged.3"}) {
    SCOPED_TRACE(pszExpected);
    WriteFile(sArchive, std::string(5000, 'x'));
    CRecordingListener listener;
    SVerifiedInstallation verified;
    VerifyInstallation(verified, "Data.p4k", dir.Path() + "/", EVerifyDepth::kDeep, listener);
    ASSERT_FALSE(verified.report.bArchiveLoads);
    PrepareRepair(verified, listener);
    EXPECT_EQ(verified.sArchiveSetAside, sArchive + pszExpected);
    // The handle is given up as well as the file name; an update that kept it would go on writing
    // into the archive that was set aside.
    EXPECT_FALSE(verified.pPakFile);
    EXPECT_FALSE(fs::exists(sArchive));
    std::string sKept;
    ASSERT_TRUE(test::ReadWholeFile(sArchive + pszExpected, &sKept));
    EXPECT_EQ(sKept, std::string(5000, 'x')) << "set aside as it was";
    // The lock went with it: an update makes a new archive at once.
    EXPECT_EQ(test::OpenArchive(dir.Path(), listener)->GetFileEntryCount(), 0u);
    // Opening the directory just above made a new, empty archive under the old name. It is removed
    // so that the next round starts without one.
    fs::remove(sArchive);
  }
}

}  // namespace
}  // namespace zyr
