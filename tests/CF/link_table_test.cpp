// The link figures kept by (rate, MAC acknowledgement rate) must be the very bits that fresh calls
// of the link model return, for every pair and in whatever order the pairs come; and the table
// forms each pair it holds once, whatever figures it holds.
#include "CF/link_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "CF/CF.h"

namespace {

bool SameBits(double _a, double _b) { return memcmp(&_a, &_b, sizeof(double)) == 0; }

void ExpectFresh(const LinkFigures& _got, double _per, double _mack, int _rtx) {
  const double PE = MAC_PE(_per, _mack, _rtx);
  const double S = MAC_TxCost_Link(1, _per, _mack, _rtx);
  const double F = MAC_TxCost_Link(0, _per, _mack, _rtx);
  EXPECT_TRUE(SameBits(_got.PE, PE))
      << _per << " " << _mack << " rtx " << _rtx << ": " << _got.PE << " vs " << PE;
  EXPECT_TRUE(SameBits(_got.costS, S)) << _per << " " << _mack << " rtx " << _rtx;
  EXPECT_TRUE(SameBits(_got.costF, F)) << _per << " " << _mack << " rtx " << _rtx;
  // The residue is the table's own: as a fresh formation gives it.
  EXPECT_TRUE(SameBits(_got.PElo, FormLinkFigures(_per, _mack, _rtx).PElo)) << _per;
}

TEST(LinkTableTest, EveryPairGetsTheBitsOfAFreshCall) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Pairs that a table keyed by value would mix up (0.0 and -0.0 compare equal, a not-a-number
  // equals nothing, and its sign shows in the report as "-nan"), beside ordinary and odd rates.
  const double rates[] = {0.0,    -0.0, 0.1,  0.25, 1.0,  -0.5,  1.5,  1e-300,
                          5e-324, inf,  -inf, nan,  -nan, 0.999, 1e-17};
  const int rtxs[] = {0, 1, 3, 40};
  auto table = std::make_unique<LinkTable>();
  for (int pass = 0; pass < 2; pass++)  // the second pass reads what the first one kept
    for (int rtx : rtxs)
      for (double per : rates)
        for (double mack : {0.0, -0.0, 0.05, 1.0, nan, -nan})
          ExpectFresh(table->Get(per, mack, rtx), per, mack, rtx);
}

TEST(LinkTableTest, SignedZeroAndNotANumberAreKeptApart) {
  auto table = std::make_unique<LinkTable>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  table->Get(0.0, 0.1, 2);
  table->Get(-0.0, 0.1, 2);
  table->Get(0.1, 0.0, 2);
  table->Get(0.1, -0.0, 2);
  table->Get(nan, 0.1, 2);
  table->Get(-nan, 0.1, 2);
  table->Get(nan, 0.1, 2);  // the same bits again: no new pair
  EXPECT_EQ(table->size(), 6);
  EXPECT_TRUE(std::signbit(table->Get(-nan, 0.1, 2).PE) == std::signbit(MAC_PE(-nan, 0.1, 2)));
}

TEST(LinkTableTest, AnotherRetransmissionCountStartsAfresh) {
  auto table = std::make_unique<LinkTable>();
  ExpectFresh(table->Get(0.2, 0.1, 0), 0.2, 0.1, 0);
  ExpectFresh(table->Get(0.2, 0.1, 4), 0.2, 0.1, 4);
  EXPECT_EQ(table->size(), 1);
  ExpectFresh(table->Get(0.2, 0.1, 0), 0.2, 0.1, 0);
}

TEST(LinkTableTest, AFullTableStillAnswersEveryPair) {
  auto table = std::make_unique<LinkTable>();
  const int pairs = LinkTable::kSlots + 100;
  for (int pass = 0; pass < 2; pass++)
    for (int k = 0; k < pairs; k++) {
      const double per = k / 2048.0, mack = (k % 7) / 10.0;
      ExpectFresh(table->Get(per, mack, 1), per, mack, 1);
    }
  EXPECT_EQ(table->size(), LinkTable::kMaxUsed);
}

// Figures that record how often the table formed them: the pair's rates and the call's number.
struct Counted {
  double per, mack;
  int rtx, call;
};
int formed = 0;
Counted FormCounted(double _per, double _mack, int _rtx) { return {_per, _mack, _rtx, ++formed}; }

TEST(LinkTableTest, EachPairHeldIsFormedOnceAndAFullTableFormsTheRestAfresh) {
  using Table = LinkTableOf<Counted, FormCounted, 64>;
  auto table = std::make_unique<Table>();
  formed = 0;
  const int pairs = Table::kMaxUsed + 10;  // the last ten find the table full
  for (int pass = 0; pass < 3; pass++)
    for (int k = 0; k < pairs; k++) {
      const double per = k / 64.0, mack = -k / 8.0;
      const Counted& c = table->Get(per, mack, 2);
      EXPECT_TRUE(c.per == per && c.mack == mack && c.rtx == 2) << k;
      // Held pairs keep the figures of their first lookup; the others are new every time.
      if (k < Table::kMaxUsed)
        EXPECT_EQ(c.call, k + 1) << "pass " << pass << " pair " << k;
      else
        EXPECT_EQ(c.call, formed) << "pass " << pass << " pair " << k;
    }
  EXPECT_EQ(table->size(), Table::kMaxUsed);
  EXPECT_EQ(formed, Table::kMaxUsed + 3 * 10);
  // Another retransmission count empties the table: the first pair is formed again.
  EXPECT_EQ(table->Get(0.0, -0.0, 3).call, formed);
  EXPECT_EQ(table->size(), 1);
}

// The residue of the residual loss. The loss that the fast evaluation takes, PE plus the residue,
// is within 2^-48 of its exact value (the rate raised to the attempts, here in __float128), and
// within a few units of 2^-64 where a residue is kept; the model's form keeps an ordinary rate's
// loss within 2^-48 (a relative 2^-54 / rate per attempt), so that loss keeps no residue and its
// figures stay as they were; a loss of 0 or 1 keeps none either. The filled hop vectors say
// whether they hold a residue.
TEST(LinkTableTest, AResidueBringsALossOffItsExactValueBackToIt) {
  struct Case {
    double per;
    int rtx;
    bool ordinary;  // 2^-54 / per times the attempts is below 2^-48: no residue
  };
  const Case cases[] = {{0.3, 0, true},      {0.05, 0, true},    {0.1, 2, true},
                        {0.5, 3, true},      {0.95, 1, true},    {0.002, 3, false},
                        {0.0004, 1, false},  {0.003, 2, false},  {1e-6, 0, false},
                        {0.0007, 4, false},  {0.0001, 7, false}, {0.0, 2, true},
                        {1.0, 2, true},      {1e-17, 1, false}};
  int residues = 0;
  for (const Case& c : cases) {
    const LinkFigures f = FormLinkFigures(c.per, 0.3, c.rtx);
    if (c.ordinary || f.PE == 0 || f.PE == 1) {
      EXPECT_EQ(f.PElo, 0.0) << c.per << " rtx " << c.rtx;
    }
    if (f.PE == 0 || f.PE == 1) continue;
    residues += f.PElo != 0;
    __float128 exact = 1;
    for (int a = 0; a <= c.rtx; a++) exact = exact * __float128(c.per);
    const __float128 relative = (__float128(f.PE) + __float128(f.PElo) - exact) / exact;
    const double error = static_cast<double>(relative < 0 ? -relative : relative);
    EXPECT_LE(error, f.PElo != 0 ? 0x1p-60 : 0x1p-48) << c.per << " rtx " << c.rtx;
  }
  EXPECT_GE(residues, 4);

  // The hop vectors of a path of such rates hold the residues and say so.
  LinkTable links;
  HopVectors v{};
  v.nhops = 2;
  for (int h = 1; h <= 2; h++) {
    v.per_data[h] = 0.3;
    v.per_ear[h] = v.per_nack[h] = v.per_ack[h] = v.per_MAC_ack[h] = 0.1;
    FillLinkFigures(h, 1, &links, &v);
  }
  EXPECT_FALSE(v.residues);
  v.per_nack[2] = 0.0004;
  FillLinkFigures(2, 1, &links, &v);
  ASSERT_NE(FormLinkFigures(0.0004, 0.1, 1).PElo, 0.0);
  EXPECT_TRUE(v.residues);
  EXPECT_EQ(v.PE_nackLo[2], FormLinkFigures(0.0004, 0.1, 1).PElo);
}

}  // namespace
