// libFuzzer target for the flow file reader alone: every input is a flow file, read and its
// paths built as the first run of an invocation does (RunFlowReaderInput), with the
// structure-aware mutation; an unsound end or an unsound flow table is a finding.
#include "flow_mutator.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return StopAtFinding(RunFlowReaderInput(data, size));
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  // The reader is fuzzed mostly on what no structure-aware mutation makes, and libFuzzer's own
  // mutations cost a fraction of a structured one: most of the mutations are libFuzzer's.
  return MutateFlowFileInput(data, size, max_size, seed, 15);
}
