/*
 * Translates the archive's on-disk records between packed little structures in a byte buffer and
 * the structs the rest of the program works with, and works out where things lie in the file.
 * Offsets within each record are constants tied to the declared record sizes at compile time.
 * Encoders take their inputs as preconditions and return the position after what they wrote, so
 * that records can be chained; decoders expect damaged input and throw on records they reject.
 * Opening an archive runs from its end: GetEndRecordWindow picks the bytes to read,
 * FindZip64EndRecord locates the end records in them, and DecodeTailEndRecords derives where the
 * tail starts, which then bounds the free blocks accepted by DecodeFreeBlock.
 */
#include "p4k_format.h"

#include <cstring>

#include "coding.h"
#include "errors.h"

namespace zyr {
namespace p4k {
namespace {

// Field offsets, from the start of each record.

// The run of fields from "version needed" to "extra field length" that the local header and the
// central directory record share, from the start of the run.
constexpr size_t kEfVersionNeeded = 0;
constexpr size_t kEfFlags = 2;
constexpr size_t kEfMethod = 4;
constexpr size_t kEfTime = 6;
constexpr size_t kEfDate = 8;
constexpr size_t kEfCrc32 = 10;
constexpr size_t kEfCompressedSize = 14;
constexpr size_t kEfUncompressedSize = 18;
constexpr size_t kEfNameLength = 22;
constexpr size_t kEfExtraLength = 24;
// 24 + 2 = 26 bytes. Both users of the shared run add this to their own starting offset, so a
// field added to the run moves everything behind it.
constexpr size_t kEntryFieldsSize = kEfExtraLength + 2;

// Local header.
constexpr size_t kLhSignature = 0;
constexpr size_t kLhEntryFields = 4;
// 4 bytes of signature and 26 of shared fields make 30. The asserts after each group stop the
// build when an offset and the declared record size drift apart.
static_assert(kLhEntryFields + kEntryFieldsSize == kLocalHeaderSize, "local header fields");

// ZIP64 extra block.
constexpr size_t kZ64Id = 0;
// The value kept here is the size of the whole block with its own 4-byte header: DecodeLocalRecord
// demands kZip64BlockSize. Standard ZIP extra fields count only the data after the header.
constexpr size_t kZ64Size = 2;
constexpr size_t kZ64UncompressedSize = 4;
constexpr size_t kZ64CompressedSize = 12;
constexpr size_t kZ64LocalRecordOffset = 20;
constexpr size_t kZ64DiskStart = 28;
static_assert(kZ64DiskStart + 4 == kZip64BlockSize, "ZIP64 block fields");

// Padding block, right after the local record's ZIP64 block.
constexpr size_t kPadId = 0;
// Like the ZIP64 block's size, this one includes the block's own 4-byte header, so it equals the
// entire gap up to the sector boundary.
constexpr size_t kPadSize = 2;
static_assert(kPadSize + 2 == kPaddingBlockHeaderSize, "padding block header");

// Central directory record, fixed part.
constexpr size_t kCdSignature = 0;
constexpr size_t kCdVersionMadeBy = 4;
constexpr size_t kCdEntryFields = 6;
// 6 + 26 = 32, directly behind the shared run; the disk number at 34 follows this 2-byte field.
constexpr size_t kCdCommentLength = kCdEntryFields + kEntryFieldsSize;
constexpr size_t kCdDiskNumberStart = 34;
constexpr size_t kCdInternalAttributes = 36;
constexpr size_t kCdExternalAttributes = 38;
constexpr size_t kCdLocalHeaderOffset = 42;
static_assert(kCdLocalHeaderOffset + 4 == kCentralDirectoryFixedSize, "central record fields");

// Central directory extra blocks, from their start.
constexpr size_t kCxZip64 = 0;
// The blocks follow one another without gaps, so each offset builds on the one before it: the
// signature block starts at 32, the encryption block at 164, the SHA-256 block at 170. Resizing
// one block shifts all later ones.
constexpr size_t kCxSignatureId = kCxZip64 + kZip64BlockSize;
constexpr size_t kCxSignatureSize = kCxSignatureId + 2;
constexpr size_t kCxSignature = kCxSignatureId + kExtraBlockHeaderSize;
constexpr size_t kCxEncryptionId = kCxSignatureId + kSignatureBlockSize;
constexpr size_t kCxEncryptionSize = kCxEncryptionId + 2;
constexpr size_t kCxEncryption = kCxEncryptionId + kExtraBlockHeaderSize;
constexpr size_t kCxSha256Id = kCxEncryptionId + kEncryptionBlockSize;
constexpr size_t kCxSha256Size = kCxSha256Id + 2;
constexpr size_t kCxSha256 = kCxSha256Id + kExtraBlockHeaderSize;
// Spells out the resulting numbers as well, so that a changed block size fails here instead of
// silently moving fields in archives that already exist.
static_assert(kCxSignature == 36 && kCxEncryptionId == 164 && kCxEncryption == 168 &&
                  kCxSha256Id == 170 && kCxSha256 == 174 &&
                  kCxSha256 + kSha256Size == kCentralDirectoryExtraSize,
              "central directory extra block offsets");

// Install-during-play block and free-block record.
constexpr size_t kIdpBytesWritten = 0;
constexpr size_t kIdpReserved = 8;
// 8 + 4 = 12 bytes per entry; DecodeTailEndRecords multiplies this size by the entry count to find
// the tail start.
static_assert(kIdpReserved + 4 == kInstallDuringPlayBlockSize, "install-during-play block");
constexpr size_t kFbOffset = 0;
constexpr size_t kFbSize = 8;
static_assert(kFbSize + 8 == kFreeBlockRecordSize, "free-block record");

// ZIP64 end record.
constexpr size_t kZeSignature = 0;
constexpr size_t kZeRestSize = 4;
constexpr size_t kZeVersionMadeBy = 12;
constexpr size_t kZeVersionNeeded = 14;
constexpr size_t kZeDiskNumber = 16;
constexpr size_t kZeCentralDirectoryDisk = 20;
constexpr size_t kZeEntriesOnDisk = 24;
constexpr size_t kZeTotalEntries = 32;
constexpr size_t kZeCentralDirectorySize = 40;
constexpr size_t kZeCentralDirectoryOffset = 48;
static_assert(kZeCentralDirectoryOffset + 8 == kZip64EndRecordSize, "ZIP64 end record fields");

// ZIP64 end locator.
constexpr size_t kZlSignature = 0;
constexpr size_t kZlDisk = 4;
constexpr size_t kZlZip64EndRecordOffset = 8;
constexpr size_t kZlTotalDisks = 16;
static_assert(kZlTotalDisks + 4 == kZip64EndLocatorSize, "ZIP64 end locator fields");

// End record and its comment.
constexpr size_t kErSignature = 0;
constexpr size_t kErDiskNumber = 4;
constexpr size_t kErCentralDirectoryDisk = 6;
constexpr size_t kErEntriesOnDisk = 8;
constexpr size_t kErTotalEntries = 10;
constexpr size_t kErCentralDirectorySize = 12;
constexpr size_t kErCentralDirectoryOffset = 16;
constexpr size_t kErCommentLength = 20;
// The archive's own data lives in the ZIP comment, which starts right behind the 22 fixed bytes of
// the end record: magic at 22, format version at 26, sector size at 28, free-block count at 30.
constexpr size_t kErCommentMagic = kEndRecordSize;
constexpr size_t kErFormatVersion = kErCommentMagic + 4;
constexpr size_t kErSectorSize = kErFormatVersion + 2;
constexpr size_t kErFreeBlockCount = kErSectorSize + 2;
static_assert(kErCommentLength + 2 == kEndRecordSize, "end record fields");
static_assert(kErFreeBlockCount + 8 == kEndRecordSize + kCommentSize, "comment fields");
// DecodeTailEndRecords holds a pointer to the ZIP64 end record, not to the end record, and reads
// two comment fields through these longer distances. Both ways of addressing them must agree.
static_assert(kEndRecordDistance + kErSectorSize == kCommentSectorSizeDistance &&
                  kEndRecordDistance + kErFreeBlockCount == kCommentFreeBlockCountDistance,
              "distances from the ZIP64 end record");

// In file byte order, for memcmp: the search tries every byte position, so the signature may start
// at an unaligned address.
constexpr uint8_t kEndRecordSignatureBytes[4] = {0x50, 0x4B, 0x05, 0x06};

constexpr const char* kMarkerNotFoundText =
    "Unable to find EndOfCentralDirectoryPosition marker in P4K";
// Shared by a file that is not a whole number of sectors and, when the caller asks for this
// wording, by a recorded sector size that differs.
constexpr const char* kStructureChangedText =
    "p4k structure has changed. Please recreate the P4K file.";
// Without a closing parenthesis, as the earlier build of the module words it.
constexpr const char* kDriveChangedFormat =
    "Sector size of hard drive changed (Old %d, New %d). Please recreate the P4K file. (This can "
    "be caused by a file copy to a different kind of harddrive";
constexpr const char* kEndRecordsDoNotFitText = "End records do not fit in P4K";
constexpr const char* kPaddingTooShortText = "nAlignedHeaderSize - nHeaderSize < 4";
constexpr const char* kNameTooLongText = "nNameLength > 0xFFFF";

// Being noreturn lets a function such as FindZip64EndRecord end in a call to this without a return
// value. The message goes through "%s", so a percent sign in it is not taken as a format.
[[noreturn]] void FailP4K(const char* pszMessage) {
  throw MakeErrorEvent(ERROR_P4K, "%s", pszMessage);
}

// An I/O error rather than a P4K one. The archive path is attached as the error's detail and
// leaves the message text unchanged.
[[noreturn]] void FailStructureChanged(const char* pszArchivePath) {
  SErrorEvent error = MakeErrorEvent(ERROR_IO, "%s", kStructureChangedText);
  SetErrorDetail(error, pszArchivePath);
  throw error;
}

// The layout for a name of nNameLength bytes; on failure the invariant description, else nullptr.
const char* ComputeLayout(uint64_t nNameLength, SLocalRecordLayout* pLayout) {
  // Must come before the casts below: a longer name would fit neither the header's 16-bit name
  // length nor the bounds the 16-bit results rely on.
  if (nNameLength > 0xFFFF) return kNameTooLongText;
  // The gap up to the sector boundary has to hold at least the padding block's 4-byte header. With
  // 4096-byte sectors and 62 fixed bytes, a name of 4031 bytes ends the header at 4093 and leaves
  // only 3.
  if (!LocalRecordTakesName(nNameLength)) return kPaddingTooShortText;
  // For a 100-byte name and 4096-byte sectors: 62 + 100 = 162, aligned to 4096; the extra field is
  // 4096 - 30 - 100 = 3966 bytes, made up of the 32-byte ZIP64 block and 3934 bytes of padding.
  const uint64_t nHeaderSize = kLocalRecordFixedSize + nNameLength;
  const uint64_t nAlignedHeaderSize = AlignUp(nHeaderSize, kSectorSize);
  pLayout->nHeaderSize = nHeaderSize;
  pLayout->nAlignedHeaderSize = nAlignedHeaderSize;
  // At most 32 + 4095 + 4 with a name that fits 16 bits: both fit their 16-bit fields.
  pLayout->nExtraFieldLength =
      static_cast<uint16_t>(nAlignedHeaderSize - kLocalHeaderSize - nNameLength);
  pLayout->nPaddingBlockSize = static_cast<uint16_t>(nAlignedHeaderSize - nHeaderSize);
  return nullptr;
}

// The shared run, for SLocalFileHeader and SCentralDirectoryHeader alike.
template <typename THeader>
void EncodeEntryFields(const THeader& header, uint8_t* p, const uint8_t* pLimit) {
  EncodeFixed16(p + kEfVersionNeeded, pLimit, header.nVersionNeeded);
  EncodeFixed16(p + kEfFlags, pLimit, header.nFlags);
  EncodeFixed16(p + kEfMethod, pLimit, header.nCompressionMethod);
  EncodeFixed16(p + kEfTime, pLimit, header.nLastModTime);
  EncodeFixed16(p + kEfDate, pLimit, header.nLastModDate);
  EncodeFixed32(p + kEfCrc32, pLimit, header.nCrc32);
  EncodeFixed32(p + kEfCompressedSize, pLimit, header.nCompressedSize);
  EncodeFixed32(p + kEfUncompressedSize, pLimit, header.nUncompressedSize);
  EncodeFixed16(p + kEfNameLength, pLimit, header.nFileNameLength);
  EncodeFixed16(p + kEfExtraLength, pLimit, header.nExtraFieldLength);
}

// The inverse of EncodeEntryFields. Callers have to make sure beforehand that the whole run lies
// in the buffer; the record decoders do so with their check for the fixed part.
template <typename THeader>
void DecodeEntryFields(const uint8_t* p, const uint8_t* pLimit, THeader* pHeader) {
  pHeader->nVersionNeeded = DecodeFixed16(p + kEfVersionNeeded, pLimit);
  pHeader->nFlags = DecodeFixed16(p + kEfFlags, pLimit);
  pHeader->nCompressionMethod = DecodeFixed16(p + kEfMethod, pLimit);
  pHeader->nLastModTime = DecodeFixed16(p + kEfTime, pLimit);
  pHeader->nLastModDate = DecodeFixed16(p + kEfDate, pLimit);
  pHeader->nCrc32 = DecodeFixed32(p + kEfCrc32, pLimit);
  pHeader->nCompressedSize = DecodeFixed32(p + kEfCompressedSize, pLimit);
  pHeader->nUncompressedSize = DecodeFixed32(p + kEfUncompressedSize, pLimit);
  pHeader->nFileNameLength = DecodeFixed16(p + kEfNameLength, pLimit);
  pHeader->nExtraFieldLength = DecodeFixed16(p + kEfExtraLength, pLimit);
}

// One layout serves both the local record and the central directory's extra blocks. The id and
// size are written as the struct holds them, not forced to the constants.
void EncodeZip64Block(const SZip64ExtraBlock& block, uint8_t* p, const uint8_t* pLimit) {
  EncodeFixed16(p + kZ64Id, pLimit, block.nId);
  EncodeFixed16(p + kZ64Size, pLimit, block.nSize);
  EncodeFixed64(p + kZ64UncompressedSize, pLimit, block.nUncompressedSize);
  EncodeFixed64(p + kZ64CompressedSize, pLimit, block.nCompressedSize);
  EncodeFixed64(p + kZ64LocalRecordOffset, pLimit, block.nLocalRecordOffset);
  EncodeFixed32(p + kZ64DiskStart, pLimit, block.nDiskStart);
}

// Requires kZip64BlockSize bytes at p (the record decoders check their size first).
SZip64ExtraBlock DecodeZip64Block(const uint8_t* p, const uint8_t* pLimit) {
  SZip64ExtraBlock block;
  block.nId = DecodeFixed16(p + kZ64Id, pLimit);
  block.nSize = DecodeFixed16(p + kZ64Size, pLimit);
  block.nUncompressedSize = DecodeFixed64(p + kZ64UncompressedSize, pLimit);
  block.nCompressedSize = DecodeFixed64(p + kZ64CompressedSize, pLimit);
  block.nLocalRecordOffset = DecodeFixed64(p + kZ64LocalRecordOffset, pLimit);
  block.nDiskStart = DecodeFixed32(p + kZ64DiskStart, pLimit);
  return block;
}

// The zero test matters for an empty name: an empty string_view may hold a null pointer, and
// memcpy does not allow null even for zero bytes.
void EncodeBytes(uint8_t* p, const uint8_t* pLimit, const void* pSource, size_t nBytes) {
  ZYR_ASSERT(HasRoom(p, pLimit, nBytes));
  if (nBytes != 0) memcpy(p, pSource, nBytes);
}

// The room is asserted, not reported as a damaged archive, so a decoder has to reject truncated
// input before it gets here.
void DecodeBytes(const uint8_t* p, const uint8_t* pLimit, void* pTarget, size_t nBytes) {
  ZYR_ASSERT(HasRoom(p, pLimit, nBytes));
  if (nBytes != 0) memcpy(pTarget, p, nBytes);
}

// A view into the caller's buffer, not a copy: decoded names become invalid as soon as that buffer
// is freed or overwritten.
std::string_view NameAt(const uint8_t* p, size_t nLength) {
  return std::string_view(reinterpret_cast<const char*>(p), nLength);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Local record layout.

SLocalRecordLayout LayoutLocalRecord(uint64_t nNameLength) {
  // ComputeLayout leaves the struct untouched on failure. Here such a failure is an invariant
  // violation; DecodeLocalRecord calls the same function but reports a damaged archive, because
  // there the length comes from the file.
  SLocalRecordLayout layout{};
  if (const char* pszFailure = ComputeLayout(nNameLength, &layout))
    ThrowInvariant("CLocalFileRecord", kSourceUnit, __LINE__, pszFailure);
  return layout;
}

// Gives the offset where an entry's stored data begins: the record's offset plus its header
// rounded up to whole sectors. With 4096-byte sectors, a record at 8192 with a 100-byte name has
// its data at 8192 + 4096 = 12288.
uint64_t LocalRecordDataOffset(uint64_t nLocalRecordOffset, uint64_t nNameLength) {
  const uint64_t nAlignedHeaderSize = AlignUp(kLocalRecordFixedSize + nNameLength, kSectorSize);
  // An offset this close to 2^64 is no file offset; refusing it keeps the sum from wrapping.
  const bool bFits = nLocalRecordOffset <= UINT64_MAX - nAlignedHeaderSize;
  // This unsigned sum may wrap, which is well defined; bFits then refuses the result before it is
  // returned.
  const uint64_t nDataOffset = nLocalRecordOffset + nAlignedHeaderSize;
  // The aligned header is itself a multiple of the sector size, so the remainder test really
  // checks that the record's own offset lies on the sector grid.
  if (!bFits || nDataOffset % kSectorSize != 0)
    ThrowInvariant("CZyrPakFileEntry", kSourceUnit, __LINE__,
                   "m_nDataOffset % rPakFile.GetPhysicalSectorSize()");
  return nDataOffset;
}

// ---------------------------------------------------------------------------------------------
// Local record.

uint8_t* EncodeLocalRecord(const SLocalRecord& record, std::string_view sName, uint8_t* p,
                           const uint8_t* pLimit) {
  // Writes the record only up to and including the padding block's header. The returned position
  // is therefore not the start of the data, and the padding bytes from there to the sector
  // boundary are left as they were.
  const SLocalFileHeader& header = record.header;
  ZYR_ASSERT(sName.size() == header.nFileNameLength);
  // Keeps the padding size computed below from dropping under the 4 bytes of its own header, or
  // wrapping when cast to 16 bits.
  ZYR_ASSERT(header.nExtraFieldLength >= kZip64BlockSize + kPaddingBlockHeaderSize);
  const size_t nName = sName.size();
  ZYR_ASSERT(p <= pLimit &&
             HasRoom(p, pLimit, kLocalRecordFixedSize + nName + kPaddingBlockHeaderSize));

  EncodeFixed32(p + kLhSignature, pLimit, header.nSignature);
  EncodeEntryFields(header, p + kLhEntryFields, pLimit);
  EncodeBytes(p + kLocalHeaderSize, pLimit, sName.data(), nName);
  EncodeZip64Block(record.zip64, p + kLocalHeaderSize + nName, pLimit);

  uint8_t* pPadding = p + kLocalRecordFixedSize + nName;
  EncodeFixed16(pPadding + kPadId, pLimit, kPaddingBlockId);
  // The padding takes whatever the extra field has left after the ZIP64 block. For a 100-byte name
  // that is 3966 - 32 = 3934, the same number DecodeLocalRecord recomputes from the name length.
  EncodeFixed16(pPadding + kPadSize, pLimit,
                static_cast<uint16_t>(header.nExtraFieldLength - kZip64BlockSize));
  return pPadding + kPaddingBlockHeaderSize;
}

// Checks in stages, because the record's length depends on the name length stored inside it: first
// the fixed header, then the name and blocks. The buffer need only reach the end of the padding
// block's header, not the sector boundary. The returned name points into that buffer.
SDecodedLocalRecord DecodeLocalRecord(const uint8_t* p, const uint8_t* pLimit) {
  constexpr const char* kTruncatedText = "Truncated local record in P4K";
  if (!HasRoom(p, pLimit, kLocalHeaderSize)) FailP4K(kTruncatedText);
  SDecodedLocalRecord decoded;
  SLocalFileHeader& header = decoded.record.header;
  header.nSignature = DecodeFixed32(p + kLhSignature, pLimit);
  if (header.nSignature != kLocalRecordSignature) FailP4K("Wrong local record signature in P4K");
  DecodeEntryFields(p + kLhEntryFields, pLimit, &header);
  // Comes from the file, but has 16 bits, so the sum in the room check below stays small and
  // cannot wrap.
  const size_t nName = header.nFileNameLength;
  if (!HasRoom(p, pLimit, kLocalRecordFixedSize + nName + kPaddingBlockHeaderSize))
    FailP4K(kTruncatedText);
  decoded.sName = NameAt(p + kLocalHeaderSize, nName);

  decoded.record.zip64 = DecodeZip64Block(p + kLocalHeaderSize + nName, pLimit);
  // The ZIP64 block has to be first in the extra field, right behind the name; other orders that
  // ZIP itself permits are refused.
  if (decoded.record.zip64.nId != kZip64BlockId || decoded.record.zip64.nSize != kZip64BlockSize)
    FailP4K("Malformed ZIP64 block in P4K local record");

  SLocalRecordLayout layout{};
  // The extra length is not free: the name length alone determines it. The first half of the
  // condition also catches names for which no layout exists, so that the zeroed layout is never
  // compared or used further down.
  if (ComputeLayout(nName, &layout) != nullptr ||
      header.nExtraFieldLength != layout.nExtraFieldLength)
    FailP4K("Local record extra field length does not match the sector alignment in P4K");

  const uint8_t* pPadding = p + kLocalRecordFixedSize + nName;
  // Id and size must both match what EncodeLocalRecord writes for this name length. The content of
  // the padding is not looked at.
  if (DecodeFixed16(pPadding + kPadId, pLimit) != kPaddingBlockId ||
      DecodeFixed16(pPadding + kPadSize, pLimit) != layout.nPaddingBlockSize)
    FailP4K("Malformed padding block in P4K local record");
  return decoded;
}

// ---------------------------------------------------------------------------------------------
// Central directory record.

uint8_t* EncodeCentralDirectoryRecord(const SCentralDirectoryRecord& record,
                                      std::string_view sName, uint8_t* p, const uint8_t* pLimit) {
  const SCentralDirectoryHeader& header = record.header;
  const SCentralDirectoryExtra& extra = record.extra;
  // The name is passed separately from the header, and later offsets are computed from its actual
  // length; a header recording another length would make a decoder look for the extra blocks in
  // the wrong place.
  ZYR_ASSERT(sName.size() == header.nFileNameLength);
  const size_t nName = sName.size();
  ZYR_ASSERT(HasRoom(p, pLimit, CentralDirectoryRecordSize(nName)));

  EncodeFixed32(p + kCdSignature, pLimit, header.nSignature);
  EncodeFixed16(p + kCdVersionMadeBy, pLimit, header.nVersionMadeBy);
  EncodeEntryFields(header, p + kCdEntryFields, pLimit);
  EncodeFixed16(p + kCdCommentLength, pLimit, header.nFileCommentLength);
  EncodeFixed16(p + kCdDiskNumberStart, pLimit, header.nDiskNumberStart);
  EncodeFixed16(p + kCdInternalAttributes, pLimit, header.nInternalAttributes);
  EncodeFixed32(p + kCdExternalAttributes, pLimit, header.nExternalAttributes);
  EncodeFixed32(p + kCdLocalHeaderOffset, pLimit, header.nLocalHeaderOffset);
  EncodeBytes(p + kCentralDirectoryFixedSize, pLimit, sName.data(), nName);

  // The extra blocks start right after the name, so their position varies per record while the kCx
  // offsets within them stay fixed.
  uint8_t* pExtra = p + kCentralDirectoryFixedSize + nName;
  EncodeZip64Block(extra.zip64, pExtra + kCxZip64, pLimit);
  EncodeFixed16(pExtra + kCxSignatureId, pLimit, extra.nSignatureBlockId);
  EncodeFixed16(pExtra + kCxSignatureSize, pLimit, extra.nSignatureBlockSize);
  EncodeBytes(pExtra + kCxSignature, pLimit, extra.arrSignature, kSignatureSize);
  EncodeFixed16(pExtra + kCxEncryptionId, pLimit, extra.nEncryptionBlockId);
  EncodeFixed16(pExtra + kCxEncryptionSize, pLimit, extra.nEncryptionBlockSize);
  EncodeFixed16(pExtra + kCxEncryption, pLimit, extra.nEncryption);
  EncodeFixed16(pExtra + kCxSha256Id, pLimit, extra.nSha256BlockId);
  EncodeFixed16(pExtra + kCxSha256Size, pLimit, extra.nSha256BlockSize);
  EncodeBytes(pExtra + kCxSha256, pLimit, extra.arrSha256, kSha256Size);
  // Equal to p plus 46 fixed bytes, the name and the 206 bytes of extra blocks, which is where the
  // next record of the directory can go.
  return pExtra + kCentralDirectoryExtraSize;
}

SDecodedCentralDirectoryRecord DecodeCentralDirectoryRecord(const uint8_t* p,
                                                            const uint8_t* pLimit) {
  // The same two-stage check as in DecodeLocalRecord: the fixed part must be there before its name
  // length can be read, and the whole record before anything behind the name is.
  constexpr const char* kTruncatedText = "Truncated central directory record in P4K";
  if (!HasRoom(p, pLimit, kCentralDirectoryFixedSize)) FailP4K(kTruncatedText);
  SDecodedCentralDirectoryRecord decoded;
  SCentralDirectoryHeader& header = decoded.record.header;
  header.nSignature = DecodeFixed32(p + kCdSignature, pLimit);
  if (header.nSignature != kCentralDirectorySignature)
    FailP4K("Wrong central directory record signature in P4K");
  DecodeEntryFields(p + kCdEntryFields, pLimit, &header);
  const size_t nName = header.nFileNameLength;
  // Handed back with the record, since records differ in length by their names and a walk over the
  // directory needs it to reach the next one.
  decoded.nSize = CentralDirectoryRecordSize(nName);
  if (!HasRoom(p, pLimit, decoded.nSize)) FailP4K(kTruncatedText);

  header.nVersionMadeBy = DecodeFixed16(p + kCdVersionMadeBy, pLimit);
  header.nFileCommentLength = DecodeFixed16(p + kCdCommentLength, pLimit);
  header.nDiskNumberStart = DecodeFixed16(p + kCdDiskNumberStart, pLimit);
  header.nInternalAttributes = DecodeFixed16(p + kCdInternalAttributes, pLimit);
  header.nExternalAttributes = DecodeFixed32(p + kCdExternalAttributes, pLimit);
  header.nLocalHeaderOffset = DecodeFixed32(p + kCdLocalHeaderOffset, pLimit);
  decoded.sName = NameAt(p + kCentralDirectoryFixedSize, nName);

  const uint8_t* pExtra = p + kCentralDirectoryFixedSize + nName;
  SCentralDirectoryExtra& extra = decoded.record.extra;
  // The ids and sizes of the extra blocks are returned as read. The positions come from the fixed
  // layout, not from those sizes, so a wrong size cannot steer the reads out of the record.
  extra.zip64 = DecodeZip64Block(pExtra + kCxZip64, pLimit);
  extra.nSignatureBlockId = DecodeFixed16(pExtra + kCxSignatureId, pLimit);
  extra.nSignatureBlockSize = DecodeFixed16(pExtra + kCxSignatureSize, pLimit);
  DecodeBytes(pExtra + kCxSignature, pLimit, extra.arrSignature, kSignatureSize);
  extra.nEncryptionBlockId = DecodeFixed16(pExtra + kCxEncryptionId, pLimit);
  extra.nEncryptionBlockSize = DecodeFixed16(pExtra + kCxEncryptionSize, pLimit);
  extra.nEncryption = DecodeFixed16(pExtra + kCxEncryption, pLimit);
  extra.nSha256BlockId = DecodeFixed16(pExtra + kCxSha256Id, pLimit);
  extra.nSha256BlockSize = DecodeFixed16(pExtra + kCxSha256Size, pLimit);
  DecodeBytes(pExtra + kCxSha256, pLimit, extra.arrSha256, kSha256Size);
  return decoded;
}

// ---------------------------------------------------------------------------------------------
// Install-during-play block and free-block record.

uint8_t* EncodeInstallDuringPlayBlock(const SInstallDuringPlayBlock& block, uint8_t* p,
                                      const uint8_t* pLimit) {
  // Twelve bytes with no id or signature, so a block can be recognised only by its position in the
  // tail.
  EncodeFixed64(p + kIdpBytesWritten, pLimit, block.bytes_already_written_to_disk);
  EncodeFixed32(p + kIdpReserved, pLimit, block.reserved);
  return p + kInstallDuringPlayBlockSize;
}

// Carries no signature to test, so lack of room is the only failure here; whether the counter fits
// its entry cannot be judged from the block alone.
SInstallDuringPlayBlock DecodeInstallDuringPlayBlock(const uint8_t* p, const uint8_t* pLimit) {
  if (!HasRoom(p, pLimit, kInstallDuringPlayBlockSize))
    FailP4K("Truncated install-during-play block in P4K");
  SInstallDuringPlayBlock block;
  block.bytes_already_written_to_disk = DecodeFixed64(p + kIdpBytesWritten, pLimit);
  block.reserved = DecodeFixed32(p + kIdpReserved, pLimit);
  return block;
}

uint8_t* EncodeFreeBlock(const SFreeBlock& block, uint8_t* p, const uint8_t* pLimit) {
  EncodeFixed64(p + kFbOffset, pLimit, block.nOffset);
  EncodeFixed64(p + kFbSize, pLimit, block.nSize);
  return p + kFreeBlockRecordSize;
}

// Needs the tail start that DecodeTailEndRecords computed, so the end records have to be decoded
// before the free blocks.
SFreeBlock DecodeFreeBlock(const uint8_t* p, const uint8_t* pLimit, uint64_t nTailStartOffset) {
  if (!HasRoom(p, pLimit, kFreeBlockRecordSize)) FailP4K("Truncated free-block record in P4K");
  SFreeBlock block;
  block.nOffset = DecodeFixed64(p + kFbOffset, pLimit);
  block.nSize = DecodeFixed64(p + kFbSize, pLimit);
  // New entries are placed at a free block's offset without further checks: a block off the
  // sector grid or over the tail would put an entry over other data.
  if (block.nOffset % kSectorSize != 0 || block.nSize % kSectorSize != 0)
    FailP4K("Free block not sector aligned in P4K");
  // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
  // could overflow. With the tail at 40960, a block at 36864 may be 4096 bytes long, ending
  // exactly at the tail, while 8192 is refused.
  if (block.nOffset > nTailStartOffset || block.nSize > nTailStartOffset - block.nOffset)
    FailP4K("Free block beyond the tail start in P4K");
  return block;
}

// ---------------------------------------------------------------------------------------------
// End records.

uint8_t* EncodeZip64EndRecord(const SZip64EndRecord& record, uint8_t* p, const uint8_t* pLimit) {
  // The signature is written from the struct like any other field, so a caller relies on the
  // struct's initial value unless it sets one.
  EncodeFixed32(p + kZeSignature, pLimit, record.nSignature);
  EncodeFixed64(p + kZeRestSize, pLimit, record.nRestSize);
  EncodeFixed16(p + kZeVersionMadeBy, pLimit, record.nVersionMadeBy);
  EncodeFixed16(p + kZeVersionNeeded, pLimit, record.nVersionNeeded);
  EncodeFixed32(p + kZeDiskNumber, pLimit, record.nDiskNumber);
  EncodeFixed32(p + kZeCentralDirectoryDisk, pLimit, record.nCentralDirectoryDisk);
  EncodeFixed64(p + kZeEntriesOnDisk, pLimit, record.nEntriesOnDisk);
  EncodeFixed64(p + kZeTotalEntries, pLimit, record.nTotalEntries);
  EncodeFixed64(p + kZeCentralDirectorySize, pLimit, record.nCentralDirectorySize);
  EncodeFixed64(p + kZeCentralDirectoryOffset, pLimit, record.nCentralDirectoryOffset);
  return p + kZip64EndRecordSize;
}

// Tests room and signature only. Counts and offsets are returned as read, without the plausibility
// tests that DecodeTailEndRecords makes.
SZip64EndRecord DecodeZip64EndRecord(const uint8_t* p, const uint8_t* pLimit) {
  if (!HasRoom(p, pLimit, kZip64EndRecordSize))
    FailP4K("Truncated ZIP64 end of central directory record in P4K");
  SZip64EndRecord record;
  record.nSignature = DecodeFixed32(p + kZeSignature, pLimit);
  if (record.nSignature != kZip64EndRecordSignature)
    FailP4K("Wrong ZIP64 end of central directory record signature in P4K");
  record.nRestSize = DecodeFixed64(p + kZeRestSize, pLimit);
  record.nVersionMadeBy = DecodeFixed16(p + kZeVersionMadeBy, pLimit);
  record.nVersionNeeded = DecodeFixed16(p + kZeVersionNeeded, pLimit);
  record.nDiskNumber = DecodeFixed32(p + kZeDiskNumber, pLimit);
  record.nCentralDirectoryDisk = DecodeFixed32(p + kZeCentralDirectoryDisk, pLimit);
  record.nEntriesOnDisk = DecodeFixed64(p + kZeEntriesOnDisk, pLimit);
  record.nTotalEntries = DecodeFixed64(p + kZeTotalEntries, pLimit);
  record.nCentralDirectorySize = DecodeFixed64(p + kZeCentralDirectorySize, pLimit);
  record.nCentralDirectoryOffset = DecodeFixed64(p + kZeCentralDirectoryOffset, pLimit);
  return record;
}

uint8_t* EncodeZip64EndLocator(const SZip64EndLocator& locator, uint8_t* p,
                               const uint8_t* pLimit) {
  EncodeFixed32(p + kZlSignature, pLimit, locator.nSignature);
  EncodeFixed32(p + kZlDisk, pLimit, locator.nZip64EndRecordDisk);
  EncodeFixed64(p + kZlZip64EndRecordOffset, pLimit, locator.nZip64EndRecordOffset);
  EncodeFixed32(p + kZlTotalDisks, pLimit, locator.nTotalDisks);
  return p + kZip64EndLocatorSize;
}

// The recorded offset is returned without comparing it with the position at which the ZIP64 end
// record was found.
SZip64EndLocator DecodeZip64EndLocator(const uint8_t* p, const uint8_t* pLimit) {
  if (!HasRoom(p, pLimit, kZip64EndLocatorSize))
    FailP4K("Truncated ZIP64 end of central directory locator in P4K");
  SZip64EndLocator locator;
  locator.nSignature = DecodeFixed32(p + kZlSignature, pLimit);
  if (locator.nSignature != kZip64EndLocatorSignature)
    FailP4K("Wrong ZIP64 end of central directory locator signature in P4K");
  locator.nZip64EndRecordDisk = DecodeFixed32(p + kZlDisk, pLimit);
  locator.nZip64EndRecordOffset = DecodeFixed64(p + kZlZip64EndRecordOffset, pLimit);
  locator.nTotalDisks = DecodeFixed32(p + kZlTotalDisks, pLimit);
  return locator;
}

// Writes the 22-byte end record and its 16-byte comment as one unit; the comment is part of every
// archive written here.
uint8_t* EncodeEndRecord(const SEndRecord& record, uint8_t* p, const uint8_t* pLimit) {
  EncodeFixed32(p + kErSignature, pLimit, record.nSignature);
  EncodeFixed16(p + kErDiskNumber, pLimit, record.nDiskNumber);
  EncodeFixed16(p + kErCentralDirectoryDisk, pLimit, record.nCentralDirectoryDisk);
  EncodeFixed16(p + kErEntriesOnDisk, pLimit, record.nEntriesOnDisk);
  EncodeFixed16(p + kErTotalEntries, pLimit, record.nTotalEntries);
  EncodeFixed32(p + kErCentralDirectorySize, pLimit, record.nCentralDirectorySize);
  EncodeFixed32(p + kErCentralDirectoryOffset, pLimit, record.nCentralDirectoryOffset);
  EncodeFixed16(p + kErCommentLength, pLimit, record.nCommentLength);
  EncodeFixed32(p + kErCommentMagic, pLimit, record.nCommentMagic);
  EncodeFixed16(p + kErFormatVersion, pLimit, record.nFormatVersion);
  EncodeFixed16(p + kErSectorSize, pLimit, record.nSectorSize);
  EncodeFixed64(p + kErFreeBlockCount, pLimit, record.nFreeBlockCount);
  return p + kEndRecordSize + kCommentSize;
}

SEndRecord DecodeEndRecord(const uint8_t* p, const uint8_t* pLimit) {
  if (!HasRoom(p, pLimit, kEndRecordSize + kCommentSize))
    FailP4K("Truncated end of central directory record in P4K");
  SEndRecord record;
  record.nSignature = DecodeFixed32(p + kErSignature, pLimit);
  if (record.nSignature != kEndRecordSignature)
    FailP4K("Wrong end of central directory record signature in P4K");
  // Read ahead of the other fields because length and magic tell this archive's comment from that
  // of an ordinary ZIP, whose bytes would otherwise be taken for a sector size and a free-block
  // count.
  record.nCommentLength = DecodeFixed16(p + kErCommentLength, pLimit);
  record.nCommentMagic = DecodeFixed32(p + kErCommentMagic, pLimit);
  if (record.nCommentLength != kCommentSize || record.nCommentMagic != kCommentMagic)
    FailP4K("Wrong end of central directory comment in P4K");
  record.nDiskNumber = DecodeFixed16(p + kErDiskNumber, pLimit);
  record.nCentralDirectoryDisk = DecodeFixed16(p + kErCentralDirectoryDisk, pLimit);
  record.nEntriesOnDisk = DecodeFixed16(p + kErEntriesOnDisk, pLimit);
  record.nTotalEntries = DecodeFixed16(p + kErTotalEntries, pLimit);
  record.nCentralDirectorySize = DecodeFixed32(p + kErCentralDirectorySize, pLimit);
  record.nCentralDirectoryOffset = DecodeFixed32(p + kErCentralDirectoryOffset, pLimit);
  record.nFormatVersion = DecodeFixed16(p + kErFormatVersion, pLimit);
  record.nSectorSize = DecodeFixed16(p + kErSectorSize, pLimit);
  record.nFreeBlockCount = DecodeFixed64(p + kErFreeBlockCount, pLimit);
  return record;
}

// ---------------------------------------------------------------------------------------------
// The tail.

uint8_t* EncodeTailEndRecords(uint8_t* p, const uint8_t* pLimit, uint64_t nEntryCount,
                              uint64_t nCentralDirectorySize, uint64_t nCentralDirectoryOffset,
                              uint64_t nFreeBlockCount) {
  ZYR_ASSERT(HasRoom(p, pLimit, kEndRecordsSize));
  // Only the values that vary are set; signatures, versions, disk numbers and the 32-bit fields of
  // the end record keep the structs' initial values.
  SZip64EndRecord zip64End;
  zip64End.nEntriesOnDisk = nEntryCount;
  zip64End.nTotalEntries = nEntryCount;
  zip64End.nCentralDirectorySize = nCentralDirectorySize;
  zip64End.nCentralDirectoryOffset = nCentralDirectoryOffset;
  SZip64EndLocator locator;
  // The ZIP64 end record follows the central directory without a gap, so the caller must place p
  // at that file position: a directory at 40960 of 500 bytes gives 41460.
  locator.nZip64EndRecordOffset = nCentralDirectoryOffset + nCentralDirectorySize;
  SEndRecord end;
  end.nFreeBlockCount = nFreeBlockCount;

  // This order and the absence of gaps are what kEndRecordDistance and the comment distances
  // assume when the records are read back.
  p = EncodeZip64EndRecord(zip64End, p, pLimit);
  p = EncodeZip64EndLocator(locator, p, pLimit);
  return EncodeEndRecord(end, p, pLimit);
}

// An archive with no entries is just its end records at offset 0, filled up with zeros. The fill
// gives the file its full size for GetEndRecordWindow, and the backward search passes over it to
// reach the signature.
uint8_t* EncodeEmptyArchive(uint8_t* p, const uint8_t* pLimit) {
  ZYR_ASSERT(HasRoom(p, pLimit, kEmptyArchiveSize));
  uint8_t* pEnd = EncodeTailEndRecords(p, pLimit, 0, 0, 0, 0);
  memset(pEnd, 0, kEmptyArchiveSize - kEndRecordsSize);
  return p + kEmptyArchiveSize;
}

SEndRecordWindow GetEndRecordWindow(uint64_t nFileSize, const char* pszArchivePath) {
  // Two sectors where the file has them, otherwise one; a file smaller than one sector fails
  // below. A file of 12288 bytes with 4096-byte sectors gives the window at 4096 with 8192 bytes.
  const uint64_t nWindowSize = nFileSize >= 2 * kSectorSize ? 2 * kSectorSize : kSectorSize;
  if (nFileSize < nWindowSize) FailP4K(kMarkerNotFoundText);
  const uint64_t nWindowOffset = nFileSize - nWindowSize;
  // The window is a whole number of sectors, so this tests the file size itself: 6000 bytes would
  // put a 4096-byte window at 1904 and is refused.
  if (nWindowOffset % kSectorSize != 0) FailStructureChanged(pszArchivePath);
  return SEndRecordWindow{nWindowOffset, nWindowSize};
}

// Returns an absolute file offset, not an index into the window. It may lie before the window: a
// match 10 bytes into a window at 4096 gives 4106 - 76 = 4030, so the end records may need a read
// of their own.
uint64_t FindZip64EndRecord(const uint8_t* pWindow, const SEndRecordWindow& window) {
  constexpr size_t kSignatureBytes = sizeof(kEndRecordSignatureBytes);
  ZYR_ASSERT(pWindow != nullptr && window.nSize >= kSignatureBytes);
  const size_t nWindowSize = static_cast<size_t>(window.nSize);
  // Runs backwards so that the match nearest the end of the file wins. In a 4096-byte window the
  // first position tried is 4092, the last with room for four bytes, and the decrement inside the
  // condition still lets position 0 be tried.
  for (size_t i = nWindowSize - kSignatureBytes + 1; i-- > 0;) {
    if (memcmp(pWindow + i, kEndRecordSignatureBytes, kSignatureBytes) != 0) continue;
    // The comment's fields are read relative to the ZIP64 end record, so both ends must lie
    // inside the file.
    const uint64_t nMatch = window.nOffset + i;
    const uint64_t nFileSize = window.nOffset + window.nSize;
    // A match without room on either side ends the search with an error; earlier positions are not
    // tried. The first test also keeps the subtraction in the return from wrapping.
    if (nMatch < kEndRecordDistance || nFileSize - nMatch < kEndRecordSize + kCommentSize)
      FailP4K(kEndRecordsDoNotFitText);
    return nMatch - kEndRecordDistance;
  }
  FailP4K(kMarkerNotFoundText);
}

STailSummary DecodeTailEndRecords(const uint8_t* pRecords, const uint8_t* pLimit,
                                  uint64_t nZip64EndRecordOffset, const char* pszArchivePath,
                                  ESectorSizeText eSectorSizeText) {
  // One check covers every read below, since all of them lie within the end records. The pointer
  // must be at the ZIP64 end record, and signatures are not tested here.
  if (!HasRoom(pRecords, pLimit, kEndRecordsSize)) FailP4K(kEndRecordsDoNotFitText);
  const uint16_t nRecordedSectorSize = DecodeFixed16(pRecords + kCommentSectorSizeDistance, pLimit);
  // Comes before any other field is used, because all alignment tests and layouts here assume
  // kSectorSize. The caller chooses which of two wordings a mismatch is reported with; both are
  // I/O errors carrying the path.
  if (nRecordedSectorSize != static_cast<uint16_t>(kSectorSize)) {
    if (eSectorSizeText == ESectorSizeText::kStructureChanged)
      FailStructureChanged(pszArchivePath);
    SErrorEvent error = MakeErrorEvent(ERROR_IO, kDriveChangedFormat, int(nRecordedSectorSize),
                                       int(kSectorSize));
    SetErrorDetail(error, pszArchivePath);
    throw error;
  }

  STailSummary summary;
  summary.nZip64EndRecordOffset = nZip64EndRecordOffset;
  // Only the low 32 bits count: a recorded 0x100000002 is taken as 2. This also keeps the products
  // with the entry count far below 64 bits.
  summary.nEntryCount = DecodeFixed64(pRecords + kZeTotalEntries, pLimit) & 0xFFFFFFFFu;
  summary.nCentralDirectoryOffset = DecodeFixed64(pRecords + kZeCentralDirectoryOffset, pLimit);
  summary.nFreeBlockCount = DecodeFixed64(pRecords + kCommentFreeBlockCountDistance, pLimit);

  // Every count is tested against the space it claims before it is multiplied or subtracted, so
  // that corrupt values cannot wrap into a plausible tail start.
  const uint64_t nCentralDirectoryOffset = summary.nCentralDirectoryOffset;
  // Below the central directory lie the free-block records, and below those one
  // install-during-play block per entry. Dividing the available space instead of multiplying the
  // count means a huge count cannot overflow past the test.
  if (summary.nFreeBlockCount > nCentralDirectoryOffset / kFreeBlockRecordSize)
    FailP4K("Tail records do not fit below the central directory in P4K");
  const uint64_t nBelowFreeBlocks =
      nCentralDirectoryOffset - kFreeBlockRecordSize * summary.nFreeBlockCount;
  if (summary.nEntryCount > nBelowFreeBlocks / kInstallDuringPlayBlockSize)
    FailP4K("Tail records do not fit below the central directory in P4K");
  // Has to precede the subtraction in the next test, which would wrap if the directory started
  // after the end records. The two may coincide, as they do in an empty archive.
  if (nCentralDirectoryOffset > nZip64EndRecordOffset)
    FailP4K("Central directory overlaps the end records in P4K");
  // A lower bound that treats every name as empty: it refuses counts that cannot fit, but does not
  // prove that the directory holds that many records.
  if ((nZip64EndRecordOffset - nCentralDirectoryOffset) / kCentralDirectoryRecordOverhead <
      summary.nEntryCount)
    FailP4K("Central directory too small for its entry count in P4K");
  // For 3 entries, 2 free blocks and a directory at 8260: 8260 - 2 * 16 = 8228, then 8228 - 3 * 12
  // = 8192, which is on the sector grid.
  summary.nTailStartOffset =
      nBelowFreeBlocks - kInstallDuringPlayBlockSize * summary.nEntryCount;
  // Also a strong cross-check of the counts: an entry count wrong by one moves the tail start by
  // 12 bytes, off the grid.
  if (summary.nTailStartOffset % kSectorSize != 0)
    FailP4K("Tail start not sector aligned in P4K");
  return summary;
}

}  // namespace p4k
}  // namespace zyr
