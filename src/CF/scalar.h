// Scalar<T> tells the cost model's evaluation, written once over T, how to treat its scalar: the
// value of a comparison, whether a quantity is exactly 0, and the extended-precision type in which
// the evaluation forms its coefficients. Here the trait itself and its double form (coefficients
// in long double, rounded once); the derivative types add theirs beside their arithmetic (dual.h,
// adjoint.h), so that code written over the scalar needs only this header.
#ifndef VELMORA_CF_SCALAR_H_
#define VELMORA_CF_SCALAR_H_

#include <cfloat>
#include <cmath>

// How the cost model's evaluation treats its scalar type T.
template <typename T>
struct Scalar;

template <>
struct Scalar<double> {
  using Wide = long double;  // coefficients formed in extended precision, rounded once
  static constexpr bool kTangents = false;
  static double Value(double _x) { return _x; }
  static long double Value(long double _x) { return _x; }
  static bool IsZero(double _x) { return _x == 0; }
  static bool IsZero(long double _x) { return _x == 0; }
  static long double Widen(double _x) { return _x; }
  static double Narrow(long double _x) { return static_cast<double>(_x); }
  // A probability below the smallest normal double is taken as 0.
  static double Flush(double _x) { return std::fabs(_x) < DBL_MIN ? 0 : _x; }
  static long double Log1p(long double _x) { return log1pl(_x); }
  static long double Log(long double _x) { return logl(_x); }
  static long double Expm1(long double _x) { return expm1l(_x); }
  static long double Exp(long double _x) { return expl(_x); }
  static double Log1p(double _x) { return std::log1p(_x); }
  static double Log(double _x) { return std::log(_x); }
  static double Exp(double _x) { return std::exp(_x); }
  static double Expm1(double _x) { return std::expm1(_x); }
  static long double Pow(long double _x, long double _y) { return powl(_x, _y); }
};

#endif  // VELMORA_CF_SCALAR_H_
