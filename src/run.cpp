#include "run.h"

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ahead/drawn_run.h"
#include "ahead/pipeline.h"
#include "args.h"
#include "cache/cache.h"
#include "cache/p_table.h"
#include "evaluation/evaluation.h"
#include "evaluation/sensitivity.h"
#include "failure.h"
#include "io/output_file.h"
#include "io/progress.h"
#include "network/network.h"
#include "parallel.h"
#include "report/interval.h"
#include "report/provenance.h"
#include "report/report.h"
#include "report/results.h"
#include "simulation/simulation.h"

namespace {

// Simulation results and sensitivities of the current run and of the two kept runs.
SimRunResult simRun, simLowest, simHighest;
RunSensitivity sensRun, sensLowest, sensHighest;

// The sensitivities of run _t recorded as _kept into *_into, when -sens 1 asks for them and a
// results writer shows them; nullptr otherwise.
const RunSensitivity* Sensitivities(const RunTables& _t, KeptRun _kept, RunSensitivity* _into) {
  if (args.sensitivities == 0 || !ResultsShowSensitivities(_t.run, _kept)) return nullptr;
  RunSensitivities(_t, _into);
  return _into;
}

// With -ci, the runs' mean CF as they come, until the interval is tight.
std::unique_ptr<IntervalStop> intervalStop;

// The report's lines of flow _i of the run drawn ahead _r, formed on the thread that evaluated it.
void FormHeldFlowLines(const DrawnRun& _r, int _i, FormedFlowLines* _into) {
  const DrawnFlow& f = _r.flows[_i];
  AppendHeldFlowLines(_into, _i, _r.CF[_i], _r.PEP[_i], _r.PACK[_i], &_r.path[f.start], f.flowLen,
                      _r.at->entries.data(), _r.at->firstAt.data() + f.start);
}

// Everything that follows the evaluation of run _run, whose figures are in the tables: the text
// report and output file, the simulation, the sensitivities, the results files and the progress
// line. A run after which -ci's interval is tight becomes the last one, before anything of it
// is reported, so that it is reported as the last run of that -r is.
// The lines of its flows are _formed[0.._pieces-1] where the threads that evaluated it formed
// them.
void ReportRun(int _run, bool _text, bool _simulate, const FormedFlowLines* _formed = nullptr,
               int _pieces = 0) {
  const RunTables t = CurrentRunTables(_run);
  if (intervalStop && intervalStop->Reached(t.CF)) args.numRuns = _run + 1;
  const SimRunResult* sim = nullptr;
  if (args.outminonly == 0) {
    PrintOutput(t, _formed, _pieces);
    if (_simulate) {
      SimulateRun(t, &simRun);
      if (_text) PrintSimulation(stdout, simRun);
      sim = &simRun;
    }
  }
  RecordRun({t, KEPT_NONE, sim, Sensitivities(t, KEPT_NONE, &sensRun)});
  UpdateProgress(_run + 1);
  EndIfInterrupted();
}

// The extremes of minimum-only mode after the last run: their report, their simulation and the
// results files' records of the two kept runs.
void ReportExtremes(bool _text, bool _simulate) {
  const RunTables lowest = LowestRunTables(), highest = HighestRunTables();
  PrintMinOnly(lowest, highest);
  if (_simulate) {
    SimulateRun(lowest, &simLowest);
    SimulateRun(highest, &simHighest);
    if (_text) {
      PrintSimulation(stdout, simLowest);
      PrintSimulation(stdout, simHighest);
    }
  }
  const RunSensitivity* sensOfLowest = Sensitivities(lowest, KEPT_LOWEST, &sensLowest);
  const RunSensitivity* sensOfHighest = Sensitivities(highest, KEPT_HIGHEST, &sensHighest);
  RecordExtremes({lowest, KEPT_LOWEST, _simulate ? &simLowest : nullptr, sensOfLowest},
                 {highest, KEPT_HIGHEST, _simulate ? &simHighest : nullptr, sensOfHighest});
}

}  // namespace

// With a results stream on standard output the messages must not mix with it. The command
// line is looked at before it is applied, so that a message of the parser itself
// takes the same form whatever the order of the options; the last value of an option counts.
MessageForm MessageFormOf(int _argc, char** _argv) {
  // The last value of an option on the command line, or nullptr.
  auto last = [&](const char* _name) {
    const char* value = nullptr;
    for (int i = 2; i < _argc; i += 2)
      if (strcmp(_argv[i - 1], _name) == 0) value = _argv[i];
    return value;
  };
  MessageForm form = MESSAGES_AS_TEXT;
  for (const OptionRow& o : OptionTable()) {
    if (!o.output.dashIsStdout) continue;
    const char* name = last(o.name);
    if (name == nullptr || strcmp(name, "-") != 0) continue;
    // An output written only with another option (-senscsv with -sens 1) holds standard output
    // only then.
    if (o.output.onlyWith != nullptr) {
      const char* with = last(o.output.onlyWith);
      if (with == nullptr || IntValue(with) == 0) continue;
    }
    if (o.output.jsonMessages) return MESSAGES_AS_JSON;
    form = MESSAGES_ON_STDERR;
  }
  return form;
}

// Refuses, before any output is opened, outputs that would destroy the flow file or each other:
// an output file that is the flow file, two outputs naming one file, and more than one results
// stream on standard output. Each is the status of the file name options.
void RefuseCollidingOutputs(bool _resultsCaptured) {
  struct Output {
    const char* option;
    const char* name;
    bool dashIsStdout;  // "-" is standard output, not a file (all but -o)
    bool captured;      // kept in memory by RunCaptured: neither standard output nor a file
    bool ToStdout() const { return dashIsStdout && strcmp(name, "-") == 0; }
    bool NamesFile() const { return name[0] != '\0' && !ToStdout(); }
  };
  std::vector<Output> outputs;
  std::vector<std::string> streams;
  for (const OptionRow& o : OptionTable()) {
    if (!o.output.names) continue;
    outputs.push_back(
        {o.name, OutputName(o), o.output.dashIsStdout, _resultsCaptured && o.output.captured});
    if (o.output.dashIsStdout) streams.push_back(o.name);
  }
  int toStdout = 0;
  for (const Output& o : outputs) toStdout += o.ToStdout() && !o.captured ? 1 : 0;
  if (toStdout > 1)
    Fail(-1, "Error: only one of %s can write to standard output\n",
         Listed(streams, ", ", " and ").c_str());
  const size_t n = outputs.size();
  for (size_t k = 0; k < n; k++) {
    const Output& o = outputs[k];
    if (!o.NamesFile() || o.captured) continue;
    if (SameFile(o.name, args.inputFilename))
      Fail(-1, "Error: output file %s of %s is the flow file\n", OneLine(o.name).c_str(), o.option);
    for (size_t m = 0; m < k; m++)
      if (outputs[m].NamesFile() && !outputs[m].captured && SameFile(o.name, outputs[m].name))
        Fail(-1, "Error: output file %s is named by both %s and %s\n", OneLine(o.name).c_str(),
             outputs[m].option, o.option);
  }
}

namespace {

// The invocations that answer without evaluating anything: no options (the usage), --help and
// --version. Returns whether _argv is one of them, with its status in *_status.
bool AnswersAlone(int _argc, char** _argv, int* _status) {
  if (_argc == 1) {
    PrintUsage();
    // The usage text is the model's short one; the hint goes where it leaves standard output as
    // the model has it.
    fputs(kHelpHint, stderr);
    *_status = 0;
    return true;
  }
  const bool help =
      _argc == 2 && (strcmp(_argv[1], "--help") == 0 || strcmp(_argv[1], "-h") == 0);
  const bool version = _argc == 2 && strcmp(_argv[1], "--version") == 0;
  if (!help && !version) return false;
  if (help)
    PrintHelp();
  else
    PrintVersion();
  CheckStandardOutput();
  *_status = OutputFailed() ? kOutputFailureStatus : 0;
  return true;
}

// Every run of the invocation, each reported as it ends: the first from the flow file, the
// later ones drawn ahead where they can be, else one after another through the grid.
void EvaluateRuns(bool _text, bool _simulate) {
  std::unique_ptr<DrawnAhead> ahead;
  for (int run = 0; run < args.numRuns; run++) {
    if (ahead) {
      ahead->Run([_text, _simulate](int _run, const FormedFlowLines* _formed, int _pieces) {
        ReportRun(_run, _text, _simulate, _formed, _pieces);
      });
      break;
    }
    ClearNetwork();
    ReadInputFile();
    // The P table is read against the flows of the first run: their positions hold in every run.
    if (run == 0) ReadPTable();
    FillRawCacheWeights();
    // The first run has taken its draws and kept the flow file's items: the first batches of
    // the runs after it are drawn now, and the threads take them up once the first run is
    // evaluated and reported (on all of them).
    if (run == 0 && DrawAhead()) {
      // Where the report's lines of flows are written, the threads that evaluate them form them;
      // a report that then reads nothing else of a run but its figures (no output file, whose
      // node costs are the grid's, no simulation, sensitivities or results writer) lets the runs
      // stay out of the grid.
      const bool form = ReportFormsFlowLines();
      const bool figuresSuffice = form && args.outputFilename[0] == '\0' && !_simulate &&
                                  args.sensitivities == 0 && !ResultsRecordRuns();
      ahead = std::make_unique<DrawnAhead>(1, form ? FormHeldFlowLines : nullptr, figuresSuffice);
    }
    CalculateP();
    CalculateCF(run);
    ReportRun(run, _text, _simulate);
  }
}

// The invocation. A captured one (RunCaptured) writes its messages as plain lines, since no
// results stream shares its standard output, installs no signal handler of its own, forms the
// text report only when _keepReport and digests the flow file for its provenance only when
// _keepProvenance.
int Invoke(int _argc, char** _argv, bool _captured, bool _keepReport, bool _keepProvenance) {
  int status = 0;
  if (AnswersAlone(_argc, _argv, &status)) return status;
  ResetOutputFailures();
  StartProvenance();
  SetMessageForm(_captured ? MESSAGES_AS_TEXT : MessageFormOf(_argc, _argv));
  args.rseed = 0;
  ReadArguments(_argc, _argv);
  RefuseCollidingOutputs(_captured);
  // The flow file is digested for the provenance of the results that record it, and of a
  // captured invocation, which hands it over (RunCaptured).
  DigestFlowFile((_captured && _keepProvenance) || ResultsRecordProvenance());

  if (!_captured) InstallInterruptHandler();
  // Runs drawn ahead use the threads from the second run on: they start now, while the flow
  // file is read, and take the first batch while the first run is evaluated.
  if (WillDrawAhead()) StartSharedThreads(DrawAheadThreads());
  OpenResults();
  const bool text = (!_captured || _keepReport) && !ResultsToStdout();
  SetTextReport(text);
  const bool simulate = args.simPackets > 0;
  StartProgress(args.numRuns, args.outminonly != 0);

  // The flow file is read in the first run; the later runs build the same flows from its items.
  ForgetFlowFile();
  // One seed for the whole invocation: later runs continue the sequence, so every run draws
  // new paths and, under the random policy, new weights.
  srand(args.rseed);
  if (args.ciWidth > 0) intervalStop = std::make_unique<IntervalStop>(args.ciWidth);
  EvaluateRuns(text, simulate);
  intervalStop.reset();
  if (args.outminonly != 0) ReportExtremes(text, simulate);
  FinishProgress();
  CloseResults();
  CheckStandardOutput();
  return OutputFailed() ? kOutputFailureStatus : 0;
}

// What a failure ends instead of the process while RunCaptured runs an invocation.
struct InvocationEnded {
  int status;
};

[[noreturn]] void ThrowStatus(int _status) { throw InvocationEnded{_status}; }

// A stream whose bytes are kept in memory, and the text written to it, taken when it is closed.
// Its writes go to a string through the stream's own buffer (a memory stream of the C library
// clears a buffer of its own at the start and at every growth, which a short invocation of a
// sweep's points paid for four times).
class MemoryStream {
 public:
  MemoryStream() : file_(fopencookie(this, "w", {nullptr, &Append, nullptr, nullptr})) {
    if (file_ == nullptr) abort();
  }
  ~MemoryStream() {
    if (file_ != nullptr) fclose(file_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  FILE* file() const { return file_; }
  std::string Text() const {
    fflush(file_);
    return text_;
  }
  std::string Take() {
    fclose(file_);
    file_ = nullptr;
    return std::move(text_);
  }

 private:
  static ssize_t Append(void* _stream, const char* _data, size_t _size) {
    static_cast<MemoryStream*>(_stream)->text_.append(_data, _size);
    return static_cast<ssize_t>(_size);
  }
  std::string text_;
  FILE* file_;
};

// The last line of _text that begins with "Error: ", without its line end.
std::string LastErrorLine(const std::string& _text) {
  std::string line;
  for (size_t at = 0; at < _text.size();) {
    size_t end = _text.find('\n', at);
    if (end == std::string::npos) end = _text.size();
    if (_text.compare(at, 7, "Error: ") == 0) line = _text.substr(at, end - at);
    at = end + 1;
  }
  return line;
}

// The command line of _options: the program's name, then the options.
class CommandLine {
 public:
  explicit CommandLine(const std::vector<std::string>& _options) {
    words_.reserve(_options.size() + 1);
    words_.push_back("velmora");
    words_.insert(words_.end(), _options.begin(), _options.end());
    for (std::string& w : words_) argv_.push_back(&w[0]);
    argv_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// Standard output and standard error on memory streams, messages as plain lines, and a failure
// thrown rather than ending the process, for as long as the object lives; TakeOut takes what
// reached standard output.
// Standard error on a memory stream also keeps the progress line away: it is drawn only on a
// terminal.
class Captured {
 public:
  Captured() : savedOut_(stdout), savedErr_(stderr), savedForm_(CurrentMessageForm()) {
    fflush(stdout);
    fflush(stderr);
    stdout = out_.file();
    stderr = err_.file();
    SetFailureHandler(ThrowStatus);
    SetMessageForm(MESSAGES_AS_TEXT);
  }
  ~Captured() { Restore(); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::string TakeOut() {
    Restore();
    return out_.Take();
  }
  // What reached standard output so far.
  std::string Out() const { return out_.Text(); }

 private:
  void Restore() {
    if (stdout != out_.file()) return;
    SetFailureHandler(nullptr);
    SetMessageForm(savedForm_);
    stdout = savedOut_;
    stderr = savedErr_;
  }
  MemoryStream out_, err_;
  FILE* const savedOut_;
  FILE* const savedErr_;
  const MessageForm savedForm_;
};

}  // namespace

int RunInvocation(int _argc, char** _argv) {
  // A closed standard descriptor would be taken by the first file opened.
  OpenClosedStandardDescriptors();
  return Invoke(_argc, _argv, false, true, false);
}

CapturedInvocation RunCaptured(const std::vector<std::string>& _options, bool _keepReport,
                               bool _keepProvenance) {
  CommandLine line(_options);
  CapturedInvocation result;
  MemoryStream json, csv;
  Captured captured;
  // The options start from their defaults, as in a new process.
  SetDefaultArguments();
  SetResultStreams(json.file(), csv.file());
  bool ended = false;
  try {
    result.status = Invoke(line.argc(), line.argv(), true, _keepReport, _keepProvenance);
    if (_keepProvenance) result.provenance = ProvenanceJson(InvocationProvenance());
  } catch (const InvocationEnded& _e) {
    result.status = _e.status;
    ended = true;
  }
  // While the memory streams are still the results streams: a failed invocation may hold them.
  ResetInvocation();
  SetResultStreams(nullptr, nullptr);
  const std::string text = captured.TakeOut();
  if (result.status != 0) result.message = LastErrorLine(text);
  if (_keepReport) result.report = text;
  // An invocation that a failure ended leaves no results file: the runs before the failure are
  // not kept either.
  result.json = json.Take();
  result.csv = csv.Take();
  if (ended) {
    result.json.clear();
    result.csv.clear();
  }
  return result;
}

int ListFlowLegs(const std::vector<std::string>& _options, std::vector<ListedLeg>* _legs,
                 std::string* _message) {
  CommandLine line(_options);
  Captured captured;
  SetDefaultArguments();
  std::vector<FileLeg> legs;
  int status = 0;
  try {
    args.rseed = 0;
    ReadArguments(line.argc(), line.argv());
    ForgetFlowFile();
    ClearNetwork();
    // The walks of the legs draw as the first run's do.
    srand(args.rseed);
    ListFileLegs(&legs);
    ReadInputFile();
  } catch (const InvocationEnded& _e) {
    status = _e.status;
  }
  ListFileLegs(nullptr);
  ResetInvocation();
  const std::string text = captured.TakeOut();
  _legs->clear();
  if (status != 0) {
    *_message = LastErrorLine(text);
    return status;
  }
  const int fields = static_cast<int>(FlowValueTable().size());
  for (FileLeg& l : legs) {
    ListedLeg listed{l.flow, l.leg, NodeX(l.dest), NodeY(l.dest), l.first, l.hops, {}};
    for (int k = 0; k < fields; k++) listed.values.push_back(*LegField(&l.values, k));
    _legs->push_back(listed);
  }
  return 0;
}

struct OptionCheck::State {
  Args saved = args;
  std::vector<FlowValueSetting> savedValues = flowValueSettings;
  Captured captured;
};

OptionCheck::OptionCheck() : state_(new State) {}

OptionCheck::~OptionCheck() {
  args = state_->saved;
  flowValueSettings = state_->savedValues;
  delete state_;
}

int OptionCheck::Check(const char* _option, const char* _value, std::string* _message) {
  char* argv[] = {const_cast<char*>("velmora"), const_cast<char*>(_option),
                  const_cast<char*>(_value), nullptr};
  try {
    ReadArguments(3, argv);
  } catch (const InvocationEnded& _e) {
    *_message = LastErrorLine(state_->captured.Out());
    return _e.status;
  }
  return 0;
}

void ResetInvocation() {
  EndSharedThreads();
  intervalStop.reset();
  // The flow file is closed by the reader itself, on success and on failure alike.
  DiscardResults();
  ResetOutputFile();
  ResetOutputFailures();
  SetMessageForm(MESSAGES_AS_TEXT);
  SetTextReport(true);
  ResetKeptRuns();
  ForgetFlowFile();
  ClearPTable();
  ClearNetwork();
  SetDefaultArguments();
}
