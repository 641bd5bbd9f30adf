// Entry data taken from other local archives (extra stores) instead of the object store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "stage_listener.h"

namespace zyr {

using PakFilePtr = std::shared_ptr<CZyrPakFile>;
using ChangeSetPtr = std::shared_ptr<SFileChangeSet>;

// The archive at sPath + "/" + sFileName.
struct SExtraStore {
  std::string sPath;
  std::string sFileName;
};

// What the copy did.
struct SExtraStoreReport {
  uint64_t nEntriesCopied = 0, nBytesCopied = 0;  // stored bytes written into the target
  uint64_t nEntriesRejected = 0;                  // matched by path but refused
  uint64_t nStoresSkipped = 0;                    // missing, unreadable, not an archive, locked
};

// A stage task (StartTask once, returns without waiting); call after the structure update. Copies
// the stored data of the entries of arrPakFilesToAdd, then arrPakFilesToUpdate, that an extra
// archive holds with the manifest's content, store by store in order, into their places in the
// target archive, crediting them as the download would; what is left stays to the download.
// Fills *pReport (may be null) before the task ends.
void CopyFilesFromExtraStores(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                              const std::vector<SExtraStore>& arrStores,
                              SExtraStoreReport* pReport, IStageListener& listener);

}  // namespace zyr
