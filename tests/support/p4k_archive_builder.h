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

struct SArchiveEntrySpec {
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

struct SArchiveSpec {
  std::vector<SArchiveEntrySpec> arrEntries;
  std::vector<SFreeBlock> arrFreeBlocks;
  // kPlaceAfterPrevious: after the last entry area and free block.
  uint64_t nTailStartOffset = kPlaceAfterPrevious;
  uint16_t nRecordedSectorSize = static_cast<uint16_t>(kSectorSize);
};

// Gives every entry placed after its predecessor its offset, and the tail its start. A footprint
// is only computed where a placement needs it, so that specs with absurd sizes and explicit
// places can describe broken archives.
inline void LayOutArchive(SArchiveSpec& spec) {
  const bool bPlaceTail = spec.nTailStartOffset == kPlaceAfterPrevious;
  uint64_t nEnd = 0;
  for (size_t i = 0; i < spec.arrEntries.size(); ++i) {
    SArchiveEntrySpec& entry = spec.arrEntries[i];
    if (entry.nLocalRecordOffset == kPlaceAfterPrevious) entry.nLocalRecordOffset = nEnd;
    const bool bNextPlaced = i + 1 < spec.arrEntries.size() &&
                             spec.arrEntries[i + 1].nLocalRecordOffset == kPlaceAfterPrevious;
    if (bPlaceTail || bNextPlaced) {
      nEnd = std::max(nEnd, entry.nLocalRecordOffset +
                                p4k::EntryAlignedSize(entry.sName.size(), entry.nCompressedSize));
    }
  }
  for (const SFreeBlock& block : spec.arrFreeBlocks)
    nEnd = std::max(nEnd, block.nOffset + block.nSize);
  if (bPlaceTail) spec.nTailStartOffset = nEnd;
}

// The tail image of a laid-out spec: records, then zeros up to a multiple of S.
inline std::vector<uint8_t> EncodeArchiveTail(const SArchiveSpec& spec) {
  const uint64_t nEntries = spec.arrEntries.size();
  uint64_t nCentralDirectorySize = 0;
  for (const SArchiveEntrySpec& entry : spec.arrEntries)
    nCentralDirectorySize += p4k::CentralDirectoryRecordSize(entry.sName.size());
  const uint64_t nRecords =
      p4k::TailRecordsSize(nEntries, spec.arrFreeBlocks.size(), nCentralDirectorySize);
  std::vector<uint8_t> arrTail(AlignUp(nRecords, kSectorSize), 0);
  uint8_t* p = arrTail.data();
  const uint8_t* pLimit = p + arrTail.size();

  for (const SArchiveEntrySpec& entry : spec.arrEntries)
    p = p4k::EncodeInstallDuringPlayBlock({entry.nBytesWritten, entry.nReserved}, p, pLimit);
  for (const SFreeBlock& block : spec.arrFreeBlocks) p = p4k::EncodeFreeBlock(block, p, pLimit);
  const uint64_t nCentralDirectoryOffset = spec.nTailStartOffset + uint64_t(p - arrTail.data());
  for (const SArchiveEntrySpec& entry : spec.arrEntries) {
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
  end.nSectorSize = spec.nRecordedSectorSize;
  end.nFreeBlockCount = spec.arrFreeBlocks.size();
  p = p4k::EncodeZip64EndRecord(zip64End, p, pLimit);
  p = p4k::EncodeZip64EndLocator(locator, p, pLimit);
  p4k::EncodeEndRecord(end, p, pLimit);
  return arrTail;
}

// Lays the spec out and writes the archive at sPath (replacing any file there): the tail at its
// start, nothing before it. Returns false when the file could not be written.
inline bool WriteArchive(const std::string& sPath, SArchiveSpec& spec) {
  LayOutArchive(spec);
  const std::vector<uint8_t> arrTail = EncodeArchiveTail(spec);
  platform::CFile file;
  return file.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                   platform::EFileDisposition::kCreateAlways) &&
         file.WriteAt(arrTail.data(), arrTail.size(), spec.nTailStartOffset) && file.Close();
}

}  // namespace test
}  // namespace zyr
