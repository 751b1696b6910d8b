// A run drawn ahead: held apart from the tables, put back into them, and evaluated from what is
// held. The oracle is the tables themselves: the restored tables must be the drawn ones to the
// byte, and the evaluation from the held run must leave every figure, row, node cost and kept
// run exactly as CalculateCF on the drawn tables leaves them.
#include "ahead/drawn_run.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "cache/cache.h"
#include "check.h"
#include "evaluation/evaluation.h"
#include "flow_files.h"
#include "grid_contents.h"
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
std::string KeptGrid(const Node (*_grid)[kGridSize]) { return GridContents(_grid, false); }

Tables Take() {
  Tables t;
  t.grid = GridContents(nodes);
  t.flowTable = FlowTableContents(flows);
  t.used = std::string(reinterpret_cast<const char*>(usedNodes), sizeof(int) * numUsedNodes);
  t.rows = Bytes(CF_node);
  t.ackRows = Bytes(CF_node_ack);
  t.figures = Bytes(CFi) + Bytes(PEPi) + Bytes(PACKi) + Bytes(CF) + Bytes(CF_stddev) +
              Bytes(CF_max) + Bytes(CF_min);
  t.kept = Bytes(mo_CF) + Bytes(mo_run) + Bytes(mo_CFi) + Bytes(mo_PEPi) + Bytes(mo_PACKi) +
           FlowTableContents(mo_flows) + KeptGrid(mo_nodes) + Bytes(mo_CF_node) + Bytes(Mo_CF) +
           Bytes(Mo_run) + Bytes(Mo_CFi) + Bytes(Mo_PEPi) + Bytes(Mo_PACKi) +
           FlowTableContents(Mo_flows) + KeptGrid(Mo_nodes) + Bytes(Mo_CF_node);
  t.flowCount = numFlows;
  t.usedCount = numUsedNodes;
  return t;
}

class DrawnRunTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  void Reset() {
    SetTrialPolicy(nullptr);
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

// A policy of the test's own that draws as many times as its draws say (per flow until a draw
// is even, at most six), which only filling the weights finds out.
void FillByDrawing(PolicyRun& _run) {
  for (int i = 0; i < _run.numFlows(); i++) {
    int last, count = 0;
    do {
      last = _run.Draw();
      count++;
    } while (last % 2 != 0 && count < 6);
    for (int j = 1; j <= _run.flowLen(i) - 2; j++)
      _run.SetWeight(i, j, 0.1 + ((last >> j) & 7) / 8.0);
  }
}
const TrialPolicy kDrawing = {CP_UNIFORM, PolicyDraws::kAny, FillByDrawing};
// The same, said to draw nothing: the draws that the run takes ahead are not the policy's.
const TrialPolicy kUnsaidDraws = {CP_UNIFORM, PolicyDraws::kNothing, FillByDrawing};

// Draws runs 1.._runs-1 into held runs, as the invocation draws them ahead: run 0 is read from
// the file by the serial loop, the later ones drawn one after another before any is settled,
// then settled in reverse order, every other one on a thread of its own (which has its own
// binomial sums and link figures).
std::vector<DrawnRun> DrawHeld(int _runs) {
  std::vector<DrawnRun> held(_runs);
  for (int run = 1; run < _runs; run++) {
    FlowFileFailure failure;
    EXPECT_TRUE(DrawRun(run, &held[run], &failure)) << failure.message;
  }
  for (int run = _runs - 1; run >= 1; run--) {
    if (run % 2 == 0) {
      std::thread other([&] { SettleRun(&held[run]); });
      other.join();
    } else {
      SettleRun(&held[run]);
    }
  }
  return held;
}

TEST_F(DrawnRunTest, AHeldRunIsWhatTheTablesDrawAndRestoresToThem) {
  TempDir dir;
  const std::string revisits = dir.Write("revisits.in", kRevisits);
  const std::string circling = dir.Write("circling.in", CirclingFlows());
  const std::string mixed = std::string(VELMORA_SOURCE_DIR) + "/bench/mixed.in";
  const std::string manyRuns = std::string(VELMORA_SOURCE_DIR) + "/bench/many_runs.in";
  struct Case {
    std::string file;
    int policy, sharing, C;
    unsigned seed;
    bool axesOnly;  // the drawing keeps only the walks' axis choices
    const TrialPolicy* trial = nullptr;  // in place of the table's policy
  };
  const Case cases[] = {
      // The random policy draws once per visit of a flow to a node: the walks are drawn whole.
      {revisits, CP_RANDOM, CS_PROBABILISTIC, 3, 9, false},
      {mixed, CP_RANDOM, CS_COMPARTIMENTED, 4, 9, false},
      // Other policies draw nothing: the axis choices alone, the walks on the settling thread.
      {revisits, CP_UNIFORM, CS_PROBABILISTIC, 3, 9, true},
      {mixed, CP_PERHOPLEN, CS_COMPARTIMENTED, 4, 5, true},
      {manyRuns, CP_INVUSHAPE, CS_NOBERNOULLI, 2, 7, true},
      {revisits, CP_FROMFILE, CS_NOBERNOULLI, 5, 3, true},
      {mixed, CP_INCSHAPE, CS_PROBABILISTIC, 4, 2, true},
      {revisits, CP_DECSHAPE, CS_COMPARTIMENTED, 3, 6, true},
      {manyRuns, CP_USHAPE, CS_PROBABILISTIC, 2, 8, true},
      // A policy that draws as often as its draws say: the walks are drawn whole, and the
      // drawing fills the weights to take the policy's draws.
      {revisits, CP_UNIFORM, CS_PROBABILISTIC, 3, 9, false, &kDrawing},
      {mixed, CP_UNIFORM, CS_COMPARTIMENTED, 4, 5, false, &kDrawing},
      // A node that some run might fill past its limit: the walks are drawn whole, to fail in
      // their place (under seed 4 the first five runs pass).
      {circling, CP_UNIFORM, CS_PROBABILISTIC, 3, 4, false},
  };
  const int runs = 5;
  for (const Case& c : cases) {
    const std::string where =
        c.file + " policy " + std::to_string(c.policy) + (c.trial != nullptr ? " (trial)" : "");
    auto configure = [&] {
      Reset();
      UseFile(c.file);
      args.cachePolicy = c.policy;
      args.cacheSharing = c.sharing;
      args.C = c.C;
      args.rtx = 1;
      SetTrialPolicy(c.trial);
      srand(c.seed);
    };
    configure();
    std::vector<Tables> serial;
    for (int run = 0; run < runs; run++) {
      Draw();
      serial.push_back(Take());
    }
    const int nextSerial = rand();

    configure();
    Draw();
    std::vector<DrawnRun> held = DrawHeld(runs);
    EXPECT_EQ(rand(), nextSerial) << where << ": the held drawing takes the same draws";
    for (int run = 1; run < runs; run++) {
      const DrawnRun& r = held[run];
      EXPECT_EQ(r.run, run);
      EXPECT_EQ(!r.axes.empty(), c.axesOnly) << where;
      EXPECT_EQ(r.walked, !c.axesOnly) << where;
      RestoreRun(r);
      const Tables restored = Take();
      EXPECT_EQ(restored.flowCount, serial[run].flowCount) << where;
      EXPECT_EQ(restored.usedCount, serial[run].usedCount) << where;
      EXPECT_TRUE(restored.used == serial[run].used) << where << " run " << run;
      EXPECT_TRUE(restored.flowTable == serial[run].flowTable) << where << " run " << run;
      EXPECT_TRUE(restored.grid == serial[run].grid) << where << " run " << run;
      // What the evaluation reads of each position: the flow's first entry at the node.
      ASSERT_EQ(static_cast<int>(r.flows.size()), numFlows);
      for (int i = 0; i < numFlows; i++)
        for (int j = 0; j < flows[i].flowLen; j++) {
          const int id = flows[i].nodes[j];
          const Nodeflow* inGrid = FirstEntry(nodes[NodeX(id)][NodeY(id)], i);
          ASSERT_NE(inGrid, nullptr) << where << " flow " << i << " position " << j;
          EXPECT_EQ(memcmp(r.EntryAt(i, j), inGrid, sizeof(Nodeflow)), 0) << where << " flow " << i;
        }
    }
  }
}

TEST_F(DrawnRunTest, EvaluatingAHeldRunGivesWhatCalculateCFGives) {
  TempDir dir;
  const std::string revisits = dir.Write("revisits.in", kRevisits);
  const std::string mixed = std::string(VELMORA_SOURCE_DIR) + "/bench/mixed.in";
  struct Case {
    std::string file;
    int fai, compensation, minOnly, sharing, iterations, policy;
  };
  const Case cases[] = {
      {revisits, 0, 0, 0, CS_NOBERNOULLI, 10, CP_RANDOM},
      {revisits, 4, 1, 1, CS_PROBABILISTIC, 25, CP_RANDOM},
      {mixed, 3, 0, 1, CS_COMPARTIMENTED, 8, CP_RANDOM},
      {mixed, 0, 1, 0, CS_PROBABILISTIC, 5, CP_RANDOM},
      {revisits, 2, 0, 0, CS_PROBABILISTIC, 12, CP_UNIFORM},
      {mixed, 2, 1, 1, CS_PROBABILISTIC, 6, CP_INCSHAPE},
      {mixed, 0, 0, 0, CS_COMPARTIMENTED, 6, CP_PERHOPLEN},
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
      args.cachePolicy = c.policy;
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
    // Run 0 as the serial loop evaluates it, the others drawn first and held, evaluated flow
    // by flow in reverse order on alternating workers, then brought back and finished in run
    // order.
    configure();
    PrepareHeldEvaluation(2);
    Draw();
    CalculateCF(0);
    std::vector<DrawnRun> held = DrawHeld(runs);
    for (int run = runs - 1; run >= 1; run--)
      for (int i = static_cast<int>(held[run].flows.size()) - 1; i >= 0; i--)
        EvaluateDrawnFlow(&held[run], i, (run + i) % 2);
    // In minimum-only mode a run that is not kept brings back its flow table and figures only.
    int figuresOnly = 0;
    for (int run = 1; run < runs; run++) {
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
    // Under these seeds some held run is kept and another is neither the lowest nor the
    // highest so far.
    if (c.minOnly) {
      EXPECT_GT(figuresOnly, 0) << c.file << " policy " << c.policy;
      EXPECT_LT(figuresOnly, runs - 1) << c.file << " policy " << c.policy;
    } else {
      EXPECT_EQ(figuresOnly, 0) << c.file;
    }
  }
}

// A policy that draws more than DrawsOf says would read past the draws taken ahead, and leave the
// later runs with other paths than the serial loop's: the settling refuses it where invariants
// are checked.
TEST_F(DrawnRunTest, APolicyThatDrawsUnsaidIsCaughtWhenTheRunIsSettled) {
  if (!kAssertsEnabled) GTEST_SKIP() << "invariants are not checked in this build";
  TempDir dir;
  UseFile(dir.Write("revisits.in", kRevisits));
  SetTrialPolicy(&kUnsaidDraws);
  srand(3);
  Draw();
  DrawnRun held;
  FlowFileFailure failure;
  ASSERT_TRUE(DrawRun(1, &held, &failure)) << failure.message;
  EXPECT_TRUE(held.draws.empty());
  EXPECT_DEATH(SettleRun(&held), "assertion failed: next < run.numDraws");
}

}  // namespace
