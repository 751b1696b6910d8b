// A run drawn ahead of its evaluation. Paths and cache weights are drawn run after run on one
// thread, from the one random sequence; what a drawing leaves in the tables (the flow table, the
// entries of the nodes that its paths use and their caching probabilities) is held here, so that
// the tables can take the next run while this one is evaluated on another thread, and put back
// into the tables in run order for the report. Only the entries of the paths are held, one per
// path position, never the whole grid.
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
  // Per path position of every flow, flow after flow: the node ID, the entry that the drawing
  // gave that node for that position, and the index (in entries) of the flow's first entry at
  // the node, which is what FirstEntry finds there and what the cost model reads.
  std::vector<int> path;
  std::vector<Nodeflow> entries;
  std::vector<int> firstAt;
  // The cost model's results, filled by the evaluation: the cost rows per path position and the
  // probabilities per flow.
  std::vector<double> row, ackRow;
  std::vector<double> PEP, probAckArrived;

  // Memory the run holds, for bounding the runs in flight.
  size_t Bytes() const;
  // The per-hop fields of flow _i's path position _j: the flow's first entry at the node.
  const Nodeflow* EntryAt(int _i, int _j) const { return &entries[firstAt[flows[_i].start + _j]]; }
};

// Path positions of a flow of the tables that are held: flowLen within 0..kMaxPathNodes.
inline int HeldPositions(int _flowLen) {
  return _flowLen < 0 ? 0 : (_flowLen > kMaxPathNodes ? kMaxPathNodes : _flowLen);
}

// Copies the run that the tables hold (numFlows flows, the used nodes) into *_out as run _run,
// reusing its storage, with the result vectors sized. The drawing gives every path position one
// entry at its node (AddFlow the sender's, the walk each further one), flow after flow and
// position after position, so a node's entries are those of its positions in that order: that
// is how they are held and how they are put back.
void CaptureRun(int _run, DrawnRun* _out);

// Writes the flow table of _r back (numFlows and its flows), leaving the grid as it is.
void RestoreFlowTable(const DrawnRun& _r);

// Empties the network tables and writes _r back into them: every field of every record ends as
// the drawing of _r left it (node costs 0).
void RestoreRun(const DrawnRun& _r);

#endif  // VELMORA_EVALUATION_DRAWN_RUN_H_
