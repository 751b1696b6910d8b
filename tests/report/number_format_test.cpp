// The report's number formatting must write exactly what printf's "%.*f" writes, and the JSON
// results' numbers exactly what nlohmann::json's dump writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "report/number_text.h"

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
  // Both zeros at every precision of the common case and beyond it.
  for (double v : {0.0, -0.0})
    for (int precision = 0; precision <= 12; precision++) {
      std::string s;
      AppendFixed(&s, v, precision);
      EXPECT_EQ(s, Printf(v, precision)) << v << " with " << precision << " decimals";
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

std::string Json(double _v) {
  char buf[kShortestMax];
  return std::string(buf, WriteJsonNumber(buf, _v));
}

// _v and its two neighbours, the values whose rounding intervals meet _v's.
void ExpectJsonDumpAround(double _v) {
  for (double v : {std::nextafter(_v, -INFINITY), _v, std::nextafter(_v, INFINITY)})
    ASSERT_EQ(Json(v), nlohmann::json(v).dump()) << std::hexfloat << v;
}

TEST(NumberFormatTest, JsonNumbersAreTheLibrarysDump) {
  const double inf = std::numeric_limits<double>::infinity();
  const double special[] = {0.0,
                            -0.0,
                            inf,
                            -inf,
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::epsilon(),
                            1e-4,
                            1e-5,
                            9.999e-5,
                            1e15,
                            1e15 - 1,
                            999999999999999.9,
                            1e16,
                            9007199254740992.0,
                            0.1,
                            0.5,
                            2.0,
                            -19.0,
                            0.071,
                            0.0625,
                            1.0 / 3,
                            0.09090909090909091,
                            0.005040999999999993,
                            5e-324,
                            1.7976931348623157e308};
  for (double v : special) {
    EXPECT_EQ(Json(v), nlohmann::json(v).dump()) << v;
    ExpectJsonDumpAround(v);
  }
  // Powers of ten and of two over the whole range, with their neighbours.
  for (int e = -325; e <= 308; e++) ExpectJsonDumpAround(std::pow(10.0, e));
  for (int e = -1074; e <= 1023; e++) ExpectJsonDumpAround(std::ldexp(1.0, e));

  std::mt19937_64 rng(7);
  for (int i = 0; i < 300000; i++) {
    double v = 0;
    const uint64_t r = rng();
    switch (i % 6) {
      case 0: {  // any bit pattern: subnormals, huge values, infinities and NaNs among them
        memcpy(&v, &r, sizeof(v));
        break;
      }
      case 1: {  // short decimals m 10^-k of 1 to 17 digits, as the results' rates and weights
        const int digits = 1 + static_cast<int>(r % 17);
        const uint64_t m = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
        v = static_cast<double>(m) / std::pow(10.0, static_cast<double>(rng() % 23));
        break;
      }
      case 2: {  // halves at the rounding edge of a decimal grid: (m + 1/2) 10^-k
        const uint64_t m = rng() % 1000000000000000ULL;
        v = (static_cast<double>(m) + 0.5) / std::pow(10.0, static_cast<double>(rng() % 20));
        break;
      }
      case 3:  // integers, exact below 2^53 and rounded above
        v = static_cast<double>(r >> (r % 40));
        break;
      case 4:  // probabilities and costs as the model gives them
        v = std::uniform_real_distribution<double>(0, 1)(rng) *
            std::pow(10.0, static_cast<double>(static_cast<int>(r % 12) - 5));
        break;
      default:  // quotients 1/n, the weights of n equal shares
        v = 1.0 / static_cast<double>(1 + r % 100000);
        break;
    }
    if (rng() & 1) v = -v;
    ExpectJsonDumpAround(v);
  }
}

}  // namespace
