// The extension module velmora._core: one invocation of the program, run in this process by
// RunCaptured with its results kept in memory. The Python package (velmora/__init__.py) turns
// the options into the command line and the captured JSON Lines and CSV rows into tables, and
// runs a sweep in a fresh process of the program installed beside this module; nothing here
// computes.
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

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "One velmora invocation in this process, its results kept in memory.";
  m.def(
      "invoke",
      [](const std::vector<std::string>& _options) {
        // The JSON Lines and CSV rows go to memory, and no text report is formed.
        std::vector<std::string> options = _options;
        for (const char* word : {"-json", "-", "-csv", "-"}) options.push_back(word);
        CapturedInvocation c;
        {
          // The evaluation runs without the interpreter's lock, so that other Python threads go
          // on; the invocation lock is taken only once that lock is given up.
          py::gil_scoped_release release;
          std::lock_guard<std::mutex> lock(invocationMutex);
          c = RunCaptured(options);
        }
        return py::make_tuple(c.status, c.message, py::bytes(c.json), py::bytes(c.csv));
      },
      py::arg("options"),
      "invoke(options) -> (status, message, json, csv)\n\n"
      "Runs velmora with the command-line arguments `options` (without the program name, and\n"
      "without -json and -csv, which this call sets) and returns its exit status (as the\n"
      "program passes it to exit; an output file it could not open or write makes it 5), its\n"
      "last 'Error: ' line (empty on success), its JSON Lines and its CSV rows. Never ends the\n"
      "process and writes nothing to the standard streams.");
}
