// The state of one flow's fast evaluation (fast_model.h) as its phases hand it on, and the
// iteration of its live states, which the plain evaluation and both derivative modes share.
// A header without a source: fast_model.cpp holds the phases, fast_model_tangent.h what the
// forward mode adds, fast_model_adjoint.h and fast_model_adjoint.cpp what the reverse mode adds.
#ifndef VELMORA_CF_FAST_FLOW_H_
#define VELMORA_CF_FAST_FLOW_H_

#include <cfloat>
#include <cmath>
#include <vector>

#include "CF/dual.h"
#include "CF/fast_model.h"
#include "CF/hop_vectors.h"

// The phases of the evaluation are inlined into it: they run once per flow and hand on their
// state through one struct, whose fields the hot loops take into locals.
#define VELMORA_FAST_INLINE inline __attribute__((always_inline))

namespace fast {

// Product over x = _a.._b of (1 - _v[x]), in ascending hop order; 1 for an empty range.
template <typename T>
VELMORA_FAST_INLINE T ComplementProduct(const T* _v, int _a, int _b) {
  T p = 1.0;
  for (int x = _a; x <= _b; x++) p = p * (1 - _v[x]);
  return p;
}

template <typename T>
inline T* Grown(std::vector<T>* _v, size_t _size) {
  if (_v->size() < _size) _v->resize(_size);
  return _v->data();
}

// False for nan as well. Only the value counts: the tangents say how it moves, not where it is.
template <typename T>
inline bool InUnit(const T& _x) {
  const double x = Scalar<T>::Value(_x);
  return x >= 0 && x <= 1;
}
template <typename T>
inline bool IsFinite(const T& _x) {
  return std::isfinite(Scalar<T>::Value(_x));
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

// An addition y to an accumulator x rounds away (x + y == x) when |y| <= |x| 2^-55.
constexpr double kRoundsAway = 0x1p55;

// The stop is tried after every eighth iteration: any iteration after the first at which it holds
// gives the same results, and testing less often keeps the step's loop short.
constexpr int kStopEvery = 8;

// The deficit of the delivered probability. Within the model's range the states' probabilities
// add up to 1, so the delivered probability is 1 less the lost state's and the undelivered
// states' probabilities. Its derivatives follow from either form alike in exact arithmetic, but
// not in double: where the delivered probability lies near 1 its derivatives are as small as the
// deficit, while the derivatives of the terms that it sums over the iterations (the first
// iteration's delivery, each recovery) are of the size of the terms, and cancel to the deficit's
// derivative with the rounding of theirs. The derivative modes therefore take the derivatives of
// the delivered probability from the deficit where that lies in [kCarriedDeficit, kCarriedLoss]
// after the last iteration: further from 1 the sums cancel no more digits than the figures' own,
// and closer to 1 than 2^-60 the delivered probability is 1 in double.
constexpr double kCarriedLoss = 0x1p-10, kCarriedDeficit = 0x1p-60;

// Whether the derivatives of a delivered probability are taken from its deficit: the delivered
// state is reported, within the model's range, and the lost state's probability _lost (which no
// iteration after the first changes) and the undelivered states' _held add up to a deficit in
// [kCarriedDeficit, kCarriedLoss]. With derivatives, the iterations do not stop while this holds:
// the deficit is that of the last iteration. A stop where it fails leaves it failing in every
// later iteration (the undelivered probability only falls, and at a stop lies below 2^-55), so
// the derivatives come from the delivered probability whether the iterations stop there or run on.
inline bool CarriesDeficit(bool _toTarget, bool _bounded, double _lost, double _held) {
  const double deficit = _lost + _held;
  return !_toTarget && _bounded && deficit >= kCarriedDeficit && deficit <= kCarriedLoss;
}

// The live states of a flow and their iteration, in the scalar V that the iterations run on (the
// flow's own, or double where reverse mode forms their adjoint by hand).
template <typename V>
struct StatesOf {
  int m = 0;        // live states: the source and the positions whose cp is above 0, ascending
  int charged = 0;  // the first `charged` of them are those that iterations are charged from
  int target = -1;  // the target state's index; -1: the receiver, or a state never holding it
  // Per live state: probability, occupation summed over the charged iterations, and the
  // coefficients of the step.
  V *p = nullptr, *Q = nullptr;
  V *stay = nullptr, *inflow = nullptr, *gap = nullptr, *nackBack = nullptr;
  V E = 1.0;                       // the EAR's chance to cross the whole path
  V delivered = 0.0;               // the probability that the packet was delivered
  double* mass = nullptr;          // the probability held up to each live state
  const double* growth = nullptr;  // with tangents, the bound on their growth per iteration
  double lostFirst = 0;            // the probability that iteration 1 lost the packet
  // In double, with a target state below the receiver: what each live state's coefficients lack
  // of their values in extended precision, stay, inflow, gap and nackBack in turn (m each; null:
  // no target state, or a derivative type, whose steps take the coefficients as they are). The
  // target state's probability is a result, and every iteration applies the coefficients again,
  // so their rounding would grow K times over the iterations, through every state that the
  // packet passes on its way to the target. The steps carry apart, to first order, what the
  // residues add to every state's probability and occupation (below the rounding of a single
  // step, but not of K of them: err and Qerr, m each) and add it once at the end.
  const double* coefLo = nullptr;
  double *err = nullptr, *Qerr = nullptr;
  int k = 2;                       // the next iteration to run
  int K = 1;                       // the last iteration
  bool bounded = false;            // every rate within the model's range
  bool stop = false;               // the iterations may stop once nothing can change
  bool toTarget = false;           // the target state lies below the receiver
  bool recovered = false;          // some iteration from 2 on was charged
};

// The packet types as the link factors of a flow index them.
enum PacketType { kDataPacket, kEarPacket, kNackPacket, kAckPacket, kPacketTypes };

// One flow under evaluation: its inputs, what each phase made of them, and where its results go.
template <typename T>
struct FastFlowOf {
  using S = Scalar<T>;
  using Wide = typename S::Wide;
  FastFlowOf(const HopVectorsOf<T>& _v, const FastSettings& _s, FastWorkspaceOf<T>* _ws, T* _row,
             T* _ackRow, FastResultOf<T>* _out)
      : v(_v), s(_s), ws(*_ws), row(_row), ackRow(_ackRow), out(_out) {}

  const HopVectorsOf<T>& v;
  const FastSettings& s;
  FastWorkspaceOf<T>& ws;
  T* const row;
  T* const ackRow;
  FastResultOf<T>* const out;

  // The link factors of packet type _t on hop _h: its residual loss and survival factor 1 - PE,
  // in T and in the wide type. In double, where the hop vectors hold a residue of some PE, they
  // are formed once per flow from PE and its residue (FormLinkFactors): the long products of
  // survival factors then carry the model's exact values rounded once, not the rounding of PE
  // raised with the factors. Elsewhere, and for the derivative types, they are the hop vectors'
  // PE and 1 - PE where they are used.
  static constexpr bool kLinkFactors = !S::kTangents;
  bool residues = false;  // some PE of the flow has a residue: the arrays below hold the factors
  const T* PE[kPacketTypes] = {};
  const double* survival[kPacketTypes] = {};
  const long double *wideLoss[kPacketTypes] = {}, *wideSurvival[kPacketTypes] = {};
  // The phases whose loops run over every live state and hop take the factors by the flow's
  // residues as a constant (Residues), the others ask them.
  T Loss(int _t, int _h) const { return PE[_t][_h]; }
  template <bool Residues>
  T SurvivalOf(int _t, int _h) const {
    if constexpr (kLinkFactors && Residues)
      return survival[_t][_h];
    else
      return 1 - PE[_t][_h];
  }
  template <bool Residues>
  Wide WideLossOf(int _t, int _h) const {
    if constexpr (kLinkFactors && Residues)
      return wideLoss[_t][_h];
    else
      return S::Widen(PE[_t][_h]);
  }
  template <bool Residues>
  Wide WideSurvivalOf(int _t, int _h) const {
    if constexpr (kLinkFactors && Residues)
      return wideSurvival[_t][_h];
    else
      return 1 - S::Widen(PE[_t][_h]);
  }
  T Survival(int _t, int _h) const {
    return residues ? SurvivalOf<true>(_t, _h) : SurvivalOf<false>(_t, _h);
  }
  Wide WideLoss(int _t, int _h) const {
    return residues ? WideLossOf<true>(_t, _h) : WideLossOf<false>(_t, _h);
  }
  Wide WideSurvival(int _t, int _h) const {
    return residues ? WideSurvivalOf<true>(_t, _h) : WideSurvivalOf<false>(_t, _h);
  }
  // Product over x = _a.._b of the survival factors of type _t, in ascending hop order.
  T SurvivalProduct(int _t, int _a, int _b) const {
    T p = 1.0;
    for (int x = _a; x <= _b; x++) p = p * Survival(_t, x);
    return p;
  }

  int n = 0;             // hops
  int th = 0;            // the target state
  int H = 0;             // the last position that iterations are charged from
  bool bounded = false;  // every rate within the model's range (WithinModelRange)
  int* live = nullptr;   // the positions of the live states
  T* Nsuf = nullptr;     // N(a, n) for a = 1..n+1
  // Of the EAR over the whole path: it arrives, or is lost on some hop. Of the source: it hands
  // the packet on, delivers it, or keeps it, per iteration (for the closed form).
  Wide earAll = 1, earMissed = 0;
  Wide leaveSource = 0, deliverSource = 0, staySource = 1;
  bool formed = false;  // the coefficients and iteration 1 formed in one pass (reverse mode)
  StatesOf<T> st;
  // Per path position, the charges' weights (see the data charges).
  T *holdData = nullptr, *holdMoved = nullptr, *holdStay = nullptr;
  T *lostHere = nullptr, *onwardCharged = nullptr;
  // The EAR arrived and the receiver's NACK lost on hop g (qn), or on some hop beyond h (qnSuffix).
  T *qn = nullptr, *qnSuffix = nullptr;
};

// Iterations st.k..st.K (see fast_model.cpp for the step, the charges and the stop) over the
// scalar V: the probabilities, the occupations and the delivered probability move on, and st.k
// becomes the first iteration not run. The steps of the policy _steps say what the scalar adds:
// kUnrollSource (the source alone may take the unrolled step), kSkipEmpty (states kept live only
// for a derivative are left out of the stop), Keep(p, charged) (told of every iteration before
// its step) and Settled(st, delivered, left) (the derivatives' own stop).
template <typename V, typename Steps>
VELMORA_FAST_INLINE bool StopReached(const StatesOf<V>& _st, const V& _delivered, int _left,
                                     const Steps& _steps) {
  using S = Scalar<V>;
  const int m = _st.m, charged = _st.charged;
  const V *p = _st.p, *Q = _st.Q, *inflow = _st.inflow;
  double* mass = _st.mass;
  double held = 0;
  for (int i = 0; i < m; i++) {
    held += S::Value(p[i]);
    mass[i] = held;
  }
  bool done;
  if (_st.toTarget) {
    done = mass[charged - 1] == 0;
  } else {
    done = kRoundsAway * held <= S::Value(_delivered) || held == 0;
    for (int i = 0; done && i < charged; i++) {
      // A state kept live only for its derivative never holds probability: its occupation
      // stays 0 (the derivatives' stop settles its tangents).
      if (Steps::kSkipEmpty && S::Value(p[i]) == 0 && S::Value(inflow[i]) == 0) continue;
      done = mass[i] == 0 || kRoundsAway * mass[i] <= S::Value(Q[i]);
    }
  }
  return done && _steps.Settled(_st, _delivered, _left);
}

// The source alone holds the packet (no node keeps copies): the step of IterateStates, unrolled,
// for iterations *_k.._last.
template <bool Residue, typename V>
VELMORA_FAST_INLINE void StepSourceAlone(const StatesOf<V>& _st, int _last, int* _k, V* _delivered,
                                         bool* _recovered) {
  using S = Scalar<V>;
  const V stay0 = _st.stay[0], gap0 = _st.gap[0], nackBack0 = _st.nackBack[0];
  const V E = _st.E;
  const bool bounded = _st.bounded, flush = _st.target != 0;
  const double lostFirst = _st.lostFirst;
  // Only the source's stay moves its probability (the target state, the one live state).
  const double stayLo = Residue ? _st.coefLo[0] : 0;
  double lo = Residue ? _st.err[0] : 0, Qlo = Residue ? _st.Qerr[0] : 0;
  V p0 = _st.p[0], Q0 = _st.Q[0], d = *_delivered;
  int k = *_k;
  for (; k <= _last; k++) {
    if (bounded ? ChargedWithin(d, lostFirst, &p0, 1) : Charged(d)) {
      Q0 += p0;
      if constexpr (Residue) Qlo += lo;
      *_recovered = true;
    }
    if constexpr (Residue) lo = stay0 * lo + stayLo * p0;
    const V v = stay0 * p0;
    const V R = gap0 * (nackBack0 * p0);
    p0 = flush ? S::Flush(v) : v;
    d = E * R + d;
  }
  if constexpr (Residue) {
    _st.err[0] = lo;
    _st.Qerr[0] = Qlo;
  }
  _st.p[0] = p0;
  _st.Q[0] = Q0;
  *_delivered = d;
  *_k = k;
}

// IterateStates with the coefficients' residues carried (Residue) or not.
template <bool Residue, typename V, typename Steps>
VELMORA_FAST_INLINE void IterateStatesWith(StatesOf<V>& _st, const Steps& _steps) {
  using S = Scalar<V>;
  const int m = _st.m, charged = _st.charged, target = _st.target, K = _st.K;
  const bool bounded = _st.bounded, stop = _st.stop;
  const double lostFirst = _st.lostFirst;
  const V *stay = _st.stay, *inflow = _st.inflow, *gap = _st.gap, *nackBack = _st.nackBack;
  const V E = _st.E;
  V *p = _st.p, *Q = _st.Q;
  // What the residues added to each state's probability and occupation, to first order: the
  // step's own recurrence on them, fed by each residue times the quantity it multiplies.
  const double* stayLo = _st.coefLo;
  const double* inflowLo = Residue ? stayLo + m : nullptr;
  const double* gapLo = Residue ? stayLo + 2 * m : nullptr;
  const double* nackBackLo = Residue ? stayLo + 3 * m : nullptr;
  double *e = _st.err, *eQ = _st.Qerr;
  if constexpr (Residue)
    for (int i = 0; i < m; i++) e[i] = eQ[i] = 0;
  V delivered = _st.delivered;
  bool recovered = _st.recovered;
  int k = _st.k;
  while (k <= K) {
    const int last = K - k < kStopEvery ? K : k + kStopEvery - 1;
    if (m == 1 && Steps::kUnrollSource)
      StepSourceAlone<Residue>(_st, last, &k, &delivered, &recovered);
    for (; k <= last; k++) {
      const bool chargedNow =
          bounded ? ChargedWithin(delivered, lostFirst, p, m) : Charged(delivered);
      _steps.Keep(p, chargedNow);
      if (chargedNow) {
        for (int i = 0; i < charged; i++) Q[i] += p[i];
        if constexpr (Residue)
          for (int i = 0; i < charged; i++) eQ[i] += e[i];
        recovered = true;
      }

      // The step. A state probability below the smallest normal double is taken as 0: it can
      // no longer change any reported figure, and arithmetic on subnormal numbers is many times
      // slower. The target state below the receiver is the exception: its probability is PEP,
      // which a compensated cost divides by, so that a subnormal PEP still gives a finite cost.
      const V p0 = p[0];
      V v = stay[0] * p0;
      V R = gap[0] * (nackBack[0] * p0);
      double eR = 0;  // what the residues added to R
      if constexpr (Residue) {
        const double e0 = e[0];
        e[0] = stay[0] * e0 + stayLo[0] * p0;
        eR = gap[0] * (nackBack[0] * e0) + (gapLo[0] * nackBack[0] + gap[0] * nackBackLo[0]) * p0;
      }
      p[0] = target != 0 ? S::Flush(v) : v;
      for (int i = 1; i < m; i++) {
        const V ph = p[i];
        if constexpr (Residue) {
          const double ei = e[i];
          e[i] = stay[i] * ei + inflow[i] * eR + stayLo[i] * ph + inflowLo[i] * R;
          eR = gap[i] * (eR + nackBack[i] * ei) + gapLo[i] * (R + nackBack[i] * ph) +
               gap[i] * (nackBackLo[i] * ph);
        }
        v = stay[i] * ph + inflow[i] * R;
        R = gap[i] * (R + nackBack[i] * ph);
        p[i] = i != target ? S::Flush(v) : v;
      }
      delivered = E * R + delivered;
    }
    if (!stop || k > K) continue;
    if (StopReached(_st, delivered, K - k, _steps)) break;
  }
  if constexpr (Residue) {
    p[target] += e[target];
    for (int i = 0; i < charged; i++) Q[i] += eQ[i];
  }
  _st.delivered = delivered;
  _st.recovered = recovered;
  _st.k = k;
}

template <typename V, typename Steps>
VELMORA_FAST_INLINE void IterateStates(StatesOf<V>& _st, const Steps& _steps) {
  if constexpr (!Scalar<V>::kTangents)
    if (_st.target >= 0 && _st.coefLo) return IterateStatesWith<true>(_st, _steps);
  IterateStatesWith<false>(_st, _steps);
}

// The steps of the plain evaluation: nothing beside the values.
struct PlainSteps {
  static constexpr bool kUnrollSource = true;
  static constexpr bool kSkipEmpty = false;
  template <typename V>
  void Keep(const V*, bool) const {}
  template <typename V>
  bool Settled(const StatesOf<V>&, const V&, int) const {
    return true;
  }
};

// What the evaluation adds for the derivatives of its scalar T; this is the plain evaluation's
// (double), which adds nothing. Forward mode's is in fast_model_tangent.h, reverse mode's in
// fast_model_adjoint.h.
template <typename T>
struct FastDerivatives {
  using Wide = typename Scalar<T>::Wide;
  // Forms the coefficients and iteration 1 by a way of the scalar's own; false if it has none.
  static bool FormEveryState(FastFlowOf<T>&) { return false; }
  // Whether iterations 2..K may be summed in closed form: only the source holds the packet.
  static bool ClosedFormFits(const FastFlowOf<T>& _f) { return _f.st.m == 1; }
  // The chance that the source's retransmission arrives, for the closed form.
  static Wide DeliverAll(const FastFlowOf<T>& _f) { return _f.deliverSource; }
  // What the closed form leaves to the derivatives: nothing here.
  static void SumHeld(FastFlowOf<T>&, double) {}
  static void Iterate(FastFlowOf<T>& _f) { IterateStates(_f.st, PlainSteps{}); }
  // Keeps where the iterations stopped, for the derivatives' bound: nothing here.
  static void KeepStop(FastFlowOf<T>&) {}
};

// What both derivative modes keep of the plain evaluation's choices.
template <typename T>
struct DerivativeHooks {
  using S = Scalar<T>;
  using Wide = typename S::Wide;
  static bool FormEveryState(FastFlowOf<T>&) { return false; }
  // The closed form is taken only where its logarithm has a derivative; and the states kept live
  // only for the derivative of their caching probability of 0 hold no probability and receive
  // none, so the source still holds it alone.
  static bool ClosedFormFits(const FastFlowOf<T>& _f) {
    bool fits = S::Value(_f.leaveSource) > 0 && S::Value(_f.leaveSource) < 1;
    for (int i = 1; i < _f.st.m; i++)
      fits = fits && S::Value(_f.st.p[i]) == 0 && S::Value(_f.st.inflow[i]) == 0;
    return fits;
  }
  // The source's retransmission crosses every hop, through the states kept for derivatives.
  static Wide DeliverAll(const FastFlowOf<T>& _f) {
    Wide deliverAll = _f.earAll * _f.st.nackBack[0];
    for (int i = 0; i < _f.st.m; i++) deliverAll = deliverAll * _f.st.gap[i];
    return deliverAll;
  }
  // Where the iterations stopped: the iterations left out, the probability still held in the
  // states, the live and the charged states, the EAR factor, the delivered probability and the
  // target state (FastWorkspaceOf).
  static void KeepStop(FastFlowOf<T>& _f) {
    const StatesOf<T>& st = _f.st;
    FastWorkspaceOf<T>& ws = _f.ws;
    ws.left = st.K - (st.k - 1) > 0 ? st.K - (st.k - 1) : 0;
    ws.held = 0;
    for (int i = 0; i < st.m; i++) ws.held += std::fabs(S::Value(st.p[i]));
    ws.states = st.m;
    ws.charged = st.charged;
    ws.target = _f.th == _f.n ? -1 : st.target;
    ws.E = st.E;
    ws.delivered = st.delivered;
  }
};

}  // namespace fast

#endif  // VELMORA_CF_FAST_FLOW_H_
