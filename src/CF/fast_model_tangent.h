// What the fast evaluation (fast_model.cpp) adds in forward mode, where every scalar is a Dual
// (dual.h) carrying tangents beside its value: the bound on the tangents' growth, the stop that
// waits for the tangents to settle, and the tangents of the states that the closed form leaves
// out. A header without a source.
#ifndef VELMORA_CF_FAST_MODEL_TANGENT_H_
#define VELMORA_CF_FAST_MODEL_TANGENT_H_

#include <cmath>

#include "CF/dual.h"
#include "CF/fast_flow.h"

namespace fast {

// The step is p' = A p with A lower triangular (probability moves only forwards), entries in
// [0, 1] and every column summing to at most 1, so the prefix sums of |A t| are at most those of
// |t|. A tangent t = dp/dx follows t' = A t + A' p, where every entry of A is a product of the
// step's coefficients (stay, inflow, gap, nackBack, E), each in [0, 1]: the derivative of such a
// product is at most the sum of the absolute derivatives of its factors, so every column of |A'|
// sums to at most growth = (m + 1) times the sum of the coefficients' absolute tangents. Hence,
// with tau(h) the sum of |t| over the states up to h and mass(h) their probability (which never
// grows), l iterations later every |t| there is at most tau(h) + l growth mass(h).
template <int N>
void TangentGrowth(const StatesOf<Dual<N>>& _st, double* _growth) {
  const int m = _st.m;
  for (int d = 0; d < N; d++) {
    double sum = std::fabs(_st.E.d[d]);
    for (int i = 0; i < m; i++)
      sum += std::fabs(_st.stay[i].d[d]) + std::fabs(_st.inflow[i].d[d]) +
             std::fabs(_st.gap[i].d[d]) + std::fabs(_st.nackBack[i].d[d]);
    _growth[d] = (m + 1) * sum;
  }
}

// Iterations 2..K of the states 1..m-1 that the closed form leaves out: each holds no
// probability, only a tangent t, which an iteration moves as t' = stay t + inflow' R, R being
// the source's probability times the chance c that its retransmission reaches the state (the
// source's own probability falls by stay[0] per iteration). The state's occupation, its
// probability after the last iteration and what it delivers (d, the chance that its
// retransmission arrives, per unit of occupation) follow by one pass of scalars per tangent;
// _p1 is the source's probability after iteration 1.
template <int N>
void SumHeldTangents(StatesOf<Dual<N>>& _st, double _p1) {
  const int m = _st.m, K = _st.K;
  Dual<N>*p = _st.p, *Q = _st.Q;
  const Dual<N>*stay = _st.stay, *inflow = _st.inflow, *gap = _st.gap, *nackBack = _st.nackBack;
  const double fall = stay[0].v;
  double c = nackBack[0].v;  // the source's retransmission reaches state i
  for (int i = 1; i < m; i++) {
    c = c * gap[i - 1].v;
    double d = _st.E.v * nackBack[i].v;  // a retransmission from state i arrives
    for (int l = i; l < m; l++) d = d * gap[l].v;
    const double stayHere = stay[i].v;
    Q[i] = 0.0;
    for (int k = 0; k < N; k++) {
      double t = p[i].d[k];
      const double a = inflow[i].d[k];
      if (t == 0 && a == 0) continue;
      double source = _p1, held = 0;
      for (int j = 2; j <= K; j++) {
        held += t;
        t = stayHere * t + a * (c * source);
        source = source * fall;
      }
      Q[i].d[k] = held;
      p[i].d[k] = t;
      _st.delivered.d[k] += d * held;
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
bool TangentsSettled(const StatesOf<Dual<N>>& _st, const Dual<N>& _delivered, int _left) {
  const int m = _st.m, charged = _st.charged;
  const bool toTarget = _st.toTarget;
  const Dual<N>*p = _st.p, *Q = _st.Q, *inflow = _st.inflow;
  const double* growth = _st.growth;
  double held = 0;
  for (int i = 0; i < m; i++) held += std::fabs(p[i].v);
  if (CarriesDeficit(toTarget, _st.bounded, _st.lostFirst, held)) return false;
  for (int d = 0; d < N; d++) {
    double tau = 0, mass = 0;
    for (int i = 0; i < m; i++) {
      tau += std::fabs(p[i].d[d]);
      mass += std::fabs(p[i].v);
      if (i >= charged) continue;
      if (toTarget) {
        if (tau != 0) return false;
        continue;
      }
      if (p[i].v == 0 && p[i].d[d] == 0 && inflow[i].v == 0 && inflow[i].d[d] == 0) continue;
      const double bound = 2 * (tau + (_left + 1.0) * growth[d] * 2 * mass);
      if (bound != 0 && !(kRoundsAway * bound <= std::fabs(Q[i].d[d]))) return false;
    }
    if (toTarget) continue;
    const double bound = 2 * (tau + (_left + 1.0) * growth[d] * 2 * mass);
    if (bound != 0 && !(kRoundsAway * bound <= std::fabs(_delivered.d[d]))) return false;
  }
  return true;
}

// The steps in forward mode: the stop waits for the tangents as well.
struct TangentSteps {
  static constexpr bool kUnrollSource = true;
  static constexpr bool kSkipEmpty = true;
  template <typename V>
  void Keep(const V*, bool) const {}
  template <int N>
  bool Settled(const StatesOf<Dual<N>>& _st, const Dual<N>& _delivered, int _left) const {
    return TangentsSettled(_st, _delivered, _left);
  }
};

template <int N>
struct FastDerivatives<Dual<N>> : DerivativeHooks<Dual<N>> {
  static void SumHeld(FastFlowOf<Dual<N>>& _f, double _p1) { SumHeldTangents(_f.st, _p1); }
  static void Iterate(FastFlowOf<Dual<N>>& _f) {
    double* growth = Grown(&_f.ws.growth, N);
    TangentGrowth(_f.st, growth);
    _f.st.growth = growth;
    IterateStates(_f.st, TangentSteps{});
  }
};

}  // namespace fast

#endif  // VELMORA_CF_FAST_MODEL_TANGENT_H_
