// The stages of the shipped module, wired to the subsystems that carry them out.
#include "job_stages.h"

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "Network/loose_download.h"
#include "Network/pak_download.h"

namespace zyr {
namespace {

class CJobStages final : public IJobStages {
 public:
  PakFilePtr OpenP4k(const std::string& sFileName, const std::string& sDirectory,
                     IStageListener& listener) override {
    return CreatePakFile(sFileName, sDirectory, listener);
  }
  FileHashListPtr RetrieveLocalFileList(const PakFilePtr& pPak, IStageListener& listener) override {
    return FillFileHashList(pPak, listener);
  }
  FileHashListPtr RetrieveRemoteFileList(const std::string& sBaseUrl, const std::string& sFileName,
                                         const std::string& sSuffix, int64_t nStallSeconds,
                                         IStageListener& listener) override {
    return zyr::RetrieveRemoteFileList(sBaseUrl, sFileName, sSuffix, nStallSeconds, listener);
  }
  ChangeSetPtr ComputeFileListDifference(const PakFilePtr& pPak, const FileHashListPtr& pLocal,
                                         const FileHashListPtr& pRemote,
                                         IStageListener& listener) override {
    return zyr::ComputeFileListDifference(pPak, pLocal, pRemote, listener);
  }
  void UpdateLooseFiles(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                        const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                        const STransferSettings& settings, IStageListener& listener) override {
    zyr::UpdateLooseFiles(pPak, pChanges, sStoreUrl, sStoreSuffix, settings, listener);
  }
  void UpdateP4kStructure(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                          const FileHashListPtr& pRemote, IStageListener& listener) override {
    UpdatePakStructure(pPak, pChanges, pRemote, listener);
  }
  void UpdateFilesInsideP4k(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                            const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                            const STransferSettings& settings, IStageListener& listener) override {
    UpdateFilesInsidePak(sStoreUrl, sStoreSuffix, pPak, pChanges, settings, listener);
  }
};

}  // namespace

std::unique_ptr<IJobStages> MakeJobStages() { return std::make_unique<CJobStages>(); }

}  // namespace zyr
