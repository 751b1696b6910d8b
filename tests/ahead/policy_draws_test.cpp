// Cache placement policies under -j: whatever a policy draws through Run::Draw, every thread count
// must give what one thread gives, byte for byte, since the runs drawn ahead take its draws in the
// serial loop's place of the random sequence. Every policy that the command line accepts is
// tried, and a policy of the test's own, put in place of one of the table's, that draws as many
// times as its draws say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"
#include "cache/cache.h"
#include "flow_files.h"
#include "process.h"
#include "run.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";
const std::string kMixed = std::string(VELMORA_SOURCE_DIR) + "/bench/mixed.in";
const std::string kManyRuns = std::string(VELMORA_SOURCE_DIR) + "/bench/many_runs.in";

// Draws as many times as its draws say: per flow until a draw is a multiple of three (at most
// eight), so that no count of positions or visits foretells them; each intermediate position
// takes its weight from one of the flow's draws.
void FillByDrawing(PolicyRun& _run) {
  for (int i = 0; i < _run.numFlows(); i++) {
    std::vector<int> d;
    do {
      d.push_back(_run.Draw());
    } while (d.back() % 3 != 0 && d.size() < 8);
    for (int j = 1; j <= _run.flowLen(i) - 2; j++)
      _run.SetWeight(i, j, 0.05 + (d[j % d.size()] % 1000) / 1000.0);
  }
}

// Draws nothing: weights from the position alone.
void FillByPosition(PolicyRun& _run) {
  for (int i = 0; i < _run.numFlows(); i++)
    for (int j = 1; j <= _run.flowLen(i) - 2; j++) _run.SetWeight(i, j, 1.0 / (j + 1));
}

const TrialPolicy kDrawing = {CP_UNIFORM, PolicyDraws::kAny, FillByDrawing};
const TrialPolicy kPositional = {CP_UNIFORM, PolicyDraws::kNothing, FillByPosition};

// The trial policy set for the test's duration only.
class TrialPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTrialPolicy(nullptr); }
};

// One invocation's report, results and end, with the -j value taken out of the JSON options.
struct Ran {
  int status;
  std::string message, report, json, csv;
};

Ran RunWith(std::vector<std::string> _options, const std::string& _threads) {
  _options.insert(_options.end(), {"-j", _threads, "-json", "run.jsonl", "-csv", "run.csv"});
  const CapturedInvocation c = RunCaptured(_options, true);
  Ran r{c.status, c.message, c.report, c.json, c.csv};
  const std::string given = "\"j\":" + _threads + ",";
  for (size_t at = r.json.find(given); at != std::string::npos; at = r.json.find(given, at))
    r.json.replace(at, given.size(), "\"j\":J,");
  return r;
}

TEST_F(TrialPolicyTest, APolicyOfOneGivesTheSameResultsUnderEveryThreadCount) {
  TempDir dir;
  const std::string circling = dir.Write("circling.in", CirclingFlows());
  struct Case {
    std::vector<std::string> options;
    int status;
  };
  const Case cases[] = {
      // Every run reported; shared caches.
      {{"-f", kExample, "-cp", "0", "-r", "6", "-C", "4", "-cs", "1"}, 0},
      {{"-f", kMixed, "-cp", "0", "-r", "9", "-C", "3", "-cs", "2", "-fai", "2", "-i", "8"}, 0},
      // Minimum-only: batches of many runs settled apart, kept runs brought back whole.
      {{"-f", kManyRuns, "-cp", "0", "-r", "60", "-mo", "1", "-C", "2", "-cs", "1", "-i", "6"}, 0},
      {{"-f", kMixed, "-cp", "0", "-r", "20", "-mo", "1", "-C", "4", "-i", "6"}, 0},
      // A node that some run fills past its limit: the drawing fails in its place.
      {{"-f", circling, "-cp", "0", "-r", "12", "-rs", "4", "-C", "2"}, 4},
  };
  for (const TrialPolicy* policy : {&kDrawing, &kPositional}) {
    for (const Case& c : cases) {
      std::string shown = policy == &kDrawing ? "drawing: " : "positional: ";
      for (const std::string& o : c.options) shown += o + " ";
      SetTrialPolicy(nullptr);
      const Ran table = RunWith(c.options, "1");
      SetTrialPolicy(policy);
      const Ran one = RunWith(c.options, "1");
      ASSERT_EQ(one.status, c.status) << shown << one.message;
      // The trial policy is the one that ran: its weights are not the uniform policy's.
      EXPECT_NE(one.report, table.report) << shown;
      for (const char* threads : {"2", "4", "7"}) {
        const Ran many = RunWith(c.options, threads);
        EXPECT_EQ(many.status, one.status) << shown << "-j " << threads;
        EXPECT_EQ(many.message, one.message) << shown << "-j " << threads;
        EXPECT_TRUE(many.report == one.report) << shown << "-j " << threads;
        EXPECT_TRUE(many.json == one.json) << shown << "-j " << threads;
        EXPECT_TRUE(many.csv == one.csv) << shown << "-j " << threads;
      }
    }
  }
}

// Every policy number that -cp accepts, so that a policy added to the table is tried here too.
std::vector<std::string> AcceptedPolicies() {
  std::vector<std::string> accepted;
  OptionCheck check;
  std::string message;
  for (int p = 0; p < 64; p++)
    if (check.Check("-cp", std::to_string(p).c_str(), &message) == 0)
      accepted.push_back(std::to_string(p));
  return accepted;
}

TEST(PolicyDrawsTest, EveryPolicyOfTheTableGivesTheSameResultsUnderEveryThreadCount) {
  const std::vector<std::string> policies = AcceptedPolicies();
  ASSERT_GE(policies.size(), 8u);
  for (const std::string& p : policies) {
    const std::vector<std::vector<std::string>> cases = {
        {"-f", kMixed, "-cp", p, "-r", "8", "-C", "3", "-cs", "1", "-i", "8"},
        {"-f", kManyRuns, "-cp", p, "-r", "40", "-mo", "1", "-C", "2", "-cs", "2", "-i", "6"},
    };
    for (const std::vector<std::string>& options : cases) {
      std::string shown;
      for (const std::string& o : options) shown += o + " ";
      const Ran one = RunWith(options, "1");
      ASSERT_EQ(one.status, 0) << shown << one.message;
      for (const char* threads : {"3", "4"}) {
        const Ran many = RunWith(options, threads);
        EXPECT_EQ(many.status, 0) << shown << "-j " << threads << many.message;
        EXPECT_TRUE(many.report == one.report) << shown << "-j " << threads;
        EXPECT_TRUE(many.json == one.json) << shown << "-j " << threads;
        EXPECT_TRUE(many.csv == one.csv) << shown << "-j " << threads;
      }
    }
  }
}

}  // namespace
