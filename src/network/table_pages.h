// The memory of the large process-wide tables: the grid and the flow table (network/network.h)
// and the cost rows (evaluation/evaluation.h). Each is sized for the most a run may hold, and a
// run writes only the front of each record (the first entries of a node, the first path
// positions of a flow and of its rows), so a large run touches a page or two of small pieces all
// over the tables. The tables lie together in zero-initialised memory, alone in whole blocks of
// kTableBlockBytes: nothing is written to them at start-up, and a run takes in only the pages it
// writes. They stay on ordinary pages: huge pages would take a large run's tables in with a few
// faults, but one costs milliseconds whenever the system has to gather one, as it does when the
// machine has been idle a few seconds, which made separate invocations slower.
#ifndef VELMORA_NETWORK_TABLE_PAGES_H_
#define VELMORA_NETWORK_TABLE_PAGES_H_

#include <atomic>
#include <cstddef>
#include <cstring>

#include "check.h"
#include "network/network.h"

// The size and alignment of the tables' blocks: a huge page's on the machines the program runs on,
// so that the tables share no page with other data.
constexpr size_t kTableBlockBytes = size_t{2} << 20;

// Cost rows of one run: row = flow, column = path position. Row i holds the path positions of
// flow i (HeldPositions of its flowLen), the rows one after another in flow order, so that a run
// of many short paths writes the few pages that its positions take, not a page or two per row as
// rows of the most positions a path may hold would. CostRows[i][m] is position m of flow i's
// row; a row has no positions beyond its path's.
struct CostRows {
  double* operator[](int _i) { return cells + start[_i]; }
  const double* operator[](int _i) const { return cells + start[_i]; }
  // Lays the rows out anew for the _count flows _flows, all of them 0; the cells that the layout
  // before wrote are cleared, and no others are touched.
  void LayOut(const Flow* _flows, int _count);
  // Positions of all rows, as laid out.
  int Cells() const { return end; }

  int start[kMaxFlows];
  int end;  // the cells in use: the positions of all rows
  double cells[kMaxFlows * kMaxPathNodes];
};

// Blocks of T for Holders holders (the grid's nodes, the flows), each holder's items in one
// block of one of the sizes of Sizes::kBlock, growing to the next size as it fills: handed out
// from the front of the store or taken back from the blocks of that size that holders have
// outgrown. Every holder takes a block of each size at most once, so the store holds the worst
// run. All cells are zero but the items the holders hold.
template <typename T, typename Sizes, int Holders>
struct BlockStore {
  static constexpr int kSizes = sizeof(Sizes::kBlock) / sizeof(Sizes::kBlock[0]);
  static constexpr int Total() {
    int total = 0;
    for (int size : Sizes::kBlock) total += size;
    return total;
  }
  static constexpr int kCells = Holders * Total();

  // The size number of the smallest block of at least _room items.
  static int SizeOf(int _room) {
    int c = 0;
    while (Sizes::kBlock[c] < _room) c++;
    return c;
  }
  // A block of size number _size, all zero.
  T* Take(int _size) {
    if (freeCount[_size] > 0) return &cells[freeAt[_size][--freeCount[_size]]];
    VELMORA_ASSERT(used + Sizes::kBlock[_size] <= kCells);
    T* block = &cells[used];
    used += Sizes::kBlock[_size];
    return block;
  }
  // Moves the _count items of the block at *_block (of *_room items, nullptr with 0) to a block
  // of at least _need items; the store takes the old block back, cleared.
  void Grow(T** _block, int* _room, int _count, int _need) {
    const int size = SizeOf(_need);
    T* to = Take(size);
    if (*_block != nullptr) {
      if (_count > 0) {
        memcpy(to, *_block, sizeof(T) * _count);
        memset(*_block, 0, sizeof(T) * _count);
      }
      const int old = SizeOf(*_room);
      freeAt[old][freeCount[old]++] = static_cast<int>(*_block - cells);
    }
    *_block = to;
    *_room = Sizes::kBlock[size];
  }
  // Forgets every block; the holders have cleared the items they held.
  void Empty() {
    used = 0;
    for (int& count : freeCount) count = 0;
  }

  T cells[kCells];
  int used;               // cells handed out, from the front
  int freeCount[kSizes];  // blocks outgrown, per size, and where they start
  int freeAt[kSizes][Holders];
};

// The entries of a node: 3 for its first ones, then about half as many again at each step up to
// kMaxNodeFlows. (Steps of half a block waste less room than doubling: heavy's 3900 entries at
// 398 nodes take 114 pages of the store, against 130 with blocks of 4, 8, 16...)
struct EntryBlocks {
  static constexpr int kBlock[] = {3, 5, 8, 12, 18, 27, 40, 60, kMaxNodeFlows};
};
using EntryStore = BlockStore<Nodeflow, EntryBlocks, kGridSize * kGridSize>;

// The path of a flow: 8 positions for a flow's sender and first legs, doubling up to
// kMaxPathNodes; a walk takes the room of its whole leg at once.
struct PathBlocks {
  static constexpr int kBlock[] = {8, 16, 32, 64, 128, 256, kMaxPathNodes};
};
using PathStore = BlockStore<int, PathBlocks, kMaxFlows>;

// The tables' storage; the modules that fill them name them (nodes, flows, CF_node,
// CF_node_ack; the entry store belongs to nodes). All start zero, as zero-initialised memory that
// costs nothing until a page of it is written.
struct LargeTables {
  Node nodes[kGridSize][kGridSize];
  Flow flows[kMaxFlows];
  CostRows CF_node;
  CostRows CF_node_ack;
  EntryStore entries;
  PathStore paths;
};
// The whole blocks that hold the tables.
constexpr size_t kTableBlocks = 5;
static_assert(sizeof(LargeTables) <= kTableBlocks * kTableBlockBytes,
              "the tables fit in their blocks");

// The tables, at the first multiple of kTableBlockBytes within zero-initialised memory of the
// program that holds them and one block more. The alignment is found when the process starts
// rather than asked of the program's layout: a segment aligned to a huge page makes the start of
// every process measurably slower. The names of the tables are bound to it when the process
// starts (before main), and nothing reads them before that.
LargeTables& AlignedLargeTables();

// Placed after the write that is to be a record's first access, before the first read of it: the
// compiler would otherwise be free to read the record's fields first. It orders the code only; it
// costs no instruction.
inline void KeepWriteFirst() { std::atomic_signal_fence(std::memory_order_seq_cst); }

#endif  // VELMORA_NETWORK_TABLE_PAGES_H_
