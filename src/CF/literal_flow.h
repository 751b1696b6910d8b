// One flow evaluated call by call with the literal model (literal_model.h), in the scalar type
// Real: the reference evaluation of the program (-ref 1) in double, and the oracle of the tests
// and of the fuzzing target in double and in __float128 (from the double hop vectors, or from
// hop vectors whose figures are __float128). A header without a source.
#ifndef VELMORA_CF_LITERAL_FLOW_H_
#define VELMORA_CF_LITERAL_FLOW_H_

#include "CF/fast_model.h"
#include "CF/hop_vectors.h"
#include "CF/literal_model.h"

namespace literal {

// Evaluates the flow of the hop vectors _v under _s as the model is written: the memo tables on
// and emptied, the delivery probability of the target state (returned), the cost of every
// iteration and every state up to the target added to _row[0..nhops], and, when the final
// acknowledgement is modelled, the probability that no ACK has arrived after the last attempt
// (*_probAckErr, 0 when not modelled) and the cost of every attempt added to _ackRow[0..nhops].
// The rows are only added to: the caller clears them.
template <typename Real, typename In = double>
Real EvaluateFlow(const HopVectorsOf<In>& _v, const FastSettings& _s, Real* _row, Real* _ackRow,
                  Real* _probAckErr) {
  const int n = _v.nhops;
  EnableCache<Real>(1);
  ResetCache<Real>();
  const Real pep = Pep<Real>(n, _s.targetHops, _s.iterations, _v.PE_data, _v.PE_nack, _v.PE_ear,
                             _v.cp, _v.W, _v.M, _s.ear);
  for (int k = 1; k <= _s.iterations; k++)
    for (int m = 0; m <= _s.targetHops; m++)
      CF_MAC<Real>(n, m, k, _v.PE_data, _v.PE_nack, _v.PE_ear, _v.cp, _v.costDataS, _v.costDataF,
                   _v.costNackS, _v.costNackF, _v.costEarS, _v.costEarF, _v.W, _v.M, _s.ear,
                   _s.nack, _s.nackTOSrc, _row);
  *_probAckErr = 0;
  if (_s.ackIterations > 0) {
    *_probAckErr = ProbACKerr<Real>(n, _s.ackIterations, _v.PE_ear, _v.PE_ack, _s.ear);
    for (int k = 1; k <= _s.ackIterations; k++)
      CostACK<Real>(n, k, _v.PE_ear, _v.PE_ack, _v.costEarS, _v.costEarF, _v.costAckS,
                    _v.costAckF, _v.W, _s.ear, _ackRow);
  }
  return pep;
}

}  // namespace literal

#endif  // VELMORA_CF_LITERAL_FLOW_H_
