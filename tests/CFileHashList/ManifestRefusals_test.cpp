// What both manifest forms refuse although it parses: sizes no file can have, and loose-file names
// that would break lines of the loose-file list or hit the installation itself. Each case is one
// manifest of a good file and the case's file, written in both forms by the publisher's writers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CFileHashList/CFileHashList.h"
#include "manifest_writer.h"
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

struct SCase {
  const char* pszCase;
  std::string sPath;
  uint16_t nLoose;
  uint64_t nCompressed;
  uint64_t nUncompressed;
  const char* pszNameProblem;  // refused for the name, with this text
  const char* pszSizeField;    // refused for this size
  bool bJsonOnly;              // the binary form carries paths of up to 2047 bytes
};

void ExpectOutcome(const SCase& c, bool bPacked) {
  const std::vector<publish::SManifestFile> arrFiles = {
      {"Refusals/first.dds", Record(0, 10, 20)},
      {c.sPath, Record(c.nLoose, c.nCompressed, c.nUncompressed)},
  };
  std::vector<uint8_t> arrBytes;
  if (bPacked) {
    arrBytes = publish::EncodePackedManifest(arrFiles);
  } else {
    const std::string sJson = publish::EncodeJsonManifest(arrFiles);
    arrBytes.assign(sJson.begin(), sJson.end());
  }

  test::CRecordingListener listener;
  CFileHashList list;
  std::string sExpected;
  if (c.pszNameProblem != nullptr) {
    sExpected = bPacked ? "Corrupted manifest downloaded(loose file \"" + c.sPath + "\" of record 1 " +
                              c.pszNameProblem + ")"
                        : std::string("Meta data is corrupted - \"filename\" inside entry 1 ") +
                              c.pszNameProblem;
  } else if (c.pszSizeField != nullptr) {
    sExpected = bPacked ? std::string("Corrupted manifest downloaded(") + c.pszSizeField +
                              " of record 1 (\"" + c.sPath + "\") is too large for any file)"
                        : std::string("Meta data is corrupted - \"") + c.pszSizeField +
                              "\" inside entry 1 is too large for any file";
  }
  try {
    list.LoadManifestBytes(arrBytes.data(), arrBytes.size(), kUrl, listener);
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, bPacked ? ERROR_CORRUPT_MANIFEST : ERROR_JSON);
    EXPECT_EQ(std::string(error.szMessage), sExpected);
    EXPECT_STREQ(error.szDetail, bPacked ? "" : kUrl);
    return;
  }
  ASSERT_TRUE(sExpected.empty()) << "loaded, but should fail with: " << sExpected;
  ASSERT_EQ(list.Size(), 2u);
  const SFileHashEntry* pRecord = list.Find(MakeFileName(c.sPath));
  ASSERT_NE(pRecord, nullptr);
  EXPECT_EQ(pRecord->compressed_size, c.nCompressed);
  EXPECT_EQ(pRecord->uncompressed_size, c.nUncompressed);
}

TEST(ManifestRefusals, ImpossibleSizesAndLooseNamesThatHitTheInstallationFailTheLoad) {
  const char* kReserved = "names the archive or a loose-file list";
  const char* kDirectory = "names the installation directory itself";
  const char* kLineBreak = "holds a NUL byte or a line break";
  const SCase cases[] = {
      // Sizes, whatever the file: any path may be an archive entry.
      {"the largest sizes", "Refusals/largest.dds", 0, kLargestStoredSize, INT64_MAX, nullptr,
       nullptr, false},
      {"one stored byte more", "Refusals/big.dds", 0, kLargestStoredSize + 1, 1, nullptr,
       "compressed_size", false},
      {"stored size -1", "Refusals/minus.dds", 0, UINT64_MAX, 1, nullptr, "compressed_size", false},
      {"stored size 2^63", "Refusals/half.dds", 0, uint64_t{1} << 63, 1, nullptr,
       "compressed_size", false},
      {"loose file of stored size -2", "Refusals/minus.dll", 1, UINT64_MAX - 1, 1, nullptr,
       "compressed_size", false},
      {"data size 2^63", "Refusals/data.dds", 0, 1, uint64_t{1} << 63, nullptr,
       "uncompressed_size", false},
      {"data size -1", "Refusals/data-1.dds", 0, 1, UINT64_MAX, nullptr, "uncompressed_size",
       false},
      {"the largest stored size behind a two-sector local record",
       "Refusals/" + std::string(4036 - 9, 'n'), 0, kLargestStoredSize, 1, nullptr,
       "compressed_size", true},
      // Loose files that would replace or delete the installation's own files.
      {"the archive", "Data.p4k", 1, 1, 1, kReserved, nullptr, false},
      {"the archive in capitals", "DATA.P4K", 1, 1, 1, kReserved, nullptr, false},
      {"the archive behind dot components", ".//./data.P4k", 1, 1, 1, kReserved, nullptr, false},
      {"the loose-file list", ".LooseFiles.txt", 1, 1, 1, kReserved, nullptr, false},
      {"the earlier build's list", "looseFILES.txt", 1, 1, 1, kReserved, nullptr, false},
      {"the update record", ".UpdateState", 1, 1, 1, kReserved, nullptr, false},
      {"the update record otherwise spelt", ".\\.UPDATEstate", 1, 1, 1, kReserved, nullptr, false},
      {"the directory", ".", 1, 1, 1, kDirectory, nullptr, false},
      {"the directory again", "./.", 1, 1, 1, kDirectory, nullptr, false},
      // The temporary name of a loose file being written, which a run removes as left over.
      {"a partial file", "Bin/Game.exe.zyr-partial", 1, 1, 1,
       "ends like a loose file being written (\".zyr-partial\")", nullptr, false},
      // Names that would forge lines of the loose-file list.
      {"a line feed", "Refusals/a\nb.dll", 1, 1, 1, kLineBreak, nullptr, false},
      {"a carriage return", "Refusals/a.dll\r", 1, 1, 1, kLineBreak, nullptr, false},
      // Allowed: such names inside the archive, and loose files in folders of such names.
      {"an archive entry named like the archive", "Data.p4k", 0, 1, 1, nullptr, nullptr, false},
      {"a loose file below a folder named like the archive", "Refusals/Data.p4k/.LooseFiles.txt",
       1, 1, 1, nullptr, nullptr, false},
      {"a loose update record in a folder", "Refusals/.UpdateState", 1, 1, 1, nullptr, nullptr,
       false},
  };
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

}  // namespace
}  // namespace zyr
