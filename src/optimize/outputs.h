// What the optimiser writes: the JSON Lines of -json (the provenance object first, then objects
// of type "optimum", "P", "policy" and "start"), the policy gap table of -csv, the optimum as a P
// table (-optP, which -P reads back) and the summary on standard output. Numbers go through the
// results' own forms: the JSON form of the JSON results, the shortest form that reads back of the
// CSV results.
#ifndef VELMORA_OPTIMIZE_OUTPUTS_H_
#define VELMORA_OPTIMIZE_OUTPUTS_H_

#include <string>

#include "optimize/optimizer.h"
#include "optimize/placement.h"

std::string OptimumJsonLines(const Placement& _problem, const OptimizeOutcome& _o);
std::string PolicyGapCsv(const OptimizeOutcome& _o);
std::string OptimumSummary(const Placement& _problem, const OptimizeOutcome& _o);

#endif  // VELMORA_OPTIMIZE_OUTPUTS_H_
