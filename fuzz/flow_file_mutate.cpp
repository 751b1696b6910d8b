// The libFuzzer side of the flow-file mutation: the structure-aware mutation most of the time,
// libFuzzer's own byte mutation otherwise and wherever the structure offers nothing to change.
#include <cstring>
#include <random>
#include <string>

#include "flow_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* _data, size_t _size, size_t _maxSize);

size_t MutateFlowFileInput(uint8_t* _data, size_t _size, size_t _maxSize, unsigned _seed,
                           int _structuredPercent) {
  std::minstd_rand rng(_seed);
  if (static_cast<int>(rng() % 100) < _structuredPercent) {
    const std::string text(reinterpret_cast<const char*>(_data), _size);
    const std::string mutated = MutateFlowFile(text, _maxSize, static_cast<uint32_t>(rng()));
    if (!mutated.empty()) {
      memcpy(_data, mutated.data(), mutated.size());
      return mutated.size();
    }
  }
  return LLVMFuzzerMutate(_data, _size, _maxSize);
}
