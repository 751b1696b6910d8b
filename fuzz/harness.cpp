#include "harness.h"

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

int StopAtFinding(const std::string& _problem) {
  if (_problem.empty()) return 0;
  fprintf(stderr, "velmora fuzz finding: %s\n", _problem.c_str());
  abort();
}

std::vector<std::string> SplitLines(const std::string& _text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < _text.size();) {
    size_t end = _text.find('\n', at);
    if (end == std::string::npos) end = _text.size();
    lines.push_back(_text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

namespace {

bool IsOutputFailure(const std::string& _message) {
  for (const char* start :
       {"Error: unable to open output file ", "Error: unable to write output file ",
        "Error: unable to write standard output"})
    if (_message.rfind(start, 0) == 0) return true;
  return false;
}

// A warning of an unknown option, which the invocation ignores with its value and goes on.
bool IsWarning(const std::string& _message) {
  static const std::string kStart = "Warning: unknown option ",
                           kEnd = " ignored; see velmora --help";
  return _message.compare(0, kStart.size(), kStart) == 0 && _message.size() >= kEnd.size() &&
         _message.compare(_message.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
}

// The problem of a line of standard output that is a JSON warning object, or "".
std::string WarningObjectProblem(const std::string& _line) {
  const nlohmann::json o = nlohmann::json::parse(_line, nullptr, false);
  if (o.is_discarded() || o.size() != 2 || !o.contains("message") || !o["message"].is_string() ||
      !IsWarning(o["message"]))
    return "malformed warning object: " + _line.substr(0, 300);
  return "";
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
  for (const std::string& line : SplitLines(_out)) {
    if (line.rfind("{\"type\":\"warning\"", 0) == 0) {
      problem = WarningObjectProblem(line);
      if (!problem.empty()) return problem;
      continue;
    }
    const std::string m = MessageOf(line, _status, &problem);
    if (!problem.empty()) return problem;
    lastOutIsMessage = !m.empty();
    if (m.empty()) continue;
    if (IsOutputFailure(m))
      outputFailures.push_back(m);
    else
      others.push_back(m);
  }
  const std::vector<std::string> errLines = SplitLines(_err);
  for (size_t k = 0; k < errLines.size(); k++) {
    const std::string& line = errLines[k];
    if (IsWarning(line) || line + "\n" == kHelpHint) continue;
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
