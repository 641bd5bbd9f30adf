/*
 * Drives the update, verify and repair runs. Each builds one CJobRunner and hands it stages as
 * lambdas; the runner starts a stage, waits for its task and throws when it failed or was
 * canceled, so a later stage starts only after the earlier ones succeeded. Results travel between
 * stages in shared pointers held by the driving function. RunGuarded surrounds each run and turns
 * whatever was thrown into the returned exception and the final state. A repair reuses the update
 * stages, but feeds them the archive that its own verify stage opened.
 */
#include "job.h"

#include <utility>

#include "job_runner.h"

namespace zyr {

// External linkage comes from the extern declaration in job.h; without it a const object at
// namespace scope would be local to this source file.
const char* const kArchiveFileName = "Data.p4k";

// Takes the plain integer that the atomic state holds, not the enum. The texts are literals, so
// the pointer stays valid for the life of the process.
const char* JobStateText(int32_t nState) {
  switch (nState) {
    case JOB_STATE_IDLE: return "idle";
    case JOB_STATE_INSTALLING: return "installing";
    case JOB_STATE_PAUSED: return "paused";
    case JOB_STATE_CANCELED: return "canceled";
    case JOB_STATE_ERROR: return "error";
    default: return "unknown";
  }
}

// The slash itself goes to neither part: "host/a/list.bin" gives "host/a" and "list.bin", and
// "host/a/" gives "host/a" and an empty file name.
void SplitManifestUrl(const std::string& sUrl, std::string& sBaseUrl, std::string& sFileName) {
  const size_t nSlash = sUrl.rfind('/');
  if (nSlash == std::string::npos) {
    sBaseUrl = sFileName = sUrl;
    return;
  }
  sBaseUrl = sUrl.substr(0, nSlash);
  sFileName = sUrl.substr(nSlash + 1);
}

namespace {

// Indexed by EStage, so the rows must stand in the order of the enumerators. Columns are start
// event, end event, failure prefix and cancel text. Only the remote list has a failure prefix, and
// its cancel text is empty. The event names must be static text, because a queued event keeps just
// the pointer.
const SStageInfo kStages[] = {
    {"installer@open-p4k-start", "installer@open-p4k-end", "", "open_p4k canceled"},
    {"installer@retrieve-local-file-list-start", "installer@retrieve-local-file-list-end", "",
     "retrieve_local_file_list canceled"},
    {"installer@retrieve-remote-file-list-start", "installer@retrieve-remote-file-list-end",
     "retrieve_remote_file_list error: ", ""},
    {"installer@compute-file-list-difference-start",
     "installer@compute-file-list-difference-end", "", "compute_file_list_difference canceled"},
    {"installer@update-loose-files-start", "installer@update-loose-files-end", "",
     "update_loose_files canceled"},
    {"installer@update-p4k-structure-start", "installer@update-p4k-structure-end", "",
     "update_p4k_structure canceled"},
    {"installer@update-files-inside-p4k-start", "installer@update-files-inside-p4k-end", "",
     "update_files_inside_p4k canceled"},
    {"installer@verify-start", "installer@verify-end", "", "verify canceled"},
    {"installer@prepare-repair-start", "installer@prepare-repair-end", "",
     "prepare_repair canceled"},
    {"installer@copy-from-extra-stores-start", "installer@copy-from-extra-stores-end", "",
     "copy_from_extra_stores canceled"},
};
// Compares the count alone, so two swapped rows would still compile. It relies on kExtraStores
// being the last enumerator; a stage added behind it has to be named here instead.
static_assert(sizeof kStages / sizeof kStages[0] == kExtraStores + 1, "one entry per stage");

}  // namespace

// There is no range check: eStage must be one of the enumerators.
const SStageInfo& GetStageInfo(EStage eStage) { return kStages[eStage]; }

// Puts the stage's prefix before the error text: "timeout" in the remote list becomes
// "retrieve_remote_file_list error: timeout", while other stages pass the text on unchanged.
void CJobRunner::ThrowStageFailure(EStage eStage, const std::string& sErrorText,
                                   int32_t nErrorType) {
  std::string sText = kStages[eStage].pszFailurePrefix + sErrorText;
  // Disk-full is recognized by its exact text and in the structure stage only, which works because
  // that stage's prefix is empty. The same text from another stage becomes an installer_exception
  // with the type it came with.
  if (eStage == kStructure && sText == "DISK IS FULL")
    throw disk_is_full_exception(sText, ERROR_DISK_FULL);
  throw installer_exception(sText, nErrorType);
}

// Called from RunStep's catch clause. Here the error's type decides whether the failure is
// disk-full, not its text as in ThrowStageFailure.
void CJobRunner::ThrowStepFailure(const SErrorEvent& error) const {
  const std::string sText = ComposeErrorText(error, m_nMaxErrorTextChars);
  if (error.nType == ERROR_DISK_FULL) throw disk_is_full_exception(sText, ERROR_DISK_FULL);
  throw installer_exception(sText, error.nType);
}

// Runs before the stage's task is started, so that the first progress event already finds its
// handler. The stages that fall to the default case post start and end events but no progress.
void CJobRunner::RegisterProgressHandler(EStage eStage, CStageListener& listener) {
  // The handlers capture the sink's address and not the runner, so the sink is all that they need
  // to stay alive.
  IEventSink* pEvents = &m_events;
  switch (eStage) {
    case kRemoteList:
      listener.RegisterHandler(STAGE_EVENT_MANIFEST_DOWNLOAD, [pEvents](const SStageEvent& e) {
        // The words carry the total first and the amount done second, while PostEvent takes them
        // the other way round: words 1000, 250 are posted as 250 of 1000 bytes. The file counts
        // are 0 because this stage reports bytes alone.
        pEvents->PostEvent("installer@retrieve-remote-file-list-progress", 0, 0, e.nWords[1],
                           e.nWords[0]);
      });
      break;
    case kLooseFiles:
      RegisterFilesProgress(listener, STAGE_EVENT_LOOSE_DOWNLOAD,
                            "installer@update-loose-files-progress");
      break;
    case kInsideP4k:
      RegisterFilesProgress(listener, STAGE_EVENT_ARCHIVE_DOWNLOAD,
                            "installer@update-files-inside-p4k-progress");
      break;
    case kVerify:
      // Bytes checked take the place of bytes downloaded.
      RegisterFilesProgress(listener, STAGE_EVENT_VERIFY, "installer@verify-progress");
      break;
    default:
      break;
  }
}

void CJobRunner::RegisterFilesProgress(CStageListener& listener, int32_t nEventId,
                                       const char* pszName) {
  IEventSink* pEvents = &m_events;
  listener.RegisterHandler(nEventId, [pEvents, pszName](const SStageEvent& e) {
    // Swaps each pair into PostEvent's order: words 10, 3, 500, 120 become 3 of 10 files and 120
    // of 500 bytes. The captured pszName must be static text, since only the pointer is copied.
    pEvents->PostEvent(pszName, e.nWords[1], e.nWords[0], e.nWords[3], e.nWords[2]);
  });
}

namespace {

// The seven stages of an update.
void RunUpdateStages(CJobRunner& runner, const SJobInputs& inputs, IJobStages& stages) {
  // Declared outside the lambdas because each result is an input of later stages. A stage hands
  // back its pointer at once and its task fills the object, so the contents may be used only after
  // that stage's Run has returned.
  PakFilePtr pPak;
  FileHashListPtr pLocal, pRemote;
  ChangeSetPtr pChanges;

  runner.Run(kOpenP4k, [&](IStageListener& l) {
    pPak = stages.OpenP4k(kArchiveFileName, inputs.sInstallationPath + "/", l);
  });
  runner.Run(kLocalList, [&](IStageListener& l) { pLocal = stages.RetrieveLocalFileList(pPak, l); });
  runner.Run(kRemoteList, [&](IStageListener& l) {
    std::string sBaseUrl, sFileName;
    SplitManifestUrl(inputs.sManifestUrl, sBaseUrl, sFileName);
    pRemote = stages.RetrieveRemoteFileList(sBaseUrl, sFileName, inputs.sManifestSuffix,
                                            inputs.nStallSeconds, l);
  });
  runner.Run(kDifference, [&](IStageListener& l) {
    pChanges = stages.ComputeFileListDifference(pPak, pLocal, pRemote, l);
  });
  const STransferSettings settings = MakeTransferSettings(inputs.options, inputs.nStallSeconds);
  // Comes after the comparison, whose result it needs, and before the first stage that changes the
  // installation. RunStep turns an SErrorEvent thrown here into the run's failure.
  const bool bEndChanges =
      runner.RunStep([&] { return stages.BeginChanges(pPak, pChanges, pRemote); });
  runner.Run(kLooseFiles, [&](IStageListener& l) {
    stages.UpdateLooseFiles(inputs.sObjectStoreUrl, inputs.sObjectStoreSuffix, pPak, pChanges,
                            settings, l);
  });
  runner.Run(kStructure,
             [&](IStageListener& l) { stages.UpdateP4kStructure(pPak, pChanges, pRemote, l); });
  runner.Run(kInsideP4k, [&](IStageListener& l) {
    stages.UpdateFilesInsideP4k(inputs.sObjectStoreUrl, inputs.sObjectStoreSuffix, pPak, pChanges,
                                settings, l);
  });
  // Reached only when the three changing stages have succeeded, because a failure or a cancel
  // throws past it. An interrupted update therefore never runs EndChanges.
  if (bEndChanges) runner.RunStep([&] { stages.EndChanges(pPak, pRemote); });
}

// Runs fnBody and turns its end into the run's result and state: null on success, else the
// failure, with the state set to canceled or error.
template <typename Body>
std::exception_ptr RunGuarded(std::atomic<int32_t>& nState, Body&& fnBody) {
  try {
    fnBody();
    return nullptr;
  } catch (const installer_cancelation_exception&) {
    // Script sets canceled when it asks; setting it here as well makes a run that ended by a
    // cancel say so whatever happened to the state in between.
    nState.store(JOB_STATE_CANCELED);
    return std::current_exception();
  } catch (...) {
    // Takes exceptions of every other type as well, std::bad_alloc among them. A task that failed
    // and was also canceled ends here too, because the runner checks for the error first.
    nState.store(JOB_STATE_ERROR);
    return std::current_exception();
  }
}

// The update stages of a repair: the archive the verify opened (and still locks) is the update's,
// so that no other update can slip in between; every other stage is the job's own.
class CRepairStages final : public IJobStages {
 public:
  CRepairStages(IJobStages& stages, PakFilePtr pVerifiedPak)
      : m_stages(stages), m_pVerifiedPak(std::move(pVerifiedPak)) {}

  PakFilePtr OpenP4k(const std::string& sFileName, const std::string& sDirectory,
                     IStageListener& listener) override {
    // Null when the verify left no open archive to hand over; the update then opens one through
    // the wrapped stages like any other.
    if (!m_pVerifiedPak) return m_stages.OpenP4k(sFileName, sDirectory, listener);
    // The runner waits for exactly one task per stage, so an empty one is started although there
    // is nothing left to open.
    StartTask(listener, [] {});
    // Moving the member out leaves the caller as the holder, so this object does not keep the
    // archive open once the update has let go of it.
    return std::move(m_pVerifiedPak);
  }
  FileHashListPtr RetrieveLocalFileList(const PakFilePtr& pPak, IStageListener& listener) override {
    return m_stages.RetrieveLocalFileList(pPak, listener);
  }
  FileHashListPtr RetrieveRemoteFileList(const std::string& sBaseUrl, const std::string& sFileName,
                                         const std::string& sSuffix, int64_t nStallSeconds,
                                         IStageListener& listener) override {
    return m_stages.RetrieveRemoteFileList(sBaseUrl, sFileName, sSuffix, nStallSeconds, listener);
  }
  ChangeSetPtr ComputeFileListDifference(const PakFilePtr& pPak, const FileHashListPtr& pLocal,
                                         const FileHashListPtr& pRemote,
                                         IStageListener& listener) override {
    return m_stages.ComputeFileListDifference(pPak, pLocal, pRemote, listener);
  }
  void UpdateLooseFiles(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                        const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                        const STransferSettings& settings, IStageListener& listener) override {
    m_stages.UpdateLooseFiles(sStoreUrl, sStoreSuffix, pPak, pChanges, settings, listener);
  }
  void UpdateP4kStructure(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                          const FileHashListPtr& pRemote, IStageListener& listener) override {
    m_stages.UpdateP4kStructure(pPak, pChanges, pRemote, listener);
  }
  void UpdateFilesInsideP4k(const std::string& sStoreUrl, const std::string& sStoreSuffix,
                            const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                            const STransferSettings& settings, IStageListener& listener) override {
    m_stages.UpdateFilesInsideP4k(sStoreUrl, sStoreSuffix, pPak, pChanges, settings, listener);
  }
  // Has to be forwarded along with EndChanges: the base class's default answers false, and a
  // repair would then run without the wrapped stages' begin and end steps.
  bool BeginChanges(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                    const FileHashListPtr& pRemote) override {
    return m_stages.BeginChanges(pPak, pChanges, pRemote);
  }
  void EndChanges(const PakFilePtr& pPak, const FileHashListPtr& pRemote) override {
    m_stages.EndChanges(pPak, pRemote);
  }

 private:
  // Not owned: the wrapped stages must outlive this object.
  IJobStages& m_stages;
  PakFilePtr m_pVerifiedPak;
};

std::shared_ptr<SVerifiedInstallation> RunVerifyStage(CJobRunner& runner, const SJobInputs& inputs,
                                                      EVerifyDepth eDepth) {
  std::shared_ptr<SVerifiedInstallation> pVerified;
  runner.Run(kVerify, [&](IStageListener& l) {
    pVerified = StartVerifyInstallation(kArchiveFileName, inputs.sInstallationPath + "/", eDepth, l);
  });
  return pVerified;
}

}  // namespace

std::exception_ptr RunUpdateJob(const SJobInputs& inputs, CCommandQueue& commands,
                                IEventSink& events, IJobStages& stages,
                                std::atomic<int32_t>& nState) {
  return RunGuarded(nState, [&] {
    CJobRunner runner(commands, events);
    RunUpdateStages(runner, inputs, stages);
  });
}

std::exception_ptr RunVerifyJob(const SJobInputs& inputs, EVerifyDepth eDepth,
                                CCommandQueue& commands, IEventSink& events,
                                std::atomic<int32_t>& nState, SVerifyReport& report) {
  return RunGuarded(nState, [&] {
    CJobRunner runner(commands, events);
    std::shared_ptr<SVerifiedInstallation> pVerified = RunVerifyStage(runner, inputs, eDepth);
    // Reached only after the stage succeeded, so a failed or canceled verify leaves the caller's
    // report as it was.
    report = std::move(pVerified->report);
  });
}

std::exception_ptr RunRepairJob(const SJobInputs& inputs, CCommandQueue& commands,
                                IEventSink& events, IJobStages& stages,
                                std::atomic<int32_t>& nState, SRepairReport& report) {
  return RunGuarded(nState, [&] {
    CJobRunner runner(commands, events);
    std::shared_ptr<SVerifiedInstallation> pVerified =
        RunVerifyStage(runner, inputs, EVerifyDepth::kDeep);
    // Copied rather than moved, because prepare-repair still works on pVerified. Filling it now
    // keeps the findings available when a later stage fails.
    report.verify = pVerified->report;
    runner.Run(kPrepareRepair, [&](IStageListener& l) { StartPrepareRepair(pVerified, l); });
    report.sArchiveSetAside = pVerified->sArchiveSetAside;
    CRepairStages repairStages(stages, std::move(pVerified->pPakFile));
    // The archive's handle has already moved into repairStages; this drops the function's hold on
    // the rest of the verify result before the long update begins.
    pVerified.reset();
    RunUpdateStages(runner, inputs, repairStages);
    // An update that ends well may still have placed the same bad bytes again: what was repaired
    // is what now checks out.
    auto pFound = std::make_shared<const SVerifyReport>(report.verify);
    // Runs the verify stage a second time, so its start, progress and end events are posted again
    // in the same run. The archive is named by file and directory because the update's own pointer
    // to it ended with RunUpdateStages.
    runner.Run(kVerify, [&](IStageListener& l) {
      StartCheckRepairedItems(pFound, kArchiveFileName, inputs.sInstallationPath + "/", l);
    });
  });
}

}  // namespace zyr
