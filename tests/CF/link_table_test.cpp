// The link figures kept by (rate, MAC acknowledgement rate) must be the very bits that fresh calls
// of the link model return, for every pair and in whatever order the pairs come.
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
}

TEST(LinkCacheTest, EveryPairGetsTheBitsOfAFreshCall) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Pairs that a cache keyed by value would mix up (0.0 and -0.0 compare equal, a not-a-number
  // equals nothing, and its sign shows in the report as "-nan"), beside ordinary and odd rates.
  const double rates[] = {0.0,    -0.0, 0.1,  0.25, 1.0,  -0.5,  1.5,  1e-300,
                          5e-324, inf,  -inf, nan,  -nan, 0.999, 1e-17};
  const int rtxs[] = {0, 1, 3, 40};
  auto cache = std::make_unique<LinkCache>();
  for (int pass = 0; pass < 2; pass++)  // the second pass reads what the first one kept
    for (int rtx : rtxs)
      for (double per : rates)
        for (double mack : {0.0, -0.0, 0.05, 1.0, nan, -nan})
          ExpectFresh(cache->Get(per, mack, rtx), per, mack, rtx);
}

TEST(LinkCacheTest, SignedZeroAndNotANumberAreKeptApart) {
  auto cache = std::make_unique<LinkCache>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cache->Get(0.0, 0.1, 2);
  cache->Get(-0.0, 0.1, 2);
  cache->Get(0.1, 0.0, 2);
  cache->Get(0.1, -0.0, 2);
  cache->Get(nan, 0.1, 2);
  cache->Get(-nan, 0.1, 2);
  cache->Get(nan, 0.1, 2);  // the same bits again: no new pair
  EXPECT_EQ(cache->size(), 6);
  EXPECT_TRUE(std::signbit(cache->Get(-nan, 0.1, 2).PE) == std::signbit(MAC_PE(-nan, 0.1, 2)));
}

TEST(LinkCacheTest, AnotherRetransmissionCountStartsAfresh) {
  auto cache = std::make_unique<LinkCache>();
  ExpectFresh(cache->Get(0.2, 0.1, 0), 0.2, 0.1, 0);
  ExpectFresh(cache->Get(0.2, 0.1, 4), 0.2, 0.1, 4);
  EXPECT_EQ(cache->size(), 1);
  ExpectFresh(cache->Get(0.2, 0.1, 0), 0.2, 0.1, 0);
}

TEST(LinkCacheTest, AFullTableStillAnswersEveryPair) {
  auto cache = std::make_unique<LinkCache>();
  const int pairs = LinkCache::kSlots + 100;
  for (int pass = 0; pass < 2; pass++)
    for (int k = 0; k < pairs; k++) {
      const double per = k / 2048.0, mack = (k % 7) / 10.0;
      ExpectFresh(cache->Get(per, mack, 1), per, mack, 1);
    }
  EXPECT_EQ(cache->size(), LinkCache::kMaxUsed);
}

}  // namespace
