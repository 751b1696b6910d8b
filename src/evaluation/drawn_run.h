// A run drawn ahead of its evaluation. Paths and cache weights are drawn run after run on one
// thread, from the one random sequence; what a drawing leaves in the tables (the flow table, the
// entries of the nodes that its paths use and their caching probabilities) is held here, so that
// the tables can take the next run while this one is evaluated on another thread, and put back
// into the tables in run order for the report. Only the used nodes' entries are held, never the
// whole grid, and the per-position fields that the cost model reads are found through the index
// of each position's first entry.
#ifndef VELMORA_EVALUATION_DRAWN_RUN_H_
#define VELMORA_EVALUATION_DRAWN_RUN_H_

#include <cstddef>
#include <vector>

#include "network/network.h"

struct DrawnFlow {
  int sender, receiver, W, M, flowLen;
  int start;  // index of the flow's path position 0 in DrawnRun::path
};

struct DrawnRun {
  int run = 0;
  std::vector<DrawnFlow> flows;
  std::vector<int> path;          // node IDs of every flow's path positions, flow after flow
  std::vector<int> first;         // per path position: the flow's first entry at the node, as
                                  // an index into entries, or -1 when it has none
  std::vector<int> used;          // the used nodes (x * kGridSize + y), in usedNodes order
  std::vector<int> usedEntries;   // the number of entries of each used node
  std::vector<Nodeflow> entries;  // the used nodes' entries, node after node
  // The cost model's results, filled by the evaluation: the cost rows per path position and the
  // probabilities per flow.
  std::vector<double> row, ackRow;
  std::vector<double> PEP, probAckErr, probAckArrived;

  // Memory the run holds, for bounding the runs in flight.
  size_t Bytes() const;
  // The per-hop fields of flow _i's path position _j (nullptr when the flow has no entry there),
  // as FirstEntry finds them in the grid.
  const Nodeflow* EntryAt(int _i, int _j) const {
    const int k = first[flows[_i].start + _j];
    return k < 0 ? nullptr : &entries[k];
  }
};

// Path positions of a flow of the tables that are held: flowLen within 0..kMaxPathNodes.
inline int HeldPositions(int _flowLen) {
  return _flowLen < 0 ? 0 : (_flowLen > kMaxPathNodes ? kMaxPathNodes : _flowLen);
}

// Copies the run that the tables hold (numFlows flows, the used nodes) into *_out as run _run,
// reusing its storage, with the result vectors sized and cleared.
void CaptureRun(int _run, DrawnRun* _out);

// Empties the network tables and writes _r back into them: every field of every record ends as
// the drawing of _r left it (node costs 0).
void RestoreRun(const DrawnRun& _r);

#endif  // VELMORA_EVALUATION_DRAWN_RUN_H_
