// Test helpers: hand-written byte strings, failure matchers and a small archive builder that lays
// entries out with the format's encoders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "errors.h"
#include "CZyrPakFile/p4k_format.h"

namespace zyr {
namespace p4k {
namespace test {

using Bytes = std::vector<uint8_t>;

// "50 4b 03 14" -> {0x50, 0x4b, 0x03, 0x14}; whitespace and '|' separate nothing.
inline Bytes Hex(const char* pszHex) {
  Bytes bytes;
  int nHigh = -1;
  for (const char* p = pszHex; *p != '\0'; ++p) {
    int nDigit;
    if (*p >= '0' && *p <= '9') nDigit = *p - '0';
    else if (*p >= 'a' && *p <= 'f') nDigit = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') nDigit = *p - 'A' + 10;
    else continue;
    if (nHigh < 0) {
      nHigh = nDigit;
    } else {
      bytes.push_back(static_cast<uint8_t>(nHigh * 16 + nDigit));
      nHigh = -1;
    }
  }
  EXPECT_LT(nHigh, 0) << "odd number of hex digits in " << pszHex;
  return bytes;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Filled(size_t nSize, uint8_t nByte) { return Bytes(nSize, nByte); }

// nSize bytes counting up from nFirst (wrapping), so that a misplaced byte shows.
inline Bytes Counting(size_t nSize, uint8_t nFirst) {
  Bytes bytes(nSize);
  for (size_t i = 0; i < nSize; ++i) bytes[i] = static_cast<uint8_t>(nFirst + i);
  return bytes;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Runs fn and expects an SErrorEvent of the given type and message (and detail, when given).
inline void ExpectFailure(const std::function<void()>& fn, int32_t nType, const std::string& sMessage,
                          const std::string& sDetail = std::string()) {
  try {
    fn();
    ADD_FAILURE() << "no failure, expected \"" << sMessage << "\"";
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, nType);
    EXPECT_EQ(std::string(error.szMessage), sMessage);
    EXPECT_EQ(std::string(error.szDetail), sDetail);
  }
}

// An invariant failure names its function, the archive's source unit and the description; the
// line is not compared.
inline void ExpectInvariant(const std::function<void()>& fn, const std::string& sFunction,
                            const std::string& sDescription) {
  try {
    fn();
    ADD_FAILURE() << "no failure, expected \"" << sDescription << "\"";
  } catch (const SErrorEvent& error) {
    EXPECT_EQ(error.nType, ERROR_INVARIANT);
    const std::string sMessage = error.szMessage;
    const std::string sHead = "Error in function: " + sFunction +
                              "\nFile: zyr_data_patcher\\src\\CZyrPakFile\nLine: ";
    EXPECT_EQ(sMessage.substr(0, sHead.size()), sHead) << sMessage;
    const std::string sTail = "\nDesc: " + sDescription;
    ASSERT_GE(sMessage.size(), sTail.size()) << sMessage;
    EXPECT_EQ(sMessage.substr(sMessage.size() - sTail.size()), sTail) << sMessage;
  }
}

// Decodes every proper prefix of bytes from a buffer of exactly that size, so that a read past
// it shows under AddressSanitizer, and expects sMessage each time.
template <typename Decode>
void ExpectEveryTruncationFails(const Bytes& bytes, Decode decode, const std::string& sMessage) {
  for (size_t nLength = 0; nLength < bytes.size(); ++nLength) {
    SCOPED_TRACE("length " + std::to_string(nLength));
    std::unique_ptr<uint8_t[]> pCopy(new uint8_t[nLength == 0 ? 1 : nLength]);
    if (nLength != 0) memcpy(pCopy.get(), bytes.data(), nLength);
    ExpectFailure([&] { decode(pCopy.get(), pCopy.get() + nLength); }, ERROR_P4K, sMessage);
  }
}

inline uint32_t Crc32(const std::string& sData) {
  uint32_t nCrc = 0xFFFFFFFFu;
  for (unsigned char c : sData) {
    nCrc ^= c;
    for (int i = 0; i < 8; ++i) nCrc = (nCrc >> 1) ^ (0xEDB88320u & (0u - (nCrc & 1u)));
  }
  return ~nCrc;
}

struct STestEntry {
  std::string sName;
  std::string sData;             // stored as is (method 0)
  uint64_t nFreeSectorsBefore;   // a free block of this many sectors precedes the entry
  uint64_t nBytesWritten;        // the entry's install-during-play counter
};

struct STestArchive {
  Bytes bytes;
  std::vector<uint64_t> arrLocalRecordOffsets;
  std::vector<SFreeBlock> arrFreeBlocks;
  uint64_t nTailStartOffset = 0;
  uint64_t nCentralDirectoryOffset = 0;
  uint64_t nCentralDirectorySize = 0;
};

inline SCentralDirectoryRecord CentralRecordFor(const STestEntry& entry, uint64_t nOffset) {
  SCentralDirectoryRecord record;
  record.header.nCompressionMethod = 0;
  record.header.nLastModTime = 0x6000;  // 12:00:00
  record.header.nLastModDate = 0x5A21;  // 2025-01-01
  record.header.nCrc32 = Crc32(entry.sData);
  record.header.nFileNameLength = static_cast<uint16_t>(entry.sName.size());
  record.extra.zip64.nUncompressedSize = entry.sData.size();
  record.extra.zip64.nCompressedSize = entry.sData.size();
  record.extra.zip64.nLocalRecordOffset = nOffset;
  return record;
}

// Entries back to back from offset 0 (after their free gaps), then the tail.
inline STestArchive BuildArchive(const std::vector<STestEntry>& arrEntries) {
  STestArchive archive;
  uint64_t nOffset = 0;
  for (const STestEntry& entry : arrEntries) {
    if (entry.nFreeSectorsBefore != 0) {
      archive.arrFreeBlocks.push_back({nOffset, entry.nFreeSectorsBefore * kSectorSize});
      nOffset += entry.nFreeSectorsBefore * kSectorSize;
    }
    archive.arrLocalRecordOffsets.push_back(nOffset);
    nOffset += EntryAlignedSize(entry.sName.size(), entry.sData.size());
  }
  archive.nTailStartOffset = nOffset;
  archive.nCentralDirectoryOffset = nOffset + kInstallDuringPlayBlockSize * arrEntries.size() +
                                    kFreeBlockRecordSize * archive.arrFreeBlocks.size();
  for (const STestEntry& entry : arrEntries)
    archive.nCentralDirectorySize += CentralDirectoryRecordSize(entry.sName.size());
  const uint64_t nTailRecords = TailRecordsSize(
      arrEntries.size(), archive.arrFreeBlocks.size(), archive.nCentralDirectorySize);
  archive.bytes.assign(nOffset + AlignUp(nTailRecords, kSectorSize), 0);
  uint8_t* pBase = archive.bytes.data();
  const uint8_t* pLimit = pBase + archive.bytes.size();

  for (size_t i = 0; i < arrEntries.size(); ++i) {
    const STestEntry& entry = arrEntries[i];
    const uint64_t nLocal = archive.arrLocalRecordOffsets[i];
    const SCentralDirectoryRecord central = CentralRecordFor(entry, nLocal);
    SLocalRecord local;
    local.header.nCompressionMethod = central.header.nCompressionMethod;
    local.header.nLastModTime = central.header.nLastModTime;
    local.header.nLastModDate = central.header.nLastModDate;
    local.header.nCrc32 = central.header.nCrc32;
    local.header.nFileNameLength = central.header.nFileNameLength;
    local.header.nExtraFieldLength = LayoutLocalRecord(entry.sName.size()).nExtraFieldLength;
    local.zip64 = central.extra.zip64;
    local.zip64.nLocalRecordOffset = 0;  // as placed by this program
    EncodeLocalRecord(local, entry.sName, pBase + nLocal, pLimit);
    const uint64_t nData = LocalRecordDataOffset(nLocal, entry.sName.size());
    memcpy(pBase + nData, entry.sData.data(), entry.sData.size());
  }

  uint8_t* p = pBase + archive.nTailStartOffset;
  for (const STestEntry& entry : arrEntries)
    p = EncodeInstallDuringPlayBlock({entry.nBytesWritten, 0}, p, pLimit);
  for (const SFreeBlock& block : archive.arrFreeBlocks) p = EncodeFreeBlock(block, p, pLimit);
  for (size_t i = 0; i < arrEntries.size(); ++i)
    p = EncodeCentralDirectoryRecord(CentralRecordFor(arrEntries[i], archive.arrLocalRecordOffsets[i]),
                                     arrEntries[i].sName, p, pLimit);
  EncodeTailEndRecords(p, pLimit, arrEntries.size(), archive.nCentralDirectorySize,
                       archive.nCentralDirectoryOffset, archive.arrFreeBlocks.size());
  return archive;
}

}  // namespace test
}  // namespace p4k
}  // namespace zyr
