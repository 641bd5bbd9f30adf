// The P4K archive's on-disk records, byte for byte, and the search for its end records.
//
// A P4K archive is a ZIP64 archive whose entries, free gaps and trailing area all start at
// multiples of the sector size S (kSectorSize). From offset 0: entry areas and free blocks in any
// order, then the tail, which runs to the end of the file:
//
//   install-during-play blocks   12 bytes per entry, in central directory order
//   free-block list              16 bytes per free block
//   central directory            252 + n bytes per entry (n = name length)
//   ZIP64 end record             56 bytes
//   ZIP64 end locator            20 bytes
//   end record + comment         22 + 16 bytes (the comment records S and the free-block count)
//   zeros to the next multiple of S
//
// An entry area is its local record padded to a multiple of S, then its stored data, then bytes
// up to the next multiple of S. All integers are little-endian and unsigned.
//
// Extra blocks in this format count their own 4-byte header in their size field (the ZIP64 block
// declares 32, not 28); nothing here walks them, every field sits at a fixed offset.
//
// Decoders take the bytes they may read as [p, pLimit), check the size first, then the signature,
// then the fields, and throw an SErrorEvent (errors.h) for what data can break. Encoders require
// room for the whole record (a programming error otherwise) and return the position after it.
// This unit does no I/O: the archive code reads and writes the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util.h"

namespace zyr {
namespace p4k {

// Source unit named by the invariant checks of the archive code.
constexpr const char* kSourceUnit = "zyr_data_patcher\\src\\CZyrPakFile";

constexpr uint32_t kLocalRecordSignature = 0x14034B50;  // "PK", 3, 20: not plain ZIP's 0x04034B50
constexpr uint32_t kCentralDirectorySignature = 0x02014B50;
constexpr uint32_t kZip64EndRecordSignature = 0x06064B50;
constexpr uint32_t kZip64EndLocatorSignature = 0x07064B50;
constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kCommentMagic = 0x0052595A;  // the bytes "ZYR", 0
constexpr uint16_t kFormatVersion = 1;
constexpr uint16_t kZipVersion = 45;  // ZIP64 extensions
constexpr uint16_t kDefaultCompressionMethod = 8;
constexpr uint32_t kNoSize32 = 0xFFFFFFFF;  // 32-bit field whose value lives in a ZIP64 field
constexpr uint16_t kNoValue16 = 0xFFFF;

constexpr uint16_t kZip64BlockId = 0x0001;
constexpr uint16_t kPaddingBlockId = 0x0666;
constexpr uint16_t kSignatureBlockId = 0x5000;
constexpr uint16_t kEncryptionBlockId = 0x5002;
constexpr uint16_t kSha256BlockId = 0x5003;

constexpr size_t kExtraBlockHeaderSize = 2 + 2;  // id, size
constexpr size_t kZip64BlockSize = kExtraBlockHeaderSize + 8 + 8 + 8 + 4;
constexpr size_t kSignatureSize = 128;
constexpr size_t kSignatureBlockSize = kExtraBlockHeaderSize + kSignatureSize;
constexpr size_t kEncryptionBlockSize = kExtraBlockHeaderSize + 2;
constexpr size_t kSha256Size = 32;
constexpr size_t kSha256BlockSize = kExtraBlockHeaderSize + kSha256Size;
constexpr size_t kCentralDirectoryExtraSize =
    kZip64BlockSize + kSignatureBlockSize + kEncryptionBlockSize + kSha256BlockSize;
static_assert(kZip64BlockSize == 32 && kSignatureBlockSize == 132 && kEncryptionBlockSize == 6 &&
                  kSha256BlockSize == 36 && kCentralDirectoryExtraSize == 206,
              "central directory extra blocks");

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kLocalRecordFixedSize = kLocalHeaderSize + kZip64BlockSize;
constexpr size_t kPaddingBlockHeaderSize = kExtraBlockHeaderSize;
// The padding block's own header must fit: the layout never pushes it into the next sector.
constexpr size_t kMinPaddingSize = kPaddingBlockHeaderSize;
static_assert(kLocalRecordFixedSize == 62, "local header and its ZIP64 block");

constexpr size_t kCentralDirectoryFixedSize = 46;
constexpr size_t kCentralDirectoryRecordOverhead =
    kCentralDirectoryFixedSize + kCentralDirectoryExtraSize;
static_assert(kCentralDirectoryRecordOverhead == 252, "central directory record without its name");

constexpr size_t kInstallDuringPlayBlockSize = 8 + 4;
constexpr size_t kFreeBlockRecordSize = 8 + 8;

constexpr size_t kZip64EndRecordSize = 56;
// The ZIP64 end record's size field counts the bytes after itself.
constexpr uint64_t kZip64EndRecordRestSize = kZip64EndRecordSize - 4 - 8;
constexpr size_t kZip64EndLocatorSize = 20;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kCommentSize = 4 + 2 + 2 + 8;
constexpr size_t kEndRecordsSize =
    kZip64EndRecordSize + kZip64EndLocatorSize + kEndRecordSize + kCommentSize;
static_assert(kZip64EndRecordRestSize == 44 && kCommentSize == 16 && kEndRecordsSize == 114,
              "end records");

// Distances from the start of the ZIP64 end record, which the three end records follow back to
// back: the end record's signature, the comment's sector size and its free-block count.
constexpr size_t kEndRecordDistance = kZip64EndRecordSize + kZip64EndLocatorSize;
constexpr size_t kCommentSectorSizeDistance = kEndRecordDistance + kEndRecordSize + 4 + 2;
constexpr size_t kCommentFreeBlockCountDistance = kCommentSectorSizeDistance + 2;
static_assert(kEndRecordDistance == 76 && kCommentSectorSizeDistance == 104 &&
                  kCommentFreeBlockCountDistance == 106,
              "end record distances");

// An archive just created: its tail alone at offset 0, padded to one sector.
constexpr uint64_t kEmptyArchiveSize = kSectorSize;
static_assert(kEmptyArchiveSize >= kEndRecordsSize, "the empty tail fits in one sector");

// ---------------------------------------------------------------------------------------------
// Local record layout.

struct SLocalRecordLayout {
  uint64_t nHeaderSize;         // 62 + n
  uint64_t nAlignedHeaderSize;  // roundup(62 + n, S): the stored data starts this far in
  uint16_t nExtraFieldLength;   // nAlignedHeaderSize - 30 - n = 32 + padding length
  uint16_t nPaddingBlockSize;   // padding length, counting the padding block's header
};

// The layout of a local record whose name is nNameLength bytes long.
// Fails the invariant check (function "CLocalFileRecord") with "nAlignedHeaderSize - nHeaderSize
// < 4" when the padding would be shorter than its block header, and with "nNameLength > 0xFFFF"
// when the name does not fit the 16-bit name length fields.
SLocalRecordLayout LayoutLocalRecord(uint64_t nNameLength);

// Whether a local record can be laid out for a name of nNameLength bytes: the 16-bit length
// fields take it, and the padding up to the next sector holds at least its block header (names
// of 4031 to 4034 bytes, and so on every 4096, cannot).
constexpr bool LocalRecordTakesName(uint64_t nNameLength) {
  if (nNameLength > 0xFFFF) return false;
  const uint64_t nHeaderSize = kLocalRecordFixedSize + nNameLength;
  return AlignUp(nHeaderSize, kSectorSize) - nHeaderSize >= kMinPaddingSize;
}
static_assert(LocalRecordTakesName(4030) && !LocalRecordTakesName(4031) &&
                  !LocalRecordTakesName(4034) && LocalRecordTakesName(4035),
              "the padding block's header needs four bytes");

// Absolute offset of an entry's stored data: nLocalRecordOffset + roundup(62 + n, S).
// Fails the invariant check (function "CZyrPakFileEntry") with
// "m_nDataOffset % rPakFile.GetPhysicalSectorSize()" when that is not a multiple of S.
uint64_t LocalRecordDataOffset(uint64_t nLocalRecordOffset, uint64_t nNameLength);

// Bytes an entry occupies from its local record to the end of its stored data, and its footprint
// (that rounded up to S). Requires sizes that a file can have (the sum fits in 64 bits).
constexpr uint64_t EntryUsedSize(uint64_t nNameLength, uint64_t nCompressedSize) {
  ZYR_ASSERT(nNameLength <= UINT64_MAX - kLocalRecordFixedSize);
  const uint64_t nAlignedHeaderSize = AlignUp(kLocalRecordFixedSize + nNameLength, kSectorSize);
  ZYR_ASSERT(nCompressedSize <= UINT64_MAX - nAlignedHeaderSize);
  return nAlignedHeaderSize + nCompressedSize;
}
constexpr uint64_t EntryAlignedSize(uint64_t nNameLength, uint64_t nCompressedSize) {
  return AlignUp(EntryUsedSize(nNameLength, nCompressedSize), kSectorSize);
}

// The largest archive: file offsets are signed 64-bit numbers, and an archive is whole sectors.
constexpr uint64_t kMaxArchiveSize = (uint64_t{1} << 63) - kSectorSize;

// Whether an entry whose name is nNameLength bytes long and whose stored data is nCompressedSize
// bytes fits into any archive: its footprint at offset 0, then the smallest tail (one sector),
// within kMaxArchiveSize. Any arguments, however large, give an answer.
constexpr bool EntryFitsAnArchive(uint64_t nNameLength, uint64_t nCompressedSize) {
  constexpr uint64_t kMaxNameLength = 0xFFFF;  // the records' 16-bit length fields
  if (nNameLength > kMaxNameLength || nCompressedSize > kMaxArchiveSize) return false;
  return EntryAlignedSize(nNameLength, nCompressedSize) <= kMaxArchiveSize - kEmptyArchiveSize;
}

// ---------------------------------------------------------------------------------------------
// Records. Default values are those of an entry placed by this program.

// The ZIP64 extra block of a local record and of a central directory record (32 bytes).
struct SZip64ExtraBlock {
  uint16_t nId = kZip64BlockId;
  uint16_t nSize = kZip64BlockSize;
  uint64_t nUncompressedSize = 0;
  uint64_t nCompressedSize = 0;
  uint64_t nLocalRecordOffset = 0;
  uint32_t nDiskStart = 0;
};

// The 30 fixed bytes of a local record. nVersionNeeded to nExtraFieldLength stand in the same
// order in SCentralDirectoryHeader, as they do on disk.
struct SLocalFileHeader {
  uint32_t nSignature = kLocalRecordSignature;
  uint16_t nVersionNeeded = kZipVersion;
  uint16_t nFlags = 0;
  uint16_t nCompressionMethod = kDefaultCompressionMethod;
  uint16_t nLastModTime = 0;
  uint16_t nLastModDate = 0;
  uint32_t nCrc32 = 0;
  uint32_t nCompressedSize = kNoSize32;
  uint32_t nUncompressedSize = kNoSize32;
  uint16_t nFileNameLength = 0;
  uint16_t nExtraFieldLength = kZip64BlockSize;
};

// A local record without its name: header, ZIP64 block; the padding block follows from the
// header's extra field length.
struct SLocalRecord {
  SLocalFileHeader header;
  SZip64ExtraBlock zip64;
};

// Writes the header, sName, the ZIP64 block and the padding block's 4-byte header
// {0x0666, extra field length - 32}, 66 + n bytes in all; the rest of the padding is left as the
// buffer holds it. Requires: sName.size() == header.nFileNameLength, header.nExtraFieldLength >= 36
// and room for 66 + n bytes.
uint8_t* EncodeLocalRecord(const SLocalRecord& record, std::string_view sName, uint8_t* p,
                           const uint8_t* pLimit);

struct SDecodedLocalRecord {
  SLocalRecord record;
  std::string_view sName;  // points into the decoded bytes
};

// Reads a local record up to its padding block's header; the padding bytes are not read.
// Fails with ERROR_P4K: "Truncated local record in P4K", "Wrong local record signature in P4K",
// "Malformed ZIP64 block in P4K local record" (id or size not 1, 32), "Local record extra field
// length does not match the sector alignment in P4K", "Malformed padding block in P4K local
// record" (id not 0x0666 or size not extra field length - 32).
SDecodedLocalRecord DecodeLocalRecord(const uint8_t* p, const uint8_t* pLimit);

// The 46 fixed bytes of a central directory record.
struct SCentralDirectoryHeader {
  uint32_t nSignature = kCentralDirectorySignature;
  uint16_t nVersionMadeBy = kZipVersion;
  uint16_t nVersionNeeded = kZipVersion;
  uint16_t nFlags = 0;
  uint16_t nCompressionMethod = kDefaultCompressionMethod;
  uint16_t nLastModTime = 0;
  uint16_t nLastModDate = 0;
  uint32_t nCrc32 = 0;
  uint32_t nCompressedSize = kNoSize32;
  uint32_t nUncompressedSize = kNoSize32;
  uint16_t nFileNameLength = 0;
  uint16_t nExtraFieldLength = kCentralDirectoryExtraSize;
  uint16_t nFileCommentLength = 0;
  uint16_t nDiskNumberStart = kNoValue16;
  uint16_t nInternalAttributes = 0;
  uint32_t nExternalAttributes = 0;
  uint32_t nLocalHeaderOffset = kNoSize32;
};

// The four extra blocks of a central directory record (206 bytes), always all four in this order.
// Ids and sizes are kept as loaded: they are written back unchanged.
struct SCentralDirectoryExtra {
  SZip64ExtraBlock zip64;  // nLocalRecordOffset: absolute offset of the local record
  uint16_t nSignatureBlockId = kSignatureBlockId;
  uint16_t nSignatureBlockSize = kSignatureBlockSize;
  uint8_t arrSignature[kSignatureSize] = {};
  uint16_t nEncryptionBlockId = kEncryptionBlockId;
  uint16_t nEncryptionBlockSize = kEncryptionBlockSize;
  uint16_t nEncryption = 0;
  uint16_t nSha256BlockId = kSha256BlockId;
  uint16_t nSha256BlockSize = kSha256BlockSize;
  uint8_t arrSha256[kSha256Size] = {};
};

// A central directory record without its name.
struct SCentralDirectoryRecord {
  SCentralDirectoryHeader header;
  SCentralDirectoryExtra extra;
};

constexpr uint64_t CentralDirectoryRecordSize(uint64_t nNameLength) {
  return kCentralDirectoryRecordOverhead + nNameLength;
}

// Writes the 46 fixed bytes, sName and the 206 extra bytes. Requires:
// sName.size() == header.nFileNameLength and room for 252 + n bytes.
uint8_t* EncodeCentralDirectoryRecord(const SCentralDirectoryRecord& record,
                                      std::string_view sName, uint8_t* p, const uint8_t* pLimit);

struct SDecodedCentralDirectoryRecord {
  SCentralDirectoryRecord record;
  std::string_view sName;  // points into the decoded bytes
  size_t nSize;            // 252 + n: the next record starts this far on
};

// Reads one record, taken as 46 + n + 206 bytes whatever its extra field length and comment
// length say. Fails with ERROR_P4K: "Truncated central directory record in P4K", "Wrong central
// directory record signature in P4K".
SDecodedCentralDirectoryRecord DecodeCentralDirectoryRecord(const uint8_t* p,
                                                            const uint8_t* pLimit);

}  // namespace p4k

// One per entry at the start of the tail: how far the entry's stored data is on disk.
struct SInstallDuringPlayBlock {
  uint64_t bytes_already_written_to_disk = 0;  // counted from the data offset
  uint32_t reserved = 0;                       // carried unchanged
};

// A free gap between entry areas; both fields are multiples of S.
struct SFreeBlock {
  uint64_t nOffset = 0;
  uint64_t nSize = 0;
};

namespace p4k {

uint8_t* EncodeInstallDuringPlayBlock(const SInstallDuringPlayBlock& block, uint8_t* p,
                                      const uint8_t* pLimit);
// Fails with ERROR_P4K "Truncated install-during-play block in P4K".
SInstallDuringPlayBlock DecodeInstallDuringPlayBlock(const uint8_t* p, const uint8_t* pLimit);

uint8_t* EncodeFreeBlock(const SFreeBlock& block, uint8_t* p, const uint8_t* pLimit);
// Reads a free-block record of a tail that starts at nTailStartOffset. Fails with ERROR_P4K:
// "Truncated free-block record in P4K", "Free block not sector aligned in P4K" (offset or size),
// "Free block beyond the tail start in P4K".
SFreeBlock DecodeFreeBlock(const uint8_t* p, const uint8_t* pLimit, uint64_t nTailStartOffset);

struct SZip64EndRecord {
  uint32_t nSignature = kZip64EndRecordSignature;
  uint64_t nRestSize = kZip64EndRecordRestSize;
  uint16_t nVersionMadeBy = kZipVersion;
  uint16_t nVersionNeeded = kZipVersion;
  uint32_t nDiskNumber = 0;
  uint32_t nCentralDirectoryDisk = 0;
  uint64_t nEntriesOnDisk = 0;
  uint64_t nTotalEntries = 0;
  uint64_t nCentralDirectorySize = 0;
  uint64_t nCentralDirectoryOffset = 0;  // absolute
};

uint8_t* EncodeZip64EndRecord(const SZip64EndRecord& record, uint8_t* p, const uint8_t* pLimit);
// Fails with ERROR_P4K: "Truncated ZIP64 end of central directory record in P4K", "Wrong ZIP64
// end of central directory record signature in P4K".
SZip64EndRecord DecodeZip64EndRecord(const uint8_t* p, const uint8_t* pLimit);

struct SZip64EndLocator {
  uint32_t nSignature = kZip64EndLocatorSignature;
  uint32_t nZip64EndRecordDisk = 0;
  uint64_t nZip64EndRecordOffset = 0;  // absolute
  uint32_t nTotalDisks = 1;
};

uint8_t* EncodeZip64EndLocator(const SZip64EndLocator& locator, uint8_t* p, const uint8_t* pLimit);
// Fails with ERROR_P4K: "Truncated ZIP64 end of central directory locator in P4K", "Wrong ZIP64
// end of central directory locator signature in P4K".
SZip64EndLocator DecodeZip64EndLocator(const uint8_t* p, const uint8_t* pLimit);

// The end of central directory record with its 16-byte comment.
struct SEndRecord {
  uint32_t nSignature = kEndRecordSignature;
  uint16_t nDiskNumber = kNoValue16;
  uint16_t nCentralDirectoryDisk = kNoValue16;
  uint16_t nEntriesOnDisk = kNoValue16;
  uint16_t nTotalEntries = kNoValue16;
  uint32_t nCentralDirectorySize = kNoSize32;
  uint32_t nCentralDirectoryOffset = kNoSize32;
  uint16_t nCommentLength = kCommentSize;
  uint32_t nCommentMagic = kCommentMagic;
  uint16_t nFormatVersion = kFormatVersion;
  uint16_t nSectorSize = static_cast<uint16_t>(kSectorSize);  // low 16 bits
  uint64_t nFreeBlockCount = 0;
};

uint8_t* EncodeEndRecord(const SEndRecord& record, uint8_t* p, const uint8_t* pLimit);
// Fails with ERROR_P4K: "Truncated end of central directory record in P4K", "Wrong end of central
// directory record signature in P4K", "Wrong end of central directory comment in P4K" (length not
// 16 or magic not "ZYR").
SEndRecord DecodeEndRecord(const uint8_t* p, const uint8_t* pLimit);

// ---------------------------------------------------------------------------------------------
// The tail.

constexpr uint64_t InstallDuringPlayBlockOffset(uint64_t nEntryIndex) {
  return kInstallDuringPlayBlockSize * nEntryIndex;
}

// Bytes of a tail's records (without the zeros up to S) for nEntryCount entries, nFreeBlockCount
// free blocks and a central directory of nCentralDirectorySize bytes.
constexpr uint64_t TailRecordsSize(uint64_t nEntryCount, uint64_t nFreeBlockCount,
                                   uint64_t nCentralDirectorySize) {
  return kInstallDuringPlayBlockSize * nEntryCount + kFreeBlockRecordSize * nFreeBlockCount +
         nCentralDirectorySize + kEndRecordsSize;
}

// Writes the ZIP64 end record, its locator and the end record with its comment (114 bytes) of a
// tail whose central directory of nCentralDirectorySize bytes starts at the absolute offset
// nCentralDirectoryOffset; the ZIP64 end record follows the central directory.
uint8_t* EncodeTailEndRecords(uint8_t* p, const uint8_t* pLimit, uint64_t nEntryCount,
                              uint64_t nCentralDirectorySize, uint64_t nCentralDirectoryOffset,
                              uint64_t nFreeBlockCount);

// Writes the whole empty archive: the end records of a tail at offset 0 with no entries and no
// free blocks, then zeros up to kEmptyArchiveSize. Requires room for kEmptyArchiveSize bytes.
uint8_t* EncodeEmptyArchive(uint8_t* p, const uint8_t* pLimit);

// The part of the file that the end-record search reads.
struct SEndRecordWindow {
  uint64_t nOffset;  // a multiple of S
  uint64_t nSize;    // 2 × S, or S for a file shorter than two sectors; reaches the end of file
};

// The window of a file of nFileSize bytes.
// Fails: a file shorter than S with ERROR_P4K "Unable to find EndOfCentralDirectoryPosition marker
// in P4K"; a size that is not a multiple of S with ERROR_IO "p4k structure has changed. Please
// recreate the P4K file." and detail pszArchivePath.
SEndRecordWindow GetEndRecordWindow(uint64_t nFileSize, const char* pszArchivePath);

// Scans the window's bytes backwards for the end record's signature; the match closest to the
// end of the file wins. Returns the absolute offset of the ZIP64 end record, 76 bytes before it.
// Requires: pWindow holds the window.nSize bytes of the file at window.nOffset.
// Fails with ERROR_P4K: "Unable to find EndOfCentralDirectoryPosition marker in P4K" without a
// match; "End records do not fit in P4K" when the match lies less than 76 bytes after the start
// of the file or its comment would run past the end.
uint64_t FindZip64EndRecord(const uint8_t* pWindow, const SEndRecordWindow& window);

// What loading takes from the end records.
struct STailSummary {
  uint64_t nZip64EndRecordOffset;
  uint64_t nEntryCount;  // the low 32 bits of the ZIP64 end record's total entries
  uint64_t nCentralDirectoryOffset;
  uint64_t nFreeBlockCount;
  uint64_t nTailStartOffset;  // central directory offset - 16 × free blocks - 12 × entries
};

// How a recorded sector size other than S is reported: the module's text, or the text of the
// module's earlier build, which names both sizes.
enum class ESectorSizeText {
  kStructureChanged,  // "p4k structure has changed. Please recreate the P4K file."
  kDriveChanged,      // "Sector size of hard drive changed (Old <recorded>, New <S>). ..."
};

// Reads the end records at pRecords, the bytes of the file at nZip64EndRecordOffset. Tests the
// recorded sector size first, and otherwise only what later reads of the tail depend on: the
// signatures, "ZYR" magic, version, disk fields, locator offset and central directory size are
// not tested.
// Fails: a sector size other than S with ERROR_IO and detail pszArchivePath, the text chosen by
// eSectorSizeText; with ERROR_P4K "End records do not fit in P4K" (fewer than
// 114 bytes), "Tail records do not fit below the central directory in P4K", "Central directory
// overlaps the end records in P4K", "Central directory too small for its entry count in P4K"
// (fewer than 252 bytes per entry), "Tail start not sector aligned in P4K".
STailSummary DecodeTailEndRecords(
    const uint8_t* pRecords, const uint8_t* pLimit, uint64_t nZip64EndRecordOffset,
    const char* pszArchivePath,
    ESectorSizeText eSectorSizeText = ESectorSizeText::kStructureChanged);

}  // namespace p4k
}  // namespace zyr
