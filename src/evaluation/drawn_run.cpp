#include "evaluation/drawn_run.h"

#include <cstring>

#include "args.h"
#include "cache/cache.h"

size_t DrawnRun::Bytes(bool _apart) const {
  // The drawn form: per path position its node and leg (the leg settled, where the drawing
  // kept the axes), per flow its header and four results.
  // The positions are those of the flows (the walk of the axis choices sizes the path later).
  const size_t positions =
      flows.empty() ? 0 : static_cast<size_t>(flows.back().start + flows.back().flowLen);
  size_t bytes = positions * (sizeof(int) + sizeof(const LegValues*)) +
                 flows.size() * (sizeof(DrawnFlow) + sizeof(double) * 4) +
                 draws.size() * sizeof(int) + axes.size();
  // The settled form: per position an entry, four indexes and two row values.
  if (!_apart) bytes += positions * (sizeof(Nodeflow) + sizeof(int) * 4 + sizeof(double) * 2);
  return bytes;
}

namespace {

int CellOf(int _id) { return NodeX(_id) * kGridSize + NodeY(_id); }

// A cleared slot of the grid, padding included, to copy (a copy of a fixed size is a few moves,
// where clearing is a string instruction with a long start-up).
const Nodeflow kClearedEntry = {};

// The random policy's draws of run _r, taken from the random sequence in the order in which the
// policy takes them in the tables: for every intermediate position of every flow, one per entry
// of that flow at the node there, that is one per visit of the flow to the node.
void DrawRandomWeights(DrawnRun* _r) {
  int visits[kGridSize * kGridSize];
  for (const DrawnFlow& f : _r->flows) {
    const int* path = &_r->path[f.start];
    for (int j = 0; j < f.flowLen; j++) visits[CellOf(path[j])] = 0;
    for (int j = 0; j < f.flowLen; j++) visits[CellOf(path[j])]++;
    for (int j = 1; j <= f.flowLen - 2; j++)
      for (int k = visits[CellOf(path[j])]; k > 0; k--) _r->draws.push_back(rand());
  }
}

}  // namespace

bool DrawRun(int _run, DrawnRun* _out, FlowFileFailure* _failure) {
  _out->run = _run;
  _out->at = nullptr;  // settled anew
  _out->draws.clear();
  // The random policy draws once per visit of a flow to a node, which needs the walked paths.
  if (args.cachePolicy != CP_RANDOM && AxesDetermineThePaths()) {
    DrawFlowAxes(&_out->flows, &_out->axes);
    _out->walked = false;
    return true;
  }
  _out->walked = true;
  if (!DrawFlowPaths(&_out->flows, &_out->path, &_out->legs, _failure)) return false;
  if (args.cachePolicy == CP_RANDOM) DrawRandomWeights(_out);
  return true;
}

void SettleRun(DrawnRun* _r, DrawnRun::Settled* _into) {
  DrawnRun& r = *_r;
  DrawnRun::Settled& t = _into != nullptr ? *_into : r.held;
  r.at = &t;
  // The legs of a walk go to the settled form: a run settled apart then holds only its nodes,
  // and the legs stay in the scratch space of the thread that settles it.
  if (!r.walked) WalkFlowAxes(r.axes, r.flows, &r.path, &t.legs);
  const int positions = static_cast<int>(r.path.size());
  const int count = static_cast<int>(r.flows.size());
  // The nodes in the order of their first entry, and each node's entries counted.
  // Per grid cell the node number plus one, 0 for none; cleared again along the path below.
  static thread_local int nodeOf[kGridSize * kGridSize];
  int entriesAt[kGridSize * kGridSize];
  t.positionNode.resize(positions);
  const int* path = r.path.data();
  int* positionNode = t.positionNode.data();
  int numNodes = 0;
  for (int p = 0; p < positions; p++) {
    int& g = nodeOf[CellOf(path[p])];
    if (g == 0) {
      entriesAt[numNodes] = 0;
      g = ++numNodes;
    }
    entriesAt[g - 1]++;
    positionNode[p] = g - 1;
  }
  for (int p = 0; p < positions; p++) nodeOf[CellOf(path[p])] = 0;
  int next[kGridSize * kGridSize], lastFlow[kGridSize * kGridSize], first[kGridSize * kGridSize];
  t.nodeStart.resize(numNodes + 1);
  int* nodeStart = t.nodeStart.data();
  int total = 0;
  for (int g = 0; g < numNodes; g++) {
    nodeStart[g] = next[g] = total;
    total += entriesAt[g];
    lastFlow[g] = -1;
  }
  nodeStart[numNodes] = total;

  // Each position's entry as AddFlow (the sender's) or the walk (every further one) makes it in
  // a cleared slot, in the order in which they make them: a flow's entries at a node follow one
  // another, the first of them being the one that FirstEntry finds.
  t.entries.resize(positions);
  t.own.resize(positions);
  t.firstAt.resize(positions);
  Nodeflow* entries = t.entries.data();
  int* own = t.own.data();
  int* firstAt = t.firstAt.data();
  const LegValues* const* legs = r.walked ? r.legs.data() : t.legs.data();
  for (int i = 0; i < count; i++) {
    const DrawnFlow& f = r.flows[i];
    for (int j = 0; j < f.flowLen; j++) {
      const int p = f.start + j, g = positionNode[p];
      const int k = next[g]++;
      Nodeflow& e = entries[k];
      memcpy(&e, &kClearedEntry, sizeof(Nodeflow));
      e.flowIndex = i;
      e.nodePos = j;
      e.W = f.W;
      const LegValues* leg = legs[p];
      if (leg == nullptr) {
        e.M = f.M;
      } else {
        e.rawWeight = leg->cache_weight;
        e.per_data = leg->per_data;
        e.per_ear = leg->per_ear;
        e.per_nack = leg->per_nack;
        e.per_ack = leg->per_ack;
        e.per_MAC_ack = leg->per_MAC_ack;
      }
      if (lastFlow[g] != i) {
        lastFlow[g] = i;
        first[g] = k;
      }
      own[p] = k;
      firstAt[p] = first[g];
    }
  }

  HeldEntries held;
  held.entries = entries;
  held.nodeStart = nodeStart;
  held.numNodes = numNodes;
  held.positionNode = positionNode;
  held.flows = r.flows.data();
  held.numFlows = count;
  held.draws = r.draws.data();
  FillRawCacheWeights(held);
  CalculateP(held);

  // The evaluation writes every position of both rows.
  t.row.resize(positions);
  t.ackRow.resize(positions);
  r.PEP.assign(count, 0.0);
  r.probAckArrived.assign(count, 0.0);
  r.CF.assign(count, 0.0);
  r.PACK.assign(count, 0.0);
}

namespace {

void WriteFlowTable(const DrawnRun& _r) {
  numFlows = static_cast<int>(_r.flows.size());
  for (int i = 0; i < numFlows; i++) {
    const DrawnFlow& d = _r.flows[i];
    Flow& f = flows[i];
    f.sender = d.sender;
    f.receiver = d.receiver;
    f.W = d.W;
    f.M = d.M;
    f.flowLen = d.flowLen;
    const int len = HeldPositions(d.flowLen);
    if (len > 0) memcpy(f.nodes, &_r.path[d.start], sizeof(int) * len);
  }
}

}  // namespace

void RestoreFlowTable(const DrawnRun& _r) {
  // What the run writes is overwritten; only the flows beyond its own and each path's positions
  // beyond its length are cleared, as ClearFlow would leave them.
  const int count = static_cast<int>(_r.flows.size());
  for (int i = 0; i < numFlows; i++) {
    if (i >= count) {
      ClearFlow(&flows[i]);
      continue;
    }
    const int was = HeldPositions(flows[i].flowLen), len = HeldPositions(_r.flows[i].flowLen);
    if (was > len) memset(flows[i].nodes + len, 0, sizeof(int) * (was - len));
  }
  WriteFlowTable(_r);
}

void RestoreRun(const DrawnRun& _r) {
  ClearNetwork();
  WriteFlowTable(_r);
  // The entries in the order the drawing made them; a node is used from its first.
  for (size_t p = 0; p < _r.path.size(); p++) {
    const int id = _r.path[p];
    Node& n = nodes[NodeX(id)][NodeY(id)];
    if (n.numFlows == 0) usedNodes[numUsedNodes++] = CellOf(id);
    n.flows[n.numFlows++] = _r.held.entries[_r.held.own[p]];
  }
}
