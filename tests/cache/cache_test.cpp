// Raw cache weight policies and the caching probability of the three sharing models.
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "CF/CF.h"
#include "args.h"
#include "network/network.h"

namespace {

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultArguments();
    ClearNetwork();
  }

  // A flow along column _x from (_x, 0) to (_x, _len - 1), with file cache weight 0.9.
  int StraightFlow(int _x, int _len, int _W = 4, double _per_data = 0.1, double _per_nack = 0.2) {
    int f = AddFlow(MakeNodeID(_x, 0), _W, 1);
    RouteTo(f, MakeNodeID(_x, _len - 1), _per_data, 0.1, _per_nack, 0.1, 0.05, 0.9);
    return f;
  }

  // Raw weights of flow _f's first entries at positions 1..flowLen-2.
  std::vector<double> Intermediate(int _f) {
    std::vector<double> v;
    for (int j = 1; j <= flows[_f].flowLen - 2; j++) {
      int id = flows[_f].nodes[j];
      v.push_back(FirstEntry(nodes[NodeX(id)][NodeY(id)], _f)->rawWeight);
    }
    return v;
  }
};

TEST_F(CacheTest, ShapePolicies) {
  struct Case {
    void (*fill)(double);
    int len;
    std::vector<double> want;
  };
  const Case cases[] = {
      {FillRawCacheWeightIncShape, 5, {0.25, 0.5, 1}},
      {FillRawCacheWeightDecShape, 5, {1, 0.5, 0.25}},
      {FillRawCacheWeightUShape, 7, {1, 0.5, 0.25, 0.5, 1}},
      {FillRawCacheWeightUShape, 6, {1, 0.5, 0.25, 0.5}},
      {FillRawCacheWeightUShape, 3, {1}},
      {FillRawCacheWeightInvUShape, 7, {0.5, 1, 1, 0.5, 0.25}},
      {FillRawCacheWeightInvUShape, 6, {0.5, 1, 1, 0.5}},
      {FillRawCacheWeightInvUShape, 4, {1, 1}},
      {FillRawCacheWeightInvUShape, 3, {1}},
      {FillRawCacheWeightUniform, 4, {1, 1}},
  };
  for (const Case& c : cases) {
    ClearNetwork();
    int f = StraightFlow(0, c.len);
    c.fill(1.0);
    EXPECT_EQ(Intermediate(f), c.want) << "flowLen " << c.len;
    // The sender keeps 0 and the final node the flow file's weight.
    EXPECT_EQ(nodes[0][0].flows[0].rawWeight, 0.0);
    EXPECT_EQ(nodes[0][c.len - 1].flows[0].rawWeight, 0.9);
  }
}

// The uniform policy writes every entry of a flow at a node where the flow stands at an
// intermediate position, its sender's and final node's entries included where its path passes
// them on the way, and nothing else: checked against that rule position by position, on paths
// that return to their sender, pass their final node before they end and cross each other.
TEST_F(CacheTest, UniformPolicyWritesEveryEntryOfANodeTheFlowPassesOnTheWay) {
  struct Leg {
    int flow, x, y;
  };
  const std::vector<std::vector<Leg>> cases = {
      {{0, 0, 3}},
      {{0, 2, 0}, {0, 0, 0}, {0, 0, 2}},             // back through its sender
      {{0, 0, 3}, {0, 0, 1}},                        // passes its final node (0, 1) on the way
      {{0, 3, 0}, {1, 3, 3}, {1, 0, 3}, {1, 0, 0}},  // flow 1 ends at flow 0's sender
      {{0, 1, 0}},                                   // two nodes: none intermediate
  };
  for (size_t c = 0; c < cases.size(); c++) {
    ClearNetwork();
    AddFlow(MakeNodeID(0, 0), 4, 1);
    AddFlow(MakeNodeID(3, 0), 4, 1);
    for (const Leg& l : cases[c])
      RouteTo(l.flow, MakeNodeID(l.x, l.y), 0.1, 0.1, 0.1, 0.1, 0.1, 0.9);
    // The entries that the rule writes, from the flows' positions.
    std::vector<const Nodeflow*> written;
    for (int i = 0; i < numFlows; i++)
      for (int j = 1; j <= flows[i].flowLen - 2; j++) {
        const Node& n = nodes[NodeX(flows[i].nodes[j])][NodeY(flows[i].nodes[j])];
        for (int k = 0; k < n.numFlows; k++)
          if (n.flows[k].flowIndex == i) written.push_back(&n.flows[k]);
      }
    FillRawCacheWeightUniform(0.25);
    for (int x = 0; x < kGridSize; x++)
      for (int y = 0; y < kGridSize; y++)
        for (int k = 0; k < nodes[x][y].numFlows; k++) {
          const Nodeflow& e = nodes[x][y].flows[k];
          const bool want = std::find(written.begin(), written.end(), &e) != written.end();
          const double before = e.nodePos == 0 ? 0.0 : 0.9;
          EXPECT_EQ(e.rawWeight, want ? 0.25 : before)
              << "case " << c << " node " << x << "," << y << " entry " << k;
        }
  }
}

TEST_F(CacheTest, ShortPathsAreNeverWrittenAndDrawNothing) {
  srand(11);
  int expected = rand();
  srand(11);
  int f1 = StraightFlow(0, 2);
  int f2 = AddFlow(MakeNodeID(5, 5), 4, 1);
  FillRawCacheWeightRandom();
  FillRawCacheWeightUniform(0.5);
  FillRawCacheWeightIncShape(1.0);
  FillRawCacheWeightInvUShape(1.0);
  FillRawCacheWeightPERHopLen(2, 2);
  EXPECT_EQ(nodes[0][1].flows[0].rawWeight, 0.9);
  EXPECT_EQ(flows[f1].flowLen, 2);
  EXPECT_EQ(flows[f2].flowLen, 1);
  EXPECT_EQ(rand(), expected);
}

TEST_F(CacheTest, RandomPolicyDrawsPerEntryInTraversalOrder) {
  // Flow 0: (0,0) -> (2,0) -> (0,0) -> (0,2); its path visits (1,0) at positions 1 and 3, and the
  // sender's node at position 4. Flow 1: a straight flow of 4 nodes along column 5.
  int f0 = AddFlow(0, 4, 1);
  RouteTo(f0, MakeNodeID(2, 0), 0.1, 0.1, 0.1, 0.1, 0.1, 0.9);
  RouteTo(f0, 0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.9);
  RouteTo(f0, MakeNodeID(0, 2), 0.1, 0.1, 0.1, 0.1, 0.1, 0.9);
  int f1 = StraightFlow(5, 4);
  ASSERT_EQ(flows[f0].flowLen, 7);

  srand(2024);
  std::vector<int> raw;
  std::vector<double> d;
  for (int i = 0; i < 16; i++) {
    raw.push_back(rand());
    d.push_back(ceil((raw.back() / 2147483647.0) / 0.05) * 0.05);
  }
  srand(2024);
  FillRawCacheWeightRandom();

  // Traversal: position 1 (1,0) draws for both entries (d0, d1), position 2 (2,0) d2, position
  // 3 (1,0) again d3, d4, position 4 the sender's node with two entries d5, d6, position 5 (0,1)
  // d7; then flow 1's positions 1 and 2, d8 and d9.
  const Node& n10 = nodes[1][0];
  EXPECT_EQ(n10.flows[0].rawWeight, d[3]) << "each visit draws anew for every entry";
  EXPECT_EQ(n10.flows[1].rawWeight, d[4]);
  EXPECT_EQ(nodes[2][0].flows[0].rawWeight, d[2]);
  EXPECT_EQ(nodes[0][0].flows[0].rawWeight, d[5]) << "the sender's own entry is matched too";
  EXPECT_EQ(nodes[0][0].flows[1].rawWeight, d[6]);
  EXPECT_EQ(nodes[0][1].flows[0].rawWeight, d[7]);
  EXPECT_EQ(nodes[0][2].flows[0].rawWeight, 0.9) << "the final node is not written";
  EXPECT_EQ(nodes[5][1].flows[0].rawWeight, d[8]);
  EXPECT_EQ(nodes[5][2].flows[0].rawWeight, d[9]);
  EXPECT_EQ(rand(), raw[10]) << "the policy consumed a different number of draws";
  for (int i = 0; i < 10; i++) {
    EXPECT_GE(d[i], 0.0);
    EXPECT_LE(d[i], 1.0);
    EXPECT_NEAR(d[i] / 0.05, std::round(d[i] / 0.05), 1e-9);
  }
  (void)f1;
}

TEST_F(CacheTest, ShapePoliciesWriteOnlyTheFirstEntryAtARevisitedNode) {
  // (0,0) -> (0,2) -> (0,0) -> (0,3): positions 1 and 3 on (0,1); the last visit in the traversal
  // order decides the first entry, the second entry keeps the file's weight.
  int f = AddFlow(0, 4, 1);
  RouteTo(f, MakeNodeID(0, 2), 0.1, 0.1, 0.1, 0.1, 0.1, 0.9);
  RouteTo(f, 0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.8);
  RouteTo(f, MakeNodeID(0, 3), 0.1, 0.1, 0.1, 0.1, 0.1, 0.7);
  ASSERT_EQ(flows[f].flowLen,
            8);  // positions 0..7: (0,0) (0,1) (0,2) (0,1) (0,0) (0,1) (0,2) (0,3)
  FillRawCacheWeightDecShape(1.0);
  // DecShape visits positions 1..6 with 1, 1/2, 1/4, 1/8, 1/16, 1/32.
  const Node& n01 = nodes[0][1];
  ASSERT_EQ(n01.numFlows, 3);
  EXPECT_EQ(n01.flows[0].rawWeight, 1.0 / 16) << "position 5 is the last visit of (0,1)";
  EXPECT_EQ(n01.flows[1].rawWeight, 0.8);
  EXPECT_EQ(n01.flows[2].rawWeight, 0.7);
  // Position 4 stands on the sender's node: its write lands on the sender's own entry.
  EXPECT_EQ(nodes[0][0].flows[0].rawWeight, 1.0 / 8);
  EXPECT_EQ(nodes[0][0].flows[1].rawWeight, 0.8);

  FillRawCacheWeightIncShape(1.0);
  // IncShape visits positions 6..1 with 1, 1/2, ..., 1/32: (0,1) ends with position 1's value.
  EXPECT_EQ(n01.flows[0].rawWeight, 1.0 / 32);
}

TEST_F(CacheTest, PerHopLengthPolicy) {
  struct Case {
    double a, b;
    int rtx;
    double per_data, per_nack, want;
  };
  const Case cases[] = {
      {2, 2, 0, 0.1, 0.2, 25 * 0.01 * 0.04},
      {2, 2, 1, 0.1, 0.2, 25 * 0.0001 * 0.0016},
      {0, 2, 0, 0.0, 0.0, 25},  // x^0 = 1 even for a zero rate
      {1, 0, 0, 0.5, 0.5, 0.25},
  };
  for (const Case& c : cases) {
    ClearNetwork();
    args.rtx = c.rtx;
    int f = StraightFlow(0, 5, 4, c.per_data, c.per_nack);
    FillRawCacheWeightPERHopLen(c.a, c.b);
    for (double w : Intermediate(f)) EXPECT_NEAR(w, c.want, 1e-12 * c.want) << c.a << " " << c.rtx;
  }
}

// Flows A (0,1)->(2,1) and B (1,0)->(1,2) share node (1,1) as their only intermediate node.
class SharedNodeTest : public CacheTest {
 protected:
  void Build(int _WA, int _WB, double _rawA, double _rawB) {
    int a = AddFlow(MakeNodeID(0, 1), _WA, 1);
    RouteTo(a, MakeNodeID(2, 1), 0.1, 0.1, 0.1, 0.1, 0.1, _rawA);
    int b = AddFlow(MakeNodeID(1, 0), _WB, 1);
    RouteTo(b, MakeNodeID(1, 2), 0.1, 0.1, 0.1, 0.1, 0.1, _rawB);
  }
  const Nodeflow& A() { return nodes[1][1].flows[0]; }
  const Nodeflow& B() { return nodes[1][1].flows[1]; }
};

TEST_F(CacheTest, PerHopLengthSharesFollowTheRatiosBeyondTheRangeOfADouble) {
  // Flow A of 3 path nodes and flow B of _lenB cross node (1, 1), A with a data error rate of
  // 0.1, B with 0.2 (NACK 0.1 for both): B's weight is 2^a (lenB / 3)^b times A's, while 3^b alone
  // leaves the range of a double beyond b = 646. The shares follow from that ratio.
  struct Case {
    double a, b;
    int lenB;
    bool rawFinite;  // whether the raw weights themselves are finite
  };
  const Case cases[] = {
      {2, 2, 3, true},         {2, 600, 3, true},      {2, 1000, 3, false}, {2, 1e300, 3, false},
      {2, HUGE_VAL, 3, false}, {1000, 1000, 3, false}, {2, 1000, 4, false}, {0, 2000, 4, false},
  };
  for (const Case& c : cases) {
    ClearNetwork();
    args.cachePolicy = CP_PERHOPLEN;
    args.a = c.a;
    args.b = c.b;
    args.C = 10;
    args.cacheSharing = CS_PROBABILISTIC;
    int a = AddFlow(MakeNodeID(0, 1), 10, 1);
    RouteTo(a, MakeNodeID(2, 1), 0.1, 0.1, 0.1, 0.1, 0.1, 0.5);
    int b = AddFlow(MakeNodeID(1, 0), 10, 1);
    RouteTo(b, MakeNodeID(1, c.lenB - 1), 0.2, 0.1, 0.1, 0.1, 0.1, 0.5);
    FillRawCacheWeights();
    CalculateP();
    const double lengths = c.lenB == 3 ? 0 : c.b * std::log(c.lenB / 3.0);  // 1^b = 1
    const double logRatio = c.a * std::log(2.0) + lengths;
    const double shareA = 1 / (1 + std::exp(logRatio));
    const Nodeflow& A = nodes[1][1].flows[0];
    const Nodeflow& B = nodes[1][1].flows[1];
    // The raw weights stay what the policy's product gives, finite or not.
    EXPECT_EQ(std::isfinite(A.rawWeight), c.rawFinite) << c.a << " " << c.b;
    EXPECT_NEAR(A.weight, shareA, 1e-11 * shareA) << c.a << " " << c.b << " " << c.lenB;
    EXPECT_NEAR(B.weight, 1 - shareA, 1e-12) << c.a << " " << c.b << " " << c.lenB;
    EXPECT_TRUE(std::isfinite(A.P) && std::isfinite(B.P)) << c.a << " " << c.b;
    EXPECT_GT(B.P, A.P) << c.a << " " << c.b;
  }
}

TEST_F(CacheTest, SingleEntryWorkedCases) {
  // One intermediate entry, W = 2, C = 1: the models give 1/2, E[min(X,1)]/2 = 0.75/2 twice.
  struct Case {
    int sharing;
    int C;
    double want;
  };
  const Case cases[] = {
      {CS_NOBERNOULLI, 1, 0.5}, {CS_COMPARTIMENTED, 1, 0.375}, {CS_PROBABILISTIC, 1, 0.375},
      {CS_NOBERNOULLI, 0, 0},   {CS_COMPARTIMENTED, 0, 0},     {CS_PROBABILISTIC, 0, 0},
      {CS_NOBERNOULLI, 5, 1},   {CS_COMPARTIMENTED, 2, 1},     {CS_PROBABILISTIC, 2, 1},
  };
  for (const Case& c : cases) {
    ClearNetwork();
    args.cacheSharing = c.sharing;
    args.C = c.C;
    StraightFlow(0, 3, 2);
    FillRawCacheWeightUniform(0.5);
    CalculateP();
    const Nodeflow& e = nodes[0][1].flows[0];
    EXPECT_EQ(e.weight, 1.0);
    EXPECT_DOUBLE_EQ(e.P, c.want) << "sharing " << c.sharing << " C " << c.C;
    // Sender and final node take no part.
    EXPECT_EQ(nodes[0][0].flows[0].P, 0.0);
    EXPECT_EQ(nodes[0][2].flows[0].P, 0.0);
    EXPECT_EQ(nodes[0][2].flows[0].weight, 0.0);
  }
}

TEST_F(SharedNodeTest, TwoEqualEntriesShareTheNode) {
  const double want[] = {0, 0, 0.21875};  // teta 1/4: (1 - 0.75^2) / 2
  for (int sharing = 0; sharing <= 2; sharing++) {
    ClearNetwork();
    args.cacheSharing = sharing;
    args.C = 1;
    Build(2, 2, 0.3, 0.3);
    CalculateP();
    EXPECT_EQ(A().weight, 0.5);
    EXPECT_EQ(B().weight, 0.5);
    EXPECT_DOUBLE_EQ(A().P, want[sharing]) << sharing;
    EXPECT_DOUBLE_EQ(B().P, want[sharing]) << sharing;
  }
}

TEST_F(SharedNodeTest, TruncationAndDifferentWindows) {
  // weight 0.75 of C = 2 is 1.5 slots: one whole slot of a window of 4.
  args.cacheSharing = CS_NOBERNOULLI;
  args.C = 2;
  Build(4, 4, 0.75, 0.25);
  CalculateP();
  EXPECT_EQ(A().P, 0.25);
  EXPECT_EQ(B().P, 0.0);

  // Probabilistic model, windows 2 and 4, equal weights, C = 1: each P is its own expected
  // count over its own window.
  ClearNetwork();
  args.cacheSharing = CS_PROBABILISTIC;
  args.C = 1;
  Build(2, 4, 0.5, 0.5);
  CalculateP();
  EXPECT_DOUBLE_EQ(A().P, (1 - 0.75 * 0.75) / 2);
  EXPECT_DOUBLE_EQ(B().P, (1 - pow(0.875, 4)) / 4);
}

TEST_F(SharedNodeTest, ZeroRawWeightsGiveZeroShares) {
  args.cacheSharing = CS_PROBABILISTIC;
  args.C = 3;
  Build(2, 2, 0, 0);
  CalculateP();
  EXPECT_EQ(A().weight, 0.0);
  EXPECT_EQ(A().P, 0.0);
  EXPECT_EQ(B().P, 0.0);
}

TEST_F(CacheTest, WindowsAbove170StayFiniteAndRight) {
  // E[min(X, c)] for X binomial(W, teta), computed here by the pmf recurrence in long double.
  auto expectedMin = [](int W, int c, double teta) {
    long double pmf = powl(1 - (long double)teta, W), sum = 0;
    for (int m = 0; m <= W; m++) {
      sum += pmf * (m < c ? m : c);
      pmf = pmf * (W - m) / (m + 1) * teta / (1 - (long double)teta);
    }
    return static_cast<double>(sum);
  };
  struct Case {
    int sharing, W, C;
  };
  const Case cases[] = {{CS_COMPARTIMENTED, 200, 100},
                        {CS_PROBABILISTIC, 400, 120},
                        {CS_COMPARTIMENTED, 1000, 999},
                        {CS_PROBABILISTIC, 171, 100}};
  for (const Case& c : cases) {
    ClearNetwork();
    args.cacheSharing = c.sharing;
    args.C = c.C;
    StraightFlow(0, 3, c.W);
    FillRawCacheWeightUniform(0.5);
    CalculateP();
    double P = nodes[0][1].flows[0].P;
    int csize = c.C < c.W ? c.C : c.W;
    double teta = static_cast<double>(csize) / c.W;
    ASSERT_TRUE(std::isfinite(P)) << c.W;
    EXPECT_GE(P, 0.0);
    EXPECT_LE(P, 1.0);
    EXPECT_NEAR(P, expectedMin(c.W, csize, teta) / c.W, 1e-12) << c.W;
  }
}

TEST(BinomialSumTest, SkippingZeroTermsKeepsEveryBit) {
  // The sums in log space form only the terms that are not exactly 0; summing every term in order,
  // as the model states it, must give the same bits, for shares inside and outside [0, 1].
  auto everyTerm = [](int W, int c, double teta) {
    double P = 0;
    for (int m = 1; m < c; m++) P = binomial_term(W, m, 1 - teta, teta) * m + P;
    for (int m = c < 0 ? 0 : c; m <= W; m++) P = binomial_term(W, m, 1 - teta, teta) * c + P;
    return P;
  };
  const int windows[] = {171, 300, 1000, 5000, 40000};
  const double tetas[] = {0, 1e-9, 0.003, 0.25, 0.5, 0.97, 1, -0.2, 1.3, 5e-324};
  for (int W : windows) {
    for (double teta : tetas) {
      for (int c : {INT_MIN, -3, 0, 1, 7, W / 3, W - 1, W}) {
        const double want = everyTerm(W, c, teta);
        const double got = BinomialCachedCount(W, c, teta);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << W << " " << c << " " << teta;
        } else {
          EXPECT_EQ(got, want) << W << " " << c << " " << teta;
        }
      }
    }
  }
}

TEST(BinomialSumTest, NoSlotsKeepExactlyPositiveZero) {
  // The sharing models skip the sum for a cache of no slots and a probability in [0, 1]: the
  // sum itself must then be +0, in the exact and in the log-space form alike.
  for (int W : {1, 2, 8, 170, 171, 5000, INT_MAX})
    for (double teta : {0.0, 5e-324, 1e-9, 0.5, 0.999, 1.0}) {
      const double P = BinomialCachedCount(W, 0, teta);
      EXPECT_EQ(P, 0.0) << W << " " << teta;
      EXPECT_FALSE(std::signbit(P)) << W << " " << teta;
    }
}

TEST(BinomialSumTest, WindowsUpToTheLargestIntAreQuickAndSound) {
  // A window of 2^31 - 1 used to run its counter past INT_MAX; E[min(X, c)] must lie in [0, c].
  const struct {
    int c;
    double teta;
  } cases[] = {{3, 3.0 / INT_MAX}, {INT_MAX, 1.0}, {INT_MAX / 2, 0.5}, {0, 0.0}, {5, 0.0}};
  for (const auto& k : cases) {
    const double P = BinomialCachedCount(INT_MAX, k.c, k.teta);
    EXPECT_GE(P, 0.0) << k.c;
    EXPECT_LE(P, static_cast<double>(k.c)) << k.c;
  }
  EXPECT_EQ(BinomialCachedCount(INT_MAX, INT_MAX, 1.0), static_cast<double>(INT_MAX));
  EXPECT_NEAR(BinomialCachedCount(INT_MAX, INT_MAX / 2, 0.5), INT_MAX / 2.0, 2e5);
  EXPECT_TRUE(std::isnan(BinomialCachedCount(INT_MAX, 4, NAN)));
}

TEST_F(CacheTest, ShareThatIsNotANumberGivesACachingProbabilityThatIsNotANumber) {
  // A nan raw weight (from the flow file, or -a nan under the per-hop policy) has no slot count;
  // its P is nan under every sharing model rather than an undefined conversion.
  for (int sharing = 0; sharing <= 2; sharing++) {
    ClearNetwork();
    args.cacheSharing = sharing;
    args.C = 3;
    StraightFlow(0, 3, 4);
    nodes[0][1].flows[0].rawWeight = NAN;
    CalculateP();
    EXPECT_TRUE(std::isnan(nodes[0][1].flows[0].P)) << sharing;
  }
  // An infinite weight with a cache of 0 is inf x 0.
  ClearNetwork();
  args.cacheSharing = CS_NOBERNOULLI;
  args.C = 0;
  StraightFlow(0, 3, 4);
  nodes[0][1].flows[0].rawWeight = INFINITY;
  CalculateP();
  EXPECT_TRUE(std::isnan(nodes[0][1].flows[0].P));
}

}  // namespace
