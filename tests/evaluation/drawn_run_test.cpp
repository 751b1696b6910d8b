// A run drawn ahead: held apart from the tables, put back into them, and evaluated from what is
// held. The oracle is the tables themselves: the restored tables must be the drawn ones to the
// byte, and the evaluation from the held run must leave every figure, row, node cost and kept
// run exactly as CalculateCF on the drawn tables leaves them.
#include "evaluation/drawn_run.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "cache/cache.h"
#include "evaluation/evaluation.h"
#include "network/network.h"
#include "process.h"

namespace {

// Every table that a run's drawing and evaluation write, as bytes.
struct Tables {
  std::string grid, flowTable, used, rows, ackRows, figures, kept;
  int flowCount, usedCount;
};

template <typename T>
std::string Bytes(const T& _v) {
  return std::string(reinterpret_cast<const char*>(&_v), sizeof(_v));
}

// A kept grid without its node names: a kept set names the nodes that some earlier kept run
// used and keeps the names when it is reset, so they tell only which runs came before.
std::string KeptGrid(const Node (*_grid)[kGridSize]) {
  std::string bytes(reinterpret_cast<const char*>(_grid), sizeof(Node) * kGridSize * kGridSize);
  for (int k = 0; k < kGridSize * kGridSize; k++)
    memset(&bytes[sizeof(Node) * k + offsetof(Node, nodeID)], 0, sizeof(int));
  return bytes;
}

Tables Take() {
  Tables t;
  t.grid = Bytes(nodes);
  t.flowTable = Bytes(flows);
  t.used = std::string(reinterpret_cast<const char*>(usedNodes), sizeof(int) * numUsedNodes);
  t.rows = Bytes(CF_node);
  t.ackRows = Bytes(CF_node_ack);
  t.figures = Bytes(CFi) + Bytes(PEPi) + Bytes(PACKi) + Bytes(CF) + Bytes(CF_stddev) +
              Bytes(CF_max) + Bytes(CF_min);
  t.kept = Bytes(mo_CF) + Bytes(mo_run) + Bytes(mo_CFi) + Bytes(mo_PEPi) + Bytes(mo_PACKi) +
           Bytes(mo_flows) + KeptGrid(mo_nodes) + Bytes(mo_CF_node) + Bytes(Mo_CF) + Bytes(Mo_run) +
           Bytes(Mo_CFi) + Bytes(Mo_PEPi) + Bytes(Mo_PACKi) + Bytes(Mo_flows) + KeptGrid(Mo_nodes) +
           Bytes(Mo_CF_node);
  t.flowCount = numFlows;
  t.usedCount = numUsedNodes;
  return t;
}

class DrawnRunTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  void Reset() {
    ForgetFlowFile();
    ClearNetwork();
    ResetKeptRuns();
    SetDefaultArguments();
  }

  // The drawing of one run, as the invocation's loop draws it.
  void Draw() {
    ClearNetwork();
    ReadInputFile();
    FillRawCacheWeights();
    CalculateP();
  }

  void UseFile(const std::string& _path) {
    snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", _path.c_str());
  }
};

// A flow that returns to its sender and to a node it passed, so that some nodes hold more than
// one entry of one flow, beside flows that share nodes.
const char kRevisits[] =
    "3\n"
    "0 4 2 4\n"
    " 30005 0.1 0.2 0.3 0.4 0.05 0.5\n"
    " 0 0.25 0.1 0.2 0.1 0.1 0.7\n"
    " 20003 0.3 0.3 0.3 0.3 0.3 0.2\n"
    " 10001 0.2 0.1 0.1 0.1 0.1 0.4\n"
    "10001 2 1 1 40004 0.2 0.1 0.1 0.1 0.1 0.4\n"
    "20002 3 1 1 60000 0.15 0.05 0.05 0.05 0.01 0.3\n";

TEST_F(DrawnRunTest, RestoringPutsBackTheDrawnTablesAndEntriesAreTheFirstOnes) {
  TempDir dir;
  const std::vector<std::string> files = {dir.Write("revisits.in", kRevisits),
                                          std::string(VELMORA_SOURCE_DIR) + "/bench/mixed.in"};
  for (const std::string& file : files) {
    Reset();
    UseFile(file);
    args.cachePolicy = CP_RANDOM;
    args.cacheSharing = CS_PROBABILISTIC;
    srand(9);
    DrawnRun held;
    for (int run = 0; run < 3; run++) {
      Draw();
      const Tables drawn = Take();
      CaptureRun(run, &held);
      EXPECT_EQ(held.run, run);
      ASSERT_EQ(static_cast<int>(held.flows.size()), numFlows);
      for (int i = 0; i < numFlows; i++)
        for (int j = 0; j < flows[i].flowLen; j++) {
          const int id = flows[i].nodes[j];
          const Nodeflow* inGrid = FirstEntry(nodes[NodeX(id)][NodeY(id)], i);
          const Nodeflow* inRun = held.EntryAt(i, j);
          ASSERT_NE(inRun, nullptr) << file << " flow " << i << " position " << j;
          EXPECT_EQ(memcmp(inRun, inGrid, sizeof(Nodeflow)), 0) << file << " flow " << i;
        }
      // The tables move on to the next run, then take this one back.
      Draw();
      EXPECT_FALSE(Take().grid == drawn.grid) << "the next run draws other paths";
      RestoreRun(held);
      const Tables restored = Take();
      EXPECT_EQ(restored.flowCount, drawn.flowCount);
      EXPECT_EQ(restored.usedCount, drawn.usedCount);
      EXPECT_TRUE(restored.used == drawn.used) << file << " run " << run;
      EXPECT_TRUE(restored.flowTable == drawn.flowTable) << file << " run " << run;
      EXPECT_TRUE(restored.grid == drawn.grid) << file << " run " << run;
    }
  }
}

TEST_F(DrawnRunTest, EvaluatingAHeldRunGivesWhatCalculateCFGives) {
  TempDir dir;
  const std::string revisits = dir.Write("revisits.in", kRevisits);
  const std::string mixed = std::string(VELMORA_SOURCE_DIR) + "/bench/mixed.in";
  struct Case {
    std::string file;
    int fai, compensation, minOnly, sharing, iterations;
  };
  const Case cases[] = {
      {revisits, 0, 0, 0, CS_NOBERNOULLI, 10},
      {revisits, 4, 1, 1, CS_PROBABILISTIC, 25},
      {mixed, 3, 0, 1, CS_COMPARTIMENTED, 8},
      {mixed, 0, 1, 0, CS_PROBABILISTIC, 5},
  };
  for (const Case& c : cases) {
    const int runs = 6;
    auto configure = [&] {
      Reset();
      UseFile(c.file);
      args.ackIterations = c.fai;
      args.CFCompensation = c.compensation;
      args.outminonly = c.minOnly;
      args.cacheSharing = c.sharing;
      args.iterations = c.iterations;
      args.cachePolicy = CP_RANDOM;
      args.C = 3;
      args.ear = 1;
      args.rtx = 1;
      srand(21);
    };
    // The serial loop's tables after each run.
    configure();
    std::vector<Tables> serial;
    for (int run = 0; run < runs; run++) {
      Draw();
      CalculateCF(run);
      serial.push_back(Take());
    }
    if (c.minOnly) {
      EXPECT_LT(mo_CF, 1e30) << "a run was kept, so the kept sets are compared";
    }
    // All runs drawn first and held, evaluated flow by flow in reverse order on alternating
    // workers, then brought back and finished in run order.
    configure();
    PrepareDrawnEvaluation(2);
    std::vector<DrawnRun> held(runs);
    for (int run = 0; run < runs; run++) {
      Draw();
      CaptureRun(run, &held[run]);
    }
    for (int run = runs - 1; run >= 0; run--)
      for (int i = static_cast<int>(held[run].flows.size()) - 1; i >= 0; i--)
        EvaluateDrawnFlow(&held[run], i, (run + i) % 2);
    // In minimum-only mode a run that is not kept brings back its flow table and figures only.
    int figuresOnly = 0;
    for (int run = 0; run < runs; run++) {
      const bool whole = !FinishDrawnRunFigures(held[run]);
      if (whole) {
        RestoreRun(held[run]);
        FinishDrawnRun(held[run]);
      }
      figuresOnly += whole ? 0 : 1;
      const Tables t = Take();
      const std::string where = c.file + " run " + std::to_string(run);
      EXPECT_TRUE(t.flowTable == serial[run].flowTable) << where;
      EXPECT_EQ(t.flowCount, serial[run].flowCount) << where;
      EXPECT_TRUE(t.figures == serial[run].figures) << where;
      EXPECT_TRUE(t.kept == serial[run].kept) << where;
      if (!whole) continue;
      EXPECT_TRUE(t.grid == serial[run].grid) << where;
      EXPECT_TRUE(t.rows == serial[run].rows) << where;
      EXPECT_TRUE(t.ackRows == serial[run].ackRows) << where;
    }
    // Run 0 is always kept; under these seeds some later run is neither the lowest nor the
    // highest so far.
    if (c.minOnly) {
      EXPECT_GT(figuresOnly, 0) << c.file;
      EXPECT_LT(figuresOnly, runs) << c.file;
    } else {
      EXPECT_EQ(figuresOnly, 0) << c.file;
    }
  }
}

}  // namespace
