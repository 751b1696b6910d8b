#include "report/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "args.h"
#include "evaluation/run_tables.h"
#include "failure.h"

namespace {

// Geometry of the picture, in pixels. Grid x runs to the right and grid y upwards, so node
// (0, 0) sits at the bottom left.
const double kCell = 28;
const double kLeft = 56;
const double kTop = 84;
const double kGridPx = kCell * kGridSize;
const double kBarX = kLeft + kGridPx + 36;
const double kBarWidth = 18;
const double kWidth = kBarX + 140;
const double kHeight = kTop + kGridPx + 58;

// The viridis scale at eleven evenly spaced points; colours between them are interpolated.
const unsigned char kViridis[11][3] = {{0x44, 0x01, 0x54}, {0x48, 0x25, 0x76}, {0x41, 0x44, 0x87},
                                       {0x35, 0x60, 0x8d}, {0x2a, 0x78, 0x8e}, {0x21, 0x90, 0x8c},
                                       {0x22, 0xa8, 0x84}, {0x43, 0xbf, 0x71}, {0x7a, 0xd1, 0x51},
                                       {0xbb, 0xdf, 0x27}, {0xfd, 0xe7, 0x25}};

// Length of the well-formed UTF-8 sequence at _text[_at], or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& _text, size_t _at) {
  const unsigned char b0 = static_cast<unsigned char>(_text[_at]);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (_at + n > _text.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const unsigned char b = static_cast<unsigned char>(_text[_at + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// _text as XML character data. A file name may hold bytes that are not UTF-8; each such byte
// becomes U+FFFD, so that the picture stays well-formed.
std::string Escape(const std::string& _text) {
  std::string s;
  for (size_t at = 0; at < _text.size();) {
    const size_t n = Utf8Length(_text, at);
    if (n == 0) {
      s += "\xEF\xBF\xBD";
      at++;
      continue;
    }
    if (n > 1) {
      s.append(_text, at, n);
      at += n;
      continue;
    }
    const char c = _text[at++];
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&quot;";
        break;
      case '\'':
        s += "&apos;";
        break;
      default:
        // Control characters are not allowed in XML text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') s += c;
    }
  }
  return s;
}

const char* SharingName(int _cs) { return ChoiceName(*FindOption("-cs"), _cs); }

double CellLeft(int _x) { return kLeft + _x * kCell; }
double CellTop(int _y) { return kTop + (kGridSize - 1 - _y) * kCell; }

// The path's offset from the cell centres, so that flows sharing a stretch of path stay apart.
double FlowOffset(int _i) { return ((_i % 5) - 2) * 3.0; }

// The headings: which run and its mean cost, then the options that shape the model.
std::string Headings(int _numFlows, int _run, const char* _which, double _CF,
                     const char* _subject = "node cost") {
  const char* base = strrchr(args.inputFilename, '/');
  base = base ? base + 1 : args.inputFilename;
  std::string policy = FormatText("cp %d %s", args.cachePolicy, PolicyName(args.cachePolicy));
  if (args.cachePolicy == CP_PERHOPLEN) policy += FormatText(" (a %g, b %g)", args.a, args.b);
  // A P table gives the caching probabilities in place of the policy's.
  if (args.pTableFilename[0] != '\0') {
    const char* table = strrchr(args.pTableFilename, '/');
    policy += std::string(" \xc2\xb7 P from ") + (table ? table + 1 : args.pTableFilename);
  }
  std::string s;
  s += FormatText("<text x=\"%g\" y=\"30\" font-size=\"18\" font-weight=\"bold\">", kLeft);
  // Without flows there is no mean to show.
  if (_numFlows > 0)
    s +=
        Escape(FormatText("velmora: %s of run %d (%s), mean CF %.6g", _subject, _run, _which, _CF));
  else
    s += Escape(FormatText("velmora: node cost of run %d (%s), no flows", _run, _which));
  s += "</text>\n";
  s += FormatText("<text x=\"%g\" y=\"52\" font-size=\"13\">", kLeft);
  s += Escape(std::string(base) +
              FormatText(" \xc2\xb7 %d flows \xc2\xb7 C %d \xc2\xb7 ", _numFlows, args.C) + policy +
              FormatText(" \xc2\xb7 cs %d %s", args.cacheSharing, SharingName(args.cacheSharing)));
  s += "</text>\n";
  s += FormatText("<text x=\"%g\" y=\"70\" font-size=\"13\">", kLeft);
  s += Escape(FormatText(
      "W %d \xc2\xb7 M %d \xc2\xb7 i %d \xc2\xb7 fai %d \xc2\xb7 ear %d \xc2\xb7 "
      "nackcost %d \xc2\xb7 ntos %d \xc2\xb7 cc %d \xc2\xb7 rtx %d \xc2\xb7 th %d "
      "\xc2\xb7 r %d \xc2\xb7 rs %d",
      args.W, args.M, args.iterations, args.ackIterations, args.ear, args.nack, args.nackTOSrc,
      args.CFCompensation, args.rtx, args.targetHops, args.numRuns, args.rseed));
  s += "</text>\n";
  return s;
}

std::string Definitions(bool _diverging) {
  std::string s = "<defs>\n";
  // The legend's colour bar, from the lowest value at the bottom to the highest at the top.
  s += "<linearGradient id=\"scale\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">\n";
  for (int k = 0; k <= 10; k++)
    s += FormatText(
        "<stop offset=\"%g\" stop-color=\"%s\"/>\n", k / 10.0,
        _diverging ? DivergingColour(k / 5.0 - 1).c_str() : ViridisColour(k / 10.0).c_str());
  s += "</linearGradient>\n";
  // A dark outline around the white flow lines keeps them visible on every colour of the scale.
  s += FormatText(
      "<filter id=\"halo\" filterUnits=\"userSpaceOnUse\" x=\"0\" y=\"0\" width=\"%g\" "
      "height=\"%g\">\n"
      "<feMorphology in=\"SourceAlpha\" operator=\"dilate\" radius=\"1.2\" result=\"wide\"/>\n"
      "<feFlood flood-color=\"#000000\" flood-opacity=\"0.85\"/>\n"
      "<feComposite in2=\"wide\" operator=\"in\" result=\"outline\"/>\n"
      "<feMerge><feMergeNode in=\"outline\"/><feMergeNode in=\"SourceGraphic\"/></feMerge>\n"
      "</filter>\n",
      kWidth, kHeight);
  s += "<marker id=\"sender\" viewBox=\"-6 -6 12 12\" markerWidth=\"12\" markerHeight=\"12\" "
       "markerUnits=\"userSpaceOnUse\">"
       "<circle r=\"4.5\" fill=\"#ffffff\" stroke=\"#000000\" stroke-width=\"1.5\"/></marker>\n";
  s += "<marker id=\"arrow\" viewBox=\"0 0 12 12\" refX=\"10\" refY=\"6\" markerWidth=\"13\" "
       "markerHeight=\"13\" markerUnits=\"userSpaceOnUse\" orient=\"auto\">"
       "<polygon points=\"0,1 12,6 0,11 3,6\" fill=\"#ffffff\" stroke=\"#000000\" "
       "stroke-width=\"1\"/></marker>\n";
  s += "</defs>\n";
  return s;
}

// One node's square, filled with _fill, with _what as its hover text.
std::string Cell(int _x, int _y, const std::string& _fill, const std::string& _what) {
  return FormatText(
      "<rect class=\"node\" data-x=\"%d\" data-y=\"%d\" x=\"%g\" y=\"%g\" width=\"%g\" "
      "height=\"%g\" fill=\"%s\"><title>node (%d, %d): %s</title></rect>\n",
      _x, _y, CellLeft(_x) + 0.5, CellTop(_y) + 0.5, kCell - 1, kCell - 1, _fill.c_str(), _x, _y,
      _what.c_str());
}

std::string Cells(const double (*_cost)[kGridSize], const CostScale& _scale) {
  std::string s = "<g id=\"nodes\">\n";
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++) {
      const double cost = _cost[x][y];
      s += Cell(x, y, _scale.Colour(cost), FormatText("cost %.6g", cost));
    }
  s += "</g>\n";
  return s;
}

// The cells coloured by the marginal value of caching, scaled by the largest magnitude _scale.
std::string SensitivityCells(const double (*_nodeSens)[kGridSize], double _scale) {
  std::string s = "<g id=\"nodes\">\n";
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++) {
      const double v = _nodeSens[x][y];
      s += Cell(x, y, DivergingColour(_scale > 0 ? v / _scale : 0.0), FormatText("dCF/dP %.6g", v));
    }
  s += "</g>\n";
  return s;
}

std::string Axes() {
  std::string s = "<g font-size=\"10\" fill=\"#333333\" text-anchor=\"middle\">\n";
  for (int k = 0; k < kGridSize; k++) {
    s += FormatText("<text x=\"%g\" y=\"%g\">%d</text>\n", CellLeft(k) + kCell / 2,
                    kTop + kGridPx + 14, k);
    s += FormatText("<text x=\"%g\" y=\"%g\">%d</text>\n", kLeft - 12, CellTop(k) + kCell / 2 + 3.5,
                    k);
  }
  s += FormatText("<text x=\"%g\" y=\"%g\" font-size=\"13\">x</text>\n", kLeft + kGridPx / 2,
                  kTop + kGridPx + 34);
  s += FormatText("<text x=\"%g\" y=\"%g\" font-size=\"13\">y</text>\n", kLeft - 34,
                  kTop + kGridPx / 2);
  s += "</g>\n";
  return s;
}

// A tick of the legend's bar at height _y, labelled _value.
std::string LegendTick(double _y, double _value) {
  return FormatText("<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"#333333\"/>\n",
                    kBarX + kBarWidth, _y, kBarX + kBarWidth + 5, _y) +
         FormatText("<text class=\"legend-tick\" x=\"%g\" y=\"%g\">%g</text>\n",
                    kBarX + kBarWidth + 8, _y + 4, _value);
}

// The legend's title, turned along the bar, centred at height _y.
std::string LegendTitle(double _y, const char* _title) {
  const double tx = kBarX + kBarWidth + 72;
  return FormatText(
      "<text class=\"legend-title\" x=\"%g\" y=\"%g\" font-size=\"13\" text-anchor=\"middle\" "
      "transform=\"rotate(-90 %g %g)\">%s</text>\n",
      tx, _y, tx, _y, _title);
}

// The colour bar with its round ticks, the scale's kind, and a swatch for the nodes without
// cost below it.
std::string Legend(const CostScale& _scale) {
  const double barHeight = kGridPx - 2 * kCell;
  std::string s = "<g id=\"legend\" font-size=\"11\" fill=\"#333333\">\n";
  s += FormatText(
      "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"url(#scale)\" "
      "stroke=\"#333333\" stroke-width=\"0.5\"/>\n",
      kBarX, kTop, kBarWidth, barHeight);
  for (double tick : _scale.ticks)
    s += LegendTick(kTop + barHeight - _scale.Position(tick) * barHeight, tick);
  s += FormatText(
      "<text class=\"legend-scale\" x=\"%g\" y=\"%g\" font-size=\"11\">%s scale</text>\n", kBarX,
      kTop + barHeight + 16, _scale.logarithmic ? "logarithmic" : "linear");
  const double swatchTop = kTop + kGridPx - kCell + 4;
  s += FormatText(
      "<rect class=\"legend-no-cost\" x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" "
      "fill=\"%s\" stroke=\"#333333\" stroke-width=\"0.5\"/>\n",
      kBarX, swatchTop, kBarWidth, kCell - 8, kNoCostColour);
  s += FormatText("<text x=\"%g\" y=\"%g\">no cost</text>\n", kBarX + kBarWidth + 8,
                  swatchTop + (kCell - 8) / 2 + 4);
  s += LegendTitle(kTop + barHeight / 2, "node cost (transmissions per data packet)");
  s += "</g>\n";
  return s;
}

double RoundValue(double _v, bool _up);

// The legend of the diverging scale: the bar from -_scale at the bottom through 0 to _scale.
std::string SensitivityLegend(double _scale) {
  std::string s = "<g id=\"legend\" font-size=\"11\" fill=\"#333333\">\n";
  s += FormatText(
      "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"url(#scale)\" "
      "stroke=\"#333333\" stroke-width=\"0.5\"/>\n",
      kBarX, kTop, kBarWidth, kGridPx);
  // Round ticks, multiples of a round step of about half the largest magnitude, at their places
  // on the bar; without a finite magnitude, the bar's five places with their values.
  const double step = _scale > 0 && std::isfinite(_scale) ? RoundValue(_scale / 2, false) : 0;
  if (step > 0) {
    const int steps = static_cast<int>(std::floor(_scale / step * (1 + 1e-12)));
    for (int k = -steps; k <= steps; k++)
      s += LegendTick(kTop + kGridPx - (k * step / _scale + 1) / 2 * kGridPx, k * step);
  } else {
    for (int k = 0; k <= 4; k++)
      s += LegendTick(kTop + kGridPx - k / 4.0 * kGridPx, _scale * (k / 2.0 - 1));
  }
  s += LegendTitle(kTop + kGridPx / 2, "dCF/dP: change of mean CF per unit of caching probability");
  s += "</g>\n";
  return s;
}

// The opening of a picture up to its headings: the document, its title _title, the definitions
// (the legend's scale diverging or not) and the white background.
std::string Opening(const std::string& _title, bool _diverging) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += FormatText(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g "
      "%g\" font-family=\"sans-serif\">\n",
      kWidth, kHeight, kWidth, kHeight);
  s += "<title>" + Escape(_title) + "</title>\n";
  s += "<desc>" + Escape(std::string("flow file ") + args.inputFilename) + "</desc>\n";
  s += Definitions(_diverging);
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  return s;
}

// One path element per flow through the centres of its path nodes, the sender marked by a
// circle and the receiver by an arrow, with the flow's index beside its sender.
std::string Paths(const Flow* _flows, int _numFlows, const double* _CFi) {
  std::string s =
      "<g id=\"flows\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"2.5\" "
      "stroke-linejoin=\"round\" stroke-linecap=\"round\" filter=\"url(#halo)\">\n";
  std::string labels =
      "<g id=\"flow-labels\" font-size=\"11\" font-weight=\"bold\" fill=\"#ffffff\" "
      "stroke=\"#000000\" stroke-width=\"3\" paint-order=\"stroke\">\n";
  for (int i = 0; i < _numFlows; i++) {
    const Flow& f = _flows[i];
    const double off = FlowOffset(i);
    std::string d;
    for (int j = 0; j < f.flowLen; j++) {
      const int x = NodeX(f.nodes[j]), y = NodeY(f.nodes[j]);
      d += FormatText("%s%g %g", j == 0 ? "M" : " L", CellLeft(x) + kCell / 2 + off,
                      CellTop(y) + kCell / 2 + off);
    }
    s += FormatText(
        "<path class=\"flow\" data-flow=\"%d\" d=\"%s\" marker-start=\"url(#sender)\" "
        "marker-end=\"url(#arrow)\"><title>flow %d: (%d, %d) to (%d, %d), %d hops, CF "
        "%.6g</title></path>\n",
        i, d.c_str(), i, NodeX(f.sender), NodeY(f.sender), NodeX(f.receiver), NodeY(f.receiver),
        f.flowLen > 0 ? f.flowLen - 1 : 0, _CFi[i]);
    if (f.flowLen > 0)
      labels += FormatText("<text x=\"%g\" y=\"%g\">%d</text>\n",
                           CellLeft(NodeX(f.sender)) + kCell / 2 + off + 6,
                           CellTop(NodeY(f.sender)) + kCell / 2 + off - 6, i);
  }
  s += "</g>\n";
  labels += "</g>\n";
  return s + labels;
}

}  // namespace

std::string ViridisColour(double _t) {
  if (!(_t > 0)) _t = 0;
  if (_t > 1) _t = 1;
  const double pos = _t * 10;
  int k = static_cast<int>(pos);
  if (k > 9) k = 9;
  const double u = pos - k;
  int c[3];
  for (int ch = 0; ch < 3; ch++)
    c[ch] = static_cast<int>(lround(kViridis[k][ch] + (kViridis[k + 1][ch] - kViridis[k][ch]) * u));
  return FormatText("#%02x%02x%02x", c[0], c[1], c[2]);
}

const char kNoCostColour[] = "#d9d9d9";

double CostScale::Position(double _cost) const {
  double t;
  if (logarithmic)
    t = _cost > 0 ? (std::log(_cost) - std::log(lo)) / (std::log(hi) - std::log(lo)) : 0;
  else
    t = (_cost - lo) / (hi - lo);
  return t > 0 ? (t < 1 ? t : 1) : 0;
}

std::string CostScale::Colour(double _cost) const {
  return _cost > 0 ? ViridisColour(Position(_cost)) : kNoCostColour;
}

namespace {

// The round value m 10^k (m 1, 2 or 5) next to _v: the largest not above it (_up false) or the
// smallest not below it (_up true).
double RoundValue(double _v, bool _up) {
  const double k = std::floor(std::log10(_v));
  double best = _up ? INFINITY : 0;
  for (int e = static_cast<int>(k) - 1; e <= static_cast<int>(k) + 1; e++)
    for (double m : {1.0, 2.0, 5.0}) {
      const double r = m * std::pow(10.0, e);
      if (_up && r >= _v * (1 - 1e-12) && r < best) best = r;
      if (!_up && r <= _v * (1 + 1e-12) && r > best) best = r;
    }
  return best;
}

// The interquartile range of the positions of the sorted positive costs _costs on _scale.
double Spread(const CostScale& _scale, const std::vector<double>& _costs) {
  const size_t n = _costs.size();
  return _scale.Position(_costs[(3 * n) / 4 < n ? (3 * n) / 4 : n - 1]) -
         _scale.Position(_costs[n / 4]);
}

CostScale LinearScale(double _max) {
  CostScale s;
  s.logarithmic = false;
  s.lo = 0;
  // About five steps of a round size up to a round multiple of it at or above the highest cost.
  const double step = RoundValue(_max / 5, true);
  const int steps = static_cast<int>(std::ceil(_max / step * (1 - 1e-12)));
  s.hi = steps * step;
  for (int k = 0; k <= steps; k++) s.ticks.push_back(k * step);
  return s;
}

CostScale LogarithmicScale(double _min, double _max) {
  CostScale s;
  s.logarithmic = true;
  s.lo = RoundValue(_min, false);
  s.hi = RoundValue(_max, true);
  if (!(s.hi > s.lo)) s.hi = s.lo * 2;
  // The round values 1, 2, 5 of every decade between the ends, or only the powers of ten (and
  // the ends) when those would crowd the bar; over many decades, every stride-th power only.
  const int decades = static_cast<int>(std::ceil(std::log10(s.hi) - std::log10(s.lo) - 1e-9));
  const int stride = std::max(1, (decades + 7) / 8);
  for (int e = static_cast<int>(std::floor(std::log10(s.lo) + 1e-9));; e++) {
    bool past = false;
    for (double m : {1.0, 2.0, 5.0}) {
      const double v = m * std::pow(10.0, e);
      if (v > s.hi * (1 + 1e-9)) past = true;
      if (past || v < s.lo * (1 - 1e-9)) continue;
      const bool end = std::fabs(v - s.lo) <= 1e-9 * s.lo || std::fabs(v - s.hi) <= 1e-9 * s.hi;
      if (decades <= 3 || (m == 1.0 && e % stride == 0) || end) s.ticks.push_back(v);
    }
    if (past) break;
  }
  return s;
}

}  // namespace

CostScale ChooseCostScale(const std::vector<double>& _costs) {
  // Costs beyond [1e-300, 1e300] (a tiny or a huge residual loss) are drawn at the ends of the
  // scale: its round ends and their ratio stay finite and normal.
  const double kLowest = 1e-300, kHighest = 1e300;
  std::vector<double> positive;
  for (double c : _costs)
    if (c > 0 && std::isfinite(c)) positive.push_back(std::min(std::max(c, kLowest), kHighest));
  if (positive.empty()) return LinearScale(1);
  std::sort(positive.begin(), positive.end());
  const CostScale linear = LinearScale(positive.back());
  if (!(positive.back() > positive.front())) return linear;
  const CostScale logarithmic = LogarithmicScale(positive.front(), positive.back());
  return Spread(logarithmic, positive) > Spread(linear, positive) ? logarithmic : linear;
}

std::string GridPicture(const RunTables& _t, const char* _which) {
  double cost[kGridSize][kGridSize];
  NodeCosts(_t, cost);
  const std::vector<double> costs(&cost[0][0], &cost[0][0] + kGridSize * kGridSize);
  const CostScale scale = ChooseCostScale(costs);

  std::string s = Opening(FormatText("velmora: node cost of run %d (%s)", _t.run, _which), false);
  s += Headings(_t.numFlows, _t.run, _which, _t.CF);
  s += Cells(cost, scale);
  s += Axes();
  s += Legend(scale);
  s += Paths(_t.flows, _t.numFlows, _t.CFi);
  s += "</svg>\n";
  return s;
}

std::string DivergingColour(double _t) {
  if (_t != _t) _t = 0;  // not a number: no colour
  if (_t < -1) _t = -1;
  if (_t > 1) _t = 1;
  // Blue (#2166ac) through white to red (#b2182b), linear in each half.
  static const unsigned char kBlue[3] = {0x21, 0x66, 0xac}, kWhite[3] = {0xf7, 0xf7, 0xf7},
                             kRed[3] = {0xb2, 0x18, 0x2b};
  const unsigned char* to = _t < 0 ? kBlue : kRed;
  const double u = std::fabs(_t);
  int c[3];
  for (int ch = 0; ch < 3; ch++)
    c[ch] = static_cast<int>(lround(kWhite[ch] + (to[ch] - kWhite[ch]) * u));
  return FormatText("#%02x%02x%02x", c[0], c[1], c[2]);
}

std::string SensitivityPicture(const RunTables& _t, const double (*_nodeSens)[kGridSize],
                               const char* _which) {
  double scale = 0;
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++)
      if (std::fabs(_nodeSens[x][y]) > scale) scale = std::fabs(_nodeSens[x][y]);

  const std::string title =
      FormatText("velmora: marginal value of caching of run %d (%s)", _t.run, _which);
  std::string s = Opening(title, true);
  s += Headings(_t.numFlows, _t.run, _which, _t.CF, "marginal value of caching");
  s += SensitivityCells(_nodeSens, scale);
  s += Axes();
  s += SensitivityLegend(scale);
  s += Paths(_t.flows, _t.numFlows, _t.CFi);
  s += "</svg>\n";
  return s;
}

std::string SvgText(const std::string& _text) { return Escape(_text); }

std::string SvgMetadata(const std::string& _json) {
  std::string text = "<metadata>";
  for (char c : _json) {
    if (c == '&')
      text += "&amp;";
    else if (c == '<')
      text += "&lt;";
    else if (c == '>')
      text += "&gt;";
    else
      text += c;
  }
  text += "</metadata>\n";
  return text;
}
