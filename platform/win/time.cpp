// The performance counter as the monotonic clock.

#include "platform/win/internal.h"

namespace zyr {
namespace platform {

uint64_t MonotonicNanoseconds() {
  static const uint64_t s_nFrequency = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);  // never fails on Windows XP and later
    return static_cast<uint64_t>(frequency.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const uint64_t nTicks = static_cast<uint64_t>(counter.QuadPart);
  // Whole seconds and the rest apart, so that the product cannot overflow.
  return nTicks / s_nFrequency * 1000000000u + nTicks % s_nFrequency * 1000000000u / s_nFrequency;
}

void SleepMilliseconds(uint32_t nMilliseconds) {
  // Not alertable: completions run only in AlertableSleep.
  Sleep(nMilliseconds);
}

}  // namespace platform
}  // namespace zyr
