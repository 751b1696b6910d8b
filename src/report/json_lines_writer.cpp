// The JSON Lines results of -json: the provenance object, one object per run (in minimum-only
// mode, the two kept runs), then a summary object over every run's mean CF.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CF/CF.h"
#include "CF/link_table.h"
#include "args.h"
#include "evaluation/run_tables.h"
#include "evaluation/sensitivity.h"
#include "check.h"
#include "io/output_file.h"
#include "report/interval.h"
#include "report/json_text.h"
#include "report/number_text.h"
#include "report/provenance.h"
#include "report/results_writer.h"

namespace {

// The JSON text is written directly, in the form that nlohmann::json's compact dump gives: no
// blanks, keys in the order written, integers as decimals, every double in the library's own
// shortest-round-trip form (so "2.0", "1e-05", "-0.0") and "null" for a double that is not
// finite (WriteJsonNumber). Only the options' file names go through the library, once per
// invocation: they may hold bytes that are not UTF-8, which are replaced rather than refused.

// Room for a key of that many characters with its quotes, comma and colon.
constexpr size_t KeyRoom(size_t _length) { return _length + 4; }

// A literal's characters at _dst; returns the end.
template <size_t N>
char* PutLiteral(char* _dst, const char (&_s)[N]) {
  memcpy(_dst, _s, N - 1);
  return _dst + N - 1;
}

// ,"key": (or "key": first in its object) at _dst, which has KeyRoom(strlen(_key)) of room.
char* PutKey(char* _dst, const char* _key, size_t _length, bool _first) {
  if (!_first) *_dst++ = ',';
  *_dst++ = '"';
  memcpy(_dst, _key, _length);
  _dst += _length;
  *_dst++ = '"';
  *_dst++ = ':';
  return _dst;
}

// An integer at _dst, which has 24 bytes of room; the grid's coordinates and the flow numbers
// are below 100 and take two digit pairs at most.
char* PutInt(char* _dst, long _v) {
  if (_v >= 0 && _v < 100) {
    if (_v < 10) {
      *_dst = static_cast<char>('0' + _v);
      return _dst + 1;
    }
    memcpy(_dst, number_text::kDigitPairs.digits + 2 * _v, 2);
    return _dst + 2;
  }
  return std::to_chars(_dst, _dst + 24, _v).ptr;
}

void AppendNumber(JsonText* _out, double _v) {
  char* q = _out->Room(kShortestMax);
  _out->Done(_out->Number(q, _v));
}

// ,"key": (or "key": first in its object); keys are plain ASCII names.
void AppendKey(JsonText* _out, const char* _key, bool _first = false) {
  const size_t length = strlen(_key);
  _out->Done(PutKey(_out->Room(KeyRoom(length)), _key, length, _first));
}

void AppendNumberField(JsonText* _out, const char* _key, double _v, bool _first = false) {
  const size_t length = strlen(_key);
  char* q = _out->Room(KeyRoom(length) + kShortestMax);
  q = PutKey(q, _key, length, _first);
  _out->Done(_out->Number(q, _v));
}

void AppendIntField(JsonText* _out, const char* _key, long _v, bool _first = false) {
  const size_t length = strlen(_key);
  char* q = _out->Room(KeyRoom(length) + 24);
  q = PutKey(q, _key, length, _first);
  _out->Done(PutInt(q, _v));
}

void AppendBoolField(JsonText* _out, const char* _key, bool _v) {
  AppendKey(_out, _key);
  _out->Put(_v ? "true" : "false");
}

// {"x":_x,"y":_y} without its braces, at _dst with 60 bytes of room.
char* PutPoint(char* _dst, int _x, int _y) {
  _dst = PutInt(PutLiteral(_dst, "\"x\":"), _x);
  return PutInt(PutLiteral(_dst, ",\"y\":"), _y);
}

void AppendPoint(JsonText* _out, int _x, int _y) { _out->Done(PutPoint(_out->Room(60), _x, _y)); }

// The options record, the same for every run of the invocation, so it is formed once.
std::string optionsText;

void AppendEstimate(JsonText* _out, const char* _key, const SimEstimate& _e) {
  AppendKey(_out, _key);
  _out->Put('{');
  AppendNumberField(_out, "analytical", _e.analytical, true);
  AppendNumberField(_out, "mean", _e.mean);
  AppendNumberField(_out, "ciLow", _e.ciLow);
  AppendNumberField(_out, "ciHigh", _e.ciHigh);
  AppendNumberField(_out, "z", _e.z);
  AppendBoolField(_out, "agrees", _e.agrees);
  AppendBoolField(_out, "compared", _e.compared);
  _out->Put('}');
}

void AppendSimulation(JsonText* _out, const SimRunResult& _sim) {
  AppendIntField(_out, "run", _sim.run, true);
  AppendIntField(_out, "packets", _sim.packets);
  AppendIntField(_out, "agreeing", _sim.agreeing);
  AppendIntField(_out, "compared", _sim.compared);
  AppendKey(_out, "flows");
  _out->Put('[');
  const int n = SimFlowsShown(_sim);
  for (int i = 0; i < n; i++) {
    const SimFlowResult& r = _sim.flows[i];
    if (i > 0) _out->Put(',');
    _out->Put('{');
    AppendIntField(_out, "flow", i, true);
    AppendIntField(_out, "samples", r.samples);
    AppendEstimate(_out, "CF", r.CF);
    AppendEstimate(_out, "PEP", r.PEP);
    AppendEstimate(_out, "PACK", r.PACK);
    _out->Put('}');
  }
  _out->Put(']');
}

// The text of a position's four link figures (its rates and residual losses) with their bits:
// the hops of a path mostly share their rates, so the next position with the same four copies
// it whole.
struct LinkFiguresText {
  bool set = false;
  uint64_t bits[4];
  size_t length;
  char text[4 * (KeyRoom(12) + kShortestMax)];
};

// One path position of flow _i: the fields of the per-hop tuple at full precision and the
// position's value of the flow's cost row.
void AppendPathNode(JsonText* _out, const RunTables& _t, int _i, int _j) {
  const PathPosition p = PathPositionOf(_t, _i, _j);
  // The braces, the point and eight keys of at most 12 characters with their numbers.
  char* q = _out->Room(2 + 60 + 8 * (KeyRoom(12) + kShortestMax));
  *q++ = '{';
  q = PutPoint(q, p.x, p.y);
  static thread_local LinkFiguresText last;
  const double figures[4] = {p.per_data, p.PE_data, p.per_nack, p.PE_nack};
  uint64_t bits[4];
  memcpy(bits, figures, sizeof(bits));
  if (last.set && memcmp(bits, last.bits, sizeof(bits)) == 0) {
    memcpy(q, last.text, last.length);
    q += last.length;
  } else {
    char* const start = q;
    q = _out->Number(PutLiteral(q, ",\"per_data\":"), p.per_data);
    q = _out->Number(PutLiteral(q, ",\"PE_data\":"), p.PE_data);
    q = _out->Number(PutLiteral(q, ",\"per_nack\":"), p.per_nack);
    q = _out->Number(PutLiteral(q, ",\"PE_nack\":"), p.PE_nack);
    last.set = true;
    memcpy(last.bits, bits, sizeof(bits));
    last.length = static_cast<size_t>(q - start);
    VELMORA_ASSERT(last.length <= sizeof(last.text));
    memcpy(last.text, start, last.length);
  }
  q = _out->Number(PutLiteral(q, ",\"rawWeight\":"), p.rawWeight);
  q = _out->Number(PutLiteral(q, ",\"weight\":"), p.weight);
  q = _out->Number(PutLiteral(q, ",\"P\":"), p.P);
  q = _out->Number(PutLiteral(q, ",\"cost\":"), p.cost);
  *q++ = '}';
  _out->Done(q);
}

// The flow's derivatives: per figure (CF, PEP, and PACK with the final acknowledgement) and
// input, one number per path position as in "path" (position 0, the source, has none: 0).
void AppendFlowSensitivity(JsonText* _out, const FlowSensitivity& _f) {
  AppendKey(_out, "sens");
  _out->Put('{');
  const int shown = SensFiguresShown();
  for (int k = 0; k < shown; k++) {
    AppendKey(_out, kSensFigures[k].name, k == 0);
    _out->Put('{');
    for (int x = 0; x < SENS_INPUTS; x++) {
      AppendKey(_out, kSensInputNames[x], x == 0);
      _out->Put('[');
      const std::vector<SensRow>& rows = _f.*kSensFigures[k].rows;
      for (size_t h = 0; h < rows.size(); h++) {
        if (h > 0) _out->Put(',');
        AppendNumber(_out, rows[h][x]);
      }
      _out->Put(']');
    }
    _out->Put('}');
  }
  // The figures that are finite but whose derivatives (their nulls) lie beyond double's range.
  bool any = false;
  for (int k = 0; k < shown; k++) {
    if (!_f.notFinite[k]) continue;
    if (!any) AppendKey(_out, "not_finite");
    _out->Put(any ? ",\"" : "[\"");
    _out->Put(kSensFigures[k].name);
    _out->Put('"');
    any = true;
  }
  if (any) _out->Put(']');
  _out->Put('}');
}

// A 20 x 20 matrix, row x, column y.
void AppendGrid(JsonText* _out, const char* _key, const double (*_m)[kGridSize]) {
  AppendKey(_out, _key);
  _out->Put('[');
  for (int x = 0; x < kGridSize; x++) {
    char* q = _out->Room(3 + kGridSize * (1 + kShortestMax));
    if (x > 0) *q++ = ',';
    *q++ = '[';
    for (int y = 0; y < kGridSize; y++) {
      if (y > 0) *q++ = ',';
      q = _out->Number(q, _m[x][y]);
    }
    *q++ = ']';
    _out->Done(q);
  }
  _out->Put(']');
}

// _sens: the run's sensitivities, or nullptr without -sens 1.
void AppendRun(JsonText* _out, const RunTables& _t, const char* _kept, const SimRunResult* _sim,
               const RunSensitivity* _sens) {
  _out->Put("{\"type\":\"run\"");
  if (_kept != nullptr) {
    AppendKey(_out, "kept");
    _out->Put('"');
    _out->Put(_kept);
    _out->Put('"');
  }
  AppendIntField(_out, "run", _t.run);
  AppendIntField(_out, "seed", args.rseed);
  AppendKey(_out, "options");
  _out->Put(optionsText);
  AppendNumberField(_out, "CF", _t.CF);
  AppendNumberField(_out, "CF_stddev", _t.CF_stddev);
  AppendNumberField(_out, "CF_max", _t.CF_max);
  AppendNumberField(_out, "CF_min", _t.CF_min);
  AppendKey(_out, "flows");
  _out->Put('[');
  for (int i = 0; i < _t.numFlows; i++) {
    const Flow& f = _t.flows[i];
    if (i > 0) _out->Put(',');
    _out->Put('{');
    AppendIntField(_out, "flow", i, true);
    AppendKey(_out, "sender");
    _out->Put('{');
    AppendPoint(_out, NodeX(f.sender), NodeY(f.sender));
    _out->Put('}');
    AppendKey(_out, "receiver");
    _out->Put('{');
    AppendPoint(_out, NodeX(f.receiver), NodeY(f.receiver));
    _out->Put('}');
    AppendIntField(_out, "W", f.W);
    AppendIntField(_out, "M", f.M);
    AppendIntField(_out, "hops", PathHops(f));
    AppendNumberField(_out, "CF", _t.CFi[i]);
    AppendNumberField(_out, "PEP", _t.PEPi[i]);
    AppendNumberField(_out, "PACK", _t.PACKi[i]);
    AppendKey(_out, "path");
    _out->Put('[');
    for (int j = 0; j < f.flowLen; j++) {
      if (j > 0) _out->Put(',');
      AppendPathNode(_out, _t, i, j);
      _out->Spill();
    }
    _out->Put(']');
    if (_sens != nullptr) AppendFlowSensitivity(_out, _sens->flows[i]);
    _out->Put('}');
    _out->Spill();
  }
  _out->Put(']');
  // Row x, column y, as in the output file's matrix.
  double cost[kGridSize][kGridSize];
  NodeCosts(_t, cost);
  AppendGrid(_out, "node_cost", cost);
  if (_sens != nullptr) AppendGrid(_out, "node_sens", _sens->node);
  if (_sim != nullptr) {
    AppendKey(_out, "sim");
    _out->Put('{');
    AppendSimulation(_out, *_sim);
    _out->Put('}');
  }
  _out->Put('}');
}

// The mean CF over all runs with its sample standard deviation and Student's t interval, and
// the runs of lowest and highest CF (SummarizeRuns).
void AppendSummary(JsonText* _out, const std::vector<double>& _runCF, int _flows) {
  _out->Put("{\"type\":\"summary\"");
  const RunsSummary s = SummarizeRuns(_runCF);
  AppendIntField(_out, "runs", s.runs);
  AppendIntField(_out, "flows", _flows);
  AppendNumberField(_out, "CF_mean", s.mean);
  if (s.spread) {
    AppendNumberField(_out, "CF_stddev", s.stddev);
    AppendKey(_out, "CF_ci95");
    _out->Put('[');
    AppendNumber(_out, s.ciLow);
    _out->Put(',');
    AppendNumber(_out, s.ciHigh);
    _out->Put(']');
  } else {
    _out->Put(",\"CF_stddev\":null,\"CF_ci95\":null");
  }
  for (const auto& [key, r] :
       {std::pair<const char*, int>{"lowest", s.lowest}, {"highest", s.highest}}) {
    AppendKey(_out, key);
    if (r < 0) {
      _out->Put("null");
      continue;
    }
    _out->Put('{');
    AppendIntField(_out, "run", r, true);
    AppendNumberField(_out, "CF", _runCF[r]);
    _out->Put('}');
  }
  _out->Put('}');
}

class JsonLinesWriter final : public ResultsWriter {
 public:
  const char* Option() const override { return "-json"; }

  void Open() override {
    runCF_.clear();
    flows_ = 0;
    optionsText.clear();
    // A harness that keeps the results in memory takes the provenance apart from them (a
    // sweep writes its own once, before every point's lines).
    provenanceDue_ = ResultStream(Option()) == nullptr;
    if (FileName()[0] == '\0') return;
    // Formed only for a file that shows it: a sweep's points that write CSV alone skip it.
    optionsText = OptionsJsonText();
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
    text_.SetSink(nullptr);
    text_.Clear();
    AppendRun(&text_, _r.tables, KeptName(_r.kept), _r.sim, _r.sens);
    std::string line(text_.data(), text_.size());
    text_.Clear();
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
    WriteProvenance();
    if (args.ciWidth != 0 && args.outminonly == 0) {
      FormOptionsOfRunsMade();
      for (HeldRun& h : held_) {
        h.line.insert(h.at, optionsText);
        h.line += '\n';
        file_.Write(h.line);
      }
      held_.clear();
    }
    text_.SetSink(&file_);
    AppendSummary(&text_, runCF_, flows_);
    text_.Put('\n');
    text_.Flush();
    file_.Commit();
  }

  void Abort() override {
    file_.Abort();
    text_.Clear();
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
  // The run's line, handed to the file a chunk at a time as it is formed.
  void WriteRun(const RunRecord& _r) {
    WriteProvenance();
    text_.SetSink(&file_);
    AppendRun(&text_, _r.tables, KeptName(_r.kept), _r.sim, _r.sens);
    text_.Put('\n');
    text_.Flush();
  }

  // The provenance object goes before every other line, formed when the first of them is
  // written: the flow file has been read by then.
  void WriteProvenance() {
    if (!provenanceDue_) return;
    provenanceDue_ = false;
    file_.Write(ProvenanceJson(InvocationProvenance()) + "\n");
  }

  OutputFile file_;
  // Every run's mean CF, in run order, and the runs' flow count, for the summary object.
  std::vector<double> runCF_;
  int flows_ = 0;
  std::vector<HeldRun> held_;
  JsonText text_;
  bool provenanceDue_ = false;
};

}  // namespace

std::unique_ptr<ResultsWriter> MakeJsonLinesWriter() { return std::make_unique<JsonLinesWriter>(); }
