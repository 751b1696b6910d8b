// From a flow's simulated sample to its three estimates beside the analytical values: the
// simulated CF, PEP and PACK, their 95% intervals and the z-scores that decide agreement.
#ifndef VELMORA_SIMULATION_COMPARISON_H_
#define VELMORA_SIMULATION_COMPARISON_H_

#include "simulation/packet_process.h"
#include "simulation/simulation.h"

// A quantity agrees when |z| <= kAgreementZ.
const double kAgreementZ = 4.0;

// A compensated CF is compared only when the sample holds at least this many delivered packets
// (and, with the final acknowledgement, acknowledged windows).
const int kMinRatioEvents = 10;

// z-score of an analytical value against an estimate with standard error _se: 0 when they are
// equal up to rounding (a relative 1e-9), +-infinity when they differ and the estimate has no
// spread, not a number when either is not a number.
double ZScore(double _analytical, double _mean, double _se);

// z-score of a probability estimated by _mean from _trials independent trials against the
// analytical probability, under the binomial law that the analytical value itself implies (so a
// sample without any failure, or any success, still tells how far it may lie from it): the
// normal approximation with half a trial of continuity correction, or, when fewer than 30
// outcomes are expected on the rarer side, the exact binomial tail expressed as the normal
// quantile of the same tail probability. 0 when both are equal up to rounding.
double ProportionZ(double _analytical, double _mean, double _trials);

// A probability estimated by _mean from _trials independent trials: ProportionZ, and Wilson's
// score interval of the sample.
SimEstimate CompareProportion(double _analytical, double _mean, double _trials);

// A mean with the sample's standard error _se; the interval is mean +- 1.96 _se.
SimEstimate CompareMean(double _analytical, double _mean, double _se);

// The three estimates of one flow from its sample: CF is the mean cost per packet, with
// compensation the data part divided by the simulated PEP and the acknowledgement part by the
// simulated PACK (standard error by the delta method over the figures of the units; compared
// only from kMinRatioEvents outcomes of each divisor on); PEP the fraction of packets in the
// target state; PACK, compared only when the final acknowledgement is modelled, the fraction of
// windows delivered and acknowledged.
void CompareFlow(const SimMoments& _m, int _W, const SimSettings& _s, double _CF, double _PEP,
                 double _PACK, SimFlowResult* _out);

#endif  // VELMORA_SIMULATION_COMPARISON_H_
