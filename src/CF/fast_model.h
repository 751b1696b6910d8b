// The transport cost model of one flow evaluated as a whole. Only the states that can hold the
// packet are iterated (the source and the positions whose caching probability is above 0), one
// linear recurrence per iteration, and only as long as an iteration can still change a result
// (where the source alone can hold it, all iterations are summed in closed form); the cost of
// all iterations is then charged at once from the time each state is occupied, and the cost of
// all final-acknowledgement attempts from the sum of their weights. It yields the
// literal model's delivery probability, cost row and acknowledgement row (CF.h) up to the
// rounding of reordered sums, in O(live states) per iteration and O(n) per flow besides, without
// the memo tables.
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
  // Stop iterating once no further iteration can change any result (1), or run every one (0;
  // the results are the same to the bit, which the tests check).
  int stopEarly = 1;
  // Sum the iterations of a flow that only the source can hold in closed form (1), or step them
  // one by one (0; the tests compare the two).
  int closedForm = 1;
};

// Scratch space of one evaluating thread, grown to the longest path it has seen.
struct FastWorkspace {
  std::vector<int> live;  // positions of the live states, ascending, the source first
  // Per live state: probability, occupation summed over the charged iterations, and the
  // coefficients of the step.
  std::vector<double> p, Q, stay, inflow, gap, nackBack, mass;
  // Per path position.
  std::vector<double> Nsuf, lostAt, lostHere, onwardCharged, earLost, qn, qnSuffix;
  std::vector<double> holdData, holdMoved, holdStay, work, ackFirst, ackLater;
};

// What the evaluation of one flow yields besides its rows.
struct FastResult {
  double PEP;             // probability of the target state after the iterations
  double probAckErr;      // no final ACK has arrived after ackIterations attempts (0: not modelled)
  double probAckArrived;  // some final ACK has arrived: 1 - probAckErr, formed without cancellation
  int iterationsRun;      // iterations evaluated, up to the stop (for benchmarks and tests)
  bool summedAtOnce;      // iterations 2..K summed in closed form rather than stepped
};

// Evaluates one flow. Writes the cost of data, EAR and NACK packets per path position into
// _row[0..nhops] and, when the final acknowledgement is modelled, the cost of its attempts into
// _ackRow[0..nhops] (both are cleared first), and the probabilities into *_out.
void EvaluateFlowFast(const HopVectors& _v, const FastSettings& _s, FastWorkspace* _ws,
                      double* _row, double* _ackRow, FastResult* _out);

#endif  // VELMORA_CF_FAST_MODEL_H_
