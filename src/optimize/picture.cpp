/*
 * Draws the optimum as one SVG document, a heat map of the grid above a bar chart of mean CF. The
 * map sums the expected cached packets per node and shades each cell against the fullest node; the
 * chart scales its bars to the largest finite CF. Both parts return a group element as text, and
 * the document function sets the size, title and metadata before joining them. The map's height is
 * shared between them, because it is where the chart begins.
 */
#include "optimize/picture.h"

#include <cmath>
#include <vector>

#include "args.h"
#include "failure.h"
#include "network/network.h"
#include "report/number_text.h"
#include "report/svg.h"

namespace {

// The heat map's geometry, in pixels: grid x to the right, grid y upwards.
const int kCell = 24;
const int kMapLeft = 40;
const int kMapTop = 50;
// Also the vertical offset of the bar chart, so a larger cell or margin moves the chart down with
// it.
const int kMapHeight = kMapTop + kGridSize * kCell + 40;
// The bar chart's, below the map: a bar per row, the names right-aligned left of the bars.
const int kWidth = 640;
const int kBar = 22;
const int kBarStep = kBar + 6;
const int kBarLeft = 170;
// Leaves 90 pixels to the right of the longest bar for its label: 640 - 170 - 90 = 380 pixels of
// bar.
const int kBarRoom = kWidth - kBarLeft - 90;

std::string Shortest(double _v) {
  char buffer[kShortestMax + 1];
  return std::string(buffer, WriteShortest(buffer, _v));
}

// The expected cached packets per node at the optimum: P x W summed over the positions at the
// node in the first run.
std::vector<std::vector<double>> CachedPerNode(const Placement& _problem,
                                               const OptimizeOutcome& _o) {
  std::vector<std::vector<double>> cached(kGridSize, std::vector<double>(kGridSize, 0.0));
  for (size_t k = 0; k < _problem.positions().size(); k++) {
    const PlacementPosition& q = _problem.positions()[k];
    // Positions of several flows at one node add up: P 0.5 with W 4 and P 0.25 with W 8 give 4
    // packets.
    cached[q.x][q.y] += _o.P[k] * q.W;
  }
  return cached;
}

std::string HeatMap(const Placement& _problem, const OptimizeOutcome& _o) {
  const std::vector<std::vector<double>> cached = CachedPerNode(_problem, _o);
  double peak = 0;
  for (const std::vector<double>& column : cached)
    for (double v : column) peak = std::fmax(peak, v);
  // With nothing cached the peak would be 0 and the shares below 0/0; a peak of 1 leaves the cells
  // white instead.
  if (!(peak > 0)) peak = 1;
  // Each position's P, named in the title of its node's cell: a node holds its positions.
  std::vector<std::vector<std::string>> held(kGridSize, std::vector<std::string>(kGridSize));
  for (size_t k = 0; k < _problem.positions().size(); k++) {
    const PlacementPosition& q = _problem.positions()[k];
    // Each entry starts with its own separator because it is appended to the cell's packet count.
    // An empty string marks a node without positions, which gets the pale outline.
    held[q.x][q.y] += FormatText("; flow %d position %d P ", q.flow, q.position) + Shortest(_o.P[k]);
  }
  std::string s = "<g id=\"map\" font-size=\"11\">\n";
  s += FormatText("<text x=\"%d\" y=\"20\" font-size=\"14\" font-weight=\"bold\">", kMapLeft) +
       SvgText(FormatText("expected cached packets per node at the optimum (mean CF %.6g)",
                          _o.CF)) +
       "</text>\n";
  s += FormatText("<text x=\"%d\" y=\"38\">", kMapLeft) +
       SvgText(FormatText("darkest: %.4g packets; outlined: nodes that hold intermediate "
                          "positions",
                          peak)) +
       "</text>\n";
  for (int x = 0; x < kGridSize; x++) {
    for (int y = 0; y < kGridSize; y++) {
      // The cell's share of the peak takes red from 255 down to 0 and green from 255 down to 135,
      // with blue fixed. A half-full cell becomes rgb(128,195,255).
      const double t = cached[x][y] / peak;
      const int shade = static_cast<int>(std::lround(255 * (1 - t)));
      const int green = static_cast<int>(std::lround(255 - 120 * t));
      // SVG's y grows downwards, so the row is mirrored: grid y 0 is drawn at the bottom of the
      // map.
      s += FormatText(
          "<rect class=\"cell\" data-x=\"%d\" data-y=\"%d\" x=\"%d\" y=\"%d\" width=\"%d\" "
          "height=\"%d\" fill=\"rgb(%d,%d,255)\" stroke=\"%s\"><title>",
          x, y, kMapLeft + x * kCell, kMapTop + (kGridSize - 1 - y) * kCell, kCell, kCell, shade,
          green, held[x][y].empty() ? "#eee" : "#333");
      s += SvgText(FormatText("(%d, %d): ", x, y) + Shortest(cached[x][y]) + held[x][y]) +
           "</title></rect>\n";
    }
  }
  s += "</g>\n";
  return s;
}

std::string GapChart(const OptimizeOutcome& _o) {
  // Values that are not finite are left out of the scale, as one infinity would shrink the other
  // bars to nothing.
  double top = std::isfinite(_o.CF) ? _o.CF : 0;
  for (const PolicyGap& g : _o.policies)
    if (std::isfinite(g.CF)) top = std::fmax(top, g.CF);
  if (!(top > 0)) top = 1;
  std::string s = FormatText(
      "<g id=\"gaps\" transform=\"translate(0,%d)\" font-size=\"12\">\n"
      "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">mean CF: the optimum and "
      "each policy at the same budget</text>\n",
      kMapHeight);
  // The optimum's row first, then one per policy.
  const size_t rows = _o.policies.size() + 1;
  for (size_t i = 0; i < rows; i++) {
    // A null policy stands for the optimum's row, so policy i - 1 is drawn in row i.
    const PolicyGap* g = i == 0 ? nullptr : &_o.policies[i - 1];
    const double value = g == nullptr ? _o.CF : g->CF;
    const int y = 36 + static_cast<int>(i) * kBarStep;
    // A value that is not finite or not positive gets a bar of width 0, though its label still
    // shows it. With a top of 0.4, a CF of 0.3 gets 380 * 0.3 / 0.4 = 285 pixels.
    const double w = std::isfinite(value) && value > 0 ? kBarRoom * value / top : 0;
    const std::string name =
        g == nullptr ? "optimum" : FormatText("%d %s", g->policy, PolicyName(g->policy));
    std::string label = FormatText("%.4g", value);
    std::string title = name + ": mean CF " + Shortest(value);
    if (g != nullptr) {
      label += FormatText(" (%+.1f%%)", g->gapPercent);
      title += ", gap " + Shortest(g->gap) + " (" + Shortest(g->gapPercent) + "%)";
      if (!g->within) {
        label += ", outside the budget";
        title += ", outside the budget";
      }
    }
    s += FormatText("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">", kBarLeft - 6, y + 15) +
         SvgText(name) + "</text>\n";
    s += FormatText("<rect class=\"%s\"", g == nullptr ? "optimum" : "policy");
    if (g != nullptr) s += FormatText(" data-policy=\"%d\"", g->policy);
    s += FormatText(" x=\"%d\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\"><title>", kBarLeft,
                    y, w, kBar, g == nullptr ? "#2a9d8f" : "#8d99ae") +
         SvgText(title) + "</title></rect>\n";
    s += FormatText("<text x=\"%.2f\" y=\"%d\">", kBarLeft + w + 4, y + 15) + SvgText(label) +
         "</text>\n";
  }
  s += "</g>\n";
  return s;
}

}  // namespace

std::string OptimumPicture(const Placement& _problem, const OptimizeOutcome& _o,
                           const std::string& _flowFile) {
  // Must match the chart's own layout of 36 pixels above the first row and kBarStep per row. Eight
  // policies make 9 rows, 252 pixels.
  const int height = kMapHeight + 36 + static_cast<int>(_o.policies.size() + 1) * kBarStep + 20;
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += FormatText(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"sans-serif\">\n",
      kWidth, height, kWidth, height);
  s += "<title>" +
       SvgText(FormatText("velmora: optimal placement, mean CF %.6g (%d %s variables)", _o.CF,
                          _problem.size(), _problem.settings().perNode ? "node" : "position")) +
       "</title>\n";
  s += "<desc>" + SvgText("flow file " + _flowFile) + "</desc>\n";
  s += SvgMetadata(_problem.provenance());
  // SVG paints in document order, so the background has to come before the map and the chart.
  s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  s += HeatMap(_problem, _o);
  s += GapChart(_o);
  s += "</svg>\n";
  return s;
}
