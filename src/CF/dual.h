// Forward-mode derivatives: a Dual<N> carries a value and its derivatives with respect to N
// inputs at once (the tangents). Every arithmetic operation and mathematics function applies the
// chain rule to the tangents beside the value, so a computation written over its scalar type and
// evaluated in Dual<N> yields the exact derivatives of that very computation, with the roundings
// of double arithmetic and none of the truncation of finite differences.
//
// Scalar<Dual<N>> (beside Scalar<double> in scalar.h): a Dual is exactly 0 only when its tangents
// are 0 as well, and it forms the coefficients in Dual, the derivatives needing no more than
// double precision.
#ifndef VELMORA_CF_DUAL_H_
#define VELMORA_CF_DUAL_H_

#include <cfloat>
#include <cmath>

#include "CF/scalar.h"

template <int N>
struct Dual {
  double v;     // the value
  double d[N];  // its derivatives with respect to the N inputs

  Dual() = default;
  // A constant: every tangent 0.
  Dual(double _v) : v(_v) {  // NOLINT: implicit, as a double is
    for (int k = 0; k < N; k++) d[k] = 0;
  }

  Dual& operator+=(const Dual& _o) {
    v += _o.v;
    for (int k = 0; k < N; k++) d[k] += _o.d[k];
    return *this;
  }
  Dual& operator-=(const Dual& _o) {
    v -= _o.v;
    for (int k = 0; k < N; k++) d[k] -= _o.d[k];
    return *this;
  }
  Dual& operator*=(const Dual& _o) { return *this = *this * _o; }
  Dual& operator/=(const Dual& _o) { return *this = *this / _o; }

  friend Dual operator-(const Dual& _a) {
    Dual r;
    r.v = -_a.v;
    for (int k = 0; k < N; k++) r.d[k] = -_a.d[k];
    return r;
  }
  friend Dual operator+(const Dual& _a, const Dual& _b) {
    Dual r;
    r.v = _a.v + _b.v;
    for (int k = 0; k < N; k++) r.d[k] = _a.d[k] + _b.d[k];
    return r;
  }
  friend Dual operator-(const Dual& _a, const Dual& _b) {
    Dual r;
    r.v = _a.v - _b.v;
    for (int k = 0; k < N; k++) r.d[k] = _a.d[k] - _b.d[k];
    return r;
  }
  friend Dual operator*(const Dual& _a, const Dual& _b) {
    Dual r;
    r.v = _a.v * _b.v;
    for (int k = 0; k < N; k++) r.d[k] = _a.d[k] * _b.v + _a.v * _b.d[k];
    return r;
  }
  friend Dual operator/(const Dual& _a, const Dual& _b) {
    Dual r;
    r.v = _a.v / _b.v;
    for (int k = 0; k < N; k++) r.d[k] = (_a.d[k] - r.v * _b.d[k]) / _b.v;
    return r;
  }
  // With a constant on one side, only the other side's tangents scale.
  friend Dual operator+(const Dual& _a, double _b) {
    Dual r = _a;
    r.v = _a.v + _b;
    return r;
  }
  friend Dual operator+(double _a, const Dual& _b) { return _b + _a; }
  friend Dual operator-(const Dual& _a, double _b) {
    Dual r = _a;
    r.v = _a.v - _b;
    return r;
  }
  friend Dual operator-(double _a, const Dual& _b) {
    Dual r;
    r.v = _a - _b.v;
    for (int k = 0; k < N; k++) r.d[k] = -_b.d[k];
    return r;
  }
  friend Dual operator*(const Dual& _a, double _b) {
    Dual r;
    r.v = _a.v * _b;
    for (int k = 0; k < N; k++) r.d[k] = _a.d[k] * _b;
    return r;
  }
  friend Dual operator*(double _a, const Dual& _b) { return _b * _a; }
  friend Dual operator/(const Dual& _a, double _b) {
    Dual r;
    r.v = _a.v / _b;
    for (int k = 0; k < N; k++) r.d[k] = _a.d[k] / _b;
    return r;
  }
  friend Dual operator/(double _a, const Dual& _b) { return Dual(_a) / _b; }
};

// The value of _x times a function with value _f and derivative _df at _x.
template <int N>
Dual<N> ChainRule(const Dual<N>& _x, double _f, double _df) {
  Dual<N> r;
  r.v = _f;
  for (int k = 0; k < N; k++) r.d[k] = _df * _x.d[k];
  return r;
}

template <int N>
Dual<N> log(const Dual<N>& _x) {
  return ChainRule(_x, std::log(_x.v), 1 / _x.v);
}
template <int N>
Dual<N> log1p(const Dual<N>& _x) {
  return ChainRule(_x, std::log1p(_x.v), 1 / (1 + _x.v));
}
template <int N>
Dual<N> exp(const Dual<N>& _x) {
  const double e = std::exp(_x.v);
  return ChainRule(_x, e, e);
}
template <int N>
Dual<N> expm1(const Dual<N>& _x) {
  return ChainRule(_x, std::expm1(_x.v), std::exp(_x.v));
}
// _x^_y for a constant exponent; the derivative of x^0 is 0, also at x = 0.
template <int N>
Dual<N> pow(const Dual<N>& _x, double _y) {
  return ChainRule(_x, std::pow(_x.v, _y), _y == 0 ? 0.0 : _y * std::pow(_x.v, _y - 1));
}

template <int N>
struct Scalar<Dual<N>> {
  using T = Dual<N>;
  using Wide = T;
  static constexpr bool kTangents = true;
  static constexpr int kCount = N;
  static double Value(const T& _x) { return _x.v; }
  static bool IsZero(const T& _x) {
    if (_x.v != 0) return false;
    for (int k = 0; k < N; k++)
      if (_x.d[k] != 0) return false;
    return true;
  }
  static T Widen(const T& _x) { return _x; }
  static T Narrow(const T& _x) { return _x; }
  // The value and each tangent below the smallest normal double taken as 0 on their own: a state
  // that cannot hold the packet (value 0) still has the derivative of its probability.
  static T Flush(const T& _x) {
    T r = _x;
    if (std::fabs(r.v) < DBL_MIN) r.v = 0;
    for (int k = 0; k < N; k++)
      if (std::fabs(r.d[k]) < DBL_MIN) r.d[k] = 0;
    return r;
  }
  static T Log1p(const T& _x) { return log1p(_x); }
  static T Log(const T& _x) { return log(_x); }
  static T Exp(const T& _x) { return exp(_x); }
  static T Expm1(const T& _x) { return expm1(_x); }
  // _x^_y for a constant exponent _y.
  static T Pow(const T& _x, const T& _y) { return pow(_x, _y.v); }
};

// The Dual the sensitivities are evaluated in: twelve inputs at a time (all six of two hops where
// every input can matter).
constexpr int kSensTangents = 12;
using SensDual = Dual<kSensTangents>;

#endif  // VELMORA_CF_DUAL_H_
