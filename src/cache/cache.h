// Cache placement: the raw cache weight policies, which write rawWeight on the entries at the
// intermediate positions of every path, and CalculateP, which turns the raw weights of each node
// into normalised shares (weight) and caching probabilities (P) under a cache sharing model.
#ifndef VELMORA_CACHE_CACHE_H_
#define VELMORA_CACHE_CACHE_H_

#include <vector>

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

// What a raw cache weight policy takes from the random sequence. The tables' run takes it where
// the policy draws, after the walks of the run's paths and before the next run's; a run drawn
// ahead of its evaluation (ahead/drawn_run.h) takes it on the drawing thread, in the same place
// of the sequence, and the policy later reads those draws in the order it takes them.
enum class PolicyDraws {
  kNothing,   // no draws
  kPerVisit,  // one per entry of a flow at the node of each intermediate position of its path,
              // flow after flow, position after position, the node's entries in their order
  kAny,       // as many as filling the weights takes: known only by filling them
};

// What policy _policy (an args.cachePolicy value) draws; a policy outside the table draws
// nothing (FillRawCacheWeights refuses it).
PolicyDraws DrawsOf(int _policy);

// A run as a policy outside the table (TrialPolicy) sees it: the flows' path lengths, the raw
// weight of every entry of flow _i at the node of its path position _j, and the policy's next
// draw, taken as the table's policies take theirs.
class PolicyRun {
 public:
  virtual int numFlows() const = 0;
  virtual int flowLen(int _i) const = 0;
  virtual void SetWeight(int _i, int _j, double _value) = 0;
  virtual int Draw() = 0;

 protected:
  ~PolicyRun() = default;
};

// A raw cache weight policy that takes the place of the table's policy `number` while it is set,
// on the tables and on held runs alike, for the tests: with it they show that a policy of their
// own, drawing or not, gives every run the same weights whatever evaluates it.
struct TrialPolicy {
  int number;
  PolicyDraws draws;
  void (*fill)(PolicyRun& _run);
};

// Sets the trial policy (nullptr: none). Only between invocations.
void SetTrialPolicy(const TrialPolicy* _policy);

// A run's entries held apart from the grid (ahead/drawn_run.h): the entries of each node
// together, in the order in which the drawing gave that node its entries, and for each path
// position of every flow (DrawnFlow::start + j) the node that stands there.
struct HeldEntries {
  Nodeflow* entries;     // node after node
  const int* nodeStart;  // node g holds entries nodeStart[g]..nodeStart[g + 1] - 1
  int numNodes;
  const int* positionNode;  // per path position: its node g
  const DrawnFlow* flows;
  int numFlows;
  const int* draws;  // the policy's draws taken ahead, in the order in which it takes them
  int numDraws;      // all of them: the policy takes exactly these
};

// FillRawCacheWeights and CalculateP on a held run, on any thread: every entry ends as the two
// leave it in the tables, to the bit.
void FillRawCacheWeights(const HeldEntries& _run);
void CalculateP(const HeldEntries& _run);

// FillRawCacheWeights on a held run whose draws are not taken yet (the policy draws kAny): on
// the drawing thread, in the run's place of the random sequence, the draws taken from it and
// appended to *_draws for the FillRawCacheWeights that settles the run.
void DrawRawCacheWeights(const HeldEntries& _run, std::vector<int>* _draws);

// The draws of the random policy (PolicyDraws::kPerVisit) for one flow of a run whose entries are
// not placed yet, its path the node ids _path[0.._flowLen - 1]: on the drawing thread, in the
// run's place of the random sequence, appended to *_draws, as many and in the order in which the
// policy takes them once the entries are placed (one per visit of the flow to the node of each
// intermediate position).
void DrawPerVisit(const int* _path, int _flowLen, std::vector<int>* _draws);

#endif  // VELMORA_CACHE_CACHE_H_
