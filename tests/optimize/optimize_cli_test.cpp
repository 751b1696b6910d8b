// velmora -optimize 1 on the command line: the program becomes velmora-optimize from its own
// folder; the optimum it writes as a P table (-optP) gives, fed back with -P, the mean CF it
// reports; its JSON Lines, CSV and refusals; a plain invocation is the same with or without the
// optimiser's options; and without velmora-optimize beside it the program says so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";
const char* const kLine = "1\n0 2 1 1\n  40000 0.30 0.1 0.2 0.1 0.05 0.5\n";

std::vector<nlohmann::json> JsonLines(const std::string& _text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(_text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::vector<std::string> TextLines(const std::string& _text) {
  std::vector<std::string> lines;
  std::istringstream in(_text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OptimizeCliTest, TheWrittenOptimumFedBackWithPGivesTheReportedMeanCF) {
  TempDir dir;
  const std::vector<std::string> model = {"-f", kExample, "-C", "4", "-cs", "1", "-r", "2"};
  std::vector<std::string> argv = model;
  argv.insert(argv.end(), {"-optimize", "1", "-optstarts", "1", "-json", "opt.json", "-csv",
                           "gaps.csv", "-optP", "best.P"});
  const ProcessResult r = RunVelmora(argv, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("optimum: mean CF ", 0), 0u) << r.out;
  const std::vector<nlohmann::json> lines = JsonLines(ReadFile(dir.File("opt.json")));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("type"), "provenance");
  EXPECT_EQ(lines[0].at("flow_files").at(0).at("name"), kExample);
  const nlohmann::json& optimum = lines[1];
  ASSERT_EQ(optimum.at("type"), "optimum");
  std::map<std::string, int> counts;
  std::vector<nlohmann::json> policies;
  for (const nlohmann::json& l : lines) {
    counts[l.at("type")]++;
    if (l.at("type") == "policy") policies.push_back(l);
  }
  EXPECT_EQ(counts["optimum"], 1);
  EXPECT_EQ(counts["policy"], 8);
  EXPECT_EQ(counts["start"], 9);
  EXPECT_EQ(optimum.at("starts"), 9);
  EXPECT_EQ(counts["P"], optimum.at("size").get<int>());

  // The P table: a comment, then one line per position of the P rows, which -P reads back.
  const std::vector<std::string> table = TextLines(ReadFile(dir.File("best.P")));
  ASSERT_EQ(table.size(), static_cast<size_t>(counts["P"] + 1));
  EXPECT_EQ(table[0], "# flow position P");
  std::vector<std::string> back = model;
  back.insert(back.end(), {"-P", "best.P", "-json", "-"});
  const ProcessResult fed = RunVelmora(back, dir.path());
  ASSERT_EQ(fed.status, 0) << fed.out;
  const nlohmann::json summary = JsonLines(fed.out).back();
  ASSERT_EQ(summary.at("type"), "summary");
  EXPECT_EQ(summary.at("CF_mean").get<double>(), optimum.at("CF").get<double>());

  // The CSV: the policy gap table, the same numbers as the JSON's policy objects.
  const std::vector<std::string> csv = TextLines(ReadFile(dir.File("gaps.csv")));
  ASSERT_EQ(csv.size(), 9u);
  EXPECT_EQ(csv[0], "policy,name,CF,gap,gap_percent,cached,load,within");
  for (size_t k = 0; k < policies.size(); k++) {
    std::istringstream row(csv[k + 1]);
    std::string policy, name, CF, gap;
    std::getline(row, policy, ',');
    std::getline(row, name, ',');
    std::getline(row, CF, ',');
    std::getline(row, gap, ',');
    EXPECT_EQ(std::stoi(policy), policies[k].at("policy").get<int>());
    EXPECT_EQ(name, policies[k].at("name").get<std::string>());
    EXPECT_EQ(std::stod(CF), policies[k].at("CF").get<double>());
    EXPECT_EQ(std::stod(gap), policies[k].at("gap").get<double>());
  }
}

TEST(OptimizeCliTest, RefusesWhatItCannotOptimise) {
  struct Case {
    std::vector<std::string> options;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"-cp", "3"}, 255, "Error: -optimize sets -cp itself\n"},
      {{"-P", "x.P"}, 255, "Error: -optimize sets -P itself\n"},
      {{"-sweep", "p.csv"}, 255, "Error: -optimize takes no sweep (-sweep)\n"},
      {{"-minpep", "2"}, 252, "Error: invalid least PEP =2.000000\n"},
      {{"-minpack", "0.5"}, 252, "Error: -minpack needs the final acknowledgement (-fai above 0)\n"},
      {{"-optnode", "1", "-r", "2"}, 252,
       "Error: -optnode 1 takes one run (-r 1): the flows of a node are a run's\n"},
      {{"-optmethod", "1", "-opttotal", "4"}, 252,
       "Error: -optmethod 1 (L-BFGS) takes bounds alone: the budget or the floors need "
       "-optmethod 2 or 3\n"},
      {{"-optmethod", "4"}, 252, "Error: invalid optimisation method =4\n"},
      {{"-optstarts", "-1"}, 252, "Error: invalid number of random starts =-1\n"},
      {{"-optP", "flows.in"}, 255, "Error: output file flows.in of -optP is the flow file\n"},
      {{"-f", "missing.in"}, 2, "Error: unable to open file missing.in\n"},
  };
  TempDir dir;
  dir.Write("flows.in", kLine);
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"-f", "flows.in", "-C", "2", "-optimize", "1"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    const ProcessResult r = RunVelmora(argv, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.message);
  }
}

TEST(OptimizeCliTest, APlainInvocationIsTheSameWithTheOptimisersOptions) {
  TempDir dir;
  dir.Write("flows.in", kLine);
  const ProcessResult plain = RunVelmora({"-f", "flows.in", "-C", "2", "-json", "-"}, dir.path());
  const ProcessResult with = RunVelmora({"-f", "flows.in", "-C", "2", "-json", "-", "-optimize",
                                         "0", "-optstarts", "3", "-minpep", "0.5"},
                                        dir.path());
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(with.status, 0);
  std::vector<nlohmann::json> a = JsonLines(plain.out), b = JsonLines(with.out);
  ASSERT_EQ(a.size(), b.size());
  // The start time and host of the provenance aside, line for line.
  for (nlohmann::json* p : {&a[0], &b[0]}) {
    p->erase("started");
    p->erase("host");
  }
  for (size_t k = 0; k < a.size(); k++) EXPECT_EQ(a[k], b[k]) << k;
  EXPECT_EQ(with.err, "");
}

// Every results file and the summary, the provenance's start time aside.
std::string ResultsOf(const std::vector<std::string>& _argv, const TempDir& _dir) {
  const ProcessResult r = RunVelmora(_argv, _dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string all = r.out;
  for (const char* file : {"opt.json", "gaps.csv", "opt.svg", "best.P"})
    all += std::string("\n== ") + file + "\n" + ReadFile(_dir.File(file));
  const std::string key = "\"started\":\"";
  for (size_t at; (at = all.find(key)) != std::string::npos;)
    all.erase(at, all.find('"', at + key.size()) + 1 - at);
  return all;
}

TEST(OptimizeCliTest, StartsSideBySideGiveTheSameResultsAsOneAfterTheOther) {
  const std::vector<std::vector<std::string>> cases = {
      // Per position over two runs under a node budget and a total.
      {"-f", kExample, "-C", "4", "-cs", "1", "-r", "2", "-opttotal", "300", "-optstarts", "2"},
      // Per node, one start more than the workers can share evenly.
      {"-f", kExample, "-C", "2", "-optnode", "1", "-optstarts", "2"},
  };
  TempDir dir;
  for (const std::vector<std::string>& model : cases) {
    SCOPED_TRACE(testing::PrintToString(model));
    std::string one;
    for (const char* j : {"1", "3"}) {
      std::vector<std::string> argv = model;
      argv.insert(argv.end(), {"-optimize", "1", "-j", j, "-json", "opt.json", "-csv",
                               "gaps.csv", "-svg", "opt.svg", "-optP", "best.P"});
      const std::string results = ResultsOf(argv, dir);
      if (one.empty()) {
        one = results;
        EXPECT_NE(one.find("\"type\":\"start\""), std::string::npos);
      } else {
        EXPECT_EQ(results, one) << "-j " << j;
      }
    }
  }
}

TEST(OptimizeCliTest, WithoutTheOptimiserBesideItTheProgramSaysSo) {
  TempDir dir;
  dir.Write("flows.in", kLine);
  // The program alone in a folder of its own (it is linked statically where it can be; a copy
  // of a dynamically linked one runs as well).
  const std::string alone = dir.File("velmora");
  std::filesystem::copy_file(VELMORA_BIN, alone);
  const ProcessResult r =
      RunProgram({alone, "-f", "flows.in", "-C", "2", "-optimize", "1"}, dir.path());
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.out, "Error: -optimize needs the program " + dir.File("velmora-optimize") +
                       ": No such file or directory\n");
  // With it beside, the same command line optimises.
  std::filesystem::copy_file(VELMORA_OPTIMIZE_BIN, dir.File("velmora-optimize"));
  const ProcessResult beside =
      RunProgram({alone, "-f", "flows.in", "-C", "2", "-optimize", "1"}, dir.path());
  EXPECT_EQ(beside.status, 0) << beside.out;
  EXPECT_EQ(beside.out.rfind("optimum: mean CF ", 0), 0u) << beside.out;
}

}  // namespace
