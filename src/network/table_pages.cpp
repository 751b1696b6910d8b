#include "network/table_pages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The tables' whole blocks and one block of room for their alignment, so that the blocks lie
// within it whatever its address; never written but through AlignedLargeTables.
alignas(4096) unsigned char tableBytes[(kTableBlocks + 1) * kTableBlockBytes];

}  // namespace

LargeTables& AlignedLargeTables() {
  const uintptr_t at = reinterpret_cast<uintptr_t>(tableBytes);
  const uintptr_t aligned = (at + kTableBlockBytes - 1) & ~uintptr_t{kTableBlockBytes - 1};
  // The records are plain data, all zero as the memory is: the object starts its life here
  // without writing a byte of it.
  static LargeTables* const tables = new (reinterpret_cast<void*>(aligned)) LargeTables;
  return *tables;
}

void CostRows::LayOut(const Flow* _flows, int _count) {
  int next = 0;
  for (int i = 0; i < _count; i++) {
    start[i] = next;
    next += HeldPositions(_flows[i].flowLen);
  }
  for (int i = _count; i < kMaxFlows; i++) start[i] = next;
  memset(cells, 0, sizeof(double) * static_cast<size_t>(std::max(end, next)));
  end = next;
}
