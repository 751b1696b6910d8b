// A run drawn ahead of its evaluation. Paths and cache weights are drawn run after run on one
// thread, from the one random sequence; what a drawing leaves in the tables (the flow table, the
// entries of the nodes that its paths use and their caching probabilities) is held here, so that
// the tables can take the next run while this one is evaluated on another thread, and put back
// into the tables in run order for the report. Only the used nodes' entries are held, never the
// whole grid; the per-position fields that the cost model reads are found through the node of
// each position, as in the grid.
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
  std::vector<int> nodeAt;        // per path position: its node's index in used, or -1
  std::vector<int> used;          // the used nodes (x * kGridSize + y), in usedNodes order
  std::vector<int> usedBegin;     // where each used node's entries begin in entries, and the end
  std::vector<Nodeflow> entries;  // the used nodes' entries, node after node
  // The cost model's results, filled by the evaluation: the cost rows per path position and the
  // probabilities per flow.
  std::vector<double> row, ackRow;
  std::vector<double> PEP, probAckErr, probAckArrived;

  // Memory the run holds, for bounding the runs in flight.
  size_t Bytes() const;
  // The per-hop fields of flow _i's path position _j: the flow's first entry at the node, as
  // FirstEntry finds it in the grid, or nullptr.
  const Nodeflow* EntryAt(int _i, int _j) const {
    const int k = nodeAt[flows[_i].start + _j];
    if (k < 0) return nullptr;
    for (int e = usedBegin[k]; e < usedBegin[k + 1]; e++)
      if (entries[e].flowIndex == _i) return &entries[e];
    return nullptr;
  }
};

// Path positions of a flow of the tables that are held: flowLen within 0..kMaxPathNodes.
inline int HeldPositions(int _flowLen) {
  return _flowLen < 0 ? 0 : (_flowLen > kMaxPathNodes ? kMaxPathNodes : _flowLen);
}

// Copies the run that the tables hold (numFlows flows, the used nodes) into *_out as run _run,
// reusing its storage, with the result vectors sized and cleared.
void CaptureRun(int _run, DrawnRun* _out);

// Writes the flow table of _r back (numFlows and its flows), leaving the grid as it is.
void RestoreFlowTable(const DrawnRun& _r);

// Empties the network tables and writes _r back into them: every field of every record ends as
// the drawing of _r left it (node costs 0).
void RestoreRun(const DrawnRun& _r);

#endif  // VELMORA_EVALUATION_DRAWN_RUN_H_
