// The JSON Lines results of -json: the provenance object, one object per run (in minimum-only
// mode, the two kept runs), then a summary object over every run's mean CF.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CF/CF.h"
#include "CF/link_table.h"
#include "args.h"
#include "io/output_file.h"
#include "report/interval.h"
#include "report/number_text.h"
#include "report/provenance.h"
#include "report/results_writer.h"

namespace {

// The JSON text is written directly, in the form that nlohmann::json's compact dump gives: no
// blanks, keys in the order written, integers as decimals, every double in the library's own
// shortest-round-trip form (so "2.0", "1e-05", "-0.0") and "null" for a double that is not
// finite (WriteJsonNumber). Only the options' file names go through the library, once per
// invocation: they may hold bytes that are not UTF-8, which are replaced rather than refused.
void AppendNumber(std::string* _out, double _v) {
  char buf[kShortestMax];
  _out->append(buf, static_cast<size_t>(WriteJsonNumber(buf, _v) - buf));
}

void AppendInt(std::string* _out, long _v) {
  char buf[24];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), _v);
  _out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// ,"key": (or "key": first in its object); keys are plain ASCII names.
void AppendKey(std::string* _out, const char* _key, bool _first = false) {
  if (!_first) *_out += ',';
  *_out += '"';
  _out->append(_key);
  _out->append("\":");
}

// The key and its number in one append: a run's hops hold most of the results' numbers.
void AppendNumberField(std::string* _out, const char* _key, double _v, bool _first = false) {
  constexpr size_t kKeyMax = 40;
  const size_t length = strlen(_key);
  if (length > kKeyMax) {
    AppendKey(_out, _key, _first);
    AppendNumber(_out, _v);
    return;
  }
  char buf[kKeyMax + 4 + kShortestMax];
  char* q = buf;
  if (!_first) *q++ = ',';
  *q++ = '"';
  memcpy(q, _key, length);
  q += length;
  *q++ = '"';
  *q++ = ':';
  q = WriteJsonNumber(q, _v);
  _out->append(buf, static_cast<size_t>(q - buf));
}

void AppendIntField(std::string* _out, const char* _key, long _v, bool _first = false) {
  AppendKey(_out, _key, _first);
  AppendInt(_out, _v);
}

void AppendBoolField(std::string* _out, const char* _key, bool _v) {
  AppendKey(_out, _key);
  _out->append(_v ? "true" : "false");
}

// {"x":_x,"y":_y}
void AppendPoint(std::string* _out, int _x, int _y) {
  AppendIntField(_out, "x", _x, true);
  AppendIntField(_out, "y", _y);
}

// The options record, the same for every run of the invocation, so it is formed once.
std::string optionsText;

void AppendEstimate(std::string* _out, const char* _key, const SimEstimate& _e) {
  AppendKey(_out, _key);
  *_out += '{';
  AppendNumberField(_out, "analytical", _e.analytical, true);
  AppendNumberField(_out, "mean", _e.mean);
  AppendNumberField(_out, "ciLow", _e.ciLow);
  AppendNumberField(_out, "ciHigh", _e.ciHigh);
  AppendNumberField(_out, "z", _e.z);
  AppendBoolField(_out, "agrees", _e.agrees);
  AppendBoolField(_out, "compared", _e.compared);
  *_out += '}';
}

void AppendSimulation(std::string* _out, const SimRunResult& _sim) {
  AppendIntField(_out, "run", _sim.run, true);
  AppendIntField(_out, "packets", _sim.packets);
  AppendIntField(_out, "agreeing", _sim.agreeing);
  AppendIntField(_out, "compared", _sim.compared);
  AppendKey(_out, "flows");
  *_out += '[';
  const int n = SimFlowsShown(_sim);
  for (int i = 0; i < n; i++) {
    const SimFlowResult& r = _sim.flows[i];
    if (i > 0) *_out += ',';
    *_out += '{';
    AppendIntField(_out, "flow", i, true);
    AppendIntField(_out, "samples", r.samples);
    AppendEstimate(_out, "CF", r.CF);
    AppendEstimate(_out, "PEP", r.PEP);
    AppendEstimate(_out, "PACK", r.PACK);
    *_out += '}';
  }
  *_out += ']';
}

// One path position of flow _i: the fields of the per-hop tuple at full precision and the
// position's value of the flow's cost row.
void AppendPathNode(std::string* _out, const RunTables& _t, int _i, int _j) {
  const PathPosition p = PathPositionOf(_t, _i, _j);
  *_out += '{';
  AppendPoint(_out, p.x, p.y);
  AppendNumberField(_out, "per_data", p.per_data);
  AppendNumberField(_out, "PE_data", p.PE_data);
  AppendNumberField(_out, "per_nack", p.per_nack);
  AppendNumberField(_out, "PE_nack", p.PE_nack);
  AppendNumberField(_out, "rawWeight", p.rawWeight);
  AppendNumberField(_out, "weight", p.weight);
  AppendNumberField(_out, "P", p.P);
  AppendNumberField(_out, "cost", p.cost);
  *_out += '}';
}

// The flow's derivatives: per figure (CF, PEP, and PACK with the final acknowledgement) and
// input, one number per path position as in "path" (position 0, the source, has none: 0).
void AppendFlowSensitivity(std::string* _out, const FlowSensitivity& _f) {
  AppendKey(_out, "sens");
  *_out += '{';
  const std::pair<const char*, const std::vector<SensRow>*> figures[] = {
      {"CF", &_f.CF}, {"PEP", &_f.PEP}, {"PACK", &_f.PACK}};
  const int shown = SensFiguresShown();
  for (int k = 0; k < shown; k++) {
    AppendKey(_out, figures[k].first, k == 0);
    *_out += '{';
    for (int x = 0; x < SENS_INPUTS; x++) {
      AppendKey(_out, kSensInputNames[x], x == 0);
      *_out += '[';
      const std::vector<SensRow>& rows = *figures[k].second;
      for (size_t h = 0; h < rows.size(); h++) {
        if (h > 0) *_out += ',';
        AppendNumber(_out, rows[h][x]);
      }
      *_out += ']';
    }
    *_out += '}';
  }
  // The figures that are finite but whose derivatives (their nulls) lie beyond double's range.
  bool any = false;
  for (int k = 0; k < shown; k++) {
    if (!_f.notFinite[k]) continue;
    if (!any) AppendKey(_out, "not_finite");
    *_out += any ? ",\"" : "[\"";
    *_out += figures[k].first;
    *_out += '"';
    any = true;
  }
  if (any) *_out += ']';
  *_out += '}';
}

// A 20 x 20 matrix, row x, column y.
void AppendGrid(std::string* _out, const char* _key, const double (*_m)[kGridSize]) {
  AppendKey(_out, _key);
  *_out += '[';
  for (int x = 0; x < kGridSize; x++) {
    if (x > 0) *_out += ',';
    *_out += '[';
    for (int y = 0; y < kGridSize; y++) {
      if (y > 0) *_out += ',';
      AppendNumber(_out, _m[x][y]);
    }
    *_out += ']';
  }
  *_out += ']';
}

// _sens: the run's sensitivities, or nullptr without -sens 1.
void AppendRun(std::string* _out, const RunTables& _t, const char* _kept, const SimRunResult* _sim,
               const RunSensitivity* _sens) {
  _out->append("{\"type\":\"run\"");
  if (_kept != nullptr) {
    AppendKey(_out, "kept");
    *_out += '"';
    _out->append(_kept);
    *_out += '"';
  }
  AppendIntField(_out, "run", _t.run);
  AppendIntField(_out, "seed", args.rseed);
  AppendKey(_out, "options");
  _out->append(optionsText);
  AppendNumberField(_out, "CF", _t.CF);
  AppendNumberField(_out, "CF_stddev", _t.CF_stddev);
  AppendNumberField(_out, "CF_max", _t.CF_max);
  AppendNumberField(_out, "CF_min", _t.CF_min);
  AppendKey(_out, "flows");
  *_out += '[';
  for (int i = 0; i < _t.numFlows; i++) {
    const Flow& f = _t.flows[i];
    if (i > 0) *_out += ',';
    *_out += '{';
    AppendIntField(_out, "flow", i, true);
    AppendKey(_out, "sender");
    *_out += '{';
    AppendPoint(_out, NodeX(f.sender), NodeY(f.sender));
    *_out += '}';
    AppendKey(_out, "receiver");
    *_out += '{';
    AppendPoint(_out, NodeX(f.receiver), NodeY(f.receiver));
    *_out += '}';
    AppendIntField(_out, "W", f.W);
    AppendIntField(_out, "M", f.M);
    AppendIntField(_out, "hops", PathHops(f));
    AppendNumberField(_out, "CF", _t.CFi[i]);
    AppendNumberField(_out, "PEP", _t.PEPi[i]);
    AppendNumberField(_out, "PACK", _t.PACKi[i]);
    AppendKey(_out, "path");
    *_out += '[';
    for (int j = 0; j < f.flowLen; j++) {
      if (j > 0) *_out += ',';
      AppendPathNode(_out, _t, i, j);
    }
    *_out += ']';
    if (_sens != nullptr) AppendFlowSensitivity(_out, _sens->flows[i]);
    *_out += '}';
  }
  *_out += ']';
  // Row x, column y, as in the output file's matrix.
  double cost[kGridSize][kGridSize];
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++) cost[x][y] = _t.grid[x][y].cost;
  AppendGrid(_out, "node_cost", cost);
  if (_sens != nullptr) AppendGrid(_out, "node_sens", _sens->node);
  if (_sim != nullptr) {
    AppendKey(_out, "sim");
    *_out += '{';
    AppendSimulation(_out, *_sim);
    *_out += '}';
  }
  *_out += '}';
}

// The mean CF over all runs with its sample standard deviation and Student's t interval, and
// the runs of lowest and highest CF (SummarizeRuns).
void AppendSummary(std::string* _out, const std::vector<double>& _runCF, int _flows) {
  _out->append("{\"type\":\"summary\"");
  const RunsSummary s = SummarizeRuns(_runCF);
  AppendIntField(_out, "runs", s.runs);
  AppendIntField(_out, "flows", _flows);
  AppendNumberField(_out, "CF_mean", s.mean);
  if (s.spread) {
    AppendNumberField(_out, "CF_stddev", s.stddev);
    AppendKey(_out, "CF_ci95");
    *_out += '[';
    AppendNumber(_out, s.ciLow);
    *_out += ',';
    AppendNumber(_out, s.ciHigh);
    *_out += ']';
  } else {
    _out->append(",\"CF_stddev\":null,\"CF_ci95\":null");
  }
  for (const auto& [key, r] :
       {std::pair<const char*, int>{"lowest", s.lowest}, {"highest", s.highest}}) {
    AppendKey(_out, key);
    if (r < 0) {
      _out->append("null");
      continue;
    }
    *_out += '{';
    AppendIntField(_out, "run", r, true);
    AppendNumberField(_out, "CF", _runCF[r]);
    *_out += '}';
  }
  *_out += '}';
}

class JsonLinesWriter final : public ResultsWriter {
 public:
  const char* Option() const override { return "-json"; }

  void Open() override {
    runCF_.clear();
    flows_ = 0;
    optionsText = OptionsJsonText();
    // A harness that keeps the results in memory takes the provenance apart from them (a
    // sweep writes its own once, before every point's lines).
    provenanceDue_ = ResultStream(Option()) == nullptr;
    if (FileName()[0] == '\0') return;
    if (FILE* stream = ResultStream(Option()))
      file_.Borrow(stream, FileName());
    else
      file_.Open(FileName(), true);
  }

  bool ShowsSensitivities(int, KeptRun _kept) const override {
    return file_.IsOpen() && (_kept != KEPT_NONE || args.outminonly == 0);
  }

  void Run(const RunRecord& _r) override {
    if (!file_.IsOpen()) return;
    // Kept only for the summary: a long -r without -json holds no memory for it.
    runCF_.push_back(_r.tables.CF);
    flows_ = _r.tables.numFlows;
    if (args.outminonly != 0) return;
    if (args.ciWidth == 0) {
      WriteRun(_r);
      return;
    }
    // With -ci the run count of the options record is the count of runs made, known only when
    // the interval is reached: the run objects are held, without their options record, until
    // then.
    std::string line;
    AppendRun(&line, _r.tables, KeptName(_r.kept), _r.sim, _r.sens);
    const size_t at = line.find("\"options\":") + 10;
    line.erase(at, optionsText.size());
    held_.push_back({std::move(line), at});
  }

  void Extremes(const RunRecord& _lowest, const RunRecord& _highest) override {
    if (!file_.IsOpen()) return;
    if (args.ciWidth != 0) FormOptionsOfRunsMade();
    WriteRun(_lowest);
    WriteRun(_highest);
  }

  void Close() override {
    if (!file_.IsOpen()) return;
    if (args.ciWidth != 0 && args.outminonly == 0) {
      FormOptionsOfRunsMade();
      for (HeldRun& h : held_) {
        h.line.insert(h.at, optionsText);
        WriteLine(&h.line);
      }
      held_.clear();
    }
    std::string line;
    AppendSummary(&line, runCF_, flows_);
    WriteLine(&line);
    file_.Commit();
  }

  void Abort() override {
    file_.Abort();
    runCF_.clear();
    held_.clear();
  }

 private:
  // A run object held under -ci, and where its options record goes.
  struct HeldRun {
    std::string line;
    size_t at;
  };
  // The options record once -ci has ended the runs: -r is then the count of runs made.
  void FormOptionsOfRunsMade() {
    optionsText = OptionsJsonText();
  }
  void WriteRun(const RunRecord& _r) {
    std::string line;
    AppendRun(&line, _r.tables, KeptName(_r.kept), _r.sim, _r.sens);
    WriteLine(&line);
  }
  // Every line goes after the provenance object, which is formed before the first of them:
  // the flow file has been read by then.
  void WriteLine(std::string* _line) {
    if (provenanceDue_) {
      provenanceDue_ = false;
      file_.Write(ProvenanceJson(InvocationProvenance()) + "\n");
    }
    *_line += '\n';
    file_.Write(*_line);
  }

  OutputFile file_;
  // Every run's mean CF, in run order, and the runs' flow count, for the summary object.
  std::vector<double> runCF_;
  int flows_ = 0;
  std::vector<HeldRun> held_;
  bool provenanceDue_ = false;
};

}  // namespace

std::unique_ptr<ResultsWriter> MakeJsonLinesWriter() { return std::make_unique<JsonLinesWriter>(); }
