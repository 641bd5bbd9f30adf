// Creating, opening, loading and closing the archive; the entry index and the written-bytes
// counters; the local file list.
#include "CZyrPakFile/CZyrPakFile.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "coding.h"
#include "util/file_util.h"

namespace zyr {
namespace {

constexpr const char* kUnit = p4k::kSourceUnit;

// Node storage the trie is given before an archive's names are interned.
constexpr uint32_t kTrieReserveBytes = 20 * 1024 * 1024;
static_assert(kTrieReserveBytes == 20971520, "trie reservation");

// What the local file list records in its first field for an entry taken from the archive.
constexpr uint16_t kArchiveRecordReserved = 4;

[[noreturn]] void FailP4K(const char* pszMessage) {
  throw MakeErrorEvent(ERROR_P4K, "%s", pszMessage);
}

}  // namespace

CZyrPakFile::CZyrPakFile() = default;

CZyrPakFile::~CZyrPakFile() {
  RunCloseSequence();
  ReleaseCounterFlush();
}

void CZyrPakFile::RunCloseSequence() {
  // Every step is tried even when an earlier one failed: the length must be put right and the
  // lock released whatever else went wrong.
  auto attempt = [this](auto&& fnStep) {
    try {
      fnStep();
    } catch (const SErrorEvent& error) {
      if (m_fnCloseFailureSink) m_fnCloseFailureSink(error);
    } catch (const std::exception& e) {
      if (m_fnCloseFailureSink)
        m_fnCloseFailureSink(MakeInvariantEvent("~CZyrPakFile", kUnit, __LINE__, e.what()));
    }
  };
  attempt([this] {
    if (m_hFile.IsOpen()) CloseFileHandle();
  });
  // Closing the overlapped handle may have failed before the synchronous one was closed.
  attempt([this] {
    if (m_hFileSync.IsOpen() && !m_hFileSync.Close())
      ThrowCallFailure("CloseFileHandle::CloseHandle(file-sync)");
  });
  // Without a size read under the lock this object never owned the file (another update may hold
  // it), so its length is none of this object's business.
  if (m_bFileSizeKnown) {
    attempt([this] {
      if (GetFileSize(m_sPakFilePath) != m_nCurrentFileSize)
        ResizeFile(m_sPakFilePath, m_nCurrentFileSize);
    });
  }
  m_hLock.Close();
}

// ---- Opening and loading ------------------------------------------------------------------------

void CZyrPakFile::SetPakFilePath(const std::string& sFileName, const std::string& sDirectory) {
  m_sDirectory = sDirectory;
  m_sPakFilePath = m_sDirectory + sFileName;
  m_looseFileTree.SetDirectory(m_sDirectory);
}

void CZyrPakFile::RefuseUntrustedLink() const {
  platform::ELinkTrust eTrust;
  const std::string sDirectory = m_sDirectory.empty() ? "." : m_sDirectory;
  if (!platform::QueryLinkTrust(m_sPakFilePath.c_str(), sDirectory.c_str(), eTrust))
    ThrowCallFailure("QueryLinkTrust");
  if (eTrust != platform::ELinkTrust::kForeign && eTrust != platform::ELinkTrust::kDangling)
    return;
  SErrorEvent error = MakeErrorEvent(
      ERROR_IO,
      eTrust == platform::ELinkTrust::kForeign ? "Link owned by another user: %s"
                                               : "Link to nothing: %s",
      m_sPakFilePath.c_str());
  SetErrorDetail(error, m_sPakFilePath.c_str());
  throw error;
}

void CZyrPakFile::SetLooseFileListPath(const char* pszListName) {
  char szFullPath[2048];
  const bool bFullPath = platform::FullPath(m_sPakFilePath.c_str(), szFullPath, sizeof szFullPath);
  ZYR_CHECK_INVARIANT(bFullPath, kUnit, "nRes == 0");
  const std::string sFullPath = szFullPath;
  const size_t nLastSeparator = sFullPath.find_last_of("/\\");
  const std::string sFolder =
      sFullPath.substr(0, nLastSeparator == std::string::npos ? 0 : nLastSeparator + 1);
  m_sLooseFileListPath = sFolder + pszListName;
  m_sUpdateStatePath = sFolder + kUpdateStateName;
}

void CZyrPakFile::OpenPakFile(const std::string& sFileName, const std::string& sDirectory,
                              IStageListener& listener, const SPakOpenOptions& options) {
  if (!sDirectory.empty()) CreateParentDirectories(sDirectory);
  SetPakFilePath(sFileName, sDirectory);
  RefuseUntrustedLink();

  const bool bExisted = FileExists(m_sPakFilePath);
  if (!bExisted) {
    // A failure here shows as OpenFileHandle's, with the system's reason: the open after it
    // would only find no file.
    platform::CFile create;
    if (!create.Open(m_sPakFilePath.c_str(), platform::EFileAccess::kReadWrite,
                     platform::EFileDisposition::kOpenAlways))
      ThrowCallFailure("OpenFileHandle::CreateFile");
  }
  OpenFileHandle();
  UpdatePhysicalSectorSize(listener);

  // What a creation cut short leaves gets the empty tail like a new file, instead of failing
  // every later run.
  if (!bExisted || HoldsNoArchiveYet()) {
    m_CDRBuffer.resize(p4k::kEndRecordsSize, *this);
    m_nCDRStartOffset = 0;
    uint8_t* pTail = m_CDRBuffer.data();
    p4k::EncodeEmptyArchive(pTail, pTail + m_CDRBuffer.aligned_size(*this));
    ResizeMemoryMappedFile(p4k::kEmptyArchiveSize, listener);
    WriteCDRBuffer();
  }

  LoadPakFile(listener, options.eSectorSizeText);
  SetLooseFileListPath(options.pszLooseFileListName);
  LoadLooseFileList();
}

bool CZyrPakFile::HoldsNoArchiveYet() {
  if (m_nCurrentFileSize == 0) return true;
  if (m_nCurrentFileSize != p4k::kEmptyArchiveSize) return false;
  m_CDRBuffer.resize(p4k::kEmptyArchiveSize, *this);
  const uint8_t* pSector = m_CDRBuffer.data();
  ReadData(0, m_CDRBuffer.data(), p4k::kEmptyArchiveSize);
  return std::all_of(pSector, pSector + p4k::kEmptyArchiveSize, [](uint8_t b) { return b == 0; });
}

bool CZyrPakFile::OpenPakFileToVerify(const std::string& sFileName,
                                      const std::string& sDirectory, IStageListener& listener) {
  SetPakFilePath(sFileName, sDirectory);
  RefuseUntrustedLink();
  SetLooseFileListPath();
  const bool bExists = FileExists(m_sPakFilePath);
  if (bExists) {
    // A check leaves the archive's times alone.
    OpenFileHandle(false);
    UpdatePhysicalSectorSize(listener);
  }
  // Read under the lock, so that no update is rewriting it meanwhile.
  LoadLooseFileList();
  return bExists;
}

std::string CZyrPakFile::SetAside() {
  constexpr int kMaxAttempts = 1000;
  for (int i = 1; i <= kMaxAttempts; ++i) {
    std::string sNewPath = m_sPakFilePath + ".damaged";
    if (i > 1) sNewPath += "." + std::to_string(i);
    if (platform::RenameFileNoReplace(m_sPakFilePath.c_str(), sNewPath.c_str())) {
      m_sPakFilePath = sNewPath;
      return sNewPath;
    }
    if (platform::LastErrorCode() != platform::kErrorAlreadyExists) break;
  }
  ThrowCallFailure("SetAside::MoveFile");
}

void CZyrPakFile::WriteCDRBuffer() {
  WriteData(m_nCDRStartOffset, m_CDRBuffer.data(), m_CDRBuffer.aligned_size(*this));
}

p4k::STailSummary CZyrPakFile::ReadTailSummary(p4k::ESectorSizeText eSectorSizeText) {
  const p4k::SEndRecordWindow window =
      p4k::GetEndRecordWindow(m_nCurrentFileSize, m_sPakFilePath.c_str());
  CAlignedBuffer windowBuffer;
  windowBuffer.resize_for_overwrite(window.nSize, *this);
  ReadData(window.nOffset, windowBuffer.data(), window.nSize);
  const uint64_t nZip64EndRecordOffset = p4k::FindZip64EndRecord(windowBuffer.data(), window);

  // The end records start up to 76 bytes before the signature, which may be in the sector before
  // the window; they run to the end of the file at most.
  const uint8_t* pRecords;
  const uint8_t* pLimit;
  CAlignedBuffer recordsBuffer;
  if (nZip64EndRecordOffset >= window.nOffset) {
    pRecords = windowBuffer.data() + (nZip64EndRecordOffset - window.nOffset);
    pLimit = windowBuffer.data() + window.nSize;
  } else {
    const uint64_t nReadOffset = nZip64EndRecordOffset / kSectorSize * kSectorSize;
    const uint64_t nReadSize = m_nCurrentFileSize - nReadOffset;
    recordsBuffer.resize_for_overwrite(nReadSize, *this);
    ReadData(nReadOffset, recordsBuffer.data(), nReadSize);
    pRecords = recordsBuffer.data() + (nZip64EndRecordOffset - nReadOffset);
    pLimit = recordsBuffer.data() + nReadSize;
  }
  return p4k::DecodeTailEndRecords(pRecords, pLimit, nZip64EndRecordOffset,
                                   m_sPakFilePath.c_str(), eSectorSizeText);
}

void CZyrPakFile::LoadPakFile(IStageListener& listener, p4k::ESectorSizeText eSectorSizeText) {
  const p4k::STailSummary summary = ReadTailSummary(eSectorSizeText);

  m_nCDRStartOffset = summary.nTailStartOffset;
  // Both ends are multiples of S, so the image is exactly the tail, with no byte past the end.
  m_CDRBuffer.resize_for_overwrite(m_nCurrentFileSize - m_nCDRStartOffset, *this);
  ReadData(m_nCDRStartOffset, m_CDRBuffer.data(), m_CDRBuffer.aligned_size(*this));

  const uint8_t* pTail = m_CDRBuffer.data();
  const uint8_t* pFreeBlocks = pTail + p4k::kInstallDuringPlayBlockSize * summary.nEntryCount;
  const uint8_t* pFreeBlocksEnd = pTail + (summary.nCentralDirectoryOffset - m_nCDRStartOffset);
  m_arrFreeBlocks.reserve(summary.nFreeBlockCount);
  for (uint64_t i = 0; i < summary.nFreeBlockCount; ++i) {
    m_arrFreeBlocks.push_back(p4k::DecodeFreeBlock(pFreeBlocks + p4k::kFreeBlockRecordSize * i,
                                                   pFreeBlocksEnd, m_nCDRStartOffset));
  }

  if (summary.nEntryCount != 0) LoadEntries(summary, listener);
  RebuildFileIndex();
  CheckLayout();
  m_nFirstPlacedEntry = m_arrFileEntries.size();
  m_bCountersDifferFromDisk = false;
}

void CZyrPakFile::CheckLayout() const {
  // A name listed twice leaves the index pointing at its last entry only: the first would be
  // neither updated nor removed, and its space never given back.
  for (size_t i = 0; i < m_arrFileEntries.size(); ++i) {
    if (m_arrEntryIndexByHandle[m_arrFileEntries[i].GetFileName().nHandle] != i)
      FailP4K("Duplicate entry name in P4K");
  }

  // The structure update places new data into free blocks and entries by these numbers, so no
  // two footprints may share a byte. One sort of all extents by offset; every extent must then
  // start at or after the end of the one before it. Offsets are multiples of S, which leaves
  // their lowest bit to mark free blocks (they sort after an entry at the same offset).
  struct SExtent {
    uint64_t nStartAndKind;
    uint64_t nEnd;
  };
  constexpr uint64_t kFreeBlockBit = 1;
  static_assert(kSectorSize > kFreeBlockBit, "offsets are multiples of S");
  std::vector<SExtent> arrExtents;
  arrExtents.reserve(m_arrFileEntries.size() + m_arrFreeBlocks.size());
  for (const CZyrPakFileEntry& entry : m_arrFileEntries) {
    // Loading made sure that the footprint lies below the tail start.
    const uint64_t nStart = entry.GetLocalFileRecord().m_nLocalFileRecordOffset;
    arrExtents.push_back({nStart, nStart + entry.GetAlignedSize(*this)});
  }
  for (const SFreeBlock& block : m_arrFreeBlocks) {
    // Empty blocks hold nothing (decoding made sure that blocks lie below the tail start).
    if (block.nSize != 0)
      arrExtents.push_back({block.nOffset | kFreeBlockBit, block.nOffset + block.nSize});
  }
  auto startBelow = [](const SExtent& a, const SExtent& b) {
    return a.nStartAndKind < b.nStartAndKind;
  };
  if (!std::is_sorted(arrExtents.begin(), arrExtents.end(), startBelow))
    std::sort(arrExtents.begin(), arrExtents.end(), startBelow);

  uint64_t nPreviousEnd = 0;
  bool bPreviousIsFree = false;
  for (const SExtent& extent : arrExtents) {
    const bool bFree = (extent.nStartAndKind & kFreeBlockBit) != 0;
    if ((extent.nStartAndKind & ~kFreeBlockBit) < nPreviousEnd) {
      if (!bFree && !bPreviousIsFree) FailP4K("Overlapping entries in P4K");
      if (bFree && bPreviousIsFree) FailP4K("Overlapping free blocks in P4K");
      FailP4K("Free block overlaps an entry in P4K");
    }
    nPreviousEnd = extent.nEnd;
    bPreviousIsFree = bFree;
  }
}

void CZyrPakFile::LoadEntries(const p4k::STailSummary& summary, IStageListener& listener) {
  const uint64_t nEntryCount = summary.nEntryCount;  // below 2^32: the format keeps 32 bits
  CFileNameTrie& trie = GetFileNameTrie();
  trie.Reserve(kTrieReserveBytes, static_cast<uint32_t>(std::min<uint64_t>(
                                      uint64_t(trie.GetEntryCount()) + nEntryCount, UINT32_MAX)));
  m_arrFileEntries.reserve(nEntryCount);
  // Hundreds of megabytes filled at once: large pages save most of the page faults.
  platform::AdviseLargeBlock(m_arrFileEntries.data(),
                             m_arrFileEntries.capacity() * sizeof(CZyrPakFileEntry));

  const uint8_t* pTail = m_CDRBuffer.data();
  const uint8_t* pBlocksEnd = pTail + p4k::kInstallDuringPlayBlockSize * nEntryCount;
  // The central directory must end where the end records begin.
  const uint8_t* pRecordsEnd = pTail + (summary.nZip64EndRecordOffset - m_nCDRStartOffset);
  const uint8_t* pRecord = pTail + (summary.nCentralDirectoryOffset - m_nCDRStartOffset);

  SStageEvent progress;
  progress.nEventId = STAGE_EVENT_ARCHIVE_LOADING;
  progress.nWords[0] = nEntryCount;

  for (uint64_t i = 0; i < nEntryCount; ++i) {
    const p4k::SDecodedCentralDirectoryRecord decoded =
        p4k::DecodeCentralDirectoryRecord(pRecord, pRecordsEnd);
    pRecord += decoded.nSize;
    // The name's text is used as a C string wherever paths meet (lists, the trie's keys), so a
    // NUL inside it would make two different lengths of one name.
    if (memchr(decoded.sName.data(), '\0', decoded.sName.size()) != nullptr)
      FailP4K("Entry name holds a NUL byte in P4K");
    m_arrFileEntries.emplace_back(
        *this, trie.MakeFileName(decoded.sName.data(), decoded.sName.size()), decoded.record);
    CZyrPakFileEntry& entry = m_arrFileEntries.back();

    // Data is later written at the entry's place without further checks, so an entry reaching
    // into the tail would have its download overwrite the central directory.
    const uint64_t nLocalOffset = entry.GetLocalFileRecord().m_nLocalFileRecordOffset;
    const uint64_t nCompressed = entry.GetCompressedFileSize();
    if (nLocalOffset > m_nCDRStartOffset || nCompressed > m_nCDRStartOffset - nLocalOffset ||
        entry.GetAlignedSize(*this) > m_nCDRStartOffset - nLocalOffset)
      FailP4K("Entry beyond the tail start in P4K");

    const SInstallDuringPlayBlock block = p4k::DecodeInstallDuringPlayBlock(
        pTail + p4k::kInstallDuringPlayBlockSize * i, pBlocksEnd);
    SCentralFileRecord& loaded = entry.GetCentralDirectoryRecord();
    loaded.bytes_already_written_to_disk = block.bytes_already_written_to_disk;
    loaded.reserved = block.reserved;
    if (loaded.bytes_already_written_to_disk > nCompressed) {
      ThrowInvariant("LoadPakFile", kUnit, __LINE__,
                     "m_arrFileEntries.back().GetCentralDirectoryRecord()."
                     "bytes_already_written_to_disk > "
                     "m_arrFileEntries.back().GetCompressedFileSize()");
    }

    progress.nWords[1] = i;
    listener.NotifyThrottled(progress);
  }
}

// ---- Entries ------------------------------------------------------------------------------------

CZyrPakFileEntry& CZyrPakFile::GetFileEntry(size_t nIndex) {
  ZYR_ASSERT(nIndex < m_arrFileEntries.size());
  return m_arrFileEntries[nIndex];
}

const CZyrPakFileEntry& CZyrPakFile::GetFileEntry(size_t nIndex) const {
  ZYR_ASSERT(nIndex < m_arrFileEntries.size());
  return m_arrFileEntries[nIndex];
}

CZyrPakFileEntry* CZyrPakFile::GetFileEntry(const SFileName& name) {
  const uint32_t nIndex = GetFileIndex(name);
  return nIndex == kNoEntryIndex ? nullptr : &m_arrFileEntries[nIndex];
}

uint32_t CZyrPakFile::GetFileIndex(const SFileName& name) const {
  return name.nHandle < m_arrEntryIndexByHandle.size() ? m_arrEntryIndexByHandle[name.nHandle]
                                                       : kNoEntryIndex;
}

void CZyrPakFile::RebuildFileIndex() {
  m_arrEntryIndexByHandle.assign(GetFileNameTrie().GetEntryCount(), kNoEntryIndex);
  // Entries are below 2^32 (the format counts them in 32 bits).
  for (size_t i = 0; i < m_arrFileEntries.size(); ++i) {
    const uint32_t nHandle = m_arrFileEntries[i].GetFileName().nHandle;
    ZYR_ASSERT(nHandle < m_arrEntryIndexByHandle.size());
    m_arrEntryIndexByHandle[nHandle] = static_cast<uint32_t>(i);
  }
}

void CZyrPakFile::FillFileHashList(CFileHashList& list) const {
  list.Reserve(list.Size() + m_arrFileEntries.size());
  for (const CZyrPakFileEntry& entry : m_arrFileEntries) {
    const SCentralFileRecord& central = entry.GetCentralDirectoryRecord();
    SFileHashEntry record{};
    record.reserved = kArchiveRecordReserved;
    record.loose_file = 0;
    record.crc32 = central.header.nCrc32;
    record.compression_method = central.header.nCompressionMethod;
    record.last_mod_file_time = central.header.nLastModTime;
    record.last_mod_file_date = central.header.nLastModDate;
    record.compressed_size = central.extra.zip64.nCompressedSize;
    record.uncompressed_size = central.extra.zip64.nUncompressedSize;
    memcpy(record.sha256, central.extra.arrSha256, sizeof record.sha256);
    memcpy(record.signature, central.extra.arrSignature, sizeof record.signature);
    record.encryption = central.extra.nEncryption;
    list.Append(entry.GetFileName(), record);
  }
  list.Sort();
}

// ---- Written-bytes counters ---------------------------------------------------------------------

void CZyrPakFile::AddFlushToDiskBytes(uint32_t nFileIndex, uint64_t nBytes) {
  CZyrPakFileEntry& rFileEntry = GetFileEntry(nFileIndex);
  uint8_t* pBlock = m_CDRBuffer.data() + p4k::InstallDuringPlayBlockOffset(nFileIndex);
  ZYR_ASSERT(p4k::InstallDuringPlayBlockOffset(nFileIndex) + p4k::kInstallDuringPlayBlockSize <=
             m_CDRBuffer.size());
  const uint64_t nWritten = LoadLE64(pBlock);
  const uint64_t nCompressed = rFileEntry.GetCompressedFileSize();
  // Tested before the sum is stored: a count above the data would reach the disk with the next
  // flush and make every later load of the archive fail.
  ZYR_CHECK_INVARIANT(nWritten <= nCompressed && nBytes <= nCompressed - nWritten, kUnit,
                      "pInstallDuringPlayBlocks[nFileIndex].bytes_already_written_to_disk > "
                      "rFileEntry.GetCompressedFileSize()");
  StoreLE64(pBlock, nWritten + nBytes);
  rFileEntry.GetCentralDirectoryRecord().bytes_already_written_to_disk += nBytes;
  m_bCountersDifferFromDisk |= nBytes != 0;
}

void CZyrPakFile::ResetFlushToDiskBytes(uint32_t nFileIndex) {
  CZyrPakFileEntry& rFileEntry = GetFileEntry(nFileIndex);
  ZYR_ASSERT(p4k::InstallDuringPlayBlockOffset(nFileIndex) + p4k::kInstallDuringPlayBlockSize <=
             m_CDRBuffer.size());
  uint8_t* pBlock = m_CDRBuffer.data() + p4k::InstallDuringPlayBlockOffset(nFileIndex);
  m_bCountersDifferFromDisk |= LoadLE64(pBlock) != 0;
  StoreLE64(pBlock, 0);
  rFileEntry.GetCentralDirectoryRecord().bytes_already_written_to_disk = 0;
}

uint64_t CZyrPakFile::GetFlushToDiskBytes(uint32_t nFileIndex) const {
  ZYR_ASSERT(nFileIndex < m_arrFileEntries.size() &&
             p4k::InstallDuringPlayBlockOffset(nFileIndex) + p4k::kInstallDuringPlayBlockSize <=
                 m_CDRBuffer.size());
  return LoadLE64(m_CDRBuffer.data() + p4k::InstallDuringPlayBlockOffset(nFileIndex));
}

// ---- Stage entry operations ---------------------------------------------------------------------

CZyrPakFilePtr CreatePakFile(const std::string& sFileName, const std::string& sDirectory,
                             IStageListener& listener, const SPakOpenOptions& options) {
  CZyrPakFilePtr pPakFile = std::make_shared<CZyrPakFile>();
  IStageListener* pListener = &listener;
  StartTask(listener, [pPakFile, sFileName, sDirectory, pListener, options] {
    pPakFile->OpenPakFile(sFileName, sDirectory, *pListener, options);
  });
  return pPakFile;
}

std::shared_ptr<CFileHashList> FillFileHashList(const CZyrPakFilePtr& pPakFile,
                                                IStageListener& listener) {
  auto pList = std::make_shared<CFileHashList>();
  StartTask(listener, [pPakFile, pList] { pPakFile->FillFileHashList(*pList); });
  return pList;
}

}  // namespace zyr
