// The matching of a flow file's items against its oracle, the formatted input itself: on every
// text, MatchItemText finds the same item as sscanf with " %n%*d%n", " %n%*x%n" or " %n%*lf%n",
// and the quick plain-form path, wherever it decides, decides as sscanf does.
#include "network/item_match.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

const ItemType kTypes[] = {ItemType::kInt, ItemType::kHex, ItemType::kDouble};
const char* const kFormats[] = {" %n%*d%n", " %n%*x%n", " %n%*lf%n"};

struct Match {
  bool matched;
  int start, end;
  bool operator==(const Match& _o) const {
    return matched == _o.matched && (!matched || (start == _o.start && end == _o.end));
  }
};

Match FormattedInput(const std::string& _text, ItemType _type) {
  int start = -1, end = -1;
  const bool matched =
      sscanf(_text.c_str(), kFormats[static_cast<int>(_type)], &start, &end) != EOF && end >= 0;
  return {matched, start, end};
}

// Compares both matchers with sscanf on _text for every type; counts the texts that the plain
// path decided.
void ExpectSameAsFormattedInput(const std::string& _text, int* _decided) {
  for (ItemType type : kTypes) {
    const Match want = FormattedInput(_text, type);
    Match got{false, -1, -1};
    got.matched = MatchItemText(_text.c_str(), type, &got.start, &got.end);
    EXPECT_TRUE(got == want) << "\"" << _text << "\" as " << kFormats[static_cast<int>(type)]
                             << ": sscanf " << want.matched << " " << want.start << ".." << want.end
                             << ", matched " << got.matched << " " << got.start << ".." << got.end;
    int end = -1;
    if (MatchPlainItem(_text.c_str(), type, &end)) {
      ++*_decided;
      EXPECT_TRUE(want.matched && want.start == 0 && want.end == end)
          << "\"" << _text << "\" as " << kFormats[static_cast<int>(type)] << ": plain end " << end
          << ", sscanf " << want.matched << " " << want.start << ".." << want.end;
    }
  }
}

TEST(ItemMatchTest, EdgeFormsMatchAsTheFormattedInputMatchesThem) {
  struct Case {
    const char* text;
    bool plain[3];  // whether the plain path decides it as an int, a hex, a double
  };
  const Case cases[] = {
      // Plain forms, ended by white space, NUL or the text's end.
      {"0", {true, true, true}},
      {"7 ", {true, true, true}},
      {"-12\n", {true, true, true}},
      {"+00042\t", {true, true, true}},
      {"99999999999999999999999", {true, true, true}},
      {"1f", {false, true, false}},
      {"0x1f", {false, true, false}},
      {"-0XaB", {false, true, false}},
      {"+0x0", {false, true, false}},
      {"deadBEEF\r", {false, true, false}},
      {"0.5", {false, false, true}},
      {"-1.25e-3", {false, false, true}},
      {"+6E+07\v", {false, false, true}},
      {"1e5\f", {false, true, true}},
      // Forms cut short, or continued in ways only the formatted input decides.
      {"", {false, false, false}},
      {" 5", {false, false, false}},
      {"+", {false, false, false}},
      {"-", {false, false, false}},
      {"+-1", {false, false, false}},
      {".", {false, false, false}},
      {"-.", {false, false, false}},
      {".5", {false, false, false}},
      {"1.", {false, false, false}},
      {"1.e3", {false, false, false}},
      {"1e", {false, true, false}},
      {"1e+", {false, false, false}},
      {"1E-x", {false, false, false}},
      {"100ergs", {false, false, false}},
      {"0x", {false, false, false}},
      {"-0x", {false, false, false}},
      {"0xg", {false, false, false}},
      {"0x.8p1", {false, false, false}},
      {"0x1p-2", {false, false, false}},
      {"0x1.8", {false, false, false}},
      {"12abc", {false, true, false}},
      {"1,5", {false, false, false}},
      {"inf", {false, false, false}},
      {"-INFINITY", {false, false, false}},
      {"nan", {false, false, false}},
      {"nan(123)", {false, false, false}},
      {"x1", {false, false, false}},
  };
  for (const Case& c : cases) {
    int decided = 0;
    ExpectSameAsFormattedInput(c.text, &decided);
    for (int k = 0; k < 3; k++) {
      int end;
      EXPECT_EQ(MatchPlainItem(c.text, kTypes[k], &end), c.plain[k])
          << "\"" << c.text << "\" as " << kFormats[k];
    }
  }
}

// Many short texts over a small alphabet of digits, signs, points, exponents, hexadecimal
// prefixes, letters and white space, from a fixed seed: every partial form ("1e", "0x", "+",
// "-.", "1e+") turns up many times.
TEST(ItemMatchTest, GeneratedTextsMatchAsTheFormattedInputMatchesThem) {
  const std::string alphabet = "0123456789012345+-..eExXabfinpt \n";
  std::mt19937 rng(20261222);
  int decided = 0;
  const int kTexts = 100000;
  for (int n = 0; n < kTexts; n++) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 9);
    for (int k = 0; k < length; k++) text += alphabet[rng() % alphabet.size()];
    ExpectSameAsFormattedInput(text, &decided);
  }
  // The plain path decides a fair share of them, so the comparison covers it too.
  EXPECT_GT(decided, kTexts / 10);
}

// The value of a plain decimal is strtod's to the bit wherever it is taken, and it is left to
// strtod exactly where the decimal is not plain or too long to be exact: a table of edge forms,
// then generated decimals of up to 17 digits in every position of the point, with signs and
// leading zeros, and the forms of a flow file's rates.
TEST(ItemMatchTest, PlainDecimalsTakeTheValueThatStrtodGives) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"0.147", true},
      {"-0", true},
      {"+0.0", true},
      {"5.", true},
      {".5", true},
      {"-.25", true},
      {"000000000000000000000012.5", true},
      {"999999999999999", true},
      {"9999999999999999", false},
      {"0.1000000000000000", false},  // 16 significant digits
      {"0.0000000000000000000001", true},
      {"0.00000000000000000000001", false},  // 23 places
      {"1e5", false},
      {"1.5E-3", false},
      {"inf", false},
      {"nan", false},
      {"0x1p3", false},
      {"1.2.3", false},
  };
  for (const Case& c : cases) {
    const std::string t = c.text;
    double v = -123.0;
    const bool taken = PlainDecimalValue(t.data(), t.size(), &v);
    EXPECT_EQ(taken, c.taken) << t;
    if (!taken) {
      EXPECT_EQ(v, -123.0) << t << ": left as it was";
      continue;
    }
    const double want = strtod(t.c_str(), nullptr);
    EXPECT_EQ(memcmp(&v, &want, sizeof(v)), 0) << t << " gives " << v << " against " << want;
  }
  std::mt19937_64 rng(20270101);
  int taken = 0;
  const int kTexts = 300000;
  for (int n = 0; n < kTexts; n++) {
    std::string t;
    if (rng() % 4 == 0) t += rng() % 2 ? '-' : '+';
    for (int z = static_cast<int>(rng() % 3); z > 0; z--) t += '0';
    const int digits = 1 + static_cast<int>(rng() % 17);
    const int point = static_cast<int>(rng() % (digits + 2)) - 1;  // -1: no point
    for (int k = 0; k < digits; k++) {
      if (k == point) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (point == digits) t += '.';
    double v;
    if (!PlainDecimalValue(t.data(), t.size(), &v)) continue;
    taken++;
    const double want = strtod(t.c_str(), nullptr);
    ASSERT_EQ(memcmp(&v, &want, sizeof(v)), 0) << t << " gives " << v << " against " << want;
  }
  EXPECT_GT(taken, kTexts / 2);
}

}  // namespace
