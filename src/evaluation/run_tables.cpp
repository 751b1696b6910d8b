#include "evaluation/run_tables.h"

#include <cmath>

#include "check.h"

void NodeCosts(const RunTables& _t, double (&_cost)[kGridSize][kGridSize]) {
  bool onPath[kGridSize][kGridSize] = {};
  for (int i = 0; i < _t.numFlows; i++)
    for (int m = 0; m < _t.flows[i].flowLen; m++) {
      const int id = _t.flows[i].nodes[m];
      onPath[NodeX(id)][NodeY(id)] = true;
    }
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++) {
      // A run writes a cost only at the nodes of its paths, and clearing leaves +0 elsewhere.
      VELMORA_ASSERT(onPath[x][y] ||
                     (_t.grid[x][y].cost == 0 && !std::signbit(_t.grid[x][y].cost)));
      _cost[x][y] = onPath[x][y] ? _t.grid[x][y].cost : 0.0;
    }
}
