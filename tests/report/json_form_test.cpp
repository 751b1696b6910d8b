// The form of the JSON Lines text, byte for byte. The results writer writes the text itself, so
// two oracles hold it to the form of nlohmann::json's compact dump that it has always had: whole
// files that the earlier writer (which built the objects with that library) wrote for the same
// runs, and, on busier runs whose figures depend on the last bits of the cost model, the
// library's own dump of each line as read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "report/json_lines.h"

namespace {

const std::string kGolden = std::string(VELMORA_SOURCE_DIR) + "/tests/report/golden/";

// Error rates and weights are powers of two, so every figure is exact whatever order the cost
// model adds its terms in; only the form of the text can make a difference.
const char kTwoFlows[] =
    "2\n0 2 1 1\n 10000 0.5 0 0.5 0 0 0.5\n10001 4 2 2\n 10003 0.5 0.5 0.25 0.5 0 0.5\n"
    " 30003 0.25 0.5 0.5 0.5 0.5 0.75\n";

TEST(JsonFormTest, TheEarlierWritersFiles) {
  struct Case {
    const char* flows;
    const char* name;
    std::vector<std::string> options;
    const char* golden;
  };
  const Case cases[] = {
      // Every run reported; integers, "2.0"-style doubles, "0.0", nested objects.
      {kTwoFlows, "flows.in", {"-i", "2", "-r", "2", "-C", "2"}, "two_flows.jsonl"},
      // The kept runs with their "kept" key and the simulation's objects and booleans.
      {kTwoFlows,
       "flows.in",
       {"-i", "3", "-r", "4", "-C", "2", "-cs", "0", "-mo", "1", "-sim", "64"},
       "two_flows_kept.jsonl"},
      // No flows: figures that are not numbers are null, empty arrays, null summary fields.
      {"0\n", "none.in", {"-r", "2"}, "no_flows.jsonl"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write(c.name, c.flows);
    std::vector<std::string> args = {"-f", c.name};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-json", "-"});
    ProcessResult r = RunVelmora(args, dir.path());
    ASSERT_EQ(r.status, 0) << c.golden;
    // The provenance names the build's commit and the host: its own tests check it.
    EXPECT_EQ(r.out.rfind("{\"type\":\"provenance\",", 0), 0u) << c.golden;
    EXPECT_EQ(WithoutProvenance(r.out), ReadFile(kGolden + c.golden)) << c.golden;
  }
}

TEST(JsonFormTest, EveryLineIsTheLibrarysDumpOfItself) {
  TempDir dir;
  // A file name with a control character, a quote, a backslash and bytes that are not UTF-8.
  const std::string odd = dir.Write(
      "f\x01\"\\\xff\xc3.in", ReadFile(std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in"));
  const std::vector<std::vector<std::string>> optionSets = {
      {"-f", odd, "-r", "3", "-C", "4", "-cs", "1", "-cp", "1", "-rtx", "2", "-fai", "3", "-i",
       "30"},
      {"-f", odd, "-r", "5", "-mo", "1", "-sim", "500", "-C", "3", "-cs", "2", "-ear", "1", "-i",
       "40", "-fai", "2"},
      // Compensation by vanishing delivery probabilities: huge and infinite costs.
      {"-f", odd, "-r", "2", "-cc", "1", "-i", "1", "-fai", "1", "-th", "3", "-cp", "7", "-a",
       "1e300"},
  };
  for (const std::vector<std::string>& options : optionSets) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-json", "-"});
    ProcessResult r = RunVelmora(args);
    ASSERT_EQ(r.status, 0);
    std::istringstream in(r.out);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
      EXPECT_EQ(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), line);
      lines++;
    }
    EXPECT_GE(lines, 3);
  }
}

}  // namespace
