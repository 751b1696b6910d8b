#include "simulation/comparison.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Two-sided 95% quantile of the normal distribution.
const double kInterval95 = 1.959963984540054;

// Below this many expected outcomes on its rarer side, a count is compared through its exact
// binomial tail rather than the normal approximation.
const double kExactBelow = 30;

const double kInfinity = std::numeric_limits<double>::infinity();

// The quantile x of the standard normal distribution with lower tail _p (0 < _p <= 0.5): a
// rational first guess refined by one Halley step on erfc, to near full precision.
double NormalLowerQuantile(double _p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  double x;
  if (_p < 0.02425) {
    double q = std::sqrt(-2 * std::log(_p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else {
    double q = _p - 0.5;
    double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  }
  if (_p > 1e-300) {
    double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - _p;
    double u = e * 2.5066282746310002 * std::exp(x * x / 2);  // e x sqrt(2 pi) x exp(x^2 / 2)
    x = x - u / (1 + x * u / 2);
  }
  return x;
}

// Binomial probability of _x successes in _n trials of probability _p, in log space.
double BinomialPmf(double _n, double _x, double _p) {
  if (_p == 0) return _x == 0 ? 1.0 : 0.0;
  double log_pmf = std::lgamma(_n + 1) - std::lgamma(_x + 1) - std::lgamma(_n - _x + 1) +
                   _x * std::log(_p) + (_n - _x) * std::log1p(-_p);
  return std::exp(log_pmf);
}

// How unlikely _k successes of _n trials of the small probability _p are: the mid-p tail on the
// side of _k (half the probability of _k itself, plus everything beyond it) turned into the
// normal quantile with that upper tail, so that it reads like a z-score; 0 when _k lies at the
// centre. Positive when _k lies above the expected count.
double ExactTailZ(double _n, double _k, double _p) {
  const double expected = _n * _p;
  double tail = 0.5 * BinomialPmf(_n, _k, _p);
  if (_k > expected) {
    // Terms fall from _k on, faster and faster: summed until they no longer count.
    for (double x = _k + 1; x <= _n; x++) {
      double term = BinomialPmf(_n, x, _p);
      tail += term;
      if (term <= 1e-17 * tail) break;
    }
  } else {
    for (double x = 0; x < _k; x++) tail += BinomialPmf(_n, x, _p);
  }
  if (tail >= 0.5) return 0;
  if (!(tail > 0)) return _k > expected ? kInfinity : -kInfinity;
  double z = -NormalLowerQuantile(tail);
  return _k > expected ? z : -z;
}

// Sets the agreement of _e from its z-score.
void SetAgreement(SimEstimate* _e, double _z) {
  _e->z = _z;
  _e->agrees = std::fabs(_z) <= kAgreementZ;
  _e->compared = true;
}

}  // namespace

double ZScore(double _analytical, double _mean, double _se) {
  if (_analytical == _mean) return 0;  // also two equal infinities
  double diff = _analytical - _mean;
  if (std::fabs(diff) <= 1e-9 * std::max(1.0, std::fabs(_analytical))) return 0;
  if (_se == 0) return diff > 0 ? kInfinity : -kInfinity;
  return diff / _se;
}

double ProportionZ(double _analytical, double _mean, double _trials) {
  const double p = _analytical;
  if (ZScore(p, _mean, 1) == 0) return 0;
  // A probability outside [0, 1] has no binomial law and agrees with nothing.
  if (!(p >= 0 && p <= 1)) return std::numeric_limits<double>::quiet_NaN();
  const double k = std::round(_mean * _trials);
  // The rarer side decides whether the normal approximation holds: successes of p, or failures
  // of 1 - p (a count of failures above its expectation is a count of successes below).
  if (_trials * p <= kExactBelow && p <= 0.5) return -ExactTailZ(_trials, k, p);
  if (_trials * (1 - p) <= kExactBelow && p > 0.5) return ExactTailZ(_trials, _trials - k, 1 - p);
  // Half a success of the difference is taken as chance (continuity correction).
  double diff = p * _trials - k;
  double corrected = std::max(0.0, std::fabs(diff) - 0.5);
  double z = corrected / std::sqrt(_trials * p * (1 - p));
  return diff > 0 ? z : -z;
}

SimEstimate CompareProportion(double _analytical, double _mean, double _trials) {
  SimEstimate e;
  e.analytical = _analytical;
  e.mean = _mean;
  const double z2 = kInterval95 * kInterval95;
  double centre = (_mean + z2 / (2 * _trials)) / (1 + z2 / _trials);
  double half = kInterval95 *
                std::sqrt(_mean * (1 - _mean) / _trials + z2 / (4 * _trials * _trials)) /
                (1 + z2 / _trials);
  e.ciLow = std::max(0.0, centre - half);
  e.ciHigh = std::min(1.0, centre + half);
  SetAgreement(&e, ProportionZ(_analytical, _mean, _trials));
  return e;
}

SimEstimate CompareMean(double _analytical, double _mean, double _se) {
  SimEstimate e;
  e.analytical = _analytical;
  e.mean = _mean;
  e.ciLow = _mean - kInterval95 * _se;
  e.ciHigh = _mean + kInterval95 * _se;
  SetAgreement(&e, ZScore(_analytical, _mean, _se));
  return e;
}

void CompareFlow(const SimMoments& _m, int _W, const SimSettings& _s, double _CF, double _PEP,
                 double _PACK, SimFlowResult* _out) {
  const bool windows = _s.ackIterations > 0;
  const double n = static_cast<double>(_m.n);
  const double W = _W;
  _out->samples = _m.n;
  const double* mean = _m.mean;
  const double packets = windows ? n * W : n;

  // CF as a function of the figures' means and its gradient, for the delta method.
  double grad[kSimFigures] = {1, 0, 0, 0};
  double cf = mean[kDataCost];
  if (_s.CFCompensation) {
    cf = mean[kDataCost] / mean[kDelivered];
    grad[kDataCost] = 1 / mean[kDelivered];
    grad[kDelivered] = -mean[kDataCost] / (mean[kDelivered] * mean[kDelivered]);
  }
  if (windows) {
    if (_s.CFCompensation) {
      cf += mean[kAckCost] / mean[kAcked];
      grad[kAckCost] = 1 / mean[kAcked];
      grad[kAcked] = -mean[kAckCost] / (mean[kAcked] * mean[kAcked]);
    } else {
      cf += mean[kAckCost];
      grad[kAckCost] = 1;
    }
  }
  // Variance of the estimate: grad' C grad / n with C the sample covariance of the units. A
  // single unit tells nothing about the spread.
  double se = kInfinity;
  if (_m.n > 1) {
    double var = 0;
    for (int i = 0; i < kSimFigures; i++)
      for (int j = 0; j < kSimFigures; j++)
        if (grad[i] != 0 && grad[j] != 0) var += grad[i] * grad[j] * _m.M2[i][j];
    var = std::max(0.0, var) / (n - 1);
    if (!_s.CFCompensation) {
      // A unit's cost is 0 or at least g (one transmission shared by the W packets of a window
      // and, for a window, divided among its W packets), so its variance is at least
      // g x CF - CF^2 for the analytical CF. That bound stands in for a sample that happens to
      // hold none of the rare outcomes that carry a small cost.
      const double g = windows ? 1 / (W * W) : 1 / W;
      var = std::max(var, g * _CF - _CF * _CF);
    }
    se = std::sqrt(var / n);
  }
  _out->CF = CompareMean(_CF, cf, se);
  // A compensated CF is a ratio: it is estimated only from a sample that holds enough of the
  // outcomes of its divisors.
  if (_s.CFCompensation && (mean[kDelivered] * packets < kMinRatioEvents - 0.5 ||
                            (windows && mean[kAcked] * n < kMinRatioEvents - 0.5))) {
    _out->CF.compared = false;
    _out->CF.agrees = true;
    _out->CF.z = 0;
  }

  // The packets of all units are independent trials of delivery.
  _out->PEP = CompareProportion(_PEP, mean[kDelivered], packets);

  if (windows) {
    _out->PACK = CompareProportion(_PACK, mean[kAcked], n);
  } else {
    SimEstimate none;
    none.analytical = _PACK;
    none.mean = none.ciLow = none.ciHigh = none.z = 0;
    none.agrees = true;
    none.compared = false;
    _out->PACK = none;
  }
}
