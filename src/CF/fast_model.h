// The transport cost model of one flow evaluated as a whole. Only the states that can hold the
// packet are iterated (the source and the positions whose caching probability is above 0), one
// linear recurrence per iteration, and only as long as an iteration can still change a result
// (where the source alone can hold it, all iterations are summed in closed form); the cost of
// all iterations is then charged at once from the time each state is occupied, and the cost of
// all final-acknowledgement attempts from the sum of their weights. It yields the
// literal model's delivery probability, cost row and acknowledgement row (CF.h) up to the
// rounding of reordered sums, in O(live states) per iteration and O(n) per flow besides, without
// the memo tables.
//
// The evaluation is written once over its scalar type: the program evaluates in double, and the
// sensitivities evaluate the same steps in an Adj (adjoint.h, reverse mode) or a Dual (dual.h,
// forward mode) for the derivatives of the figures.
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
template <typename T>
struct FastWorkspaceOf {
  std::vector<int> live;  // positions of the live states, ascending, the source first
  // Per live state: probability, occupation summed over the charged iterations, and the
  // coefficients of the step.
  std::vector<T> p, Q, stay, inflow, gap, nackBack;
  // The probability held up to each live state; with tangents, the bound on their growth.
  std::vector<double> mass, growth;
  // Per path position.
  std::vector<T> Nsuf, lostAt, lostHere, onwardCharged, earLost, qn, qnSuffix;
  std::vector<T> holdData, holdMoved, holdStay, work, ackFirst, ackLater;
  // In double, per packet type and hop: the residual loss and its survival factor, from the hop
  // vectors' PE and its residue, in double and in extended precision (FormLinkFactors).
  std::vector<double> loss, survival;
  std::vector<long double> wideLoss, wideSurvival;
  // In double, with a target state below the receiver: the step's coefficients' residues and
  // what they add to the states' probabilities and occupations (StatesOf::coefLo).
  std::vector<double> coefLo, err, Qerr;
  // With derivatives, where the iterations stopped: the iterations left out, the probability
  // still held in the states, the number of live and of charged states (whose probabilities,
  // occupations and coefficients stay above), the EAR factor, the delivered probability and the
  // target state's probability (or -1 for the receiver). The reverse mode bounds by these what
  // the iterations left out could have added to its derivatives.
  int left = 0, states = 0, charged = 0, target = -1;
  double held = 0;
  T E, delivered;
};
using FastWorkspace = FastWorkspaceOf<double>;

// What the evaluation of one flow yields besides its rows.
template <typename T>
struct FastResultOf {
  T PEP;              // probability of the target state after the iterations
  T probAckErr;       // no final ACK has arrived after ackIterations attempts (0: not modelled)
  T probAckArrived;   // some final ACK has arrived: 1 - probAckErr, formed without cancellation
  int iterationsRun;  // iterations evaluated, up to the stop (for benchmarks and tests)
  bool summedAtOnce;  // iterations 2..K summed in closed form rather than stepped
};
using FastResult = FastResultOf<double>;

// Evaluates one flow. Writes the cost of data, EAR and NACK packets per path position into
// _row[0..nhops] and, when the final acknowledgement is modelled, the cost of its attempts into
// _ackRow[0..nhops] (both are cleared first), and the probabilities into *_out. Instantiated for
// double and for the Dual of the sensitivities (sensitivity.h).
template <typename T>
void EvaluateFlowFastOf(const HopVectorsOf<T>& _v, const FastSettings& _s, FastWorkspaceOf<T>* _ws,
                        T* _row, T* _ackRow, FastResultOf<T>* _out);

// The double evaluation that the program reports.
inline void EvaluateFlowFast(const HopVectors& _v, const FastSettings& _s, FastWorkspace* _ws,
                             double* _row, double* _ackRow, FastResult* _out) {
  EvaluateFlowFastOf<double>(_v, _s, _ws, _row, _ackRow, _out);
}

#endif  // VELMORA_CF_FAST_MODEL_H_
