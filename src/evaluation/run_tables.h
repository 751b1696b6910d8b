// A read-only view of one run's tables: the current run's or one kept extreme run's. The report,
// the results writers, the simulation and the sensitivities read a run through it, so that they
// never reach for the tables of another run (or the current run's flow count) by name.
#ifndef VELMORA_EVALUATION_RUN_TABLES_H_
#define VELMORA_EVALUATION_RUN_TABLES_H_

#include "network/network.h"
#include "network/table_pages.h"

struct RunTables {
  int run;
  int numFlows;  // the flows of the run; rows 0..numFlows-1 of the tables below are its own
  double CF, CF_stddev, CF_max, CF_min;
  const double* CFi;
  const double* PEPi;
  const double* PACKi;
  const Flow* flows;
  const Node (*grid)[kGridSize];
  const CostRows* rows;  // the cost rows: row = flow, column = path position
};

// The run's cost of every node, row x, column y, as the grid holds it. Only the nodes on the
// run's paths carry a cost; the others are given as the 0 they hold without reading their
// records, which lie on pages of their own that a run of a few flows never touches.
void NodeCosts(const RunTables& _t, double (&_cost)[kGridSize][kGridSize]);

#endif  // VELMORA_EVALUATION_RUN_TABLES_H_
