// Extra stores: other local archives of this format (other installations) that hold entry data an
// update needs. Their stored bytes are copied into the archive instead of being downloaded, and
// only once they are shown to decode to the build's content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "stage_listener.h"

namespace zyr {

// The archive at sPath + "/" + sFileName.
struct SExtraStore {
  std::string sPath;
  std::string sFileName;
};

// What a copy did.
struct SExtraStoreReport {
  uint64_t nEntriesCopied = 0, nBytesCopied = 0;  // stored bytes written into the target
  uint64_t nEntriesRejected = 0;                  // matched by path but refused (record or data check)
  uint64_t nStoresSkipped = 0;                    // missing, unreadable, not an archive, locked
};

// For each store in order, copies into pak the stored data of the entries of
// changes.arrPakFilesToAdd, then arrPakFilesToUpdate, that the store's archive also holds, on the
// calling thread. Requires the structure update of the same change set to have run: every file
// of the two lists has its entry, carrying the file's record, with its counter 0 or partial.
//
// An entry is taken only when the store's central record of the same path has the file's
// SHA-256, compression method and compressed size, its own counter says its data is complete and
// lies inside the store's archive, and that data decodes to the file's size, CRC-32 and SHA-256
// (stored data is its content; data of a method that cannot be decoded is never taken).
// It is then written like downloaded data (CAsyncChunkWriter) and credited to the entry's
// counter behind the same durability barrier, so the download that follows leaves it out. An
// entry the archive holds in part (an interrupted run) is copied again from its start, its
// counter set to 0 on disk first: the store's stream need not be the one the part came from.
// Entries complete before (from an earlier store) are left alone.
//
// The store's archive is read through a read-only view under a shared lock (platform::
// CMappedFile) and never changed; a store that is missing, unreadable, locked by an update of
// its own installation, or not an archive (its end records or central directory do not decode)
// is skipped and counted. Failures of the target archive are thrown (SErrorEvent). report is
// set from zero and counts as it goes, so it also holds what was done before a failure.
void CopyFilesFromExtraStoresIntoPak(CZyrPakFile& pak, const SFileChangeSet& changes,
                                     const std::vector<SExtraStore>& arrStores,
                                     SExtraStoreReport& report, IStageListener& listener);

// The same as a stage task: starts it with StartTask exactly once and returns without waiting.
// *pReport (may be null) is filled before the task ends and must outlive it.
void CopyFilesFromExtraStores(const std::shared_ptr<CZyrPakFile>& pPak,
                              const std::shared_ptr<SFileChangeSet>& pChanges,
                              const std::vector<SExtraStore>& arrStores,
                              SExtraStoreReport* pReport, IStageListener& listener);

}  // namespace zyr
