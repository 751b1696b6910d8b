#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "args.h"
#include "failure.h"
#include "network/network.h"
#include "run.h"

namespace {

// What a failure ends instead of the process.
struct InvocationEnded {
  int status;
};

[[noreturn]] void ThrowStatus(int _status) { throw InvocationEnded{_status}; }

// The scratch directory every file of the harness lives in, made once per process.
struct Sandbox {
  std::string dir;
  // In memory where the system offers it (a file system in memory makes writing and reading an
  // input a matter of microseconds), else in /tmp.
  Sandbox() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string tmpl = std::string(base) + "/velmora-fuzz-XXXXXX";
      if (mkdtemp(&tmpl[0]) != nullptr) {
        dir = tmpl;
        return;
      }
    }
    abort();
  }
  ~Sandbox() {
    for (const std::string& name : written) unlink(name.c_str());
    rmdir(dir.c_str());
  }
  std::vector<std::string> written;
};

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

// A memory stream that lives as long as the process, so that an invocation costs no stream of
// its own: each capture takes what was written since it began, and the stream starts afresh once
// it holds more than kLimit bytes.
class MemoryStream {
 public:
  FILE* Begin() {
    if (stream_ == nullptr || size_ > kLimit) Reopen();
    fflush(stream_);
    start_ = size_;
    return stream_;
  }
  std::string Take() {
    fflush(stream_);
    return std::string(buffer_ + start_, size_ - start_);
  }

 private:
  void Reopen() {
    if (stream_ != nullptr) fclose(stream_);
    free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
    stream_ = open_memstream(&buffer_, &size_);
    if (stream_ == nullptr) abort();
  }
  static constexpr size_t kLimit = size_t{1} << 20;
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0, start_ = 0;
};

// Puts standard output and standard error on memory streams for one invocation and back.
class CapturedStreams {
 public:
  CapturedStreams() {
    static MemoryStream memoryOut, memoryErr;
    out_ = &memoryOut;
    err_ = &memoryErr;
    fflush(stdout);
    fflush(stderr);
    savedOut_ = stdout;
    savedErr_ = stderr;
    stdout = out_->Begin();
    stderr = err_->Begin();
  }
  ~CapturedStreams() {
    if (stdout != savedOut_) Restore();
  }
  // Takes the text written to the memory streams and puts the process's streams back.
  void Restore() {
    out = out_->Take();
    err = err_->Take();
    stdout = savedOut_;
    stderr = savedErr_;
  }
  std::string out, err;

 private:
  MemoryStream* out_;
  MemoryStream* err_;
  FILE* savedOut_;
  FILE* savedErr_;
};

}  // namespace

std::string ScratchPath(const char* _name) {
  Sandbox& box = TheSandbox();
  std::string path = box.dir + "/" + _name;
  if (std::find(box.written.begin(), box.written.end(), path) == box.written.end())
    box.written.push_back(path);
  return path;
}

void WriteScratchFile(const std::string& _path, const uint8_t* _data, size_t _size) {
  FILE* f = fopen(_path.c_str(), "wb");
  if (f == nullptr) abort();
  const bool ok = fwrite(_data, 1, _size, f) == _size;
  if (fclose(f) != 0 || !ok) abort();
}

int RunCaptured(const std::function<int()>& _body, const std::function<void()>& _after,
                std::string* _out, std::string* _err) {
  SetFailureHandler(ThrowStatus);
  int status;
  {
    CapturedStreams streams;
    try {
      status = _body();
    } catch (const InvocationEnded& _e) {
      status = _e.status;
    }
    SetFailureHandler(nullptr);
    if (_after) _after();
    streams.Restore();
    *_out = std::move(streams.out);
    *_err = std::move(streams.err);
  }
  return status;
}

namespace {

// A small flow file for the command-line target: three flows, one of them returning to a node
// it has passed, so that revisits and shared nodes are reached whatever the options.
const char kFixture[] =
    "3\n"
    "0 8 4 2\n"
    "  30000 0.10 0.05 0.05 0.05 0.05 0.5\n"
    "  30004 0.20 0.10 0.10 0.10 0.05 0.5\n"
    "10002 4 2 3\n"
    "  40002 0.05 0.05 0.05 0.05 0.05 1.0\n"
    "  10002 0.15 0.10 0.10 0.05 0.10 0.8\n"
    "  10006 0.30 0.20 0.20 0.20 0.10 0.3\n"
    "20001 6 6 1\n"
    "  20005 0.25 0.20 0.20 0.15 0.10 0.4\n";

// The fixture's file in the scratch directory, written once per process.
const std::string& FixturePath() {
  static const std::string path = [] {
    std::string p = ScratchPath("fixture.in");
    WriteScratchFile(p, reinterpret_cast<const uint8_t*>(kFixture), sizeof(kFixture) - 1);
    return p;
  }();
  return path;
}

struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
  int flows;        // flows of the last run
  int longestPath;  // nodes of its longest path
};

Outcome Invoke(std::vector<std::string> _argv) {
  std::vector<char*> argv;
  for (std::string& a : _argv) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(_argv.size());

  // Every invocation resets the tables when it ends (below); this reset is for whatever ran in
  // the process before the first one (the other tests of a test binary).
  ResetInvocation();
  Outcome o;
  o.status = RunCaptured([&] { return RunInvocation(argc, argv.data()); },
                         [&] {
                           o.longestPath = 0;
                           for (int i = 0; i < numFlows; i++)
                             o.longestPath = std::max(o.longestPath, flows[i].flowLen);
                           o.flows = numFlows;
                           // While the memory streams are still in place: a failed invocation
                           // may hold one of them as its JSON stream.
                           ResetInvocation();
                         },
                         &o.out, &o.err);
  return o;
}

std::string Check(const Outcome& _o) { return CheckOutcome(_o.status, _o.out, _o.err); }

// An integer option value as the parser reads it.
long ValueOf(const std::string& _text) { return strtol(_text.c_str(), nullptr, 10); }

// Holds an integer option value to at most _cap, leaving every other text as it is.
void Cap(std::string* _value, long _cap) {
  if (ValueOf(*_value) > _cap) *_value = std::to_string(_cap);
}

// The command line of _data, its arguments separated by NUL bytes, after the program name; at
// most 63 arguments.
std::vector<std::string> SplitArguments(const uint8_t* _data, size_t _size) {
  std::vector<std::string> argv = {"velmora"};
  const char* p = reinterpret_cast<const char*>(_data);
  const char* end = p + _size;
  while (p < end && argv.size() < 64) {
    const char* stop = static_cast<const char*>(memchr(p, '\0', end - p));
    if (stop == nullptr) stop = end;
    argv.emplace_back(p, stop);
    p = stop + 1;
  }
  return argv;
}

}  // namespace

std::string RunFlowFileInput(const uint8_t* _data, size_t _size) {
  const std::string flows = ScratchPath("flows.in");
  WriteScratchFile(flows, _data, _size);
  // The first set keeps the file's windows and cache weights and reaches the compartmented
  // binomial sums, retransmissions, EAR and the final ACK, and every results file; the second
  // the per-hop policy, probabilistic sharing, target hops, compensation, the extremes report and
  // the simulation (at a small window, so that its work stays small); the third the literal
  // model, whose cost grows with the cube of the path length, and the sensitivities, whose cost
  // grows with the number of path positions times the path length, on few and short paths only.
  // Each set: its name, then option and value pairs.
  const std::vector<std::string> first = {"first",
                                          "-i",
                                          "10",
                                          "-r",
                                          "2",
                                          "-cp",
                                          "2",
                                          "-cs",
                                          "1",
                                          "-C",
                                          "3",
                                          "-rtx",
                                          "2",
                                          "-ear",
                                          "1",
                                          "-fai",
                                          "3",
                                          "-o",
                                          ScratchPath("out.txt"),
                                          "-json",
                                          ScratchPath("out.json"),
                                          "-csv",
                                          ScratchPath("out.csv"),
                                          "-svg",
                                          ScratchPath("out.svg")};
  const std::vector<std::string> second = {
      "second", "-i", "3",   "-mo", "1",   "-r", "2",  "-cp", "7",    "-a", "1.5",   "-cs", "2",
      "-C",     "5",  "-th", "3",   "-cc", "1",  "-W", "4",   "-sim", "16", "-json", "-"};
  const std::vector<std::string> literal = {"third",
                                            "-i",
                                            "2",
                                            "-ref",
                                            "1",
                                            "-cs",
                                            "1",
                                            "-C",
                                            "2",
                                            "-rtx",
                                            "1",
                                            "-ear",
                                            "1",
                                            "-fai",
                                            "2",
                                            "-o",
                                            ScratchPath("out.txt"),
                                            "-sens",
                                            "1",
                                            "-json",
                                            ScratchPath("out.json"),
                                            "-senscsv",
                                            ScratchPath("out.senscsv")};
  // Runs the flow file under one option set; "" when it ended soundly.
  auto run = [&](const std::vector<std::string>& _options, Outcome* _o) {
    std::vector<std::string> argv = {"velmora", "-f", flows};
    argv.insert(argv.end(), _options.begin() + 1, _options.end());
    *_o = Invoke(argv);
    const std::string problem = Check(*_o);
    return problem.empty() ? problem : "with the " + _options[0] + " option set: " + problem;
  };
  Outcome firstOutcome, o;
  std::string problem = run(first, &firstOutcome);
  if (problem.empty()) problem = run(second, &o);
  if (!problem.empty()) return problem;
  // The paths are the same under every set (one seed, and no set draws cache weights), so the
  // first set's tell whether the literal model's work stays small.
  if (firstOutcome.status == 0 && firstOutcome.flows <= 4 && firstOutcome.longestPath <= 25)
    return run(literal, &o);
  return "";
}

std::string RunArgumentsInput(const uint8_t* _data, size_t _size) {
  std::vector<std::string> argv = SplitArguments(_data, _size);

  // The fixture unless the input names its own file (which is then replaced by the fixture too);
  // an empty input stays the bare command, which prints the usage text.
  if (argv.size() > 1) argv.insert(argv.begin() + 1, {"-f", FixturePath()});

  // Options and values in pairs, as the parser takes them. Only counts whose sole effect is more
  // work are held down: runs, simulated packets, and with the literal model (whose cost grows with
  // the iterations) the iteration counts. Threads and retransmissions are left as they come.
  bool simulates = false, literal = false;
  long window = -1;
  for (size_t i = 2; i < argv.size(); i += 2) {
    const std::string& opt = argv[i - 1];
    std::string& val = argv[i];
    const bool fits = val.size() <= 255;  // longer names are refused; keep them
    if (opt == "-f") {
      if (fits && !val.empty()) val = FixturePath();
    } else if (opt == "-o" || opt == "-json" || opt == "-csv" || opt == "-svg" ||
               opt == "-senscsv") {
      // "-" is standard output for the results options, but a file of that name for -o.
      if (fits && !val.empty() && (val != "-" || opt == "-o"))
        val = ScratchPath(("out." + opt.substr(1)).c_str());
    } else if (opt == "-r") {
      Cap(&val, 3);
    } else if (opt == "-sim") {
      Cap(&val, 64);
      simulates = ValueOf(val) > 0;
    } else if (opt == "-W") {
      window = ValueOf(val);
    } else if (opt == "-ref") {
      literal = ValueOf(val) != 0;
    }
  }
  for (size_t i = 2; i < argv.size(); i += 2) {
    const std::string& opt = argv[i - 1];
    // The literal model's default of 1000 iterations is held down as well.
    if (literal && (opt == "-i" || opt == "-fai")) Cap(&argv[i], 100);
    // A simulated window is that many packets: a simulation of huge windows is only more work.
    if (simulates && window > 64 && opt == "-W") argv[i] = "64";
  }
  if (literal) argv.insert(argv.begin() + 1, {"-i", "100"});
  return Check(Invoke(argv));
}

int StopAtFinding(const std::string& _problem) {
  if (_problem.empty()) return 0;
  fprintf(stderr, "velmora fuzz finding: %s\n", _problem.c_str());
  abort();
}

namespace {

// The lines of _text, each without its line end.
std::vector<std::string> Lines(const std::string& _text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < _text.size();) {
    size_t end = _text.find('\n', at);
    if (end == std::string::npos) end = _text.size();
    lines.push_back(_text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool IsOutputFailure(const std::string& _message) {
  for (const char* start :
       {"Error: unable to open output file ", "Error: unable to write output file ",
        "Error: unable to write standard output"})
    if (_message.rfind(start, 0) == 0) return true;
  return false;
}

// The message of an error line of standard output: the line itself, or the message of a JSON
// error object (whose status must be the invocation's, or the output failures' own); "" when
// the line is no message. A malformed error object is a problem of its own.
std::string MessageOf(const std::string& _line, int _status, std::string* _problem) {
  if (_line.compare(0, 7, "Error: ") == 0) return _line;
  static const std::string kErrorObject = "{\"type\":\"error\"";
  if (_line.compare(0, kErrorObject.size(), kErrorObject) != 0) return "";
  const nlohmann::json o = nlohmann::json::parse(_line, nullptr, false);
  if (o.is_discarded() || !o.contains("message") || !o["message"].is_string() ||
      !o.contains("status") || !o["status"].is_number_integer()) {
    *_problem = "malformed error object: " + _line.substr(0, 300);
    return "";
  }
  const std::string message = o["message"];
  const int want = IsOutputFailure(message) ? kOutputFailureStatus : (_status & 0xff);
  if (o["status"] != want)
    *_problem = "error object with status " + o["status"].dump() + " in an invocation of status " +
                std::to_string(_status);
  if (message.compare(0, 7, "Error: ") != 0) *_problem = "error object without Error: " + message;
  return message;
}

}  // namespace

std::string CheckOutcome(int _status, const std::string& _out, const std::string& _err) {
  if (!_out.empty() && _out.back() != '\n') return "output does not end with a line end";
  if (!_err.empty() && _err.back() != '\n') return "standard error does not end with a line end";
  // Messages on standard output (text or JSON objects) and on standard error (text only, while a
  // results stream holds standard output); standard error holds nothing else.
  std::string problem;
  std::vector<std::string> outputFailures, others;
  bool lastOutIsMessage = false, otherOnErr = false;
  for (const std::string& line : Lines(_out)) {
    const std::string m = MessageOf(line, _status, &problem);
    if (!problem.empty()) return problem;
    lastOutIsMessage = !m.empty();
    if (m.empty()) continue;
    if (IsOutputFailure(m))
      outputFailures.push_back(m);
    else
      others.push_back(m);
  }
  const std::vector<std::string> errLines = Lines(_err);
  for (size_t k = 0; k < errLines.size(); k++) {
    const std::string& line = errLines[k];
    if (line.compare(0, 7, "Error: ") != 0)
      return "wrote to standard error: " + _err.substr(0, 300);
    if (IsOutputFailure(line)) {
      outputFailures.push_back(line);
    } else {
      others.push_back(line);
      otherOnErr = k + 1 == errLines.size();
    }
  }
  if (_status == 0) {
    if (!outputFailures.empty() || !others.empty())
      return "status 0 after an error line:\n" + _out.substr(0, 2000) + _err.substr(0, 300);
    return "";
  }
  if (_status == kOutputFailureStatus) {
    if (outputFailures.empty() || !others.empty())
      return "status 5 without output failures alone:\n" + _out.substr(0, 2000) +
             _err.substr(0, 300);
    return "";
  }
  static const int kStatuses[] = {2, 3, 4, -1, -2, -3, -4};
  bool known = false;
  for (int s : kStatuses) known = known || s == _status;
  if (!known) return "undocumented status " + std::to_string(_status);
  if (others.size() != 1 || !(lastOutIsMessage || otherOnErr))
    return "status " + std::to_string(_status) + " without exactly one final error line:\n" +
           _out.substr(0, 2000) + _err.substr(0, 300);
  return "";
}

namespace {

// What is wrong with the flow table and the grid that the reader built, or "": every path a
// walk of grid steps from its sender, within the table's limits, every path position holding
// exactly one entry of its flow at its node (the sender's without rates), and the used nodes
// exactly the nodes that hold entries.
std::string CheckNetwork() {
  char line[200];
  auto fail = [&](const char* _what, int _i, int _m) {
    snprintf(line, sizeof(line), "%s (flow %d, position %d)", _what, _i, _m);
    return std::string(line);
  };
  // Where each flow's positions start in one table of the positions an entry stands for.
  static std::vector<int> start;
  static std::vector<char> held;
  start.assign(numFlows + 1, 0);
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    if (f.flowLen < 1 || f.flowLen > kMaxPathNodes) return fail("path length out of range", i, 0);
    if (f.W < 1 || f.M < 0 || f.M > f.W) return fail("window or memory out of range", i, 0);
    if (f.nodes[0] != f.sender || f.nodes[f.flowLen - 1] != f.receiver)
      return fail("path does not run from the sender to the receiver", i, 0);
    for (int m = 0; m < f.flowLen; m++) {
      const int id = f.nodes[m];
      if (!InGrid(id)) return fail("path leaves the grid", i, m);
      if (m > 0 && std::abs(NodeX(id) - NodeX(f.nodes[m - 1])) +
                           std::abs(NodeY(id) - NodeY(f.nodes[m - 1])) !=
                       1)
        return fail("path is not a walk of grid steps", i, m);
    }
    start[i + 1] = start[i] + f.flowLen;
  }
  held.assign(start[numFlows], 0);
  // Every entry of every used node stands for a position of its flow's path at that node, no
  // two for the same one; as many entries as positions then leaves none without its entry.
  bool listed[kGridSize * kGridSize] = {};
  int entries = 0;
  for (int k = 0; k < numUsedNodes; k++) {
    const int u = usedNodes[k];
    if (u < 0 || u >= kGridSize * kGridSize || listed[u])
      return fail("used node listed twice", -1, k);
    listed[u] = true;
    const Node& n = nodes[u / kGridSize][u % kGridSize];
    if (n.numFlows < 1 || n.numFlows > kMaxNodeFlows) return fail("used node's count", -1, k);
    if (n.nodeID != MakeNodeID(u / kGridSize, u % kGridSize)) return fail("node's name", -1, k);
    for (int e = 0; e < n.numFlows; e++) {
      const Nodeflow& x = n.flows[e];
      const int i = x.flowIndex, m = x.nodePos;
      if (i < 0 || i >= numFlows || m < 0 || m >= flows[i].flowLen || flows[i].nodes[m] != n.nodeID)
        return fail("entry of no path position at its node", i, m);
      if (held[start[i] + m]++) return fail("path position with two entries", i, m);
      if (x.W != flows[i].W) return fail("entry's window is not the flow's", i, m);
      if (m == 0 && (x.M != flows[i].M || x.per_data != 0 || x.rawWeight != 0))
        return fail("sender's entry carries rates", i, m);
    }
    entries += n.numFlows;
  }
  if (entries != start[numFlows]) return fail("path positions without an entry", -1, entries);
  return "";
}

// The flows and the entries of their nodes into *_image, for comparing two builds of the same
// file.
void TakeNetworkImage(std::vector<int>* _image) {
  _image->clear();
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    _image->insert(_image->end(), {f.sender, f.receiver, f.W, f.M, f.flowLen});
    _image->insert(_image->end(), f.nodes, f.nodes + f.flowLen);
  }
  for (int k = 0; k < numUsedNodes; k++) {
    const Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    _image->push_back(usedNodes[k]);
    const int* words = reinterpret_cast<const int*>(n.flows);
    _image->insert(_image->end(), words, words + n.numFlows * sizeof(Nodeflow) / sizeof(int));
  }
}

// The reader's input file, kept open for writing: each input replaces its contents.
class InputFile {
 public:
  explicit InputFile(const char* _name) : path_(ScratchPath(_name)) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_ < 0) abort();
  }
  // The new contents over the old, then the file cut to their length: the file keeps its pages
  // from input to input.
  void Write(const uint8_t* _data, size_t _size) {
    if (_size > 0 && pwrite(fd_, _data, _size, 0) != static_cast<ssize_t>(_size)) abort();
    if (ftruncate(fd_, static_cast<off_t>(_size)) != 0) abort();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

std::string RunFlowReaderInput(const uint8_t* _data, size_t _size) {
  int status;
  return RunFlowReaderInput(_data, _size, &status);
}

std::string RunFlowReaderInput(const uint8_t* _data, size_t _size, int* _status) {
  static InputFile file("reader.in");
  file.Write(_data, _size);
  const std::string& path = file.path();
  // The reader's state as an invocation finds it: the default options naming the file, no
  // kept items, an empty grid. Only what the reader writes is cleared.
  SetDefaultArguments();
  snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", path.c_str());
  ForgetFlowFile();
  ClearNetwork();
  std::string out, err;
  srand(0);
  const int status = RunCaptured(
      [] {
        ReadInputFile();
        return 0;
      },
      nullptr, &out, &err);
  *_status = status;
  std::string problem = CheckOutcome(status, out, err);
  if (problem.empty() && infile != nullptr) problem = "the flow file is left open";
  if (problem.empty() && status == 0) problem = CheckNetwork();
  // A later run builds the same flows from the kept items: the same random sequence draws the
  // same paths.
  if (problem.empty() && status == 0 && FlowFileRecorded()) {
    static std::vector<int> first, again;
    TakeNetworkImage(&first);
    ClearNetwork();
    srand(0);
    FlowFileFailure failure;
    if (!ReplayFlowFile(&failure))
      problem = "the kept items fail where the file did not: " + failure.message;
    else if (TakeNetworkImage(&again), again != first)
      problem = "the kept items build other flows than the file";
  }
  ClearNetwork();
  ForgetFlowFile();
  return problem;
}

namespace {

// The options as the parser's rule makes them, worked out apart from it: each option's last
// pair wins, an integer value is read as strtol reads it and held to the range of an int.
std::string CheckOptions(const std::vector<std::string>& _argv) {
  struct IntOption {
    const char* name;
    int Args::*field;
  };
  static const IntOption kInts[] = {{"-W", &Args::W},
                                    {"-M", &Args::M},
                                    {"-C", &Args::C},
                                    {"-cp", &Args::cachePolicy},
                                    {"-cs", &Args::cacheSharing},
                                    {"-ex", &Args::exhaustive},
                                    {"-mo", &Args::outminonly},
                                    {"-cc", &Args::CFCompensation},
                                    {"-fai", &Args::ackIterations},
                                    {"-ear", &Args::ear},
                                    {"-nackcost", &Args::nack},
                                    {"-ntos", &Args::nackTOSrc},
                                    {"-r", &Args::numRuns},
                                    {"-i", &Args::iterations},
                                    {"-rtx", &Args::rtx},
                                    {"-rs", &Args::rseed},
                                    {"-th", &Args::targetHops},
                                    {"-j", &Args::threads},
                                    {"-ref", &Args::reference},
                                    {"-sim", &Args::simPackets}};
  struct NameOption {
    const char* name;
    char (Args::*field)[kMaxFileName + 1];
  };
  static const NameOption kNames[] = {{"-f", &Args::inputFilename},
                                      {"-o", &Args::outputFilename},
                                      {"-json", &Args::jsonFilename},
                                      {"-csv", &Args::csvFilename},
                                      {"-svg", &Args::svgFilename}};
  const Args parsed = args;
  SetDefaultArguments();
  Args expected = args;
  args = parsed;
  for (size_t i = 2; i < _argv.size(); i += 2) {
    const std::string& opt = _argv[i - 1];
    const char* val = _argv[i].c_str();
    for (const IntOption& o : kInts)
      if (opt == o.name)
        expected.*o.field = static_cast<int>(std::clamp(
            strtol(val, nullptr, 10), static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
    for (const NameOption& o : kNames)
      if (opt == o.name) snprintf(expected.*o.field, kMaxFileName + 1, "%s", val);
    if (opt == "-a") expected.a = strtod(val, nullptr);
    if (opt == "-b") expected.b = strtod(val, nullptr);
  }
  for (const IntOption& o : kInts)
    if (args.*o.field != expected.*o.field)
      return std::string(o.name) + " is " + std::to_string(args.*o.field) + ", not " +
             std::to_string(expected.*o.field);
  for (const NameOption& o : kNames)
    if (strcmp(args.*o.field, expected.*o.field) != 0) return std::string(o.name) + " differs";
  if (memcmp(&args.a, &expected.a, sizeof(double)) != 0 ||
      memcmp(&args.b, &expected.b, sizeof(double)) != 0)
    return "-a or -b differs";
  // What the parser accepts lies in the range that the rest of the program relies on.
  const Args& a = args;
  if (!(a.W == -1 || a.W > 0) || a.M < -1 || a.C < 0 || a.cachePolicy < 0 || a.cachePolicy > 7 ||
      a.cacheSharing < 0 || a.cacheSharing > 2 || a.a < 0 || a.b < 0 || a.numRuns < 1 ||
      a.iterations < 1 || a.iterations > 9999 || a.ackIterations < 0 || a.ackIterations > 9999 ||
      a.rtx < 0 || a.threads < 0 || a.simPackets < 0)
    return "an accepted value lies outside its range";
  return "";
}

}  // namespace

std::string RunOptionsInput(const uint8_t* _data, size_t _size) {
  std::vector<std::string> argv = SplitArguments(_data, _size);
  // A bare command line is the usage text, which the parser never sees.
  if (argv.size() < 2) return "";
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  SetDefaultArguments();
  std::string out, err;
  const int status = RunCaptured(
      [&] {
        ReadArguments(static_cast<int>(argv.size()), pointers.data());
        return 0;
      },
      nullptr, &out, &err);
  std::string problem = CheckOutcome(status, out, err);
  if (problem.empty() && status == 0) {
    if (!out.empty())
      problem = "the options printed: " + out.substr(0, 200);
    else
      problem = CheckOptions(argv);
  }
  SetDefaultArguments();
  return problem;
}
