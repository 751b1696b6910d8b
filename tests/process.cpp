#include "process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

std::string Slurp(int _fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(_fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The two files that take a child's standard output and standard error, removed once read.
struct CapturedOutput {
  char outName[32] = "/tmp/velmora-out-XXXXXX";
  char errName[32] = "/tmp/velmora-err-XXXXXX";
  int outFd, errFd;

  CapturedOutput() {
    outFd = mkstemp(outName);
    errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");
  }
  // In the child: standard output and standard error into the files.
  void Redirect() const {
    dup2(outFd, 1);
    dup2(errFd, 2);
  }
  // In the parent, once the child has ended with _wstatus: what it wrote, and its status.
  ProcessResult Collect(int _wstatus) {
    ProcessResult r;
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    r.out = Slurp(outFd);
    r.err = Slurp(errFd);
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    r.status = WIFEXITED(_wstatus) ? WEXITSTATUS(_wstatus) : -1;
    return r;
  }
};

}  // namespace

namespace {

// Replaces the calling (child) process by the program _argv[0] with the arguments after it.
[[noreturn]] void ExecProgram(const std::vector<std::string>& _argv) {
  std::vector<char*> argv;
  for (const std::string& a : _argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// Runs _exec in a child in the working directory _dir with its output captured; _inChild is
// called just before _exec, and the child ends with status 127 when it returns false.
ProcessResult RunChild(const std::function<void()>& _exec, const std::function<bool()>& _inChild,
                       const std::string& _dir) {
  CapturedOutput output;
  pid_t pid = fork();
  if (pid == 0) {
    if (!_dir.empty() && chdir(_dir.c_str()) != 0) _exit(127);
    output.Redirect();
    if (!_inChild()) _exit(127);
    _exec();
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return output.Collect(wstatus);
}

}  // namespace

void ExecVelmora(const std::vector<std::string>& _args) {
  std::vector<std::string> argv{VELMORA_BIN};
  argv.insert(argv.end(), _args.begin(), _args.end());
  ExecProgram(argv);
}

ProcessResult RunProgram(const std::vector<std::string>& _argv, const std::string& _dir) {
  return RunChild([&] { ExecProgram(_argv); }, [] { return true; }, _dir);
}

ProcessResult RunVelmora(const std::vector<std::string>& _args, const std::string& _dir) {
  return RunVelmoraWith(
      _args, [] { return true; }, _dir);
}

ProcessResult RunVelmoraWith(const std::vector<std::string>& _args,
                             const std::function<bool()>& _inChild, const std::string& _dir) {
  return RunChild([&] { ExecVelmora(_args); }, _inChild, _dir);
}

WatchedRun RunVelmoraWatched(const std::vector<std::string>& _args,
                             const std::function<void(int _fd)>& _feed, int _limitSeconds) {
  CapturedOutput output;
  int input[2];
  if (pipe(input) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    output.Redirect();
    ExecVelmora(_args);
  }
  pid_t feeder = -1;
  if (_feed) {
    feeder = fork();
    if (feeder == 0) {
      close(input[0]);
      signal(SIGPIPE, SIG_DFL);
      _feed(input[1]);
      _exit(0);
    }
  }
  close(input[0]);
  close(input[1]);

  WatchedRun w{};
  int wstatus = 0;
  struct rusage usage {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(_limitSeconds);
  w.finished = true;
  while (wait4(pid, &wstatus, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      wait4(pid, &wstatus, 0, &usage);
      w.finished = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (feeder > 0) {
    kill(feeder, SIGKILL);  // a feeder still writing to a reader that has ended
    waitpid(feeder, nullptr, 0);
  }
  w.peakKilobytes = usage.ru_maxrss;
  w.result = output.Collect(wstatus);
  return w;
}

TempDir::TempDir() {
  char name[] = "/tmp/velmora-test-XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& _name, const std::string& _text) const {
  std::string p = File(_name);
  std::ofstream(p, std::ios::binary) << _text;
  return p;
}

std::string ReadFile(const std::string& _path) {
  std::ifstream in(_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileExists(const std::string& _path) {
  struct stat st;
  return stat(_path.c_str(), &st) == 0;
}

std::vector<std::string> DirectoryEntries(const std::string& _dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(_dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
