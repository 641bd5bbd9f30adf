/*
 * Queues job events under one mutex; a progress event replaces a waiting tail of the same name,
 * and anything else is appended.
 */
#include "event_queue.h"

#include <cstring>

namespace zyr {

bool IsProgressEvent(const char* pszName) {
  static const char* const kProgressNames[] = {"installer@retrieve-remote-file-list-progress",
                                               "installer@update-loose-files-progress",
                                               "installer@update-files-inside-p4k-progress",
                                               "installer@verify-progress"};
  for (const char* pszProgress : kProgressNames)
    if (strcmp(pszName, pszProgress) == 0) return true;
  return false;
}

bool CEventQueue::Post(const SJobEvent& event) {
  const bool bProgress = IsProgressEvent(event.pszName);
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the tail is compared, and by text: after verify-progress and verify-end, another
  // verify-progress is appended, so it cannot overtake the end event. pszName must be set, since
  // strcmp takes no null.
  if (bProgress && !m_events.empty() && strcmp(m_events.back().pszName, event.pszName) == 0) {
    m_events.back() = event;
    return false;
  }
  m_events.push_back(event);
  return true;
}

bool CEventQueue::Take(SJobEvent& event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_events.empty()) return false;
  event = m_events.front();
  m_events.pop_front();
  return true;
}

}  // namespace zyr
