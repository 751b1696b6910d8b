// The extension module velmora._core: one invocation of the program, run in this process by
// RunCaptured with its results kept in memory, as the tables of a writer of its own (tables.cpp)
// or as the JSON Lines and CSV text. The Python package (velmora/__init__.py) turns the options
// into the command line and the tables into DataFrames, and
// runs a sweep in a fresh process of the program installed beside this module; nothing here
// computes.
#include <pthread.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <csignal>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "args.h"
#include "failure.h"
#include "python/tables.h"
#include "report/results.h"
#include "run.h"

namespace py = pybind11;

namespace {

// The model's tables are process-wide, so one invocation runs at a time.
std::mutex invocationMutex;

// A fork of the process (os.fork, multiprocessing's fork start method) waits for an invocation
// that another thread runs to end, and the child starts from the tables at rest with the
// invocation lock free: the thread that held it does not exist in the child. An invocation never
// needs the interpreter's lock, which the forking thread may hold.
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

// A request to stop one streamed invocation (stop(token)), which may come before the invocation
// holds the invocation lock, while it runs, or after it: it stops that invocation only, never
// another thread's that holds the lock meanwhile.
struct StreamStop {
  std::atomic<bool> requested{false};
};
// The streamed invocation under way, or nullptr.
std::atomic<StreamStop*> runningStream{nullptr};

void StopStream(StreamStop& _token) {
  _token.requested = true;
  if (runningStream.load() == &_token) RequestInterrupt();
}

// Runs one invocation with the options _options, as RunCaptured runs it, with _harness (or none)
// added to the results writers, stopped by stop(_token) when one is given; raises
// KeyboardInterrupt (or what the interpreter's handler of the signal raises) when Ctrl-C or its
// token stopped it.
CapturedInvocation Invoke(const std::vector<std::string>& _options, ResultsWriter* _harness,
                          StreamStop* _token = nullptr) {
  CapturedInvocation c;
  // Signals are handled by the interpreter's main thread only.
  const py::module_ threading = py::module_::import("threading");
  const py::object mainIdent = threading.attr("main_thread")().attr("ident");
  const bool mainThread = mainIdent.equal(threading.attr("get_ident")());
  bool interrupted = false;
  {
    // The evaluation runs without the interpreter's lock, so that other Python threads go on;
    // the invocation lock is taken only once that lock is given up.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(invocationMutex);
    InterruptStopsInvocation stop(mainThread);
    // The token is seen by a stop that comes from now on; one that came before is seen here.
    struct Running {
      explicit Running(StreamStop* _t) : token(_t) {
        if (token == nullptr) return;
        runningStream = token;
        if (token->requested) RequestInterrupt();
      }
      ~Running() {
        if (token != nullptr) runningStream = nullptr;
      }
      StreamStop* token;
    } running(_token);
    // The writer is the invocation's only: it is removed however RunCaptured returns.
    struct Harness {
      explicit Harness(ResultsWriter* _w) { SetHarnessWriter(_w); }
      ~Harness() { SetHarnessWriter(nullptr); }
    } harness(_harness);
    c = RunCaptured(_options);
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
  return c;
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

// The leg records of the flow file of _options (ListFlowLegs), read under the invocation lock
// without the interpreter's: (status, message, legs, addresses). legs holds a tuple (flow, leg,
// x, y, first, hops, values...) per leg record, addresses a tuple (address, value, low, high) per
// field of every leg, then per factor *.KIND* (value 1).
py::tuple Legs(const std::vector<std::string>& _options) {
  std::vector<ListedLeg> legs;
  std::string message;
  int status;
  {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(invocationMutex);
    status = ListFlowLegs(_options, &legs, &message);
  }
  const std::vector<FlowValueRow>& table = FlowValueTable();
  py::list legRows, addressRows;
  for (const ListedLeg& l : legs) {
    py::list row;
    for (int v : {l.flow, l.leg, l.x, l.y, l.first, l.hops}) row.append(v);
    for (size_t k = 0; k < table.size(); k++) {
      row.append(l.values[k]);
      const FlowAddress a{ADDRESS_LEG, l.flow, l.leg, static_cast<int>(k)};
      addressRows.append(
          py::make_tuple(FlowAddressName(a), l.values[k], table[k].low, table[k].high));
    }
    legRows.append(py::tuple(row));
  }
  if (status == 0)
    for (size_t k = 0; k < table.size(); k++) {
      const FlowAddress a{ADDRESS_SCALE, 0, 0, static_cast<int>(k)};
      double low, high;
      const char* range;
      FlowAddressRange(a, &low, &high, &range);
      addressRows.append(py::make_tuple(FlowAddressName(a), 1.0, low, high));
    }
  return py::make_tuple(status, message, legRows, addressRows);
}

// The rows of a points file whose every column holds numbers, one line per row: _columns holds
// per column a float64 array, each value written as the interpreter's repr() writes a float (its
// shortest form that reads back as the same double, by the interpreter's own conversion), or an
// int64 array, each value the integer in decimal. The columns have one length.
py::bytes NumberRows(const py::list& _columns) {
  using Doubles = py::array_t<double, py::array::c_style>;
  using Integers = py::array_t<int64_t, py::array::c_style>;
  // The arrays, kept while their values are read, and per column its doubles or its integers.
  std::vector<py::object> kept;
  std::vector<const double*> doubles;
  std::vector<const int64_t*> integers;
  py::ssize_t rows = -1;
  for (const py::handle column : _columns) {
    py::ssize_t size;
    if (py::isinstance<Doubles>(column)) {
      const Doubles a = py::reinterpret_borrow<Doubles>(column);
      doubles.push_back(a.data());
      integers.push_back(nullptr);
      size = a.size();
    } else if (py::isinstance<Integers>(column)) {
      const Integers a = py::reinterpret_borrow<Integers>(column);
      doubles.push_back(nullptr);
      integers.push_back(a.data());
      size = a.size();
    } else {
      throw py::type_error("number_rows: a column is a float64 or an int64 array");
    }
    kept.push_back(py::reinterpret_borrow<py::object>(column));
    if (rows >= 0 && size != rows) throw py::value_error("number_rows: columns of two lengths");
    rows = size;
  }
  std::string text;
  for (py::ssize_t r = 0; r < rows; r++) {
    for (size_t c = 0; c < doubles.size(); c++) {
      if (c > 0) text += ',';
      if (doubles[c] != nullptr) {
        char* shown = PyOS_double_to_string(doubles[c][r], 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (shown == nullptr) throw py::error_already_set();
        text += shown;
        PyMem_Free(shown);
      } else {
        text += std::to_string(integers[c][r]);
      }
    }
    text += '\n';
  }
  return py::bytes(text);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "One velmora invocation in this process, its results kept in memory.";
  pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
  m.def(
      "invoke",
      [](const std::vector<std::string>& _options) {
        // The JSON Lines and CSV rows go to memory, and no text report is formed.
        std::vector<std::string> options = _options;
        for (const char* word : {"-json", "-", "-csv", "-"}) options.push_back(word);
        const CapturedInvocation c = Invoke(options, nullptr);
        return py::make_tuple(c.status, c.message, py::bytes(c.json), py::bytes(c.csv));
      },
      py::arg("options"),
      "invoke(options) -> (status, message, json, csv)\n\n"
      "Runs velmora with the command-line arguments `options` (without the program name, and\n"
      "without -json and -csv, which this call sets) and returns its exit status (as the\n"
      "program passes it to exit; an output file it could not open or write makes it 5), its\n"
      "last 'Error: ' line (empty on success), its JSON Lines and its CSV rows. Never ends the\n"
      "process and writes nothing to the standard streams.");
  m.def(
      "tables",
      [](const std::vector<std::string>& _options) {
        // The tables are kept by a writer of the invocation's own; no results text is formed.
        TablesWriter tables;
        const CapturedInvocation c = Invoke(_options, &tables);
        if (c.status != 0) return py::make_tuple(c.status, c.message, py::none());
        py::dict t = tables.Take();
        t["provenance"] = py::str(c.provenance);
        return py::make_tuple(c.status, c.message, t);
      },
      py::arg("options"),
      "tables(options) -> (status, message, tables)\n\n"
      "Runs velmora with the command-line arguments `options` (without the program name, and\n"
      "without -json and -csv, whose results the tables take the place of) and returns its exit\n"
      "status and last 'Error: ' line as invoke() does, and on success its tables as a dict of\n"
      "numpy arrays: flows, runs, path, sens, sim (dicts of columns, the columns kept, figure and\n"
      "quantity as codes into kept_names and figure_names), node_cost, node_sens, summary,\n"
      "options (the JSON options record's text) and provenance (the text of the provenance\n"
      "object that a -json file starts with); None on failure.");
  m.def(
      "stream",
      [](const std::vector<std::string>& _options, py::object _handler, StreamStop& _token) {
        TablesWriter tables;
        tables.StreamTo(std::move(_handler));
        const CapturedInvocation c = Invoke(_options, &tables, &_token);
        return py::make_tuple(c.status, c.message);
      },
      py::arg("options"), py::arg("handler"), py::arg("token"),
      "stream(options, handler, token) -> (status, message)\n\n"
      "Runs velmora as tables() does, but hands each run's tables to handler(tables) as the run\n"
      "is done (the last one's with the summary, the others' with an empty one) instead of\n"
      "keeping them; a false result or an exception of handler stops the invocation before its\n"
      "next run, as Ctrl-C does. Every run must be reported (no -mo 1).");
  py::class_<StreamStop>(m, "StreamStop", "A token of one stream() call, which stop() takes.")
      .def(py::init<>());
  m.def("stop", &StopStream, py::arg("token"),
        "stop(token)\n\n"
        "Asks the stream() call of token (in any thread) to stop as Ctrl-C does: its evaluation\n"
        "stops at its next check and it returns as interrupted; if it has not taken the\n"
        "invocation yet, it stops as soon as it does. Another thread's invocation is left alone.");
  m.def(
      "mean_interval",
      [](const std::vector<double>& _values) {
        const MeanInterval m = MeanCFInterval(_values);
        return py::make_tuple(m.mean, m.defined ? py::cast(m.stddev) : py::none(),
                              m.defined ? py::cast(m.half) : py::none());
      },
      py::arg("values"),
      "mean_interval(values) -> (mean, stddev, half)\n\n"
      "The mean of `values` in their order, their sample standard deviation and the half-width\n"
      "of Student's t 95% interval about the mean: the interval of the JSON summary's CF_ci95.\n"
      "stddev and half are None for fewer than two values or a mean that is not a number.");
  m.def("legs", &Legs, py::arg("options"),
        "legs(options) -> (status, message, legs, addresses)\n\n"
        "Reads the flow file of the command-line arguments `options` (-f and any addressed\n"
        "values such as -flow0.leg1.per_data 0.1) as an invocation's first run reads it and\n"
        "returns its exit status and last 'Error: ' line as invoke() does, its leg records in\n"
        "the file's order as tuples (flow, leg, x, y, first, hops, then the fields of the leg\n"
        "record: the path positions first to first + hops - 1 are the ones the leg appends),\n"
        "and the rows (address, value, low, high) of every field of every leg record, then of\n"
        "each factor *.KIND* (value 1); no rows on failure.");
  m.def(
      "address_refusal", [](const std::string& _name) { return AddressRefusal(_name.c_str()); },
      py::arg("name"),
      "address_refusal(name) -> str\n\n"
      "The program's 'Error: invalid address ...' line for `name` as the address of a flow file\n"
      "value (flow2.leg1.per_data, *.per_nack, *.per_nack*), or '' when it reads as one.");
  m.def("number_rows", &NumberRows, py::arg("columns"),
        "number_rows(columns) -> bytes\n\n"
        "The rows of a points file whose columns are all numbers: columns is a list of float64\n"
        "arrays (each value as repr() writes a float) and int64 arrays (each value in decimal),\n"
        "of one length; each row ends with a line end.");
  m.def("options", &Options,
        "options() -> list of dict\n\n"
        "Every option of an invocation from the program's option table, in the order of the\n"
        "JSON options record: key, option, value ('text', 'int', 'switch' or 'real'), default,\n"
        "meaning, low and high (the accepted values), status (of a refused value), sweep\n"
        "('point': a point may set it, 'all', 'own' or 'refused'), output (names an output\n"
        "file) and captured (kept in memory by invoke).");
}
