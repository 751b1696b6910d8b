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

#include "check.h"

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
// of M^L (b) and the sums of the three over j < L; for two states at once, their stays in the
// lanes of _stay, each lane's arithmetic as it is alone.
typedef double Pair __attribute__((vector_size(16)));
struct MatrixSums {
  Pair a = {1, 1}, d = {1, 1}, b = {0, 0}, A = {0, 0}, D = {0, 0}, B = {0, 0};
};
inline MatrixSums SumOfPowers(Pair _stay, double _fall, int _n) {
  const Pair fall = {_fall, _fall};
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
      m.b = m.a + m.b * fall;
      m.a = m.a * _stay;
      m.d = m.d * fall;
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
  // Per state 1..m-1 the entries stay^(K-1), their sum and the corner's of M^(K-1), two states at
  // a time.
  struct Entries {
    double a, A, b, B;
  };
  thread_local std::vector<Entries> sums;
  sums.resize(m);
  if (K >= 2)
    for (int i = 1; i < m; i += 2) {
      const Pair stays = {stay[i].v, i + 1 < m ? stay[i + 1].v : stay[i].v};
      const MatrixSums two = SumOfPowers(stays, fall, K - 1);
      for (int l = 0; l < 2 && i + l < m; l++) sums[i + l] = {two.a[l], two.A[l], two.b[l], two.B[l]};
    }
  double c = nackBack[0].v;
  for (int i = 1; i < m; i++) {
    c = c * gap[i - 1].v;
    double d = _st.E.v * nackBack[i].v;
    for (int l = i; l < m; l++) d = d * gap[l].v;
    // Per unit of t and per unit of a: the occupation and the last probability.
    double tt = 1, heldT = 0, ta = 0, heldA = 0;
    if (K >= 2) {
      tt = sums[i].a;
      heldT = sums[i].A;
      ta = c * _p1 * sums[i].b;
      heldA = c * _p1 * sums[i].B;
    }
    Q[i] = Adj::Binary(0, p[i], heldT, inflow[i], heldA);
    p[i] = Adj::Binary(0, p[i], tt, inflow[i], ta);
    _st.delivered = Adj::Binary(_st.delivered.v, _st.delivered, 1, Q[i], d);
  }
}

// Two or four lanes of adjoints in one vector register: the sweep through the iterations carries
// the lanes side by side, each lane's arithmetic as it is alone (the same roundings in every
// width). Four lanes are taken where the processor has the wider registers (WideRegisters).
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
std::atomic<bool> blocksAllowed{true};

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
    trailSize_ = 0;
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
        // The trail grows by doubling, kept from one flow to the next.
        const size_t kept = trailSize_;
        trailSize_ += held;
        if (trail_.size() < trailSize_) trail_.resize(std::max(2 * trail_.size(), trailSize_));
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
#pragma GCC unroll 4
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
    if (kSkip && blocksAllowed.load(std::memory_order_relaxed)) {
      SweepBlocks<V, kVecs>();
    } else {
      for (int step = static_cast<int>(chargedAt_.size()) - 1; step >= 0; step--) {
        const double R = FormReach<kSkip>(step, reach_.data());
        StepBack<kSkip, V, kVecs>(step, R);
      }
    }
    return !kSkip || SweepFinite();
  }

  // The sweep with the empty states' terms left out, in blocks of kBlock iterations: per block,
  // the reaches of its iterations (FormReaches) and R's adjoint after each of them (rho, from the
  // delivered probability's), then each position from the last down through every iteration of
  // the block, last to first, with its adjoints held in registers and rho handed on from position
  // to position. A position's adjoints in an iteration depend only on those of the positions above
  // it in that iteration and on its own in the iteration after, so every adjoint takes the same
  // operations in the same order as stepping all positions iteration by iteration (StepBack): the
  // same bits, with each position's coefficients and adjoints loaded once per block rather than
  // once per iteration.
  static constexpr int kBlock = 32;
  template <typename V, int kVecs>
  VELMORA_FAST_INLINE void SweepBlocks() {
    constexpr int w = kWidth<V>;
    const int m = m_, held = static_cast<int>(held_.size());
    const int* at = held_.data();
    reachBlock_.resize(static_cast<size_t>(kBlock) * (2 * m + held + 1));
    rhoBlock_.resize(static_cast<size_t>(kBlock) * w * kVecs);
    for (int top = static_cast<int>(chargedAt_.size()) - 1; top >= 0; top -= kBlock) {
      const int count = std::min(kBlock, top + 1);
      FormReaches<V>(top, count);
      // Whether none of the block's iterations was charged (0), all (1), or some (2).
      int charged = 0;
      for (int b = 0; b < count; b++) charged += chargedAt_[top - b] != 0;
      blockCharged_ = charged == 0 ? 0 : charged == count ? 1 : 2;
      const double* last = &reachBlock_[static_cast<size_t>(kBlock) * (2 * m + held)];
      for (int b = 0; b < count; b++) {
        double* rho = &rhoBlock_[static_cast<size_t>(b) * w * kVecs];
        for (int q = 0; q < kVecs; q++) {
          AddLanes(&EbarC_[w * q], LoadLanes<V>(&dbarC_[w * q]) * Broadcast<V>(last[b]));
          StoreLanes(&rho[w * q], LoadLanes<V>(&dbarC_[w * q]) * Broadcast<V>(E_.v));
        }
      }
      int i = m - 1;
      for (int j = held - 1; j >= -1; j--) {
        const int stop = j >= 0 ? at[j] : -1;
        for (; i > stop; i--) PositionBack<false, V, kVecs>(i, -1, top, count);
        if (j >= 0) PositionBack<true, V, kVecs>(i--, j, top, count);
      }
    }
  }

  // The reaches of iterations _top down to _top - _count + 1 (FormReach's, with the empty states'
  // terms left out), w iterations at a time, each in its lane: per position a row of kBlock
  // iterations, R_(i-1) in rows 0..m-1 and S_i in rows m..2m-1; then the held states' probabilities
  // (rows 2m.., from the trail) and the last R (the row after them). The lanes past _count hold 0.
  template <typename V>
  VELMORA_FAST_INLINE void FormReaches(int _top, int _count) {
    constexpr int w = kWidth<V>;
    static_assert(kBlock % w == 0, "a block is whole vectors of iterations");
    const int m = m_, held = static_cast<int>(held_.size());
    const int* at = held_.data();
    VELMORA_ASSERT(held >= 1 && at[0] == 0 && _count >= 1 && _count <= kBlock);
    const double* gap = &coef_[2 * m];
    const double* nackBack = &coef_[3 * m];
    double* before = reachBlock_.data();
    double* sum = before + static_cast<size_t>(kBlock) * m;
    double* x = sum + static_cast<size_t>(kBlock) * m;
    double* last = x + static_cast<size_t>(kBlock) * held;
    for (int j = 0; j < held; j++)
      for (int b = 0; b < kBlock; b++)
        x[j * kBlock + b] = b < _count ? trail_[static_cast<size_t>(_top - b) * held + j] : 0.0;
    for (int c = 0; c < kBlock; c += w) {
      auto row = [&](double* _rows, int _i) { return &_rows[static_cast<size_t>(_i) * kBlock + c]; };
      StoreLanes(row(before, 0), V{});
      V S = Broadcast<V>(nackBack[0]) * LoadLanes<V>(row(x, 0));
      StoreLanes(row(sum, 0), S);
      V R = Broadcast<V>(gap[0]) * S;
      int i = 1;
      for (int j = 1; j <= held; j++) {
        const int next = j < held ? at[j] : m;
#pragma GCC unroll 4
        for (; i < next; i++) {
          StoreLanes(row(sum, i), R);  // and R_(i-1), which the empty state's sweep reads from sum
          R = Broadcast<V>(gap[i]) * R;
        }
        if (j == held) break;
        StoreLanes(row(before, i), R);
        S = R + Broadcast<V>(nackBack[i]) * LoadLanes<V>(row(x, j));
        StoreLanes(row(sum, i), S);
        R = Broadcast<V>(gap[i]) * S;
        i++;
      }
      StoreLanes(&last[c], R);
    }
  }

  // Position _i (the held state _j where kHolds) through iterations _top down to _top - _count + 1
  // of a block: the operations of StepBack's position, iteration by iteration.
  template <bool kHolds, typename V, int kVecs>
  VELMORA_FAST_INLINE void PositionBack(int _i, int _j, int _top, int _count) {
    constexpr int w = kWidth<V>;
    const int m = m_, stride = stride_;
    const double* c = &coefP_[static_cast<size_t>(4) * w * _i];  // stay, inflow, gap, nackBack
    const V stayC = LoadLanes<V>(c), inflowC = LoadLanes<V>(c + w);
    const V gapC = LoadLanes<V>(c + 2 * w), nackBackC = LoadLanes<V>(c + 3 * w);
    const size_t row = static_cast<size_t>(_i) * stride;
    double* stayBar = &barC_[row];
    double* inflowBar = &barC_[static_cast<size_t>(m) * stride + row];
    double* gapBar = &barC_[static_cast<size_t>(2) * m * stride + row];
    double* nackBackBar = &barC_[static_cast<size_t>(3) * m * stride + row];
    double* lambda = &lambdaC_[row];
    V lam[kVecs], stayAcc[kVecs], inflowAcc[kVecs], gapAcc[kVecs], nackBackAcc[kVecs], Qbar[kVecs];
    for (int q = 0; q < kVecs; q++) {
      lam[q] = LoadLanes<V>(&lambda[w * q]);
      inflowAcc[q] = LoadLanes<V>(&inflowBar[w * q]);
      gapAcc[q] = LoadLanes<V>(&gapBar[w * q]);
      Qbar[q] = LoadLanes<V>(&QbarC_[row + w * q]);
      if (kHolds) {
        stayAcc[q] = LoadLanes<V>(&stayBar[w * q]);
        nackBackAcc[q] = LoadLanes<V>(&nackBackBar[w * q]);
      }
    }
    const double* before = &reachBlock_[static_cast<size_t>(_i) * kBlock];
    const double* sum = &reachBlock_[static_cast<size_t>(m + _i) * kBlock];
    const double* x = &reachBlock_[static_cast<size_t>(2 * m + std::max(_j, 0)) * kBlock];
    // The iterations, _takesQ: whether the state takes the adjoint of its occupation in none of
    // them (0), in all (1), or in those charged (2).
    auto steps = [&](auto _takesQ) __attribute__((always_inline)) {
      constexpr int kTakesQ = decltype(_takesQ)::value;
      for (int b = 0; b < _count; b++) {
        // Across an empty state, S_i = R_(i-1).
        const V S = Broadcast<V>(sum[b]);
        const V B = kHolds ? Broadcast<V>(before[b]) : S;
        const bool takesQ = kTakesQ == 1 || (kTakesQ == 2 && chargedAt_[_top - b]);
        double* rhoAt = &rhoBlock_[static_cast<size_t>(b) * w * kVecs];
        V X{};
        if (kHolds) X = Broadcast<V>(x[b]);
        for (int q = 0; q < kVecs; q++) {
          const V rho = LoadLanes<V>(&rhoAt[w * q]);
          gapAcc[q] = gapAcc[q] + rho * S;
          const V sigma = gapC * rho;
          if (kHolds) {
            nackBackAcc[q] = nackBackAcc[q] + sigma * X;
            stayAcc[q] = stayAcc[q] + lam[q] * X;
          }
          inflowAcc[q] = inflowAcc[q] + lam[q] * B;
          // An empty state's inflow is 0: with a finite adjoint (SweepFinite) lam inflow is +-0,
          // and rho is sigma up to the sign of a 0, which changes no sum it reaches (each starts
          // at +0 and only a sum of -0 and -0 is -0).
          StoreLanes(&rhoAt[w * q], kHolds ? sigma + lam[q] * inflowC : sigma);
          V next = sigma * nackBackC + lam[q] * stayC;
          if (kTakesQ != 0 && takesQ) next += Qbar[q];
          lam[q] = next;
        }
      }
    };
    if (_i >= charged_ || blockCharged_ == 0)
      steps(std::integral_constant<int, 0>{});
    else if (blockCharged_ == 1)
      steps(std::integral_constant<int, 1>{});
    else
      steps(std::integral_constant<int, 2>{});
    for (int q = 0; q < kVecs; q++) {
      StoreLanes(&lambda[w * q], lam[q]);
      StoreLanes(&inflowBar[w * q], inflowAcc[q]);
      StoreLanes(&gapBar[w * q], gapAcc[q]);
      if (kHolds) {
        StoreLanes(&stayBar[w * q], stayAcc[q]);
        StoreLanes(&nackBackBar[w * q], nackBackAcc[q]);
      }
    }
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
  // and R along the path as the step formed it: R_(i-1) in _reach[0, m), S_i in _reach[m, 2m);
  // across an empty state (kSkip) S_i = R_(i-1) + 0, and sum holds both. Returns the last R.
  template <bool kSkip>
  VELMORA_FAST_INLINE double FormReach(int _step, double* _reach) {
    const int m = m_, held = static_cast<int>(held_.size());
    const int* at = held_.data();
    const double* gap = &coef_[2 * m];
    const double* nackBack = &coef_[3 * m];
    double* x = x_.data();
    double* before = &_reach[0];  // R_(i-1)
    double* sum = &_reach[m];     // S_i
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
  size_t trailSize_ = 0;         // the part of trail_ the iterations filled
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
  // Per iteration of a block (SweepBlocks): the reaches, and R's adjoint in the packed lanes.
  std::vector<double> reachBlock_, rhoBlock_;
  int blockCharged_ = 0;  // none of the block's iterations charged (0), all (1), some (2)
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
// source with G(0) M / W). That is O(n) operations per flow instead of O(n^2), the same
// quantities up to the rounding of reordered products.
//
// The pass runs on the values (CoefficientBlock), recording only its results, and its adjoint is
// formed by hand: the sweep takes its operations last to first, each passing its adjoint to its
// operands by the same partials, in the same order and with the same tests as the sweep over the
// tape would (AdjSweep::Idle, AdjSweep::PassTo), so the derivatives are the same to the bit as
// recording every operation.
namespace {

// A value of the coefficients' pass and whether it depends on an input, as an Adj would: the
// operations below form the same values and make their result a constant where Adj's do (a
// product with a constant 0, an operation of constants alone).
struct Sym {
  double v;
  bool var;
};
inline Sym SymOf(const Adj& _x) { return {_x.v, _x.i >= 0}; }
inline Sym Mul(Sym _a, Sym _b) {
  const double v = _a.v * _b.v;
  if ((!_a.var && _a.v == 0) || (!_b.var && _b.v == 0)) return {v, false};
  return {v, _a.var || _b.var};
}
inline Sym Add(Sym _a, Sym _b) { return {_a.v + _b.v, _a.var || _b.var}; }
inline Sym OneMinus(Sym _a) { return {1 - _a.v, _a.var}; }
inline Sym MulBy(Sym _a, double _c) {
  if (_c == 0) return {_a.v * _c, false};
  return {_a.v * _c, _a.var};
}
inline Sym DivBy(Sym _a, double _c) { return {_a.v / _c, _a.var}; }

class CoefficientBlock : public AdjTape::Block {
 public:
  void Run(FastFlowOf<Adj>& _f) {
    Forward(_f);
    Record(_f);
  }

  void Sweep(AdjTape::Lanes* _adj, int _lanes) override {
    if (_lanes <= 3)
      SweepOf<false>(_adj);
    else
      SweepOf<true>(_adj);
  }

 private:
  using Lanes = AdjTape::Lanes;

  // The operations of one position h of the pass backwards along the path, in the order they are
  // formed (h < n - 1 for those up to nackOn; the last position starts from the receiver's hop).
  struct Step {
    Sym q, u, qu, t1, g, t2, t3, onward, t4, t5, nackLost, t6, nackOn;
    Sym t7, t8, t9, stay, t10, inflow, gap;
  };
  // Iteration 1 along the path: S(1, h) by w = 1 - PE[h], s = cp[h] S(1, h), p = s G(h).
  struct Reach {
    Sym w, S1h, s, p;
  };

  // The pass on the values, as FormEveryState formed it operation by operation.
  void Forward(const FastFlowOf<Adj>& _f) {
    VELMORA_ASSERT(_f.bounded && _f.st.m == _f.n);
    const HopVectorsOf<Adj>& v = _f.v;
    const int n = n_ = v.nhops;
    W_ = v.W;
    M_ = v.M;
    steps_.resize(n);
    reach_.resize(n);
    PE_.resize(n + 1);
    PEnack_.resize(n + 1);
    cp_.resize(n + 1);
    for (int h = 0; h <= n; h++) {
      PE_[h] = v.PE_data[h];
      PEnack_[h] = v.PE_nack[h];
      cp_[h] = v.cp[h];
    }
    earAll_ = _f.earAll;
    earMissed_ = _f.earMissed;
    const Sym earAll = SymOf(earAll_), earMissed = SymOf(earMissed_);
    // The receiver's hop: G(n-1) and the NACK's loss are its rates themselves.
    onwardLast_ = OneMinus(SymOf(PE_[n]));
    nackOnLast_ = OneMinus(SymOf(PEnack_[n]));
    Sym g = SymOf(PE_[n]), onward = onwardLast_, nackLost = SymOf(PEnack_[n]),
        nackOn = nackOnLast_;
    for (int h = n - 1; h >= 0; h--) {
      Step& s = steps_[h];
      if (h < n - 1) {
        const Sym PE = SymOf(PE_[h + 1]), cp = SymOf(cp_[h + 1]), PEn = SymOf(PEnack_[h + 1]);
        s.q = OneMinus(PE);
        s.u = OneMinus(cp);
        s.qu = Mul(s.q, s.u);
        s.t1 = Mul(s.qu, g);
        g = s.g = Add(PE, s.t1);
        s.t2 = Mul(s.q, cp);
        s.t3 = Mul(s.qu, onward);
        onward = s.onward = Add(s.t2, s.t3);
        s.t4 = OneMinus(PEn);
        s.t5 = Mul(s.t4, nackLost);
        nackLost = s.nackLost = Add(PEn, s.t5);
        s.t6 = OneMinus(PEn);
        nackOn = s.nackOn = Mul(s.t6, nackOn);
      } else {
        s.g = g;
        s.onward = onward;
        s.nackLost = nackLost;
        s.nackOn = nackOn;
      }
      s.t7 = Mul(nackOn, g);
      s.t8 = Add(nackLost, s.t7);
      s.t9 = Mul(earAll, s.t8);
      s.stay = Add(earMissed, s.t9);
      s.t10 = Mul(SymOf(cp_[h]), g);
      s.inflow = Mul(s.t10, earAll);
      s.gap = OneMinus(SymOf(PE_[h + 1]));
    }
    const Step& s0 = steps_[0];
    leave1_ = Mul(earAll, s0.nackOn);
    leave_ = Mul(leave1_, s0.onward);
    deliver1_ = Mul(earAll, s0.gap);
    deliver_ = Mul(deliver1_, s0.nackOn);
    p0M_ = MulBy(s0.g, M_);
    p0_ = DivBy(p0M_, W_);
    Sym S1h = {1.0, false};
    for (int h = 1; h <= n - 1; h++) {
      Reach& r = reach_[h];
      r.w = OneMinus(SymOf(PE_[h]));
      S1h = r.S1h = Mul(S1h, r.w);
      r.s = Mul(SymOf(cp_[h]), S1h);
      r.p = Mul(r.s, steps_[h].g);
    }
  }

  // The results in the flow's coefficients and iteration 1: each an operation without operands
  // where it depends on an input, a constant where the operations made it one.
  void Record(FastFlowOf<Adj>& _f) {
    AdjTape& tape = AdjTape::Current();
    const int first = tape.Size();
    const int n = n_;
    StatesOf<Adj>& st = _f.st;
    auto result = [](Sym _x) { return _x.var ? Adj::Input(_x.v) : Adj(_x.v); };
    out_.resize(5 * n);
    for (int h = 0; h < n; h++) {
      const Step& s = steps_[h];
      st.stay[h] = result(s.stay);
      st.inflow[h] = result(s.inflow);
      st.nackBack[h] = result(s.nackOn);
      st.gap[h] = result(s.gap);
      st.p[h] = result(h == 0 ? p0_ : reach_[h].p);
      const Adj* at[5] = {&st.stay[h], &st.inflow[h], &st.nackBack[h], &st.gap[h], &st.p[h]};
      for (int k = 0; k < 5; k++) out_[5 * h + k] = at[k]->i;
    }
    _f.leaveSource = result(leave_);
    _f.staySource = st.stay[0];
    _f.deliverSource = result(deliver_);
    leaveAt_ = _f.leaveSource.i;
    deliverAt_ = _f.deliverSource.i;
    tape.PushBlock(first, this);
  }

  template <bool kBounds>
  void SweepOf(Lanes* _adj) {
    const int n = n_;
    // Where each value's adjoint is: an input's on the tape, an operation's of the pass here, none
    // for a constant.
    // The lanes swept: the three adjoints, with the bounds seven.
    constexpr int L = kBounds ? AdjSweep::kBound + 1 : AdjSweep::kOutputs;
    using Bar = double[L];
    auto input = [&](const Adj& _x) { return _x.i >= 0 ? _adj[_x.i].data() : nullptr; };
    // The operation _r (adjoint _gr) passes back to _a by _da and to _b by _db, as the tape's
    // sweep passes a binary operation, or a unary one where an operand is a constant.
    auto back = [&](Sym _r, const double* _gr, Sym _a, double _da, double* _ga, Sym _b, double _db,
                    double* _gb) {
      if (!_r.var || AdjSweep::Idle<kBounds>(_gr)) return;
      if (_a.var) AdjSweep::PassTo<kBounds>(_gr, _da, _ga);
      if (_b.var) AdjSweep::PassTo<kBounds>(_gr, _db, _gb);
    };
    auto back1 = [&](Sym _r, const double* _gr, Sym _a, double _da, double* _ga) {
      if (!_r.var || AdjSweep::Idle<kBounds>(_gr)) return;
      if (_a.var) AdjSweep::PassTo<kBounds>(_gr, _da, _ga);
    };
    auto mul = [&](Sym _r, const double* _gr, Sym _a, double* _ga, Sym _b, double* _gb) {
      back(_r, _gr, _a, _b.v, _ga, _b, _a.v, _gb);
    };
    auto add = [&](Sym _r, const double* _gr, Sym _a, double* _ga, Sym _b, double* _gb) {
      back(_r, _gr, _a, 1, _ga, _b, 1, _gb);
    };
    // The results' adjoints, which every operation of the pass comes before: taken first.
    // Per position the five results, then G(h), onward(h) and nackLost(h); then leave, deliver.
    bars_.assign(static_cast<size_t>(8 * n + 2) * L, 0.0);
    double* bars = bars_.data();
    auto take = [&](int _i, double* _to) {
      if (_i < 0) return;
      for (int k = 0; k < L; k++) _to[k] = _adj[_i][k];
      _adj[_i] = Lanes{};
    };
    for (int k = 0; k < 5 * n; k++) take(out_[k], bars + k * L);
    double* leaveBar = bars + 8 * n * L;
    double* deliverBar = leaveBar + L;
    take(leaveAt_, leaveBar);
    take(deliverAt_, deliverBar);
    auto resultOf = [&](int _h, int _k) { return bars + (5 * _h + _k) * L; };
    // The running values' adjoints per position: G(h), onward(h), nackLost(h) and nackOn(h), the
    // last position's G and nackLost being the receiver's rates (inputs) themselves.
    auto gAt = [&](int _h) { return _h < n - 1 ? bars + (5 * n + _h) * L : input(PE_[n]); };
    auto onwardAt = [&](int _h) { return bars + (6 * n + _h) * L; };
    auto nackLostAt = [&](int _h) {
      return _h < n - 1 ? bars + (7 * n + _h) * L : input(PEnack_[n]);
    };
    auto nackOnAt = [&](int _h) { return resultOf(_h, 2); };  // nackBack(h) is nackOn(h)
    const Sym earAll = SymOf(earAll_), earMissed = SymOf(earMissed_);
    double* earAllBar = input(earAll_);
    double* earMissedBar = input(earMissed_);

    // Iteration 1 along the path, formed last: its last position first.
    Bar S1hBar = {};
    for (int h = n - 1; h >= 1; h--) {
      const Reach& r = reach_[h];
      Bar sBar = {}, wBar = {}, S1hBefore = {};
      mul(r.p, resultOf(h, 4), r.s, sBar, steps_[h].g, gAt(h));
      mul(r.s, sBar, SymOf(cp_[h]), input(cp_[h]), r.S1h, S1hBar);
      if (h > 1)
        mul(r.S1h, S1hBar, reach_[h - 1].S1h, S1hBefore, r.w, wBar);
      else
        mul(r.S1h, S1hBar, Sym{1.0, false}, nullptr, r.w, wBar);
      back1(r.w, wBar, SymOf(PE_[h]), -1, input(PE_[h]));
      for (int k = 0; k < L; k++) S1hBar[k] = S1hBefore[k];
    }
    Bar p0MBar = {};
    back1(p0_, resultOf(0, 4), p0M_, 1 / static_cast<double>(W_), p0MBar);
    back1(p0M_, p0MBar, steps_[0].g, M_, gAt(0));

    // The pass backwards along the path, formed from the receiver to the source: the source's
    // operations first, the leave and delivery chances last of all.
    const Step& s0 = steps_[0];
    Bar leave1Bar = {}, deliver1Bar = {};
    mul(deliver_, deliverBar, deliver1_, deliver1Bar, s0.nackOn, nackOnAt(0));
    mul(deliver1_, deliver1Bar, earAll, earAllBar, s0.gap, resultOf(0, 3));
    mul(leave_, leaveBar, leave1_, leave1Bar, s0.onward, onwardAt(0));
    mul(leave1_, leave1Bar, earAll, earAllBar, s0.nackOn, nackOnAt(0));
    for (int h = 0; h < n; h++) {
      const Step& s = steps_[h];
      const Sym PE = SymOf(PE_[h + 1]);
      double* PEBar = input(PE_[h + 1]);
      Bar t10Bar = {}, t9Bar = {}, t8Bar = {}, t7Bar = {};
      back1(s.gap, resultOf(h, 3), PE, -1, PEBar);
      mul(s.inflow, resultOf(h, 1), s.t10, t10Bar, earAll, earAllBar);
      mul(s.t10, t10Bar, SymOf(cp_[h]), input(cp_[h]), s.g, gAt(h));
      add(s.stay, resultOf(h, 0), earMissed, earMissedBar, s.t9, t9Bar);
      mul(s.t9, t9Bar, earAll, earAllBar, s.t8, t8Bar);
      add(s.t8, t8Bar, s.nackLost, nackLostAt(h), s.t7, t7Bar);
      mul(s.t7, t7Bar, s.nackOn, nackOnAt(h), s.g, gAt(h));
      if (h == n - 1) break;
      const Step& next = steps_[h + 1];
      const Sym cp = SymOf(cp_[h + 1]), PEn = SymOf(PEnack_[h + 1]);
      double* cpBar = input(cp_[h + 1]);
      double* PEnBar = input(PEnack_[h + 1]);
      Bar t6Bar = {}, t5Bar = {}, t4Bar = {}, t3Bar = {}, t2Bar = {}, t1Bar = {}, quBar = {},
          uBar = {}, qBar = {};
      mul(s.nackOn, nackOnAt(h), s.t6, t6Bar, next.nackOn, nackOnAt(h + 1));
      back1(s.t6, t6Bar, PEn, -1, PEnBar);
      add(s.nackLost, nackLostAt(h), PEn, PEnBar, s.t5, t5Bar);
      mul(s.t5, t5Bar, s.t4, t4Bar, next.nackLost, nackLostAt(h + 1));
      back1(s.t4, t4Bar, PEn, -1, PEnBar);
      add(s.onward, onwardAt(h), s.t2, t2Bar, s.t3, t3Bar);
      mul(s.t3, t3Bar, s.qu, quBar, next.onward, onwardAt(h + 1));
      mul(s.t2, t2Bar, s.q, qBar, cp, cpBar);
      add(s.g, gAt(h), PE, PEBar, s.t1, t1Bar);
      mul(s.t1, t1Bar, s.qu, quBar, next.g, gAt(h + 1));
      mul(s.qu, quBar, s.q, qBar, s.u, uBar);
      back1(s.u, uBar, cp, -1, cpBar);
      back1(s.q, qBar, PE, -1, PEBar);
    }
    // The receiver's hop, formed first of all.
    back1(nackOnLast_, nackOnAt(n - 1), SymOf(PEnack_[n]), -1, input(PEnack_[n]));
    back1(onwardLast_, onwardAt(n - 1), SymOf(PE_[n]), -1, input(PE_[n]));
  }

  int n_ = 0, W_ = 1, M_ = 0;
  std::vector<Step> steps_;
  std::vector<Reach> reach_;
  std::vector<Adj> PE_, PEnack_, cp_;
  Adj earAll_, earMissed_;
  Sym onwardLast_{}, nackOnLast_{}, leave1_{}, leave_{}, deliver1_{}, deliver_{}, p0M_{}, p0_{};
  std::vector<int> out_;  // per position: stay, inflow, nackBack, gap, p
  int leaveAt_ = -1, deliverAt_ = -1;
  // The sweep's adjoints, lanes side by side: of the results, and of the running values per
  // position.
  std::vector<double> bars_;
};
CoefficientBlock& ThreadCoefficientBlock() {
  thread_local CoefficientBlock block;
  return block;
}

std::atomic<bool> coefficientsByHand{true};

// The same pass recorded operation by operation, as CoefficientBlock forms it: the tests' check
// of its adjoint.
void RecordEveryState(FastFlowOf<Adj>& _f) {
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
}

}  // namespace

bool FastDerivatives<Adj>::FormEveryState(FastFlowOf<Adj>& _f) {
  if (!_f.bounded || _f.st.m != _f.n) return false;
  if (coefficientsByHand.load(std::memory_order_relaxed))
    ThreadCoefficientBlock().Run(_f);
  else
    RecordEveryState(_f);
  const HopVectorsOf<Adj>& v = _f.v;
  const int n = v.nhops;
  const Adj* PE = v.PE_data;
  const Adj* cp = v.cp;
  double S1f = 1, U1f = 1, lost = 0;
  for (int f = 0; f <= n - 1; f++) {
    lost += S1f * U1f * PE[f + 1].v * (v.W - v.M) / v.W;
    S1f = S1f * (1 - PE[f + 1].v);
    U1f = U1f * (1 - cp[f + 1].v);
  }
  _f.st.lostFirst = lost;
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

void SweepIterationsInBlocks(bool _blocks) {
  blocksAllowed.store(_blocks, std::memory_order_relaxed);
}

void AdjointCoefficientsByHand(bool _byHand) {
  coefficientsByHand.store(_byHand, std::memory_order_relaxed);
}

}  // namespace fast
