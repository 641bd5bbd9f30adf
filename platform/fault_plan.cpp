// The fault plan: counts file-modifying operations while armed and faults the chosen one.

#include <cstdlib>
#include <mutex>

#include "platform/fault_hook.h"

namespace zyr {
namespace platform {
namespace fault {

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
  if (nIndex != armed.plan.nFaultAt) return true;
  if (armed.plan.eAction == EFaultAction::kEndProcess) std::_Exit(armed.plan.nExitCode);
  SetLastErrorCode(armed.plan.nError);
  return false;
}

}  // namespace fault

void ArmFaultPlan(const SFaultPlan& plan) {
  fault::SArmedPlan& armed = fault::ArmedPlan();
  std::lock_guard<std::mutex> lock(armed.mutex);
  armed.plan = plan;
  armed.report = SFaultPlanReport();
  fault::g_bPlanArmed.store(true, std::memory_order_relaxed);
}

SFaultPlanReport DisarmFaultPlan() {
  fault::SArmedPlan& armed = fault::ArmedPlan();
  std::lock_guard<std::mutex> lock(armed.mutex);
  fault::g_bPlanArmed.store(false, std::memory_order_relaxed);
  SFaultPlanReport report = std::move(armed.report);
  armed.report = SFaultPlanReport();
  return report;
}

}  // namespace platform
}  // namespace zyr
