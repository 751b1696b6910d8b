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
#include "args.h"
#include "evaluation/link_cache.h"
#include "failure.h"
#include "network/network.h"

namespace {

Node& NodeOf(int _id) { return nodes[NodeX(_id)][NodeY(_id)]; }

// Writes _value on every entry of flow _i at the node of path position _j.
void SetAllEntries(int _i, int _j, double _value) {
  Node& n = NodeOf(flows[_i].nodes[_j]);
  for (int k = 0; k < n.numFlows; k++)
    if (n.flows[k].flowIndex == _i) n.flows[k].rawWeight = _value;
}

// Writes _value on the first entry of flow _i at the node of path position _j only.
void SetFirstEntry(int _i, int _j, double _value) {
  Node& n = NodeOf(flows[_i].nodes[_j]);
  for (int k = 0; k < n.numFlows; k++) {
    if (n.flows[k].flowIndex == _i) {
      n.flows[k].rawWeight = _value;
      return;
    }
  }
}

bool IsIntermediate(const Nodeflow& _e) {
  return _e.nodePos != 0 && _e.nodePos != flows[_e.flowIndex].flowLen - 1;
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

// The binomial sums of one CalculateP call by (W, c, teta): the nodes of a run share few distinct
// windows and shares, and the sum of a given triple is always the same number.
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
std::unordered_map<SumKey, double, SumKeyHash> sums;

double CachedCount(int _W, int _c, double _teta) {
  SumKey key{_W, _c, 0};
  memcpy(&key.teta, &_teta, sizeof(double));
  auto it = sums.find(key);
  if (it != sums.end()) return it->second;
  double v = BinomialCachedCount(_W, _c, _teta);
  sums.emplace(key, v);
  return v;
}

}  // namespace

void FillRawCacheWeights() {
  switch (args.cachePolicy) {
    case CP_UNIFORM:
      FillRawCacheWeightUniform(0.5);
      break;
    case CP_RANDOM:
      FillRawCacheWeightRandom();
      break;
    case CP_FROMFILE:
      break;  // the raw weights stay as read from the flow file
    case CP_INCSHAPE:
      FillRawCacheWeightIncShape(1.0);
      break;
    case CP_DECSHAPE:
      FillRawCacheWeightDecShape(1.0);
      break;
    case CP_USHAPE:
      FillRawCacheWeightUShape(1.0);
      break;
    case CP_INVUSHAPE:
      FillRawCacheWeightInvUShape(1.0);
      break;
    case CP_PERHOPLEN:
      FillRawCacheWeightPERHopLen(args.a, args.b);
      break;
    default:
      PrintMessage(-3, "Error: invalid Cache Policy\n");
      EndWithStatus(-3);
  }
}

void FillRawCacheWeightUniform(double _cProb) {
  for (int i = 0; i < numFlows; i++)
    for (int j = 1; j <= flows[i].flowLen - 2; j++) SetAllEntries(i, j, _cProb);
}

void FillRawCacheWeightRandom() {
  // One draw per matching entry and position, in traversal order: the draws continue the
  // sequence of the walks, so their number shapes the paths of the following runs.
  for (int i = 0; i < numFlows; i++) {
    for (int j = 1; j <= flows[i].flowLen - 2; j++) {
      Node& n = NodeOf(flows[i].nodes[j]);
      for (int k = 0; k < n.numFlows; k++) {
        if (n.flows[k].flowIndex != i) continue;
        int r = rand();
        n.flows[k].rawWeight = ceil((r / 2147483647.0) / 0.05) * 0.05;
      }
    }
  }
}

void FillRawCacheWeightIncShape(double _cProb) {
  // Full weight next to the final node, halving at each step towards the sender.
  for (int i = 0; i < numFlows; i++) {
    double q = 1.0;
    for (int j = flows[i].flowLen - 2; j >= 1; j--) {
      SetFirstEntry(i, j, _cProb / q);
      q = q + q;
    }
  }
}

void FillRawCacheWeightDecShape(double _cProb) {
  // Full weight next to the sender, halving at each step towards the final node.
  for (int i = 0; i < numFlows; i++) {
    double q = 1.0;
    for (int j = 1; j <= flows[i].flowLen - 2; j++) {
      SetFirstEntry(i, j, _cProb / q);
      q = q + q;
    }
  }
}

void FillRawCacheWeightUShape(double _cProb) {
  // Falls from full weight at position 1 to its lowest at position flowLen / 2, then rises.
  for (int i = 0; i < numFlows; i++) {
    int half = flows[i].flowLen / 2;
    double q = 1.0;
    for (int j = 1; j <= flows[i].flowLen - 2; j++) {
      SetFirstEntry(i, j, _cProb / q);
      if (j < half)
        q = q + q;
      else
        q = q / 2.0;
    }
  }
}

void FillRawCacheWeightInvUShape(double _cProb) {
  // Full weight at positions half - 1 and half, halving outwards on either side.
  for (int i = 0; i < numFlows; i++) {
    int half = flows[i].flowLen / 2;
    double q = 1.0;
    for (int j = half - 1; j >= 1; j--) {
      SetFirstEntry(i, j, _cProb / q);
      q = q + q;
    }
    q = 1.0;
    for (int j = half; j <= flows[i].flowLen - 2; j++) {
      SetFirstEntry(i, j, _cProb / q);
      q = q + q;
    }
  }
}

namespace {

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
bool NormaliseByRatios(Node* _n) {
  if (args.cachePolicy != CP_PERHOPLEN) return false;
  double logPER[kMaxNodeFlows];
  int length[kMaxNodeFlows];
  int largest = -1;
  for (int k = 0; k < _n->numFlows; k++) {
    const Nodeflow& e = _n->flows[k];
    if (!IsIntermediate(e)) continue;
    logPER[k] = LogPERFactor(e, args.a);
    length[k] = flows[e.flowIndex].flowLen;
    if (largest < 0 ||
        LogWeightRatio(length[k], logPER[k], length[largest], logPER[largest], args.b) > 0)
      largest = k;
  }
  if (largest < 0) return true;
  double ratio[kMaxNodeFlows];
  double sum = 0;
  for (int k = 0; k < _n->numFlows; k++) {
    if (!IsIntermediate(_n->flows[k])) continue;
    ratio[k] =
        std::exp(LogWeightRatio(length[k], logPER[k], length[largest], logPER[largest], args.b));
    sum += ratio[k];
  }
  for (int k = 0; k < _n->numFlows; k++) {
    Nodeflow& e = _n->flows[k];
    if (!IsIntermediate(e)) continue;
    // The largest weight exactly 0: every share 0, as a sum of 0 gives.
    e.weight = logPER[largest] == -HUGE_VAL ? 0 : ratio[k] / sum;
  }
  return true;
}

}  // namespace

void FillRawCacheWeightPERHopLen(double _a, double _b) {
  for (int i = 0; i < numFlows; i++) {
    double L = flows[i].flowLen;
    for (int j = 1; j <= flows[i].flowLen - 2; j++) {
      Node& n = NodeOf(flows[i].nodes[j]);
      for (int k = 0; k < n.numFlows; k++) {
        Nodeflow& e = n.flows[k];
        if (e.flowIndex != i) continue;
        e.rawWeight = PERHopLenWeight(e, L, _a, _b);
      }
    }
  }
}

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

void CalculateP() {
  const int C = args.C;
  sums.clear();
  // Each node's shares depend on its own entries alone, so the nodes that hold entries are taken
  // in the order of the list, and the others hold nothing to share.
  for (int u = 0; u < numUsedNodes; u++) {
    Node& n = nodes[usedNodes[u] / kGridSize][usedNodes[u] % kGridSize];
    double sumPc = 0;
    for (int k = 0; k < n.numFlows; k++)
      if (IsIntermediate(n.flows[k])) sumPc += n.flows[k].rawWeight;

    // Raw weights beyond the range of a double (an infinite sum, or one that is not a number)
    // are shared out by their ratios where the policy allows.
    const bool shared = !std::isfinite(sumPc) && NormaliseByRatios(&n);

    double totalP = 0;
    for (int k = 0; k < n.numFlows; k++) {
      Nodeflow& e = n.flows[k];
      if (!IsIntermediate(e)) continue;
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
          e.P = CachedCount(W, csize, teta);
          if (e.P > W) e.P = W;
          e.P = e.P / W;
          break;
        }
        case CS_PROBABILISTIC: {
          // Each packet cached with probability teta in up to min(C, W) slots; the expected
          // counts are scaled to the cache size below when they exceed it together.
          int csize = C < W ? C : W;
          double teta = (csize * e.weight) / W;
          e.P = CachedCount(W, csize, teta);
          if (e.P > W) e.P = W;
          totalP = totalP + e.P;
          break;
        }
      }
    }

    if (args.cacheSharing == CS_PROBABILISTIC) {
      for (int k = 0; k < n.numFlows; k++) {
        Nodeflow& e = n.flows[k];
        if (!IsIntermediate(e)) continue;
        if (totalP > C) e.P = e.P * (C / totalP);
        e.P = e.P / e.W;
      }
    }
  }
}
