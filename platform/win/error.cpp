// The Windows backend's codes are the system's own, so there is next to nothing to translate.

#include "platform/platform.h"

namespace zyr {
namespace platform {

uint32_t TranslateNativeError(int nNativeError, bool bCreatingName) {
  const uint32_t nError = static_cast<uint32_t>(nNativeError);
  if (bCreatingName && nError == kErrorFileNotFound) return kErrorPathNotFound;
  return nError;
}

}  // namespace platform
}  // namespace zyr
