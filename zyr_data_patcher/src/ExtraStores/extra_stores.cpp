#include "ExtraStores/extra_stores.h"

#include <algorithm>
#include <cstring>

#include "AsyncChunkWriter/CAsyncChunkWriter.h"
#include "CZyrPakFile/CContentCheck.h"
#include "CZyrPakFile/p4k_format.h"
#include "Network/network.h"
#include "platform/platform.h"
#include "transfer_settings.h"

namespace zyr {
namespace {

constexpr const char* kUnit = "ExtraStores";

// Stored bytes checked before they are written as one batch. Each byte is read twice, to check it
// and to copy it; a batch small enough to stay in memory meanwhile is read from the disk once.
constexpr uint64_t kBatchBytes = 64u << 20;

// An entry of a store's archive whose path this process knows.
struct SStoreEntry {
  uint32_t nHandle;
  uint32_t nIndex;         // in the store's central directory
  const uint8_t* pRecord;  // its central directory record, inside the view
};

// An entry of the target to be copied, and where its stored bytes are in the store's view.
struct SCopy {
  uint32_t nFileIndex;
  const uint8_t* pStored;
};

// A store's archive as this copy reads it: the whole file through a read-only view, its tail
// decoded in place. Entries are found by the trie handle of their path; names the process has
// never seen cannot be wanted, and are not interned for nothing.
class CStoreArchive {
 public:
  // False when the store cannot be used: missing, unreadable, locked by an update, not an archive.
  bool Open(const std::string& sPath) {
    if (m_view.Open(sPath.c_str()) != platform::kErrorSuccess) return false;
    try {
      Load(sPath);
    } catch (const SErrorEvent&) {
      m_view.Close();
      return false;
    }
    return true;
  }

  // The stored bytes of the store's entry for file, or nullptr when it has none, or one that
  // must not be copied (counted in nRejected).
  const uint8_t* FindStoredData(const SFileHashListItem& file, uint64_t& nRejected) const {
    auto it = std::lower_bound(
        m_arrEntries.begin(), m_arrEntries.end(), file.key.nHandle,
        [](const SStoreEntry& entry, uint32_t nHandle) { return entry.nHandle < nHandle; });
    if (it == m_arrEntries.end() || it->nHandle != file.key.nHandle) return nullptr;
    const uint8_t* pStored = StoredDataIfUsable(*it, file.record);
    if (pStored == nullptr) ++nRejected;
    return pStored;
  }

  // The stored bytes of entries are about to be read.
  void WillRead(const uint8_t* pStored, uint64_t nLength) const {
    m_view.WillRead(static_cast<uint64_t>(pStored - m_view.Data()), nLength);
  }

 private:
  void Load(const std::string& sPath) {
    const uint8_t* pFile = m_view.Data();
    const uint64_t nFileSize = m_view.Size();
    const p4k::SEndRecordWindow window = p4k::GetEndRecordWindow(nFileSize, sPath.c_str());
    const uint64_t nZip64EndRecordOffset =
        p4k::FindZip64EndRecord(pFile + window.nOffset, window);
    m_summary = p4k::DecodeTailEndRecords(pFile + nZip64EndRecordOffset, pFile + nFileSize,
                                          nZip64EndRecordOffset, sPath.c_str());

    const uint8_t* pRecord = pFile + m_summary.nCentralDirectoryOffset;
    const uint8_t* pRecordsEnd = pFile + m_summary.nZip64EndRecordOffset;
    GetFileNameTrie().Read([&](const ZYRInplaceTrie& trie) {
      for (uint64_t i = 0; i < m_summary.nEntryCount; ++i) {
        const p4k::SDecodedCentralDirectoryRecord decoded =
            p4k::DecodeCentralDirectoryRecord(pRecord, pRecordsEnd);
        const uint32_t nHandle = trie.FindHandle(decoded.sName.data(), decoded.sName.size());
        if (nHandle != INVALID_TRIE_HANDLE)
          m_arrEntries.push_back({nHandle, static_cast<uint32_t>(i), pRecord});
        pRecord += decoded.nSize;
      }
    });
    // A path listed twice is taken by its first record, as the loader would refuse the archive
    // rather than pick one; either record's data is checked before it is used.
    std::stable_sort(m_arrEntries.begin(), m_arrEntries.end(),
                     [](const SStoreEntry& a, const SStoreEntry& b) { return a.nHandle < b.nHandle; });
  }

  const uint8_t* StoredDataIfUsable(const SStoreEntry& entry, const SFileHashEntry& wanted) const {
    const uint8_t* pFile = m_view.Data();
    const p4k::SCentralDirectoryRecord record =
        p4k::DecodeCentralDirectoryRecord(entry.pRecord, pFile + m_summary.nZip64EndRecordOffset)
            .record;
    const uint64_t nCompressed = record.extra.zip64.nCompressedSize;
    if (memcmp(record.extra.arrSha256, wanted.sha256, sizeof wanted.sha256) != 0 ||
        record.header.nCompressionMethod != wanted.compression_method ||
        nCompressed != wanted.compressed_size)
      return nullptr;

    // Its own counter: an installation may hold data it has not finished writing.
    const uint64_t nTailStart = m_summary.nTailStartOffset;
    const SInstallDuringPlayBlock block = p4k::DecodeInstallDuringPlayBlock(
        pFile + nTailStart + p4k::InstallDuringPlayBlockOffset(entry.nIndex),
        pFile + m_summary.nCentralDirectoryOffset);
    if (block.bytes_already_written_to_disk != nCompressed) return nullptr;

    // Every byte read must lie in the view, below the tail.
    const uint64_t nLocalOffset = record.extra.zip64.nLocalRecordOffset;
    if (nLocalOffset % kSectorSize != 0 || nLocalOffset > nTailStart) return nullptr;
    const uint64_t nRecordSize = p4k::EntryUsedSize(record.header.nFileNameLength, 0);
    if (nRecordSize > nTailStart - nLocalOffset ||
        nCompressed > nTailStart - nLocalOffset - nRecordSize)
      return nullptr;
    return pFile + nLocalOffset + nRecordSize;
  }

  platform::CMappedFile m_view;
  p4k::STailSummary m_summary{};
  std::vector<SStoreEntry> m_arrEntries;  // sorted by handle
};

// The stored data decodes to what the entry's record (the build's) says. Data whose content
// cannot be checked is never taken from another installation: the store may hold anything.
bool ContentMatches(CContentCheck& check, const CZyrPakFileEntry& entry, const uint8_t* pStored) {
  return check.Begin(entry) && check.ChecksContent() &&
         check.FeedAll(pStored, entry.GetCompressedFileSize()) && check.Finish();
}

// Writes one batch of checked entries (sorted by their place in the target) from the view into
// the target, the way the download writes what it receives, and waits until their counters are
// on disk.
void WriteBatch(CZyrPakFile& pak, const std::vector<SCopy>& arrBatch, SExtraStoreReport& report,
                IStageListener& listener) {
  // Whatever of these entries is on disk may come from another stream of the same content, which
  // must not be continued with this one. Their counters go to 0 on disk before any of their bytes
  // are overwritten, so that no run ever resumes after bytes that are no longer there.
  bool bResetAny = false;
  for (const SCopy& copy : arrBatch) {
    if (pak.GetFlushToDiskBytes(copy.nFileIndex) == 0) continue;
    pak.ResetFlushToDiskBytes(copy.nFileIndex);
    bResetAny = true;
  }
  if (bResetAny) pak.FlushCDR_BytesAlreadyFlushedToDisk(true);

  std::vector<SPakDownloadItem> arrItems(arrBatch.size());
  for (size_t i = 0; i < arrBatch.size(); ++i) arrItems[i].nFileIndex = arrBatch[i].nFileIndex;
  const STransferSettings settings = DefaultTransferSettings();
  const uint64_t nWriteLimit = static_cast<uint64_t>(settings.nMaximumTransfersInFlight);
  STransferStats stats;
  stats.pListener = &listener;
  // Entries arrive one after the other, so beside the writes in flight only one chunk fills.
  CAsyncChunkWriter writer(pak, arrItems, static_cast<uint64_t>(settings.nChunkSize),
                           nWriteLimit + 2, nWriteLimit);
  for (const SCopy& copy : arrBatch) {
    writer.InitializeEntry(copy.nFileIndex, stats);
    writer.CopyToChunk(copy.nFileIndex, copy.pStored,
                       pak.GetFileEntry(copy.nFileIndex).GetCompressedFileSize(), 0, stats);
  }
  writer.WaitForAllWrites();

  for (const SCopy& copy : arrBatch) {
    const uint64_t nCompressed = pak.GetFileEntry(copy.nFileIndex).GetCompressedFileSize();
    ZYR_CHECK_INVARIANT(pak.GetFlushToDiskBytes(copy.nFileIndex) == nCompressed, kUnit,
                        "a copied entry is not credited with all of its bytes");
    ++report.nEntriesCopied;
    report.nBytesCopied += nCompressed;
  }
}

void CopyFromStore(CZyrPakFile& pak, const CStoreArchive& store, const SFileChangeSet& changes,
                   SExtraStoreReport& report, IStageListener& listener) {
  std::vector<SCopy> arrCopies;
  for (const CFileHashList* pFiles : {&changes.arrPakFilesToAdd, &changes.arrPakFilesToUpdate}) {
    for (const SFileHashListItem& file : *pFiles) {
      // Empty files have no data; the structure update wrote their records.
      if (file.record.compressed_size == 0) continue;
      const uint32_t nIndex = pak.GetFileIndex(file.key);
      ZYR_CHECK_INVARIANT(nIndex != CZyrPakFile::kNoEntryIndex, kUnit,
                          "a file to copy has no archive entry");
      const CZyrPakFileEntry& entry = pak.GetFileEntry(nIndex);
      ZYR_CHECK_INVARIANT(entry.GetCompressedFileSize() == file.record.compressed_size &&
                              memcmp(entry.GetCentralDirectoryRecord().extra.arrSha256,
                                     file.record.sha256, sizeof file.record.sha256) == 0,
                          kUnit, "a file to copy has an archive entry of other content");
      if (pak.GetFlushToDiskBytes(nIndex) == entry.GetCompressedFileSize()) continue;
      const uint8_t* pStored = store.FindStoredData(file, report.nEntriesRejected);
      if (pStored != nullptr) arrCopies.push_back({nIndex, pStored});
    }
  }
  // In the target's order, as the chunk writer batches neighbours.
  std::sort(arrCopies.begin(), arrCopies.end(), [&pak](const SCopy& a, const SCopy& b) {
    return pak.GetFileEntry(a.nFileIndex).GetLocalFileRecord().m_nLocalFileRecordOffset <
           pak.GetFileEntry(b.nFileIndex).GetLocalFileRecord().m_nLocalFileRecordOffset;
  });

  CContentCheck check;
  std::vector<SCopy> arrBatch;
  uint64_t nBatchBytes = 0;
  for (size_t i = 0; i < arrCopies.size(); ++i) {
    const SCopy& copy = arrCopies[i];
    const CZyrPakFileEntry& entry = pak.GetFileEntry(copy.nFileIndex);
    store.WillRead(copy.pStored, entry.GetCompressedFileSize());
    if (ContentMatches(check, entry, copy.pStored)) {
      arrBatch.push_back(copy);
      nBatchBytes += entry.GetCompressedFileSize();
    } else {
      ++report.nEntriesRejected;
    }
    if (!arrBatch.empty() && (nBatchBytes >= kBatchBytes || i + 1 == arrCopies.size())) {
      WriteBatch(pak, arrBatch, report, listener);
      arrBatch.clear();
      nBatchBytes = 0;
    }
  }
}

}  // namespace

void CopyFilesFromExtraStoresIntoPak(CZyrPakFile& pak, const SFileChangeSet& changes,
                                     const std::vector<SExtraStore>& arrStores,
                                     SExtraStoreReport& report, IStageListener& listener) {
  report = SExtraStoreReport();
  for (const SExtraStore& store : arrStores) {
    CStoreArchive archive;
    if (!archive.Open(store.sPath + "/" + store.sFileName)) {
      ++report.nStoresSkipped;
      continue;
    }
    CopyFromStore(pak, archive, changes, report, listener);
  }
}

void CopyFilesFromExtraStores(const std::shared_ptr<CZyrPakFile>& pPak,
                              const std::shared_ptr<SFileChangeSet>& pChanges,
                              const std::vector<SExtraStore>& arrStores,
                              SExtraStoreReport* pReport, IStageListener& listener) {
  IStageListener* pListener = &listener;
  StartTask(listener, [pPak, pChanges, arrStores, pReport, pListener] {
    SExtraStoreReport unread;
    CopyFilesFromExtraStoresIntoPak(*pPak, *pChanges, arrStores,
                                    pReport != nullptr ? *pReport : unread, *pListener);
  });
}

}  // namespace zyr
