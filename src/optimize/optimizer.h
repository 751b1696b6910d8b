// The optimiser of the placement problem: NLopt's solvers fed with the exact gradients, from the
// eight policies' own P and seeded random starts, the best end reported with the starts that
// reached it, its KKT residual, and each policy's gap to it at the same budget.
#ifndef VELMORA_OPTIMIZE_OPTIMIZER_H_
#define VELMORA_OPTIMIZE_OPTIMIZER_H_

#include <string>
#include <vector>

#include "args.h"
#include "optimize/placement.h"

// Beyond this many variables SLSQP's dense subproblem costs seconds per iteration: the
// constraints then go into an augmented Lagrangian around L-BFGS.
const int kSlsqpLimit = 400;

struct SolveSettings {
  int randomStarts = 4;
  int seed = 1;
  double tolerance = 1e-6;
  int maxEval = 2000;
  OptimizeMethod method = OPT_AUTO;
  int processes = 1;  // the starts solved side by side in this many processes (-j)
};

// How far _z is from a KKT point of the problem: the gradient of the mean CF against
// non-negative multipliers of the active bounds, budget rows and floors (within _active),
// found by non-negative least squares.
struct KktMeasure {
  double residual = 0;   // the largest part of the gradient that no active constraint balances,
                         // relative to the gradient's largest
  double violation = 0;  // the largest excess over a constraint
  int active = 0;        // the active constraints
};
KktMeasure Kkt(Placement* _problem, const std::vector<double>& _z, double _active = 1e-7);

// The non-negative least squares of the columns _columns (sparse: index, value, each of norm 1)
// against _target: the lambda >= 0 that minimises |sum lambda_j a_j - _target|; returns the
// residual target - sum lambda_j a_j. Coordinate descent to a fixed point.
std::vector<double> NonNegativeResidual(
    const std::vector<std::vector<std::pair<int, double>>>& _columns,
    const std::vector<double>& _target);

struct StartEnd {
  std::string kind;  // "cp N", "random"
  double CFStart = 0, CF = 0;
  int evaluations = 0;
  bool success = false;
  std::string message;
  bool feasible = false, best = false;
  std::vector<double> z;
};

struct PolicyGap {
  int policy;
  double CF, gap, gapPercent, cached, load;
  bool within;
};

struct OptimizeOutcome {
  std::vector<double> z, P;
  std::vector<std::string> states;  // per position: "0", "1", "full", "between"
  double CF = 0;
  std::vector<PolicyGap> policies;
  std::vector<StartEnd> starts;
  int found = 0, fractional = 0;
  bool integral = false;
  KktMeasure kkt;
  long evaluations = 0;
  const char* method = "";  // the solver that ran
};

// The solver that _method names for the problem, resolving OPT_AUTO.
OptimizeMethod SolverOf(const Placement& _problem, OptimizeMethod _method);
const char* SolverName(OptimizeMethod _method);

// One solve from _z0 (brought within the budget): where it ended. A feasible start that the
// solver leaves worse, or infeasible, is an end in itself.
StartEnd Solve(Placement* _problem, const std::vector<double>& _z0, const SolveSettings& _s);

// The whole study: the policies' runs, the starts, the best end and its checks. Ends the process
// with a message where the settings do not fit the problem (L-BFGS with constraints). With
// _s.processes above 1 the starts are shared among that many forked processes (each evaluating on
// one thread), their ends merged in start order; every start begins without kept evaluations, so
// the outcome, evaluations included, is the same for any number of processes.
OptimizeOutcome Optimize(Placement* _problem, const SolveSettings& _s);

#endif  // VELMORA_OPTIMIZE_OPTIMIZER_H_
