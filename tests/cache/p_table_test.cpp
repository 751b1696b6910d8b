// The P table (-P): a policy's own caching probabilities fed back as a table give that policy's
// report and figures to the bit; a table of other values is what the model evaluates; a table
// that does not fit the flows is refused with its line and reason.
#include "cache/p_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "flow_files.h"
#include "process.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

// kRevisit with a third flow of one hop, which has no intermediate position.
const std::string kRevisitAndOneHop =
    std::string("3") + (kRevisit + 1) + "1 4 2 1\n 10001 0.1 0.1 0.1 0.1 0.05 0.5\n";

// The JSON lines of the results, without the provenance line (which holds the time of the start).
std::vector<nlohmann::json> JsonLines(const std::string& _text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(_text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    nlohmann::json o = nlohmann::json::parse(line);
    if (o.value("type", "") != "provenance") lines.push_back(std::move(o));
  }
  return lines;
}

// The P table of run 0 of a JSON results text: every intermediate position's reported P, in the
// shortest form that reads back as the same double.
std::string TableOf(const std::string& _json) {
  const nlohmann::json run = JsonLines(_json).at(0);
  std::string table = "# flow position P\n";
  for (const auto& f : run["flows"]) {
    const auto& path = f["path"];
    for (size_t k = 1; k + 1 < path.size(); k++)
      table += std::to_string(f["flow"].get<int>()) + "," + std::to_string(k) + ", " +
               path[k]["P"].dump() + "\n";
  }
  return table;
}

// The JSON lines without their options records, which name the table.
std::vector<nlohmann::json> Figures(const std::string& _json) {
  std::vector<nlohmann::json> lines = JsonLines(_json);
  for (nlohmann::json& o : lines) o.erase("options");
  return lines;
}

std::vector<std::string> With(std::vector<std::string> _a, const std::vector<std::string>& _b) {
  _a.insert(_a.end(), _b.begin(), _b.end());
  return _a;
}

TEST(PTableTest, APolicysOwnPGivesThePolicysResults) {
  TempDir dir;
  const std::string revisit = dir.Write("revisit.in", kRevisit);
  struct Case {
    std::string flows;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {kExample, {"-C", "4", "-cs", "1", "-cp", "0"}},
      {kExample, {"-C", "6", "-cs", "2", "-cp", "1", "-rs", "5"}},
      {kExample, {"-C", "3", "-cs", "0", "-cp", "3", "-fai", "3"}},
      {kExample, {"-C", "8", "-cs", "2", "-cp", "7", "-a", "1", "-b", "0.5", "-ear", "1"}},
      {kExample, {"-C", "4", "-cs", "1", "-cp", "6", "-cc", "1", "-rtx", "2"}},
      {revisit, {"-C", "2", "-cs", "2", "-cp", "4", "-fai", "2"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> base = With({"-f", c.flows}, c.options);
    SCOPED_TRACE(testing::PrintToString(base));
    const ProcessResult own = RunVelmora(With(base, {"-json", "-", "-sens", "1"}));
    ASSERT_EQ(own.status, 0) << own.out;
    const std::string table = dir.Write("own.P", TableOf(own.out));
    const ProcessResult text = RunVelmora(base);
    const ProcessResult fed = RunVelmora(With(base, {"-P", table}));
    ASSERT_EQ(fed.status, 0) << fed.out;
    EXPECT_EQ(fed.out, text.out);
    const ProcessResult fedJson = RunVelmora(With(base, {"-P", table, "-json", "-", "-sens", "1"}));
    EXPECT_EQ(Figures(fedJson.out), Figures(own.out));
    EXPECT_EQ(JsonLines(fedJson.out).at(0)["options"]["P"], table);
  }
}

TEST(PTableTest, TheModelEvaluatesTheTablesP) {
  TempDir dir;
  const std::string flows = dir.Write("revisit.in", kRevisit);
  // Flow 0 has positions 1..4, flow 1 positions 1..2; flow 0's position 3 is (1, 0) again.
  const std::string table =
      dir.Write("t.P", "0 1 0.25\n0 2 1\n0 3 0.75\n0 4 0.125\n1 2 0.5\n1 1 0\n");
  const ProcessResult r = RunVelmora({"-f", flows, "-C", "1", "-P", table, "-json", "-"});
  ASSERT_EQ(r.status, 0) << r.out;
  const nlohmann::json run = JsonLines(r.out).at(0);
  // The reports, as the model, read the first visit's entry at a node visited twice.
  const std::vector<std::vector<double>> want = {{0, 0.25, 1, 0.25, 0.125, 0}, {0, 0, 0.5, 0}};
  for (int i = 0; i < 2; i++) {
    const auto& path = run["flows"][i]["path"];
    ASSERT_EQ(path.size(), want[i].size());
    for (size_t k = 0; k < path.size(); k++) EXPECT_EQ(path[k]["P"], want[i][k]) << i << " " << k;
  }
  // The picture says where its P came from.
  const ProcessResult picture = RunVelmora({"-f", flows, "-C", "1", "-P", table, "-svg", "-"});
  EXPECT_NE(picture.out.find("cp 0 uniform \xc2\xb7 P from t.P \xc2\xb7 cs 0"), std::string::npos);
  // Other P, other costs; more caching at the same links costs less here.
  const ProcessResult none = RunVelmora({"-f", flows, "-C", "1", "-json", "-"});
  const std::string ones = dir.Write("ones.P", "0 1 1\n0 2 1\n0 3 1\n0 4 1\n1 1 1\n1 2 1\n");
  const ProcessResult full = RunVelmora({"-f", flows, "-C", "1", "-P", ones, "-json", "-"});
  const double cfNone = JsonLines(none.out).at(0)["CF"], cfTable = run["CF"],
               cfFull = JsonLines(full.out).at(0)["CF"];
  EXPECT_LT(cfTable, cfNone);
  EXPECT_LT(cfFull, cfTable);
}

TEST(PTableTest, EveryRunAndThreadCountTakesTheTable) {
  TempDir dir;
  std::string table;
  // Every flow of the example: its intermediate positions from its hops.
  const ProcessResult shape = RunVelmora({"-f", kExample, "-json", "-"});
  const nlohmann::json run = JsonLines(shape.out).at(0);
  for (const auto& f : run["flows"])
    for (int k = 1; k < f["hops"].get<int>(); k++)
      table += std::to_string(f["flow"].get<int>()) + " " + std::to_string(k) + " " +
               std::to_string(0.1 * (k % 10)) + "\n";
  const std::string file = dir.Write("t.P", table);
  const std::vector<std::string> base = {"-f", kExample, "-C", "4",  "-cs", "2",    "-cp",
                                         "1",  "-r",     "6",  "-P", file,  "-csv", "-"};
  const ProcessResult serial = RunVelmora(With(base, {"-j", "1"}));
  const ProcessResult threads = RunVelmora(With(base, {"-j", "4"}));
  ASSERT_EQ(serial.status, 0) << serial.err;
  EXPECT_EQ(threads.out, serial.out);
}

TEST(PTableTest, ATableThatDoesNotFitIsRefused) {
  TempDir dir;
  const std::string flows = dir.Write("revisit.in", kRevisitAndOneHop);
  const std::string whole = "0 1 0.5\n0 2 0.5\n0 3 0.5\n0 4 0.5\n1 1 0.5\n1 2 0.5\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"0 1 0.5\n", ": position 2 of flow 0 has no P"},
      {whole + "1 2 0.25\n", " line 7: position 2 of flow 1 given twice"},
      {"0 1 1.5\n", " line 1: invalid P value =1.500000"},
      {"0 1 -0.5\n", " line 1: invalid P value =-0.500000"},
      {"0 1 nan\n", " line 1: invalid P value =nan"},
      {"# a comment\n\n0 0 0.5\n",
       " line 3: position 0 of flow 0 is not an intermediate position "
       "(1 to 4)"},
      {"1 3 0.5\n", " line 1: position 3 of flow 1 is not an intermediate position (1 to 2)"},
      {"2 1 0.5\n", " line 1: flow 2 has no intermediate position"},
      {"3 1 0.5\n", " line 1: flow 3 is not in the flow file (0 to 2)"},
      {"-1 1 0.5\n", " line 1: flow -1 is not in the flow file (0 to 2)"},
      {"0 1\n", " line 1: flow, position and P are wanted"},
      {"0 1 0.5 7\n", " line 1: flow, position and P are wanted"},
      {"0 1.5 0.5\n", " line 1: flow, position and P are wanted"},
      {"0 1 half\n", " line 1: flow, position and P are wanted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string table = dir.Write("bad.P", c.text);
    const ProcessResult r = RunVelmora({"-f", flows, "-P", table});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Error: P table " + table + c.message + "\n");
  }
  const ProcessResult missing = RunVelmora({"-f", flows, "-P", dir.File("none.P")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "Error: unable to open P table " + dir.File("none.P") + "\n");
  const ProcessResult directory = RunVelmora({"-f", flows, "-P", dir.path()});
  EXPECT_EQ(directory.status, 2);
  EXPECT_EQ(directory.out, "Error: unable to read P table " + dir.path() + "\n");
  // The whole table, in any order, is taken.
  const std::string table = dir.Write("whole.P", "1 2 0.5\n" + whole.substr(0, whole.size() - 8));
  EXPECT_EQ(RunVelmora({"-f", flows, "-P", table}).status, 0);
}

// The results say which table they were evaluated with: its name and the SHA-256 of its bytes, as
// sha256sum prints it, in the provenance; a sweep whose table has changed since its partial results
// were written is not resumed over them.
TEST(PTableTest, TheProvenanceNamesTheTableAndItsDigest) {
  TempDir dir;
  dir.Write("revisit.in", kRevisit);
  const std::string table = "0 1 0.25\n0 2 1\n0 3 0.75\n0 4 0.125\n1 2 0.5\n1 1 0\n";
  dir.Write("t.P", table);
  auto provenance = [&dir](const std::vector<std::string>& _args) {
    const ProcessResult r = RunVelmora(_args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    return nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
  };
  const std::vector<std::string> base = {"-f", "revisit.in", "-C", "1", "-json", "-"};
  const nlohmann::json p = provenance(With(base, {"-P", "t.P"}));
  ASSERT_EQ(p.value("type", ""), "provenance");
  ASSERT_TRUE(p.contains("P_table")) << p.dump();
  EXPECT_EQ(p["P_table"]["name"], "t.P");
  const ProcessResult sum = RunProgram({"/usr/bin/env", "sha256sum", dir.File("t.P")});
  EXPECT_EQ(p["P_table"]["sha256"], sum.out.substr(0, sum.out.find(' ')));
  EXPECT_FALSE(provenance(base).contains("P_table"));
  dir.Write("t.P", "0 1 0.5\n0 2 1\n0 3 0.75\n0 4 0.125\n1 2 0.5\n1 1 0\n");
  EXPECT_NE(provenance(With(base, {"-P", "t.P"}))["P_table"]["sha256"], p["P_table"]["sha256"]);

  dir.Write("t.P", table);
  dir.Write("points.csv", "C\n0\n1\n2\n");
  const std::vector<std::string> sweep = {"-sweep", "points.csv", "-f", "revisit.in", "-P",
                                          "t.P",    "-csv",       "s.csv", "-json", "s.jsonl"};
  ASSERT_EQ(RunVelmora(sweep, dir.path()).status, 0);
  const std::string lines = ReadFile(dir.File("s.jsonl"));
  const nlohmann::json recorded = nlohmann::json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(recorded["P_table"], p["P_table"]);
  // Over results of the same table, resuming changes nothing; over those of another, it is refused.
  const std::string csv = ReadFile(dir.File("s.csv"));
  ASSERT_EQ(RunVelmora(With(sweep, {"-resume", "1"}), dir.path()).status, 0);
  EXPECT_EQ(ReadFile(dir.File("s.csv")), csv);
  dir.Write("t.P", "0 1 0.5\n0 2 1\n0 3 0.75\n0 4 0.125\n1 2 0.5\n1 1 0\n");
  const ProcessResult refused = RunVelmora(With(sweep, {"-resume", "1"}), dir.path());
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.out.find("P table t.P is not the one its points read"), std::string::npos)
      << refused.out;
  EXPECT_EQ(ReadFile(dir.File("s.csv")), csv);
}

}  // namespace
