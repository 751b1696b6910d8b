// The random process of one flow, packet by packet, by draws only: the MAC exchange on every hop,
// the source's first transmission, the recovery iterations with EAR, NACK and retransmission from
// the furthest copy, and the final acknowledgement of a window. None of the cost model's formulas
// enters here; the only inputs are the raw error rates, the caching probabilities, W and M.
#ifndef VELMORA_SIMULATION_PACKET_PROCESS_H_
#define VELMORA_SIMULATION_PACKET_PROCESS_H_

#include <cstdint>
#include <vector>

#include "CF/hop_vectors.h"

// The options that shape the process of one flow.
struct SimSettings {
  int rtx;             // MAC retransmissions per hop and packet
  int iterations;      // the source's transmission and the recovery iterations, at least 1
  int targetHops;      // the target state, 0..nhops (see SimulateChunk)
  int ear;             // EAR packets take part
  int nack;            // NACK transmissions count in the cost
  int nackTOSrc;       // a NACK that reached the holder goes on to the source
  int ackIterations;   // attempts of the final acknowledgement, 0 when not modelled
  int CFCompensation;  // CF is divided by PEP (and the ACK part by PACK)
};

// A probability as a threshold on 53-bit uniform integers: an event of probability p happens when
// a draw falls below p x 2^53. 0 never happens, 1 always does.
using SimThreshold = uint64_t;

// Hop h of a flow's path: the raw error rates of its frames and MAC acknowledgements, and the
// caching probability of the node at position h.
struct SimHop {
  SimThreshold data, ear, nack, ack, macAck, copy;
};

struct SimPath {
  int nhops;
  int W;
  int M;
  SimThreshold memory;       // the source keeps the packet: M / W
  std::vector<SimHop> hops;  // index 1..nhops; index 0 unused
};

SimThreshold ToThreshold(double _p);

// The path of a flow from its per-hop description (raw rates and cp only).
void BuildSimPath(const HopVectors& _v, SimPath* _out);

// The figures of one sampled unit (a packet, or a window of W packets when the final
// acknowledgement is modelled), all per data packet:
//   kDataCost  transmissions of data, EAR and NACK packets counted by the model, EAR and NACK
//              divided by W (for a window: the mean over its packets);
//   kDelivered 1 when the packet ended in the target state (for a window: the fraction of its
//              packets that did);
//   kAckCost   transmissions of the final acknowledgement phase (ACKs and their EARs) / W, 0
//              when the window was not delivered;
//   kAcked     1 when the whole window was delivered and an ACK reached the source.
enum SimFigure { kDataCost = 0, kDelivered = 1, kAckCost = 2, kAcked = 3, kSimFigures = 4 };

// Mean vector and co-moment matrix (sum of products of deviations from the mean) of a sample of
// units; chunks are combined pairwise, in a fixed order.
struct SimMoments {
  long n;
  double mean[kSimFigures];
  double M2[kSimFigures][kSimFigures];
};

void ClearMoments(SimMoments* _m);
// Adds the sample _b to _a (the exact pooled mean and co-moments of both).
void AddMoments(SimMoments* _a, const SimMoments& _b);

// Transmissions per path position of a chunk, before any division: data packets (forward,
// charged to the sender h - 1 of hop h), EAR and NACK packets of the recovery iterations (EAR
// forward to h - 1, NACK backward to h), and the final acknowledgement phase (ACK backward to h,
// its EARs forward to h - 1). Integer counts, so chunks add up in any order to the same totals.
struct SimRows {
  std::vector<int64_t> data, control, ack;
  void Resize(int _positions);  // _positions zero counts in each row
};

// Scratch space of one simulating thread.
struct SimScratch {
  struct Charge {
    int kind;
    int pos;
    int64_t tx;
  };
  std::vector<Charge> pending;  // charges of the current iteration, while they may be dropped
  SimRows rows;
};

// Simulates _units units of the flow with the generator seeded by _seed: their figures go into
// *_moments (cleared first), their transmissions per position into _scratch->rows (cleared
// first). An iteration's transmissions are counted only when the state after it is at most
// targetHops (the lost state counting as 0), and a packet counts as delivered when its state
// after the last iteration is exactly targetHops: with the default targetHops = nhops that is
// every transmission and end-to-end delivery.
void SimulateChunk(const SimPath& _path, const SimSettings& _s, uint64_t _seed, long _units,
                   SimScratch* _scratch, SimMoments* _moments);

#endif  // VELMORA_SIMULATION_PACKET_PROCESS_H_
