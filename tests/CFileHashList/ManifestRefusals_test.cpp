// What both manifest forms refuse although it parses: records no installation can hold (sizes no
// file can have, an empty record that is not empty content, archive names no local record can
// hold), loose-file names that would break lines of the loose-file list, hit the installation
// itself, not fit the system, or meet another loose file's. Each case is one manifest of a good
// file and the case's files, written in both forms by the publisher's writers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "manifest_writer.h"
#include "platform/platform.h"
#include "support/recording_listener.h"

namespace zyr {
namespace {

constexpr const char* kUrl = "https://cdn.test/builds/9/manifest";
constexpr uint64_t S = 4096;
// One sector of local record, the data, and a one-sector tail end at 2^63 - S.
constexpr uint64_t kLargestStoredSize = (uint64_t{1} << 63) - 3 * S;
SFileHashEntry Record(uint16_t nLoose, uint64_t nCompressed, uint64_t nUncompressed) {
  SFileHashEntry record{};
  record.loose_file = nLoose;
  record.compression_method = 8;
  record.compressed_size = nCompressed;
  record.uncompressed_size = nUncompressed;
  record.sha256[0] = 0x5A;
  return record;
}

// A record of no stored bytes that is right in every field but the ones a case changes.
SFileHashEntry EmptyRecord(uint16_t nLoose) {
  SFileHashEntry record = Record(nLoose, 0, 0);
  platform::Sha256("", 0, record.sha256);
  return record;
}

SFileHashEntry WithCrc(SFileHashEntry record, uint32_t nCrc32) {
  record.crc32 = nCrc32;
  return record;
}

SFileHashEntry Loose() { return Record(1, 1, 1); }
SFileHashEntry Packed() { return Record(0, 1, 1); }

struct SCase {
  const char* pszCase;
  // After a good first file; the last one is refused unless pszField is nullptr.
  std::vector<publish::SManifestFile> arrFiles;
  const char* pszField;    // the JSON key that names the refused field
  const char* pszProblem;  // how the refused record fails
  // For two names that cannot both be installed: the earlier file's index in arrFiles.
  int nClashWith = -1;
  bool bJsonOnly = false;  // the binary form carries distinct paths of up to 2047 bytes
};

// Texts show a name of up to 256 bytes, and a longer one's first 256 bytes and "...".
std::string Shown(const std::string& sPath) {
  return sPath.size() <= 256 ? sPath : sPath.substr(0, 256) + "...";
}

void ExpectOutcome(const SCase& c, bool bPacked) {
  std::vector<publish::SManifestFile> arrFiles = {{"Refusals/first.dds", Record(0, 10, 20)}};
  arrFiles.insert(arrFiles.end(), c.arrFiles.begin(), c.arrFiles.end());
  std::vector<uint8_t> arrBytes;
  if (bPacked) {
    arrBytes = publish::EncodePackedManifest(arrFiles);
  } else {
    const std::string sJson = publish::EncodeJsonManifest(arrFiles);
    arrBytes.assign(sJson.begin(), sJson.end());
  }

  std::string sExpected;
  if (c.pszField != nullptr) {
    const size_t nIndex = arrFiles.size() - 1;
    const std::string sIndex = std::to_string(nIndex), sPath = Shown(arrFiles.back().sPath);
    std::string sClash;
    if (c.nClashWith >= 0) {
      sClash = std::string(" ") + (bPacked ? "record " : "entry ") + std::to_string(c.nClashWith + 1) +
               " (\"" + Shown(c.arrFiles[c.nClashWith].sPath) + "\")";
    }
    const bool bNameProblem = std::string(c.pszField) == "filename";
    if (!bPacked) {
      sExpected = std::string("Meta data is corrupted - \"") + c.pszField + "\" inside entry " +
                  sIndex + " (\"" + sPath + "\") " + c.pszProblem + sClash;
    } else if (bNameProblem) {
      sExpected = "Corrupted manifest downloaded(loose file \"" + sPath + "\" of record " + sIndex +
                  " " + c.pszProblem + sClash + ")";
    } else {
      sExpected = std::string("Corrupted manifest downloaded(") + c.pszField + " of record " +
                  sIndex + " (\"" + sPath + "\") " + c.pszProblem + ")";
    }
  }

  test::CRecordingListener listener;
  CFileHashList list;
  try {
    list.LoadManifestBytes(arrBytes.data(), arrBytes.size(), kUrl, listener);
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, bPacked ? ERROR_CORRUPT_MANIFEST : ERROR_JSON);
    EXPECT_EQ(std::string(error.szMessage), sExpected);
    EXPECT_STREQ(error.szDetail, bPacked ? "" : kUrl);
    return;
  }
  ASSERT_TRUE(sExpected.empty()) << "loaded, but should fail with: " << sExpected;
  for (const publish::SManifestFile& file : arrFiles) {
    const SFileHashEntry* pRecord = list.Find(MakeFileName(file.sPath));
    ASSERT_NE(pRecord, nullptr) << file.sPath;
  }
  const SFileHashEntry* pLast = list.Find(MakeFileName(arrFiles.back().sPath));
  EXPECT_EQ(pLast->compressed_size, arrFiles.back().record.compressed_size);
  EXPECT_EQ(pLast->uncompressed_size, arrFiles.back().record.uncompressed_size);
}

void RunCases(const std::vector<SCase>& cases) {
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszCase);
    {
      SCOPED_TRACE("JSON");
      ExpectOutcome(c, false);
    }
    if (!c.bJsonOnly) {
      SCOPED_TRACE("binary");
      ExpectOutcome(c, true);
    }
  }
}

constexpr const char* kTooLarge = "is too large for any file";
constexpr const char* kNotEmpty =
    "is not that of the empty content a \"compressed_size\" of 0 stands for";

TEST(ManifestRefusals, RecordsNoFileCanMatchFailTheLoad) {
  RunCases({
      // Sizes, whatever the file: any path may be an archive entry.
      {"the largest sizes", {{"Refusals/largest.dds", Record(0, kLargestStoredSize, INT64_MAX)}},
       nullptr, nullptr},
      {"one stored byte more", {{"Refusals/big.dds", Record(0, kLargestStoredSize + 1, 1)}},
       "compressed_size", kTooLarge},
      {"stored size -1", {{"Refusals/minus.dds", Record(0, UINT64_MAX, 1)}}, "compressed_size",
       kTooLarge},
      {"stored size 2^63", {{"Refusals/half.dds", Record(0, uint64_t{1} << 63, 1)}},
       "compressed_size", kTooLarge},
      {"loose file of stored size -2", {{"Refusals/minus.dll", Record(1, UINT64_MAX - 1, 1)}},
       "compressed_size", kTooLarge},
      {"data size 2^63", {{"Refusals/data.dds", Record(0, 1, uint64_t{1} << 63)}},
       "uncompressed_size", kTooLarge},
      {"data size -1", {{"Refusals/data-1.dds", Record(0, 1, UINT64_MAX)}}, "uncompressed_size",
       kTooLarge},
      {"the largest stored size behind a two-sector local record",
       {{"Refusals/" + std::string(4036 - 9, 'n'), Record(0, kLargestStoredSize, 1)}},
       "compressed_size", kTooLarge, -1, true},
      // Nothing stored is empty content: nothing is fetched, and a loose file is made empty.
      {"empty content", {{"Empty/loose.txt", EmptyRecord(1)}, {"Empty/entry.dds", EmptyRecord(0)}},
       nullptr, nullptr},
      {"empty content stored in some bytes", {{"Empty/deflated.txt", Record(1, 2, 0)}}, nullptr,
       nullptr},
      {"a loose file of data but nothing stored", {{"Empty/data.txt", Record(1, 0, 5)}},
       "uncompressed_size", kNotEmpty},
      {"an entry of data but nothing stored", {{"Empty/data.dds", Record(0, 0, 5)}},
       "uncompressed_size", kNotEmpty},
      {"a loose file of nothing with another digest", {{"Empty/digest.txt", Record(1, 0, 0)}},
       "sha256", kNotEmpty},
      {"an entry of nothing with another digest", {{"Empty/digest.dds", Record(0, 0, 0)}},
       "sha256", kNotEmpty},
      {"an entry of nothing with another CRC-32", {{"Empty/crc.dds", WithCrc(EmptyRecord(0), 1)}},
       "crc32", kNotEmpty},
      // A local record pads its name to the next sector with a block of at least 4 bytes.
      {"an archive name of 4030 bytes", {{std::string(4030, 'a'), Packed()}}, nullptr, nullptr,
       -1, true},
      {"an archive name of 4035 bytes", {{std::string(4035, 'a'), Packed()}}, nullptr, nullptr,
       -1, true},
      {"an archive name of 4031 bytes", {{std::string(4031, 'a'), Packed()}}, "filename",
       "has a length no archive record can hold", -1, true},
      {"an archive name of 4034 bytes", {{std::string(4034, 'b'), Packed()}}, "filename",
       "has a length no archive record can hold", -1, true},
      {"an archive name of 4031 + 4096 bytes", {{std::string(4031 + 4096, 'c'), Packed()}},
       "filename", "has a length no archive record can hold", -1, true},
  });
}

TEST(ManifestRefusals, LooseNamesThatHitTheInstallationOrCannotBeFilesFailTheLoad) {
  const char* kReserved = "names the archive or a loose-file list";
  const char* kDirectory = "names the installation directory itself";
  const char* kLineBreak = "holds a NUL byte or a line break";
  const char* kFolder = "names a folder, not a file";
  const char* kLong = "has a folder or file name longer than the system takes";
  std::string sDeep = "Deep";
  while (sDeep.size() < 33000) sDeep += "/deep";
  RunCases({
      // Loose files that would replace or delete the installation's own files.
      {"the archive", {{"Data.p4k", Loose()}}, "filename", kReserved},
      {"the archive in capitals", {{"DATA.P4K", Loose()}}, "filename", kReserved},
      {"the archive behind dot components", {{".//./data.P4k", Loose()}}, "filename", kReserved},
      {"the loose-file list", {{".LooseFiles.txt", Loose()}}, "filename", kReserved},
      {"the earlier build's list", {{"looseFILES.txt", Loose()}}, "filename", kReserved},
      {"the update record", {{".UpdateState", Loose()}}, "filename", kReserved},
      {"the update record otherwise spelt", {{".\\.UPDATEstate", Loose()}}, "filename", kReserved},
      {"below the archive", {{"Data.p4k/readme.txt", Loose()}}, "filename",
       "lies below the archive or a loose-file list"},
      {"the directory", {{".", Loose()}}, "filename", kDirectory},
      {"the directory again", {{"./.", Loose()}}, "filename", kDirectory},
      // The temporary name of a loose file being written, which a run removes as left over.
      {"a partial file", {{"Bin/Game.exe.zyr-partial", Loose()}}, "filename",
       "ends like a loose file being written (\".zyr-partial\")"},
      // Names that would forge lines of the loose-file list.
      {"a line feed", {{"Refusals/a\nb.dll", Loose()}}, "filename", kLineBreak},
      {"a carriage return", {{"Refusals/a.dll\r", Loose()}}, "filename", kLineBreak},
      // Names that would leave a folder where a file was to be.
      {"a trailing separator", {{"Bin/", Loose()}}, "filename", kFolder},
      {"a trailing backslash", {{"Bin\\Sub\\", Loose()}}, "filename", kFolder},
      {"a trailing dot component", {{"Bin/.", Loose()}}, "filename", kFolder},
      // Names the system cannot take: 255 bytes a component, the partial ending (12) included.
      {"the longest last component", {{"Long/" + std::string(243, 'f'), Loose()}}, nullptr,
       nullptr},
      {"a last component too long with the partial ending",
       {{"Long/" + std::string(244, 'f'), Loose()}}, "filename", kLong},
      {"a folder name too long", {{std::string(256, 'd') + "/x.txt", Loose()}}, "filename", kLong},
      {"a path longer than any system takes", {{sDeep, Loose()}}, "filename",
       "is longer than the system takes for a path", -1, true},
      // Allowed: such names inside the archive, and loose files in folders of such names.
      {"an archive entry named like the archive", {{"Data.p4k", Packed()}}, nullptr, nullptr},
      {"an archive entry with a trailing separator", {{"Bin/", Packed()}}, nullptr, nullptr},
      {"a loose file below a folder named like the archive",
       {{"Refusals/Data.p4k/.LooseFiles.txt", Loose()}}, nullptr, nullptr},
      {"a loose update record in a folder", {{"Refusals/.UpdateState", Loose()}}, nullptr,
       nullptr},
  });
}

TEST(ManifestRefusals, LooseNamesThatMeetInOneFileFailTheLoadNamingBoth) {
  const char* kSame = "names the same file as";
  RunCases({
      {"a backslash for a slash", {{"Clash/a.txt", Loose()}, {"Clash\\a.txt", Loose()}},
       "filename", kSame, 0},
      {"a leading dot component", {{"Clash/b.txt", Loose()}, {"./Clash/b.txt", Loose()}},
       "filename", kSame, 0},
      {"a doubled separator and a dot inside",
       {{"Clash/x.txt", Loose()}, {"Clash//c/./d.txt", Loose()}, {"Clash/c/d.txt", Loose()}},
       "filename", kSame, 1},
      {"a file below a loose file", {{"Clash/e", Loose()}, {"Clash\\e\\f.txt", Loose()}},
       "filename", "lies below", 0},
      {"a loose file where another's folder is", {{"Clash/g/h/i.txt", Loose()}, {"Clash/g", Loose()}},
       "filename", "names a folder of", 0},
      // Letter case counts only where the volume is known (the comparison).
      {"case variants", {{"Clash/J.txt", Loose()}, {"Clash/j.txt", Loose()}}, nullptr, nullptr},
      // Archive entries are no files on disk.
      {"an archive entry of a loose file's other spelling",
       {{"Clash/k.txt", Loose()}, {"Clash\\k.txt", Packed()}}, nullptr, nullptr},
      {"an archive entry below a loose file", {{"Clash/l", Loose()}, {"Clash/l/m.dds", Packed()}},
       nullptr, nullptr},
      // The first record of a path wins; a repeat clashes with nothing.
      {"one path twice", {{"Clash/n.txt", Loose()}, {"Clash/n.txt", Loose()}}, nullptr, nullptr,
       -1, true},
      {"a loose repeat of an archive entry",
       {{"Clash/o.txt", Packed()}, {"Clash/o.txt", Loose()}, {"Clash\\o.txt", Loose()}}, nullptr,
       nullptr, -1, true},
  });
}

}  // namespace
}  // namespace zyr
