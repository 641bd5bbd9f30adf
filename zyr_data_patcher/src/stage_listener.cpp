#include "stage_listener.h"

#include <exception>
#include <memory>
#include <new>

namespace zyr {
namespace {
constexpr const char* kUnit = "zyr_data_patcher\\src\\StageListener";
}

void CCommandQueue::Push(const SJobCommand& command) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.push_back(command);
}

bool CCommandQueue::Empty() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.empty();
}

bool CCommandQueue::TryPop(SJobCommand& command) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_queue.empty()) return false;
  command = m_queue.front();
  m_queue.pop_front();
  return true;
}

bool CCommandQueue::TakeCancel() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
    if (it->nCode == JOB_COMMAND_CANCEL) {
      m_queue.erase(it);
      return true;
    }
  }
  return false;
}

bool CCommandQueue::HasCancel() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const SJobCommand& command : m_queue)
    if (command.nCode == JOB_COMMAND_CANCEL) return true;
  return false;
}

void CCommandQueue::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.clear();
}

bool CProgressThrottle::ShouldForward() {
  const uint64_t nNow = m_pfnClock();
  uint64_t nLast = m_nLastNs.load(std::memory_order_relaxed);
  if (nLast == kUnset) {
    // The very first call only starts the window. If another thread won the race, measure
    // against its start instead.
    if (m_nLastNs.compare_exchange_strong(nLast, nNow, std::memory_order_relaxed)) return false;
  }
  // A later stamp from a racing thread means no window has passed for this caller.
  if (nNow <= nLast || (nNow - nLast) / 1000000u <= kWindowMs) return false;
  m_nLastNs.store(nNow, std::memory_order_relaxed);
  return true;
}

void IStageListener::NotifyThrottled(const SStageEvent& event) {
  if (m_pThrottle->ShouldForward())
    OnEvent(event);
  else
    OnThrottled(event);
}

void StartTask(IStageListener& listener, std::function<void()> fnTask) {
  IStageListener* pListener = &listener;
  // The body owns the task and destroys it, on its thread, before the stage is told: whatever the
  // task held (the archive above all) is released before the job can end, so the job's own
  // release is the last one and nothing of a finished run outlives it.
  auto pTask = std::make_shared<std::function<void()>>(std::move(fnTask));
  auto fnBody = [pListener, pTask]() mutable {
    try {
      (*pTask)();
    } catch (const SErrorEvent& error) {
      pListener->OnError(error);
    } catch (const std::exception& e) {
      pListener->OnError(MakeInvariantEvent("StartTask", kUnit, __LINE__, e.what()));
    } catch (...) {
      pListener->OnError(
          MakeInvariantEvent("StartTask", kUnit, __LINE__, "task failed with an unknown failure"));
    }
    pTask.reset();
    pListener->OnTaskFinished();
  };
  if (!platform::StartDetachedThread(std::move(fnBody))) {
    listener.OnError(MakeInvariantEvent("StartTask", kUnit, __LINE__, "unable to start a thread"));
    listener.OnTaskFinished();
  }
}

CStageListener::CStageListener(CCommandQueue& commands, CProgressThrottle& throttle,
                               size_t nMaxErrorTextChars)
    : m_commands(commands), m_nMaxErrorTextChars(nMaxErrorTextChars) {
  ShareProgressThrottle(throttle);
}

void CStageListener::RegisterHandler(int32_t nEventId, Handler fnHandler) {
  m_handlers[nEventId] = std::move(fnHandler);
}

void CStageListener::OnEvent(const SStageEvent& event) {
  auto it = m_handlers.find(event.nEventId);
  if (it == m_handlers.end()) return;
  {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    m_held.erase(event.nEventId);
  }
  it->second(event);
}

void CStageListener::OnThrottled(const SStageEvent& event) {
  if (m_handlers.find(event.nEventId) == m_handlers.end()) return;
  SStageEvent held = event;
  held.pszName = nullptr;  // valid for the call only; no progress handler reads it
  std::lock_guard<std::mutex> lock(m_heldMutex);
  m_held[event.nEventId] = held;
}

void CStageListener::FlushProgress() {
  std::map<int32_t, SStageEvent> held;
  {
    std::lock_guard<std::mutex> lock(m_heldMutex);
    held.swap(m_held);
  }
  for (const auto& entry : held) m_handlers[entry.first](entry.second);
}

void CStageListener::OnError(const SErrorEvent& error) {
  std::lock_guard<std::mutex> lock(m_errorMutex);
  if (m_bError) return;
  m_sErrorText = ComposeErrorText(error, m_nMaxErrorTextChars);
  m_nErrorType = error.nType;
  m_bError = true;
}

bool CStageListener::OnRecoverableError(const SErrorEvent&) { return true; }

bool CStageListener::HasCommand() { return !m_commands.Empty(); }

void CStageListener::PopCommand(SJobCommand& command) {
  if (!m_commands.TryPop(command)) {
    // Only a caller that skipped HasCommand, or raced another popper, gets here.
    command = SJobCommand{-1, 0};
    return;
  }
  if (command.nCode == JOB_COMMAND_CANCEL) m_bCanceled = true;
}

bool CStageListener::TakeCancel() {
  if (!m_commands.TakeCancel()) return false;
  m_bCanceled = true;
  return true;
}

void CStageListener::OnTaskFinished() { m_completion.Set(); }

void CStageListener::WaitForTask() { m_completion.Wait(platform::kInfinite); }

}  // namespace zyr
