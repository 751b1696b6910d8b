// The sweep: the command line is checked as an invocation's, the points file read and every
// point's values checked as the command line checks them, all before any point is evaluated;
// then each point is one ordinary invocation (RunCaptured) of the command line's options and the
// point's values, in this process or in worker processes, and its CSV rows and JSON objects are
// written in point order, each behind the point's index and values.
#include "sweep/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "args.h"
#include "cache/p_table.h"
#include "check.h"
#include "failure.h"
#include "io/output_file.h"
#include "io/progress.h"
#include "network/network.h"
#include "parallel.h"
#include "report/provenance.h"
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
  bool hasSweep = false, hasRange = false, hasResume = false;
  bool resume = false;  // -resume 1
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
    } else if (opt == "-resume") {
      c.hasResume = true;
      c.resume = IntValue(value.c_str()) != 0;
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
// their options: the output options that a sweep takes (the others it refuses), in the table's
// order.
std::vector<std::pair<const char*, const char*>> ResultsFiles(const Args& _commandLine) {
  std::vector<std::pair<const char*, const char*>> files;
  for (const OptionRow& o : OptionTable()) {
    if (!o.output.names || o.sweep == SWEEP_REFUSED) continue;
    const char* name = _commandLine.*o.textField;
    if (name[0] != '\0' && !(o.output.dashIsStdout && strcmp(name, "-") == 0))
      files.push_back({o.name, name});
  }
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
// Returns the names of the flow files in the order first named.
std::vector<std::string> CheckPoints(const PointsFile& _points, const Args& _commandLine) {
  std::vector<std::string> taken;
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
      taken.push_back(values[flowColumn]);
      status = TakeFlowFile(values[flowColumn], _commandLine, &message);
      if (status != 0) message = PointError(_points, p, "-f", message);
    }
  }
  if (status != 0) EndSweep(status, message);
  // Without a column of flow files every point reads the command line's, which the check of
  // the command line has already compared with the results files.
  if (flowColumn < 0 && _points.size() > 0 && !HoldFlowFile(_commandLine.inputFilename))
    EndSweep(2, "Error: unable to open file " + OneLine(_commandLine.inputFilename));
  if (flowColumn < 0 && _points.size() > 0) taken.push_back(_commandLine.inputFilename);
  return taken;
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
  if (!command.hasSweep && command.hasRange)
    EndSweep(-1, "Error: -points takes a slice of a sweep's points: give -sweep FILE");
  if (!command.hasSweep) EndSweep(-1, "Error: -resume resumes a sweep: give -sweep FILE");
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
std::vector<std::string> ReadPoints(const SweepCommand& _command, const Args& _commandLine,
                                    PointsFile* _points, long* _first, long* _last) {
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
  return CheckPoints(*_points, _commandLine);
}

// The provenance of the sweep: the build, the evaluation, every flow file that the points read
// (the bytes held for them), the points file, the options on which the results depend (all but
// -j, which changes no byte, and the sweep's own -points and -resume) and the start.
Provenance SweepProvenance(const SweepCommand& _command, const PointsFile& _points,
                           const std::vector<std::string>& _flowFiles) {
  Provenance p = BaseProvenance();
  for (const PointColumn& c : _points.columns())
    if (c.key == "ref") p.evaluation = "by point";
  for (const std::string& f : _flowFiles) p.flowFiles.push_back({f, HeldFlowFileSha256(f.c_str())});
  p.points = {_points.name(), _points.sha256()};
  if (args.pTableFilename[0] != '\0')
    p.pTable = {args.pTableFilename, PTableFileSha256(args.pTableFilename)};
  p.command = _command.pointOptions;
  return p;
}

// Whether the results file _name is written under its partial name and can be resumed: a file
// (or a name not in use yet), not standard output, a FIFO or a device.
bool Resumable(const char* _name) {
  struct stat st;
  return strcmp(_name, "-") != 0 && (stat(_name, &st) != 0 || S_ISREG(st.st_mode));
}

// What an earlier sweep left in one results file of these points: its provenance, and where
// the lines of its points begin, so that the complete points from the slice's first on are kept
// and the rest written again.
struct EarlierResults {
  std::string path;      // the file read: the partial file, or the complete results file
  bool partial = false;  // read from the partial file
  bool hasProvenance = false;
  Provenance provenance;
  long body = 0;  // where the points' lines begin, after the provenance and header lines
  // Each point's first line, in file order: the point and its offset.
  std::vector<std::pair<long, long>> starts;
  long end = 0;  // the end of the last complete line
  // JSON: the ends of the summary lines of the points _first, _first + 1, ... in turn.
  std::vector<long> summaryEnds;
  long lastPoint = -1;  // the last point that has a line, -1 when none

  // The points from _first on that it holds whole (at most _count); _json says whether it is
  // the JSON Lines, whose summary lines close each point. A partial CSV may end within its last
  // point's rows, which is therefore written again; a complete file holds its points whole.
  long Complete(long _first, long _count, bool _json) const {
    long k = 0;
    if (_json)
      k = static_cast<long>(summaryEnds.size());
    else if (lastPoint >= _first)
      k = lastPoint - _first + (partial ? 0 : 1);
    return std::min(k, _count);
  }

  // Where the lines of point _first + _k begin: the bytes before it are kept.
  long KeptEnd(long _first, long _k, bool _json) const {
    if (_k == 0) return body;
    if (_json) return summaryEnds[_k - 1];
    for (const auto& [point, at] : starts)
      if (point >= _first + _k) return at;
    return end;
  }
};

// "Error: cannot resume NAME: WHY".
[[noreturn]] void RefuseResume(const char* _name, const std::string& _why) {
  EndSweep(-1, "Error: cannot resume " + OneLine(_name) + ": " + _why);
}

// The point that line _line of a sweep's results begins with ({"point":P, in the JSON Lines,
// P, in the CSV), or -1.
long PointOfLine(const std::string& _line, bool _json) {
  const char* prefix = _json ? "{\"point\":" : "";
  const size_t at = strlen(prefix);
  if (_line.compare(0, at, prefix) != 0) return -1;
  long p = 0;
  const std::from_chars_result r =
      std::from_chars(_line.data() + at, _line.data() + _line.size(), p);
  if (r.ec != std::errc() || r.ptr == _line.data() + at || r.ptr == _line.data() + _line.size() ||
      *r.ptr != ',')
    return -1;
  return p;
}

// Reads what an earlier sweep left for results file _name of option _option: its partial file,
// or else the complete file. False when there is neither. Refuses (ends the sweep) a file that
// is not the results of a sweep of these points from the slice's first point on.
bool ReadEarlier(const char* _name, bool _json, long _first, EarlierResults* _e) {
  const std::string partial = OutputFile::PartialName(_name);
  struct stat st;
  _e->partial = stat(partial.c_str(), &st) == 0;
  _e->path = _e->partial ? partial : _name;
  if (!_e->partial && (stat(_name, &st) != 0 || !S_ISREG(st.st_mode))) return false;
  FILE* f = fopen(_e->path.c_str(), "r");
  if (f == nullptr) RefuseResume(_name, "unable to open " + OneLine(_e->path.c_str()));
  const std::string what =
      OneLine(_e->path.c_str()) + " is not the results of a sweep of these points";
  char* buf = nullptr;
  size_t capacity = 0;
  long at = 0, lineNumber = 0;
  bool headerSeen = _json;
  for (ssize_t n; (n = getline(&buf, &capacity, f)) > 0; at += n) {
    const std::string line(buf, static_cast<size_t>(n));
    lineNumber++;
    // A last line without its line end was cut short: nothing of it counts.
    if (line.back() != '\n') break;
    _e->end = at + n;
    if (lineNumber == 1 &&
        ReadProvenance(line.substr(_json ? 0 : 2, line.size() - (_json ? 1 : 3)),
                       &_e->provenance) &&
        (_json || line.compare(0, 2, "# ") == 0)) {
      _e->hasProvenance = true;
      _e->body = _e->end;
      continue;
    }
    if (!headerSeen) {
      // The CSV's header row, which the sweep writes for these points' columns.
      headerSeen = true;
      _e->body = _e->end;
      continue;
    }
    const long p = PointOfLine(line, _json);
    if (p < _first || p < _e->lastPoint) {
      free(buf);
      fclose(f);
      RefuseResume(_name, what + " from point " + std::to_string(_first) + " on (line " +
                              std::to_string(lineNumber) + ")");
    }
    if (p != _e->lastPoint) _e->starts.push_back({p, at});
    _e->lastPoint = p;
    if (_json && line.find("\"type\":\"summary\"") != std::string::npos &&
        p == _first + static_cast<long>(_e->summaryEnds.size()))
      _e->summaryEnds.push_back(_e->end);
  }
  free(buf);
  fclose(f);
  return true;
}

// Refuses to resume results file _name whose provenance _earlier is not _now's: another program
// version, flow file, points file or command line, named in the message.
void CheckSameProvenance(const char* _name, const Provenance& _earlier, const Provenance& _now) {
  auto build = [](const Provenance& _p) {
    return "velmora " + _p.version +
           (_p.commit.empty() ? ""
                              : " (commit " + _p.commit + (_p.modified ? ", modified" : "") + ")");
  };
  if (build(_earlier) != build(_now))
    RefuseResume(_name, "it was written by " + build(_earlier) + ", not by this " + build(_now));
  for (const Provenance::File& f : _now.flowFiles) {
    bool same = false;
    for (const Provenance::File& e : _earlier.flowFiles)
      same = same || (e.name == f.name && e.sha256 == f.sha256);
    if (!same)
      RefuseResume(_name, "flow file " + OneLine(f.name.c_str()) +
                              " is not the one its points read (SHA-256 differs or not read)");
  }
  if (_earlier.flowFiles.size() != _now.flowFiles.size())
    RefuseResume(_name, "its points read other flow files");
  if (_earlier.pTable.sha256 != _now.pTable.sha256)
    RefuseResume(_name, "P table " + OneLine(_now.pTable.name.c_str()) +
                            " is not the one its points read (SHA-256 differs)");
  if (_earlier.points.sha256 != _now.points.sha256)
    RefuseResume(_name, "points file " + OneLine(_now.points.name.c_str()) +
                            " is not the one it was written from (SHA-256 differs)");
  if (_earlier.command != _now.command) {
    auto shown = [](const std::vector<std::string>& _words) {
      std::string s;
      for (const std::string& w : _words) s += (s.empty() ? "" : " ") + OneLine(w.c_str());
      return s;
    };
    RefuseResume(_name, "its command line differs: it was written with '" +
                            shown(_earlier.command) + "', this sweep has '" + shown(_now.command) +
                            "'");
  }
}

// The sweep's results files, -csv and -json. Each is written under its partial name and takes
// its own name once every point is in it: a sweep that stops before (an interrupt, a failing
// point, a worker that ended) leaves the points it finished in the partial file, which -resume
// takes up. The partial CSV always starts with the provenance line, which the complete file
// keeps only with -csvprov 1. Standard output, a FIFO or a device is written directly.
class SweepResults {
 public:
  SweepResults(const Args& _commandLine, const Provenance& _provenance)
      : names_(_commandLine),
        provenance_(_provenance),
        csv_(_commandLine.csvFilename[0] != '\0'),
        json_(_commandLine.jsonFilename[0] != '\0'),
        csvPartial_(csv_ && Resumable(_commandLine.csvFilename)),
        jsonPartial_(json_ && Resumable(_commandLine.jsonFilename)) {}

  // The points from _first on (at most _count) that earlier results hold whole in every results
  // file, their provenance checked against this sweep's; refuses what cannot be resumed. 0 when
  // no file holds earlier results.
  long ReadEarlierResults(long _first, long _count) {
    if ((csv_ && !csvPartial_) || (json_ && !jsonPartial_))
      EndSweep(-1,
               "Error: -resume reads the results of an earlier sweep: give -csv and -json "
               "as files");
    bool any = false, provenance = false;
    long kept = _count;
    for (auto [on, name, json, earlier, found] :
         {std::make_tuple(csv_, names_.csvFilename, false, &csvEarlier_, &csvFound_),
          std::make_tuple(json_, names_.jsonFilename, true, &jsonEarlier_, &jsonFound_)}) {
      if (!on) continue;
      *found = ReadEarlier(name, json, _first, earlier);
      // A partial file that a sweep killed at its start left without a whole line holds nothing.
      if (*found && earlier->partial && earlier->end == 0) *found = false;
      any = any || *found;
      if (*found && earlier->partial && !earlier->hasProvenance)
        RefuseResume(name, OneLine(earlier->path.c_str()) + " records no provenance");
      if (*found && earlier->hasProvenance) {
        CheckSameProvenance(name, earlier->provenance, provenance_);
        provenance = true;
      }
    }
    if (!any) return 0;
    if (!provenance)
      EndSweep(-1, "Error: cannot resume " +
                       OneLine(csv_ ? names_.csvFilename : names_.jsonFilename) +
                       ": it records no provenance (a complete CSV records it with -csvprov 1)");
    // The JSON Lines close every point with its summary line, and each point's CSV rows are
    // written before its JSON lines: the JSON tells how far both files go.
    // The CSV then holds rows up to the last point that the JSON closes, at the least; a point
    // beyond the CSV's last row (one without rows, or a state that the order of the writes
    // does not leave) is written again.
    if (json_)
      kept = jsonFound_ ? jsonEarlier_.Complete(_first, _count, true) : 0;
    else
      kept = csvFound_ ? csvEarlier_.Complete(_first, _count, false) : 0;
    if (csv_ && json_)
      kept =
          std::min(kept, csvEarlier_.lastPoint >= _first ? csvEarlier_.lastPoint - _first + 1 : 0);
    if (csv_ && !csvFound_) kept = 0;
    return kept;
  }

  // Opens the files, keeping the earlier results of the first _kept points from _first
  // (ReadEarlierResults), and writes what comes before the points' lines: the provenance and the
  // CSV header row, the point's columns before an invocation's. Ends the process when a file
  // cannot be opened or written.
  void Open(const PointsFile& _points, long _first, long _kept) {
    std::string header = "point";
    for (const PointColumn& c : _points.columns()) header += "," + c.key;
    header += ',';
    header += CsvHeader();
    const std::string provenance = ProvenanceJson(provenance_) + "\n";
    const std::string csvStart =
        (!csvPartial_ && !(names_.csvProvenance != 0) ? "" : "# " + provenance) + header;
    bool ok =
        (!csv_ || OpenOne(&csvFile_, names_.csvFilename, csvPartial_, csvFound_, csvEarlier_,
                          csvEarlier_.KeptEnd(_first, _kept, false), csvStart)) &&
        (!json_ || OpenOne(&jsonFile_, names_.jsonFilename, jsonPartial_, jsonFound_, jsonEarlier_,
                           jsonEarlier_.KeptEnd(_first, _kept, true), provenance));
    if (!ok) {
      csvFile_.Abort();
      jsonFile_.Abort();
      EndWithStatus(kOutputFailureStatus);
    }
  }

  // Appends a point's rows and objects and sends them to the files, so that the point is kept
  // if the sweep stops after it; false when a file could not be written (said already).
  bool Write(const PointOutcome& _o) {
    return (!csv_ || (csvFile_.Write(_o.csv) && csvFile_.Flush())) &&
           (!json_ || (jsonFile_.Write(_o.json) && jsonFile_.Flush()));
  }

  // Leaves the files as they stand: the partial files keep the points finished.
  void Abort() {
    csvFile_.Abort();
    jsonFile_.Abort();
  }

  // Removes the partial files too, for a sweep that a point's failure ended: evaluated again,
  // the point would fail again.
  void Discard() {
    Abort();
    if (csvPartial_) unlink(OutputFile::PartialName(names_.csvFilename).c_str());
    if (jsonPartial_) unlink(OutputFile::PartialName(names_.jsonFilename).c_str());
  }

  // Gives the files their names; ends the process when that fails. A partial CSV without
  // -csvprov 1 is written out without its provenance line.
  void Commit() {
    bool ok = true;
    if (csv_ && csvPartial_ && !(names_.csvProvenance != 0)) {
      const std::string partial = OutputFile::PartialName(names_.csvFilename);
      ok = csvFile_.Flush();
      csvFile_.Abort();
      OutputFile whole;
      ok = ok && whole.Open(names_.csvFilename, true) &&
           CopyRange(partial, static_cast<long>(csvProvenanceSize_), -1, &whole) && whole.Commit();
      if (ok) unlink(partial.c_str());
    } else if (csv_) {
      ok = csvFile_.Commit();
    }
    if (!ok || (json_ && !jsonFile_.Commit())) {
      Abort();
      EndWithStatus(kOutputFailureStatus);
    }
  }

 private:
  // Opens one results file: its partial file kept up to _keep, or a new file that starts with
  // _start and, after a complete earlier file, that file's points up to _keep.
  bool OpenOne(OutputFile* _file, const char* _name, bool _partial, bool _found,
               const EarlierResults& _earlier, long _keep, const std::string& _start) {
    if (_file == &csvFile_) csvProvenanceSize_ = _start.find('\n') + 1;
    if (!_partial) return _file->Open(_name, true) && _file->Write(_start);
    if (_found && _earlier.partial) {
      if (_file == &csvFile_) {
        // The provenance line of the partial file kept: the size of its own.
        FILE* f = fopen(_earlier.path.c_str(), "r");
        char* buf = nullptr;
        size_t capacity = 0;
        const ssize_t n = f != nullptr ? getline(&buf, &capacity, f) : -1;
        if (n > 0) csvProvenanceSize_ = static_cast<size_t>(n);
        free(buf);
        if (f != nullptr) fclose(f);
      }
      return _file->OpenResumable(_name, _keep);
    }
    if (!_file->OpenResumable(_name, -1) || !_file->Write(_start) || !_file->Flush()) return false;
    if (!_found) return true;
    return CopyRange(_earlier.path, _earlier.body, _keep, _file) && _file->Flush();
  }

  // Copies the bytes of file _path from _from to its end (or to _to, when not -1) into _into.
  static bool CopyRange(const std::string& _path, long _from, long _to, OutputFile* _into) {
    FILE* f = fopen(_path.c_str(), "r");
    if (f == nullptr || fseek(f, _from, SEEK_SET) != 0) {
      if (f != nullptr) fclose(f);
      return false;
    }
    char buf[1 << 16];
    long left = _to < 0 ? -1 : _to - _from;
    bool ok = true;
    while (ok && left != 0) {
      const size_t want = left < 0 ? sizeof(buf) : std::min<size_t>(sizeof(buf), left);
      const size_t n = fread(buf, 1, want, f);
      if (n == 0) break;
      ok = _into->Write(buf, n);
      if (left > 0) left -= static_cast<long>(n);
    }
    fclose(f);
    return ok && left <= 0;
  }

  const Args& names_;
  const Provenance& provenance_;
  const bool csv_, json_;
  const bool csvPartial_, jsonPartial_;  // written under the partial name
  OutputFile csvFile_, jsonFile_;
  EarlierResults csvEarlier_, jsonEarlier_;
  bool csvFound_ = false, jsonFound_ = false;
  size_t csvProvenanceSize_ = 0;  // the provenance line that the partial CSV starts with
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
  StartProvenance();
  PointsFile points;
  long first = 0, last = 0;
  const std::vector<std::string> flowFiles =
      ReadPoints(command, commandLine, &points, &first, &last);
  const Provenance provenance = SweepProvenance(command, points, flowFiles);

  // An interrupt stops the workers and leaves the partial results files, which hold the points
  // finished, for -resume.
  InstallInterruptHandler();
  AddInterruptCleanup(KillWorkers);
  SweepResults results(commandLine, provenance);
  const long kept = command.resume ? results.ReadEarlierResults(first, last - first) : 0;
  results.Open(points, first, kept);
  const long from = first + kept;
  ProgressLine progress;
  const bool shown =
      isatty(fileno(stderr)) && !(ToStandardOutput(commandLine) && isatty(fileno(stdout)));
  const PointWork work(points, commandLine);
  const bool weighed = shown && work.Varies();
  double workDone = 0;
  progress.Start(last - from, "points", shown, weighed ? work.Of(from, last) : 0);
  const Sweep sweep(command, points);
  const PointsEnd end = EvaluatePoints(sweep, from, last, workers, &results, [&](long _point) {
    if (weighed) workDone += work.Of(_point);
    progress.Update(_point - from + 1, workDone);
  });
  progress.Finish();
  if (end.ended != 0 || end.failed >= 0 || !end.written) {
    // A point that failed would fail again; workers that ended (one killed) or a file that could
    // not be written leave the points finished for -resume.
    if (end.failed >= 0 && end.ended == 0 && end.written)
      results.Discard();
    else
      results.Abort();
    // A results file that could not be written has said so.
    if (!end.written) EndWithStatus(kOutputFailureStatus);
    if (end.ended != 0) EndSweep(end.ended, end.message);
    EndSweep(end.failure.status, PointError(points, end.failed, "", end.failure.message));
  }
  results.Commit();
  return 0;
}
