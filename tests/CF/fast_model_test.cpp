// The whole-flow evaluation against the literal model, at full precision: the same delivery
// probability, cost row and acknowledgement figures up to the rounding of reordered sums; and its
// stop, which must leave every result as running all iterations leaves it, to the bit.
#include "CF/fast_model.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "CF/CF.h"
#include "CF/literal_model.h"
#include "CF/literal_reference.h"

namespace {

// Hop vectors of a random flow, built through the link model as the program builds them.
HopVectors RandomFlow(std::mt19937* _rng, int _nhops, int _rtx, double _maxRate = 0.4) {
  std::uniform_real_distribution<double> u(0, 1);
  auto rate = [&]() { return u(*_rng) < 0.1 ? 0.0 : _maxRate * u(*_rng); };
  HopVectors v{};
  v.nhops = _nhops;
  v.W = 1 + static_cast<int>(u(*_rng) * 12);
  v.M = static_cast<int>(u(*_rng) * (v.W + 1));
  v.cp[0] = 1;
  for (int h = 1; h <= _nhops; h++) {
    double pd = rate(), pe = rate(), pn = rate(), pa = rate(), mack = 0.2 * u(*_rng);
    v.cp[h] = u(*_rng) < 0.3 ? 0.0 : u(*_rng);
    v.PE_data[h] = MAC_PE(pd, mack, _rtx);
    v.PE_ear[h] = MAC_PE(pe, mack, _rtx);
    v.PE_nack[h] = MAC_PE(pn, mack, _rtx);
    v.PE_ack[h] = MAC_PE(pa, mack, _rtx);
    v.costDataS[h] = MAC_TxCost_Link(1, pd, mack, _rtx);
    v.costDataF[h] = MAC_TxCost_Link(0, pd, mack, _rtx);
    v.costEarS[h] = MAC_TxCost_Link(1, pe, mack, _rtx);
    v.costEarF[h] = MAC_TxCost_Link(0, pe, mack, _rtx);
    v.costNackS[h] = MAC_TxCost_Link(1, pn, mack, _rtx);
    v.costNackF[h] = MAC_TxCost_Link(0, pn, mack, _rtx);
    v.costAckS[h] = MAC_TxCost_Link(1, pa, mack, _rtx);
    v.costAckF[h] = MAC_TxCost_Link(0, pa, mack, _rtx);
  }
  return v;
}

void ExpectClose(double _fast, double _literal, const char* _what, int _case, int _p) {
  double tol = 1e-12 * std::max(1.0, std::fabs(_literal));
  EXPECT_NEAR(_fast, _literal, tol) << _what << " case " << _case << " position " << _p;
}

TEST(FastModelTest, MatchesTheLiteralModelOnRandomFlows) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> bit(0, 1);
  FastWorkspace ws;
  for (int c = 0; c < 150; c++) {
    const int n = 1 + c % 9;
    HopVectors v = RandomFlow(&rng, n, c % 3);
    FastSettings s;
    s.iterations = 1 + static_cast<int>(rng() % (c % 4 == 0 ? 300 : 25));
    s.targetHops = c % 5 == 0 ? static_cast<int>(rng() % (n + 1)) : n;
    s.ear = bit(rng);
    s.nack = bit(rng);
    s.nackTOSrc = bit(rng);
    s.ackIterations = c % 3 == 0 ? 0 : 1 + static_cast<int>(rng() % 12);

    LiteralFlow lit = EvaluateLiterally(v, s);
    std::vector<double> row(n + 1, -1.0), ackRow(n + 1, -1.0);
    FastResult res;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &res);
    const double pep = res.PEP, probAckErr = res.probAckErr;

    ExpectClose(pep, lit.PEP, "PEP", c, -1);
    if (s.iterations == 1) {
      EXPECT_EQ(pep, lit.PEP) << "iteration 1 is formed term by term";
    }
    for (int p = 0; p <= n; p++) {
      ExpectClose(row[p], lit.row[p], "row", c, p);
      ExpectClose(ackRow[p], lit.ackRow[p], "acknowledgement row", c, p);
    }
    ExpectClose(probAckErr, lit.probAckErr, "probAckErr", c, -1);
  }
}

TEST(FastModelTest, LongPathsAndLongRuns) {
  // Paths beyond 40 nodes, and enough iterations that the undelivered states die out.
  std::mt19937 rng(11);
  FastWorkspace ws;
  const struct { int n, iterations; } cases[] = {{45, 2}, {60, 1}, {6, 3000}, {3, 9999}};
  for (const auto& c : cases) {
    HopVectors v = RandomFlow(&rng, c.n, 1);
    FastSettings s{c.iterations, c.n, 1, 1, 1, 3};
    LiteralFlow lit = EvaluateLiterally(v, s);
    std::vector<double> row(c.n + 1), ackRow(c.n + 1);
    FastResult res;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &res);
    const double pep = res.PEP;
    ExpectClose(pep, lit.PEP, "PEP", c.n, -1);
    for (int p = 0; p <= c.n; p++) ExpectClose(row[p], lit.row[p], "row", c.n, p);
  }
}

// Every result with the stop equals the result of all iterations bit for bit, and the stop comes
// long before the last iteration where the undelivered mass dies out.
TEST(FastModelTest, StopChangesNoBit) {
  std::mt19937 rng(19);
  FastWorkspace ws;
  int stoppedEarly = 0;
  for (int c = 0; c < 60; c++) {
    const int n = 1 + c % 38;
    const bool lossy = c % 2 == 1;
    HopVectors v = RandomFlow(&rng, n, c % 2, lossy ? 0.4 : 0.1);
    if (c % 6 == 5) v.PE_data[1 + c % n] = 1.0;  // a dead link: the mass never leaves
    const int th = c % 4 == 3 ? static_cast<int>(rng() % (n + 1)) : n;
    FastSettings s{c % 3 == 0 ? 9999 : 1000, th, c % 2, (c / 2) % 2, (c / 4) % 2, c % 5};
    std::vector<double> row(n + 1), ackRow(n + 1), row2(n + 1), ackRow2(n + 1);
    FastResult early, full;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &early);
    s.stopEarly = 0;
    EvaluateFlowFast(v, s, &ws, row2.data(), ackRow2.data(), &full);
    EXPECT_EQ(full.iterationsRun, s.iterations);
    EXPECT_EQ(early.PEP, full.PEP) << c;
    for (int p = 0; p <= n; p++) {
      EXPECT_EQ(row[p], row2[p]) << "case " << c << " position " << p;
      EXPECT_EQ(ackRow[p], ackRow2[p]) << "case " << c << " position " << p;
    }
    // With the target at the receiver and low rates the mass drains and the stop comes early
    // (unless the source alone holds the packet and the iterations are summed at once).
    EXPECT_EQ(early.summedAtOnce, full.summedAtOnce) << c;
    if (th == n && !lossy && !early.summedAtOnce) {
      EXPECT_LT(early.iterationsRun, s.iterations / 2) << c;
      stoppedEarly++;
    }
  }
  EXPECT_GE(stoppedEarly, 15);
}

// Without caches only the source holds the packet and iterations 2..K are summed in closed form:
// the same results as stepping them, to the rounding that stepping adds (about an ulp per
// iteration), where the delivered probability stays clear of 1; with a full window (M = W) it
// can come to 1, and then the iterations are stepped.
TEST(FastModelTest, SourceAloneSummedAtOnce) {
  std::mt19937 rng(29);
  FastWorkspace ws;
  int summed = 0, nearlyCertain = 0;
  for (int c = 0; c < 48; c++) {
    const int n = 1 + (c * 7) % 38;
    HopVectors v = RandomFlow(&rng, n, c % 2, c % 3 == 0 ? 0.05 : 0.4);
    for (int h = 1; h <= n; h++) v.cp[h] = 0;
    const bool fullWindow = c % 4 == 3;
    if (fullWindow) v.M = v.W;
    const int K = (c % 3 == 0 ? 9 : c % 3 == 1 ? 1000 : 9999);
    FastSettings s{K, c % 5 == 4 ? 0 : n, c % 2, 1, (c / 2) % 2, c % 3};
    std::vector<double> row(n + 1), ackRow(n + 1), row2(n + 1), ackRow2(n + 1);
    FastResult once, stepped;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &once);
    s.closedForm = 0;
    EvaluateFlowFast(v, s, &ws, row2.data(), ackRow2.data(), &stepped);
    EXPECT_FALSE(stepped.summedAtOnce);
    // Delivered all but surely: the guard on certain delivery may stop the charges, so step.
    if (s.targetHops == n && 1 - stepped.PEP < 1e-9) {
      EXPECT_FALSE(once.summedAtOnce) << c;
      nearlyCertain++;
    }
    summed += once.summedAtOnce;
    const double tol = 4 * K * DBL_EPSILON;
    EXPECT_NEAR(once.PEP, stepped.PEP, tol * std::max(1e-300, std::fabs(stepped.PEP))) << c;
    for (int p = 0; p <= n; p++) {
      EXPECT_NEAR(row[p], row2[p], tol * std::fabs(row2[p])) << "case " << c << " position " << p;
      EXPECT_EQ(ackRow[p], ackRow2[p]) << "case " << c << " position " << p;
    }
  }
  EXPECT_GE(summed, 20);
  EXPECT_GE(nearlyCertain, 3);
}

TEST(FastModelTest, SourceOnlyFlowAndDeadLink) {
  FastWorkspace ws;
  HopVectors v{};
  v.nhops = 0;
  v.W = 4;
  v.M = 2;
  v.cp[0] = 1;
  double row[1] = {7}, ackRow[1] = {7};
  FastResult res;
  EvaluateFlowFast(v, FastSettings{50, 0, 1, 1, 1, 5}, &ws, row, ackRow, &res);
  EXPECT_EQ(res.PEP, 1.0);
  EXPECT_EQ(row[0], 0.0);
  EXPECT_EQ(ackRow[0], 0.0);
  EXPECT_EQ(res.probAckErr, 0.0);
  EXPECT_EQ(res.probAckArrived, 1.0);

  // A hop that never delivers: nothing arrives, but every cost stays finite.
  std::mt19937 rng(3);
  HopVectors d = RandomFlow(&rng, 3, 0);
  d.PE_data[2] = MAC_PE(1.0, 0.1, 0);
  d.costDataS[2] = MAC_TxCost_Link(1, 1.0, 0.1, 0);
  std::vector<double> r(4), a(4);
  EvaluateFlowFast(d, FastSettings{100, 3, 1, 1, 1, 0}, &ws, r.data(), a.data(), &res);
  EXPECT_EQ(res.PEP, 0.0);
  for (double x : r) EXPECT_TRUE(std::isfinite(x));
  LiteralFlow lit = EvaluateLiterally(d, FastSettings{100, 3, 1, 1, 1, 0});
  for (int p = 0; p <= 3; p++) ExpectClose(r[p], lit.row[p], "dead link row", 0, p);
}

}  // namespace

namespace {

// Where the literal model gives a number, the fast evaluation gives the same number up to
// rounding; where the fast evaluation gives nan, so does the literal model. The converse does not
// hold: the literal model multiplies a weight of exactly 0 by a nan or infinite cost and gets nan,
// where the fast evaluation makes no charge for an outcome that never occurs.
void ExpectNoWorse(double _fast, double _literal, const char* _what, int _case, int _p) {
  if (std::isnan(_fast)) {
    ASSERT_TRUE(std::isnan(_literal))
        << _what << " case " << _case << " position " << _p << ": " << _fast << " vs " << _literal;
  }
  if (std::isfinite(_literal)) {
    ASSERT_TRUE(std::isfinite(_fast))
        << _what << " case " << _case << " position " << _p << ": " << _fast << " vs " << _literal;
    ExpectClose(_fast, _literal, _what, _case, _p);
  }
}

}  // namespace

// A rate or caching probability outside the model's range (nan, inf, below 0, above 1) at one
// hop, next to positions that keep no copies: every state is then evaluated, and each result is
// no worse than what the literal model makes of the same input.
TEST(FastModelTest, InputsOutsideTheModelGiveWhatTheLiteralModelGives) {
  std::mt19937 rng(23);
  FastWorkspace ws;
  const double odd[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, -0.3, 1.7, 0.0};
  for (int c = 0; c < 120; c++) {
    const int n = 2 + c % 5;
    HopVectors v = RandomFlow(&rng, n, c % 2);
    const int hop = 1 + static_cast<int>(rng() % n);
    const double x = odd[c % 6];
    // Zero caching probabilities around the odd value, so that states look dead.
    if (hop < n) v.cp[hop] = 0;
    switch (c / 6 % 4) {
      case 0:
        v.PE_data[hop] = x;
        break;
      case 1:
        v.PE_nack[hop] = x;
        break;
      case 2:
        v.PE_ear[hop] = x;
        break;
      case 3:
        v.cp[hop < n ? hop : 1] = x;
        break;
    }
    FastSettings s{c % 4 == 0 ? 40 : 1 + c % 7, n, c % 2, 1, (c / 2) % 2, c % 3};
    LiteralFlow lit = EvaluateLiterally(v, s);
    std::vector<double> row(n + 1), ackRow(n + 1);
    FastResult res;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &res);
    ExpectNoWorse(res.PEP, lit.PEP, "PEP", c, -1);
    for (int p = 0; p <= n; p++) {
      ExpectNoWorse(row[p], lit.row[p], "row", c, p);
      ExpectNoWorse(ackRow[p], lit.ackRow[p], "acknowledgement row", c, p);
    }
  }
}

namespace {

// Flows of reliable links (many MAC retransmissions of small rates), whose iterations almost
// surely move the packet on: the chance of staying in a state is far below 1.
HopVectors ReliableFlow(int _nhops, double _rate, int _rtx, double _cp) {
  HopVectors v{};
  v.nhops = _nhops;
  v.W = 4;
  v.M = 2;
  v.cp[0] = 1;
  for (int h = 1; h <= _nhops; h++) {
    const double pd = _rate * (1 + 0.1 * h), mack = 0.05;
    v.cp[h] = h < _nhops ? _cp : 0;
    v.PE_data[h] = v.PE_ear[h] = v.PE_nack[h] = v.PE_ack[h] = MAC_PE(pd, mack, _rtx);
    v.costDataS[h] = v.costEarS[h] = v.costNackS[h] = v.costAckS[h] =
        MAC_TxCost_Link(1, pd, mack, _rtx);
    v.costDataF[h] = v.costEarF[h] = v.costNackF[h] = v.costAckF[h] =
        MAC_TxCost_Link(0, pd, mack, _rtx);
  }
  return v;
}

double ExactPep(const HopVectors& _v, const FastSettings& _s) {
  literal::EnableCache<__float128>(1);
  literal::ResetCache<__float128>();
  return static_cast<double>(literal::Pep<__float128>(_v.nhops, _s.targetHops, _s.iterations,
                                                      _v.PE_data, _v.PE_nack, _v.PE_ear, _v.cp,
                                                      _v.W, _v.M, _s.ear));
}

}  // namespace

// The probability of a target state below the receiver, where the packet stays with a chance far
// below 1 in every iteration: that chance keeps its digits (formed from the losses, not as 1 less
// the chance of moving on), so the state's probability, that chance raised to the iterations,
// keeps them too; and where it falls below the normal range it is kept as a subnormal number,
// since a compensated cost divides by it.
TEST(FastModelTest, TargetStateOfReliableLinksKeepsItsDigits) {
  FastWorkspace ws;
  struct Case {
    int nhops, rtx;
    double rate, cp;
    int iterations, target;
  };
  // The last two: the source alone holds the packet, and its iterations are summed at once.
  const Case cases[] = {{10, 7, 0.15, 0.3, 19, 4},
                        {6, 3, 0.05, 0.5, 12, 2},
                        {8, 7, 0.1, 0.2, 9, 1},
                        {1, 7, 0.0942, 0.0, 14, 0},
                        {3, 5, 0.05, 0.0, 40, 0}};
  for (const Case& c : cases) {
    const HopVectors v = ReliableFlow(c.nhops, c.rate, c.rtx, c.cp);
    const FastSettings s{c.iterations, c.target, 1, 1, 1, 0};
    std::vector<double> row(c.nhops + 1), ackRow(c.nhops + 1);
    FastResult res;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &res);
    const double exact = ExactPep(v, s);
    ASSERT_GT(exact, 0) << c.nhops;
    EXPECT_NEAR(res.PEP / exact, 1.0, 1e-14) << c.nhops << " hops, target " << c.target;
  }
  // The source alone keeps copies, and its probability after enough iterations is subnormal.
  const HopVectors v = ReliableFlow(3, 0.003, 3, 0.0);
  int subnormal = 0;
  for (int k = 28; k <= 40; k++) {
    const FastSettings s{k, 0, 1, 1, 1, 0};
    const double exact = ExactPep(v, s);
    if (!(exact > 0 && exact < DBL_MIN)) continue;
    subnormal++;
    std::vector<double> row(4), ackRow(4);
    FastResult res;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &res);
    EXPECT_NEAR(res.PEP / exact, 1.0, 1e-5) << k << " iterations";
  }
  EXPECT_GE(subnormal, 1);
}

// A target state below the receiver under links whose data is far more reliable than its EAR and
// NACK: after a few iterations less than 2^-53 of the packet is undelivered, so the delivered
// probability rounds to 1 in double, but the model still charges every iteration (down to 1e-100
// undelivered) when the source keeps its copy. Those charges, of EARs and NACKs from the source,
// are of the size of the target state's probability times the control packets' loss, far above
// the row's rounding when the row holds little more than the data lost on the first hops; and a
// compensated cost divides the row by that probability. The row total over PEP keeps its digits
// against the model evaluated in __float128.
TEST(FastModelTest, ChargesWhileAlmostDeliveredKeepTheirDigits) {
  FastWorkspace ws;
  struct Case {
    int nhops;
    double dataRate, controlRate, cp;
    int iterations, target;
  };
  const Case cases[] = {{1, 0.0351, 0.3, 0.0, 4, 0},
                        {1, 0.0351, 0.3, 0.0, 6, 0},
                        {3, 0.03, 0.35, 0.0, 5, 0},
                        {4, 0.03, 0.35, 0.4, 6, 2}};
  for (const Case& c : cases) {
    const int n = c.nhops, rtx = 7;
    HopVectors v = ReliableFlow(n, c.controlRate, rtx, c.cp);
    v.M = v.W;  // the source keeps its copy: no part of the packet is lost for good
    for (int h = 1; h <= n; h++) {
      const double pd = c.dataRate * (1 + 0.1 * h), mack = 0.05;
      v.PE_data[h] = MAC_PE(pd, mack, rtx);
      v.costDataS[h] = MAC_TxCost_Link(1, pd, mack, rtx);
      v.costDataF[h] = MAC_TxCost_Link(0, pd, mack, rtx);
    }
    const FastSettings s{c.iterations, c.target, 1, 1, 0, 0};
    // The premise: after the next to last iteration the undelivered part lies below the
    // rounding of 1 and above the model's certainty.
    literal::EnableCache<__float128>(1);
    literal::ResetCache<__float128>();
    const __float128 undelivered =
        1 - literal::Pep<__float128>(n, n, c.iterations - 1, v.PE_data, v.PE_nack, v.PE_ear, v.cp,
                                     v.W, v.M, s.ear);
    ASSERT_LT(static_cast<double>(undelivered), 0x1p-54) << n << " hops";
    ASSERT_GT(static_cast<double>(undelivered), 1e-100) << n << " hops";
    std::vector<__float128> exactRow(n + 1, 0), exactAckRow(n + 1, 0);
    __float128 ackErr;
    const __float128 pep =
        literal::EvaluateFlow<__float128>(v, s, exactRow.data(), exactAckRow.data(), &ackErr);
    __float128 exactTotal = 0;
    for (const __float128& x : exactRow) exactTotal = exactTotal + x;
    const double exact = static_cast<double>(exactTotal / pep);

    std::vector<double> row(n + 1), ackRow(n + 1);
    FastResult res;
    EvaluateFlowFast(v, s, &ws, row.data(), ackRow.data(), &res);
    __float128 total = 0;
    for (double x : row) total = total + x;
    const double cost = static_cast<double>(total / res.PEP);
    EXPECT_NEAR(cost / exact, 1.0, 2e-14)
        << n << " hops, " << c.iterations << " iterations, target " << c.target;
  }
}
