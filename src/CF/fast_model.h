// The transport cost model of one flow evaluated as a whole: the state distribution of every
// iteration follows from the previous one by one triangular step, and the cost of all iterations
// is charged at once from the time each state is occupied. It yields the same delivery
// probability, cost row and acknowledgement row as the literal model (CF.h) up to the rounding
// of reordered sums, in O(n^2) per iteration instead of O(n^5), without the memo tables.
#ifndef VELMORA_CF_FAST_MODEL_H_
#define VELMORA_CF_FAST_MODEL_H_

#include <vector>

#include "CF/hop_vectors.h"

// What one flow's evaluation needs besides its hop vectors.
struct FastSettings {
  int iterations;     // recovery iterations, at least 1
  int targetHops;     // the target state, 0..nhops
  int ear;            // EAR packets take part
  int nack;           // NACK transmissions count in the cost
  int nackTOSrc;      // NACKs go on from the holder to the source
  int ackIterations;  // attempts of the final acknowledgement, 0 when not modelled
};

// Scratch space of one evaluating thread, grown to the longest path it has seen.
struct FastWorkspace {
  std::vector<double> T;  // transition weights T[h][j], j <= h < n, packed by row
  std::vector<double> p, next, Q;
  std::vector<double> Ssuf, Nsuf, G, stay, Dv;
  std::vector<double> B, Y, lambda, data, earUnit, earLost, qn, qnSuffix, nackPath;
  std::vector<double> R, L, ackErr;
};

// What the evaluation of one flow yields besides its rows.
struct FastResult {
  double PEP;             // probability of the target state after the iterations
  double probAckErr;      // no final ACK has arrived after ackIterations attempts (0: not modelled)
  double probAckArrived;  // some final ACK has arrived: 1 - probAckErr, formed without cancellation
};

// Evaluates one flow. Writes the cost of data, EAR and NACK packets per path position into
// _row[0..nhops] and, when the final acknowledgement is modelled, the cost of its attempts into
// _ackRow[0..nhops] (both are cleared first), and the probabilities into *_out.
void EvaluateFlowFast(const HopVectors& _v, const FastSettings& _s, FastWorkspace* _ws,
                      double* _row, double* _ackRow, FastResult* _out);

#endif  // VELMORA_CF_FAST_MODEL_H_
