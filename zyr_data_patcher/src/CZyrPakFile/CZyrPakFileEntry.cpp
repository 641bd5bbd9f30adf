/*
 * Keeps the local and the central record of one stored file in step and works out where its data
 * lies and how much room it takes. An entry starts either from a bare offset, with most fields at
 * their defaults, or from a decoded central record, from which the local one is rebuilt without
 * reading it. Later changes of size, digest or method go into both records together. The size
 * functions depend on the sector size, since data starts on the first sector boundary after the
 * local record.
 */
#include "CZyrPakFile/CZyrPakFileEntry.h"

#include <cstring>
#include <string_view>

#include "CZyrPakFile/CZyrPakFile.h"
#include "zyr_assert.h"

namespace zyr {

uint64_t CLocalFileRecord::GetSize(const CZyrPakFile& rPakFile) const {
  return AlignUp(p4k::kLocalRecordFixedSize + m_Header.nFileNameLength,
                 rPakFile.GetPhysicalSectorSize());
}

void CLocalFileRecord::UpdateExtranFieldLength(const CZyrPakFile&) {
  // Depends on the name length alone, so it has to run again whenever that length changes and
  // before WriteHeader encodes the record.
  m_Header.nExtraFieldLength = p4k::LayoutLocalRecord(m_Header.nFileNameLength).nExtraFieldLength;
}

uint8_t* CLocalFileRecord::WriteHeader(uint8_t* pBuffer, const uint8_t* pLimit) const {
  // The view below takes its length from the header, so a larger value there would read past the
  // name's text.
  ZYR_ASSERT(m_FileName.GetKeyLength() == m_Header.nFileNameLength);
  const p4k::SLocalRecord record{m_Header, m_Zip64};
  return p4k::EncodeLocalRecord(
      record, std::string_view(m_FileName.pszPath, m_Header.nFileNameLength), pBuffer, pLimit);
}

CZyrPakFileEntry::CZyrPakFileEntry(const CZyrPakFile& rPakFile, const SFileName& fileName,
                                   uint64_t nLocalFileRecordOffset)
    : m_FileName(fileName) {
  // Spelled as a test against -1 on purpose: that is how callers mark "no place yet".
  if (nLocalFileRecordOffset == UINT64_MAX)
    AssertionFailed("nLocalFileRecordOffset != -1", __FILE__, __LINE__);
  // Uses the name's own length because the header's name length is still 0 in a new entry.
  m_nDataOffset = p4k::LocalRecordDataOffset(nLocalFileRecordOffset, fileName.GetKeyLength());
  // The record types' defaults are those of a new entry; only the offset is the caller's.
  m_LocalFileRecord.m_nLocalFileRecordOffset = nLocalFileRecordOffset;
}

CZyrPakFileEntry::CZyrPakFileEntry(const CZyrPakFile& rPakFile, const SFileName& fileName,
                                   const p4k::SCentralDirectoryRecord& centralDirectoryRecord)
    : m_FileName(fileName) {
  // Built in place, field by field: loading makes half a million of these.
  SCentralFileRecord& central = m_CentralDirectoryRecord;
  central.header = centralDirectoryRecord.header;
  central.fileName = fileName;
  central.extra = centralDirectoryRecord.extra;

  const p4k::SCentralDirectoryHeader& cd = central.header;
  const p4k::SZip64ExtraBlock& zip64 = central.extra.zip64;
  CLocalFileRecord& local = m_LocalFileRecord;
  local.m_nLocalFileRecordOffset = zip64.nLocalRecordOffset;
  local.m_Header.nVersionNeeded = cd.nVersionNeeded;
  local.m_Header.nFlags = cd.nFlags;
  local.m_Header.nCompressionMethod = cd.nCompressionMethod;
  local.m_Header.nLastModTime = cd.nLastModTime;
  local.m_Header.nLastModDate = cd.nLastModDate;
  local.m_Header.nCrc32 = cd.nCrc32;
  local.m_Header.nFileNameLength = cd.nFileNameLength;
  local.m_FileName = fileName;
  local.m_Zip64 = zip64;
  // The copied block carries the id and size decoded from the central record; the local one gets
  // the format's constants instead.
  local.m_Zip64.nId = p4k::kZip64BlockId;
  local.m_Zip64.nSize = p4k::kZip64BlockSize;
  // Must come after nFileNameLength is set above, from which the padding is computed.
  local.UpdateExtranFieldLength(rPakFile);
  m_nDataOffset = p4k::LocalRecordDataOffset(local.m_nLocalFileRecordOffset, cd.nFileNameLength);
}

uint64_t CZyrPakFileEntry::GetUsedSize(const CZyrPakFile& rPakFile) const {
  // Measures m_FileName rather than the header's length, so the result holds even before the
  // header's name length is filled in.
  return AlignUp(p4k::kLocalRecordFixedSize + m_FileName.GetKeyLength(),
                 rPakFile.GetPhysicalSectorSize()) +
         GetCompressedFileSize();
}

uint64_t CZyrPakFileEntry::GetAlignedSize(const CZyrPakFile& rPakFile) const {
  // With 4096-byte sectors, a 20-byte name and 5000 compressed bytes, the used size is 4096 + 5000
  // = 9096 and the footprint 12288.
  return AlignUp(GetUsedSize(rPakFile), rPakFile.GetPhysicalSectorSize());
}

void CZyrPakFileEntry::SetFromFileRecord(const SFileHashEntry& record) {
  p4k::SLocalFileHeader& local = m_LocalFileRecord.m_Header;
  local.nCrc32 = record.crc32;
  local.nCompressionMethod = record.compression_method;
  local.nLastModTime = record.last_mod_file_time;
  local.nLastModDate = record.last_mod_file_date;
  // GetCompressedFileSize reads this copy, so the used and aligned sizes change from here on.
  m_LocalFileRecord.m_Zip64.nUncompressedSize = record.uncompressed_size;
  m_LocalFileRecord.m_Zip64.nCompressedSize = record.compressed_size;

  p4k::SCentralDirectoryHeader& central = m_CentralDirectoryRecord.header;
  central.nCrc32 = record.crc32;
  central.nCompressionMethod = record.compression_method;
  central.nLastModTime = record.last_mod_file_time;
  central.nLastModDate = record.last_mod_file_date;
  p4k::SCentralDirectoryExtra& extra = m_CentralDirectoryRecord.extra;
  extra.zip64.nUncompressedSize = record.uncompressed_size;
  extra.zip64.nCompressedSize = record.compressed_size;
  // The copies below take their length from the destination; equal sizes keep them from reading
  // past the source or cutting it short.
  static_assert(sizeof extra.arrSignature == sizeof record.signature, "signature size");
  static_assert(sizeof extra.arrSha256 == sizeof record.sha256, "digest size");
  memcpy(extra.arrSignature, record.signature, sizeof extra.arrSignature);
  extra.nEncryption = record.encryption;
  memcpy(extra.arrSha256, record.sha256, sizeof extra.arrSha256);
}

}  // namespace zyr
