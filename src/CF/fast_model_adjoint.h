// What the fast evaluation (fast_model.cpp) adds in reverse mode, where every scalar is an Adj
// (adjoint.h) recorded on the thread's tape: the coefficients and iteration 1 formed in one pass
// where every position is a state, the iterations whose adjoint is formed by hand rather than
// recorded, the states that the closed form leaves out, and the stop's margin for the
// derivatives. Its source is fast_model_adjoint.cpp.
#ifndef VELMORA_CF_FAST_MODEL_ADJOINT_H_
#define VELMORA_CF_FAST_MODEL_ADJOINT_H_

#include "CF/adjoint.h"
#include "CF/fast_flow.h"

namespace fast {

template <>
struct FastDerivatives<Adj> : DerivativeHooks<Adj> {
  // Where every position up to the last hop is a state and every rate lies in [0, 1].
  static bool FormEveryState(FastFlowOf<Adj>& _f);
  static void SumHeld(FastFlowOf<Adj>& _f, double _p1);
  static void Iterate(FastFlowOf<Adj>& _f);
};

// Whether the sweep back through the iterations may carry four lanes in one register where the
// processor has such registers (the default), or two as everywhere else. Each lane's arithmetic
// is the same in either width: the tests run both on one machine and compare the bits.
void AllowWideRegisters(bool _allow);

// Whether the sweep back through the iterations takes them in blocks, each position through all
// of a block's iterations in turn (the default), or every position iteration by iteration: the
// same bits either way, as the tests check.
void SweepIterationsInBlocks(bool _blocks);

// Whether the coefficients and iteration 1, where every position is a state, have their adjoint
// formed by hand (the default) or recorded operation by operation: the same bits either way, as
// the tests check.
void AdjointCoefficientsByHand(bool _byHand);

}  // namespace fast

#endif  // VELMORA_CF_FAST_MODEL_ADJOINT_H_
