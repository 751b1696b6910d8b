// A self-updating progress line on standard error, only when it is a terminal and the job runs
// longer than about a second; nothing at all otherwise.
#ifndef VELMORA_IO_PROGRESS_H_
#define VELMORA_IO_PROGRESS_H_

#include <chrono>
#include <cstddef>

// One progress line: "velmora: <done>/<total> <unit>, <elapsed> elapsed, about <left> left".
class ProgressLine {
 public:
  // Starts the count of _total items named _unit ("runs", "points"); the line is drawn only
  // when _shown. With _totalWork above 0 the items differ in cost: the time left is that of the
  // work left at the pace of the work done, which Update is then given.
  void Start(long _total, const char* _unit, bool _shown, double _totalWork = 0);
  // After _done items (and _workDone of the total work): redraws the line, at most ten times a
  // second once a second has passed; erases it after the last item.
  void Update(long _done, double _workDone = 0);
  // Erases the line and draws no more.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  void Erase();

  bool active_ = false;
  long total_ = 0;
  double totalWork_ = 0;
  const char* unit_ = "runs";
  Clock::time_point start_, lastDraw_;
  size_t shownLength_ = 0;  // characters of the line on screen, 0 when none is shown
};

// The runs of the invocation, on its own line: shown where it cannot mix with the report, that
// is when standard error is a terminal and standard output is not one unless nothing goes there
// run by run (minimum-only mode, _minimumOnly).
void StartProgress(int _totalRuns, bool _minimumOnly);
void UpdateProgress(int _runsDone);
void FinishProgress();

#endif  // VELMORA_IO_PROGRESS_H_
