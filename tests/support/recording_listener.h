// A stage listener for unit tests: records what a task reports, answers recoverable failures as
// told, and hands out the commands a test queued.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "stage_listener.h"

namespace zyr {
namespace test {

// A task may report from its own thread while a test queues commands, so one mutex covers the
// queue and the recording. The public vectors are read without that lock: wait on finished before
// looking at them.
class CRecordingListener final : public IStageListener {
 public:
  // What OnRecoverableError answers.
  bool bApproveRecoverable = true;

  void OnEvent(const SStageEvent& event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    arrEvents.push_back(event);
  }
  void OnError(const SErrorEvent& error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    arrErrors.push_back(error);
  }
  bool OnRecoverableError(const SErrorEvent& error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    arrRecoverable.push_back(error);
    return bApproveRecoverable;
  }
  bool HasCommand() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_commands.empty();
  }
  // The queue must hold something: front() of an empty deque is undefined, so HasCommand comes
  // first.
  void PopCommand(SJobCommand& command) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    command = m_commands.front();
    m_commands.pop_front();
  }
  bool TakeCancel() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes the first cancel wherever it stands and keeps the rest in order: with two other
    // commands ahead of it, both stay queued. The erase ends the use of the iterator, hence the
    // immediate return.
    for (auto it = m_commands.begin(); it != m_commands.end(); ++it) {
      if (it->nCode != JOB_COMMAND_CANCEL) continue;
      m_commands.erase(it);
      ++nCancelsTaken;
      return true;
    }
    return false;
  }
  void OnTaskFinished() override { finished.Set(); }

  void QueueCommand(const SJobCommand& command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands.push_back(command);
  }

  std::vector<SStageEvent> arrEvents;
  std::vector<SErrorEvent> arrErrors;
  std::vector<SErrorEvent> arrRecoverable;
  int nCancelsTaken = 0;
  // Manual reset, so a wait that begins after the task ended still returns.
  platform::CEvent finished{platform::CEvent::EReset::kManual};

 private:
  std::mutex m_mutex;
  std::deque<SJobCommand> m_commands;
};

}  // namespace test
}  // namespace zyr
