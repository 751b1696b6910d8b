// The progress line: items done of the total, elapsed time and the time left at the mean pace of
// the items so far (of their work, where the items differ in cost). It is redrawn in place after an item (at most ten times a second) once the
// job has run a second, and erased after the last item, before the extremes report or the
// results files' last lines go out.
//
// An invocation's line counts runs. It is drawn only where it cannot mix with the report:
// standard error must be a terminal, and standard output must not be one unless nothing goes
// there run by run (minimum-only mode). A report that scrolls by on the terminal shows its
// progress itself.
#include "io/progress.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "io/output_file.h"

namespace {

// The length of the line on screen for the interrupt handler, which erases it with blanks of
// its own; one line at most is on screen at a time.
volatile sig_atomic_t shownForSignal = 0;
const char kBlanks[] = "                                                                ";

const double kDelaySeconds = 1.0;
const double kRedrawSeconds = 0.1;

template <class Duration>
double Seconds(Duration _d) {
  return std::chrono::duration<double>(_d).count();
}

// m:ss, or h:mm:ss from an hour on.
std::string Duration(double _seconds) {
  long s = static_cast<long>(_seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(buf, sizeof(buf), "%ld:%02ld", s / 60, s % 60);
  return buf;
}

// Erase for the interrupt handler: only write(2), which is async-signal-safe. Anything the
// stream still buffers for standard error is lost with the process; the line is drawn with a
// flush every time, so nothing of it is.
void EraseOnSignal() {
  ssize_t ignored = 0;
  sig_atomic_t left = shownForSignal;
  if (left <= 0) return;
  ignored += write(2, "\r", 1);
  while (left > 0) {
    const sig_atomic_t n = left < static_cast<sig_atomic_t>(sizeof(kBlanks) - 1)
                               ? left
                               : static_cast<sig_atomic_t>(sizeof(kBlanks) - 1);
    ignored += write(2, kBlanks, n);
    left -= n;
  }
  ignored += write(2, "\r", 1);
  (void)ignored;
}

ProgressLine runs;

}  // namespace

// Overwrites the line with blanks and returns to its start.
void ProgressLine::Erase() {
  if (shownLength_ == 0) return;
  fprintf(stderr, "\r%s\r", std::string(shownLength_, ' ').c_str());
  fflush(stderr);
  shownLength_ = 0;
  shownForSignal = 0;
}

void ProgressLine::Start(long _total, const char* _unit, bool _shown, double _totalWork) {
  total_ = _total;
  totalWork_ = _totalWork;
  unit_ = _unit;
  start_ = Clock::now();
  shownLength_ = 0;
  shownForSignal = 0;
  AddInterruptCleanup(EraseOnSignal);
  active_ = _shown;
}

void ProgressLine::Update(long _done, double _workDone) {
  if (!active_) return;
  if (_done >= total_) {
    Erase();
    return;
  }
  const Clock::time_point now = Clock::now();
  const double elapsed = Seconds(now - start_);
  if (elapsed < kDelaySeconds || _done <= 0) return;
  if (shownLength_ > 0 && Seconds(now - lastDraw_) < kRedrawSeconds) return;
  const double left = totalWork_ > 0 && _workDone > 0
                          ? elapsed / _workDone * (totalWork_ > _workDone ? totalWork_ - _workDone : 0)
                          : elapsed / _done * (total_ - _done);
  char line[160];
  snprintf(line, sizeof(line), "velmora: %ld/%ld %s, %s elapsed, about %s left", _done, total_,
           unit_, Duration(elapsed).c_str(), Duration(left).c_str());
  std::string text = line;
  // Blanks over the rest of a longer earlier line.
  const size_t length = text.size();
  if (shownLength_ > length) text += std::string(shownLength_ - length, ' ');
  // The interrupt handler learns the length before the line is written: a signal that comes
  // while it is drawn still erases all of it.
  shownLength_ = length > shownLength_ ? length : shownLength_;
  shownForSignal = static_cast<sig_atomic_t>(shownLength_);
  fprintf(stderr, "\r%s", text.c_str());
  fflush(stderr);
  lastDraw_ = now;
}

void ProgressLine::Finish() {
  Erase();
  active_ = false;
}

void StartProgress(int _totalRuns, bool _minimumOnly) {
  runs.Start(_totalRuns, "runs",
             isatty(fileno(stderr)) && (_minimumOnly || !isatty(fileno(stdout))));
}

void UpdateProgress(int _runsDone) { runs.Update(_runsDone); }

void FinishProgress() { runs.Finish(); }
