// A flow evaluated call by call with the literal model, as the reference evaluation does: the
// reference that the tests of the fast evaluation and of its derivatives compare against.
#ifndef VELMORA_TESTS_CF_LITERAL_REFERENCE_H_
#define VELMORA_TESTS_CF_LITERAL_REFERENCE_H_

#include <vector>

#include "CF/fast_model.h"
#include "CF/hop_vectors.h"
#include "CF/literal_flow.h"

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
  r.PEP = literal::EvaluateFlow<double>(_v, _s, r.row.data(), r.ackRow.data(), &r.probAckErr);
  return r;
}

#endif  // VELMORA_TESTS_CF_LITERAL_REFERENCE_H_
