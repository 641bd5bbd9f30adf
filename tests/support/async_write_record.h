// An asynchronous write that records where and how often its routine ran, and the waits the
// asynchronous-write tests of both backends share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zyr {
namespace test {

// A byte pattern that differs per write and per position.
inline void FillPattern(char* p, size_t nBytes, size_t nSeed) {
  for (size_t i = 0; i < nBytes; ++i) p[i] = static_cast<char>((i / 7) * 31 + nSeed * 101);
}

struct STestWrite : platform::SAsyncWrite {
  std::thread::id ranOn;
  int nRuns = 0;
  bool bThrow = false;
  STestWrite() { pfnDone = &Done; }
  static void Done(platform::SAsyncWrite* pSelf) {
    auto* p = static_cast<STestWrite*>(pSelf);
    p->ranOn = std::this_thread::get_id();
    ++p->nRuns;
    if (p->bThrow) throw 42;
  }
};

inline int CountRun(const std::vector<STestWrite>& writes) {
  int n = 0;
  for (const STestWrite& w : writes) n += w.nRuns;
  return n;
}

// Alertable waits until every routine ran; false when that takes unreasonably long.
inline bool WaitForRoutines(const std::vector<STestWrite>& writes) {
  const uint64_t nDeadline = platform::MonotonicNanoseconds() + 30ull * 1000000000u;
  while (CountRun(writes) < static_cast<int>(writes.size())) {
    if (platform::MonotonicNanoseconds() > nDeadline) return false;
    platform::AlertableSleep(100);
  }
  return true;
}

}  // namespace test
}  // namespace zyr
