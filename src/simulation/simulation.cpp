// Placeholder until the simulation lands: simulates nothing.
#include "simulation/simulation.h"

void SimulateRun(int _run, const Flow*, const Node (*)[kGridSize], const double*, const double*,
                 const double*, SimRunResult* _out) {
  _out->run = _run;
  _out->numFlows = 0;
  _out->packets = 0;
  _out->agreeing = _out->compared = 0;
}

void PrintSimulation(FILE*, const SimRunResult&) {}
