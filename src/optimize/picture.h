// The optimiser's picture (-svg): above, the heat map of the grid, each node shaded by the
// expected cached packets (P x W over its positions in the first run) at the optimum, the nodes
// that hold positions outlined; below, the bar chart of the optimum's mean CF and each policy's
// at the same options, with its gap to the optimum. Every cell and bar carries its exact values
// in its title, in the shortest form that reads back: a cell its node's cached packets and the P
// of each position there, a bar its mean CF and gap.
#ifndef VELMORA_OPTIMIZE_PICTURE_H_
#define VELMORA_OPTIMIZE_PICTURE_H_

#include <string>

#include "optimize/optimizer.h"
#include "optimize/placement.h"

// The whole SVG document of the optimum _o of _problem on the flow file _flowFile, its metadata
// the provenance of the evaluation's invocation.
std::string OptimumPicture(const Placement& _problem, const OptimizeOutcome& _o,
                           const std::string& _flowFile);

#endif  // VELMORA_OPTIMIZE_PICTURE_H_
