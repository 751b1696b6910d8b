// Points of a sweep evaluated by worker processes. The model's tables are process-wide, so one
// process evaluates one point at a time; several points at once need several processes. Each
// worker is forked from the sweep once its points are read and checked, evaluates its share of
// the points one after another in its own copy of the tables, and streams every point's outcome
// back through a pipe; the sweep takes the outcomes in point order.
#ifndef VELMORA_SWEEP_WORKERS_H_
#define VELMORA_SWEEP_WORKERS_H_

#include <functional>
#include <string>

// What the evaluation of one point gives the sweep: its status and error line, and its results
// as the sweep writes them.
struct PointOutcome {
  int status = 0;
  std::string message;
  std::string csv, json;
};

// Evaluates the points _first.._last-1 on _workers worker processes and calls _take in this
// process with each point's outcome, in point order. Worker w evaluates the points _first + w,
// _first + w + _workers, ... with _evaluate, one after another, so that neighbouring points,
// which often cost alike, are spread over all workers; a worker runs ahead of the sweep by at
// most its pipe's capacity, so only that much is held in memory, whatever the number of points.
// A worker stops after a point that failed. When _take returns false, or when a worker ends
// without a point's outcome, the workers are stopped at once. Returns 0, or 1 with the error
// line in *_message when a worker could not be started or ended without a point's outcome.
int EvaluateInWorkers(long _first, long _last, int _workers,
                      const std::function<void(long, PointOutcome*)>& _evaluate,
                      const std::function<bool(long, const PointOutcome&)>& _take,
                      std::string* _message);

// Kills every running worker; safe in a signal handler.
void KillWorkers();

#endif  // VELMORA_SWEEP_WORKERS_H_
