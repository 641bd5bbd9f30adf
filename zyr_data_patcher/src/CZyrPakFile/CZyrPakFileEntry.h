// One stored file of the archive as the archive object holds it: its local record, its central
// directory record and where its data starts.
#pragma once

#include <cstdint>

#include "CFileHashList/SFileHashEntry.h"
#include "CZyrPakFile/p4k_format.h"
#include "ZYRInplaceTrie.h"

namespace zyr {

class CZyrPakFile;

// An entry's central directory record: the 46 fixed bytes and the 206 extra-block bytes as
// fields, the name as an interned path in place of its bytes, then the entry's install-during-play
// block as last loaded or set.
struct SCentralFileRecord {
  p4k::SCentralDirectoryHeader header;
  SFileName fileName;
  p4k::SCentralDirectoryExtra extra;
  uint64_t bytes_already_written_to_disk = 0;
  uint32_t reserved = 0;
};

// An entry's local record: where it starts, the 30 header bytes as fields, the name and the
// ZIP64 block. The padding block follows from the header's extra field length.
class CLocalFileRecord {
 public:
  uint64_t m_nLocalFileRecordOffset = 0;  // a multiple of the sector size
  p4k::SLocalFileHeader m_Header;
  SFileName m_FileName;
  p4k::SZip64ExtraBlock m_Zip64;

  // roundup(62 + n, S) with n = the header's name length: the stored data starts this many bytes
  // after the local record offset.
  uint64_t GetSize(const CZyrPakFile& rPakFile) const;

  // Sets the extra field length from the header's name length (ZIP64 block plus padding up to the
  // next sector). Fails the invariant check with "nAlignedHeaderSize - nHeaderSize < 4" when the
  // padding block's header would not fit.
  void UpdateExtranFieldLength(const CZyrPakFile& rPakFile);

  // Writes the header, the name, the ZIP64 block and the padding block's 4-byte header at
  // pBuffer; the rest of the padding is left as the buffer holds it. Returns the position after
  // the padding block's header. Requires: the name's text is exactly the header's name length
  // long, the extra field length has been set, and pLimit - pBuffer >= 66 + n.
  uint8_t* WriteHeader(uint8_t* pBuffer, const uint8_t* pLimit) const;
};

class CZyrPakFileEntry {
 public:
  // A new entry whose local record starts at nLocalFileRecordOffset: compression method 8, no
  // times, sizes or digests, counter 0, and name lengths 0 until the caller sets them (the
  // structure update does, with the name). Requires nLocalFileRecordOffset != -1 (assertion);
  // fails the invariant check with "m_nDataOffset % rPakFile.GetPhysicalSectorSize()" when the
  // data offset is not a multiple of S.
  CZyrPakFileEntry(const CZyrPakFile& rPakFile, const SFileName& fileName,
                   uint64_t nLocalFileRecordOffset);

  // An entry loaded from the archive: its central directory record as decoded, with its name
  // interned as fileName, and the local record that follows from it (the central record's
  // version, flags, method, time, date, CRC-32 and ZIP64 block; the extra field length of the
  // sector layout). Counter and reserved value 0 until the caller sets them from the tail. Fails
  // the invariant check with "nAlignedHeaderSize - nHeaderSize < 4", then like the constructor
  // above.
  CZyrPakFileEntry(const CZyrPakFile& rPakFile, const SFileName& fileName,
                   const p4k::SCentralDirectoryRecord& centralDirectoryRecord);

  const SFileName& GetFileName() const { return m_FileName; }
  // Absolute offset of the stored data, a multiple of S.
  uint64_t GetDataOffset() const { return m_nDataOffset; }

  CLocalFileRecord& GetLocalFileRecord() { return m_LocalFileRecord; }
  const CLocalFileRecord& GetLocalFileRecord() const { return m_LocalFileRecord; }
  SCentralFileRecord& GetCentralDirectoryRecord() { return m_CentralDirectoryRecord; }
  const SCentralFileRecord& GetCentralDirectoryRecord() const { return m_CentralDirectoryRecord; }

  uint64_t GetCompressedFileSize() const { return m_LocalFileRecord.m_Zip64.nCompressedSize; }
  // roundup(62 + n, S) + compressed size: from the local record to the end of the stored data.
  uint64_t GetUsedSize(const CZyrPakFile& rPakFile) const;
  // GetUsedSize rounded up to S: the entry's footprint.
  uint64_t GetAlignedSize(const CZyrPakFile& rPakFile) const;

  // Takes CRC-32, compression method, time, date and both sizes of a file list record into the
  // local and the central record, and its signature, encryption and SHA-256 into the central
  // record's blocks. Names, offsets and the written-bytes count stay as they are.
  void SetFromFileRecord(const SFileHashEntry& record);

 private:
  SFileName m_FileName;
  uint64_t m_nDataOffset;
  CLocalFileRecord m_LocalFileRecord;
  SCentralFileRecord m_CentralDirectoryRecord;
};

}  // namespace zyr
