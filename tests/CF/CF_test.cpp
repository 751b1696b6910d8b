// Unit tests of the transport cost model. Besides the worked values of the model, the recursion
// and the cost rows are checked against oracles that derive the same quantities from the process
// itself in another way: the link exchange as a forward recursion over attempts, the delivery
// states as a Markov chain over the furthest holder, and the costs per position by linearity of
// expectation over the hops each packet crosses.
#include "CF/CF.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const int kMaxHops = 39;

// The per-hop vectors of one flow, indexed by hop 1..n as the program's are. Index 0 holds NaN,
// so that any read of it shows up as a not-a-number result.
struct TestFlow {
  int n = 1;
  int W = 2;
  int M = 1;
  double PE[kMaxHops + 1];
  double PE_nack[kMaxHops + 1];
  double PE_ear[kMaxHops + 1];
  double PE_ack[kMaxHops + 1];
  double cp[kMaxHops + 1];
  double costDataS[kMaxHops + 1], costDataF[kMaxHops + 1];
  double costNackS[kMaxHops + 1], costNackF[kMaxHops + 1];
  double costEarS[kMaxHops + 1], costEarF[kMaxHops + 1];
  double costAckS[kMaxHops + 1], costAckF[kMaxHops + 1];

  explicit TestFlow(int _n) : n(_n) {
    double* all[] = {PE,        PE_nack,   PE_ear,   PE_ack,   cp,       costDataS, costDataF,
                     costNackS, costNackF, costEarS, costEarF, costAckS, costAckF};
    for (double* v : all)
      for (int x = 0; x <= kMaxHops; x++) v[x] = x == 0 ? kNaN : 0.0;
  }
};

// A rate in [0, 1], now and then exactly 0 or exactly 1.
double RandomRate(std::mt19937& _rng) {
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(_rng);
  if (u < 0.05) return 0.0;
  if (u < 0.08) return 1.0;
  return std::uniform_real_distribution<double>(0.0, 1.0)(_rng);
}

int RandomHops(std::mt19937& _rng, int _max) {
  return std::uniform_int_distribution<int>(1, _max)(_rng);
}

TestFlow RandomFlow(std::mt19937& _rng, int _n) {
  TestFlow fl(_n);
  std::uniform_real_distribution<double> cost(1.0, 5.0);
  for (int x = 1; x <= _n; x++) {
    fl.PE[x] = RandomRate(_rng);
    fl.PE_nack[x] = RandomRate(_rng);
    fl.PE_ear[x] = RandomRate(_rng);
    fl.PE_ack[x] = RandomRate(_rng);
    fl.cp[x] = x < _n ? RandomRate(_rng) : kNaN;  // the receiver keeps no copy: never read
    fl.costDataS[x] = cost(_rng);
    fl.costDataF[x] = cost(_rng);
    fl.costNackS[x] = cost(_rng);
    fl.costNackF[x] = cost(_rng);
    fl.costEarS[x] = cost(_rng);
    fl.costEarF[x] = cost(_rng);
    fl.costAckS[x] = cost(_rng);
    fl.costAckF[x] = cost(_rng);
  }
  fl.W = std::uniform_int_distribution<int>(1, 8)(_rng);
  fl.M = std::uniform_int_distribution<int>(0, fl.W)(_rng);
  return fl;
}

double PepOf(const TestFlow& _fl, int _h, int _k, int _wEAR) {
  return Pep(_fl.n, _h, _k, _fl.PE, _fl.PE_nack, _fl.PE_ear, _fl.cp, _fl.W, _fl.M, _wEAR);
}

void CFMACOf(const TestFlow& _fl, int _h, int _k, int _wEAR, int _wNACK, int _NACKtoSrc,
             double* _row) {
  CF_MAC(_fl.n, _h, _k, _fl.PE, _fl.PE_nack, _fl.PE_ear, _fl.cp, _fl.costDataS, _fl.costDataF,
         _fl.costNackS, _fl.costNackF, _fl.costEarS, _fl.costEarF, _fl.W, _fl.M, _wEAR, _wNACK,
         _NACKtoSrc, _row);
}

void CostACKOf(const TestFlow& _fl, int _k, int _wEAR, double* _row) {
  CostACK(_fl.n, _k, _fl.PE_ear, _fl.PE_ack, _fl.costEarS, _fl.costEarF, _fl.costAckS, _fl.costAckF,
          _fl.W, _wEAR, _row);
}

double ProbAllCross(const double* _pe, int _a, int _b) {
  double p = 1;
  for (int x = _a; x <= _b; x++) p *= 1 - _pe[x];
  return p;
}

// ---- Oracles ---------------------------------------------------------------------------------

// Expected transmissions on a hop given delivery, by a forward recursion over the attempts: the
// mass of exchanges still running with no frame arrived yet (a) or with an unacknowledged frame
// arrived (b), with their accumulated expected costs.
double LinkCostOracle(double _pd, double _pa, int _rtx) {
  const double lost = _pd, unacked = (1 - _pd) * _pa, acked = (1 - _pd) * (1 - _pa);
  double a = 1, costA = 0, b = 0, costB = 0, done = 0, costDone = 0;
  for (int t = 0; t <= _rtx; t++) {
    // Each attempt: a lost frame costs 1, an arrived frame 2; an acknowledged one ends it.
    done += (a + b) * acked;
    costDone += (costA + costB) * acked + 2 * (a + b) * acked;
    double nextA = a * lost, nextCostA = costA * lost + a * lost;
    double nextB = a * unacked + b * (lost + unacked);
    double nextCostB =
        costA * unacked + 2 * a * unacked + costB * (lost + unacked) + b * lost + 2 * b * unacked;
    a = nextA, costA = nextCostA, b = nextB, costB = nextCostB;
  }
  return (costDone + costB) / (done + b);
}

// Outcome of one transmission from holder _j: probability of each new state 0..n (n delivered,
// j when no further copy was kept before the loss).
std::vector<double> Retransmission(const TestFlow& _fl, int _j) {
  const int n = _fl.n;
  std::vector<double> out(n + 1, 0.0), travelling(n + 1, 0.0);
  travelling[_j] = 1;  // still on its way, indexed by the furthest holder so far
  for (int x = _j + 1; x <= n; x++) {
    for (int holder = _j; holder < x; holder++) {
      out[holder] += travelling[holder] * _fl.PE[x];
      travelling[holder] *= 1 - _fl.PE[x];
    }
    if (x == n) {
      for (int holder = _j; holder < x; holder++) out[n] += travelling[holder];
    } else {
      double kept = 0;
      for (int holder = _j; holder < x; holder++) {
        kept += travelling[holder] * _fl.cp[x];
        travelling[holder] *= 1 - _fl.cp[x];
      }
      travelling[x] = kept;
    }
  }
  return out;
}

// State distributions after iterations 1.._K as a Markov chain; [k][s + 1] is state s.
std::vector<std::vector<double>> StateOracle(const TestFlow& _fl, int _K, int _wEAR) {
  const int n = _fl.n;
  std::vector<std::vector<double>> dist(_K + 1, std::vector<double>(n + 2, 0.0));
  std::vector<double> first = Retransmission(_fl, 0);
  for (int s = 1; s <= n; s++) dist[1][s + 1] = first[s];
  dist[1][1] = first[0] * _fl.M / _fl.W;
  dist[1][0] = first[0] * (_fl.W - _fl.M) / _fl.W;
  double E = _wEAR ? ProbAllCross(_fl.PE_ear, 1, n) : 1.0;
  for (int k = 2; k <= _K; k++) {
    std::vector<double>& next = dist[k];
    next[0] = dist[k - 1][0];
    next[n + 1] = dist[k - 1][n + 1];
    for (int j = 0; j < n; j++) {
      double from = dist[k - 1][j + 1];
      double go = E * ProbAllCross(_fl.PE_nack, j + 1, n);
      next[j + 1] += from * (1 - go);
      std::vector<double> out = Retransmission(_fl, j);
      for (int s = 0; s <= n; s++) next[s + 1] += from * go * out[s];
    }
  }
  return dist;
}

// Expected cost per position of one packet sent forwards (data, EAR) from position _from: hop z
// is paid by position z - 1 when it is reached, its success or failure cost by the probability
// of each.
void ForwardWalk(const double* _pe, const double* _costS, const double* _costF, double _scale,
                 int _from, int _n, double _weight, std::vector<double>& _row) {
  double reach = _weight;
  for (int z = _from + 1; z <= _n; z++) {
    _row[z - 1] += reach * ((1 - _pe[z]) * _costS[z] + _pe[z] * _costF[z]) * _scale;
    reach *= 1 - _pe[z];
  }
}

// The same for a packet sent backwards (NACK, ACK) from position _from to position _to: hop z is
// paid by position z.
void BackwardWalk(const double* _pe, const double* _costS, const double* _costF, double _scale,
                  int _from, int _to, double _weight, std::vector<double>& _row) {
  double reach = _weight;
  for (int z = _from; z >= _to + 1; z--) {
    _row[z] += reach * ((1 - _pe[z]) * _costS[z] + _pe[z] * _costF[z]) * _scale;
    reach *= 1 - _pe[z];
  }
}

// Expected cost per position of iteration _k of the recovery process, over all its outcomes.
std::vector<double> IterationCostOracle(const TestFlow& _fl, const std::vector<double>& _before,
                                        int _k, int _wEAR, int _wNACK, int _NACKtoSrc) {
  const int n = _fl.n;
  const double perPacket = 1.0 / _fl.W;
  std::vector<double> row(n + 1, 0.0);
  if (_k == 1) {
    ForwardWalk(_fl.PE, _fl.costDataS, _fl.costDataF, 1.0, 0, n, 1.0, row);
    return row;
  }
  double E = _wEAR ? ProbAllCross(_fl.PE_ear, 1, n) : 1.0;
  for (int j = 0; j < n; j++) {
    double p = _before[j + 1];
    if (_wEAR) ForwardWalk(_fl.PE_ear, _fl.costEarS, _fl.costEarF, perPacket, 0, n, p, row);
    if (_wNACK)
      BackwardWalk(_fl.PE_nack, _fl.costNackS, _fl.costNackF, perPacket, n, j, p * E, row);
    double nacked = p * E * ProbAllCross(_fl.PE_nack, j + 1, n);
    if (_wNACK && _NACKtoSrc)
      BackwardWalk(_fl.PE_nack, _fl.costNackS, _fl.costNackF, perPacket, j, 0, nacked, row);
    ForwardWalk(_fl.PE, _fl.costDataS, _fl.costDataF, 1.0, j, n, nacked, row);
  }
  return row;
}

// Expected cost per position of final-acknowledgement attempt _k: the EAR from attempt 2 on,
// and the ACK when the EAR has arrived, all weighted by the chance that no ACK came before.
std::vector<double> AckCostOracle(const TestFlow& _fl, int _k, int _wEAR) {
  const int n = _fl.n;
  const double perPacket = 1.0 / _fl.W;
  std::vector<double> row(n + 1, 0.0);
  double ack = ProbAllCross(_fl.PE_ack, 1, n);
  double D = _wEAR ? ProbAllCross(_fl.PE_ear, 1, n) : 1.0;
  double pending = _k == 1 ? 1.0 : (1 - ack) * std::pow(1 - D * ack, _k - 2);
  if (_k >= 2 && _wEAR)
    ForwardWalk(_fl.PE_ear, _fl.costEarS, _fl.costEarF, perPacket, 0, n, pending, row);
  BackwardWalk(_fl.PE_ack, _fl.costAckS, _fl.costAckF, perPacket, n, 0, _k == 1 ? 1.0 : pending * D,
               row);
  return row;
}

void ExpectRowNear(const std::vector<double>& _expected, const double* _row, int _n, double _rel) {
  for (int p = 0; p <= _n; p++)
    EXPECT_NEAR(_row[p], _expected[p], _rel * (1 + std::fabs(_expected[p]))) << "position " << p;
}

// Runs _work on a thread with a 128 KiB stack and waits for it at most _limit. A recursion that
// descends one frame per iteration overflows such a stack long before 9999 levels (and crashes
// the test), and work that is still running after the limit ends the test binary at once with a
// failure instead of stalling the suite.
struct SmallStackJob {
  std::function<void()> work;
  std::promise<void> done;
};

void* RunSmallStackJob(void* _job) {
  SmallStackJob* job = static_cast<SmallStackJob*>(_job);
  job->work();
  job->done.set_value();
  return nullptr;
}

void RunOnSmallStack(std::function<void()> _work, std::chrono::seconds _limit) {
  SmallStackJob* job = new SmallStackJob{std::move(_work), {}};
  std::future<void> done = job->done.get_future();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  int created = pthread_create(&thread, &attr, RunSmallStackJob, job);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  if (done.wait_for(_limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: still running after %lld s\n",
                 static_cast<long long>(_limit.count()));
    std::_Exit(1);
  }
  pthread_join(thread, nullptr);
  delete job;
}

// Every test starts from an enabled, reset memo, as a flow's evaluation does.
class CFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableCache(1);
    ResetCache();
  }
  void TearDown() override { EnableCache(0); }
};

// The one-hop flow of the model's worked values.
TestFlow OneHop() {
  TestFlow fl(1);
  fl.PE[1] = fl.PE_nack[1] = fl.PE_ear[1] = fl.PE_ack[1] = 0.5;
  fl.W = 2;
  fl.M = 1;
  fl.costDataS[1] = fl.costNackS[1] = fl.costEarS[1] = fl.costAckS[1] = 1;
  fl.costDataF[1] = 2;
  fl.costNackF[1] = fl.costEarF[1] = fl.costAckF[1] = 3;
  return fl;
}

// ---- Link model and binomial helpers ---------------------------------------------------------

TEST(FactorialTest, EdgeValues) {
  EXPECT_EQ(factorial(-3), 1);
  EXPECT_EQ(factorial(0), 1);
  EXPECT_EQ(factorial(1), 1);
  EXPECT_EQ(factorial(5), 120);
  EXPECT_EQ(factorial(20), 2432902008176640000.0);
}

TEST(CombinationsTest, EdgeValues) {
  struct Case {
    int n, k;
    double expected;
  } const cases[] = {{5, 2, 10},      {5, 0, 1},     {5, 5, 1},     {5, 6, 0},
                     {0, 0, 0},       {-2, 0, 0},    {170, 1, 170}, {171, 1, 171},
                     {200, 2, 19900}, {300, 300, 1}, {300, 301, 0}, {60, 30, 118264581564861424.0}};
  for (const Case& c : cases)
    EXPECT_NEAR(combinations(c.n, c.k), c.expected, 1e-13 * c.expected)
        << "C(" << c.n << ", " << c.k << ")";
}

// Pascal's rule across the bound where the factorials overflow, and far beyond it.
TEST(CombinationsTest, PascalRuleHoldsBeyondFactorialRange) {
  for (int n : {171, 172, 400, 1000})
    for (int k : {1, 2, 50, 85, n / 2, n - 1}) {
      double expected = combinations(n - 1, k) + combinations(n - 1, k - 1);
      ASSERT_TRUE(std::isfinite(combinations(n, k)));
      EXPECT_NEAR(combinations(n, k), expected, 1e-11 * expected) << n << " " << k;
    }
}

TEST(BinomialTermTest, PascalRuleAcrossTheBound) {
  const double a = 0.3, b = 0.7;
  for (int n : {171, 172, 250})
    for (int k = 0; k <= n; k += 7) {
      double expected = a * binomial_term(n - 1, k, a, b) + b * binomial_term(n - 1, k - 1, a, b);
      EXPECT_NEAR(binomial_term(n, k, a, b), expected, 1e-11 * expected) << n << " " << k;
    }
}

// The terms of a binomial distribution add up to 1 and have mean n p, for n far above 170.
TEST(BinomialTermTest, BinomialDistributionSumsToOne) {
  for (int n : {171, 500, 5000})
    for (double p : {0.01, 0.5, 0.93}) {
      double total = 0, mean = 0;
      for (int k = 0; k <= n; k++) {
        double t = binomial_term(n, k, 1 - p, p);
        ASSERT_TRUE(std::isfinite(t));
        total += t;
        mean += k * t;
      }
      EXPECT_NEAR(total, 1.0, 1e-10) << n << " " << p;
      EXPECT_NEAR(mean, n * p, 1e-10 * n) << n << " " << p;
    }
}

TEST(BinomialTermTest, ZeroAndNegativeBases) {
  struct Case {
    int n, k;
    double a, b, expected;
  } const cases[] = {
      {200, 0, 0.5, 0.0, std::pow(0.5, 200)},  // 0^0 = 1
      {200, 200, 0.0, 0.5, std::pow(0.5, 200)},
      {200, 3, 0.0, 0.5, 0.0},
      {200, 197, 0.5, 0.0, 0.0},
      {200, 200, 0.0, 1.0, 1.0},
      {200, 0, 0.0, 0.0, 0.0},
      {200, 201, 0.5, 0.5, 0.0},
      {200, -1, 0.5, 0.5, 0.0},
      {201, 1, -1.0, 1.0, 201.0},  // (-1)^200
      {201, 0, -1.0, 1.0, -1.0},   // (-1)^201
      {201, 200, 1.0, -1.0, 201.0},
      {201, 199, 1.0, -1.0, -201.0 * 200 / 2},
      {5, 2, -0.5, 0.5, 10 * -0.125 * 0.25},
      {0, 0, 0.0, 0.0, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(binomial_term(c.n, c.k, c.a, c.b), c.expected, 1e-12 * std::fabs(c.expected))
        << c.n << " " << c.k << " " << c.a << " " << c.b;
}

TEST(MACPETest, ResidualLoss) {
  struct Case {
    double per;
    int rtx;
    double expected;
  } const cases[] = {
      {0.2, 0, 0.2}, {0.2, 2, 0.008},  {0.0, 0, 0.0},  {0.0, 5, 0.0}, {1.0, 0, 1.0},
      {1.0, 7, 1.0}, {0.5, 3, 0.0625}, {1e-17, 0, 0.0}};  // 1 - rate rounds to 1: no residual loss
  for (const Case& c : cases)
    for (double ack : {0.0, 0.3, 1.0})
      EXPECT_NEAR(MAC_PE(c.per, ack, c.rtx), c.expected, 1e-15) << c.per << " " << c.rtx;
}

TEST(MACTxCostLinkTest, WorkedValues) {
  EXPECT_DOUBLE_EQ(MAC_TxCost_Link(1, 0.1, 0.1, 0), 2.0);
  EXPECT_NEAR(MAC_TxCost_Link(1, 0.1, 0.1, 1), 249.0 / 110, 1e-14);
  EXPECT_NEAR(MAC_TxCost_Link(1, 0.1, 0.1, 2), 8617.0 / 3700, 1e-14);
  EXPECT_NEAR(MAC_TxCost_Link(1, 0.1, 0.1, 3), 2.34246, 5e-6);
  EXPECT_DOUBLE_EQ(MAC_TxCost_Link(1, 0.0, 0.5, 1), 3.0);
}

TEST(MACTxCostLinkTest, ClosedForms) {
  const double rates[] = {0.0, 0.05, 0.3, 0.5, 0.77, 0.99};
  for (double pd : rates)
    for (double pa : rates) {
      EXPECT_DOUBLE_EQ(MAC_TxCost_Link(1, pd, pa, 0), 2.0);
      EXPECT_NEAR(MAC_TxCost_Link(1, pd, pa, 1), (2 + 2 * pa + 3 * pd - pa * pd) / (1 + pd), 1e-14)
          << pd << " " << pa;
    }
  // No frame is lost: twice the expected number of attempts, an attempt being repeated while its
  // acknowledgement is lost.
  for (double pa : rates)
    for (int rtx : {0, 1, 2, 5, 30}) {
      double attempts = 0;
      for (int i = 0; i <= rtx; i++) attempts += std::pow(pa, i);
      EXPECT_NEAR(MAC_TxCost_Link(1, 0.0, pa, rtx), 2 * attempts, 1e-12) << pa << " " << rtx;
    }
}

TEST(MACTxCostLinkTest, MatchesForwardRecursionOverAttempts) {
  std::mt19937 rng(6101);
  std::uniform_real_distribution<double> rate(0.0, 0.95);
  for (int rtx : {1, 2, 3, 4, 7, 12, 50, 169, 170, 171, 200, 400}) {
    for (int trial = 0; trial < 5; trial++) {
      double pd = rate(rng), pa = rate(rng);
      double cost = MAC_TxCost_Link(1, pd, pa, rtx);
      ASSERT_TRUE(std::isfinite(cost)) << pd << " " << pa << " " << rtx;
      EXPECT_NEAR(cost, LinkCostOracle(pd, pa, rtx), 1e-10 * cost) << pd << " " << pa << " " << rtx;
    }
  }
}

TEST(MACTxCostLinkTest, EdgeCases) {
  for (int rtx : {0, 1, 3, 200}) {
    for (double pd : {0.0, 0.4, 1.0}) {
      // Given loss every attempt was made; any _success other than 1 means loss.
      EXPECT_EQ(MAC_TxCost_Link(0, pd, 0.3, rtx), rtx + 1);
      EXPECT_EQ(MAC_TxCost_Link(2, pd, 0.3, rtx), rtx + 1);
      EXPECT_EQ(MAC_TxCost_Link(-1, pd, 0.3, rtx), rtx + 1);
    }
    // Every frame arrives and every acknowledgement is lost.
    EXPECT_NEAR(MAC_TxCost_Link(1, 0.0, 1.0, rtx), 2.0 * (rtx + 1), 1e-9) << rtx;
    // A dead link delivers nothing: its cost given delivery is 0, not 0/0.
    for (double pa : {0.0, 0.5, 1.0}) EXPECT_EQ(MAC_TxCost_Link(1, 1.0, pa, rtx), 0.0) << rtx;
  }
  // With many retransmissions the cost tends to that of an unbounded exchange,
  // (2 - pd) / ((1 - pd)(1 - pa)) by Wald's identity; at 1500 the binomial coefficients
  // themselves exceed the range of double.
  for (int rtx : {200, 1500}) EXPECT_NEAR(MAC_TxCost_Link(1, 0.1, 0.1, rtx), 1.9 / 0.81, 1e-12);
  EXPECT_NEAR(MAC_TxCost_Link(1, 0.9, 0.5, 1500), LinkCostOracle(0.9, 0.5, 1500), 1e-10);
}

// ---- Delivery probability recursion ----------------------------------------------------------

TEST_F(CFTest, PepOneHopWorkedValues) {
  struct Case {
    int wEAR, k;
    double lost, source, delivered;
  } const cases[] = {{0, 1, 0.25, 0.25, 0.5},
                     {0, 2, 0.25, 0.1875, 0.5625},
                     {1, 1, 0.25, 0.25, 0.5},
                     {1, 2, 0.25, 0.21875, 0.53125}};
  const TestFlow fl = OneHop();
  for (int cache : {1, 0}) {
    for (const Case& c : cases) {
      EnableCache(cache);
      ResetCache();
      EXPECT_DOUBLE_EQ(PepOf(fl, -1, c.k, c.wEAR), c.lost) << c.wEAR << " " << c.k;
      EXPECT_DOUBLE_EQ(PepOf(fl, 0, c.k, c.wEAR), c.source) << c.wEAR << " " << c.k;
      EXPECT_DOUBLE_EQ(PepOf(fl, 1, c.k, c.wEAR), c.delivered) << c.wEAR << " " << c.k;
    }
  }
}

// Over seeded random flows: the states form a distribution that matches the Markov chain of the
// process, delivery never decreases, the lost state never changes, and the memo changes no bit.
TEST_F(CFTest, PepMatchesMarkovChainOfTheProcess) {
  std::mt19937 rng(4242);
  const int K = 30;
  for (int trial = 0; trial < 40; trial++) {
    const TestFlow fl = RandomFlow(rng, RandomHops(rng, 8));
    const int n = fl.n;
    const int wEAR = trial % 3 != 0;
    std::vector<std::vector<double>> oracle = StateOracle(fl, K, wEAR);
    ResetCache();
    for (int k = 1; k <= K; k++) {
      double total = 0;
      for (int s = -1; s <= n; s++) {
        double p = PepOf(fl, s, k, wEAR);
        EXPECT_NEAR(p, oracle[k][s + 1], 1e-12)
            << "trial " << trial << " state " << s << " k " << k;
        total += p;
      }
      EXPECT_NEAR(total, 1.0, 1e-12) << "trial " << trial << " k " << k;
      if (k > 1) {
        EXPECT_GE(PepOf(fl, n, k, wEAR), PepOf(fl, n, k - 1, wEAR)) << "trial " << trial;
        EXPECT_EQ(PepOf(fl, -1, k, wEAR), PepOf(fl, -1, 1, wEAR)) << "trial " << trial;
      }
    }
    // The same values, bit for bit, with the memo off (exponential, so few iterations).
    std::vector<double> memoised;
    for (int k = 1; k <= 4; k++)
      for (int s = -1; s <= n; s++) memoised.push_back(PepOf(fl, s, k, wEAR));
    EnableCache(0);
    size_t i = 0;
    for (int k = 1; k <= 4; k++)
      for (int s = -1; s <= n; s++)
        EXPECT_EQ(PepOf(fl, s, k, wEAR), memoised[i++])
            << "trial " << trial << " " << s << " " << k;
    EnableCache(1);
  }
}

TEST_F(CFTest, UnresetMemoKeepsThePreviousFlowsValues) {
  std::mt19937 rng(77);
  const TestFlow first = RandomFlow(rng, 4);
  TestFlow second = first;
  for (int x = 1; x <= 4; x++) second.PE[x] = 0.5 * first.PE[x] + 0.25;
  for (int x = 1; x <= 4; x++) second.PE_ack[x] = 0.5 * first.PE_ack[x] + 0.25;

  std::vector<double> firstValues;
  for (int k = 1; k <= 10; k++)
    for (int s = -1; s <= 4; s++) firstValues.push_back(PepOf(first, s, k, 1));
  double firstAck = ProbACKerr(4, 10, first.PE_ear, first.PE_ack, 1);

  size_t i = 0;
  for (int k = 1; k <= 10; k++)
    for (int s = -1; s <= 4; s++) EXPECT_EQ(PepOf(second, s, k, 1), firstValues[i++]);
  EXPECT_EQ(ProbACKerr(4, 10, second.PE_ear, second.PE_ack, 1), firstAck);

  ResetCache();
  EXPECT_NE(PepOf(second, 4, 10, 1), firstValues.back());
  EXPECT_NE(ProbACKerr(4, 10, second.PE_ear, second.PE_ack, 1), firstAck);
}

// The first request for the largest iteration count the memo holds must not descend one stack
// frame per iteration, and gives what a step-by-step evaluation gives.
TEST_F(CFTest, PepAtTheLastMemoColumn) {
  std::mt19937 rng(9999);
  TestFlow fl = RandomFlow(rng, 6);
  for (int x = 1; x <= 6; x++) fl.PE_nack[x] = 0.9;  // recovery slow enough to matter at 9999
  const int last = kMemoIterations - 1;
  double direct = 0, directSource = 0;
  RunOnSmallStack(
      [&] {
        direct = PepOf(fl, fl.n, last, 1);
        directSource = PepOf(fl, 0, last, 1);
      },
      std::chrono::seconds(60));

  ResetCache();
  double stepwise = 0;
  for (int k = 1; k <= last; k++) stepwise = PepOf(fl, fl.n, k, 1);
  EXPECT_EQ(direct, stepwise);
  EXPECT_EQ(directSource, PepOf(fl, 0, last, 1));

  std::vector<std::vector<double>> oracle = StateOracle(fl, last, 1);
  EXPECT_NEAR(direct, oracle[last][fl.n + 1], 1e-9);
}

// Out-of-range input makes state probabilities negative or not a number. They are memoised like
// any other value, so a request for 60 iterations stays linear; a memo that took them for absent
// entries would recompute them exponentially often and never end.
TEST_F(CFTest, PepMemoisesNegativeAndNaNStates) {
  std::mt19937 rng(60);
  TestFlow negative = RandomFlow(rng, 5);
  for (int x = 1; x <= 4; x++) negative.cp[x] = -0.3;  // a negative cache weight
  TestFlow notANumber = RandomFlow(rng, 5);
  notANumber.PE_nack[3] = kNaN;  // a rate read as "nan"

  const int K = 60;
  std::vector<double> states(7), first(7), nanStates(7);
  RunOnSmallStack(
      [&] {
        for (int s = -1; s <= 5; s++) states[s + 1] = PepOf(negative, s, K, 1);
        for (int s = -1; s <= 5; s++) first[s + 1] = PepOf(negative, s, 1, 1);
        ResetCache();
        for (int s = -1; s <= 5; s++) nanStates[s + 1] = PepOf(notANumber, s, K, 1);
      },
      std::chrono::seconds(30));

  std::vector<std::vector<double>> oracle = StateOracle(negative, K, 1);
  bool someNegative = false;
  for (int s = -1; s <= 5; s++) {
    someNegative = someNegative || first[s + 1] < 0;
    EXPECT_NEAR(states[s + 1], oracle[K][s + 1], 1e-9 * (1 + std::fabs(oracle[K][s + 1]))) << s;
  }
  EXPECT_TRUE(someNegative);
  // The lost state never sees a NACK; every other state does.
  EXPECT_FALSE(std::isnan(nanStates[0]));
  for (int s = 0; s <= 5; s++) EXPECT_TRUE(std::isnan(nanStates[s + 1])) << s;
}

// ---- Transmission cost accumulation ----------------------------------------------------------

TEST_F(CFTest, CFMACOneHopWorkedRows) {
  struct Case {
    int wEAR, K;
    double source, receiver;
  } const cases[] = {{0, 1, 1.5, 0}, {0, 2, 1.6875, 0.25}, {1, 1, 1.5, 0}, {1, 2, 1.84375, 0.125}};
  const TestFlow fl = OneHop();
  for (const Case& c : cases) {
    ResetCache();
    double row[2] = {0, 0};
    for (int k = 1; k <= c.K; k++)
      for (int h = 0; h <= 1; h++) CFMACOf(fl, h, k, c.wEAR, 1, 1, row);
    EXPECT_DOUBLE_EQ(row[0], c.source) << c.wEAR << " " << c.K;
    EXPECT_DOUBLE_EQ(row[1], c.receiver) << c.wEAR << " " << c.K;
  }
}

// Summed over the target states, each iteration's charges are the expected cost per position of
// that iteration of the process, for every combination of the EAR, NACK and NACK-to-source
// switches.
TEST_F(CFTest, CFMACRowIsTheExpectedCostOfTheProcess) {
  std::mt19937 rng(31337);
  const int K = 8;
  for (int trial = 0; trial < 24; trial++) {
    const TestFlow fl = RandomFlow(rng, RandomHops(rng, 6));
    const int n = fl.n;
    const int wEAR = trial & 1, wNACK = (trial >> 1) & 1, NACKtoSrc = (trial >> 2) & 1;
    std::vector<std::vector<double>> states = StateOracle(fl, K, wEAR);
    std::vector<double> expected(n + 1, 0.0);
    double row[kMaxHops + 1] = {};
    ResetCache();
    for (int k = 1; k <= K; k++) {
      std::vector<double> step = IterationCostOracle(fl, states[k - 1], k, wEAR, wNACK, NACKtoSrc);
      for (int p = 0; p <= n; p++) expected[p] += step[p];
      for (int h = 0; h <= n; h++) CFMACOf(fl, h, k, wEAR, wNACK, NACKtoSrc, row);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " k " << k);
      ExpectRowNear(expected, row, n, 1e-12);
    }
    // The memo off changes no bit of the charges.
    double memoOff[kMaxHops + 1] = {};
    double memoOn[kMaxHops + 1] = {};
    for (int k = 1; k <= 3; k++)
      for (int h = 0; h <= n; h++) CFMACOf(fl, h, k, wEAR, wNACK, NACKtoSrc, memoOn);
    EnableCache(0);
    for (int k = 1; k <= 3; k++)
      for (int h = 0; h <= n; h++) CFMACOf(fl, h, k, wEAR, wNACK, NACKtoSrc, memoOff);
    EnableCache(1);
    for (int p = 0; p <= n; p++) EXPECT_EQ(memoOff[p], memoOn[p]) << "trial " << trial;
  }
}

// A hop whose every rate is 1, with the per-hop vectors made by the link model as the evaluation
// makes them: nothing crosses it, and every cost stays finite.
TEST_F(CFTest, DeadLinkGivesFiniteCosts) {
  struct Rates {
    double data, ear, nack, ack, mack;
  } const hops[] = {{0.2, 0.1, 0.3, 0.1, 0.2}, {1, 1, 1, 1, 1}, {0.4, 0.3, 0.2, 0.1, 0.3}};
  const int rtx = 2;
  TestFlow fl(3);
  fl.W = 4;
  fl.M = 2;
  for (int x = 1; x <= 3; x++) {
    const Rates& r = hops[x - 1];
    fl.PE[x] = MAC_PE(r.data, r.mack, rtx);
    fl.PE_ear[x] = MAC_PE(r.ear, r.mack, rtx);
    fl.PE_nack[x] = MAC_PE(r.nack, r.mack, rtx);
    fl.PE_ack[x] = MAC_PE(r.ack, r.mack, rtx);
    fl.costDataS[x] = MAC_TxCost_Link(1, r.data, r.mack, rtx);
    fl.costDataF[x] = MAC_TxCost_Link(0, r.data, r.mack, rtx);
    fl.costEarS[x] = MAC_TxCost_Link(1, r.ear, r.mack, rtx);
    fl.costEarF[x] = MAC_TxCost_Link(0, r.ear, r.mack, rtx);
    fl.costNackS[x] = MAC_TxCost_Link(1, r.nack, r.mack, rtx);
    fl.costNackF[x] = MAC_TxCost_Link(0, r.nack, r.mack, rtx);
    fl.costAckS[x] = MAC_TxCost_Link(1, r.ack, r.mack, rtx);
    fl.costAckF[x] = MAC_TxCost_Link(0, r.ack, r.mack, rtx);
    fl.cp[x] = x < 3 ? 0.5 : kNaN;
  }
  const int K = 20;
  std::vector<std::vector<double>> states = StateOracle(fl, K, 1);
  std::vector<double> expected(4, 0.0);
  double row[4] = {};
  for (int k = 1; k <= K; k++) {
    std::vector<double> step = IterationCostOracle(fl, states[k - 1], k, 1, 1, 1);
    for (int p = 0; p <= 3; p++) expected[p] += step[p];
    for (int h = 0; h <= 3; h++) CFMACOf(fl, h, k, 1, 1, 1, row);
  }
  for (int p = 0; p <= 3; p++) EXPECT_TRUE(std::isfinite(row[p])) << p;
  ExpectRowNear(expected, row, 3, 1e-12);
  EXPECT_EQ(PepOf(fl, 3, K, 1), 0.0);

  double ackRow[4] = {};
  for (int k = 1; k <= 10; k++) {
    EXPECT_EQ(ProbACKerr(3, k, fl.PE_ear, fl.PE_ack, 1), 1.0);
    CostACKOf(fl, k, 1, ackRow);
  }
  for (int p = 0; p <= 3; p++) EXPECT_TRUE(std::isfinite(ackRow[p])) << p;
}

// ---- Final acknowledgement model -------------------------------------------------------------

TEST_F(CFTest, ProbACKerrOneHopWorkedValues) {
  struct Case {
    int wEAR;
    double expected[3];
  } const cases[] = {{1, {0.5, 0.375, 0.28125}}, {0, {0.5, 0.25, 0.125}}};
  const TestFlow fl = OneHop();
  for (int cache : {1, 0}) {
    for (const Case& c : cases) {
      EnableCache(cache);
      ResetCache();  // the memo key holds no EAR switch
      for (int k = 1; k <= 3; k++)
        EXPECT_DOUBLE_EQ(ProbACKerr(1, k, fl.PE_ear, fl.PE_ack, c.wEAR), c.expected[k - 1])
            << c.wEAR << " " << k;
    }
  }
}

TEST_F(CFTest, ProbACKerrFollowsItsClosedForm) {
  std::mt19937 rng(1063);
  for (int trial = 0; trial < 30; trial++) {
    const TestFlow fl = RandomFlow(rng, RandomHops(rng, 8));
    const int wEAR = trial % 2;
    double ack = ProbAllCross(fl.PE_ack, 1, fl.n);
    double ear = wEAR ? ProbAllCross(fl.PE_ear, 1, fl.n) : 1.0;
    ResetCache();
    for (int k = 50; k >= 1; k--) {
      double closed = (1 - ack) * std::pow(1 - ear * ack, k - 1);
      double memoised = ProbACKerr(fl.n, k, fl.PE_ear, fl.PE_ack, wEAR);
      EXPECT_NEAR(memoised, closed, 1e-12 * (1 + closed)) << "trial " << trial << " k " << k;
      EnableCache(0);
      EXPECT_EQ(ProbACKerr(fl.n, k, fl.PE_ear, fl.PE_ack, wEAR), memoised);
      EnableCache(1);
    }
  }
}

TEST_F(CFTest, ProbACKerrAtTheLastMemoColumn) {
  TestFlow fl(1);
  fl.PE_ack[1] = 0.5;
  fl.PE_ear[1] = 0.9999;
  const int last = kMemoIterations - 1;
  double direct = 0;
  RunOnSmallStack([&] { direct = ProbACKerr(1, last, fl.PE_ear, fl.PE_ack, 1); },
                  std::chrono::seconds(60));
  ResetCache();
  double stepwise = 0;
  for (int k = 1; k <= last; k++) stepwise = ProbACKerr(1, k, fl.PE_ear, fl.PE_ack, 1);
  EXPECT_EQ(direct, stepwise);
  double closed = 0.5 * std::pow(1 - 0.0001 * 0.5, last - 1);
  EXPECT_NEAR(direct, closed, 1e-10 * closed);
}

TEST_F(CFTest, CostACKOneHopWorkedRows) {
  struct Case {
    int k, wEAR;
    double source, receiver;
  } const cases[] = {{1, 1, 0, 1.0}, {1, 0, 0, 1.0}, {2, 1, 0.5, 0.25}, {2, 0, 0, 0.5}};
  const TestFlow fl = OneHop();
  for (const Case& c : cases) {
    ResetCache();
    double row[2] = {0, 0};
    CostACKOf(fl, c.k, c.wEAR, row);
    EXPECT_DOUBLE_EQ(row[0], c.source) << c.k << " " << c.wEAR;
    EXPECT_DOUBLE_EQ(row[1], c.receiver) << c.k << " " << c.wEAR;
  }
}

TEST_F(CFTest, CostACKIsTheExpectedCostOfEachAttempt) {
  std::mt19937 rng(2718);
  for (int trial = 0; trial < 24; trial++) {
    const TestFlow fl = RandomFlow(rng, RandomHops(rng, 8));
    const int wEAR = trial % 2;
    ResetCache();
    for (int k = 1; k <= 12; k++) {
      double row[kMaxHops + 1] = {};
      CostACKOf(fl, k, wEAR, row);
      SCOPED_TRACE(testing::Message() << "trial " << trial << " attempt " << k);
      ExpectRowNear(AckCostOracle(fl, k, wEAR), row, fl.n, 1e-12);
    }
  }
}

// ---- A path of the source alone --------------------------------------------------------------

TEST_F(CFTest, ZeroHopFlowIsDeliveredAndCostsNothing) {
  TestFlow fl(0);  // every vector holds only its never-read index 0
  fl.W = 3;
  fl.M = 1;
  for (int cache : {1, 0}) {
    EnableCache(cache);
    ResetCache();
    for (int k = 1; k <= 5; k++) {
      EXPECT_EQ(PepOf(fl, 0, k, 1), 1.0) << k;
      EXPECT_EQ(PepOf(fl, -1, k, 1), 0.0) << k;
      EXPECT_EQ(PepOf(fl, 1, k, 1), 0.0) << k;
      EXPECT_EQ(ProbACKerr(0, k, fl.PE_ear, fl.PE_ack, 1), 0.0) << k;
      double row[2] = {7.0, 7.0};
      for (int h = 0; h <= 1; h++) CFMACOf(fl, h, k, 1, 1, 1, row);
      CostACKOf(fl, k, 1, row);
      EXPECT_EQ(row[0], 7.0) << k;
      EXPECT_EQ(row[1], 7.0) << k;
    }
  }
}

// The MAC cost given delivery with every attempt and every outcome formed, in the model's order:
// what MAC_TxCost_Link must equal to the bit up to 64 retransmissions, however many outcomes it
// leaves out as unable to change its sums.
double EveryOutcomeMacCost(double _pd, double _pa, int _rtx) {
  auto failed = [&](int _m, int _j) {
    if (_m > 170) return binomial_term(_m, _j, _pd, (1 - _pd) * _pa);
    return std::pow(_pd, _m - _j) * (std::pow((1 - _pd) * _pa, _j) * combinations(_m, _j));
  };
  const int n = _rtx + 1;
  const double psucc = (1 - _pd) * (1 - _pa);
  double cost = 0, total = 0;
  auto add = [&](int _count, double _p) {
    cost += _count * _p;
    total += _p;
  };
  for (int i = 1; i <= n; i++) {
    if (n == 1) {
      add(2, 1 - _pd);
    } else if (i == 1) {
      add(2, psucc);
    } else if (i < n) {
      for (int j = 0; j <= i - 1; j++) add(i + j + 1, failed(i - 1, j) * psucc);
    } else {
      for (int j = 1; j <= n - 1; j++) add(n + j, failed(n - 1, j) * _pd);
      for (int j = 0; j <= n - 1; j++) add(n + j + 1, failed(n - 1, j) * (1 - _pd));
    }
  }
  return total == 0 ? 0.0 : cost / total;
}

TEST(MacCostTest, LeftOutOutcomesNeverChangeABit) {
  const double rates[] = {0, 1e-300, 1e-12, 0.001, 0.1, 0.5, 0.9, 0.999999, 1, -0.1, 1.5, NAN};
  const int rtxs[] = {0, 1, 2, 3, 7, 40, 63, 64};
  int compared = 0;
  for (double pd : rates) {
    for (double pa : rates) {
      for (int rtx : rtxs) {
        const double want = EveryOutcomeMacCost(pd, pa, rtx);
        const double got = MAC_TxCost_Link(1, pd, pa, rtx);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << pd << " " << pa << " " << rtx;
        } else {
          EXPECT_EQ(got, want) << pd << " " << pa << " " << rtx;
        }
        compared++;
      }
    }
  }
  EXPECT_EQ(compared, 12 * 12 * 8);
}

// The MAC cost given delivery in binary128 by the forward recursion over the attempts (as
// LinkCostOracle), whose terms are all at least 0 for rates in [0, 1]: after N steps its relative
// error is of the order of N x 2^-113, far below an ulp of a double for the counts used here.
__float128 ExactLinkCost(double _pd, double _pa, int _rtx) {
  using Q = __float128;
  const Q lost = _pd, unacked = (1 - Q(_pd)) * _pa, acked = (1 - Q(_pd)) * (1 - Q(_pa));
  Q a = 1, costA = 0, b = 0, costB = 0, done = 0, costDone = 0;
  for (int t = 0; t <= _rtx; t++) {
    done += (a + b) * acked;
    costDone += (costA + costB) * acked + 2 * (a + b) * acked;
    const Q nextB = a * unacked + b * (lost + unacked);
    const Q nextCostB =
        costA * unacked + 2 * a * unacked + costB * (lost + unacked) + b * lost + 2 * b * unacked;
    costA = costA * lost + a * lost;
    a = a * lost;
    b = nextB;
    costB = nextCostB;
  }
  return (costDone + costB) / (done + b);
}

// |_got - _exact| in ulps of the double nearest _exact.
double UlpsFrom(double _got, __float128 _exact) {
  const double nearest = static_cast<double>(_exact);
  const double ulp = std::nextafter(std::fabs(nearest), HUGE_VAL) - std::fabs(nearest);
  __float128 diff = _got - _exact;
  if (diff < 0) diff = -diff;
  return static_cast<double>(diff / ulp);
}

TEST(MacCostTest, BeyondTheSummedCountsTheClosedFormIsTheExactValueRounded) {
  // Rates from 0 to 1 - 2^-53 (nearly every attempt failing), at the ends and at random.
  const double ends[] = {0, 1e-300, 1e-12, 0.1, 0.5, 0.9, 0.999999, 1 - 1e-12, 1 - 1e-16};
  std::mt19937 rng(2101);
  std::uniform_real_distribution<double> uniform(0, 1), digits(0, 16);
  std::vector<std::pair<double, double>> pairs;
  for (double pd : ends)
    for (double pa : ends) pairs.push_back({pd, pa});
  for (int t = 0; t < 40; t++) {
    double pd = uniform(rng), pa = uniform(rng);
    if (t % 2 == 0) pa = 1 - std::pow(10, -digits(rng));
    if (t % 5 == 0) pd = 1 - std::pow(10, -digits(rng));
    pairs.push_back({pd, pa});
  }
  double worst = 0;
  for (int rtx : {65, 66, 171, 1000}) {
    for (auto [pd, pa] : pairs) {
      const double got = MAC_TxCost_Link(1, pd, pa, rtx);
      const double ulps = UlpsFrom(got, ExactLinkCost(pd, pa, rtx));
      EXPECT_LE(ulps, 1.0) << pd << " " << pa << " rtx " << rtx << ": " << got;
      worst = std::max(worst, ulps);
    }
  }
  std::printf("closed form against the exact cost: at most %.3f ulp\n", worst);
}

TEST(MacCostTest, TheLargestRetransmissionCountHasItsExactValue) {
  // At N = 2^31 attempts the reference is the cost over all outcomes less that of the undelivered
  // ones, divided by the delivery probability, with s = (1 - pd)(1 - pa):
  //   ((2 - pd)(1 - q^N) / s - N pd^N) / (1 - pd^N),  q = 1 - s,
  // in binary128 with the powers by repeated squaring (relative error about N x 2^-113, 2^-82).
  // For these rates pd^N is 0 and 1 - q^N is at least 2^-23, so no digit that matters is lost.
  using Q = __float128;
  auto power = [](Q _x, int64_t _n) {
    Q r = 1;
    for (; _n > 0; _n >>= 1, _x *= _x)
      if (_n & 1) r *= _x;
    return r;
  };
  const int64_t N = int64_t{INT_MAX} + 1;
  struct Case {
    double pd, pa;
  };
  const Case cases[] = {
      {0.5, 0.999999}, {0.5, 1 - 1e-16}, {0.3, 0.2}, {0.999, 0.5}, {0, 1 - 1e-16}};
  for (const Case& c : cases) {
    const Q pd = c.pd, s = (1 - pd) * (1 - Q(c.pa)), q = 1 - s;
    const Q dN = power(pd, N);
    const Q exact = ((2 - pd) * (1 - power(q, N)) / s - Q(N) * dN) / (1 - dN);
    EXPECT_LE(UlpsFrom(MAC_TxCost_Link(1, c.pd, c.pa, INT_MAX), exact), 1.0) << c.pd << " " << c.pa;
  }
}

TEST(MacCostTest, TheLargestRetransmissionCountIsSound) {
  // rtx + 1 used to overflow an int. The cost given delivery converges long before 2^31 - 1
  // attempts; given loss it is every attempt.
  EXPECT_EQ(MAC_TxCost_Link(1, 0.3, 0.2, INT_MAX), MAC_TxCost_Link(1, 0.3, 0.2, 5000));
  EXPECT_EQ(MAC_TxCost_Link(0, 0.3, 0.2, INT_MAX), 2147483648.0);
  EXPECT_EQ(MAC_PE(0.5, 0, INT_MAX), 0.0);
  EXPECT_EQ(MAC_PE(1, 0, INT_MAX), 1.0);
  // Every acknowledgement lost: all attempts are made, n + E[arrived | some arrived] in all.
  const double n = 2147483648.0;
  EXPECT_NEAR(MAC_TxCost_Link(1, 0.5, 1, INT_MAX) / (1.5 * n), 1.0, 1e-9);
}

}  // namespace
