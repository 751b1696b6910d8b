// A structure-aware mutation of flow files for the fuzzing targets. The text is cut into its
// blank-separated items, and each item is given the role that the reader would give it at that
// place (flow count, node identifier, window, memory, leg count, error rate, cache weight);
// a mutation then changes one or a few items within and at the edges of their role's range, adds
// or removes a leg or a flow, and most of the time brings the counts in line with what follows,
// so that most mutated files get past the reader into the cost model.
#ifndef VELMORA_FUZZ_FLOW_MUTATOR_H_
#define VELMORA_FUZZ_FLOW_MUTATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The role of an item in a flow file.
enum class ItemRole { kCount, kSource, kWindow, kMemory, kLegs, kDest, kRate, kWeight, kOther };

struct FlowItem {
  std::string text;
  ItemRole role;
};

// The items of _text with their roles, in order. Items past the last leg the counts call for are
// kOther; a file cut short gives roles to what is there.
std::vector<FlowItem> SplitFlowFile(const std::string& _text);

// The flow file of _items, one flow header or leg a line, the items kept as they are.
std::string JoinFlowFile(const std::vector<FlowItem>& _items);

// One structure-aware mutation of _text, of at most _maxSize bytes, drawn from _seed; "" when
// none applies (an empty file), for the caller to mutate the bytes instead.
std::string MutateFlowFile(const std::string& _text, size_t _maxSize, uint32_t _seed);

// The custom mutator of a libFuzzer target whose inputs are flow files: the structure-aware
// mutation in _structuredPercent of the calls, libFuzzer's own byte mutation (LLVMFuzzerMutate)
// otherwise.
size_t MutateFlowFileInput(uint8_t* _data, size_t _size, size_t _maxSize, unsigned _seed,
                           int _structuredPercent);

#endif  // VELMORA_FUZZ_FLOW_MUTATOR_H_
