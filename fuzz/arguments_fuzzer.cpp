// libFuzzer target for the command line: every input is an argument list, run through
// RunArgumentsInput; an unsound end of an invocation is a finding.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return StopAtFinding(RunArgumentsInput(data, size));
}
