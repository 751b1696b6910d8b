#include "cache/cache.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "CF/CF.h"
#include "CF/link_table.h"
#include "cache/p_table.h"
#include "args.h"
#include "check.h"
#include "failure.h"
#include "network/network.h"

namespace {

Node& NodeOf(int _id) { return nodes[NodeX(_id)][NodeY(_id)]; }

// The entries of one node, in the order the drawing gave them.
struct NodeEntries {
  Nodeflow* flows;
  int numFlows;
};

// The policies and the sharing models read a run through one of these two: the tables, or a run
// held apart from them. Both give a node's entries in the same order, so every sum over a node
// runs in the same order either way.
struct GridRun {
  int numFlows() const { return ::numFlows; }
  int flowLen(int _i) const { return flows[_i].flowLen; }
  // The entries of the node at path position _j of flow _i.
  NodeEntries At(int _i, int _j) const {
    Node& n = NodeOf(flows[_i].nodes[_j]);
    return {n.flows, n.numFlows};
  }
  int numNodes() const { return numUsedNodes; }
  NodeEntries UsedNode(int _u) const {
    Node& n = nodes[usedNodes[_u] / kGridSize][usedNodes[_u] % kGridSize];
    return {n.flows, n.numFlows};
  }
  int Draw() { return rand(); }
};

struct HeldRun {
  const HeldEntries& run;
  int next = 0;  // the next of the random policy's draws
  int numFlows() const { return run.numFlows; }
  int flowLen(int _i) const { return run.flows[_i].flowLen; }
  NodeEntries At(int _i, int _j) const {
    return UsedNode(run.positionNode[run.flows[_i].start + _j]);
  }
  int numNodes() const { return run.numNodes; }
  NodeEntries UsedNode(int _g) const {
    return {run.entries + run.nodeStart[_g], run.nodeStart[_g + 1] - run.nodeStart[_g]};
  }
  int Draw() {
    // The draws were taken ahead as DrawsOf says the policy takes them: one more would read past
    // them, and the runs after this one would have other paths than the serial loop's.
    VELMORA_ASSERT(next < run.numDraws);
    return run.draws[next++];
  }
};

// A held run filled on the drawing thread, which takes the policy's draws from the random
// sequence as the tables' run does, and keeps them for the run's settling.
struct DrawingRun : HeldRun {
  std::vector<int>* taken;
  int Draw() {
    const int r = rand();
    taken->push_back(r);
    return r;
  }
};

// Writes _value on every entry of flow _i at the node of path position _j.
template <typename Run>
void SetAllEntries(const Run& _run, int _i, int _j, double _value) {
  NodeEntries n = _run.At(_i, _j);
  for (int k = 0; k < n.numFlows; k++)
    if (n.flows[k].flowIndex == _i) n.flows[k].rawWeight = _value;
}

// Writes _value on the first entry of flow _i at the node of path position _j only.
template <typename Run>
void SetFirstEntry(const Run& _run, int _i, int _j, double _value) {
  NodeEntries n = _run.At(_i, _j);
  for (int k = 0; k < n.numFlows; k++) {
    if (n.flows[k].flowIndex == _i) {
      n.flows[k].rawWeight = _value;
      return;
    }
  }
}

template <typename Run>
bool IsIntermediate(const Run& _run, const Nodeflow& _e) {
  return _e.nodePos != 0 && _e.nodePos != _run.flowLen(_e.flowIndex) - 1;
}
// Whole cache slots of a share _weight of a cache of _C packets, truncated toward zero and at
// most the window _W. The product is bounded before the conversion so that no share, however
// odd its raw weights, overflows an int. A share that is not a number (a raw weight or an -a/-b
// value read as nan, or an infinite weight times a cache of 0) has no slot count: false.
bool CompartmentSize(double _weight, int _C, int _W, int* _csize) {
  double slots = _weight * _C;
  if (std::isnan(slots)) return false;
  if (slots >= _W)
    *_csize = _W;
  else if (slots <= INT_MIN)
    *_csize = INT_MIN;
  else
    *_csize = static_cast<int>(slots);
  return true;
}

// The binomial sums by (W, c, teta): the nodes of a run share few distinct windows and shares,
// and the sum of a given triple is always the same number, so the sums are kept from call to
// call (the runs of an invocation and the points of a sweep mostly meet the same triples) up to
// kMaxSums of them, beyond which the table starts afresh. Each thread keeps its own, as runs
// held apart from the tables take their caching probabilities on the evaluating threads.
struct SumKey {
  int W, c;
  uint64_t teta;
  bool operator==(const SumKey& _o) const { return W == _o.W && c == _o.c && teta == _o.teta; }
};
struct SumKeyHash {
  size_t operator()(const SumKey& _k) const {
    uint64_t h = _k.teta * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<uint64_t>(static_cast<uint32_t>(_k.W)) << 32) ^ static_cast<uint32_t>(_k.c);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
thread_local std::unordered_map<SumKey, double, SumKeyHash> sums;
constexpr size_t kMaxSums = 4096;

// BinomialCachedCount(_W, _c, _teta), each triple formed once per thread and then read from the
// thread's sums.
double ExpectedCachedPackets(int _W, int _c, double _teta) {
  // No slots keep no packets: with a probability in [0, 1] every term of the sum is a finite
  // power times 0, so the sum is exactly +0 (the common case of a cache size of 0).
  if (_c == 0 && _teta >= 0 && _teta <= 1) return 0;
  SumKey key{_W, _c, 0};
  memcpy(&key.teta, &_teta, sizeof(double));
  auto it = sums.find(key);
  if (it != sums.end()) return it->second;
  double v = BinomialCachedCount(_W, _c, _teta);
  sums.emplace(key, v);
  return v;
}

template <typename Run>
void FillUniform(const Run& _run, double _cProb) {
  // Every entry of flow i at a node where flow i stands at an intermediate path position, as
  // SetAllEntries over the intermediate positions writes them, in one pass over the nodes'
  // entries: an entry made at an intermediate position, and the flow's entry at its sender or
  // final node where the path passes that node at an intermediate position too (each position
  // of a flow made the entry at its node that names the position). One value for all, so the
  // order of the writes does not matter.
  for (int u = 0; u < _run.numNodes(); u++) {
    NodeEntries n = _run.UsedNode(u);
    for (int k = 0; k < n.numFlows; k++) {
      Nodeflow& e = n.flows[k];
      bool write = IsIntermediate(_run, e);
      for (int l = 0; !write && l < n.numFlows; l++)
        write = n.flows[l].flowIndex == e.flowIndex && IsIntermediate(_run, n.flows[l]);
      if (write) e.rawWeight = _cProb;
    }
  }
}

// The random policy. Its draws are counted on a path alone, before the entries are placed, by
// DrawPerVisit below: a change of what it draws goes into both.
template <typename Run>
void FillRandom(Run& _run) {
  // One draw per matching entry and position, in traversal order: the draws continue the
  // sequence of the walks, so their number shapes the paths of the following runs.
  for (int i = 0; i < _run.numFlows(); i++) {
    for (int j = 1; j <= _run.flowLen(i) - 2; j++) {
      NodeEntries n = _run.At(i, j);
      for (int k = 0; k < n.numFlows; k++) {
        if (n.flows[k].flowIndex != i) continue;
        int r = _run.Draw();
        n.flows[k].rawWeight = ceil((r / 2147483647.0) / 0.05) * 0.05;
      }
    }
  }
}

template <typename Run>
void FillIncShape(const Run& _run, double _cProb) {
  // Full weight next to the final node, halving at each step towards the sender.
  for (int i = 0; i < _run.numFlows(); i++) {
    double q = 1.0;
    for (int j = _run.flowLen(i) - 2; j >= 1; j--) {
      SetFirstEntry(_run, i, j, _cProb / q);
      q = q + q;
    }
  }
}

template <typename Run>
void FillDecShape(const Run& _run, double _cProb) {
  // Full weight next to the sender, halving at each step towards the final node.
  for (int i = 0; i < _run.numFlows(); i++) {
    double q = 1.0;
    for (int j = 1; j <= _run.flowLen(i) - 2; j++) {
      SetFirstEntry(_run, i, j, _cProb / q);
      q = q + q;
    }
  }
}

template <typename Run>
void FillUShape(const Run& _run, double _cProb) {
  // Falls from full weight at position 1 to its lowest at position flowLen / 2, then rises.
  for (int i = 0; i < _run.numFlows(); i++) {
    int half = _run.flowLen(i) / 2;
    double q = 1.0;
    for (int j = 1; j <= _run.flowLen(i) - 2; j++) {
      SetFirstEntry(_run, i, j, _cProb / q);
      if (j < half)
        q = q + q;
      else
        q = q / 2.0;
    }
  }
}

template <typename Run>
void FillInvUShape(const Run& _run, double _cProb) {
  // Full weight at positions half - 1 and half, halving outwards on either side.
  for (int i = 0; i < _run.numFlows(); i++) {
    int half = _run.flowLen(i) / 2;
    double q = 1.0;
    for (int j = half - 1; j >= 1; j--) {
      SetFirstEntry(_run, i, j, _cProb / q);
      q = q + q;
    }
    q = 1.0;
    for (int j = half; j <= _run.flowLen(i) - 2; j++) {
      SetFirstEntry(_run, i, j, _cProb / q);
      q = q + q;
    }
  }
}

// The PER/hop-length weight of entry _e of a flow of _L path nodes: L^b x (pe_d x pe_n)^a from
// the residual data and NACK losses of the entry's own hop, formed as the model forms it.
double PERHopLenWeight(const Nodeflow& _e, double _L, double _a, double _b) {
  double pe_d = LinkPE(_e.per_data, _e.per_MAC_ack, args.rtx);
  double pe_n = LinkPE(_e.per_nack, _e.per_MAC_ack, args.rtx);
  double t = pow(_L, _b);
  double u = pow(pe_d, _a) * t;
  return pow(pe_n, _a) * u;
}

// log(_x^_y) with pow's conventions: x^0 and 1^y are 1 for every x and y.
double LogPow(double _x, double _y) {
  if (_y == 0 || _x == 1) return 0;
  return _y * std::log(_x);
}

// The error-rate factor (pe_d x pe_n)^a of the same weight in log space, where it stays finite
// long after the power itself leaves the range of a double.
double LogPERFactor(const Nodeflow& _e, double _a) {
  double pe_d = LinkPE(_e.per_data, _e.per_MAC_ack, args.rtx);
  double pe_n = LinkPE(_e.per_nack, _e.per_MAC_ack, args.rtx);
  return LogPow(pe_n, _a) + LogPow(pe_d, _a);
}

// log(w_k / w_r) for the PER/hop-length weights of two entries, from their path lengths and
// the log of their error-rate factors. The length factor (L_k / L_r)^b is formed from the ratio,
// and is exactly 1 for equal lengths, so that a huge b neither swamps the error rates nor turns
// an equal length into infinity minus infinity.
double LogWeightRatio(int _Lk, double _logPERk, int _Lr, double _logPERr, double _b) {
  const double lengths = _Lk == _Lr ? 0 : LogPow(static_cast<double>(_Lk) / _Lr, _b);
  return lengths + (_logPERk - _logPERr);
}

// Normalises the raw weights of node _n's intermediate entries by their ratios when they are
// those of the PER/hop-length policy: the shares depend on the ratios of the weights alone, so
// each weight is taken relative to the node's largest, and a ratio that a double holds gives a
// finite share even where the weights themselves are infinite or 0 x infinity. Nodes whose raw
// weights add up to a finite sum never come here, so their shares are those of the model's
// division. Returns false, leaving the shares to the division, under other policies.
template <typename Run>
bool NormaliseByRatios(const Run& _run, const NodeEntries* _n) {
  if (args.cachePolicy != CP_PERHOPLEN) return false;
  double logPER[kMaxNodeFlows];
  int length[kMaxNodeFlows];
  int largest = -1;
  for (int k = 0; k < _n->numFlows; k++) {
    const Nodeflow& e = _n->flows[k];
    if (!IsIntermediate(_run, e)) continue;
    logPER[k] = LogPERFactor(e, args.a);
    length[k] = _run.flowLen(e.flowIndex);
    if (largest < 0 ||
        LogWeightRatio(length[k], logPER[k], length[largest], logPER[largest], args.b) > 0)
      largest = k;
  }
  if (largest < 0) return true;
  double ratio[kMaxNodeFlows];
  double sum = 0;
  for (int k = 0; k < _n->numFlows; k++) {
    if (!IsIntermediate(_run, _n->flows[k])) continue;
    ratio[k] =
        std::exp(LogWeightRatio(length[k], logPER[k], length[largest], logPER[largest], args.b));
    sum += ratio[k];
  }
  for (int k = 0; k < _n->numFlows; k++) {
    Nodeflow& e = _n->flows[k];
    if (!IsIntermediate(_run, e)) continue;
    // The largest weight exactly 0: every share 0, as a sum of 0 gives.
    e.weight = logPER[largest] == -HUGE_VAL ? 0 : ratio[k] / sum;
  }
  return true;
}

template <typename Run>
void FillPERHopLen(const Run& _run, double _a, double _b) {
  for (int i = 0; i < _run.numFlows(); i++) {
    double L = _run.flowLen(i);
    for (int j = 1; j <= _run.flowLen(i) - 2; j++) {
      NodeEntries n = _run.At(i, j);
      for (int k = 0; k < n.numFlows; k++) {
        Nodeflow& e = n.flows[k];
        if (e.flowIndex != i) continue;
        e.rawWeight = PERHopLenWeight(e, L, _a, _b);
      }
    }
  }
}

// The trial policy, when one is set.
const TrialPolicy* trialPolicy = nullptr;

// The trial policy over the same run as the table's policies: its draws go through Run::Draw.
template <typename Run>
class PolicyRunOf final : public PolicyRun {
 public:
  explicit PolicyRunOf(Run& _run) : run_(_run) {}
  int numFlows() const override { return run_.numFlows(); }
  int flowLen(int _i) const override { return run_.flowLen(_i); }
  void SetWeight(int _i, int _j, double _value) override { SetAllEntries(run_, _i, _j, _value); }
  int Draw() override { return run_.Draw(); }

 private:
  Run& run_;
};

// The policy switch. What each policy draws is said beside it, in DrawsOf: a policy that draws
// is reproduced under -j only as DrawsOf describes its draws.
template <typename Run>
void FillWeights(Run& _run) {
  if (trialPolicy != nullptr && trialPolicy->number == args.cachePolicy) {
    PolicyRunOf<Run> run(_run);
    trialPolicy->fill(run);
    return;
  }
  switch (args.cachePolicy) {
    case CP_UNIFORM:
      FillUniform(_run, 0.5);
      break;
    case CP_RANDOM:
      FillRandom(_run);
      break;
    case CP_FROMFILE:
      break;  // the raw weights stay as read from the flow file
    case CP_INCSHAPE:
      FillIncShape(_run, 1.0);
      break;
    case CP_DECSHAPE:
      FillDecShape(_run, 1.0);
      break;
    case CP_USHAPE:
      FillUShape(_run, 1.0);
      break;
    case CP_INVUSHAPE:
      FillInvUShape(_run, 1.0);
      break;
    case CP_PERHOPLEN:
      FillPERHopLen(_run, args.a, args.b);
      break;
    default:
      PrintMessage(-3, "Error: invalid Cache Policy\n");
      EndWithStatus(-3);
  }
}

}  // namespace

PolicyDraws DrawsOf(int _policy) {
  if (trialPolicy != nullptr && trialPolicy->number == _policy) return trialPolicy->draws;
  // Every policy of the table named, without a default: a policy added to CPPolicy and not
  // here is a warning, an error where warnings are.
  switch (static_cast<CPPolicy>(_policy)) {
    case CP_RANDOM:
      return PolicyDraws::kPerVisit;  // FillRandom: one per matching entry and position
    case CP_UNIFORM:
    case CP_FROMFILE:
    case CP_INCSHAPE:
    case CP_DECSHAPE:
    case CP_USHAPE:
    case CP_INVUSHAPE:
    case CP_PERHOPLEN:
      return PolicyDraws::kNothing;
  }
  return PolicyDraws::kNothing;
}

void SetTrialPolicy(const TrialPolicy* _policy) { trialPolicy = _policy; }

namespace {

template <typename Run>
void SharesAndProbabilities(const Run& _run) {
  const int C = args.C;
  if (sums.size() > kMaxSums) sums.clear();
  // Each node's shares depend on its own entries alone, so the nodes that hold entries are taken
  // in the order of the list, and the others hold nothing to share.
  for (int u = 0; u < _run.numNodes(); u++) {
    const NodeEntries n = _run.UsedNode(u);
    double sumPc = 0;
    for (int k = 0; k < n.numFlows; k++)
      if (IsIntermediate(_run, n.flows[k])) sumPc += n.flows[k].rawWeight;

    // Raw weights beyond the range of a double (an infinite sum, or one that is not a number)
    // are shared out by their ratios where the policy allows.
    const bool shared = !std::isfinite(sumPc) && NormaliseByRatios(_run, &n);

    double totalP = 0;
    for (int k = 0; k < n.numFlows; k++) {
      Nodeflow& e = n.flows[k];
      if (!IsIntermediate(_run, e)) continue;
      const int W = e.W;
      if (!shared) e.weight = sumPc != 0 ? e.rawWeight / sumPc : 0;
      e.P = 0;
      switch (args.cacheSharing) {
        case CS_NOBERNOULLI: {
          // The node's slots divided in proportion to the weights, in whole packets.
          int csize;
          if (!CompartmentSize(e.weight, C, W, &csize)) {
            e.P = NAN;
            break;
          }
          e.P = static_cast<double>(csize) / W;
          break;
        }
        case CS_COMPARTIMENTED: {
          // Each packet offered to the flow's compartment with probability csize / W; the
          // compartment keeps at most csize of them.
          int csize;
          if (!CompartmentSize(e.weight, C, W, &csize)) {
            e.P = NAN;
            break;
          }
          double teta = static_cast<double>(csize) / W;
          e.P = ExpectedCachedPackets(W, csize, teta);
          if (e.P > W) e.P = W;
          e.P = e.P / W;
          break;
        }
        case CS_PROBABILISTIC: {
          // Each packet cached with probability teta in up to min(C, W) slots; the expected
          // counts are scaled to the cache size below when they exceed it together.
          int csize = C < W ? C : W;
          double teta = (csize * e.weight) / W;
          e.P = ExpectedCachedPackets(W, csize, teta);
          if (e.P > W) e.P = W;
          totalP = totalP + e.P;
          break;
        }
      }
    }

    if (args.cacheSharing == CS_PROBABILISTIC) {
      for (int k = 0; k < n.numFlows; k++) {
        Nodeflow& e = n.flows[k];
        if (!IsIntermediate(_run, e)) continue;
        if (totalP > C) e.P = e.P * (C / totalP);
        e.P = e.P / e.W;
      }
    }

    // A P table gives every intermediate entry its position's P in place of the model's; the
    // raw weights and the shares stay as the policy gave them.
    if (PTableGiven()) {
      for (int k = 0; k < n.numFlows; k++) {
        Nodeflow& e = n.flows[k];
        if (IsIntermediate(_run, e)) e.P = PTableP(e.flowIndex, e.nodePos);
      }
    }
  }
}

}  // namespace

void FillRawCacheWeights() {
  GridRun run;
  FillWeights(run);
}

void FillRawCacheWeightUniform(double _cProb) { FillUniform(GridRun(), _cProb); }

void FillRawCacheWeightRandom() {
  GridRun run;
  FillRandom(run);
}

void DrawPerVisit(const int* _path, int _flowLen, std::vector<int>* _draws) {
  // FillRandom's draws: at every intermediate position, one per entry of the flow at the node
  // there, and the flow has one entry at a node per visit of its path to it.
  int visits[kGridSize * kGridSize];
  for (int j = 0; j < _flowLen; j++) visits[NodeX(_path[j]) * kGridSize + NodeY(_path[j])] = 0;
  for (int j = 0; j < _flowLen; j++) visits[NodeX(_path[j]) * kGridSize + NodeY(_path[j])]++;
  for (int j = 1; j <= _flowLen - 2; j++)
    for (int k = visits[NodeX(_path[j]) * kGridSize + NodeY(_path[j])]; k > 0; k--)
      _draws->push_back(rand());
}

void FillRawCacheWeightIncShape(double _cProb) { FillIncShape(GridRun(), _cProb); }
void FillRawCacheWeightDecShape(double _cProb) { FillDecShape(GridRun(), _cProb); }
void FillRawCacheWeightUShape(double _cProb) { FillUShape(GridRun(), _cProb); }
void FillRawCacheWeightInvUShape(double _cProb) { FillInvUShape(GridRun(), _cProb); }

void FillRawCacheWeightPERHopLen(double _a, double _b) { FillPERHopLen(GridRun(), _a, _b); }

double BinomialCachedCount(int _W, int _c, double _teta) {
  // E[min(X, c)]: outcomes m below c keep m packets, the others c; m = 0 keeps none. Up to a
  // window of 170 the terms are formed literally; beyond, the binomial coefficient overflows and
  // each term is formed in log space instead.
  double P = 0;
  const int first = _c < 0 ? 0 : _c;  // first outcome that keeps c packets
  if (_W <= 170) {
    for (int m = 1; m < _c; m++)
      P = pow(1 - _teta, _W - m) * (pow(_teta, m) * (combinations(_W, m) * m)) + P;
    for (int m = first; m <= _W; m++)
      P = pow(1 - _teta, _W - m) * (pow(_teta, m) * (combinations(_W, m) * _c)) + P;
    return P;
  }
  // A window can reach 2^31 - 1, so only the terms that are not exactly 0 are formed: adding a
  // zero term (of either sign) to the sum, which is never -0, leaves it as it is. Once the sum is
  // not a number it stays so, and the remaining terms are not formed either.
  const double a = 1 - _teta, b = _teta;
  int lo = 0, hi = _W;
  if (std::isfinite(a) && std::isfinite(b)) binomial_nonzero_range(_W, a, b, &lo, &hi);
  // The counters are wider than int, as hi can be INT_MAX itself.
  for (int64_t m = std::max(1, lo); m < _c && m <= hi && !std::isnan(P); m++)
    P = binomial_term(_W, static_cast<int>(m), a, b) * static_cast<int>(m) + P;
  for (int64_t m = std::max(first, lo); m <= hi && !std::isnan(P); m++)
    P = binomial_term(_W, static_cast<int>(m), a, b) * _c + P;
  return P;
}

void CalculateP() { SharesAndProbabilities(GridRun()); }

void FillRawCacheWeights(const HeldEntries& _run) {
  HeldRun run{_run};
  FillWeights(run);
  // Every draw taken ahead is the policy's: the run's place in the random sequence ends where
  // the serial loop's does.
  VELMORA_ASSERT(run.next == _run.numDraws);
}

void DrawRawCacheWeights(const HeldEntries& _run, std::vector<int>* _draws) {
  VELMORA_ASSERT(_run.numDraws == 0);
  DrawingRun run{{_run}, _draws};
  FillWeights(run);
}

void CalculateP(const HeldEntries& _run) { SharesAndProbabilities(HeldRun{_run}); }
