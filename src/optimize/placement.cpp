/*
 * Poses the placement as an optimisation problem on top of the program's own invocations, run
 * inside this process. The constructor makes one invocation to learn the positions, then derives
 * the variables, the position that each path position reads, the bounds, budget rows and floors; a
 * failure there is left in the status and message. Evaluate turns variables into a P table, runs
 * the program on it and folds the derivatives back onto the variables through those maps. The
 * writer and the table text are handed over through process-wide settings, so invocations must not
 * overlap within a process.
 */
#include "optimize/placement.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "args.h"
#include "cache/p_table.h"
#include "check.h"
#include "failure.h"
#include "report/results.h"
#include "report/results_writer.h"
#include "run.h"

namespace {

// What the optimiser reads of one flow of one run.
struct KeptFlow {
  int flowLen = 0, W = 0;
  // One entry per path position, both ends included, so these and P have flowLen entries.
  std::vector<int> x, y;
  std::vector<double> P;           // per path position, as the path table shows it
  double figure[3] = {0, 0, 0};    // CF, PEP, PACK
  // Indexed like figure, and left empty when the invocation gave no sensitivities.
  std::vector<double> dP[3];       // d figure / d P per path position (with -sens 1)
};

struct KeptRunOfInvocation {
  double CF = 0;
  std::vector<KeptFlow> flows;
};

// The writer that the optimiser adds to each of its invocations: every run's figures, paths,
// P and, with -sens 1, the derivatives with respect to P, as the results files show them.
class KeepingWriter final : public ResultsWriter {
 public:
  const char* Option() const override { return ""; }
  void Open() override {
    // Copied into the writer so that they can be read from it after the invocation has ended.
    C = args.C;
    ackIterations = args.ackIterations;
    sens = args.sensitivities != 0;
  }
  bool ShowsSensitivities(int, KeptRun _kept) const override { return _kept == KEPT_NONE; }
  void Run(const RunRecord& _run) override {
    // Records with another kept value are passed over, as in ShowsSensitivities, so that an index
    // into runs means the same run in each invocation.
    if (_run.kept != KEPT_NONE) return;
    const RunTables& t = _run.tables;
    KeptRunOfInvocation r;
    r.CF = t.CF;
    r.flows.resize(t.numFlows);
    for (int i = 0; i < t.numFlows; i++) {
      KeptFlow& f = r.flows[i];
      f.flowLen = t.flows[i].flowLen;
      f.W = t.flows[i].W;
      f.figure[0] = t.CFi[i];
      f.figure[1] = t.PEPi[i];
      f.figure[2] = t.PACKi[i];
      for (int j = 0; j < f.flowLen; j++) {
        const PathPosition p = PathPositionOf(t, i, j);
        f.x.push_back(p.x);
        f.y.push_back(p.y);
        f.P.push_back(p.P);
      }
      if (sens && _run.sens != nullptr) {
        const FlowSensitivity& s = _run.sens->flows[i];
        // The order has to match figure: 0 is CF, 1 is PEP, 2 is PACK. The floors refer to these
        // indices.
        const std::vector<SensRow>* rows[3] = {&s.CF, &s.PEP, &s.PACK};
        for (int k = 0; k < 3; k++) {
          // Filled with zeros first, so path positions beyond the end of the sensitivity rows have
          // derivative 0: with flowLen 5 and 4 rows, the last entry stays 0.
          f.dP[k].assign(f.flowLen, 0.0);
          for (int j = 0; j < f.flowLen && j < static_cast<int>(rows[k]->size()); j++)
            f.dP[k][j] = (*rows[k])[j][SENS_P];
        }
      }
    }
    runs.push_back(std::move(r));
  }
  void Extremes(const RunRecord&, const RunRecord&) override {}
  void Close() override {}
  void Abort() override {}

  int C = 0, ackIterations = 0;
  bool sens = false;
  std::vector<KeptRunOfInvocation> runs;
};

// The name that stands for the table held in memory in the messages and the provenance.
const char kTableName[] = "<P table>";

// One invocation with the writer added; its table text, when given, read in place of -P.
CapturedInvocation Invoke(const std::vector<std::string>& _options, KeepingWriter* _writer,
                          const std::string* _table) {
  // Both pointers refer to objects of the caller, usually locals, so they are set just for this
  // run and cleared before returning; otherwise a later run would use them after their end.
  SetHarnessWriter(_writer);
  SetPTableText(_table);
  CapturedInvocation c = RunCaptured(_options);
  SetPTableText(nullptr);
  SetHarnessWriter(nullptr);
  return c;
}

// For failures after construction, where Evaluate and PolicyRuns have no status to return: the
// process ends with the invocation's own status and message.
[[noreturn]] void FailWith(const CapturedInvocation& _c) {
  Fail(_c.status, "%s\n", _c.message.c_str());
}

// Why the problem cannot be posed on the invocation kept by _w, or "" if it can.
std::string Refusal(const PlacementSettings& _settings, const KeepingWriter& _w) {
  if (_settings.perNode && _w.runs.size() != 1)
    return "Error: -optnode 1 takes one run (-r 1): the flows of a node are a run's";
  // A negative floor means that none was asked for; 0 already counts as one.
  if (_settings.minPACK >= 0 && _w.ackIterations == 0)
    return "Error: -minpack needs the final acknowledgement (-fai above 0)";
  return "";
}

using PositionIndex = std::map<std::pair<int, int>, int>;  // (flow, path position) -> k

// The positions: the first run's intermediate positions, which every run shares.
PositionIndex IndexPositions(const KeptRunOfInvocation& _first,
                             std::vector<PlacementPosition>* _positions) {
  PositionIndex index;
  for (int i = 0; i < static_cast<int>(_first.flows.size()); i++) {
    const KeptFlow& f = _first.flows[i];
    // Leaves out both ends of the path: a flowLen of 5 gives positions 1, 2 and 3, a flowLen of 2
    // gives none. The numbering k runs by flow, then by path position, and is the order of each P
    // vector here.
    for (int j = 1; j + 1 < f.flowLen; j++) {
      index[{i, j}] = static_cast<int>(_positions->size());
      _positions->push_back({i, j, f.x[j], f.y[j], f.W});
    }
  }
  return index;
}

// The variable of each position: its own, or (per node) its node's index in *_nodes.
std::vector<int> AssignVariables(const std::vector<PlacementPosition>& _positions, bool _perNode,
                                 std::vector<std::pair<int, int>>* _nodes) {
  const int n = static_cast<int>(_positions.size());
  std::vector<int> variableOf(n);
  if (!_perNode) {
    for (int k = 0; k < n; k++) variableOf[k] = k;
    return variableOf;
  }
  // The set removes duplicates and sorts by x, then y, which the binary search below relies on.
  // With nodes (1,2), (1,3) and (4,0), a position at (4,0) gets variable 2.
  std::set<std::pair<int, int>> nodes;
  for (const PlacementPosition& p : _positions) nodes.insert({p.x, p.y});
  _nodes->assign(nodes.begin(), nodes.end());
  for (int k = 0; k < n; k++)
    variableOf[k] = static_cast<int>(
        std::lower_bound(_nodes->begin(), _nodes->end(),
                         std::make_pair(_positions[k].x, _positions[k].y)) -
        _nodes->begin());
  return variableOf;
}

// Per run, the position each path position reads (*_reads), and the budget's node rows: the
// positions at each node of each run, a row that several runs share kept once (*_budget).
// Returns why the runs do not share their positions, or "".
std::string MapReads(const std::vector<KeptRunOfInvocation>& _runs, PositionIndex& _index,
                     bool _nodeBudget, std::vector<std::vector<std::vector<int>>>* _reads,
                     std::vector<std::vector<int>>* _budget) {
  const KeptRunOfInvocation& first = _runs[0];
  const int numFlows = static_cast<int>(first.flows.size());
  std::set<std::vector<int>> seenRows;
  for (const KeptRunOfInvocation& run : _runs) {
    if (static_cast<int>(run.flows.size()) != numFlows)
      return "Error: -optimize: the runs do not hold the same flows";
    std::vector<std::vector<int>> reads(numFlows);
    std::map<std::pair<int, int>, std::vector<int>> atNode;
    for (int i = 0; i < numFlows; i++) {
      const KeptFlow& f = run.flows[i];
      // Has to come before the lookups in _index: operator[] would add a missing key with the
      // value 0 and so quietly point to position 0.
      if (f.flowLen != first.flows[i].flowLen)
        return "Error: -optimize: a path has not the same positions in every run";
      const int end = f.flowLen - 1;
      std::map<std::pair<int, int>, int> seen;
      for (int j = 0; j < f.flowLen; j++) {
        const std::pair<int, int> node{f.x[j], f.y[j]};
        // A path that meets a node again reads the P of its first visit there. On the path A B C B
        // D, position 3 reads position 1; a first visit at either end of the path reads no
        // variable, marked -1.
        const int firstVisit = seen.emplace(node, j).first->second;
        reads[i].push_back(firstVisit > 0 && firstVisit < end ? _index[{i, firstVisit}] : -1);
        // The budget row takes the position itself rather than its first visit, so in the example
        // above both 1 and 3 count at node B.
        if (j > 0 && j < end) atNode[node].push_back(_index[{i, j}]);
      }
    }
    _reads->push_back(std::move(reads));
    if (_nodeBudget)
      for (auto& [node, ks] : atNode) {
        std::vector<int> sorted = ks;
        std::sort(sorted.begin(), sorted.end());
        // The sorted list is the row's identity. If positions 3 and 7 share a node in two runs,
        // one row is kept, even where the node's coordinates differ between the runs.
        if (seenRows.insert(sorted).second) _budget->push_back(sorted);
      }
  }
  return "";
}

}  // namespace

// Does not end the process on failure: a status other than 0 and a message are left, with the
// remaining members partly filled, so the status must be checked before anything else is used.
Placement::Placement(const std::vector<std::string>& _options, const PlacementSettings& _settings)
    : options_(_options), settings_(_settings) {
  std::vector<std::string> base = options_;
  // The same -sens 1 that Evaluate adds, so options that do not go with it fail here, where the
  // failure can still be reported through the status.
  base.insert(base.end(), {"-sens", "1"});
  KeepingWriter w;
  const CapturedInvocation c = Invoke(base, &w, nullptr);
  if (c.status != 0) {
    status_ = c.status;
    message_ = c.message;
    return;
  }
  provenance_ = c.provenance;
  C_ = w.C;
  runs_ = static_cast<int>(w.runs.size());
  numFlows_ = runs_ > 0 ? static_cast<int>(w.runs[0].flows.size()) : 0;
  message_ = Refusal(settings_, w);
  if (!message_.empty()) {
    status_ = -4;
    return;
  }
  // The order matters: the positions must exist before they get variables, and the variables
  // before the rows are built on them.
  PositionIndex index = IndexPositions(w.runs[0], &positions_);
  variableOf_ = AssignVariables(positions_, settings_.perNode, &nodes_);
  std::vector<std::vector<int>> budget;
  message_ = MapReads(w.runs, index, settings_.nodeBudget, &reads_, &budget);
  if (!message_.empty()) {
    status_ = -4;
    return;
  }
  SetBoundsAndRows(budget);
}

// The bounds and the budget rows on the variables: the node rows _budget (each at most C) and
// the network total; a row of one variable is its bound.
void Placement::SetBoundsAndRows(const std::vector<std::vector<int>>& _budget) {
  const int n = static_cast<int>(positions_.size());
  const int size = settings_.perNode ? static_cast<int>(nodes_.size()) : n;
  std::vector<BudgetRow> all;
  for (const std::vector<int>& ks : _budget) {
    std::map<int, double> terms;
    // Positions that share a variable add their weights: two flows with W 4 and 6 at one node give
    // the coefficient 10.
    for (int k : ks) terms[variableOf_[k]] += positions_[k].W;
    all.push_back({{terms.begin(), terms.end()}, static_cast<double>(C_)});
  }
  if (settings_.total >= 0) {
    std::map<int, double> terms;
    for (int k = 0; k < n; k++) terms[variableOf_[k]] += positions_[k].W;
    all.push_back({{terms.begin(), terms.end()}, settings_.total});
  }
  lower_.assign(size, 0.0);
  upper_.assign(size, 1.0);
  for (BudgetRow& row : all) {
    std::vector<std::pair<int, double>> nonzero;
    // Terms with weight 0 are dropped before counting, which avoids a division by 0 below. A row
    // left without terms constrains nothing and disappears.
    for (const auto& t : row.terms)
      if (t.second != 0) nonzero.push_back(t);
    // A row of one term becomes a bound: 8 z <= 4 lowers the upper bound to 0.5, while 8 z <= 20
    // leaves it at 1.
    if (nonzero.size() == 1)
      upper_[nonzero[0].first] =
          std::min(upper_[nonzero[0].first], row.limit / nonzero[0].second);
    else if (nonzero.size() > 1)
      rows_.push_back({nonzero, row.limit});
  }
  // Keeps the upper bound from falling below the lower bound of 0 if a limit is negative.
  for (double& u : upper_) u = std::max(u, 0.0);
  if (settings_.minPEP >= 0) floors_.push_back({"PEP", 1, settings_.minPEP});
  if (settings_.minPACK >= 0) floors_.push_back({"PACK", 2, settings_.minPACK});
}

std::vector<double> Placement::POf(const std::vector<double>& _z) const {
  std::vector<double> P(positions_.size());
  // Clamped because a solver may step slightly outside 0 to 1. Positions with the same variable
  // get the same P.
  for (size_t k = 0; k < P.size(); k++) P[k] = std::clamp(_z[variableOf_[k]], 0.0, 1.0);
  return P;
}

std::vector<double> Placement::ZOf(const std::vector<double>& _P) const {
  if (!settings_.perNode) return _P;
  std::vector<double> sum(size(), 0.0), count(size(), 0.0);
  for (size_t k = 0; k < _P.size(); k++) {
    sum[variableOf_[k]] += _P[k];
    count[variableOf_[k]] += 1;
  }
  for (int j = 0; j < size(); j++) sum[j] /= std::max(count[j], 1.0);
  return sum;
}

std::string Placement::TableText(const std::vector<double>& _z) const {
  const std::vector<double> P = POf(_z);
  std::string text = "# flow position P\n";
  for (size_t k = 0; k < P.size(); k++)
    text += std::to_string(positions_[k].flow) + " " + std::to_string(positions_[k].position) +
            " " + ShortestNumber(P[k]) + "\n";
  return text;
}

// Runs the program unless the same P is among the last 8 kept. The comparison is on P after
// clamping, so two points that differ only outside 0 to 1 share a result. The returned reference
// holds until its entry is dropped, so copy what must outlast further evaluations.
const PlacementValue& Placement::Evaluate(const std::vector<double>& _z) {
  const std::vector<double> P = POf(_z);
  for (auto it = kept_.begin(); it != kept_.end(); ++it)
    if (it->first == P) {
      // Moves the entry to the front without copying it, so that the one dropped from the back is
      // the least recently used.
      kept_.splice(kept_.begin(), kept_, it);
      return kept_.front().second;
    }
  // Counts invocations, not calls: a kept result returns before this line.
  evaluations_++;
  const std::string table = TableText(_z);
  std::vector<std::string> options = options_;
  options.insert(options.end(), {"-sens", "1", "-P", kTableName});
  KeepingWriter w;
  const CapturedInvocation c = Invoke(options, &w, &table);
  if (c.status != 0) FailWith(c);
  // reads_ is indexed by run as learned in the constructor, so a different number of runs would
  // break the sums below.
  VELMORA_ASSERT(static_cast<int>(w.runs.size()) == runs_);
  PlacementValue v;
  const int n = static_cast<int>(positions_.size());
  std::vector<double> g(n, 0.0);
  // Weights each flow's CF derivative as its share of the mean over runs and flows: 2 runs of 5
  // flows give 0.1.
  const double scale = 1.0 / (static_cast<double>(runs_) * numFlows_);
  double sum = 0;
  for (const Floor& f : floors_) {
    v.figure[f.index].reserve(runs_ * numFlows_);
    v.dFigure[f.index].reserve(runs_ * numFlows_);
  }
  for (int r = 0; r < runs_; r++) {
    const KeptRunOfInvocation& run = w.runs[r];
    sum += run.CF;
    for (int i = 0; i < numFlows_; i++) {
      const KeptFlow& f = run.flows[i];
      const std::vector<int>& reads = reads_[r][i];
      // The derivative goes to the position that was read, so a second visit to a node adds to the
      // gradient of the first. Path positions marked -1 have no variable and are skipped.
      for (int j = 0; j < f.flowLen; j++)
        if (reads[j] >= 0) g[reads[j]] += f.dP[0][j] * scale;
      for (int k = 1; k < 3; k++) v.figure[k].push_back(f.figure[k]);
      // A floor applies to each flow of each run by itself, so these rows are neither averaged nor
      // scaled. Flow i of run r is entry r * numFlows_ + i in both figure and dFigure.
      for (const Floor& fl : floors_) {
        std::vector<double> row(size(), 0.0);
        for (int j = 0; j < f.flowLen; j++)
          if (reads[j] >= 0) row[variableOf_[reads[j]]] += f.dP[fl.index][j];
        v.dFigure[fl.index].push_back(std::move(row));
      }
    }
  }
  v.CF = sum / runs_;
  v.grad.assign(size(), 0.0);
  // The chain rule from positions to variables: a node's variable gets the sum over its positions.
  for (int k = 0; k < n; k++) v.grad[variableOf_[k]] += g[k];
  kept_.emplace_front(P, std::move(v));
  if (kept_.size() > 8) kept_.pop_back();
  return kept_.front().second;
}

// Clamps to the bounds, then shrinks the variables of each exceeded row. With 8 used against a
// limit of 6 the factor is 0.75, and a variable in several such rows takes the smallest factor.
// Since weights are not negative, shrinking one row cannot push another over its limit. The floors
// are not considered, so the result may still miss them.
std::vector<double> Placement::FeasibleStart(const std::vector<double>& _z) const {
  std::vector<double> z(_z.size());
  for (size_t j = 0; j < z.size(); j++) z[j] = std::clamp(_z[j], lower_[j], upper_[j]);
  std::vector<double> factor(z.size(), 1.0);
  for (const BudgetRow& row : rows_) {
    double used = 0;
    for (const auto& [j, a] : row.terms) used += a * z[j];
    if (used > row.limit) {
      const double f = row.limit / used;
      for (const auto& t : row.terms) factor[t.first] = std::min(factor[t.first], f);
    }
  }
  for (size_t j = 0; j < z.size(); j++) z[j] *= factor[j];
  return z;
}

// The largest excess over a bound, row or floor, or 0 when there is none. The excesses are
// compared as they are, in units of P, packets or the figure. With floors it calls Evaluate and so
// may run the program.
double Placement::Violation(const std::vector<double>& _z) {
  double v = 0;
  for (size_t j = 0; j < _z.size(); j++)
    v = std::max({v, lower_[j] - _z[j], _z[j] - upper_[j]});
  for (const BudgetRow& row : rows_) {
    double used = 0;
    for (const auto& [j, a] : row.terms) used += a * _z[j];
    v = std::max(v, used - row.limit);
  }
  if (!floors_.empty()) {
    const PlacementValue& e = Evaluate(_z);
    for (const Floor& f : floors_)
      for (double value : e.figure[f.index]) v = std::max(v, f.least - value);
  }
  return v;
}

// Runs the unchanged options with the policy _cp added. The result is neither kept nor counted in
// evaluations_, and a failed run ends the process.
std::vector<PolicyRun> Placement::PolicyRuns(int _cp) const {
  std::vector<std::string> options = options_;
  options.insert(options.end(), {"-cp", std::to_string(_cp)});
  KeepingWriter w;
  const CapturedInvocation c = Invoke(options, &w, nullptr);
  if (c.status != 0) FailWith(c);
  std::vector<PolicyRun> out;
  for (const KeptRunOfInvocation& run : w.runs) {
    PolicyRun p;
    p.CF = run.CF;
    // P, x and y follow positions_, so they compare directly with an optimum's P. The coordinates
    // are taken per run, since a path position may lie at another node in another run.
    for (const PlacementPosition& q : positions_) {
      const KeptFlow& f = run.flows[q.flow];
      p.P.push_back(f.P[q.position]);
      p.x.push_back(f.x[q.position]);
      p.y.push_back(f.y[q.position]);
    }
    // One entry per flow here, not per position.
    for (const KeptFlow& f : run.flows) {
      p.PEP.push_back(f.figure[1]);
      p.PACK.push_back(f.figure[2]);
    }
    out.push_back(std::move(p));
  }
  return out;
}
