// The last error of the Windows backend. Its codes are the system's own, so there is next to
// nothing to translate.

#include "platform/platform.h"

namespace zyr {
namespace platform {
namespace {

// The platform's own record rather than GetLastError: the C++ runtime (an allocation, say) may
// overwrite the system's between a failing call and the caller's question.
thread_local uint32_t t_nLastError = kErrorSuccess;

}  // namespace

uint32_t TranslateNativeError(int nNativeError, bool bCreatingName) {
  const uint32_t nError = static_cast<uint32_t>(nNativeError);
  if (bCreatingName && nError == kErrorFileNotFound) return kErrorPathNotFound;
  return nError;
}

uint32_t LastErrorCode() { return t_nLastError; }

void SetLastErrorCode(uint32_t nError) { t_nLastError = nError; }

}  // namespace platform
}  // namespace zyr
