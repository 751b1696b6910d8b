// One invocation of velmora: the options, then every run (flow file, paths, cache weights, cost
// model, report), then the extremes report and the result files.
#ifndef VELMORA_RUN_H_
#define VELMORA_RUN_H_

// Runs the invocation given by the command line and returns its exit status: 0, or
// kOutputFailureStatus when an output file or standard output could not be written; any other
// failure ends it earlier through EndWithStatus.
int RunInvocation(int _argc, char** _argv);

// Returns every process-wide table that one invocation leaves behind to its state at start-up,
// closing any file a failed invocation left open, so that a harness can run many invocations
// in one process.
void ResetInvocation();

#endif  // VELMORA_RUN_H_
