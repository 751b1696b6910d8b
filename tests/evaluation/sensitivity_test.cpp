// The sensitivities against central finite differences of the literal model over a table of
// flows and options, against closed forms on a one-hop flow, and exactly 0 where an input cannot
// matter.
#include "evaluation/sensitivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "CF/CF.h"
#include "CF/dual.h"
#include "CF/fast_model_adjoint.h"
#include "CF/link_model.h"
#include "CF/literal_reference.h"
#include "args.h"
#include "evaluation/evaluation.h"

namespace {

// A flow as the flow file gives it: per hop h = 1..n the five raw rates and the caching
// probability of the node at h.
struct RawFlow {
  int W, M;
  std::vector<std::array<double, SENS_INPUTS>> hops;  // hops[h - 1][input]
};

HopVectors Build(const RawFlow& _f, int _rtx) {
  HopVectors v{};
  v.nhops = static_cast<int>(_f.hops.size());
  v.W = _f.W;
  v.M = _f.M;
  v.cp[0] = 1;
  for (int h = 1; h <= v.nhops; h++) {
    const auto& r = _f.hops[h - 1];
    v.per_data[h] = r[SENS_PER_DATA];
    v.per_ear[h] = r[SENS_PER_EAR];
    v.per_nack[h] = r[SENS_PER_NACK];
    v.per_ack[h] = r[SENS_PER_ACK];
    v.per_MAC_ack[h] = r[SENS_PER_MAC_ACK];
    v.cp[h] = r[SENS_P];
    const double mack = r[SENS_PER_MAC_ACK];
    auto fill = [&](double _per, double* _PE, double* _S, double* _F) {
      _PE[h] = MAC_PE(_per, mack, _rtx);
      _S[h] = MAC_TxCost_Link(1, _per, mack, _rtx);
      _F[h] = MAC_TxCost_Link(0, _per, mack, _rtx);
    };
    fill(r[SENS_PER_DATA], v.PE_data, v.costDataS, v.costDataF);
    fill(r[SENS_PER_EAR], v.PE_ear, v.costEarS, v.costEarF);
    fill(r[SENS_PER_NACK], v.PE_nack, v.costNackS, v.costNackF);
    fill(r[SENS_PER_ACK], v.PE_ack, v.costAckS, v.costAckF);
  }
  return v;
}

struct Figures {
  double CF, PEP, PACK;
};

// The flow's figures as the literal model (-ref 1) forms them.
Figures Literal(const HopVectors& _v, const FastSettings& _s, int _compensation) {
  const LiteralFlow r = EvaluateLiterally(_v, _s);
  const double arrived = _s.ackIterations > 0 ? 1 - r.probAckErr : 0;
  Figures f{};
  f.PEP = r.PEP;
  FlowFigures(r.row.data(), r.ackRow.data(), _v.nhops, _v.W, f.PEP, arrived, _s.ackIterations,
              _compensation, true, &f.CF, &f.PACK);
  return f;
}

struct Case {
  const char* name;
  RawFlow flow;
  int iterations, targetHops, ear, nack, ntos, fai, cc, rtx;
};

// A flow of three hops whose middle node keeps no copies (P = 0) and whose rates differ per hop.
const RawFlow kThree = {4,
                        2,
                        {{0.20, 0.10, 0.15, 0.05, 0.10, 0.6},
                         {0.30, 0.05, 0.10, 0.20, 0.05, 0.0},
                         {0.10, 0.20, 0.25, 0.10, 0.15, 0.5}}};
// Five hops, copies kept at every intermediate node.
const RawFlow kFive = {3,
                       1,
                       {{0.25, 0.10, 0.20, 0.15, 0.10, 0.4},
                        {0.15, 0.15, 0.10, 0.05, 0.20, 0.7},
                        {0.35, 0.05, 0.30, 0.10, 0.05, 0.2},
                        {0.10, 0.20, 0.15, 0.25, 0.10, 0.9},
                        {0.20, 0.10, 0.05, 0.10, 0.15, 0.3}}};
// No copies anywhere: the closed form over the source alone.
const RawFlow kNoCache = {2,
                          2,
                          {{0.30, 0.10, 0.20, 0.10, 0.10, 0.0},
                           {0.25, 0.15, 0.10, 0.20, 0.05, 0.0},
                           {0.20, 0.05, 0.15, 0.05, 0.10, 0.0},
                           {0.30, 0.20, 0.25, 0.15, 0.20, 0.0}}};

const Case kCases[] = {
    // name, flow, -i, -th, -ear, -nackcost, -ntos, -fai, -cc, -rtx
    {"plain", kThree, 20, -1, 0, 1, 1, 0, 0, 0},
    {"compensated", kThree, 20, -1, 0, 1, 1, 0, 1, 0},
    {"ear", kFive, 15, -1, 1, 1, 1, 0, 0, 0},
    {"no_ntos", kFive, 15, -1, 1, 1, 0, 0, 0, 1},
    {"final_ack", kThree, 12, -1, 1, 1, 1, 4, 0, 1},
    {"final_ack_compensated", kFive, 12, -1, 0, 1, 1, 3, 1, 0},
    {"final_ack_ear_compensated", kFive, 10, -1, 1, 0, 1, 5, 1, 2},
    {"target_below_receiver", kFive, 15, 2, 1, 1, 1, 0, 0, 0},
    {"target_below_compensated", kThree, 15, 1, 0, 1, 0, 2, 1, 1},
    {"rtx", kThree, 20, -1, 1, 1, 1, 2, 0, 3},
    // Beyond 64 retransmissions the link model's cost is a closed form.
    {"rtx_closed_form", kThree, 10, -1, 1, 1, 1, 2, 1, 70},
    {"no_cache_closed_form", kNoCache, 40, -1, 1, 1, 1, 0, 0, 1},
    {"no_cache_compensated_ack", kNoCache, 40, -1, 0, 1, 1, 3, 1, 0},
    // The target state's node keeps no copies: PEP is 0, its derivative in that P is not.
    {"no_cache_target_below", kNoCache, 30, 2, 1, 1, 0, 0, 0, 1},
};

// The evaluation's settings: -i, the target state (0..n), -ear, -nackcost, -ntos, -fai.
FastSettings Settings(int _iterations, int _target, int _ear, int _nack, int _ntos, int _fai) {
  FastSettings s;
  s.iterations = _iterations;
  s.targetHops = _target;
  s.ear = _ear;
  s.nack = _nack;
  s.nackTOSrc = _ntos;
  s.ackIterations = _fai;
  return s;
}

FastSettings Settings(const Case& _c) {
  const int n = static_cast<int>(_c.flow.hops.size());
  return Settings(_c.iterations, _c.targetHops >= 0 && _c.targetHops <= n ? _c.targetHops : n,
                  _c.ear, _c.nack, _c.ntos, _c.fai);
}

class SensitivityTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDefaultArguments(); }
};

TEST_F(SensitivityTest, AgreesWithCentralDifferencesOfTheLiteralModel) {
  const char* const figures[] = {"CF", "PEP", "PACK"};
  for (const Case& c : kCases) {
    args.rtx = c.rtx;
    const FastSettings s = Settings(c);
    const HopVectors v = Build(c.flow, c.rtx);
    FlowSensitivity sens;
    FlowSensitivities(v, s, c.cc, &sens);
    const Figures at = Literal(v, s, c.cc);
    const int n = v.nhops;
    for (int h = 1; h <= n; h++)
      for (int x = 0; x < SENS_INPUTS; x++) {
        const double step = 1e-5;
        RawFlow up = c.flow, down = c.flow;
        up.hops[h - 1][x] += step;
        down.hops[h - 1][x] -= step;
        const Figures fu = Literal(Build(up, c.rtx), s, c.cc);
        const Figures fd = Literal(Build(down, c.rtx), s, c.cc);
        const double diff[3] = {(fu.CF - fd.CF) / (2 * step), (fu.PEP - fd.PEP) / (2 * step),
                                (fu.PACK - fd.PACK) / (2 * step)};
        const double exact[3] = {sens.CF[h][x], sens.PEP[h][x], sens.PACK[h][x]};
        const double value[3] = {at.CF, at.PEP, at.PACK};
        for (int k = 0; k < 3; k++) {
          // Relative 1e-6; a derivative that is 0 within the differences' own rounding of the
          // figure (1e-16 of it over the step) counts as 0.
          const double tol =
              1e-6 * std::max(std::fabs(diff[k]), std::fabs(exact[k])) + 1e-9 * std::fabs(value[k]);
          EXPECT_NEAR(exact[k], diff[k], tol) << c.name << ": d" << figures[k] << "/d"
                                              << kSensInputNames[x] << " at position " << h;
        }
      }
    // Position 0 has no inputs.
    for (int x = 0; x < SENS_INPUTS; x++) EXPECT_EQ(sens.CF[0][x], 0.0) << c.name;
  }
}

// One hop from a source that keeps the packet with M / W, no MAC retransmissions, no EAR: from
// iteration 2 on the source's NACK-driven retransmission arrives with a = (1 - pn)(1 - pd) per
// iteration, so with r = 1 - a, PEP = (1 - pd) + pd (M / W)(1 - r^(K-1)) and
// CF = (2 - pd) + Q0 [(1 - pn)(2 - pd) + (2 - pn) / W], Q0 = pd (M / W) sum_{i=0}^{K-2} r^i.
TEST_F(SensitivityTest, OneHopFollowsTheClosedForms) {
  const double pd = 0.3, pn = 0.2, W = 2, M = 1;
  const int K = 5;
  const RawFlow flow = {2, 1, {{pd, 0.1, pn, 0.1, 0.1, 0.5}}};
  const FastSettings s = Settings(K, 1, 0, 1, 1, 0);
  FlowSensitivity sens;
  FlowSensitivities(Build(flow, 0), s, 0, &sens);

  const double r = 1 - (1 - pn) * (1 - pd);
  double G = 0, Gr = 0;  // sum of r^i for i = 0..K-2, and its derivative in r
  for (int i = 0; i <= K - 2; i++) {
    G += std::pow(r, i);
    if (i > 0) Gr += i * std::pow(r, i - 1);
  }
  const double Q0 = pd * (M / W) * G;
  const double dQ0dpd = (M / W) * G + pd * (M / W) * Gr * (1 - pn);
  const double dQ0dpn = pd * (M / W) * Gr * (1 - pd);
  const double B = (1 - pn) * (2 - pd) + (2 - pn) / W;
  const double rK2 = std::pow(r, K - 2), rK1 = std::pow(r, K - 1);
  const struct {
    const char* what;
    double exact, closed;
  } checks[] = {
      {"dCF/dper_data", sens.CF[1][SENS_PER_DATA], -1 + dQ0dpd * B - Q0 * (1 - pn)},
      {"dCF/dper_nack", sens.CF[1][SENS_PER_NACK], dQ0dpn * B + Q0 * (-(2 - pd) - 1 / W)},
      {"dPEP/dper_data", sens.PEP[1][SENS_PER_DATA],
       -1 + (M / W) * (1 - rK1) - pd * (M / W) * (K - 1) * rK2 * (1 - pn)},
      {"dPEP/dper_nack", sens.PEP[1][SENS_PER_NACK], -pd * (M / W) * (K - 1) * rK2 * (1 - pd)},
      // Without retransmissions every delivered frame costs 2, whatever its MAC acknowledgement.
      {"dCF/dper_MAC_ack", sens.CF[1][SENS_PER_MAC_ACK], 0},
      // The receiver's caching probability is never read.
      {"dCF/dP", sens.CF[1][SENS_P], 0},
  };
  for (const auto& c : checks) EXPECT_NEAR(c.exact, c.closed, 1e-14) << c.what;
}

// With one MAC retransmission a delivered frame costs (2 + 2 pa + 3 pd - pa pd) / (1 + pd),
// whose derivatives are (1 - 3 pa) / (1 + pd)^2 in pd and (2 - pd) / (1 + pd) in pa; the
// residual loss pd^2 moves by 2 pd and not at all with pa.
TEST_F(SensitivityTest, LinkModelFollowsItsClosedForm) {
  const double pd = 0.3, pa = 0.2;
  Dual<2> d(pd), a(pa);
  d.d[0] = 1;
  a.d[1] = 1;
  const Dual<2> cost = link_model::MAC_TxCost_Link<Dual<2>>(1, d, a, 1);
  const Dual<2> PE = link_model::MAC_PE<Dual<2>>(d, a, 1);
  EXPECT_DOUBLE_EQ(cost.v, MAC_TxCost_Link(1, pd, pa, 1));
  EXPECT_NEAR(cost.d[0], (1 - 3 * pa) / ((1 + pd) * (1 + pd)), 1e-14);
  EXPECT_NEAR(cost.d[1], (2 - pd) / (1 + pd), 1e-14);
  EXPECT_NEAR(PE.d[0], 2 * pd, 1e-15);
  EXPECT_EQ(PE.d[1], 0.0);
  // Beyond 64 retransmissions the sums over the attempts are taken in closed form; their
  // derivatives too. A frame that is never lost (pd = 0) is acknowledged at the first attempt
  // whose acknowledgement arrives: 2 / (1 - pa) transmissions, moving by 2 / (1 - pa)^2 with pa.
  Dual<2> zero(0.0), half(0.5);
  zero.d[0] = 1;
  half.d[1] = 1;
  const Dual<2> many = link_model::MAC_TxCost_Link<Dual<2>>(1, zero, half, 400);
  EXPECT_NEAR(many.v, 4.0, 1e-12);
  EXPECT_NEAR(many.d[1], 8.0, 1e-9);
}

// Inputs that the evaluation never reads under the options have derivatives of exactly 0; a
// caching probability of 0 still has its derivative.
TEST_F(SensitivityTest, InputsThatCannotMatterHaveZeroDerivatives) {
  FastSettings s = Settings(1, 3, 0, 1, 1, 0);
  const HopVectors v = Build(kThree, 1);
  FlowSensitivity one;
  FlowSensitivities(v, s, 1, &one);
  for (int h = 1; h <= 3; h++) {
    // One iteration sends no NACK and no EAR; without the final acknowledgement no ACK.
    for (int x : {SENS_PER_NACK, SENS_PER_EAR, SENS_PER_ACK}) {
      EXPECT_EQ(one.CF[h][x], 0.0) << kSensInputNames[x] << " at " << h;
      EXPECT_EQ(one.PEP[h][x], 0.0) << kSensInputNames[x] << " at " << h;
    }
    EXPECT_EQ(one.PACK[h][SENS_PER_DATA], 0.0);
    EXPECT_NE(one.CF[h][SENS_PER_DATA], 0.0);
  }
  EXPECT_EQ(one.CF[3][SENS_P], 0.0);  // the receiver
  s.iterations = 20;
  FlowSensitivity many;
  FlowSensitivities(v, s, 0, &many);
  ASSERT_EQ(v.cp[2], 0.0);
  EXPECT_LT(many.CF[2][SENS_P], 0.0);  // a copy there would spare retransmissions
  EXPECT_GT(many.PEP[2][SENS_P], 0.0);
  EXPECT_NE(many.CF[1][SENS_PER_NACK], 0.0);
  EXPECT_EQ(many.CF[3][SENS_P], 0.0);
}

// The evaluation stops once no further iteration can change a result or a derivative: the
// derivatives are those of running every iteration, to the bit.
TEST_F(SensitivityTest, StoppingEarlyLeavesEveryDerivativeAsRunningAllIterations) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  // Cases 24 on: long paths where few nodes keep copies, most states holding nothing.
  for (int c = 0; c < 30; c++) {
    RawFlow f{1 + c % 5, c % 3 == 0 ? 0 : 1, {}};
    const bool sparse = c >= 24;
    const int n = sparse ? 20 + c : 1 + c % 9;
    for (int h = 0; h < n; h++)
      f.hops.push_back({0.4 * u(rng), 0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng), 0.2 * u(rng),
                        u(rng) < (sparse ? 0.85 : 0.4) ? 0.0 : u(rng)});
    args.rtx = c % 3;
    FastSettings s = Settings(c % 2 == 0 ? 3000 : 400, c % 4 == 3 ? n / 2 : n, c % 2, 1, c % 3 != 1,
                              c % 4 == 0 ? 50 : 0);
    const HopVectors v = Build(f, args.rtx);
    // Reverse mode records every iteration; forward mode stops on the bound of its tangents.
    for (auto sens : {FlowSensitivities, FlowSensitivitiesForward}) {
    s.stopEarly = 1;
    FlowSensitivity early, all;
    sens(v, s, c % 2, &early);
    s.stopEarly = 0;
    sens(v, s, c % 2, &all);
    for (int h = 1; h <= n; h++)
      for (int x = 0; x < SENS_INPUTS; x++) {
        // A compensated cost whose target state never holds the packet is infinite, and its
        // derivatives are not numbers either way.
        auto same = [](double _a, double _b) { return _a == _b || (_a != _a && _b != _b); };
        EXPECT_TRUE(same(early.CF[h][x], all.CF[h][x]))
            << "case " << c << " dCF/d" << kSensInputNames[x] << " at " << h << ": "
            << early.CF[h][x] << " vs " << all.CF[h][x];
        EXPECT_TRUE(same(early.PEP[h][x], all.PEP[h][x]))
            << "case " << c << " dPEP/d" << kSensInputNames[x] << " at " << h;
        EXPECT_TRUE(same(early.PACK[h][x], all.PACK[h][x]))
            << "case " << c << " dPACK/d" << kSensInputNames[x] << " at " << h;
      }
    }
  }
}

// Reverse mode against forward mode on one flow: every derivative within 1e-12 of the larger of
// the figure and its largest derivative (derivatives that cancel to nearly 0 carry the rounding
// of the terms that cancel, which are of that size: a PEP next to 1 moves by its last digits),
// the same not-a-number, and some derivative other than 0.
void ExpectModesAgree(const std::string& _name, const RawFlow& _flow, const FastSettings& _s,
                      int _cc, int _rtx) {
  args.rtx = _rtx;
  const HopVectors v = Build(_flow, _rtx);
  FlowSensitivity reverse, forward;
  FlowSensitivities(v, _s, _cc, &reverse);
  FlowSensitivitiesForward(v, _s, _cc, &forward);
  const int n = v.nhops;
  ASSERT_EQ(reverse.CF.size(), forward.CF.size()) << _name;
  std::vector<double> row(n + 1), ackRow(n + 1);
  FastWorkspace ws;
  FastResult fast;
  EvaluateFlowFast(v, _s, &ws, row.data(), ackRow.data(), &fast);
  double value[3] = {0, fast.PEP, 0};
  FastFigures(row.data(), ackRow.data(), n, v.W, fast.PEP, fast.probAckArrived, _s.ackIterations,
              _cc, &value[0], &value[2]);
  const std::vector<SensRow>* figures[3][2] = {{&reverse.CF, &forward.CF},
                                               {&reverse.PEP, &forward.PEP},
                                               {&reverse.PACK, &forward.PACK}};
  const char* const kFigureNames[3] = {"CF", "PEP", "PACK"};
  int nonzero = 0;
  for (int k = 0; k < 3; k++) {
    const auto& fig = figures[k];
    double scale = std::isfinite(value[k]) ? std::fabs(value[k]) : 0;
    for (int h = 0; h <= n; h++)
      for (int x = 0; x < SENS_INPUTS; x++)
        if ((*fig[1])[h][x] == (*fig[1])[h][x])
          scale = std::max(scale, std::fabs((*fig[1])[h][x]));
    for (int h = 0; h <= n; h++)
      for (int x = 0; x < SENS_INPUTS; x++) {
        const double r = (*fig[0])[h][x], f = (*fig[1])[h][x];
        if (f != f) {
          EXPECT_NE(r, r) << _name << " d/d" << kSensInputNames[x] << " at " << h;
          continue;
        }
        EXPECT_NEAR(r, f, 1e-12 * scale) << _name << " d" << kFigureNames[k] << "/d"
                                         << kSensInputNames[x] << " at " << h;
        nonzero += f != 0;
      }
  }
  EXPECT_GT(nonzero, 0) << _name;
}

// Reverse mode (all inputs in one sweep) and forward mode (twelve inputs per pass) are two ways
// of forming the same derivatives: they agree up to the rounding of reordered sums. Over the table of
// options and over random flows with caching probabilities of 0, a target below the receiver, MAC retransmissions beyond the summed range and long runs.
TEST_F(SensitivityTest, ReverseModeAgreesWithForwardMode) {
  struct Run {
    std::string name;
    RawFlow flow;
    FastSettings settings;
    int cc, rtx;
  };
  std::vector<Run> runs;
  for (const Case& c : kCases) runs.push_back({c.name, c.flow, Settings(c), c.cc, c.rtx});
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> u(0, 1);
  for (int c = 0; c < 20; c++) {
    RawFlow f{1 + c % 5, c % 3 == 0 ? 0 : 1, {}};
    const int n = 1 + (c * 7) % 23;
    for (int h = 0; h < n; h++)
      f.hops.push_back({0.4 * u(rng), 0.3 * u(rng), 0.3 * u(rng), 0.3 * u(rng), 0.2 * u(rng),
                        u(rng) < 0.4 ? 0.0 : u(rng)});
    const int rtx = c % 5 == 4 ? 80 : c % 3;
    runs.push_back({"random " + std::to_string(c), f,
                    Settings(c % 2 == 0 ? 2000 : 300, c % 4 == 3 ? n / 2 : n, c % 2, 1,
                             c % 3 != 1, c % 4 == 0 ? 20 : 0),
                    c % 3 == 2, rtx});
  }
  for (const Run& run : runs)
    ExpectModesAgree(run.name, run.flow, run.settings, run.cc, run.rtx);
}

// Where nodes keep copies, reverse mode carries the adjoints back through the iterations by the
// transpose of the step rather than by recording them: against forward mode over a table of
// options, on flows whose caching probabilities of 0 sit between others (their states hold no
// probability but have derivatives), with the stop and with every iteration run, the target
// below the receiver at a state that keeps copies and at one that does not.
TEST_F(SensitivityTest, ReverseModeAgreesWithForwardModeThroughTheIterations) {
  RawFlow twelve{4, 3, {}};
  for (int h = 0; h < 12; h++)
    twelve.hops.push_back({0.05 + 0.02 * (h % 5), 0.03 + 0.01 * (h % 3), 0.04 + 0.015 * (h % 4),
                           0.05, 0.02 + 0.01 * (h % 2), h % 3 == 1 ? 0.0 : 0.2 + 0.05 * h});
  // The shortest paths, whose coefficients' pass starts and ends at the receiver's hop.
  const RawFlow one = {3, 1, {{0.2, 0.1, 0.15, 0.05, 0.1, 0.0}}};
  const RawFlow two = {2, 2, {{0.25, 0.1, 0.2, 0.1, 0.05, 0.0}, {0.1, 0.2, 0.1, 0.15, 0.1, 0.4}}};
  RawFlow sparse{6, 2, {}};
  for (int h = 0; h < 34; h++)
    sparse.hops.push_back({0.1 + 0.01 * (h % 7), 0.05, 0.04 + 0.01 * (h % 3), 0.05, 0.03,
                           h == 6 || h == 17 || h == 25 ? 0.3 + 0.1 * (h % 3) : 0.0});
  const struct {
    const RawFlow* flow;
    int iterations, target, ear, nack, ntos, fai, cc, rtx, stopEarly;
  } rows[] = {
      // flow, -i, -th (-1: the receiver), -ear, -nackcost, -ntos, -fai, -cc, -rtx, stop
      {&twelve, 1000, -1, 0, 1, 1, 0, 0, 0, 1},
      {&twelve, 1000, -1, 1, 1, 1, 10, 0, 1, 1},
      {&twelve, 400, -1, 1, 0, 0, 0, 1, 2, 1},
      {&twelve, 300, 5, 0, 1, 1, 0, 0, 1, 1},   // a target that keeps copies
      {&twelve, 300, 4, 1, 1, 0, 3, 1, 0, 1},   // a target that keeps none (P = 0 at 4)
      {&twelve, 2000, -1, 1, 1, 1, 4, 1, 70, 0},
      {&kFive, 9999, -1, 1, 1, 1, 9999, 1, 1, 1},
      {&kFive, 9, 3, 0, 0, 1, 2, 0, 3, 0},
      {&kThree, 200, -1, 1, 1, 0, 5, 1, 1, 1},
      {&kThree, 2, -1, 1, 1, 1, 0, 0, 0, 1},
      {&one, 50, -1, 1, 1, 1, 3, 1, 1, 1},
      {&two, 80, -1, 1, 1, 0, 2, 0, 2, 1},
      {&two, 40, 1, 0, 1, 1, 0, 0, 0, 0},  // a target that keeps no copies (P = 0 at 1)
      // A long path where three nodes keep copies: the states of the others hold nothing.
      {&sparse, 1000, -1, 1, 1, 1, 10, 0, 1, 1},
      {&sparse, 600, -1, 0, 1, 0, 0, 1, 0, 1},
      {&sparse, 400, 17, 1, 1, 1, 2, 0, 2, 1},
      {&sparse, 300, 26, 1, 0, 1, 0, 1, 1, 0},
  };
  int r = 0;
  for (const auto& row : rows) {
    const int n = static_cast<int>(row.flow->hops.size());
    FastSettings s = Settings(row.iterations, row.target >= 0 ? row.target : n, row.ear, row.nack,
                              row.ntos, row.fai);
    s.stopEarly = row.stopEarly;
    ExpectModesAgree("row " + std::to_string(r), *row.flow, s, row.cc, row.rtx);
    // The sweep carries its lanes two or four to a register, as the processor allows, takes the
    // iterations in blocks, and the coefficients' adjoint is formed by hand rather than recorded:
    // the same bits either way.
    const HopVectors v = Build(*row.flow, row.rtx);
    FlowSensitivity usual;
    FlowSensitivities(v, s, row.cc, &usual);
    const struct {
      const char* what;
      void (*allow)(bool);
    } switches[] = {{"two lanes to a register", fast::AllowWideRegisters},
                    {"coefficients recorded", fast::AdjointCoefficientsByHand},
                    {"iterations swept one by one", fast::SweepIterationsInBlocks}};
    for (const auto& sw : switches) {
      FlowSensitivity other;
      sw.allow(false);
      FlowSensitivities(v, s, row.cc, &other);
      sw.allow(true);
      const std::vector<SensRow>* figures[3][2] = {
          {&usual.CF, &other.CF}, {&usual.PEP, &other.PEP}, {&usual.PACK, &other.PACK}};
      for (const auto& fig : figures) {
        ASSERT_EQ(fig[0]->size(), fig[1]->size());
        for (size_t h = 0; h < fig[0]->size(); h++)
          for (int x = 0; x < SENS_INPUTS; x++)
            EXPECT_EQ(std::memcmp(&(*fig[0])[h][x], &(*fig[1])[h][x], sizeof(double)), 0)
                << "row " << r << ", " << sw.what << ", position " << h << " input " << x
                << ": " << (*fig[0])[h][x] << " and " << (*fig[1])[h][x];
      }
    }
    r++;
  }
}

// Where no node keeps copies, reverse mode sums the iterations of every state by doubling their
// number over the binary digits of the count, and forward mode steps them: the two agree for
// counts of every shape (powers of two, one past, all digits 1), on a long path whose source keeps
// the packet for a thousand iterations and more and on a short one, over the options that change the
// sums (-th, -cc, -fai, -ear, -ntos, -nackcost) and MAC retransmissions that change between
// flows, as they do between invocations (the partials of the link figures are kept per pair of
// rates and retransmission count).
TEST_F(SensitivityTest, ReverseModeAgreesWithForwardModeOverTheSourceAlone) {
  RawFlow longPath{3, 2, {}};
  for (int h = 0; h < 16; h++)
    longPath.hops.push_back({0.05 + 0.002 * h, 0.04, 0.03 + 0.001 * h, 0.04, 0.07, 0.0});
  const RawFlow* flows[] = {&kNoCache, &longPath};
  const int counts[] = {9, 16, 17, 31, 256, 1000, 4097, 9999};
  const int rtxs[] = {0, 1, 3, 70, 1};
  int c = 0;
  for (const RawFlow* f : flows)
    for (int K : counts) {
      const int n = static_cast<int>(f->hops.size());
      const FastSettings s =
          Settings(K, c % 4 == 1 ? n / 2 : n, c % 2, c % 5 != 3, c % 3 != 2, c % 3 == 0 ? 6 : 0);
      // (A compensated cost whose target state keeps no copies is infinite.)
      ExpectModesAgree(std::to_string(n) + " hops, -i " + std::to_string(K) + ", case " +
                           std::to_string(c),
                       *f, s, c % 4 == 2 || c % 4 == 3, rtxs[c % 5]);
      c++;
    }
}

// Where only the source holds the packet, all iterations are summed at once, the states of the
// caching probabilities of 0 included; stepping them one by one gives the same derivatives up
// to the rounding of the sums.
TEST_F(SensitivityTest, ClosedFormAgreesWithSteppingEveryIteration) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  for (int c = 0; c < 16; c++) {
    RawFlow f{1 + c % 4, c % 2, {}};
    const int n = 2 + c % 12;
    for (int h = 0; h < n; h++)
      f.hops.push_back({0.3 * u(rng), 0.2 * u(rng), 0.3 * u(rng), 0.2 * u(rng), 0.2 * u(rng), 0.0});
    args.rtx = c % 2;
    FastSettings s = Settings(100 + 700 * (c % 4), n, c % 3 == 0, 1, 1, c % 2 ? 4 : 0);
    const HopVectors v = Build(f, args.rtx);
    FlowSensitivity summed, stepped;
    FlowSensitivities(v, s, c % 3 == 1, &summed);
    s.closedForm = 0;
    s.stopEarly = 0;
    FlowSensitivities(v, s, c % 3 == 1, &stepped);
    for (int h = 1; h <= n; h++)
      for (int x = 0; x < SENS_INPUTS; x++) {
        const double pairs[3][2] = {{summed.CF[h][x], stepped.CF[h][x]},
                                    {summed.PEP[h][x], stepped.PEP[h][x]},
                                    {summed.PACK[h][x], stepped.PACK[h][x]}};
        for (const auto& pr : pairs)
          EXPECT_NEAR(pr[0], pr[1], 1e-10 * std::max(1.0, std::fabs(pr[1])))
              << "case " << c << " d/d" << kSensInputNames[x] << " at " << h;
      }
    EXPECT_NE(summed.CF[1][SENS_P], 0.0) << "case " << c;
  }
}

// A flow whose ACK is almost never lost (rates of 1e-320, so that its failure probability is
// subnormal) and whose target state never holds the packet: PEP and PACK are 0 and their
// derivatives finite, while the compensated CF is 0 / 0. Neither that nor the logarithm of the
// subnormal failure may leave the other figures' derivatives not numbers, in either mode.
TEST_F(SensitivityTest, FiniteFiguresKeepFiniteDerivativesBesideOneWithout) {
  const double tiny = 1e-320;
  const RawFlow flow{2, 1, {{tiny, 0.5, 0.5, tiny, 0.5, 0.0},
                            {tiny, 0.5, 0.5, tiny, 0.5, 0.0},
                            {tiny, 0.5, 0.5, tiny, 0.5, 0.0}}};
  struct Case {
    int fai, cc, ear, target;
  };
  const Case cases[] = {{1, 1, 0, 2}, {5, 1, 0, 2}, {1, 0, 0, 2},
                        {5, 1, 1, 2}, {9, 0, 1, 3}, {1, 1, 0, 3}};
  args.rtx = 0;
  const HopVectors v = Build(flow, 0);
  for (const Case& c : cases) {
    const FastSettings s = Settings(1000, c.target, c.ear, 1, 1, c.fai);
    std::vector<double> row(v.nhops + 1), ackRow(v.nhops + 1);
    FastWorkspace ws;
    FastResult fast;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &fast);
    double value[3] = {0, fast.PEP, 0};
    FastFigures(row.data(), ackRow.data(), v.nhops, v.W, fast.PEP, fast.probAckArrived,
                s.ackIterations, c.cc, &value[0], &value[2]);
    FlowSensitivity reverse, forward;
    FlowSensitivities(v, s, c.cc, &reverse);
    FlowSensitivitiesForward(v, s, c.cc, &forward);
    const std::string name = "-fai " + std::to_string(c.fai) + " -cc " + std::to_string(c.cc) +
                             " -ear " + std::to_string(c.ear) + " -th " + std::to_string(c.target);
    ASSERT_TRUE(std::isfinite(value[2])) << name;
    EXPECT_EQ(std::isfinite(value[0]), c.cc == 0 || c.target == 3) << name;
    for (const FlowSensitivity* d : {&reverse, &forward}) {
      const std::vector<SensRow>* figures[3] = {&d->CF, &d->PEP, &d->PACK};
      for (int k = 0; k < 3; k++) {
        EXPECT_FALSE(d->notFinite[k]) << name << " figure " << k;
        if (!std::isfinite(value[k])) continue;
        for (int h = 1; h <= v.nhops; h++)
          for (int x = 0; x < SENS_INPUTS; x++)
            EXPECT_TRUE(std::isfinite((*figures[k])[h][x]))
                << name << (d == &reverse ? " reverse" : " forward") << " figure " << k
                << " d/d" << kSensInputNames[x] << " at " << h;
      }
    }
    for (int h = 1; h <= v.nhops; h++)
      for (int x = 0; x < SENS_INPUTS; x++) {
        EXPECT_NEAR(reverse.PACK[h][x], forward.PACK[h][x], 1e-12) << name << " at " << h;
        EXPECT_NEAR(reverse.PEP[h][x], forward.PEP[h][x], 1e-12) << name << " at " << h;
      }
  }
}

}  // namespace
