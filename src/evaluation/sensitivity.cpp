#include "evaluation/sensitivity.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "CF/dual.h"
#include "CF/link_model.h"
#include "args.h"
#include "evaluation/evaluation.h"
#include "evaluation/link_cache.h"
#include "parallel.h"

const char* const kSensInputNames[SENS_INPUTS] = {"per_data", "per_ear",     "per_nack",
                                                  "per_ack",  "per_MAC_ack", "P"};

namespace {

// An input that a flow's evaluation can depend on: input x of path position h.
struct SensInputAt {
  int h, x;
};

// One thread's scratch space: the flow's hop vectors in double and in dual numbers, the dual
// evaluation's workspace and rows, and the thread's link figures.
struct SensWorkspace {
  HopVectors hops;
  HopVectorsOf<SensDual> dual;
  FastWorkspaceOf<SensDual> fast;
  std::vector<SensDual> row, ackRow;
  LinkCache links;
  std::vector<SensInputAt> inputs;
};

SensWorkspace& ThreadWorkspace() {
  thread_local std::unique_ptr<SensWorkspace> ws;
  if (!ws) ws = std::make_unique<SensWorkspace>();
  return *ws;
}

// The figures of a hop, as members of the hop vectors in double and in dual numbers.
template <typename T>
constexpr T (HopVectorsOf<T>::*const kFigures[])[kHopVectorSize] = {
    &HopVectorsOf<T>::cp,        &HopVectorsOf<T>::PE_data,   &HopVectorsOf<T>::PE_ear,
    &HopVectorsOf<T>::PE_nack,   &HopVectorsOf<T>::PE_ack,    &HopVectorsOf<T>::costDataS,
    &HopVectorsOf<T>::costDataF, &HopVectorsOf<T>::costEarS,  &HopVectorsOf<T>::costEarF,
    &HopVectorsOf<T>::costNackS, &HopVectorsOf<T>::costNackF, &HopVectorsOf<T>::costAckS,
    &HopVectorsOf<T>::costAckF};

// Hop _h of the dual vectors as constants: the double figures, every tangent 0.
void ConstantHop(const HopVectors& _v, int _h, HopVectorsOf<SensDual>* _out) {
  const int figures = sizeof(kFigures<double>) / sizeof(kFigures<double>[0]);
  for (int f = 0; f < figures; f++)
    (_out->*kFigures<SensDual>[f])[_h] = (_v.*kFigures<double>[f])[_h];
}

// Hop _h with its inputs as tangents: input x as tangent _slot[x], or not differentiated where
// _slot[x] is -1. The link model evaluated in dual numbers gives the derivatives of each packet
// type's residual loss and cost given delivery (the cost given loss is the number of attempts, a
// constant); the values stay the double figures that the program evaluates with.
void SeededHop(const HopVectors& _v, int _h, const int* _slot, int _rtx,
               HopVectorsOf<SensDual>* _out) {
  HopVectorsOf<SensDual>& d = *_out;
  auto seeded = [&](double _value, int _input) {
    SensDual x(_value);
    if (_slot[_input] >= 0) x.d[_slot[_input]] = 1;
    return x;
  };
  d.cp[_h] = seeded(_v.cp[_h], SENS_P);
  const SensDual mack = seeded(_v.per_MAC_ack[_h], SENS_PER_MAC_ACK);
  auto put = [&](double _per, int _input, double _PE, double _costS, SensDual* _PEOut,
                 SensDual* _costSOut) {
    const SensDual per = seeded(_per, _input);
    *_PEOut = link_model::MAC_PE<SensDual>(per, mack, _rtx);
    *_costSOut = link_model::MAC_TxCost_Link<SensDual>(1, per, mack, _rtx);
    _PEOut->v = _PE;
    _costSOut->v = _costS;
  };
  put(_v.per_data[_h], SENS_PER_DATA, _v.PE_data[_h], _v.costDataS[_h], &d.PE_data[_h],
      &d.costDataS[_h]);
  put(_v.per_ear[_h], SENS_PER_EAR, _v.PE_ear[_h], _v.costEarS[_h], &d.PE_ear[_h], &d.costEarS[_h]);
  put(_v.per_nack[_h], SENS_PER_NACK, _v.PE_nack[_h], _v.costNackS[_h], &d.PE_nack[_h],
      &d.costNackS[_h]);
  put(_v.per_ack[_h], SENS_PER_ACK, _v.PE_ack[_h], _v.costAckS[_h], &d.PE_ack[_h], &d.costAckS[_h]);
}

// Whether input _x of position _h can matter under the options: the evaluation never reads the
// EAR rates without EAR packets, the ACK rates without the final acknowledgement, the receiver's
// caching probability, nor (through the link model) the MAC acknowledgement rate without MAC
// retransmissions, where every delivered frame costs 2 whatever becomes of its acknowledgement.
// Their derivatives are exactly 0, and they take no tangent.
bool CanMatter(int _h, int _x, int _nhops, const FastSettings& _s, int _rtx) {
  switch (_x) {
    case SENS_PER_EAR:
      return _s.ear != 0;
    case SENS_PER_ACK:
      return _s.ackIterations > 0;
    case SENS_PER_MAC_ACK:
      return _rtx > 0;
    case SENS_P:
      return _h <= _nhops - 1;
    default:
      return true;
  }
}

void EvaluateSensitivities(const HopVectors& _v, const FastSettings& _s, int _compensation,
                           SensWorkspace* _ws, FlowSensitivity* _out) {
  const int n = _v.nhops;
  const SensRow zero{};
  // A kept run that no run qualified for holds flows without a path: no positions at all.
  const size_t positions = n >= 0 ? n + 1 : 0;
  _out->CF.assign(positions, zero);
  _out->PEP.assign(positions, zero);
  _out->PACK.assign(positions, zero);
  if (n <= 0) return;

  HopVectorsOf<SensDual>& d = _ws->dual;
  d.nhops = n;
  d.W = _v.W;
  d.M = _v.M;
  for (int h = 0; h <= n; h++) ConstantHop(_v, h, &d);
  if (_ws->row.size() < static_cast<size_t>(n + 1)) {
    _ws->row.resize(n + 1);
    _ws->ackRow.resize(n + 1);
  }
  // The inputs that can matter, in path order, as many at a time as the dual numbers carry: the
  // hops of one pass are seeded, evaluated, and set back to constants for the next pass. Taking
  // them in path order keeps the states that a pass makes live (caching probabilities of 0 whose
  // derivative is sought) few.
  std::vector<SensInputAt>& inputs = _ws->inputs;
  inputs.clear();
  for (int h = 1; h <= n; h++)
    for (int x = 0; x < SENS_INPUTS; x++)
      if (CanMatter(h, x, n, _s, args.rtx)) inputs.push_back({h, x});
  const int tangents = Scalar<SensDual>::kCount;
  for (size_t first = 0; first < inputs.size(); first += tangents) {
    const size_t last = std::min(inputs.size(), first + tangents);  // one past
    for (size_t k = first; k < last;) {
      const int h = inputs[k].h;
      int slot[SENS_INPUTS] = {-1, -1, -1, -1, -1, -1};
      for (; k < last && inputs[k].h == h; k++) slot[inputs[k].x] = static_cast<int>(k - first);
      SeededHop(_v, h, slot, args.rtx, &d);
    }
    FastResultOf<SensDual> r;
    EvaluateFlowFastOf<SensDual>(d, _s, &_ws->fast, _ws->row.data(), _ws->ackRow.data(), &r);
    SensDual cf, pack;
    FastFigures<SensDual>(_ws->row.data(), _ws->ackRow.data(), n, _v.W, r.PEP, r.probAckArrived,
                          _s.ackIterations, _compensation, &cf, &pack);
    for (size_t k = first; k < last; k++) {
      const SensInputAt& in = inputs[k];
      const int slot = static_cast<int>(k - first);
      _out->CF[in.h][in.x] = cf.d[slot];
      _out->PEP[in.h][in.x] = r.PEP.d[slot];
      _out->PACK[in.h][in.x] = pack.d[slot];
      ConstantHop(_v, in.h, &d);
    }
  }
}

}  // namespace

void FlowSensitivities(const HopVectors& _v, const FastSettings& _s, int _compensation,
                       FlowSensitivity* _out) {
  EvaluateSensitivities(_v, _s, _compensation, &ThreadWorkspace(), _out);
}

void RunSensitivities(const Flow* _flows, int _numFlows, const Node (*_grid)[kGridSize],
                      RunSensitivity* _out) {
  _out->flows.resize(std::max(_numFlows, 0));
  const int threads = std::max(1, std::min(RequestedThreads(), _numFlows));
  ParallelFor(_numFlows, threads, [&](int _i, int) {
    SensWorkspace& ws = ThreadWorkspace();
    LoadHopVectors(_flows[_i], _i, _grid, &ws.hops, &ws.links);
    EvaluateSensitivities(ws.hops, FlowSettings(ws.hops.nhops), args.CFCompensation, &ws,
                          &_out->flows[_i]);
  });
  // The mean CF is the flows' sum over their number: each flow's derivative with respect to the
  // caching probability at a position goes to the node that stands there, over the number of
  // flows. A node that one flow passes twice takes both positions' derivatives, the flow's
  // entry there holding the one P that both read.
  memset(_out->node, 0, sizeof(_out->node));
  for (int i = 0; i < _numFlows; i++) {
    const FlowSensitivity& f = _out->flows[i];
    for (int h = 1; h < static_cast<int>(f.CF.size()); h++) {
      const int id = _flows[i].nodes[h];
      _out->node[NodeX(id)][NodeY(id)] += f.CF[h][SENS_P];
    }
  }
  if (_numFlows > 0)
    for (auto& column : _out->node)
      for (double& v : column) v = v / _numFlows;
}
