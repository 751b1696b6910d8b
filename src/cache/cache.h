// Cache placement: the raw cache weight policies, which write rawWeight on the entries at the
// intermediate positions of every path, and CalculateP, which turns the raw weights of each node
// into normalised shares (weight) and caching probabilities (P) under a cache sharing model.
#ifndef VELMORA_CACHE_CACHE_H_
#define VELMORA_CACHE_CACHE_H_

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

#endif  // VELMORA_CACHE_CACHE_H_
