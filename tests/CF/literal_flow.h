// A flow evaluated call by call with the literal model, as the reference evaluation does: the
// reference that the tests of the fast evaluation and of its derivatives compare against.
#ifndef VELMORA_TESTS_CF_LITERAL_FLOW_H_
#define VELMORA_TESTS_CF_LITERAL_FLOW_H_

#include <vector>

#include "CF/CF.h"
#include "CF/fast_model.h"
#include "CF/hop_vectors.h"

struct LiteralFlow {
  double PEP = 0, probAckErr = 0;
  std::vector<double> row, ackRow;
};

// The flow evaluated call by call with the literal model, as the reference evaluation does.
inline LiteralFlow EvaluateLiterally(const HopVectors& _v, const FastSettings& _s) {
  LiteralFlow r;
  const int n = _v.nhops;
  r.row.assign(n + 1, 0.0);
  r.ackRow.assign(n + 1, 0.0);
  EnableCache(1);
  ResetCache();
  r.PEP = Pep(n, _s.targetHops, _s.iterations, _v.PE_data, _v.PE_nack, _v.PE_ear, _v.cp, _v.W, _v.M,
              _s.ear);
  for (int k = 1; k <= _s.iterations; k++)
    for (int m = 0; m <= _s.targetHops; m++)
      CF_MAC(n, m, k, _v.PE_data, _v.PE_nack, _v.PE_ear, _v.cp, _v.costDataS, _v.costDataF,
             _v.costNackS, _v.costNackF, _v.costEarS, _v.costEarF, _v.W, _v.M, _s.ear, _s.nack,
             _s.nackTOSrc, r.row.data());
  if (_s.ackIterations > 0) {
    r.probAckErr = ProbACKerr(n, _s.ackIterations, _v.PE_ear, _v.PE_ack, _s.ear);
    for (int k = 1; k <= _s.ackIterations; k++)
      CostACK(n, k, _v.PE_ear, _v.PE_ack, _v.costEarS, _v.costEarF, _v.costAckS, _v.costAckF, _v.W,
              _s.ear, r.ackRow.data());
  }
  return r;
}

#endif  // VELMORA_TESTS_CF_LITERAL_FLOW_H_
