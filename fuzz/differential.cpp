#include "differential.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "CF/CF.h"
#include "CF/fast_model.h"
#include "CF/literal_flow.h"
#include "CF/literal_model.h"
#include "args.h"
#include "cache/cache.h"
#include "evaluation/evaluation.h"
#include "harness.h"
#include "network/network.h"

namespace {

using Exact = __float128;

const double kEps = 0x1p-52;

// A case is evaluated only while the literal model stays quick on it: a few flows of short
// paths. Its work per iteration grows with the fifth power of the hop count.
const int kMaxCaseFlows = 6;
const int kMaxCaseHops = 12;
const double kMaxLiteralWork = 4e6;

// The relative tolerance of a case whose longest path has _hops hops, over _iterations
// iterations, as the differential tests of the evaluation allow it: the literal model adds each
// of its charges straight into the row entry it belongs to, about _iterations * _hops^3 of them
// per entry, and its rounding errors grow with the square root of that count; never less than a
// few units in the last place.
double Tolerance(int _hops, int _iterations) {
  const double charges = static_cast<double>(_iterations) * std::pow(_hops, 3.0);
  return kEps * std::max(8.0, 16 * std::sqrt(charges));
}

// Whether _ref and _x agree to the relative tolerance _tol of the largest of them and _scale
// (the magnitude a deviation is formed from; 0 for other figures). Below the normal range
// neither evaluation keeps digits.
bool Close(double _ref, double _x, double _scale, double _tol) {
  if (_ref == _x || (std::isnan(_ref) && std::isnan(_x))) return true;
  if (!std::isfinite(_ref) || !std::isfinite(_x)) return false;
  if (std::fabs(_ref) < DBL_MIN && std::fabs(_x) < DBL_MIN) return true;
  const double m = std::max({std::fabs(_ref), std::fabs(_x), _scale});
  return std::fabs(_ref - _x) <= _tol * m;
}

// Every figure that both evaluations produce, in one order: per flow CF, PEP, PACK, the cost row
// and the acknowledgement row; the cost of every used node; the run's mean, extremes and
// deviation. Each with the magnitude its error is measured against besides its own: a row entry
// is a part of its row's total, and its error counts against that total (an entry of 1e-46 where
// the others are near 1 is a part that no figure shows); a node's cost is a part of the flows'
// costs; a deviation is a difference of the run's costs. 0 for the other figures. And each with
// the factor its tolerance takes: the whole window's delivery PEP^W multiplies the relative error
// of PEP by W, so PACK, and CF once the acknowledgement cost enters it, take 1 + W; a compensated
// CF, the row total over PEP, carries the errors of both, one more; the run's figures take the
// largest factor of their flows; the others 1.
template <typename Real>
struct Figures {
  std::vector<Real> values;
  std::vector<std::string> names;
  std::vector<double> scales, factors;
  void Add(Real _value, const std::string& _name, double _scale, double _factor = 1) {
    values.push_back(_value);
    names.push_back(_name);
    scales.push_back(_scale);
    factors.push_back(_factor);
  }
};

std::string FlowName(int _i, const char* _what) {
  return "flow " + std::to_string(_i) + " " + _what;
}

double RowMagnitude(const double* _row, int _len) {
  double m = 0;
  for (int j = 0; j < _len; j++) m += std::fabs(_row[j]);
  return m;
}

// The index of flow _i's CF among the figures: each flow before it has three figures and two per
// path position.
size_t FlowCF(int _i) {
  size_t k = 0;
  for (int i = 0; i < _i; i++) k += 3 + 2 * static_cast<size_t>(flows[i].flowLen);
  return k;
}

// The figures that CalculateCF left in the tables.
Figures<double> TakeFigures() {
  Figures<double> f;
  double flowsMagnitude = 0, widest = 1;
  for (int i = 0; i < numFlows; i++) {
    const int len = flows[i].flowLen;
    const double row = RowMagnitude(CF_node[i], len), ack = RowMagnitude(CF_node_ack[i], len);
    flowsMagnitude = std::max(flowsMagnitude, row);
    const double window = args.ackIterations > 0 ? 1.0 + flows[i].W : 1.0;
    const double cost = window + (args.CFCompensation ? 1 : 0);
    widest = std::max(widest, cost);
    f.Add(CFi[i], FlowName(i, "CF"), 0, cost);
    f.Add(PEPi[i], FlowName(i, "PEP"), 0);
    f.Add(PACKi[i], FlowName(i, "PACK"), 0, window);
    for (int j = 0; j < len; j++) {
      const std::string at = "[" + std::to_string(j) + "]";
      f.Add(CF_node[i][j], FlowName(i, "row") + at, row);
      f.Add(CF_node_ack[i][j], FlowName(i, "ACK row") + at, ack);
    }
  }
  for (int k = 0; k < numUsedNodes; k++) {
    const Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    char name[64];
    snprintf(name, sizeof(name), "cost of node %x", n.nodeID);
    f.Add(n.cost, name, flowsMagnitude);
  }
  const double magnitude = std::max({std::fabs(CF), std::fabs(CF_max), std::fabs(CF_min)});
  f.Add(CF, "run CF", 0, widest);
  f.Add(CF_max, "run CF_max", 0, widest);
  f.Add(CF_min, "run CF_min", 0, widest);
  f.Add(CF_stddev, "run CF_stddev", magnitude, widest);
  return f;
}

// x^_n by repeated squaring: in __float128 its rounding stays far below a double's.
Exact Power(Exact _x, int _n) {
  Exact r = 1;
  for (; _n > 0; _n >>= 1, _x = _x * _x)
    if (_n & 1) r = r * _x;
  return r;
}

// The figures of flow _i as the model defines them, evaluated in __float128 from the same
// inputs (the hop vectors that both evaluations read, each residual loss with the residue that
// the fast evaluation adds to it, so that both start from the model's exact loss where a double
// misses it by more than a few units in the last place): the literal model's recursion,
// cost and acknowledgement rows, and the figures formed from them without cancellation. The
// probability that some final ACK arrived is carried through the attempts; under compensation
// the window's delivery, which divides out, is left out, so that the cost stays exact where
// PEP^W leaves even __float128's range.
struct ExactFlow {
  Exact CF, PEP, PACK;
  std::vector<Exact> row, ackRow;
};

ExactFlow EvaluateExactly(int _i) {
  static HopVectors read;
  static HopVectorsOf<Exact> v;
  LoadHopVectors(flows[_i], _i, nodes, &read);
  v.nhops = read.nhops;
  v.W = read.W;
  v.M = read.M;
  v.residues = false;
  for (int h = 0; h <= read.nhops; h++) {
    v.cp[h] = read.cp[h];
    for (size_t t = 0; t < sizeof(kPacketFigures<double>) / sizeof(kPacketFigures<double>[0]);
         t++) {
      const PacketFiguresOf<double>& from = kPacketFigures<double>[t];
      const PacketFiguresOf<Exact>& to = kPacketFigures<Exact>[t];
      (v.*to.per)[h] = (read.*from.per)[h];
      (v.*to.PElo)[h] = 0;
      (v.*to.PE)[h] = Exact((read.*from.PE)[h]) + (read.*from.PElo)[h];
      (v.*to.costS)[h] = (read.*from.costS)[h];
      (v.*to.costF)[h] = (read.*from.costF)[h];
    }
  }
  const int n = v.nhops;
  ExactFlow e;
  e.row.assign(n + 1, Exact(0));
  e.ackRow.assign(n + 1, Exact(0));
  Exact ackErr;  // formed with cancellation: the arrival is carried through the attempts below
  e.PEP = literal::EvaluateFlow<Exact>(v, FlowSettings(n), e.row.data(), e.ackRow.data(), &ackErr);
  e.CF = 0;
  for (int j = 0; j <= n; j++) e.CF = e.CF + e.row[j];
  if (args.CFCompensation) e.CF = e.CF / e.PEP;
  e.PACK = 0;
  if (args.ackIterations > 0) {
    const Exact arrived = ExactAckArrival(n, args.ackIterations, v.PE_ear, v.PE_ack, args.ear);
    const Exact window = Power(e.PEP, v.W);
    e.PACK = window * arrived;
    Exact total = 0;
    for (int j = 0; j <= n; j++) total = total + e.ackRow[j];
    if (!args.CFCompensation)
      e.CF = e.CF + window * total;
    else if (e.PEP != 0)
      e.CF = e.CF + total / arrived;
    else
      e.CF = e.CF + window * total / e.PACK;
  }
  return e;
}

// The exact counterparts of TakeFigures, in its order.
std::vector<Exact> ExactFigures() {
  std::vector<ExactFlow> perFlow;
  for (int i = 0; i < numFlows; i++) perFlow.push_back(EvaluateExactly(i));
  std::vector<Exact> v;
  for (int i = 0; i < numFlows; i++) {
    const ExactFlow& e = perFlow[i];
    v.insert(v.end(), {e.CF, e.PEP, e.PACK});
    for (int j = 0; j < flows[i].flowLen; j++) v.insert(v.end(), {e.row[j], e.ackRow[j]});
  }
  for (int k = 0; k < numUsedNodes; k++) {
    Exact cost = 0;
    for (int i = 0; i < numFlows; i++)
      for (int j = 0; j < flows[i].flowLen; j++) {
        const int id = flows[i].nodes[j];
        if (NodeX(id) * kGridSize + NodeY(id) == usedNodes[k]) cost = cost + perFlow[i].row[j];
      }
    v.push_back(cost);
  }
  Exact sum = 0, max = perFlow[0].CF, min = perFlow[0].CF;
  for (const ExactFlow& e : perFlow) {
    sum = sum + e.CF;
    if (e.CF > max) max = e.CF;
    if (min > e.CF) min = e.CF;
  }
  const Exact mean = sum / numFlows;
  Exact squares = 0;
  for (const ExactFlow& e : perFlow) squares = squares + (e.CF - mean) * (e.CF - mean);
  const Exact deviation = std::sqrt(static_cast<double>(squares / numFlows));
  v.insert(v.end(), {mean, max, min, deviation});
  return v;
}

// The smallest probability, over the flows, that some final ACK arrived (PACK over PEP^W, from the
// fast figures); 1 without the acknowledgement model. The literal model forms it as
// 1 - ProbACKerr, which loses digits in proportion to its inverse, and PACK and the compensated
// acknowledgement cost inherit that loss.
double SmallestAckArrival() {
  double smallest = 1;
  if (args.ackIterations == 0) return smallest;
  for (int i = 0; i < numFlows; i++) {
    const double window = std::pow(PEPi[i], static_cast<double>(flows[i].W));
    if (window >= DBL_MIN && PACKi[i] > 0) smallest = std::min(smallest, PACKi[i] / window);
  }
  return smallest;
}

std::string Describe(double _x) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%.17g", _x);
  return buf;
}

// Whether the case is small enough for the literal model: its longest path in *_hops.
bool SmallCase(int* _hops) {
  if (numFlows < 1 || numFlows > kMaxCaseFlows) return false;
  double work = 0;
  *_hops = 0;
  for (int i = 0; i < numFlows; i++) {
    const int hops = flows[i].flowLen - 1;
    if (hops > kMaxCaseHops) return false;
    *_hops = std::max(*_hops, hops);
    work += std::pow(hops + 1.0, 5) * std::max(args.iterations, args.ackIterations);
  }
  return work <= kMaxLiteralWork;
}

// Whether the arbiter can judge the two double evaluations of a case, by its smallest residual
// loss (or caching probability) above 0. A loss below 2^-53 leaves 1 - loss at 1 or next to it
// in double, in the model's products however they are ordered: both double evaluations lose it,
// each through its own formulas, and each strays from the arbiter, which keeps it, by as much as
// the loss carries, differently; a loss of 2^-113 or less is lost in __float128 too. There the
// arbiter cannot judge, and a difference is not a finding. Elsewhere a fast figure that strays
// from the arbiter's by more than the tolerance is a finding unless the literal figure strays as
// far (less the tolerance): the two share the rounding of their double inputs, and the fast
// evaluation is only asked not to be the further of the two from the model.
enum class Judgement { kJudged, kNone };

Judgement ArbiterJudgement() {
  static HopVectors v;
  double smallest = 1;
  for (int i = 0; i < numFlows; i++) {
    LoadHopVectors(flows[i], i, nodes, &v);
    for (int h = 1; h <= v.nhops; h++)
      for (const double* x : {v.cp, v.PE_data, v.PE_ear, v.PE_nack, v.PE_ack})
        if (x[h] > 0) smallest = std::min(smallest, x[h]);
  }
  return smallest < 0x1p-53 ? Judgement::kNone : Judgement::kJudged;
}

// Where the hops of a case lie against the model's range: every caching probability and residual
// loss in [0, 1] and every link cost finite; some of them not finite (a rate of inf or nan, or
// one so large that the MAC retransmissions raise it beyond double's range), the others in the
// range; or some of them finite but outside [0, 1] (a rate of 2, a negative weight).
enum class Range { kWithin, kNotFinite, kBeyond };

Range CaseRange() {
  static HopVectors v;
  Range r = Range::kWithin;
  for (int i = 0; i < numFlows; i++) {
    LoadHopVectors(flows[i], i, nodes, &v);
    for (int h = 1; h <= v.nhops; h++) {
      for (const double* x : {v.cp, v.PE_data, v.PE_ear, v.PE_nack, v.PE_ack}) {
        if (std::isfinite(x[h]) && (x[h] < 0 || x[h] > 1)) return Range::kBeyond;
        if (!std::isfinite(x[h])) r = Range::kNotFinite;
      }
      for (const double* x : {v.costDataS, v.costDataF, v.costEarS, v.costEarF, v.costNackS,
                              v.costNackF, v.costAckS, v.costAckF})
        if (!std::isfinite(x[h])) r = Range::kNotFinite;
    }
  }
  return r;
}

}  // namespace

__float128 ExactAckArrival(int _nhops, int _attempts, const __float128* _PE_ear,
                           const __float128* _PE_ack, int _ear) {
  Exact prob_ack = 1, prob_ear = 1;
  for (int g = 1; g <= _nhops; g++) {
    prob_ack = (Exact(1) - _PE_ack[g]) * prob_ack;
    if (_ear) prob_ear = (Exact(1) - _PE_ear[g]) * prob_ear;
  }
  Exact arrived = prob_ack;
  for (int k = 2; k <= _attempts; k++)
    arrived = arrived + literal::ProbACKerr<Exact>(_nhops, k - 1, _PE_ear, _PE_ack, _ear) *
                            prob_ear * prob_ack;
  return arrived;
}

std::vector<std::string> DifferentialOptions(const uint8_t* _b) {
  // Few iterations and attempts, every policy and sharing model, small caches, MAC
  // retransmissions up to 64 (a link model that stays the same to the bit up to there), target
  // hops below, at and beyond a path's end.
  static const int kRtx[] = {0, 1, 2, 3, 0, 1, 7, 64};
  static const int kTargets[] = {-1, -1, -1, 0, 1, 2, 4, 99};
  std::vector<std::string> o;
  auto opt = [&](const char* _name, long _value) {
    o.push_back(_name);
    o.push_back(std::to_string(_value));
  };
  opt("-i", 1 + _b[0] % 20);
  opt("-cp", _b[1] & 7);
  opt("-cs", (_b[1] >> 3) % 3);
  opt("-C", _b[2] % 9);
  opt("-rtx", kRtx[(_b[2] / 9) % 8]);
  opt("-fai", _b[3] % 10);
  opt("-th", kTargets[(_b[3] / 10) % 8]);
  opt("-ear", _b[4] & 1);
  opt("-nackcost", (_b[4] >> 1) & 1);
  opt("-ntos", (_b[4] >> 2) & 1);
  opt("-cc", (_b[4] >> 3) & 1);
  if (_b[4] & 0x10) opt("-W", 1 + (_b[4] >> 5) * 3);
  if (_b[7] & 0x80) opt("-M", _b[7] & 7);
  char value[32];
  o.push_back("-a");
  snprintf(value, sizeof(value), "%g", (_b[5] & 15) / 4.0);
  o.push_back(value);
  o.push_back("-b");
  snprintf(value, sizeof(value), "%g", (_b[5] >> 4) / 4.0);
  o.push_back(value);
  opt("-rs", _b[6] | (_b[7] & 0x7f) << 8);
  return o;
}

std::string RunDifferentialInput(const uint8_t* _data, size_t _size) {
  if (_size < kDifferentialOptionBytes) return "";
  static const std::string path = ScratchPath("differential.in");
  WriteScratchFile(path, _data + kDifferentialOptionBytes, _size - kDifferentialOptionBytes);
  std::vector<std::string> argv = {"velmora", "-f", path};
  const std::vector<std::string> options = DifferentialOptions(_data);
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);

  // One run's tables as an invocation builds them: the options, the flows and their paths, the
  // raw cache weights and the caching probabilities.
  SetDefaultArguments();
  ForgetFlowFile();
  ClearNetwork();
  std::string out, err;
  const int status = RunCaptured(
      [&] {
        ReadArguments(static_cast<int>(argv.size()), pointers.data());
        srand(args.rseed);
        ReadInputFile();
        FillRawCacheWeights();
        CalculateP();
        return 0;
      },
      nullptr, &out, &err);
  std::string problem = CheckOutcome(status, out, err);
  int hops = 0;
  if (problem.empty() && status == 0 && SmallCase(&hops)) {
    args.reference = 1;
    CalculateCF(0);
    const Figures<double> literal = TakeFigures();
    for (int k = 0; k < numUsedNodes; k++)
      nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize].cost = 0;
    args.reference = 0;
    CalculateCF(0);
    const Figures<double> fast = TakeFigures();

    const double tol = Tolerance(hops, args.iterations) + 4 * kEps / SmallestAckArrival();
    const size_t count = literal.values.size();
    // The magnitudes of the fast figures, which stay finite where the literal model's may not.
    auto scale = [&](size_t _k) { return std::isfinite(fast.scales[_k]) ? fast.scales[_k] : 0; };
    // Outside the model's range the figures have no meaning of their own. A figure that is not
    // finite (a rate of inf or nan) makes the charges that the literal model forms from it not
    // finite, and the fast evaluation must follow it there, but charges of both signs and
    // infinite ones make a literal figure nan where the fast evaluation, summing the same
    // charges in another order, may reach an infinity: the two must agree on which figures are
    // finite. Probabilities beyond [0, 1] (a data rate of 2 makes a residual loss of 8) let the
    // state probabilities grow without bound, and where they overflow depends on the order of
    // the model's sums: such cases are not compared.
    const Range range = CaseRange();
    const bool outside = range != Range::kWithin;
    // The run's mean, extremes and deviation of flows that are not finite in either evaluation
    // are those of an infinity in one and a nan in the other: a nan stays the extreme, an
    // infinity of the wrong sign gives way to the next flow. They are then not compared.
    bool flowsFinite = true;
    for (int i = 0; i < numFlows; i++)
      flowsFinite = flowsFinite && std::isfinite(fast.values[FlowCF(i)]) &&
                    std::isfinite(literal.values[FlowCF(i)]);
    auto agree = [&](double _ref, double _x, size_t _k) {
      if (outside && !flowsFinite && _k + 4 >= count) return true;
      if (outside) return std::isfinite(_ref) == std::isfinite(_x);
      return Close(_ref, _x, scale(_k), tol * fast.factors[_k]);
    };
    std::vector<size_t> differing;
    for (size_t k = 0; k < count && range != Range::kBeyond; k++)
      if (!agree(literal.values[k], fast.values[k], k)) differing.push_back(k);
    if (!differing.empty()) {
      // The literal model loses digits where the fast evaluation need not: the figures in
      // __float128 tell which of the two strayed.
      const std::vector<Exact> exact = ExactFigures();
      const Judgement judgement = ArbiterJudgement();
      // The run's mean, extremes and deviation move by at most the largest move of a flow's CF
      // (each is 1-Lipschitz in the flows' costs under the largest-component norm), so they
      // may stray from the exact ones as far as the fast flow costs do, which are judged
      // themselves.
      double flowsError = 0;
      for (int i = 0; i < numFlows; i++)
        flowsError = std::max(
            flowsError, std::fabs(fast.values[FlowCF(i)] - static_cast<double>(exact[FlowCF(i)])));
      for (size_t k : differing) {
        if (judgement == Judgement::kNone) break;
        const double e = static_cast<double>(exact[k]);
        const double x = fast.values[k], l = literal.values[k];
        if (agree(e, x, k)) continue;
        if (!outside && k + 4 >= count &&
            std::fabs(x - e) <=
                flowsError + tol * fast.factors[k] * std::max(std::fabs(e), scale(k)))
          continue;
        if (!outside &&
            ((std::isnan(l) && !std::isnan(x)) ||
             std::fabs(x - e) <=
                 std::fabs(l - e) + tol * fast.factors[k] * std::max(std::fabs(e), scale(k))))
          continue;
        problem += fast.names[k] + ": literal " + Describe(literal.values[k]) + ", fast " +
                   Describe(fast.values[k]) + ", exact " + Describe(e) + "\n";
      }
      if (!problem.empty()) {
        std::string options_text;
        for (const std::string& a : options) options_text += a + " ";
        problem = "the fast evaluation strays from the model (tolerance " + Describe(tol) +
                  ", options " + options_text + "):\n" + problem;
      }
    }
  }
  ClearNetwork();
  ForgetFlowFile();
  SetDefaultArguments();
  return problem;
}
