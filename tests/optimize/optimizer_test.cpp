// The optimiser of the caching probabilities: its gradient against central differences of the
// program's own evaluations, its optimum against the enumeration of every 0/1 placement, the KKT
// conditions at the optimum with a per-node budget and a binding PEP floor, and no policy within
// the budget below the optimum.
#include "optimize/optimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "flow_files.h"
#include "optimize/placement.h"
#include "process.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

// A path of five nodes: three intermediate positions.
const char* const kLine = "1\n0 2 1 1\n  40000 0.30 0.1 0.2 0.1 0.05 0.5\n";

// A point inside the bounds, different in every variable.
std::vector<double> Inside(const Placement& _p) {
  // Each variable lies at its own fraction t of its range, from 0.2 up to but not including 0.8,
  // so none sits on a bound. For j = 0 the fractional part 0.618 gives t = 0.571; for j = 1, 1.236
  // wraps to 0.236 and gives t = 0.342.
  std::vector<double> z(_p.size());
  for (int j = 0; j < _p.size(); j++) {
    const double t = 0.2 + 0.6 * std::fmod(0.618034 * (j + 1), 1.0);
    z[j] = _p.lower()[j] + t * (_p.upper()[j] - _p.lower()[j]);
  }
  return z;
}

// One model to differentiate: its options follow the -f of its flow file, and perNode goes into
// the settings, not on the command line.
struct GradientCase {
  const char* name;
  const char* flows;  // the text of the flow file, or nullptr for examples/flows.in
  std::vector<std::string> options;
  bool perNode;
};

// Compares the analytic gradients of the mean CF and of each flow's PEP with (f(z + h) - f(z - h))
// / 2h, where both values come from Evaluate.
TEST(OptimizerTest, TheGradientsAreThoseOfTheProgramsOwnEvaluations) {
  const GradientCase cases[] = {
      {"revisits, two runs", kRevisit, {"-C", "2", "-r", "2", "-rs", "3", "-i", "3"}, false},
      {"per node", nullptr, {"-C", "4", "-cs", "1", "-i", "2"}, true},
      {"final acknowledgement", kLine, {"-C", "2", "-fai", "3"}, false},
  };
  TempDir dir;
  for (const GradientCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"-f", c.flows ? dir.Write("flows.in", c.flows) : kExample};
    options.insert(options.end(), c.options.begin(), c.options.end());
    PlacementSettings s;
    s.perNode = c.perNode;
    s.minPEP = 0;  // a floor that never binds, for the PEP gradients
    Placement p(options, s);
    ASSERT_TRUE(p.ok()) << p.message();
    ASSERT_GT(p.size(), 2);
    const std::vector<double> z = Inside(p);
    // Held by value, since Evaluate runs twice more for each variable tested.
    const PlacementValue at = p.Evaluate(z);
    ASSERT_EQ(static_cast<int>(at.grad.size()), p.size());
    // Index 1 of figure and dFigure is PEP, with one row per flow and run; each row of dFigure has
    // one entry per variable.
    ASSERT_EQ(at.dFigure[1].size(), static_cast<size_t>(p.runs() * p.numFlows()));
    // Gradients that were zero throughout would agree with a flat function, so at least one
    // component must be clearly non-zero.
    double largest = 0;
    for (double g : at.grad) largest = std::max(largest, std::abs(g));
    EXPECT_GT(largest, 1e-3) << "a gradient that moves";
    // Small beside the margin that Inside leaves, a fifth of the range or more, so both shifted
    // points stay within bounds wider than 5e-6.
    const double h = 1e-6;
    // Large models are sampled to limit the evaluations: 70 variables are tested in steps of 10,
    // while 13 or fewer are all tested.
    for (int j = 0; j < p.size(); j += std::max(1, p.size() / 7)) {
      std::vector<double> up = z, down = z;
      up[j] += h;
      down[j] -= h;
      const PlacementValue a = p.Evaluate(up), b = p.Evaluate(down);
      // The tolerance is absolute for small components and relative for large ones: 1e-5 up to a
      // gradient of 1, but 2e-3 for one of 200.
      EXPECT_NEAR(at.grad[j], (a.CF - b.CF) / (2 * h), 1e-5 * std::max(1.0, std::abs(at.grad[j])))
          << "variable " << j;
      for (size_t r = 0; r < at.figure[1].size(); r++)
        EXPECT_NEAR(at.dFigure[1][r][j], (a.figure[1][r] - b.figure[1][r]) / (2 * h), 1e-6)
            << "PEP of flow " << r << ", variable " << j;
    }
  }
}

// The optimiser works on continuous probabilities, so its optimum may equal the best 0/1 placement
// or undercut it. Trying all placements gives a reference that owes nothing to the solver.
TEST(OptimizerTest, TheOptimumOfATinyCaseIsTheBestOfTheEnumeratedPlacementsOrBelowIt) {
  struct Case {
    const char* total;
    bool integral;  // the optimum is a 0/1 placement; else it lies between them, below the best
  };
  TempDir dir;
  const std::string flows = dir.Write("line.in", kLine);
  for (const Case& c : {Case{"4", true}, Case{"2", false}}) {
    SCOPED_TRACE(std::string("total ") + c.total);
    PlacementSettings s;
    s.total = std::stod(c.total);
    Placement p({"-f", flows, "-C", "2"}, s);
    ASSERT_TRUE(p.ok()) << p.message();
    ASSERT_EQ(p.size(), 3);
    double best = INFINITY;
    int feasible = 0;
    // Bit j of bits is the probability of position j: bits = 5 stands for z = (1, 0, 1).
    for (int bits = 0; bits < 8; bits++) {
      std::vector<double> z(3);
      for (int j = 0; j < 3; j++) z[j] = (bits >> j) & 1;
      bool within = true;
      // A bound may be below 1, and then caching with certainty at that position is ruled out
      // before the constraints are looked at.
      for (int j = 0; j < 3; j++) within = within && z[j] <= p.upper()[j];
      if (!within || p.Violation(z) > 1e-12) continue;
      feasible++;
      best = std::min(best, p.Evaluate(z).CF);
    }
    // With no feasible placement best would stay infinite and the comparisons below would mean
    // nothing; with two or more there is a real choice.
    ASSERT_GE(feasible, 2);
    SolveSettings solve;
    solve.randomStarts = 2;
    const OptimizeOutcome o = Optimize(&p, solve);
    EXPECT_EQ(o.integral, c.integral);
    if (c.integral) {
      EXPECT_NEAR(o.CF, best, 1e-9 * best);
    } else {
      // The margin of 1e-3 is far above rounding, so the gain has to come from fractional
      // probabilities.
      EXPECT_LT(o.CF, best - 1e-3);
      EXPECT_GT(o.fractional, 0);
    }
    EXPECT_LE(o.kkt.violation, 1e-9);
  }
}

TEST(OptimizerTest, TheOptimumMeetsTheKktConditionsUnderANodeBudgetAndABindingFloor) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", kRevisit);
  const std::vector<std::string> options = {"-f", flows, "-C", "2", "-i", "2"};
  // Without a floor the optimum lets the least PEP fall; a floor above it binds.
  PlacementSettings free;
  free.minPEP = 0;
  Placement unbound(options, free);
  ASSERT_TRUE(unbound.ok()) << unbound.message();
  const OptimizeOutcome first = Optimize(&unbound, SolveSettings{});
  const std::vector<double>& pep = unbound.Evaluate(first.z).figure[1];
  const double least = *std::min_element(pep.begin(), pep.end());
  // A policy whose least PEP is higher is a point within the budget above the floor: the floor
  // halfway to it can be met, and binds.
  double reachable = 0;
  // The highest least PEP that a policy attains in a run. It must exceed the unconstrained
  // optimum's least PEP, or no floor could be placed between the two.
  for (int cp = 0; cp < kPolicyCount; cp++)
    for (const PolicyRun& r : unbound.PolicyRuns(cp))
      reachable = std::max(reachable, *std::min_element(r.PEP.begin(), r.PEP.end()));
  ASSERT_GT(reachable, least + 1e-3);
  PlacementSettings floor = free;
  // If the least PEP were 0.6 at the free optimum and 0.8 under the best policy, the floor would
  // be 0.7. The assertion above puts it at least 5e-4 over the free optimum's value, well clear of
  // the 1e-6 used below.
  floor.minPEP = (least + reachable) / 2;
  for (const bool perNode : {false, true}) {
    SCOPED_TRACE(perNode ? "per node" : "per position");
    floor.perNode = perNode;
    Placement p(options, floor);
    ASSERT_TRUE(p.ok()) << p.message();
    // Only the per position model must have constraint rows; per node they may be empty.
    ASSERT_FALSE(p.rows().empty() && !perNode) << "a node budget shared by several positions";
    const OptimizeOutcome o = Optimize(&p, SolveSettings{});
    EXPECT_LE(o.kkt.residual, 1e-6);
    EXPECT_LE(o.kkt.violation, 1e-9);
    const std::vector<double>& at = p.Evaluate(o.z).figure[1];
    // Equality, not just a least PEP above the floor: a slack floor would leave its part of the
    // KKT conditions untested.
    EXPECT_NEAR(*std::min_element(at.begin(), at.end()), floor.minPEP, 1e-6) << "the floor binds";
    EXPECT_GT(o.CF, first.CF) << "a binding floor costs";
    EXPECT_GE(o.found, 1);
  }
}

TEST(OptimizerTest, NoPolicyWithinTheBudgetIsBelowTheOptimum) {
  struct Case {
    std::vector<std::string> options;
    PlacementSettings settings;
  };
  PlacementSettings perNode;
  perNode.perNode = true;
  PlacementSettings total;
  total.total = 190;
  const Case cases[] = {
      {{"-C", "2", "-cs", "1"}, {}},
      {{"-C", "4", "-r", "2", "-rs", "1"}, {}},
      {{"-C", "4", "-cs", "2"}, perNode},
      {{"-C", "2"}, total},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"-f", kExample};
    options.insert(options.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(options));
    Placement p(options, c.settings);
    ASSERT_TRUE(p.ok()) << p.message();
    SolveSettings s;
    s.randomStarts = 1;
    const OptimizeOutcome o = Optimize(&p, s);
    ASSERT_EQ(o.policies.size(), 8u);
    int within = 0;
    for (const PolicyGap& g : o.policies) {
      // A policy that breaks the budget may well have a lower mean CF than the optimum, so it
      // proves nothing here.
      if (!g.within) continue;
      within++;
      // No tolerance: a policy that is itself the optimum passes with a gap of 0, but an optimum
      // even slightly worse than a policy fails.
      EXPECT_GE(g.CF, o.CF) << "policy " << g.policy;
      EXPECT_DOUBLE_EQ(g.gap, g.CF - o.CF);
    }
    // Without this the loop could skip every policy and still pass.
    EXPECT_GT(within, 0) << "some policy within the budget to compare with";
    EXPECT_GE(o.found, 1);
    EXPECT_LE(o.kkt.violation, 1e-9);
  }
}

// Small KKT residuals show only that each method stopped at a stationary point; comparing the two
// mean CFs shows that they agree on its value.
TEST(OptimizerTest, SlsqpAndTheAugmentedLagrangianFindTheSameOptimum) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", kRevisit);
  struct Case {
    std::vector<std::string> options;
    PlacementSettings settings;
  };
  PlacementSettings floor;
  floor.minPEP = 0.7;
  PlacementSettings total;
  total.total = 3;
  for (const Case& c : {Case{{"-C", "2"}, {}}, Case{{"-C", "2", "-i", "2"}, floor},
                        Case{{"-C", "4", "-r", "2"}, total}}) {
    std::vector<std::string> options = {"-f", flows};
    options.insert(options.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(options));
    double CF[2];
    for (int k = 0; k < 2; k++) {
      // Built afresh for each method, so the second does not start from state left by the first.
      Placement p(options, c.settings);
      ASSERT_TRUE(p.ok()) << p.message();
      // Each case must bring a row or a floor, as bounds alone would not exercise how the methods
      // handle constraints.
      ASSERT_FALSE(p.rows().empty() && p.floors().empty()) << "constraints for both to keep";
      SolveSettings s;
      s.method = k == 0 ? OPT_SLSQP : OPT_AUGLAG;
      const OptimizeOutcome o = Optimize(&p, s);
      EXPECT_EQ(std::string(o.method), k == 0 ? "SLSQP" : "augmented Lagrangian");
      EXPECT_LE(o.kkt.violation, 1e-9);
      EXPECT_LE(o.kkt.residual, 1e-6);
      CF[k] = o.CF;
    }
    EXPECT_NEAR(CF[1], CF[0], 1e-8 * CF[0]);
  }
}

// NonNegativeResidual returns what remains of the target after subtracting the combination of
// columns, with weights of 0 or more, that comes closest to it.
TEST(OptimizerTest, TheNonNegativeLeastSquaresLeaveOnlyWhatNoColumnBalances) {
  const double r = 1 / std::sqrt(2.0);
  struct Case {
    const char* name;
    // Sparse columns: each pair is a row index and the value in that row.
    std::vector<std::vector<std::pair<int, double>>> columns;
    std::vector<double> target, residual;
  };
  // In the third case weights of sqrt(2) and 2 give (1, 1) + (2, 0) = (3, 1), leaving nothing. In
  // the fourth the weight sqrt(2) gives (1, 1), leaving (1, -1), at right angles to the column. In
  // the second the best weight would be -2, so it stays at 0.
  const Case cases[] = {
      {"one unit column takes its part", {{{0, 1.0}}}, {2, -1}, {0, -1}},
      {"a column of the wrong sign takes nothing", {{{0, -1.0}}}, {2, -1}, {2, -1}},
      {"two columns span the target", {{{0, r}, {1, r}}, {{0, 1.0}}}, {3, 1}, {0, 0}},
      {"the balance is a projection", {{{0, r}, {1, r}}}, {2, 0}, {1, -1}},
      {"no column", {}, {1, -2}, {1, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = NonNegativeResidual(c.columns, c.target);
    ASSERT_EQ(got.size(), c.residual.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], c.residual[i], 1e-12);
  }
}

}  // namespace
