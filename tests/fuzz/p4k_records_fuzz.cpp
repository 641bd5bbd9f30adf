// Arbitrary bytes as the archive's on-disk records. The first byte picks the record; the rest are
// its bytes. A refused record must be refused with an archive error; an accepted one must write
// back as the very bytes it was read from. The tail mode takes the bytes as the start of a file
// (zeros after them up to whole sectors, as after an archive's end records) and reads it as loading does: end-record search, end
// records, then the free blocks, counters and central directory that lie inside the file.
#include <cstdint>
#include <cstring>
#include <vector>

#include "CZyrPakFile/p4k_format.h"
#include "errors.h"
#include "zyr_assert.h"

namespace {

using namespace zyr;
using namespace zyr::p4k;

// What a record reads, written back, must be the bytes it was read from.
template <typename TRecord, typename TEncode>
void ExpectWritesBack(const TRecord& record, TEncode encode, const uint8_t* p, size_t nSize) {
  std::vector<uint8_t> arrBytes(nSize);
  uint8_t* pEnd = encode(record, arrBytes.data(), arrBytes.data() + nSize);
  ZYR_ASSERT(pEnd == arrBytes.data() + nSize);
  ZYR_ASSERT(std::memcmp(arrBytes.data(), p, nSize) == 0);
}

void ReadLocalRecord(const uint8_t* p, const uint8_t* pLimit) {
  const SDecodedLocalRecord decoded = DecodeLocalRecord(p, pLimit);
  const size_t nName = decoded.sName.size();
  ZYR_ASSERT(nName == decoded.record.header.nFileNameLength);
  ZYR_ASSERT(decoded.sName.data() == reinterpret_cast<const char*>(p) + kLocalHeaderSize);
  // The padding's own bytes are not part of the record.
  const size_t nSize = kLocalRecordFixedSize + nName + kPaddingBlockHeaderSize;
  ZYR_ASSERT(nSize <= size_t(pLimit - p));
  const SLocalRecordLayout layout = LayoutLocalRecord(nName);
  ZYR_ASSERT(layout.nExtraFieldLength == decoded.record.header.nExtraFieldLength);
  ExpectWritesBack(decoded.record,
                   [&](const SLocalRecord& r, uint8_t* q, const uint8_t* qLimit) {
                     return EncodeLocalRecord(r, decoded.sName, q, qLimit);
                   },
                   p, nSize);
}

size_t ReadCentralDirectoryRecord(const uint8_t* p, const uint8_t* pLimit) {
  const SDecodedCentralDirectoryRecord decoded = DecodeCentralDirectoryRecord(p, pLimit);
  ZYR_ASSERT(decoded.nSize == CentralDirectoryRecordSize(decoded.sName.size()));
  ZYR_ASSERT(decoded.nSize <= size_t(pLimit - p));
  ExpectWritesBack(decoded.record,
                   [&](const SCentralDirectoryRecord& r, uint8_t* q, const uint8_t* qLimit) {
                     return EncodeCentralDirectoryRecord(r, decoded.sName, q, qLimit);
                   },
                   p, decoded.nSize);
  return decoded.nSize;
}

void ReadFreeBlock(const uint8_t* p, const uint8_t* pLimit, uint64_t nTailStartOffset) {
  const SFreeBlock block = DecodeFreeBlock(p, pLimit, nTailStartOffset);
  ZYR_ASSERT(block.nOffset % kSectorSize == 0 && block.nSize % kSectorSize == 0);
  ZYR_ASSERT(block.nOffset <= nTailStartOffset && block.nSize <= nTailStartOffset - block.nOffset);
  ExpectWritesBack(block, EncodeFreeBlock, p, kFreeBlockRecordSize);
}

// The bytes as the start of a file of whole sectors.
void ReadTail(const uint8_t* pData, size_t nSize) {
  std::vector<uint8_t> arrFile(AlignUp(nSize, kSectorSize) + (nSize == 0 ? kSectorSize : 0));
  const size_t nFileSize = arrFile.size();
  if (nSize != 0) std::memcpy(arrFile.data(), pData, nSize);
  const uint8_t* pFile = arrFile.data();
  const uint8_t* pEnd = pFile + nFileSize;

  const SEndRecordWindow window = GetEndRecordWindow(nFileSize, "fuzz");
  ZYR_ASSERT(window.nOffset + window.nSize == nFileSize);
  const uint64_t nEndRecords = FindZip64EndRecord(pFile + window.nOffset, window);
  ZYR_ASSERT(nEndRecords + kEndRecordsSize <= nFileSize);
  const STailSummary tail = DecodeTailEndRecords(pFile + nEndRecords, pEnd, nEndRecords, "fuzz");
  ZYR_ASSERT(tail.nTailStartOffset % kSectorSize == 0);
  ZYR_ASSERT(tail.nTailStartOffset <= tail.nCentralDirectoryOffset);
  ZYR_ASSERT(tail.nCentralDirectoryOffset <= tail.nZip64EndRecordOffset);
  ZYR_ASSERT(TailRecordsSize(tail.nEntryCount, tail.nFreeBlockCount, 0) - kEndRecordsSize ==
             tail.nCentralDirectoryOffset - tail.nTailStartOffset);

  // The records between the tail start and the end records, as loading reads them.
  const uint64_t nStart = tail.nTailStartOffset;
  const uint8_t* p = pFile + nStart;
  for (uint64_t i = 0; i < tail.nEntryCount; ++i, p += kInstallDuringPlayBlockSize) {
    const SInstallDuringPlayBlock block = DecodeInstallDuringPlayBlock(p, pEnd);
    ExpectWritesBack(block, EncodeInstallDuringPlayBlock, p, kInstallDuringPlayBlockSize);
  }
  for (uint64_t i = 0; i < tail.nFreeBlockCount; ++i, p += kFreeBlockRecordSize)
    ReadFreeBlock(p, pEnd, nStart);
  ZYR_ASSERT(p == pFile + tail.nCentralDirectoryOffset);
  const uint8_t* const pDirectoryEnd = pFile + tail.nZip64EndRecordOffset;
  for (uint64_t i = 0; i < tail.nEntryCount; ++i) p += ReadCentralDirectoryRecord(p, pDirectoryEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  const uint8_t* p = pData + 1;
  const uint8_t* pLimit = pData + nSize;
  const size_t nRecord = nSize - 1;
  try {
    switch (pData[0] % 8) {
      case 0:
        ReadLocalRecord(p, pLimit);
        break;
      case 1:
        ReadCentralDirectoryRecord(p, pLimit);
        break;
      case 2:
        ExpectWritesBack(DecodeInstallDuringPlayBlock(p, pLimit), EncodeInstallDuringPlayBlock, p,
                         kInstallDuringPlayBlockSize);
        break;
      case 3: {
        // The tail start comes first, the record after it.
        if (nRecord < 8) return 0;
        uint64_t nTailStart = 0;
        for (int i = 7; i >= 0; --i) nTailStart = nTailStart << 8 | p[i];
        ReadFreeBlock(p + 8, pLimit, nTailStart);
        break;
      }
      case 4:
        ExpectWritesBack(DecodeZip64EndRecord(p, pLimit), EncodeZip64EndRecord, p,
                         kZip64EndRecordSize);
        break;
      case 5:
        ExpectWritesBack(DecodeZip64EndLocator(p, pLimit), EncodeZip64EndLocator, p,
                         kZip64EndLocatorSize);
        break;
      case 6:
        ExpectWritesBack(DecodeEndRecord(p, pLimit), EncodeEndRecord, p,
                         kEndRecordSize + kCommentSize);
        break;
      default:
        ReadTail(p, nRecord);
        break;
    }
  } catch (const SErrorEvent& error) {
    // A recorded sector size other than ours is the one failure that is not the archive's own.
    ZYR_ASSERT(error.nType == ERROR_P4K || error.nType == ERROR_IO);
    ZYR_ASSERT(std::memchr(error.szMessage, 0, sizeof error.szMessage) != nullptr);
    ZYR_ASSERT(std::memchr(error.szDetail, 0, sizeof error.szDetail) != nullptr);
  }
  return 0;
}
