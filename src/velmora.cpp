// velmora: the entry point. The invocation itself, from the options to the last report, is in
// run.cpp, where a harness can call it too; a sweep of many invocations is in sweep/. The
// optimiser (-optimize 1) is a program of its own, velmora-optimize, which this one becomes.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "failure.h"
#include "run.h"
#include "sweep/sweep.h"

namespace {

// Whether the command line asks for the optimiser: its last -optimize is not 0.
bool OptimizeRequested(int _argc, char** _argv) {
  bool requested = false;
  for (int i = 1; i + 1 < _argc; i += 2)
    if (strcmp(_argv[i], "-optimize") == 0) requested = IntValue(_argv[i + 1]) != 0;
  return requested;
}

// Replaces this process by velmora-optimize from the folder of the running program (never one
// found on the PATH), with the same arguments. The optimiser links a shared library, which
// this program, linked statically for a fast start, does not load; it returns only when the
// optimiser cannot be started.
int RunOptimizer(int _argc, char** _argv) {
  SetMessageForm(MessageFormOf(_argc, _argv));
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", &self[0], self.size() - 1);
  if (n <= 0) Fail(127, "Error: -optimize: the folder of the running program is unknown\n");
  self.resize(static_cast<size_t>(n));
  const std::string program = self.substr(0, self.rfind('/') + 1) + "velmora-optimize";
  std::vector<char*> argv(_argv, _argv + _argc);
  argv[0] = const_cast<char*>(program.c_str());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  Fail(127, "Error: -optimize needs the program %s: %s\n", OneLine(program.c_str()).c_str(),
       strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (OptimizeRequested(argc, argv)) return RunOptimizer(argc, argv);
  if (SweepRequested(argc, argv)) return RunSweep(argc, argv);
  return RunInvocation(argc, argv);
}
