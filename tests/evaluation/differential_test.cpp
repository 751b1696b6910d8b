// The fast evaluation against the literal model it replaces: seeded random flow files and option
// sets, run by the built program both ways (and on four threads), must give the same report and
// the same output file, byte for byte up to the digits that lie beyond double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "process.h"

namespace {

// True when _a and _b are the same text. Numbers are compared as printed, digit for digit, except
// numbers of 1e9 and more: printed with six decimals they show more digits than a double holds,
// so any difference in the last bits of the value shows; these are compared to 12 significant
// digits instead and counted in *_beyondPrecision.
bool SameReport(const std::string& _a, const std::string& _b, int* _beyondPrecision) {
  size_t i = 0, j = 0;
  while (i < _a.size() && j < _b.size()) {
    if (isdigit(static_cast<unsigned char>(_a[i])) && isdigit(static_cast<unsigned char>(_b[j]))) {
      char* endA;
      char* endB;
      double x = strtod(_a.c_str() + i, &endA);
      double y = strtod(_b.c_str() + j, &endB);
      size_t la = endA - (_a.c_str() + i), lb = endB - (_b.c_str() + j);
      if (_a.compare(i, la, _b, j, lb) != 0) {
        if (!(std::fabs(x) >= 1e9 && std::fabs(x - y) <= 1e-12 * std::fabs(x))) return false;
        ++*_beyondPrecision;
      }
      i += la;
      j += lb;
      continue;
    }
    if (_a[i] != _b[j]) return false;
    i++;
    j++;
  }
  return i == _a.size() && j == _b.size();
}

struct Case {
  std::string flowFile;
  std::vector<std::string> options;
  std::string label;
};

class Generator {
 public:
  explicit Generator(unsigned _seed) : rng_(_seed) {}

  int Int(int _lo, int _hi) { return std::uniform_int_distribution<int>(_lo, _hi)(rng_); }
  double Real(double _lo, double _hi) {
    return std::uniform_real_distribution<double>(_lo, _hi)(rng_);
  }
  bool Chance(double _p) { return Real(0, 1) < _p; }

  // An error rate: mostly moderate, sometimes exactly 0, now and then a dead link.
  double Rate() {
    if (Chance(0.1)) return 0;
    if (Chance(0.02)) return 1;
    return Real(0, 0.35);
  }

  // A flow file and the longest path (in hops) that its waypoints can give.
  std::string FlowFile(bool _long, int* _maxHops, int* _totalHops) {
    int flows = Int(1, 5);
    std::string s = std::to_string(flows) + "\n";
    *_maxHops = 0;
    *_totalHops = 0;
    for (int f = 0; f < flows; f++) {
      int x = Int(0, 19), y = Int(0, 19);
      int W = Int(1, 16);
      int legs = (_long && f == 0) ? Int(2, 3) : Int(0, 2);
      char head[64];
      snprintf(head, sizeof(head), "%x %d %d %d\n", (x << 16) | y, W, Int(0, W + 3), legs);
      s += head;
      int hops = 0;
      for (int l = 0; l < legs; l++) {
        // Short legs keep the literal model quick; the long flow crosses the grid.
        int span = (_long && f == 0) ? 19 : 4;
        int nx = std::clamp(x + Int(-span, span), 0, 19);
        int ny = std::clamp(y + Int(-span, span), 0, 19);
        hops += std::abs(nx - x) + std::abs(ny - y);
        x = nx;
        y = ny;
        char leg[160];
        snprintf(leg, sizeof(leg), "%x %.4f %.4f %.4f %.4f %.4f %.3f\n", (x << 16) | y, Rate(),
                 Rate(), Rate(), Rate(), Chance(0.3) ? 0.0 : Real(0, 0.3), Real(0, 1));
        s += leg;
      }
      *_maxHops = std::max(*_maxHops, hops);
      *_totalHops += hops;
    }
    return s;
  }

  Case Make(int _index) {
    Case c;
    bool longPath = _index % 5 == 4;
    int maxHops = 0, totalHops = 0;
    c.flowFile = FlowFile(longPath, &maxHops, &totalHops);

    // Iterations: up to 1000, as many as the literal model can afford on these paths (its work
    // per iteration grows with the fifth power of the hop count).
    double perIteration = std::pow(maxHops + 1.0, 5) / 40 + 50.0 * (totalHops + 1);
    int affordable = static_cast<int>(std::min(1000.0, 3e7 / perIteration));
    int iterations = std::max(1, Int(1, std::max(1, affordable)));
    if (_index % 7 == 0) iterations = std::max(1, std::min(affordable, 1000));

    auto opt = [&](const char* _name, const std::string& _value) {
      c.options.push_back(_name);
      c.options.push_back(_value);
    };
    opt("-i", std::to_string(iterations));
    opt("-cp", std::to_string(_index % 8));
    opt("-cs", std::to_string((_index / 8) % 3));
    opt("-C", std::to_string(Int(0, 8)));
    opt("-rtx", std::to_string(Int(0, 3)));
    opt("-fai", std::to_string(Chance(0.5) ? 0 : Int(1, 20)));
    opt("-ear", std::to_string(Int(0, 1)));
    opt("-nackcost", std::to_string(Int(0, 1)));
    opt("-ntos", std::to_string(Int(0, 1)));
    opt("-cc", std::to_string(Int(0, 1)));
    opt("-th", std::to_string(Chance(0.7) ? -1 : Int(0, 6)));
    opt("-r", std::to_string(Int(1, 3)));
    opt("-mo", std::to_string(Chance(0.25) ? 1 : 0));
    opt("-rs", std::to_string(Int(0, 100000)));
    if (_index % 8 == 7) {
      char a[16], b[16];
      snprintf(a, sizeof(a), "%.1f", Real(0, 3));
      snprintf(b, sizeof(b), "%.1f", Real(0, 3));
      opt("-a", a);
      opt("-b", b);
    }
    for (size_t i = 0; i < c.options.size(); i += 2)
      c.label += c.options[i] + " " + c.options[i + 1] + " ";
    return c;
  }

 private:
  std::mt19937 rng_;
};

TEST(DifferentialTest, FastEvaluationPrintsTheDigitsOfTheLiteralModel) {
  TempDir dir;
  Generator gen(20261222);
  const int kCases = 80;
  int beyondPrecision = 0;
  for (int i = 0; i < kCases; i++) {
    Case c = gen.Make(i);
    std::string flowsIn = dir.Write("case.in", c.flowFile);
    auto run = [&](const std::vector<std::string>& _extra, const std::string& _out) {
      std::vector<std::string> argv = {"-f", flowsIn, "-o", dir.File(_out)};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.insert(argv.end(), _extra.begin(), _extra.end());
      return RunVelmora(argv);
    };
    ProcessResult ref = run({"-ref", "1"}, "ref.out");
    ProcessResult fast = run({}, "fast.out");
    ProcessResult fast4 = run({"-j", "4"}, "fast4.out");
    ASSERT_EQ(ref.status, 0) << c.label << "\n" << c.flowFile << ref.out.substr(0, 200);
    EXPECT_EQ(fast.status, 0);
    std::string refFile = ReadFile(dir.File("ref.out"));
    std::string fastFile = ReadFile(dir.File("fast.out"));
    EXPECT_TRUE(SameReport(ref.out, fast.out, &beyondPrecision))
        << "case " << i << ": " << c.label << "\n"
        << c.flowFile << "literal:\n"
        << ref.out << "fast:\n"
        << fast.out;
    EXPECT_TRUE(SameReport(refFile, fastFile, &beyondPrecision))
        << "case " << i << ": " << c.label << "\n"
        << c.flowFile;
    // Threads change who evaluates which flow, never a bit of the result.
    EXPECT_EQ(fast4.out, fast.out) << "case " << i << ": " << c.label;
    EXPECT_EQ(ReadFile(dir.File("fast4.out")), fastFile) << c.label;
  }
  // Figures beyond double precision come from compensation by a vanishing probability; they must
  // stay the exception.
  EXPECT_LE(beyondPrecision, 10);
  printf("numbers beyond double precision: %d\n", beyondPrecision);
}

}  // namespace
