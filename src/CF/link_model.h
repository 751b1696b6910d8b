// The link model of one hop, written once over its scalar type: double for the program's
// figures, a Dual (dual.h) for their derivatives with respect to the hop's error rates. CF.h
// declares the double functions MAC_PE and MAC_TxCost_Link, which forward to these; their
// comments there and below say what is computed.
#ifndef VELMORA_CF_LINK_MODEL_H_
#define VELMORA_CF_LINK_MODEL_H_

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "CF/CF.h"
#include "CF/dual.h"

namespace link_model {

// Largest n whose factorial is finite in double; binomial terms beyond it are formed in log space.
const int kMaxExactFactorial = 170;

template <typename Real>
Real MAC_PE(Real _per_data, Real /* _per_ack */, int _rtx) {
  using std::pow;
  const double numtx = _rtx + 1.0;  // rtx can be INT_MAX
  // The loss is taken as 1 - (1 - rate), so a rate so small that 1 - rate rounds to 1 leaves no
  // residual loss at all.
  Real succ_prob = 1 - _per_data;
  return pow(1 - succ_prob, numtx);
}

// Probability of _m failed attempts of which _j delivered the frame but lost its MAC
// acknowledgement and _m - _j lost the frame: pd^(m-j) x (((1-pd) x pa)^j x C(m, j)). Beyond
// kMaxExactFactorial the coefficient overflows, so the term is then formed in log space.
inline double failed_attempts(int _m, int _j, double _pd, double _pa) {
  if (_m > kMaxExactFactorial) return binomial_term(_m, _j, _pd, (1 - _pd) * _pa);
  return std::pow(_pd, _m - _j) * (std::pow((1 - _pd) * _pa, _j) * combinations(_m, _j));
}

// The same with derivatives: C(m, j) a^(m-j) b^j with a = pd and b = (1 - pd) pa moves with a by
// m C(m-1, j) a^(m-1-j) b^j and with b by m C(m-1, j-1) a^(m-j) b^(j-1), the log-space terms of
// m - 1 attempts.
template <int N>
Dual<N> failed_attempts(int _m, int _j, const Dual<N>& _pd, const Dual<N>& _pa) {
  if (_m <= kMaxExactFactorial)
    return pow(_pd, _m - _j) * (pow((1 - _pd) * _pa, _j) * combinations(_m, _j));
  const Dual<N> b = (1 - _pd) * _pa;
  const double da = _j < _m ? _m * binomial_term(_m - 1, _j, _pd.v, b.v) : 0.0;
  const double db = _j > 0 ? _m * binomial_term(_m - 1, _j - 1, _pd.v, b.v) : 0.0;
  Dual<N> r;
  r.v = binomial_term(_m, _j, _pd.v, b.v);
  for (int k = 0; k < N; k++) r.d[k] = da * _pd.d[k] + db * b.d[k];
  return r;
}

// The j of failed_attempts(_m, j, ...) worth forming: all of 0.._m, or, in log space with both
// rates in [0, 1] (every term then at least 0, the sums never -0, and adding a zero term a
// no-op), only those that are not exactly 0.
inline void FailedAttemptRange(int _m, double _pd, double _pa, bool _bounded, int* _lo, int* _hi) {
  *_lo = 0;
  *_hi = _m;
  if (_m > kMaxExactFactorial && _bounded)
    binomial_nonzero_range(_m, _pd, (1 - _pd) * _pa, _lo, _hi);
}

template <typename Real>
Real MAC_TxCost_Link(int _success, Real _per_data, Real _per_ack, int _rtx) {
  using std::pow;
  const Real pd = _per_data;
  const Real pa = _per_ack;
  const int64_t numtx = _rtx + int64_t{1};  // rtx can be INT_MAX
  Real psucc = (1 - pd) * (1 - pa);

  // Given loss, every attempt was made and lost, and no acknowledgement was ever sent.
  if (_success != 1) return Real(static_cast<double>(numtx));

  // Expected transmissions over the delivered outcomes, each with its count c: a lost frame costs
  // 1, an arrived frame 2 (frame and MAC acknowledgement, whether or not the latter arrives). The
  // outcomes are taken by the attempt i on which the exchange ends, i ascending, so that the sums
  // grow in the same order as the model's.
  Real cost = 0;
  Real total_succ_prob = 0;
  auto add_outcome = [&](int64_t _count, const Real& _prob_aux) {
    cost += static_cast<double>(_count) * _prob_aux;
    total_succ_prob += _prob_aux;
  };
  // With both rates in [0, 1] every outcome from attempt i on has a probability of at most
  // q^(i-1), q = pd + (1 - pd) pa being the chance that an attempt fails, and a count of at most
  // 2 numtx. Once twice those bounds lie below a quarter of an ulp of the two sums, no later
  // outcome can change either sum by rounding, so the remaining attempts are left out: the result
  // is the same to the bit, and a huge rtx costs only as many attempts as can matter.
  const double pdv = Scalar<Real>::Value(pd), pav = Scalar<Real>::Value(pa);
  const bool bounded = pdv >= 0 && pdv <= 1 && pav >= 0 && pav <= 1;
  const double q = pdv + (1 - pdv) * pav;
  const double kQuarterUlp = 0x1p-55;  // x * 2^-55 is below a quarter of an ulp of any normal x
  for (int64_t i = 1; i <= numtx; i++) {
    if (bounded && i >= 2 && numtx > 2) {
      const double Q = std::pow(q, static_cast<double>(i - 1));
      if (2 * Q <= Scalar<Real>::Value(total_succ_prob) * kQuarterUlp &&
          2 * (2 * static_cast<double>(numtx)) * Q <= Scalar<Real>::Value(cost) * kQuarterUlp)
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
      if (bounded && Scalar<Real>::Value(psucc) == 0) {
        i = numtx - 1;
        continue;
      }
      const int m = static_cast<int>(i - 1);
      int lo, hi;
      FailedAttemptRange(m, pdv, pav, bounded, &lo, &hi);
      for (int64_t j = lo; j <= hi; j++)
        add_outcome(i + j + 1, failed_attempts(m, static_cast<int>(j), pd, pa) * psucc);
    } else {
      const int m = static_cast<int>(numtx - 1);
      int lo, hi;
      FailedAttemptRange(m, pdv, pav, bounded, &lo, &hi);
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
  if (Scalar<Real>::Value(total_succ_prob) == 0) return Real(0.0);
  return cost / total_succ_prob;
}

}  // namespace link_model

#endif  // VELMORA_CF_LINK_MODEL_H_
