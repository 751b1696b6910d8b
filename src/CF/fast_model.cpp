#include "CF/fast_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "CF/adjoint.h"
#include "CF/dual.h"
#include "CF/fast_flow.h"
#include "CF/fast_model_adjoint.h"
#include "CF/fast_model_tangent.h"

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
//
// The evaluation runs in phases over one flow's state (FastFlowOf, fast_flow.h): the live
// states, the step's coefficients, iteration 1, iterations 2..K in closed form or stepped, the
// charges of data, of the EAR and the NACKs, and the final acknowledgement. What the derivative
// types add to a phase is in FastDerivatives (fast_model_tangent.h, fast_model_adjoint.h).

namespace fast {
namespace {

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

// The link factors of every packet type and hop (FastFlowOf::Loss and Survival). In double, where
// some PE of the flow has a residue, the residual loss PE + residue and its survival factor
// (1 - PE) - residue are formed in extended precision, and rounded once to double for the
// products and sums in double; a flow without residues (ordinary rates) reads PE as it is.
template <typename T>
VELMORA_FAST_INLINE void FormLinkFactors(FastFlowOf<T>& _f) {
  const HopVectorsOf<T>& v = _f.v;
  const T* PE[kPacketTypes] = {v.PE_data, v.PE_ear, v.PE_nack, v.PE_ack};
  for (int t = 0; t < kPacketTypes; t++) _f.PE[t] = PE[t];
  if constexpr (FastFlowOf<T>::kLinkFactors) {
    if (!v.residues) return;
    _f.residues = true;
    const double* lo[kPacketTypes] = {v.PE_dataLo, v.PE_earLo, v.PE_nackLo, v.PE_ackLo};
    const int n = _f.n, stride = n + 1;
    FastWorkspaceOf<T>& ws = _f.ws;
    double* loss = Grown(&ws.loss, kPacketTypes * stride);
    double* survival = Grown(&ws.survival, kPacketTypes * stride);
    long double* wideLoss = Grown(&ws.wideLoss, kPacketTypes * stride);
    long double* wideSurvival = Grown(&ws.wideSurvival, kPacketTypes * stride);
    for (int t = 0; t < kPacketTypes; t++) {
      double* l = loss + t * stride;
      double* sv = survival + t * stride;
      long double* wl = wideLoss + t * stride;
      long double* wsv = wideSurvival + t * stride;
      l[0] = sv[0] = 0;
      wl[0] = wsv[0] = 0;
      for (int h = 1; h <= n; h++) {
        const long double pe = PE[t][h], r = lo[t][h];
        wl[h] = pe + r;
        wsv[h] = (1 - pe) - r;
        l[h] = static_cast<double>(wl[h]);
        sv[h] = static_cast<double>(wsv[h]);
      }
      _f.PE[t] = l;
      _f.survival[t] = sv;
      _f.wideLoss[t] = wl;
      _f.wideSurvival[t] = wsv;
    }
  }
}

// The live states, ascending: the source and every position up to the last hop that keeps
// copies. A caching probability of 0 whose derivative is sought (its tangent is not 0) keeps its
// state live: the probability of that state is 0, but not its derivative. Of them, the states
// that iterations are charged from (those up to H, which can end in a state up to the target) and
// the target state.
template <typename T>
VELMORA_FAST_INLINE void FindLiveStates(FastFlowOf<T>& _f) {
  using S = Scalar<T>;
  const int n = _f.n;
  FastWorkspaceOf<T>& ws = _f.ws;
  int* live = Grown(&ws.live, n + 1);
  int m = 0;
  live[m++] = 0;
  for (int h = 1; h <= n - 1; h++)
    if (!_f.bounded || !S::IsZero(_f.v.cp[h])) live[m++] = h;
  _f.live = live;

  StatesOf<T>& st = _f.st;
  st.m = m;
  st.p = Grown(&ws.p, m);
  st.Q = Grown(&ws.Q, m);
  st.stay = Grown(&ws.stay, m);
  st.inflow = Grown(&ws.inflow, m);
  st.gap = Grown(&ws.gap, m);
  st.nackBack = Grown(&ws.nackBack, m);
  st.mass = Grown(&ws.mass, m);
  _f.Nsuf = Grown(&ws.Nsuf, n + 2);

  int charged = 0;
  while (charged < m && live[charged] <= _f.H) charged++;
  int target = -1;
  for (int i = 0; i < m; i++)
    if (live[i] == _f.th) target = i;
  st.charged = charged;
  st.target = target;
}

// The step's coefficients of the live states one by one (see FormCoefficients).
template <bool Residues, typename T>
VELMORA_FAST_INLINE void FormLiveCoefficients(FastFlowOf<T>& _f) {
  using S = Scalar<T>;
  using Wide = typename S::Wide;
  const int n = _f.n, m = _f.st.m;
  const int* live = _f.live;
  const T* cp = _f.v.cp;
  const bool bounded = _f.bounded;
  const Wide earAll = _f.earAll, earMissed = _f.earMissed;
  StatesOf<T>& st = _f.st;
  double* lo = nullptr;  // the coefficients' residues (StatesOf::coefLo)
  if constexpr (!S::kTangents)
    if (st.target >= 0) {
      lo = Grown(&_f.ws.coefLo, 4 * m);
      st.coefLo = lo;
      st.err = Grown(&_f.ws.err, m);
      st.Qerr = Grown(&_f.ws.Qerr, m);
    }
  for (int i = 0; i < m; i++) {
    const int h = live[i];
    Wide r = 1, g = 0, onward = 0, nackOn = 1, nackLost = 0;
    for (int f = h; f <= n - 1; f++) {
      g += r * _f.template WideLossOf<Residues>(kDataPacket, f + 1);
      const Wide crossed = r * _f.template WideSurvivalOf<Residues>(kDataPacket, f + 1);
      nackLost += nackOn * _f.template WideLossOf<Residues>(kNackPacket, f + 1);
      nackOn = nackOn * _f.template WideSurvivalOf<Residues>(kNackPacket, f + 1);
      if (f + 1 <= n - 1) {
        onward += crossed * S::Widen(cp[f + 1]);
        r = crossed * (1 - S::Widen(cp[f + 1]));
      } else {
        onward += crossed;
      }
    }
    const Wide stays =
        bounded ? earMissed + earAll * (nackLost + nackOn * g) : 1 - earAll * nackOn * onward;
    const Wide inflow = S::Widen(cp[h]) * g * earAll;
    st.stay[i] = S::Narrow(stays);
    st.inflow[i] = S::Narrow(inflow);
    st.nackBack[i] = S::Narrow(nackOn);
    const int next = i + 1 < m ? live[i + 1] : n;
    Wide crossedToNext = 1;
    for (int f = h + 1; f <= next; f++)
      crossedToNext = crossedToNext * _f.template WideSurvivalOf<Residues>(kDataPacket, f);
    st.gap[i] = S::Narrow(crossedToNext);
    if constexpr (!S::kTangents)
      if (lo) {
        lo[i] = static_cast<double>(stays - st.stay[i]);
        lo[m + i] = static_cast<double>(inflow - st.inflow[i]);
        lo[2 * m + i] = static_cast<double>(crossedToNext - st.gap[i]);
        lo[3 * m + i] = static_cast<double>(nackOn - st.nackBack[i]);
      }
    if (i == 0) {
      _f.leaveSource = earAll * nackOn * onward;
      _f.staySource = stays;
      _f.deliverSource = earAll * crossedToNext * nackOn;
    }
  }
}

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
// the transmission lost before a further copy (G). Reverse mode with every position a state forms
// the coefficients and iteration 1 from one pass backwards along the path (FormEveryState).
template <typename T>
VELMORA_FAST_INLINE void FormCoefficients(FastFlowOf<T>& _f) {
  const int n = _f.n;
  T* Nsuf = _f.Nsuf;
  // N(a, n) for a = 1..n+1.
  Nsuf[n + 1] = 1;
  for (int a = n; a >= 1; a--) Nsuf[a] = _f.Survival(kNackPacket, a) * Nsuf[a + 1];
  _f.st.E = _f.s.ear ? _f.SurvivalProduct(kEarPacket, 1, n) : T(1.0);
  if (_f.s.ear)
    for (int g = 1; g <= n; g++) {
      _f.earMissed += _f.earAll * _f.WideLoss(kEarPacket, g);
      _f.earAll = _f.earAll * _f.WideSurvival(kEarPacket, g);
    }
  _f.formed = FastDerivatives<T>::FormEveryState(_f);
  if (!_f.formed) {
    if (_f.residues)
      FormLiveCoefficients<true>(_f);
    else
      FormLiveCoefficients<false>(_f);
  }
}

// Iteration 1, term by term as the literal model forms it; and the probability that it lost
// the packet (no copy kept and the source's memory gone), which no later iteration changes.
template <bool Residues, typename T>
VELMORA_FAST_INLINE void FirstIteration(FastFlowOf<T>& _f) {
  using S = Scalar<T>;
  const int n = _f.n, m = _f.st.m;
  const T* PE = _f.PE[kDataPacket];
  const T* cp = _f.v.cp;
  StatesOf<T>& st = _f.st;
  if (!_f.formed) {
    const int W = _f.v.W;
    const int M = _f.v.M;
    const int* live = _f.live;
    T* p = st.p;
    double lostFirst = 0;
    T S1f = 1, U1f = 1;
    T r = 0;
    for (int f = 0; f <= n - 1; f++) {
      r += S1f * U1f * PE[f + 1] * M / W;
      lostFirst += S::Value(S1f * U1f * PE[f + 1]) * (W - M) / W;
      S1f = S1f * _f.template SurvivalOf<Residues>(kDataPacket, f + 1);
      U1f = U1f * (1 - cp[f + 1]);
    }
    p[0] = r;
    T S1h = 1;
    int h = 0;
    for (int i = 1; i < m; i++) {
      for (; h < live[i]; h++) S1h = S1h * _f.template SurvivalOf<Residues>(kDataPacket, h + 1);
      T Shf = 1, Uhf = 1;
      r = 0;
      for (int f = h; f <= n - 1; f++) {
        r += cp[h] * S1h * Shf * Uhf * PE[f + 1];
        Shf = Shf * _f.template SurvivalOf<Residues>(kDataPacket, f + 1);
        Uhf = Uhf * (1 - cp[f + 1]);
      }
      p[i] = r;
    }
    st.lostFirst = lostFirst;
  }
  st.delivered = _f.SurvivalProduct(kDataPacket, 1, n);
  for (int i = 0; i < m; i++) st.Q[i] = 0;
}

// Iterations 2..K where only the source holds the packet: from iteration 2 on it stays with the
// probability 1 - leave and is delivered with deliver per iteration, so the source's probability
// at iteration k is p1 (1 - leave)^(k-2), and iterations 2..K hold it for
// p1 (1 - (1 - leave)^(K-1)) / leave in all, formed with log1p and expm1 so that a leave far
// below 1 keeps its digits. That is exact where every iteration is charged, which holds unless
// the delivered probability comes so close to 1 that the stepped sum could round to it (the
// stepped sum is within K ulps of the exact one); there the iterations are stepped, as are the
// few of a short run.
template <typename T>
VELMORA_FAST_INLINE void SumInClosedForm(FastFlowOf<T>& _f) {
  using S = Scalar<T>;
  using Wide = typename S::Wide;
  StatesOf<T>& st = _f.st;
  const int K = st.K;
  if (!FastDerivatives<T>::ClosedFormFits(_f) || !_f.bounded || !_f.s.closedForm || K <= kStopEvery)
    return;
  using WideReal = decltype(S::Value(std::declval<Wide>()));
  const Wide leave = _f.leaveSource;
  const Wide p1 = S::Widen(st.p[0]);
  const WideReal iterations = K - 1;
  Wide held, rest;  // the sum over iterations 2..K of p / p1, and (1 - leave)^(K-1)
  if (S::Value(leave) == 0) {
    held = iterations;
    rest = 1;
  } else if (S::Value(leave) >= 1) {
    held = 1;
    rest = 0;
  } else {
    // A leave near 1 leaves 1 - leave with only the digits above its rounding: the stay, summed
    // from the losses, keeps them.
    const Wide logStay = S::Value(leave) < 0.5 ? S::Log1p(-leave) : S::Log(_f.staySource);
    held = -S::Expm1(iterations * logStay) / leave;
    rest = S::Exp(iterations * logStay);
  }
  const Wide Q0 = p1 * held;
  const Wide deliverAll = FastDerivatives<T>::DeliverAll(_f);
  const Wide d = S::Widen(st.delivered) + deliverAll * Q0;
  const long double margin = std::max(0x1p-30L, K * 0x1p-50L);
  if (!(1 - S::Value(d) > margin)) return;
  st.Q[0] = S::Narrow(Q0);
  st.delivered = S::Narrow(d);
  FastDerivatives<T>::SumHeld(_f, S::Value(p1));
  const T last = S::Narrow(p1 * rest);
  st.p[0] = st.target != 0 ? S::Flush(last) : last;
  st.k = K + 1;
  _f.out->summedAtOnce = true;
}

// The weights that the charges are paid from, from the occupation Q of every charged state. Per
// path position q: holdData[q]: the weight of transmissions of data from a holder at q
// (iteration 1 from the source, then every iteration that moves the packet); holdMoved[q]: the
// same weight times the chance that the retransmission ends in a charged state, which is what
// the EAR and the NACKs of those iterations are paid with; holdStay[q]: the iterations that start
// from q.
//
// The charged outcomes of a transmission that reached position q: lost on hop q + 1 with no
// copy beyond the target (lostHere[q] = PE[q+1] U(th+1, q)), or carried on over hop q + 1 and
// then charged (onwardCharged[q]); with the target at the receiver every outcome is charged,
// and these are PE[q+1] and 1 - PE[q+1].
template <typename T>
VELMORA_FAST_INLINE void FormChargeWeights(FastFlowOf<T>& _f) {
  using S = Scalar<T>;
  const int n = _f.n, th = _f.th;
  const bool bounded = _f.bounded;
  const T* PE = _f.PE[kDataPacket];
  const T* cp = _f.v.cp;
  FastWorkspaceOf<T>& ws = _f.ws;
  T* holdData = _f.holdData = Grown(&ws.holdData, n + 1);
  T* holdMoved = _f.holdMoved = Grown(&ws.holdMoved, n + 1);
  T* holdStay = _f.holdStay = Grown(&ws.holdStay, n + 1);
  for (int q = 0; q <= n; q++) holdData[q] = holdMoved[q] = holdStay[q] = 0;
  holdData[0] = 1;  // iteration 1

  T* lostHere = _f.lostHere = Grown(&ws.lostHere, n + 1);
  T* onwardCharged = _f.onwardCharged = Grown(&ws.onwardCharged, n + 1);
  // Outside the model's range these are summed over the outcomes beyond q as the literal model
  // sums them, so that a rate of nan further on makes them nan as it makes the model's charges.
  if (th == n && bounded) {
    for (int q = 0; q <= n - 1; q++) {
      lostHere[q] = PE[q + 1];
      onwardCharged[q] = _f.Survival(kDataPacket, q + 1);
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
    onwardCharged[n - 1] = th == n ? _f.Survival(kDataPacket, n) : T(0);
    for (int q = n - 2; q >= 0; q--)
      onwardCharged[q] = _f.Survival(kDataPacket, q + 1) * (lostHere[q + 1] + onwardCharged[q + 1]);
  }
  const StatesOf<T>& st = _f.st;
  for (int i = 0; i < st.charged; i++) {
    // A state that never held the packet adds nothing, except outside the model's range: there
    // the literal model still forms every recovery outcome's weight from the state's
    // probability 0, and 0 times an infinite factor (a NACK rate of inf) makes it not a number.
    if (S::IsZero(st.Q[i]) && (bounded || !st.recovered)) continue;
    const int j = _f.live[i];
    const T a = st.Q[i] * st.E * _f.Nsuf[j + 1];  // iterations that move the packet from j
    holdData[j] += a;
    holdMoved[j] = th == n && bounded ? a : a * (lostHere[j] + onwardCharged[j]);
    holdStay[j] = st.Q[i];
  }
}

// Data: the weight of transmissions that reach position q, carried forward hop by hop, times
// the expected cost of hop q + 1 for a packet at q.
template <typename T>
VELMORA_FAST_INLINE void ChargeData(FastFlowOf<T>& _f) {
  const int n = _f.n, th = _f.th;
  const bool bounded = _f.bounded;
  const T* holdData = _f.holdData;
  const T* lostHere = _f.lostHere;
  const T* onwardCharged = _f.onwardCharged;
  T* row = _f.row;
  // Outside the model's range every position up to the last hop is charged as the literal
  // model charges the first transmission's outcomes, whatever their weights: one that never
  // reaches a position (a data rate of 1 before it) still makes 0 times the position's cost,
  // which a MAC acknowledgement rate of inf makes not a number.
  T reach = 0;
  for (int q = 0; q <= n - 1; q++) {
    const T crossed = q > 0 ? _f.Survival(kDataPacket, q) : T(0);
    reach = (q > 0 ? (bounded ? Times(reach, crossed) : reach * crossed) : T(0)) + holdData[q];
    // With the target below the receiver, delivery is never charged: the model forms no
    // charge of the last hop crossed, whatever its cost (a MAC acknowledgement rate of 1e308
    // makes it infinite).
    const T onward = q == n - 1 && th < n ? T(0) : _f.v.costDataS[q + 1] * onwardCharged[q];
    const T cost = onward + _f.v.costDataF[q + 1] * lostHere[q];
    if (bounded)
      Charge(row, q, reach, cost);
    else
      row[q] += reach * cost;
  }
}

// EAR and NACK of the iterations that leave the packet where it is: qn[g], the EAR arrived and
// the NACK from the receiver is lost on hop g; qnSuffix[h], lost on some hop beyond h.
template <typename T>
VELMORA_FAST_INLINE void FormControlLosses(FastFlowOf<T>& _f) {
  const int n = _f.n;
  const T* PE_nack = _f.PE[kNackPacket];
  const T* Nsuf = _f.Nsuf;
  const T E = _f.st.E;
  T* qn = _f.qn = Grown(&_f.ws.qn, n + 2);
  T* qnSuffix = _f.qnSuffix = Grown(&_f.ws.qnSuffix, n + 2);
  qnSuffix[n] = 0;
  for (int g = n; g >= 1; g--) {
    qn[g] = E * Nsuf[g + 1] * PE_nack[g];
    qnSuffix[g - 1] = qnSuffix[g] + qn[g];
  }
}

// The EAR and NACK charges of the recovery iterations. Outside the model's range, once some
// iteration from 2 on is charged, the literal model forms every one of them for every state up
// to the target, also those of weight 0, and 0 times a cost that is not finite (a MAC
// acknowledgement rate of nan) makes them not a number; so do these, at every position the
// literal model charges. Within the range a weight of 0 adds nothing.
template <typename T>
VELMORA_FAST_INLINE void ChargeControl(const FastFlowOf<T>& _f, int _q, const T& _w,
                                       const T& _cost) {
  if (!_f.bounded && _f.st.recovered)
    _f.row[_q] += _w * _cost;
  else
    Charge(_f.row, _q, _w, _cost);
}

// Every moving iteration and every iteration whose NACK is lost sends the EAR over the whole
// path; every other staying one loses it on the way (earLost: position q pays hop q+1 crossed by
// an EAR lost further on, or lost there).
template <typename T>
VELMORA_FAST_INLINE void ChargeEar(FastFlowOf<T>& _f) {
  const int n = _f.n;
  const double c = _f.v.W;
  const T* PE_ear = _f.PE[kEarPacket];
  const T* holdMoved = _f.holdMoved;
  const T* holdStay = _f.holdStay;
  const T* qnSuffix = _f.qnSuffix;
  T across = 0, lost = 0;
  for (int q = 0; q <= n - 1; q++) {
    across += holdMoved[q] + Times(holdStay[q], qnSuffix[q]);
    lost += holdStay[q];
  }
  T* earLost = Grown(&_f.ws.earLost, n + 1);
  T crossedAll = 1, lostBeyond = 0;
  T* lostAt = Grown(&_f.ws.lostAt, n + 2);
  for (int g = 1; g <= n; g++) {
    lostAt[g] = PE_ear[g] * crossedAll;
    crossedAll = crossedAll * _f.Survival(kEarPacket, g);
  }
  for (int g = n; g >= 1; g--) {
    earLost[g - 1] = _f.v.costEarF[g] * lostAt[g] + _f.v.costEarS[g] * lostBeyond;
    lostBeyond += lostAt[g];
  }
  for (int q = 0; q <= n - 1; q++) {
    ChargeControl(_f, q, across / c, _f.v.costEarS[q + 1]);
    ChargeControl(_f, q, lost / c, earLost[q]);
  }
}

// Position z sends the NACK over hop z towards the holder j < z in every moving iteration and in
// every staying one whose NACK is lost below z (lostBelow), and loses it there in those whose
// NACK is lost on hop z. With nackTOSrc the NACK goes on from the holder j to the source:
// position z <= j sends it over hop z when it got there (N(z+1, j)), and that hop costs S when
// crossed and F when lost there.
template <typename T>
VELMORA_FAST_INLINE void ChargeNack(FastFlowOf<T>& _f) {
  const int n = _f.n;
  const double c = _f.v.W;
  const T* PE_nack = _f.PE[kNackPacket];
  const T* holdMoved = _f.holdMoved;
  const T* holdStay = _f.holdStay;
  const T* qn = _f.qn;
  T moving = 0, staying = 0, lostBelow = 0;
  for (int z = 1; z <= n; z++) {
    moving += holdMoved[z - 1];
    // The staying iterations from holders below z - 1 whose NACK was lost on hop z - 1 had
    // crossed hop z; then the holder z - 1 joins those whose NACK crosses or is lost on hop z.
    if (z >= 2) lostBelow += Times(staying, qn[z - 1]);
    staying += holdStay[z - 1];
    ChargeControl(_f, z, (moving + lostBelow) / c, _f.v.costNackS[z]);
    ChargeControl(_f, z, Times(staying, qn[z]) / c, _f.v.costNackF[z]);
  }
  if (!_f.s.nackTOSrc) return;
  T back = 0;  // sum over holders j >= z of holdMoved[j] N(z+1, j)
  for (int z = n - 1; z >= 1; z--) {
    back = holdMoved[z] + Times(back, _f.Survival(kNackPacket, z + 1));
    // The NACK goes on towards the source from the holders up to the target only.
    const T cost =
        _f.v.costNackS[z] * _f.Survival(kNackPacket, z) + _f.v.costNackF[z] * PE_nack[z];
    if (z <= _f.H)
      ChargeControl(_f, z, back / c, cost);
    else
      Charge(_f.row, z, back / c, cost);
  }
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
struct AckTermsOf {
  bool bounded = true;           // every ACK and EAR rate in [0, 1] and their costs finite
  T* ackFrom = nullptr;          // ackFrom[z]: the ACK crosses hops N down to z
  T prob_ack = 1.0, err1 = 0.0;  // the ACK of attempt 1 arrives, or is lost on some hop
  // The EAR crosses hops 1..q and is lost on hop q + 1 (lostAt[q]), is lost somewhere (earLost),
  // or crosses them all (D).
  T* lostAt = nullptr;
  T D = 1.0, earLost = 0.0;
  T b = 0.0, laterFails = 0.0;  // a later attempt succeeds, or fails (1 - b, without cancellation)
  T *first = nullptr, *later = nullptr;  // the cost vectors of attempt 1 and of a later one
  T weights = 0.0;                       // sum over k = 2..attempts of err(k - 1)
};

template <typename T>
VELMORA_FAST_INLINE bool AckWithinRange(const FastFlowOf<T>& _f) {
  const HopVectorsOf<T>& v = _f.v;
  bool bounded = true;
  for (int g = 1; g <= _f.n; g++) {
    bounded = bounded && InUnit(v.PE_ack[g]) && IsFinite(v.costAckS[g]) && IsFinite(v.costAckF[g]);
    if (_f.s.ear)
      bounded =
          bounded && InUnit(v.PE_ear[g]) && IsFinite(v.costEarS[g]) && IsFinite(v.costEarF[g]);
  }
  return bounded;
}

// The chances that the ACK and the EAR cross the path, or where they are lost.
template <typename T>
VELMORA_FAST_INLINE void AckCrossings(FastFlowOf<T>& _f, AckTermsOf<T>* _a) {
  const int N = _f.n;
  const T* PE_ack = _f.PE[kAckPacket];
  const T* PE_ear = _f.PE[kEarPacket];
  // Suffix products of the ACK's hops: ackFrom[z] = product over x = z..N of (1 - PE_ack[x]).
  T* ackFrom = _a->ackFrom = Grown(&_f.ws.work, N + 2);
  ackFrom[N + 1] = 1;
  for (int z = N; z >= 1; z--) ackFrom[z] = _f.Survival(kAckPacket, z) * ackFrom[z + 1];
  _a->prob_ack = ackFrom[1];
  // The ACK is lost on some hop: a sum of positive terms, where 1 - prob_ack would cancel.
  T err1 = 0;
  for (int g = 1; g <= N; g++) err1 += PE_ack[g] * ackFrom[g + 1];
  _a->err1 = err1;

  T* lostAt = _a->lostAt = Grown(&_f.ws.lostAt, N + 2);
  T D = 1, earLost = 0;
  if (_f.s.ear) {
    for (int g = 1; g <= N; g++) {
      lostAt[g - 1] = D * PE_ear[g];
      earLost += lostAt[g - 1];
      D = D * _f.Survival(kEarPacket, g);
    }
  }
  _a->D = D;
  _a->earLost = earLost;
  _a->b = D * _a->prob_ack;
  _a->laterFails = earLost + D * err1;
}

// Attempt 1: position z pays the ACK's crossing of hop z and its loss there; the acknowledgement
// row starts as its cost.
template <typename T>
VELMORA_FAST_INLINE void AckFirstAttempt(FastFlowOf<T>& _f, AckTermsOf<T>* _a) {
  const int N = _f.n;
  const HopVectorsOf<T>& v = _f.v;
  T* first = _a->first = Grown(&_f.ws.ackFirst, N + 1);
  T* later = _a->later = Grown(&_f.ws.ackLater, N + 1);
  if (_a->bounded) {
    first[0] = 0;
    for (int z = 1; z <= N; z++)
      first[z] =
          v.costAckS[z] * _a->ackFrom[z] + v.costAckF[z] * _f.Loss(kAckPacket, z) * _a->ackFrom[z + 1];
  } else {
    LiteralAttempts(v, _f.s, first, later);
  }
  const double c = v.W;
  for (int z = 0; z <= N; z++) _f.ackRow[z] = first[z] / c;
}

// With derivatives, a logarithm of a failure probability far below the smallest normal double
// has a derivative (its inverse) beyond the range of double, which would leave the derivatives
// of the chances formed from it not numbers although they are finite: there those chances are
// formed as products (AckWeightsByPowers), which need no logarithm of the tiny probability.
constexpr double kTinyFailure = 0x1p-900;

// The weights of the later attempts and the chances that no ACK or some ACK has arrived, with
// derivatives where a failure probability is tiny (kTinyFailure): (1 - b)^(attempts - 1) as a
// power (of the tiny failure of a later attempt) or by its logarithm (of a small b), err(k) as
// err1 times it, and the chance that some ACK arrived as 1 - err, which cancels nothing since
// err is tiny.
template <typename T>
void AckWeightsByPowers(FastFlowOf<T>& _f, AckTermsOf<T>* _a) {
  using S = Scalar<T>;
  const int attempts = _f.s.ackIterations;
  const T& b = _a->b;
  T rest = 1.0;      // (1 - b)^(attempts - 1)
  T geometric = 0.0;  // sum over i = 0..attempts-2 of (1 - b)^i
  if (attempts > 1) {
    if (S::Value(b) < 0.5) {
      const T laterAll = (attempts - 1) * S::Log1p(-b);
      rest = S::Exp(laterAll);
      if (S::Value(b) != 0)
        geometric = -S::Expm1(laterAll) / b;
      else
        geometric = (attempts - 1.0) - b * (0.5 * (attempts - 1.0) * (attempts - 2.0));
    } else {
      rest = S::Pow(_a->laterFails, T(attempts - 1.0));
      geometric = (1 - rest) / b;
    }
  }
  const T err = _a->err1 * rest;
  _f.out->probAckErr = err;
  _f.out->probAckArrived = 1 - err;
  _a->weights = _a->err1 * geometric;
}

// The weights of the later attempts and the chances that no ACK or some ACK has arrived, by
// their logarithms.
template <typename T>
VELMORA_FAST_INLINE void AckWeightsByLogs(FastFlowOf<T>& _f, AckTermsOf<T>* _a) {
  using S = Scalar<T>;
  const int attempts = _f.s.ackIterations;
  const T& b = _a->b;
  if constexpr (S::kTangents) {
    const bool tinyFirst = S::Value(_a->prob_ack) >= 0.5 && S::Value(_a->err1) < kTinyFailure;
    const bool tinyLater =
        attempts > 1 && S::Value(b) >= 0.5 && S::Value(_a->laterFails) < kTinyFailure;
    if (tinyFirst || tinyLater) return AckWeightsByPowers(_f, _a);
  }
  const T logFirst = S::Value(_a->prob_ack) < 0.5 ? S::Log1p(-_a->prob_ack) : S::Log(_a->err1);
  const T logLater = S::Value(b) < 0.5 ? S::Log1p(-b) : S::Log(_a->laterFails);
  T logErr = logFirst;
  T geometric = 0;  // sum over i = 0..attempts-2 of (1 - b)^i
  if (attempts > 1) {
    const T laterAll = (attempts - 1) * logLater;
    logErr += laterAll;
    if (S::Value(b) != 0) {
      geometric = -S::Expm1(laterAll) / b;
    } else {
      geometric = attempts - 1.0;
      // At b = 0 the sum is attempts - 1, and it moves with b by minus the sum of i.
      if constexpr (S::kTangents) geometric -= b * (0.5 * (attempts - 1.0) * (attempts - 2.0));
    }
  }
  _f.out->probAckErr = S::Exp(logErr);
  _f.out->probAckArrived = -S::Expm1(logErr);
  _a->weights = _a->err1 * geometric;
}

// Outside [0, 1] there are no logarithms: the attempts one by one, as the model forms them.
template <typename T>
VELMORA_FAST_INLINE void AckWeightsOneByOne(FastFlowOf<T>& _f, AckTermsOf<T>* _a) {
  T err = 1 - _a->prob_ack;
  T weights = 0;
  for (int k = 2; k <= _f.s.ackIterations; k++) {
    weights += err;
    err = err * (1 - _a->b);
  }
  _a->weights = weights;
  _f.out->probAckErr = err;
  _f.out->probAckArrived = 1 - err;
}

// A later attempt: the EAR lost on hop q + 1 after crossing hops 1..q (position q pays the lost
// hop, the positions before it the crossed ones), or the EAR across the whole path followed by
// the ACK of attempt 1; all later attempts together are charged with their weights.
template <typename T>
VELMORA_FAST_INLINE void ChargeLaterAttempts(FastFlowOf<T>& _f, const AckTermsOf<T>& _a) {
  const int N = _f.n;
  const HopVectorsOf<T>& v = _f.v;
  const double c = v.W;
  const bool ear = _f.s.ear;
  const T* first = _a.first;
  const T& weights = _a.weights;
  T* ackRow = _f.ackRow;
  if (!_a.bounded) {
    // The source pays for nothing in a later attempt without EAR: the model charges it nothing
    // there, whatever the weights (which an ACK rate of inf makes infinite).
    for (int q = 0; q <= N; q++)
      ackRow[q] = (q > 0 || ear ? first[q] + weights * _a.later[q] : first[q]) / c;
    return;
  }
  const T& D = _a.D;
  T lostBeyond = 0;  // the EAR crossed hop q + 1 and was lost further on
  for (int q = N; q >= 0; q--) {
    T x = D * first[q];
    if (ear && q < N) {
      x +=
          v.costEarF[q + 1] * _a.lostAt[q] + v.costEarS[q + 1] * lostBeyond + D * v.costEarS[q + 1];
      lostBeyond += _a.lostAt[q];
    }
    ackRow[q] = (first[q] + weights * x) / c;
  }
}

template <typename T>
VELMORA_FAST_INLINE void EvaluateAcknowledgement(FastFlowOf<T>& _f) {
  using S = Scalar<T>;
  AckTermsOf<T> a;
  a.bounded = AckWithinRange(_f);
  AckCrossings(_f, &a);
  AckFirstAttempt(_f, &a);
  if (a.bounded)
    AckWeightsByLogs(_f, &a);
  else
    AckWeightsOneByOne(_f, &a);
  // Later attempts that never happen add nothing; outside [0, 1] the literal model still forms
  // their charges, of weight 0, and 0 times an infinite EAR cost makes them not a number.
  if (_f.s.ackIterations < 2 || (S::IsZero(a.weights) && a.bounded)) return;
  ChargeLaterAttempts(_f, a);
}

// With derivatives, PEP's derivatives from its deficit where it is carried (CarriesDeficit in
// fast_flow.h): the lost state's probability, formed again in the derivative type as iteration 1
// forms its value, and every undelivered state's after the last iteration. PEP keeps its value.
template <typename T>
VELMORA_FAST_INLINE void CarryDeficit(FastFlowOf<T>& _f) {
  using S = Scalar<T>;
  const StatesOf<T>& st = _f.st;
  double held = 0;
  for (int i = 0; i < st.m; i++) held += std::fabs(S::Value(st.p[i]));
  if (_f.th != _f.n || !CarriesDeficit(false, _f.bounded, st.lostFirst, held)) return;
  const int n = _f.n, W = _f.v.W, M = _f.v.M;
  const T* PE = _f.PE[kDataPacket];
  const T* cp = _f.v.cp;
  T deficit = 0.0, S1f = 1.0, U1f = 1.0;
  if (W != M)
    for (int f = 0; f <= n - 1; f++) {
      deficit += S1f * U1f * PE[f + 1] * (W - M) / W;
      S1f = S1f * _f.Survival(kDataPacket, f + 1);
      U1f = U1f * (1 - cp[f + 1]);
    }
  for (int i = 0; i < st.m; i++) deficit += st.p[i];
  T pep = -deficit;
  pep.v = S::Value(_f.out->PEP);
  _f.out->PEP = pep;
}

// The iterations 2..K (see below), stepped where the closed form does not hold; then PEP.
//
// Iteration k is charged unless the packet was already delivered with certainty after k - 1 (or
// that probability is not a number): within the model's range, unless 1e-100 or less of it is
// undelivered (ChargedWithin).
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
// monotone: see TangentsSettled (fast_model_tangent.h) and MarginSettled
// (fast_model_adjoint.cpp).
template <typename T>
VELMORA_FAST_INLINE void IterateRest(FastFlowOf<T>& _f) {
  StatesOf<T>& st = _f.st;
  SumInClosedForm(_f);
  FastDerivatives<T>::Iterate(_f);
  _f.out->iterationsRun = st.k - 1 > 1 ? st.k - 1 : 1;
  FastDerivatives<T>::KeepStop(_f);
  _f.out->PEP = _f.th == _f.n ? st.delivered : (st.target >= 0 ? st.p[st.target] : T(0.0));
  if constexpr (Scalar<T>::kTangents) CarryDeficit(_f);
}

}  // namespace
}  // namespace fast

template <typename T>
void EvaluateFlowFastOf(const HopVectorsOf<T>& _v, const FastSettings& _s, FastWorkspaceOf<T>* _ws,
                        T* _row, T* _ackRow, FastResultOf<T>* _out) {
  using namespace fast;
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

  FastFlowOf<T> f(_v, _s, _ws, _row, _ackRow, _out);
  f.n = n;
  f.th = _s.targetHops;
  // States that iterations are charged from: those that can end in a state up to the target.
  f.H = f.th < n - 1 ? f.th : n - 1;
  f.bounded = WithinModelRange(_v, _s);
  f.st.K = _s.iterations;
  f.st.bounded = f.bounded;
  f.st.stop = _s.stopEarly && f.bounded;
  f.st.toTarget = f.th < n;

  FormLinkFactors(f);
  FindLiveStates(f);
  FormCoefficients(f);
  if (f.residues)
    FirstIteration<true>(f);
  else
    FirstIteration<false>(f);
  IterateRest(f);
  FormChargeWeights(f);
  ChargeData(f);
  FormControlLosses(f);
  if (_s.ear) ChargeEar(f);
  if (_s.nack) ChargeNack(f);
  if (_s.ackIterations > 0) EvaluateAcknowledgement(f);
}

template void EvaluateFlowFastOf<double>(const HopVectorsOf<double>&, const FastSettings&,
                                         FastWorkspaceOf<double>*, double*, double*,
                                         FastResultOf<double>*);
template void EvaluateFlowFastOf<SensDual>(const HopVectorsOf<SensDual>&, const FastSettings&,
                                           FastWorkspaceOf<SensDual>*, SensDual*, SensDual*,
                                           FastResultOf<SensDual>*);
template void EvaluateFlowFastOf<Adj>(const HopVectorsOf<Adj>&, const FastSettings&,
                                      FastWorkspaceOf<Adj>*, Adj*, Adj*, FastResultOf<Adj>*);
