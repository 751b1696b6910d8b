// Packet-level simulation of the transport process that the cost model describes, by random
// draws only, as a check of the analytical CF, PEP and PACK of every flow of a run.
#ifndef VELMORA_SIMULATION_SIMULATION_H_
#define VELMORA_SIMULATION_SIMULATION_H_

#include <cstdio>

#include "CF/hop_vectors.h"
#include "evaluation/run_tables.h"
#include "network/network.h"
#include "simulation/packet_process.h"

// One simulated quantity beside its analytical value.
struct SimEstimate {
  double analytical;
  double mean;   // simulated estimate
  double ciLow;  // 95% confidence interval of the estimate
  double ciHigh;
  double z;       // (analytical - mean) / standard error; 0 when both agree up to rounding
  bool agrees;    // |z| <= 4
  bool compared;  // false for PACK when the final acknowledgement is not modelled, and for a
                  // compensated CF from too few delivered packets or acknowledged windows
};

struct SimFlowResult {
  long samples;  // packets, or windows when the final acknowledgement is modelled
  SimEstimate CF, PEP, PACK;
};

struct SimRunResult {
  int run;
  int numFlows;
  long packets;  // -sim N
  SimFlowResult flows[kMaxFlows];
  int agreeing;  // quantities with |z| <= 4
  int compared;  // quantities compared
};

// Units simulated per chunk. Chunk c of a flow always covers units c x kSimChunkUnits onwards and
// draws from its own stream, so the figures do not depend on how many threads share the chunks.
const long kSimChunkUnits = 8192;

// The sample of one flow: the moments of its units and, when asked for, its transmissions per
// path position.
struct SimFlowSample {
  SimMoments moments;
  SimRows rows;
};

// The seed of chunk _chunk of flow _flow in run _run under the random seed _rseed.
uint64_t SimChunkSeed(int _rseed, int _run, int _flow, long _chunk);

// Simulates _units units of the flow described by _v (raw rates, cp, W, M) on up to _threads
// threads, the chunks seeded as SimChunkSeed(_rseed, _run, _flow, chunk). Rows are filled only
// when _rows is true.
void SimulateFlow(const HopVectors& _v, const SimSettings& _s, int _rseed, int _run, int _flow,
                  long _units, int _threads, bool _rows, SimFlowSample* _out);

// The settings of flow paths of _nhops hops under the current options.
SimSettings SimSettingsFromArgs(int _nhops);

// Simulates every flow of the run _t args.simPackets times and compares with its analytical
// values CFi, PEPi, PACKi. Deterministic for a seed (args.rseed) and the run's number.
void SimulateRun(const RunTables& _t, SimRunResult* _out);

// Prints the comparison block of one run: a heading with the run and the sample size, one line
// per flow and quantity (analytical value, simulated value, 95% interval, z, and DISAGREES when
// |z| > 4), the count of agreeing quantities with the names of the others, and a blank line.
void PrintSimulation(FILE* _out, const SimRunResult& _r);

#endif  // VELMORA_SIMULATION_SIMULATION_H_
