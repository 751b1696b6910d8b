// Common random numbers: with one seed, every setting that draws nothing itself gives every run
// the same paths, so that differences between settings are paired run by run; the random policy
// draws after the walks of each run and so shifts the paths of the runs after the first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

// The nodes of every flow's path, run by run, from the JSON lines of the invocation.
std::vector<std::vector<std::vector<int>>> Paths(std::vector<std::string> _options,
                                                 const char* _seed = "5") {
  _options.insert(_options.end(), {"-f", kExample, "-r", "8", "-rs", _seed, "-json", "-"});
  const CapturedInvocation c = RunCaptured(_options);
  EXPECT_EQ(c.status, 0) << c.message;
  std::vector<std::vector<std::vector<int>>> runs;
  std::istringstream in(c.json);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json o = nlohmann::json::parse(line);
    if (o["type"] != "run") continue;
    std::vector<std::vector<int>> flows;
    for (const nlohmann::json& f : o["flows"]) {
      std::vector<int> nodes;
      for (const nlohmann::json& p : f["path"]) nodes.push_back(p["x"].get<int>() * 20 + p["y"].get<int>());
      flows.push_back(nodes);
    }
    runs.push_back(flows);
  }
  EXPECT_EQ(runs.size(), 8u);
  return runs;
}

TEST(CommonRandomNumbersTest, SettingsThatDrawNothingWalkTheSamePaths) {
  const auto base = Paths({"-C", "2"});
  // The runs of one seed differ among themselves, or the comparison below says nothing.
  ASSERT_TRUE(base[0] != base[1]);
  const std::vector<std::vector<std::string>> settings = {
      {"-C", "0"},           {"-C", "16"},          {"-C", "2", "-cp", "2"},
      {"-C", "2", "-cp", "3"}, {"-C", "2", "-cp", "5"}, {"-C", "2", "-cp", "7", "-a", "1"},
      {"-C", "2", "-cs", "1"}, {"-C", "2", "-cs", "2"}, {"-C", "2", "-W", "3", "-M", "2"},
      {"-C", "2", "-i", "50", "-fai", "3", "-ear", "1", "-nackcost", "0", "-ntos", "0"},
      {"-C", "2", "-cc", "1", "-rtx", "2", "-th", "3"}, {"-C", "2", "-sim", "30"},
      {"-C", "2", "-j", "4"}, {"-C", "2", "-ref", "1"},
  };
  for (const auto& s : settings) {
    std::string shown;
    for (const std::string& w : s) shown += w + " ";
    EXPECT_TRUE(Paths(s) == base) << shown;
  }
}

TEST(CommonRandomNumbersTest, TheRandomPolicyShiftsThePathsOfTheLaterRuns) {
  const auto uniform = Paths({"-C", "2"});
  const auto drawing = Paths({"-C", "2", "-cp", "1"});
  EXPECT_TRUE(drawing[0] == uniform[0]);
  for (size_t r = 1; r < uniform.size(); r++) EXPECT_TRUE(drawing[r] != uniform[r]) << "run " << r;
  // Another seed, other paths: the seed is what the pairing rests on.
  EXPECT_TRUE(Paths({"-C", "2"}, "9") != uniform);
}

}  // namespace
