/*
 * Turns a solved placement and its outcome into text in three forms: JSON Lines, the table of
 * policy gaps and a short summary. Each function builds one string and returns it; no file is
 * opened or printed to here. The JSON objects go through one small builder whose chained calls
 * append keys in the order of the calls, while the other two forms use the shortest and the
 * fixed-digit number helpers. The figures are taken from the outcome as they stand, apart from the
 * cached packets, which are multiplied out per position.
 */
#include "optimize/outputs.h"

#include <nlohmann/json.hpp>

#include "args.h"
#include "failure.h"
#include "report/number_text.h"
#include "report/results_writer.h"

namespace {

// One JSON object written key by key, in the compact form of the results' lines.
class Object {
 public:
  // Leaves the brace open until Line() closes it. As the type is already there, a later key can
  // begin with a comma without a check: Object("P").Integer("flow", 2).Line() gives
  // {"type":"P","flow":2} and a newline.
  explicit Object(const char* _type) { text_ = "{\"type\":" + Quoted(_type); }
  Object& Number(const char* _key, double _v) {
    char buffer[kShortestMax + 1];
    Key(_key);
    // The number's length is the writer's return value, so the buffer needs no terminating zero.
    text_.append(buffer, WriteJsonNumber(buffer, _v));
    return *this;
  }
  Object& Integer(const char* _key, long _v) {
    Key(_key);
    text_ += std::to_string(_v);
    return *this;
  }
  Object& Bool(const char* _key, bool _v) {
    Key(_key);
    text_ += _v ? "true" : "false";
    return *this;
  }
  Object& Text(const char* _key, const std::string& _v) {
    Key(_key);
    text_ += Quoted(_v);
    return *this;
  }
  std::string Line() const { return text_ + "}\n"; }

 private:
  // The library's dump adds the quotes and escapes quotes, backslashes and control characters. It
  // throws on text that is not valid UTF-8.
  static std::string Quoted(const std::string& _s) { return nlohmann::json(_s).dump(); }
  void Key(const char* _key) { text_ += "," + Quoted(_key) + ":"; }
  std::string text_;
};

}  // namespace

std::string OptimumJsonLines(const Placement& _problem, const OptimizeOutcome& _o) {
  // The provenance goes out unchanged with a newline, so it has to be a complete object on one
  // line already.
  std::string s = _problem.provenance() + "\n";
  s += Object("optimum")
           .Number("CF", _o.CF)
           .Text("variables", _problem.settings().perNode ? "node" : "position")
           .Integer("size", _problem.size())
           .Text("method", _o.method)
           .Bool("integral", _o.integral)
           .Integer("fractional", _o.fractional)
           .Number("kkt_residual", _o.kkt.residual)
           .Number("violation", _o.kkt.violation)
           .Integer("active", _o.kkt.active)
           .Integer("starts", static_cast<long>(_o.starts.size()))
           .Integer("found", _o.found)
           .Integer("evaluations", _o.evaluations)
           .Line();
  // P and states run parallel to positions() and must be as long. A position with P 0.25 and W 8
  // is written with 2 cached packets.
  for (size_t k = 0; k < _problem.positions().size(); k++) {
    const PlacementPosition& q = _problem.positions()[k];
    s += Object("P")
             .Integer("flow", q.flow)
             .Integer("position", q.position)
             .Integer("x", q.x)
             .Integer("y", q.y)
             .Integer("W", q.W)
             .Number("P", _o.P[k])
             .Number("cached", _o.P[k] * q.W)
             .Text("state", _o.states[k])
             .Line();
  }
  for (const PolicyGap& g : _o.policies)
    s += Object("policy")
             .Integer("policy", g.policy)
             .Text("name", PolicyName(g.policy))
             .Number("CF", g.CF)
             .Number("gap", g.gap)
             .Number("gap_percent", g.gapPercent)
             .Number("cached", g.cached)
             .Number("load", g.load)
             .Bool("within", g.within)
             .Line();
  // A start is known by its index from 0 in the outcome's order.
  for (size_t k = 0; k < _o.starts.size(); k++) {
    const StartEnd& e = _o.starts[k];
    s += Object("start")
             .Integer("start", static_cast<long>(k))
             .Text("kind", e.kind)
             .Number("CF_start", e.CFStart)
             .Number("CF", e.CF)
             .Integer("evaluations", e.evaluations)
             .Bool("success", e.success)
             .Text("message", e.message)
             .Bool("feasible", e.feasible)
             .Bool("best", e.best)
             .Line();
  }
  return s;
}

std::string PolicyGapCsv(const OptimizeOutcome& _o) {
  std::string s = "policy,name,CF,gap,gap_percent,cached,load,within\n";
  // Names are written without quotes, so the columns rely on their holding no comma.
  for (const PolicyGap& g : _o.policies)
    s += std::to_string(g.policy) + "," + PolicyName(g.policy) + "," + ShortestNumber(g.CF) +
         "," + ShortestNumber(g.gap) + "," + ShortestNumber(g.gapPercent) + "," +
         ShortestNumber(g.cached) + "," + ShortestNumber(g.load) + "," +
         (g.within ? "1" : "0") + "\n";
  return s;
}

std::string OptimumSummary(const Placement& _problem, const OptimizeOutcome& _o) {
  std::string s = "optimum: mean CF ";
  AppendFixed(&s, _o.CF, 6);
  s += FormatText(" (%d %s variables, %s)\n", _problem.size(),
                  _problem.settings().perNode ? "node" : "position", _o.method);
  // The inner FormatText result is a temporary that lives until the end of the whole statement, so
  // its c_str() is still valid when the outer call reads it.
  s += FormatText("found by %d of %zu starts; %s", _o.found, _o.starts.size(),
                  _o.integral ? "integral (every P 0 or 1)"
                              : FormatText("fractional (%d P neither 0 nor 1)", _o.fractional)
                                    .c_str());
  s += FormatText("; KKT residual %.2g, violation %.2g; %ld evaluations\n", _o.kkt.residual,
                  _o.kkt.violation, _o.evaluations);
  s += "policy  CF            gap           gap %\n";
  for (const PolicyGap& g : _o.policies) {
    // The widths follow the heading above: 7 characters and a space for the policy, then 13 and a
    // space for each of CF and gap. A change to one needs the other changed too.
    s += FormatText("%-7d ", g.policy);
    std::string cf, gap, percent;
    AppendFixed(&cf, g.CF, 6);
    AppendFixed(&gap, g.gap, 6);
    AppendFixed(&percent, g.gapPercent, 2);
    s += FormatText("%-13s %-13s %s%s\n", cf.c_str(), gap.c_str(), percent.c_str(),
                    g.within ? "" : " (outside the budget)");
  }
  return s;
}
