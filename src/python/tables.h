// The tables of velmora.run(): the results of one invocation gathered in memory from the run
// records, as columns of numbers, and handed to Python as numpy arrays without a text form.
#ifndef VELMORA_PYTHON_TABLES_H_
#define VELMORA_PYTHON_TABLES_H_

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

#include "report/results_writer.h"

// A writer that a harness adds (SetHarnessWriter) for one invocation: it keeps what the -csv
// rows and the -json objects would show, every number the double that those files write (in
// the places where the JSON writes null, NaN; the CSV's values as they are).
class TablesWriter final : public ResultsWriter {
 public:
  TablesWriter();
  ~TablesWriter() override;

  const char* Option() const override { return ""; }
  void Open() override;
  bool ShowsSensitivities(int _run, KeptRun _kept) const override;
  void Run(const RunRecord& _run) override;
  void Extremes(const RunRecord& _lowest, const RunRecord& _highest) override;
  void Close() override;
  void Abort() override;

  // The tables as a dict of numpy arrays (the columns move into the arrays, which own them from
  // then on): flows, runs, path, sens and sim (dicts of columns; sens and sim None where no
  // reported run has them), node_cost and node_sens (shape (runs, 20, 20)), summary (a dict as
  // the JSON summary reads, None for its nulls), options (the JSON options record's text), and
  // the names that the code columns kept, figure and quantity stand for. Needs the
  // interpreter's lock; leaves the writer empty.
  pybind11::dict Take();

  // Streaming: each run's tables go to _handler (as Take() forms them, the summary empty) once
  // the next run is complete, and the last run's at Close() with the invocation's summary, so
  // that the writer keeps one run's columns and every run's mean CF only. The handler is called
  // with the interpreter's lock held; a false result or an exception from it asks the
  // invocation to stop before its next run. Needs every run reported (no -mo 1).
  void StreamTo(pybind11::object _handler);

 private:
  struct Columns;
  void Report(const RunRecord& _run);
  void HandOn();
  pybind11::dict Tables();
  pybind11::object handler_;
  bool pending_ = false;
  std::unique_ptr<Columns> c_;
};

#endif  // VELMORA_PYTHON_TABLES_H_
