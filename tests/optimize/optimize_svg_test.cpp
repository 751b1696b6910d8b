// The optimiser's picture (-svg): a well-formed SVG whose heat map holds, per node, the expected
// cached packets and each position's P of the JSON Lines of the same run, and whose bar chart
// holds the optimum's and each policy's mean CF with its gap; its metadata is the provenance
// object that the JSON Lines start with.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace {

using Json = nlohmann::json;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";
const char* const kLine = "1\n0 2 1 1\n  40000 0.30 0.1 0.2 0.1 0.05 0.5\n";

std::vector<Json> JsonLines(const std::string& _text) {
  std::vector<Json> lines;
  std::istringstream in(_text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line));
  return lines;
}

void Collect(const XMLElement* _e, const char* _name, std::vector<const XMLElement*>* _out) {
  for (const XMLElement* c = _e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
    if (strcmp(c->Name(), _name) == 0) _out->push_back(c);
    Collect(c, _name, _out);
  }
}

std::vector<const XMLElement*> WithClass(const XMLElement* _root, const char* _class) {
  std::vector<const XMLElement*> all, match;
  Collect(_root, "rect", &all);
  for (const XMLElement* e : all)
    if (e->Attribute("class", _class)) match.push_back(e);
  return match;
}

// _text cut at each _separator.
std::vector<std::string> Split(const std::string& _text, const std::string& _separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t next; (next = _text.find(_separator, at)) != std::string::npos;
       at = next + _separator.size())
    parts.push_back(_text.substr(at, next - at));
  parts.push_back(_text.substr(at));
  return parts;
}

// _text without the provenance's start time.
std::string WithoutStart(std::string _text) {
  const std::string key = "\"started\":\"";
  for (size_t at; (at = _text.find(key)) != std::string::npos;)
    _text.erase(at, _text.find('"', at + key.size()) + 1 - at);
  return _text;
}

std::string TitleOf(const XMLElement* _e) {
  const XMLElement* t = _e->FirstChildElement("title");
  return t != nullptr && t->GetText() != nullptr ? t->GetText() : "";
}

// What a cell should show: its node's positions (flow, position, P) and their P x W.
struct NodeHeld {
  std::vector<std::pair<std::string, double>> P;  // "flow F position Q", P
  double cached = 0;
};

// Checks the picture _svg against the JSON Lines _lines of the same run.
void ExpectPictureOfOptimum(const std::string& _svg, const std::vector<Json>& _lines) {
  XMLDocument doc;
  ASSERT_EQ(doc.Parse(_svg.c_str(), _svg.size()), tinyxml2::XML_SUCCESS) << doc.ErrorStr();
  const XMLElement* root = doc.RootElement();
  ASSERT_STREQ(root->Name(), "svg");
  EXPECT_STREQ(root->Attribute("xmlns"), "http://www.w3.org/2000/svg");
  const XMLElement* metadata = root->FirstChildElement("metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(Json::parse(metadata->GetText()), _lines.at(0));

  const Json* optimum = nullptr;
  std::vector<const Json*> policies;
  std::map<std::pair<int, int>, NodeHeld> held;
  for (const Json& l : _lines) {
    if (l.at("type") == "optimum") optimum = &l;
    if (l.at("type") == "policy") policies.push_back(&l);
    if (l.at("type") == "P") {
      NodeHeld& h = held[{l.at("x").get<int>(), l.at("y").get<int>()}];
      h.P.push_back({"flow " + l.at("flow").dump() + " position " + l.at("position").dump(),
                     l.at("P").get<double>()});
      h.cached += l.at("cached").get<double>();
    }
  }
  ASSERT_NE(optimum, nullptr);
  ASSERT_FALSE(held.empty());
  double peak = 0;
  for (const auto& node : held) peak = std::fmax(peak, node.second.cached);

  // The heat map: a cell per node, its title "(x, y): cached" and "; flow F position Q P v" for
  // each of its positions in the JSON's order, outlined where it holds any, shaded by cached.
  const std::vector<const XMLElement*> cells = WithClass(root, "cell");
  ASSERT_EQ(cells.size(), 400u);
  size_t shown = 0;
  for (const XMLElement* cell : cells) {
    const int x = cell->IntAttribute("data-x", -1), y = cell->IntAttribute("data-y", -1);
    const std::string title = TitleOf(cell);
    SCOPED_TRACE(title);
    const std::vector<std::string> parts = Split(title, "; ");
    const std::string head = "(" + std::to_string(x) + ", " + std::to_string(y) + "): ";
    ASSERT_EQ(parts[0].rfind(head, 0), 0u);
    const double cached = std::stod(parts[0].substr(head.size()));
    const auto it = held.find({x, y});
    const NodeHeld none;
    const NodeHeld& h = it == held.end() ? none : it->second;
    EXPECT_EQ(cached, h.cached);
    std::vector<std::pair<std::string, double>> listed;
    for (size_t k = 1; k < parts.size(); k++) {
      const size_t p = parts[k].rfind(" P ");
      ASSERT_NE(p, std::string::npos);
      listed.push_back({parts[k].substr(0, p), std::stod(parts[k].substr(p + 3))});
    }
    EXPECT_EQ(listed, h.P);
    shown += listed.size();
    EXPECT_STREQ(cell->Attribute("stroke"), h.P.empty() ? "#eee" : "#333");
    const long red = peak > 0 ? std::lround(255 * (1 - cached / peak)) : 255;
    EXPECT_EQ(std::string(cell->Attribute("fill")).rfind("rgb(" + std::to_string(red) + ",", 0),
              0u);
  }
  size_t records = 0;
  for (const auto& node : held) records += node.second.P.size();
  EXPECT_EQ(shown, records);

  // The bar chart: the optimum's bar, then one per policy with its mean CF and gap, every bar's
  // length in proportion to its mean CF, the longest 380 px, the label beside it the gap in
  // percent to a tenth.
  const std::vector<const XMLElement*> best = WithClass(root, "optimum");
  ASSERT_EQ(best.size(), 1u);
  const std::string bestTitle = TitleOf(best[0]);
  ASSERT_EQ(bestTitle.rfind("optimum: mean CF ", 0), 0u) << bestTitle;
  EXPECT_EQ(std::stod(bestTitle.substr(17)), optimum->at("CF").get<double>());
  const std::vector<const XMLElement*> bars = WithClass(root, "policy");
  ASSERT_EQ(bars.size(), policies.size());
  ASSERT_EQ(bars.size(), 8u);
  const double perCF = best[0]->DoubleAttribute("width") / optimum->at("CF").get<double>();
  double longest = best[0]->DoubleAttribute("width");
  for (size_t k = 0; k < bars.size(); k++) {
    const Json& p = *policies[k];
    const std::string title = TitleOf(bars[k]);
    SCOPED_TRACE(title);
    // "N name: mean CF a, gap b (c%)", and ", outside the budget" where it is.
    const std::string head =
        p.at("policy").dump() + " " + p.at("name").get<std::string>() + ": mean CF ";
    ASSERT_EQ(title.rfind(head, 0), 0u);
    const std::vector<std::string> parts = Split(title.substr(head.size()), ", ");
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(bars[k]->IntAttribute("data-policy", -1), p.at("policy").get<int>());
    EXPECT_EQ(std::stod(parts[0]), p.at("CF").get<double>());
    const std::vector<std::string> gap = Split(parts[1], " (");
    ASSERT_EQ(gap.size(), 2u);
    ASSERT_EQ(gap[0].rfind("gap ", 0), 0u);
    EXPECT_EQ(std::stod(gap[0].substr(4)), p.at("gap").get<double>());
    ASSERT_EQ(gap[1].substr(gap[1].size() - 2), "%)");
    EXPECT_EQ(std::stod(gap[1]), p.at("gap_percent").get<double>());
    const bool outside = parts.size() == 3 && parts[2] == "outside the budget";
    EXPECT_EQ(parts.size(), outside ? 3u : 2u);
    EXPECT_EQ(outside, !p.at("within").get<bool>());
    const double width = bars[k]->DoubleAttribute("width");
    EXPECT_NEAR(width, perCF * p.at("CF").get<double>(), 0.02);
    longest = std::fmax(longest, width);
    const XMLElement* label = bars[k]->NextSiblingElement("text");
    ASSERT_NE(label, nullptr);
    const std::string text = label->GetText();
    const size_t open = text.find(" (");
    ASSERT_NE(open, std::string::npos) << text;
    EXPECT_NEAR(std::stod(text.substr(open + 2)), p.at("gap_percent").get<double>(), 0.05 + 1e-9);
  }
  EXPECT_NEAR(longest, 380, 0.01);
}

TEST(OptimizeSvgTest, ThePictureShowsEveryPAndEveryPolicysGapOfTheSameRun) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      // Per position over two runs: the first run's nodes, several flows at a node.
      {"per position", {"-f", kExample, "-C", "4", "-cs", "1", "-r", "2", "-optstarts", "1"}},
      // Per node: one P for the flows through a node.
      {"per node", {"-f", kExample, "-C", "2", "-optnode", "1", "-optstarts", "0"}},
      // A total that every policy exceeds: each bar is marked outside the budget.
      {"outside the budget", {"-f", "line.in", "-C", "2", "-opttotal", "2", "-optstarts", "0"}},
  };
  TempDir dir;
  dir.Write("line.in", kLine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.options;
    argv.insert(argv.end(), {"-optimize", "1", "-json", "opt.json", "-svg", "opt.svg"});
    const ProcessResult r = RunVelmora(argv, dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("optimum: mean CF ", 0), 0u) << r.out;
    ExpectPictureOfOptimum(ReadFile(dir.File("opt.svg")), JsonLines(ReadFile(dir.File("opt.json"))));
  }
}

TEST(OptimizeSvgTest, OnStandardOutputThePictureTakesThePlaceOfTheSummary) {
  TempDir dir;
  dir.Write("line.in", kLine);
  const std::vector<std::string> model = {"-f", "line.in", "-C", "2", "-optimize", "1",
                                          "-optstarts", "0"};
  std::vector<std::string> toFile = model, toOut = model;
  toFile.insert(toFile.end(), {"-svg", "opt.svg"});
  toOut.insert(toOut.end(), {"-svg", "-", "-json", "opt.json"});
  const ProcessResult file = RunVelmora(toFile, dir.path());
  const ProcessResult out = RunVelmora(toOut, dir.path());
  ASSERT_EQ(file.status, 0) << file.out;
  ASSERT_EQ(out.status, 0) << out.out;
  ExpectPictureOfOptimum(out.out, JsonLines(ReadFile(dir.File("opt.json"))));
  // The same picture as in the file, the provenance's start time aside.
  EXPECT_EQ(WithoutStart(out.out), WithoutStart(ReadFile(dir.File("opt.svg"))));
  // The picture's name is checked with the other results files'.
  struct Clash {
    std::vector<std::string> options;
    const char* message;
  };
  const Clash clashes[] = {
      {{"-svg", "line.in"}, "Error: output file line.in of -svg is the flow file\n"},
      {{"-svg", "-", "-csv", "-"},
       "Error: only one of -json, -csv, -svg and -senscsv can write to standard output\n"},
  };
  for (const Clash& c : clashes) {
    std::vector<std::string> argv = model;
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const ProcessResult r = RunVelmora(argv, dir.path());
    EXPECT_EQ(r.status, 255);
    // With standard output taken, the message goes to standard error.
    EXPECT_EQ(r.out + r.err, c.message);
  }
}

}  // namespace
