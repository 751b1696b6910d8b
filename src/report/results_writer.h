// The seam between a run's reporting step and the results formats. Each format (JSON Lines, CSV,
// the SVG picture, the sensitivities CSV) is one ResultsWriter in a file of its own; the list of
// formats is kFormats in results.cpp, the one place that names them all. A writer reads the run
// it is handed and writes its file: it computes nothing of the model. The simulation and the
// sensitivities are formed in the run's reporting step and handed to it with the run's tables.
#ifndef VELMORA_REPORT_RESULTS_WRITER_H_
#define VELMORA_REPORT_RESULTS_WRITER_H_

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "evaluation/run_tables.h"
#include "evaluation/sensitivity.h"
#include "simulation/simulation.h"

// Which run a record is: any run as it is evaluated, or one of the two runs that minimum-only
// mode keeps, recorded once after the last run.
enum KeptRun { KEPT_NONE, KEPT_LOWEST, KEPT_HIGHEST };

// "lowest", "highest", or nullptr for KEPT_NONE.
const char* KeptName(KeptRun _kept);

// One run as the writers see it.
struct RunRecord {
  const RunTables& tables;
  KeptRun kept;
  const SimRunResult* sim;     // the run's simulation, or nullptr without -sim
  const RunSensitivity* sens;  // its derivatives: set with -sens 1 whenever a writer shows them
                               // for this record (ShowsSensitivities), else nullptr
};

class ResultsWriter {
 public:
  virtual ~ResultsWriter() = default;

  // The option that names the writer's file ("-json"), or "" for a writer that a harness adds.
  virtual const char* Option() const = 0;
  // The name of the file it writes in this invocation, as the option table's row of Option()
  // reads it from the options: the option's value ("-" for standard output), or "" when it
  // writes none (no option, or the option it is written with is 0).
  const char* FileName() const;

  // Opens its file before the first run; a file that cannot be opened is reported like the
  // output file and the writer then writes nothing.
  virtual void Open() = 0;
  // Whether it shows the sensitivities of run _run recorded as _kept, when -sens 1 asks for them:
  // the reporting step computes them only when some writer does.
  virtual bool ShowsSensitivities(int _run, KeptRun _kept) const = 0;
  // After every run's evaluation (in minimum-only mode too, where most formats skip the run).
  virtual void Run(const RunRecord& _run) = 0;
  // In minimum-only mode, after the last run: the lowest-cost and the highest-cost runs.
  virtual void Extremes(const RunRecord& _lowest, const RunRecord& _highest) = 0;
  // Completes the file at the end of an invocation that got through every run.
  virtual void Close() = 0;
  // Lets the file go as it stands when a failure ends the invocation.
  virtual void Abort() = 0;
};

// The stream that takes the results of _option in place of its file, for a harness that keeps
// them in memory (SetResultStreams), or nullptr.
FILE* ResultStream(const char* _option);

// Hops of a flow's path as the results show them; a snapshot set that kept no run has empty
// paths and counts none.
inline int PathHops(const Flow& _f) { return _f.flowLen > 0 ? _f.flowLen - 1 : 0; }

// Shortest decimal form that reads back to the same double, as the CSV files write numbers.
std::string ShortestNumber(double _v);

// The values of one path position of flow _i at position _j as the results show them: the node,
// the per-hop tuple at full precision read from the flow's first entry at the node (zeros where
// the node holds none), the residual losses of its links and the position's value of the flow's
// cost row.
struct PathPosition {
  int x, y;
  double per_data, PE_data, per_nack, PE_nack, rawWeight, weight, P, cost;
};
PathPosition PathPositionOf(const RunTables& _t, int _i, int _j);

// The flows of a simulated run that its results show: its flow count within 0..kMaxFlows.
inline int SimFlowsShown(const SimRunResult& _sim) {
  return _sim.numFlows < 0 ? 0 : (_sim.numFlows > kMaxFlows ? kMaxFlows : _sim.numFlows);
}

// How many of a flow's figures (CF, PEP, PACK, in that order) show their derivatives: PACK only
// with the final acknowledgement.
int SensFiguresShown();

// The summary over every run's mean CF, in run order: the mean (NaN without runs), with two runs
// or more its sample standard deviation and Student's t 95% interval (MeanCFInterval), and the runs of lowest and
// highest CF (ties keep the earlier run; a run without a CF, which has no flows, takes no part in
// either; -1 where there is none).
struct RunsSummary {
  int runs = 0;
  double mean = 0;
  bool spread = false;  // stddev, ciLow and ciHigh hold values
  double stddev = 0, ciLow = 0, ciHigh = 0;
  int lowest = -1, highest = -1;
};
RunsSummary SummarizeRuns(const std::vector<double>& _runCF);

// Every option's value as a JSON object keyed by the option's name without its dash, in the
// order of the option table's record, as the results record the options of the invocation (-ci
// only when it is given). Text values that are not UTF-8 have their bad bytes replaced.
std::string OptionsJsonText();

// The writers of the formats, one per file.
std::unique_ptr<ResultsWriter> MakeJsonLinesWriter();
std::unique_ptr<ResultsWriter> MakeCsvWriter();
std::unique_ptr<ResultsWriter> MakeSvgWriter();
std::unique_ptr<ResultsWriter> MakeSensCsvWriter();

#endif  // VELMORA_REPORT_RESULTS_WRITER_H_
