// velmora: the entry point. The invocation itself, from the options to the last report, is in
// run.cpp, where a harness can call it too.
#include "run.h"

int main(int argc, char** argv) { return RunInvocation(argc, argv); }
