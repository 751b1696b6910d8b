// The runs of an invocation after the first, drawn ahead of their evaluation and evaluated several
// at once on the threads that -j asks for: the main thread draws them in run order from the one
// random sequence (drawn_run.h) and reports them in run order, while the other threads settle and
// evaluate the runs already drawn. Every table that the report reads is the run's own again when
// it is reported, so the report, the output file, the results files and the kept runs are those
// of the serial loop. The states a run passes through are named in docs/source.md.
#ifndef VELMORA_AHEAD_PIPELINE_H_
#define VELMORA_AHEAD_PIPELINE_H_

#include <functional>
#include <memory>

struct DrawnRun;
struct FormedFlowLines;

// Whether the options have the runs after the first drawn ahead and evaluated several at once.
// The literal model keeps its one thread and its process-wide tables.
bool WillDrawAhead();

// Whether the runs after the first are drawn ahead: WillDrawAhead(), and the first run has kept
// the flow file's items, which it has whenever it got this far.
bool DrawAhead();

// The threads of the runs drawn ahead: as many as the evaluation of one run's flows could ever
// keep busy, at most.
int DrawAheadThreads();

// What the thread that evaluates the flows of a run drawn ahead forms of their report, flow after
// flow: _form(r, i, into) appends the report's lines of flow _i of the evaluated run r to *_into.
using FormFlowLines = std::function<void(const DrawnRun& _r, int _i, FormedFlowLines* _into)>;

// Runs _first.. of the invocation, drawn ahead.
class DrawnAhead {
 public:
  // Draws the first batches, which the threads take up when Run begins: the runs before _first
  // have taken all their draws, and the last of them may still be evaluated and reported
  // meanwhile, on the invocation's threads (the tables are not touched here). Only when
  // DrawAhead(). With _form, the lines of every flow are formed where it is evaluated.
  // _figuresSuffice: the report of a run reads only its flow table, its figures and statistics
  // (CFi, PEPi, PACKi, CF and the rest) and the lines formed, so that only the last run has to be
  // put back into the grid and the cost rows.
  explicit DrawnAhead(int _first, FormFlowLines _form = nullptr, bool _figuresSuffice = false);
  // Finishes the work in hand.
  ~DrawnAhead();
  DrawnAhead(const DrawnAhead&) = delete;
  DrawnAhead& operator=(const DrawnAhead&) = delete;

  // Reports the runs as they are evaluated, drawing the next batch meanwhile, to the last run:
  // _report(run, formed, pieces) is called in run order with the run's tables in place, as the
  // serial loop leaves them after CalculateCF(run) (with _figuresSuffice, or in minimum-only
  // mode, what FinishDrawnRunFigures puts back), and with the lines that _form formed of its
  // flows, formed[0..pieces-1] in flow order (nullptr without _form). A failure of the paths of a
  // run is reported after the runs before it, as the serial loop reports it.
  void Run(const std::function<void(int _run, const FormedFlowLines* _formed, int _pieces)>&
               _report);

 private:
  class Pipeline;
  std::unique_ptr<Pipeline> pipeline_;
};

#endif  // VELMORA_AHEAD_PIPELINE_H_
