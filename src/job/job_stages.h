// The seven entry operations an update job runs, behind one interface so that the driver can be
// run with test stages.
#pragma once

#include <memory>
#include <string>

#include "stage_listener.h"
#include "transfer_settings.h"

namespace zyr {

class CZyrPakFile;
class CFileHashList;
struct SFileChangeSet;

using PakFilePtr = std::shared_ptr<CZyrPakFile>;
using FileHashListPtr = std::shared_ptr<CFileHashList>;
using ChangeSetPtr = std::shared_ptr<SFileChangeSet>;

// Each operation starts its work with StartTask (exactly once) and returns without waiting;
// results are handed back at once and filled by the task. An operation that throws must do so
// before it calls StartTask.
class IJobStages {
 public:
  virtual ~IJobStages() = default;

  virtual PakFilePtr OpenP4k(const std::string& sFileName, const std::string& sDirectory,
                             IStageListener& listener) = 0;
  virtual FileHashListPtr RetrieveLocalFileList(const PakFilePtr& pPak,
                                                IStageListener& listener) = 0;
  virtual FileHashListPtr RetrieveRemoteFileList(const std::string& sBaseUrl,
                                                 const std::string& sFileName,
                                                 const std::string& sSuffix, int64_t nStallSeconds,
                                                 IStageListener& listener) = 0;
  virtual ChangeSetPtr ComputeFileListDifference(const PakFilePtr& pPak,
                                                 const FileHashListPtr& pLocal,
                                                 const FileHashListPtr& pRemote,
                                                 IStageListener& listener) = 0;
  // settings are the job's: the loose-file runs take only the bandwidth cap and the stall limit.
  virtual void UpdateLooseFiles(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                                const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                                const STransferSettings& settings, IStageListener& listener) = 0;
  virtual void UpdateP4kStructure(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                                  const FileHashListPtr& pRemote, IStageListener& listener) = 0;
  virtual void UpdateFilesInsideP4k(const std::string& sStoreUrl,
                                    const std::string& sStoreSuffix, const PakFilePtr& pPak,
                                    const ChangeSetPtr& pChanges,
                                    const STransferSettings& settings,
                                    IStageListener& listener) = 0;

  // Not stages: the update job's own steps around the three that change the installation, on the
  // job's thread, posting no events; an SErrorEvent they throw ends the run. BeginChanges runs
  // after the comparison and answers whether EndChanges is to run once the last stage has
  // succeeded. The shipped stages keep the update record with them.
  virtual bool BeginChanges(const PakFilePtr& /*pPak*/, const ChangeSetPtr& /*pChanges*/,
                            const FileHashListPtr& /*pRemote*/) {
    return false;
  }
  virtual void EndChanges(const PakFilePtr& /*pPak*/, const FileHashListPtr& /*pRemote*/) {}
};

// The stages of the shipped module.
std::unique_ptr<IJobStages> MakeJobStages();

}  // namespace zyr
