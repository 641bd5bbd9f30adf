#include <sched.h>

#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace zyr {
namespace platform {

bool StartDetachedThread(std::function<void()> fnBody) {
  try {
    std::thread(std::move(fnBody)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

uint32_t ProcessorCount() {
  // The affinity mask rather than the machine's count: a container or a pinned process may use
  // fewer processors than the machine has.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int nCount = CPU_COUNT(&set);
    if (nCount > 0) return static_cast<uint32_t>(nCount);
  }
  const unsigned nHardware = std::thread::hardware_concurrency();
  return nHardware > 0 ? nHardware : 1;
}

}  // namespace platform
}  // namespace zyr
