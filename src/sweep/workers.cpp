#include "sweep/workers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The workers' process ids, for KillWorkers; entries 0..numWorkers-1 are running.
std::vector<pid_t> workerPids;
volatile sig_atomic_t numWorkers = 0;

// A point's outcome on the pipe: this header, then the message, the CSV and the JSON bytes.
struct FrameHeader {
  int64_t point;
  int32_t status;
  uint32_t messageSize;
  uint64_t csvSize;
  uint64_t jsonSize;
};

// The largest pipe buffer that an unprivileged process may ask for by default: the worker runs
// ahead by about this much.
const int kPipeBytes = 1 << 20;

bool WriteAll(int _fd, const char* _data, size_t _size) {
  while (_size > 0) {
    const ssize_t n = write(_fd, _data, _size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    _data += n;
    _size -= static_cast<size_t>(n);
  }
  return true;
}

// The read end of one worker's pipe, read through a buffer of its own.
class PipeReader {
 public:
  explicit PipeReader(int _fd) : fd_(_fd), buffer_(1 << 16) {}
  // Reads exactly _size bytes; false at the end of the pipe before them.
  bool Read(char* _out, size_t _size) {
    while (_size > 0) {
      if (at_ == end_) {
        // A large payload goes straight to its place.
        if (_size >= buffer_.size()) {
          const ssize_t n = read(fd_, _out, _size);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          _out += n;
          _size -= static_cast<size_t>(n);
          continue;
        }
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at_ = 0;
        end_ = static_cast<size_t>(n);
      }
      const size_t take = std::min(_size, end_ - at_);
      memcpy(_out, buffer_.data() + at_, take);
      at_ += take;
      _out += take;
      _size -= take;
    }
    return true;
  }
  bool ReadString(std::string* _s, size_t _size) {
    _s->resize(_size);
    return Read(&(*_s)[0], _size);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t at_ = 0, end_ = 0;
};

// A worker's frames are handed to the pipe together, when they hold this many bytes or when the
// oldest of them has waited this long: one write per frame would be one system call and one
// wake-up of the sweep per point, a good part of a short point's time. The wait is checked as
// each point ends, so a point's results reach the sweep at most the wait or the time of the
// point after it later, and points that take longer than the wait go one frame at a time.
const size_t kBatchBytes = 1 << 16;
const std::chrono::milliseconds kBatchWait(5);

// The worker's life: its points, one frame each, then the end of the process without the exit
// handlers or the flushing of streams it shares with the sweep.
[[noreturn]] void Work(int _fd, long _first, long _last, int _step,
                       const std::function<void(long, PointOutcome*)>& _evaluate) {
  using Clock = std::chrono::steady_clock;
  PointOutcome o;
  std::string frames;
  Clock::time_point oldest;
  for (long p = _first; p < _last; p += _step) {
    o = PointOutcome();
    _evaluate(p, &o);
    const FrameHeader h{p, o.status, static_cast<uint32_t>(o.message.size()), o.csv.size(),
                        o.json.size()};
    const Clock::time_point now = Clock::now();
    if (frames.empty()) oldest = now;
    frames.append(reinterpret_cast<const char*>(&h), sizeof(h));
    frames += o.message;
    frames += o.csv;
    frames += o.json;
    const bool last = o.status != 0 || p + _step >= _last;
    if (last || frames.size() >= kBatchBytes || now - oldest >= kBatchWait) {
      if (!WriteAll(_fd, frames.data(), frames.size())) _exit(1);
      frames.clear();
    }
    if (o.status != 0) break;
  }
  _exit(0);
}

// How a worker ended, for the sweep's error line.
std::string Ending(int _wstatus) {
  if (WIFSIGNALED(_wstatus)) return "was killed by signal " + std::to_string(WTERMSIG(_wstatus));
  if (WIFEXITED(_wstatus)) return "ended with status " + std::to_string(WEXITSTATUS(_wstatus));
  return "ended";
}

}  // namespace

void KillWorkers() {
  for (int w = 0; w < numWorkers; w++) kill(workerPids[w], SIGKILL);
}

int EvaluateInWorkers(long _first, long _last, int _workers,
                      const std::function<void(long, PointOutcome*)>& _evaluate,
                      const std::function<bool(long, const PointOutcome&)>& _take,
                      std::string* _message) {
  workerPids.assign(static_cast<size_t>(_workers), 0);
  numWorkers = 0;
  std::vector<PipeReader> readers;
  readers.reserve(static_cast<size_t>(_workers));
  const pid_t sweep = getpid();
  fflush(stdout);
  fflush(stderr);
  int status = 0;
  for (int w = 0; w < _workers; w++) {
    int fds[2];
    if (pipe(fds) != 0) {
      *_message = std::string("Error: no pipe for a worker process: ") + strerror(errno);
      status = 1;
      break;
    }
    fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    const pid_t pid = fork();
    if (pid < 0) {
      *_message = std::string("Error: no worker process: ") + strerror(errno);
      close(fds[0]);
      close(fds[1]);
      status = 1;
      break;
    }
    if (pid == 0) {
      // The worker dies with the sweep, and an interrupt ends it as it is.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != sweep) _exit(1);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
      close(fds[0]);
      for (const PipeReader& r : readers) close(r.fd());
      Work(fds[1], _first + w, _last, _workers, _evaluate);
    }
    close(fds[1]);
    readers.emplace_back(fds[0]);
    workerPids[w] = pid;
    numWorkers = w + 1;
  }

  // The outcomes in point order: point p comes from worker (p - _first) mod _workers.
  PointOutcome o;
  FrameHeader h;
  bool stopped = false;
  for (long p = _first; status == 0 && !stopped && p < _last; p++) {
    const int w = static_cast<int>((p - _first) % _workers);
    PipeReader& r = readers[w];
    if (!r.Read(reinterpret_cast<char*>(&h), sizeof(h)) || h.point != p ||
        !r.ReadString(&o.message, h.messageSize) || !r.ReadString(&o.csv, h.csvSize) ||
        !r.ReadString(&o.json, h.jsonSize)) {
      int wstatus = 0;
      waitpid(workerPids[w], &wstatus, 0);
      workerPids[w] = 0;
      *_message = "Error: the worker process of point " + std::to_string(p) + " " +
                  Ending(wstatus) + " before its results";
      status = 1;
      break;
    }
    o.status = h.status;
    stopped = !_take(p, o);
  }

  // Every worker has sent its last frame by now, unless the sweep stops early.
  const bool early = status != 0 || stopped;
  for (int w = 0; w < numWorkers; w++) {
    close(readers[w].fd());
    if (workerPids[w] == 0) continue;
    if (early) kill(workerPids[w], SIGKILL);
    int wstatus = 0;
    while (waitpid(workerPids[w], &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (!early && status == 0 && !(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)) {
      *_message = "Error: a worker process " + Ending(wstatus) + " after its results";
      status = 1;
    }
  }
  numWorkers = 0;
  return status;
}
