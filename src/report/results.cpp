// The list of results formats and the steps that every writer goes through. The writers only read
// the run records handed to them; the text report and the output file are written elsewhere and
// never see these files.
#include "report/results.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "CF/link_table.h"
#include "args.h"
#include "check.h"
#include "network/network.h"
#include "report/interval.h"
#include "report/number_text.h"

namespace {

// Every results format, in the order in which the writers are taken through each step. A new
// format is a writer in a file of its own and one row here.
std::unique_ptr<ResultsWriter> (*const kFormats[])() = {MakeJsonLinesWriter, MakeCsvWriter,
                                                        MakeSvgWriter, MakeSensCsvWriter};
const int kNumFormats = sizeof(kFormats) / sizeof(kFormats[0]);

// The writers of the formats, made once, in list order.
struct FormatWriters {
  FormatWriters() {
    for (int k = 0; k < kNumFormats; k++) list[k] = (owned[k] = kFormats[k]()).get();
  }
  std::unique_ptr<ResultsWriter> owned[kNumFormats];
  ResultsWriter* list[kNumFormats];
};
ResultsWriter* const* Writers() {
  static FormatWriters writers;
  return writers.list;
}
// The harness's writer (SetHarnessWriter), or nullptr.
ResultsWriter* harnessWriter = nullptr;

// Calls _step on every writer, in list order, the harness's last.
template <typename Step>
void EveryWriter(Step _step) {
  ResultsWriter* const* writers = Writers();
  for (int k = 0; k < kNumFormats; k++) _step(writers[k]);
  if (harnessWriter != nullptr) _step(harnessWriter);
}

// Between OpenResults and CloseResults or DiscardResults.
bool resultsOpen = false;

// The streams of SetResultStreams, or nullptr while the results go to their files.
FILE* jsonStream = nullptr;
FILE* csvStream = nullptr;

}  // namespace

const char* KeptName(KeptRun _kept) {
  switch (_kept) {
    case KEPT_LOWEST:
      return "lowest";
    case KEPT_HIGHEST:
      return "highest";
    case KEPT_NONE:
      break;
  }
  return nullptr;
}

std::string ShortestNumber(double _v) {
  char buf[kShortestMax];
  return std::string(buf, WriteShortest(buf, _v));
}

PathPosition PathPositionOf(const RunTables& _t, int _i, int _j) {
  const int id = _t.flows[_i].nodes[_j];
  const int x = NodeX(id), y = NodeY(id);
  const Nodeflow* e = FirstEntry(_t.grid[x][y], _i);
  static const Nodeflow none{};
  const Nodeflow& v = e ? *e : none;
  // The residual losses of the last position asked on this thread, by the bits of its rates: the
  // hops of one leg share them, and the link model gives the same bits for the same rates.
  struct LastLosses {
    bool set = false;
    int rtx;
    uint64_t data, nack, mack;
    double PE_data, PE_nack;
  };
  static thread_local LastLosses last;
  const uint64_t data = RateBits(v.per_data), nack = RateBits(v.per_nack),
                 mack = RateBits(v.per_MAC_ack);
  if (!(last.set && last.rtx == args.rtx && last.data == data && last.nack == nack &&
        last.mack == mack)) {
    last.set = true;
    last.rtx = args.rtx;
    last.data = data;
    last.nack = nack;
    last.mack = mack;
    last.PE_data = LinkPE(v.per_data, v.per_MAC_ack, args.rtx);
    last.PE_nack = LinkPE(v.per_nack, v.per_MAC_ack, args.rtx);
  }
  return {x,
          y,
          v.per_data,
          last.PE_data,
          v.per_nack,
          last.PE_nack,
          v.rawWeight,
          v.weight,
          v.P,
          (*_t.rows)[_i][_j]};
}

int SensFiguresShown() { return args.ackIterations > 0 ? 3 : 2; }

RunsSummary SummarizeRuns(const std::vector<double>& _runCF) {
  RunsSummary s;
  const MeanInterval m = MeanCFInterval(_runCF);
  const int n = s.runs = m.runs;
  s.mean = m.mean;
  if (m.defined) {
    s.spread = true;
    s.stddev = m.stddev;
    s.ciLow = m.mean - m.half;
    s.ciHigh = m.mean + m.half;
  }
  for (int r = 0; r < n; r++) {
    if (std::isnan(_runCF[r])) continue;
    if (s.lowest < 0 || _runCF[r] < _runCF[s.lowest]) s.lowest = r;
    if (s.highest < 0 || _runCF[r] > _runCF[s.highest]) s.highest = r;
  }
  return s;
}

namespace {

// Whether the option of row _row holds a value in args other than 0 or "".
bool ValueSet(const OptionRow& _row) {
  if (_row.intField != nullptr) return args.*(_row.intField) != 0;
  if (_row.realField != nullptr) return args.*(_row.realField) != 0;
  return _row.textField != nullptr && (args.*(_row.textField))[0] != '\0';
}

}  // namespace

std::string OptionsJsonText() {
  using Json = nlohmann::ordered_json;
  Json o;
  for (const OptionRow* r : RecordedOptions()) {
    if (r->recordedWhenSet && !ValueSet(*r)) continue;
    if (r->intField != nullptr) o[r->key] = args.*(r->intField);
    if (r->realField != nullptr) o[r->key] = args.*(r->realField);
    if (r->textField != nullptr) o[r->key] = static_cast<const char*>(args.*(r->textField));
  }
  // The flow file's values set by address, only when there are any, so that the record of an
  // invocation without them is as it was.
  if (!flowValueSettings.empty()) {
    Json values = Json::object();
    for (const FlowValueSetting& s : flowValueSettings)
      values[FlowAddressName(s.address)] = s.value;
    o["values"] = values;
  }
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* ResultsWriter::FileName() const {
  const OptionRow* row = Option()[0] != '\0' ? FindOption(Option()) : nullptr;
  VELMORA_ASSERT(Option()[0] == '\0' || (row != nullptr && row->output.names));
  return row != nullptr ? OutputName(*row) : "";
}

FILE* ResultStream(const char* _option) {
  if (strcmp(_option, "-json") == 0) return jsonStream;
  if (strcmp(_option, "-csv") == 0) return csvStream;
  return nullptr;
}

bool ResultsToStdout() {
  bool toStdout = false;
  EveryWriter([&](ResultsWriter* _w) { toStdout = toStdout || strcmp(_w->FileName(), "-") == 0; });
  return toStdout;
}

std::vector<std::string> ResultsOptions() {
  std::vector<std::string> options;
  ResultsWriter* const* writers = Writers();
  for (int k = 0; k < kNumFormats; k++) options.push_back(writers[k]->Option());
  return options;
}

void SetResultStreams(FILE* _json, FILE* _csv) {
  jsonStream = _json;
  csvStream = _csv;
}

void SetHarnessWriter(ResultsWriter* _writer) {
  VELMORA_ASSERT(!resultsOpen);
  harnessWriter = _writer;
}

void OpenResults() {
  resultsOpen = true;
  EveryWriter([](ResultsWriter* _w) { _w->Open(); });
}

bool ResultsShowSensitivities(int _run, KeptRun _kept) {
  bool shown = false;
  EveryWriter([&](ResultsWriter* _w) { shown = shown || _w->ShowsSensitivities(_run, _kept); });
  return shown;
}

void RecordRun(const RunRecord& _run) {
  VELMORA_ASSERT(resultsOpen && _run.kept == KEPT_NONE);
  EveryWriter([&](ResultsWriter* _w) { _w->Run(_run); });
}

void RecordExtremes(const RunRecord& _lowest, const RunRecord& _highest) {
  VELMORA_ASSERT(resultsOpen && _lowest.kept == KEPT_LOWEST && _highest.kept == KEPT_HIGHEST);
  EveryWriter([&](ResultsWriter* _w) { _w->Extremes(_lowest, _highest); });
}

void CloseResults() {
  VELMORA_ASSERT(resultsOpen);
  EveryWriter([](ResultsWriter* _w) { _w->Close(); });
  resultsOpen = false;
}

void DiscardResults() {
  if (!resultsOpen) return;
  EveryWriter([](ResultsWriter* _w) { _w->Abort(); });
  resultsOpen = false;
}
