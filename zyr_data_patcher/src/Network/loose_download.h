// The loose files: fetched from the object store, decompressed on the fly, verified against their
// records and written next to the archive, each beside its old version and renamed over it once
// whole; recorded in the loose-file list once the new name is durable.
#pragma once

#include <memory>
#include <string>

#include "CFileHashList/CFileHashList.h"
#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "SingleFileIOBlockManager/SingleFileIOBlockManager.h"
#include "stage_listener.h"
#include "transfer_settings.h"

namespace zyr {

// Downloads every file of records into the archive's directory. A file of compressed size 0 is
// created empty at once. Each finished file has its recorded size, content and modification time
// and is durable under its name before it is appended to the loose-file list; until then an old
// file of that name stays as it was. Returns true when a cancel ended the run, false when every
// file is done; throws the failure that ended the run.
// Files are written as options say: without bSetFileTimes a file keeps the time its writing
// gave it.
// figures are the stage's other passes, which its progress events count in: one total for the
// stage, not one per pass.
struct SLooseStageFigures {
  uint64_t nFilesBefore = 0;  // done by the passes before this one
  uint64_t nBytesBefore = 0;
  uint64_t nFilesAfter = 0;  // to come in the passes after it
  uint64_t nBytesAfter = 0;
};
bool DownloadFileList(CZyrPakFile& pak, const CFileHashList& records, const std::string& sStoreUrl,
                      const std::string& sStoreSuffix, const STransferSettings& settings,
                      IStageListener& listener,
                      const SLooseFileOptions& options = SLooseFileOptions(),
                      const SLooseStageFigures& figures = SLooseStageFigures());

// The update_loose_files stage: partial files left by a stopped run, the recorded files and
// folders in the way of wanted ones, file times, changed files, missing files, approved
// deletions, on a task; returns at once. The downloads start from the
// built-in settings, except for the bandwidth cap and the stall limit, which are the job's
// (jobSettings).
void UpdateLooseFiles(const std::shared_ptr<CZyrPakFile>& pPak,
                      const std::shared_ptr<SFileChangeSet>& pChanges, const std::string& sStoreUrl,
                      const std::string& sStoreSuffix, const STransferSettings& jobSettings,
                      IStageListener& listener,
                      const SLooseFileOptions& options = SLooseFileOptions());

// Deletes the recorded loose files of files (approved by the listener), and the folders that a
// deleted file leaves empty; each file that is gone leaves the loose-file list. With bEachMustGo
// a file that stays throws ERROR_IO "DeleteLooseFile::DeleteFile failed with ..." (detail = the
// first such file) once the others are done.
void DeleteRecordedLooseFiles(CZyrPakFile& pak, const CFileHashList& files,
                              IStageListener& listener, bool bEachMustGo = false);

// The settings a loose-file run starts from.
STransferSettings LooseFileSettings(const STransferSettings& jobSettings);

}  // namespace zyr
