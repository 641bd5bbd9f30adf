// The power-cut journal is kept by the POSIX backend only: it follows files by descriptor and
// winds them back after the process has ended. Here a plan that asks for one ends the process
// with the "journal not saved" code, and ApplyPowerCut refuses, so that no test takes a plain end
// for a power cut.

#include "platform/win/internal.h"

namespace zyr {
namespace platform {
namespace fault {

std::atomic<bool> g_bJournaling{false};

void StartJournal() {}

void StopJournal() {}

bool SaveJournal(const std::string& sPath) {
  (void)sPath;
  return false;
}

}  // namespace fault

bool ApplyPowerCut(const char* pszJournal, uint64_t nSeed, std::string* pSummary) {
  (void)pszJournal;
  (void)nSeed;
  if (pSummary != nullptr) *pSummary = "no power-cut journal on this system";
  return win::Fail(kErrorInvalidFunction);
}

}  // namespace platform
}  // namespace zyr
