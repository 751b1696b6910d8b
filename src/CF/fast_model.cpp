#include "CF/fast_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "CF/adjoint.h"
#include "CF/dual.h"

// Notation of the model: n hops, position 0 the source and n the receiver; S(a, b), U(a, b) and
// N(a, b) the products over hops a..b of (1 - PE), (1 - cp) and (1 - PE_nack); E the EAR's
// chance to cross the whole path (1 without EAR).
//
// After iteration k the packet is in state -1 (lost), 0 (source only), h (furthest holder) or n
// (delivered). An iteration from state j either moves the packet (the EAR and the NACK arrive,
// weight E N(j+1, n), and the holder's retransmission ends in a state h >= j) or leaves it in
// state j (the EAR or the NACK is lost). Every charge of iteration k is a fixed cost vector per
// unit of probability of the state j that the iteration starts from, so the cost of all
// iterations is sum_j Q(j) C_j with Q(j) the probability of state j summed over the iterations
// that are charged. Only the state distribution has to be iterated.
//
// A state h >= 1 can hold the packet only if the node at h keeps copies (cp[h] > 0): every way
// into it carries the factor cp[h]. With every probability in [0, 1] and every cost finite, such
// a state is exactly 0 in every iteration and contributes exactly 0 to every sum, so only the
// source and the positions with cp > 0 (the live states) are evaluated. Inputs outside that
// range (a rate of nan, a negative weight) can make 0 times a factor something else than 0, as
// they do in the literal model; such a flow is evaluated over every state.
//
// The step from state j < h into state h has the weight cp[h] G(h) E S(j+1, h) N(j+1, n), where
// G(h) is the chance that a transmission from h is lost before any further copy is kept: a factor
// of h times a factor of j that a running product carries from one state to the next. So one
// iteration is one pass over the live states with the running sum
// R(h) = sum_{j<h} S(j+1, h) N(j+1, n) p(j), which at the receiver gives the delivered part.

namespace {

// Product over x = _a.._b of (1 - _v[x]), in ascending hop order; 1 for an empty range.
template <typename T>
T ComplementProduct(const T* _v, int _a, int _b) {
  T p = 1.0;
  for (int x = _a; x <= _b; x++) p = p * (1 - _v[x]);
  return p;
}

template <typename T>
T* Grown(std::vector<T>* _v, size_t _size) {
  if (_v->size() < _size) _v->resize(_size);
  return _v->data();
}

// False for nan as well. Only the value counts: the tangents say how it moves, not where it is.
template <typename T>
bool InUnit(const T& _x) {
  const double x = Scalar<T>::Value(_x);
  return x >= 0 && x <= 1;
}
template <typename T>
bool IsFinite(const T& _x) {
  return std::isfinite(Scalar<T>::Value(_x));
}

// Whether every probability that the iteration and the charges read lies in [0, 1] and every
// cost they read is finite: then every state probability stays in [0, 1], the undelivered mass
// never grows, and a factor of exactly 0 makes its product exactly 0.
template <typename T>
bool WithinModelRange(const HopVectorsOf<T>& _v, const FastSettings& _s) {
  const int n = _v.nhops;
  for (int h = 1; h <= n; h++) {
    if (!InUnit(_v.PE_data[h]) || !InUnit(_v.PE_nack[h])) return false;
    if (h <= n - 1 && !InUnit(_v.cp[h])) return false;
    if (_s.ear && !InUnit(_v.PE_ear[h])) return false;
    if (!IsFinite(_v.costDataS[h]) || !IsFinite(_v.costDataF[h])) return false;
    if (_s.ear && (!IsFinite(_v.costEarS[h]) || !IsFinite(_v.costEarF[h]))) return false;
    if (_s.nack && (!IsFinite(_v.costNackS[h]) || !IsFinite(_v.costNackF[h]))) return false;
  }
  return true;
}

// Whether an iteration is charged after the previous one left the packet delivered with
// probability _delivered: unless it was delivered with certainty, |_delivered - 1| <= 1e-100, or
// that probability is not a number. Doubles next to 1 lie 2^-53 or more away from it, so the
// certainty is _delivered == 1; and a comparison with nan is false.
template <typename T>
inline bool Charged(const T& _delivered) {
  const double d = Scalar<T>::Value(_delivered);
  return d < 1 || d > 1;
}

// The same decision within the model's range, where the undelivered probability is also known
// as the lost state's probability _lost plus that of the _m states _p: once fewer than about
// 2^-53 of the packet is undelivered, the delivered probability rounds to 1 (or next to it) in
// double, while the model keeps charging every iteration until 1e-100 or less is left (and a
// compensated cost divides those charges by a target state's probability of the same size).
// That sum keeps its digits there; further from 1 the delivered probability decides as it is.
template <typename T>
inline bool ChargedWithin(const T& _delivered, double _lost, const T* _p, int _m) {
  const double d = Scalar<T>::Value(_delivered);
  if (!(std::fabs(d - 1) <= 0x1p-40)) return Charged(_delivered);
  double undelivered = _lost;
  for (int i = 0; i < _m; i++) undelivered += Scalar<T>::Value(_p[i]);
  return !(std::fabs(undelivered) <= 1e-100);
}

// _w * _x, except that a weight of exactly 0 gives 0 whatever _x is.
template <typename T>
inline T Times(const T& _w, const T& _x) {
  return Scalar<T>::IsZero(_w) ? T(0.0) : _w * _x;
}

// row[_q] += _w * _cost, except that a weight of exactly 0 adds nothing, whatever the cost: the
// model makes no charge for an outcome that never occurs (a NACK rate of inf makes NACK costs
// infinite, but with one iteration no NACK is ever sent).
template <typename T>
inline void Charge(T* _row, int _q, const T& _w, const T& _cost) {
  if (!Scalar<T>::IsZero(_w)) _row[_q] += _w * _cost;
}

// An addition y to an accumulator x rounds away (x + y == x) when |y| <= |x| 2^-55.
constexpr double kRoundsAway = 0x1p55;

// The stop is tried after every eighth iteration: any iteration after the first at which it holds
// gives the same results, and testing less often keeps the step's loop short.
constexpr int kStopEvery = 8;

// The step is p' = A p with A lower triangular (probability moves only forwards), entries in
// [0, 1] and every column summing to at most 1, so the prefix sums of |A t| are at most those of
// |t|. A tangent t = dp/dx follows t' = A t + A' p, where every entry of A is a product of the
// step's coefficients (stay, inflow, gap, nackBack, E), each in [0, 1]: the derivative of such a
// product is at most the sum of the absolute derivatives of its factors, so every column of |A'|
// sums to at most growth = (m + 1) times the sum of the coefficients' absolute tangents. Hence,
// with tau(h) the sum of |t| over the states up to h and mass(h) their probability (which never
// grows), l iterations later every |t| there is at most tau(h) + l growth mass(h).
template <int N>
void TangentGrowth(const Dual<N>* _stay, const Dual<N>* _inflow, const Dual<N>* _gap,
                   const Dual<N>* _nackBack, const Dual<N>& _E, int _m, double* _growth) {
  for (int d = 0; d < N; d++) {
    double sum = std::fabs(_E.d[d]);
    for (int i = 0; i < _m; i++)
      sum += std::fabs(_stay[i].d[d]) + std::fabs(_inflow[i].d[d]) + std::fabs(_gap[i].d[d]) +
             std::fabs(_nackBack[i].d[d]);
    _growth[d] = (_m + 1) * sum;
  }
}

// Iterations 2.._K of the states 1.._m-1 that the closed form leaves out: each holds no
// probability, only a tangent t, which an iteration moves as t' = stay t + inflow' R, R being
// the source's probability times the chance c that its retransmission reaches the state (the
// source's own probability falls by stay[0] per iteration). The state's occupation, its
// probability after the last iteration and what it delivers (d, the chance that its
// retransmission arrives, per unit of occupation) follow by one pass of scalars per tangent.
template <int N>
void SumHeldTangents(double _p1, Dual<N>* _p, Dual<N>* _Q, const Dual<N>* _stay,
                     const Dual<N>* _inflow, const Dual<N>* _gap, const Dual<N>* _nackBack,
                     const Dual<N>& _E, int _m, int _K, int, Dual<N>* _delivered) {
  const double fall = _stay[0].v;
  double c = _nackBack[0].v;  // the source's retransmission reaches state i
  for (int i = 1; i < _m; i++) {
    c = c * _gap[i - 1].v;
    double d = _E.v * _nackBack[i].v;  // a retransmission from state i arrives
    for (int l = i; l < _m; l++) d = d * _gap[l].v;
    const double stay = _stay[i].v;
    _Q[i] = 0.0;
    for (int k = 0; k < N; k++) {
      double t = _p[i].d[k];
      const double a = _inflow[i].d[k];
      if (t == 0 && a == 0) continue;
      double source = _p1, held = 0;
      for (int j = 2; j <= _K; j++) {
        held += t;
        t = stay * t + a * (c * source);
        source = source * fall;
      }
      _Q[i].d[k] = held;
      _p[i].d[k] = t;
      _delivered->d[k] += d * held;
    }
  }
}

// Whether no later iteration can change a tangent of an occupation Q or of the delivered
// probability: every later addition, bounded as above over the _left iterations still to run
// (twice, for the rounding of the tangents themselves), is below the rounding of the tangent it
// would be added to. With a target state below the receiver, the states up to it must hold no
// tangent at all, as they hold no probability: nothing can then flow into them again. A state
// that holds neither probability nor this tangent, and whose inflow has neither (the state of a
// caching probability of 0, for every other input than that probability), keeps both at 0 in
// every later iteration, and adds nothing.
template <int N>
bool TangentsSettled(const Dual<N>* _p, const Dual<N>* _Q, const Dual<N>& _delivered,
                     const Dual<N>* _inflow, int _m, int _charged, bool _toTarget,
                     const double* _growth, int _left) {
  for (int d = 0; d < N; d++) {
    double tau = 0, mass = 0;
    for (int i = 0; i < _m; i++) {
      tau += std::fabs(_p[i].d[d]);
      mass += std::fabs(_p[i].v);
      if (i >= _charged) continue;
      if (_toTarget) {
        if (tau != 0) return false;
        continue;
      }
      if (_p[i].v == 0 && _p[i].d[d] == 0 && _inflow[i].v == 0 && _inflow[i].d[d] == 0) continue;
      const double bound = 2 * (tau + (_left + 1.0) * _growth[d] * 2 * mass);
      if (bound != 0 && !(kRoundsAway * bound <= std::fabs(_Q[i].d[d]))) return false;
    }
    if (_toTarget) continue;
    const double bound = 2 * (tau + (_left + 1.0) * _growth[d] * 2 * mass);
    if (bound != 0 && !(kRoundsAway * bound <= std::fabs(_delivered.d[d]))) return false;
  }
  return true;
}

// In reverse mode no tangent is at hand while the iterations run. What the iterations left out
// could add to a derivative is bounded afterwards from the record (see sensitivity.cpp), and
// where that bound is not below the derivative's rounding every iteration is run. That bound
// grows with the probability still held times (m + 1) (l + 1)^2 over the l iterations left (the
// tangents grow by the held probability per iteration, and each iteration adds them), so the
// iterations run on until the values' own criterion holds with the held probability taken that
// many times over: then the bound nearly always holds, and the iterations are not run again.
void TangentGrowth(const Adj*, const Adj*, const Adj*, const Adj*, const Adj&, int, double*) {}
template <typename V>
bool MarginSettled(const V* _p, const V* _Q, const V& _delivered, const V* _inflow, int _m,
                   int _charged, bool _toTarget, int _left) {
  using S = Scalar<V>;
  if (_toTarget) return true;
  const double times = 0x1p12 * (_m + 1.0) * (_left + 1.0) * (_left + 1.0);
  double mass = 0;
  for (int i = 0; i < _m; i++) {
    mass += std::fabs(S::Value(_p[i]));
    if (i >= _charged || (S::Value(_p[i]) == 0 && S::Value(_inflow[i]) == 0)) continue;
    if (mass != 0 && !(kRoundsAway * times * mass <= std::fabs(S::Value(_Q[i])))) return false;
  }
  return mass == 0 || kRoundsAway * times * mass <= std::fabs(S::Value(_delivered));
}
bool TangentsSettled(const Adj* _p, const Adj* _Q, const Adj& _delivered, const Adj* _inflow,
                     int _m, int _charged, bool _toTarget, const double*, int _left) {
  return MarginSettled(_p, _Q, _delivered, _inflow, _m, _charged, _toTarget, _left);
}

// The closed form's states 1.._m-1 in reverse mode: each holds no probability, and its
// occupation over iterations 2.._K and its probability after the last are linear in its
// probability after iteration 1 (t) and its inflow (a), both of value 0, with the coefficients
// of the forward recurrence t' = stay t + a c source (see the Dual version above). They are
// recorded as such, with what the state delivers.
//
// The recurrence is the vector (ta, source) times the matrix M = [[stay, c], [0, fall]] per
// iteration, so over the _K - 1 iterations the coefficients are entries of M^(K-1) and of the
// sum of M^j over j < K - 1, formed by doubling the number of iterations from the binary digits
// of K - 1 (P_2L = P_L P_L, Sigma_2L = Sigma_L + P_L Sigma_L, and one more iteration where a
// digit is 1): O(log K) per state rather than K. Every entry is a sum of products of
// non-negative numbers, so the sums lose no digits; the powers gather one rounding per product,
// as stepping them does.
//
// The entries of M^L and of the sum of M^j over j < L per unit of c: stay^L, fall^L, the corner
// of M^L (_b) and the sums of the three over j < L.
struct MatrixSums {
  double a = 1, d = 1, b = 0, A = 0, D = 0, B = 0;
};
inline MatrixSums SumOfPowers(double _stay, double _fall, int _n) {
  MatrixSums m;
  int top = 0;
  while ((_n >> top) > 1) top++;
  bool started = false;
  for (int bit = top; bit >= 0; bit--) {
    if (started) {
      m.B = m.B + m.a * m.B + m.b * m.D;
      m.A = m.A + m.a * m.A;
      m.D = m.D + m.d * m.D;
      m.b = m.b * (m.a + m.d);
      m.a = m.a * m.a;
      m.d = m.d * m.d;
    }
    if ((_n >> bit) & 1) {
      m.B = m.B + m.b;
      m.A = m.A + m.a;
      m.D = m.D + m.d;
      m.b = m.a + m.b * _fall;
      m.a = m.a * _stay;
      m.d = m.d * _fall;
      started = true;
    }
  }
  return m;
}

void SumHeldTangents(double _p1, Adj* _p, Adj* _Q, const Adj* _stay, const Adj* _inflow,
                     const Adj* _gap, const Adj* _nackBack, const Adj& _E, int _m, int _K,
                     int, Adj* _delivered) {
  const double fall = _stay[0].v;
  double c = _nackBack[0].v;
  for (int i = 1; i < _m; i++) {
    c = c * _gap[i - 1].v;
    double d = _E.v * _nackBack[i].v;
    for (int l = i; l < _m; l++) d = d * _gap[l].v;
    const double stay = _stay[i].v;
    // Per unit of t and per unit of a: the occupation and the last probability.
    double tt = 1, heldT = 0, ta = 0, heldA = 0;
    if (_K >= 2) {
      const MatrixSums sums = SumOfPowers(stay, fall, _K - 1);
      tt = sums.a;
      heldT = sums.A;
      ta = c * _p1 * sums.b;
      heldA = c * _p1 * sums.B;
    }
    _Q[i] = Adj::Binary(0, _p[i], heldT, _inflow[i], heldA);
    _p[i] = Adj::Binary(0, _p[i], tt, _inflow[i], ta);
    *_delivered = Adj::Binary(_delivered->v, *_delivered, 1, _Q[i], d);
  }
}

// Reverse mode's iterations 2..K, where every position is a state and every rate lies in [0, 1]:
// their adjoint formed by hand instead of recorded operation by operation. The iterations are
// evaluated as always, on constant copies of their inputs (so that they record nothing), and the
// block keeps each iteration's state probabilities before the step and whether it was charged.
// Its results (the occupations Q, the delivered probability, the state probabilities after the
// last iteration) are recorded as operations without operands; the sweep then carries their
// adjoints back through the iterations, last to first, by the transpose of the step. With x the
// probabilities before the step, S_i = R_(i-1) + nackBack_i x_i the NACK-driven mass reaching
// state i's hop and R_i = gap_i S_i, v_i = stay_i x_i + inflow_i R_(i-1), delivered += E R_(m-1):
// for i = m-1 down to 0, with rho the adjoint of R_i and lambda_i that of v_i,
//   gap_i-bar += rho S_i, sigma = gap_i rho, nackBack_i-bar += sigma x_i,
//   stay_i-bar += lambda_i x_i, inflow_i-bar += lambda_i R_(i-1),
//   x_i-bar = sigma nackBack_i + lambda_i stay_i (+ Q_i-bar where the iteration was charged),
//   and rho = sigma + lambda_i inflow_i for R_(i-1);
// E-bar += delivered-bar R_(m-1). That is O(m) per iteration and adjoint, as the step itself,
// with m probabilities per iteration kept instead of seven recorded operations per state. Every
// partial is a probability or a coefficient in [0, 1], never negative, so the sizes and the bound
// that the sweep carries beside the adjoints (AdjSweep) follow the same recurrence.
class IterationBlock : public AdjTape::Block {
 public:
  // Takes the iterations' inputs; the iterations then run on the values (P, Q, Delivered and
  // the coefficients below).
  void Begin(int _m, int _charged, const Adj* _p, const Adj* _Q, const Adj* _stay,
             const Adj* _inflow, const Adj* _gap, const Adj* _nackBack, const Adj& _E,
             const Adj& _delivered) {
    m_ = _m;
    charged_ = _charged;
    in_.resize(5 * _m);
    coef_.resize(4 * _m);
    p_.resize(_m);
    Q_.resize(_m);
    for (int i = 0; i < _m; i++) {
      const Adj* const inputs[5] = {&_p[i], &_stay[i], &_inflow[i], &_gap[i], &_nackBack[i]};
      for (int k = 0; k < 5; k++) in_[k * _m + i] = *inputs[k];
      for (int k = 0; k < 4; k++) coef_[k * _m + i] = inputs[k + 1]->v;
      p_[i] = _p[i].v;
      Q_[i] = _Q[i].v;
    }
    E_ = _E;
    delivered_ = _delivered;
    deliveredValue_ = _delivered.v;
    trail_.clear();
    chargedAt_.clear();
  }
  double* P() { return p_.data(); }
  double* Q() { return Q_.data(); }
  double* Delivered() { return &deliveredValue_; }
  const double* Stay() const { return &coef_[0]; }
  const double* Inflow() const { return &coef_[m_]; }
  const double* Gap() const { return &coef_[2 * m_]; }
  const double* NackBack() const { return &coef_[3 * m_]; }
  // An iteration about to step from _p, charged or not.
  void Keep(const double* _p, bool _charged) {
    trail_.insert(trail_.end(), _p, _p + m_);
    chargedAt_.push_back(_charged);
  }
  // Records the results in the places of the probabilities, the occupations (where some
  // iteration was charged) and the delivered probability.
  void End(bool _recovered, Adj* _p, Adj* _Q, Adj* _delivered) {
    AdjTape& tape = AdjTape::Current();
    const int first = tape.Size();
    out_.assign(2 * m_ + 1, -1);
    for (int i = 0; i < m_; i++) {
      _p[i] = Adj::Input(p_[i]);
      out_[i] = _p[i].i;
      if (_recovered && i < charged_) {
        _Q[i] = Adj::Input(Q_[i]);
        out_[m_ + i] = _Q[i].i;
      }
    }
    *_delivered = Adj::Input(deliveredValue_);
    out_[2 * m_] = _delivered->i;
    tape.PushBlock(first, this);
  }

  void Sweep(AdjTape::Lanes* _adj, int _lanes) override {
    if (_lanes <= 3)
      SweepOf<3>(_adj);
    else
      SweepOf<std::tuple_size<AdjTape::Lanes>::value>(_adj);
  }

 private:
  template <int L>
  void SweepOf(AdjTape::Lanes* _adj) {
    using Lanes = AdjTape::Lanes;
    const int m = m_;
    lambda_.assign(m, Lanes{});
    Qbar_.assign(m, Lanes{});
    bar_.assign(4 * m, Lanes{});
    Lanes dbar{}, Ebar{};
    auto take = [&](int _i, Lanes* _to) {
      if (_i < 0) return;
      *_to = _adj[_i];
      _adj[_i] = Lanes{};
    };
    for (int i = 0; i < m; i++) {
      take(out_[i], &lambda_[i]);
      take(out_[m + i], &Qbar_[i]);
    }
    take(out_[2 * m], &dbar);
    const double* stay = &coef_[0];
    const double* inflow = &coef_[m];
    const double* gap = &coef_[2 * m];
    const double* nackBack = &coef_[3 * m];
    Lanes* stayBar = &bar_[0];
    Lanes* inflowBar = &bar_[m];
    Lanes* gapBar = &bar_[2 * m];
    Lanes* nackBackBar = &bar_[3 * m];
    reach_.resize(2 * m);
    double* before = &reach_[0];  // R_(i-1)
    double* sum = &reach_[m];     // S_i
    for (int step = static_cast<int>(chargedAt_.size()) - 1; step >= 0; step--) {
      const double* x = &trail_[static_cast<size_t>(step) * m];
      double R = 0;
      for (int i = 0; i < m; i++) {
        before[i] = R;
        sum[i] = i == 0 ? nackBack[0] * x[0] : R + nackBack[i] * x[i];
        R = gap[i] * sum[i];
      }
      Lanes rho;
      for (int l = 0; l < L; l++) {
        Ebar[l] += dbar[l] * R;
        rho[l] = dbar[l] * E_.v;
      }
      const bool charged = chargedAt_[step];
      for (int i = m - 1; i >= 0; i--) {
        Lanes& lambda = lambda_[i];
        for (int l = 0; l < L; l++) {
          gapBar[i][l] += rho[l] * sum[i];
          const double sigma = gap[i] * rho[l];
          nackBackBar[i][l] += sigma * x[i];
          stayBar[i][l] += lambda[l] * x[i];
          inflowBar[i][l] += lambda[l] * before[i];
          rho[l] = sigma + lambda[l] * inflow[i];
          lambda[l] = sigma * nackBack[i] + lambda[l] * stay[i];
        }
        if (charged && i < charged_)
          for (int l = 0; l < L; l++) lambda[l] += Qbar_[i][l];
      }
    }
    auto give = [&](const Adj& _x, const Lanes& _g) {
      if (_x.i < 0) return;
      for (int l = 0; l < L; l++) _adj[_x.i][l] += _g[l];
    };
    for (int i = 0; i < m; i++) {
      give(in_[i], lambda_[i]);
      for (int k = 0; k < 4; k++) give(in_[(k + 1) * m + i], bar_[k * m + i]);
    }
    give(E_, Ebar);
    give(delivered_, dbar);
  }

  int m_ = 0, charged_ = 0;
  std::vector<Adj> in_;       // p, stay, inflow, gap, nackBack; m each
  std::vector<double> coef_;  // their values: stay, inflow, gap, nackBack
  Adj E_, delivered_;
  std::vector<double> p_, Q_;  // the values the iterations run on
  double deliveredValue_ = 0;
  std::vector<double> trail_;   // per iteration, the m probabilities before its step
  std::vector<char> chargedAt_;  // per iteration, whether it was charged
  std::vector<int> out_;        // the results: p (m), Q (m), delivered
  std::vector<AdjTape::Lanes> lambda_, Qbar_, bar_;
  std::vector<double> reach_;
};

IterationBlock& ThreadIterationBlock() {
  thread_local IterationBlock block;
  return block;
}

// The cost vectors of attempt 1 (_first) and of a later attempt that is made for sure (_later),
// not yet divided by W, outcome by outcome as the literal model adds them: for rates outside
// [0, 1], where the sums over the outcomes are no longer known to be 1 and a rate of nan makes
// every outcome that involves it nan.
template <typename T>
void LiteralAttempts(const HopVectorsOf<T>& _v, const FastSettings& _s, T* _first, T* _later) {
  const int N = _v.nhops;
  const T* PE_ack = _v.PE_ack;
  const T* PE_ear = _v.PE_ear;
  for (int z = 0; z <= N; z++) _first[z] = _later[z] = 0;
  auto R = [&](int _g) {
    T p = 1;
    for (int f = _g + 1; f <= N; f++) p = p * (1 - PE_ack[f]);
    if (_g >= 1) p = p * PE_ack[_g];
    return p;
  };
  T D = 1;
  if (_s.ear) {
    for (int g = 0; g <= N - 1; g++) {
      T L = 1;
      for (int f = 1; f <= g; f++) L = L * (1 - PE_ear[f]);
      L = L * PE_ear[g + 1];
      for (int z = 1; z <= g; z++) _later[z - 1] += L * _v.costEarS[z];
      _later[g] += L * _v.costEarF[g + 1];
    }
    D = ComplementProduct(PE_ear, 1, N);
  }
  for (int g = N; g >= 0; g--) {
    const T r = R(g);
    for (int z = g + 1; z <= N; z++) _first[z] += _v.costAckS[z] * r;
    if (g >= 1) _first[g] += _v.costAckF[g] * r;
    const T w = D * r;
    if (_s.ear)
      for (int z = 1; z <= N; z++) _later[z - 1] += w * _v.costEarS[z];
    for (int z = g + 1; z <= N; z++) _later[z] += w * _v.costAckS[z];
    if (g >= 1) _later[g] += w * _v.costAckF[g];
  }
}

// The final acknowledgement: attempt 1 is the receiver's ACK, every later attempt (made while no
// ACK has arrived) the source's EAR and then a new ACK. Attempt k >= 2 has the weight
// err(k - 1), the chance that every earlier attempt failed, and the same cost vector, so all
// attempts cost the first attempt's vector plus the sum of those weights times the later
// attempts' vector. err(k) = err1 (1 - b)^(k-1), with err1 = 1 - prob_ack the first attempt's
// failure and b = prob_ear prob_ack a later attempt's success, so both the sum of the weights and
// the chance that some ACK arrived have closed forms in logarithms, which keep their digits where
// 1 - err would leave only those above the rounding of 1.
template <typename T>
void EvaluateAcknowledgement(const HopVectorsOf<T>& _v, const FastSettings& _s,
                             FastWorkspaceOf<T>* _ws, T* _ackRow, FastResultOf<T>* _out) {
  using S = Scalar<T>;
  const int N = _v.nhops;
  const int attempts = _s.ackIterations;
  const T* PE_ack = _v.PE_ack;
  const T* PE_ear = _v.PE_ear;
  const double c = _v.W;

  bool bounded = true;
  for (int g = 1; g <= N; g++) {
    bounded = bounded && InUnit(PE_ack[g]) && IsFinite(_v.costAckS[g]) && IsFinite(_v.costAckF[g]);
    if (_s.ear)
      bounded =
          bounded && InUnit(PE_ear[g]) && IsFinite(_v.costEarS[g]) && IsFinite(_v.costEarF[g]);
  }

  // Suffix products of the ACK's hops: ackFrom[z] = product over x = z..N of (1 - PE_ack[x]),
  // the chance that the ACK crosses hops N down to z.
  T* ackFrom = Grown(&_ws->work, N + 2);
  ackFrom[N + 1] = 1;
  for (int z = N; z >= 1; z--) ackFrom[z] = (1 - PE_ack[z]) * ackFrom[z + 1];
  const T prob_ack = ackFrom[1];
  // The ACK is lost on some hop: a sum of positive terms, where 1 - prob_ack would cancel.
  T err1 = 0;
  for (int g = 1; g <= N; g++) err1 += PE_ack[g] * ackFrom[g + 1];

  // The EAR crosses hops 1..q and is lost on hop q + 1 (lostAt), or crosses them all (D).
  T* lostAt = Grown(&_ws->lostAt, N + 2);
  T D = 1, earLost = 0;
  if (_s.ear) {
    for (int g = 1; g <= N; g++) {
      lostAt[g - 1] = D * PE_ear[g];
      earLost += lostAt[g - 1];
      D = D * (1 - PE_ear[g]);
    }
  }
  const T b = D * prob_ack;
  const T laterFails = earLost + D * err1;  // 1 - b, without cancellation

  // Attempt 1: position z pays the ACK's crossing of hop z and its loss there.
  T* first = Grown(&_ws->ackFirst, N + 1);
  T* later = Grown(&_ws->ackLater, N + 1);
  if (bounded) {
    first[0] = 0;
    for (int z = 1; z <= N; z++)
      first[z] = _v.costAckS[z] * ackFrom[z] + _v.costAckF[z] * PE_ack[z] * ackFrom[z + 1];
  } else {
    LiteralAttempts(_v, _s, first, later);
  }
  for (int z = 0; z <= N; z++) _ackRow[z] = first[z] / c;

  T weights;  // sum over k = 2..attempts of err(k - 1)
  if (bounded) {
    const T logFirst = S::Value(prob_ack) < 0.5 ? S::Log1p(-prob_ack) : S::Log(err1);
    const T logLater = S::Value(b) < 0.5 ? S::Log1p(-b) : S::Log(laterFails);
    T logErr = logFirst;
    T geometric = 0;  // sum over i = 0..attempts-2 of (1 - b)^i
    if (attempts > 1) {
      const T later = (attempts - 1) * logLater;
      logErr += later;
      if (S::Value(b) != 0) {
        geometric = -S::Expm1(later) / b;
      } else {
        geometric = attempts - 1.0;
        // At b = 0 the sum is attempts - 1, and it moves with b by minus the sum of i.
        if constexpr (S::kTangents) geometric -= b * (0.5 * (attempts - 1.0) * (attempts - 2.0));
      }
    }
    _out->probAckErr = S::Exp(logErr);
    _out->probAckArrived = -S::Expm1(logErr);
    weights = err1 * geometric;
  } else {
    // Outside [0, 1] there are no logarithms: the attempts one by one, as the model forms them.
    T err = 1 - prob_ack;
    weights = 0;
    for (int k = 2; k <= attempts; k++) {
      weights += err;
      err = err * (1 - b);
    }
    _out->probAckErr = err;
    _out->probAckArrived = 1 - err;
  }
  // Later attempts that never happen add nothing; outside [0, 1] the literal model still forms
  // their charges, of weight 0, and 0 times an infinite EAR cost makes them not a number.
  if (attempts < 2 || (S::IsZero(weights) && bounded)) return;

  // A later attempt: the EAR lost on hop q + 1 after crossing hops 1..q (position q pays the lost
  // hop, the positions before it the crossed ones), or the EAR across the whole path followed by
  // the ACK of attempt 1.
  if (!bounded) {
    // The source pays for nothing in a later attempt without EAR: the model charges it nothing
    // there, whatever the weights (which an ACK rate of inf makes infinite).
    for (int q = 0; q <= N; q++)
      _ackRow[q] = (q > 0 || _s.ear ? first[q] + weights * later[q] : first[q]) / c;
    return;
  }
  T lostBeyond = 0;  // the EAR crossed hop q + 1 and was lost further on
  for (int q = N; q >= 0; q--) {
    T v = D * first[q];
    if (_s.ear && q < N) {
      v +=
          _v.costEarF[q + 1] * lostAt[q] + _v.costEarS[q + 1] * lostBeyond + D * _v.costEarS[q + 1];
      lostBeyond += lostAt[q];
    }
    _ackRow[q] = (first[q] + weights * v) / c;
  }
}

}  // namespace

// The coefficients and iteration 1 in reverse mode, where every position up to the last hop is a
// state (each caching probability has a derivative) and every rate lies in [0, 1]. The sums
// over the path from each state that the general form takes one by one, in O(n) per state,
// follow from the next state's by one step backwards: with q = 1 - PE[h+1] and u = 1 - cp[h+1],
// G(h) = PE[h+1] + q u G(h+1), onward(h) = q cp[h+1] + q u onward(h+1), and the NACK's loss
// and crossing from h likewise; iteration 1 leaves the state h with cp[h] S(1, h) G(h) (the
// source with G(0) M / W). That records O(n) operations per flow instead of O(n^2), the same
// quantities up to the rounding of reordered products.
void FormEveryState(const HopVectorsOf<Adj>& _v, const Adj& _earAll, const Adj& _earMissed,
                    Adj* _stay, Adj* _inflow, Adj* _gap, Adj* _nackBack, Adj* _p, Adj* _leave,
                    Adj* _staySource, Adj* _deliverSource, double* _lostFirst) {
  const int n = _v.nhops;
  const Adj* PE = _v.PE_data;
  const Adj* PE_nack = _v.PE_nack;
  const Adj* cp = _v.cp;
  Adj g = PE[n], onward = 1 - PE[n], nackLost = PE_nack[n], nackOn = 1 - PE_nack[n];
  for (int h = n - 1; h >= 0; h--) {
    if (h < n - 1) {
      const Adj q = 1 - PE[h + 1], u = 1 - cp[h + 1];
      const Adj qu = q * u;
      g = PE[h + 1] + qu * g;
      onward = q * cp[h + 1] + qu * onward;
      nackLost = PE_nack[h + 1] + (1 - PE_nack[h + 1]) * nackLost;
      nackOn = (1 - PE_nack[h + 1]) * nackOn;
    }
    _stay[h] = _earMissed + _earAll * (nackLost + nackOn * g);
    _inflow[h] = cp[h] * g * _earAll;
    _nackBack[h] = nackOn;
    _gap[h] = 1 - PE[h + 1];
    _p[h] = g;  // G(h), for iteration 1 below
    if (h == 0) {
      *_leave = _earAll * nackOn * onward;
      *_staySource = _stay[0];
      *_deliverSource = _earAll * _gap[0] * nackOn;
    }
  }
  _p[0] = _p[0] * _v.M / _v.W;
  Adj S1h = 1;
  for (int h = 1; h <= n - 1; h++) {
    S1h = S1h * (1 - PE[h]);
    _p[h] = cp[h] * S1h * _p[h];
  }
  double S1f = 1, U1f = 1, lost = 0;
  for (int f = 0; f <= n - 1; f++) {
    lost += S1f * U1f * PE[f + 1].v * (_v.W - _v.M) / _v.W;
    S1f = S1f * (1 - PE[f + 1].v);
    U1f = U1f * (1 - cp[f + 1].v);
  }
  *_lostFirst = lost;
}

// Iterations _k.._K of EvaluateFlowFastOf (see there for the step, the charges and the stop),
// over the scalar T: the probabilities _p, the occupations _Q and the delivered probability move
// on; returns the first iteration not run. With kMargin they run on the values of reverse mode
// (in double, IterationBlock): the stop takes reverse mode's margin (TangentsSettled), and
// _keep(p, charged) is told of every iteration before its step.
template <typename T, bool kMargin, typename Keep>
inline int IterateStates(int _k, int _K, int _m, int _charged, int _target, bool _bounded,
                         bool _stop, bool _toTarget, double _lostFirst, const T* _stay,
                         const T* _inflow, const T* _gap, const T* _nackBack, const T& _E,
                         const double* _growth, T* _p, T* _Q, T* _delivered, double* _mass,
                         bool* _recovered, const Keep& _keep) {
  using S = Scalar<T>;
  const int m = _m, charged = _charged, target = _target, K = _K;
  const bool bounded = _bounded, stop = _stop, toTarget = _toTarget;
  const double lostFirst = _lostFirst;
  const T *stay = _stay, *inflow = _inflow, *gap = _gap, *nackBack = _nackBack;
  const T& E = _E;
  const double* growth = _growth;
  T *p = _p, *Q = _Q;
  T& delivered = *_delivered;
  double* mass = _mass;
  bool& recovered = *_recovered;
  int k = _k;
  while (k <= K) {
    const int last = K - k < kStopEvery ? K : k + kStopEvery - 1;
    if (m == 1 && !kMargin) {
      // The source alone holds the packet (no node keeps copies): the same step, unrolled.
      const T stay0 = stay[0], gap0 = gap[0], nackBack0 = nackBack[0];
      T p0 = p[0], Q0 = Q[0], d = delivered;
      for (; k <= last; k++) {
        if (bounded ? ChargedWithin(d, lostFirst, &p0, 1) : Charged(d)) {
          Q0 += p0;
          recovered = true;
        }
        const T v = stay0 * p0;
        const T R = gap0 * (nackBack0 * p0);
        p0 = target != 0 ? S::Flush(v) : v;
        d = E * R + d;
      }
      p[0] = p0;
      Q[0] = Q0;
      delivered = d;
    }
    for (; k <= last; k++) {
      const bool chargedNow =
          bounded ? ChargedWithin(delivered, lostFirst, p, m) : Charged(delivered);
      if constexpr (kMargin) _keep(p, chargedNow);
      if (chargedNow) {
        for (int i = 0; i < charged; i++) Q[i] += p[i];
        recovered = true;
      }

      // The step. A state probability below the smallest normal double is taken as 0: it can
      // no longer change any reported figure, and arithmetic on subnormal numbers is many times
      // slower. The target state below the receiver is the exception: its probability is PEP,
      // which a compensated cost divides by, so that a subnormal PEP still gives a finite cost.
      const T p0 = p[0];
      T v = stay[0] * p0;
      T R = gap[0] * (nackBack[0] * p0);
      p[0] = target != 0 ? S::Flush(v) : v;
      for (int i = 1; i < m; i++) {
        const T ph = p[i];
        v = stay[i] * ph + inflow[i] * R;
        R = gap[i] * (R + nackBack[i] * ph);
        p[i] = i != target ? S::Flush(v) : v;
      }
      delivered = E * R + delivered;
    }
    if (!stop || k > K) continue;
    double held = 0;
    for (int i = 0; i < m; i++) {
      held += S::Value(p[i]);
      mass[i] = held;
    }
    bool done;
    if (toTarget) {
      done = mass[charged - 1] == 0;
    } else {
      done = kRoundsAway * held <= S::Value(delivered) || held == 0;
      for (int i = 0; done && i < charged; i++) {
        // A state kept live only for its derivative never holds probability: its occupation
        // stays 0 (the tangents are settled below).
        if constexpr (S::kTangents || kMargin)
          if (S::Value(p[i]) == 0 && S::Value(inflow[i]) == 0) continue;
        done = mass[i] == 0 || kRoundsAway * mass[i] <= S::Value(Q[i]);
      }
    }
    if constexpr (kMargin)
      done = done && MarginSettled(p, Q, delivered, inflow, m, charged, toTarget, K - k);
    else if constexpr (S::kTangents)
      done = done && TangentsSettled(p, Q, delivered, inflow, m, charged, toTarget, growth, K - k);
    if (done) break;
  }
  return k;
}

template <typename T>
void EvaluateFlowFastOf(const HopVectorsOf<T>& _v, const FastSettings& _s, FastWorkspaceOf<T>* _ws,
                        T* _row, T* _ackRow, FastResultOf<T>* _out) {
  using S = Scalar<T>;
  using Wide = typename S::Wide;
  const int n = _v.nhops;
  for (int q = 0; q <= n; q++) _row[q] = _ackRow[q] = 0;
  _out->probAckErr = _out->probAckArrived = 0;
  _out->iterationsRun = 1;
  _out->summedAtOnce = false;
  // A path of the source alone: the packet is at its destination from the start, and no hop,
  // data or acknowledgement, costs anything.
  if (n == 0) {
    _out->PEP = 1.0;
    // Its acknowledgement has nothing to cross: the first attempt arrives.
    if (_s.ackIterations > 0) _out->probAckArrived = 1.0;
    return;
  }

  const T* PE = _v.PE_data;
  const T* PE_nack = _v.PE_nack;
  const T* PE_ear = _v.PE_ear;
  const T* cp = _v.cp;
  const int W = _v.W;
  const int M = _v.M;
  const double c = W;
  const int K = _s.iterations;
  const int th = _s.targetHops;
  // States that iterations are charged from: those that can end in a state up to the target.
  const int H = th < n - 1 ? th : n - 1;
  const bool bounded = WithinModelRange(_v, _s);

  FastWorkspaceOf<T>& ws = *_ws;
  // The live states, ascending. A caching probability of 0 whose derivative is sought (its
  // tangent is not 0) keeps its state live: the probability of that state is 0, but not its
  // derivative.
  int* live = Grown(&ws.live, n + 1);
  int m = 0;
  live[m++] = 0;
  for (int h = 1; h <= n - 1; h++)
    if (!bounded || !S::IsZero(cp[h])) live[m++] = h;

  T* p = Grown(&ws.p, m);
  T* Q = Grown(&ws.Q, m);
  T* stay = Grown(&ws.stay, m);
  T* inflow = Grown(&ws.inflow, m);
  T* gap = Grown(&ws.gap, m);
  T* nackBack = Grown(&ws.nackBack, m);
  double* mass = Grown(&ws.mass, m);
  T* Nsuf = Grown(&ws.Nsuf, n + 2);

  // N(a, n) for a = 1..n+1.
  Nsuf[n + 1] = 1;
  for (int a = n; a >= 1; a--) Nsuf[a] = (1 - PE_nack[a]) * Nsuf[a + 1];
  const T E = _s.ear ? ComplementProduct(PE_ear, 1, n) : T(1.0);

  // Per live state h: G(h), the chance that a transmission from h is lost before a further copy
  // is kept, and its complement (a further copy kept, or delivery), summed from positive terms
  // rather than formed as 1 - G(h). Then the step's coefficients: stay[i] = 1 - E N(h+1, n)
  // (1 - G(h)), the chance that an iteration leaves the packet at h; inflow[i] = cp[h] G(h) E,
  // the factor of h in every move into h; gap[i] = S(h+1, h'), the hops up to the next live
  // state h' (or to the receiver); nackBack[i] = N(h+1, n).
  //
  // The coefficients are formed in extended precision and rounded once: every iteration applies
  // them again, so an error of a few units in the last place of stay[i] would grow into an error
  // of K times as many in the probability of a state that the packet stays in over K iterations
  // (the target state below the receiver is reported as such).
  //
  // Where an iteration almost surely moves the packet on (reliable links after many MAC
  // retransmissions), stay[i] is far below 1, and 1 - E N (1 - G) would keep only the digits of
  // stay above the rounding of 1, which the iterations then raise to their power. Within the
  // model's range it is therefore summed from positive terms: the EAR lost (earMissed), the EAR
  // arrived and the NACK lost (nackLost, summed over the hop it is lost on), or both arrived and
  // the transmission lost before a further copy (G).
  Wide earAll = 1, earMissed = 0;
  Wide leaveSource = 0, deliverSource = 0;  // of the source, for the closed form below
  Wide staySource = 1;                      // and its chance of staying, 1 - leaveSource
  if (_s.ear)
    for (int g = 1; g <= n; g++) {
      earMissed += earAll * S::Widen(PE_ear[g]);
      earAll = earAll * (1 - S::Widen(PE_ear[g]));
    }
  // In reverse mode with every position a state, the coefficients and iteration 1 are formed
  // from one pass backwards along the path (FormEveryState).
  double lostFirst = 0;  // see iteration 1 below
  bool formed = false;
  if constexpr (std::is_same_v<T, Adj>) {
    if (bounded && m == n) {
      FormEveryState(_v, earAll, earMissed, stay, inflow, gap, nackBack, p, &leaveSource,
                     &staySource, &deliverSource, &lostFirst);
      formed = true;
    }
  }
  if (!formed) {
    for (int i = 0; i < m; i++) {
      const int h = live[i];
      Wide r = 1, g = 0, onward = 0, nackOn = 1, nackLost = 0;
      for (int f = h; f <= n - 1; f++) {
        g += r * S::Widen(PE[f + 1]);
        const Wide crossed = r * (1 - S::Widen(PE[f + 1]));
        nackLost += nackOn * S::Widen(PE_nack[f + 1]);
        nackOn = nackOn * (1 - S::Widen(PE_nack[f + 1]));
        if (f + 1 <= n - 1) {
          onward += crossed * S::Widen(cp[f + 1]);
          r = crossed * (1 - S::Widen(cp[f + 1]));
        } else {
          onward += crossed;
        }
      }
      const Wide stays =
          bounded ? earMissed + earAll * (nackLost + nackOn * g) : 1 - earAll * nackOn * onward;
      stay[i] = S::Narrow(stays);
      inflow[i] = S::Narrow(S::Widen(cp[h]) * g * earAll);
      nackBack[i] = S::Narrow(nackOn);
      const int next = i + 1 < m ? live[i + 1] : n;
      Wide crossedToNext = 1;
      for (int f = h + 1; f <= next; f++) crossedToNext = crossedToNext * (1 - S::Widen(PE[f]));
      gap[i] = S::Narrow(crossedToNext);
      if (i == 0) {
        leaveSource = earAll * nackOn * onward;
        staySource = stays;
        deliverSource = earAll * crossedToNext * nackOn;
      }
    }
  }

  // Iteration 1, term by term as the literal model forms it; and the probability that it lost
  // the packet (no copy kept and the source's memory gone), which no later iteration changes.
  if (!formed) {
    T S1f = 1, U1f = 1;
    T r = 0;
    for (int f = 0; f <= n - 1; f++) {
      r += S1f * U1f * PE[f + 1] * M / W;
      lostFirst += S::Value(S1f * U1f * PE[f + 1]) * (W - M) / W;
      S1f = S1f * (1 - PE[f + 1]);
      U1f = U1f * (1 - cp[f + 1]);
    }
    p[0] = r;
    T S1h = 1;
    int h = 0;
    for (int i = 1; i < m; i++) {
      for (; h < live[i]; h++) S1h = S1h * (1 - PE[h + 1]);
      T Shf = 1, Uhf = 1;
      r = 0;
      for (int f = h; f <= n - 1; f++) {
        r += cp[h] * S1h * Shf * Uhf * PE[f + 1];
        Shf = Shf * (1 - PE[f + 1]);
        Uhf = Uhf * (1 - cp[f + 1]);
      }
      p[i] = r;
    }
  }
  T delivered = ComplementProduct(PE, 1, n);

  // Live states that are charged, and the index of the target state (-1: the receiver, or a
  // state that never holds the packet).
  int charged = 0;
  while (charged < m && live[charged] <= H) charged++;
  int target = -1;
  for (int i = 0; i < m; i++)
    if (live[i] == th) target = i;

  // Iterations 2..K. Iteration k is charged unless the packet was already delivered with
  // certainty after k - 1 (or that probability is not a number): within the model's range,
  // unless 1e-100 or less of it is undelivered (ChargedWithin).
  //
  // The stop. Every iteration moves probability only forwards (into the same or a later state,
  // or into delivery), so the mass held in the states up to h, mass(h), never grows; a later
  // p(h) is at most mass(h) now, and so is a later addition to Q(h), and every later addition to
  // the delivered probability is at most mass(n - 1). Rounding can make a computed mass grow,
  // but by less than a relative 2^-40 over 10^4 iterations of at most 400 states, so twice the
  // computed mass bounds them all. An addition y to an accumulator x rounds away (x + y == x)
  // when y <= x 2^-54, below half an ulp of x. Hence once 2^55 mass(h) <= Q(h) for every charged
  // state and 2^55 mass(n - 1) <= the delivered probability (or the masses are 0), no later
  // iteration can change any of them, nor the guard above: the results are those of running all
  // K iterations, to the bit. A target state below the receiver is itself a result, so there
  // the evaluation stops only when every state up to it is empty. Outside the model's range the
  // mass is not bounded, and every iteration runs.
  //
  // With tangents the stop must also hold for every tangent of those sums, which is not
  // monotone: see TangentsSettled.
  const bool stop = _s.stopEarly && bounded;
  for (int i = 0; i < m; i++) Q[i] = 0;
  int k = 2;
  bool recovered = false;  // some iteration from 2 on was charged
  // With tangents, the closed form is taken only where its logarithm has a derivative.
  bool closedForm = m == 1;
  if constexpr (S::kTangents) {
    // With tangents, the closed form is taken only where its logarithm has a derivative; and the
    // states kept live only for the derivative of their caching probability of 0 hold no
    // probability and receive none, so the source still holds it alone.
    closedForm = S::Value(leaveSource) > 0 && S::Value(leaveSource) < 1;
    for (int i = 1; i < m; i++)
      closedForm = closedForm && S::Value(p[i]) == 0 && S::Value(inflow[i]) == 0;
  }
  if (closedForm && bounded && _s.closedForm && K > kStopEvery) {
    // Only the source holds the packet: from iteration 2 on it stays with the probability
    // 1 - leave and is delivered with deliver per iteration, so the source's probability at
    // iteration k is p1 (1 - leave)^(k-2), and iterations 2..K hold it for
    // p1 (1 - (1 - leave)^(K-1)) / leave in all, formed with log1p and expm1 so that a leave
    // far below 1 keeps its digits. That is exact where every iteration is charged, which holds
    // unless the delivered probability comes so close to 1 that the stepped sum could round to
    // it (the stepped sum is within K ulps of the exact one); there the iterations are stepped,
    // as are the few of a short run.
    using WideReal = decltype(S::Value(std::declval<Wide>()));
    const Wide p1 = S::Widen(p[0]);
    const WideReal iterations = K - 1;
    Wide held, rest;  // the sum over iterations 2..K of p / p1, and (1 - leave)^(K-1)
    if (S::Value(leaveSource) == 0) {
      held = iterations;
      rest = 1;
    } else if (S::Value(leaveSource) >= 1) {
      held = 1;
      rest = 0;
    } else {
      // A leave near 1 leaves 1 - leave with only the digits above its rounding: the stay, summed
      // from the losses, keeps them.
      const Wide logStay =
          S::Value(leaveSource) < 0.5 ? S::Log1p(-leaveSource) : S::Log(staySource);
      held = -S::Expm1(iterations * logStay) / leaveSource;
      rest = S::Exp(iterations * logStay);
    }
    const Wide Q0 = p1 * held;
    Wide deliverAll = deliverSource;  // the source's retransmission arrives
    if constexpr (S::kTangents) {
      deliverAll = earAll * nackBack[0];
      for (int i = 0; i < m; i++) deliverAll = deliverAll * gap[i];
    }
    const Wide d = S::Widen(delivered) + deliverAll * Q0;
    const long double margin = std::max(0x1p-30L, K * 0x1p-50L);
    if (1 - S::Value(d) > margin) {
      Q[0] = S::Narrow(Q0);
      delivered = S::Narrow(d);
      if constexpr (S::kTangents)
        SumHeldTangents(S::Value(p1), p, Q, stay, inflow, gap, nackBack, E, m, K, target,
                        &delivered);
      const T last = S::Narrow(p1 * rest);
      p[0] = target != 0 ? S::Flush(last) : last;
      k = K + 1;
      _out->summedAtOnce = true;
    }
  }
  double* growth = nullptr;
  if constexpr (S::kTangents) {
    growth = Grown(&ws.growth, S::kCount);
    TangentGrowth(stay, inflow, gap, nackBack, E, m, growth);
  }
  // In reverse mode with every position a state, the iterations run on the values, and their
  // adjoint is formed by hand (IterationBlock).
  bool byHand = false;
  if constexpr (std::is_same_v<T, Adj>) {
    if (formed && k <= K) {
      IterationBlock& block = ThreadIterationBlock();
      block.Begin(m, charged, p, Q, stay, inflow, gap, nackBack, E, delivered);
      k = IterateStates<double, true>(
          k, K, m, charged, target, bounded, stop, th < n, lostFirst, block.Stay(), block.Inflow(),
          block.Gap(), block.NackBack(), E.v, nullptr, block.P(), block.Q(), block.Delivered(),
          mass, &recovered, [&](const double* _p, bool _charged) { block.Keep(_p, _charged); });
      block.End(recovered, p, Q, &delivered);
      byHand = true;
    }
  }
  if (!byHand)
    k = IterateStates<T, false>(k, K, m, charged, target, bounded, stop, th < n, lostFirst, stay,
                                inflow, gap, nackBack, E, growth, p, Q, &delivered, mass,
                                &recovered, [](const T*, bool) {});
  _out->iterationsRun = k - 1 > 1 ? k - 1 : 1;
  if constexpr (S::kTangents) {
    ws.left = K - (k - 1) > 0 ? K - (k - 1) : 0;
    ws.held = 0;
    for (int i = 0; i < m; i++) ws.held += std::fabs(S::Value(p[i]));
    ws.states = m;
    ws.charged = charged;
    ws.target = th == n ? -1 : target;
    ws.E = E;
    ws.delivered = delivered;
  }
  _out->PEP = th == n ? delivered : (target >= 0 ? p[target] : T(0.0));

  // The charges, from the occupation Q of every charged state. Per path position q:
  // holdData[q]: the weight of transmissions of data from a holder at q (iteration 1 from the
  // source, then every iteration that moves the packet); holdMoved[q]: the same weight times the
  // chance that the retransmission ends in a charged state, which is what the EAR and the NACKs
  // of those iterations are paid with; holdStay[q]: the iterations that start from q.
  T* holdData = Grown(&ws.holdData, n + 1);
  T* holdMoved = Grown(&ws.holdMoved, n + 1);
  T* holdStay = Grown(&ws.holdStay, n + 1);
  for (int q = 0; q <= n; q++) holdData[q] = holdMoved[q] = holdStay[q] = 0;
  holdData[0] = 1;  // iteration 1

  // The charged outcomes of a transmission that reached position q: lost on hop q + 1 with no
  // copy beyond the target (lostHere[q] = PE[q+1] U(th+1, q)), or carried on over hop q + 1 and
  // then charged (onwardCharged[q]); with the target at the receiver every outcome is charged,
  // and these are PE[q+1] and 1 - PE[q+1].
  T* lostHere = Grown(&ws.lostHere, n + 1);
  T* onwardCharged = Grown(&ws.onwardCharged, n + 1);
  // Outside the model's range these are summed over the outcomes beyond q as the literal model
  // sums them, so that a rate of nan further on makes them nan as it makes the model's charges.
  if (th == n && bounded) {
    for (int q = 0; q <= n - 1; q++) {
      lostHere[q] = PE[q + 1];
      onwardCharged[q] = 1 - PE[q + 1];
    }
  } else {
    // The literal model weighs the first transmission's outcomes with the chance that no node
    // up to the loss kept a copy, U(1, f), whatever the target: a caching probability that is
    // not finite makes the charges of every position that the source's transmission reaches not
    // a number, also where the outcomes' weights would otherwise add up to one loss.
    T unknownCopies = 0;
    for (int h = 1; h <= n - 1; h++) unknownCopies += T(cp[h]) - cp[h];
    T noCopy = 1;  // U(th+1, q)
    for (int q = 0; q <= n - 1; q++) {
      if (q > th) noCopy = noCopy * (1 - cp[q]);
      lostHere[q] = PE[q + 1] * noCopy + unknownCopies;
    }
    onwardCharged[n - 1] = th == n ? 1 - PE[n] : T(0);
    for (int q = n - 2; q >= 0; q--)
      onwardCharged[q] = (1 - PE[q + 1]) * (lostHere[q + 1] + onwardCharged[q + 1]);
  }
  for (int i = 0; i < charged; i++) {
    // A state that never held the packet adds nothing, except outside the model's range: there
    // the literal model still forms every recovery outcome's weight from the state's
    // probability 0, and 0 times an infinite factor (a NACK rate of inf) makes it not a number.
    if (S::IsZero(Q[i]) && (bounded || !recovered)) continue;
    const int j = live[i];
    const T a = Q[i] * E * Nsuf[j + 1];  // iterations that move the packet from j
    holdData[j] += a;
    holdMoved[j] = th == n && bounded ? a : a * (lostHere[j] + onwardCharged[j]);
    holdStay[j] = Q[i];
  }

  // Data: the weight of transmissions that reach position q, carried forward hop by hop, times
  // the expected cost of hop q + 1 for a packet at q.
  {
    // Outside the model's range every position up to the last hop is charged as the literal
    // model charges the first transmission's outcomes, whatever their weights: one that never
    // reaches a position (a data rate of 1 before it) still makes 0 times the position's cost,
    // which a MAC acknowledgement rate of inf makes not a number.
    T reach = 0;
    for (int q = 0; q <= n - 1; q++) {
      reach = (q > 0 ? (bounded ? Times(reach, T(1 - PE[q])) : reach * (1 - PE[q])) : T(0)) +
              holdData[q];
      // With the target below the receiver, delivery is never charged: the model forms no
      // charge of the last hop crossed, whatever its cost (a MAC acknowledgement rate of 1e308
      // makes it infinite).
      const T onward = q == n - 1 && th < n ? T(0) : _v.costDataS[q + 1] * onwardCharged[q];
      const T cost = onward + _v.costDataF[q + 1] * lostHere[q];
      if (bounded)
        Charge(_row, q, reach, cost);
      else
        _row[q] += reach * cost;
    }
  }

  // EAR and NACK of the iterations that leave the packet where it is: qn[g], the EAR arrived
  // and the NACK from the receiver is lost on hop g; qnSuffix[h], lost on some hop beyond h.
  T* qn = Grown(&ws.qn, n + 2);
  T* qnSuffix = Grown(&ws.qnSuffix, n + 2);
  qnSuffix[n] = 0;
  for (int g = n; g >= 1; g--) {
    qn[g] = E * Nsuf[g + 1] * PE_nack[g];
    qnSuffix[g - 1] = qnSuffix[g] + qn[g];
  }

  // The EAR and NACK charges of the recovery iterations. Outside the model's range, once some
  // iteration from 2 on is charged, the literal model forms every one of them for every state up
  // to the target, also those of weight 0, and 0 times a cost that is not finite (a MAC
  // acknowledgement rate of nan) makes them not a number; so do these, at every position the
  // literal model charges. Within the range a weight of 0 adds nothing.
  const bool formEvery = !bounded && recovered;
  auto chargeControl = [&](int _q, const T& _w, const T& _cost) {
    if (formEvery)
      _row[_q] += _w * _cost;
    else
      Charge(_row, _q, _w, _cost);
  };

  if (_s.ear) {
    // Every moving iteration and every iteration whose NACK is lost sends the EAR over the
    // whole path; every other staying one loses it on the way (earLost: position q pays hop q+1
    // crossed by an EAR lost further on, or lost there).
    T across = 0, lost = 0;
    for (int q = 0; q <= n - 1; q++) {
      across += holdMoved[q] + Times(holdStay[q], qnSuffix[q]);
      lost += holdStay[q];
    }
    T* earLost = Grown(&ws.earLost, n + 1);
    T crossedAll = 1, lostBeyond = 0;
    T* lostAt = Grown(&ws.lostAt, n + 2);
    for (int g = 1; g <= n; g++) {
      lostAt[g] = PE_ear[g] * crossedAll;
      crossedAll = crossedAll * (1 - PE_ear[g]);
    }
    for (int g = n; g >= 1; g--) {
      earLost[g - 1] = _v.costEarF[g] * lostAt[g] + _v.costEarS[g] * lostBeyond;
      lostBeyond += lostAt[g];
    }
    for (int q = 0; q <= n - 1; q++) {
      chargeControl(q, across / c, _v.costEarS[q + 1]);
      chargeControl(q, lost / c, earLost[q]);
    }
  }

  if (_s.nack) {
    // Position z sends the NACK over hop z towards the holder j < z in every moving iteration
    // and in every staying one whose NACK is lost below z (lostBelow), and loses it there in
    // those whose NACK is lost on hop z.
    T moving = 0, staying = 0, lostBelow = 0;
    for (int z = 1; z <= n; z++) {
      moving += holdMoved[z - 1];
      // The staying iterations from holders below z - 1 whose NACK was lost on hop z - 1 had
      // crossed hop z; then the holder z - 1 joins those whose NACK crosses or is lost on hop z.
      if (z >= 2) lostBelow += Times(staying, qn[z - 1]);
      staying += holdStay[z - 1];
      chargeControl(z, (moving + lostBelow) / c, _v.costNackS[z]);
      chargeControl(z, Times(staying, qn[z]) / c, _v.costNackF[z]);
    }

    if (_s.nackTOSrc) {
      // From the holder j on to the source: position z <= j sends it over hop z when it got
      // there (N(z+1, j)), and that hop costs S when crossed and F when lost there.
      T back = 0;  // sum over holders j >= z of holdMoved[j] N(z+1, j)
      for (int z = n - 1; z >= 1; z--) {
        back = holdMoved[z] + Times(back, 1 - PE_nack[z + 1]);
        // The NACK goes on towards the source from the holders up to the target only.
        const T cost = _v.costNackS[z] * (1 - PE_nack[z]) + _v.costNackF[z] * PE_nack[z];
        if (z <= H)
          chargeControl(z, back / c, cost);
        else
          Charge(_row, z, back / c, cost);
      }
    }
  }

  if (_s.ackIterations > 0) EvaluateAcknowledgement(_v, _s, _ws, _ackRow, _out);
}

template void EvaluateFlowFastOf<double>(const HopVectorsOf<double>&, const FastSettings&,
                                         FastWorkspaceOf<double>*, double*, double*,
                                         FastResultOf<double>*);
template void EvaluateFlowFastOf<SensDual>(const HopVectorsOf<SensDual>&, const FastSettings&,
                                           FastWorkspaceOf<SensDual>*, SensDual*, SensDual*,
                                           FastResultOf<SensDual>*);
template void EvaluateFlowFastOf<Adj>(const HopVectorsOf<Adj>&, const FastSettings&,
                                      FastWorkspaceOf<Adj>*, Adj*, Adj*, FastResultOf<Adj>*);
