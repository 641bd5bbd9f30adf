// The stages of the shipped module, wired to the subsystems that carry them out.
#include "job_stages.h"

#include "CFileHashList/SFileChangeSet.h"
#include "CZyrPakFile/CZyrPakFile.h"
#include "CZyrPakFile/update_state.h"
#include "ExtraStores/extra_stores.h"
#include "Network/loose_download.h"
#include "Network/pak_download.h"
#include "install_job.h"

namespace zyr {
namespace {

// Where the builds of the module differ inside their stages.
struct SStageOptions {
  // Used when the archive is opened: the name of the loose-file list and the choice of sector-size
  // text.
  SPakOpenOptions open;
  // Used by the comparison: whether loose-file times count, and whether times and signatures are
  // copied into kept entries.
  SChangeSetOptions changes;
  // Used when loose files are written: whether their times are set, and which text reports a file
  // that cannot be created.
  SLooseFileOptions looseFiles;
};

// Serves both factories: MakeJobStages returns it as IJobStages, which hides the copy from extra
// stores, and MakeInstallStages as IInstallStages. The methods only forward, and the object holds
// nothing but its options, so no result is carried from one stage to the next here.
class CJobStages final : public IInstallStages {
 public:
  explicit CJobStages(const SStageOptions& options) : m_options(options) {}

  PakFilePtr OpenP4k(const std::string& sFileName, const std::string& sDirectory,
                     IStageListener& listener) override {
    return CreatePakFile(sFileName, sDirectory, listener, m_options.open);
  }
  FileHashListPtr RetrieveLocalFileList(const PakFilePtr& pPak, IStageListener& listener) override {
    return FillFileHashList(pPak, listener);
  }
  FileHashListPtr RetrieveRemoteFileList(const std::string& sBaseUrl, const std::string& sFileName,
                                         const std::string& sSuffix, int64_t nStallSeconds,
                                         IStageListener& listener) override {
    // The zyr:: is essential: inside the class the plain name finds this member, which takes the
    // same arguments and would call itself without end.
    return zyr::RetrieveRemoteFileList(sBaseUrl, sFileName, sSuffix, nStallSeconds, listener);
  }
  ChangeSetPtr ComputeFileListDifference(const PakFilePtr& pPak, const FileHashListPtr& pLocal,
                                         const FileHashListPtr& pRemote,
                                         IStageListener& listener) override {
    return zyr::ComputeFileListDifference(pPak, pLocal, pRemote, listener, m_options.changes);
  }
  void UpdateLooseFiles(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                        const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                        const STransferSettings& settings, IStageListener& listener) override {
    // The archive and change set come before the store's url here, whereas UpdateFilesInsidePak
    // below takes the url and suffix first.
    zyr::UpdateLooseFiles(pPak, pChanges, sStoreUrl, sStoreSuffix, settings, listener,
                          m_options.looseFiles);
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
  bool BeginChanges(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                    const FileHashListPtr& pRemote) override {
    // Needs the manifest and the comparison complete, since it reads the digest and asks whether
    // there are changes; a comparison without differences passes false. The answer decides whether
    // the job calls EndChanges.
    return BeginUpdateState(pPak->GetUpdateStatePath(), pRemote->ManifestDigest(),
                            !pChanges->Empty());
  }
  void EndChanges(const PakFilePtr& pPak, const FileHashListPtr& pRemote) override {
    // Takes path and digest from the same sources as BeginChanges, so both calls speak of the same
    // record and the same manifest.
    CompleteUpdateState(pPak->GetUpdateStatePath(), pRemote->ManifestDigest());
  }
  void CopyFilesFromExtraStores(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                                const std::vector<SExtraStore>& arrStores,
                                SExtraStoreReport* pReport, IStageListener& listener) override {
    zyr::CopyFilesFromExtraStores(pPak, pChanges, arrStores, pReport, listener);
  }

 private:
  // A copy, so the options that a factory builds on its stack may go away.
  const SStageOptions m_options;
};

}  // namespace

std::unique_ptr<IJobStages> MakeJobStages() {
  return std::make_unique<CJobStages>(SStageOptions());
}

std::unique_ptr<IInstallStages> MakeInstallStages() {
  // Starts from the defaults that MakeJobStages uses, so an option not set below behaves as in the
  // shipped module. A new option whose default changes behavior therefore reaches the install job
  // as well.
  SStageOptions options;
  options.open.pszLooseFileListName = kEarlierLooseFileListName;
  options.open.eSectorSizeText = p4k::ESectorSizeText::kDriveChanged;
  // Belongs with bSetFileTimes below: if times were compared but not set, a file just written
  // could count as different again on the next run.
  options.changes.bLooseFileTimes = false;
  options.changes.bCopyTimesAndSignatures = false;
  options.looseFiles.bSetFileTimes = false;
  options.looseFiles.eCreateFailureText = ECreateFailureText::kErrorCode;
  return std::make_unique<CJobStages>(options);
}

}  // namespace zyr
