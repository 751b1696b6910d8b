// How many digits the two double evaluations keep. Each flow of the table is evaluated three
// ways from the same raw rates and caching probabilities:
//   fast:    EvaluateFlowFast on the hop vectors that the program fills (the link model formed by
//            the program's link table), its figures formed by FlowFigures as the program forms
//            them;
//   literal: the double literal model on the same hop vectors, called as the reference
//            evaluation (-ref 1) calls it, the ACK's arrival probability taken as 1 - ProbACKerr;
//   exact:   the same literal model evaluated in __float128 (113 significant bits) on hop vectors
//            whose link figures are formed in __float128 from the raw rates as the model defines
//            them (the residual loss (1 - (1 - rate))^(rtx + 1), the cost given delivery as the
//            regrouped sum of every outcome), the figures combined in __float128 as the model
//            defines them.
// The fast figures must agree with the exact ones (to 1e-13 relative, or to the six printed
// decimals) and may differ in print from the literal model only where they are the closer of the
// two. The largest relative error of each evaluation over the table is printed, with the case
// and figure that set it.
#include <gtest/gtest.h>
#include <quadmath.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CF/CF.h"
#include "CF/fast_model.h"
#include "CF/link_model.h"
#include "CF/link_table.h"
#include "CF/literal_flow.h"
#include "CF/literal_model.h"
#include "args.h"
#include "evaluation/evaluation.h"
#include "evaluation/sensitivity.h"

namespace {

using Exact = __float128;

// Mean error rates and caching probability of the hops of a flow.
struct Rates {
  double data, ear, nack, ack, mack, cp;
};

// A rate of hop _hop (every hop when 0) set to _value in place of the drawn one.
struct Override {
  int hop;
  double Rates::*field;
  double value;
};

struct Case {
  const char* name;
  int nhops, W, M, rtx;
  Rates rates;
  // Each hop draws its rates from [1 - spread, 1 + spread] times the mean (cp clamped to 1).
  double spread;
  int iterations;
  int targetHops;  // -1: the path's hop count
  int ear, nack, nackTOSrc, ackIterations, compensation;
  std::vector<Override> overrides;
  // Every figure whose exact value is a normal double within `bound` relative, however it prints.
  bool relative = false;
  double bound = 1e-13;
};

const double kInf = std::numeric_limits<double>::infinity();

// The literal model's cost per iteration grows with the fifth power of the hop count, and
// __float128 arithmetic is done in software: the longest cases (38 hops at 50 iterations, 24 hops
// at 400, 30 at 200, 12 at 6000) take 10 to 16 seconds each on the development machine, and the
// iteration counts are set to that. ctest runs the cases in parallel.
const Case kCases[] = {
    // Long paths with many iterations: the literal model adds every iteration's small charges
    // straight into each row entry, and the late ones round away.
    {"long38_i50_ear_nack_ntos_cc",
     38,
     8,
     4,
     1,
     {0.15, 0.1, 0.1, 0.1, 0.05, 0.6},
     0.6,
     50,
     -1,
     1,
     1,
     1,
     10,
     1,
     {}},
    {"long30_i200_noear",
     30,
     4,
     2,
     0,
     {0.2, 0.1, 0.15, 0.1, 0.05, 0.4},
     0.7,
     200,
     -1,
     0,
     1,
     0,
     4,
     0,
     {}},
    {"long24_i400_cc",
     24,
     8,
     3,
     1,
     {0.3, 0.15, 0.15, 0.1, 0.05, 0.3},
     0.5,
     400,
     -1,
     1,
     1,
     1,
     0,
     1,
     {}},
    {"mid12_i6000_cc",
     12,
     6,
     2,
     0,
     {0.35, 0.2, 0.2, 0.1, 0.05, 0.2},
     0.5,
     6000,
     -1,
     1,
     0,
     0,
     3,
     1,
     {}},
    {"short4_i9999", 4, 2, 1, 0, {0.5, 0.3, 0.3, 0.2, 0.1, 0.1}, 0.5, 9999, -1, 1, 1, 1, 2, 1, {}},
    // A vanishing delivery probability under compensation: no caching, lossy links.
    {"tiny_pep_cc_i1", 20, 4, 0, 0, {0.7, 0.1, 0.1, 0.1, 0.0, 0.0}, 0.2, 1, -1, 1, 1, 1, 2, 1, {}},
    {"tiny_pep_cc_i5", 20, 4, 4, 0, {0.7, 0.1, 0.1, 0.1, 0.0, 0.0}, 0.2, 5, -1, 1, 1, 1, 2, 1, {}},
    {"tiny_pep_cc_i60",
     30,
     2,
     1,
     0,
     {0.6, 0.3, 0.3, 0.1, 0.0, 0.05},
     0.3,
     60,
     -1,
     1,
     1,
     0,
     0,
     1,
     {}},
    // Rare final ACKs: 22 hops at an ACK error rate of 0.559 succeed with probability 1.5e-8.
    {"rare_acks_22_k6_cc",
     22,
     4,
     2,
     0,
     {0.1, 0.1, 0.1, 0.559, 0.0, 0.5},
     0.0,
     4,
     -1,
     1,
     1,
     1,
     6,
     1,
     {}},
    {"rare_acks_22_k1_noear_cc",
     22,
     16,
     8,
     0,
     {0.4, 0.1, 0.1, 0.559, 0.0, 0.0},
     0.0,
     2,
     -1,
     0,
     1,
     1,
     1,
     1,
     {}},
    {"rare_acks_22_k40_nocc",
     22,
     3,
     3,
     0,
     {0.1, 0.2, 0.1, 0.559, 0.0, 0.5},
     0.0,
     3,
     -1,
     1,
     0,
     0,
     40,
     0,
     {}},
    // A large window: PEP^W and the EAR and NACK costs shared by W packets.
    {"large_W_1000_cc",
     8,
     1000,
     500,
     1,
     {0.2, 0.2, 0.2, 0.2, 0.1, 0.5},
     0.5,
     40,
     -1,
     1,
     1,
     1,
     5,
     1,
     {}},
    {"large_W_2000_underflow",
     6,
     2000,
     0,
     0,
     {0.3, 0.2, 0.2, 0.2, 0.0, 0.3},
     0.5,
     8,
     -1,
     1,
     1,
     1,
     3,
     1,
     {}},
    // Rates of exactly 0 and 1.
    {"perfect_links", 10, 4, 2, 0, {0.0, 0.0, 0.0, 0.0, 0.0, 0.5}, 0.5, 30, -1, 1, 1, 1, 3, 1, {}},
    {"dead_data_link_cc",
     6,
     4,
     2,
     0,
     {0.2, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     20,
     -1,
     1,
     1,
     1,
     3,
     1,
     {{4, &Rates::data, 1.0}}},
    {"dead_data_link_nocc",
     6,
     4,
     2,
     0,
     {0.2, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     20,
     -1,
     1,
     1,
     1,
     3,
     0,
     {{4, &Rates::data, 1.0}}},
    {"dead_ack_link_cc",
     7,
     4,
     2,
     1,
     {0.2, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     15,
     -1,
     1,
     1,
     1,
     4,
     1,
     {{3, &Rates::ack, 1.0}}},
    {"dead_ear_link",
     7,
     4,
     2,
     0,
     {0.2, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     15,
     -1,
     1,
     1,
     1,
     4,
     1,
     {{2, &Rates::ear, 1.0}}},
    {"dead_nack_link",
     7,
     4,
     2,
     0,
     {0.2, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     15,
     -1,
     1,
     1,
     1,
     2,
     1,
     {{5, &Rates::nack, 1.0}}},
    {"cp_zero_and_one",
     9,
     4,
     1,
     1,
     {0.25, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     50,
     -1,
     1,
     1,
     1,
     2,
     1,
     {{2, &Rates::cp, 0.0},
      {3, &Rates::cp, 1.0},
      {5, &Rates::cp, 1.0},
      {6, &Rates::data, 0.0},
      {7, &Rates::nack, 0.0}}},
    {"all_cp_one", 9, 4, 0, 0, {0.3, 0.1, 0.1, 0.1, 0.05, 1.0}, 0.0, 50, -1, 1, 1, 1, 2, 1, {}},
    // A NACK error rate of inf: with one iteration no NACK is sent, and nothing else uses it.
    {"nack_inf_i1",
     5,
     4,
     2,
     1,
     {0.2, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     1,
     -1,
     1,
     1,
     1,
     3,
     1,
     {{0, &Rates::nack, kInf}}},
    {"nack_inf_i1_nocc",
     5,
     4,
     2,
     0,
     {0.2, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     1,
     -1,
     0,
     1,
     1,
     2,
     0,
     {{3, &Rates::nack, kInf}}},
    // No node keeps copies (a cache size of 0, the default): only the source holds the packet,
    // and iterations 2..K are summed at once; with M = W every undelivered packet is held, the
    // delivered probability nears 1, and the iterations are stepped.
    {"nocache_12_i3000_cc",
     12,
     4,
     2,
     1,
     {0.3, 0.1, 0.1, 0.1, 0.05, 0.0},
     0.5,
     3000,
     -1,
     1,
     1,
     1,
     3,
     1,
     {}},
    {"nocache_20_i1000",
     20,
     8,
     5,
     0,
     {0.1, 0.05, 0.1, 0.05, 0.0, 0.0},
     0.6,
     1000,
     -1,
     0,
     1,
     0,
     0,
     0,
     {}},
    {"nocache_5_i9999_full_window",
     5,
     4,
     4,
     0,
     {0.4, 0.1, 0.1, 0.1, 0.0, 0.0},
     0.5,
     9999,
     -1,
     1,
     1,
     1,
     2,
     1,
     {}},
    // Target states below the path length.
    {"target_3_of_10",
     10,
     4,
     2,
     1,
     {0.25, 0.1, 0.1, 0.1, 0.05, 0.5},
     0.5,
     200,
     3,
     1,
     1,
     1,
     3,
     1,
     {}},
    {"target_0_of_8", 8, 4, 2, 0, {0.3, 0.1, 0.1, 0.1, 0.05, 0.5}, 0.5, 100, 0, 0, 1, 0, 0, 1, {}},
    {"target_7_of_16_noear",
     16,
     6,
     3,
     0,
     {0.3, 0.15, 0.1, 0.1, 0.05, 0.4},
     0.5,
     150,
     7,
     0,
     1,
     1,
     2,
     0,
     {}},
    // The switches of the control packets, on a moderate path.
    {"ear0_nack0_ntos0",
     14,
     4,
     2,
     1,
     {0.3, 0.2, 0.2, 0.1, 0.05, 0.4},
     0.6,
     300,
     -1,
     0,
     0,
     0,
     3,
     1,
     {}},
    {"ear1_nack0_ntos1",
     14,
     4,
     2,
     1,
     {0.3, 0.2, 0.2, 0.1, 0.05, 0.4},
     0.6,
     300,
     -1,
     1,
     0,
     1,
     3,
     0,
     {}},
    {"ear0_nack1_ntos1",
     14,
     4,
     2,
     1,
     {0.3, 0.2, 0.2, 0.1, 0.05, 0.4},
     0.6,
     300,
     -1,
     0,
     1,
     1,
     3,
     1,
     {}},
    {"ear1_nack1_ntos0",
     14,
     4,
     2,
     1,
     {0.3, 0.2, 0.2, 0.1, 0.05, 0.4},
     0.6,
     300,
     -1,
     1,
     1,
     0,
     3,
     0,
     {}},
    // Long products of high losses, where the per-hop survival factors must keep their digits
    // through thousands of factors: a target state at the source, which the packet leaves with a
    // small chance per iteration; the window's delivery PEP^W of a target state below the
    // receiver; and lossy hops up to a target state far along a long path.
    {"survival_target0_i1000", 8, 4, 2, 1, {0.55, 0.3, 0.3, 0.2, 0.1, 0.3}, 0.3, 1000, 0, 1, 1, 1, 0, 0, {}, true},
    {"survival_target0_i3000", 6, 4, 2, 1, {0.6, 0.3, 0.3, 0.2, 0.1, 0.3}, 0.3, 3000, 0, 1, 1, 1, 0, 0, {}, true},
    {"survival_pack_th5_w16", 10, 16, 8, 1, {0.6, 0.3, 0.3, 0.3, 0.1, 0.4}, 0.3, 60, 5, 1, 1, 0, 5, 0, {}, true},
    {"survival_pack_th5_w24_cc", 10, 24, 8, 0, {0.8, 0.3, 0.3, 0.3, 0.0, 0.4}, 0.2, 40, 5, 1, 1, 0, 5, 1, {}, true},
    {"survival_pack_th5_w40_cc", 10, 40, 8, 2, {0.7, 0.3, 0.3, 0.3, 0.2, 0.4}, 0.3, 60, 5, 1, 1, 0, 5, 1, {}, true},
    {"survival_small_rates_rtx3", 12, 8, 4, 3, {0.002, 0.001, 0.003, 0.002, 0.3, 0.3}, 0.5, 50, -1, 1, 1, 1, 4, 1, {}, true},
    {"survival_small_rates_th0", 8, 8, 4, 2, {0.003, 0.002, 0.003, 0.002, 0.3, 0.3}, 0.5, 30, 0, 1, 1, 1, 4, 1, {}, true},
    {"survival_small_rates_rtx1", 20, 8, 4, 1, {0.0004, 0.0003, 0.0005, 0.002, 0.3, 0.3}, 0.5, 20, 6, 1, 1, 1, 4, 1, {}, true},
    {"survival_long33_th20_cc", 33, 4, 2, 1, {0.7, 0.4, 0.4, 0.2, 0.3, 0.3}, 0.1, 12, 20, 1, 1, 1, 0, 1, {}, true},
    // A target state next to the source on a path where most nodes keep copies: the rounding of
    // ordinary losses under two MAC retransmissions, and of every state's coefficients, raised
    // over a hundred iterations into a PEP of 1e-40 and less.
    {"survival_target1_i100_rtx2_caches", 14, 8, 4, 2, {0.12, 0.08, 0.08, 0.06, 0.05, 0.5}, 0.6, 100, 1, 1, 1, 1, 3, 1, {}, true, 2e-15},
    // One hop, and a path of the source alone.
    {"one_hop", 1, 3, 1, 2, {0.4, 0.3, 0.2, 0.3, 0.1, 0.5}, 0.0, 500, -1, 1, 1, 1, 8, 1, {}},
    {"source_only", 0, 3, 1, 0, {0.4, 0.3, 0.2, 0.3, 0.1, 0.5}, 0.0, 10, -1, 1, 1, 1, 3, 1, {}},
};

// The raw rates and caching probabilities of a case's hops: each hop's rates drawn around the
// case's means, then the overrides.
std::vector<Rates> DrawRates(const Case& _c, unsigned _seed) {
  std::mt19937 rng(_seed);
  std::uniform_real_distribution<double> u(1 - _c.spread, 1 + _c.spread);
  std::vector<Rates> hops(_c.nhops + 1);
  for (int h = 1; h <= _c.nhops; h++) {
    Rates r = _c.rates;
    r.data *= u(rng);
    r.ear *= u(rng);
    r.nack *= u(rng);
    r.ack *= u(rng);
    r.mack *= u(rng);
    r.cp = std::min(1.0, r.cp * u(rng));
    for (const Override& o : _c.overrides)
      if (o.hop == 0 || o.hop == h) r.*o.field = o.value;
    hops[h] = r;
  }
  return hops;
}

FastSettings SettingsOf(const Case& _c) {
  FastSettings s;
  s.iterations = _c.iterations;
  s.targetHops = _c.targetHops < 0 || _c.targetHops > _c.nhops ? _c.nhops : _c.targetHops;
  s.ear = _c.ear;
  s.nack = _c.nack;
  s.nackTOSrc = _c.nackTOSrc;
  s.ackIterations = _c.ackIterations;
  return s;
}

// The hop vectors of a case as the program fills them: the link model of every hop from the
// program's link table.
HopVectors BuildFlow(const Case& _c, const std::vector<Rates>& _rates) {
  static LinkTable links;
  HopVectors v{};
  v.nhops = _c.nhops;
  v.W = _c.W;
  v.M = _c.M;
  v.cp[0] = 1;
  for (int h = 1; h <= _c.nhops; h++) {
    const Rates& r = _rates[h];
    v.per_data[h] = r.data;
    v.per_ear[h] = r.ear;
    v.per_nack[h] = r.nack;
    v.per_ack[h] = r.ack;
    v.per_MAC_ack[h] = r.mack;
    v.cp[h] = r.cp;
    FillLinkFigures(h, _c.rtx, &links, &v,
                    TakesEveryResidue(SettingsOf(_c).targetHops, _c.nhops, _c.iterations));
  }
  return v;
}

// x^_n by squaring, in __float128.
Exact PowerOf(Exact _x, int64_t _n) {
  Exact r = 1;
  for (; _n > 0; _n >>= 1) {
    if (_n & 1) r = r * _x;
    _x = _x * _x;
  }
  return r;
}

// One raw rate or caching probability of one hop moved by _delta, in __float128 (the finite
// differences of the exact figures).
struct Nudge {
  int hop;
  double Rates::*field;
  Exact delta;
};

// The hop vectors of a case with every link figure formed in __float128 from the raw rates:
// the exact model's inputs; with _nudge, one of them moved.
HopVectorsOf<Exact> BuildExactFlow(const Case& _c, const std::vector<Rates>& _rates,
                                   const Nudge* _nudge = nullptr) {
  HopVectorsOf<Exact> v{};
  v.nhops = _c.nhops;
  v.W = _c.W;
  v.M = _c.M;
  v.cp[0] = 1;
  const int64_t attempts = _c.rtx + int64_t{1};
  for (int h = 1; h <= _c.nhops; h++) {
    const Rates& r = _rates[h];
    auto at = [&](double Rates::*_field) {
      Exact x = r.*_field;
      if (_nudge && _nudge->hop == h && _nudge->field == _field) x = x + _nudge->delta;
      return x;
    };
    v.cp[h] = at(&Rates::cp);
    const Exact rate[] = {at(&Rates::data), at(&Rates::ear), at(&Rates::nack), at(&Rates::ack)};
    const Exact mack = at(&Rates::mack);
    Exact* PE[] = {&v.PE_data[h], &v.PE_ear[h], &v.PE_nack[h], &v.PE_ack[h]};
    Exact* costS[] = {&v.costDataS[h], &v.costEarS[h], &v.costNackS[h], &v.costAckS[h]};
    Exact* costF[] = {&v.costDataF[h], &v.costEarF[h], &v.costNackF[h], &v.costAckF[h]};
    for (int t = 0; t < 4; t++) {
      // Outside [0, 1] the model has no exact value to be closer to: the program's figures.
      if (!(rate[t] >= 0 && rate[t] <= 1) || !(mack >= 0 && mack <= 1)) {
        const double raw = static_cast<double>(rate[t]);
        *PE[t] = MAC_PE(raw, r.mack, _c.rtx);
        *costS[t] = MAC_TxCost_Link(1, raw, r.mack, _c.rtx);
        *costF[t] = MAC_TxCost_Link(0, raw, r.mack, _c.rtx);
        continue;
      }
      *PE[t] = PowerOf(1 - (1 - rate[t]), attempts);
      *costS[t] = link_model::MacCostClosedForm<Exact>(rate[t], mack, _c.rtx);
      *costF[t] = static_cast<double>(attempts);
    }
  }
  return v;
}

// The seed of a case's draws, from its name (FNV-1a), so that a case keeps its flow wherever it
// stands in the table.
unsigned NameSeed(const char* _name) {
  unsigned h = 2166136261u;
  for (const char* p = _name; *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return h;
}


// The figures of one flow in one evaluation: CF, PEP, PACK, then the cost row.
template <typename Real>
struct Figures {
  std::vector<Real> values;
};

std::vector<std::string> FigureNames(int _nhops) {
  std::vector<std::string> names = {"CF", "PEP", "PACK"};
  for (int p = 0; p <= _nhops; p++) names.push_back("row[" + std::to_string(p) + "]");
  return names;
}

Figures<double> EvaluateFast(const HopVectors& _v, const FastSettings& _s, int _compensation) {
  static FastWorkspace ws;
  const int n = _v.nhops;
  std::vector<double> row(n + 1), ackRow(n + 1);
  FastResult r;
  EvaluateFlowFast(_v, _s, &ws, row.data(), ackRow.data(), &r);
  double cf, pack;
  FlowFigures(row.data(), ackRow.data(), n, _v.W, r.PEP, r.probAckArrived, _s.ackIterations,
              _compensation, false, &cf, &pack);
  Figures<double> f;
  f.values = {cf, r.PEP, pack};
  f.values.insert(f.values.end(), row.begin(), row.end());
  return f;
}

// The literal model called as the reference evaluation calls it, in double or in __float128;
// returns the delivery probability, fills the rows and the ACK's failure probability.
template <typename Real>
Real EvaluateLiterally(const HopVectors& _v, const FastSettings& _s, std::vector<Real>* _row,
                       std::vector<Real>* _ackRow, Real* _probAckErr) {
  const int n = _v.nhops;
  _row->assign(n + 1, Real(0));
  _ackRow->assign(n + 1, Real(0));
  return literal::EvaluateFlow<Real>(_v, _s, _row->data(), _ackRow->data(), _probAckErr);
}

Figures<double> EvaluateLiteralDouble(const HopVectors& _v, const FastSettings& _s,
                                      int _compensation) {
  std::vector<double> row, ackRow;
  double probAckErr;
  double pep = EvaluateLiterally<double>(_v, _s, &row, &ackRow, &probAckErr);
  double cf, pack;
  FlowFigures(row.data(), ackRow.data(), _v.nhops, _v.W, pep, 1 - probAckErr, _s.ackIterations,
              _compensation, true, &cf, &pack);
  Figures<double> f;
  f.values = {cf, pep, pack};
  f.values.insert(f.values.end(), row.begin(), row.end());
  return f;
}

// The figures as the model defines them, all in __float128: the row total (over PEP under
// compensation) plus the acknowledgement cost, which counts when the whole window arrived (PEP^W,
// by repeated multiplication) and under compensation is divided by PACK. The probability that some
// final ACK arrived is carried as such through the attempts, s_1 = prob_ack and
// s_k = s_(k-1) + err_(k-1) * prob_ear * prob_ack, so that it keeps its digits where an ACK rarely
// succeeds, rather than formed as 1 - err at the end.
// The probability that some final ACK arrived, carried through the attempts (see EvaluateExact).
Exact ExactArrival(const HopVectorsOf<Exact>& _v, int _attempts, int _ear) {
  Exact prob_ack = 1, prob_ear = 1;
  for (int g = 1; g <= _v.nhops; g++) {
    prob_ack = (Exact(1) - _v.PE_ack[g]) * prob_ack;
    if (_ear) prob_ear = (Exact(1) - _v.PE_ear[g]) * prob_ear;
  }
  Exact arrived = prob_ack;
  for (int k = 2; k <= _attempts; k++)
    arrived = arrived + literal::ProbACKerr<Exact>(_v.nhops, k - 1, _v.PE_ear, _v.PE_ack, _ear) *
                            prob_ear * prob_ack;
  return arrived;
}

Figures<Exact> EvaluateExact(const HopVectorsOf<Exact>& _v, const FastSettings& _s,
                             int _compensation) {
  const int n = _v.nhops;
  std::vector<Exact> row(n + 1, Exact(0)), ackRow(n + 1, Exact(0));
  Exact probAckErr;
  Exact pep = literal::EvaluateFlow<Exact>(_v, _s, row.data(), ackRow.data(), &probAckErr);
  Exact cf = 0;
  for (int j = 0; j <= n; j++) cf = cf + row[j];
  if (_compensation) cf = cf / pep;
  Exact pack = 0;
  if (_s.ackIterations > 0) {
    Exact window = 1;
    for (int w = 0; w < _v.W; w++) window = window * pep;
    // The table keeps PEP^W within __float128's range (down to 1e-4965), so that the exact
    // figures are those of exact arithmetic.
    EXPECT_TRUE(window > 0 || pep == 0) << "PEP^W underflows in __float128";
    const Exact arrived = ExactArrival(_v, _s.ackIterations, _s.ear);
    pack = window * arrived;
    Exact sum = 0;
    for (int j = 0; j <= n; j++) sum = window * ackRow[j] + sum;
    if (_compensation) sum = sum / pack;
    cf = cf + sum;
  }
  Figures<Exact> f;
  f.values = {cf, pep, pack};
  f.values.insert(f.values.end(), row.begin(), row.end());
  return f;
}

bool IsNaN(Exact _x) { return _x != _x; }
bool IsInf(Exact _x) { return !IsNaN(_x) && IsNaN(_x - _x); }

std::string PrintDouble(double _x) {
  char buf[512];
  snprintf(buf, sizeof(buf), "%lf", _x);
  return buf;
}

std::string PrintExact(Exact _x) {
  char buf[512];
  quadmath_snprintf(buf, sizeof(buf), "%Qf", _x);
  return buf;
}

std::string PrintFull(Exact _x) {
  char buf[512];
  quadmath_snprintf(buf, sizeof(buf), "%.36Qg", _x);
  return buf;
}

// |_x - _exact| / |_exact| where the exact value is a normal double; not a number otherwise (a
// value beyond double's range has no double to be close to, and those figures are held to their
// six printed decimals only).
double RelativeError(double _x, Exact _exact) {
  const Exact a = _exact < 0 ? -_exact : _exact;
  if (IsNaN(_exact) || !(a >= std::numeric_limits<double>::min()) ||
      !(a <= std::numeric_limits<double>::max()))
    return std::nan("");
  Exact d = (Exact(_x) - _exact) / _exact;
  return static_cast<double>(d < 0 ? -d : d);
}

// The largest relative error of an evaluation over the cases run so far.
struct Worst {
  double error = -1;
  std::string where;
  void Add(double _error, const std::string& _where) {
    if (_error == _error && _error > error) {
      error = _error;
      where = _where;
    }
  }
};

Worst worstFast, worstLiteral;

void PrintWorst(const char* _scope) {
  printf(
      "largest relative error against __float128 (%s, exact figures in double's normal range):\n",
      _scope);
  printf("  fast evaluation: %.3g at %s\n", worstFast.error, worstFast.where.c_str());
  printf("  literal model:   %.3g at %s\n", worstLiteral.error, worstLiteral.where.c_str());
}

// Prints the worst errors over every case the process ran: the whole table when the suite is run
// as one process (velmora_tests --gtest_filter='*Accuracy*'), one case under ctest.
class WorstErrorReport : public ::testing::Environment {
 public:
  void TearDown() override {
    if (worstFast.error >= 0) PrintWorst("every case run");
  }
};

const ::testing::Environment* const kReport =
    ::testing::AddGlobalTestEnvironment(new WorstErrorReport);

// A case is shown by its name, not by its bytes.
void PrintTo(const Case& _c, std::ostream* _os) { *_os << _c.name; }

class AccuracyTest : public ::testing::TestWithParam<Case> {};

TEST_P(AccuracyTest, FastEvaluationAtLeastAsCloseToExactAsTheLiteralModel) {
  const Case& c = GetParam();
  const std::vector<Rates> rates = DrawRates(c, NameSeed(c.name));
  const HopVectors v = BuildFlow(c, rates);
  const FastSettings s = SettingsOf(c);
  const Figures<double> fast = EvaluateFast(v, s, c.compensation);
  const Figures<double> lit = EvaluateLiteralDouble(v, s, c.compensation);
  const Figures<Exact> exact = EvaluateExact(BuildExactFlow(c, rates), s, c.compensation);
  const std::vector<std::string> names = FigureNames(c.nhops);
  ASSERT_EQ(fast.values.size(), names.size());

  Worst caseFast, caseLiteral;
  for (size_t i = 0; i < names.size(); i++) {
    const double f = fast.values[i], l = lit.values[i];
    const Exact x = exact.values[i];
    const std::string where = std::string(c.name) + " " + names[i];
    const std::string detail =
        where + ": exact " + PrintFull(x) + ", fast " + PrintFull(f) + ", literal " + PrintFull(l);
    if (IsNaN(x)) {
      EXPECT_TRUE(std::isnan(f)) << detail;
      continue;
    }
    if (IsInf(x)) {
      EXPECT_TRUE(std::isinf(f) && (f > 0) == (x > 0)) << detail;
      continue;
    }
    ASSERT_TRUE(std::isfinite(f)) << detail;
    const double errFast = RelativeError(f, x), errLiteral = RelativeError(l, x);
    caseFast.Add(errFast, where);
    caseLiteral.Add(errLiteral, where);
    worstFast.Add(errFast, where);
    worstLiteral.Add(errLiteral, where);

    const bool close = x == 0 ? f == 0 : errFast <= c.bound;
    EXPECT_TRUE(close || (!c.relative && PrintDouble(f) == PrintExact(x)) ||
                (c.relative && std::isnan(errFast) && PrintDouble(f) == PrintExact(x)))
        << detail << " (relative error " << errFast << ")";
    if (PrintDouble(f) != PrintDouble(l)) {
      const Exact df = Exact(f) - x, dl = Exact(l) - x;
      const bool literalFinite = std::isfinite(l);
      EXPECT_TRUE(!literalFinite || (df < 0 ? -df : df) <= (dl < 0 ? -dl : dl))
          << detail << ": prints differently from the literal model and is further from exact";
    }
  }
  printf("%s: fast %.3g (%s), literal %.3g (%s)\n", c.name, caseFast.error, caseFast.where.c_str(),
         caseLiteral.error, caseLiteral.where.c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, AccuracyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& _info) {
                           return std::string(_info.param.name);
                         });

// The derivatives of -sens 1 against the exact model's: central differences of the __float128
// figures, extrapolated over two steps (Richardson), with the rates moved in __float128. Among
// them flows whose PEP lies within 1e-12 of 1, where the derivatives of PEP are as small as its
// deficit 1 - PEP (tiny rates under MAC retransmissions, the deficit held by the lost state or
// by the states still undelivered after few iterations), and ordinary flows.
const Case kDerivativeCases[] = {
    // The lost state (M < W) holds the deficit: iteration 1 loses 3e-12 of the packet.
    {"pep_near_1_lost", 6, 4, 2, 1, {1e-6, 2e-6, 1.5e-6, 0.01, 0.05, 0.5}, 0.5, 20, -1, 1, 1, 1, 3, 1, {}},
    {"pep_near_1_lost_rtx0", 5, 8, 7, 0, {2e-11, 1e-6, 1e-6, 0.02, 0.05, 0.6}, 0.5, 12, -1, 0, 1, 1, 0, 0, {}},
    // Every undelivered packet is held (M = W), and three iterations leave 1e-12 of it.
    {"pep_near_1_held", 6, 4, 4, 0, {2e-4, 1e-4, 1e-4, 0.01, 0.05, 0.5}, 0.5, 3, -1, 1, 1, 1, 2, 1, {}},
    {"pep_near_1_held_sparse", 7, 3, 3, 1, {5e-3, 1e-3, 2e-3, 0.01, 0.05, 0.4}, 0.5, 4, -1, 1, 1, 0, 0, 1, {{2, &Rates::cp, 0.0}, {4, &Rates::cp, 0.0}}},
    // Ordinary rates: the derivatives keep their digits either way.
    {"ordinary_cc_ack", 5, 4, 2, 1, {0.2, 0.1, 0.15, 0.1, 0.05, 0.5}, 0.5, 25, -1, 1, 1, 1, 4, 1, {}},
    {"ordinary_target_2", 5, 3, 1, 0, {0.25, 0.1, 0.2, 0.1, 0.05, 0.6}, 0.4, 20, 2, 1, 1, 0, 2, 1, {}},
};

class DerivativeAccuracyTest : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { SetDefaultArguments(); }
};

// The exact derivative of each figure (CF, PEP, PACK) with respect to one input of one hop, and
// how far the finite differences resolve it: their rounding, 2^-113 of the figure over the step.
struct ExactSlope {
  Exact value[3], noise[3];
};

TEST_P(DerivativeAccuracyTest, SensitivitiesAgreeWithTheExactDerivatives) {
  const Case& c = GetParam();
  const std::vector<Rates> rates = DrawRates(c, NameSeed(c.name));
  const HopVectors v = BuildFlow(c, rates);
  const FastSettings s = SettingsOf(c);
  args.rtx = c.rtx;
  FlowSensitivity reverse, forward;
  FlowSensitivities(v, s, c.compensation, &reverse);
  FlowSensitivitiesForward(v, s, c.compensation, &forward);
  const Figures<Exact> at = EvaluateExact(BuildExactFlow(c, rates), s, c.compensation);
  printf("%s: 1 - PEP = %.3g\n", c.name, static_cast<double>(1 - at.values[1]));

  double Rates::*const fields[SENS_INPUTS] = {&Rates::data, &Rates::ear, &Rates::nack,
                                              &Rates::ack,  &Rates::mack, &Rates::cp};
  const int figures = c.ackIterations > 0 ? 3 : 2;
  // Central differences over the steps h, h/2 and h/4, each pair extrapolated to the step 0; the
  // two extrapolations must agree. h is a ten-thousandth of the input, or half of an input below
  // 1e-5: there the figures are polynomials in it whose higher terms are smaller by its powers,
  // and a long step keeps the differences' rounding below the derivatives of size 1e-12.
  std::vector<std::array<ExactSlope, SENS_INPUTS>> exact(c.nhops + 1);
  Exact largest[3] = {0, 0, 0};
  for (int h = 1; h <= c.nhops; h++)
    for (int x = 0; x < SENS_INPUTS; x++) {
      const double input = rates[h].*fields[x];
      // A caching probability of 0 lies at the edge of the model's range.
      if (input == 0) continue;
      const Exact step = Exact(input) * Exact(input < 1e-5 ? 0.5 : 1e-4);
      Exact differences[3][3];
      for (int d = 0; d < 3; d++) {
        const Exact by = step / (1 << d);
        const Nudge up{h, fields[x], by}, down{h, fields[x], -by};
        const Figures<Exact> fu = EvaluateExact(BuildExactFlow(c, rates, &up), s, c.compensation);
        const Figures<Exact> fd =
            EvaluateExact(BuildExactFlow(c, rates, &down), s, c.compensation);
        for (int k = 0; k < figures; k++) differences[k][d] = (fu.values[k] - fd.values[k]) / (2 * by);
      }
      for (int k = 0; k < figures; k++) {
        const Exact coarse = (4 * differences[k][1] - differences[k][0]) / 3;
        const Exact fine = (4 * differences[k][2] - differences[k][1]) / 3;
        const Exact figure = at.values[k] < 0 ? -at.values[k] : at.values[k];
        ExactSlope& e = exact[h][x];
        e.value[k] = fine;
        e.noise[k] = figure * Exact(1e-33) / (step / 4);
        const Exact spread = fine - coarse;
        EXPECT_LE(static_cast<double>(spread < 0 ? -spread : spread),
                  static_cast<double>(1e-15 * (fine < 0 ? -fine : fine) + 10 * e.noise[k]))
            << c.name << " reference of figure " << k << " at " << h << " input " << x;
        if (e.value[k] < 0 ? -e.value[k] > largest[k] : e.value[k] > largest[k])
          largest[k] = e.value[k] < 0 ? -e.value[k] : e.value[k];
      }
    }

  // Every derivative within 1e-12 of its exact value, up to a part in 1e15 of the largest
  // derivative of its figure (the derivative of a probability that the flow's other inputs move
  // far more, which cancels to its value with that rounding) and the differences' own rounding.
  const char* const figureNames[3] = {"CF", "PEP", "PACK"};
  const std::vector<SensRow>* modes[2][3] = {{&reverse.CF, &reverse.PEP, &reverse.PACK},
                                             {&forward.CF, &forward.PEP, &forward.PACK}};
  double worst[2][3] = {};
  std::string worstAt[2][3];
  for (int h = 1; h <= c.nhops; h++)
    for (int x = 0; x < SENS_INPUTS; x++) {
      if (rates[h].*fields[x] == 0) continue;
      for (int k = 0; k < figures; k++) {
        const ExactSlope& e = exact[h][x];
        for (int mode = 0; mode < 2; mode++) {
          const double d = (*modes[mode][k])[h][x];
          const Exact off = Exact(d) - e.value[k];
          const double err = static_cast<double>(off < 0 ? -off : off);
          const double tol = static_cast<double>(
              1e-12 * (e.value[k] < 0 ? -e.value[k] : e.value[k]) + 1e-15 * largest[k] +
              100 * e.noise[k]);
          const double relative = RelativeError(d, e.value[k]);
          if (e.value[k] != 0 && (e.value[k] < 0 ? -e.value[k] : e.value[k]) > 1000 * e.noise[k] &&
              relative > worst[mode][k]) {
            worst[mode][k] = relative;
            worstAt[mode][k] = std::string(kSensInputNames[x]) + "@" + std::to_string(h);
          }
          EXPECT_LE(err, tol) << c.name << " d" << figureNames[k] << "/d" << kSensInputNames[x]
                              << " at " << h << (mode == 0 ? " reverse" : " forward")
                              << ": exact " << PrintFull(e.value[k]) << ", " << d;
        }
      }
    }
  for (int mode = 0; mode < 2; mode++)
    printf("%s: largest relative error of the derivatives (%s), CF %.3g (%s), PEP %.3g (%s), "
           "PACK %.3g (%s)\n",
           c.name, mode == 0 ? "reverse" : "forward", worst[mode][0], worstAt[mode][0].c_str(),
           worst[mode][1], worstAt[mode][1].c_str(), worst[mode][2], worstAt[mode][2].c_str());
}

INSTANTIATE_TEST_SUITE_P(Table, DerivativeAccuracyTest, ::testing::ValuesIn(kDerivativeCases),
                         [](const ::testing::TestParamInfo<Case>& _info) {
                           return std::string(_info.param.name);
                         });

}  // namespace
