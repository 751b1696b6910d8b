// Sensitivities (-sens 1): for every flow and every hop h of its path, the derivatives of the
// flow's CF, PEP and PACK with respect to the hop's five raw error rates and to the caching
// probability P of the node at position h; and, per node, the derivative of the run's mean CF
// with respect to the caching probability there, summed over the flows that pass it.
//
// They are the exact derivatives of the fast evaluation as the program performs it, the link
// model and the figures as reported (compensation, final acknowledgement) included, not finite
// differences: the same steps evaluated in reverse mode (CF/adjoint.h; the iterations' adjoint
// formed by hand, see IterationBlock in CF/fast_model_adjoint.cpp), all inputs of a flow in one
// sweep, with forward-mode dual numbers (CF/dual.h), twelve inputs at a time, as the tests' check
// and the fallback for adjoints beyond the range of double. Where PEP lies near 1 its derivatives
// come from its deficit, the lost and undelivered states' probabilities, whose sum is 1 - PEP
// and keeps the digits that the delivered probability's own sum cancels (CarriesDeficit in
// CF/fast_flow.h); a residual loss that the evaluation takes with its residue has the slope of
// the exact loss. Inputs that the evaluation never reads under the options (the EAR rates without EAR packets, for example) are not differentiated:
// their derivatives are exactly 0. P is taken as an input in its own right: how it follows from
// the cache size, the policy and the sharing model is not differentiated.
#ifndef VELMORA_EVALUATION_SENSITIVITY_H_
#define VELMORA_EVALUATION_SENSITIVITY_H_

#include <array>
#include <vector>

#include "CF/fast_model.h"
#include "CF/hop_vectors.h"
#include "evaluation/run_tables.h"
#include "network/network.h"

// The inputs of a path position h >= 1: the rates of hop h and the caching probability of the
// node at h.
enum SensInput {
  SENS_PER_DATA = 0,
  SENS_PER_EAR,
  SENS_PER_NACK,
  SENS_PER_ACK,
  SENS_PER_MAC_ACK,
  SENS_P,
  SENS_INPUTS
};

// The names of the inputs, as the results files write them.
extern const char* const kSensInputNames[SENS_INPUTS];

using SensRow = std::array<double, SENS_INPUTS>;

// One flow's derivatives, per path position 0..nhops (position 0, the source, has no hop and
// no input: all 0).
struct FlowSensitivity {
  std::vector<SensRow> CF, PEP, PACK;
  // Per figure (CF, PEP, PACK): the figure is finite but some of its derivatives are not, being
  // beyond the range of double (the compensated cost of a flow whose target state is almost
  // never reached, 1e307 and more, moves by more than 1e308 per unit of a rate). A figure that
  // is not finite itself has no derivatives, and is not marked.
  std::array<bool, 3> notFinite{};
};

// The figures whose derivatives a flow has, in the order of notFinite, each with the name that the
// results give it. The results show CF and PEP, and PACK with the final acknowledgement
// (SensFiguresShown, report/results.h).
struct SensFigure {
  const char* name;
  std::vector<SensRow> FlowSensitivity::*rows;
};
inline constexpr SensFigure kSensFigures[] = {
    {"CF", &FlowSensitivity::CF}, {"PEP", &FlowSensitivity::PEP}, {"PACK", &FlowSensitivity::PACK}};
static_assert(sizeof(kSensFigures) / sizeof(kSensFigures[0]) ==
                  std::tuple_size<decltype(FlowSensitivity::notFinite)>::value,
              "a figure of FlowSensitivity without its place in kSensFigures");

// A run's derivatives: one per flow, and the marginal value of caching per node, node[x][y].
struct RunSensitivity {
  std::vector<FlowSensitivity> flows;
  double node[kGridSize][kGridSize];
};

// The derivatives of one flow whose hop vectors _v hold its values, evaluated with settings _s,
// compensation _compensation and args.rtx MAC retransmissions (for the link model's derivatives).
void FlowSensitivities(const HopVectors& _v, const FastSettings& _s, int _compensation,
                       FlowSensitivity* _out);

// The same derivatives by forward mode (dual numbers, twelve inputs per evaluation): slower by
// the number of passes, kept to check the reverse mode against.
void FlowSensitivitiesForward(const HopVectors& _v, const FastSettings& _s, int _compensation,
                              FlowSensitivity* _out);

// The derivatives of the _numFlows flows of a run held in _flows and _grid (the current run's
// tables or a kept run's), under the options in args, on the threads that -j asks for.
void RunSensitivities(const Flow* _flows, int _numFlows, const Node (*_grid)[kGridSize],
                      RunSensitivity* _out);

// The derivatives of the run _t (the current run or a kept one), as above.
void RunSensitivities(const RunTables& _t, RunSensitivity* _out);

#endif  // VELMORA_EVALUATION_SENSITIVITY_H_
