// Transport cost model: the link model (written once over its scalar type in link_model.h), the
// binomial helpers in double, and the double API of the literal model, whose recursion, cost
// accumulation and final acknowledgement model are written once over the scalar type in
// literal_model.h. Every product over hops is accumulated in ascending hop order starting from 1,
// every term is formed left to right as the model writes it, and every sum is accumulated from 0
// in the model's loop order. Faster evaluations are checked
// against these digits, so no product is tabulated and no sum is reordered here; the one
// exception is the MAC cost given delivery beyond 64 retransmissions, whose sums over the
// attempts are taken in closed form so that its time does not grow with the count.
#include "CF/CF.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "CF/link_model.h"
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
// Link model (link_model.h) and binomial helpers

double MAC_PE(double _per_data, double _per_ack, int _rtx) {
  return link_model::MAC_PE<double>(_per_data, _per_ack, _rtx);
}

double MAC_TxCost_Link(int _success, double _per_data, double _per_ack, int _rtx) {
  return link_model::MAC_TxCost_Link<double>(_success, _per_data, _per_ack, _rtx);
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
