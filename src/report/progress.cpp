// The progress line: runs done of the total, elapsed time and the time left at the mean pace of
// the runs so far. It is redrawn in place after a run (at most ten times a second) once the job
// has run a second, and erased after the last run, before the extremes report or the results
// files' last lines go out.
//
// It is drawn only where it cannot mix with the report: standard error must be a terminal, and
// standard output must not be one unless nothing goes there run by run (minimum-only mode). A
// report that scrolls by on the terminal shows its progress itself.
#include "report/progress.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "args.h"
#include "report/output_file.h"

namespace {

using Clock = std::chrono::steady_clock;

bool active = false;
int totalRuns = 0;
Clock::time_point start, lastDraw;
size_t shownLength = 0;  // characters of the line on screen, 0 when none is shown
// The same count for the interrupt handler, which erases the line with blanks of its own.
volatile sig_atomic_t shownForSignal = 0;
const char kBlanks[] = "                                                                ";

const double kDelaySeconds = 1.0;
const double kRedrawSeconds = 0.1;

double Seconds(Clock::duration _d) { return std::chrono::duration<double>(_d).count(); }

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

// Overwrites the line with blanks and returns to its start.
void Erase() {
  if (shownLength == 0) return;
  fprintf(stderr, "\r%s\r", std::string(shownLength, ' ').c_str());
  fflush(stderr);
  shownLength = 0;
  shownForSignal = 0;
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

}  // namespace

void StartProgress(int _totalRuns) {
  totalRuns = _totalRuns;
  start = Clock::now();
  shownLength = 0;
  shownForSignal = 0;
  AddInterruptCleanup(EraseOnSignal);
  active = isatty(fileno(stderr)) && (args.outminonly != 0 || !isatty(fileno(stdout)));
}

void UpdateProgress(int _runsDone) {
  if (!active) return;
  if (_runsDone >= totalRuns) {
    Erase();
    return;
  }
  const Clock::time_point now = Clock::now();
  const double elapsed = Seconds(now - start);
  if (elapsed < kDelaySeconds || _runsDone <= 0) return;
  if (shownLength > 0 && Seconds(now - lastDraw) < kRedrawSeconds) return;
  const double left = elapsed / _runsDone * (totalRuns - _runsDone);
  char line[160];
  snprintf(line, sizeof(line), "velmora: %d/%d runs, %s elapsed, about %s left", _runsDone,
           totalRuns, Duration(elapsed).c_str(), Duration(left).c_str());
  std::string text = line;
  // Blanks over the rest of a longer earlier line.
  const size_t length = text.size();
  if (shownLength > length) text += std::string(shownLength - length, ' ');
  fprintf(stderr, "\r%s", text.c_str());
  fflush(stderr);
  shownLength = length > shownLength ? length : shownLength;
  shownForSignal = static_cast<sig_atomic_t>(shownLength);
  lastDraw = now;
}

void FinishProgress() {
  Erase();
  active = false;
}
