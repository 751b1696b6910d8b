// -sens 1 end to end: the text report and the output file byte for byte as without it, the JSON
// the same apart from the added derivatives, which agree with the evaluation of the library and
// with the CSV rows, the same for every -j, carried by the two kept runs in minimum-only mode,
// and the picture coloured by the marginal value of caching.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "report/svg.h"

namespace {

using Json = nlohmann::json;

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

std::vector<Json> Lines(const std::string& _text) {
  std::vector<Json> out;
  std::istringstream in(_text);
  std::string line;
  while (std::getline(in, line)) {
    Json j = Json::parse(line);
    // The provenance object that the results start with has tests of its own.
    if (j.value("type", "") != "provenance") out.push_back(std::move(j));
  }
  return out;
}

// The option sets that shape what is differentiated.
const std::vector<std::vector<std::string>> kOptionSets = {
    {"-C", "4", "-cs", "1", "-i", "200"},
    {"-C", "2", "-cs", "2", "-i", "100", "-fai", "5", "-cc", "1", "-ear", "1", "-rtx", "1"},
    {"-C", "3", "-i", "50", "-th", "3", "-ntos", "0", "-r", "3"},
    {"-C", "1", "-cs", "1", "-i", "300", "-r", "4", "-mo", "1", "-ear", "1"},
};

std::vector<std::string> Join(std::vector<std::string> _a, const std::vector<std::string>& _b) {
  _a.insert(_a.end(), _b.begin(), _b.end());
  return _a;
}

TEST(SensitivityOutputTest, LeavesTheReportAndTheOutputFileAsTheyAre) {
  for (const auto& options : kOptionSets) {
    TempDir dir;
    const std::vector<std::string> base = Join({"-f", kExample}, options);
    const ProcessResult plain = RunVelmora(Join(base, {"-o", dir.File("plain.out")}));
    const ProcessResult sens = RunVelmora(
        Join(base, {"-o", dir.File("sens.out"), "-sens", "1", "-json", dir.File("sens.json"),
                    "-senscsv", dir.File("sens.csv"), "-svg", dir.File("sens.svg")}));
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(sens.status, 0);
    EXPECT_EQ(sens.out, plain.out);
    EXPECT_EQ(ReadFile(dir.File("sens.out")), ReadFile(dir.File("plain.out")));
    EXPECT_FALSE(plain.out.empty());
  }
}

// Every number of the JSON without -sens is there with it, the options apart; the derivatives
// come in "sens" per flow and "node_sens" per run, and the CSV holds the same numbers.
TEST(SensitivityOutputTest, AddsTheDerivativesToTheJsonAndTheCsv) {
  for (const auto& options : kOptionSets) {
    TempDir dir;
    const std::vector<std::string> base = Join({"-f", kExample, "-json", "-"}, options);
    const ProcessResult plain = RunVelmora(base);
    const ProcessResult sens =
        RunVelmora(Join(base, {"-sens", "1", "-senscsv", dir.File("sens.csv")}));
    ASSERT_EQ(sens.status, 0);
    std::vector<Json> a = Lines(plain.out), b = Lines(sens.out);
    ASSERT_EQ(a.size(), b.size());
    const bool ack = sens.out.find("\"fai\":5") != std::string::npos;

    // run,kept,flow,position,x,y,input,CF,PEP,PACK
    std::map<std::string, std::vector<std::string>> csv;
    std::istringstream rows(ReadFile(dir.File("sens.csv")));
    std::string row;
    std::getline(rows, row);
    EXPECT_EQ(row, "run,kept,flow,position,x,y,input,CF,PEP,PACK");
    size_t count = 0;
    while (std::getline(rows, row)) {
      std::vector<std::string> f;
      std::istringstream cells(row);
      std::string cell;
      while (std::getline(cells, cell, ',')) f.push_back(cell);
      ASSERT_EQ(f.size(), 10u) << row;
      csv[f[0] + "/" + f[2] + "/" + f[3] + "/" + f[6]] = f;
      count++;
    }

    size_t expectedRows = 0;
    for (size_t k = 0; k + 1 < b.size(); k++) {
      Json& r = b[k];
      ASSERT_TRUE(r.contains("node_sens"));
      ASSERT_EQ(r["node_sens"].size(), 20u);
      // The marginal value of caching per node is the flows' dCF/dP at the positions on it,
      // over the number of flows.
      std::vector<std::vector<double>> node(20, std::vector<double>(20, 0.0));
      const int flows = static_cast<int>(r["flows"].size());
      for (Json& f : r["flows"]) {
        ASSERT_TRUE(f.contains("sens"));
        const Json& s = f["sens"];
        EXPECT_EQ(s.contains("PACK"), ack);
        const size_t positions = f["path"].size();
        for (const char* input : {"per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack", "P"})
          for (const char* fig : {"CF", "PEP"}) {
            ASSERT_EQ(s[fig][input].size(), positions);
            EXPECT_EQ(s[fig][input][0].get<double>(), 0.0);
          }
        for (size_t h = 1; h < positions; h++) {
          node[f["path"][h]["x"].get<int>()][f["path"][h]["y"].get<int>()] +=
              s["CF"]["P"][h].get<double>();
          for (const char* input :
               {"per_data", "per_ear", "per_nack", "per_ack", "per_MAC_ack", "P"}) {
            const std::string key = std::to_string(r["run"].get<int>()) + "/" +
                                    std::to_string(f["flow"].get<int>()) + "/" + std::to_string(h) +
                                    "/" + input;
            ASSERT_TRUE(csv.count(key)) << key;
            EXPECT_EQ(std::stod(csv[key][7]), s["CF"][input][h].get<double>()) << key;
            EXPECT_EQ(std::stod(csv[key][8]), s["PEP"][input][h].get<double>()) << key;
            expectedRows++;
          }
        }
        f.erase("sens");
      }
      for (int x = 0; x < 20; x++)
        for (int y = 0; y < 20; y++)
          EXPECT_NEAR(r["node_sens"][x][y].get<double>(), node[x][y] / flows,
                      1e-12 * (1 + std::fabs(node[x][y])));
      r.erase("node_sens");
      r["options"].erase("sens");
      r["options"].erase("senscsv");
      a[k]["options"].erase("sens");
      a[k]["options"].erase("senscsv");
      EXPECT_EQ(r, a[k]) << "run " << k;
    }
    EXPECT_EQ(count, expectedRows);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(b.back(), a.back());  // the summary
  }
}

TEST(SensitivityOutputTest, IsTheSameForEveryThreadCount) {
  const std::vector<std::string> base = {"-f",  kExample, "-C", "4",     "-cs", "1",     "-i",
                                         "300", "-r",     "4",  "-json", "-",   "-sens", "1"};
  const ProcessResult one = RunVelmora(Join(base, {"-j", "1"}));
  const ProcessResult four = RunVelmora(Join(base, {"-j", "4"}));
  ASSERT_EQ(one.status, 0);
  std::vector<Json> a = Lines(one.out), b = Lines(four.out);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); k++) {
    if (a[k].contains("options")) a[k]["options"].erase("j");
    if (b[k].contains("options")) b[k]["options"].erase("j");
    EXPECT_EQ(a[k], b[k]) << "line " << k;
  }
}

// In minimum-only mode the two kept runs carry the derivatives of their own flows: the same as
// those of the same run reported in every-run mode.
TEST(SensitivityOutputTest, KeptRunsCarryTheirDerivatives) {
  const std::vector<std::string> base = {"-f",  kExample, "-C", "4",     "-cs", "1",     "-i",
                                         "100", "-r",     "6",  "-json", "-",   "-sens", "1"};
  const ProcessResult every = RunVelmora(base);
  const ProcessResult kept = RunVelmora(Join(base, {"-mo", "1"}));
  ASSERT_EQ(kept.status, 0);
  const std::vector<Json> all = Lines(every.out), two = Lines(kept.out);
  ASSERT_EQ(two.size(), 3u);
  for (int k = 0; k < 2; k++) {
    const Json& r = two[k];
    EXPECT_EQ(r["kept"], k == 0 ? "lowest" : "highest");
    const Json& same = all[r["run"].get<int>()];
    EXPECT_EQ(r["node_sens"], same["node_sens"]);
    ASSERT_EQ(r["flows"].size(), same["flows"].size());
    for (size_t i = 0; i < r["flows"].size(); i++)
      EXPECT_EQ(r["flows"][i]["sens"], same["flows"][i]["sens"]);
  }
}

// The picture of -sens 1: the cells on the diverging scale of the run's node_sens, scaled by the
// largest magnitude; a node without flows is white.
TEST(SensitivityOutputTest, PictureShowsTheMarginalValueOfCaching) {
  TempDir dir;
  const ProcessResult r = RunVelmora({"-f", kExample, "-C", "4", "-cs", "1", "-i", "200", "-sens",
                                      "1", "-json", dir.File("r.json"), "-svg", dir.File("r.svg")});
  ASSERT_EQ(r.status, 0);
  const Json run = Lines(ReadFile(dir.File("r.json")))[0];
  double scale = 0;
  for (const Json& row : run["node_sens"])
    for (const Json& v : row) scale = std::max(scale, std::fabs(v.get<double>()));
  ASSERT_GT(scale, 0);
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.Parse(ReadFile(dir.File("r.svg")).c_str()), tinyxml2::XML_SUCCESS);
  int cells = 0, blue = 0, red = 0;
  std::vector<const tinyxml2::XMLElement*> stack = {doc.RootElement()};
  while (!stack.empty()) {
    const tinyxml2::XMLElement* e = stack.back();
    stack.pop_back();
    for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
      stack.push_back(c);
    if (!e->Attribute("class", "node")) continue;
    const int x = e->IntAttribute("data-x"), y = e->IntAttribute("data-y");
    const double v = run["node_sens"][x][y].get<double>();
    EXPECT_EQ(std::string(e->Attribute("fill")), DivergingColour(v / scale)) << x << "," << y;
    cells++;
    if (v < 0) blue++;
    if (v > 0) red++;
  }
  EXPECT_EQ(cells, 400);
  EXPECT_GT(blue, 0);
  EXPECT_EQ(DivergingColour(0), "#f7f7f7");
  EXPECT_EQ(DivergingColour(-1), "#2166ac");
  EXPECT_EQ(DivergingColour(1), "#b2182b");
  EXPECT_NE(ReadFile(dir.File("r.svg")).find("marginal value of caching"), std::string::npos);

  // The legend's bar runs from -scale at its bottom through 0 to scale at its top; its ticks are
  // round (multiples of a step 1, 2 or 5 times a power of ten), symmetric about 0, within the
  // bar, and each stands where its value is.
  const tinyxml2::XMLElement* legend = nullptr;
  for (const tinyxml2::XMLElement* g = doc.RootElement()->FirstChildElement("g"); g;
       g = g->NextSiblingElement("g"))
    if (g->Attribute("id", "legend")) legend = g;
  ASSERT_NE(legend, nullptr);
  const tinyxml2::XMLElement* bar = legend->FirstChildElement("rect");
  ASSERT_NE(bar, nullptr);
  const double top = bar->DoubleAttribute("y"), height = bar->DoubleAttribute("height");
  std::vector<double> ticks;
  for (const tinyxml2::XMLElement* t = legend->FirstChildElement("text"); t;
       t = t->NextSiblingElement("text")) {
    if (!t->Attribute("class", "legend-tick")) continue;
    const double v = std::stod(t->GetText());
    ticks.push_back(v);
    EXPECT_NEAR(t->DoubleAttribute("y") - 4, top + height - (v / scale + 1) / 2 * height, 0.01)
        << v;
  }
  ASSERT_GE(ticks.size(), 3u);
  const double step = ticks[ticks.size() / 2 + 1];
  const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-9));
  EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
              std::fabs(mantissa - 5) < 1e-9)
      << step;
  for (size_t k = 0; k < ticks.size(); k++) {
    EXPECT_NEAR(ticks[k], (static_cast<double>(k) - static_cast<double>(ticks.size() / 2)) * step,
                1e-9 * step);
    EXPECT_LE(std::fabs(ticks[k]), scale);
  }
  EXPECT_EQ(ticks.size() % 2, 1u);
  // Half the scale or more between ticks would leave the bar's ends unmarked.
  EXPECT_GT(ticks.back() + step, scale);
}

// A derivative of a finite figure is a number, or the flow's "not_finite" names the figure:
// where a compensated CF comes close to the largest double its derivatives lie beyond that range
// (null), and a node whose dCF/dP one of them reaches has a null "node_sens". A figure of 0 with
// finite derivatives beside a CF of 0 / 0 (a target state that never holds the packet, an ACK
// rate of 1e-320) keeps them.
TEST(SensitivityOutputTest, DerivativesOfFiniteFiguresAreNumbersOrSaidToBeBeyondRange) {
  TempDir dir;
  const std::string tiny = dir.File("tiny.in");
  {
    std::FILE* f = std::fopen(tiny.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("1\n0 4 2 1\n30000 1e-320 0.5 0.5 1e-320 0.5 0.5\n", f);
    std::fclose(f);
  }
  struct Case {
    std::vector<std::string> options;
    bool beyond;  // some flow's CF has derivatives beyond the range of double
  };
  const std::vector<std::string> overflow = {"-f", kExample, "-cp", "7", "-cs", "1", "-C",
                                             "2147483647", "-cc", "1", "-th", "2"};
  const Case cases[] = {
      {{"-f", tiny, "-th", "2", "-fai", "1", "-cc", "1"}, false},
      {{"-f", tiny, "-th", "2", "-fai", "5", "-cc", "1"}, false},
      {{"-f", tiny, "-th", "2", "-fai", "5", "-cc", "0"}, false},
      {Join(overflow, {"-fai", "5"}), true},
      {Join(overflow, {"-fai", "5", "-j", "3"}), true},
  };
  const char* const kFigures[] = {"CF", "PEP", "PACK"};
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& o : c.options) name += o + " ";
    const ProcessResult r = RunVelmora(Join(c.options, {"-sens", "1", "-json", "-"}));
    ASSERT_EQ(r.status, 0) << name;
    const Json run = Lines(r.out)[0];
    int listed = 0;
    // The nodes on the paths of flows whose CF is null or listed, and of those listed.
    bool nodes[20][20] = {}, beyondNodes[20][20] = {};
    for (const Json& f : run["flows"]) {
      const Json& sens = f["sens"];
      std::vector<std::string> notFinite;
      if (sens.contains("not_finite"))
        notFinite = sens["not_finite"].get<std::vector<std::string>>();
      for (const char* figure : kFigures) {
        if (!sens.contains(figure)) continue;
        int nulls = 0;
        for (const auto& input : sens[figure].items())
          for (const Json& x : input.value()) nulls += x.is_null();
        const bool isListed =
            std::find(notFinite.begin(), notFinite.end(), figure) != notFinite.end();
        const bool cost = std::string(figure) == "CF";
        if (f[figure].is_null()) {
          EXPECT_FALSE(isListed) << name << " flow " << f["flow"] << " " << figure;
          if (cost)
            for (const Json& p : f["path"]) nodes[p["x"].get<int>()][p["y"].get<int>()] = true;
          continue;
        }
        EXPECT_EQ(nulls > 0, isListed) << name << " flow " << f["flow"] << " " << figure;
        listed += isListed;
        if (isListed && cost)
          for (const Json& p : f["path"])
            nodes[p["x"].get<int>()][p["y"].get<int>()] =
                beyondNodes[p["x"].get<int>()][p["y"].get<int>()] = true;
      }
    }
    EXPECT_EQ(listed > 0, c.beyond) << name;
    int beyondNullNodes = 0;
    for (int x = 0; x < 20; x++)
      for (int y = 0; y < 20; y++)
        if (run["node_sens"][x][y].is_null()) {
          beyondNullNodes += beyondNodes[x][y];
          EXPECT_TRUE(nodes[x][y]) << name << " node " << x << "," << y;
        }
    EXPECT_EQ(beyondNullNodes > 0, c.beyond) << name;
  }
}

}  // namespace
