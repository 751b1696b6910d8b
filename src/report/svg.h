// A standalone SVG picture of one run on the grid: every node a square coloured by its cost on
// the viridis scale with a labelled legend, every flow's path drawn over it from a marked sender
// to an arrow at its receiver, and a title with the main options.
#ifndef VELMORA_REPORT_SVG_H_
#define VELMORA_REPORT_SVG_H_

#include <string>

#include "network/network.h"

// The viridis colour of _t in [0, 1] (clamped) as "#rrggbb".
std::string ViridisColour(double _t);

// The picture of run _run (_which says which run it is, e.g. "last run") with _numFlows flows of
// _flows over the grid _grid; _CFi are the flows' costs and _CF their mean.
std::string GridPicture(const Flow* _flows, int _numFlows, const Node (*_grid)[kGridSize],
                        const double* _CFi, int _run, const char* _which, double _CF);

#endif  // VELMORA_REPORT_SVG_H_
