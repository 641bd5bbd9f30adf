// Archives with real content, as an installation holds them after a complete update: every file
// compressed with its method, its local record and stored data at its place, its counter full, and
// central records that carry the content's sizes, CRC-32 and SHA-256. For the verify's tests and
// its benchmark; links the publisher's encoder.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "object_encoder.h"
#include "platform/platform.h"
#include "support/p4k_archive_builder.h"

namespace zyr {
namespace test {

struct SContentFile {
  std::string sName;
  std::string sContent;
  uint16_t nMethod = publish::kMethodDeflate;
};

// What was written: the plan (with every entry's place) and each entry's stored bytes.
struct SContentArchive {
  SArchivePlan plan;
  std::vector<std::vector<uint8_t>> arrStored;
};

// The local record's time and date differ from the central record's on purpose: an update that
// changes only a file's time rewrites the central directory alone.
constexpr uint16_t kContentLocalTime = 0x1234, kContentCentralTime = 0x4321;
constexpr uint16_t kContentDate = 0x5821;

// A file's stored bytes: compressed with deflate or zstd; any other method (stored, 0, or one
// nothing here decodes) keeps the content as it is.
inline std::vector<uint8_t> StoredBytes(const SContentFile& file) {
  const auto* pContent = reinterpret_cast<const uint8_t*>(file.sContent.data());
  if (file.nMethod != publish::kMethodDeflate && file.nMethod != publish::kMethodZstd)
    return std::vector<uint8_t>(pContent, pContent + file.sContent.size());
  return publish::CompressObject(file.nMethod, publish::DefaultLevel(file.nMethod), pContent,
                                 file.sContent.size());
}

// Writes the files as an archive at sPath (replacing any file there); entries lie back to back in
// the order given, local records with a ZIP64 offset field of 0 as placed by the update.
// fnAdjust may change the plan's records before anything is written (both records of an entry
// follow it; the stored bytes stay those of the content). False when a write failed.
inline bool WriteContentArchive(const std::string& sPath, const std::vector<SContentFile>& arrFiles,
                                SContentArchive& archive,
                                const std::function<void(SArchivePlan&)>& fnAdjust = nullptr) {
  archive = SContentArchive();
  for (const SContentFile& file : arrFiles) {
    const auto* pContent = reinterpret_cast<const uint8_t*>(file.sContent.data());
    archive.arrStored.push_back(StoredBytes(file));
    SArchiveEntryPlan entry;
    entry.sName = file.sName;
    entry.nCompressedSize = archive.arrStored.back().size();
    entry.nUncompressedSize = file.sContent.size();
    entry.nBytesWritten = entry.nCompressedSize;
    entry.nCrc32 = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), pContent, static_cast<uInt>(file.sContent.size())));
    entry.nCompressionMethod = file.nMethod;
    entry.nTime = kContentCentralTime;
    entry.nDate = kContentDate;
    platform::Sha256(pContent, file.sContent.size(), entry.arrSha256);
    archive.plan.arrEntries.push_back(entry);
  }
  if (fnAdjust) fnAdjust(archive.plan);
  if (!WriteArchive(sPath, archive.plan)) return false;

  platform::CFile out;
  if (!out.Open(sPath.c_str(), platform::EFileAccess::kReadWrite,
                platform::EFileDisposition::kOpenExisting))
    return false;
  for (size_t i = 0; i < arrFiles.size(); ++i) {
    const SArchiveEntryPlan& entry = archive.plan.arrEntries[i];
    const p4k::SLocalRecordLayout layout = p4k::LayoutLocalRecord(entry.sName.size());
    p4k::SLocalRecord record;
    record.header.nCompressionMethod = entry.nCompressionMethod;
    record.header.nLastModTime = kContentLocalTime;
    record.header.nLastModDate = entry.nDate;
    record.header.nCrc32 = entry.nCrc32;
    record.header.nFileNameLength = static_cast<uint16_t>(entry.sName.size());
    record.header.nExtraFieldLength = layout.nExtraFieldLength;
    record.zip64.nUncompressedSize = entry.nUncompressedSize;
    record.zip64.nCompressedSize = entry.nCompressedSize;
    std::vector<uint8_t> arrRecord(layout.nAlignedHeaderSize, 0);
    p4k::EncodeLocalRecord(record, entry.sName, arrRecord.data(),
                           arrRecord.data() + arrRecord.size());
    const std::vector<uint8_t>& arrStored = archive.arrStored[i];
    const size_t nStored = std::min<size_t>(arrStored.size(), entry.nCompressedSize);
    if (!out.WriteAt(arrRecord.data(), arrRecord.size(), entry.nLocalRecordOffset) ||
        (nStored != 0 &&
         !out.WriteAt(arrStored.data(), nStored, entry.nLocalRecordOffset + arrRecord.size())))
      return false;
  }
  return out.Close();
}

// The data offset of entry i of a written archive.
inline uint64_t ContentDataOffset(const SContentArchive& archive, size_t i) {
  const SArchiveEntryPlan& entry = archive.plan.arrEntries[i];
  return p4k::LocalRecordDataOffset(entry.nLocalRecordOffset, entry.sName.size());
}

}  // namespace test
}  // namespace zyr
