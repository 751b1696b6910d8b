// The link model of one hop, written once over its scalar type: double for the program's
// figures, a Dual (dual.h) for their derivatives with respect to the hop's error rates. CF.h
// declares the double functions MAC_PE and MAC_TxCost_Link, which forward to these; their
// comments there and below say what is computed.
#ifndef VELMORA_CF_LINK_MODEL_H_
#define VELMORA_CF_LINK_MODEL_H_

#include <cmath>
#include <cstdint>

#include "CF/CF.h"
#include "CF/scalar.h"

namespace link_model {

template <typename Real>
Real MAC_PE(Real _per_data, Real /* _per_ack */, int _rtx) {
  using std::pow;
  const double numtx = _rtx + 1.0;  // rtx can be INT_MAX
  // The loss is taken as 1 - (1 - rate), so a rate so small that 1 - rate rounds to 1 leaves no
  // residual loss at all.
  Real succ_prob = 1 - _per_data;
  return pow(1 - succ_prob, numtx);
}

// Up to this many retransmissions the MAC cost given delivery is the model's sum over every
// outcome, at most 65 x 66 terms; beyond it the closed form below, whose time does not grow with
// the count.
const int kMaxSummedRetransmissions = 64;

// Probability of _m failed attempts of which _j delivered the frame but lost its MAC
// acknowledgement and _m - _j lost the frame: pd^(m-j) x (((1-pd) x pa)^j x C(m, j)), with _m at
// most kMaxSummedRetransmissions, well inside the range of the exact factorials.
template <typename Real>
Real failed_attempts(int _m, int _j, const Real& _pd, const Real& _pa) {
  using std::pow;
  return pow(_pd, _m - _j) * (pow((1 - _pd) * _pa, _j) * combinations(_m, _j));
}

// The cost given delivery as the model writes it: every outcome of the exchange formed and added
// in the model's order.
template <typename Real>
Real MacCostBySum(const Real& _per_data, const Real& _per_ack, int _rtx) {
  const Real pd = _per_data;
  const Real pa = _per_ack;
  const int64_t numtx = _rtx + int64_t{1};
  Real psucc = (1 - pd) * (1 - pa);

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
  // is the same to the bit.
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
  if (Scalar<Real>::Value(total_succ_prob) == 0) return Real(0.0);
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
// With derivatives the sums are formed in dual numbers of doubles: the tangents need no more.
#if defined(__SIZEOF_FLOAT128__)
using WideReal = __float128;
#else
using WideReal = long double;  // where binary128 is not available: N x 2^-64 at worst
#endif
// The type the sums are formed in: binary128 for double, a derivative type (Dual, Adj) its own.
template <typename Real>
struct BlockScalar {
  using Type = Real;
};
template <>
struct BlockScalar<double> {
  using Type = WideReal;
};

inline bool ValueIsZero(const WideReal& _x) { return _x == 0; }
template <typename Real>
bool ValueIsZero(const Real& _x) {
  return Scalar<Real>::Value(_x) == 0;
}

// Sums over a block of n consecutive attempts, counted from the block's start.
template <typename WideReal>
struct AttemptBlock {
  WideReal n;       // attempts in the block
  WideReal dn, qn;  // d^n, q^n
  WideReal A0, A1;  // sum_{k<n} d^k, sum_{k<n} k d^k
  WideReal Q0;      // sum_{k<n} q^k
  WideReal B;       // sum_{f+k <= n-1} d^f q^k
  WideReal E;       // sum_{f<n} d^f q^(n-f)
};

// The sums of block _x followed by block _y.
template <typename WideReal>
AttemptBlock<WideReal> FollowedBy(const AttemptBlock<WideReal>& _x,
                                  const AttemptBlock<WideReal>& _y) {
  AttemptBlock<WideReal> r;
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

template <typename Real>
Real MacCostClosedForm(const Real& _per_data, const Real& _per_ack, int _rtx) {
  using Wide = typename BlockScalar<Real>::Type;
  const Wide d = _per_data, a = _per_ack;
  const Wide q = d + (1 - d) * a;
  // No attempt can deliver: 0, as the sum gives for a total of 0.
  if (ValueIsZero(1 - d)) return Real(0.0);
  AttemptBlock<Wide> power = {1, d, q, 1, 0, 1, 1, q};  // one attempt
  AttemptBlock<Wide> first = {0, 1, 1, 0, 0, 0, 0, 0};  // the first _rtx = N - 1 attempts
  for (unsigned m = static_cast<unsigned>(_rtx); m != 0; m >>= 1) {
    if (m & 1) first = FollowedBy(first, power);
    if (m > 1) power = FollowedBy(power, power);
  }
  // A0 and A1 run over all N attempts, B over the first N - 1.
  const Wide A0 = first.A0 + first.dn;
  const Wide A1 = first.A1 + first.n * first.dn;
  return static_cast<Real>(2 + A1 / A0 + a * (2 - d) * first.B / A0);
}

template <typename Real>
Real MAC_TxCost_Link(int _success, Real _per_data, Real _per_ack, int _rtx) {
  // Given loss, every attempt was made and lost, and no acknowledgement was ever sent.
  if (_success != 1) return Real(static_cast<double>(_rtx + int64_t{1}));  // rtx can be INT_MAX
  if (_rtx <= kMaxSummedRetransmissions) return MacCostBySum(_per_data, _per_ack, _rtx);
  return MacCostClosedForm(_per_data, _per_ack, _rtx);
}

}  // namespace link_model

#endif  // VELMORA_CF_LINK_MODEL_H_
