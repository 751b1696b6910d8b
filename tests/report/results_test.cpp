// The JSON Lines and CSV results files, end to end: the built program on the example flow file,
// its results read back and compared with the text report it prints (at the report's six and
// four decimals), with the output file's node cost matrix and with the documented schema; and
// the text report and output file unchanged by every results option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "report/json_lines.h"
#include "report/text_report.h"

namespace {

using Json = nlohmann::json;

// W and M of the example file's six flows, as their headers give them.
const int kExampleW[6] = {8, 16, 4, 12, 6, 10};
const int kExampleM[6] = {4, 8, 4, 6, 3, 10};

std::vector<std::vector<std::string>> CsvRows(const std::string& _text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(_text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The documented schema: every key of an object with the kind of its value.
enum Kind {
  kInt,
  kNumber,
  kNumberOrNull,  // a number that may be undefined (not-a-number or infinite)
  kString,
  kObject,
  kArray,
  kBool,
  kNumberPairOrNull,
  kObjectOrNull
};

struct Field {
  const char* key;
  Kind kind;
};

bool HasKind(const Json& _v, Kind _k) {
  switch (_k) {
    case kInt:
      return _v.is_number_integer();
    case kNumber:
      return _v.is_number();
    case kNumberOrNull:
      return _v.is_number() || _v.is_null();
    case kString:
      return _v.is_string();
    case kObject:
      return _v.is_object();
    case kArray:
      return _v.is_array();
    case kBool:
      return _v.is_boolean();
    case kNumberPairOrNull:
      return _v.is_null() ||
             (_v.is_array() && _v.size() == 2 && _v[0].is_number() && _v[1].is_number());
    case kObjectOrNull:
      return _v.is_null() || _v.is_object();
  }
  return false;
}

// _j holds exactly the keys of _fields (in that order) with values of their kinds.
void ExpectSchema(const Json& _j, const std::vector<Field>& _fields, const std::string& _what) {
  ASSERT_TRUE(_j.is_object()) << _what;
  std::vector<std::string> keys;
  for (const auto& item : _j.items()) keys.push_back(item.key());
  std::vector<std::string> expected;
  for (const Field& f : _fields) expected.push_back(f.key);
  // nlohmann::json sorts keys; the order is checked on the raw text elsewhere.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected) << _what;
  for (const Field& f : _fields) {
    if (_j.contains(f.key)) {
      EXPECT_TRUE(HasKind(_j[f.key], f.kind)) << _what << "." << f.key;
    }
  }
}

const std::vector<Field> kRunFields = {
    {"type", kString}, {"run", kInt},          {"seed", kInt},      {"options", kObject},
    {"CF", kNumber},   {"CF_stddev", kNumber}, {"CF_max", kNumber}, {"CF_min", kNumber},
    {"flows", kArray}, {"node_cost", kArray}};
const std::vector<Field> kOptionFields = {
    {"f", kString},   {"W", kInt},        {"M", kInt},    {"C", kInt},         {"cp", kInt},
    {"a", kNumber},   {"b", kNumber},     {"cs", kInt},   {"mo", kInt},        {"fai", kInt},
    {"ear", kInt},    {"nackcost", kInt}, {"ntos", kInt}, {"r", kInt},         {"i", kInt},
    {"cc", kInt},     {"rtx", kInt},      {"rs", kInt},   {"th", kInt},        {"o", kString},
    {"ex", kInt},     {"j", kInt},        {"ref", kInt},  {"sim", kInt},       {"json", kString},
    {"csv", kString}, {"svg", kString},   {"sens", kInt}, {"senscsv", kString}};
const std::vector<Field> kFlowFields = {{"flow", kInt},  {"sender", kObject}, {"receiver", kObject},
                                        {"W", kInt},     {"M", kInt},         {"hops", kInt},
                                        {"CF", kNumber}, {"PEP", kNumber},    {"PACK", kNumber},
                                        {"path", kArray}};
const std::vector<Field> kPathFields = {
    {"x", kInt},           {"y", kInt},          {"per_data", kNumber},  {"PE_data", kNumber},
    {"per_nack", kNumber}, {"PE_nack", kNumber}, {"rawWeight", kNumber}, {"weight", kNumber},
    {"P", kNumber},        {"cost", kNumber}};
const std::vector<Field> kSummaryFields = {
    {"type", kString},         {"runs", kInt},
    {"flows", kInt},           {"CF_mean", kNumber},
    {"CF_stddev", kNumber},    {"CF_ci95", kNumberPairOrNull},
    {"lowest", kObjectOrNull}, {"highest", kObjectOrNull}};

std::vector<Field> With(std::vector<Field> _fields, const Field& _extra) {
  _fields.push_back(_extra);
  return _fields;
}

// A run object against the schema and against the text block that prints the same run.
void ExpectRunMatchesText(const Json& _r, const TextRun& _t, bool _kept) {
  const std::string what = "run " + std::to_string(_t.run);
  ExpectSchema(_r, _kept ? With(kRunFields, {"kept", kString}) : kRunFields, what);
  ExpectSchema(_r["options"], kOptionFields, what + " options");
  EXPECT_EQ(_r["type"], "run");
  EXPECT_EQ(_r["run"], _t.run);
  EXPECT_EQ(Fmt("%lf", _r["CF"]), _t.CF) << what;
  EXPECT_EQ(Fmt("%lf", _r["CF_stddev"]), _t.stddev) << what;
  EXPECT_EQ(Fmt("%lf", _r["CF_max"]), _t.max) << what;
  EXPECT_EQ(Fmt("%lf", _r["CF_min"]), _t.min) << what;
  ASSERT_EQ(_r["flows"].size(), _t.flows.size()) << what;
  for (size_t i = 0; i < _t.flows.size(); i++) {
    const Json& f = _r["flows"][i];
    const TextFlow& tf = _t.flows[i];
    const std::string fw = what + " flow " + std::to_string(i);
    ExpectSchema(f, kFlowFields, fw);
    EXPECT_EQ(f["flow"], static_cast<int>(i));
    EXPECT_EQ(Fmt("%lf", f["CF"]), tf.CF) << fw;
    EXPECT_EQ(Fmt("%lf", f["PEP"]), tf.PEP) << fw;
    EXPECT_EQ(Fmt("%lf", f["PACK"]), tf.PACK) << fw;
    EXPECT_EQ(f["W"], kExampleW[i]) << fw;
    EXPECT_EQ(f["M"], kExampleM[i]) << fw;
    const Json& path = f["path"];
    ASSERT_EQ(path.size(), tf.tuples.size()) << fw;
    ASSERT_GE(path.size(), 2u) << fw;
    EXPECT_EQ(f["hops"], static_cast<int>(path.size()) - 1) << fw;
    EXPECT_EQ(f["sender"], (Json{{"x", path[0]["x"]}, {"y", path[0]["y"]}})) << fw;
    EXPECT_EQ(f["receiver"], (Json{{"x", path.back()["x"]}, {"y", path.back()["y"]}})) << fw;
    for (size_t j = 0; j < path.size(); j++) {
      const Json& n = path[j];
      const std::vector<std::string>& tu = tf.tuples[j];
      const std::string nw = fw + " position " + std::to_string(j);
      ExpectSchema(n, kPathFields, nw);
      ASSERT_EQ(tu.size(), 9u) << nw;
      EXPECT_EQ(Hex(n["x"]), tu[0]) << nw;
      EXPECT_EQ(Hex(n["y"]), tu[1]) << nw;
      EXPECT_EQ(Fmt("%.4lf", n["per_data"]), tu[2]) << nw;
      EXPECT_EQ(Fmt("%.4lf", n["PE_data"]), tu[3]) << nw;
      EXPECT_EQ(Fmt("%.4lf", n["per_nack"]), tu[4]) << nw;
      EXPECT_EQ(Fmt("%.4lf", n["PE_nack"]), tu[5]) << nw;
      EXPECT_EQ(Fmt("%lf", n["rawWeight"]), tu[6]) << nw;
      EXPECT_EQ(Fmt("%lf", n["weight"]), tu[7]) << nw;
      EXPECT_EQ(Fmt("%lf", n["P"]), tu[8]) << nw;
    }
  }
}

// The node cost matrix is 20 x 20 (row x, column y), and every node's cost is what the path
// positions standing on it spend, summed over the flows.
void ExpectNodeCostIsPositionSum(const Json& _r) {
  const Json& m = _r["node_cost"];
  ASSERT_EQ(m.size(), 20u);
  double sum[20][20] = {};
  for (const Json& f : _r["flows"])
    for (const Json& n : f["path"])
      sum[n["x"].get<int>()][n["y"].get<int>()] += n["cost"].get<double>();
  for (int x = 0; x < 20; x++) {
    ASSERT_EQ(m[x].size(), 20u);
    for (int y = 0; y < 20; y++)
      EXPECT_NEAR(m[x][y].get<double>(), sum[x][y], 1e-9 * (1 + sum[x][y])) << x << "," << y;
  }
}

// The output file's matrix rows, as printed ("%lf" after the row number).
std::vector<std::vector<std::string>> OutputFileMatrix(const std::string& _file) {
  std::vector<std::vector<std::string>> m;
  size_t at = _file.find("\n\n\n");
  std::istringstream in(_file.substr(at + 3));
  std::string line;
  std::getline(in, line);  // the column numbers
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ls(line);
    std::string cell;
    std::getline(ls, cell, '\t');
    while (std::getline(ls, cell, '\t')) cells.push_back(cell);
    m.push_back(cells);
  }
  return m;
}

double Mean(const std::vector<double>& _v) {
  double s = 0;
  for (double x : _v) s += x;
  return s / _v.size();
}

double SampleStddev(const std::vector<double>& _v) {
  double m = Mean(_v), ss = 0;
  for (double x : _v) ss += (x - m) * (x - m);
  return std::sqrt(ss / (_v.size() - 1));
}

// Random cache weights, MAC retransmissions and final acknowledgements make every field of the
// tuples and PACK differ from flow to flow and run to run.
const std::vector<std::string> kBusyOptions = {"-C", "4",    "-cs", "1",  "-cp", "1",   "-rtx",
                                               "1",  "-fai", "3",   "-i", "20",  "-rs", "7"};

std::vector<std::string> Cat(std::vector<std::string> _a, const std::vector<std::string>& _b) {
  _a.insert(_a.end(), _b.begin(), _b.end());
  return _a;
}

TEST(ResultsTest, JsonRunsAndSummaryMatchTheTextReport) {
  TempDir dir;
  const std::string json = dir.File("r.json"), out = dir.File("out.txt");
  ProcessResult r =
      RunVelmora(Cat({"-f", ExampleFlows(), "-r", "3", "-json", json, "-o", out}, kBusyOptions));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<TextRun> text = ParseTextReport(r.out);
  ASSERT_EQ(text.size(), 3u);
  const std::string raw = ReadFile(json);
  const std::vector<Json> lines = JsonLines(raw);
  ASSERT_EQ(lines.size(), 4u);

  std::vector<double> runCF;
  for (int k = 0; k < 3; k++) {
    const Json& run = lines[k];
    ExpectRunMatchesText(run, text[k], false);
    ExpectNodeCostIsPositionSum(run);
    EXPECT_EQ(run["seed"], 7);
    const Json& o = run["options"];
    EXPECT_EQ(o["f"], ExampleFlows());
    EXPECT_EQ(o["C"], 4);
    EXPECT_EQ(o["cs"], 1);
    EXPECT_EQ(o["cp"], 1);
    EXPECT_EQ(o["rtx"], 1);
    EXPECT_EQ(o["fai"], 3);
    EXPECT_EQ(o["i"], 20);
    EXPECT_EQ(o["r"], 3);
    EXPECT_EQ(o["json"], json);
    EXPECT_EQ(o["o"], out);
    EXPECT_EQ(o["mo"], 0);
    EXPECT_FALSE(run.contains("sim"));
    runCF.push_back(run["CF"]);
  }
  // The final acknowledgement is modelled, so PACK is a probability above 0 somewhere.
  bool somePack = false;
  for (const Json& f : lines[0]["flows"]) somePack = somePack || f["PACK"].get<double>() > 0;
  EXPECT_TRUE(somePack);

  // The node cost matrix of the last run is the output file's, at six decimals.
  const auto matrix = OutputFileMatrix(ReadFile(out));
  ASSERT_EQ(matrix.size(), 20u);
  for (int x = 0; x < 20; x++) {
    ASSERT_EQ(matrix[x].size(), 20u);
    for (int y = 0; y < 20; y++) EXPECT_EQ(Fmt("%lf", lines[2]["node_cost"][x][y]), matrix[x][y]);
  }

  // The keys go out in the documented order.
  EXPECT_EQ(raw.rfind("{\"type\":\"provenance\",\"program\":\"velmora\",\"version\":", 0), 0u);
  EXPECT_EQ(
      WithoutProvenance(raw).rfind("{\"type\":\"run\",\"run\":0,\"seed\":7,\"options\":{\"f\":", 0),
      0u);
  EXPECT_NE(raw.find("\"path\":[{\"x\":0,\"y\":0,\"per_data\":"), std::string::npos);

  const Json& s = lines[3];
  ExpectSchema(s, kSummaryFields, "summary");
  EXPECT_EQ(s["type"], "summary");
  EXPECT_EQ(s["runs"], 3);
  EXPECT_EQ(s["flows"], 6);
  EXPECT_DOUBLE_EQ(s["CF_mean"].get<double>(), Mean(runCF));
  const double sd = SampleStddev(runCF);
  EXPECT_GT(sd, 0);
  EXPECT_NEAR(s["CF_stddev"].get<double>(), sd, 1e-12 * Mean(runCF));
  // Student's t for two degrees of freedom.
  const double half = 4.3026527 * sd / std::sqrt(3.0);
  EXPECT_NEAR(s["CF_ci95"][0].get<double>(), Mean(runCF) - half, 1e-6 * half);
  EXPECT_NEAR(s["CF_ci95"][1].get<double>(), Mean(runCF) + half, 1e-6 * half);
  int lo = 0, hi = 0;
  for (int k = 1; k < 3; k++) {
    if (runCF[k] < runCF[lo]) lo = k;
    if (runCF[k] > runCF[hi]) hi = k;
  }
  EXPECT_EQ(s["lowest"], (Json{{"run", lo}, {"CF", runCF[lo]}}));
  EXPECT_EQ(s["highest"], (Json{{"run", hi}, {"CF", runCF[hi]}}));
}

TEST(ResultsTest, MinimumOnlyJsonHoldsTheKeptRunsAndASummaryOverAllRuns) {
  TempDir dir;
  const std::vector<std::string> base = {"-f", ExampleFlows(), "-C", "2",   "-i",
                                         "20", "-r",           "5",  "-rs", "3"};
  // The same seed without -mo: every run's object, to know the extremes independently.
  const std::string all = dir.File("all.json");
  ASSERT_EQ(RunVelmora(Cat(base, {"-json", all})).status, 0);
  const std::vector<Json> every = JsonLines(ReadFile(all));
  ASSERT_EQ(every.size(), 6u);
  std::vector<double> runCF;
  int lo = 0, hi = 0;
  for (int k = 0; k < 5; k++) {
    runCF.push_back(every[k]["CF"]);
    if (runCF[k] < runCF[lo]) lo = k;
    if (runCF[k] > runCF[hi]) hi = k;
  }
  ASSERT_NE(lo, hi) << "the seed gives five runs of one cost";

  const std::string json = dir.File("mo.json"), csv = dir.File("mo.csv");
  ProcessResult r = RunVelmora(Cat(base, {"-mo", "1", "-json", json, "-csv", csv}));
  ASSERT_EQ(r.status, 0);
  const std::vector<TextRun> text = ParseTextReport(r.out);
  ASSERT_EQ(text.size(), 2u);
  const std::vector<Json> lines = JsonLines(ReadFile(json));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["kept"], "lowest");
  EXPECT_EQ(lines[1]["kept"], "highest");
  EXPECT_EQ(lines[0]["run"], lo);
  EXPECT_EQ(lines[1]["run"], hi);
  for (int k = 0; k < 2; k++) {
    ExpectRunMatchesText(lines[k], text[k], true);
    ExpectNodeCostIsPositionSum(lines[k]);
    // Without final acknowledgement or compensation a flow's cost is its positions' sum.
    for (const Json& f : lines[k]["flows"]) {
      double sum = 0;
      for (const Json& n : f["path"]) sum += n["cost"].get<double>();
      EXPECT_NEAR(f["CF"].get<double>(), sum, 1e-9 * sum);
    }
    // A kept run is that run exactly, as the run-by-run invocation wrote it.
    const Json& same = every[lines[k]["run"].get<int>()];
    EXPECT_EQ(lines[k]["flows"], same["flows"]);
    EXPECT_EQ(lines[k]["node_cost"], same["node_cost"]);
  }
  const Json& s = lines[2];
  ExpectSchema(s, kSummaryFields, "summary");
  EXPECT_EQ(s["runs"], 5);
  EXPECT_DOUBLE_EQ(s["CF_mean"].get<double>(), Mean(runCF));
  EXPECT_EQ(s["lowest"], (Json{{"run", lo}, {"CF", runCF[lo]}}));
  EXPECT_EQ(s["highest"], (Json{{"run", hi}, {"CF", runCF[hi]}}));

  // The CSV has every run, not only the kept ones, at full precision.
  const auto rows = CsvRows(ReadFile(csv));
  ASSERT_EQ(rows.size(), 1u + 5 * 6);
  for (int k = 0; k < 5; k++)
    for (int i = 0; i < 6; i++) {
      const auto& row = rows[1 + k * 6 + i];
      ASSERT_EQ(row.size(), 12u);
      EXPECT_EQ(row[0], std::to_string(k));
      EXPECT_EQ(row[1], std::to_string(i));
      EXPECT_EQ(strtod(row[9].c_str(), nullptr), every[k]["flows"][i]["CF"].get<double>());
      EXPECT_EQ(strtod(row[10].c_str(), nullptr), every[k]["flows"][i]["PEP"].get<double>());
    }
}

// A straight path draws nothing, so every run costs the same: the summary, like the kept runs,
// names the earliest run as both the lowest and the highest.
TEST(ResultsTest, TiesKeepTheEarlierRun) {
  TempDir dir;
  const std::string flowsIn =
      dir.Write("straight.in", "1\n0 2 1 1\n50000 0.2 0.1 0.1 0.1 0.05 0.5\n");
  const std::string json = dir.File("t.json");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-i", "20", "-r", "3", "-mo", "1", "-json", json});
  ASSERT_EQ(r.status, 0);
  const std::vector<Json> lines = JsonLines(ReadFile(json));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["run"], 0);
  EXPECT_EQ(lines[1]["run"], 0);
  EXPECT_EQ(lines[2]["lowest"]["run"], 0);
  EXPECT_EQ(lines[2]["highest"]["run"], 0);
  EXPECT_EQ(lines[2]["CF_stddev"], 0.0);
}

// Legs that share some of their hops' four link figures (the two rates and their residual
// losses) but not all: each leg changes the data or the NACK figures of the leg before, and
// every position shows its own four, as the text report prints them.
TEST(ResultsTest, PositionsThatShareSomeLinkFiguresShowTheirOwn) {
  TempDir dir;
  const std::string flowsIn = dir.Write("legs.in",
                                        "1\n0 4 2 4\n"
                                        " 30000 0.125 0.1 0.25 0.1 0.05 0.5\n"
                                        " 30003 0.125 0.1 0.375 0.1 0.05 0.5\n"
                                        " 30006 0.25 0.1 0.375 0.1 0.05 0.5\n"
                                        " 30009 0.25 0.1 0.25 0.1 0.05 0.5\n");
  const std::string json = dir.File("l.json");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-i", "20", "-rtx", "2", "-json", json});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<TextRun> text = ParseTextReport(r.out);
  ASSERT_EQ(text.size(), 1u);
  ASSERT_EQ(text[0].flows.size(), 1u);
  const std::vector<std::vector<std::string>>& tuples = text[0].flows[0].tuples;
  const Json path = JsonLines(ReadFile(json))[0]["flows"][0]["path"];
  ASSERT_EQ(path.size(), 13u);
  ASSERT_EQ(tuples.size(), path.size());
  std::set<std::string> shown;
  for (size_t j = 0; j < path.size(); j++) {
    const Json& n = path[j];
    const std::vector<std::string>& tu = tuples[j];
    ASSERT_EQ(tu.size(), 9u);
    EXPECT_EQ(Fmt("%.4lf", n["per_data"]), tu[2]) << "position " << j;
    EXPECT_EQ(Fmt("%.4lf", n["PE_data"]), tu[3]) << "position " << j;
    EXPECT_EQ(Fmt("%.4lf", n["per_nack"]), tu[4]) << "position " << j;
    EXPECT_EQ(Fmt("%.4lf", n["PE_nack"]), tu[5]) << "position " << j;
    shown.insert(tu[2] + " " + tu[3] + " " + tu[4] + " " + tu[5]);
  }
  // The source's zeros and the four legs' figures.
  EXPECT_EQ(shown.size(), 5u);
}

TEST(ResultsTest, CsvRowsMatchTheTextReport) {
  TempDir dir;
  const std::string csv = dir.File("r.csv"), json = dir.File("r.json");
  ProcessResult r =
      RunVelmora(Cat({"-f", ExampleFlows(), "-r", "2", "-csv", csv, "-json", json}, kBusyOptions));
  ASSERT_EQ(r.status, 0);
  const std::vector<TextRun> text = ParseTextReport(r.out);
  ASSERT_EQ(text.size(), 2u);
  const std::vector<Json> lines = JsonLines(ReadFile(json));
  const auto rows = CsvRows(ReadFile(csv));
  ASSERT_EQ(rows.size(), 1u + 2 * 6);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"run", "flow", "sender_x", "sender_y", "receiver_x",
                                      "receiver_y", "hops", "W", "M", "CF", "PEP", "PACK"}));
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 6; i++) {
      const auto& row = rows[1 + k * 6 + i];
      const TextFlow& tf = text[k].flows[i];
      ASSERT_EQ(row.size(), 12u);
      EXPECT_EQ(row[0], std::to_string(text[k].run));
      EXPECT_EQ(row[1], std::to_string(i));
      EXPECT_EQ(Hex(std::stoi(row[2])), tf.tuples.front()[0]);
      EXPECT_EQ(Hex(std::stoi(row[3])), tf.tuples.front()[1]);
      EXPECT_EQ(Hex(std::stoi(row[4])), tf.tuples.back()[0]);
      EXPECT_EQ(Hex(std::stoi(row[5])), tf.tuples.back()[1]);
      EXPECT_EQ(std::stoi(row[6]), static_cast<int>(tf.tuples.size()) - 1);
      EXPECT_EQ(std::stoi(row[7]), kExampleW[i]);
      EXPECT_EQ(std::stoi(row[8]), kExampleM[i]);
      EXPECT_EQ(Fmt("%lf", strtod(row[9].c_str(), nullptr)), tf.CF);
      EXPECT_EQ(Fmt("%lf", strtod(row[10].c_str(), nullptr)), tf.PEP);
      EXPECT_EQ(Fmt("%lf", strtod(row[11].c_str(), nullptr)), tf.PACK);
      // Full precision: the numbers read back to the JSON's doubles exactly.
      const Json& f = lines[k]["flows"][i];
      EXPECT_EQ(strtod(row[9].c_str(), nullptr), f["CF"].get<double>());
      EXPECT_EQ(strtod(row[10].c_str(), nullptr), f["PEP"].get<double>());
      EXPECT_EQ(strtod(row[11].c_str(), nullptr), f["PACK"].get<double>());
    }
}

// The text report and the output file are the same bytes whatever results are asked for; with
// -json - the JSON takes standard output's place and the output file still is the same.
TEST(ResultsTest, TextReportAndOutputFileUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"defaults", {"-i", "20", "-r", "2"}},
      {"busy", Cat({"-r", "2"}, kBusyOptions)},
      {"minimum only", {"-i", "20", "-r", "3", "-mo", "1", "-C", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<std::string> base = Cat({"-f", ExampleFlows()}, c.options);
    ProcessResult plain = RunVelmora(Cat(base, {"-o", dir.File("plain.out")}));
    ASSERT_EQ(plain.status, 0);
    ProcessResult rich =
        RunVelmora(Cat(base, {"-o", dir.File("rich.out"), "-json", dir.File("r.json"), "-csv",
                              dir.File("r.csv"), "-svg", dir.File("r.svg")}));
    EXPECT_EQ(rich.status, 0);
    EXPECT_EQ(rich.out, plain.out);
    EXPECT_EQ(rich.err, "");
    EXPECT_EQ(ReadFile(dir.File("rich.out")), ReadFile(dir.File("plain.out")));
    EXPECT_FALSE(ReadFile(dir.File("r.json")).empty());
    EXPECT_FALSE(ReadFile(dir.File("r.csv")).empty());
    EXPECT_FALSE(ReadFile(dir.File("r.svg")).empty());

    ProcessResult toStdout = RunVelmora(Cat(base, {"-o", dir.File("stdout.out"), "-json", "-"}));
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.err, "");
    EXPECT_EQ(ReadFile(dir.File("stdout.out")), ReadFile(dir.File("plain.out")));
    // The same objects as the file holds, but for the options that name the files.
    std::vector<Json> fromStdout = JsonLines(toStdout.out);
    std::vector<Json> fromFile = JsonLines(ReadFile(dir.File("r.json")));
    ASSERT_EQ(fromStdout.size(), fromFile.size());
    for (size_t k = 0; k < fromFile.size(); k++) {
      if (fromFile[k]["type"] == "run") {
        EXPECT_EQ(fromStdout[k]["options"]["json"], "-");
        fromStdout[k].erase("options");
        fromFile[k].erase("options");
      }
      EXPECT_TRUE(fromStdout[k] == fromFile[k]) << "line " << k;
    }
  }
}

TEST(ResultsTest, UnopenableResultsFileIsReportedAndTheRestGoesOn) {
  TempDir dir;
  const std::string bad = dir.File("missing/dir/file");
  const std::vector<std::string> base = {"-f", ExampleFlows(), "-i", "20"};
  const std::string report = RunVelmora(base).out;
  const std::string message = "Error: unable to open output file " + bad + "\n";
  struct Case {
    const char* option;
    const char* other;  // a results option whose file must still be written
  };
  const Case cases[] = {{"-json", "-csv"}, {"-csv", "-svg"}, {"-svg", "-json"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string good = dir.File(std::string("good") + c.other);
    ProcessResult r = RunVelmora(Cat(base, {c.option, bad, c.other, good}));
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, message + report);
    EXPECT_FALSE(ReadFile(good).empty());
  }
  // With the JSON on standard output the message is a JSON error object ahead of the JSON lines,
  // and nothing goes to standard error.
  ProcessResult r = RunVelmora(Cat(base, {"-json", "-", "-csv", bad}));
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "");
  const std::vector<Json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], Json({{"type", "error"},
                            {"message", message.substr(0, message.size() - 1)},
                            {"status", 5}}));
  EXPECT_EQ(lines[1]["type"], "run");
  EXPECT_EQ(lines[2]["type"], "summary");
}

// With -sim each reported run carries its simulation; without it, none does.
TEST(ResultsTest, SimulationGoesIntoTheReportedRuns) {
  TempDir dir;
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> kept;  // the "kept" field of each run object, "" for none
  };
  const Case cases[] = {{{"-r", "2"}, {"", ""}}, {{"-r", "3", "-mo", "1"}, {"lowest", "highest"}}};
  for (const Case& c : cases) {
    const std::string json = dir.File("sim.json");
    ProcessResult r =
        RunVelmora(Cat({"-f", ExampleFlows(), "-i", "20", "-sim", "20", "-json", json}, c.options));
    ASSERT_EQ(r.status, 0);
    const std::vector<Json> lines = JsonLines(ReadFile(json));
    ASSERT_EQ(lines.size(), c.kept.size() + 1);
    for (size_t k = 0; k < c.kept.size(); k++) {
      const Json& run = lines[k];
      EXPECT_EQ(run.value("kept", ""), c.kept[k]);
      ASSERT_TRUE(run.contains("sim"));
      const Json& sim = run["sim"];
      ExpectSchema(sim,
                   {{"run", kInt},
                    {"packets", kInt},
                    {"agreeing", kInt},
                    {"compared", kInt},
                    {"flows", kArray}},
                   "sim");
      EXPECT_EQ(sim["run"], run["run"]);
      for (const Json& f : sim["flows"]) {
        ExpectSchema(f,
                     {{"flow", kInt},
                      {"samples", kInt},
                      {"CF", kObject},
                      {"PEP", kObject},
                      {"PACK", kObject}},
                     "sim flow");
        for (const char* q : {"CF", "PEP", "PACK"})
          ExpectSchema(f[q],
                       {{"analytical", kNumber},
                        {"mean", kNumberOrNull},
                        {"ciLow", kNumberOrNull},
                        {"ciHigh", kNumberOrNull},
                        {"z", kNumberOrNull},
                        {"agrees", kBool},
                        {"compared", kBool}},
                       std::string("sim ") + q);
      }
    }
  }
}

}  // namespace
