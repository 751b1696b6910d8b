// The delivery probability recursion, the per-position transmission cost and the final
// acknowledgement model in their literal form, written once over the scalar type Real in which
// they are evaluated and the type In of their inputs (error rates, caching probabilities, link
// costs). The program's inputs are doubles, as it forms them, and it evaluates in double (CF.h
// forwards to literal::Pep<double> and the others); the tests also evaluate in __float128, from
// the same doubles to see how many digits the double evaluations keep, and from link figures
// formed in __float128 as the exact value of the model.
//
// Every product over hops is accumulated in ascending hop order starting from 1, every term is
// formed left to right as the model writes it, and every sum is accumulated from 0 in the model's
// loop order. Faster evaluations are checked against these digits, so no product is tabulated and
// no sum is reordered here. Constants enter as Real(1), which in double is the same 1.0 as
// before, so the double instantiation evaluates the very same expressions.
#ifndef VELMORA_CF_LITERAL_MODEL_H_
#define VELMORA_CF_LITERAL_MODEL_H_

#include <algorithm>
#include <cmath>

#include "CF/CF.h"

namespace literal {

// |x| and "x is not a number" for every scalar the model is evaluated in: the standard library's
// overloads take no __float128, and these avoid its mathematics library.
template <typename Real>
Real abs_value(Real _x) {
  return _x < 0 ? -_x : _x;
}
template <typename Real>
bool is_nan(Real _x) {
  return _x != _x;
}

// Memo tables of Pep (row state + 1, column iteration count) and of ProbACKerr (column attempt
// count), one set per scalar type, valid for one flow between two ResetCache calls. Whether an
// entry has been computed is told by its flag, not by its value: out-of-range input (a negative
// cache weight, a rate read as "nan") makes state probabilities negative or not a number, and
// those must be returned from the memo like any other value, or the recursion would recompute them
// exponentially often.
template <typename Real>
Real PEPCache[kPepStates][kMemoIterations];
template <typename Real>
bool PEPCacheSet[kPepStates][kMemoIterations];
template <typename Real>
Real PEPACKCache[kMemoIterations];
template <typename Real>
bool PEPACKCacheSet[kMemoIterations];
template <typename Real>
int wCache = 0;
// One past the highest row and column of each table written since the last ResetCache.
template <typename Real>
int pepRowsUsed = kPepStates;
template <typename Real>
int pepColumnsUsed = kMemoIterations;
template <typename Real>
int ackColumnsUsed = kMemoIterations;

template <typename Real>
void ResetCache() {
  // Only the rows and columns below the high-water marks can have been written since the last
  // reset (the first reset clears everything), so clearing those leaves both tables exactly as a
  // full clear would, without touching the whole tables for every flow.
  for (int row = 0; row < pepRowsUsed<Real>; row++) {
    std::fill_n(PEPCache<Real>[row], pepColumnsUsed<Real>, Real(-1));
    std::fill_n(PEPCacheSet<Real>[row], pepColumnsUsed<Real>, false);
  }
  std::fill_n(PEPACKCache<Real>, ackColumnsUsed<Real>, Real(-1));
  std::fill_n(PEPACKCacheSet<Real>, ackColumnsUsed<Real>, false);
  pepRowsUsed<Real> = pepColumnsUsed<Real> = ackColumnsUsed<Real> = 0;
}

template <typename Real>
void EnableCache(int _wCache) {
  wCache<Real> = _wCache;
}

// Product over x = _a.._b of (1 - _v[x]), accumulated in ascending hop order from 1; 1 for an
// empty range. The model's S, U and N are this product over PE, cp and PE_nack, and E over PE_ear.
template <typename Real, typename In>
Real complement_product(const In* _v, int _a, int _b) {
  Real p = Real(1);
  for (int x = _a; x <= _b; x++) p = p * (Real(1) - _v[x]);
  return p;
}

// The memo serves a request only when every state -1.._nhops of its iteration count has a place
// in the tables; anything beyond is evaluated without it.
template <typename Real>
bool pep_memo_holds(int _nhops, int _iterations) {
  return wCache<Real> != 0 && _nhops + 1 < kPepStates && _iterations >= 1 &&
         _iterations < kMemoIterations;
}

template <typename Real>
bool pep_iteration_complete(int _nhops, int _iterations) {
  for (int s = -1; s <= _nhops; s++)
    if (!PEPCacheSet<Real>[s + 1][_iterations]) return false;
  return true;
}

template <typename Real, typename In>
Real Pep(int _nhops, int _hops, int _iterations, const In* _PE, const In* _PE_nack,
         const In* _PE_ear, const In* _cp, int _W, int _M, int _wEAR);

// Iteration 1: the source's first transmission. The packet crosses hops 1 to f and is lost on hop
// f + 1; the furthest node that kept a copy on the way decides the state, and when none did, the
// source's memory (kept with probability M / W) tells state 0 from the lost state -1.
template <typename Real, typename In>
Real PepFirstIteration(int _nhops, int _hops, const In* _PE, const In* _cp, int _W,
                       int _M) {
  const int n = _nhops;
  const int h = _hops;
  auto S = [&](int _a, int _b) { return complement_product<Real>(_PE, _a, _b); };
  auto U = [&](int _a, int _b) { return complement_product<Real>(_cp, _a, _b); };

  if (h == n) return S(1, n);
  Real r = 0;
  if (h == 0) {
    for (int f = 0; f <= n - 1; f++) r += S(1, f) * U(1, f) * _PE[f + 1] * _M / _W;
  } else if (h >= 1 && h <= n - 1) {
    for (int f = h; f <= n - 1; f++) r += _cp[h] * S(1, h) * S(h + 1, f) * U(h + 1, f) * _PE[f + 1];
  } else if (h == -1) {
    for (int f = 0; f <= n - 1; f++) r += S(1, f) * U(1, f) * _PE[f + 1] * (_W - _M) / _W;
  }
  return r;
}

// The products of a recovery iteration's outcomes over hops a..b, S (data crosses), U (no copy
// kept), N (NACK crosses), the probabilities P(j) of the states after the iteration before, and
// A(j), the chance that a retransmission from j leaves its furthest copy at the iteration's
// state h: it crosses hops j+1..h and the node at h keeps a copy; from h itself nothing has to
// happen before hop h + 1. E is the EAR's chance to cross the whole path (1 without EAR).
template <typename Real, typename In>
struct IterationTerms {
  IterationTerms(int _nhops, int _hops, int _iterations, const In* _PE, const In* _PE_nack,
                 const In* _PE_ear, const In* _cp, int _W, int _M, int _wEAR)
      : n(_nhops),
        h(_hops),
        iterations(_iterations),
        W(_W),
        M(_M),
        wEAR(_wEAR),
        PE(_PE),
        PE_nack(_PE_nack),
        PE_ear(_PE_ear),
        cp(_cp),
        E(_wEAR ? complement_product<Real>(_PE_ear, 1, _nhops) : Real(1)) {}
  Real S(int _a, int _b) const { return complement_product<Real>(PE, _a, _b); }
  Real U(int _a, int _b) const { return complement_product<Real>(cp, _a, _b); }
  Real N(int _a, int _b) const { return complement_product<Real>(PE_nack, _a, _b); }
  Real P(int _j) const {
    return Pep<Real>(n, _j, iterations - 1, PE, PE_nack, PE_ear, cp, W, M, wEAR);
  }
  Real A(int _j) const { return _j == h ? Real(1) : S(_j + 1, h) * cp[h]; }

  const int n, h, iterations, W, M, wEAR;
  const In *PE, *PE_nack, *PE_ear, *cp;
  const Real E;
};

// Iteration k >= 2: one recovery attempt from every undelivered state j of iteration k - 1. The
// EAR (probability E) and the NACK from the receiver back to the holder (N(j+1, n)) must both
// arrive before the holder retransmits; otherwise the state stays. The bracketed sums run j
// ascending, then f ascending, and the probability of staying is added after them.
template <typename Real, typename In>
Real PepRecovery(int _nhops, int _hops, int _iterations, const In* _PE, const In* _PE_nack,
                 const In* _PE_ear, const In* _cp, int _W, int _M, int _wEAR) {
  const int n = _nhops;
  const int h = _hops;
  const IterationTerms<Real, In> t(n, h, _iterations, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);

  Real r = 0;
  if (h == 0) {
    Real pep0 = t.P(0);
    for (int f = 0; f <= n - 1; f++)
      r += pep0 * t.S(1, f) * t.U(1, f) * _PE[f + 1] * t.E * t.N(1, n);
    return r + pep0 * (Real(1) - t.E * t.N(1, n));
  }
  if (h == -1) return t.P(-1);
  if (h == n) {
    for (int j = 0; j <= n - 1; j++) r += t.P(j) * t.S(j + 1, n) * t.E * t.N(j + 1, n);
    return r + t.P(n);
  }
  for (int j = 0; j <= h; j++) {
    Real pepj = t.P(j);
    Real a = t.A(j);
    for (int f = h; f <= n - 1; f++)
      r += pepj * a * t.S(h + 1, f) * t.U(h + 1, f) * _PE[f + 1] * t.E * t.N(j + 1, n);
  }
  return r + t.P(h) * (Real(1) - t.E * t.N(h + 1, n));
}

// Brings the memo up to iteration _last for every state -1.._nhops, one iteration at a time from
// the highest complete one upwards. Each value is computed by the same formula as in the plain
// recursion, from the same entries of the iteration before, so the values are the same bit for bit;
// but the first request for a large iteration count no longer descends one stack frame per
// iteration. Iterations below a complete one are never read by the recursion, so they are left.
template <typename Real, typename In>
void FillPepMemo(int _nhops, int _last, const In* _PE, const In* _PE_nack,
                 const In* _PE_ear, const In* _cp, int _W, int _M, int _wEAR) {
  int complete = _last;
  while (complete >= 1 && !pep_iteration_complete<Real>(_nhops, complete)) complete--;
  for (int i = complete + 1; i <= _last; i++)
    for (int s = -1; s <= _nhops; s++)
      if (!PEPCacheSet<Real>[s + 1][i])
        Pep<Real>(_nhops, s, i, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);
}

// Probability that after _iterations iterations the packet is in state _hops (CF.h).
template <typename Real, typename In>
Real Pep(int _nhops, int _hops, int _iterations, const In* _PE, const In* _PE_nack,
         const In* _PE_ear, const In* _cp, int _W, int _M, int _wEAR) {
  // A path of the source alone: the packet is at its destination from the start.
  if (_nhops == 0) return _hops == 0 ? Real(1) : Real(0);
  if (_hops < -1 || _hops > _nhops) return Real(0);

  const bool memo = pep_memo_holds<Real>(_nhops, _iterations);
  if (memo && PEPCacheSet<Real>[_hops + 1][_iterations])
    return PEPCache<Real>[_hops + 1][_iterations];
  if (memo && _iterations >= 2)
    FillPepMemo<Real>(_nhops, _iterations - 1, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);

  Real r = _iterations == 1 ? PepFirstIteration<Real>(_nhops, _hops, _PE, _cp, _W, _M)
                            : PepRecovery<Real>(_nhops, _hops, _iterations, _PE, _PE_nack, _PE_ear,
                                                _cp, _W, _M, _wEAR);
  if (memo) {
    PEPCache<Real>[_hops + 1][_iterations] = r;
    PEPCacheSet<Real>[_hops + 1][_iterations] = true;
    pepRowsUsed<Real> = std::max(pepRowsUsed<Real>, _hops + 2);
    pepColumnsUsed<Real> = std::max(pepColumnsUsed<Real>, _iterations + 1);
  }
  return r;
}

// Adds to CF_node the expected cost per position of iteration _iterations, counting the outcomes
// whose state after the iteration is _hops (CF.h).
template <typename Real, typename In>
void CF_MAC(int _nhops, int _hops, int _iterations, const In* _PE, const In* _PE_nack,
            const In* _PE_ear, const In* _cp, const In* costDataS,
            const In* costDataF, const In* costNackS, const In* costNackF,
            const In* costEarS, const In* costEarF, int _W, int _M, int _wEAR, int _wNACK,
            int _NACKtoSrc, Real* CF_node) {
  const int n = _nhops;
  const int h = _hops;
  // A path of the source alone has no hop to pay for.
  if (n == 0) return;

  const Real c = _W;
  const IterationTerms<Real, In> t(n, h, _iterations, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);

  // The charges of one outcome of weight _w. Data and EAR packets on hop z are paid by position
  // z - 1, NACKs on hop z by position z; EAR and NACK costs are shared by the W packets of the
  // window.

  // Data sent from _a crosses hops _a+1.._f and is lost on hop _f + 1.
  auto lost_data = [&](Real _w, int _a, int _f) {
    for (int z = _a + 1; z <= _f; z++) CF_node[z - 1] += costDataS[z] * _w;
    CF_node[_f] += costDataF[_f + 1] * _w;
  };
  // Data sent from _a crosses hops _a+1..n and arrives.
  auto delivered_data = [&](Real _w, int _a) {
    for (int z = _a + 1; z <= n; z++) CF_node[z - 1] += costDataS[z] * _w;
  };
  // The EAR crosses the whole path.
  auto ear = [&](Real _w) {
    if (!_wEAR) return;
    for (int z = 1; z <= n; z++) CF_node[z - 1] += costEarS[z] * _w / c;
  };
  // The NACK crosses hops n down to _j + 1 and reaches the holder at _j.
  auto nack = [&](Real _w, int _j) {
    if (!_wNACK) return;
    for (int z = _j + 1; z <= n; z++) CF_node[z] += costNackS[z] * _w / c;
  };
  // The NACK goes on from the holder _j towards the source: lost on hop g after crossing hops
  // _j..g+1, for g from _j down, and finally (g = 0) reaching the source.
  auto nack_to_source = [&](Real _w, int _j) {
    if (!_wNACK || !_NACKtoSrc) return;
    for (int g = _j; g >= 0; g--) {
      Real q = t.N(g + 1, _j);
      if (g > 0) {
        q = _PE_nack[g] * q;
        CF_node[g] += costNackF[g] * _w * q / c;
      }
      for (int z = g + 1; z <= _j; z++) CF_node[z] += costNackS[z] * _w * q / c;
    }
  };
  // The control packets of an iteration that leaves the state at _h: first the EAR lost on hop
  // g, then, with the EAR arrived, the NACK lost on hop g between the receiver and the holder.
  auto stay = [&](Real _w, int _h) {
    if (_wEAR) {
      for (int g = 1; g <= n; g++) {
        Real q = _PE_ear[g] * complement_product<Real>(_PE_ear, 1, g - 1);
        for (int z = 1; z <= g - 1; z++) CF_node[z - 1] += costEarS[z] * _w * q / c;
        CF_node[g - 1] += costEarF[g] * _w * q / c;
      }
    }
    for (int g = n; g >= _h + 1; g--) {
      Real q = t.E * t.N(g + 1, n) * _PE_nack[g];
      if (_wEAR)
        for (int z = 1; z <= n; z++) CF_node[z - 1] += costEarS[z] * _w * q / c;
      if (_wNACK) {
        for (int z = g + 1; z <= n; z++) CF_node[z] += costNackS[z] * _w * q / c;
        CF_node[g] += costNackF[g] * _w * q / c;
      }
    }
  };

  if (_iterations == 1) {
    // The source's first transmission; no control packets yet. The outcomes without any copy
    // carry no M / W factor: the transmission costs the same whether or not the source still
    // holds the packet, so state 0 pays for state -1 as well.
    if (h == n) {
      delivered_data(t.S(1, n), 0);
    } else if (h == 0) {
      for (int f = 0; f <= n - 1; f++) lost_data(t.S(1, f) * t.U(1, f) * _PE[f + 1], 0, f);
    } else if (h >= 1 && h <= n - 1) {
      for (int f = h; f <= n - 1; f++)
        lost_data(_cp[h] * t.S(1, h) * t.S(h + 1, f) * t.U(h + 1, f) * _PE[f + 1], 0, f);
    }
    return;
  }

  // A packet already delivered with certainty costs nothing more.
  Real pepDeliv = t.P(n);
  if (abs_value(pepDeliv - 1) <= 1e-100 || is_nan(pepDeliv)) return;

  if (h == 0) {
    // From the source alone: the retransmission is lost before any copy is kept, or the EAR or
    // the NACK is lost.
    Real pepPrev = t.P(0);
    for (int f = 0; f <= n - 1; f++) {
      Real w = pepPrev * t.S(1, f) * t.U(1, f) * _PE[f + 1] * t.E * t.N(1, n);
      ear(w);
      nack(w, 0);
      lost_data(w, 0, f);
    }
    stay(pepPrev, 0);
  } else if (h == n) {
    // Transitions into delivery only: a delivered packet costs nothing more.
    for (int j = 0; j <= n - 1; j++) {
      Real w = t.P(j) * t.S(j + 1, n) * t.E * t.N(j + 1, n);
      ear(w);
      nack(w, j);
      nack_to_source(w, j);
      delivered_data(w, j);
    }
  } else if (h >= 1 && h <= n - 1) {
    // A retransmission from a holder j <= h that leaves its furthest copy at h, then the stay.
    for (int j = 0; j <= h; j++) {
      for (int f = h; f <= n - 1; f++) {
        Real w = t.P(j) * t.A(j) * t.S(h + 1, f) * t.U(h + 1, f) * _PE[f + 1] * t.E * t.N(j + 1, n);
        ear(w);
        nack(w, j);
        nack_to_source(w, j);
        lost_data(w, j, f);
      }
    }
    stay(t.P(h), h);
  }
}

template <typename Real, typename In>
Real ProbACKerr(int _nhops, int _iterations, const In* _PE_ear, const In* _PE_ack,
                int _wEAR);

// Brings the memo up to attempt _last, one attempt at a time from the highest stored one
// upwards, so that the first request for a large attempt count does not descend one stack frame
// per attempt. Each value is the same product of the same stored value as in the recursion.
template <typename Real, typename In>
void FillProbACKerrMemo(int _nhops, int _last, const In* _PE_ear, const In* _PE_ack,
                        int _wEAR) {
  int stored = _last;
  while (stored >= 1 && !PEPACKCacheSet<Real>[stored]) stored--;
  for (int i = stored + 1; i <= _last; i++) ProbACKerr<Real>(_nhops, i, _PE_ear, _PE_ack, _wEAR);
}

// Probability that no final ACK has reached the source after _iterations attempts (CF.h).
template <typename Real, typename In>
Real ProbACKerr(int _nhops, int _iterations, const In* _PE_ear, const In* _PE_ack,
                int _wEAR) {
  const bool memo = wCache<Real> != 0 && _iterations >= 1 && _iterations < kMemoIterations;
  if (memo && PEPACKCacheSet<Real>[_iterations]) return PEPACKCache<Real>[_iterations];
  if (memo && _iterations >= 2)
    FillProbACKerrMemo<Real>(_nhops, _iterations - 1, _PE_ear, _PE_ack, _wEAR);

  // One attempt succeeds when the EAR crosses the path (from attempt 2 on) and the ACK comes all
  // the way back.
  Real prob_ack = 1;
  Real prob_ear = 1;
  for (int g = 1; g <= _nhops; g++) {
    prob_ack = (Real(1) - _PE_ack[g]) * prob_ack;
    if (_wEAR) prob_ear = (Real(1) - _PE_ear[g]) * prob_ear;
  }
  Real prob_ack_err;
  if (_iterations == 1)
    prob_ack_err = Real(1) - prob_ack;
  else
    prob_ack_err = ProbACKerr<Real>(_nhops, _iterations - 1, _PE_ear, _PE_ack, _wEAR) *
                   (Real(1) - prob_ear * prob_ack);

  if (memo) {
    PEPACKCache<Real>[_iterations] = prob_ack_err;
    PEPACKCacheSet<Real>[_iterations] = true;
    ackColumnsUsed<Real> = std::max(ackColumnsUsed<Real>, _iterations + 1);
  }
  return prob_ack_err;
}

// Adds to CF_node the expected cost per position of final-acknowledgement attempt _iterations
// (CF.h).
template <typename Real, typename In>
void CostACK(int _nhops, int _iterations, const In* _PE_ear, const In* _PE_ack,
             const In* costEarS, const In* costEarF, const In* costAckS,
             const In* costAckF, int _W, int _wEAR, Real* CF_node) {
  const int N = _nhops;
  // A path of the source alone needs no acknowledgement.
  if (N == 0) return;

  // Probability that the ACK's journey ends at position _g: it crosses hops N.._g+1 and is lost
  // on hop _g, or, for _g = 0, reaches the source.
  auto R = [&](int _g) {
    Real p = 1;
    for (int f = _g + 1; f <= N; f++) p = p * (Real(1) - _PE_ack[f]);
    if (_g >= 1) p = p * _PE_ack[_g];
    return p;
  };
  // Probability that the EAR crosses hops 1.._g and is lost on hop _g + 1.
  auto L = [&](int _g) {
    Real p = 1;
    for (int f = 1; f <= _g; f++) p = p * (Real(1) - _PE_ear[f]);
    p = p * _PE_ear[_g + 1];
    return p;
  };

  // The ACK travels from the receiver towards the source; each hop it crosses is paid by its
  // sender, position z, and the hop it is lost on by position g.
  if (_iterations == 1) {
    for (int g = N; g >= 0; g--) {
      Real r = R(g);
      for (int z = g + 1; z <= N; z++) CF_node[z] += costAckS[z] * r / _W;
      if (g >= 1) CF_node[g] += costAckF[g] * r / _W;
    }
    return;
  }

  // A later attempt happens only while no ACK has arrived (probability K): the source's EAR,
  // and when it arrives (probability D) a new ACK.
  Real K = ProbACKerr<Real>(N, _iterations - 1, _PE_ear, _PE_ack, _wEAR);
  if (_wEAR) {
    for (int g = 0; g <= N - 1; g++) {
      for (int z = 1; z <= g; z++) CF_node[z - 1] += K * L(g) * costEarS[z] / _W;
      CF_node[g] += K * L(g) * costEarF[g + 1] / _W;
    }
  }
  Real D = _wEAR ? complement_product<Real>(_PE_ear, 1, N) : Real(1);
  for (int g = N; g >= 0; g--) {
    Real w = K * D * R(g);
    if (_wEAR)
      for (int z = 1; z <= N; z++) CF_node[z - 1] += w * costEarS[z] / _W;
    for (int z = g + 1; z <= N; z++) CF_node[z] += w * costAckS[z] / _W;
    if (g >= 1) CF_node[g] += w * costAckF[g] / _W;
  }
}

// The program's evaluation is instantiated once, in CF.cpp.
extern template double Pep<double>(int, int, int, const double*, const double*, const double*,
                                   const double*, int, int, int);
extern template void CF_MAC<double>(int, int, int, const double*, const double*, const double*,
                                    const double*, const double*, const double*, const double*,
                                    const double*, const double*, const double*, int, int, int, int,
                                    int, double*);
extern template double ProbACKerr<double>(int, int, const double*, const double*, int);
extern template void CostACK<double>(int, int, const double*, const double*, const double*,
                                     const double*, const double*, const double*, int, int,
                                     double*);

}  // namespace literal

#endif  // VELMORA_CF_LITERAL_MODEL_H_
