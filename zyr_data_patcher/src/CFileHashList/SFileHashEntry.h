// The per-file record: the same 200 little-endian bytes in every list and in the binary build
// manifest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyr {

// Offsets and widths of the wire record.
namespace file_hash_entry {
constexpr size_t kReservedOffset = 0;
constexpr size_t kLooseFileOffset = kReservedOffset + 2;
constexpr size_t kCrc32Offset = kLooseFileOffset + 2;
constexpr size_t kSha256Offset = kCrc32Offset + 4;
constexpr size_t kSha256Size = 32;
constexpr size_t kCompressionMethodOffset = kSha256Offset + kSha256Size;
constexpr size_t kPadding0Offset = kCompressionMethodOffset + 2;
constexpr size_t kPadding0Size = 6;
constexpr size_t kCompressedSizeOffset = kPadding0Offset + kPadding0Size;
constexpr size_t kUncompressedSizeOffset = kCompressedSizeOffset + 8;
constexpr size_t kLastModFileTimeOffset = kUncompressedSizeOffset + 8;
constexpr size_t kLastModFileDateOffset = kLastModFileTimeOffset + 2;
constexpr size_t kSignatureOffset = kLastModFileDateOffset + 2;
constexpr size_t kSignatureSize = 128;
constexpr size_t kEncryptionOffset = kSignatureOffset + kSignatureSize;
constexpr size_t kPadding1Offset = kEncryptionOffset + 2;
constexpr size_t kPadding1Size = 2;
constexpr size_t kSize = kPadding1Offset + kPadding1Size;
static_assert(kCompressedSizeOffset == 48 && kSignatureOffset == 68 && kEncryptionOffset == 196,
              "field offsets are a wire format");
static_assert(kSize == 200, "the record is 200 bytes");
}  // namespace file_hash_entry

// A plain record whose in-memory layout matches the wire record field for field (checked below);
// it still travels through EncodeFileHashEntry / DecodeFileHashEntry, never as a byte copy.
// Value-initialise it ({}) so that absent fields are 0.
struct SFileHashEntry {
  uint16_t reserved;
  uint16_t loose_file;
  uint32_t crc32;
  uint8_t sha256[file_hash_entry::kSha256Size];
  uint16_t compression_method;
  uint8_t padding0[file_hash_entry::kPadding0Size];
  uint64_t compressed_size;
  uint64_t uncompressed_size;
  uint16_t last_mod_file_time;
  uint16_t last_mod_file_date;
  uint8_t signature[file_hash_entry::kSignatureSize];
  uint16_t encryption;
  uint8_t padding1[file_hash_entry::kPadding1Size];
};

static_assert(sizeof(SFileHashEntry) == file_hash_entry::kSize, "record size");
static_assert(offsetof(SFileHashEntry, loose_file) == file_hash_entry::kLooseFileOffset, "");
static_assert(offsetof(SFileHashEntry, crc32) == file_hash_entry::kCrc32Offset, "");
static_assert(offsetof(SFileHashEntry, sha256) == file_hash_entry::kSha256Offset, "");
static_assert(offsetof(SFileHashEntry, compression_method) ==
                  file_hash_entry::kCompressionMethodOffset, "");
static_assert(offsetof(SFileHashEntry, compressed_size) ==
                  file_hash_entry::kCompressedSizeOffset, "");
static_assert(offsetof(SFileHashEntry, uncompressed_size) ==
                  file_hash_entry::kUncompressedSizeOffset, "");
static_assert(offsetof(SFileHashEntry, last_mod_file_time) ==
                  file_hash_entry::kLastModFileTimeOffset, "");
static_assert(offsetof(SFileHashEntry, last_mod_file_date) ==
                  file_hash_entry::kLastModFileDateOffset, "");
static_assert(offsetof(SFileHashEntry, signature) == file_hash_entry::kSignatureOffset, "");
static_assert(offsetof(SFileHashEntry, encryption) == file_hash_entry::kEncryptionOffset, "");

// Writes the record's 200 bytes at p, padding included. Returns false, writing nothing, when
// fewer than 200 bytes lie between p and pEnd.
bool EncodeFileHashEntry(const SFileHashEntry& entry, uint8_t* p, const uint8_t* pEnd);

// Reads a record from the 200 bytes at p, padding included, so that a decode followed by an
// encode gives the same bytes. Returns false, reading nothing, when fewer than 200 bytes lie
// between p and pEnd.
bool DecodeFileHashEntry(const uint8_t* p, const uint8_t* pEnd, SFileHashEntry& entry);

// The digest as 64 upper-case hex digits and a NUL: the object name of the content in the store
// and the key of a loose-file list line.
constexpr size_t kSha256HexSize = 2 * file_hash_entry::kSha256Size + 1;
void FormatSha256Hex(const uint8_t (&arrSha256)[file_hash_entry::kSha256Size],
                     char (&szOut)[kSha256HexSize]);

}  // namespace zyr
