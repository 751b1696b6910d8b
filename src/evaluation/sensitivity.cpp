#include "evaluation/sensitivity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "CF/adjoint.h"
#include "CF/dual.h"
#include "CF/link_model.h"
#include "CF/link_table.h"
#include "args.h"
#include "evaluation/evaluation.h"
#include "parallel.h"

const char* const kSensInputNames[SENS_INPUTS] = {"per_data", "per_ear",     "per_nack",
                                                  "per_ack",  "per_MAC_ack", "P"};

namespace {

// An input that a flow's evaluation can depend on: input x of path position h.
struct SensInputAt {
  int h, x;
};

// The derivatives of the link model's residual loss and cost given delivery with respect to the
// rate and the MAC acknowledgement rate of a hop, kept per (rate, MAC acknowledgement rate) pair
// as the link figures themselves are (link_table.h): within an invocation they depend on that pair
// alone. Formed in dual numbers of the two rates; the reverse mode records each figure as one
// operation of the two inputs with these partials.
struct LinkSlopes {
  double PE[2], costS[2];  // per unit of the rate, per unit of the MAC acknowledgement rate
  double exactPE;          // of the exact loss, per unit of the rate (ExactLossSlope)
};

// Where the evaluation takes a residual loss with its residue (the hop vectors' PE_dataLo and the
// others, see FillLinkFigures), it takes the exact loss, the rate raised to the attempts, and the
// slope of that in the rate is the power's, (rtx + 1) rate^rtx, formed in extended precision: the
// model's form in double, through 1 - (1 - rate), would give it with the loss's error. Elsewhere
// the slope of the model's form.
double ExactLossSlope(double _per, int _rtx, double _slope) {
  if (!(_per >= 0 && _per <= 1)) return _slope;
  return static_cast<double>((_rtx + 1.0L) * powl(static_cast<long double>(_per), _rtx));
}

LinkSlopes FormLinkSlopes(double _per, double _mack, int _rtx) {
  Dual<2> d(_per), a(_mack);
  d.d[0] = 1;
  a.d[1] = 1;
  const Dual<2> PE = link_model::MAC_PE<Dual<2>>(d, a, _rtx);
  const Dual<2> cost = link_model::MAC_TxCost_Link<Dual<2>>(1, d, a, _rtx);
  return {{PE.d[0], PE.d[1]}, {cost.d[0], cost.d[1]}, ExactLossSlope(_per, _rtx, PE.d[0])};
}

// The slopes of the pairs seen so far, told apart as the link figures are; a larger table than
// the figures', since the sensitivities of one flow file may visit many more pairs and each miss
// costs an evaluation in dual numbers.
using LinkSlopeTable = LinkTableOf<LinkSlopes, FormLinkSlopes, 1 << 17>;

// One thread's scratch space: the flow's hop vectors in double, in adjoint numbers and in dual
// numbers, the evaluations' workspaces and rows, the adjoints' sweep, and the thread's link
// figures.
struct SensWorkspace {
  HopVectors hops;
  HopVectorsOf<Adj> adj;
  FastWorkspaceOf<Adj> fastAdj;
  std::vector<Adj> adjRow, adjAckRow;
  AdjSweep sweep;
  std::vector<int> leaf;  // per input, the operation of its value on the tape
  // The bound on what the iterations left out could add: where it starts, and the results of
  // the iterations whose adjoints it needs.
  std::vector<int> seeds, observe;
  std::vector<double> weights;
  std::vector<AdjSweep::Lanes> observed;
  HopVectorsOf<SensDual> dual;
  FastWorkspaceOf<SensDual> fast;
  std::vector<SensDual> row, ackRow;
  LinkTable links;
  LinkSlopeTable slopes;
  std::vector<SensInputAt> inputs;
};

SensWorkspace& ThreadWorkspace() {
  thread_local std::unique_ptr<SensWorkspace> ws;
  if (!ws) ws = std::make_unique<SensWorkspace>();
  return *ws;
}

// The residual loss _PE of the hop vectors with its residue _lo: the model's exact loss rounded
// once, which the plain evaluation forms its link factors from (where _lo is not 0).
double CarriedLoss(double _PE, double _lo) { return _lo != 0 ? _PE + _lo : _PE; }

// Hop _h of the adjoint or dual vectors as constants: the double figures, the caching
// probability and each packet type's (kPacketFigures, which holds every figure but cp), each
// residual loss with its residue.
template <typename T>
void ConstantHop(const HopVectors& _v, int _h, HopVectorsOf<T>* _out) {
  _out->cp[_h] = _v.cp[_h];
  const int types = sizeof(kPacketFigures<double>) / sizeof(kPacketFigures<double>[0]);
  for (int t = 0; t < types; t++) {
    const PacketFiguresOf<double>& from = kPacketFigures<double>[t];
    const PacketFiguresOf<T>& to = kPacketFigures<T>[t];
    (_out->*to.PE)[_h] = CarriedLoss((_v.*from.PE)[_h], (_v.*from.PElo)[_h]);
    (_out->*to.costS)[_h] = (_v.*from.costS)[_h];
    (_out->*to.costF)[_h] = (_v.*from.costF)[_h];
  }
}

// Hop _h with its inputs differentiated: _seed(value, x) gives input x of the hop as the scalar
// that carries its derivative (or as a constant where it is not differentiated), and _link(per,
// mack, PE, costS, ...) writes each packet type's residual loss and cost given delivery from its
// rate and the MAC acknowledgement rate so seeded (the cost given loss is the number of attempts,
// a constant), the values staying the double figures that the program evaluates with.
template <typename T, typename Seed, typename Link>
void SeededHop(const HopVectors& _v, int _h, const Seed& _seed, const Link& _link,
               HopVectorsOf<T>* _out) {
  HopVectorsOf<T>& d = *_out;
  d.cp[_h] = _seed(_v.cp[_h], SENS_P);
  const T mack = _seed(_v.per_MAC_ack[_h], SENS_PER_MAC_ACK);
  auto put = [&](double _per, int _input, double _PE, double _lo, double _costS, T* _PEOut,
                 T* _costSOut) {
    _link(_seed(_per, _input), mack, _per, _v.per_MAC_ack[_h], CarriedLoss(_PE, _lo), _lo, _costS,
          _PEOut, _costSOut);
  };
  put(_v.per_data[_h], SENS_PER_DATA, _v.PE_data[_h], _v.PE_dataLo[_h], _v.costDataS[_h],
      &d.PE_data[_h], &d.costDataS[_h]);
  put(_v.per_ear[_h], SENS_PER_EAR, _v.PE_ear[_h], _v.PE_earLo[_h], _v.costEarS[_h],
      &d.PE_ear[_h], &d.costEarS[_h]);
  put(_v.per_nack[_h], SENS_PER_NACK, _v.PE_nack[_h], _v.PE_nackLo[_h], _v.costNackS[_h],
      &d.PE_nack[_h], &d.costNackS[_h]);
  put(_v.per_ack[_h], SENS_PER_ACK, _v.PE_ack[_h], _v.PE_ackLo[_h], _v.costAckS[_h],
      &d.PE_ack[_h], &d.costAckS[_h]);
}

// The link model evaluated in dual numbers, for the forward mode; the residual loss with the
// slope of the reverse mode where it carries a residue (ExactLossSlope).
void DualLink(const SensDual& _per, const SensDual& _mack, double _perValue, double, double _PE,
              double _lo, double _costS, SensDual* _PEOut, SensDual* _costSOut) {
  *_PEOut = link_model::MAC_PE<SensDual>(_per, _mack, args.rtx);
  if (_lo != 0) {
    const double slope = ExactLossSlope(_perValue, args.rtx, 0);
    for (int k = 0; k < Scalar<SensDual>::kCount; k++) _PEOut->d[k] = slope * _per.d[k];
  }
  *_costSOut = link_model::MAC_TxCost_Link<SensDual>(1, _per, _mack, args.rtx);
  _PEOut->v = _PE;
  _costSOut->v = _costS;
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

// The inputs of the flow that can matter under the options, in path order.
void MatteringInputs(int _n, const FastSettings& _s, std::vector<SensInputAt>* _inputs) {
  _inputs->clear();
  for (int h = 1; h <= _n; h++)
    for (int x = 0; x < SENS_INPUTS; x++)
      if (CanMatter(h, x, _n, _s, args.rtx)) _inputs->push_back({h, x});
}

// The flow's derivatives set to 0 at every position; false where the flow has no hop.
bool ClearedRows(int _n, FlowSensitivity* _out) {
  const SensRow zero{};
  // A kept run that no run qualified for holds flows without a path: no positions at all.
  const size_t positions = _n >= 0 ? _n + 1 : 0;
  for (const SensFigure& f : kSensFigures) (_out->*f.rows).assign(positions, zero);
  _out->notFinite = {false, false, false};
  return _n > 0;
}

void EvaluateForward(const HopVectors& _v, const FastSettings& _s, int _compensation,
                     SensWorkspace* _ws, FlowSensitivity* _out);

// Records on the thread's tape the evaluation of the flow in adjoint numbers from the inputs that
// can matter (_ws->inputs, each input's operation in _ws->leaf), and its CF, PEP and PACK in
// _figures.
void RecordFlow(const HopVectors& _v, const FastSettings& _s, int _compensation,
                SensWorkspace* _ws, Adj (&_figures)[AdjSweep::kOutputs]) {
  const int n = _v.nhops;
  HopVectorsOf<Adj>& a = _ws->adj;
  a.nhops = n;
  a.W = _v.W;
  a.M = _v.M;
  ConstantHop(_v, 0, &a);
  std::vector<SensInputAt>& inputs = _ws->inputs;
  MatteringInputs(n, _s, &inputs);
  std::vector<int>& leaf = _ws->leaf;
  leaf.resize(inputs.size());
  size_t k = 0;
  for (int h = 1; h <= n; h++) {
    ConstantHop(_v, h, &a);
    const size_t first = k;
    for (; k < inputs.size() && inputs[k].h == h; k++) {
    }
    SeededHop(
        _v, h,
        [&](double _value, int _input) {
          for (size_t j = first; j < k; j++)
            if (inputs[j].x == _input) {
              const Adj x = Adj::Input(_value);
              leaf[j] = x.i;
              return x;
            }
          return Adj(_value);
        },
        // Each link figure as one operation of the rate and the MAC acknowledgement rate, with
        // the partials of the pair.
        [&](const Adj& _per, const Adj& _mack, double _perValue, double _mackValue, double _PE,
            double _lo, double _costS, Adj* _PEOut, Adj* _costSOut) {
          if (_per.i < 0 && _mack.i < 0) return;  // constants, as ConstantHop left them
          const LinkSlopes& d = _ws->slopes.Get(_perValue, _mackValue, args.rtx);
          *_PEOut = Adj::Binary(_PE, _per, _lo != 0 ? d.exactPE : d.PE[0], _mack, d.PE[1]);
          *_costSOut = Adj::Binary(_costS, _per, d.costS[0], _mack, d.costS[1]);
        },
        &a);
  }
  if (_ws->adjRow.size() < static_cast<size_t>(n + 1)) {
    _ws->adjRow.resize(n + 1);
    _ws->adjAckRow.resize(n + 1);
  }
  FastResultOf<Adj> r;
  EvaluateFlowFastOf<Adj>(a, _s, &_ws->fastAdj, _ws->adjRow.data(), _ws->adjAckRow.data(), &r);
  Adj cf, pack;
  FastFigures<Adj>(_ws->adjRow.data(), _ws->adjAckRow.data(), n, _v.W, r.PEP, r.probAckArrived,
                   _s.ackIterations, _compensation, &cf, &pack);
  _figures[0] = cf;
  _figures[1] = r.PEP;
  _figures[2] = pack;
}

// Where the iterations stopped before the last, what the ones left out could have added to
// each derivative is bounded from the record. Over the l iterations left, with probability M
// still held in the m live states, the tangent t of a state probability with respect to an
// input x grows by at most (m + 1) sum_c |dc/dx| M per iteration, c running over the step's
// coefficients (as the forward mode bounds it), so each iteration adds to an occupation, to
// the delivered probability and to the target state at most
// B = 2 (tau + (l + 1) (m + 1) 2 M sum_c |dc/dx|), tau = sum_i |dp_i/dx|, and a figure's
// derivative moves by at most l B times the sum of the absolute adjoints of those results.
// The sweep bounds B for every input at once from the probabilities (weight 2) and the
// coefficients; where l B times that sum lies below a quarter of an ulp of the size of the
// terms that the derivative sums (a derivative that cancels to nearly 0 has their rounding,
// not that of its own size), no derivative is changed beyond its rounding by the stop.
//
// Sets the sweep's seeds of that bound and the results it is observed at; false where every
// iteration ran, and there is nothing to bound.
bool PrepareStopBound(SensWorkspace* _ws) {
  const FastWorkspaceOf<Adj>& f = _ws->fastAdj;
  std::vector<int>& seeds = _ws->seeds;
  std::vector<double>& weights = _ws->weights;
  std::vector<int>& observe = _ws->observe;
  seeds.clear();
  weights.clear();
  observe.clear();
  if (f.left <= 0) return false;
  const double growth = 2 * (f.left + 1.0) * (f.states + 1.0) * 2 * f.held;
  for (int i = 0; i < f.states; i++) {
    seeds.push_back(f.p[i].i);
    weights.push_back(2);
    for (const Adj* c : {&f.stay[i], &f.inflow[i], &f.gap[i], &f.nackBack[i]}) {
      seeds.push_back(c->i);
      weights.push_back(growth);
    }
  }
  seeds.push_back(f.E.i);
  weights.push_back(growth);
  for (int i = 0; i < f.charged; i++) observe.push_back(f.Q[i].i);
  observe.push_back(f.delivered.i);
  if (f.target >= 0) observe.push_back(f.p[f.target].i);
  observe.erase(std::remove(observe.begin(), observe.end(), -1), observe.end());
  std::sort(observe.begin(), observe.end(), [](int _a, int _b) { return _a > _b; });
  return true;
}

// What the sweep gave: every derivative finite, and none of them changed beyond its rounding by
// the iterations left out.
struct SweptDerivatives {
  bool finite = true, settled = true;
};

// Takes the inputs' derivatives of the sweep into *_out.
SweptDerivatives ReadDerivatives(bool _bounds, SensWorkspace* _ws, FlowSensitivity* _out) {
  const FastWorkspaceOf<Adj>& f = _ws->fastAdj;
  const std::vector<SensInputAt>& inputs = _ws->inputs;
  double reach[AdjSweep::kOutputs] = {0, 0, 0};
  for (const AdjSweep::Lanes& y : _ws->observed)
    for (int k = 0; k < AdjSweep::kOutputs; k++) reach[k] += std::fabs(y[k]);
  SweptDerivatives d;
  for (size_t j = 0; j < inputs.size(); j++) {
    const AdjSweep::Lanes& g = _ws->sweep.Of(_ws->leaf[j]);
    _out->CF[inputs[j].h][inputs[j].x] = g[0];
    _out->PEP[inputs[j].h][inputs[j].x] = g[1];
    _out->PACK[inputs[j].h][inputs[j].x] = g[2];
    d.finite = d.finite && std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]);
    if (_bounds && g[AdjSweep::kBound] != 0)
      for (int k = 0; k < AdjSweep::kOutputs; k++) {
        const double bound = f.left * g[AdjSweep::kBound] * reach[k];
        if (bound != 0 && !(0x1p55 * bound <= g[AdjSweep::kSize + k])) d.settled = false;
      }
  }
  _ws->sweep.ClearInputs(_ws->leaf);
  return d;
}

// Reverse mode: one evaluation in adjoint numbers records every operation from the inputs that
// can matter to the flow's CF, PEP and PACK, and one sweep back over the record gives the three
// figures' derivatives with respect to all those inputs.
void EvaluateAdjoint(const HopVectors& _v, const FastSettings& _s, int _compensation,
                     SensWorkspace* _ws, FlowSensitivity* _out) {
  if (!ClearedRows(_v.nhops, _out)) return;
  AdjTape& tape = AdjTape::Current();
  tape.Clear();
  Adj figures[AdjSweep::kOutputs];
  RecordFlow(_v, _s, _compensation, _ws, figures);
  const bool bounds = PrepareStopBound(_ws);
  _ws->sweep.Sweep(tape, figures, bounds, _ws->seeds, _ws->weights, _ws->observe,
                   &_ws->observed);
  tape.Clear();
  const SweptDerivatives d = ReadDerivatives(bounds, _ws, _out);
  if (d.finite && !d.settled) {
    // The iterations left out could still change a derivative: all of them, as recorded.
    FastSettings all = _s;
    all.stopEarly = 0;
    EvaluateAdjoint(_v, all, _compensation, _ws, _out);
    return;
  }
  // An adjoint can leave the range of double where no derivative does: a compensated cost over
  // a delivery probability of 1e-240 moves by 1e480 per unit of that probability, which itself
  // moves by 1e-240 per unit of an input. Forward mode never forms that product, so such a flow
  // (or one whose derivatives are not numbers, such as those of the compensated cost 0 / 0 of a
  // flow never delivered) is evaluated again in forward mode, which also tells the derivatives
  // of finite figures that lie beyond the range of double (notFinite).
  if (!d.finite) EvaluateForward(_v, _s, _compensation, _ws, _out);
}

// Forward mode, the same derivatives by dual numbers: twelve inputs at a time, each pass an
// evaluation of its own.
void EvaluateForward(const HopVectors& _v, const FastSettings& _s, int _compensation,
                     SensWorkspace* _ws, FlowSensitivity* _out) {
  const int n = _v.nhops;
  if (!ClearedRows(n, _out)) return;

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
  MatteringInputs(n, _s, &inputs);
  const int tangents = Scalar<SensDual>::kCount;
  for (size_t first = 0; first < inputs.size(); first += tangents) {
    const size_t last = std::min(inputs.size(), first + tangents);  // one past
    for (size_t k = first; k < last;) {
      const int h = inputs[k].h;
      int slot[SENS_INPUTS] = {-1, -1, -1, -1, -1, -1};
      for (; k < last && inputs[k].h == h; k++) slot[inputs[k].x] = static_cast<int>(k - first);
      SeededHop(
          _v, h,
          [&](double _value, int _input) {
            SensDual x(_value);
            if (slot[_input] >= 0) x.d[slot[_input]] = 1;
            return x;
          },
          DualLink, &d);
    }
    FastResultOf<SensDual> r;
    EvaluateFlowFastOf<SensDual>(d, _s, &_ws->fast, _ws->row.data(), _ws->ackRow.data(), &r);
    SensDual cf, pack;
    FastFigures<SensDual>(_ws->row.data(), _ws->ackRow.data(), n, _v.W, r.PEP, r.probAckArrived,
                          _s.ackIterations, _compensation, &cf, &pack);
    const SensDual* figures[3] = {&cf, &r.PEP, &pack};
    for (size_t k = first; k < last; k++) {
      const SensInputAt& in = inputs[k];
      const int slot = static_cast<int>(k - first);
      _out->CF[in.h][in.x] = cf.d[slot];
      _out->PEP[in.h][in.x] = r.PEP.d[slot];
      _out->PACK[in.h][in.x] = pack.d[slot];
      for (int f = 0; f < 3; f++)
        if (std::isfinite(figures[f]->v) && !std::isfinite(figures[f]->d[slot]))
          _out->notFinite[f] = true;
      ConstantHop(_v, in.h, &d);
    }
  }
}

}  // namespace

void FlowSensitivities(const HopVectors& _v, const FastSettings& _s, int _compensation,
                       FlowSensitivity* _out) {
  EvaluateAdjoint(_v, _s, _compensation, &ThreadWorkspace(), _out);
}

void FlowSensitivitiesForward(const HopVectors& _v, const FastSettings& _s, int _compensation,
                              FlowSensitivity* _out) {
  EvaluateForward(_v, _s, _compensation, &ThreadWorkspace(), _out);
}

void RunSensitivities(const Flow* _flows, int _numFlows, const Node (*_grid)[kGridSize],
                      RunSensitivity* _out) {
  _out->flows.resize(std::max(_numFlows, 0));
  const int threads = std::max(1, std::min(RequestedThreads(args.threads), _numFlows));
  ParallelFor(_numFlows, threads, [&](int _i, int) {
    SensWorkspace& ws = ThreadWorkspace();
    LoadHopVectors(_flows[_i], _i, _grid, &ws.hops, &ws.links);
    EvaluateAdjoint(ws.hops, FlowSettings(ws.hops.nhops), args.CFCompensation, &ws,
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

void RunSensitivities(const RunTables& _t, RunSensitivity* _out) {
  RunSensitivities(_t.flows, _t.numFlows, _t.grid, _out);
}
