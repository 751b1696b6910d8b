// libFuzzer target for the flow file: every input is a flow file, run through
// RunFlowFileInput; an unsound end of an invocation is a finding.
#include "flow_mutator.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return StopAtFinding(RunFlowFileInput(data, size));
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  return MutateFlowFileInput(data, size, max_size, seed, 80);
}
