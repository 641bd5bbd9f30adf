// The stages of the shipped module, wired to the subsystems that carry them out.
#include "job_stages.h"

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "Network/pak_download.h"

namespace zyr {
namespace {

// A stage whose subsystem is not part of this build yet fails the run with a plain message.
[[noreturn]] void NotBuiltYet(const char* pszStage) {
  throw installer_exception(std::string(pszStage) + " is not built yet");
}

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
  void UpdateLooseFiles(const std::string&, const std::string&, const PakFilePtr&,
                        const ChangeSetPtr& pChanges, const STransferSettings&,
                        IStageListener& listener) override {
    // Builds without loose-file work install already; the rest waits for the loose-file stage.
    if (!pChanges->arrLooseFilesMissing.Empty() || !pChanges->arrLooseFilesChanged.Empty() ||
        !pChanges->arrLooseFilesToSetTime.Empty() || !pChanges->arrLooseFilesToDelete.Empty())
      NotBuiltYet("update_loose_files");
    StartTask(listener, [] {});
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
