// The per-flow evaluation's identities and the run statistics with their snapshot rules.
#include "evaluation/evaluation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "CF/CF.h"
#include "args.h"
#include "cache/cache.h"
#include "grid_contents.h"
#include "network/network.h"

namespace {

class EvaluationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultArguments();
    ClearNetwork();
    ResetKeptRuns();
  }

  // Flow 0: (0,0) -> (2,0) -> (2,2) -> (1,0), 8 nodes that cross node (1,0) at positions 1
  // and 7. Flow 1: the straight flow (1,3) -> (1,0), which ends at that node too.
  void BuildNetwork() {
    srand(5);
    int f0 = AddFlow(0, 4, 2);
    RouteTo(f0, MakeNodeID(2, 0), 0.2, 0.1, 0.15, 0.1, 0.05, 0.5);
    RouteTo(f0, MakeNodeID(2, 2), 0.1, 0.2, 0.1, 0.2, 0.1, 0.5);
    RouteTo(f0, MakeNodeID(1, 0), 0.3, 0.1, 0.2, 0.1, 0.05, 0.5);
    int f1 = AddFlow(MakeNodeID(1, 3), 8, 3);
    RouteTo(f1, MakeNodeID(1, 0), 0.25, 0.2, 0.2, 0.15, 0.1, 0.5);
    FillRawCacheWeightUniform(0.5);
    CalculateP();
  }

  // The row total as the flow's CF is formed from it: summed in extended precision, rounded once.
  double RowTotal(int _i) {
    long double s = 0;
    for (int j = 0; j < flows[_i].flowLen; j++) s += CF_node[_i][j];
    return static_cast<double>(s);
  }
};

TEST_F(EvaluationTest, FlowCostIsItsRowAndNodeCostsAddUpToTheRows) {
  args.C = 2;
  args.cacheSharing = CS_PROBABILISTIC;
  args.iterations = 30;
  args.ear = 1;
  args.rtx = 1;
  BuildNetwork();
  CalculateCF(0);
  double rows = 0, costs = 0;
  for (int i = 0; i < numFlows; i++) {
    EXPECT_EQ(CFi[i], RowTotal(i)) << "without compensation or ACK, CF is the row total";
    EXPECT_GT(CFi[i], 0.0);
    EXPECT_GT(PEPi[i], 0.0);
    EXPECT_LE(PEPi[i], 1.0);
    EXPECT_EQ(PACKi[i], 0.0);
    rows += RowTotal(i);
  }
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++) costs += nodes[x][y].cost;
  EXPECT_NEAR(costs, rows, 1e-12 * rows);
  EXPECT_DOUBLE_EQ(CF, (CFi[0] + CFi[1]) / 2);
  EXPECT_DOUBLE_EQ(CF_max, std::max(CFi[0], CFi[1]));
  EXPECT_DOUBLE_EQ(CF_min, std::min(CFi[0], CFi[1]));
  EXPECT_DOUBLE_EQ(CF_stddev, std::fabs(CFi[0] - CFi[1]) / 2);

  // Node (1,0), crossed twice by flow 0 and the final node of flow 1, collects every such
  // position's value.
  double expected10 = 0;
  for (int i = 0; i < numFlows; i++)
    for (int j = 0; j < flows[i].flowLen; j++)
      if (flows[i].nodes[j] == MakeNodeID(1, 0)) expected10 += CF_node[i][j];
  EXPECT_NEAR(nodes[1][0].cost, expected10, 1e-15);
}

TEST_F(EvaluationTest, CompensationAndAcknowledgement) {
  args.iterations = 12;
  args.ear = 1;
  BuildNetwork();
  CalculateCF(0);
  double plain[2] = {CFi[0], CFi[1]};
  double pep[2] = {PEPi[0], PEPi[1]};

  ClearNetwork();
  args.CFCompensation = 1;
  BuildNetwork();
  CalculateCF(0);
  for (int i = 0; i < 2; i++) EXPECT_DOUBLE_EQ(CFi[i], plain[i] / pep[i]);

  // With the final ACK: PACK = PEP^W (1 - ProbACKerr) and the ACK cost is the ACK row weighted
  // by PEP^W, each attempt counted once.
  ClearNetwork();
  args.CFCompensation = 0;
  args.ackIterations = 3;
  BuildNetwork();
  CalculateCF(0);
  for (int i = 0; i < 2; i++) {
    int W = flows[i].W;
    double ackRow = 0;
    for (int j = 0; j < flows[i].flowLen; j++) ackRow += CF_node_ack[i][j];
    EXPECT_GT(ackRow, 0.0);
    EXPECT_NEAR(CFi[i], plain[i] + pow(pep[i], W) * ackRow, 1e-12 * CFi[i]);
    EXPECT_GT(PACKi[i], 0.0);
    EXPECT_LT(PACKi[i], pow(pep[i], W));
  }
}

TEST_F(EvaluationTest, TargetHops) {
  args.iterations = 8;
  BuildNetwork();
  CalculateCF(0);
  double all[2] = {CFi[0], CFi[1]};
  double pep[2] = {PEPi[0], PEPi[1]};

  // Beyond the hop count, or negative, the target is the whole path.
  for (int th : {7, 50, -5}) {
    ClearNetwork();
    args.targetHops = th;
    BuildNetwork();
    CalculateCF(0);
    EXPECT_EQ(CFi[1], all[1]) << th;
    EXPECT_EQ(PEPi[1], pep[1]) << th;
  }
  EXPECT_EQ(TargetHops(3), 3);

  // Target 0: only the outcomes that leave the packet at the source are charged, and PEP is the
  // probability of that state.
  ClearNetwork();
  args.targetHops = 0;
  BuildNetwork();
  CalculateCF(0);
  for (int i = 0; i < 2; i++) {
    EXPECT_LT(CFi[i], all[i]);
    EXPECT_GT(CFi[i], 0.0);
    EXPECT_LT(PEPi[i], pep[i]);
  }
}

TEST_F(EvaluationTest, SenderOnlyFlowAndLongPath) {
  // A flow without legs is delivered at once and costs nothing; a path of more than 40 nodes is
  // evaluated like any other.
  AddFlow(MakeNodeID(4, 4), 4, 2);
  int f = AddFlow(0, 4, 2);
  RouteTo(f, MakeNodeID(19, 19), 0.1, 0.1, 0.1, 0.1, 0.1, 0.5);
  RouteTo(f, MakeNodeID(0, 10), 0.1, 0.1, 0.1, 0.1, 0.1, 0.5);
  ASSERT_GT(flows[f].flowLen, 40);
  args.iterations = 3;
  CalculateCF(0);
  EXPECT_EQ(CFi[0], 0.0);
  EXPECT_EQ(PEPi[0], 1.0);
  EXPECT_TRUE(std::isfinite(CFi[1]));
  EXPECT_GT(CFi[1], 2.0 * (flows[f].flowLen - 1) * pow(0.9, flows[f].flowLen));
  EXPECT_GT(CF_node[1][flows[f].flowLen - 2], 0.0);
}

TEST_F(EvaluationTest, RunStatisticsArePopulationStatistics) {
  numFlows = 2;
  CFi[0] = 1;
  CFi[1] = 3;
  CF = 4;
  CF_stddev = 0;
  CalculateRunStatistics(0);
  EXPECT_EQ(CF, 2.0);
  EXPECT_EQ(CF_stddev, 1.0);
  EXPECT_EQ(CF_max, 3.0);
  EXPECT_EQ(CF_min, 1.0);

  numFlows = 0;
  CFi[0] = 0;
  CF = 0;
  CF_stddev = 0;
  CalculateRunStatistics(0);
  EXPECT_TRUE(std::isnan(CF)) << "a run without flows has no mean";
  EXPECT_EQ(CF_max, 0.0);
}

TEST_F(EvaluationTest, SnapshotRules) {
  args.outminonly = 1;
  numFlows = 1;
  auto run = [](int _run, double _cf) {
    CFi[0] = _cf;
    CF = _cf;
    CF_stddev = 0;
    CalculateRunStatistics(_run);
  };
  run(0, 0.0);  // a mean of 0 is the lowest so far but never the highest
  EXPECT_EQ(mo_run, 0);
  EXPECT_EQ(mo_CF, 0.0);
  EXPECT_EQ(Mo_CF, 0.0);

  SetUp();
  args.outminonly = 1;
  numFlows = 1;
  run(0, 1e30);  // 1e30 never becomes the lowest
  EXPECT_EQ(mo_CF, 1e30);
  EXPECT_EQ(Mo_CF, 1e30);
  EXPECT_EQ(Mo_run, 0);

  SetUp();
  args.outminonly = 1;
  numFlows = 1;
  run(0, 5.0);
  run(1, 5.0);  // ties keep the earlier run
  run(2, 7.0);
  run(3, 4.0);
  run(4, 7.0);
  run(5, 4.0);
  EXPECT_EQ(mo_run, 3);
  EXPECT_EQ(mo_CF, 4.0);
  EXPECT_EQ(mo_CFi[0], 4.0);
  EXPECT_EQ(Mo_run, 2);
  EXPECT_EQ(Mo_CF, 7.0);
  EXPECT_EQ(Mo_CFi[0], 7.0);

  // With minimum-only mode off, nothing is kept.
  args.outminonly = 0;
  run(6, 1.0);
  EXPECT_EQ(mo_run, 3);
}

TEST_F(EvaluationTest, ResetKeptRunsForgetsBothSnapshots) {
  // A second invocation in the same process (the fuzzing harness) must start from the state at
  // start-up: no kept run, and zeroed snapshot tables for a block with no kept run.
  args.outminonly = 1;
  BuildNetwork();
  CalculateCF(0);
  CalculateCF(1);
  ASSERT_NE(mo_CFi[0], 0.0);
  ASSERT_NE(Mo_nodes[1][0].numFlows, 0);
  ResetKeptRuns();
  EXPECT_EQ(mo_CF, 1e30);
  EXPECT_EQ(Mo_CF, 0.0);
  EXPECT_EQ(mo_run, 0);
  EXPECT_EQ(Mo_run, 0);
  EXPECT_EQ(mo_CFi[0], 0.0);
  EXPECT_EQ(Mo_PEPi[1], 0.0);
  EXPECT_EQ(mo_flows[0].flowLen, 0);
  EXPECT_EQ(Mo_nodes[1][0].numFlows, 0);
  EXPECT_EQ(mo_CF_node[0][1], 0.0);
}

// The snapshot sets are written only where the runs wrote, yet must hold exactly what a copy of
// the whole grid, flow table and cost rows along the paths would hold, however the kept run's nodes differ from
// those of the run it replaces; a reset leaves them as at start-up.
TEST_F(EvaluationTest, SnapshotsHoldWhatWholeCopiesHold) {
  args.outminonly = 1;
  args.iterations = 4;
  args.C = 2;
  static std::string grid[kGridSize][kGridSize];  // each node's contents (GridContents)
  static std::string table[kMaxFlows];            // each flow's contents (FlowContents)
  static double rows[kMaxFlows][kMaxPathNodes];
  struct Kept {
    int* run;
    Node (*nodes)[kGridSize];
    Flow* flows;
    const CostRows* rows;
  };
  const Kept sets[] = {{&mo_run, mo_nodes, mo_flows, &mo_CF_node},
                       {&Mo_run, Mo_nodes, Mo_flows, &Mo_CF_node}};
  auto expectCopy = [&](const Kept& _k, bool _empty, int _run) {
    for (int x = 0; x < kGridSize; x++)
      for (int y = 0; y < kGridSize; y++) {
        const Node& a = _k.nodes[x][y];
        static const std::string none = NodeContents(Node{});
        ASSERT_EQ(NodeContents(a), _empty ? none : grid[x][y]) << x << "," << y << " run " << _run;
        if (a.numFlows > 0) {
          ASSERT_EQ(a.nodeID, MakeNodeID(x, y));
        }
      }
    static const std::string noFlow = FlowContents(Flow{});
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(FlowContents(_k.flows[i]), _empty ? noFlow : table[i]) << _run;
      if (_empty) continue;
      const int len = HeldPositions(_k.flows[i].flowLen);
      ASSERT_EQ(memcmp((*_k.rows)[i], rows[i], sizeof(double) * len), 0) << _run;
    }
    // The kept rows hold the run's positions and nothing else: every cell past them is 0.
    const int used = _empty ? 0 : _k.rows->Cells();
    for (int c = used; c < kMaxFlows * kMaxPathNodes; c++)
      ASSERT_EQ(_k.rows->cells[c], 0.0) << "cell " << c << " run " << _run;
  };
  // Each run its own waypoints and seed, so that the kept runs' nodes and path lengths differ.
  for (int run = 0; run < 16; run++) {
    ClearNetwork();
    srand(100 + run);
    const int a = run % 5, b = (run * 7) % 11;
    int f0 = AddFlow(MakeNodeID(a, 0), 4, 2);
    RouteTo(f0, MakeNodeID(10 + a, 3 + b), 0.1 + 0.01 * run, 0.1, 0.15, 0.1, 0.05, 0.5);
    int f1 = AddFlow(MakeNodeID(19, b), 3, 1);
    RouteTo(f1, MakeNodeID(19 - b, 19), 0.2, 0.1, 0.1, 0.1, 0.1, 0.5);
    RouteTo(f1, MakeNodeID(19, b), 0.05, 0.1, 0.1, 0.1, 0.1, 0.5);
    AddFlow(MakeNodeID(b, b), 2, 1);
    FillRawCacheWeightUniform(0.5);
    CalculateP();
    const int lowest = mo_run, highest = Mo_run;
    const double lowestCF = mo_CF, highestCF = Mo_CF;
    CalculateCF(run);
    for (int x = 0; x < kGridSize; x++)
      for (int y = 0; y < kGridSize; y++) grid[x][y] = NodeContents(nodes[x][y]);
    for (int i = 0; i < kMaxFlows; i++) table[i] = FlowContents(flows[i]);
    // A cost row holds the flow's figures along its path; what lies beyond is never read.
    for (int i = 0; i < numFlows; i++)
      for (int j = 0; j < kMaxPathNodes; j++) rows[i][j] = j < flows[i].flowLen ? CF_node[i][j] : 0;
    const bool newLowest = lowestCF > CF, newHighest = CF > highestCF;
    EXPECT_EQ(mo_run, newLowest ? run : lowest);
    EXPECT_EQ(Mo_run, newHighest ? run : highest);
    if (newLowest) expectCopy(sets[0], false, run);
    if (newHighest) expectCopy(sets[1], false, run);
  }
  EXPECT_NE(mo_run, Mo_run);
  ResetKeptRuns();
  for (const Kept& k : sets) expectCopy(k, true, -1);
}

}  // namespace
