/*
 * Runs an install as one chain of stages on a CJobRunner, with results passed from stage to stage
 * in local variables. The first exception skips the remaining stages; RunInstallJob catches and
 * returns it, and InstallFailureText turns it into text. The manifest URL is built in upper case
 * and then cut in two for the request.
 */
#include "install_job.h"

#include "job_runner.h"

namespace zyr {
namespace {

// This build reports no events.
class CNoEvents final : public IEventSink {
 public:
  void PostEvent(const char*, uint64_t, uint64_t, uint64_t, uint64_t) override {}
};

// The manifest URL cut after its last "/", so that the request URL is joined back exactly: the
// base then ends with "/", which keeps the join from adding one.
void SplitAfterLastSlash(const std::string& sUrl, std::string& sBaseUrl, std::string& sFileName) {
  // npos + 1 wraps to 0, as size_t is unsigned. For "S/AB" the slash is at 1 and the cut at 2,
  // which gives "S/" and "AB".
  const size_t nCut = sUrl.rfind('/') + 1;  // 0 without a "/"
  sBaseUrl = sUrl.substr(0, nCut);
  sFileName = sUrl.substr(nCut);
}

void RunInstallStages(CJobRunner& runner, const SInstallInputs& inputs, IInstallStages& stages,
                      SExtraStoreReport& report) {
  PakFilePtr pPak;
  FileHashListPtr pLocal, pRemote;
  ChangeSetPtr pChanges;
  // Default options: only the stall limit comes from the inputs.
  const STransferSettings settings = MakeTransferSettings(STransferOptions(), inputs.nStallSeconds);

  runner.Run(kOpenP4k, [&](IStageListener& l) {
    pPak = stages.OpenP4k(kArchiveFileName, inputs.sInstallationPath + "/", l);
  });
  runner.Run(kRemoteList, [&](IStageListener& l) {
    std::string sBaseUrl, sFileName;
    SplitAfterLastSlash(MakeInstallManifestUrl(inputs.sStoreUrl, inputs.sManifestId), sBaseUrl,
                        sFileName);
    pRemote = stages.RetrieveRemoteFileList(sBaseUrl, sFileName, "", inputs.nStallSeconds, l);
  });
  runner.Run(kLocalList,
             [&](IStageListener& l) { pLocal = stages.RetrieveLocalFileList(pPak, l); });
  runner.Run(kDifference, [&](IStageListener& l) {
    pChanges = stages.ComputeFileListDifference(pPak, pLocal, pRemote, l);
  });
  // Once, before any copy: a second pass over the same change set would add the new entries
  // again.
  runner.Run(kStructure,
             [&](IStageListener& l) { stages.UpdateP4kStructure(pPak, pChanges, pRemote, l); });
  // Without extra stores the stage does not run at all, and report stays as the caller passed it.
  if (!inputs.arrExtraStores.empty()) {
    runner.Run(kExtraStores, [&](IStageListener& l) {
      stages.CopyFilesFromExtraStores(pPak, pChanges, inputs.arrExtraStores, &report, l);
    });
  }
  runner.Run(kInsideP4k, [&](IStageListener& l) {
    stages.UpdateFilesInsideP4k(inputs.sStoreUrl, "", pPak, pChanges, settings, l);
  });
  runner.Run(kLooseFiles, [&](IStageListener& l) {
    stages.UpdateLooseFiles(inputs.sStoreUrl, "", pPak, pChanges, settings, l);
  });
}

}  // namespace

std::string MakeInstallManifestUrl(const std::string& sStoreUrl, const std::string& sManifestId) {
  std::string sUrl = sStoreUrl;
  if (sUrl.empty() || sUrl.back() != '/') sUrl += '/';
  sUrl += sManifestId;
  // The store's part is raised too: "s" and "ab1" give "S/AB1". The download stages get sStoreUrl
  // as it was given.
  for (char& c : sUrl) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return sUrl;
}

std::exception_ptr RunInstallJob(const SInstallInputs& inputs, CCommandQueue& commands,
                                 IInstallStages& stages, SExtraStoreReport& report) {
  try {
    // Built inside the try, so that a failure while constructing the runner is returned as well.
    CNoEvents events;
    CJobRunner runner(commands, events, kInstallErrorTextMaxChars);
    RunInstallStages(runner, inputs, stages, report);
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

std::string InstallFailureText(const std::exception_ptr& pFailure) {
  std::string sText;
  try {
    // pFailure must not be null. Rethrowing is the way to reach the exception's type; one that is
    // no installer_exception leaves sText empty.
    std::rethrow_exception(pFailure);
  } catch (const installer_exception& e) {
    sText = e.what();
  } catch (...) {
  }
  return sText.empty() ? "unknown exception" : sText;
}

}  // namespace zyr
