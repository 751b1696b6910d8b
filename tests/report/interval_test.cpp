// The interval of the mean CF over runs and -ci, which ends the runs at the first one after
// which that interval is tight: the stop is the run that the JSON lines' per-run means put it
// at, never before the minimum nor beyond -r, and the invocation writes what the same one with
// -r of that count writes.
#include "report/interval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "report/json_lines.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

TEST(IntervalTest, StudentIntervalOfTheMeanAndTheMinimumRuns) {
  const MeanInterval m = MeanCFInterval({1, 2, 3});
  EXPECT_EQ(m.runs, 3);
  EXPECT_DOUBLE_EQ(m.mean, 2);
  ASSERT_TRUE(m.defined);
  EXPECT_DOUBLE_EQ(m.stddev, 1);
  EXPECT_NEAR(m.half, 4.3026527 / std::sqrt(3.0), 1e-12);
  EXPECT_FALSE(MeanCFInterval({5}).defined);
  EXPECT_FALSE(MeanCFInterval({1, NAN, 2}).defined);
  // Equal runs have an interval of no width, reached only from the minimum on.
  std::vector<double> same(kMinIntervalRuns - 1, 7.5);
  EXPECT_FALSE(IntervalReached(same, 1e-9));
  same.push_back(7.5);
  EXPECT_TRUE(IntervalReached(same, 0));
  // A half-width exactly at the width counts as reached: ten runs alternating 9 and 11 have
  // mean 10 and half-width t(9) * sqrt(10/9) / sqrt(10).
  std::vector<double> alternating;
  for (int k = 0; k < 10; k++) alternating.push_back(k % 2 == 0 ? 9 : 11);
  const double half = MeanCFInterval(alternating).half;
  EXPECT_TRUE(IntervalReached(alternating, half / 10));
  EXPECT_FALSE(IntervalReached(alternating, std::nextafter(half / 10, 0.0)));
}

TEST(IntervalTest, TheRunningStopAgreesWithTheIntervalOfEveryPrefix) {
  struct Case {
    const char* name;
    double width, mean, spread;
    int runs;
  };
  const Case cases[] = {
      {"noisy, reached late", 0.01, 100, 20, 3000},
      {"noisy, reached early", 0.2, 100, 20, 200},
      {"tiny spread about a large mean", 1e-12, 1e6, 1e-7, 400},
      {"never reached", 1e-6, 1, 1, 300},
      {"mean near zero", 0.5, 0, 1, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srand(11);
    std::vector<double> runs;
    IntervalStop stop(c.width);
    int firstReached = -1;
    for (int n = 1; n <= c.runs; n++) {
      runs.push_back(c.mean + c.spread * (rand() / static_cast<double>(RAND_MAX) - 0.5));
      const bool byStop = stop.Reached(runs.back());
      ASSERT_EQ(byStop, IntervalReached(runs, c.width)) << "after run " << n;
      if (byStop && firstReached < 0) firstReached = n;
    }
    if (std::string(c.name) == "never reached") {
      EXPECT_EQ(firstReached, -1);
    }
    if (std::string(c.name).find("reached ") != std::string::npos) {
      EXPECT_GE(firstReached, kMinIntervalRuns);
    }
  }
  // A run without flows has no mean: the interval is never reached.
  IntervalStop stop(1);
  for (int n = 0; n < 20; n++) EXPECT_FALSE(stop.Reached(NAN));
}

// Every file one invocation wrote, each under the same name in its own directory.
struct Written {
  ProcessResult process;
  std::string json, csv, svg, output;
};

Written RunIn(const std::vector<std::string>& _args) {
  TempDir dir;
  std::vector<std::string> args = _args;
  args.insert(args.end(),
              {"-json", "r.jsonl", "-csv", "r.csv", "-svg", "r.svg", "-o", "r.out"});
  Written w;
  w.process = RunVelmora(args, dir.path());
  // The provenance's start time and host aside, the invocations write the same bytes.
  w.json = WithFixedTimeAndHost(ReadFile(dir.File("r.jsonl")));
  w.csv = ReadFile(dir.File("r.csv"));
  w.svg = WithFixedTimeAndHost(ReadFile(dir.File("r.svg")));
  w.output = ReadFile(dir.File("r.out"));
  return w;
}

std::vector<nlohmann::json> Lines(const std::string& _json) { return JsonLines(_json); }

// The run count at which -ci _width first stops, from every run's mean CF as the JSON lines of
// _bound fixed runs give them; _bound when none reaches it.
int FirstReached(const std::vector<std::string>& _args, double _width, int _bound) {
  std::vector<std::string> args = _args;
  args.insert(args.end(), {"-r", std::to_string(_bound), "-mo", "0"});
  const Written fixed = RunIn(args);
  EXPECT_EQ(fixed.process.status, 0);
  std::vector<double> means;
  for (const nlohmann::json& line : Lines(fixed.json)) {
    if (line["type"] != "run") continue;
    means.push_back(line["CF"].get<double>());
    if (IntervalReached(means, _width)) return static_cast<int>(means.size());
  }
  EXPECT_EQ(static_cast<int>(means.size()), _bound);
  return _bound;
}

void ExpectSame(const Written& _a, const Written& _b, const std::string& _what) {
  EXPECT_EQ(_a.process.status, _b.process.status) << _what;
  EXPECT_TRUE(_a.process.out == _b.process.out) << _what;
  EXPECT_TRUE(_a.json == _b.json) << _what;
  EXPECT_TRUE(_a.csv == _b.csv) << _what;
  EXPECT_TRUE(_a.svg == _b.svg) << _what;
  EXPECT_TRUE(_a.output == _b.output) << _what;
}

TEST(IntervalTest, CiStopsWhereTheIntervalFirstReachesTheWidthAsThatRunCountWould) {
  struct Case {
    std::vector<std::string> args;
    const char* width;
    int bound;
    bool reached;  // the width is reached before the bound
  };
  const Case cases[] = {
      {{"-C", "2"}, "0.01", 400, true},
      {{"-C", "2", "-rs", "7", "-cp", "1"}, "0.02", 400, true},
      {{"-C", "1", "-cs", "2", "-rs", "3"}, "0.005", 2000, true},
      {{"-C", "2", "-sim", "20"}, "0.05", 400, true},
      {{"-C", "2"}, "1e-9", 25, false},  // never tight: -r is the bound
  };
  for (const Case& c : cases) {
    std::vector<std::string> base = c.args;
    base.insert(base.begin(), {"-f", kExample});
    const int expected = FirstReached(base, atof(c.width), c.bound);
    if (c.reached) {
      EXPECT_LT(expected, c.bound) << c.width;
      EXPECT_GE(expected, kMinIntervalRuns);
    }
    for (const char* mo : {"0", "1"}) {
      for (const char* threads : {"1", "4"}) {
        std::vector<std::string> args = base;
        args.insert(args.end(), {"-mo", mo, "-j", threads, "-ci", c.width});
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        std::vector<std::string> withBound = args, withCount = args;
        withBound.insert(withBound.end(), {"-r", std::to_string(c.bound)});
        withCount.insert(withCount.end(), {"-r", std::to_string(expected)});
        const Written stopped = RunIn(withBound);
        ASSERT_EQ(stopped.process.status, 0) << shown << stopped.process.out;
        const std::vector<nlohmann::json> lines = Lines(stopped.json);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["runs"], expected) << shown;
        EXPECT_EQ(lines.front()["options"]["r"], expected) << shown;
        ExpectSame(stopped, RunIn(withCount), shown + "against -r " + std::to_string(expected));
        // Without -ci, -r of that count differs only in the options record's "ci".
        withCount.resize(withCount.size() - 4);
        withCount.insert(withCount.end(), {"-r", std::to_string(expected)});
        Written fixed = RunIn(withCount);
        std::string json = stopped.json;
        // "ci" is the record's last key.
        const std::string ci = ",\"ci\":";
        for (size_t at = json.find(ci); at != std::string::npos; at = json.find(ci, at))
          json.erase(at, json.find('}', at) - at);
        EXPECT_TRUE(json != stopped.json) << shown;
        Written without = stopped;
        without.json = json;
        ExpectSame(without, fixed, shown + "against -r without -ci");
      }
    }
  }
}

TEST(IntervalTest, CiTakesTheMinimumOfRunsAndNeverMoreThanTheBound) {
  TempDir dir;
  // One flow of one hop: every run draws the same path, so the interval has no width at all
  // from the second run on; only the minimum holds the runs back.
  const std::string flows = dir.Write("one.in", "1\n0 2 1 1\n10000 0.5 0 0.5 0 0 0.5\n");
  for (const char* threads : {"1", "4"}) {
    for (auto [bound, runs] : {std::pair<int, int>{100, kMinIntervalRuns}, {5, 5}, {1, 1}}) {
      const Written w =
          RunIn({"-f", flows, "-ci", "0.01", "-r", std::to_string(bound), "-j", threads});
      ASSERT_EQ(w.process.status, 0) << w.process.out;
      EXPECT_EQ(Lines(w.json).back()["runs"], runs) << bound << " -j " << threads;
    }
  }
  // A width below zero or not a number is refused.
  for (const char* width : {"-0.1", "nan"}) {
    const ProcessResult r = RunVelmora({"-f", flows, "-ci", width});
    EXPECT_EQ(r.status, 252) << width;
    EXPECT_NE(r.out.find("Error: invalid relative half-width of the interval ="),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
