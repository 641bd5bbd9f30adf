// The fault plan: counts file-modifying operations while armed and faults the chosen one.

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/fault_hook.h"

namespace zyr {
namespace platform {
namespace fault {

// Arming installs a plan with a zero count, CountArmed numbers operations from all threads under
// one mutex, and disarming hands the report back. The mutex guards plan and report; this flag only
// spares unarmed callers the lock, so it is read again once the lock is held.
std::atomic<bool> g_bPlanArmed{false};

namespace {

struct SArmedPlan {
  std::mutex mutex;
  SFaultPlan plan;
  SFaultPlanReport report;
};

SArmedPlan& ArmedPlan() {
  static SArmedPlan* const s_pPlan = new SArmedPlan();  // never destroyed: threads may still ask
  return *s_pPlan;
}

}  // namespace

bool CountArmed(EFileOperation eKind, uint64_t nOffset, uint64_t nLength) {
  SArmedPlan& armed = ArmedPlan();
  std::lock_guard<std::mutex> lock(armed.mutex);
  // Disarmed between the load and the lock.
  if (!g_bPlanArmed.load(std::memory_order_relaxed)) return true;
  const uint64_t nIndex = ++armed.report.nOperations;
  if (armed.plan.bKeepJournal) armed.report.arrJournal.push_back({eKind, nOffset, nLength});
  const uint64_t nAt = armed.plan.nFaultAt;
  // With nFaultAt 3, operations 1 and 2 pass and 3 faults; 4 passes again unless bFromThenOn is
  // set. With 0 nothing faults, yet the count and journal above still grow.
  if (nAt == 0 || nIndex < nAt || (nIndex > nAt && !armed.plan.bFromThenOn)) return true;
  if (armed.plan.eAction == EFaultAction::kEndProcess) {
    if (!armed.plan.sPowerCutJournal.empty() && !SaveJournal(armed.plan.sPowerCutJournal)) {
      fprintf(stderr, "fault plan: the power-cut journal %s could not be saved\n",
              armed.plan.sPowerCutJournal.c_str());
      // The exit code one higher lets the parent tell a lost journal from the planned end.
      std::_Exit(armed.plan.nExitCode + 1);
    }
    std::_Exit(armed.plan.nExitCode);
  }
  SetLastErrorCode(armed.plan.nError);
  return false;
}

}  // namespace fault

void ArmFaultPlan(const SFaultPlan& plan) {
  fault::SArmedPlan& armed = fault::ArmedPlan();
  std::lock_guard<std::mutex> lock(armed.mutex);
  armed.plan = plan;
  armed.report = SFaultPlanReport();
  if (plan.eAction == EFaultAction::kEndProcess && !plan.sPowerCutJournal.empty())
    fault::StartJournal();
  else
    fault::StopJournal();
  // Set last, still under the lock, so whoever sees the flag and then gets the lock finds the new
  // plan complete.
  fault::g_bPlanArmed.store(true, std::memory_order_relaxed);
}

SFaultPlanReport DisarmFaultPlan() {
  fault::SArmedPlan& armed = fault::ArmedPlan();
  std::lock_guard<std::mutex> lock(armed.mutex);
  fault::g_bPlanArmed.store(false, std::memory_order_relaxed);
  fault::StopJournal();
  SFaultPlanReport report = std::move(armed.report);
  // Moving empties the journal vector but only copies nOperations, so the count needs this reset.
  armed.report = SFaultPlanReport();
  return report;
}

}  // namespace platform
}  // namespace zyr
