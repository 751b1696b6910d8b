// The placement problem of the optimiser: the caching probabilities P of a flow file's
// intermediate path positions (or of the nodes that hold them) that minimise the mean CF under a
// budget of expected cached packets, each evaluation the program's own invocation with the P
// given as a P table held in memory (-P) and the exact derivatives of -sens 1.
//
// The expected number of cached packets of a flow at a node is P x W: P is, under every sharing
// model, the expected fraction of the flow's window that the node holds. The budget is linear in
// P: at every node (and in every run) the sum of P x W over its entries at most C, and/or over the
// network at most a total. Every sharing model keeps within that same bound, so every policy's P
// is a feasible point, and the optimum bounds from below what any placement under the budget
// reaches.
#ifndef VELMORA_OPTIMIZE_PLACEMENT_H_
#define VELMORA_OPTIMIZE_PLACEMENT_H_

#include <list>
#include <string>
#include <utility>
#include <vector>

// What the problem is asked for (the optimiser's options).
struct PlacementSettings {
  bool perNode = false;     // one P per node (one run) rather than per path position
  bool nodeBudget = true;   // every node's expected cached packets at most C
  double total = -1;        // the network's at most this; < 0: none
  double minPEP = -1;       // every flow's PEP at least this; < 0: none
  double minPACK = -1;      // every flow's PACK at least this; < 0: none
};

// One intermediate path position of a flow, a variable of the problem per position: its node in
// the first run and the flow's window.
struct PlacementPosition {
  int flow, position, x, y, W;
};

// A linear constraint on the variables, sum of coefficient x z at most limit.
struct BudgetRow {
  std::vector<std::pair<int, double>> terms;  // variable, coefficient
  double limit;
};

// A floor: every flow's figure (PEP or PACK) at least least.
struct Floor {
  const char* figure;  // "PEP", "PACK"
  int index;           // 1 PEP, 2 PACK
  double least;
};

// One evaluation: the mean CF and its gradient on the variables, and each flow's (of each run)
// PEP and PACK with the gradients of those that a floor asks for.
struct PlacementValue {
  double CF = 0;
  std::vector<double> grad;
  std::vector<double> figure[3];                 // [1] PEP, [2] PACK per run and flow
  std::vector<std::vector<double>> dFigure[3];   // their gradients, with a floor only
};

// What one run of one policy's invocation holds at the problem's positions.
struct PolicyRun {
  double CF;
  std::vector<double> P;         // per position
  std::vector<int> x, y;         // the node of each position in this run
  std::vector<double> PEP, PACK; // per flow
};

class Placement {
 public:
  // The problem on the invocation of _options (the command line's options of the evaluation,
  // without the program name and without -P, -sens, -cp, -mo and the results files). A failure
  // of that invocation leaves ok() false with its status and message.
  Placement(const std::vector<std::string>& _options, const PlacementSettings& _settings);

  bool ok() const { return status_ == 0; }
  int status() const { return status_; }
  const std::string& message() const { return message_; }
  // The provenance object of the evaluation's invocation, as its JSON results start with it.
  const std::string& provenance() const { return provenance_; }

  const PlacementSettings& settings() const { return settings_; }
  int C() const { return C_; }
  int runs() const { return runs_; }
  int numFlows() const { return numFlows_; }
  const std::vector<PlacementPosition>& positions() const { return positions_; }
  // The solver's variables: one per position, or one per node of nodes().
  int size() const { return static_cast<int>(lower_.size()); }
  const std::vector<std::pair<int, int>>& nodes() const { return nodes_; }
  // The variable that position k takes its P from.
  int VariableOf(int _k) const { return variableOf_[_k]; }
  const std::vector<double>& lower() const { return lower_; }
  const std::vector<double>& upper() const { return upper_; }
  // The budget rows that involve more than one variable (one variable's row is its bound).
  const std::vector<BudgetRow>& rows() const { return rows_; }
  const std::vector<Floor>& floors() const { return floors_; }

  // The positions' P of the variables _z, within [0, 1].
  std::vector<double> POf(const std::vector<double>& _z) const;
  // The variables closest to the positions' P _P (per node: their mean).
  std::vector<double> ZOf(const std::vector<double>& _P) const;
  // The P table text (-P) of the variables _z.
  std::string TableText(const std::vector<double>& _z) const;

  // The evaluation at _z (one invocation per distinct P; the last few are kept). A failure of
  // the invocation ends the process with its message, as the program would.
  const PlacementValue& Evaluate(const std::vector<double>& _z);
  long evaluations() const { return evaluations_; }
  // Drops the evaluations kept, so that what follows counts the same whatever ran before.
  void Forget() { kept_.clear(); }
  // The evaluations from now on on _threads threads (-j): the same results, on other cores.
  void SetThreads(int _threads) {
    options_.insert(options_.end(), {"-j", std::to_string(_threads)});
  }

  // _z within the bounds and the budget: each exceeded row's variables scaled down together.
  std::vector<double> FeasibleStart(const std::vector<double>& _z) const;
  // The largest excess over the bounds, the budget rows and the floors at _z.
  double Violation(const std::vector<double>& _z);

  // The runs of the policy _cp's own invocation under the same options.
  std::vector<PolicyRun> PolicyRuns(int _cp) const;

 private:
  void SetBoundsAndRows(const std::vector<std::vector<int>>& _budget);

  std::vector<std::string> options_;
  PlacementSettings settings_;
  int status_ = 0;
  std::string message_, provenance_;
  int C_ = 0, runs_ = 0, numFlows_ = 0;
  std::vector<PlacementPosition> positions_;
  std::vector<std::pair<int, int>> nodes_;
  std::vector<int> variableOf_;
  // Per run and flow, per path position, the position whose P it reads (the first visit's entry
  // at its node), -1 where none (the sender's own node, the receiver).
  std::vector<std::vector<std::vector<int>>> reads_;
  std::vector<double> lower_, upper_;
  std::vector<BudgetRow> rows_;
  std::vector<Floor> floors_;
  std::list<std::pair<std::vector<double>, PlacementValue>> kept_;
  long evaluations_ = 0;
};

#endif  // VELMORA_OPTIMIZE_PLACEMENT_H_
