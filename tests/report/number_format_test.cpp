// The report's number formatting must write exactly what printf's "%.*f" writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "report/report.h"

namespace {

std::string Printf(double _v, int _precision) {
  char buf[512];
  snprintf(buf, sizeof(buf), "%.*f", _precision, _v);
  return buf;
}

TEST(NumberFormatTest, MatchesPrintfDigitForDigit) {
  // Ties between two printed neighbours (dyadic values such as 1/128 = 0.0078125), values whose
  // six decimals run beyond double precision, signs, zeros and values that are not finite.
  const double special[] = {0.0078125,
                            0.03125,
                            0.00015,
                            2.5,
                            0.5,
                            1e30,
                            1e300,
                            -0.0,
                            0.0,
                            -1e-9,
                            4.9e-324,
                            123456789.1234565,
                            1e15 + 0.5,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN()};
  for (double v : special) {
    for (int precision : {4, 6}) {
      std::string s;
      AppendFixed(&s, v, precision);
      EXPECT_EQ(s, Printf(v, precision)) << v;
    }
  }
  std::mt19937_64 rng(42);
  for (int i = 0; i < 200000; i++) {
    double v;
    if (i % 3 == 0) {
      uint64_t bits = rng();
      memcpy(&v, &bits, sizeof(v));
    } else if (i % 3 == 1) {
      v = std::ldexp(static_cast<double>(rng() % 100000000), -static_cast<int>(rng() % 40));
    } else {
      v = std::uniform_real_distribution<double>(-1000, 1000)(rng);
    }
    // The report writes 4 and 6 decimals; the others take the other branches of the digit loop.
    const int precisions[] = {4, 6, 4, 6, 0, 1, 3, 9};
    const int precision = precisions[i % 8];
    std::string s;
    AppendFixed(&s, v, precision);
    ASSERT_EQ(s, Printf(v, precision)) << v;
  }
}

}  // namespace
