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

// The writers of the formats, one per file.
std::unique_ptr<ResultsWriter> MakeJsonLinesWriter();
std::unique_ptr<ResultsWriter> MakeCsvWriter();
std::unique_ptr<ResultsWriter> MakeSvgWriter();
std::unique_ptr<ResultsWriter> MakeSensCsvWriter();

#endif  // VELMORA_REPORT_RESULTS_WRITER_H_
