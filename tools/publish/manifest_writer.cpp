/*
 * Serializes one list of files into two manifest forms and holds the path checks and hex
 * conversion they need. The binary encoder first inserts every path into a trie, collecting one
 * handle per file, and then lays out header, node pool and records in a single buffer. The JSON
 * encoder appends one object per file to a string. The two accept different paths: the binary form
 * limits length and refuses duplicates, the JSON form requires UTF-8, and both refuse NUL bytes. A
 * path that breaks a rule ends the encoding with an exception, so no partial manifest is returned.
 */
#include "manifest_writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "CFileHashList/PackedManifest.h"
#include "ZYRInplaceTrie.h"
#include "coding.h"
#include "errors.h"

namespace zyr {
namespace publish {
namespace {

// The path travels as the detail, which DescribeFailure puts before the message. It is passed as a
// C string, so a path holding a NUL byte is reported only up to that byte.
[[noreturn]] void ThrowPathError(const char* pszWhat, const std::string& sPath) {
  SErrorEvent error = MakeErrorEvent(ERROR_IO, "%s", pszWhat);
  SetErrorDetail(error, sPath.c_str());
  throw error;
}

void AppendJsonString(std::string& sOut, const std::string& sText) {
  static const char kDigits[] = "0123456789abcdef";
  sOut += '"';
  for (const char c : sText) {
    // Where char is signed, a byte from 0x80 up would be negative, pass the test for control
    // characters and index kDigits out of bounds.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      sOut += '\\';
      sOut += c;
    } else if (u < 0x20) {
      sOut += "\\u00";
      sOut += kDigits[u >> 4];
      sOut += kDigits[u & 0xF];
    } else {
      sOut += c;
    }
  }
  sOut += '"';
}

}  // namespace

const char* PackedPathProblem(std::string_view sPath) {
  if (sPath.find('\0') != std::string_view::npos) return "path holds a NUL byte";
  if (sPath.size() > ZYRInplaceTrie::kMaxLoadedPathLength) return "path is longer than 2047 bytes";
  return nullptr;
}

// Decodes each sequence to its code point and then checks the value. For E2 82 AC the lead byte
// gives 2, and the two following bytes make it 0x82 and then 0x20AC, which is accepted.
bool IsValidUtf8(std::string_view sText) {
  const auto* p = reinterpret_cast<const unsigned char*>(sText.data());
  const auto* pEnd = p + sText.size();
  while (p < pEnd) {
    const unsigned char c = *p++;
    if (c < 0x80) continue;
    size_t nFollow;
    uint32_t nCode;
    if (c >= 0xC2 && c <= 0xDF) {
      nFollow = 1, nCode = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      nFollow = 2, nCode = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      nFollow = 3, nCode = c & 0x07;
    } else {
      return false;  // a continuation byte first, an overlong two-byte lead, or beyond U+10FFFF
    }
    // Must come before the loop below, which would otherwise read past the end when the text stops
    // inside a sequence.
    if (static_cast<size_t>(pEnd - p) < nFollow) return false;
    for (size_t i = 0; i < nFollow; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      nCode = (nCode << 6) | (*p & 0x3F);
    }
    // The lead byte alone can't rule out every bad form. E0 80 80 decodes to 0, below 0x800, and
    // is overlong; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, just above the
    // limit.
    const uint32_t nSmallest = nFollow == 2 ? 0x800 : nFollow == 3 ? 0x10000 : 0x80;
    if (nCode < nSmallest || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return false;
  }
  return true;
}

std::vector<uint8_t> EncodePackedManifest(const std::vector<SManifestFile>& arrFiles) {
  using namespace packed_manifest;
  ZYRInplaceTrie trie;
  std::vector<uint32_t> arrHandles;
  arrHandles.reserve(arrFiles.size());
  bool bEmptyPathSeen = false;
  for (const SManifestFile& file : arrFiles) {
    if (const char* pszProblem = PackedPathProblem(file.sPath)) ThrowPathError(pszProblem, file.sPath);
    // Duplicates show up as an entry count that Insert leaves unchanged: for a, b, a the third
    // path is refused. The empty path can't be recognized this way, so bEmptyPathSeen tracks it.
    const uint32_t nEntriesBefore = trie.GetEntryCount();
    const uint32_t nHandle = trie.Insert(file.sPath.data(), file.sPath.size(), "");
    // The empty path is the root, which holds handle 0 from the start.
    const bool bNew = file.sPath.empty() ? !bEmptyPathSeen : trie.GetEntryCount() != nEntriesBefore;
    if (nHandle == INVALID_TRIE_HANDLE || !bNew) ThrowPathError("path is listed twice", file.sPath);
    bEmptyPathSeen |= file.sPath.empty();
    arrHandles.push_back(nHandle);
  }

  // Taken after the last Insert, so that the buffer size, the header field and the copied pool
  // agree.
  const size_t nPoolSize = trie.GetUsedBytes();
  // The vector starts out zero-filled, which the reserved header bytes rely on. Three files take 3
  // * 204 = 612 bytes after the pool.
  std::vector<uint8_t> arrOut(kHeaderSize + nPoolSize + arrFiles.size() * kRecordSize);
  uint8_t* const pOut = arrOut.data();
  const uint8_t* const pEnd = pOut + arrOut.size();
  std::memcpy(pOut + kMagicOffset, kMagic, kMagicSize);
  // The reserved bytes stay zero.
  EncodeFixed64(pOut + kPoolOffsetOffset, pEnd, kHeaderSize);
  EncodeFixed64(pOut + kPoolSizeOffset, pEnd, nPoolSize);
  EncodeFixed64(pOut + kRecordCountOffset, pEnd, arrFiles.size());
  // The pool goes out exactly as the trie keeps it: that layout is the wire format.
  std::memcpy(pOut + kHeaderSize, trie.GetNodePool(), nPoolSize);
  uint8_t* pRecord = pOut + kHeaderSize + nPoolSize;
  // arrHandles runs parallel to arrFiles, so index i joins each record to the handle of its own
  // path.
  for (size_t i = 0; i < arrFiles.size(); ++i, pRecord += kRecordSize) {
    EncodeFixed32(pRecord + kRecordHandleOffset, pEnd, arrHandles[i]);
    const bool bEncoded = EncodeFileHashEntry(arrFiles[i].record, pRecord + kRecordEntryOffset, pEnd);
    ZYR_ASSERT(bEncoded);
  }
  return arrOut;
}

std::string EncodeJsonManifest(const std::vector<SManifestFile>& arrFiles) {
  std::string sOut;
  // About 700 bytes per file, most of it the two digests.
  sOut.reserve(16 + arrFiles.size() * (700 + 64));
  sOut += "[\n";
  // Only numbers and fixed text pass through this buffer, so their length is bounded; digests and
  // paths are appended directly to sOut.
  char szNumbers[512];
  for (size_t i = 0; i < arrFiles.size(); ++i) {
    const SManifestFile& file = arrFiles[i];
    const SFileHashEntry& r = file.record;
    // Needs its own test, since a NUL byte is valid UTF-8 and would pass the next check.
    if (file.sPath.find('\0') != std::string::npos) ThrowPathError("path holds a NUL byte", file.sPath);
    if (!IsValidUtf8(file.sPath)) ThrowPathError("path is not valid UTF-8", file.sPath);
    // Sizes go out as signed 64-bit numbers, the range JSON readers keep exactly; a size that
    // comes out negative is one no file can have, and installations refuse it.
    snprintf(szNumbers, sizeof szNumbers,
             "{\"crc32\": %" PRIu32 ", \"compression_method\": %u, \"compressed_size\": %" PRId64
             ", \"uncompressed_size\": %" PRId64
             ", \"last_mod_file_time\": %u, \"last_mod_file_date\": %u, \"encryption\": %u, ",
             r.crc32, unsigned(r.compression_method), static_cast<int64_t>(r.compressed_size),
             static_cast<int64_t>(r.uncompressed_size), unsigned(r.last_mod_file_time),
             unsigned(r.last_mod_file_date), unsigned(r.encryption));
    sOut += szNumbers;
    sOut += "\"sha256\": \"";
    sOut += ToUpperHex(r.sha256, sizeof r.sha256);
    sOut += "\", \"signature\": \"";
    sOut += ToUpperHex(r.signature, sizeof r.signature);
    sOut += "\", \"file_name\": ";
    AppendJsonString(sOut, file.sPath);
    sOut += r.loose_file != 0 ? ", \"loose_file\": 1}" : ", \"loose_file\": 0}";
    // JSON allows no comma after the last element, so the final object gets only the line break.
    sOut += i + 1 < arrFiles.size() ? ",\n" : "\n";
  }
  // With no files the text is now "[", line feed, "]", line feed: four bytes. Six spaces go in
  // before the last line feed to reach ten, and whitespace there leaves the JSON value unchanged.
  sOut += "]\n";
  // Installers refuse any manifest below ten bytes, and the empty array is shorter than that.
  if (sOut.size() < packed_manifest::kMinimumDownloadSize)
    sOut.insert(sOut.size() - 1, packed_manifest::kMinimumDownloadSize - sOut.size(), ' ');
  return sOut;
}

std::string ToUpperHex(const uint8_t* p, size_t nLength) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(2 * nLength, '0');
  for (size_t i = 0; i < nLength; ++i) {
    // The high half of the byte comes first, so 0xAF becomes "AF".
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  return s;
}

}  // namespace publish
}  // namespace zyr
