// A sweep: one invocation per point of a points file (-sweep FILE), with the options of the
// command line for every point and the point's values over them, evaluated in this process or
// spread over worker processes (-j), and the results of all points written in point order to one
// CSV table and one JSON Lines file.
#ifndef VELMORA_SWEEP_SWEEP_H_
#define VELMORA_SWEEP_SWEEP_H_

// Whether the command line asks for a sweep (-sweep or -points among its options).
bool SweepRequested(int _argc, char** _argv);

// Runs the sweep of the command line and returns its exit status (0); a failure ends it earlier
// through EndWithStatus, having written no results file.
int RunSweep(int _argc, char** _argv);

#endif  // VELMORA_SWEEP_SWEEP_H_
