// The fast evaluation against the literal model it replaces: seeded random flow files and option
// sets, run by the built program both ways (and on four threads). Every figure must agree to a
// few units in the last place of a double, or to the looser bound where the literal model is
// known to lose digits, and the report and the output file must be the same text, except for
// printed numbers whose two values agree in that way and still print differently: the values
// then straddle a rounding boundary of the sixth decimal, or have more printed digits than a
// double holds. The full-precision values are read from the JSON results of the same runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace {

using nlohmann::json;

const double kEps = 0x1p-52;

// The relative tolerance of a case whose longest path has _hops hops, evaluated over _iterations
// iterations. The literal model adds each of its charges straight into the row entry it belongs
// to, about _iterations * _hops^3 of them per entry, and its rounding errors grow with the square
// root of that count: against the same model evaluated in __float128 it loses 6.8e-12 (relative)
// on 38 hops at 50 iterations and 3.8e-12 on 24 hops at 400 (accuracy_test.cpp), while the fast
// evaluation stays within about 1e-15 there. Over 400 seeded cases of this generator the largest
// difference between the two was 3.4 eps sqrt(_iterations _hops^3) (6.0e-13 at 41 hops and 10
// iterations, 1.0e-12 at 14 hops and 635 iterations); the bound allows about five times that, and
// never less than a few units in the last place.
double Tolerance(int _hops, int _iterations) {
  const double charges = static_cast<double>(_iterations) * std::pow(_hops, 3.0);
  return kEps * std::max(8.0, 16 * std::sqrt(charges));
}

std::string PrintLf(double _x) {
  char buf[512];
  snprintf(buf, sizeof(buf), "%lf", _x);
  return buf;
}

// The comparison of one case's JSON results: the literal model's (ref) against the fast
// evaluation's (fast).
struct JsonComparison {
  double tolerance;
  bool compensatedAck;  // -fai > 0 with -cc 1
  std::vector<std::string> failures;
  // The printed forms (literal, fast) of figures that agree within the tolerance but print
  // differently: the only number pairs in which the two reports may differ.
  std::set<std::pair<std::string, std::string>> printedPairs;
  // Flows whose CF the literal model leaves not a number where the fast evaluation has one.
  int undefinedLiteral = 0;
  // The magnitude of the cost row of the flow whose path is being walked.
  double rowScale = 0;

  bool Close(double _ref, double _fast, double _scale) const {
    if (_ref == _fast) return true;
    // Below the normal range neither evaluation keeps digits (and both print 0).
    const double tiny = std::numeric_limits<double>::min();
    if (std::fabs(_ref) < tiny && std::fabs(_fast) < tiny) return true;
    const double m = std::max({std::fabs(_ref), std::fabs(_fast), _scale});
    return std::fabs(_ref - _fast) <= tolerance * m;
  }

  // Numbers at _where; _scale is the magnitude a deviation is formed from (0 for other figures).
  void Number(const json& _ref, const json& _fast, const std::string& _where, double _scale) {
    if (_ref.is_null() || _fast.is_null()) {
      if (!(_ref.is_null() && _fast.is_null()))
        failures.push_back(_where + ": " + _ref.dump() + " against " + _fast.dump());
      return;
    }
    if (!_ref.is_number_float() || !_fast.is_number_float()) {
      if (_ref != _fast)
        failures.push_back(_where + ": " + _ref.dump() + " against " + _fast.dump());
      return;
    }
    const double x = _ref.get<double>(), y = _fast.get<double>();
    if (!Close(x, y, _scale)) {
      char buf[128];
      snprintf(buf, sizeof(buf), ": %.17g against %.17g (tolerance %.3g)", x, y, tolerance);
      failures.push_back(_where + buf);
      return;
    }
    if (PrintLf(x) != PrintLf(y)) printedPairs.insert({PrintLf(x), PrintLf(y)});
  }

  void Walk(const json& _ref, const json& _fast, const std::string& _where, double _scale) {
    if (_ref.type() != _fast.type() && !(_ref.is_number() && _fast.is_number()) &&
        !_ref.is_null() && !_fast.is_null()) {
      failures.push_back(_where + ": " + _ref.dump() + " against " + _fast.dump());
      return;
    }
    if (_ref.is_object()) {
      for (auto it = _ref.begin(); it != _ref.end(); ++it) {
        // The options name each run's own files and -ref; the runs differ in nothing else.
        if (it.key() == "options") continue;
        if (!_fast.contains(it.key())) {
          failures.push_back(_where + "/" + it.key() + " missing");
          continue;
        }
        double scale = _scale;
        // A deviation is a difference of figures: its error is relative to their magnitude.
        if (it.key() == "CF_stddev" || it.key() == "CF_ci95")
          scale = std::max(scale, Magnitude(_ref));
        // A position's cost is a part of its flow's cost row, and a node's cost a part of the
        // flows' rows: their errors count against the row's total. The literal model stops
        // charging once its delivered probability rounds to 1, leaving out the charges of up to
        // 2^-53 of the packet over every later iteration, an error of the size of the row's
        // costs times that part (at 584 iterations 8e-17 of a row of 10, 1.6e-12 of a position
        // that costs 5e-5), where the fast evaluation charges them as the model does.
        if (it.key() == "path" && it.value().is_array()) rowScale = RowMagnitude(it.value());
        if (it.key() == "cost") scale = std::max(scale, rowScale);
        if (it.key() == "node_cost" && _ref.contains("flows"))
          for (const json& f : _ref["flows"])
            if (f.contains("path")) scale = std::max(scale, RowMagnitude(f["path"]));
        Walk(it.value(), _fast[it.key()], _where + "/" + it.key(), scale);
      }
    } else if (_ref.is_array()) {
      if (_ref.size() != _fast.size()) {
        failures.push_back(_where + ": lengths differ");
        return;
      }
      for (size_t i = 0; i < _ref.size(); i++)
        Walk(_ref[i], _fast[i], _where + "/" + std::to_string(i), _scale);
    } else if (_ref.is_number() || _ref.is_null() || _fast.is_null()) {
      Number(_ref, _fast, _where, _scale);
    } else if (_ref != _fast) {
      failures.push_back(_where + ": " + _ref.dump() + " against " + _fast.dump());
    }
  }

  // The sum of the costs of a flow's path positions, the magnitude of its cost row.
  static double RowMagnitude(const json& _path) {
    double m = 0;
    for (const json& p : _path)
      if (p.contains("cost") && p["cost"].is_number()) m += std::fabs(p["cost"].get<double>());
    return m;
  }

  // The largest of the CF figures of a run or summary object.
  static double Magnitude(const json& _o) {
    double m = 0;
    for (const char* k : {"CF", "CF_max", "CF_min", "CF_mean"})
      if (_o.contains(k) && _o[k].is_number()) m = std::max(m, std::fabs(_o[k].get<double>()));
    return m;
  }

  // Whether the literal model's CF of a flow is not a number because the window's delivery
  // PEP^W underflows to 0: it then divides the compensated acknowledgement cost 0 by a PACK of 0,
  // where the fast evaluation divides the cost by the probability that an ACK arrived alone
  // (finite, or infinite when no ACK can arrive; JSON writes both not-a-number and infinity as
  // null, so the fast figure is only required to be a number when the ACK can arrive).
  bool LiteralUndefined(const json& _ref, const json& _fast) const {
    if (!compensatedAck || !_ref["CF"].is_null() || !_fast["PEP"].is_number()) return false;
    const double pep = _fast["PEP"].get<double>();
    if (!(pep > 0 && std::pow(pep, _fast["W"].get<double>()) == 0)) return false;
    return _fast["CF"].is_number() || _fast["PACK"] == 0.0;
  }

  // Runs: flows whose literal CF is undefined in that way take the run's statistics with them.
  void Compare(const std::vector<json>& _ref, const std::vector<json>& _fast) {
    if (_ref.size() != _fast.size()) {
      failures.push_back("different numbers of JSON lines");
      return;
    }
    bool anyUndefined = false;
    for (size_t i = 0; i < _ref.size(); i++) {
      const std::string where = "line " + std::to_string(i);
      if (_ref[i]["type"] == "summary" && anyUndefined) continue;
      if (_ref[i]["type"] != "run") {
        Walk(_ref[i], _fast[i], where, 0);
        continue;
      }
      json ref = _ref[i], fast = _fast[i];
      bool undefined = false;
      for (size_t f = 0; f < ref["flows"].size(); f++) {
        if (!LiteralUndefined(ref["flows"][f], fast["flows"][f])) continue;
        undefined = true;
        undefinedLiteral++;
        ref["flows"][f].erase("CF");
        fast["flows"][f].erase("CF");
      }
      if (undefined) {
        anyUndefined = true;
        for (const char* k : {"CF", "CF_stddev", "CF_max", "CF_min"}) {
          ref.erase(k);
          fast.erase(k);
        }
      }
      Walk(ref, fast, where, 0);
    }
  }
};

std::vector<json> ReadJsonLines(const std::string& _text) {
  std::vector<json> lines;
  size_t start = 0;
  while (start < _text.size()) {
    size_t end = _text.find('\n', start);
    if (end == std::string::npos) end = _text.size();
    if (end > start) lines.push_back(json::parse(_text.substr(start, end - start)));
    start = end + 1;
  }
  // The provenance names the evaluation, which is what differs here, and the start time: the
  // figures after it are compared.
  if (!lines.empty() && lines[0].value("type", "") == "provenance") lines.erase(lines.begin());
  return lines;
}

// True when _a (literal) and _b (fast) are the same text, except for numbers printed differently
// whose pair of printed forms is among _pairs.
bool SameReport(const std::string& _a, const std::string& _b,
                const std::set<std::pair<std::string, std::string>>& _pairs, int* _differing) {
  size_t i = 0, j = 0;
  while (i < _a.size() && j < _b.size()) {
    if (isdigit(static_cast<unsigned char>(_a[i])) && isdigit(static_cast<unsigned char>(_b[j]))) {
      // A number with its sign, as printed.
      size_t si = i > 0 && _a[i - 1] == '-' ? i - 1 : i, sj = j > 0 && _b[j - 1] == '-' ? j - 1 : j;
      char* endA;
      char* endB;
      strtod(_a.c_str() + i, &endA);
      strtod(_b.c_str() + j, &endB);
      size_t la = endA - (_a.c_str() + i), lb = endB - (_b.c_str() + j);
      if (_a.compare(i, la, _b, j, lb) != 0) {
        if (_pairs.count({_a.substr(si, i - si + la), _b.substr(sj, j - sj + lb)}) == 0)
          return false;
        ++*_differing;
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
  int iterations;
  bool compensatedAck;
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
    c.iterations = iterations;
    opt("-cp", std::to_string(_index % 8));
    opt("-cs", std::to_string((_index / 8) % 3));
    opt("-C", std::to_string(Int(0, 8)));
    opt("-rtx", std::to_string(Int(0, 3)));
    const int fai = Chance(0.5) ? 0 : Int(1, 20);
    opt("-fai", std::to_string(fai));
    opt("-ear", std::to_string(Int(0, 1)));
    opt("-nackcost", std::to_string(Int(0, 1)));
    opt("-ntos", std::to_string(Int(0, 1)));
    const int cc = Int(0, 1);
    opt("-cc", std::to_string(cc));
    c.compensatedAck = fai > 0 && cc == 1;
    opt("-th", std::to_string(Chance(0.7) ? -1 : Int(0, 6)));
    opt("-r", std::to_string(Int(1, 3)));
    // A flow whose literal CF is not a number (see LiteralUndefined) makes the literal model keep
    // other runs than the fast evaluation in minimum-only mode, so that mode goes without the
    // compensated acknowledgement cost.
    const bool minOnly = Chance(0.25);
    opt("-mo", std::to_string(minOnly && !c.compensatedAck ? 1 : 0));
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

// The smallest probability, over the flows of a case, that some final ACK arrived, from the fast
// evaluation's figures (PACK = PEP^W times that probability); 1 without the acknowledgement model.
// The literal model forms it as 1 - ProbACKerr, which loses digits in proportion to its inverse
// (a 22-hop flow at an ACK error rate of 0.559 succeeds with probability 1.5e-8), and PACK and the
// compensated acknowledgement cost inherit that loss.
double SmallestAckArrival(const std::vector<json>& _lines) {
  double smallest = 1;
  for (const json& o : _lines) {
    if (o["type"] != "run" || o["options"]["fai"].get<int>() == 0) continue;
    for (const json& f : o["flows"]) {
      if (!f["PEP"].is_number() || !f["PACK"].is_number()) continue;
      const double window = std::pow(f["PEP"].get<double>(), f["W"].get<double>());
      const double pack = f["PACK"].get<double>();
      if (window >= std::numeric_limits<double>::min() && pack > 0)
        smallest = std::min(smallest, pack / window);
    }
  }
  return smallest;
}

// The longest path of a case, in hops, from its JSON results.
int LongestPath(const std::vector<json>& _lines) {
  int hops = 0;
  for (const json& o : _lines)
    if (o["type"] == "run")
      for (const json& f : o["flows"]) hops = std::max(hops, f["hops"].get<int>());
  return hops;
}

TEST(DifferentialTest, FastEvaluationPrintsTheDigitsOfTheLiteralModel) {
  TempDir dir;
  Generator gen(20261222);
  const int kCases = 80;
  int differing = 0, undefinedLiteral = 0;
  for (int i = 0; i < kCases; i++) {
    Case c = gen.Make(i);
    std::string flowsIn = dir.Write("case.in", c.flowFile);
    auto run = [&](const std::vector<std::string>& _extra, const std::string& _out) {
      std::vector<std::string> argv = {
          "-f", flowsIn, "-o", dir.File(_out + ".out"), "-json", dir.File(_out + ".json")};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.insert(argv.end(), _extra.begin(), _extra.end());
      return RunVelmora(argv);
    };
    ProcessResult ref = run({"-ref", "1"}, "ref");
    ProcessResult fast = run({}, "fast");
    ProcessResult fast4 = run({"-j", "4"}, "fast4");
    ASSERT_EQ(ref.status, 0) << c.label << "\n" << c.flowFile << ref.out.substr(0, 200);
    EXPECT_EQ(fast.status, 0);
    std::string refFile = ReadFile(dir.File("ref.out"));
    std::string fastFile = ReadFile(dir.File("fast.out"));
    const std::vector<json> refJson = ReadJsonLines(ReadFile(dir.File("ref.json")));
    const std::vector<json> fastJson = ReadJsonLines(ReadFile(dir.File("fast.json")));

    JsonComparison cmp;
    cmp.tolerance =
        Tolerance(LongestPath(refJson), c.iterations) + 4 * kEps / SmallestAckArrival(fastJson);
    cmp.compensatedAck = c.compensatedAck;
    cmp.Compare(refJson, fastJson);
    std::string failures;
    for (const std::string& f : cmp.failures) failures += "  " + f + "\n";
    EXPECT_TRUE(cmp.failures.empty()) << "case " << i << ": " << c.label << "\n"
                                      << c.flowFile << failures;
    undefinedLiteral += cmp.undefinedLiteral;
    // Where the literal model's CF is not a number the report shows "nan" for it and for the
    // run's figures; the JSON comparison above has checked everything else.
    if (cmp.undefinedLiteral == 0) {
      EXPECT_TRUE(SameReport(ref.out, fast.out, cmp.printedPairs, &differing))
          << "case " << i << ": " << c.label << "\n"
          << c.flowFile << "literal:\n"
          << ref.out << "fast:\n"
          << fast.out;
      EXPECT_TRUE(SameReport(refFile, fastFile, cmp.printedPairs, &differing))
          << "case " << i << ": " << c.label << "\n"
          << c.flowFile;
    }
    // Threads change who evaluates which flow, never a bit of the result.
    EXPECT_EQ(fast4.out, fast.out) << "case " << i << ": " << c.label;
    EXPECT_EQ(ReadFile(dir.File("fast4.out")), fastFile) << c.label;
    // The JSON results too, apart from the options (file names and -j) they repeat.
    std::vector<json> fast4Json = ReadJsonLines(ReadFile(dir.File("fast4.json")));
    std::vector<json> fastBare = fastJson;
    for (json& o : fast4Json) o.erase("options");
    for (json& o : fastBare) o.erase("options");
    EXPECT_EQ(fast4Json, fastBare) << c.label;
  }
  printf(
      "printed numbers that differ within the tolerance: %d; flows whose literal CF is not a "
      "number (window delivery underflows): %d\n",
      differing, undefinedLiteral);
}

}  // namespace
