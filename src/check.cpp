/*
 * Reports a failed assertion, then aborts.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

#ifdef VELMORA_ASSERTS_ENABLED
void AssertionFailed(const char* _condition, const char* _file, int _line) {
  // Flushed first, since abort() may discard buffered output.
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", _file, _line, _condition);
  std::abort();
}
#endif
