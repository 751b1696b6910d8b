#include "run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "args.h"
#include "cache/cache.h"
#include "evaluation/drawn_run.h"
#include "evaluation/evaluation.h"
#include "failure.h"
#include "network/network.h"
#include "parallel.h"
#include "io/output_file.h"
#include "io/progress.h"
#include "report/report.h"
#include "report/results.h"
#include "simulation/simulation.h"

namespace {

// Simulation results of the current run and of the two kept runs.
SimRunResult simRun, simLowest, simHighest;

// Everything that follows the evaluation of run _run, whose figures are in the tables: the text
// report and output file, the simulation, the results files and the progress line.
void ReportRun(int _run, bool _text, bool _simulate) {
  const SimRunResult* sim = nullptr;
  if (args.outminonly == 0) {
    PrintOutput(_run);
    if (_simulate) {
      SimulateRun(_run, flows, nodes, CFi, PEPi, PACKi, &simRun);
      if (_text) PrintSimulation(stdout, simRun);
      sim = &simRun;
    }
  }
  RecordRun(_run, sim);
  UpdateProgress(_run + 1);
  EndIfInterrupted();
}

// The threads of the runs drawn ahead: as many as the evaluation of one run's flows could ever
// keep busy, at most.
int DrawAheadThreads() { return std::min(RequestedThreads(args.threads), kMaxFlows); }

// Runs drawn ahead of their evaluation, in run order. A batch closes once its flows give every
// thread several to take (a run without flows counts as one) or once its runs hold
// kBatchBytes; two batches are in flight at a time, one evaluated while the other is drawn or
// reported, so at most about 2 kBatchBytes (or two runs, when a single run holds more) are held.
// The first batches are small, so that the other threads start early, and so are the last,
// so that little evaluation is left for the end: a batch takes twice the flows of the one
// before, up to kBatchFlows, and never more than a third of the flows still to draw.
const int kFirstBatchFlows = 32;
const int kBatchFlows = 4096;
const size_t kBatchBytes = size_t{1} << 21;

struct Batch {
  std::vector<DrawnRun> runs;  // storage reused from batch to batch; the first size are held
  int size = 0;
  // Flows begin..end-1 of the batch's run number run, evaluated by one thread one after
  // another: the flows of a run share cache lines of the run's results, and a thread that takes
  // them together shares fewer lines with another.
  struct Task {
    int run, begin, end;
  };
  std::vector<Task> tasks;
  // Per run: 0 drawn, 1 being settled, 2 settled. The first task of a run that a thread takes
  // settles it; a thread that takes another of its tasks meanwhile waits for that.
  std::unique_ptr<std::atomic<int>[]> settled;
  int settledSize = 0;
  // Each run a task of its own, settled and evaluated in the scratch space of the thread that
  // takes it, the run keeping only its figures: in minimum-only mode, where few runs are ever
  // put back into the tables, once the batch gives every thread several runs. The scratch space
  // stays in that thread's cache from run to run, where a run's own storage would come from
  // whichever thread used it last.
  bool apart = false;
  bool failed = false;  // drawing the run after the last one held failed
  FlowFileFailure failure;
};

// Cuts the flows of the batch's runs into tasks of consecutive flows of one run, about eight
// per thread over the batch, so that the threads still share the work evenly.
void SplitTasks(Batch* _batch, int _threads) {
  int flowsInBatch = 0;
  for (int k = 0; k < _batch->size; k++)
    flowsInBatch += static_cast<int>(_batch->runs[k].flows.size());
  const int chunk = std::max(1, flowsInBatch / (8 * std::max(_threads, 1)));
  _batch->apart = args.outminonly != 0 && _batch->size >= 2 * _threads;
  _batch->tasks.clear();
  for (int k = 0; k < _batch->size; k++) {
    const int count = static_cast<int>(_batch->runs[k].flows.size());
    if (_batch->apart) {
      _batch->tasks.push_back({k, 0, count});
      continue;
    }
    // A run without flows is still settled, by a task of no flows.
    if (count == 0) _batch->tasks.push_back({k, 0, 0});
    for (int i = 0; i < count; i += chunk)
      _batch->tasks.push_back({k, i, std::min(i + chunk, count)});
  }
  if (_batch->settledSize < _batch->size) {
    _batch->settledSize = std::max(_batch->size, 2 * _batch->settledSize);
    _batch->settled.reset(new std::atomic<int>[_batch->settledSize]);
  }
  for (int k = 0; k < _batch->size; k++) _batch->settled[k].store(0, std::memory_order_relaxed);
}

// Settles run _k of the batch unless another thread has, or waits until the thread that
// settles it is done: the run's flows are evaluated from its settled entries.
void EnsureSettled(Batch* _batch, int _k) {
  std::atomic<int>& state = _batch->settled[_k];
  if (state.load(std::memory_order_acquire) == 2) return;
  int expected = 0;
  if (state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
    SettleRun(&_batch->runs[_k]);
    state.store(2, std::memory_order_release);
    return;
  }
  while (state.load(std::memory_order_acquire) != 2) std::this_thread::yield();
}

// Draws runs *_next onwards into _batch, as the serial loop draws them: the paths from the kept
// flow file items and the random cache weights, in run order from the one random sequence;
// the rest of each run is settled by the thread that evaluates it. A failure of the paths stops
// the drawing; it is reported after the runs before it.
void DrawBatch(int* _next, int _flowsWanted, int _threads, Batch* _batch) {
  _batch->size = 0;
  _batch->failed = false;
  int work = 0;
  size_t bytes = 0;
  while (*_next < args.numRuns) {
    if (_batch->size == static_cast<int>(_batch->runs.size())) _batch->runs.emplace_back();
    DrawnRun& r = _batch->runs[_batch->size];
    if (!DrawRun(*_next, &r, &_batch->failure)) {
      _batch->failed = true;
      break;
    }
    _batch->size++;
    work += std::max(static_cast<int>(r.flows.size()), 1);
    // A run counts as settled in its own storage until the batch is sure to be settled apart.
    bytes += r.Bytes(args.outminonly != 0 && _batch->size > 2 * _threads);
    ++*_next;
    if (work >= _flowsWanted || bytes >= kBatchBytes) break;
  }
  SplitTasks(_batch, _threads);
}

// Settles and evaluates run *_r again in its own storage, on this thread as worker 0 (which no
// other thread uses outside BackgroundFor::Finish), when it was settled apart and has to come
// back into the tables whole: the same figures, now with its entries and rows.
void MakeWhole(DrawnRun* _r) {
  if (_r->Whole()) return;
  SettleRun(_r);
  for (int i = 0; i < static_cast<int>(_r->flows.size()); i++) EvaluateDrawnFlow(_r, i, 0);
}

// Runs _first.. of the invocation with the evaluation of several runs at once: the main thread
// draws and reports, in run order, while the other threads evaluate the runs already drawn.
// Every table that the report reads is the run's own again when it is reported, so the report,
// the output file, the results files and the kept runs are those of the serial loop.
class DrawnAhead {
 public:
  // Draws the first batch and sets the threads to it. The runs before _first have taken all
  // their draws, but the last of them may still be evaluated and reported on this thread
  // meanwhile: it uses the tables and worker 0's scratch space, which the threads do not.
  explicit DrawnAhead(int _first) : threads_(DrawAheadThreads()), run_(_first) {
    PrepareDrawnEvaluation(threads_);
    scratch_.resize(threads_);
    for (auto& t : scratch_) t = std::make_unique<DrawnRun::Settled>();
    DrawBatch(&run_, kFirstBatchFlows, threads_, cur_);
    Evaluate(cur_);
  }

  // Reports the runs as they are evaluated, drawing the next batch meanwhile, to the last run.
  void Run(bool _text, bool _simulate);

 private:
  void Evaluate(Batch* _batch) {
    auto& scratch = scratch_;
    job_->Start(static_cast<int>(_batch->tasks.size()), threads_,
                [_batch, &scratch](int _t, int _worker) {
                  const Batch::Task& task = _batch->tasks[_t];
                  if (_batch->apart)
                    SettleRun(&_batch->runs[task.run], scratch[_worker].get());
                  else
                    EnsureSettled(_batch, task.run);
                  for (int i = task.begin; i < task.end; i++)
                    EvaluateDrawnFlow(&_batch->runs[task.run], i, _worker);
                });
  }
  // The flows of the next batch; numFlows is the run's number of flows, the same in every run.
  int NextWanted() {
    const long left = static_cast<long>(args.numRuns - run_) * std::max(numFlows, 1);
    wanted_ = std::min(wanted_ * 2, kBatchFlows);
    return static_cast<int>(std::max<long>(kFirstBatchFlows, std::min<long>(wanted_, left / 3)));
  }

  const int threads_;
  int run_;  // the next run to draw
  int wanted_ = kFirstBatchFlows;
  std::vector<std::unique_ptr<DrawnRun::Settled>> scratch_;
  Batch a_, b_;
  Batch* cur_ = &a_;
  Batch* next_ = &b_;
  // After the batches and the scratch space: unwinding finishes the work in hand before they go.
  SharedThreads job_;
};

void DrawnAhead::Run(bool _text, bool _simulate) {
  bool lastWhole = true;  // the last run reported is in the tables as a whole
  for (;;) {
    const bool more = !cur_->failed && run_ < args.numRuns;
    if (more) DrawBatch(&run_, NextWanted(), threads_, next_);
    job_->Finish();
    if (more) Evaluate(next_);
    for (int k = 0; k < cur_->size; k++) {
      DrawnRun& r = cur_->runs[k];
      // A run that minimum-only mode neither reports nor keeps needs only its figures.
      lastWhole = !FinishDrawnRunFigures(r);
      if (lastWhole) {
        MakeWhole(&r);
        RestoreRun(r);
        FinishDrawnRun(r);
      }
      ReportRun(r.run, _text, _simulate);
    }
    if (!more) {
      if (cur_->failed) ReportFlowFileFailure(cur_->failure);
      // The tables end with the last run, as the serial loop leaves them.
      if (!lastWhole && cur_->size > 0) {
        DrawnRun& last = cur_->runs[cur_->size - 1];
        MakeWhole(&last);
        RestoreRun(last);
        FinishDrawnRun(last);
      }
      return;
    }
    std::swap(cur_, next_);
  }
}

// Whether the options have the runs after the first drawn ahead and evaluated several at once.
// The literal model keeps its one thread and its process-wide tables.
bool WillDrawAhead() {
  return args.numRuns > 1 && args.reference == 0 && RequestedThreads(args.threads) > 1;
}

// Whether the runs after the first are drawn ahead: the first run has kept the flow file's
// items whenever it got this far.
bool DrawAhead() { return WillDrawAhead() && FlowFileRecorded(); }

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

// The invocation. A captured one (RunCaptured) writes its messages as plain lines, since no
// results stream shares its standard output, installs no signal handler of its own, and forms
// the text report only when _keepReport.
int Invoke(int _argc, char** _argv, bool _captured, bool _keepReport) {
  if (_argc == 1) {
    PrintUsage();
    // The usage text is the model's short one; the hint goes where it leaves standard output as
    // the model has it.
    fprintf(stderr, "See velmora --help for every option, its value and its default.\n");
    return 0;
  }
  if (_argc == 2 && (strcmp(_argv[1], "--help") == 0 || strcmp(_argv[1], "-h") == 0)) {
    PrintHelp();
    CheckStandardOutput();
    return OutputFailed() ? kOutputFailureStatus : 0;
  }
  if (_argc == 2 && strcmp(_argv[1], "--version") == 0) {
    PrintVersion();
    CheckStandardOutput();
    return OutputFailed() ? kOutputFailureStatus : 0;
  }
  ResetOutputFailures();
  SetMessageForm(_captured ? MESSAGES_AS_TEXT : MessageFormOf(_argc, _argv));
  args.rseed = 0;
  ReadArguments(_argc, _argv);
  RefuseCollidingOutputs(_captured);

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
  std::unique_ptr<DrawnAhead> ahead;
  for (int run = 0; run < args.numRuns; run++) {
    if (ahead) {
      ahead->Run(text, simulate);
      break;
    }
    ClearNetwork();
    ReadInputFile();
    FillRawCacheWeights();
    // The first run has taken its draws and kept the flow file's items: the runs after it are
    // drawn and their evaluation started now, while it is evaluated (on this thread alone) and
    // reported.
    if (run == 0 && DrawAhead()) ahead = std::make_unique<DrawnAhead>(1);
    CalculateP();
    CalculateCF(run, ahead ? 1 : RequestedThreads(args.threads));
    ReportRun(run, text, simulate);
  }
  ahead.reset();
  if (args.outminonly != 0) {
    PrintMinOnly();
    if (simulate) {
      SimulateRun(mo_run, mo_flows, mo_nodes, mo_CFi, mo_PEPi, mo_PACKi, &simLowest);
      SimulateRun(Mo_run, Mo_flows, Mo_nodes, Mo_CFi, Mo_PEPi, Mo_PACKi, &simHighest);
      if (text) {
        PrintSimulation(stdout, simLowest);
        PrintSimulation(stdout, simHighest);
      }
    }
    RecordExtremes(simulate ? &simLowest : nullptr, simulate ? &simHighest : nullptr);
  }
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

// A memory stream and the text written to it, taken when it is closed.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&data_, &size_)) {
    if (file_ == nullptr) abort();
  }
  ~MemoryStream() {
    if (file_ != nullptr) fclose(file_);
    free(data_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  FILE* file() const { return file_; }
  std::string Text() const {
    fflush(file_);
    return std::string(data_, size_);
  }
  std::string Take() {
    fclose(file_);
    file_ = nullptr;
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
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
  return Invoke(_argc, _argv, false, true);
}

CapturedInvocation RunCaptured(const std::vector<std::string>& _options, bool _keepReport) {
  CommandLine line(_options);
  CapturedInvocation result;
  MemoryStream json, csv;
  Captured captured;
  // The options start from their defaults, as in a new process.
  SetDefaultArguments();
  SetResultStreams(json.file(), csv.file());
  bool ended = false;
  try {
    result.status = Invoke(line.argc(), line.argv(), true, _keepReport);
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

struct OptionCheck::State {
  Args saved = args;
  Captured captured;
};

OptionCheck::OptionCheck() : state_(new State) {}

OptionCheck::~OptionCheck() {
  args = state_->saved;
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
  // The flow file is closed by the reader itself, on success and on failure alike.
  DiscardResults();
  ResetOutputFile();
  ResetOutputFailures();
  SetMessageForm(MESSAGES_AS_TEXT);
  SetTextReport(true);
  ResetKeptRuns();
  ForgetFlowFile();
  ClearNetwork();
  SetDefaultArguments();
}
