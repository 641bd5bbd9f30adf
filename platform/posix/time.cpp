/*
 * Monotonic time as one nanosecond count, and a sleep that outlasts signals.
 */
#include <time.h>

#include <cerrno>

#include "platform/platform.h"

namespace zyr {
namespace platform {

uint64_t MonotonicNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepMilliseconds(uint32_t nMilliseconds) {
  // 1500 becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
  timespec ts{static_cast<time_t>(nMilliseconds / 1000),
              static_cast<long>(nMilliseconds % 1000) * 1000000L};
  // An interrupted call leaves the remaining time in ts, so the retry doesn't start over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
}  // namespace zyr
