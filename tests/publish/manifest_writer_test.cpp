/*
 * Encodes lists of files as JSON and as the packed binary form, then reads both back through
 * CFileHashList. File builds an entry from a path and a seed, LoadBoth encodes and loads one list
 * in both forms, and ExpectSameRecord compares two records. The remaining tests probe the packed
 * bytes at fixed offsets and feed the encoders paths that must end in an SErrorEvent.
 */
#include "manifest_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "coding.h"
#include "support/recording_listener.h"

namespace zyr {
namespace publish {
namespace {

// An odd seed gives a loose file with method 100, an even one an archive file with method 8. Seeds
// differ within a list, so a record that ends up under the wrong path shows as a mismatch.
SManifestFile File(const std::string& sPath, uint8_t nSeed) {
  SManifestFile file{sPath, {}};
  SFileHashEntry& r = file.record;
  r.loose_file = nSeed % 2;
  r.crc32 = 0xFEDCBA98u ^ nSeed;
  for (int i = 0; i < 32; ++i) r.sha256[i] = uint8_t(nSeed * 7 + i);
  r.compression_method = nSeed % 2 ? 100 : 8;
  // Near the largest sizes the readers take (2^63 - 3 * 4096 stored, 2^63 - 1 in all), which
  // only 64-bit numbers carry.
  r.compressed_size = 0x7FFFFFFFFFFFD000ull - nSeed;
  r.uncompressed_size = 0x7FFFFFFFFFFFFFFFull - nSeed;
  r.last_mod_file_time = 0xBF7D;
  // Seeds up to 30 lower only the day, the low five bits: seed 10 turns 31 into 21 and leaves
  // month and year at their largest.
  r.last_mod_file_date = 0xFF9F - nSeed;
  for (int i = 0; i < 128; ++i) r.signature[i] = uint8_t(255 - i - nSeed);
  r.encryption = nSeed;
  return file;
}

// Returns the list read from the packed form and fills fromJson with the other. The encoded
// buffers die on return while both lists live on, so callers rely on a list keeping no pointer
// into its input.
CFileHashList LoadBoth(const std::vector<SManifestFile>& arrFiles, CFileHashList& fromJson) {
  test::CRecordingListener listener;
  const std::string sJson = EncodeJsonManifest(arrFiles);
  fromJson.LoadManifestBytes(reinterpret_cast<const uint8_t*>(sJson.data()), sJson.size(), "json", listener);
  const std::vector<uint8_t> arrPacked = EncodePackedManifest(arrFiles);
  CFileHashList fromPacked;
  fromPacked.LoadManifestBytes(arrPacked.data(), arrPacked.size(), "bin", listener);
  return fromPacked;
}

// Compares encoded bytes rather than the structs, whose padding could differ. The buffers start
// uninitialised, so the encoder has to fill all 200 bytes. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void ExpectSameRecord(const SFileHashEntry& a, const SFileHashEntry& b, const std::string& sWhat) {
  uint8_t bytesA[200], bytesB[200];
  ASSERT_TRUE(EncodeFileHashEntry(a, bytesA, bytesA + 200));
  ASSERT_TRUE(EncodeFileHashEntry(b, bytesB, bytesB + 200));
  EXPECT_EQ(0, std::memcmp(bytesA, bytesB, 200)) << sWhat;
}

TEST(ManifestWriter, BothFormsReadBackToTheSameFilesAndRecords) {
  // Names a JSON writer must escape, multi-byte UTF-8, shared prefixes that split trie nodes, and
  // the empty path.
  const std::vector<SManifestFile> arrFiles = {
      File("Writer/a\"quoted\".txt", 1), File("Writer/back\\slash", 2), File("Writer/tab\there\x01", 3),
      File("Writer/caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9D\x84\x9E.dds", 4), File("Writer/ab", 5),
      File("Writer/abc", 6), File("Writer/abd", 7), File("Writer/a", 8), File("", 10)};
  CFileHashList fromJson;
  const CFileHashList fromPacked = LoadBoth(arrFiles, fromJson);
  ASSERT_EQ(fromPacked.Size(), arrFiles.size());
  ASSERT_EQ(fromJson.Size(), arrFiles.size());
  for (size_t i = 0; i < fromPacked.Size(); ++i) {
    EXPECT_EQ(fromPacked[i].key.nHandle, fromJson[i].key.nHandle);
    ExpectSameRecord(fromPacked[i].record, fromJson[i].record, fromPacked[i].key.pszPath);
  }
  // Two forms that spoil a record in the same way would pass the loop above; comparing with the
  // input rules that out.
  for (const SManifestFile& file : arrFiles) {
    const SFileHashEntry* pRecord = fromPacked.Find(MakeFileName(file.sPath));
    ASSERT_NE(pRecord, nullptr) << file.sPath;
    ExpectSameRecord(*pRecord, file.record, file.sPath);
  }
}

TEST(ManifestWriter, PackedHeaderAndRecordsSitAtTheirOffsets) {
  const std::vector<SManifestFile> arrFiles = {File("Header/x", 1), File("Header/y", 2)};
  const std::vector<uint8_t> bytes = EncodePackedManifest(arrFiles);
  ASSERT_GE(bytes.size(), 40u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "P4K-MANI\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(LoadLE64(bytes.data() + 16), 40u);
  const uint64_t nPoolSize = LoadLE64(bytes.data() + 24);
  EXPECT_EQ(LoadLE64(bytes.data() + 32), 2u);
  // The root; "Header/x", cut to "Header/" in place by the split (its freed byte stays); the
  // moved "x"; the new "y".
  EXPECT_EQ(nPoolSize, 16u + (16 + 8) + (16 + 1) + (16 + 1));
  // The pool comes to 16 + 24 + 17 + 17 = 74 bytes, so the whole is 40 + 74 + 2 * 204 = 522. Each
  // 204 is a four-byte number and a 200-byte record, which puts crc32, four bytes into the record,
  // at offset 8.
  ASSERT_EQ(bytes.size(), 40 + nPoolSize + 2 * 204);
  const uint8_t* pRecords = bytes.data() + 40 + nPoolSize;
  EXPECT_EQ(LoadLE32(pRecords), 1u);
  EXPECT_EQ(LoadLE32(pRecords + 204), 2u);
  EXPECT_EQ(LoadLE32(pRecords + 4 + 4), arrFiles[0].record.crc32);
  EXPECT_EQ(LoadLE32(pRecords + 204 + 4 + 4), arrFiles[1].record.crc32);
}

TEST(ManifestWriter, RefusesWhatTheFormsCannotCarry) {
  // bPacked picks the encoder. In the branching case "Refuse/ab" and "Refuse/ac" already split at
  // "Refuse/a" before that path is listed, so its first listing must be accepted and only the
  // second refused. Paths with a NUL are built with an explicit length, since the literal alone
  // would end at the NUL.
  const struct {
    const char* pszCase;
    std::vector<SManifestFile> arrFiles;
    bool bPacked;
    const char* pszMessage;
  } cases[] = {
      {"repeated path", {File("Refuse/a", 1), File("Refuse/b", 2), File("Refuse/a", 3)}, true, "path is listed twice"},
      {"repeated branching path", {File("Refuse/ab", 1), File("Refuse/ac", 2), File("Refuse/a", 3), File("Refuse/a", 4)}, true, "path is listed twice"},
      {"repeated empty path", {File("", 1), File("", 2)}, true, "path is listed twice"},
      {"2048 bytes", {File(std::string(2048, 'p'), 1)}, true, "path is longer than 2047 bytes"},
      {"NUL, binary", {File(std::string("a\0b", 3), 1)}, true, "path holds a NUL byte"},
      {"NUL, JSON", {File(std::string("a\0b", 3), 1)}, false, "path holds a NUL byte"},
      {"lone continuation byte", {File("a\x80", 1)}, false, "path is not valid UTF-8"},
      {"overlong NUL", {File("\xC0\x80", 1)}, false, "path is not valid UTF-8"},
      {"overlong three-byte form", {File("\xE0\x80\xAF", 1)}, false, "path is not valid UTF-8"},
      {"surrogate", {File("\xED\xA0\x80", 1)}, false, "path is not valid UTF-8"},
      {"above U+10FFFF", {File("\xF4\x90\x80\x80", 1)}, false, "path is not valid UTF-8"},
      {"cut sequence", {File("x\xE2\x82", 1)}, false, "path is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      if (c.bPacked)
        EncodePackedManifest(c.arrFiles);
      else
        EncodeJsonManifest(c.arrFiles);
      ADD_FAILURE() << c.pszCase << ": accepted";
    } catch (const SErrorEvent& error) {
      EXPECT_EQ(error.nType, ERROR_IO) << c.pszCase;
      EXPECT_STREQ(error.szMessage, c.pszMessage) << c.pszCase;
    }
  }
  // Both forms carry a 2047-byte path (an archive file's: no system takes a loose file's
  // component of that length).
  CFileHashList fromJson;
  EXPECT_EQ(LoadBoth({File(std::string(2047, 'q'), 2)}, fromJson).Size(), 1u);
}

}  // namespace
}  // namespace publish
}  // namespace zyr
