// The memory of the large process-wide tables: the grid and the flow table (network/network.h)
// and the cost rows (evaluation/evaluation.h). Each is sized for the most a run may hold, and a
// run writes only the front of each record (the first entries of a node, the first path
// positions of a flow and of its rows), so a large run touches a page or two of small pieces all
// over the tables: the process then spends more time taking in fresh pages than evaluating. The
// tables lie together, alone in whole blocks of kTableBlockBytes, and a run that is going to
// spread over them asks for the blocks to be backed by huge pages before it writes the first
// byte, so that a few faults take in all of them. A small run leaves them on ordinary pages and
// takes in only the pages it writes.
#ifndef VELMORA_NETWORK_TABLE_PAGES_H_
#define VELMORA_NETWORK_TABLE_PAGES_H_

#include <atomic>
#include <cstddef>

#include "network/network.h"

// The size and alignment of a huge page on the machines the program runs on.
constexpr size_t kTableBlockBytes = size_t{2} << 20;

// The flows of a run from which on its spread over the tables outweighs the few huge pages that
// hold them whole: each flow touches pages of its own in the flow table and the cost rows, and
// a page per node on its path in the grid.
const int kLargeRunFlows = 32;

// The tables' storage; the modules that fill them name them (nodes, flows, CF_node,
// CF_node_ack). All start zero, as zero-initialised memory that costs nothing until a page of it
// is written.
struct LargeTables {
  Node nodes[kGridSize][kGridSize];
  Flow flows[kMaxFlows];
  double CF_node[kMaxFlows][kMaxPathNodes];
  double CF_node_ack[kMaxFlows][kMaxPathNodes];
};
// The whole blocks that hold the tables.
constexpr size_t kTableBlocks = 2;
static_assert(sizeof(LargeTables) <= kTableBlocks * kTableBlockBytes,
              "the tables fit in two huge pages");

// The tables, at the first multiple of kTableBlockBytes within zero-initialised memory of the
// program that holds them and one block more. The alignment is found when the process starts
// rather than asked of the program's layout: a segment aligned to a huge page makes the start of
// every process measurably slower. The names of the tables are bound to it when the process
// starts (before main), and nothing reads them before that.
LargeTables& AlignedLargeTables();

// Asks that the tables be backed by huge pages from here on, where the system offers them; only
// the first call of the process does anything. Only a hint: the contents stay as they are, and
// where no huge page is given the tables take ordinary pages as before. It helps only where the
// tables' pages have not been written yet, and only when the first access to each block is a
// write (a read first maps a shared page of zeros that a write then splits into ordinary
// pages), which the tables' writers see to. The reader calls it when the flow file's count
// reaches kLargeRunFlows, before it writes the first flow.
void PrepareLargeRun();

// Placed after the write that is to be a record's first access, before the first read of it: the
// compiler would otherwise be free to read the record's fields first. It orders the code only; it
// costs no instruction.
inline void KeepWriteFirst() { std::atomic_signal_fence(std::memory_order_seq_cst); }

#endif  // VELMORA_NETWORK_TABLE_PAGES_H_
