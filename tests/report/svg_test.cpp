// The SVG picture, end to end: the built program's file parsed as XML, its 400 node cells
// coloured from the node costs of the run it shows (read from the JSON results of the same
// invocation), one path per flow from the sender's cell to the receiver's, and the headings.
#include "report/svg.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <tinyxml2.h>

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
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

void Collect(const XMLElement* _e, const char* _name, std::vector<const XMLElement*>* _out) {
  for (const XMLElement* c = _e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
    if (strcmp(c->Name(), _name) == 0) _out->push_back(c);
    Collect(c, _name, _out);
  }
}

std::vector<const XMLElement*> WithClass(const XMLElement* _root, const char* _name,
                                         const char* _class) {
  std::vector<const XMLElement*> all, match;
  Collect(_root, _name, &all);
  for (const XMLElement* e : all)
    if (e->Attribute("class", _class)) match.push_back(e);
  return match;
}

std::string AllText(const XMLElement* _root) {
  std::vector<const XMLElement*> texts;
  Collect(_root, "text", &texts);
  std::string s;
  for (const XMLElement* t : texts) s += std::string(t->GetText() ? t->GetText() : "") + "\n";
  return s;
}

struct Point {
  double x, y;
};

// The points of a path of "M x y L x y ..." commands.
std::vector<Point> PathPoints(const char* _d) {
  std::vector<Point> pts;
  std::istringstream in(_d);
  std::string cmd;
  Point p;
  while (in >> cmd >> p.y) {
    p.x = std::stod(cmd.substr(1));
    if (cmd[0] != 'M' && cmd[0] != 'L') ADD_FAILURE() << "command " << cmd;
    pts.push_back(p);
  }
  return pts;
}

struct Cell {
  double left, top, width, height;
  std::string fill;
  bool Holds(const Point& _p) const {
    return _p.x > left && _p.x < left + width && _p.y > top && _p.y < top + height;
  }
};

double Luma(const std::string& _colour) {
  const long rgb = strtol(_colour.c_str() + 1, nullptr, 16);
  return 0.2126 * (rgb >> 16) + 0.7152 * ((rgb >> 8) & 0xff) + 0.0722 * (rgb & 0xff);
}

// Round tick values, in ascending order: 1, 2 or 5 times a power of ten on a logarithmic scale;
// on a linear one, equal steps of such a size from 0.
void ExpectRoundTicks(const std::vector<double>& _ticks, bool _logarithmic) {
  for (size_t k = 1; k < _ticks.size(); k++) EXPECT_GT(_ticks[k], _ticks[k - 1]);
  auto round = [](double _v) {
    const double m = _v / std::pow(10.0, std::floor(std::log10(_v) + 1e-9));
    return std::fabs(m - 1) < 1e-6 || std::fabs(m - 2) < 1e-6 || std::fabs(m - 5) < 1e-6;
  };
  if (_logarithmic) {
    for (double t : _ticks) EXPECT_TRUE(round(t)) << t;
    return;
  }
  ASSERT_EQ(_ticks[0], 0);
  const double step = _ticks[1];
  EXPECT_TRUE(round(step)) << step;
  for (size_t k = 0; k < _ticks.size(); k++) EXPECT_NEAR(_ticks[k], k * step, 1e-9 * step);
}

// Checks the picture against the run object that it shows.
void ExpectPictureOfRun(const std::string& _svg, const Json& _run, const std::string& _which) {
  XMLDocument doc;
  ASSERT_EQ(doc.Parse(_svg.c_str()), tinyxml2::XML_SUCCESS) << doc.ErrorStr();
  const XMLElement* root = doc.RootElement();
  ASSERT_STREQ(root->Name(), "svg");
  EXPECT_STREQ(root->Attribute("xmlns"), "http://www.w3.org/2000/svg");

  // 400 cells, one per node: grey without cost, else coloured on the run's scale, lighter for a
  // higher cost.
  const std::vector<const XMLElement*> rects = WithClass(root, "rect", "node");
  ASSERT_EQ(rects.size(), 400u);
  double maxCost = 0, minCost = INFINITY;
  std::vector<double> costs;
  for (const Json& row : _run["node_cost"])
    for (const Json& c : row) {
      costs.push_back(c.get<double>());
      maxCost = std::max(maxCost, c.get<double>());
      if (c.get<double>() > 0) minCost = std::min(minCost, c.get<double>());
    }
  ASSERT_GT(maxCost, 0);
  const CostScale scale = ChooseCostScale(costs);
  std::map<double, double> lumaOfCost;
  std::map<std::pair<int, int>, Cell> cells;
  for (const XMLElement* r : rects) {
    const int x = r->IntAttribute("data-x", -1), y = r->IntAttribute("data-y", -1);
    ASSERT_TRUE(x >= 0 && x < 20 && y >= 0 && y < 20);
    Cell c{r->DoubleAttribute("x"), r->DoubleAttribute("y"), r->DoubleAttribute("width"),
           r->DoubleAttribute("height"), r->Attribute("fill")};
    EXPECT_GT(c.width, 0);
    const double cost = _run["node_cost"][x][y].get<double>();
    if (cost > 0) {
      EXPECT_EQ(c.fill, scale.Colour(cost)) << x << "," << y;
      EXPECT_NE(c.fill, kNoCostColour) << x << "," << y;
      lumaOfCost[cost] = Luma(c.fill);
    } else {
      EXPECT_EQ(c.fill, kNoCostColour) << x << "," << y;
    }
    EXPECT_TRUE(cells.emplace(std::make_pair(x, y), c).second) << "node drawn twice";
  }
  // Within the rounding of the colour channels to integers.
  double last = -1;
  for (const auto& [cost, luma] : lumaOfCost) {
    EXPECT_GE(luma, last - 0.5) << cost;
    last = luma;
  }
  // The grid's y runs upwards: a node above another is drawn higher up the page.
  const Cell origin = cells[std::make_pair(0, 0)];
  EXPECT_LT(cells[std::make_pair(0, 19)].top, origin.top);
  EXPECT_LT(origin.left, cells[std::make_pair(19, 0)].left);

  // One path per flow through the cells of its path nodes, sender first, with both markers.
  std::vector<const XMLElement*> paths;
  Collect(root, "path", &paths);
  const Json& flows = _run["flows"];
  ASSERT_EQ(paths.size(), flows.size());
  std::set<std::string> markers;
  std::vector<const XMLElement*> markerElements;
  Collect(root, "marker", &markerElements);
  for (const XMLElement* m : markerElements) markers.insert(m->Attribute("id"));
  for (size_t i = 0; i < flows.size(); i++) {
    const XMLElement* p = paths[i];
    EXPECT_STREQ(p->Attribute("class"), "flow");
    EXPECT_EQ(p->IntAttribute("data-flow", -1), static_cast<int>(i));
    const Json& path = flows[i]["path"];
    const std::vector<Point> pts = PathPoints(p->Attribute("d"));
    ASSERT_EQ(pts.size(), path.size()) << "flow " << i;
    for (size_t j = 0; j < pts.size(); j++) {
      const Cell& c = cells[std::make_pair(path[j]["x"].get<int>(), path[j]["y"].get<int>())];
      EXPECT_TRUE(c.Holds(pts[j])) << "flow " << i << " position " << j;
    }
    const std::string start = p->Attribute("marker-start"), end = p->Attribute("marker-end");
    EXPECT_NE(start, end);
    for (const std::string& m : {start, end}) {
      ASSERT_EQ(m.rfind("url(#", 0), 0u) << m;
      EXPECT_EQ(markers.count(m.substr(5, m.size() - 6)), 1u) << m;
    }
  }

  // The headings name the run and the options; the legend's top tick is the highest cost.
  std::string text = AllText(root);
  for (char& c : text)
    if (c == '\n') c = ' ';
  text = " " + text;
  EXPECT_NE(text.find("run " + std::to_string(_run["run"].get<int>()) + " (" + _which + ")"),
            std::string::npos)
      << text;
  const Json& o = _run["options"];
  for (const char* key : {"C", "cp", "cs", "i", "rs", "W", "M"}) {
    // "key value" as a whole word pair: not followed by another digit.
    const std::string pair = std::string(" ") + key + " " + std::to_string(o[key].get<int>());
    size_t at = text.find(pair);
    EXPECT_TRUE(at != std::string::npos && !isdigit(text[at + pair.size()])) << key << "\n" << text;
  }
  EXPECT_NE(text.find("node cost"), std::string::npos);
  // The legend names its scale, and its round ticks reach past both ends of the costs.
  const std::vector<const XMLElement*> kind = WithClass(root, "text", "legend-scale");
  ASSERT_EQ(kind.size(), 1u);
  EXPECT_STREQ(kind[0]->GetText(), scale.logarithmic ? "logarithmic scale" : "linear scale");
  std::vector<const XMLElement*> ticks = WithClass(root, "text", "legend-tick");
  ASSERT_GE(ticks.size(), 2u);
  std::vector<double> values;
  for (const XMLElement* t : ticks) values.push_back(std::stod(t->GetText()));
  ExpectRoundTicks(values, scale.logarithmic);
  EXPECT_LE(values.front(), scale.logarithmic ? minCost : 0);
  EXPECT_GE(values.back(), maxCost);
}

TEST(SvgTest, PictureOfTheLastRun) {
  TempDir dir;
  const std::string svg = dir.File("g.svg"), json = dir.File("g.json");
  ProcessResult r = RunVelmora({"-f", ExampleFlows(), "-C", "4", "-cs", "1", "-i", "20", "-r", "3",
                                "-rs", "5", "-svg", svg, "-json", json});
  ASSERT_EQ(r.status, 0);
  const std::vector<Json> lines = JsonLines(ReadFile(json));
  ASSERT_EQ(lines.size(), 4u);
  ExpectPictureOfRun(ReadFile(svg), lines[2], "last run");
}

TEST(SvgTest, MinimumOnlyPictureShowsTheLowestCostRun) {
  TempDir dir;
  const std::string svg = dir.File("g.svg"), json = dir.File("g.json");
  ProcessResult r = RunVelmora({"-f", ExampleFlows(), "-C", "2", "-i", "20", "-r", "5", "-rs", "3",
                                "-mo", "1", "-svg", svg, "-json", json});
  ASSERT_EQ(r.status, 0);
  const std::vector<Json> lines = JsonLines(ReadFile(json));
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[0]["kept"], "lowest");
  ASSERT_NE(lines[0]["run"], 4) << "the lowest-cost run is the last; the case shows nothing";
  ExpectPictureOfRun(ReadFile(svg), lines[0], "lowest-cost run");
}

TEST(SvgTest, FileNamesThatAreNotUtf8StayWellFormed) {
  // A byte that is not UTF-8 becomes U+FFFD, a control character is left out, the XML specials
  // are escaped and well-formed UTF-8 stays as it is.
  TempDir dir;
  const std::string name = "a\xff<&\x01\xc3\xa9\xe0\x80.in";
  const std::string flows = dir.Write(name, ReadFile(ExampleFlows()));
  const std::string svg = dir.File("g.svg");
  ProcessResult r = RunVelmora({"-f", flows, "-i", "5", "-svg", svg});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string text = ReadFile(svg);
  XMLDocument doc;
  ASSERT_EQ(doc.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS);
  const XMLElement* desc = doc.RootElement()->FirstChildElement("desc");
  ASSERT_NE(desc, nullptr);
  const std::string want =
      "flow file " + dir.path() + "/a\xef\xbf\xbd<&\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd.in";
  EXPECT_EQ(desc->GetText(), want);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
}

TEST(SvgTest, CostScales) {
  struct Case {
    std::vector<double> costs;
    bool logarithmic;
    double lo, hi;
    std::vector<double> ticks;
  };
  const Case cases[] = {
      // One node far above the rest: a logarithmic scale, its ticks the powers of ten and ends.
      {{0, 0, 0.5, 2, 4, 8, 10, 12, 15, 16, 4610}, true, 0.5, 5000, {0.5, 1, 10, 100, 1000, 5000}},
      // Over less than three decades, 1, 2 and 5 of each.
      {{0.3, 1, 3, 5, 8, 20, 40}, true, 0.2, 50, {0.2, 0.5, 1, 2, 5, 10, 20, 50}},
      // Costs close together with one far below: linear, from 0.
      {{0.0025, 2.19, 2.2, 2.23, 2.3, 2.5, 4.6}, false, 0, 5, {0, 1, 2, 3, 4, 5}},
      // One cost, none at all, or zeros only: linear.
      {{3}, false, 0, 3, {0, 1, 2, 3}},
      {{}, false, 0, 1, {0, 0.2, 0.4, 0.6, 0.8, 1}},
      {{0, 0, 0}, false, 0, 1, {0, 0.2, 0.4, 0.6, 0.8, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.costs.size());
    const CostScale s = ChooseCostScale(c.costs);
    EXPECT_EQ(s.logarithmic, c.logarithmic);
    EXPECT_DOUBLE_EQ(s.lo, c.lo);
    EXPECT_DOUBLE_EQ(s.hi, c.hi);
    ASSERT_EQ(s.ticks.size(), c.ticks.size());
    for (size_t k = 0; k < c.ticks.size(); k++) EXPECT_NEAR(s.ticks[k], c.ticks[k], 1e-12);
    ExpectRoundTicks(s.ticks, s.logarithmic);
    EXPECT_EQ(s.Colour(0), kNoCostColour);
    EXPECT_EQ(s.Colour(c.hi), ViridisColour(1));
  }
}

TEST(SvgTest, CostsBeyondTheRangeOfTheScaleAreDrawnAtItsEnds) {
  // A subnormal cost beside an ordinary one, costs near the largest double, both at once: the
  // scale's ends stay finite and normal, its ticks few, and the costs beyond its ends take the
  // colours of its ends.
  const std::vector<double> cases[] = {
      {4.9e-324, 1.0}, {1.0, 1.7e308}, {1e-310, 1.7e308}, {2e-320, 3e-320}, {1.7e308}};
  for (const std::vector<double>& costs : cases) {
    SCOPED_TRACE(costs.front());
    const CostScale s = ChooseCostScale(costs);
    EXPECT_TRUE(std::isfinite(s.hi) && s.hi >= DBL_MIN);
    EXPECT_TRUE(std::isfinite(s.lo) && s.lo >= 0 && s.lo < s.hi);
    EXPECT_GE(s.ticks.size(), 2u);
    EXPECT_LE(s.ticks.size(), 12u);
    for (double t : s.ticks) EXPECT_TRUE(std::isfinite(t)) << t;
    EXPECT_EQ(s.Colour(std::max(costs.back(), s.hi)), ViridisColour(1));
    EXPECT_EQ(s.Colour(costs.front()), s.Colour(std::max(costs.front(), s.lo)));
  }
}

TEST(SvgTest, WithoutFlowsTheTitleSaysSo) {
  TempDir dir;
  const std::string flows = dir.Write("none.in", "0\n"), svg = dir.File("g.svg");
  ASSERT_EQ(RunVelmora({"-f", flows, "-svg", svg}).status, 0);
  XMLDocument doc;
  const std::string text = ReadFile(svg);
  ASSERT_EQ(doc.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS);
  const std::string all = AllText(doc.RootElement());
  EXPECT_NE(all.find("node cost of run 0 (last run), no flows\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("nan"), std::string::npos) << all;
  EXPECT_EQ(WithClass(doc.RootElement(), "rect", "node")[0]->Attribute("fill"),
            std::string(kNoCostColour));
}

TEST(SvgTest, ViridisScale) {
  // The ends and the middle of the scale, and lightness growing with cost.
  EXPECT_EQ(ViridisColour(0), "#440154");
  EXPECT_EQ(ViridisColour(0.5), "#21908c");
  EXPECT_EQ(ViridisColour(1), "#fde725");
  EXPECT_EQ(ViridisColour(-1), "#440154");
  EXPECT_EQ(ViridisColour(2), "#fde725");
  double last = -1;
  for (int k = 0; k <= 100; k++) {
    const std::string c = ViridisColour(k / 100.0);
    const long rgb = strtol(c.c_str() + 1, nullptr, 16);
    const double luma = 0.2126 * (rgb >> 16) + 0.7152 * ((rgb >> 8) & 0xff) + 0.0722 * (rgb & 0xff);
    EXPECT_GE(luma, last) << c;
    last = luma;
  }
}

}  // namespace
