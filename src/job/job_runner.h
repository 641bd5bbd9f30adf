// The stage protocol the update, verify, repair and install jobs share.
#pragma once

#include <string>

#include "job.h"
#include "stage_listener.h"

namespace zyr {

enum EStage {
  kOpenP4k,
  kLocalList,
  kRemoteList,
  kDifference,
  kLooseFiles,
  kStructure,
  kInsideP4k,
  kVerify,
  kPrepareRepair,
  kExtraStores,
};

struct SStageInfo {
  const char* pszStartEvent;
  const char* pszEndEvent;
  const char* pszFailurePrefix;
  const char* pszCancelText;
};

const SStageInfo& GetStageInfo(EStage eStage);

// Runs stages one after the other on the calling thread.
class CJobRunner {
 public:
  // nMaxErrorTextChars bounds the message and the detail of each failure's text.
  CJobRunner(CCommandQueue& commands, IEventSink& events,
             size_t nMaxErrorTextChars = kErrorTextSize)
      : m_commands(commands), m_events(events), m_nMaxErrorTextChars(nMaxErrorTextChars) {}

  // The stage protocol: start event, listener, entry operation (fnEnter, which starts exactly
  // one task on the listener), wait, verdict, end event. Throws the stage's failure exception, or
  // installer_cancelation_exception when the task took a cancel.
  template <typename Enter>
  void Run(EStage eStage, Enter&& fnEnter) {
    const SStageInfo& info = GetStageInfo(eStage);
    m_events.PostEvent(info.pszStartEvent, 0, 0, 0, 0);
    {
      CStageListener listener(m_commands, m_throttle, m_nMaxErrorTextChars);
      RegisterProgressHandler(eStage, listener);
      fnEnter(listener);
      listener.WaitForTask();
      // A task that failed and also took a cancel reports the failure.
      if (listener.HasError())
        ThrowStageFailure(eStage, listener.ErrorText(), listener.ErrorType());
      if (listener.WasCanceled()) throw installer_cancelation_exception(info.pszCancelText);
      listener.FlushProgress();
    }
    m_events.PostEvent(info.pszEndEvent, 0, 0, 0, 0);
  }

  // A step of the job's own between stages, on the calling thread: an SErrorEvent it throws ends
  // the run as a stage's failure would, "DISK IS FULL" as a disk-full failure.
  template <typename Step>
  auto RunStep(Step&& fnStep) {
    try {
      return fnStep();
    } catch (const SErrorEvent& error) {
      ThrowStepFailure(error);
    }
  }

 private:
  [[noreturn]] static void ThrowStageFailure(EStage eStage, const std::string& sErrorText,
                                             int32_t nErrorType);
  [[noreturn]] void ThrowStepFailure(const SErrorEvent& error) const;
  void RegisterProgressHandler(EStage eStage, CStageListener& listener);
  // Words: files total, files done, bytes total, bytes done.
  void RegisterFilesProgress(CStageListener& listener, int32_t nEventId, const char* pszName);

  CCommandQueue& m_commands;
  IEventSink& m_events;
  const size_t m_nMaxErrorTextChars;
  // One window per run: another Installer's progress in the same process never closes it.
  CProgressThrottle m_throttle;
};

}  // namespace zyr
