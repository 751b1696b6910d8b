#include "CF/fast_model_adjoint.h"

#include <cmath>
#include <tuple>
#include <vector>

namespace fast {

namespace {

// In reverse mode no tangent is at hand while the iterations run. What the iterations left out
// could add to a derivative is bounded afterwards from the record (see sensitivity.cpp), and
// where that bound is not below the derivative's rounding every iteration is run. That bound
// grows with the probability still held times (m + 1) (l + 1)^2 over the l iterations left (the
// tangents grow by the held probability per iteration, and each iteration adds them), so the
// iterations run on until the values' own criterion holds with the held probability taken that
// many times over: then the bound nearly always holds, and the iterations are not run again.
template <typename V>
bool MarginSettled(const StatesOf<V>& _st, const V& _delivered, int _left) {
  using S = Scalar<V>;
  if (_st.toTarget) return true;
  const int m = _st.m, charged = _st.charged;
  const V *p = _st.p, *Q = _st.Q, *inflow = _st.inflow;
  const double times = 0x1p12 * (m + 1.0) * (_left + 1.0) * (_left + 1.0);
  double mass = 0;
  for (int i = 0; i < m; i++) {
    mass += std::fabs(S::Value(p[i]));
    if (i >= charged || (S::Value(p[i]) == 0 && S::Value(inflow[i]) == 0)) continue;
    if (mass != 0 && !(kRoundsAway * times * mass <= std::fabs(S::Value(Q[i])))) return false;
  }
  return mass == 0 || kRoundsAway * times * mass <= std::fabs(S::Value(_delivered));
}

// The steps in reverse mode, recorded operation by operation (kByHand false) or run on the
// values of an IterationBlock (true), which keeps every iteration's probabilities before its step.
class IterationBlock;
template <bool kByHand>
struct MarginSteps {
  static constexpr bool kUnrollSource = !kByHand;
  static constexpr bool kSkipEmpty = true;
  IterationBlock* block = nullptr;
  void Keep(const double* _p, bool _charged) const;
  template <typename V>
  void Keep(const V*, bool) const {}
  template <typename V>
  bool Settled(const StatesOf<V>& _st, const V& _delivered, int _left) const {
    return MarginSettled(_st, _delivered, _left);
  }
};

// The closed form's states 1.._m-1 in reverse mode: each holds no probability, and its
// occupation over iterations 2.._K and its probability after the last are linear in its
// probability after iteration 1 (t) and its inflow (a), both of value 0, with the coefficients
// of the forward recurrence t' = stay t + a c source (see the Dual version in
// fast_model_tangent.h). They are recorded as such, with what the state delivers.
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

void SumHeldTangents(StatesOf<Adj>& _st, double _p1) {
  const int m = _st.m, K = _st.K;
  Adj *p = _st.p, *Q = _st.Q;
  const Adj *stay = _st.stay, *inflow = _st.inflow, *gap = _st.gap, *nackBack = _st.nackBack;
  const double fall = stay[0].v;
  double c = nackBack[0].v;
  for (int i = 1; i < m; i++) {
    c = c * gap[i - 1].v;
    double d = _st.E.v * nackBack[i].v;
    for (int l = i; l < m; l++) d = d * gap[l].v;
    const double stayHere = stay[i].v;
    // Per unit of t and per unit of a: the occupation and the last probability.
    double tt = 1, heldT = 0, ta = 0, heldA = 0;
    if (K >= 2) {
      const MatrixSums sums = SumOfPowers(stayHere, fall, K - 1);
      tt = sums.a;
      heldT = sums.A;
      ta = c * _p1 * sums.b;
      heldA = c * _p1 * sums.B;
    }
    Q[i] = Adj::Binary(0, p[i], heldT, inflow[i], heldA);
    p[i] = Adj::Binary(0, p[i], tt, inflow[i], ta);
    _st.delivered = Adj::Binary(_st.delivered.v, _st.delivered, 1, Q[i], d);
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
  double* Stay() { return &coef_[0]; }
  double* Inflow() { return &coef_[m_]; }
  double* Gap() { return &coef_[2 * m_]; }
  double* NackBack() { return &coef_[3 * m_]; }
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
  std::vector<double> trail_;    // per iteration, the m probabilities before its step
  std::vector<char> chargedAt_;  // per iteration, whether it was charged
  std::vector<int> out_;         // the results: p (m), Q (m), delivered
  std::vector<AdjTape::Lanes> lambda_, Qbar_, bar_;
  std::vector<double> reach_;
};

IterationBlock& ThreadIterationBlock() {
  thread_local IterationBlock block;
  return block;
}

template <bool kByHand>
void MarginSteps<kByHand>::Keep(const double* _p, bool _charged) const {
  if (kByHand) block->Keep(_p, _charged);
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
bool FastDerivatives<Adj>::FormEveryState(FastFlowOf<Adj>& _f) {
  if (!_f.bounded || _f.st.m != _f.n) return false;
  const HopVectorsOf<Adj>& v = _f.v;
  StatesOf<Adj>& st = _f.st;
  Adj *stay = st.stay, *inflow = st.inflow, *gap = st.gap, *nackBack = st.nackBack, *p = st.p;
  const int n = v.nhops;
  const Adj* PE = v.PE_data;
  const Adj* PE_nack = v.PE_nack;
  const Adj* cp = v.cp;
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
    stay[h] = _f.earMissed + _f.earAll * (nackLost + nackOn * g);
    inflow[h] = cp[h] * g * _f.earAll;
    nackBack[h] = nackOn;
    gap[h] = 1 - PE[h + 1];
    p[h] = g;  // G(h), for iteration 1 below
    if (h == 0) {
      _f.leaveSource = _f.earAll * nackOn * onward;
      _f.staySource = stay[0];
      _f.deliverSource = _f.earAll * gap[0] * nackOn;
    }
  }
  p[0] = p[0] * v.M / v.W;
  Adj S1h = 1;
  for (int h = 1; h <= n - 1; h++) {
    S1h = S1h * (1 - PE[h]);
    p[h] = cp[h] * S1h * p[h];
  }
  double S1f = 1, U1f = 1, lost = 0;
  for (int f = 0; f <= n - 1; f++) {
    lost += S1f * U1f * PE[f + 1].v * (v.W - v.M) / v.W;
    S1f = S1f * (1 - PE[f + 1].v);
    U1f = U1f * (1 - cp[f + 1].v);
  }
  st.lostFirst = lost;
  return true;
}

void FastDerivatives<Adj>::SumHeld(FastFlowOf<Adj>& _f, double _p1) { SumHeldTangents(_f.st, _p1); }

// With every position a state (the coefficients formed by FormEveryState), the iterations run
// on the values, and their adjoint is formed by hand (IterationBlock); otherwise they are
// recorded operation by operation.
void FastDerivatives<Adj>::Iterate(FastFlowOf<Adj>& _f) {
  StatesOf<Adj>& st = _f.st;
  if (!_f.formed || st.k > st.K) {
    IterateStates(st, MarginSteps<false>{});
    return;
  }
  IterationBlock& block = ThreadIterationBlock();
  block.Begin(st.m, st.charged, st.p, st.Q, st.stay, st.inflow, st.gap, st.nackBack, st.E,
              st.delivered);
  StatesOf<double> values;
  values.m = st.m;
  values.charged = st.charged;
  values.target = st.target;
  values.p = block.P();
  values.Q = block.Q();
  values.stay = block.Stay();
  values.inflow = block.Inflow();
  values.gap = block.Gap();
  values.nackBack = block.NackBack();
  values.E = st.E.v;
  values.delivered = *block.Delivered();
  values.mass = st.mass;
  values.lostFirst = st.lostFirst;
  values.k = st.k;
  values.K = st.K;
  values.bounded = st.bounded;
  values.stop = st.stop;
  values.toTarget = st.toTarget;
  values.recovered = st.recovered;
  MarginSteps<true> steps;
  steps.block = &block;
  IterateStates(values, steps);
  *block.Delivered() = values.delivered;
  st.k = values.k;
  st.recovered = values.recovered;
  block.End(st.recovered, st.p, st.Q, &st.delivered);
}

}  // namespace fast
