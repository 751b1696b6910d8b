// Transport cost model: the link model and binomial helpers in double, and the double API of the
// literal model, whose recursion, cost accumulation and final acknowledgement model are written
// once over the scalar type in literal_model.h. Every product over hops is accumulated in
// ascending hop order starting from 1, every term is formed left to right as the model writes it,
// and every sum is accumulated from 0 in the model's loop order. Faster evaluations are checked
// against these digits, so no product is tabulated and no sum is reordered here; the one
// exception is the MAC cost given delivery beyond 64 retransmissions, whose sums over the
// attempts are taken in closed form so that its time does not grow with the count.
#include "CF/CF.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "CF/literal_model.h"

// log |Gamma(x)| without touching the process-wide sign that std::lgamma writes, so that the link
// model can be evaluated on several threads at once.
static double Lgamma(double _x) {
  int sign;
  return lgamma_r(_x, &sign);
}

// Largest n whose factorial is finite in double; binomial terms beyond it are formed in log space.
static const int kMaxExactFactorial = 170;

// ---------------------------------------------------------------------------------------------
// Link model and binomial helpers

double MAC_PE(double _per_data, double /* _per_ack */, int _rtx) {
  const double numtx = _rtx + 1.0;  // rtx can be INT_MAX
  // The loss is taken as 1 - (1 - rate), so a rate so small that 1 - rate rounds to 1 leaves no
  // residual loss at all.
  double succ_prob = 1 - _per_data;
  return std::pow(1 - succ_prob, numtx);
}

// Up to this many retransmissions the MAC cost given delivery is the model's sum over every
// outcome, at most 65 x 66 terms; beyond it the closed form below, whose time does not grow with
// the count.
static const int kMaxSummedRetransmissions = 64;

// Probability of _m failed attempts of which _j delivered the frame but lost its MAC
// acknowledgement and _m - _j lost the frame: pd^(m-j) x (((1-pd) x pa)^j x C(m, j)), with _m at
// most kMaxSummedRetransmissions, well inside the range of the exact factorials.
static double failed_attempts(int _m, int _j, double _pd, double _pa) {
  return std::pow(_pd, _m - _j) * (std::pow((1 - _pd) * _pa, _j) * combinations(_m, _j));
}

// The cost given delivery as the model writes it: every outcome of the exchange formed and added
// in the model's order.
static double MacCostBySum(double _per_data, double _per_ack, int _rtx) {
  const double pd = _per_data;
  const double pa = _per_ack;
  const int64_t numtx = _rtx + int64_t{1};
  double psucc = (1 - pd) * (1 - pa);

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
  // is the same to the bit.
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
      for (int64_t j = 0; j <= m; j++)
        add_outcome(i + j + 1, failed_attempts(m, static_cast<int>(j), pd, pa) * psucc);
    } else {
      const int m = static_cast<int>(numtx - 1);
      // The last attempt is lost, but one of the earlier ones arrived.
      for (int64_t j = 1; j <= m; j++)
        add_outcome(numtx + j, failed_attempts(m, static_cast<int>(j), pd, pa) * pd);
      // The last attempt arrives, whatever becomes of its acknowledgement.
      for (int64_t j = 0; j <= m; j++)
        add_outcome(numtx + j + 1, failed_attempts(m, static_cast<int>(j), pd, pa) * (1 - pd));
    }
  }
  // A hop on which no attempt can deliver has weight exactly 0 wherever its cost given delivery
  // enters, so 0 is returned in place of 0/0, which would turn every cost of the flow into NaN.
  if (total_succ_prob == 0) return 0.0;
  return cost / total_succ_prob;
}

// Beyond kMaxSummedRetransmissions the sums are taken in closed form. Write d = pd, a = pa,
// q = d + (1 - d) a (an attempt fails: its frame is lost, or it arrives and its acknowledgement
// is lost) and N = numtx. Group the delivered outcomes by the attempt f on which a frame first
// arrives (probability d^(f-1) (1 - d), f = 1..N). Up to there the exchange has cost f + 1; the
// acknowledgement of attempt f is lost with probability a, and the N - f attempts left then cost
// (2 - d) (1 + q + ... + q^(N-f-1)), each being made while all the earlier ones failed. The factor
// 1 - d of every group cancels against that of the delivery probability 1 - d^N, so
//
//   cost / total_succ_prob = 2 + A1 / A0 + a (2 - d) B / A0,
//   A0 = sum_{k<N} d^k,  A1 = sum_{k<N} k d^k,  B = sum_{f+k <= N-2} d^f q^k,
//
// the model's sums regrouped (the identity holds for any d and a as polynomials, so rates outside
// [0, 1] give the same formula, with whatever it yields). With both rates in [0, 1] every term of
// A0, A1 and B is at least 0, so they are formed without cancellation, by doubling blocks of
// attempts: O(log N) steps. The doubling repeats the rounding of each block in the next, so the
// relative error of a sum grows like N times the unit roundoff: in binary128 (2^-113) that is
// below 2^-80 at N = 2^31, and the result in double is the exact value of the regrouped sums for
// the given doubles d and a, correctly rounded but for a rounding boundary closer than that.
#if defined(__SIZEOF_FLOAT128__)
using WideReal = __float128;
#else
using WideReal = long double;  // where binary128 is not available: N x 2^-64 at worst
#endif

namespace {

// Sums over a block of n consecutive attempts, counted from the block's start.
struct AttemptBlock {
  WideReal n;       // attempts in the block
  WideReal dn, qn;  // d^n, q^n
  WideReal A0, A1;  // sum_{k<n} d^k, sum_{k<n} k d^k
  WideReal Q0;      // sum_{k<n} q^k
  WideReal B;       // sum_{f+k <= n-1} d^f q^k
  WideReal E;       // sum_{f<n} d^f q^(n-f)
};

// The sums of block _x followed by block _y.
AttemptBlock FollowedBy(const AttemptBlock& _x, const AttemptBlock& _y) {
  AttemptBlock r;
  r.n = _x.n + _y.n;
  r.dn = _x.dn * _y.dn;
  r.qn = _x.qn * _y.qn;
  r.A0 = _x.A0 + _x.dn * _y.A0;
  r.A1 = _x.A1 + _x.dn * (_y.A1 + _x.n * _y.A0);
  r.Q0 = _x.Q0 + _x.qn * _y.Q0;
  // Pairs (f, k) with f in _x: those with f + k inside _x, then those whose k runs into _y; pairs
  // with f in _y are _y's own, shifted by _x's length.
  r.B = _x.B + _x.E * _y.Q0 + _x.dn * _y.B;
  r.E = _x.E * _y.qn + _x.dn * _y.E;
  return r;
}

}  // namespace

static double MacCostClosedForm(double _per_data, double _per_ack, int _rtx) {
  const WideReal d = _per_data, a = _per_ack;
  const WideReal q = d + (1 - d) * a;
  // No attempt can deliver: 0, as the sum gives for a total of 0.
  if (1 - d == 0) return 0.0;
  AttemptBlock power = {1, d, q, 1, 0, 1, 1, q};  // one attempt
  AttemptBlock first = {0, 1, 1, 0, 0, 0, 0, 0};  // the first _rtx = N - 1 attempts
  for (unsigned m = static_cast<unsigned>(_rtx); m != 0; m >>= 1) {
    if (m & 1) first = FollowedBy(first, power);
    if (m > 1) power = FollowedBy(power, power);
  }
  // A0 and A1 run over all N attempts, B over the first N - 1.
  const WideReal A0 = first.A0 + first.dn;
  const WideReal A1 = first.A1 + first.n * first.dn;
  return static_cast<double>(2 + A1 / A0 + a * (2 - d) * first.B / A0);
}

double MAC_TxCost_Link(int _success, double _per_data, double _per_ack, int _rtx) {
  // Given loss, every attempt was made and lost, and no acknowledgement was ever sent.
  if (_success != 1) return static_cast<double>(_rtx + int64_t{1});  // rtx can be INT_MAX
  if (_rtx <= kMaxSummedRetransmissions) return MacCostBySum(_per_data, _per_ack, _rtx);
  return MacCostClosedForm(_per_data, _per_ack, _rtx);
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
// Delivery probability recursion, transmission cost accumulation and final acknowledgement
// model: the double instantiation of literal_model.h, which the program evaluates.

namespace literal {

template double Pep<double>(int, int, int, const double*, const double*, const double*,
                            const double*, int, int, int);
template void CF_MAC<double>(int, int, int, const double*, const double*, const double*,
                             const double*, const double*, const double*, const double*,
                             const double*, const double*, const double*, int, int, int, int, int,
                             double*);
template double ProbACKerr<double>(int, int, const double*, const double*, int);
template void CostACK<double>(int, int, const double*, const double*, const double*, const double*,
                              const double*, const double*, int, int, double*);

}  // namespace literal

void ResetCache() { literal::ResetCache<double>(); }

void EnableCache(int _wCache) { literal::EnableCache<double>(_wCache); }

double Pep(int _nhops, int _hops, int _iterations, const double* _PE, const double* _PE_nack,
           const double* _PE_ear, const double* _cp, int _W, int _M, int _wEAR) {
  return literal::Pep<double>(_nhops, _hops, _iterations, _PE, _PE_nack, _PE_ear, _cp, _W, _M,
                              _wEAR);
}

void CF_MAC(int _nhops, int _hops, int _iterations, const double* _PE, const double* _PE_nack,
            const double* _PE_ear, const double* _cp, const double* costDataS,
            const double* costDataF, const double* costNackS, const double* costNackF,
            const double* costEarS, const double* costEarF, int _W, int _M, int _wEAR, int _wNACK,
            int _NACKtoSrc, double* CF_node) {
  literal::CF_MAC<double>(_nhops, _hops, _iterations, _PE, _PE_nack, _PE_ear, _cp, costDataS,
                          costDataF, costNackS, costNackF, costEarS, costEarF, _W, _M, _wEAR,
                          _wNACK, _NACKtoSrc, CF_node);
}

double ProbACKerr(int _nhops, int _iterations, const double* _PE_ear, const double* _PE_ack,
                  int _wEAR) {
  return literal::ProbACKerr<double>(_nhops, _iterations, _PE_ear, _PE_ack, _wEAR);
}

void CostACK(int _nhops, int _iterations, const double* _PE_ear, const double* _PE_ack,
             const double* costEarS, const double* costEarF, const double* costAckS,
             const double* costAckF, int _W, int _wEAR, double* CF_node) {
  literal::CostACK<double>(_nhops, _iterations, _PE_ear, _PE_ack, costEarS, costEarF, costAckS,
                           costAckF, _W, _wEAR, CF_node);
}
