/*
 * Checks the P4K record encoders, decoders and tail search against hand-written hex images, so an
 * encoder and a decoder that share a mistake cannot hide it by agreeing with each other. The cases
 * climb from single records and their sector layout to finding the end records, summarizing them
 * and reading a whole archive from memory. Damaged input must raise the expected error type and
 * text. Tests that damage a fixture work on a copy, because the fixtures are shared constants.
 * Seeded random input at the end checks that decoded results stay inside the buffer or the file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CZyrPakFile/p4k_format.h"
#include "p4k_test_util.h"

namespace zyr {
namespace p4k {
namespace test {
namespace {

// Expected in two situations: the file is smaller than one sector, or the window holds no end
// record signature. A signature that is found but leaves too little room around it gives a
// different text.
constexpr const char* kMarkerText = "Unable to find EndOfCentralDirectoryPosition marker in P4K";
// Shared by two ERROR_IO cases: a file of at least one sector whose size is not a multiple of
// 4096, and end records that name a sector size other than 4096.
constexpr const char* kStructureText = "p4k structure has changed. Please recreate the P4K file.";
constexpr const char* kArchivePath = "/games/zyr/Data.p4k";

// ---------------------------------------------------------------------------------------------
// Local record

SLocalRecord SampleLocalRecord() {
  // Version 45, method 8 and the two 0xFFFFFFFF sizes seen in kSampleLocalBytes are not set here,
  // so comparing with those bytes also pins what a record encodes to when these fields are left
  // alone.
  SLocalRecord record;
  record.header.nLastModTime = 0x1234;
  record.header.nLastModDate = 0x5678;
  record.header.nCrc32 = 0xDEADBEEF;
  record.header.nFileNameLength = 3;
  // The 30 header bytes and the 3-byte name leave 4096 - 33 = 4063 (0x0FDF) for the extra field.
  // The decoder refuses a length that disagrees with the sector alignment, so the value is taken
  // from the layout function.
  record.header.nExtraFieldLength = LayoutLocalRecord(3).nExtraFieldLength;
  // Needs 33 bits, so a cut to 32 bits would show. The two sizes differ as well, which exposes
  // swapped fields.
  record.zip64.nUncompressedSize = 0x0000000123456789;
  record.zip64.nCompressedSize = 0x00000000ABCDEF01;
  record.zip64.nLocalRecordOffset = 0x2000;  // a loaded entry keeps its central offset
  return record;
}

// The parts are 30 header bytes, the name, a 32-byte ZIP64 block and the 4-byte header of the
// padding block, 69 in all. Both block sizes count their own header: 0x20 is 4 + 28, and 0x0FBF =
// 4031 is 4096 - 65. The padding content itself is not part of the image.
const Bytes kSampleLocalBytes = Hex(
    "50 4B 03 14 | 2D 00 | 00 00 | 08 00 | 34 12 | 78 56 | EF BE AD DE | FF FF FF FF |"
    "FF FF FF FF | 03 00 | DF 0F |"
    "61 2F 62 |"
    "01 00 | 20 00 | 89 67 45 23 01 00 00 00 | 01 EF CD AB 00 00 00 00 |"
    "00 20 00 00 00 00 00 00 | 00 00 00 00 |"
    "66 06 | BF 0F");

TEST(LocalRecord, EncodesEveryFieldAtItsOffsetAndLeavesThePaddingBytesAlone) {
  ASSERT_EQ(kSampleLocalBytes.size(), 30u + 3 + 32 + 4);
  // Bytes 69 to 4095 must still hold 0xCC afterwards. The encoder stops after the padding block's
  // header, so a caller that wants defined padding content has to fill the buffer beforehand.
  Bytes buffer = Filled(kSectorSize, 0xCC);
  uint8_t* pEnd =
      EncodeLocalRecord(SampleLocalRecord(), "a/b", buffer.data(), buffer.data() + buffer.size());
  EXPECT_EQ(pEnd, buffer.data() + kSampleLocalBytes.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kSampleLocalBytes.size()), kSampleLocalBytes);
  EXPECT_EQ(Bytes(buffer.begin() + kSampleLocalBytes.size(), buffer.end()),
            Filled(kSectorSize - kSampleLocalBytes.size(), 0xCC));
}

TEST(LocalRecord, DecodesWhatItEncoded) {
  // The limit lies right behind the padding block's header, so decoding must succeed without the
  // 4027 padding bytes that the block's size of 4031 announces beyond it.
  const SDecodedLocalRecord decoded =
      DecodeLocalRecord(kSampleLocalBytes.data(), kSampleLocalBytes.data() + kSampleLocalBytes.size());
  const SLocalRecord expected = SampleLocalRecord();
  EXPECT_EQ(decoded.sName, "a/b");
  EXPECT_EQ(decoded.record.header.nSignature, kLocalRecordSignature);
  EXPECT_EQ(decoded.record.header.nVersionNeeded, 45);
  EXPECT_EQ(decoded.record.header.nCompressionMethod, 8);
  EXPECT_EQ(decoded.record.header.nLastModTime, expected.header.nLastModTime);
  EXPECT_EQ(decoded.record.header.nLastModDate, expected.header.nLastModDate);
  EXPECT_EQ(decoded.record.header.nCrc32, expected.header.nCrc32);
  EXPECT_EQ(decoded.record.header.nCompressedSize, 0xFFFFFFFFu);
  EXPECT_EQ(decoded.record.header.nUncompressedSize, 0xFFFFFFFFu);
  EXPECT_EQ(decoded.record.header.nExtraFieldLength, 4063);
  EXPECT_EQ(decoded.record.zip64.nUncompressedSize, expected.zip64.nUncompressedSize);
  EXPECT_EQ(decoded.record.zip64.nCompressedSize, expected.zip64.nCompressedSize);
  EXPECT_EQ(decoded.record.zip64.nLocalRecordOffset, expected.zip64.nLocalRecordOffset);
  EXPECT_EQ(decoded.record.zip64.nDiskStart, 0u);
}

TEST(LocalRecord, EveryTruncationIsRejected) {
  ExpectEveryTruncationFails(
      kSampleLocalBytes, [](const uint8_t* p, const uint8_t* pLimit) { DecodeLocalRecord(p, pLimit); },
      "Truncated local record in P4K");
}

TEST(LocalRecord, CorruptBytesAreRejectedWithTheirOwnMessage) {
  // Offsets count into kSampleLocalBytes: 0 to 3 are the signature, 28 the extra field length, 33
  // and 35 the id and size of the ZIP64 block, 65 and 67 those of the padding block. Two rows are
  // off by just one: 0xE0 turns 4063 into 4064, and 0xBE turns 4031 into 4030.
  struct {
    size_t nOffset;
    uint8_t nByte;
    const char* pszMessage;
  } const cases[] = {
      {3, 0x04, "Wrong local record signature in P4K"},  // plain ZIP's local header
      {0, 0x00, "Wrong local record signature in P4K"},
      {33, 0x02, "Malformed ZIP64 block in P4K local record"},
      {35, 0x1C, "Malformed ZIP64 block in P4K local record"},  // 28: header not counted
      {28, 0xE0, "Local record extra field length does not match the sector alignment in P4K"},
      {65, 0x07, "Malformed padding block in P4K local record"},
      {67, 0xBE, "Malformed padding block in P4K local record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("byte " + std::to_string(c.nOffset));
    // A fresh copy per case keeps exactly one byte wrong. With damage piling up, an earlier check
    // would fire and hide the one under test.
    Bytes bytes = kSampleLocalBytes;
    bytes[c.nOffset] = c.nByte;
    ExpectFailure([&] { DecodeLocalRecord(bytes.data(), bytes.data() + bytes.size()); }, ERROR_P4K,
                  c.pszMessage);
  }
}

// ---------------------------------------------------------------------------------------------
// Local record layout

TEST(LocalRecordLayout, PadsTheHeaderToTheSectorWithRoomForThePaddingBlockHeader) {
  // For a name of n bytes the header takes 62 + n, rounded up to a multiple of 4096. The extra
  // field is the aligned size - 30 - n, and the padding block is the aligned size - 62 - n. With n
  // = 4035 the header is 4097, which rounds to 8192 and gives 8192 - 4065 = 4127 and 8192 - 4097 =
  // 4095.
  struct {
    uint64_t nName, nHeader, nAligned, nExtra, nPadding;
  } const cases[] = {
      {0, 62, 4096, 4066, 4034},
      {3, 65, 4096, 4063, 4031},
      {4030, 4092, 4096, 36, 4},  // a padding block holding only its header
      {4035, 4097, 8192, 4127, 4095},
      {65535, 65597, 69632, 4067, 4035},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name length " + std::to_string(c.nName));
    const SLocalRecordLayout layout = LayoutLocalRecord(c.nName);
    EXPECT_EQ(layout.nHeaderSize, c.nHeader);
    EXPECT_EQ(layout.nAlignedHeaderSize, c.nAligned);
    EXPECT_EQ(layout.nExtraFieldLength, c.nExtra);
    EXPECT_EQ(layout.nPaddingBlockSize, c.nPadding);
  }
}

TEST(LocalRecordLayout, NamesLeavingLessThanFourPaddingBytesCannotBeLaidOut) {
  // 62 + 4031 = 4093 leaves 3 bytes in the sector and 62 + 4034 = 4096 leaves none, so the 4-byte
  // header of the padding block has no place. The layout refuses these four lengths instead of
  // adding a sector. From 4035 on the header itself reaches into the next sector and there is room
  // again.
  for (uint64_t nName : {4031, 4032, 4033, 4034}) {
    SCOPED_TRACE("name length " + std::to_string(nName));
    ExpectInvariant([&] { LayoutLocalRecord(nName); }, "CLocalFileRecord",
                    "nAlignedHeaderSize - nHeaderSize < 4");
  }
}

TEST(LocalRecordLayout, NamesBeyondTheSixteenBitLengthFieldAreRefused) {
  // 65536 is the first length the field cannot hold; narrowed to 16 bits it would become 0. The
  // table above shows that 65535 still passes.
  ExpectInvariant([] { LayoutLocalRecord(65536); }, "CLocalFileRecord", "nNameLength > 0xFFFF");
}

TEST(LocalRecordLayout, EdgeNamesEncodeTheirPaddingBlockAndDecodeBack) {
  // nEnd is 62 + the name length + 4, for example 62 + 4035 + 4 = 4101.
  struct {
    uint64_t nName;
    size_t nEnd;  // bytes written: up to the padding block's header
    const char* pszPaddingHeader;
  } const cases[] = {
      {0, 66, "66 06 C2 0F"},        // 4034
      {4030, 4096, "66 06 04 00"},   // fills the sector exactly
      {4035, 4101, "66 06 FF 0F"},   // 4095, header runs into the second sector
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name length " + std::to_string(c.nName));
    const std::string sName(c.nName, 'n');
    SLocalRecord record;
    record.header.nFileNameLength = static_cast<uint16_t>(c.nName);
    record.header.nExtraFieldLength = LayoutLocalRecord(c.nName).nExtraFieldLength;
    // Sized to the last byte written, so the encoder's limit has no slack and the final four bytes
    // of the buffer are the padding block's header.
    Bytes buffer(c.nEnd);
    EXPECT_EQ(EncodeLocalRecord(record, sName, buffer.data(), buffer.data() + buffer.size()),
              buffer.data() + c.nEnd);
    EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), Hex(c.pszPaddingHeader));
    const SDecodedLocalRecord decoded = DecodeLocalRecord(buffer.data(), buffer.data() + buffer.size());
    EXPECT_EQ(decoded.sName, sName);
  }
}

TEST(LocalRecordLayout, DataStartsAtTheAlignedHeaderAndMisalignedRecordsAreRefused) {
  // The result is the record's offset plus its aligned header size. A 4035-byte name needs two
  // sectors, hence 8192 + 8192 = 16384.
  EXPECT_EQ(LocalRecordDataOffset(0, 10), 4096u);
  EXPECT_EQ(LocalRecordDataOffset(8192, 4035), 16384u);
  EXPECT_EQ(LocalRecordDataOffset(0x100000000000, 0), 0x100000001000u);
  // The last value is 2^64 - 4096, which is itself on the sector grid. Adding the 4096-byte header
  // would wrap to 0, and this must be refused with the same text as a misaligned offset.
  for (uint64_t nOffset : {uint64_t{100}, uint64_t{4095}, UINT64_MAX - 4095}) {
    SCOPED_TRACE("offset " + std::to_string(nOffset));
    ExpectInvariant([&] { LocalRecordDataOffset(nOffset, 3); }, "CZyrPakFileEntry",
                    "m_nDataOffset % rPakFile.GetPhysicalSectorSize()");
  }
}

TEST(LocalRecordLayout, FootprintIsTheAlignedHeaderPlusTheAlignedData) {
  // The used size counts the data as it is, 4096 + 5000 = 9096. The aligned size rounds the data
  // up as well, 4096 + 8192 = 12288.
  EXPECT_EQ(EntryUsedSize(10, 5000), 9096u);
  EXPECT_EQ(EntryAlignedSize(10, 5000), 12288u);
  EXPECT_EQ(EntryAlignedSize(10, 0), 4096u);  // the local record alone still takes a sector
  EXPECT_EQ(EntryAlignedSize(4035, 1), 12288u);
}

// ---------------------------------------------------------------------------------------------
// Central directory record

SCentralDirectoryRecord SampleCentralRecord() {
  SCentralDirectoryRecord record;
  record.header.nCompressionMethod = 100;
  record.header.nLastModTime = 0xA1B2;
  record.header.nLastModDate = 0xC3D4;
  record.header.nCrc32 = 0x01020304;
  record.header.nFileNameLength = 3;
  record.extra.zip64.nUncompressedSize = 5000;
  // This size and the offset below exceed 32 bits, so they can survive only through the ZIP64
  // block; the 32-bit header fields hold 0xFFFFFFFF.
  record.extra.zip64.nCompressedSize = 0x0000000100000010;
  record.extra.zip64.nLocalRecordOffset = 0x0000000200003000;
  // The signature and the hash get patterns with different start values, so a block copied to the
  // other's place would show in the comparison.
  const Bytes signature = Counting(kSignatureSize, 0x80);
  memcpy(record.extra.arrSignature, signature.data(), kSignatureSize);
  record.extra.nEncryption = 0x0011;
  const Bytes sha256 = Counting(kSha256Size, 0x20);
  memcpy(record.extra.arrSha256, sha256.data(), kSha256Size);
  return record;
}

// The extra field length 0xCE = 206 is the sum of four blocks: ZIP64 with 32 bytes, signature with
// 0x84 = 4 + 128, encryption with 6 and SHA-256 with 0x24 = 4 + 32. Block sizes include their
// 4-byte headers, as in the local record, but no padding block follows.
const Bytes kSampleCentralBytes = Cat({
    Hex("50 4B 01 02 | 2D 00 | 2D 00 | 00 00 | 64 00 | B2 A1 | D4 C3 | 04 03 02 01 |"
        "FF FF FF FF | FF FF FF FF | 03 00 | CE 00 | 00 00 | FF FF | 00 00 | 00 00 00 00 |"
        "FF FF FF FF"),
    Text("x/y"),
    Hex("01 00 | 20 00 | 88 13 00 00 00 00 00 00 | 10 00 00 00 01 00 00 00 |"
        "00 30 00 00 02 00 00 00 | 00 00 00 00"),
    Hex("00 50 | 84 00"),
    Counting(kSignatureSize, 0x80),
    Hex("02 50 | 06 00 | 11 00"),
    Hex("03 50 | 24 00"),
    Counting(kSha256Size, 0x20),
});

TEST(CentralDirectoryRecord, EncodesEveryFieldAtItsOffset) {
  ASSERT_EQ(kSampleCentralBytes.size(), 46u + 3 + 206);
  Bytes buffer(kSampleCentralBytes.size());
  EXPECT_EQ(EncodeCentralDirectoryRecord(SampleCentralRecord(), "x/y", buffer.data(),
                                         buffer.data() + buffer.size()),
            buffer.data() + buffer.size());
  EXPECT_EQ(buffer, kSampleCentralBytes);
}

TEST(CentralDirectoryRecord, DecodesWhatItEncoded) {
  const SDecodedCentralDirectoryRecord decoded = DecodeCentralDirectoryRecord(
      kSampleCentralBytes.data(), kSampleCentralBytes.data() + kSampleCentralBytes.size());
  EXPECT_EQ(decoded.sName, "x/y");
  EXPECT_EQ(decoded.nSize, kSampleCentralBytes.size());
  // Encoding the decoded record again and comparing the whole image also covers the fields that
  // the expectations below do not name.
  Bytes again(decoded.nSize);
  EncodeCentralDirectoryRecord(decoded.record, decoded.sName, again.data(),
                               again.data() + again.size());
  EXPECT_EQ(again, kSampleCentralBytes);
  EXPECT_EQ(decoded.record.extra.zip64.nLocalRecordOffset, 0x0000000200003000u);
  EXPECT_EQ(decoded.record.extra.nEncryption, 0x0011);
  EXPECT_EQ(decoded.record.header.nCompressionMethod, 100);
}

TEST(CentralDirectoryRecord, KeepsLoadedValuesOfFieldsItDoesNotInterpret) {
  // Lengths, disk fields, attributes and block ids that no operation sets go back as loaded, and
  // the record is still 46 + n + 206 bytes whatever its extra field and comment lengths say.
  Bytes bytes = kSampleCentralBytes;
  // Offsets up to 42 lie in the 46-byte header. The extra field starts at 46 + 3 = 49, and its
  // signature, encryption and SHA-256 blocks start 32, 164 and 170 bytes into it, so 49 + 166 hits
  // the size of the encryption block.
  const std::pair<size_t, uint8_t> edits[] = {
      {4, 0x14},            // version made by
      {8, 0x08},            // flags
      {30, 0x00},           // extra field length
      {32, 0x07},           // comment length
      {34, 0x00},           // disk number start
      {36, 0x01},           // internal attributes
      {41, 0x81},           // external attributes
      {42, 0x00},           // 32-bit local header offset
      {49 + 32, 0x34},      // signature block id
      {49 + 166, 0x09},     // encryption block size
      {49 + 170, 0x99},     // SHA-256 block id
  };
  for (const auto& edit : edits) bytes[edit.first] = edit.second;
  const SDecodedCentralDirectoryRecord decoded =
      DecodeCentralDirectoryRecord(bytes.data(), bytes.data() + bytes.size());
  // 46 + 3 + 206 = 255, although the edited header now claims an extra field of 0 bytes and a
  // comment of 7. A size taken from those fields would put the next record of the directory at the
  // wrong place.
  EXPECT_EQ(decoded.nSize, 255u);
  Bytes again(decoded.nSize);
  EncodeCentralDirectoryRecord(decoded.record, decoded.sName, again.data(),
                               again.data() + again.size());
  EXPECT_EQ(again, bytes);
}

TEST(CentralDirectoryRecord, RecordsReadBackToBack) {
  SCentralDirectoryRecord second;
  second.header.nFileNameLength = 0;
  // 255 bytes for the 3-byte name and 252 for the empty one, the smallest size a record can have.
  Bytes buffer(CentralDirectoryRecordSize(3) + CentralDirectoryRecordSize(0));
  uint8_t* p = EncodeCentralDirectoryRecord(SampleCentralRecord(), "x/y", buffer.data(),
                                            buffer.data() + buffer.size());
  EXPECT_EQ(EncodeCentralDirectoryRecord(second, "", p, buffer.data() + buffer.size()),
            buffer.data() + buffer.size());
  const uint8_t* pLimit = buffer.data() + buffer.size();
  // The limit is the end of the whole buffer, not of this record, so the decoder has to find the
  // record's end from the name length. The returned nSize is the step to the next record.
  const SDecodedCentralDirectoryRecord first = DecodeCentralDirectoryRecord(buffer.data(), pLimit);
  const SDecodedCentralDirectoryRecord next =
      DecodeCentralDirectoryRecord(buffer.data() + first.nSize, pLimit);
  EXPECT_EQ(first.sName, "x/y");
  EXPECT_EQ(next.sName, "");
  EXPECT_EQ(first.nSize + next.nSize, buffer.size());
}

TEST(CentralDirectoryRecord, EveryTruncationAndAWrongSignatureAreRejected) {
  ExpectEveryTruncationFails(
      kSampleCentralBytes,
      [](const uint8_t* p, const uint8_t* pLimit) { DecodeCentralDirectoryRecord(p, pLimit); },
      "Truncated central directory record in P4K");
  Bytes bytes = kSampleCentralBytes;
  bytes[2] = 0x03;
  ExpectFailure([&] { DecodeCentralDirectoryRecord(bytes.data(), bytes.data() + bytes.size()); },
                ERROR_P4K, "Wrong central directory record signature in P4K");
}

// ---------------------------------------------------------------------------------------------
// Install-during-play block and free-block record

TEST(InstallDuringPlayBlock, EncodesCountThenReservedAndDecodesBack) {
  // Values are little-endian. Every byte is different, so a wrong byte order or a shifted field
  // cannot produce the same image.
  const Bytes expected = Hex("08 07 06 05 04 03 02 01 | D4 C3 B2 A1");
  Bytes buffer(kInstallDuringPlayBlockSize);
  EXPECT_EQ(EncodeInstallDuringPlayBlock({0x0102030405060708, 0xA1B2C3D4}, buffer.data(),
                                         buffer.data() + buffer.size()),
            buffer.data() + buffer.size());
  EXPECT_EQ(buffer, expected);
  const SInstallDuringPlayBlock block =
      DecodeInstallDuringPlayBlock(expected.data(), expected.data() + expected.size());
  EXPECT_EQ(block.bytes_already_written_to_disk, 0x0102030405060708u);
  EXPECT_EQ(block.reserved, 0xA1B2C3D4u);
  ExpectEveryTruncationFails(
      expected,
      [](const uint8_t* p, const uint8_t* pLimit) { DecodeInstallDuringPlayBlock(p, pLimit); },
      "Truncated install-during-play block in P4K");
  // Blocks take 12 bytes each and are packed without regard to sectors: 341 * 12 = 4092, so this
  // one crosses a sector boundary.
  EXPECT_EQ(InstallDuringPlayBlockOffset(341), 4092u);
}

TEST(FreeBlock, EncodesOffsetThenSizeAndDecodesBack) {
  const Bytes expected = Hex("00 30 00 00 00 00 00 00 | 00 20 00 00 00 00 00 00");
  Bytes buffer(kFreeBlockRecordSize);
  EXPECT_EQ(EncodeFreeBlock({0x3000, 0x2000}, buffer.data(), buffer.data() + buffer.size()),
            buffer.data() + buffer.size());
  EXPECT_EQ(buffer, expected);
  // 0x3000 + 0x2000 = 0x5000, so this tail start is the lowest one that still admits the block.
  const SFreeBlock block = DecodeFreeBlock(expected.data(), expected.data() + expected.size(), 0x5000);
  EXPECT_EQ(block.nOffset, 0x3000u);
  EXPECT_EQ(block.nSize, 0x2000u);
  ExpectEveryTruncationFails(
      expected,
      [](const uint8_t* p, const uint8_t* pLimit) { DecodeFreeBlock(p, pLimit, 0x5000); },
      "Truncated free-block record in P4K");
}

TEST(FreeBlock, BlocksOffTheSectorGridOrOverTheTailAreRejected) {
  // The last rows rule out two short forms of the range check. Comparing offset + size fails on
  // 0x1000 + (2^64 - 4096), which wraps to 0. Comparing the size with tail start - offset fails on
  // 0x9000 against 0x8000, where the unsigned difference wraps to a huge number, unless the offset
  // is tested first.
  struct {
    uint64_t nOffset, nSize, nTailStart;
    const char* pszMessage;
  } const cases[] = {
      {0x3001, 0x2000, 0x8000, "Free block not sector aligned in P4K"},
      {0x3000, 0x2001, 0x8000, "Free block not sector aligned in P4K"},
      {0x3000, 0x2000, 0x4000, "Free block beyond the tail start in P4K"},
      {0x9000, 0x1000, 0x8000, "Free block beyond the tail start in P4K"},
      // The end would wrap around to below the tail start.
      {0x1000, UINT64_MAX - 0xFFF, 0x8000, "Free block beyond the tail start in P4K"},
      {0x7000, 0x1000, 0x8000, nullptr},  // ends exactly at the tail start: loads, merging follows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nOffset) + "+" + std::to_string(c.nSize));
    Bytes bytes(kFreeBlockRecordSize);
    // The encoder writes whatever it is given, which makes it usable for building bad records. The
    // grid and range rules are enforced on decoding.
    EncodeFreeBlock({c.nOffset, c.nSize}, bytes.data(), bytes.data() + bytes.size());
    auto decode = [&] { DecodeFreeBlock(bytes.data(), bytes.data() + bytes.size(), c.nTailStart); };
    if (c.pszMessage == nullptr)
      EXPECT_NO_THROW(decode());
    else
      ExpectFailure(decode, ERROR_P4K, c.pszMessage);
  }
}

// ---------------------------------------------------------------------------------------------
// End records and the empty archive

const Bytes kEmptyEndRecords = Cat({
    // ZIP64 end record: 44 bytes follow, versions 45, disks 0, no entries, size 0, offset 0.
    Hex("50 4B 06 06 | 2C 00 00 00 00 00 00 00 | 2D 00 | 2D 00 | 00 00 00 00 | 00 00 00 00"),
    Filled(32, 0),
    // Locator: disk 0, ZIP64 end record at 0, 1 disk.
    Hex("50 4B 06 07 | 00 00 00 00 | 00 00 00 00 00 00 00 00 | 01 00 00 00"),
    // End record: every 16- and 32-bit field defers to ZIP64, comment of 16 bytes.
    Hex("50 4B 05 06 | FF FF | FF FF | FF FF | FF FF | FF FF FF FF | FF FF FF FF | 10 00"),
    // Comment: "ZYR", 0, version 1, sector size 4096, no free blocks.
    Hex("5A 59 52 00 | 01 00 | 00 10 | 00 00 00 00 00 00 00 00"),
});

TEST(EmptyArchive, IsTheEndRecordsOfAnEmptyTailAndZerosToTheSectorEnd) {
  // 56 + 20 + 22 + 16 = 114. The offsets used by later tests follow from this: the locator is at
  // 56, the end record at 76, its comment at 98, the recorded sector size at 104 and the free
  // block count at 106.
  ASSERT_EQ(kEmptyEndRecords.size(), 114u);
  // Prefilled so that the zeros up to the sector end are proven to be written by the encoder. This
  // differs from the local record, whose padding is left untouched.
  Bytes buffer = Filled(kEmptyArchiveSize, 0xCC);
  EXPECT_EQ(EncodeEmptyArchive(buffer.data(), buffer.data() + buffer.size()),
            buffer.data() + buffer.size());
  EXPECT_EQ(buffer, Cat({kEmptyEndRecords, Filled(4096 - 114, 0)}));
}

TEST(EndRecords, EncodeCountsOffsetsAndFreeBlocksOfANonEmptyTail) {
  const Bytes expected = Cat({
      Hex("50 4B 06 06 | 2C 00 00 00 00 00 00 00 | 2D 00 | 2D 00 | 00 00 00 00 | 00 00 00 00 |"
          "02 00 00 00 00 00 00 00 | 02 00 00 00 00 00 00 00 | 00 02 00 00 00 00 00 00 |"
          "28 30 00 00 00 00 00 00"),
      Hex("50 4B 06 07 | 00 00 00 00 | 28 32 00 00 00 00 00 00 | 01 00 00 00"),
      Hex("50 4B 05 06 | FF FF | FF FF | FF FF | FF FF | FF FF FF FF | FF FF FF FF | 10 00"),
      Hex("5A 59 52 00 | 01 00 | 00 10 | 01 00 00 00 00 00 00 00"),
  });
  Bytes buffer(kEndRecordsSize);
  // The arguments after the limit are the entry count, the size and the offset of the central
  // directory, and the free block count. Two 12-byte blocks and one 16-byte free block take 0x28
  // bytes, so a tail at 0x3000 has its directory at 0x3028. The locator must then point to 0x3028
  // + 0x200 = 0x3228.
  EXPECT_EQ(EncodeTailEndRecords(buffer.data(), buffer.data() + buffer.size(), 2, 0x200, 0x3028, 1),
            buffer.data() + buffer.size());
  EXPECT_EQ(buffer, expected);
  EXPECT_EQ(TailRecordsSize(2, 1, 0x200), 24u + 16 + 0x200 + 114);
}

TEST(EndRecords, StrictDecodersReadBackEveryField) {
  Bytes buffer(kEndRecordsSize);
  const uint8_t* pLimit = buffer.data() + buffer.size();
  EncodeTailEndRecords(buffer.data(), pLimit, 7, 0x1234, 0x9000, 3);
  const SZip64EndRecord zip64End = DecodeZip64EndRecord(buffer.data(), pLimit);
  // The record is 56 bytes long, and this field leaves out the signature and itself: 56 - 4 - 8 =
  // 44.
  EXPECT_EQ(zip64End.nRestSize, 44u);
  EXPECT_EQ(zip64End.nEntriesOnDisk, 7u);
  EXPECT_EQ(zip64End.nTotalEntries, 7u);
  EXPECT_EQ(zip64End.nCentralDirectorySize, 0x1234u);
  EXPECT_EQ(zip64End.nCentralDirectoryOffset, 0x9000u);
  const SZip64EndLocator locator = DecodeZip64EndLocator(buffer.data() + 56, pLimit);
  // The encoder is not told this offset. It derives it from the directory's offset and size,
  // because the ZIP64 end record follows the directory directly.
  EXPECT_EQ(locator.nZip64EndRecordOffset, 0x9000u + 0x1234u);
  EXPECT_EQ(locator.nTotalDisks, 1u);
  const SEndRecord end = DecodeEndRecord(buffer.data() + 76, pLimit);
  // All ones mean that the real value is in the ZIP64 end record, so the 7 entries must not show
  // up here.
  EXPECT_EQ(end.nTotalEntries, 0xFFFF);
  EXPECT_EQ(end.nCentralDirectoryOffset, 0xFFFFFFFFu);
  EXPECT_EQ(end.nFormatVersion, 1);
  EXPECT_EQ(end.nSectorSize, 4096);
  EXPECT_EQ(end.nFreeBlockCount, 3u);
}

TEST(EndRecords, StrictDecodersRejectTruncationAndWrongSignatures) {
  using Decoder = std::function<void(const uint8_t*, const uint8_t*)>;
  struct {
    size_t nStart, nSize;
    Decoder decode;
    const char* pszTruncated;
    const char* pszSignature;
  } const cases[] = {
      {0, 56, [](const uint8_t* p, const uint8_t* l) { DecodeZip64EndRecord(p, l); },
       "Truncated ZIP64 end of central directory record in P4K",
       "Wrong ZIP64 end of central directory record signature in P4K"},
      {56, 20, [](const uint8_t* p, const uint8_t* l) { DecodeZip64EndLocator(p, l); },
       "Truncated ZIP64 end of central directory locator in P4K",
       "Wrong ZIP64 end of central directory locator signature in P4K"},
      {76, 38, [](const uint8_t* p, const uint8_t* l) { DecodeEndRecord(p, l); },
       "Truncated end of central directory record in P4K",
       "Wrong end of central directory record signature in P4K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszTruncated);
    // Cuts out a single record, so that its end is also the end of the buffer and truncation is
    // measured against that record alone.
    Bytes record(kEmptyEndRecords.begin() + c.nStart, kEmptyEndRecords.begin() + c.nStart + c.nSize);
    ExpectEveryTruncationFails(record, c.decode, c.pszTruncated);
    // Swaps 06 and 07 in the last signature byte. The ZIP64 end record thereby gets the locator's
    // signature and the locator gets the record's, so each decoder must tell the two apart.
    record[3] ^= 0x01;
    ExpectFailure([&] { c.decode(record.data(), record.data() + record.size()); }, ERROR_P4K,
                  c.pszSignature);
  }
  for (size_t nByte : {20, 22, 24}) {  // comment length, "Z", the zero after "ZYR"
    Bytes record(kEmptyEndRecords.begin() + 76, kEmptyEndRecords.end());
    // Offsets count from the end record's start. The flip turns the comment length's low byte from
    // 0x10 into 0x50, the comment's first byte from 0x5A into 0x1A and its third from 0x52 into
    // 0x12.
    record[nByte] ^= 0x40;
    ExpectFailure([&] { DecodeEndRecord(record.data(), record.data() + record.size()); },
                  ERROR_P4K, "Wrong end of central directory comment in P4K");
  }
}

// ---------------------------------------------------------------------------------------------
// Finding the end records

TEST(EndRecordWindow, IsTheLastTwoSectorsOrTheOnlyOneAndRefusesOddSizes) {
  // The order of the checks shows in the types: anything below one sector, such as 4095, is
  // ERROR_P4K even though it is no multiple of 4096 either, while 4097 is ERROR_IO. A file of two
  // sectors or more gets a window of 8192 bytes ending at the end of the file.
  struct {
    uint64_t nFileSize;
    uint64_t nOffset, nSize;  // nSize 0: refused
    int32_t nType;
  } const cases[] = {
      {0, 0, 0, ERROR_P4K},
      {1, 0, 0, ERROR_P4K},
      {4095, 0, 0, ERROR_P4K},
      {4096, 0, 4096, 0},
      {4097, 0, 0, ERROR_IO},
      {6000, 0, 0, ERROR_IO},
      {8191, 0, 0, ERROR_IO},
      {8192, 0, 8192, 0},
      {8193, 0, 0, ERROR_IO},
      {12288, 4096, 8192, 0},
      {0x100000000000, 0x100000000000 - 8192, 8192, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("file size " + std::to_string(c.nFileSize));
    // Wrapped in a lambda so that a refusal is thrown inside ExpectFailure and not while its
    // arguments are evaluated.
    auto window = [&] { return GetEndRecordWindow(c.nFileSize, kArchivePath); };
    if (c.nType == ERROR_P4K) {
      ExpectFailure(window, ERROR_P4K, kMarkerText);
    } else if (c.nType == ERROR_IO) {
      ExpectFailure(window, ERROR_IO, kStructureText, kArchivePath);
    } else {
      EXPECT_EQ(window().nOffset, c.nOffset);
      EXPECT_EQ(window().nSize, c.nSize);
    }
  }
}

// The window of an in-memory file.
struct SWindowOf {
  // Throws when the file size is refused, so tests that expect the search itself to fail must use
  // whole sectors.
  explicit SWindowOf(const Bytes& file)
      : window(GetEndRecordWindow(file.size(), kArchivePath)),
        bytes(file.end() - static_cast<ptrdiff_t>(window.nSize), file.end()) {}
  // The result is an offset in the file, not in the window. It lies 76 bytes before the matched
  // signature, since the 56-byte ZIP64 end record and the 20-byte locator come first.
  uint64_t Find() const { return FindZip64EndRecord(bytes.data(), window); }
  // Must stay declared before bytes: members are initialized in declaration order, and the
  // initializer of bytes reads window.nSize.
  SEndRecordWindow window;
  Bytes bytes;
};

const Bytes kEndSignature = Hex("50 4B 05 06");

// Overwrites in place and never grows the vector. There is no range check, so the offset plus the
// number of bytes must not exceed the size of file.
void Put(Bytes& file, size_t nOffset, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<ptrdiff_t>(nOffset));
}

TEST(FindZip64EndRecord, FindsTheEmptyArchivesRecordsAtTheStart) {
  Bytes file(kEmptyArchiveSize);
  EncodeEmptyArchive(file.data(), file.data() + file.size());
  EXPECT_EQ(SWindowOf(file).Find(), 0u);
}

TEST(FindZip64EndRecord, TheMatchClosestToTheEndWins) {
  // Two sectors of data before a one-sector tail; the window covers the last data sector too.
  Bytes file(3 * kSectorSize, 0);
  Put(file, 2 * kSectorSize, kEmptyEndRecords);
  Put(file, kSectorSize + 100, kEndSignature);  // decoy inside the window, earlier
  // The file has 12288 bytes, so the window starts at 4096 and holds both the decoy at 4196 and
  // the real signature at 8192 + 76. Scanning from the end meets the real one first.
  EXPECT_EQ(SWindowOf(file).Find(), 2 * kSectorSize);
  Put(file, 2 * kSectorSize + 2000, kEndSignature);  // later than the real one: it wins
  // The bytes before this match are zeros, yet 10192 - 76 = 10116 is returned. The search tests
  // the end record's signature and the room around it, not what stands where the other records
  // should be.
  EXPECT_EQ(SWindowOf(file).Find(), 2 * kSectorSize + 2000 - 76);
}

TEST(FindZip64EndRecord, ScansDownToTheWindowsFirstByte) {
  Bytes file(3 * kSectorSize, 0);
  Put(file, kSectorSize, kEndSignature);
  // The match is the window's first byte, so the result, 4020, lies before the window. That is
  // accepted because it is still inside the file, and it means the records must be read by file
  // offset and not out of the window's bytes.
  EXPECT_EQ(SWindowOf(file).Find(), kSectorSize - 76);
  // The signature now starts at 4095, one byte before the window, with its other three bytes
  // inside it. The window never shows all four, so nothing matches.
  Put(file, kSectorSize - 1, Hex("50"));  // a match must not straddle the window's start
  Put(file, kSectorSize, Hex("4B 05 06 00"));
  ExpectFailure([&] { SWindowOf(file).Find(); }, ERROR_P4K, kMarkerText);
}

TEST(FindZip64EndRecord, RefusesWindowsWithoutTheSignature) {
  Bytes file(2 * kSectorSize, 0);
  Put(file, 500, Hex("50 4B 05 07"));
  Put(file, 900, Hex("50 4B 06 06"));
  Put(file, 2 * kSectorSize - 3, Hex("50 4B 05"));  // cut by the end of file
  ExpectFailure([&] { SWindowOf(file).Find(); }, ERROR_P4K, kMarkerText);
}

TEST(FindZip64EndRecord, RefusesAMatchWhoseRecordsWouldLieOutsideTheFile) {
  // In a file of one sector a match at m needs m >= 76 for the two records before it and m + 38 <=
  // 4096 for the end record with its comment. The last good position is therefore 4058, and at
  // 4092 only the signature itself still fits.
  struct {
    size_t nMatch;
    bool bFits;
  } const cases[] = {
      {0, false}, {75, false}, {76, true},                                  // ZIP64 record before it
      {kSectorSize - 38, true}, {kSectorSize - 37, false}, {kSectorSize - 4, false},  // comment after
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("match at " + std::to_string(c.nMatch));
    Bytes file(kSectorSize, 0);
    Put(file, c.nMatch, kEndSignature);
    if (c.bFits)
      EXPECT_EQ(SWindowOf(file).Find(), c.nMatch - 76);
    else
      ExpectFailure([&] { SWindowOf(file).Find(); }, ERROR_P4K, "End records do not fit in P4K");
  }
}

// ---------------------------------------------------------------------------------------------
// Reading the end records

STailSummary Summarize(const Bytes& records, uint64_t nZip64EndRecordOffset) {
  // The offset is passed on as the records' place in the file, separately from the buffer, so the
  // tests can claim any position without building a file around 114 bytes.
  return DecodeTailEndRecords(records.data(), records.data() + records.size(),
                              nZip64EndRecordOffset, kArchivePath);
}

TEST(DecodeTailEndRecords, EmptyArchiveHasNoEntriesNoFreeBlocksAndItsTailAtZero) {
  const STailSummary summary = Summarize(kEmptyEndRecords, 0);
  EXPECT_EQ(summary.nZip64EndRecordOffset, 0u);
  EXPECT_EQ(summary.nEntryCount, 0u);
  EXPECT_EQ(summary.nCentralDirectoryOffset, 0u);
  EXPECT_EQ(summary.nFreeBlockCount, 0u);
  EXPECT_EQ(summary.nTailStartOffset, 0u);
}

TEST(DecodeTailEndRecords, AnotherRecordedSectorSizeIsRefusedWhateverElseTheRecordsHold) {
  // Every other field is all ones and would be refused too. Getting the sector size error shows
  // that this check runs before the counts and offsets are judged, so a user is told to recreate
  // the file and not that it is corrupt.
  Bytes records = Filled(kEndRecordsSize, 0xFF);
  Put(records, 104, Hex("00 02"));  // 512
  ExpectFailure([&] { Summarize(records, 0x100000); }, ERROR_IO, kStructureText, kArchivePath);
  Bytes valid = kEmptyEndRecords;
  Put(valid, 104, Hex("00 20"));  // 8192
  ExpectFailure([&] { Summarize(valid, 0); }, ERROR_IO, kStructureText, kArchivePath);
}

TEST(DecodeTailEndRecords, TheEarlierBuildsTextNamesTheRecordedAndTheCurrentSectorSize) {
  const char* const kDriveChangedText =
      "Sector size of hard drive changed (Old 512, New 4096). Please recreate the P4K file. (This "
      "can be caused by a file copy to a different kind of harddrive";
  Bytes records = kEmptyEndRecords;
  Put(records, 104, Hex("00 02"));  // 512
  // The last argument changes nothing but the text: type and path stay as in the test above, where
  // the call without it gives kStructureText.
  ExpectFailure(
      [&] {
        DecodeTailEndRecords(records.data(), records.data() + records.size(), 0, kArchivePath,
                             ESectorSizeText::kDriveChanged);
      },
      ERROR_IO, kDriveChangedText, kArchivePath);
  const STailSummary summary =
      DecodeTailEndRecords(kEmptyEndRecords.data(), kEmptyEndRecords.data() + kEmptyEndRecords.size(),
                           0, kArchivePath, ESectorSizeText::kDriveChanged);
  EXPECT_EQ(summary.nEntryCount, 0u) << "the sector size it was laid out with passes";
}

TEST(DecodeTailEndRecords, TakesTheLowThirtyTwoBitsOfTheEntryCountAndIgnoresUntestedFields) {
  // Tail at 0x8000: 2 blocks, 1 free block, then a central directory of 0x200 bytes.
  Bytes records(kEndRecordsSize);
  // Two 12-byte blocks and one free block of 16 bytes make 0x28, which puts the tail start at
  // 0x8028 - 0x28 = 0x8000. The directory ends at 0x8028 + 0x200 = 0x8228, the position passed to
  // Summarize below.
  EncodeTailEndRecords(records.data(), records.data() + records.size(), 2, 0x200, 0x8028, 1);
  // Read as 64 bits, this count would need far more than 0x8028 bytes of blocks below the
  // directory and would be refused. The high half has to be dropped before the tail start is
  // computed.
  Put(records, 32, Hex("02 00 00 00 01 00 00 00"));  // total entries 2^32 + 2
  Put(records, 0, Hex("00 00 00 00"));               // signatures, locator offset, magic and
  Put(records, 56, Hex("00 00 00 00"));              // version are not tested
  Put(records, 64, Hex("FF FF FF FF"));
  Put(records, 98, Hex("00 00 00 00 | 09 00"));
  const STailSummary summary = Summarize(records, 0x8228);
  EXPECT_EQ(summary.nEntryCount, 2u);
  EXPECT_EQ(summary.nCentralDirectoryOffset, 0x8028u);
  EXPECT_EQ(summary.nFreeBlockCount, 1u);
  EXPECT_EQ(summary.nTailStartOffset, 0x8000u);
}

TEST(DecodeTailEndRecords, CountsAndOffsetsThatCannotDescribeATailAreRefused) {
  // The tail start is the directory offset - 12 per entry - 16 per free block. 0x801 free blocks
  // need 0x8010 bytes where 0x8000 are available, and UINT64_MAX of them must not slip through by
  // a wrapped product. The offset 0x801C with 2 entries gives 0x8004, off the grid. Two entries
  // need at least 2 * 252 = 504 directory bytes, so 503 fail and 504 pass.
  struct {
    uint64_t nEntries, nCentralDirectoryOffset, nFreeBlocks, nZip64End;
    const char* pszMessage;
  } const cases[] = {
      {0, 0x8000, UINT64_MAX, 0x9000, "Tail records do not fit below the central directory in P4K"},
      {0, 0x8000, 0x801, 0x9000, "Tail records do not fit below the central directory in P4K"},
      {0xFFFFFFFF, 0x8000, 0, 0x9000, "Tail records do not fit below the central directory in P4K"},
      {2, 0x9100, 0, 0x9000, "Central directory overlaps the end records in P4K"},
      {2, 0x8018, 0, 0x8018 + 503, "Central directory too small for its entry count in P4K"},
      {2, 0x801C, 0, 0x9000, "Tail start not sector aligned in P4K"},
      {2, 0x8018, 0, 0x8018 + 504, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszMessage == nullptr ? "valid" : c.pszMessage);
    Bytes records(kEndRecordsSize);
    // The directory size is encoded as 0 in every case, the valid one included. The room for the
    // entries is judged by the distance from the directory's offset to the ZIP64 end record, not
    // by this field.
    EncodeTailEndRecords(records.data(), records.data() + records.size(), c.nEntries, 0,
                         c.nCentralDirectoryOffset, c.nFreeBlocks);
    if (c.pszMessage == nullptr)
      EXPECT_EQ(Summarize(records, c.nZip64End).nTailStartOffset, 0x8000u);
    else
      ExpectFailure([&] { Summarize(records, c.nZip64End); }, ERROR_P4K, c.pszMessage);
  }
}

TEST(DecodeTailEndRecords, EveryTruncationIsRefused) {
  ExpectEveryTruncationFails(
      kEmptyEndRecords,
      [](const uint8_t* p, const uint8_t* pLimit) {
        // All 114 bytes must be present before a field is judged. Even a cut behind the sector
        // size at 104 gives this text.
        DecodeTailEndRecords(p, pLimit, 0, kArchivePath);
      },
      "End records do not fit in P4K");
}

// ---------------------------------------------------------------------------------------------
// A whole archive, read back the way loading reads it

TEST(ArchiveImage, ReadsBackEntriesFreeBlocksAndCountersThroughTheEndRecordSearch) {
  // The entries cover data that does not fill its sectors, an empty file, and a 4035-byte name
  // whose header takes two sectors. The last values are the written-byte counters; the 7 differs
  // from the length of its data, so a counter derived from the data would be noticed.
  const std::vector<STestEntry> arrEntries = {
      {"Data/Objects/rock.dds", std::string(5000, 'r'), 0, 5000},
      {"Data/Sounds/wind.ogg", "", 2, 0},
      {std::string(4035, 'l'), "long name, aligned header of two sectors", 1, 7},
  };
  const STestArchive archive = BuildArchive(arrEntries);
  // GetEndRecordWindow refuses sizes off the sector grid, so the window below could not be built
  // otherwise.
  ASSERT_EQ(archive.bytes.size() % kSectorSize, 0u);

  const SWindowOf window(archive.bytes);
  const uint64_t nZip64End = window.Find();
  const uint8_t* pLimit = archive.bytes.data() + archive.bytes.size();
  const STailSummary summary = DecodeTailEndRecords(archive.bytes.data() + nZip64End, pLimit,
                                                    nZip64End, kArchivePath);
  EXPECT_EQ(summary.nTailStartOffset, archive.nTailStartOffset);
  EXPECT_EQ(summary.nCentralDirectoryOffset, archive.nCentralDirectoryOffset);
  EXPECT_EQ(nZip64End, archive.nCentralDirectoryOffset + archive.nCentralDirectorySize);
  ASSERT_EQ(summary.nEntryCount, arrEntries.size());
  // Must be an ASSERT, like the entry count above: the loops index the expected arrays with these
  // counts and would run past their ends after a mere EXPECT.
  ASSERT_EQ(summary.nFreeBlockCount, 2u);

  const uint8_t* pTail = archive.bytes.data() + summary.nTailStartOffset;
  // The tail holds one 12-byte block per entry, then the free block records, then the central
  // directory. With three entries the free blocks start 36 bytes into it.
  const uint8_t* pFree = pTail + kInstallDuringPlayBlockSize * summary.nEntryCount;
  for (size_t i = 0; i < summary.nFreeBlockCount; ++i) {
    const SFreeBlock block =
        DecodeFreeBlock(pFree + kFreeBlockRecordSize * i, pLimit, summary.nTailStartOffset);
    EXPECT_EQ(block.nOffset, archive.arrFreeBlocks[i].nOffset);
    EXPECT_EQ(block.nSize, archive.arrFreeBlocks[i].nSize);
  }

  const uint8_t* pCentral = archive.bytes.data() + summary.nCentralDirectoryOffset;
  for (size_t i = 0; i < arrEntries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const SDecodedCentralDirectoryRecord central = DecodeCentralDirectoryRecord(pCentral, pLimit);
    // Records vary in length with their names, so the directory can only be walked from the front.
    // The local records are reached through the offset stored in each entry.
    pCentral += central.nSize;
    EXPECT_EQ(central.sName, arrEntries[i].sName);
    const uint64_t nLocal = central.record.extra.zip64.nLocalRecordOffset;
    EXPECT_EQ(nLocal, archive.arrLocalRecordOffsets[i]);
    // These blocks carry no name or id; the position alone ties block i to entry i of the
    // directory.
    EXPECT_EQ(DecodeInstallDuringPlayBlock(pTail + InstallDuringPlayBlockOffset(i), pLimit)
                  .bytes_already_written_to_disk,
              arrEntries[i].nBytesWritten);

    const SDecodedLocalRecord local = DecodeLocalRecord(archive.bytes.data() + nLocal, pLimit);
    EXPECT_EQ(local.sName, arrEntries[i].sName);
    EXPECT_EQ(local.record.header.nCrc32, central.record.header.nCrc32);
    EXPECT_EQ(local.record.zip64.nCompressedSize, arrEntries[i].sData.size());
    // Uses the length of the name to skip the aligned header: one sector for the first two
    // entries, two for the last.
    const uint64_t nData = LocalRecordDataOffset(nLocal, central.sName.size());
    EXPECT_EQ(std::string(archive.bytes.begin() + nData,
                          archive.bytes.begin() + nData + arrEntries[i].sData.size()),
              arrEntries[i].sData);
  }
  // The walk must end exactly where the ZIP64 end record starts, which shows that no bytes lie
  // between the last entry and the end records.
  EXPECT_EQ(pCentral, archive.bytes.data() + nZip64End);
}

// ---------------------------------------------------------------------------------------------
// Arbitrary bytes

TEST(Decoders, ArbitraryBytesEitherDecodeWithinTheBufferOrFailAsP4KErrors) {
  // A fixed seed and raw engine output give the same bytes on every run, so a failing round can be
  // repeated. An added or removed draw changes all the input after it.
  std::mt19937 random(20240531);
  const uint32_t arrSignatures[] = {kLocalRecordSignature, kCentralDirectorySignature,
                                    kZip64EndRecordSignature, kEndRecordSignature};
  auto fill = [&](uint8_t* p, size_t nSize) {
    for (size_t i = 0; i < nSize; ++i) p[i] = static_cast<uint8_t>(random());
    // Small numbers make the length and count fields plausible more often.
    for (size_t i = 0; i < nSize; ++i)
      if (random() % 3 == 0) p[i] = 0;
  };
  // Catches SErrorEvent alone. Any other exception, such as std::bad_alloc after an absurd length
  // was believed, escapes and fails the test.
  auto expectP4KOrNothing = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const SErrorEvent& error) {
      EXPECT_TRUE(error.nType == ERROR_P4K || error.nType == ERROR_IO) << error.szMessage;
    }
  };
  for (int nRound = 0; nRound < 3000; ++nRound) {
    const size_t nSize = random() % 400;
    std::unique_ptr<uint8_t[]> pBytes(new uint8_t[nSize + 1]);
    uint8_t* p = pBytes.get();
    const uint8_t* pLimit = p + nSize;
    fill(p, nSize);
    // Random bytes would hardly ever form a signature, and the decoders that test one would stop
    // there. Planting one, low byte first, in about half of the rounds lets them reach the length
    // and block checks.
    if (nSize >= 4 && random() % 2 == 0) {
      const uint32_t nSignature = arrSignatures[random() % 4];
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(nSignature >> (8 * i));
    }
    expectP4KOrNothing([&] {
      const SDecodedLocalRecord local = DecodeLocalRecord(p, pLimit);
      // Counts the fixed part, the name and the 4-byte padding header, but not the padding
      // content, which may lie beyond the limit. For a 3-byte name that is 62 + 3 + 4 = 69.
      EXPECT_LE(kLocalRecordFixedSize + local.sName.size() + 4, nSize);
    });
    expectP4KOrNothing([&] {
      const SDecodedCentralDirectoryRecord central = DecodeCentralDirectoryRecord(p, pLimit);
      EXPECT_LE(central.nSize, nSize);
    });
    expectP4KOrNothing([&] { DecodeZip64EndRecord(p, pLimit); });
    expectP4KOrNothing([&] { DecodeZip64EndLocator(p, pLimit); });
    expectP4KOrNothing([&] { DecodeEndRecord(p, pLimit); });
    expectP4KOrNothing([&] { DecodeInstallDuringPlayBlock(p, pLimit); });
    expectP4KOrNothing([&] { DecodeFreeBlock(p, pLimit, random()); });
    expectP4KOrNothing([&] {
      // Writes 4096 in little-endian order; 106 bytes are the least that hold both positions. As
      // this changes the buffer, the block stays behind the decoders that are meant to see the
      // random bytes.
      if (nSize >= 106) p[104] = 0, p[105] = 0x10;  // get past the sector size test
      const uint64_t nZip64End = random() % 0x100000;
      const STailSummary summary = DecodeTailEndRecords(p, pLimit, nZip64End, kArchivePath);
      EXPECT_EQ(summary.nTailStartOffset % kSectorSize, 0u);
      // Together with the next check this states what a caller may rely on once decoding succeeds:
      // blocks, free blocks and at least 252 directory bytes per entry lie in order before the
      // ZIP64 end record, so loops over the counts stay in range.
      EXPECT_EQ(summary.nTailStartOffset + 12 * summary.nEntryCount + 16 * summary.nFreeBlockCount,
                summary.nCentralDirectoryOffset);
      EXPECT_LE(summary.nCentralDirectoryOffset + 252 * summary.nEntryCount, nZip64End);
    });
  }
}

TEST(FindZip64EndRecord, ArbitraryWindowsYieldRecordsInsideTheFileOrFail) {
  std::mt19937 random(7);
  for (int nRound = 0; nRound < 300; ++nRound) {
    const uint64_t nFileSize = (1 + random() % 3) * kSectorSize;
    const SEndRecordWindow window = GetEndRecordWindow(nFileSize, kArchivePath);
    Bytes bytes(window.nSize, 0);
    // The highest offset drawn is the window size - 4, where the signature just fits. Later writes
    // may damage earlier ones, but the last stays whole.
    for (int i = 0; i < 3; ++i) Put(bytes, random() % (window.nSize - 3), kEndSignature);
    try {
      const uint64_t nZip64End = FindZip64EndRecord(bytes.data(), window);
      EXPECT_LE(nZip64End + kEndRecordsSize, nFileSize);
    } catch (const SErrorEvent& error) {
      // Since a signature is present in each round, the text for a missing marker would be wrong
      // here. Too little room around the match is the one failure allowed.
      EXPECT_EQ(std::string(error.szMessage), "End records do not fit in P4K");
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace p4k
}  // namespace zyr
