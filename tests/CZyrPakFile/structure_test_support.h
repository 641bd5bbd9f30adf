// Shared by the structure update tests: archives described entry by entry, with the stored bytes
// their counters claim, and the manifest records that change them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CFileHashList/SFileHashEntry.h"
#include "CZyrPakFile/p4k_format.h"
#include "platform/platform.h"
#include "support/p4k_archive_builder.h"

namespace zyr {
namespace test {

struct SEntryPlan {
  const char* pszName;
  uint64_t nCompressed;
  uint64_t nWritten = 0;
  uint64_t nOffset = kPlaceAfterPrevious;
  uint8_t nDigest = 1;
};

// A manifest record; the digest's bytes all hold nDigest, and CRC-32 and sizes follow from it.
inline SFileHashEntry RecordOf(uint64_t nCompressed, uint8_t nDigest) {
  SFileHashEntry record{};
  record.compressed_size = nCompressed;
  record.uncompressed_size = 3 * nCompressed + 1;
  record.crc32 = 0xC0DE0000u + nDigest;
  record.compression_method = 100;
  record.last_mod_file_time = 0x6000;
  record.last_mod_file_date = 0x5A21;
  memset(record.sha256, nDigest, sizeof record.sha256);
  return record;
}

// Byte i of the stored data of the file (sName, nDigest).
inline uint8_t StoredByte(const std::string& sName, uint8_t nDigest, uint64_t i) {
  uint32_t nSeed = nDigest;
  for (char c : sName) nSeed = nSeed * 31 + static_cast<uint8_t>(c);
  return static_cast<uint8_t>(nSeed + i * 131 + (i >> 9));
}

// Lays the entries out and writes the archive at sDirectory + "/Data.p4k", zeros up to the tail,
// with their records as RecordOf(size, digest) describes them. With bStoredBytes, every entry
// that the archive counts as (partly) written gets its local record and its counted bytes
// (StoredByte) on disk, as the download would have left them.
inline void WritePlannedArchive(const std::string& sDirectory,
                                const std::vector<SEntryPlan>& arrEntries,
                                const std::vector<SFreeBlock>& arrFreeBlocks, uint64_t nTailStart,
                                bool bStoredBytes) {
  SArchivePlan plan;
  for (const SEntryPlan& row : arrEntries) {
    const SFileHashEntry record = RecordOf(row.nCompressed, row.nDigest);
    SArchiveEntryPlan entry;
    entry.sName = row.pszName;
    entry.nCompressedSize = row.nCompressed;
    entry.nUncompressedSize = record.uncompressed_size;
    entry.nBytesWritten = row.nWritten;
    entry.nLocalRecordOffset = row.nOffset;
    entry.nCrc32 = record.crc32;
    entry.nCompressionMethod = record.compression_method;
    entry.nTime = record.last_mod_file_time;
    entry.nDate = record.last_mod_file_date;
    memcpy(entry.arrSha256, record.sha256, sizeof entry.arrSha256);
    plan.arrEntries.push_back(entry);
  }
  plan.arrFreeBlocks = arrFreeBlocks;
  plan.nTailStartOffset = nTailStart;
  LayOutArchive(plan);
  // Written from the start without gaps: FAT through FUSE cannot write into a gap later.
  const std::vector<uint8_t> arrTail = EncodeArchiveTail(plan);
  std::vector<uint8_t> arrFile(plan.nTailStartOffset, 0);
  arrFile.insert(arrFile.end(), arrTail.begin(), arrTail.end());
  const std::string sPath = sDirectory + "/Data.p4k";
  platform::CFile file;
  ASSERT_TRUE(file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                        platform::EFileDisposition::kCreateAlways));
  ASSERT_TRUE(file.WriteAt(arrFile.data(), arrFile.size(), 0));
  if (!bStoredBytes) return;

  for (size_t i = 0; i < arrEntries.size(); ++i) {
    const SArchiveEntryPlan& entry = plan.arrEntries[i];
    if (entry.nBytesWritten == 0 && entry.nCompressedSize != 0) continue;
    p4k::SLocalRecord local;
    local.header.nCompressionMethod = entry.nCompressionMethod;
    local.header.nLastModTime = entry.nTime;
    local.header.nLastModDate = entry.nDate;
    local.header.nCrc32 = entry.nCrc32;
    local.header.nFileNameLength = static_cast<uint16_t>(entry.sName.size());
    local.header.nExtraFieldLength = p4k::LayoutLocalRecord(entry.sName.size()).nExtraFieldLength;
    local.zip64.nUncompressedSize = entry.nUncompressedSize;
    local.zip64.nCompressedSize = entry.nCompressedSize;
    local.zip64.nLocalRecordOffset = entry.nLocalRecordOffset;
    const uint64_t nRecordSize = AlignUp(p4k::kLocalRecordFixedSize + entry.sName.size(),
                                         kSectorSize);
    std::vector<uint8_t> arrBytes(nRecordSize + entry.nBytesWritten, 0);
    p4k::EncodeLocalRecord(local, entry.sName, arrBytes.data(), arrBytes.data() + nRecordSize);
    for (uint64_t j = 0; j < entry.nBytesWritten; ++j)
      arrBytes[nRecordSize + j] = StoredByte(entry.sName, arrEntries[i].nDigest, j);
    ASSERT_TRUE(file.WriteAt(arrBytes.data(), arrBytes.size(), entry.nLocalRecordOffset));
  }
}

}  // namespace test
}  // namespace zyr
