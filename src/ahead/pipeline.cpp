#include "ahead/pipeline.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ahead/drawn_run.h"
#include "args.h"
#include "check.h"
#include "evaluation/evaluation.h"
#include "evaluation/run_tables.h"
#include "network/network.h"
#include "parallel.h"

bool WillDrawAhead() {
  return args.numRuns > 1 && args.reference == 0 && RequestedThreads(args.threads) > 1;
}

bool DrawAhead() { return WillDrawAhead() && FlowFileRecorded(); }

int DrawAheadThreads() { return std::min(RequestedThreads(args.threads), kMaxFlows); }

namespace {

// Runs drawn ahead of their evaluation, in run order. A batch closes once its flows give every
// thread several to take (a run without flows counts as one) or once its runs hold
// kBatchBytes; three batches are in flight at a time, one evaluated while the one after it is
// settled and the third reported and then drawn again, so at most about 3 kBatchBytes (or three
// runs, when a single run holds more) are held.
// The bound is small: every run of a batch holds storage of its own, which the first batches
// take in as fresh pages (a fault each, under the threads' shared lock of the process's memory),
// and a run of a few hundred kilobytes already gives every thread flows enough.
// The first batches are small, so that the other threads start early, and so are the last,
// so that little evaluation is left for the end: a batch takes twice the flows of the one
// before, up to kBatchFlows, and never more than a third of the flows still to draw.
const int kFirstBatchFlows = 32;
const int kBatchFlows = 4096;
const size_t kBatchBytes = size_t{1} << 18;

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
  // Per run, its tasks firstTask[k]..firstTask[k + 1] - 1; per task, the report's lines of its
  // flows where the threads form them (sized when the batch is evaluated), kept with their
  // storage from batch to batch.
  std::vector<int> firstTask;
  std::vector<FormedFlowLines> formed;
  // Per run: kDrawn, kSettling, kSettled. A task of the round before settles it (SettleAhead);
  // where none did (the first batch), the first task of the run that a thread takes settles it,
  // and a thread that takes another of its tasks meanwhile waits for that.
  enum : int { kDrawn, kSettling, kSettled };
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
  _batch->firstTask.clear();
  for (int k = 0; k < _batch->size; k++) {
    _batch->firstTask.push_back(static_cast<int>(_batch->tasks.size()));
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
  _batch->firstTask.push_back(static_cast<int>(_batch->tasks.size()));
  if (_batch->settledSize < _batch->size) {
    _batch->settledSize = std::max(_batch->size, 2 * _batch->settledSize);
    _batch->settled.reset(new std::atomic<int>[_batch->settledSize]);
  }
  for (int k = 0; k < _batch->size; k++)
    _batch->settled[k].store(Batch::kDrawn, std::memory_order_relaxed);
}

// Settles run _k of the batch unless another thread has, or waits until the thread that
// settles it is done: the run's flows are evaluated from its settled entries.
void EnsureSettled(Batch* _batch, int _k) {
  // A batch settled apart settles each run in its one task instead.
  VELMORA_ASSERT(!_batch->apart && _k >= 0 && _k < _batch->size);
  std::atomic<int>& state = _batch->settled[_k];
  if (state.load(std::memory_order_acquire) != Batch::kSettled) {
    int expected = Batch::kDrawn;
    if (state.compare_exchange_strong(expected, Batch::kSettling, std::memory_order_acquire)) {
      SettleRun(&_batch->runs[_k]);
      state.store(Batch::kSettled, std::memory_order_release);
    } else {
      while (state.load(std::memory_order_acquire) != Batch::kSettled) std::this_thread::yield();
    }
  }
  VELMORA_ASSERT(_batch->runs[_k].Whole());
}

// Draws runs *_next onwards into _batch, as the serial loop draws them: the paths from the kept
// flow file items and the cache policy's draws, in run order from the one random sequence;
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
  VELMORA_ASSERT(_r->Whole());
}

}  // namespace

// The batches in flight, the threads' scratch space and the threads themselves.
class DrawnAhead::Pipeline {
 public:
  Pipeline(int _first, FormFlowLines _form, bool _figuresSuffice)
      : threads_(DrawAheadThreads()),
        run_(_first),
        form_(std::move(_form)),
        figuresSuffice_(_figuresSuffice) {
    VELMORA_ASSERT(DrawAhead());
    PrepareHeldEvaluation(threads_);
    scratch_.resize(threads_);
    for (auto& t : scratch_) t = std::make_unique<DrawnRun::Settled>();
    DrawBatch(&run_, kFirstBatchFlows, threads_, cur_);
    DrawNext(next_);
  }

  void Run(const std::function<void(int, const FormedFlowLines*, int)>& _report);

 private:
  // Draws the batch after the last one drawn into *_batch, or leaves it empty once the runs are
  // all drawn or a drawing failed.
  void DrawNext(Batch* _batch) {
    if (!drawEnded_) {
      DrawBatch(&run_, NextWanted(), threads_, _batch);
    } else {
      _batch->size = 0;
      _batch->failed = false;
      SplitTasks(_batch, threads_);
    }
    drawEnded_ = _batch->failed || run_ >= args.numRuns;
  }
  // One round of the threads: the runs of _batch evaluated and, before them, those of _settle
  // (the batch after it) settled, each run by a task of its own, so that the round after this
  // one finds every run settled and no thread waits for another to settle one. A batch that is
  // settled apart settles each run in the task that evaluates it instead.
  void Evaluate(Batch* _batch, Batch* _settle) {
    // Only the runs that are reported one by one have their lines formed, and those are never
    // settled apart.
    VELMORA_ASSERT(!form_ || !_batch->apart);
    const int settling = _settle->apart ? 0 : _settle->size;
    // The lines are formed into the buffers of the batch after it, which are idle (that batch
    // was reported, or is not yet evaluated): only the batch being reported and the one being
    // evaluated hold lines at a time, and two sets of buffers, kept, serve every round.
    std::swap(_batch->formed, _settle->formed);
    if (form_ && _batch->formed.size() < _batch->tasks.size())
      _batch->formed.resize(_batch->tasks.size());
    if (!job_) job_ = std::make_unique<SharedThreads>();
    (*job_)->Start(settling + static_cast<int>(_batch->tasks.size()), threads_,
                [this, _batch, _settle, settling](int _t, int _worker) {
                  if (_t < settling)
                    SettleAhead(_settle, _t);
                  else
                    EvaluateTask(_batch, _t - settling, _worker);
                });
  }
  // Run _k of the batch settled in its own storage, ahead of the round that evaluates it.
  static void SettleAhead(Batch* _batch, int _k) {
    VELMORA_ASSERT(!_batch->apart && _k < _batch->size);
    SettleRun(&_batch->runs[_k]);
    _batch->settled[_k].store(Batch::kSettled, std::memory_order_release);
  }
  // Task _t of the batch on worker _worker: its flows evaluated and, with form_, their lines
  // formed while the flow's figures and entries are still in this thread's cache.
  void EvaluateTask(Batch* _batch, int _t, int _worker) {
    const Batch::Task& task = _batch->tasks[_t];
    VELMORA_ASSERT(task.run < _batch->size);
    DrawnRun* r = &_batch->runs[task.run];
    if (_batch->apart)
      SettleRun(r, scratch_[_worker].get());
    else
      EnsureSettled(_batch, task.run);
    FormedFlowLines* lines = form_ ? &_batch->formed[_t] : nullptr;
    if (lines != nullptr) {
      lines->begin = lines->end = task.begin;
      lines->text.clear();
      lines->weights.clear();
    }
    for (int i = task.begin; i < task.end; i++) {
      EvaluateDrawnFlow(r, i, _worker);
      if (lines != nullptr) form_(*r, i, lines);
    }
    VELMORA_ASSERT(lines == nullptr || lines->end == task.end);
  }
  // The flows of the next batch; numFlows is the run's number of flows, the same in every run.
  int NextWanted() {
    const long left = static_cast<long>(args.numRuns - run_) * std::max(numFlows, 1);
    wanted_ = std::min(wanted_ * 2, kBatchFlows);
    return static_cast<int>(std::max<long>(kFirstBatchFlows, std::min<long>(wanted_, left / 3)));
  }

  const int threads_;
  int run_;  // the next run to draw
  bool drawEnded_ = false;  // every run is drawn, or the drawing of one failed
  const FormFlowLines form_;
  const bool figuresSuffice_;
  int wanted_ = kFirstBatchFlows;
  std::vector<std::unique_ptr<DrawnRun::Settled>> scratch_;
  // Three batches in flight: while the threads evaluate next_ and settle spare_, this thread
  // reports cur_ and then draws the batch after spare_ into it.
  Batch a_, b_, c_;
  Batch* cur_ = &a_;
  Batch* next_ = &b_;
  Batch* spare_ = &c_;
  // After the batches and the scratch space: unwinding finishes the work in hand before they go.
  // Held from the first round on: until then the threads serve the first run's evaluation and
  // report.
  std::unique_ptr<SharedThreads> job_;
};

void DrawnAhead::Pipeline::Run(const std::function<void(int, const FormedFlowLines*, int)>& _report) {
  bool lastWhole = true;  // the last run reported is in the tables as a whole
  if (cur_->size > 0) Evaluate(cur_, next_);
  for (;;) {
    // The threads evaluate cur_ and settle next_ meanwhile.
    DrawNext(spare_);
    if (job_) (*job_)->Finish();
    if (next_->size > 0) Evaluate(next_, spare_);
    int reported = 0;
    for (int k = 0; k < cur_->size; k++) {
      DrawnRun& r = cur_->runs[k];
      // A run whose report needs only its figures (minimum-only mode, unless it becomes a kept
      // run; a report of the text and its formed lines alone) is not put back into the grid.
      lastWhole = !FinishDrawnRunFigures(r, figuresSuffice_);
      if (lastWhole) {
        MakeWhole(&r);
        RestoreRun(r);
        FinishDrawnRun(r);
      }
      const int first = cur_->firstTask[k], pieces = cur_->firstTask[k + 1] - first;
      _report(r.run, form_ ? &cur_->formed[first] : nullptr, form_ ? pieces : 0);
      reported = k + 1;
      // The report may end the runs here (-ci): the runs drawn after it are never reported.
      if (r.run + 1 >= args.numRuns) break;
    }
    const bool ended = reported > 0 && cur_->runs[reported - 1].run + 1 >= args.numRuns;
    if (ended || cur_->failed || (next_->size == 0 && !next_->failed)) {
      // A failure to draw a run after the last one is not that invocation's.
      if (cur_->failed && !ended) ReportFlowFileFailure(cur_->failure);
      // The tables end with the last run, as the serial loop leaves them.
      if (!lastWhole && reported > 0) {
        DrawnRun& last = cur_->runs[reported - 1];
        MakeWhole(&last);
        RestoreRun(last);
        FinishDrawnRun(last);
      }
      return;
    }
    // The batch reported takes the next drawing.
    Batch* reportedBatch = cur_;
    cur_ = next_;
    next_ = spare_;
    spare_ = reportedBatch;
  }
}

DrawnAhead::DrawnAhead(int _first, FormFlowLines _form, bool _figuresSuffice)
    : pipeline_(std::make_unique<Pipeline>(_first, std::move(_form), _figuresSuffice)) {}

DrawnAhead::~DrawnAhead() = default;

void DrawnAhead::Run(const std::function<void(int, const FormedFlowLines*, int)>& _report) {
  pipeline_->Run(_report);
}
