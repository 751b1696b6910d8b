// velmora: the entry point. The invocation itself, from the options to the last report, is in
// run.cpp, where a harness can call it too; a sweep of many invocations is in sweep/.
#include "run.h"
#include "sweep/sweep.h"

int main(int argc, char** argv) {
  if (SweepRequested(argc, argv)) return RunSweep(argc, argv);
  return RunInvocation(argc, argv);
}
