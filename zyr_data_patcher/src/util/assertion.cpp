/*
 * Reports a failed condition on stderr, then ends the process.
 */
#include <cstdio>
#include <cstdlib>

#include "util.h"

namespace zyr {

void AssertionFailed(const char* pszCondition, const char* pszFile, int nLine) {
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", pszCondition, pszFile, nLine);
  // Runs no destructors or atexit handlers.
  abort();
}

}  // namespace zyr
