// A standalone SVG picture of one run on the grid: every node a square coloured by its cost on
// the viridis scale with a labelled legend, every flow's path drawn over it from a marked sender
// to an arrow at its receiver, and a title with the main options.
#ifndef VELMORA_REPORT_SVG_H_
#define VELMORA_REPORT_SVG_H_

#include <string>
#include <vector>

#include "evaluation/run_tables.h"
#include "network/network.h"

// The viridis colour of _t in [0, 1] (clamped) as "#rrggbb".
std::string ViridisColour(double _t);

// The colour scale of the node costs. Nodes without cost (off every path) are grey, apart from
// the scale; the positive costs are placed on a linear scale from 0 or on a logarithmic one,
// whichever spreads them further apart (the wider interquartile range of their positions), so
// that one expensive node does not darken all others. The ends are round values and the ticks
// round values between them.
struct CostScale {
  bool logarithmic = false;
  double lo = 0, hi = 1;
  std::vector<double> ticks;
  // The position of _cost on the scale, 0 at lo and 1 at hi (clamped).
  double Position(double _cost) const;
  // The node colour of _cost: kNoCostColour for a cost that is not positive.
  std::string Colour(double _cost) const;
};
extern const char kNoCostColour[];

// The scale for the node costs _costs (zeros among them are left out).
CostScale ChooseCostScale(const std::vector<double>& _costs);

// The picture of the run _t (_which says which run it is, e.g. "last run"): its flows over its
// grid, coloured by the node costs, with the flows' costs and their mean.
std::string GridPicture(const RunTables& _t, const char* _which);

// The same picture coloured by the marginal value of caching, _nodeSens[x][y] (the derivative of
// the run's mean CF with respect to the node's caching probability), on a diverging scale
// symmetric about 0: blue where a cache lowers the cost, red where it raises it.
std::string SensitivityPicture(const RunTables& _t, const double (*_nodeSens)[kGridSize],
                               const char* _which);

// The diverging colour of _t in [-1, 1] (clamped): blue at -1, white at 0, red at 1.
std::string DivergingColour(double _t);

// _text as XML character data: the markup characters and quotes escaped, control characters left
// out and each byte that is not UTF-8 written as U+FFFD, so that a picture stays well-formed.
std::string SvgText(const std::string& _text);

// The provenance line of a picture, which follows its description: the JSON object _json as the
// text of a metadata element, escaped for XML, with its line end.
std::string SvgMetadata(const std::string& _json);

#endif  // VELMORA_REPORT_SVG_H_
