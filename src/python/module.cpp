// The extension module velmora._core: one invocation of the program, run in this process by
// RunCaptured with its results kept in memory. The Python package (velmora/__init__.py) turns
// the options into the command line and the captured JSON Lines and CSV rows into tables;
// nothing here computes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <mutex>
#include <string>
#include <vector>

#include "run.h"

namespace py = pybind11;

namespace {

// The model's tables are process-wide, so one invocation runs at a time.
std::mutex invocationMutex;

// The "Error: " lines of a report, one per line; a results or output file that could not be
// opened is reported this way while the invocation goes on.
std::string ErrorLines(const std::string& _report) {
  std::string lines;
  for (size_t at = 0; at < _report.size();) {
    size_t end = _report.find('\n', at);
    if (end == std::string::npos) end = _report.size();
    if (_report.compare(at, 7, "Error: ") == 0) lines.append(_report, at, end - at + 1);
    at = end + 1;
  }
  return lines;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "One velmora invocation in this process, its results kept in memory.";
  m.def(
      "invoke",
      [](const std::vector<std::string>& _options) {
        // The JSON Lines and CSV rows go to memory; with -json - no text report is formed, so
        // what the invocation writes to standard output is its error lines alone.
        std::vector<std::string> options = _options;
        for (const char* word : {"-json", "-", "-csv", "-"}) options.push_back(word);
        CapturedInvocation c;
        {
          // The evaluation runs without the interpreter's lock, so that other Python threads go
          // on; the invocation lock is taken only once that lock is given up.
          py::gil_scoped_release release;
          std::lock_guard<std::mutex> lock(invocationMutex);
          c = RunCaptured(options, true);
        }
        return py::make_tuple(c.status, c.message, ErrorLines(c.report), py::bytes(c.json),
                              py::bytes(c.csv));
      },
      py::arg("options"),
      "invoke(options) -> (status, message, errors, json, csv)\n\n"
      "Runs velmora with the command-line arguments `options` (without the program name, and\n"
      "without -json and -csv, which this call sets) and returns its exit status (as the\n"
      "program passes it to exit), its failure's 'Error: ' line (empty on success), every\n"
      "'Error: ' line it wrote (a file it could not open included), its JSON Lines and its CSV\n"
      "rows. Never ends the process and writes nothing to the standard streams.");
}
