// How subsystem tasks talk back to the job: events, failures, script commands and completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "errors.h"
#include "platform/platform.h"

namespace zyr {

// Script commands, as queued by the Installer's methods.
enum EJobCommand : int32_t {
  JOB_COMMAND_CANCEL = 0,
  JOB_COMMAND_PAUSE = 1,
  JOB_COMMAND_RESUME = 2,
  JOB_COMMAND_SET_CONCURRENT_TRANSFERS = 3,
  JOB_COMMAND_SET_MAXIMUM_DOWNLOAD_BANDWIDTH = 4,
  JOB_COMMAND_SET_MAXIMUM_TRANSFERS_IN_FLIGHT = 5,
  JOB_COMMAND_SET_RETRIES_PER_FILE = 6,
};

struct SJobCommand {
  int32_t nCode;
  int64_t nValue;  // the new option value for codes 3 to 6, else 0
};

// First-in first-out queue of script commands; the script thread pushes, task threads pop.
class CCommandQueue {
 public:
  void Push(const SJobCommand& command);
  bool Empty() const;
  // Takes the oldest command; false when there is none.
  bool TryPop(SJobCommand& command);
  // Takes the oldest cancel wherever it waits, leaving the other commands in their order; false
  // when no cancel waits.
  bool TakeCancel();
  bool HasCancel() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::deque<SJobCommand> m_queue;
};

// Event ids a task can send to its stage.
enum EStageEventId : int32_t {
  STAGE_EVENT_ARCHIVE_LOADING = 0,
  STAGE_EVENT_ARCHIVE_DOWNLOAD = 2,
  STAGE_EVENT_LOOSE_DOWNLOAD = 4,
  STAGE_EVENT_ZERO_FILL = 5,
  STAGE_EVENT_MANIFEST_DOWNLOAD = 6,
  STAGE_EVENT_METADATA_PARSING = 7,
  STAGE_EVENT_VERIFY = 8,
};

struct SStageEvent {
  static constexpr int kWordCount = 8;
  int32_t nEventId = 0;
  uint64_t nWords[kWordCount] = {};  // nWords[0] is "word 1"
  const char* pszName = nullptr;     // the download's name (id 6); valid for the call only
};

// Forwards at most one event per window: strictly more than 100 whole milliseconds must have
// passed since the last forwarded event, and the first call only starts the clock.
class CProgressThrottle {
 public:
  using ClockFn = uint64_t (*)();
  explicit CProgressThrottle(ClockFn pfnClock = &platform::MonotonicNanoseconds)
      : m_pfnClock(pfnClock) {}
  bool ShouldForward();

 private:
  static constexpr uint64_t kUnset = ~uint64_t(0);
  static constexpr uint64_t kWindowMs = 100;
  ClockFn m_pfnClock;
  std::atomic<uint64_t> m_nLastNs{kUnset};
};

class IStageListener {
 public:
  IStageListener() = default;
  IStageListener(const IStageListener&) = delete;
  IStageListener& operator=(const IStageListener&) = delete;
  virtual ~IStageListener() = default;
  virtual void OnEvent(const SStageEvent& event) = 0;
  // A failure that ends the task.
  virtual void OnError(const SErrorEvent& error) = 0;
  // May the task go on after this failure (or carry out the step the record names)?
  virtual bool OnRecoverableError(const SErrorEvent& error) = 0;
  virtual bool HasCommand() = 0;
  // Call only after HasCommand answered true.
  virtual void PopCommand(SJobCommand& command) = 0;
  // For tasks that honour only a cancel: takes a waiting cancel out of turn and leaves every other
  // command queued for the stages that act on it. True when one was taken.
  virtual bool TakeCancel() = 0;
  // The task has ended; called once, after its last OnError or OnEvent.
  virtual void OnTaskFinished() = 0;

  // Progress goes through the throttle before it reaches OnEvent; what it holds back goes to
  // OnThrottled.
  void NotifyThrottled(const SStageEvent& event);
  virtual void OnThrottled(const SStageEvent&) {}

  // The throttle NotifyThrottled uses: the listener's own unless one is shared with it. The job
  // shares one per run, so that two runs in one process never drop each other's progress.
  CProgressThrottle& ProgressThrottle() { return *m_pThrottle; }
  void ShareProgressThrottle(CProgressThrottle& throttle) { m_pThrottle = &throttle; }

 private:
  CProgressThrottle m_ownThrottle;
  CProgressThrottle* m_pThrottle = &m_ownThrottle;
};

// Runs fnTask on a new thread and returns at once. A thrown SErrorEvent goes to OnError; any other
// failure is reported as an invariant failure carrying its text. Then the task, with every copy it
// owns, is destroyed, and OnTaskFinished follows in every case.
void StartTask(IStageListener& listener, std::function<void()> fnTask);

// The job's listener: one per stage, on the stage's stack.
class CStageListener final : public IStageListener {
 public:
  using Handler = std::function<void(const SStageEvent&)>;

  // nMaxErrorTextChars bounds the message and the detail of the failure text it keeps.
  CStageListener(CCommandQueue& commands, CProgressThrottle& throttle,
                 size_t nMaxErrorTextChars = kErrorTextSize);

  void RegisterHandler(int32_t nEventId, Handler fnHandler);

  void OnEvent(const SStageEvent& event) override;
  // Keeps the latest progress the throttle held back, for FlushProgress.
  void OnThrottled(const SStageEvent& event) override;
  void OnError(const SErrorEvent& error) override;
  bool OnRecoverableError(const SErrorEvent& error) override;
  bool HasCommand() override;
  void PopCommand(SJobCommand& command) override;
  bool TakeCancel() override;
  void OnTaskFinished() override;

  // Blocks until the task has finished.
  void WaitForTask();
  // After WaitForTask: hands the handlers each progress event the throttle held back after the
  // last one they got, so that a stage's last progress carries its final figures.
  void FlushProgress();

  // Read these after WaitForTask only.
  bool HasError() const { return m_bError; }
  bool WasCanceled() const { return m_bCanceled; }
  const std::string& ErrorText() const { return m_sErrorText; }
  int32_t ErrorType() const { return m_nErrorType; }

 private:
  CCommandQueue& m_commands;
  const size_t m_nMaxErrorTextChars;
  platform::CEvent m_completion{platform::CEvent::EReset::kAuto};
  std::mutex m_errorMutex;  // a task may report from more than one of its threads
  bool m_bError = false;
  std::atomic<bool> m_bCanceled{false};
  std::string m_sErrorText;
  int32_t m_nErrorType = ERROR_NONE;
  std::map<int32_t, Handler> m_handlers;
  std::mutex m_heldMutex;  // progress comes from the task's threads
  std::map<int32_t, SStageEvent> m_held;
};

}  // namespace zyr
