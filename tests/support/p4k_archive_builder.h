// Builds P4K archives for tests and benchmarks from the format's own encoders: entries with their
// counters, free blocks and a tail, written as a sparse file whose data area is a hole (loading
// reads only the tail).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CZyrPakFile/p4k_format.h"
#include "platform/platform.h"

namespace zyr {
namespace test {

constexpr uint64_t kPlaceAfterPrevious = UINT64_MAX;

struct SArchiveEntryPlan {
  std::string sName;
  uint64_t nCompressedSize = 0;
  uint64_t nUncompressedSize = 0;
  uint64_t nBytesWritten = 0;
  uint32_t nReserved = 0;
  // kPlaceAfterPrevious: right after the previous entry's footprint (or at 0).
  uint64_t nLocalRecordOffset = kPlaceAfterPrevious;
  uint32_t nCrc32 = 0;
  uint16_t nCompressionMethod = p4k::kDefaultCompressionMethod;
  uint16_t nTime = 0;
  uint16_t nDate = 0;
  uint16_t nEncryption = 0;
  uint8_t arrSha256[p4k::kSha256Size] = {};
  uint8_t arrSignature[p4k::kSignatureSize] = {};
};

struct SArchivePlan {
  std::vector<SArchiveEntryPlan> arrEntries;
  std::vector<SFreeBlock> arrFreeBlocks;
  // kPlaceAfterPrevious: after the last entry area and free block.
  uint64_t nTailStartOffset = kPlaceAfterPrevious;
  uint16_t nRecordedSectorSize = static_cast<uint16_t>(kSectorSize);
};

// Gives every entry placed after its predecessor its offset, and the tail its start. A footprint
// is only computed where a placement needs it, so that plans with absurd sizes and explicit
// places can describe broken archives.
inline void LayOutArchive(SArchivePlan& plan) {
  const bool bPlaceTail = plan.nTailStartOffset == kPlaceAfterPrevious;
  uint64_t nEnd = 0;
  for (size_t i = 0; i < plan.arrEntries.size(); ++i) {
    SArchiveEntryPlan& entry = plan.arrEntries[i];
    if (entry.nLocalRecordOffset == kPlaceAfterPrevious) entry.nLocalRecordOffset = nEnd;
    const bool bNextPlaced = i + 1 < plan.arrEntries.size() &&
                             plan.arrEntries[i + 1].nLocalRecordOffset == kPlaceAfterPrevious;
    if (bPlaceTail || bNextPlaced) {
      nEnd = std::max(nEnd, entry.nLocalRecordOffset +
                                p4k::EntryAlignedSize(entry.sName.size(), entry.nCompressedSize));
    }
  }
  for (const SFreeBlock& block : plan.arrFreeBlocks)
    nEnd = std::max(nEnd, block.nOffset + block.nSize);
  if (bPlaceTail) plan.nTailStartOffset = nEnd;
}

// The tail image of a laid-out plan: records, then zeros up to a multiple of S.
inline std::vector<uint8_t> EncodeArchiveTail(const SArchivePlan& plan) {
  const uint64_t nEntries = plan.arrEntries.size();
  uint64_t nCentralDirectorySize = 0;
  for (const SArchiveEntryPlan& entry : plan.arrEntries)
    nCentralDirectorySize += p4k::CentralDirectoryRecordSize(entry.sName.size());
  const uint64_t nRecords =
      p4k::TailRecordsSize(nEntries, plan.arrFreeBlocks.size(), nCentralDirectorySize);
  std::vector<uint8_t> arrTail(AlignUp(nRecords, kSectorSize), 0);
  uint8_t* p = arrTail.data();
  const uint8_t* pLimit = p + arrTail.size();

  for (const SArchiveEntryPlan& entry : plan.arrEntries)
    p = p4k::EncodeInstallDuringPlayBlock({entry.nBytesWritten, entry.nReserved}, p, pLimit);
  for (const SFreeBlock& block : plan.arrFreeBlocks) p = p4k::EncodeFreeBlock(block, p, pLimit);
  const uint64_t nCentralDirectoryOffset = plan.nTailStartOffset + uint64_t(p - arrTail.data());
  for (const SArchiveEntryPlan& entry : plan.arrEntries) {
    p4k::SCentralDirectoryRecord record;
    record.header.nCompressionMethod = entry.nCompressionMethod;
    record.header.nLastModTime = entry.nTime;
    record.header.nLastModDate = entry.nDate;
    record.header.nCrc32 = entry.nCrc32;
    record.header.nFileNameLength = static_cast<uint16_t>(entry.sName.size());
    record.extra.zip64.nUncompressedSize = entry.nUncompressedSize;
    record.extra.zip64.nCompressedSize = entry.nCompressedSize;
    record.extra.zip64.nLocalRecordOffset = entry.nLocalRecordOffset;
    memcpy(record.extra.arrSignature, entry.arrSignature, sizeof entry.arrSignature);
    record.extra.nEncryption = entry.nEncryption;
    memcpy(record.extra.arrSha256, entry.arrSha256, sizeof entry.arrSha256);
    p = p4k::EncodeCentralDirectoryRecord(record, entry.sName, p, pLimit);
  }

  p4k::SZip64EndRecord zip64End;
  zip64End.nEntriesOnDisk = zip64End.nTotalEntries = nEntries;
  zip64End.nCentralDirectorySize = nCentralDirectorySize;
  zip64End.nCentralDirectoryOffset = nCentralDirectoryOffset;
  p4k::SZip64EndLocator locator;
  locator.nZip64EndRecordOffset = nCentralDirectoryOffset + nCentralDirectorySize;
  p4k::SEndRecord end;
  end.nSectorSize = plan.nRecordedSectorSize;
  end.nFreeBlockCount = plan.arrFreeBlocks.size();
  p = p4k::EncodeZip64EndRecord(zip64End, p, pLimit);
  p = p4k::EncodeZip64EndLocator(locator, p, pLimit);
  p4k::EncodeEndRecord(end, p, pLimit);
  return arrTail;
}

// Lays the plan out and writes the archive at sPath (replacing any file there): the tail at its
// start, nothing before it. Returns false when the file could not be written.
inline bool WriteArchive(const std::string& sPath, SArchivePlan& plan) {
  LayOutArchive(plan);
  const std::vector<uint8_t> arrTail = EncodeArchiveTail(plan);
  platform::CFile file;
  return file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                   platform::EFileDisposition::kCreateAlways) &&
         file.WriteAt(arrTail.data(), arrTail.size(), plan.nTailStartOffset) && file.Close();
}

}  // namespace test
}  // namespace zyr
