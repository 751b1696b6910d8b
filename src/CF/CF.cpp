// Transport cost model in its literal form: every product over hops is accumulated in ascending
// hop order starting from 1, every term is formed left to right as the model writes it, and every
// sum is accumulated from 0 in the model's loop order. Faster evaluations are checked against
// these digits, so no product is tabulated and no sum is reordered here.
#include "CF/CF.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// log |Gamma(x)| without touching the process-wide sign that std::lgamma writes, so that the link
// model can be evaluated on several threads at once.
static double Lgamma(double _x) {
  int sign;
  return lgamma_r(_x, &sign);
}

// Largest n whose factorial is finite in double; binomial terms beyond it are formed in log space.
static const int kMaxExactFactorial = 170;

// Memo tables of Pep (row state + 1, column iteration count) and of ProbACKerr (column attempt
// count), valid for one flow between two ResetCache calls. Whether an entry has been computed is
// told by its flag, not by its value: out-of-range input (a negative cache weight, a rate read as
// "nan") makes state probabilities negative or not a number, and those must be returned from the
// memo like any other value, or the recursion would recompute them exponentially often.
static double PEPCache[kPepStates][kMemoIterations];
static bool PEPCacheSet[kPepStates][kMemoIterations];
static double PEPACKCache[kMemoIterations];
static bool PEPACKCacheSet[kMemoIterations];
static int wCache = 0;
// One past the highest row and column of each table written since the last ResetCache.
static int pepRowsUsed = kPepStates, pepColumnsUsed = kMemoIterations;
static int ackColumnsUsed = kMemoIterations;

// ---------------------------------------------------------------------------------------------
// Link model and binomial helpers

double MAC_PE(double _per_data, double /* _per_ack */, int _rtx) {
  const double numtx = _rtx + 1.0;  // rtx can be INT_MAX
  // The loss is taken as 1 - (1 - rate), so a rate so small that 1 - rate rounds to 1 leaves no
  // residual loss at all.
  double succ_prob = 1 - _per_data;
  return std::pow(1 - succ_prob, numtx);
}

// Probability of _m failed attempts of which _j delivered the frame but lost its MAC
// acknowledgement and _m - _j lost the frame: pd^(m-j) x (((1-pd) x pa)^j x C(m, j)). Beyond
// kMaxExactFactorial the coefficient overflows, so the term is then formed in log space.
static double failed_attempts(int _m, int _j, double _pd, double _pa) {
  if (_m > kMaxExactFactorial) return binomial_term(_m, _j, _pd, (1 - _pd) * _pa);
  return std::pow(_pd, _m - _j) * (std::pow((1 - _pd) * _pa, _j) * combinations(_m, _j));
}

// The j of failed_attempts(_m, j, ...) worth forming: all of 0.._m, or, in log space with both
// rates in [0, 1] (every term then at least 0, the sums never -0, and adding a zero term a
// no-op), only those that are not exactly 0.
static void FailedAttemptRange(int _m, double _pd, double _pa, bool _bounded, int* _lo, int* _hi) {
  *_lo = 0;
  *_hi = _m;
  if (_m > kMaxExactFactorial && _bounded)
    binomial_nonzero_range(_m, _pd, (1 - _pd) * _pa, _lo, _hi);
}

double MAC_TxCost_Link(int _success, double _per_data, double _per_ack, int _rtx) {
  const double pd = _per_data;
  const double pa = _per_ack;
  const int64_t numtx = _rtx + int64_t{1};  // rtx can be INT_MAX
  double psucc = (1 - pd) * (1 - pa);

  // Given loss, every attempt was made and lost, and no acknowledgement was ever sent.
  if (_success != 1) return static_cast<double>(numtx);

  // Expected transmissions over the delivered outcomes, each with its count c: a lost frame costs
  // 1, an arrived frame 2 (frame and MAC acknowledgement, whether or not the latter arrives). The
  // outcomes are taken by the attempt i on which the exchange ends, i ascending, so that the sums
  // grow in the same order as the model's.
  double cost = 0;
  double total_succ_prob = 0;
  auto add_outcome = [&](int64_t _count, double _prob_aux) {
    cost += static_cast<double>(_count) * _prob_aux;
    total_succ_prob += _prob_aux;
  };
  // With both rates in [0, 1] every outcome from attempt i on has a probability of at most
  // q^(i-1), q = pd + (1 - pd) pa being the chance that an attempt fails, and a count of at most
  // 2 numtx. Once twice those bounds lie below a quarter of an ulp of the two sums, no later
  // outcome can change either sum by rounding, so the remaining attempts are left out: the result
  // is the same to the bit, and a huge rtx costs only as many attempts as can matter.
  const bool bounded = pd >= 0 && pd <= 1 && pa >= 0 && pa <= 1;
  const double q = pd + (1 - pd) * pa;
  const double kQuarterUlp = 0x1p-55;  // x * 2^-55 is below a quarter of an ulp of any normal x
  for (int64_t i = 1; i <= numtx; i++) {
    if (bounded && i >= 2 && numtx > 2) {
      const double Q = std::pow(q, static_cast<double>(i - 1));
      if (2 * Q <= total_succ_prob * kQuarterUlp &&
          2 * (2 * static_cast<double>(numtx)) * Q <= cost * kQuarterUlp)
        break;
    }
    if (numtx == 1) {
      // The only attempt arrives, whatever becomes of its acknowledgement.
      add_outcome(2, 1 - pd);
    } else if (i == 1) {
      // Acknowledged at once.
      add_outcome(2, psucc);
    } else if (i < numtx) {
      // Acknowledged at attempt i after i - 1 failed attempts, j of them arrived unacknowledged.
      // Without any acknowledged attempt (psucc 0) all these outcomes are exactly 0.
      if (bounded && psucc == 0) {
        i = numtx - 1;
        continue;
      }
      const int m = static_cast<int>(i - 1);
      int lo, hi;
      FailedAttemptRange(m, pd, pa, bounded, &lo, &hi);
      for (int64_t j = lo; j <= hi; j++)
        add_outcome(i + j + 1, failed_attempts(m, static_cast<int>(j), pd, pa) * psucc);
    } else {
      const int m = static_cast<int>(numtx - 1);
      int lo, hi;
      FailedAttemptRange(m, pd, pa, bounded, &lo, &hi);
      // The last attempt is lost, but one of the earlier ones arrived.
      for (int64_t j = std::max(1, lo); j <= hi; j++)
        add_outcome(numtx + j, failed_attempts(m, static_cast<int>(j), pd, pa) * pd);
      // The last attempt arrives, whatever becomes of its acknowledgement.
      for (int64_t j = lo; j <= hi; j++)
        add_outcome(numtx + j + 1, failed_attempts(m, static_cast<int>(j), pd, pa) * (1 - pd));
    }
  }
  // A hop on which no attempt can deliver has weight exactly 0 wherever its cost given delivery
  // enters, so 0 is returned in place of 0/0, which would turn every cost of the flow into NaN.
  if (total_succ_prob == 0) return 0.0;
  return cost / total_succ_prob;
}

double factorial(int n) {
  double result = 1;
  for (int i = 2; i <= n; i++) result = result * i;
  return result;
}

double combinations(int n, int k) {
  if (n <= 0 || k > n) return 0;
  // Beyond 170! the factorials overflow; the coefficient is an integer, so rounding the log-space
  // value gives it exactly while it stays below 2^53.
  if (n > kMaxExactFactorial)
    return std::round(std::exp(Lgamma(n + 1.0) - Lgamma(k + 1.0) - Lgamma(n - k + 1.0)));
  return factorial(n) / (factorial(n - k) * factorial(k));
}

double binomial_log_term(int n, int k, double a, double b, double* sign) {
  // log |C(n, k) a^(n-k) b^k|, with 0^0 = 1 and the sign of a negative base by the parity of its
  // exponent. A zero base with a positive exponent makes the whole term 0: -infinity here.
  double log_term = Lgamma(n + 1.0) - Lgamma(k + 1.0) - Lgamma(n - k + 1.0);
  *sign = 1.0;
  if (n - k > 0) {
    if (a == 0) return -HUGE_VAL;
    log_term += (n - k) * std::log(std::fabs(a));
    if (a < 0 && (n - k) % 2 == 1) *sign = -*sign;
  }
  if (k > 0) {
    if (b == 0) return -HUGE_VAL;
    log_term += k * std::log(std::fabs(b));
    if (b < 0 && k % 2 == 1) *sign = -*sign;
  }
  return log_term;
}

double binomial_term(int n, int k, double a, double b) {
  if (k < 0 || k > n) return 0.0;
  if (n == 0) return 1.0;
  if (n <= kMaxExactFactorial) return std::pow(a, n - k) * (std::pow(b, k) * combinations(n, k));
  double sign;
  const double log_term = binomial_log_term(n, k, a, b, &sign);
  if (log_term == -HUGE_VAL) return 0.0;
  return sign * std::exp(log_term);
}

// Log-space binomial terms C(n, k) a^(n-k) b^k below exp's smallest subnormal are exactly 0, so
// sums may skip them: the log-term is concave in k, so the k whose log-term reaches kLogFloor form
// one interval, found by bisection on either side of the largest term. The floor lies far enough
// below the log of the smallest subnormal (about -745) that rounding in the log-term cannot bring
// a term outside the interval back above 0.
namespace {

const double kLogFloor = -800;

bool TermAboveFloor(int n, int k, double a, double b) {
  double sign;
  return binomial_log_term(n, k, a, b, &sign) >= kLogFloor;
}

}  // namespace

void binomial_nonzero_range(int n, double a, double b, int* lo, int* hi) {
  const double A = std::fabs(a), B = std::fabs(b);
  int peak;
  if (A == 0)
    peak = n;
  else if (B == 0)
    peak = 0;
  else
    peak = static_cast<int>(std::min<double>(n, std::floor((n + 1.0) * (B / (A + B)))));
  *lo = 1;
  *hi = 0;
  if (!TermAboveFloor(n, peak, a, b)) return;
  int below = peak, above = n;  // the last term at or above the floor lies in [below, above]
  if (TermAboveFloor(n, n, a, b)) below = n;
  while (above - below > 1) {
    const int mid = below + (above - below) / 2;
    (TermAboveFloor(n, mid, a, b) ? below : above) = mid;
  }
  *hi = below;
  below = 0;
  above = peak;  // the first term at or above the floor lies in [below, above]
  if (TermAboveFloor(n, 0, a, b)) above = 0;
  while (above - below > 1) {
    const int mid = below + (above - below) / 2;
    (TermAboveFloor(n, mid, a, b) ? above : below) = mid;
  }
  *lo = above;
}

// ---------------------------------------------------------------------------------------------
// Delivery probability recursion

void ResetCache() {
  // Only the rows and columns below the high-water marks can have been written since the last
  // reset (the first reset clears everything), so clearing those leaves both tables exactly as a
  // full clear would, without touching 54 MB for every flow.
  for (int row = 0; row < pepRowsUsed; row++) {
    std::fill_n(PEPCache[row], pepColumnsUsed, -1.0);
    std::fill_n(PEPCacheSet[row], pepColumnsUsed, false);
  }
  std::fill_n(PEPACKCache, ackColumnsUsed, -1.0);
  std::fill_n(PEPACKCacheSet, ackColumnsUsed, false);
  pepRowsUsed = pepColumnsUsed = ackColumnsUsed = 0;
}

void EnableCache(int _wCache) { wCache = _wCache; }

// Product over x = _a.._b of (1 - _v[x]), accumulated in ascending hop order from 1; 1 for an
// empty range. The model's S, U and N are this product over PE, cp and PE_nack, and E over PE_ear.
static double complement_product(const double* _v, int _a, int _b) {
  double p = 1.0;
  for (int x = _a; x <= _b; x++) p = p * (1 - _v[x]);
  return p;
}

// The memo serves a request only when every state -1.._nhops of its iteration count has a place
// in the tables; anything beyond is evaluated without it.
static bool pep_memo_holds(int _nhops, int _iterations) {
  return wCache != 0 && _nhops + 1 < kPepStates && _iterations >= 1 &&
         _iterations < kMemoIterations;
}

static bool pep_iteration_complete(int _nhops, int _iterations) {
  for (int s = -1; s <= _nhops; s++)
    if (!PEPCacheSet[s + 1][_iterations]) return false;
  return true;
}

// Iteration 1: the source's first transmission. The packet crosses hops 1 to f and is lost on hop
// f + 1; the furthest node that kept a copy on the way decides the state, and when none did, the
// source's memory (kept with probability M / W) tells state 0 from the lost state -1.
static double PepFirstIteration(int _nhops, int _hops, const double* _PE, const double* _cp, int _W,
                                int _M) {
  const int n = _nhops;
  const int h = _hops;
  auto S = [&](int _a, int _b) { return complement_product(_PE, _a, _b); };
  auto U = [&](int _a, int _b) { return complement_product(_cp, _a, _b); };

  if (h == n) return S(1, n);
  double r = 0;
  if (h == 0) {
    for (int f = 0; f <= n - 1; f++) r += S(1, f) * U(1, f) * _PE[f + 1] * _M / _W;
  } else if (h >= 1 && h <= n - 1) {
    for (int f = h; f <= n - 1; f++) r += _cp[h] * S(1, h) * S(h + 1, f) * U(h + 1, f) * _PE[f + 1];
  } else if (h == -1) {
    for (int f = 0; f <= n - 1; f++) r += S(1, f) * U(1, f) * _PE[f + 1] * (_W - _M) / _W;
  }
  return r;
}

// Iteration k >= 2: one recovery attempt from every undelivered state j of iteration k - 1. The
// EAR (probability E) and the NACK from the receiver back to the holder (N(j+1, n)) must both
// arrive before the holder retransmits; otherwise the state stays. The bracketed sums run j
// ascending, then f ascending, and the probability of staying is added after them.
static double PepRecovery(int _nhops, int _hops, int _iterations, const double* _PE,
                          const double* _PE_nack, const double* _PE_ear, const double* _cp, int _W,
                          int _M, int _wEAR) {
  const int n = _nhops;
  const int h = _hops;
  auto S = [&](int _a, int _b) { return complement_product(_PE, _a, _b); };
  auto U = [&](int _a, int _b) { return complement_product(_cp, _a, _b); };
  auto N = [&](int _a, int _b) { return complement_product(_PE_nack, _a, _b); };
  auto P = [&](int _j) {
    return Pep(n, _j, _iterations - 1, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);
  };
  const double E = _wEAR ? complement_product(_PE_ear, 1, n) : 1.0;
  // A retransmission from j that is to leave its furthest copy at h: it crosses hops j+1..h and
  // the node at h keeps a copy; from h itself nothing has to happen before hop h + 1.
  auto A = [&](int _j) { return _j == h ? 1.0 : S(_j + 1, h) * _cp[h]; };

  double r = 0;
  if (h == 0) {
    double pep0 = P(0);
    for (int f = 0; f <= n - 1; f++) r += pep0 * S(1, f) * U(1, f) * _PE[f + 1] * E * N(1, n);
    return r + pep0 * (1 - E * N(1, n));
  }
  if (h == -1) return P(-1);
  if (h == n) {
    for (int j = 0; j <= n - 1; j++) r += P(j) * S(j + 1, n) * E * N(j + 1, n);
    return r + P(n);
  }
  for (int j = 0; j <= h; j++) {
    double pepj = P(j);
    double a = A(j);
    for (int f = h; f <= n - 1; f++)
      r += pepj * a * S(h + 1, f) * U(h + 1, f) * _PE[f + 1] * E * N(j + 1, n);
  }
  return r + P(h) * (1 - E * N(h + 1, n));
}

// Brings the memo up to iteration _last for every state -1.._nhops, one iteration at a time from
// the highest complete one upwards. Each value is computed by the same formula as in the plain
// recursion, from the same entries of the iteration before, so the values are the same bit for bit;
// but the first request for a large iteration count no longer descends one stack frame per
// iteration. Iterations below a complete one are never read by the recursion, so they are left.
static void FillPepMemo(int _nhops, int _last, const double* _PE, const double* _PE_nack,
                        const double* _PE_ear, const double* _cp, int _W, int _M, int _wEAR) {
  int complete = _last;
  while (complete >= 1 && !pep_iteration_complete(_nhops, complete)) complete--;
  for (int i = complete + 1; i <= _last; i++)
    for (int s = -1; s <= _nhops; s++)
      if (!PEPCacheSet[s + 1][i]) Pep(_nhops, s, i, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);
}

double Pep(int _nhops, int _hops, int _iterations, const double* _PE, const double* _PE_nack,
           const double* _PE_ear, const double* _cp, int _W, int _M, int _wEAR) {
  // A path of the source alone: the packet is at its destination from the start.
  if (_nhops == 0) return _hops == 0 ? 1.0 : 0.0;
  if (_hops < -1 || _hops > _nhops) return 0.0;

  const bool memo = pep_memo_holds(_nhops, _iterations);
  if (memo && PEPCacheSet[_hops + 1][_iterations]) return PEPCache[_hops + 1][_iterations];
  if (memo && _iterations >= 2)
    FillPepMemo(_nhops, _iterations - 1, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);

  double r = _iterations == 1 ? PepFirstIteration(_nhops, _hops, _PE, _cp, _W, _M)
                              : PepRecovery(_nhops, _hops, _iterations, _PE, _PE_nack, _PE_ear, _cp,
                                            _W, _M, _wEAR);
  if (memo) {
    PEPCache[_hops + 1][_iterations] = r;
    PEPCacheSet[_hops + 1][_iterations] = true;
    pepRowsUsed = std::max(pepRowsUsed, _hops + 2);
    pepColumnsUsed = std::max(pepColumnsUsed, _iterations + 1);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Transmission cost accumulation

void CF_MAC(int _nhops, int _hops, int _iterations, const double* _PE, const double* _PE_nack,
            const double* _PE_ear, const double* _cp, const double* costDataS,
            const double* costDataF, const double* costNackS, const double* costNackF,
            const double* costEarS, const double* costEarF, int _W, int _M, int _wEAR, int _wNACK,
            int _NACKtoSrc, double* CF_node) {
  const int n = _nhops;
  const int h = _hops;
  // A path of the source alone has no hop to pay for.
  if (n == 0) return;

  const double c = _W;
  auto S = [&](int _a, int _b) { return complement_product(_PE, _a, _b); };
  auto U = [&](int _a, int _b) { return complement_product(_cp, _a, _b); };
  auto N = [&](int _a, int _b) { return complement_product(_PE_nack, _a, _b); };
  auto P = [&](int _j) {
    return Pep(n, _j, _iterations - 1, _PE, _PE_nack, _PE_ear, _cp, _W, _M, _wEAR);
  };
  const double E = _wEAR ? complement_product(_PE_ear, 1, n) : 1.0;
  auto A = [&](int _j) { return _j == h ? 1.0 : S(_j + 1, h) * _cp[h]; };

  // The charges of one outcome of weight _w. Data and EAR packets on hop z are paid by position
  // z - 1, NACKs on hop z by position z; EAR and NACK costs are shared by the W packets of the
  // window.

  // Data sent from _a crosses hops _a+1.._f and is lost on hop _f + 1.
  auto lost_data = [&](double _w, int _a, int _f) {
    for (int z = _a + 1; z <= _f; z++) CF_node[z - 1] += costDataS[z] * _w;
    CF_node[_f] += costDataF[_f + 1] * _w;
  };
  // Data sent from _a crosses hops _a+1..n and arrives.
  auto delivered_data = [&](double _w, int _a) {
    for (int z = _a + 1; z <= n; z++) CF_node[z - 1] += costDataS[z] * _w;
  };
  // The EAR crosses the whole path.
  auto ear = [&](double _w) {
    if (!_wEAR) return;
    for (int z = 1; z <= n; z++) CF_node[z - 1] += costEarS[z] * _w / c;
  };
  // The NACK crosses hops n down to _j + 1 and reaches the holder at _j.
  auto nack = [&](double _w, int _j) {
    if (!_wNACK) return;
    for (int z = _j + 1; z <= n; z++) CF_node[z] += costNackS[z] * _w / c;
  };
  // The NACK goes on from the holder _j towards the source: lost on hop g after crossing hops
  // _j..g+1, for g from _j down, and finally (g = 0) reaching the source.
  auto nack_to_source = [&](double _w, int _j) {
    if (!_wNACK || !_NACKtoSrc) return;
    for (int g = _j; g >= 0; g--) {
      double q = N(g + 1, _j);
      if (g > 0) {
        q = _PE_nack[g] * q;
        CF_node[g] += costNackF[g] * _w * q / c;
      }
      for (int z = g + 1; z <= _j; z++) CF_node[z] += costNackS[z] * _w * q / c;
    }
  };
  // The control packets of an iteration that leaves the state at _h: first the EAR lost on hop
  // g, then, with the EAR arrived, the NACK lost on hop g between the receiver and the holder.
  auto stay = [&](double _w, int _h) {
    if (_wEAR) {
      for (int g = 1; g <= n; g++) {
        double q = _PE_ear[g] * complement_product(_PE_ear, 1, g - 1);
        for (int z = 1; z <= g - 1; z++) CF_node[z - 1] += costEarS[z] * _w * q / c;
        CF_node[g - 1] += costEarF[g] * _w * q / c;
      }
    }
    for (int g = n; g >= _h + 1; g--) {
      double q = E * N(g + 1, n) * _PE_nack[g];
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
      delivered_data(S(1, n), 0);
    } else if (h == 0) {
      for (int f = 0; f <= n - 1; f++) lost_data(S(1, f) * U(1, f) * _PE[f + 1], 0, f);
    } else if (h >= 1 && h <= n - 1) {
      for (int f = h; f <= n - 1; f++)
        lost_data(_cp[h] * S(1, h) * S(h + 1, f) * U(h + 1, f) * _PE[f + 1], 0, f);
    }
    return;
  }

  // A packet already delivered with certainty costs nothing more.
  double pepDeliv = P(n);
  if (std::fabs(pepDeliv - 1) <= 1e-100 || std::isnan(pepDeliv)) return;

  if (h == 0) {
    // From the source alone: the retransmission is lost before any copy is kept, or the EAR or
    // the NACK is lost.
    double pepPrev = P(0);
    for (int f = 0; f <= n - 1; f++) {
      double w = pepPrev * S(1, f) * U(1, f) * _PE[f + 1] * E * N(1, n);
      ear(w);
      nack(w, 0);
      lost_data(w, 0, f);
    }
    stay(pepPrev, 0);
  } else if (h == n) {
    // Transitions into delivery only: a delivered packet costs nothing more.
    for (int j = 0; j <= n - 1; j++) {
      double w = P(j) * S(j + 1, n) * E * N(j + 1, n);
      ear(w);
      nack(w, j);
      nack_to_source(w, j);
      delivered_data(w, j);
    }
  } else if (h >= 1 && h <= n - 1) {
    // A retransmission from a holder j <= h that leaves its furthest copy at h, then the stay.
    for (int j = 0; j <= h; j++) {
      for (int f = h; f <= n - 1; f++) {
        double w = P(j) * A(j) * S(h + 1, f) * U(h + 1, f) * _PE[f + 1] * E * N(j + 1, n);
        ear(w);
        nack(w, j);
        nack_to_source(w, j);
        lost_data(w, j, f);
      }
    }
    stay(P(h), h);
  }
}

// ---------------------------------------------------------------------------------------------
// Final acknowledgement model

// Brings the memo up to attempt _last, one attempt at a time from the highest stored one
// upwards, so that the first request for a large attempt count does not descend one stack frame
// per attempt. Each value is the same product of the same stored value as in the recursion.
static void FillProbACKerrMemo(int _nhops, int _last, const double* _PE_ear, const double* _PE_ack,
                               int _wEAR) {
  int stored = _last;
  while (stored >= 1 && !PEPACKCacheSet[stored]) stored--;
  for (int i = stored + 1; i <= _last; i++) ProbACKerr(_nhops, i, _PE_ear, _PE_ack, _wEAR);
}

double ProbACKerr(int _nhops, int _iterations, const double* _PE_ear, const double* _PE_ack,
                  int _wEAR) {
  const bool memo = wCache != 0 && _iterations >= 1 && _iterations < kMemoIterations;
  if (memo && PEPACKCacheSet[_iterations]) return PEPACKCache[_iterations];
  if (memo && _iterations >= 2)
    FillProbACKerrMemo(_nhops, _iterations - 1, _PE_ear, _PE_ack, _wEAR);

  // One attempt succeeds when the EAR crosses the path (from attempt 2 on) and the ACK comes all
  // the way back.
  double prob_ack = 1;
  double prob_ear = 1;
  for (int g = 1; g <= _nhops; g++) {
    prob_ack = (1 - _PE_ack[g]) * prob_ack;
    if (_wEAR) prob_ear = (1 - _PE_ear[g]) * prob_ear;
  }
  double prob_ack_err;
  if (_iterations == 1)
    prob_ack_err = 1 - prob_ack;
  else
    prob_ack_err =
        ProbACKerr(_nhops, _iterations - 1, _PE_ear, _PE_ack, _wEAR) * (1 - prob_ear * prob_ack);

  if (memo) {
    PEPACKCache[_iterations] = prob_ack_err;
    PEPACKCacheSet[_iterations] = true;
    ackColumnsUsed = std::max(ackColumnsUsed, _iterations + 1);
  }
  return prob_ack_err;
}

void CostACK(int _nhops, int _iterations, const double* _PE_ear, const double* _PE_ack,
             const double* costEarS, const double* costEarF, const double* costAckS,
             const double* costAckF, int _W, int _wEAR, double* CF_node) {
  const int N = _nhops;
  // A path of the source alone needs no acknowledgement.
  if (N == 0) return;

  // Probability that the ACK's journey ends at position _g: it crosses hops N.._g+1 and is lost
  // on hop _g, or, for _g = 0, reaches the source.
  auto R = [&](int _g) {
    double p = 1;
    for (int f = _g + 1; f <= N; f++) p = p * (1 - _PE_ack[f]);
    if (_g >= 1) p = p * _PE_ack[_g];
    return p;
  };
  // Probability that the EAR crosses hops 1.._g and is lost on hop _g + 1.
  auto L = [&](int _g) {
    double p = 1;
    for (int f = 1; f <= _g; f++) p = p * (1 - _PE_ear[f]);
    p = p * _PE_ear[_g + 1];
    return p;
  };

  // The ACK travels from the receiver towards the source; each hop it crosses is paid by its
  // sender, position z, and the hop it is lost on by position g.
  if (_iterations == 1) {
    for (int g = N; g >= 0; g--) {
      double r = R(g);
      for (int z = g + 1; z <= N; z++) CF_node[z] += costAckS[z] * r / _W;
      if (g >= 1) CF_node[g] += costAckF[g] * r / _W;
    }
    return;
  }

  // A later attempt happens only while no ACK has arrived (probability K): the source's EAR,
  // and when it arrives (probability D) a new ACK.
  double K = ProbACKerr(N, _iterations - 1, _PE_ear, _PE_ack, _wEAR);
  if (_wEAR) {
    for (int g = 0; g <= N - 1; g++) {
      for (int z = 1; z <= g; z++) CF_node[z - 1] += K * L(g) * costEarS[z] / _W;
      CF_node[g] += K * L(g) * costEarF[g + 1] / _W;
    }
  }
  double D = _wEAR ? complement_product(_PE_ear, 1, N) : 1.0;
  for (int g = N; g >= 0; g--) {
    double w = K * D * R(g);
    if (_wEAR)
      for (int z = 1; z <= N; z++) CF_node[z - 1] += w * costEarS[z] / _W;
    for (int z = g + 1; z <= N; z++) CF_node[z] += w * costAckS[z] / _W;
    if (g >= 1) CF_node[g] += w * costAckF[g] / _W;
  }
}
