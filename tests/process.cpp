#include "process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

std::string Slurp(int _fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = read(_fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

}  // namespace

void ExecVelmora(const std::vector<std::string>& _args) {
  std::vector<char*> argv;
  std::string bin = VELMORA_BIN;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const std::string& a : _args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(bin.c_str(), argv.data());
  _exit(127);
}

ProcessResult RunProgram(const std::vector<std::string>& _argv, const std::string& _dir) {
  char outName[] = "/tmp/velmora-out-XXXXXX";
  char errName[] = "/tmp/velmora-err-XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("mkstemp failed");

  pid_t pid = fork();
  if (pid == 0) {
    if (!_dir.empty() && chdir(_dir.c_str()) != 0) _exit(127);
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    for (const std::string& a : _argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ProcessResult r;
  lseek(outFd, 0, SEEK_SET);
  lseek(errFd, 0, SEEK_SET);
  r.out = Slurp(outFd);
  r.err = Slurp(errFd);
  close(outFd);
  close(errFd);
  unlink(outName);
  unlink(errName);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

ProcessResult RunVelmora(const std::vector<std::string>& _args, const std::string& _dir) {
  std::vector<std::string> argv = {VELMORA_BIN};
  argv.insert(argv.end(), _args.begin(), _args.end());
  return RunProgram(argv, _dir);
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
