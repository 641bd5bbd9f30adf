// The per-thread last error of the platform layer.

#include "platform/platform.h"

namespace zyr {
namespace platform {
namespace {

// The platform's own record rather than the system's (errno, GetLastError): the C++ runtime (an
// allocation, say) may overwrite those between a failing call and the caller's question.
thread_local uint32_t t_nLastError = kErrorSuccess;

}  // namespace

uint32_t LastErrorCode() { return t_nLastError; }

void SetLastErrorCode(uint32_t nError) { t_nLastError = nError; }

}  // namespace platform
}  // namespace zyr
