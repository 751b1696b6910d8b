// The list of results formats and the steps that every writer goes through. The writers only read
// the run records handed to them; the text report and the output file are written elsewhere and
// never see these files.
#include "report/results.h"

#include <cstring>
#include <memory>

#include "args.h"
#include "check.h"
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
