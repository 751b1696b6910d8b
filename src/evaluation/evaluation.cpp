#include "evaluation/evaluation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "CF/CF.h"
#include "CF/adjoint.h"
#include "CF/dual.h"
#include "CF/fast_model.h"
#include "CF/link_table.h"
#include "CF/literal_flow.h"
#include "args.h"
#include "check.h"
#include "network/table_pages.h"
#include "parallel.h"

// The rows lie with the grid (network/table_pages.h).
CostRows& CF_node = AlignedLargeTables().CF_node;
CostRows& CF_node_ack = AlignedLargeTables().CF_node_ack;

double CFi[kMaxFlows], PEPi[kMaxFlows], PACKi[kMaxFlows];
double CF, CF_stddev, CF_max, CF_min;

double mo_CF = 1e30, mo_CF_stddev, mo_CF_max, mo_CF_min;
int mo_run;
double mo_CFi[kMaxFlows], mo_PEPi[kMaxFlows], mo_PACKi[kMaxFlows];
Flow mo_flows[kMaxFlows];
Node mo_nodes[kGridSize][kGridSize];
CostRows mo_CF_node;
double Mo_CF = 0, Mo_CF_stddev, Mo_CF_max, Mo_CF_min;
int Mo_run;
double Mo_CFi[kMaxFlows], Mo_PEPi[kMaxFlows], Mo_PACKi[kMaxFlows];
Flow Mo_flows[kMaxFlows];
Node Mo_nodes[kGridSize][kGridSize];
CostRows Mo_CF_node;

int TargetHops(int _nhops) {
  if (args.targetHops >= 0 && args.targetHops <= _nhops) return args.targetHops;
  return _nhops;
}

FastSettings FlowSettings(int _nhops) {
  FastSettings s;
  SetModelOptions(_nhops, &s);
  return s;
}

namespace {

// Probability that some final ACK has arrived after the last attempt, per flow of the run.
double probAckArrived[kMaxFlows];

// The hop vectors of the flow under evaluation by the literal model, on the main thread.
HopVectors referenceHops;

// Evaluates flow _i with the literal cost model: its delivery probability, its cost row and, when
// the final acknowledgement is modelled, its acknowledgement row.
void EvaluateFlowReference(int _i) {
  HopVectors& v = referenceHops;
  LoadHopVectors(flows[_i], _i, nodes, &v);
  double probAckErr;
  PEPi[_i] = literal::EvaluateFlow<double>(v, FlowSettings(v.nhops), CF_node[_i],
                                           CF_node_ack[_i], &probAckErr);
  // As the model writes it: the complement of the failure probability.
  probAckArrived[_i] = args.ackIterations > 0 ? 1 - probAckErr : 0;
}

// One evaluating thread's own hop vectors and scratch space; the link figures are the thread's
// own (ThreadLinks).
struct Worker {
  HopVectors hops;
  FastWorkspace workspace;
};

// The evaluating threads' scratch space, by worker number; grown only before threads start.
std::vector<std::unique_ptr<Worker>> workers;

void EnsureWorkers(int _threads) {
  // Default-initialised: the hop vectors are written up to each flow's hops before they are
  // read, so their 58 KB are not cleared, nor their pages touched, beyond what the flows use.
  while (static_cast<int>(workers.size()) < _threads)
    workers.push_back(std::unique_ptr<Worker>(new Worker));
}

// Evaluates the flow whose hop vectors _w holds, writing its rows into _row and _ackRow
// (positions 0..nhops) and its probabilities into *_r.
void EvaluateLoadedFlow(Worker* _w, double* _row, double* _ackRow, FastResult* _r) {
  EvaluateFlowFast(_w->hops, FlowSettings(_w->hops.nhops), &_w->workspace, _row, _ackRow, _r);
}

void EvaluateFlowFast(int _i, Worker* _w) {
  LoadHopVectors(flows[_i], _i, nodes, &_w->hops);
  FastResult r;
  EvaluateLoadedFlow(_w, CF_node[_i], CF_node_ack[_i], &r);
  PEPi[_i] = r.PEP;
  probAckArrived[_i] = r.probAckArrived;
}

// Evaluates the flows of the run on up to _threads threads. Each flow writes only its
// own row and results, so the order in which the threads take the flows changes nothing.
void EvaluateFlowsFast(int _threads) {
  // More threads than flows would only wait.
  const int threads = std::max(1, std::min(_threads, numFlows));
  EnsureWorkers(threads);
  ParallelFor(numFlows, threads,
              [](int _i, int _worker) { EvaluateFlowFast(_i, workers[_worker].get()); });
}

// Adds flow _i's row to the costs of the nodes on its path: every position's final value goes to
// the node that stands there, before compensation and without the acknowledgement cost.
void AddNodeCosts(int _i) {
  const int nhops = flows[_i].flowLen - 1;
  const double* row = CF_node[_i];
  for (int j = 0; j <= nhops; j++) {
    int id = flows[_i].nodes[j];
    nodes[NodeX(id)][NodeY(id)].cost += row[j];
  }
}

// Turns flow _i's rows into its cost, its final-acknowledgement figures and the node costs.
void FinishFlow(int _i) {
  AddNodeCosts(_i);
  FlowFigures(CF_node[_i], CF_node_ack[_i], flows[_i].flowLen - 1, flows[_i].W, PEPi[_i],
              probAckArrived[_i], args.ackIterations, args.CFCompensation, args.reference != 0,
              &CFi[_i], &PACKi[_i]);
  CF = CF + CFi[_i];
}

// Whether a snapshot has been taken since start-up or the last ResetKeptRuns.
bool snapshotTaken = false;

// The used part of a snapshot set's tables: the nodes of its grid that hold entries and the
// flows it holds, so that a new snapshot or a reset clears and copies that part only. The rest
// of the set's tables stays as at start-up.
struct KeptExtent {
  int usedNodes[kGridSize * kGridSize];
  int numUsedNodes;
  int numFlows;
  int keptFlows = -1;  // the flow count of the run kept, -1 while the set keeps none
  // The kept grid's entries, each node's block exactly as long as its entries, the nodes' blocks
  // one after another in the order of usedNodes; and the kept flows' paths, likewise.
  Nodeflow entries[kGridSize * kGridSize * kMaxNodeFlows];
  int paths[kMaxFlows * kMaxPathNodes];
};
KeptExtent moExtent, MoExtent;

// Empties the nodes of the kept grid that hold entries.
void ClearKeptGrid(Node (*_nodes)[kGridSize], KeptExtent* _extent) {
  for (int k = 0; k < _extent->numUsedNodes; k++) {
    Node& n = _nodes[_extent->usedNodes[k] / kGridSize][_extent->usedNodes[k] % kGridSize];
    if (n.numFlows > 0) memset(n.flows, 0, sizeof(Nodeflow) * n.numFlows);
    n.numFlows = 0;
    n.cost = 0;
    n.flows = nullptr;
    n.room = 0;
  }
  _extent->numUsedNodes = 0;
}

// Copies the run into a snapshot set. The set's tables end up as a copy of the whole grid, of
// the run's flows and of their cost rows would leave them, but only the used parts are written:
// the nodes that the set's previous run or this run gave entries, and the path positions of the
// flows.
void TakeSnapshot(int _run, double* _CF, double* _stddev, double* _max, double* _min, int* _runOut,
                  double* _CFi, double* _PEPi, double* _PACKi, Flow* _flows,
                  Node (*_nodes)[kGridSize], CostRows* _rows, KeptExtent* _extent) {
  *_CF = CF;
  *_stddev = CF_stddev;
  *_max = CF_max;
  *_min = CF_min;
  *_runOut = _run;
  memcpy(_CFi, CFi, sizeof(double) * numFlows);
  memcpy(_PEPi, PEPi, sizeof(double) * numFlows);
  memcpy(_PACKi, PACKi, sizeof(double) * numFlows);
  // The kept flows cleared, then the run's laid out in the set's paths one after another.
  for (int i = 0; i < _extent->numFlows; i++) ClearFlow(&_flows[i]);
  int at = 0;
  for (int i = 0; i < numFlows; i++) {
    const int len = HeldPositions(flows[i].flowLen);
    Flow& f = _flows[i];
    f.sender = flows[i].sender;
    f.receiver = flows[i].receiver;
    f.W = flows[i].W;
    f.M = flows[i].M;
    f.flowLen = flows[i].flowLen;
    if (len > 0) {
      f.nodes = &_extent->paths[at];
      f.room = len;
      at += len;
      memcpy(f.nodes, flows[i].nodes, sizeof(int) * len);
    }
  }
  // The rows as the run laid them out, cell for cell.
  _rows->LayOut(flows, numFlows);
  VELMORA_ASSERT(_rows->Cells() == CF_node.Cells());
  memcpy(_rows->cells, CF_node.cells, sizeof(double) * static_cast<size_t>(CF_node.Cells()));
  _extent->numFlows = std::max(_extent->numFlows, numFlows);
  _extent->keptFlows = numFlows;
  ClearKeptGrid(_nodes, _extent);
  int next = 0;
  for (int k = 0; k < numUsedNodes; k++) {
    const int x = usedNodes[k] / kGridSize, y = usedNodes[k] % kGridSize;
    const Node& from = nodes[x][y];
    Node& to = _nodes[x][y];
    to.nodeID = from.nodeID;
    to.numFlows = from.numFlows;
    to.cost = from.cost;
    if (from.numFlows > 0) {
      to.flows = &_extent->entries[next];
      to.room = from.numFlows;
      next += from.numFlows;
      memcpy(to.flows, from.flows, sizeof(Nodeflow) * from.numFlows);
    }
    _extent->usedNodes[k] = usedNodes[k];
  }
  _extent->numUsedNodes = numUsedNodes;
  snapshotTaken = true;
}

}  // namespace

namespace {

bool SameBits(double _a, double _b) { return memcmp(&_a, &_b, sizeof(double)) == 0; }

// Fills *_out for a path of _nhops hops and window _W, _M; _entryAt(h) gives the fields of hop h
// (the flow's first entry at the node at position h, or nullptr).
template <typename EntryAt>
void LoadHops(int _nhops, int _W, int _M, EntryAt _entryAt, HopVectors* _out, LinkTable* _links) {
  HopVectors& v = *_out;
  v.nhops = _nhops;
  v.W = _W;
  v.M = _M;
  v.residues = false;
  // A target state below the receiver takes its stay once per iteration (FillLinkFigures).
  const bool everyResidue = TakesEveryResidue(TargetHops(_nhops), _nhops, args.iterations);
  v.cp[0] = 1.0;
  v.per_data[0] = v.per_ear[0] = v.per_nack[0] = v.per_ack[0] = v.per_MAC_ack[0] = 0;
  for (const PacketFiguresOf<double>& p : kPacketFigures<double>)
    (v.*p.PE)[0] = (v.*p.PElo)[0] = (v.*p.costS)[0] = (v.*p.costF)[0] = 0;
  for (int h = 1; h <= v.nhops; h++) {
    const Nodeflow* e = _entryAt(h);
    Nodeflow none{};
    if (e == nullptr) e = &none;
    v.cp[h] = e->P;
    v.per_data[h] = e->per_data;
    v.per_ear[h] = e->per_ear;
    v.per_nack[h] = e->per_nack;
    v.per_ack[h] = e->per_ack;
    v.per_MAC_ack[h] = e->per_MAC_ack;
    // The hops of one leg of a path share its rates: the figures of the hop before, where its
    // five rates are the same doubles bit for bit, are the ones the link model would form.
    if (h > 1 && SameBits(v.per_data[h], v.per_data[h - 1]) &&
        SameBits(v.per_ear[h], v.per_ear[h - 1]) && SameBits(v.per_nack[h], v.per_nack[h - 1]) &&
        SameBits(v.per_ack[h], v.per_ack[h - 1]) &&
        SameBits(v.per_MAC_ack[h], v.per_MAC_ack[h - 1])) {
      for (const PacketFiguresOf<double>& p : kPacketFigures<double>) {
        (v.*p.PE)[h] = (v.*p.PE)[h - 1];
        (v.*p.PElo)[h] = (v.*p.PElo)[h - 1];
        (v.*p.costS)[h] = (v.*p.costS)[h - 1];
        (v.*p.costF)[h] = (v.*p.costF)[h - 1];
      }
      continue;
    }
    FillLinkFigures(h, args.rtx, _links, &v, everyResidue);
  }
}

}  // namespace

void LoadHopVectors(const Flow& _flow, int _i, const Node (*_grid)[kGridSize], HopVectors* _out,
                    LinkTable* _links) {
  if (_links == nullptr) _links = &ThreadLinks();
  LoadHops(
      _flow.flowLen - 1, _flow.W, _flow.M,
      [&](int _h) {
        const int id = _flow.nodes[_h];
        return FirstEntry(_grid[NodeX(id)][NodeY(id)], _i);
      },
      _out, _links);
}

void PrepareHeldEvaluation(int _threads) { EnsureWorkers(std::max(1, _threads)); }

void EvaluateHeldFlow(int _nhops, int _W, int _M, const Nodeflow* _entries, const int* _firstAt,
                      int _worker, double* _row, double* _ackRow, FastResult* _result) {
  // Readied by PrepareHeldEvaluation before the threads started.
  VELMORA_ASSERT(_worker >= 0 && _worker < static_cast<int>(workers.size()));
  Worker* w = workers[_worker].get();
  LoadHops(
      _nhops, _W, _M, [&](int _h) { return &_entries[_firstAt[_h]]; }, &w->hops, &ThreadLinks());
  EvaluateLoadedFlow(w, _row, _ackRow, _result);
}

// The figures of the fast evaluation, formed in extended precision and rounded once, so that a
// flow's figures carry only the rounding of its rows and probabilities, not that of summing them
// (a compensated cost divides a large row total by a small delivery probability, and PEP^W
// multiplies PEP's rounding by W).
template <typename T>
void FastFigures(const T* _row, const T* _ackRow, int _nhops, int _W, const T& _PEP,
                 const T& _probAckArrived, int _ackIterations, int _compensation, T* _CF,
                 T* _PACK) {
  using S = Scalar<T>;
  using Wide = typename S::Wide;
  Wide cf = 0;
  for (int j = 0; j <= _nhops; j++) cf += S::Widen(_row[j]);
  if (_compensation) cf /= S::Widen(_PEP);
  *_PACK = 0;
  if (_ackIterations > 0) {
    const Wide window = S::Pow(S::Widen(_PEP), static_cast<Wide>(_W));
    const Wide pack = window * S::Widen(_probAckArrived);
    *_PACK = S::Narrow(pack);
    Wide total = 0;
    for (int j = 0; j <= _nhops; j++) total += S::Widen(_ackRow[j]);
    if (!_compensation)
      cf += window * total;
    else if (S::Value(_PEP) == 0)
      cf += window * total / pack;  // 0 / 0: the cost of a window that never arrives
    else
      // Divided by PACK, the window's delivery cancels: what remains is the row total over the
      // probability that some ACK arrived, which stays finite where PEP^W underflows.
      cf += total / S::Widen(_probAckArrived);
  }
  *_CF = S::Narrow(cf);
}

template void FastFigures<double>(const double*, const double*, int, int, const double&,
                                  const double&, int, int, double*, double*);
template void FastFigures<SensDual>(const SensDual*, const SensDual*, int, int, const SensDual&,
                                    const SensDual&, int, int, SensDual*, SensDual*);
template void FastFigures<Adj>(const Adj*, const Adj*, int, int, const Adj&, const Adj&, int, int,
                               Adj*, Adj*);

void FlowFigures(const double* _row, const double* _ackRow, int _nhops, int _W, double _PEP,
                 double _probAckArrived, int _ackIterations, int _compensation, bool _literal,
                 double* _CF, double* _PACK) {
  if (!_literal) {
    FastFigures(_row, _ackRow, _nhops, _W, _PEP, _probAckArrived, _ackIterations, _compensation,
                _CF, _PACK);
    return;
  }
  double cf = 0;
  for (int j = 0; j <= _nhops; j++) cf = cf + _row[j];
  if (_compensation) cf = cf / _PEP;
  *_PACK = 0;
  if (_ackIterations > 0) {
    // The whole window arrived (PEP^W) and some attempt's ACK reached the source.
    const double windowDelivered = pow(_PEP, static_cast<double>(_W));
    *_PACK = windowDelivered * _probAckArrived;
    // Each attempt's cost enters once, already weighted by the probability that every earlier
    // attempt failed; the whole row then counts only when the window arrived.
    double sum = 0;
    for (int j = 0; j <= _nhops; j++) sum = windowDelivered * _ackRow[j] + sum;
    if (_compensation) sum = sum / *_PACK;
    cf = cf + sum;
  }
  *_CF = cf;
}

void CalculateRunStatistics(int _run) {
  CF = CF / static_cast<double>(numFlows);
  CF_max = CFi[0];
  CF_min = CFi[0];
  for (int i = 0; i < numFlows; i++) {
    CF_stddev = (CFi[i] - CF) * (CFi[i] - CF) + CF_stddev;
    if (CFi[i] > CF_max) CF_max = CFi[i];
    if (CF_min > CFi[i]) CF_min = CFi[i];
  }
  CF_stddev = sqrt(CF_stddev / numFlows);
  if (args.outminonly == 0) return;

  // Strict comparisons: on ties the earlier run stays, a mean of 0 never becomes the highest
  // and a mean of 1e30 never the lowest; a not-a-number mean replaces neither.
  if (mo_CF > CF)
    TakeSnapshot(_run, &mo_CF, &mo_CF_stddev, &mo_CF_max, &mo_CF_min, &mo_run, mo_CFi, mo_PEPi,
                 mo_PACKi, mo_flows, mo_nodes, &mo_CF_node, &moExtent);
  if (CF > Mo_CF)
    TakeSnapshot(_run, &Mo_CF, &Mo_CF_stddev, &Mo_CF_max, &Mo_CF_min, &Mo_run, Mo_CFi, Mo_PEPi,
                 Mo_PACKi, Mo_flows, Mo_nodes, &Mo_CF_node, &MoExtent);
}

void ResetRunTotals() {
  CF = 0;
  CF_stddev = 0;
  memset(CFi, 0, sizeof(CFi));
  memset(PEPi, 0, sizeof(PEPi));
  EnableCache(1);
}

namespace {

// The run's figures and rows back to zero before an evaluation.
void ClearRunFigures() {
  ResetRunTotals();
  // Rows beyond the run's flows are never read; the rows of its flows start cleared.
  CF_node.LayOut(flows, numFlows);
  CF_node_ack.LayOut(flows, numFlows);
}

// Node costs and the run's total are accumulated in flow order, whatever evaluated the flows.
void FinishRun(int _run) {
  for (int i = 0; i < numFlows; i++) FinishFlow(i);
  CalculateRunStatistics(_run);
}

}  // namespace

void CalculateCF(int _run) { CalculateCF(_run, RequestedThreads(args.threads)); }

void CalculateCF(int _run, int _threads) {
  ClearRunFigures();
  if (args.reference) {
    for (int i = 0; i < numFlows; i++) EvaluateFlowReference(i);
  } else {
    EvaluateFlowsFast(_threads);
  }
  FinishRun(_run);
}

void FinishHeldRun(int _run, const DrawnFlow* _flows, const double* _rows, const double* _ackRows,
                   const double* _PEP, const double* _probAckArrived, const double* _CF,
                   const double* _PACK) {
  // As ClearRunFigures: every row of the run ends as CalculateCF leaves it.
  ResetRunTotals();
  CF_node.LayOut(flows, numFlows);
  CF_node_ack.LayOut(flows, numFlows);
  for (int i = 0; i < numFlows; i++) {
    const DrawnFlow& f = _flows[i];
    VELMORA_ASSERT(f.flowLen == flows[i].flowLen);
    // The evaluation wrote positions 0..nhops of the rows, as it writes them into the tables.
    const int len = HeldPositions(f.flowLen);
    if (len > 0) {
      memcpy(CF_node[i], &_rows[f.start], sizeof(double) * len);
      memcpy(CF_node_ack[i], &_ackRows[f.start], sizeof(double) * len);
    }
    PEPi[i] = _PEP[i];
    probAckArrived[i] = _probAckArrived[i];
  }
  // FinishRun, with each flow's figures as the evaluating thread formed them by FlowFigures from
  // the same rows and probabilities, summed in flow order.
  for (int i = 0; i < numFlows; i++) {
    AddNodeCosts(i);
    CFi[i] = _CF[i];
    PACKi[i] = _PACK[i];
    CF = CF + CFi[i];
  }
  CalculateRunStatistics(_run);
}

namespace {

void ClearSnapshot(double* _CFi, double* _PEPi, double* _PACKi, Flow* _flows,
                   Node (*_nodes)[kGridSize], CostRows* _rows, KeptExtent* _extent) {
  memset(_CFi, 0, sizeof(double) * kMaxFlows);
  memset(_PEPi, 0, sizeof(double) * kMaxFlows);
  memset(_PACKi, 0, sizeof(double) * kMaxFlows);
  for (int i = 0; i < _extent->numFlows; i++) {
    ClearFlow(&_flows[i]);
  }
  _rows->LayOut(_flows, 0);
  _extent->numFlows = 0;
  _extent->keptFlows = -1;
  ClearKeptGrid(_nodes, _extent);
}

}  // namespace

void ResetKeptRuns() {
  mo_CF = 1e30;
  Mo_CF = 0;
  mo_CF_stddev = mo_CF_max = mo_CF_min = 0;
  Mo_CF_stddev = Mo_CF_max = Mo_CF_min = 0;
  mo_run = Mo_run = 0;
  if (!snapshotTaken) return;
  ClearSnapshot(mo_CFi, mo_PEPi, mo_PACKi, mo_flows, mo_nodes, &mo_CF_node, &moExtent);
  ClearSnapshot(Mo_CFi, Mo_PEPi, Mo_PACKi, Mo_flows, Mo_nodes, &Mo_CF_node, &MoExtent);
  snapshotTaken = false;
}

RunTables CurrentRunTables(int _run) {
  return {_run, numFlows, CF, CF_stddev, CF_max, CF_min, CFi, PEPi, PACKi, flows, nodes, &CF_node};
}

RunTables LowestRunTables() {
  const int count = moExtent.keptFlows >= 0 ? moExtent.keptFlows : numFlows;
  return {mo_run, count,   mo_CF,    mo_CF_stddev, mo_CF_max, mo_CF_min,
          mo_CFi, mo_PEPi, mo_PACKi, mo_flows,     mo_nodes,  &mo_CF_node};
}

RunTables HighestRunTables() {
  const int count = MoExtent.keptFlows >= 0 ? MoExtent.keptFlows : numFlows;
  return {Mo_run, count,   Mo_CF,    Mo_CF_stddev, Mo_CF_max, Mo_CF_min,
          Mo_CFi, Mo_PEPi, Mo_PACKi, Mo_flows,     Mo_nodes,  &Mo_CF_node};
}
