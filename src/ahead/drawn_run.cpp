#include "ahead/drawn_run.h"

#include <cstring>

#include "ahead/held_paths.h"
#include "args.h"
#include "cache/cache.h"
#include "check.h"
#include "evaluation/evaluation.h"
#include "network/table_pages.h"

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

// Places the entries of the drawn run _r into *_t as the drawing leaves them in the grid, each
// with its raw weight as read (before the cache policy), and returns the held view of them, with
// the policy's draws taken so far.
HeldEntries PlaceEntries(const DrawnRun& _r, DrawnRun::Settled* _t) {
  const int positions = static_cast<int>(_r.path.size());
  const int count = static_cast<int>(_r.flows.size());
  // The nodes in the order of their first entry, and each node's entries counted.
  // Per grid cell the node number plus one, 0 for none; cleared again along the path below.
  static thread_local int nodeOf[kGridSize * kGridSize];
  int entriesAt[kGridSize * kGridSize];
  _t->positionNode.resize(positions);
  const int* path = _r.path.data();
  int* positionNode = _t->positionNode.data();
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
  _t->nodeStart.resize(numNodes + 1);
  int* nodeStart = _t->nodeStart.data();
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
  _t->entries.resize(positions);
  _t->own.resize(positions);
  _t->firstAt.resize(positions);
  Nodeflow* entries = _t->entries.data();
  int* own = _t->own.data();
  int* firstAt = _t->firstAt.data();
  const LegValues* const* legs = _r.walked ? _r.legs.data() : _t->legs.data();
  for (int i = 0; i < count; i++) {
    const DrawnFlow& f = _r.flows[i];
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
        SetLegValues(*leg, &e);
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
  held.flows = _r.flows.data();
  held.numFlows = count;
  held.draws = _r.draws.data();
  held.numDraws = static_cast<int>(_r.draws.size());
  return held;
}

// The draws of a policy that draws kAny, which only its filling knows: the drawing thread places
// the run's entries in a space of its own and fills their weights from the random sequence,
// keeping the draws; the settling fills them again from those.
void DrawByFilling(DrawnRun* _r) {
  static DrawnRun::Settled space;
  DrawRawCacheWeights(PlaceEntries(*_r, &space), &_r->draws);
}

}  // namespace

bool DrawRun(int _run, DrawnRun* _out, FlowFileFailure* _failure) {
  VELMORA_ASSERT(FlowFileRecorded());
  _out->run = _run;
  _out->at = nullptr;  // settled anew
  _out->draws.clear();
  // A policy that draws takes its draws after the walks, as many as the walked paths make it
  // take, so only a run of a policy that draws nothing is held as its axis choices.
  const PolicyDraws draws = DrawsOf(args.cachePolicy);
  if (draws == PolicyDraws::kNothing && AxesDetermineThePaths()) {
    DrawFlowAxes(&_out->flows, &_out->axes);
    _out->walked = false;
    return true;
  }
  _out->walked = true;
  if (!DrawFlowPaths(&_out->flows, &_out->path, &_out->legs, _failure)) return false;
  switch (draws) {
    case PolicyDraws::kNothing:
      break;
    case PolicyDraws::kPerVisit:
      for (const DrawnFlow& f : _out->flows)
        DrawPerVisit(&_out->path[f.start], f.flowLen, &_out->draws);
      break;
    case PolicyDraws::kAny:
      DrawByFilling(_out);
      break;
  }
  return true;
}

void SettleRun(DrawnRun* _r, DrawnRun::Settled* _into) {
  DrawnRun& r = *_r;
  DrawnRun::Settled& t = _into != nullptr ? *_into : r.held;
  r.at = &t;
  // The legs of a walk go to the settled form: a run settled apart then holds only its nodes,
  // and the legs stay in the scratch space of the thread that settles it.
  if (!r.walked) WalkFlowAxes(r.axes, r.flows, &r.path, &t.legs);
  // Only a walked run holds a policy's draws, and its positions are those of its flows.
  VELMORA_ASSERT(r.walked || r.draws.empty());
  VELMORA_ASSERT(r.path.size() == (r.flows.empty() ? 0
                                                   : static_cast<size_t>(r.flows.back().start +
                                                                         r.flows.back().flowLen)));
  const HeldEntries held = PlaceEntries(r, &t);
  FillRawCacheWeights(held);
  CalculateP(held);

  // The evaluation writes every position of both rows.
  const size_t positions = r.path.size(), count = r.flows.size();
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
    const int len = HeldPositions(d.flowLen);
    if (len > 0) {
      ReservePath(&f, len);
      memcpy(f.nodes, &_r.path[d.start], sizeof(int) * len);
    }
    f.flowLen = d.flowLen;
  }
}

}  // namespace

void RestoreFlowTable(const DrawnRun& _r) {
  // The flow table emptied as ClearNetwork empties it, then the run's flows written, each path
  // in a block of the path store.
  ClearFlows();
  WriteFlowTable(_r);
}

void RestoreRun(const DrawnRun& _r) {
  VELMORA_ASSERT(_r.Whole());
  // The settled form holds the entries node after node, each node's in the order in which the
  // drawing made them, and numbers the nodes in the order of their first entry: node g is the
  // g-th used node, and its entries go to its slots in one copy.
  const DrawnRun::Settled& t = _r.held;
  const int numNodes = static_cast<int>(t.nodeStart.size()) - 1;
  int cellOf[kGridSize * kGridSize];
  int count[kGridSize * kGridSize] = {};  // per grid cell: the entries the run gives it
  int seen = 0;
  for (size_t p = 0; p < _r.path.size(); p++) {
    const int g = t.positionNode[p];
    if (g == seen) {
      cellOf[seen++] = CellOf(_r.path[p]);
      count[cellOf[g]] = t.nodeStart[g + 1] - t.nodeStart[g];
    }
    VELMORA_ASSERT(g < seen && cellOf[g] == CellOf(_r.path[p]));
  }
  VELMORA_ASSERT(seen == (numNodes > 0 ? numNodes : 0));
  // The grid emptied as ClearNetwork empties it, then each node of the run given a block of the
  // entry store for its entries.
  ClearGrid();
  RestoreFlowTable(_r);
  for (int g = 0; g < seen; g++) {
    const int x = cellOf[g] / kGridSize, y = cellOf[g] % kGridSize;
    VELMORA_ASSERT(count[cellOf[g]] > 0 && count[cellOf[g]] <= kMaxNodeFlows);
    Node& n = nodes[x][y];
    n.nodeID = MakeNodeID(x, y);
    KeepWriteFirst();
    ReserveEntries(&n, count[cellOf[g]]);
    n.numFlows = count[cellOf[g]];
    memcpy(n.flows, &t.entries[t.nodeStart[g]], sizeof(Nodeflow) * n.numFlows);
    usedNodes[numUsedNodes++] = cellOf[g];
  }
}

void EvaluateDrawnFlow(DrawnRun* _r, int _i, int _worker) {
  VELMORA_ASSERT(_r->at != nullptr);
  VELMORA_ASSERT(_i >= 0 && _i < static_cast<int>(_r->flows.size()));
  const DrawnFlow& f = _r->flows[_i];
  VELMORA_ASSERT(static_cast<size_t>(f.start + f.flowLen) <= _r->at->row.size());
  double* row = _r->at->row.data() + f.start;
  double* ackRow = _r->at->ackRow.data() + f.start;
  FastResult r;
  EvaluateHeldFlow(f.flowLen - 1, f.W, f.M, _r->at->entries.data(), _r->at->firstAt.data() + f.start,
                   _worker, row, ackRow, &r);
  _r->PEP[_i] = r.PEP;
  _r->probAckArrived[_i] = r.probAckArrived;
  // The flow's figures as FinishFlow forms them from the same rows and probabilities.
  FlowFigures(row, ackRow, f.flowLen - 1, f.W, r.PEP, r.probAckArrived, args.ackIterations,
              args.CFCompensation, args.reference != 0, &_r->CF[_i], &_r->PACK[_i]);
}

void FinishDrawnRun(const DrawnRun& _r) {
  // The rows are read from the run's own settled form, and the tables hold the run.
  VELMORA_ASSERT(_r.Whole());
  VELMORA_ASSERT(numFlows == static_cast<int>(_r.flows.size()));
  FinishHeldRun(_r.run, _r.flows.data(), _r.held.row.data(), _r.held.ackRow.data(), _r.PEP.data(),
                _r.probAckArrived.data(), _r.CF.data(), _r.PACK.data());
}

bool FinishDrawnRunFigures(const DrawnRun& _r) {
  if (args.outminonly == 0) return false;
  RestoreFlowTable(_r);
  VELMORA_ASSERT(static_cast<int>(_r.CF.size()) == numFlows);
  ResetRunTotals();
  // FinishFlow's figures, formed by the evaluation from the held rows, summed in flow order.
  for (int i = 0; i < numFlows; i++) {
    PEPi[i] = _r.PEP[i];
    CFi[i] = _r.CF[i];
    PACKi[i] = _r.PACK[i];
    CF = CF + CFi[i];
  }
  // The mean as CalculateRunStatistics forms it, under its rules for a new extreme.
  const double mean = CF / static_cast<double>(numFlows);
  if (mo_CF > mean || mean > Mo_CF) return false;
  CalculateRunStatistics(_r.run);
  return true;
}
