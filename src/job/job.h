// The update job: seven stages run in order on one worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "CZyrPakFile/CZyrPakFile_verify.h"
#include "job_stages.h"
#include "stage_listener.h"
#include "transfer_settings.h"

namespace zyr {

enum EJobState : int32_t {
  JOB_STATE_IDLE = 0,
  JOB_STATE_INSTALLING = 1,
  JOB_STATE_PAUSED = 2,
  JOB_STATE_CANCELED = 3,
  JOB_STATE_ERROR = 4,
};

// "idle", "installing", ...; "unknown" for a value outside the table.
const char* JobStateText(int32_t nState);

extern const char* const kArchiveFileName;  // "Data.p4k"

struct SJobInputs {
  std::string sInstallationPath;
  std::string sManifestUrl;
  std::string sManifestSuffix;
  std::string sObjectStoreUrl;
  std::string sObjectStoreSuffix;
  STransferOptions options;
  // Not a script option: tests lower it so that stalled transfers fail within seconds.
  int64_t nStallSeconds = kDefaultStallSeconds;
};

// Where the job's start, end and progress events go (the Installer's event slot).
class IEventSink {
 public:
  virtual ~IEventSink() = default;
  virtual void PostEvent(const char* pszName, uint64_t nFilesDone, uint64_t nFilesTotal,
                         uint64_t nDownloaded, uint64_t nTotal) = 0;
};

// The manifest url split at its last "/": base before it, file name after it. Without a "/",
// both are the whole url.
void SplitManifestUrl(const std::string& sUrl, std::string& sBaseUrl, std::string& sFileName);

// Runs the seven stages. The caller has set the state (installing, or canceled when a cancel is
// already queued); the driver sets error when the run fails with anything but a cancellation, and
// canceled when a cancel ended it, and otherwise leaves the state to the binding. Never throws:
// returns the failure that ended the run, or null on success.
std::exception_ptr RunUpdateJob(const SJobInputs& inputs, CCommandQueue& commands,
                                IEventSink& events, IJobStages& stages,
                                std::atomic<int32_t>& nState);

// The verify run: one stage, verify (events "installer@verify-start", "-progress", "-end"), on
// the installation as it stands; it takes a cancel and nothing else. The state rules are those of
// RunUpdateJob. On success fills report.
std::exception_ptr RunVerifyJob(const SJobInputs& inputs, EVerifyDepth eDepth,
                                CCommandQueue& commands, IEventSink& events,
                                std::atomic<int32_t>& nState, SVerifyReport& report);

struct SRepairReport {
  SVerifyReport verify;          // the deep verify that found what was repaired
  std::string sArchiveSetAside;  // where an archive that did not load now lies; empty if none
};

// The repair run: a deep verify, then prepare-repair (the bad entries' counters to 0, the bad
// loose files out of the list, or an archive that does not load set aside), then the seven
// stages of an update, then a second verify stage that checks deep exactly what the first found
// (CheckRepairedItems) and fails naming the first item that does not check out. The archive stays
// open and locked from the verify to the end of the update unless it was set aside. report is
// filled as far as the run got, also when it fails.
std::exception_ptr RunRepairJob(const SJobInputs& inputs, CCommandQueue& commands,
                                IEventSink& events, IJobStages& stages,
                                std::atomic<int32_t>& nState, SRepairReport& report);

}  // namespace zyr
