// libFuzzer target comparing the fast evaluation with the literal model: every input is a few
// option bytes followed by a flow file (RunDifferentialInput); a figure on which the fast
// evaluation strays from the model is a finding.
#include <random>

#include "differential.h"
#include "flow_mutator.h"
#include "harness.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return StopAtFinding(RunDifferentialInput(data, size));
}

// The option bytes now and then, the flow file after them most of the time.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  const size_t head = kDifferentialOptionBytes;
  std::minstd_rand rng(seed);
  if (size < head || max_size <= head) return LLVMFuzzerMutate(data, size, max_size);
  if (rng() % 4 == 0) {
    data[rng() % head] = static_cast<uint8_t>(rng());
    return size;
  }
  return head + MutateFlowFileInput(data + head, size - head, max_size - head, rng(), 80);
}
