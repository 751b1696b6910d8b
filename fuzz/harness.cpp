#include "harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "failure.h"
#include "network/network.h"
#include "run.h"

namespace {

// What a failure ends instead of the process.
struct InvocationEnded {
  int status;
};

[[noreturn]] void ThrowStatus(int _status) { throw InvocationEnded{_status}; }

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

// The scratch directory every file of the harness lives in, made once per process.
struct Sandbox {
  std::string dir;
  Sandbox() {
    char tmpl[] = "/tmp/velmora-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    FILE* f = fopen(Path("fixture.in").c_str(), "w");
    if (f == nullptr) abort();
    fputs(kFixture, f);
    fclose(f);
  }
  ~Sandbox() {
    for (const char* name :
         {"fixture.in", "flows.in", "out.txt", "out.o", "out.json", "out.csv", "out.svg",
          "out.senscsv"})
      unlink(Path(name).c_str());
    rmdir(dir.c_str());
  }
  std::string Path(const char* _name) const { return dir + "/" + _name; }
};

const Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
  int flows;        // flows of the last run
  int longestPath;  // nodes of its longest path
};

// Puts standard output and standard error on memory streams for one invocation and back.
class CapturedStreams {
 public:
  CapturedStreams() {
    fflush(stdout);
    fflush(stderr);
    savedOut_ = stdout;
    savedErr_ = stderr;
    stdout = open_memstream(&out_, &outSize_);
    stderr = open_memstream(&err_, &errSize_);
    if (stdout == nullptr || stderr == nullptr) abort();
  }
  ~CapturedStreams() {
    if (stdout != savedOut_) Restore();
    free(out_);
    free(err_);
  }
  // Closes the memory streams and takes their text.
  void Restore() {
    fclose(stdout);
    fclose(stderr);
    stdout = savedOut_;
    stderr = savedErr_;
    out.assign(out_, outSize_);
    err.assign(err_, errSize_);
  }
  std::string out, err;

 private:
  FILE* savedOut_;
  FILE* savedErr_;
  char* out_ = nullptr;
  char* err_ = nullptr;
  size_t outSize_ = 0, errSize_ = 0;
};

Outcome Invoke(std::vector<std::string> _argv) {
  TheSandbox();
  std::vector<char*> argv;
  for (std::string& a : _argv) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(_argv.size());

  // Every invocation resets the tables when it ends (below); this reset is for whatever ran in
  // the process before the first one (the other tests of a test binary).
  ResetInvocation();
  SetFailureHandler(ThrowStatus);
  CapturedStreams streams;
  int status;
  try {
    status = RunInvocation(argc, argv.data());
  } catch (const InvocationEnded& _e) {
    status = _e.status;
  }
  SetFailureHandler(nullptr);
  int longest = 0;
  for (int i = 0; i < numFlows; i++) longest = std::max(longest, flows[i].flowLen);
  const int flowCount = numFlows;
  // While the memory streams are still in place: a failed invocation may hold one of them as its
  // JSON stream.
  ResetInvocation();
  streams.Restore();
  return Outcome{status, streams.out, streams.err, flowCount, longest};
}

std::string Check(const Outcome& _o) { return CheckOutcome(_o.status, _o.out, _o.err); }

bool WriteFile(const std::string& _path, const uint8_t* _data, size_t _size) {
  FILE* f = fopen(_path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(_data, 1, _size, f) == _size;
  return fclose(f) == 0 && ok;
}

// An integer option value as the parser reads it.
long ValueOf(const std::string& _text) { return strtol(_text.c_str(), nullptr, 10); }

// Holds an integer option value to at most _cap, leaving every other text as it is.
void Cap(std::string* _value, long _cap) {
  if (ValueOf(*_value) > _cap) *_value = std::to_string(_cap);
}

}  // namespace

std::string RunFlowFileInput(const uint8_t* _data, size_t _size) {
  const Sandbox& box = TheSandbox();
  const std::string flows = box.Path("flows.in");
  if (!WriteFile(flows, _data, _size)) abort();
  // The first set keeps the file's windows and cache weights and reaches the compartmented
  // binomial sums, retransmissions, EAR and the final ACK, the sensitivities, and every results
  // file; the second the per-hop policy, probabilistic sharing, target hops, compensation, the
  // extremes report and the simulation (at a small window, so that its work stays small); the
  // third the literal model, whose cost grows with the cube of the path length, on few and short
  // paths only.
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
                                          box.Path("out.txt"),
                                          "-json",
                                          box.Path("out.json"),
                                          "-csv",
                                          box.Path("out.csv"),
                                          "-svg",
                                          box.Path("out.svg"),
                                          "-sens",
                                          "1",
                                          "-senscsv",
                                          box.Path("out.senscsv")};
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
                                            box.Path("out.txt")};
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
  const Sandbox& box = TheSandbox();
  std::vector<std::string> argv = {"velmora"};
  const char* p = reinterpret_cast<const char*>(_data);
  const char* end = p + _size;
  while (p < end && argv.size() < 64) {
    const char* stop = static_cast<const char*>(memchr(p, '\0', end - p));
    if (stop == nullptr) stop = end;
    argv.emplace_back(p, stop);
    p = stop + 1;
  }

  // The fixture unless the input names its own file (which is then replaced by the fixture too);
  // an empty input stays the bare command, which prints the usage text.
  if (argv.size() > 1) argv.insert(argv.begin() + 1, {"-f", box.Path("fixture.in")});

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
      if (fits && !val.empty()) val = box.Path("fixture.in");
    } else if (opt == "-o" || opt == "-json" || opt == "-csv" || opt == "-svg" ||
               opt == "-senscsv") {
      // "-" is standard output for the results options, but a file of that name for -o.
      if (fits && !val.empty() && (val != "-" || opt == "-o"))
        val = box.Path(("out." + opt.substr(1)).c_str());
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
