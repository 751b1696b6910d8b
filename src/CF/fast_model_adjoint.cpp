#include "CF/fast_model_adjoint.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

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
  if (CarriesDeficit(false, _st.bounded, _st.lostFirst, mass)) return false;
  return mass == 0 || kRoundsAway * times * mass <= std::fabs(S::Value(_delivered));
}

// The steps in reverse mode where the iterations are recorded operation by operation.
struct MarginSteps {
  static constexpr bool kUnrollSource = true;
  static constexpr bool kSkipEmpty = true;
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

// Two or four lanes of adjoints in one vector register: the sweep through the iterations carries
// the lanes side by side, each lane's arithmetic as it is alone (the same roundings in every
// width). Four lanes are taken where the processor has the wider registers (WideRegisters).
typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
template <typename V>
constexpr int kWidth = sizeof(V) / sizeof(double);
// The helpers below and the sweep that uses them (IterationBlock::SweepSteps) are always inlined
// into code compiled for the registers of their width (SweepQuads): no vector crosses a call, so
// the calling convention for the wider vectors never applies. (The warning is silenced for the
// rest of this file: the compiler gives it where the templates are instantiated, at its end.)
#pragma GCC diagnostic ignored "-Wpsabi"
template <typename V>
VELMORA_FAST_INLINE V Broadcast(double _x) {
  if constexpr (kWidth<V> == 2) {
    return V{_x, _x};
  } else {
    return V{_x, _x, _x, _x};
  }
}
// The same vectors at any double's address. A vector of doubles is accessed as doubles (it
// aliases them and nothing else), so the compiler keeps the sweep's other pointers in registers
// across its stores, as it would not across a copy of bytes.
typedef double PairAt __attribute__((vector_size(16), aligned(8)));
typedef double QuadAt __attribute__((vector_size(32), aligned(8)));
template <typename V>
VELMORA_FAST_INLINE V LoadLanes(const double* _p) {
  if constexpr (kWidth<V> == 2) {
    return *reinterpret_cast<const PairAt*>(_p);
  } else {
    return *reinterpret_cast<const QuadAt*>(_p);
  }
}
template <typename V>
VELMORA_FAST_INLINE void StoreLanes(double* _p, const V& _v) {
  if constexpr (kWidth<V> == 2) {
    *reinterpret_cast<PairAt*>(_p) = _v;
  } else {
    *reinterpret_cast<QuadAt*>(_p) = _v;
  }
}
template <typename V>
VELMORA_FAST_INLINE void AddLanes(double* _p, const V& _v) {
  StoreLanes(_p, LoadLanes<V>(_p) + _v);
}

std::atomic<bool> wideAllowed{true};

// Whether the processor has AVX and the system saves its registers (XCR0 keeps the SSE and AVX
// state), asked of the processor the first time the sweep needs it: the library's table of
// processor features would be filled at the start of every process, sensitivities or not, at
// the cost of a dozen processor queries, each a trap to the hypervisor on a virtual machine.
bool ProcessorKeepsFourDoubles() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned osxsave = 1u << 27, avx = 1u << 28;
  if ((c & (osxsave | avx)) != (osxsave | avx)) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6u) == 6u;
#else
  return false;
#endif
}

// Whether the processor and the system keep four doubles in one register, and the sweep may use
// them.
inline bool WideRegisters() {
  static const bool wide = ProcessorKeepsFourDoubles();
  return wide && wideAllowed.load(std::memory_order_relaxed);
}

// Reverse mode's iterations 2..K, where every position is a state and every rate lies in [0, 1]:
// their adjoint formed by hand instead of recorded operation by operation. The iterations are
// evaluated on the values of their inputs (so that they record nothing), with the stop of the
// recorded iterations (MarginSettled beside the values' own), and the block keeps each
// iteration's state probabilities before the step and whether it was charged. Its results (the
// occupations Q, the delivered probability, the state probabilities after the last iteration) are
// recorded as operations without operands; the sweep then carries their adjoints back through the
// iterations, last to first, by the transpose of the step. With x the probabilities before the
// step, S_i = R_(i-1) + nackBack_i x_i the NACK-driven mass reaching state i's hop and R_i = gap_i
// S_i, v_i = stay_i x_i + inflow_i R_(i-1), delivered += E R_(m-1): for i = m-1 down to 0, with rho
// the adjoint of R_i and lambda_i that of v_i,
//   gap_i-bar += rho S_i, sigma = gap_i rho, nackBack_i-bar += sigma x_i,
//   stay_i-bar += lambda_i x_i, inflow_i-bar += lambda_i R_(i-1),
//   x_i-bar = sigma nackBack_i + lambda_i stay_i (+ Q_i-bar where the iteration was charged),
//   and rho = sigma + lambda_i inflow_i for R_(i-1);
// E-bar += delivered-bar R_(m-1). That is O(m) per iteration and adjoint, as the step itself.
//
// Most states of a path usually hold nothing: a position whose caching probability is 0 is a
// state only for the derivative with respect to that probability, with probability and inflow
// of value 0 throughout. Such a state (empty) only passes R on (R_i = gap_i R_(i-1)), so the
// iterations step the states that can hold probability (held) and carry R across the empty ones
// by their gaps, and the block keeps the held states' probabilities alone; the sweep leaves out
// the terms of x_i = 0 at the empty states (stay_i-bar and nackBack_i-bar keep their 0). Both
// give the same numbers to the bit as stepping every state: the terms left out are exact zeros
// (where the adjoints are finite; otherwise the sweep is run again with every term).
class IterationBlock : public AdjTape::Block {
 public:
  // Iterations st.k..st.K on the values of the states' inputs, recorded as the block's results.
  void Run(StatesOf<Adj>& _st) {
    Begin(_st);
    Iterate(_st);
    End(_st);
  }

  void Sweep(AdjTape::Lanes* _adj, int _lanes) override {
    if (_lanes <= 3)
      SweepOf<3>(_adj);
    else
      SweepOf<AdjSweep::kBound + 1>(_adj);
  }

 private:
  // The sweep of lanes 0..L-1 of the results' adjoints in _adj. Only the lanes that need it are
  // swept (Pack); the others follow without it: a lane whose results' adjoints are all +0 stays
  // +0 throughout, and a lane of sizes (AdjSweep: the adjoint with every partial taken by its
  // absolute value) whose results hold the absolute values of its adjoint's, all of one sign,
  // is the absolute value of that adjoint throughout, since every partial in the block is a
  // probability or a coefficient of at least +0 (a product by it keeps the sign, a sum of terms
  // of one sign rounds to the same magnitude as their absolute values' sum).
  template <int L>
  void SweepOf(AdjTape::Lanes* _adj) {
    using Lanes = AdjTape::Lanes;
    const int m = m_;
    lambda_.assign(m, Lanes{});
    Qbar_.assign(m, Lanes{});
    Lanes dbar{};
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
    Pack<L>(dbar);
    switch ((swept_ + 1) / 2) {
      case 0:
        break;
      case 1:
        SweepPairs<1>();
        break;
      case 2:
        SweepPairs<2>();
        break;
      case 3:
        SweepPairs<3>();
        break;
      default:
        SweepPairs<4>();
        break;
    }
    Unpack<L>();
    auto give = [&](const Adj& _x, const Lanes& _g) {
      if (_x.i < 0) return;
      for (int l = 0; l < L; l++) _adj[_x.i][l] += _g[l];
    };
    for (int i = 0; i < m; i++) {
      give(in_[i], lambda_[i]);
      for (int k = 0; k < 4; k++) give(in_[(k + 1) * m + i], bar_[k * m + i]);
    }
    give(E_, Ebar_);
    give(delivered_, dbar);
  }

  // Which of lanes 0..L-1 are swept, and their results' adjoints side by side (seedC_, QbarC_,
  // dbarC_, in pairs, a lane past them held at 0).
  template <int L>
  void Pack(const AdjTape::Lanes& _dbar) {
    const int m = m_;
    auto each = [&](int _l, auto _f) {
      bool all = _f(_dbar[_l]);
      for (int i = 0; i < m && all; i++) all = _f(lambda_[i][_l]) && _f(Qbar_[i][_l]);
      return all;
    };
    auto plusZero = [](double _x) { return _x == 0 && !std::signbit(_x); };
    bool coefficientsSigned = !(E_.v >= 0);  // some coefficient below 0 (or not a number)
    for (double c : coef_) coefficientsSigned = coefficientsSigned || !(c >= 0);
    swept_ = 0;
    for (int l = 0; l < L; l++) {
      from_[l] = -1;
      if (each(l, plusZero)) continue;
      const int k = l - AdjSweep::kSize;
      if (L > AdjSweep::kOutputs && k >= 0 && k < AdjSweep::kOutputs && from_[k] >= 0 &&
          !coefficientsSigned) {
        auto sizeOf = [&](double _size, double _x) {
          return _size == std::fabs(_x) && !std::signbit(_size);
        };
        bool derived = sizeOf(_dbar[l], _dbar[k]);
        for (int i = 0; i < m && derived; i++)
          derived = sizeOf(lambda_[i][l], lambda_[i][k]) && sizeOf(Qbar_[i][l], Qbar_[i][k]);
        // No two terms of opposite signs: every adjoint of the lane is >= 0, or every one <= 0.
        const bool oneSign = each(k, [](double _x) { return _x >= 0; }) ||
                             each(k, [](double _x) { return _x <= 0; });
        if (derived && oneSign) {
          from_[l] = -2 - k;  // the absolute value of lane k
          continue;
        }
      }
      from_[l] = swept_;
      lane_[swept_++] = l;
    }
    stride_ = 2 * ((swept_ + 1) / 2);
    seedC_.assign(static_cast<size_t>(m) * stride_, 0.0);
    QbarC_.assign(static_cast<size_t>(m) * stride_, 0.0);
    dbarC_.assign(stride_, 0.0);
    for (int c = 0; c < swept_; c++) {
      const int l = lane_[c];
      for (int i = 0; i < m; i++) {
        seedC_[i * stride_ + c] = lambda_[i][l];
        QbarC_[i * stride_ + c] = Qbar_[i][l];
      }
      dbarC_[c] = _dbar[l];
    }
  }

  // The swept lanes' adjoints of the iterations' inputs back into lambda_, bar_ and Ebar_, and
  // the lanes that follow from them.
  template <int L>
  void Unpack() {
    const int m = m_;
    bar_.assign(4 * m, AdjTape::Lanes{});
    Ebar_ = AdjTape::Lanes{};
    for (int l = 0; l < L; l++) {
      const int c = from_[l];
      if (c == -1) continue;  // +0 throughout, as taken
      if (c >= 0) {
        for (int i = 0; i < m; i++) lambda_[i][l] = lambdaC_[i * stride_ + c];
        for (int i = 0; i < 4 * m; i++) bar_[i][l] = barC_[i * stride_ + c];
        Ebar_[l] = EbarC_[c];
      } else {
        const int k = -2 - c;  // swept before l: its lane is unpacked already
        for (int i = 0; i < m; i++) lambda_[i][l] = std::fabs(lambda_[i][k]);
        for (int i = 0; i < 4 * m; i++) bar_[i][l] = std::fabs(bar_[i][k]);
        Ebar_[l] = std::fabs(Ebar_[k]);
      }
    }
  }

  // The sweep of the packed lanes, kPairs pairs of them: with the terms of the empty states'
  // probabilities left out, and again with every term where an adjoint so formed is not finite.
  template <int kPairs>
  void SweepPairs() {
    lambdaC_ = seedC_;
    if (SweepStepsIn<true, kPairs>()) return;
    lambdaC_ = seedC_;
    SweepStepsIn<false, kPairs>();
  }

  // SweepSteps over kPairs pairs of lanes, two pairs to a register where the processor allows.
  template <bool kSkip, int kPairs>
  bool SweepStepsIn() {
    if constexpr (kPairs % 2 == 0) {
      if (WideRegisters()) return SweepQuads<kSkip, kPairs / 2>();
    }
    return SweepSteps<kSkip, Pair, kPairs>();
  }
  template <bool kSkip, int kQuads>
  __attribute__((target("avx"))) bool SweepQuads() {
    return SweepSteps<kSkip, Quad, kQuads>();
  }

  // Takes the iterations' inputs and their values, and which states can hold probability.
  void Begin(const StatesOf<Adj>& _st) {
    const int m = _st.m;
    m_ = m;
    charged_ = _st.charged;
    in_.resize(5 * m);
    coef_.resize(4 * m);
    p_.resize(m);
    Q_.resize(m);
    held_.clear();
    for (int i = 0; i < m; i++) {
      const Adj* const inputs[5] = {&_st.p[i], &_st.stay[i], &_st.inflow[i], &_st.gap[i],
                                    &_st.nackBack[i]};
      for (int k = 0; k < 5; k++) in_[k * m + i] = *inputs[k];
      for (int k = 0; k < 4; k++) coef_[k * m + i] = inputs[k + 1]->v;
      p_[i] = _st.p[i].v;
      Q_[i] = _st.Q[i].v;
      if (i == 0 || _st.p[i].v != 0 || _st.inflow[i].v != 0) held_.push_back(i);
    }
    mass_.resize(held_.size());
    E_ = _st.E;
    delivered_ = _st.delivered;
    deliveredValue_ = _st.delivered.v;
    trail_.clear();
    chargedAt_.clear();
  }

  // The iterations of IterateStates on the values over the held states, with the stop of
  // MarginSteps; R crosses each empty state by its gap.
  void Iterate(StatesOf<Adj>& _st) {
    const int m = m_, charged = charged_, target = _st.target, K = _st.K;
    const int held = static_cast<int>(held_.size());
    const int* at = held_.data();
    const double *stay = &coef_[0], *inflow = &coef_[m], *gap = &coef_[2 * m];
    const double* nackBack = &coef_[3 * m];
    const double E = _st.E.v, lostFirst = _st.lostFirst;
    double *p = p_.data(), *Q = Q_.data();
    double delivered = deliveredValue_;
    bool recovered = _st.recovered;
    int k = _st.k;
    while (k <= K) {
      const int last = K - k < kStopEvery ? K : k + kStopEvery - 1;
      for (; k <= last; k++) {
        // As ChargedWithin, over the held states (the empty ones add exact zeros).
        bool chargedNow;
        if (!(std::fabs(delivered - 1) <= 0x1p-40)) {
          chargedNow = Charged(delivered);
        } else {
          double undelivered = lostFirst;
          for (int j = 0; j < held; j++) undelivered += p[at[j]];
          chargedNow = !(std::fabs(undelivered) <= 1e-100);
        }
        const size_t kept = trail_.size();
        trail_.resize(kept + held);
        for (int j = 0; j < held; j++) trail_[kept + j] = p[at[j]];
        chargedAt_.push_back(chargedNow);
        if (chargedNow) {
          for (int j = 0; j < held && at[j] < charged; j++) Q[at[j]] += p[at[j]];
          recovered = true;
        }
        const double p0 = p[0];
        const double v0 = stay[0] * p0;
        double R = gap[0] * (nackBack[0] * p0);
        p[0] = target != 0 ? Scalar<double>::Flush(v0) : v0;
        int i = 1;
        for (int j = 1; j <= held; j++) {
          const int next = j < held ? at[j] : m;
          for (; i < next; i++) R = gap[i] * R;
          if (j == held) break;
          const double ph = p[i];
          const double v = stay[i] * ph + inflow[i] * R;
          R = gap[i] * (R + nackBack[i] * ph);
          p[i] = i != target ? Scalar<double>::Flush(v) : v;
          i++;
        }
        delivered = E * R + delivered;
      }
      if (!_st.stop || k > K) continue;
      if (Stopped(_st, delivered, K - k)) break;
    }
    deliveredValue_ = delivered;
    _st.recovered = recovered;
    _st.k = k;
  }

  // StopReached over the held states (the empty ones hold nothing and are left out of the stop
  // there too), then the derivatives' own stop on the values.
  bool Stopped(const StatesOf<Adj>& _st, double _delivered, int _left) {
    const int held = static_cast<int>(held_.size());
    const int* at = held_.data();
    const double *p = p_.data(), *Q = Q_.data(), *inflow = &coef_[m_];
    double sum = 0;
    for (int j = 0; j < held; j++) mass_[j] = sum += p[at[j]];
    if (_st.toTarget) {
      double upTo = 0;  // the mass of the states before charged_
      for (int j = 0; j < held && at[j] < charged_; j++) upTo = mass_[j];
      if (upTo != 0) return false;
    } else {
      if (!(kRoundsAway * sum <= _delivered || sum == 0)) return false;
      for (int j = 0; j < held && at[j] < charged_; j++) {
        const int i = at[j];
        if (p[i] == 0 && inflow[i] == 0) continue;
        if (!(mass_[j] == 0 || kRoundsAway * mass_[j] <= Q[i])) return false;
      }
    }
    StatesOf<double> values;
    values.m = m_;
    values.charged = charged_;
    values.p = p_.data();
    values.Q = Q_.data();
    values.inflow = &coef_[m_];
    values.toTarget = _st.toTarget;
    values.bounded = _st.bounded;
    values.lostFirst = _st.lostFirst;
    return MarginSettled(values, _delivered, _left);
  }

  // Records the results in the places of the probabilities, the occupations (where some
  // iteration was charged) and the delivered probability.
  void End(StatesOf<Adj>& _st) {
    AdjTape& tape = AdjTape::Current();
    const int first = tape.Size();
    out_.assign(2 * m_ + 1, -1);
    for (int i = 0; i < m_; i++) {
      _st.p[i] = Adj::Input(p_[i]);
      out_[i] = _st.p[i].i;
      if (_st.recovered && i < charged_) {
        _st.Q[i] = Adj::Input(Q_[i]);
        out_[m_ + i] = _st.Q[i].i;
      }
    }
    _st.delivered = Adj::Input(deliveredValue_);
    out_[2 * m_] = _st.delivered.i;
    tape.PushBlock(first, this);
  }

  // The sweep of the packed lanes, kVecs vectors V of them, through the iterations, last to
  // first, from the adjoints in lambdaC_, QbarC_ and dbarC_: the adjoints of the iterations'
  // inputs in lambdaC_ (the probabilities), barC_ (the coefficients) and EbarC_. Each operation
  // on a vector is the same operation on each of its lanes. kSkip leaves out the terms of the
  // empty states' probabilities of 0; false where an adjoint so formed is not finite (a term left
  // out might not have been 0).
  template <bool kSkip, typename V, int kVecs>
  VELMORA_FAST_INLINE bool SweepSteps() {
    PrepareSweep<V>();
    for (int step = static_cast<int>(chargedAt_.size()) - 1; step >= 0; step--) {
      const double R = FormReach<kSkip>(step);
      StepBack<kSkip, V, kVecs>(step, R);
    }
    return !kSkip || SweepFinite();
  }

  // The sweep's adjoints of the coefficients and of E cleared, each position's coefficients
  // (stay, inflow, gap, nackBack) broadcast to w lanes once for the whole sweep, the step's
  // probabilities and reaches sized.
  template <typename V>
  VELMORA_FAST_INLINE void PrepareSweep() {
    constexpr int w = kWidth<V>;
    const int m = m_;
    barC_.assign(static_cast<size_t>(4) * m * stride_, 0.0);
    EbarC_.assign(stride_, 0.0);
    coefP_.resize(static_cast<size_t>(4) * w * m);
    for (int i = 0; i < m; i++)
      for (int c = 0; c < 4; c++)
        for (int l = 0; l < w; l++) coefP_[(4 * i + c) * w + l] = coef_[c * m + i];
    x_.assign(m, 0.0);
    reach_.resize(2 * m);
  }

  // The probabilities of iteration _step (x_, from the trail: the held states', 0 elsewhere)
  // and R along the path as the step formed it: R_(i-1) in reach_[0, m), S_i in reach_[m, 2m);
  // across an empty state (kSkip) S_i = R_(i-1) + 0, and sum holds both. Returns the last R.
  template <bool kSkip>
  VELMORA_FAST_INLINE double FormReach(int _step) {
    const int m = m_, held = static_cast<int>(held_.size());
    const int* at = held_.data();
    const double* gap = &coef_[2 * m];
    const double* nackBack = &coef_[3 * m];
    double* x = x_.data();
    double* before = &reach_[0];  // R_(i-1)
    double* sum = &reach_[m];     // S_i
    const double* kept = &trail_[static_cast<size_t>(_step) * held];
    for (int j = 0; j < held; j++) x[at[j]] = kept[j];
    double R = 0;
    if (!kSkip) {
      for (int i = 0; i < m; i++) {
        before[i] = R;
        sum[i] = i == 0 ? nackBack[0] * x[0] : R + nackBack[i] * x[i];
        R = gap[i] * sum[i];
      }
      return R;
    }
    before[0] = 0;
    sum[0] = nackBack[0] * x[0];
    R = gap[0] * sum[0];
    int i = 1;
    for (int j = 1; j <= held; j++) {
      const int next = j < held ? at[j] : m;
      for (; i < next; i++) {
        sum[i] = R;  // and R_(i-1), which the empty state's sweep reads from sum
        R = gap[i] * R;
      }
      if (j == held) break;
      before[i] = R;
      sum[i] = R + nackBack[i] * x[i];
      R = gap[i] * sum[i];
      i++;
    }
    return R;
  }

  // Iteration _step backwards, its reaches formed (FormReach, the last R given as _R): E's
  // adjoint, then every position from the last down, the empty ones in runs between the held.
  template <bool kSkip, typename V, int kVecs>
  VELMORA_FAST_INLINE void StepBack(int _step, double _R) {
    constexpr int w = kWidth<V>;
    const int m = m_, held = static_cast<int>(held_.size()), stride = stride_;
    const int* at = held_.data();
    double* stayBar = &barC_[0];
    double* inflowBar = &barC_[static_cast<size_t>(m) * stride];
    double* gapBar = &barC_[static_cast<size_t>(2) * m * stride];
    double* nackBackBar = &barC_[static_cast<size_t>(3) * m * stride];
    double* lambdaAll = lambdaC_.data();
    const double* QbarAll = QbarC_.data();
    const double* x = x_.data();
    const double* before = &reach_[0];
    const double* sum = &reach_[m];
    V rho[kVecs];
    for (int q = 0; q < kVecs; q++) {
      AddLanes(&EbarC_[w * q], LoadLanes<V>(&dbarC_[w * q]) * Broadcast<V>(_R));
      rho[q] = LoadLanes<V>(&dbarC_[w * q]) * Broadcast<V>(E_.v);
    }
    // The states below qFrom take the adjoint of their occupation (the iteration was charged).
    const int qFrom = chargedAt_[_step] ? charged_ : 0;
    // One position of the step backwards; kHolds: its state can hold probability (the terms
    // of its probability are taken); kTakesQ: _i < qFrom.
    auto back = [&](int _i, auto _holds, auto _takesQ) __attribute__((always_inline)) {
      constexpr bool kHolds = decltype(_holds)::value;
      constexpr bool kTakesQ = decltype(_takesQ)::value;
      // Across an empty state (kSkip), S_i = R_(i-1): sum holds both.
      const V S = Broadcast<V>(sum[_i]);
      const V B = kSkip && !kHolds ? S : Broadcast<V>(before[_i]);
      const double* c = &coefP_[static_cast<size_t>(4) * w * _i];  // stay, inflow, gap, nackBack
      const V stayC = LoadLanes<V>(c), inflowC = LoadLanes<V>(c + w);
      const V gapC = LoadLanes<V>(c + 2 * w), nackBackC = LoadLanes<V>(c + 3 * w);
      const size_t row = static_cast<size_t>(_i) * stride;
      double* lambda = lambdaAll + row;
      for (int q = 0; q < kVecs; q++) {
        const V lam = LoadLanes<V>(&lambda[w * q]);
        AddLanes(&gapBar[row + w * q], rho[q] * S);
        const V sigma = gapC * rho[q];
        if (kHolds) {
          const V X = Broadcast<V>(x[_i]);
          AddLanes(&nackBackBar[row + w * q], sigma * X);
          AddLanes(&stayBar[row + w * q], lam * X);
        }
        AddLanes(&inflowBar[row + w * q], lam * B);
        rho[q] = sigma + lam * inflowC;
        V next = sigma * nackBackC + lam * stayC;
        if (kTakesQ) next += LoadLanes<V>(&QbarAll[row + w * q]);
        StoreLanes(&lambda[w * q], next);
      }
    };
    // Positions _from down to _to + 1, none of them held unless every term is taken: those at
    // or above qFrom first, then those below it.
    auto backRun = [&](int _from, int _to, auto _holds) __attribute__((always_inline)) {
      int i = _from;
      for (const int split = std::max(_to, qFrom - 1); i > split; i--)
        back(i, _holds, std::false_type{});
      for (; i > _to; i--) back(i, _holds, std::true_type{});
    };
    int i = m - 1;
    for (int j = held - 1; j >= -1; j--) {
      const int stop = j >= 0 ? at[j] : -1;
      if (kSkip)
        backRun(i, stop, std::false_type{});
      else
        backRun(i, stop, std::true_type{});
      i = stop;
      if (j >= 0) {
        if (i < qFrom)
          back(i, std::true_type{}, std::true_type{});
        else
          back(i, std::true_type{}, std::false_type{});
        i--;
      }
    }
  }

  // Whether every adjoint the sweep formed is finite.
  bool SweepFinite() const {
    bool finite = true;
    for (double g : lambdaC_) finite = finite && std::isfinite(g);
    for (double g : barC_) finite = finite && std::isfinite(g);
    for (double g : EbarC_) finite = finite && std::isfinite(g);
    return finite;
  }

  int m_ = 0, charged_ = 0;
  std::vector<Adj> in_;       // p, stay, inflow, gap, nackBack; m each
  std::vector<double> coef_;  // their values: stay, inflow, gap, nackBack
  Adj E_, delivered_;
  std::vector<double> p_, Q_;  // the values the iterations run on
  double deliveredValue_ = 0;
  std::vector<int> held_;        // the states that can hold probability, ascending
  std::vector<double> mass_;     // the probability held up to each of them
  std::vector<double> trail_;    // per iteration, the held states' probabilities before its step
  std::vector<char> chargedAt_;  // per iteration, whether it was charged
  std::vector<int> out_;         // the results: p (m), Q (m), delivered
  std::vector<AdjTape::Lanes> lambda_, Qbar_, bar_;  // the results' adjoints, the inputs'
  AdjTape::Lanes Ebar_{};
  // The swept lanes: per lane, its place among them (-1: +0 throughout; -2 - k: the absolute
  // value of lane k), the lanes in their order, and their adjoints side by side, stride_ each.
  static constexpr int kLanes = std::tuple_size<AdjTape::Lanes>::value;
  int from_[kLanes] = {}, lane_[kLanes] = {};
  int swept_ = 0, stride_ = 0;
  std::vector<double> seedC_, lambdaC_, QbarC_, barC_, dbarC_, EbarC_;
  // Per state, its coefficients stay, inflow, gap and nackBack, each repeated over a vector's lanes.
  std::vector<double> coefP_;
  std::vector<double> x_, reach_;
};

IterationBlock& ThreadIterationBlock() {
  thread_local IterationBlock block;
  return block;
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
    IterateStates(st, MarginSteps{});
    return;
  }
  ThreadIterationBlock().Run(st);
}

void AllowWideRegisters(bool _allow) { wideAllowed.store(_allow, std::memory_order_relaxed); }

}  // namespace fast
