// The memory of the large process-wide tables (the grid, the flow table, the cost rows). Each is
// sized for the most a run may hold, and a run writes only the front of each record (the first
// entries of a node, the first path positions of a flow), so a large run touches a page or two
// of small pieces all over a table: the process then spends more time taking in fresh pages
// than evaluating. Such a table is placed alone in whole blocks of kTableBlockBytes, and a run
// that is going to spread over it asks for the blocks to be backed by huge pages before it
// writes the first byte, so that a few faults take in the whole table. A small run leaves the
// tables on ordinary pages and takes in only the pages it writes.
#ifndef VELMORA_NETWORK_TABLE_PAGES_H_
#define VELMORA_NETWORK_TABLE_PAGES_H_

#include <cstddef>

// The size and alignment of a huge page on the machines the program runs on.
constexpr size_t kTableBlockBytes = size_t{2} << 20;

// The flows of a run from which on its spread over a table outweighs the few huge pages that
// hold the table whole: each flow touches pages of its own in the flow table and the cost rows,
// and a page per node on its path in the grid.
const int kLargeRunFlows = 32;

// Asks that the _size bytes at _table (aligned to and a whole number of
// kTableBlockBytes) be backed by huge pages where the system offers them. Only a hint: the
// contents stay as they are, and where no huge page is given the table takes ordinary pages as
// before. It helps only where the table's pages have not been written yet, and only when the
// first access to each block is a write (a read first maps a shared page of zeros that a write
// then splits into ordinary pages), which the tables' writers see to.
void AdviseLargeTable(void* _table, size_t _size);

#endif  // VELMORA_NETWORK_TABLE_PAGES_H_
