// The backends' side of the fault plan: every file-modifying operation asks before it touches
// the file. Not part of the platform interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace zyr {
namespace platform {
namespace fault {

extern std::atomic<bool> g_bPlanArmed;

// Counts the operation under the armed plan; false (last error set) when it is to fail. Ends the
// process when the plan says so.
bool CountArmed(EFileOperation eKind, uint64_t nOffset, uint64_t nLength);

// Whether the operation may go ahead. Unarmed, this is the one relaxed load the plan costs.
inline bool Allows(EFileOperation eKind, uint64_t nOffset = 0, uint64_t nLength = 0) {
  return !g_bPlanArmed.load(std::memory_order_relaxed) || CountArmed(eKind, nOffset, nLength);
}

// The power-cut journal (one backend file each). Every hook is called only while
// g_bJournaling holds, and never with the plan's lock held except SaveJournal.
extern std::atomic<bool> g_bJournaling;

void StartJournal();
void StopJournal();
// Called by the plan as it ends the process; false when the journal could not be written.
bool SaveJournal(const std::string& sPath);

}  // namespace fault
}  // namespace platform
}  // namespace zyr
