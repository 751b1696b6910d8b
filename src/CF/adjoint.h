// Reverse-mode derivatives: an Adj carries a value and the index of the operation that formed it
// on the evaluating thread's tape. Every arithmetic operation and mathematics function on an Adj
// that depends on an input records its operands' indices and its local partial derivatives; a
// quantity formed from constants alone stays a constant (index -1) and records nothing. One
// reverse sweep over the tape then carries the adjoints of the outputs (how much each output
// moves per unit of a quantity) back to every input at once, so a computation written over its
// scalar type and evaluated in Adj yields the exact derivatives of that very computation with
// respect to all its inputs for the price of one evaluation that records and one sweep, however
// many inputs there are.
//
// Scalar<Adj> (beside Scalar<double> in dual.h) tells the cost model's evaluation how to treat
// it: a quantity is exactly 0 when its value is 0 and it depends on no input, as a Dual is 0 when
// its value and its tangents are.
#ifndef VELMORA_CF_ADJOINT_H_
#define VELMORA_CF_ADJOINT_H_

#include <array>
#include <cfloat>
#include <cmath>
#include <vector>

#include "CF/dual.h"

// The operations of one evaluation, in the order they were performed. Operand -1 is a constant
// or an unused operand. The tape keeps its storage from one evaluation to the next.
class AdjTape {
 public:
  struct Node {
    int a, b;       // operands
    double da, db;  // partial derivatives of the result with respect to them
  };

  // The tape of the calling thread.
  static AdjTape& Current() {
    thread_local AdjTape tape;
    return tape;
  }

  void Clear() { size_ = 0; }
  int Size() const { return size_; }
  const Node& At(int _i) const { return nodes_[_i]; }

  int Push(int _a, double _da, int _b, double _db) {
    if (size_ == static_cast<int>(nodes_.size()))
      nodes_.resize(nodes_.empty() ? 4096 : 2 * nodes_.size());
    nodes_[size_] = {_a, _b, _da, _db};
    return size_++;
  }

 private:
  std::vector<Node> nodes_;
  int size_ = 0;
};

struct Adj {
  double v;  // the value
  int i;     // its operation on the tape, -1 for a constant

  Adj() = default;
  // A constant.
  Adj(double _v) : v(_v), i(-1) {}  // NOLINT: implicit, as a double is
  Adj(double _v, int _i) : v(_v), i(_i) {}

  // A new input: an operation without operands, whose adjoint after the sweep is the output's
  // derivative with respect to it.
  static Adj Input(double _v) { return Adj(_v, AdjTape::Current().Push(-1, 0, -1, 0)); }

  Adj& operator+=(const Adj& _o) { return *this = *this + _o; }
  Adj& operator-=(const Adj& _o) { return *this = *this - _o; }
  Adj& operator*=(const Adj& _o) { return *this = *this * _o; }
  Adj& operator/=(const Adj& _o) { return *this = *this / _o; }

  // An operation of one operand with local derivative _d (a constant stays one).
  static Adj Unary(double _v, const Adj& _x, double _d) {
    if (_x.i < 0) return Adj(_v);
    return Adj(_v, AdjTape::Current().Push(_x.i, _d, -1, 0));
  }
  static Adj Binary(double _v, const Adj& _x, double _dx, const Adj& _y, double _dy) {
    if (_x.i < 0) return Unary(_v, _y, _dy);
    if (_y.i < 0) return Unary(_v, _x, _dx);
    return Adj(_v, AdjTape::Current().Push(_x.i, _dx, _y.i, _dy));
  }

  friend Adj operator-(const Adj& _a) { return Unary(-_a.v, _a, -1); }
  friend Adj operator+(const Adj& _a, const Adj& _b) { return Binary(_a.v + _b.v, _a, 1, _b, 1); }
  friend Adj operator-(const Adj& _a, const Adj& _b) { return Binary(_a.v - _b.v, _a, 1, _b, -1); }
  friend Adj operator*(const Adj& _a, const Adj& _b) {
    // A factor that is a constant 0 makes the product a constant 0, as the product of a Dual
    // with a constant 0 has no tangent.
    if ((_a.i < 0 && _a.v == 0) || (_b.i < 0 && _b.v == 0)) return Adj(_a.v * _b.v);
    return Binary(_a.v * _b.v, _a, _b.v, _b, _a.v);
  }
  friend Adj operator/(const Adj& _a, const Adj& _b) {
    const double r = _a.v / _b.v;
    if (_a.i < 0 && _a.v == 0) return Adj(r);
    return Binary(r, _a, 1 / _b.v, _b, -r / _b.v);
  }
  // A constant added moves the value, not the derivative: the operation stays the same.
  friend Adj operator+(const Adj& _a, double _b) { return Adj(_a.v + _b, _a.i); }
  friend Adj operator+(double _a, const Adj& _b) { return Adj(_a + _b.v, _b.i); }
  friend Adj operator-(const Adj& _a, double _b) { return Adj(_a.v - _b, _a.i); }
  friend Adj operator-(double _a, const Adj& _b) { return Unary(_a - _b.v, _b, -1); }
  friend Adj operator*(const Adj& _a, double _b) {
    if (_b == 0) return Adj(_a.v * _b);
    return Unary(_a.v * _b, _a, _b);
  }
  friend Adj operator*(double _a, const Adj& _b) { return _b * _a; }
  friend Adj operator/(const Adj& _a, double _b) { return Unary(_a.v / _b, _a, 1 / _b); }
  friend Adj operator/(double _a, const Adj& _b) { return Adj(_a) / _b; }
};

inline Adj log(const Adj& _x) { return Adj::Unary(std::log(_x.v), _x, 1 / _x.v); }
inline Adj log1p(const Adj& _x) { return Adj::Unary(std::log1p(_x.v), _x, 1 / (1 + _x.v)); }
inline Adj exp(const Adj& _x) {
  const double e = std::exp(_x.v);
  return Adj::Unary(e, _x, e);
}
inline Adj expm1(const Adj& _x) { return Adj::Unary(std::expm1(_x.v), _x, std::exp(_x.v)); }
// _x^_y for a constant exponent; the derivative of x^0 is 0, also at x = 0.
inline Adj pow(const Adj& _x, double _y) {
  return Adj::Unary(std::pow(_x.v, _y), _x, _y == 0 ? 0.0 : _y * std::pow(_x.v, _y - 1));
}

template <>
struct Scalar<Adj> {
  using T = Adj;
  using Wide = T;
  static constexpr bool kTangents = true;
  static constexpr int kCount = 0;  // no tangents carried beside the value
  static double Value(const T& _x) { return _x.v; }
  static bool IsZero(const T& _x) { return _x.v == 0 && _x.i < 0; }
  static T Widen(const T& _x) { return _x; }
  static T Narrow(const T& _x) { return _x; }
  // A value below the smallest normal double is taken as 0; its dependence on the inputs stays:
  // a state that cannot hold the packet still has the derivative of its probability.
  static T Flush(const T& _x) { return std::fabs(_x.v) < DBL_MIN ? Adj(0.0, _x.i) : _x; }
  static T Log1p(const T& _x) { return log1p(_x); }
  static T Log(const T& _x) { return log(_x); }
  static T Exp(const T& _x) { return exp(_x); }
  static T Expm1(const T& _x) { return expm1(_x); }
  static T Pow(const T& _x, const T& _y) { return pow(_x, _y.v); }
};

// The adjoints of the three figures of a flow (CF, PEP, PACK) swept back over the tape together:
// after Sweep, Of(i)[k] is the derivative of output k with respect to the quantity formed by
// operation i. The storage is kept from one sweep to the next.
class AdjSweep {
 public:
  static constexpr int kOutputs = 3;
  using Adjoints = std::array<double, kOutputs>;

  // The adjoints; with _magnitude, every partial taken by its absolute value, which gives per
  // quantity the size of the terms whose sum its adjoint is (the scale of its rounding).
  void Sweep(const AdjTape& _tape, const Adj (&_outputs)[kOutputs], bool _magnitude = false) {
    if (_magnitude) {
      SweepOf<true>(_tape, _outputs);
    } else {
      SweepOf<false>(_tape, _outputs);
    }
  }
  const Adjoints& Of(int _i) const { return adj_[_i]; }


 private:
  template <bool kMagnitude>
  void SweepOf(const AdjTape& _tape, const Adj (&_outputs)[kOutputs]) {
    const int n = _tape.Size();
    if (static_cast<int>(adj_.size()) < n) adj_.resize(n);
    for (int i = 0; i < n; i++) adj_[i] = Adjoints{};
    for (int k = 0; k < kOutputs; k++)
      if (_outputs[k].i >= 0) adj_[_outputs[k].i][k] += 1;
    for (int i = n - 1; i >= 0; i--) {
      const Adjoints& g = adj_[i];
      if (g[0] == 0 && g[1] == 0 && g[2] == 0) continue;
      const AdjTape::Node& node = _tape.At(i);
      // A partial of 0 passes nothing back, whatever the adjoint (as a tangent times a constant
      // 0 is 0 in forward mode).
      const double da = kMagnitude ? std::fabs(node.da) : node.da;
      const double db = kMagnitude ? std::fabs(node.db) : node.db;
      if (node.a >= 0 && da != 0)
        for (int k = 0; k < kOutputs; k++) adj_[node.a][k] += da * g[k];
      if (node.b >= 0 && db != 0)
        for (int k = 0; k < kOutputs; k++) adj_[node.b][k] += db * g[k];
    }
  }

 public:
  // A bound on derivatives: the sweep with every partial taken by its absolute value, from the
  // operations _seeds with the weights _weights (at least 0). After it, Bound(i) is at least the
  // absolute derivative of sum_s weight_s x_s with respect to the quantity of operation i, as
  // every path's product is taken without the cancellation between paths.
  void BoundSweep(const AdjTape& _tape, const std::vector<int>& _seeds,
                  const std::vector<double>& _weights) {
    const int n = _tape.Size();
    if (static_cast<int>(bound_.size()) < n) bound_.resize(n);
    for (int i = 0; i < n; i++) bound_[i] = 0;
    for (size_t s = 0; s < _seeds.size(); s++)
      if (_seeds[s] >= 0) bound_[_seeds[s]] += _weights[s];
    for (int i = n - 1; i >= 0; i--) {
      const double g = bound_[i];
      if (g == 0) continue;
      const AdjTape::Node& node = _tape.At(i);
      if (node.a >= 0) bound_[node.a] += std::fabs(node.da) * g;
      if (node.b >= 0) bound_[node.b] += std::fabs(node.db) * g;
    }
  }
  double Bound(int _i) const { return bound_[_i]; }

 private:
  std::vector<Adjoints> adj_;
  std::vector<double> bound_;
};

#endif  // VELMORA_CF_ADJOINT_H_
