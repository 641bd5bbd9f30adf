/*
 * Moves a file record between its struct and its 200 wire bytes, and prints a SHA-256 digest as
 * hex. Encoder and decoder mirror each other over the same offset constants: a field changed in
 * one must change in the other, or a decode followed by an encode no longer gives the same bytes.
 */
#include "CFileHashList/SFileHashEntry.h"

#include <cstring>

#include "coding.h"

namespace zyr {

using namespace file_hash_entry;

bool EncodeFileHashEntry(const SFileHashEntry& entry, uint8_t* p, const uint8_t* pEnd) {
  // The order of the pointers is tested first, because a negative difference cast to size_t would
  // become a huge length and pass the size test.
  if (pEnd < p || static_cast<size_t>(pEnd - p) < kSize) return false;
  StoreLE16(p + kReservedOffset, entry.reserved);
  StoreLE16(p + kLooseFileOffset, entry.loose_file);
  StoreLE32(p + kCrc32Offset, entry.crc32);
  std::memcpy(p + kSha256Offset, entry.sha256, kSha256Size);
  StoreLE16(p + kCompressionMethodOffset, entry.compression_method);
  std::memcpy(p + kPadding0Offset, entry.padding0, kPadding0Size);
  StoreLE64(p + kCompressedSizeOffset, entry.compressed_size);
  StoreLE64(p + kUncompressedSizeOffset, entry.uncompressed_size);
  StoreLE16(p + kLastModFileTimeOffset, entry.last_mod_file_time);
  StoreLE16(p + kLastModFileDateOffset, entry.last_mod_file_date);
  std::memcpy(p + kSignatureOffset, entry.signature, kSignatureSize);
  StoreLE16(p + kEncryptionOffset, entry.encryption);
  std::memcpy(p + kPadding1Offset, entry.padding1, kPadding1Size);
  return true;
}

bool DecodeFileHashEntry(const uint8_t* p, const uint8_t* pEnd, SFileHashEntry& entry) {
  if (pEnd < p || static_cast<size_t>(pEnd - p) < kSize) return false;
  entry.reserved = LoadLE16(p + kReservedOffset);
  entry.loose_file = LoadLE16(p + kLooseFileOffset);
  entry.crc32 = LoadLE32(p + kCrc32Offset);
  std::memcpy(entry.sha256, p + kSha256Offset, kSha256Size);
  entry.compression_method = LoadLE16(p + kCompressionMethodOffset);
  std::memcpy(entry.padding0, p + kPadding0Offset, kPadding0Size);
  entry.compressed_size = LoadLE64(p + kCompressedSizeOffset);
  entry.uncompressed_size = LoadLE64(p + kUncompressedSizeOffset);
  entry.last_mod_file_time = LoadLE16(p + kLastModFileTimeOffset);
  entry.last_mod_file_date = LoadLE16(p + kLastModFileDateOffset);
  std::memcpy(entry.signature, p + kSignatureOffset, kSignatureSize);
  entry.encryption = LoadLE16(p + kEncryptionOffset);
  std::memcpy(entry.padding1, p + kPadding1Offset, kPadding1Size);
  return true;
}

void FormatSha256Hex(const uint8_t (&arrSha256)[file_hash_entry::kSha256Size],
                     char (&szOut)[kSha256HexSize]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < file_hash_entry::kSha256Size; ++i) {
    // High half first: byte 0xA7 at i = 1 puts 'A' at index 2 and '7' at index 3. The last byte, i
    // = 31, fills 62 and 63, which leaves 64 for the NUL.
    szOut[2 * i] = kDigits[arrSha256[i] >> 4];
    szOut[2 * i + 1] = kDigits[arrSha256[i] & 0x0F];
  }
  szOut[kSha256HexSize - 1] = '\0';
}

}  // namespace zyr
