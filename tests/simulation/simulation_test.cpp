// The simulation against the analytical model on small networks under every switch, cache
// policy and sharing model: the run's CF, PEP and PACK, the cost charged to every path position,
// and a wrong analytical value that must stand out.
#include "simulation/simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "cache/cache.h"
#include "evaluation/evaluation.h"
#include "network/network.h"

namespace {

struct Case {
  const char* name;
  int cachePolicy, cacheSharing, C;
  int ear, nack, nackTOSrc, CFCompensation, ackIterations, rtx, iterations, targetHops;
  int W, M;
  int reference;  // 1: the literal model, 0: the fast evaluation
};

// Every policy, sharing model and switch appears at least once; the network below has a 6-hop,
// a 5-hop and a 1-hop flow, the first two crossing. Columns: name, -cp, -cs, -C, -ear,
// -nackcost, -ntos, -cc, -fai, -rtx, -i, -th, W and M of the first two flows, -ref.
const Case kCases[] = {
    {"defaults", CP_UNIFORM, CS_NOBERNOULLI, 0, 0, 1, 1, 0, 0, 0, 4, -1, 4, 2, 1},
    {"uniform, compartmented, EAR", CP_UNIFORM, CS_COMPARTIMENTED, 2, 1, 1, 1, 0, 0, 0, 3, -1, 4, 2,
     1},
    {"random, probabilistic, final ACK, rtx 1", CP_RANDOM, CS_PROBABILISTIC, 3, 0, 1, 1, 0, 2, 1, 3,
     -1, 3, 1, 1},
    {"from file, no NACK cost", CP_FROMFILE, CS_NOBERNOULLI, 2, 0, 0, 1, 0, 0, 0, 5, -1, 4, 2, 1},
    {"increasing, NACK stops at the holder, EAR", CP_INCSHAPE, CS_COMPARTIMENTED, 1, 1, 1, 0, 0, 0,
     0, 4, -1, 4, 2, 1},
    {"decreasing, compensation, M = W", CP_DECSHAPE, CS_PROBABILISTIC, 2, 0, 1, 1, 1, 0, 0, 4, -1,
     3, 3, 1},
    {"U shape, ACK with EAR, compensation", CP_USHAPE, CS_NOBERNOULLI, 4, 1, 1, 1, 1, 3, 1, 4, -1,
     2, 1, 1},
    {"inverted U, target 1", CP_INVUSHAPE, CS_COMPARTIMENTED, 2, 0, 1, 1, 0, 0, 0, 3, 1, 4, 2, 1},
    {"PER and length, target 0, M = 0", CP_PERHOPLEN, CS_PROBABILISTIC, 2, 0, 1, 1, 0, 0, 0, 3, 0,
     4, 0, 1},
    {"one iteration, final ACK", CP_UNIFORM, CS_COMPARTIMENTED, 2, 0, 1, 1, 0, 1, 0, 1, -1, 2, 1,
     1},
    {"rtx 2, EAR, ACK, no NACK cost, target 2", CP_INCSHAPE, CS_PROBABILISTIC, 3, 1, 0, 1, 0, 2, 2,
     3, 2, 3, 1, 1},
    {"target 3, ACK, compensation", CP_RANDOM, CS_NOBERNOULLI, 1, 1, 1, 0, 1, 1, 0, 5, 3, 1, 1, 1},
    {"fast, everything on", CP_USHAPE, CS_COMPARTIMENTED, 2, 1, 1, 1, 1, 2, 1, 6, -1, 3, 1, 0},
    {"fast, target 1, EAR", CP_PERHOPLEN, CS_PROBABILISTIC, 3, 1, 1, 1, 0, 0, 0, 4, 1, 4, 2, 0},
};

class SimulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultArguments();
    ClearNetwork();
  }

  // Applies the case's options, builds the network with its caching probabilities and
  // evaluates it.
  void Evaluate(const Case& _c, long _units) {
    args.cachePolicy = _c.cachePolicy;
    args.cacheSharing = _c.cacheSharing;
    args.C = _c.C;
    args.ear = _c.ear;
    args.nack = _c.nack;
    args.nackTOSrc = _c.nackTOSrc;
    args.CFCompensation = _c.CFCompensation;
    args.ackIterations = _c.ackIterations;
    args.rtx = _c.rtx;
    args.iterations = _c.iterations;
    args.targetHops = _c.targetHops;
    args.reference = _c.reference;
    args.rseed = 17;
    args.simPackets = static_cast<int>(_units);
    args.threads = 2;

    srand(29);
    int f0 = AddFlow(MakeNodeID(2, 2), _c.W, _c.M);
    RouteTo(f0, MakeNodeID(4, 3), 0.2, 0.15, 0.2, 0.15, 0.1, 0.6);
    RouteTo(f0, MakeNodeID(5, 5), 0.1, 0.1, 0.15, 0.1, 0.05, 0.4);
    int f1 = AddFlow(MakeNodeID(3, 1), _c.W, _c.M);
    RouteTo(f1, MakeNodeID(3, 6), 0.25, 0.2, 0.1, 0.2, 0.1, 0.8);
    int f2 = AddFlow(MakeNodeID(6, 6), 1, 0);
    RouteTo(f2, MakeNodeID(6, 7), 0.3, 0.2, 0.3, 0.2, 0.2, 0.5);
    FillRawCacheWeights();
    CalculateP();
    CalculateCF(0);
  }

  SimRunResult result_;
};

std::string Describe(const SimEstimate& _e) {
  char buf[160];
  snprintf(buf, sizeof(buf), "analytical %.9g simulated %.9g [%.9g, %.9g] z %.3f", _e.analytical,
           _e.mean, _e.ciLow, _e.ciHigh, _e.z);
  return buf;
}

TEST_F(SimulationTest, AgreesWithTheModel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Evaluate(c, 20000);
    ASSERT_EQ(numFlows, 3);
    SimulateRun(CurrentRunTables(0), &result_);
    ASSERT_EQ(result_.numFlows, 3);
    // Every quantity is compared here: the cases are chosen so that even the compensated CF has
    // enough delivered packets and acknowledged windows in the sample.
    EXPECT_EQ(result_.compared, c.ackIterations > 0 ? 9 : 6);
    for (int i = 0; i < numFlows; i++) {
      const SimFlowResult& f = result_.flows[i];
      EXPECT_EQ(f.samples, 20000);
      EXPECT_LE(std::fabs(f.CF.z), 4.5) << "CF" << i << ": " << Describe(f.CF);
      EXPECT_LE(std::fabs(f.PEP.z), 4.5) << "PEP" << i << ": " << Describe(f.PEP);
      if (c.ackIterations > 0) {
        EXPECT_LE(std::fabs(f.PACK.z), 4.5) << "PACK" << i << ": " << Describe(f.PACK);
      }
      EXPECT_EQ(f.CF.analytical, CFi[i]);
      EXPECT_EQ(f.PEP.analytical, PEPi[i]);
      EXPECT_LE(f.CF.ciLow, f.CF.mean);
      EXPECT_GE(f.CF.ciHigh, f.CF.mean);
    }
  }
}

// Each path position's cost against the model's row, from batches of the sample: the charging
// rule (data and EAR to the sender of the hop, NACK and ACK to its upper end) shows here even
// where the totals would not.
TEST_F(SimulationTest, CostPerPositionAgreesWithTheModelRows) {
  const int kBatches = 24;
  const long kUnits = 2500;
  for (const Case& c : kCases) {
    if (c.CFCompensation) continue;  // the rows are never divided
    SCOPED_TRACE(c.name);
    SetUp();
    Evaluate(c, kUnits);
    auto hops = std::make_unique<HopVectors>();
    for (int i = 0; i < numFlows; i++) {
      LoadHopVectors(flows[i], i, nodes, hops.get());
      const int n = hops->nhops;
      const double W = hops->W;
      const bool windows = args.ackIterations > 0;
      const SimSettings s = SimSettingsFromArgs(n);
      // Sums over the batches of the per-packet cost of each position (data and control row,
      // then the acknowledgement row).
      std::vector<double> sum(2 * (n + 1)), sum2(2 * (n + 1));
      for (int b = 0; b < kBatches; b++) {
        SimFlowSample sample;
        SimulateFlow(*hops, s, 3, b, i, kUnits, 2, true, &sample);
        const double packets = windows ? kUnits * W : kUnits;
        for (int p = 0; p <= n; p++) {
          double v = (sample.rows.data[p] + sample.rows.control[p] / W) / packets;
          double a = sample.rows.ack[p] / W / kUnits;
          sum[p] += v;
          sum2[p] += v * v;
          sum[n + 1 + p] += a;
          sum2[n + 1 + p] += a * a;
        }
      }
      const double windowDelivered = std::pow(PEPi[i], W);
      for (int p = 0; p < 2 * (n + 1); p++) {
        const bool ack = p > n;
        const int pos = ack ? p - n - 1 : p;
        const double analytical = ack ? windowDelivered * CF_node_ack[i][pos] : CF_node[i][pos];
        const double mean = sum[p] / kBatches;
        const double sd =
            std::sqrt(std::max(0.0, (sum2[p] - kBatches * mean * mean) / (kBatches - 1)));
        // With 23 degrees of freedom, |t| beyond 6 has a chance of about 3e-6.
        if (std::fabs(analytical - mean) <= 1e-9 * std::max(1.0, std::fabs(analytical))) continue;
        EXPECT_LE(std::fabs(analytical - mean), 6 * sd / std::sqrt(kBatches))
            << "flow " << i << (ack ? " ACK" : "") << " position " << pos << ": analytical "
            << analytical << " simulated " << mean;
      }
    }
  }
}

TEST_F(SimulationTest, WrongAnalyticalValuesAreFlagged) {
  const Case& c = kCases[2];  // final ACK: all three quantities are compared
  Evaluate(c, 20000);
  SimulateRun(CurrentRunTables(0), &result_);
  ASSERT_EQ(result_.agreeing, 9) << "the true values agree";

  double CFw[kMaxFlows], PEPw[kMaxFlows], PACKw[kMaxFlows];
  for (int i = 0; i < numFlows; i++) {
    CFw[i] = CFi[i];
    PEPw[i] = PEPi[i];
    PACKw[i] = PACKi[i];
  }
  CFw[0] *= 1.04;
  PEPw[1] -= 0.02;
  PACKw[2] += 0.03;
  RunTables wrong = CurrentRunTables(0);
  wrong.CFi = CFw;
  wrong.PEPi = PEPw;
  wrong.PACKi = PACKw;
  SimulateRun(wrong, &result_);
  EXPECT_EQ(result_.compared, 9);
  EXPECT_EQ(result_.agreeing, 6);
  EXPECT_FALSE(result_.flows[0].CF.agrees) << Describe(result_.flows[0].CF);
  EXPECT_FALSE(result_.flows[1].PEP.agrees) << Describe(result_.flows[1].PEP);
  EXPECT_FALSE(result_.flows[2].PACK.agrees) << Describe(result_.flows[2].PACK);
  // z is (analytical - simulated) / standard error.
  EXPECT_GT(result_.flows[0].CF.z, 4) << "the analytical value lies above the simulated one";
  EXPECT_LT(result_.flows[1].PEP.z, -4) << "the analytical value lies below";

  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  PrintSimulation(out, result_);
  fclose(out);
  std::string block(text, size);
  free(text);
  EXPECT_EQ(block.rfind("Simulation of run 0: 20000 windows per flow, 95% intervals, agreement "
                        "when |z| <= 4\n",
                        0),
            0u)
      << block;
  EXPECT_NE(block.find("[Flow 0] CF   analytical="), std::string::npos) << block;
  EXPECT_NE(block.find(" DISAGREES\n[Flow 0] PEP "), std::string::npos) << block;
  EXPECT_NE(block.find("Agreement: 6 of 9 quantities agree; disagreeing: CF0 (z="),
            std::string::npos)
      << block;
  EXPECT_NE(block.find("), PEP1 (z="), std::string::npos) << block;
  EXPECT_NE(block.find("), PACK2 (z="), std::string::npos) << block;
  EXPECT_EQ(block.substr(block.size() - 3), ")\n\n") << "the block ends with a blank line";
  // Heading, three lines per flow, the agreement line and the blank line.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 1 + 3 * 3 + 1 + 1);
}

}  // namespace
