// Packet-level simulation of the transport process that the cost model describes, by random
// draws only, as a check of the analytical CF, PEP and PACK of every flow of a run.
#ifndef VELMORA_SIMULATION_SIMULATION_H_
#define VELMORA_SIMULATION_SIMULATION_H_

#include <cstdio>

#include "network/network.h"

// One simulated quantity beside its analytical value.
struct SimEstimate {
  double analytical;
  double mean;      // simulated estimate
  double ciLow;     // 95% confidence interval of the estimate
  double ciHigh;
  double z;         // (analytical - mean) / standard error; 0 when both agree exactly
  bool agrees;      // |z| <= 4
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

// Simulates every flow of the run held in _flows / _grid args.simPackets times and compares with
// the analytical values _CFi, _PEPi, _PACKi. Deterministic for a seed (args.rseed) and _run.
void SimulateRun(int _run, const Flow* _flows, const Node (*_grid)[kGridSize], const double* _CFi,
                 const double* _PEPi, const double* _PACKi, SimRunResult* _out);

// Prints the comparison block of one run.
void PrintSimulation(FILE* _out, const SimRunResult& _r);

#endif  // VELMORA_SIMULATION_SIMULATION_H_
