// Cache placement: the raw cache weight policies, which write rawWeight on the entries at the
// intermediate positions of every path, and CalculateP, which turns the raw weights of each node
// into normalised shares (weight) and caching probabilities (P) under a cache sharing model.
#ifndef VELMORA_CACHE_CACHE_H_
#define VELMORA_CACHE_CACHE_H_

#include "network/network.h"

void FillRawCacheWeightUniform(double _cProb);
void FillRawCacheWeightRandom();
void FillRawCacheWeightIncShape(double _cProb);
void FillRawCacheWeightDecShape(double _cProb);
void FillRawCacheWeightUShape(double _cProb);
void FillRawCacheWeightInvUShape(double _cProb);
void FillRawCacheWeightPERHopLen(double _a, double _b);

// Fills the raw cache weights of the run by args.cachePolicy with each policy's argument; ends the
// process (status -3) on a policy outside the table.
void FillRawCacheWeights();

// Expected value of min(X, _c) for X binomial with _W trials of probability _teta, accumulated
// term by term from m = 1 upwards.
double BinomialCachedCount(int _W, int _c, double _teta);

void CalculateP();

// A run's entries held apart from the grid (evaluation/drawn_run.h): the entries of each node
// together, in the order in which the drawing gave that node its entries, and for each path
// position of every flow (DrawnFlow::start + j) the node that stands there.
struct HeldEntries {
  Nodeflow* entries;     // node after node
  const int* nodeStart;  // node g holds entries nodeStart[g]..nodeStart[g + 1] - 1
  int numNodes;
  const int* positionNode;  // per path position: its node g
  const DrawnFlow* flows;
  int numFlows;
  const int* draws;  // the random policy's draws, in the order in which it draws them
};

// FillRawCacheWeights and CalculateP on a held run, on any thread: every entry ends as the two
// leave it in the tables, to the bit.
void FillRawCacheWeights(const HeldEntries& _run);
void CalculateP(const HeldEntries& _run);

#endif  // VELMORA_CACHE_CACHE_H_
