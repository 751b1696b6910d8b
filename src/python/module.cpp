// The extension module velmora._core: one invocation of the program, run in this process with
// its results captured in memory. The Python package (velmora/__init__.py) turns the options
// into the command line and the captured JSON Lines and CSV into tables; nothing here computes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "failure.h"
#include "run.h"

namespace py = pybind11;

namespace {

// The model's tables are process-wide, so one invocation runs at a time.
std::mutex invocationMutex;

struct InvocationEnded {
  int status;
};

[[noreturn]] void ThrowStatus(int _status) { throw InvocationEnded{_status}; }

std::string ReadWhole(const std::string& _path) {
  std::string s;
  FILE* f = fopen(_path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

struct Captured {
  int status;
  std::string message;
  std::string json;
  std::string csv;
};

// Runs the invocation given by _options (the arguments after the program name) with its JSON
// Lines on standard output and its CSV rows in a scratch file, both streams held in memory.
Captured Invoke(const std::vector<std::string>& _options) {
  char dir[] = "/tmp/velmora-py-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {-1, "Error: unable to make a scratch folder", "", ""};
  const std::string csvPath = std::string(dir) + "/rows.csv";
  std::vector<std::string> argvText = {"velmora"};
  argvText.insert(argvText.end(), _options.begin(), _options.end());
  for (const char* a : {"-json", "-", "-csv"}) argvText.push_back(a);
  argvText.push_back(csvPath);
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  fflush(stdout);
  fflush(stderr);
  FILE* savedOut = stdout;
  FILE* savedErr = stderr;
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0, errSize = 0;
  stdout = open_memstream(&outText, &outSize);
  stderr = open_memstream(&errText, &errSize);
  ResetInvocation();
  SetFailureHandler(ThrowStatus);
  int status = 0;
  try {
    status = RunInvocation(static_cast<int>(argv.size()) - 1, argv.data());
  } catch (const InvocationEnded& _e) {
    status = _e.status;
  }
  SetFailureHandler(nullptr);
  ResetInvocation();
  fclose(stdout);
  fclose(stderr);
  stdout = savedOut;
  stderr = savedErr;
  std::string out(outText, outSize);
  free(outText);
  free(errText);

  Captured c{status, "", "", ReadWhole(csvPath)};
  unlink(csvPath.c_str());
  rmdir(dir);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (line.compare(0, 7, "Error: ") == 0) {
      c.message = line;
    } else if (!line.empty() && line[0] == '{') {
      c.json += line;
      c.json += '\n';
    }
    pos = end + 1;
  }
  return c;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "One velmora invocation in this process, its results captured in memory.";
  m.def(
      "invoke",
      [](const std::vector<std::string>& _options) {
        Captured c;
        {
          // The evaluation runs without the interpreter's lock, so that other Python threads go
          // on; the invocation lock is taken only once that lock is given up.
          py::gil_scoped_release release;
          std::lock_guard<std::mutex> lock(invocationMutex);
          c = Invoke(_options);
        }
        return py::make_tuple(c.status, c.message, py::bytes(c.json), py::bytes(c.csv));
      },
      py::arg("options"),
      "invoke(options) -> (status, message, json, csv)\n\n"
      "Runs velmora with the command-line arguments `options` (without the program name) and\n"
      "returns its exit status, its 'Error: ' line (empty on success), its JSON Lines and its\n"
      "CSV rows. Never ends the process and writes nothing to the standard streams.");
}
