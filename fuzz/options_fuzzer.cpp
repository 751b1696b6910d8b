// libFuzzer target for the option parser alone: every input is a command line, its arguments
// separated by NUL bytes, parsed as an invocation parses it (RunOptionsInput); an unsound end or
// options other than the rule of pairs makes them is a finding.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return StopAtFinding(RunOptionsInput(data, size));
}
