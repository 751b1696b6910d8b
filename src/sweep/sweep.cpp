// The sweep: the command line is checked as an invocation's, the points file read and every
// point's values checked as the command line checks them, all before any point is evaluated;
// then each point is one ordinary invocation (RunCaptured) of the command line's options and the
// point's values, in this process or in worker processes, and its CSV rows and JSON objects are
// written in point order, each behind the point's index and values.
#include "sweep/sweep.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "args.h"
#include "check.h"
#include "failure.h"
#include "io/output_file.h"
#include "io/progress.h"
#include "network/network.h"
#include "parallel.h"
#include "report/results.h"
#include "run.h"
#include "sweep/points.h"
#include "sweep/workers.h"

namespace {

// Where the sweep's messages go, as for an invocation of the same command line.
MessageForm sweepForm = MESSAGES_AS_TEXT;

// Ends the sweep with _status and its one line _line (without line end).
[[noreturn]] void EndSweep(int _status, const std::string& _line) {
  SetMessageForm(sweepForm);
  Fail(_status, "%s\n", _line.c_str());
}

// The command line split into the sweep's own options and those of every point's invocation.
struct SweepCommand {
  bool hasSweep = false, hasRange = false;
  std::string pointsFile, range;
  std::vector<std::string> options;       // everything but -sweep and -points
  std::vector<std::string> pointOptions;  // the same without the sweep's own (-j)
};

SweepCommand Split(int _argc, char** _argv) {
  SweepCommand c;
  for (int i = 1; i < _argc; i += 2) {
    const std::string opt = _argv[i];
    const OptionRow* row = FindOption(_argv[i]);
    const bool own = row != nullptr && row->sweep == SWEEP_ONLY;
    if (i + 1 == _argc) {
      // An option without value: the check of the command line reports the others.
      if (own) EndSweep(-1, "Error: argument " + OneLine(opt.c_str()) + " incomplete. ");
      c.options.push_back(opt);
      break;
    }
    const std::string value = _argv[i + 1];
    if (opt == "-sweep") {
      c.hasSweep = true;
      c.pointsFile = value;
    } else if (opt == "-points") {
      c.hasRange = true;
      c.range = value;
    } else {
      VELMORA_ASSERT(!own);  // every option of the sweep command is taken above
      c.options.insert(c.options.end(), {opt, value});
      // The sweep's own options (-j, its worker processes) are not the points': every point runs
      // on one thread.
      if (row == nullptr || row->sweep != SWEEP_OWN)
        c.pointOptions.insert(c.pointOptions.end(), {opt, value});
    }
  }
  return c;
}

// Applies the command line's options to args as an invocation does, ending the process as it
// would on an invalid value.
void ApplyOptions(const std::vector<std::string>& _options) {
  std::vector<std::string> words = {"velmora"};
  words.insert(words.end(), _options.begin(), _options.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  ReadArguments(static_cast<int>(words.size()), argv.data());
}

// "A:B": 0 <= A <= B <= _points.
bool ParseRange(const std::string& _text, long _points, long* _first, long* _last) {
  const size_t colon = _text.find(':');
  if (colon == std::string::npos) return false;
  auto number = [](const std::string& _s, long* _v) {
    if (_s.empty() || _s.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::from_chars_result r = std::from_chars(_s.data(), _s.data() + _s.size(), *_v);
    return r.ec == std::errc() && r.ptr == _s.data() + _s.size();
  };
  return number(_text.substr(0, colon), _first) && number(_text.substr(colon + 1), _last) &&
         *_first <= *_last && *_last <= _points;
}

// The error line of point _point for the failure line _line of its option _option (empty when
// the failure belongs to no one option).
std::string PointError(const PointsFile& _points, long _point, const std::string& _option,
                       const std::string& _line) {
  std::string text = _line.compare(0, 7, "Error: ") == 0 ? _line.substr(7) : _line;
  std::string e = "Error: point " + std::to_string(_point) + " (line " +
                  std::to_string(_points.Line(_point)) + " of " + OneLine(_points.name().c_str()) +
                  "): ";
  if (!_option.empty()) e += _option + ": ";
  return e + text;
}

// The results files that the command line names (neither absent nor standard output), with
// their options.
std::vector<std::pair<const char*, const char*>> ResultsFiles(const Args& _commandLine) {
  std::vector<std::pair<const char*, const char*>> files;
  for (auto [option, name] :
       {std::pair<const char*, const char*>{"-json", _commandLine.jsonFilename},
        {"-csv", _commandLine.csvFilename}})
    if (name[0] != '\0' && strcmp(name, "-") != 0) files.push_back({option, name});
  return files;
}

// Refuses results files that are the points file: writing them would destroy the sweep's own
// input, through any name or link.
void RefuseResultsOverPoints(const PointsFile& _points, const Args& _commandLine) {
  for (auto [option, name] : ResultsFiles(_commandLine))
    if (SameFile(name, _points.name().c_str()))
      EndSweep(-1, "Error: output file " + OneLine(name) + " of " + option + " is the points file");
}

// A point's flow file, read once for the whole sweep (HoldFlowFile): every point that names it
// then reads the same bytes, however the file changes during the sweep. Returns 0, or the
// status of the failure with its line in *_message: the file cannot be opened, or a results
// file of the command line is the flow file (as an invocation refuses it).
int TakeFlowFile(const char* _flowFile, const Args& _commandLine, std::string* _message) {
  if (!HoldFlowFile(_flowFile)) {
    *_message = "Error: unable to open file " + OneLine(_flowFile);
    return 2;
  }
  for (auto [option, name] : ResultsFiles(_commandLine))
    if (SameFile(name, _flowFile)) {
      *_message = "Error: output file " + OneLine(name) + " of " + option + " is the flow file";
      return -1;
    }
  return 0;
}

// Checks every point's values as the command line checks them, and takes every flow file that
// the points name (each file once, see TakeFlowFile); ends the process with the first failure.
void CheckPoints(const PointsFile& _points, const Args& _commandLine) {
  const std::vector<PointColumn>& columns = _points.columns();
  int flowColumn = -1;
  for (size_t c = 0; c < columns.size(); c++)
    if (columns[c].key == "f") flowColumn = static_cast<int>(c);
  std::unordered_set<std::string> flowFiles;
  int status = 0;
  std::string message;
  {
    // Ends before the failure is reported: it holds standard output.
    OptionCheck check;
    for (long p = 0; status == 0 && p < _points.size(); p++) {
      const std::vector<const char*> values = _points.Values(p);
      for (size_t c = 0; status == 0 && c < columns.size(); c++) {
        status = check.Check(columns[c].option.c_str(), values[c], &message);
        if (status != 0) message = PointError(_points, p, columns[c].option, message);
      }
      if (status != 0 || flowColumn < 0 || !flowFiles.insert(values[flowColumn]).second) continue;
      status = TakeFlowFile(values[flowColumn], _commandLine, &message);
      if (status != 0) message = PointError(_points, p, "-f", message);
    }
  }
  if (status != 0) EndSweep(status, message);
  // Without a column of flow files every point reads the command line's, which the check of
  // the command line has already compared with the results files.
  if (flowColumn < 0 && _points.size() > 0 && !HoldFlowFile(_commandLine.inputFilename))
    EndSweep(2, "Error: unable to open file " + OneLine(_commandLine.inputFilename));
}

// The work of the points for the progress line's time left, where it differs from point to
// point: a point counts its runs (-r), each run that simulates N packets (or windows) per flow
// (-sim) as 1 + N / 10 runs, about the ratio of their costs on the example flow file. Empty when
// no column sets -r or -sim: every point is then the same work.
class PointWork {
 public:
  PointWork(const PointsFile& _points, const Args& _commandLine)
      : points_(_points), runs_(_commandLine.numRuns), sim_(_commandLine.simPackets) {
    const std::vector<PointColumn>& columns = _points.columns();
    for (size_t c = 0; c < columns.size(); c++) {
      if (columns[c].key == "r") runsColumn_ = static_cast<int>(c);
      if (columns[c].key == "sim") simColumn_ = static_cast<int>(c);
    }
  }
  bool Varies() const { return runsColumn_ >= 0 || simColumn_ >= 0; }
  double Of(long _point) const {
    int runs = runs_, sim = sim_;
    if (Varies()) {
      const std::vector<const char*> values = points_.Values(_point);
      if (runsColumn_ >= 0) runs = IntValue(values[runsColumn_]);
      if (simColumn_ >= 0) sim = IntValue(values[simColumn_]);
    }
    return static_cast<double>(runs) * (1 + sim / 10.0);
  }
  double Of(long _first, long _last) const {
    double work = 0;
    for (long p = _first; p < _last; p++) work += Of(p);
    return work;
  }

 private:
  const PointsFile& points_;
  const int runs_, sim_;
  int runsColumn_ = -1, simColumn_ = -1;
};

// A point's values as its CSV rows and JSON objects show them, behind its index: text as it
// stands, numbers as the command line reads them, in the forms of the results files.
void AppendCsvValue(std::string* _out, const PointColumn& _c, const char* _v) {
  if (_c.kind == PV_INT) {
    *_out += std::to_string(IntValue(_v));
  } else if (_c.kind == PV_DOUBLE) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), DoubleValue(_v));
    _out->append(buf, r.ptr);
  } else if (strpbrk(_v, ",\"\r\n") == nullptr) {
    *_out += _v;
  } else {
    *_out += '"';
    for (const char* c = _v; *c != '\0'; c++) {
      if (*c == '"') *_out += '"';
      *_out += *c;
    }
    *_out += '"';
  }
}

void AppendJsonValue(std::string* _out, const PointColumn& _c, const char* _v) {
  using Json = nlohmann::ordered_json;
  if (_c.kind == PV_INT)
    *_out += std::to_string(IntValue(_v));
  else if (_c.kind == PV_DOUBLE)
    *_out += Json(DoubleValue(_v)).dump();
  else
    *_out += Json(std::string(_v)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every line of _text after its first _skip lines, each behind _prefix; a JSON object's opening
// brace stays in front when _inObject.
void AppendLines(std::string* _out, const std::string& _text, int _skip, const std::string& _prefix,
                 bool _inObject) {
  size_t at = 0;
  for (int k = 0; k < _skip && at < _text.size(); k++) {
    const size_t end = _text.find('\n', at);
    at = end == std::string::npos ? _text.size() : end + 1;
  }
  while (at < _text.size()) {
    size_t end = _text.find('\n', at);
    end = end == std::string::npos ? _text.size() : end + 1;
    *_out += _prefix;
    const size_t from = _inObject && _text[at] == '{' ? at + 1 : at;
    _out->append(_text, from, end - from);
    at = end;
  }
}

class Sweep {
 public:
  Sweep(const SweepCommand& _command, const PointsFile& _points)
      : command_(_command), points_(_points) {}

  // Evaluates point _point: one invocation of the command line's options with the point's
  // values after them, so that a column overrides the command line.
  void Evaluate(long _point, PointOutcome* _o) const {
    const std::vector<const char*> values = points_.Values(_point);
    const std::vector<PointColumn>& columns = points_.columns();
    std::vector<std::string> options = command_.pointOptions;
    for (size_t c = 0; c < columns.size(); c++) {
      options.push_back(columns[c].option);
      options.push_back(values[c]);
    }
    CapturedInvocation r = RunCaptured(options);
    _o->status = r.status;
    if (r.status != 0) {
      _o->message = r.message.empty()
                        ? "Error: the invocation ended with status " + std::to_string(r.status)
                        : r.message;
      return;
    }
    std::string csvPrefix = std::to_string(_point);
    std::string jsonPrefix = "{\"point\":" + csvPrefix;
    for (size_t c = 0; c < columns.size(); c++) {
      csvPrefix += ',';
      AppendCsvValue(&csvPrefix, columns[c], values[c]);
      jsonPrefix += ",\"" + columns[c].key + "\":";
      AppendJsonValue(&jsonPrefix, columns[c], values[c]);
    }
    csvPrefix += ',';
    jsonPrefix += ',';
    // The CSV without its header row, which the sweep writes once.
    AppendLines(&_o->csv, r.csv, 1, csvPrefix, false);
    AppendLines(&_o->json, r.json, 0, jsonPrefix, true);
  }

 private:
  const SweepCommand& command_;
  const PointsFile& points_;
};

// Whether a results stream of the command line takes standard output.
bool ToStandardOutput(const Args& _a) {
  return strcmp(_a.jsonFilename, "-") == 0 || strcmp(_a.csvFilename, "-") == 0;
}

// The command line of a sweep, checked as an invocation checks it and then against what a sweep
// refuses, with args set from it; ends the process on a failure.
SweepCommand CheckCommandLine(int _argc, char** _argv) {
  // A closed standard descriptor would be taken by the first file opened.
  OpenClosedStandardDescriptors();
  sweepForm = MessageFormOf(_argc, _argv);
  SetMessageForm(sweepForm);
  const SweepCommand command = Split(_argc, _argv);
  ApplyOptions(command.options);
  if (!command.hasSweep)
    EndSweep(-1, "Error: -points takes a slice of a sweep's points: give -sweep FILE");
  // The outputs that a sweep does not write, whatever their other options.
  for (const OptionRow& o : OptionTable())
    if (o.sweep == SWEEP_REFUSED && o.textField != nullptr && (args.*(o.textField))[0] != '\0')
      EndSweep(-1, o.sweepRefusal);
  const bool csv = args.csvFilename[0] != '\0', json = args.jsonFilename[0] != '\0';
  if (!csv && !json)
    EndSweep(-1,
             "Error: a sweep writes its results to -csv FILE and/or -json FILE: give at least one");
  // The results files must be neither the command line's flow file nor one another.
  RefuseCollidingOutputs();
  return command;
}

// Reads the points file into *_points with the slice of it to evaluate, *_first to *_last - 1,
// and checks every point (CheckPoints); ends the process on a failure.
void ReadPoints(const SweepCommand& _command, const Args& _commandLine, PointsFile* _points,
                long* _first, long* _last) {
  std::string message;
  const int status = _points->Read(_command.pointsFile.c_str(), &message);
  if (status != 0) EndSweep(status, message);
  *_first = 0;
  *_last = _points->size();
  if (_command.hasRange && !ParseRange(_command.range, _points->size(), _first, _last))
    EndSweep(-1, "Error: invalid -points value " + OneLine(_command.range.c_str()) +
                     ": A:B with 0 <= A <= B <= " + std::to_string(_points->size()) +
                     ", the number of points");
  RefuseResultsOverPoints(*_points, _commandLine);
  CheckPoints(*_points, _commandLine);
}

// The sweep's results files, -csv and -json, each of them whole or absent.
class SweepResults {
 public:
  explicit SweepResults(const Args& _commandLine)
      : names_(_commandLine),
        csv_(_commandLine.csvFilename[0] != '\0'),
        json_(_commandLine.jsonFilename[0] != '\0') {}

  // Opens the files and writes the CSV header row, the point's columns before an invocation's;
  // ends the process when a file cannot be opened.
  void Open(const PointsFile& _points) {
    if ((csv_ && !csvFile_.Open(names_.csvFilename, true)) ||
        (json_ && !jsonFile_.Open(names_.jsonFilename, true))) {
      csvFile_.Abort();
      EndWithStatus(kOutputFailureStatus);
    }
    if (!csv_) return;
    std::string header = "point";
    for (const PointColumn& c : _points.columns()) header += "," + c.key;
    header += ',';
    header += CsvHeader();
    csvFile_.Write(header);
  }

  // Appends a point's rows and objects; false when a file could not be written (said already).
  bool Write(const PointOutcome& _o) {
    return (!csv_ || csvFile_.Write(_o.csv)) && (!json_ || jsonFile_.Write(_o.json));
  }

  void Abort() {
    csvFile_.Abort();
    jsonFile_.Abort();
  }

  // Gives the files their names; ends the process when that fails.
  void Commit() {
    if ((csv_ && !csvFile_.Commit()) || (json_ && !jsonFile_.Commit())) {
      Abort();
      EndWithStatus(kOutputFailureStatus);
    }
  }

 private:
  const Args& names_;
  const bool csv_, json_;
  OutputFile csvFile_, jsonFile_;
};

// How the evaluation of the points ended: every point written, or the first point that failed,
// a results file that could not be written, or workers that ended without a point's outcome.
struct PointsEnd {
  long failed = -1;      // the point that failed, -1 when none did
  PointOutcome failure;  // its outcome
  bool written = true;   // every outcome taken was written
  int ended = 0;         // nonzero when the workers failed, with their error line in message
  std::string message;
};

// Evaluates the points _first.._last-1 in this process or on _workers worker processes and
// writes each point's outcome in point order, calling _written with each point written.
PointsEnd EvaluatePoints(const Sweep& _sweep, long _first, long _last, int _workers,
                         SweepResults* _results, const std::function<void(long)>& _written) {
  PointsEnd end;
  auto take = [&](long _point, const PointOutcome& _o) {
    if (_o.status != 0) {
      end.failed = _point;
      end.failure = _o;
      return false;
    }
    if (!_results->Write(_o)) {
      end.written = false;
      return false;
    }
    _written(_point);
    return true;
  };
  const long count = _last - _first;
  if (_workers <= 1 || count <= 1) {
    PointOutcome o;
    for (long p = _first; p < _last; p++) {
      o = PointOutcome();
      _sweep.Evaluate(p, &o);
      if (!take(p, o)) break;
    }
  } else {
    end.ended = EvaluateInWorkers(
        _first, _last, static_cast<int>(std::min<long>(_workers, count)),
        [&](long _point, PointOutcome* _o) { _sweep.Evaluate(_point, _o); }, take, &end.message);
  }
  return end;
}

}  // namespace

bool SweepRequested(int _argc, char** _argv) {
  for (int i = 1; i < _argc; i += 2) {
    const OptionRow* o = FindOption(_argv[i]);
    if (o != nullptr && o->sweep == SWEEP_ONLY) return true;
  }
  return false;
}

int RunSweep(int _argc, char** _argv) {
  const SweepCommand command = CheckCommandLine(_argc, _argv);
  const Args commandLine = args;
  const int workers = RequestedThreads(args.threads);
  PointsFile points;
  long first = 0, last = 0;
  ReadPoints(command, commandLine, &points, &first, &last);

  // An interrupt removes the unfinished results files (as for any output file) and stops the
  // workers.
  InstallInterruptHandler();
  AddInterruptCleanup(KillWorkers);
  SweepResults results(commandLine);
  results.Open(points);
  ProgressLine progress;
  const bool shown =
      isatty(fileno(stderr)) && !(ToStandardOutput(commandLine) && isatty(fileno(stdout)));
  const PointWork work(points, commandLine);
  const bool weighed = shown && work.Varies();
  double workDone = 0;
  progress.Start(last - first, "points", shown, weighed ? work.Of(first, last) : 0);
  const Sweep sweep(command, points);
  const PointsEnd end = EvaluatePoints(sweep, first, last, workers, &results, [&](long _point) {
    if (weighed) workDone += work.Of(_point);
    progress.Update(_point - first + 1, workDone);
  });
  progress.Finish();
  if (end.ended != 0 || end.failed >= 0 || !end.written) {
    results.Abort();
    // A results file that could not be written has said so.
    if (!end.written) EndWithStatus(kOutputFailureStatus);
    if (end.ended != 0) EndSweep(end.ended, end.message);
    EndSweep(end.failure.status, PointError(points, end.failed, "", end.failure.message));
  }
  results.Commit();
  return 0;
}
