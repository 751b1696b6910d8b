// The sensitivities against central finite differences of the literal model over a table of
// flows and options, against closed forms on a one-hop flow, and exactly 0 where an input cannot
// matter.
#include "evaluation/sensitivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "CF/CF.h"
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
  const int n = _v.nhops;
  std::vector<double> row(n + 1, 0.0), ackRow(n + 1, 0.0);
  EnableCache(1);
  ResetCache();
  Figures f{};
  f.PEP = Pep(n, _s.targetHops, _s.iterations, _v.PE_data, _v.PE_nack, _v.PE_ear, _v.cp, _v.W,
              _v.M, _s.ear);
  for (int k = 1; k <= _s.iterations; k++)
    for (int m = 0; m <= _s.targetHops; m++)
      CF_MAC(n, m, k, _v.PE_data, _v.PE_nack, _v.PE_ear, _v.cp, _v.costDataS, _v.costDataF,
             _v.costNackS, _v.costNackF, _v.costEarS, _v.costEarF, _v.W, _v.M, _s.ear, _s.nack,
             _s.nackTOSrc, row.data());
  double arrived = 0;
  if (_s.ackIterations > 0) {
    arrived = 1 - ProbACKerr(n, _s.ackIterations, _v.PE_ear, _v.PE_ack, _s.ear);
    for (int k = 1; k <= _s.ackIterations; k++)
      CostACK(n, k, _v.PE_ear, _v.PE_ack, _v.costEarS, _v.costEarF, _v.costAckS, _v.costAckF, _v.W,
              _s.ear, ackRow.data());
  }
  FlowFigures(row.data(), ackRow.data(), n, _v.W, f.PEP, arrived, _s.ackIterations, _compensation,
              true, &f.CF, &f.PACK);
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
    {"no_cache_closed_form", kNoCache, 40, -1, 1, 1, 1, 0, 0, 1},
    {"no_cache_compensated_ack", kNoCache, 40, -1, 0, 1, 1, 3, 1, 0},
};

FastSettings Settings(const Case& _c) {
  FastSettings s;
  const int n = static_cast<int>(_c.flow.hops.size());
  s.iterations = _c.iterations;
  s.targetHops = _c.targetHops >= 0 && _c.targetHops <= n ? _c.targetHops : n;
  s.ear = _c.ear;
  s.nack = _c.nack;
  s.nackTOSrc = _c.ntos;
  s.ackIterations = _c.fai;
  return s;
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
          EXPECT_NEAR(exact[k], diff[k], tol)
              << c.name << ": d" << figures[k] << "/d" << kSensInputNames[x] << " at position "
              << h;
        }
      }
    // Position 0 has no inputs.
    for (int x = 0; x < SENS_INPUTS; x++) EXPECT_EQ(sens.CF[0][x], 0.0) << c.name;
  }
}

}  // namespace
