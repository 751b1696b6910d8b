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

// The entries of the grid's nodes (Node::flows), each node's in one block: of 3 entries for its
// first ones, then about half as many again at each step up to kMaxNodeFlows as they grow,
// handed out from the front of the store or taken back from the blocks of that size that nodes
// have outgrown in the run. Every node takes a block of each size at most once, so the store
// holds the worst run. (Steps of half a block waste less room than doubling: heavy's 3900
// entries at 398 nodes take 114 pages of the store, against 130 with blocks of 4, 8, 16...)
struct EntryStore {
  static constexpr int kSizes = 9;
  static constexpr int kBlock[kSizes] = {3, 5, 8, 12, 18, 27, 40, 60, kMaxNodeFlows};
  static constexpr int kCells =
      kGridSize * kGridSize * (3 + 5 + 8 + 12 + 18 + 27 + 40 + 60 + kMaxNodeFlows);
  Nodeflow cells[kCells];  // all zero but the entries the nodes hold
  int used;                // cells handed out, from the front
  int freeCount[kSizes];   // blocks outgrown, per size, and where they start
  int freeAt[kSizes][kGridSize * kGridSize];
};

// The tables' storage; the modules that fill them name them (nodes, flows, CF_node,
// CF_node_ack; the entry store belongs to nodes). All start zero, as zero-initialised memory that
// costs nothing until a page of it is written.
struct LargeTables {
  Node nodes[kGridSize][kGridSize];
  Flow flows[kMaxFlows];
  CostRows CF_node;
  CostRows CF_node_ack;
  EntryStore entries;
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
