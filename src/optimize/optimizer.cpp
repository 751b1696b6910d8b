#include "optimize/optimizer.h"

#include <nlopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "args.h"
#include "check.h"
#include "failure.h"

namespace {

// The largest excess over the constraints that still counts as within them.
const double kFeasible = 1e-9;

double Dot(const BudgetRow& _row, const std::vector<double>& _z) {
  double s = 0;
  for (const auto& [j, a] : _row.terms) s += a * _z[j];
  return s;
}

// The objective for NLopt: the mean CF and its gradient.
double Objective(unsigned _n, const double* _x, double* _grad, void* _data) {
  Placement* p = static_cast<Placement*>(_data);
  const PlacementValue& e = p->Evaluate(std::vector<double>(_x, _x + _n));
  if (_grad != nullptr) std::copy(e.grad.begin(), e.grad.end(), _grad);
  return e.CF;
}

// The constraints c(z) <= 0 for NLopt: the budget rows, then each floor's flows (least - figure).
void Constraints(unsigned _m, double* _result, unsigned _n, const double* _x, double* _grad,
                 void* _data) {
  Placement* p = static_cast<Placement*>(_data);
  const std::vector<double> z(_x, _x + _n);
  if (_grad != nullptr) std::fill(_grad, _grad + static_cast<size_t>(_m) * _n, 0.0);
  unsigned i = 0;
  for (const BudgetRow& row : p->rows()) {
    _result[i] = Dot(row, z) - row.limit;
    if (_grad != nullptr)
      for (const auto& [j, a] : row.terms) _grad[static_cast<size_t>(i) * _n + j] = a;
    i++;
  }
  if (p->floors().empty()) return;
  const PlacementValue& e = p->Evaluate(z);
  for (const Floor& f : p->floors())
    for (size_t r = 0; r < e.figure[f.index].size(); r++, i++) {
      _result[i] = f.least - e.figure[f.index][r];
      if (_grad != nullptr)
        for (unsigned j = 0; j < _n; j++)
          _grad[static_cast<size_t>(i) * _n + j] = -e.dFigure[f.index][r][j];
    }
  VELMORA_ASSERT(i == _m);
}

unsigned ConstraintCount(const Placement& _p) {
  return static_cast<unsigned>(_p.rows().size() +
                               _p.floors().size() * _p.runs() * _p.numFlows());
}

// The constraints c(z) at _z, as Constraints forms them, without their gradients.
std::vector<double> ConstraintValues(Placement* _p, const std::vector<double>& _z) {
  std::vector<double> c(ConstraintCount(*_p));
  if (!c.empty())
    Constraints(static_cast<unsigned>(c.size()), c.data(), static_cast<unsigned>(_z.size()),
                _z.data(), nullptr, _p);
  return c;
}

// The augmented Lagrangian of the constraints c(z) <= 0, its inner problem solved by L-BFGS
// within the bounds: CF + sum(max(0, lambda + mu c)^2 - lambda^2) / (2 mu), its gradient the
// CF's and J^T max(0, lambda + mu c).
struct Augmented {
  Placement* problem;
  std::vector<double> lambda;
  double mu;
};

double AugmentedObjective(unsigned _n, const double* _x, double* _grad, void* _data) {
  Augmented* a = static_cast<Augmented*>(_data);
  Placement* p = a->problem;
  const std::vector<double> z(_x, _x + _n);
  const PlacementValue& e = p->Evaluate(z);
  const unsigned m = static_cast<unsigned>(a->lambda.size());
  std::vector<double> c(m), jacobian(_grad != nullptr ? static_cast<size_t>(m) * _n : 0);
  Constraints(m, c.data(), _n, _x, _grad != nullptr ? jacobian.data() : nullptr, p);
  double value = e.CF;
  if (_grad != nullptr) std::copy(e.grad.begin(), e.grad.end(), _grad);
  for (unsigned i = 0; i < m; i++) {
    const double s = std::max(0.0, a->lambda[i] + a->mu * c[i]);
    value += (s * s - a->lambda[i] * a->lambda[i]) / (2 * a->mu);
    if (_grad != nullptr && s != 0)
      for (unsigned j = 0; j < _n; j++) _grad[j] += s * jacobian[static_cast<size_t>(i) * _n + j];
  }
  return value;
}

// The rounds of the augmented Lagrangian from _x: lambda moves to max(0, lambda + mu c) after
// each inner solve, and mu grows tenfold while the excess does not fall by three quarters. It
// ends at a point within the constraints (to kFeasible) whose KKT residual is at most 1e-9, after
// 60 rounds, or when _maxEval evaluations are spent.
nlopt_result AugmentedSolve(Placement* _p, std::vector<double>* _x, int _maxEval) {
  const unsigned n = static_cast<unsigned>(_x->size());
  Augmented a{_p, std::vector<double>(ConstraintCount(*_p), 0.0), 10.0};
  const long start = _p->evaluations();
  double last = INFINITY;
  for (int round = 0; round < 60; round++) {
    const long left = _maxEval - (_p->evaluations() - start);
    if (left <= 0) return NLOPT_MAXEVAL_REACHED;
    nlopt_opt opt = nlopt_create(NLOPT_LD_LBFGS, n);
    nlopt_set_lower_bounds(opt, _p->lower().data());
    nlopt_set_upper_bounds(opt, _p->upper().data());
    nlopt_set_min_objective(opt, AugmentedObjective, &a);
    nlopt_set_ftol_rel(opt, 1e-15);
    nlopt_set_xtol_rel(opt, 1e-13);
    nlopt_set_maxeval(opt, static_cast<int>(left));
    double f = 0;
    nlopt_optimize(opt, _x->data(), &f);
    nlopt_destroy(opt);
    for (unsigned j = 0; j < n; j++)
      (*_x)[j] = std::clamp((*_x)[j], _p->lower()[j], _p->upper()[j]);
    const std::vector<double> c = ConstraintValues(_p, *_x);
    double excess = 0;
    for (size_t i = 0; i < c.size(); i++) {
      excess = std::max(excess, c[i]);
      a.lambda[i] = std::max(0.0, a.lambda[i] + a.mu * c[i]);
    }
    if (excess <= kFeasible && Kkt(_p, *_x).residual <= 1e-9) return NLOPT_SUCCESS;
    if (excess > kFeasible && excess > 0.25 * last && a.mu < 1e12) a.mu *= 10;
    last = excess;
  }
  return NLOPT_MAXEVAL_REACHED;
}

}  // namespace

OptimizeMethod SolverOf(const Placement& _problem, OptimizeMethod _method) {
  if (_method != OPT_AUTO) return _method;
  const bool constrained = !_problem.rows().empty() || !_problem.floors().empty();
  if (!constrained) return OPT_LBFGS;
  return _problem.size() <= kSlsqpLimit ? OPT_SLSQP : OPT_AUGLAG;
}

const char* SolverName(OptimizeMethod _method) {
  return ChoiceName(*FindOption("-optmethod"), _method);
}

std::vector<double> NonNegativeResidual(
    const std::vector<std::vector<std::pair<int, double>>>& _columns,
    const std::vector<double>& _target) {
  std::vector<double> r = _target;
  std::vector<double> lambda(_columns.size(), 0.0);
  double scale = 0, nonzeros = 0;
  for (double t : _target) scale = std::max(scale, std::abs(t));
  for (const auto& c : _columns) nonzeros += static_cast<double>(c.size()) + 1;
  if (scale == 0 || _columns.empty()) return r;
  // Sweeps of coordinate descent until no multiplier moves by more than the rounding of the
  // target, within a bounded amount of work.
  const long sweeps = std::max(100L, static_cast<long>(4e8 / nonzeros));
  for (long s = 0; s < std::min(sweeps, 100000L); s++) {
    double moved = 0;
    for (size_t j = 0; j < _columns.size(); j++) {
      double c = 0;
      for (const auto& [i, a] : _columns[j]) c += a * r[i];
      const double next = std::max(0.0, lambda[j] + c);
      const double d = next - lambda[j];
      if (d == 0) continue;
      lambda[j] = next;
      for (const auto& [i, a] : _columns[j]) r[i] -= d * a;
      moved = std::max(moved, std::abs(d));
    }
    if (moved <= 1e-15 * scale) break;
  }
  return r;
}

KktMeasure Kkt(Placement* _problem, const std::vector<double>& _z, double _active) {
  const PlacementValue& e = _problem->Evaluate(_z);
  const std::vector<double> g = e.grad;
  const int n = static_cast<int>(_z.size());
  std::vector<std::vector<std::pair<int, double>>> columns;
  // Each constraint c(z) <= 0 with its gradient a: g + sum(lambda a) = 0, lambda >= 0.
  for (int k = 0; k < n; k++) {
    if (_z[k] - _problem->lower()[k] <= _active) columns.push_back({{k, -1.0}});
    if (_problem->upper()[k] - _z[k] <= _active) columns.push_back({{k, 1.0}});
  }
  for (const BudgetRow& row : _problem->rows())
    if (row.limit - Dot(row, _z) <= _active * std::max(1.0, std::abs(row.limit)))
      columns.push_back(row.terms);
  for (const Floor& f : _problem->floors())
    for (size_t r = 0; r < e.figure[f.index].size(); r++)
      if (e.figure[f.index][r] - f.least <= _active) {
        std::vector<std::pair<int, double>> c;
        for (int j = 0; j < n; j++)
          if (e.dFigure[f.index][r][j] != 0) c.push_back({j, -e.dFigure[f.index][r][j]});
        columns.push_back(std::move(c));
      }
  for (auto& c : columns) {
    double norm = 0;
    for (const auto& t : c) norm += t.second * t.second;
    norm = std::max(std::sqrt(norm), 1e-300);
    for (auto& t : c) t.second /= norm;
  }
  std::vector<double> target(n);
  for (int k = 0; k < n; k++) target[k] = -g[k];
  const std::vector<double> r = NonNegativeResidual(columns, target);
  double gmax = 1e-300, rmax = 0;
  for (int k = 0; k < n; k++) {
    gmax = std::max(gmax, std::abs(g[k]));
    rmax = std::max(rmax, std::abs(r[k]));
  }
  KktMeasure m;
  m.residual = rmax / gmax;
  m.violation = _problem->Violation(_z);
  m.active = static_cast<int>(columns.size());
  return m;
}

StartEnd Solve(Placement* _problem, const std::vector<double>& _z0, const SolveSettings& _s) {
  StartEnd end;
  const long before = _problem->evaluations();
  const std::vector<double> z0 = _problem->FeasibleStart(_z0);
  end.CFStart = _problem->Evaluate(z0).CF;
  const bool startOk = _problem->Violation(z0) <= kFeasible;
  const unsigned n = static_cast<unsigned>(z0.size());
  std::vector<double> x = z0;
  nlopt_result result = NLOPT_SUCCESS;
  const OptimizeMethod method = SolverOf(*_problem, _s.method);
  if (n > 0 && method == OPT_AUGLAG) {
    result = AugmentedSolve(_problem, &x, _s.maxEval);
  } else if (n > 0) {
    nlopt_opt opt = nlopt_create(method == OPT_LBFGS ? NLOPT_LD_LBFGS : NLOPT_LD_SLSQP, n);
    nlopt_set_lower_bounds(opt, _problem->lower().data());
    nlopt_set_upper_bounds(opt, _problem->upper().data());
    nlopt_set_min_objective(opt, Objective, _problem);
    nlopt_set_ftol_rel(opt, 1e-12);
    nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_set_maxeval(opt, _s.maxEval);
    const unsigned m = ConstraintCount(*_problem);
    if (m > 0 && method != OPT_LBFGS) {
      const std::vector<double> tol(m, 1e-10);
      nlopt_add_inequality_mconstraint(opt, m, Constraints, _problem, tol.data());
    }
    double f = 0;
    result = nlopt_optimize(opt, x.data(), &f);
    nlopt_destroy(opt);
  }
  std::vector<double> z = _problem->FeasibleStart(x);
  double endCF = _problem->Evaluate(z).CF;
  // A feasible start that the solver left worse than it found it (or outside the constraints)
  // is an end in itself.
  if (startOk && (!(_problem->Violation(z) <= kFeasible) || end.CFStart < endCF)) {
    z = z0;
    endCF = end.CFStart;
  }
  end.CF = endCF;
  end.success = result > 0 && result != NLOPT_MAXEVAL_REACHED && result != NLOPT_MAXTIME_REACHED;
  end.message = nlopt_result_to_string(result);
  end.feasible = _problem->Violation(z) <= kFeasible;
  end.z = std::move(z);
  end.evaluations = static_cast<int>(_problem->evaluations() - before);
  return end;
}

namespace {

// The ends of the starts travel from the worker processes to the parent as raw bytes.
void Put(std::string* _out, const void* _data, size_t _size) {
  _out->append(static_cast<const char*>(_data), _size);
}
template <typename T>
void Put(std::string* _out, T _v) {
  Put(_out, &_v, sizeof(_v));
}

class Reader {
 public:
  explicit Reader(const std::string& _in) : in_(_in) {}
  bool Get(void* _data, size_t _size) {
    if (in_.size() - at_ < _size) return false;
    memcpy(_data, in_.data() + at_, _size);
    at_ += _size;
    return true;
  }
  template <typename T>
  bool Get(T* _v) {
    return Get(_v, sizeof(*_v));
  }
  bool Done() const { return at_ == in_.size(); }

 private:
  const std::string& in_;
  size_t at_ = 0;
};

void PutEnd(std::string* _out, size_t _index, const StartEnd& _e) {
  Put(_out, _index);
  Put(_out, _e.CFStart);
  Put(_out, _e.CF);
  Put(_out, _e.evaluations);
  Put(_out, static_cast<char>(_e.success));
  Put(_out, static_cast<char>(_e.feasible));
  Put(_out, _e.message.size());
  Put(_out, _e.message.data(), _e.message.size());
  Put(_out, _e.z.size());
  Put(_out, _e.z.data(), _e.z.size() * sizeof(double));
}

bool GetEnd(Reader* _in, size_t* _index, StartEnd* _e) {
  char success, feasible;
  size_t length, size;
  if (!_in->Get(_index) || !_in->Get(&_e->CFStart) || !_in->Get(&_e->CF) ||
      !_in->Get(&_e->evaluations) || !_in->Get(&success) || !_in->Get(&feasible) ||
      !_in->Get(&length) || length > (1u << 20))
    return false;
  _e->success = success != 0;
  _e->feasible = feasible != 0;
  _e->message.resize(length);
  if (!_in->Get(&_e->message[0], length) || !_in->Get(&size) || size > (1u << 28)) return false;
  _e->z.resize(size);
  return _in->Get(_e->z.data(), size * sizeof(double));
}

StartEnd SolveAfresh(Placement* _problem, const std::pair<std::string, std::vector<double>>& _start,
                     const SolveSettings& _s) {
  _problem->Forget();
  StartEnd e = Solve(_problem, _start.second, _s);
  e.kind = _start.first;
  return e;
}

// A worker's part of the starts (every _workers-th from _first), solved one after the other and
// written to _fd; the worker ends there.
[[noreturn]] void RunWorker(Placement* _problem,
                            const std::vector<std::pair<std::string, std::vector<double>>>& _starts,
                            const SolveSettings& _s, size_t _first, size_t _workers, int _fd) {
  _problem->SetThreads(1);
  std::string bytes;
  for (size_t k = _first; k < _starts.size(); k += _workers)
    PutEnd(&bytes, k, SolveAfresh(_problem, _starts[k], _s));
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(_fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(1);
    at += static_cast<size_t>(n);
  }
  fflush(stdout);
  _exit(0);
}

// Reads worker _pid's ends from _fd into *_ends (counting them in *_received) and waits for it;
// returns its exit status (not 0: it failed, and its ends are not read).
int ReadWorker(pid_t _pid, int _fd,
               const std::vector<std::pair<std::string, std::vector<double>>>& _starts,
               std::vector<StartEnd>* _ends, size_t* _received) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(_fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(_fd);
  int status = 0;
  while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code != 0) return code;
  Reader in(bytes);
  while (!in.Done()) {
    size_t k;
    StartEnd e;
    if (!GetEnd(&in, &k, &e) || k >= _starts.size()) Fail(-1, "Error: -optimize lost a start\n");
    e.kind = _starts[k].first;
    (*_ends)[k] = std::move(e);
    (*_received)++;
  }
  return 0;
}

// Every start's end, in start order: one after the other, or shared round-robin among
// _s.processes forked workers, each writing its ends to a pipe that the parent reads in turn. A
// worker that fails (an evaluation's error, which it reports itself) ends the study with its
// status.
std::vector<StartEnd> SolveStarts(Placement* _problem,
                                  const std::vector<std::pair<std::string, std::vector<double>>>& _starts,
                                  const SolveSettings& _s) {
  std::vector<StartEnd> ends(_starts.size());
  const size_t workers = std::min(static_cast<size_t>(std::max(_s.processes, 1)), _starts.size());
  if (workers <= 1) {
    for (size_t k = 0; k < _starts.size(); k++) ends[k] = SolveAfresh(_problem, _starts[k], _s);
    return ends;
  }
  fflush(stdout);
  fflush(stderr);
  std::vector<std::pair<pid_t, int>> children;
  for (size_t w = 0; w < workers; w++) {
    int fds[2];
    if (pipe(fds) != 0) Fail(-1, "Error: -optimize cannot make a pipe: %s\n", strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) Fail(-1, "Error: -optimize cannot start a process: %s\n", strerror(errno));
    if (pid == 0) {
      close(fds[0]);
      for (const auto& c : children) close(c.second);
      RunWorker(_problem, _starts, _s, w, workers, fds[1]);
    }
    close(fds[1]);
    children.push_back({pid, fds[0]});
  }
  int failed = 0;
  size_t received = 0;
  for (const auto& [pid, fd] : children) {
    const int code = ReadWorker(pid, fd, _starts, &ends, &received);
    if (code != 0 && failed == 0) failed = code;
  }
  if (failed != 0) {
    fflush(stdout);
    exit(failed);
  }
  if (received != _starts.size()) Fail(-1, "Error: -optimize lost a start\n");
  return ends;
}

using Start = std::pair<std::string, std::vector<double>>;

// Each policy's own invocation under the same options: its mean CF, cached packets and load,
// and whether it keeps the budget and the floors (*_policies), and its P as a start.
std::vector<Start> PolicyStarts(const Placement& _p, std::vector<PolicyGap>* _policies) {
  const int n = static_cast<int>(_p.positions().size());
  std::vector<Start> starts;
  for (int cp = 0; cp < kPolicyCount; cp++) {
    const std::vector<PolicyRun> runs = _p.PolicyRuns(cp);
    std::vector<double> P(n, 0.0);
    double cached = 0, load = 0, CF = 0;
    bool within = true;
    for (const PolicyRun& r : runs) {
      CF += r.CF;
      double total = 0;
      std::map<std::pair<int, int>, double> atNode;
      for (int k = 0; k < n; k++) {
        P[k] += r.P[k] / runs.size();
        const double c = r.P[k] * _p.positions()[k].W;
        total += c;
        atNode[{r.x[k], r.y[k]}] += c;
      }
      cached += total / runs.size();
      for (const auto& node : atNode) {
        load = std::max(load, node.second);
        if (_p.settings().nodeBudget && node.second > _p.C() * (1 + 1e-9) + 1e-12) within = false;
      }
      if (_p.settings().total >= 0 && total > _p.settings().total * (1 + 1e-9) + 1e-12)
        within = false;
      for (const Floor& f : _p.floors())
        for (double v : f.index == 1 ? r.PEP : r.PACK)
          if (!(v >= f.least)) within = false;
    }
    _policies->push_back({cp, CF / runs.size(), 0, 0, cached, load, within});
    starts.push_back({"cp " + std::to_string(cp), _p.ZOf(P)});
  }
  return starts;
}

// _count seeded random starts, uniform within the bounds.
void AddRandomStarts(const Placement& _p, int _count, int _seed, std::vector<Start>* _starts) {
  std::mt19937_64 random(static_cast<uint64_t>(static_cast<int64_t>(_seed)));
  for (int s = 0; s < _count; s++) {
    std::vector<double> z(_p.size());
    for (int j = 0; j < _p.size(); j++) {
      const double u = static_cast<double>(random() >> 11) * 0x1.0p-53;
      z[j] = _p.lower()[j] + u * (_p.upper()[j] - _p.lower()[j]);
    }
    _starts->push_back({"random", z});
  }
}

// The best feasible end (any end when none is feasible), the starts that reached it within the
// tolerance, and each policy's gap to it.
void TakeBest(double _tolerance, OptimizeOutcome* _out) {
  bool anyFeasible = false;
  for (const StartEnd& e : _out->starts) anyFeasible = anyFeasible || e.feasible;
  const StartEnd* best = nullptr;
  for (const StartEnd& e : _out->starts)
    if ((e.feasible || !anyFeasible) && (best == nullptr || e.CF < best->CF)) best = &e;
  VELMORA_ASSERT(best != nullptr);
  _out->CF = best->CF;
  _out->z = best->z;
  for (StartEnd& e : _out->starts) {
    e.best =
        e.feasible && std::abs(e.CF - _out->CF) <= _tolerance * std::max(1.0, std::abs(_out->CF));
    _out->found += e.best ? 1 : 0;
  }
  for (PolicyGap& g : _out->policies) {
    g.gap = g.CF - _out->CF;
    g.gapPercent = 100 * g.gap / _out->CF;
  }
}

// Where each position stands at the optimum: "0", "1", "full" where its variable's bound or a
// row that holds it is spent, else "between"; and whether the optimum is integral.
void SetStates(const Placement& _p, OptimizeOutcome* _out) {
  const double tol = 1e-6;
  std::vector<char> full(_p.size(), 0);
  for (int j = 0; j < _p.size(); j++) full[j] = _p.upper()[j] - _out->z[j] <= tol;
  for (const BudgetRow& row : _p.rows())
    if (row.limit - Dot(row, _out->z) <= tol * std::max(1.0, std::abs(row.limit)))
      for (const auto& t : row.terms) full[t.first] = 1;
  for (int k = 0; k < static_cast<int>(_p.positions().size()); k++) {
    const double P = _out->P[k];
    _out->states.push_back(P <= tol                  ? "0"
                           : P >= 1 - tol            ? "1"
                           : full[_p.VariableOf(k)] ? "full"
                                                     : "between");
    if (P > tol && P < 1 - tol) _out->fractional++;
  }
  _out->integral = _out->fractional == 0;
}

}  // namespace

OptimizeOutcome Optimize(Placement* _problem, const SolveSettings& _s) {
  Placement& p = *_problem;
  const OptimizeMethod method = SolverOf(p, _s.method);
  if (method == OPT_LBFGS && (!p.rows().empty() || !p.floors().empty()))
    Fail(-4, "Error: -optmethod 1 (L-BFGS) takes bounds alone: the budget or the floors need "
             "-optmethod 2 or 3\n");
  OptimizeOutcome out;
  out.method = SolverName(method);
  std::vector<Start> starts = PolicyStarts(p, &out.policies);
  AddRandomStarts(p, _s.randomStarts, _s.seed, &starts);
  const long beforeStarts = p.evaluations();
  out.starts = SolveStarts(_problem, starts, _s);
  const long afterStarts = p.evaluations();
  TakeBest(_s.tolerance, &out);
  out.P = p.POf(out.z);
  SetStates(p, &out);
  p.Forget();
  out.kkt = Kkt(_problem, out.z);
  // The starts' evaluations as they counted them, wherever they ran.
  out.evaluations = beforeStarts + (p.evaluations() - afterStarts);
  for (const StartEnd& e : out.starts) out.evaluations += e.evaluations;
  return out;
}
