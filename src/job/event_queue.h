// Events on their way from the job's threads to the script thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace zyr {

struct SJobEvent {
  const char* pszName = nullptr;  // one of the job's event names: static text
  uint64_t nFilesDone = 0;
  uint64_t nFilesTotal = 0;
  uint64_t nDownloaded = 0;
  uint64_t nTotal = 0;
};

// Whether an event is one of the progress events, which may be merged; start and end events
// may not.
bool IsProgressEvent(const char* pszName);

// A first-in first-out queue that never drops a stage's start or end event. A progress event that
// finds an undelivered progress event of the same name at the tail takes its place, so a slow
// script thread sees the latest figures instead of a backlog, while every event keeps its order.
class CEventQueue {
 public:
  // True when the event took a new place, so exactly one more Take is owed; false when it
  // replaced the waiting tail.
  bool Post(const SJobEvent& event);
  // The oldest waiting event; false when none waits.
  bool Take(SJobEvent& event);

 private:
  std::mutex m_mutex;
  std::deque<SJobEvent> m_events;
};

}  // namespace zyr
