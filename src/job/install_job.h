// The install job of the module's earlier build: one call brings an installation up to date,
// taking entry data from other local archives (extra stores) before it downloads. It posts no
// events, takes no script commands and keeps no state.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ExtraStores/extra_stores.h"
#include "job_stages.h"
#include "stage_listener.h"
#include "transfer_settings.h"

namespace zyr {

// Failure texts of this build keep at most this much of a record's message and of its detail.
constexpr size_t kInstallErrorTextMaxChars = 255;

struct SInstallInputs {
  std::string sInstallationId;    // kept, not used
  std::string sInstallationName;  // kept, not used
  std::string sInstallationPath;  // the directory that holds "Data.p4k"
  std::string sStoreUrl;          // the manifest's folder and the object store alike
  std::string sManifestId;
  std::vector<SExtraStore> arrExtraStores;
  // Not a script option: tests lower it so that stalled transfers fail within seconds.
  int64_t nStallSeconds = kDefaultStallSeconds;
};

// The manifest's request URL: sStoreUrl, "/" unless it ends with one, sManifestId, every letter
// in upper case (ASCII only). No suffix.
std::string MakeInstallManifestUrl(const std::string& sStoreUrl, const std::string& sManifestId);

// The stages of an install: those of an update, and the copy from the extra stores.
class IInstallStages : public IJobStages {
 public:
  virtual void CopyFilesFromExtraStores(const PakFilePtr& pPak, const ChangeSetPtr& pChanges,
                                        const std::vector<SExtraStore>& arrStores,
                                        SExtraStoreReport* pReport, IStageListener& listener) = 0;
};

// The shipped stages with what this build does differently: the visible loose-file list
// "LooseFiles.txt", its sector-size text, no loose-file times (neither compared nor set), no
// times or signatures copied into kept entries, its text for loose files it cannot create.
std::unique_ptr<IInstallStages> MakeInstallStages();

// Opens the archive, fetches the manifest, lists the archive, compares, updates the structure
// once, copies from the extra stores (none: no copy), downloads the rest of the entries with the
// built-in transfer settings and updates the loose files. Commands are taken only as the stages
// take them; the binding queues nothing but a cancel when the process or its environment ends.
// Never throws: returns the failure that ended the job, or null. report is filled when the copy
// ran.
std::exception_ptr RunInstallJob(const SInstallInputs& inputs, CCommandQueue& commands,
                                 IInstallStages& stages, SExtraStoreReport& report);

// The text script gets for the failure that ended a job: the exception's message, or "unknown
// exception" when it has none or is no installer_exception.
std::string InstallFailureText(const std::exception_ptr& pFailure);

}  // namespace zyr
