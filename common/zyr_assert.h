// Preconditions that only a programming error can break. They stay on in release builds: a
// broken precondition here would otherwise turn into corrupted data further on.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zyr {

[[noreturn]] inline void AssertionFailed(const char* pszCondition, const char* pszFile, int nLine) {
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", pszCondition, pszFile, nLine);
  std::abort();
}

}  // namespace zyr

// Stops the process with the condition's text when the condition is false.
#define ZYR_ASSERT(bCondition) \
  ((bCondition) ? static_cast<void>(0) : ::zyr::AssertionFailed(#bCondition, __FILE__, __LINE__))
