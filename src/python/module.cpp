// The extension module velmora._core: one invocation of the program, run in this process by
// RunCaptured with its results kept in memory, and the program's sweep, run in a process of its
// own. The Python package (velmora/__init__.py) turns the options into the command line and the
// captured JSON Lines and CSV rows into tables; nothing here computes.
#include <fcntl.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "args.h"
#include "failure.h"
#include "run.h"
#include "sweep/sweep.h"

namespace py = pybind11;

namespace {

// The model's tables are process-wide, so one invocation runs at a time.
std::mutex invocationMutex;

// A fork of the process (os.fork, multiprocessing's fork start method, the sweep's own process)
// waits for an invocation that another thread runs to end, and the child starts from the tables
// at rest with the invocation lock free: the thread that held it does not exist in the child.
// An invocation never needs the interpreter's lock, which the forking thread may hold.
void LockBeforeFork() { invocationMutex.lock(); }
void UnlockAfterFork() { invocationMutex.unlock(); }

// Ctrl-C during an invocation run by the main thread: the interpreter's own handler of SIGINT
// only marks the signal for the main thread to act on when it runs Python code again, which an
// evaluation does not. While the invocation runs, this handler asks it to stop as well and
// passes the signal on to the interpreter's, which raises KeyboardInterrupt (or runs the
// program's own handler) once the call returns.
struct sigaction interpreterSigint;

void StopOnSigint(int _signal, siginfo_t* _info, void* _context) {
  RequestInterrupt();
  if (interpreterSigint.sa_flags & SA_SIGINFO)
    interpreterSigint.sa_sigaction(_signal, _info, _context);
  else
    interpreterSigint.sa_handler(_signal);
}

// For its lifetime, an interrupt of the main thread stops the invocation; in another thread,
// or where SIGINT is ignored or left to its default, nothing changes.
class InterruptStopsInvocation {
 public:
  explicit InterruptStopsInvocation(bool _mainThread) {
    ClearInterruptRequest();
    struct sigaction current;
    if (!_mainThread || sigaction(SIGINT, nullptr, &current) != 0) return;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (!handled) return;
    interpreterSigint = current;
    struct sigaction mine = current;
    mine.sa_sigaction = StopOnSigint;
    mine.sa_flags = current.sa_flags | SA_SIGINFO;
    installed_ = sigaction(SIGINT, &mine, nullptr) == 0;
  }
  ~InterruptStopsInvocation() {
    if (installed_) sigaction(SIGINT, &interpreterSigint, nullptr);
  }
  InterruptStopsInvocation(const InterruptStopsInvocation&) = delete;
  InterruptStopsInvocation& operator=(const InterruptStopsInvocation&) = delete;

 private:
  bool installed_ = false;
};

// The "Error: " lines of what an invocation or a sweep wrote to standard output, without their
// line ends; a results or output file that could not be opened is reported this way while the
// invocation goes on.
std::vector<std::string> ErrorLines(const std::string& _text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < _text.size();) {
    size_t end = _text.find('\n', at);
    if (end == std::string::npos) end = _text.size();
    if (_text.compare(at, 7, "Error: ") == 0) lines.push_back(_text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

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

// An exit of the sweep's process, by exit() or by a return from the sweep, ends the process at
// once: it is a copy of the interpreter's, whose own handlers and destructors are not its to run.
void EndSweepProcess(int _status, void*) { _exit(_status); }

// The sweep's process: the program's sweep with standard output in the file _outPath, standard
// input and error on /dev/null (no progress line, nothing printed), ended by _exit with the
// sweep's status.
[[noreturn]] void RunSweepProcess(const std::vector<std::string>& _options,
                                  const std::string& _outPath) {
  const int out = open(_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null = open("/dev/null", O_RDWR);
  if (out < 0 || null < 0) _exit(1);
  dup2(null, 0);
  dup2(out, 1);
  dup2(null, 2);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
  on_exit(EndSweepProcess, nullptr);
  SetFailureHandler(nullptr);
  std::vector<std::string> words = {"velmora"};
  words.insert(words.end(), _options.begin(), _options.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const int status = RunSweep(static_cast<int>(words.size()), argv.data());
  fflush(stdout);
  _exit(status);
}

// Runs the program's sweep of _options in a process of its own (which spreads the points over
// its worker processes with -j), so that its signal handlers and workers stay apart from the
// interpreter; waits for it without the interpreter lock. An interrupt of the interpreter while
// it waits stops the sweep and raises KeyboardInterrupt.
py::tuple Sweep(const std::vector<std::string>& _options, const std::string& _outPath) {
  pid_t pid;
  {
    py::gil_scoped_release release;
    // The copy of the tables that the sweep's process starts from is the one at rest between
    // invocations: the fork waits for one that another thread runs (LockBeforeFork).
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid == 0) RunSweepProcess(_options, _outPath);
  }
  if (pid < 0) return py::make_tuple(1, "Error: unable to start the sweep's process");
  int wstatus = 0;
  for (;;) {
    pid_t done;
    {
      py::gil_scoped_release release;
      done = waitpid(pid, &wstatus, 0);
    }
    if (done == pid) break;
    if (errno != EINTR) return py::make_tuple(1, "Error: lost the sweep's process");
    if (PyErr_CheckSignals() != 0) {
      // The sweep's process removes its unfinished results and stops its workers on SIGTERM.
      kill(pid, SIGTERM);
      {
        py::gil_scoped_release release;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
      }
      throw py::error_already_set();
    }
  }
  // An interrupt that came as the sweep ended is raised all the same.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  if (!WIFEXITED(wstatus))
    return py::make_tuple(
        1, "Error: the sweep's process was ended by signal " + std::to_string(WTERMSIG(wstatus)));
  const int status = WEXITSTATUS(wstatus);
  const std::vector<std::string> errors = ErrorLines(ReadWhole(_outPath));
  return py::make_tuple(status, status == 0 || errors.empty() ? std::string() : errors.back());
}

// Every option of an invocation as the option table has it, in the order of the JSON options
// record: the Python module builds its keyword arguments, defaults and conversions from it.
py::list Options() {
  static const char* const kValues[] = {"text", "int", "switch", "real"};
  static const char* const kSweepUses[] = {"point", "all", "own", "refused", "only"};
  py::list options;
  for (const OptionRow* o : RecordedOptions()) {
    py::dict d;
    d["key"] = o->key;
    d["option"] = o->name;
    d["value"] = kValues[o->value];
    if (o->value == OV_TEXT)
      d["default"] = std::string(o->byDefault);
    else if (o->value == OV_REAL)
      d["default"] = DoubleValue(o->byDefault);
    else
      d["default"] = IntValue(o->byDefault);
    d["meaning"] = o->meaning;
    // The accepted values; an integer beyond them or beyond an int is refused with this status.
    d["low"] = o->low;
    d["high"] = o->high;
    d["status"] = o->status & 0xff;
    d["sweep"] = kSweepUses[o->sweep];
    d["output"] = o->output.names;
    d["captured"] = o->output.captured;
    options.append(d);
  }
  return options;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "One velmora invocation in this process, its results kept in memory.";
  pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
  // Whether the build runs under the address sanitizer, whose allocator a forked child can find
  // locked by another thread of the parent: the sweep's process is then safe only while no other
  // thread allocates.
#ifdef __SANITIZE_ADDRESS__
  m.attr("ADDRESS_SANITIZER") = true;
#else
  m.attr("ADDRESS_SANITIZER") = false;
#endif
  m.def(
      "invoke",
      [](const std::vector<std::string>& _options) {
        // The JSON Lines and CSV rows go to memory, and no text report is formed.
        std::vector<std::string> options = _options;
        for (const char* word : {"-json", "-", "-csv", "-"}) options.push_back(word);
        CapturedInvocation c;
        // Signals are handled by the interpreter's main thread only.
        const py::module_ threading = py::module_::import("threading");
        const py::object mainIdent = threading.attr("main_thread")().attr("ident");
        const bool mainThread = mainIdent.equal(threading.attr("get_ident")());
        bool interrupted = false;
        {
          // The evaluation runs without the interpreter's lock, so that other Python threads go
          // on; the invocation lock is taken only once that lock is given up.
          py::gil_scoped_release release;
          std::lock_guard<std::mutex> lock(invocationMutex);
          InterruptStopsInvocation stop(mainThread);
          c = RunCaptured(options);
          interrupted = InterruptRequested();
          ClearInterruptRequest();
        }
        // An interrupted invocation has reset the tables like any other that ended early; the
        // interpreter's handler of the signal raises its exception now.
        if (interrupted) {
          if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          PyErr_SetNone(PyExc_KeyboardInterrupt);
          throw py::error_already_set();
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
  m.def("options", &Options,
        "options() -> list of dict\n\n"
        "Every option of an invocation from the program's option table, in the order of the\n"
        "JSON options record: key, option, value ('text', 'int', 'switch' or 'real'), default,\n"
        "meaning, low and high (the accepted values), status (of a refused value), sweep\n"
        "('point': a point may set it, 'all', 'own' or 'refused'), output (names an output\n"
        "file) and captured (kept in memory by invoke).");
  m.def("sweep", &Sweep, py::arg("options"), py::arg("out_path"),
        "sweep(options, out_path) -> (status, message)\n\n"
        "Runs velmora's sweep with the command-line arguments `options` (-sweep FILE, -csv FILE\n"
        "and the options of every point) in a process of its own, its standard output in the\n"
        "file out_path, and returns its exit status as the shell sees it and its last 'Error: '\n"
        "line (empty on success). Writes nothing to the standard streams.");
}
