// The differential check of the fuzzing harness: one small case (a flow file of few and short
// paths, a few iterations, an option set) evaluated by the literal model and by the fast
// evaluation on the same tables, every figure compared. Where the two differ by more than the
// literal model's known loss of digits allows, the same model evaluated in __float128 decides:
// the case is a finding only when the fast figure is the one that strays from it.
#ifndef VELMORA_FUZZ_DIFFERENTIAL_H_
#define VELMORA_FUZZ_DIFFERENTIAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Leading bytes of a differential input that choose the options; the flow file follows them.
const size_t kDifferentialOptionBytes = 8;

// The command-line options that the option bytes _bytes[0..kDifferentialOptionBytes-1] choose:
// iterations, cache policy and sharing, cache size, MAC retransmissions, final-acknowledgement
// attempts, target hops, the EAR, NACK-cost, NACK-to-source and compensation switches, the
// policy's parameters, the seed, and now and then a window and memory for every flow.
std::vector<std::string> DifferentialOptions(const uint8_t* _bytes);

// The probability, in __float128, that some final ACK of a path of _nhops hops has arrived after
// _attempts attempts (the model's literal memo tables of that type serve it): carried as such
// through the attempts, s_1 = prob_ack and s_k = s_(k-1) + err_(k-1) prob_ear prob_ack, so that
// it keeps its digits where an ACK rarely succeeds, rather than formed as 1 - err at the end.
__float128 ExactAckArrival(int _nhops, int _attempts, const __float128* _PE_ear,
                           const __float128* _PE_ack, int _ear);

// Runs _data as a differential case. Returns "" when every figure agrees (or the case is not
// small enough to evaluate literally, or the reader or the options refuse it soundly), else what
// disagreed, with the three values.
std::string RunDifferentialInput(const uint8_t* _data, size_t _size);

#endif  // VELMORA_FUZZ_DIFFERENTIAL_H_
