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
// Scalar<Adj> (beside Scalar<double> in scalar.h) tells the cost model's evaluation how to treat
// it: a quantity is exactly 0 when its value is 0 and it depends on no input, as a Dual is 0 when
// its value and its tangents are.
#ifndef VELMORA_CF_ADJOINT_H_
#define VELMORA_CF_ADJOINT_H_

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "CF/dual.h"

// The arithmetic of Adj is a few instructions around a record: always inlined into the
// evaluation, which is written over its scalar type and calls it for every operation.
#define VELMORA_ADJ_INLINE inline __attribute__((always_inline))

// The operations of one evaluation, in the order they were performed. Operand -1 is a constant
// or an unused operand. The tape keeps its storage from one evaluation to the next.
class AdjTape {
 public:
  struct Node {
    int a, b;       // operands
    double da, db;  // partial derivatives of the result with respect to them
  };

  // The adjoints of one operation, as the sweep carries them (AdjSweep).
  using Lanes = std::array<double, 8>;

  // A part of the evaluation whose adjoint is formed by hand instead of operation by operation:
  // its results are recorded as operations without operands, from an index on, and once the
  // sweep has passed them all (their adjoints are final), Sweep carries their adjoints, in lanes
  // 0.._lanes-1 of _adj, to the adjoints of the block's inputs (recorded before it), and clears
  // the results' adjoints. The block must hold what it needs until the sweep.
  class Block {
   public:
    virtual void Sweep(Lanes* _adj, int _lanes) = 0;

   protected:
    ~Block() = default;
  };

  // The tape of the calling thread. Every recorded operation asks for it, so the thread keeps a
  // plain pointer to it, which is read without the initialisation check that a thread-local
  // object with a constructor and a destructor takes on every access; the tape itself is made on
  // the thread's first use (Install).
  VELMORA_ADJ_INLINE static AdjTape& Current() {
    AdjTape* tape = Slot();
    if (__builtin_expect(tape == nullptr, 0)) tape = Install();
    return *tape;
  }

  void Clear() {
    size_ = 0;
    blocks_.clear();
  }
  // Registers _block, whose results are the operations from _first on that it recorded.
  void PushBlock(int _first, Block* _block) { blocks_.push_back({_first, _block}); }
  const std::vector<std::pair<int, Block*>>& Blocks() const { return blocks_; }
  int Size() const { return size_; }
  const Node& At(int _i) const { return data_[_i]; }

  int Push(int _a, double _da, int _b, double _db) {
    if (size_ == capacity_) Grow();
    data_[size_] = {_a, _b, _da, _db};
    return size_++;
  }

 private:
  // The calling thread's pointer to its tape: constant-initialised and trivially destroyed, so
  // that reading it is one load.
  VELMORA_ADJ_INLINE static AdjTape*& Slot() {
    static thread_local AdjTape* tape = nullptr;
    return tape;
  }
  // Makes the calling thread's tape, which lives as long as the thread, and points Slot to it.
  __attribute__((noinline)) static AdjTape* Install() {
    thread_local AdjTape tape;
    Slot() = &tape;
    return &tape;
  }
  // Kept out of line: the tape grows a few times per thread, and the recording stays short.
  __attribute__((noinline)) void Grow() {
    nodes_.resize(nodes_.empty() ? 4096 : 2 * nodes_.size());
    data_ = nodes_.data();
    capacity_ = static_cast<int>(nodes_.size());
  }
  std::vector<Node> nodes_;
  Node* data_ = nullptr;
  int size_ = 0, capacity_ = 0;
  std::vector<std::pair<int, Block*>> blocks_;  // by their first result, ascending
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
  VELMORA_ADJ_INLINE static Adj Unary(double _v, const Adj& _x, double _d) {
    if (_x.i < 0) return Adj(_v);
    return Adj(_v, AdjTape::Current().Push(_x.i, _d, -1, 0));
  }
  VELMORA_ADJ_INLINE static Adj Binary(double _v, const Adj& _x, double _dx, const Adj& _y, double _dy) {
    if (_x.i < 0) return Unary(_v, _y, _dy);
    if (_y.i < 0) return Unary(_v, _x, _dx);
    return Adj(_v, AdjTape::Current().Push(_x.i, _dx, _y.i, _dy));
  }

  VELMORA_ADJ_INLINE friend Adj operator-(const Adj& _a) { return Unary(-_a.v, _a, -1); }
  VELMORA_ADJ_INLINE friend Adj operator+(const Adj& _a, const Adj& _b) { return Binary(_a.v + _b.v, _a, 1, _b, 1); }
  // A quantity less itself is a constant 0 (or not a number): its derivative is exactly 0, as
  // the tangents of a Dual cancel exactly. Recorded as two partials, the sweep would carry +1
  // and -1 back to the same operation and add them to an adjoint one at a time, which can round
  // away a small derivative that reached it by another path.
  VELMORA_ADJ_INLINE friend Adj operator-(const Adj& _a, const Adj& _b) {
    if (_a.i == _b.i) return Adj(_a.v - _b.v);
    return Binary(_a.v - _b.v, _a, 1, _b, -1);
  }
  VELMORA_ADJ_INLINE friend Adj operator*(const Adj& _a, const Adj& _b) {
    // A factor that is a constant 0 makes the product a constant 0, as the product of a Dual
    // with a constant 0 has no tangent.
    if ((_a.i < 0 && _a.v == 0) || (_b.i < 0 && _b.v == 0)) return Adj(_a.v * _b.v);
    return Binary(_a.v * _b.v, _a, _b.v, _b, _a.v);
  }
  VELMORA_ADJ_INLINE friend Adj operator/(const Adj& _a, const Adj& _b) {
    const double r = _a.v / _b.v;
    if (_a.i < 0 && _a.v == 0) return Adj(r);
    return Binary(r, _a, 1 / _b.v, _b, -r / _b.v);
  }
  // A constant added moves the value, not the derivative: the operation stays the same.
  VELMORA_ADJ_INLINE friend Adj operator+(const Adj& _a, double _b) { return Adj(_a.v + _b, _a.i); }
  VELMORA_ADJ_INLINE friend Adj operator+(double _a, const Adj& _b) { return Adj(_a + _b.v, _b.i); }
  VELMORA_ADJ_INLINE friend Adj operator-(const Adj& _a, double _b) { return Adj(_a.v - _b, _a.i); }
  VELMORA_ADJ_INLINE friend Adj operator-(double _a, const Adj& _b) { return Unary(_a - _b.v, _b, -1); }
  VELMORA_ADJ_INLINE friend Adj operator*(const Adj& _a, double _b) {
    if (_b == 0) return Adj(_a.v * _b);
    return Unary(_a.v * _b, _a, _b);
  }
  VELMORA_ADJ_INLINE friend Adj operator*(double _a, const Adj& _b) { return _b * _a; }
  VELMORA_ADJ_INLINE friend Adj operator/(const Adj& _a, double _b) { return Unary(_a.v / _b, _a, 1 / _b); }
  VELMORA_ADJ_INLINE friend Adj operator/(double _a, const Adj& _b) { return Adj(_a) / _b; }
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

// The adjoints of the three figures of a flow (CF, PEP, PACK) swept back over the tape together.
// Beside them, when asked for, each quantity gets the same three adjoints with every partial
// taken by its absolute value (the size of the terms whose sum the adjoint is, which its
// rounding is relative to) and a bound: the sweep of absolute partials from chosen quantities
// with chosen weights, which bounds the absolute derivative of their weighted sum, every path's
// product taken without the cancellation between paths. An adjoint is final once the sweep has
// passed the operation, so the ones asked for are copied out there and every other is cleared
// behind the sweep: the storage is kept from one sweep to the next without clearing it whole.
class AdjSweep {
 public:
  static constexpr int kOutputs = 3;
  // Adjoints 0..2, their sizes 3..5, the bound 6.
  static constexpr int kSize = 3, kBound = 6, kLanes = 8;
  using Lanes = AdjTape::Lanes;

  // Sweeps the tape from _outputs and, with _bounds, from the operations _seeds with the weights
  // _weights. The lanes of the operations in _observe (descending) go to _observed in that order;
  // those of the inputs stay for Of until ClearInputs.
  void Sweep(const AdjTape& _tape, const Adj (&_outputs)[kOutputs], bool _bounds,
             const std::vector<int>& _seeds, const std::vector<double>& _weights,
             const std::vector<int>& _observe, std::vector<Lanes>* _observed) {
    if (_bounds) {
      SweepOf<true>(_tape, _outputs, _seeds, _weights, _observe, _observed);
    } else {
      SweepOf<false>(_tape, _outputs, _seeds, _weights, _observe, _observed);
    }
  }
  const Lanes& Of(int _i) const { return adj_[_i]; }

  // For a block that sweeps its own operations by hand in the order the tape would hold them:
  // whether an operation's adjoint passes nothing back (every lane swept is 0), and the pass of
  // it by a partial to an operand's adjoint, as the sweep over the tape does both (the same bits).
  // The lanes are those from _g and _to on: 3 (the adjoints), with the bounds 7.
  template <bool kBounds>
  static bool Idle(const double* _g) {
    bool zero = true;
    for (int k = 0; k < (kBounds ? kBound + 1 : kOutputs); k++) zero = zero && _g[k] == 0;
    return zero;
  }
  template <bool kBounds>
  static void PassTo(const double* _g, double _d, double* _to) {
    if (!NonzeroFinite(_d)) {
      if (_d == 0) return;
      return PassNotFinite<kBounds>(_g, _d, _to);
    }
    for (int k = 0; k < kOutputs; k++) _to[k] += _d * _g[k];
    if (kBounds) {
      const double d = std::fabs(_d);
      for (int k = kSize; k <= kBound; k++) _to[k] += d * _g[k];
    }
  }

  void ClearInputs(const std::vector<int>& _inputs) {
    for (int i : _inputs) adj_[i] = Lanes{};
  }

 private:
  template <bool kBounds>
  void SweepOf(const AdjTape& _tape, const Adj (&_outputs)[kOutputs], const std::vector<int>& _seeds,
               const std::vector<double>& _weights, const std::vector<int>& _observe,
               std::vector<Lanes>* _observed) {
    const int n = _tape.Size();
    if (static_cast<int>(adj_.size()) < n) adj_.resize(n, Lanes{});
    for (int k = 0; k < kOutputs; k++)
      if (_outputs[k].i >= 0) {
        adj_[_outputs[k].i][k] += 1;
        if (kBounds) adj_[_outputs[k].i][kSize + k] += 1;
      }
    if (kBounds)
      for (size_t s = 0; s < _seeds.size(); s++)
        if (_seeds[s] >= 0) adj_[_seeds[s]][kBound] += _weights[s];
    _observed->assign(_observe.size(), Lanes{});
    size_t next = 0;
    const int lanes = kBounds ? kBound + 1 : kOutputs;
    const std::vector<std::pair<int, AdjTape::Block*>>& blocks = _tape.Blocks();
    int block = static_cast<int>(blocks.size()) - 1;
    for (int i = n - 1; i >= 0;) {
      for (; block >= 0 && i < blocks[block].first; block--)
        blocks[block].second->Sweep(adj_.data(), lanes);
      for (; next < _observe.size() && _observe[next] == i; next++) (*_observed)[next] = adj_[i];
      // Operations i down to low need neither a block's sweep nor an observation before them.
      int low = block >= 0 ? blocks[block].first : 0;
      if (next < _observe.size()) low = std::max(low, _observe[next] + 1);
      for (; i >= low; i--) {
        Lanes& g = adj_[i];
        const AdjTape::Node& node = _tape.At(i);
        if (node.a < 0) continue;  // an input (no operand): kept for Of
        if (Idle<kBounds>(g.data())) continue;
        // A partial of 0 passes nothing back, whatever the adjoint (as a tangent times a
        // constant 0 is 0 in forward mode).
        PassTo<kBounds>(g.data(), node.da, adj_[node.a].data());
        if (node.b >= 0) PassTo<kBounds>(g.data(), node.db, adj_[node.b].data());
        g = Lanes{};
      }
    }
    for (; block >= 0; block--) blocks[block].second->Sweep(adj_.data(), lanes);
  }
  // Whether _d is finite and not +-0, in one test of its bits: doubled (the sign shifted out),
  // +-0 is 0 and every finite value lies below the exponent of inf and nan.
  static bool NonzeroFinite(double _d) {
    std::uint64_t bits;
    std::memcpy(&bits, &_d, sizeof bits);
    return (bits << 1) - 1 < (std::uint64_t{0x7ff} << 53) - 1;
  }
  // A partial that is not finite (the 0 / 0 of a compensated cost whose delivery probability is
  // 0) passes back only the lanes whose adjoint is not 0: a figure that does not depend on the
  // operation gets nothing from it, so that one figure's undefined derivative leaves the other
  // figures' derivatives as they are.
  template <bool kBounds>
  static void PassNotFinite(const double* _g, double _d, double* _to) {
    for (int k = 0; k < kOutputs; k++)
      if (_g[k] != 0) _to[k] += _d * _g[k];
    if (kBounds) {
      const double d = std::fabs(_d);
      for (int k = kSize; k <= kBound; k++)
        if (_g[k] != 0) _to[k] += d * _g[k];
    }
  }

  std::vector<Lanes> adj_;
};

#endif  // VELMORA_CF_ADJOINT_H_
