// libFuzzer target for the command line: every input is an argument list, run through
// RunArgumentsInput; an unsound end of an invocation is a finding.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = RunArgumentsInput(data, size);
  if (!problem.empty()) {
    fprintf(stderr, "velmora fuzz finding: %s\n", problem.c_str());
    abort();
  }
  return 0;
}
