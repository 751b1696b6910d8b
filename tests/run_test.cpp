// The invocation as a whole under -j: with more than one thread the runs after the first are
// drawn ahead and evaluated several at once, and everything the invocation writes must still be
// what the single-threaded loop writes, byte for byte: the text report, the output file, the
// results files, the kept runs of -mo 1, and the failure of a run whose paths pass a limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow_files.h"
#include "process.h"
#include "report/json_lines.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";
const std::string kMixed = std::string(VELMORA_SOURCE_DIR) + "/bench/mixed.in";
const std::string kManyRuns = std::string(VELMORA_SOURCE_DIR) + "/bench/many_runs.in";

// Everything one invocation wrote, with every file under the same name in its own directory.
struct Outputs {
  ProcessResult process;
  std::string output, json, csv, svg;
};

Outputs RunWithFiles(const std::vector<std::string>& _args, const std::string& _threads) {
  TempDir dir;
  std::vector<std::string> args = _args;
  args.insert(args.end(), {"-j", _threads, "-o", "run.out", "-json", "run.jsonl", "-csv", "run.csv",
                           "-svg", "run.svg"});
  Outputs o;
  o.process = RunVelmora(args, dir.path());
  for (auto [name, text] : {std::pair<const char*, std::string*>{"run.out", &o.output},
                            {"run.jsonl", &o.json},
                            {"run.csv", &o.csv},
                            {"run.svg", &o.svg}})
    *text = FileExists(dir.File(name)) ? WithFixedTimeAndHost(ReadFile(dir.File(name))) : "<none>";
  // The JSON lines record the options, -j among them: that one value is the only difference.
  const std::string given = "\"j\":" + _threads + ",";
  for (size_t at = o.json.find(given); at != std::string::npos; at = o.json.find(given, at))
    o.json.replace(at, given.size(), "\"j\":J,");
  return o;
}

void ExpectSameAsOneThread(const std::vector<std::string>& _args, int _status) {
  const Outputs one = RunWithFiles(_args, "1");
  std::string shown;
  for (const std::string& a : _args) shown += a + " ";
  ASSERT_EQ(one.process.status, _status) << shown << "\n" << one.process.out.substr(0, 2000);
  // The cases must report something in every file they name, or the comparison says little.
  if (_status == 0) {
    EXPECT_NE(one.output, "<none>") << shown;
    EXPECT_NE(one.svg, "<none>") << shown;
    EXPECT_NE(one.json.find("\"type\":\"summary\""), std::string::npos) << shown;
  }
  for (const char* threads : {"2", "3", "8"}) {
    const Outputs many = RunWithFiles(_args, threads);
    EXPECT_EQ(many.process.status, one.process.status) << shown << "-j " << threads;
    EXPECT_TRUE(many.process.out == one.process.out) << shown << "-j " << threads;
    EXPECT_EQ(many.process.err, one.process.err) << shown << "-j " << threads;
    EXPECT_TRUE(many.output == one.output) << shown << "-j " << threads;
    EXPECT_TRUE(many.json == one.json) << shown << "-j " << threads;
    EXPECT_TRUE(many.csv == one.csv) << shown << "-j " << threads;
    EXPECT_TRUE(many.svg == one.svg) << shown << "-j " << threads;
  }
}

TEST(RunTest, EveryOutputIsTheSameForEveryThreadCount) {
  const std::vector<std::vector<std::string>> cases = {
      // The example flow file: several runs, every run reported or only the kept ones, with
      // the final acknowledgement, the random cache policy (draws between the walks), shared
      // caches and compensation.
      {"-f", kExample, "-r", "2"},
      {"-f", kExample, "-r", "9", "-C", "4", "-cs", "1", "-ear", "1"},
      {"-f", kExample, "-r", "12", "-mo", "1", "-fai", "5", "-rs", "3"},
      {"-f", kExample, "-r", "7", "-cp", "1", "-cs", "2", "-C", "3", "-fai", "3", "-cc", "1"},
      {"-f", kExample, "-r", "40", "-mo", "1", "-cp", "1", "-rtx", "1", "-th", "2"},
      // Many flows: several runs of a hundred flows each, in more than one batch of runs.
      {"-f", kMixed, "-r", "5", "-fai", "4", "-i", "20"},
      {"-f", kMixed, "-r", "30", "-mo", "1", "-cp", "1", "-C", "4", "-cs", "1", "-i", "10"},
      // Many short runs.
      {"-f", kManyRuns, "-r", "300", "-mo", "1", "-rs", "11"},
      {"-f", kManyRuns, "-r", "60", "-fai", "2"},
      // Policies that draw nothing, under each sharing model: the runs drawn ahead keep only
      // the walks' axis choices and take their entries and caching probabilities on the
      // evaluating threads.
      {"-f", kManyRuns, "-r", "200", "-cp", "2", "-C", "3", "-cs", "2", "-fai", "2"},
      {"-f", kMixed, "-r", "12", "-mo", "1", "-cp", "7", "-C", "4", "-cs", "1", "-i", "10"},
      // Policy 7's weights beyond the range of a double, shared out by their ratios.
      {"-f", kMixed, "-r", "6", "-mo", "1", "-cp", "7", "-b", "400", "-C", "4", "-cs", "1"},
      {"-f", kExample, "-r", "25", "-cp", "5", "-C", "2", "-cs", "0", "-cc", "1"},
  };
  for (const std::vector<std::string>& c : cases) ExpectSameAsOneThread(c, 0);
}

TEST(RunTest, FlowFilesWithoutFlowsOrHopsAreTheSameForEveryThreadCount) {
  // No flows at all (every figure not a number) and a flow that never leaves its sender.
  TempDir dir;
  const std::string none = dir.Write("none.in", "0\n");
  const std::string still = dir.Write("still.in", "1\n0 4 2 0\n");
  ExpectSameAsOneThread({"-f", none, "-r", "5"}, 0);
  ExpectSameAsOneThread({"-f", none, "-r", "300", "-mo", "1"}, 0);
  ExpectSameAsOneThread({"-f", still, "-r", "20", "-fai", "2"}, 0);
}

TEST(RunTest, AllCoresAndFarMoreThreadsThanWorkGiveTheSameOutputs) {
  // -j 0 takes every core; a count far beyond any batch's flows starts no more threads than a
  // run's flows could keep busy.
  const std::vector<std::string> args = {"-f", kExample, "-r", "30", "-fai", "2"};
  const Outputs one = RunWithFiles(args, "1");
  ASSERT_EQ(one.process.status, 0) << one.process.out.substr(0, 500);
  for (const char* threads : {"0", "2000000000"}) {
    const Outputs many = RunWithFiles(args, threads);
    EXPECT_EQ(many.process.status, 0) << threads;
    EXPECT_TRUE(many.process.out == one.process.out) << threads;
    EXPECT_TRUE(many.output == one.output) << threads;
    EXPECT_TRUE(many.json == one.json) << threads;
    EXPECT_TRUE(many.csv == one.csv) << threads;
    EXPECT_TRUE(many.svg == one.svg) << threads;
  }
}

TEST(RunTest, SimulatedRunsAreTheSameForEveryThreadCount) {
  // The simulation has random streams of its own, seeded per run and flow, and follows each
  // reported run and the two kept ones.
  ExpectSameAsOneThread({"-f", kExample, "-r", "4", "-sim", "300", "-fai", "2"}, 0);
  ExpectSameAsOneThread({"-f", kExample, "-r", "6", "-mo", "1", "-sim", "300"}, 0);
  ExpectSameAsOneThread({"-f", kManyRuns, "-r", "30", "-sim", "200", "-C", "2", "-cp", "4"}, 0);
}

TEST(RunTest, ALaterRunsFailureEndsTheInvocationInItsPlace) {
  TempDir dir;
  const std::string file = dir.Write("circling.in", CirclingFlows());
  // The runs before the failing one are reported in full, then its error line, with status 4;
  // with -mo 1 nothing but the line, as the kept runs are never reported.
  for (const char* mo : {"0", "1"}) {
    const std::vector<std::string> args = {"-f", file, "-r", "8", "-rs", "4", "-mo", mo};
    ExpectSameAsOneThread(args, 4);
    const Outputs one = RunWithFiles(args, "1");
    EXPECT_NE(one.process.out.find("Error: node 10001 of flow"), std::string::npos)
        << one.process.out.substr(0, 500);
    if (std::string(mo) == "0") {
      EXPECT_NE(one.process.out.find("Run 4\n"), std::string::npos);
    }
    EXPECT_EQ(one.process.out.find("Run 5\n"), std::string::npos);
  }
}

// The text report and, with _outputFile, the output file alone: no results writer reads the
// runs, so that with the text report alone the runs drawn ahead stay out of the grid and only
// their figures and the lines their evaluating threads formed reach the report.
struct TextOutputs {
  ProcessResult process;
  std::string output;
};

TextOutputs RunText(const std::vector<std::string>& _args, const std::string& _threads,
                    bool _outputFile) {
  TempDir dir;
  std::vector<std::string> args = _args;
  args.insert(args.end(), {"-j", _threads});
  if (_outputFile) args.insert(args.end(), {"-o", "run.out"});
  TextOutputs o;
  o.process = RunVelmora(args, dir.path());
  o.output = FileExists(dir.File("run.out")) ? ReadFile(dir.File("run.out")) : "<none>";
  return o;
}

TEST(RunTest, TheTextReportAloneIsTheSameForEveryThreadCount) {
  TempDir dir;
  const std::string circling = dir.Write("circling.in", CirclingFlows());
  const std::string none = dir.Write("none.in", "0\n");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      // Runs of a hundred flows, one or two runs to a batch; many short runs in batches of
      // many runs, settled by the threads a round ahead of their evaluation.
      {{"-f", kMixed, "-r", "9", "-fai", "3", "-i", "20"}, 0},
      {{"-f", kMixed, "-r", "7", "-cp", "1", "-C", "4", "-cs", "1", "-i", "10"}, 0},
      {{"-f", kManyRuns, "-r", "400", "-fai", "2"}, 0},
      {{"-f", kExample, "-r", "30", "-cp", "5", "-C", "2", "-cs", "1"}, 0},
      // -ci ends the runs in the middle of a batch, whose later runs are never reported.
      {{"-f", kExample, "-r", "500", "-ci", "40"}, 0},
      {{"-f", kManyRuns, "-r", "2000", "-ci", "0.5"}, 0},
      // The drawing of a later run fails: the runs before it are reported, then its line.
      {{"-f", circling, "-r", "8", "-rs", "4"}, 4},
      {{"-f", none, "-r", "6"}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    for (const bool outputFile : {false, true}) {
      const TextOutputs one = RunText(c.args, "1", outputFile);
      ASSERT_EQ(one.process.status, c.status) << shown << "\n" << one.process.out.substr(0, 500);
      ASSERT_NE(one.process.out.find("Run 1\n"), std::string::npos) << shown;
      EXPECT_EQ(one.output == "<none>", !outputFile) << shown;
      for (const char* threads : {"2", "4", "8"}) {
        const TextOutputs many = RunText(c.args, threads, outputFile);
        EXPECT_EQ(many.process.status, one.process.status) << shown << "-j " << threads;
        EXPECT_TRUE(many.process.out == one.process.out) << shown << "-j " << threads;
        EXPECT_EQ(many.process.err, one.process.err) << shown << "-j " << threads;
        EXPECT_TRUE(many.output == one.output) << shown << "-j " << threads;
      }
    }
  }
}

TEST(RunTest, TheLiteralModelIsTheSameForEveryThreadCount) {
  // -ref 1 keeps the single-threaded loop: a short invocation, whose outputs -j must not touch.
  ExpectSameAsOneThread({"-f", kExample, "-r", "3", "-i", "3", "-fai", "2", "-ref", "1"}, 0);
}

}  // namespace
