// The progress line, end to end: the built program with standard error on a pipe (nothing may
// appear) and on a pseudo-terminal (the line appears, updates in place and is erased), on a job
// made long enough to pass the one-second delay on any machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/progress.h"
#include "process.h"
#include "report/text_report.h"

namespace {

struct PtyResult {
  std::string terminal;  // everything the program wrote to the pseudo-terminal
  std::string out;       // standard output, when it went to a file
  int status;
};

// Whether this machine can open a pseudo-terminal at all (a root without devpts cannot).
bool PtyAvailable() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  close(master);
  close(slave);
  return true;
}

// Runs velmora with standard error on a new pseudo-terminal, and standard output on the same
// terminal (_stdoutToo) or in a file. With _signal, the program is sent that signal once the
// progress line has appeared.
PtyResult RunOnPty(const std::vector<std::string>& _args, bool _stdoutToo, int _signal = 0) {
  PtyResult r{"", "", -1};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return r;
  }
  char outName[] = "/tmp/velmora-pty-out-XXXXXX";
  int outFd = mkstemp(outName);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    dup2(slave, 2);
    dup2(_stdoutToo ? slave : outFd, 1);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    ExecVelmora(_args);
  }
  close(slave);
  // Read until the program has closed its side (EIO), so that it never blocks on a full
  // terminal buffer.
  char buf[65536];
  for (;;) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n > 0) {
      r.terminal.append(buf, static_cast<size_t>(n));
      if (_signal != 0 && r.terminal.find("velmora: ") != std::string::npos) {
        kill(pid, _signal);
        _signal = 0;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(master);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  close(outFd);
  r.out = ReadFile(outName);
  unlink(outName);
  return r;
}

double Seconds(std::chrono::steady_clock::duration _d) {
  return std::chrono::duration<double>(_d).count();
}

class ProgressTest : public ::testing::Test {
 protected:
  // Options of a job that runs at least three seconds, whatever the speed of the machine and of
  // the build, in minimum-only mode too (which writes no report run by run and is the faster
  // one): the number of runs grows from the time of the last try until it does. Three times
  // the line's delay, so that the job still outlasts it when a loaded machine that timed it
  // becomes idle. The plain job
  // then also shows that a job past the delay writes nothing to a standard error that is not a
  // terminal. Timed once, by the first test that needs it: a test that skips for want of a
  // pseudo-terminal decides so at once.
  static const std::vector<std::string>& Job() {
    if (!options_.empty()) return options_;
    long runs = 20;
    for (int attempt = 0; attempt < 10; attempt++) {
      options_ = {"-f", ExampleFlows(), "-i", "200", "-C", "4", "-r", std::to_string(runs)};
      std::vector<std::string> mo = options_;
      mo.insert(mo.end(), {"-mo", "1"});
      const auto start = std::chrono::steady_clock::now();
      const ProcessResult r = RunVelmora(mo);
      const double t = Seconds(std::chrono::steady_clock::now() - start);
      if (t >= 3.0 || r.status != 0) break;
      runs = t < 0.2 ? runs * 8 : static_cast<long>(runs * 3.9 / t) + 1;
    }
    plain_ = RunVelmora(options_);
    return options_;
  }
  // The report of the plain job.
  static const ProcessResult& Plain() {
    Job();
    return plain_;
  }
  static std::vector<std::string> options_;
  static ProcessResult plain_;
};

std::vector<std::string> ProgressTest::options_;
ProcessResult ProgressTest::plain_;

TEST_F(ProgressTest, NothingWhenStandardErrorIsNotATerminal) {
  ASSERT_EQ(Plain().status, 0);
  EXPECT_EQ(Plain().err, "");
  std::vector<std::string> mo = Job();
  mo.insert(mo.end(), {"-mo", "1"});
  ProcessResult r = RunVelmora(mo);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// The part of the terminal's text after the last erase: the line is erased by blanks over it
// between two carriage returns.
bool EndsErased(const std::string& _t) {
  if (_t.size() < 2 || _t.back() != '\r') return false;
  size_t open = _t.rfind('\r', _t.size() - 2);
  if (open == std::string::npos) return false;
  const std::string blanks = _t.substr(open + 1, _t.size() - open - 2);
  return !blanks.empty() && blanks.find_first_not_of(' ') == std::string::npos;
}

TEST_F(ProgressTest, SelfUpdatingLineOnATerminal) {
  if (!PtyAvailable()) GTEST_SKIP() << "no pseudo-terminal can be opened on this machine";
  PtyResult r = RunOnPty(Job(), false);
  ASSERT_EQ(r.status, 0);
  // The report is the same as without a terminal.
  EXPECT_TRUE(r.out == Plain().out);
  const std::string total = Job().back();
  const size_t first = r.terminal.find("velmora: ");
  ASSERT_NE(first, std::string::npos) << r.terminal;
  ASSERT_GT(first, 0u);
  EXPECT_EQ(r.terminal[first - 1], '\r');
  EXPECT_NE(r.terminal.find("/" + total + " runs, "), std::string::npos) << r.terminal;
  EXPECT_NE(r.terminal.find(" elapsed, about "), std::string::npos) << r.terminal;
  EXPECT_NE(r.terminal.find(" left"), std::string::npos) << r.terminal;
  // Nothing but the line, redrawn in place: no line end at all.
  EXPECT_EQ(r.terminal.find('\n'), std::string::npos) << r.terminal;
  EXPECT_TRUE(EndsErased(r.terminal)) << r.terminal;
}

TEST_F(ProgressTest, AnInterruptErasesTheLine) {
  if (!PtyAvailable()) GTEST_SKIP() << "no pseudo-terminal can be opened on this machine";
  for (int signal : {SIGINT, SIGTERM}) {
    PtyResult r = RunOnPty(Job(), false, signal);
    EXPECT_EQ(r.status, 128 + signal);
    ASSERT_NE(r.terminal.find("velmora: "), std::string::npos);
    EXPECT_TRUE(EndsErased(r.terminal)) << r.terminal;
  }
}

TEST_F(ProgressTest, SharedTerminal) {
  // The run report scrolling by on the same terminal: no line that would break into it.
  if (!PtyAvailable()) GTEST_SKIP() << "no pseudo-terminal can be opened on this machine";
  PtyResult r = RunOnPty(Job(), true);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.terminal.find("Run 0\r\n"), std::string::npos);
  EXPECT_EQ(r.terminal.find("velmora: "), std::string::npos);

  // Minimum-only mode prints nothing until the end: the line shows, and is erased before the
  // extremes report begins.
  std::vector<std::string> mo = Job();
  mo.insert(mo.end(), {"-mo", "1"});
  r = RunOnPty(mo, true);
  ASSERT_EQ(r.status, 0);
  const size_t report = r.terminal.find("Run ");
  ASSERT_NE(report, std::string::npos);
  const size_t line = r.terminal.rfind("velmora: ");
  ASSERT_NE(line, std::string::npos) << r.terminal.substr(0, 400);
  EXPECT_LT(line, report);
  EXPECT_TRUE(EndsErased(r.terminal.substr(0, report))) << r.terminal.substr(0, report);
}

TEST_F(ProgressTest, ASweepCountsPoints) {
  // Four points of half the job's runs each, in minimum-only mode: together past the delay. The
  // points' own invocations draw no line of their own.
  if (!PtyAvailable()) GTEST_SKIP() << "no pseudo-terminal can be opened on this machine";
  TempDir dir;
  const std::string half = std::to_string(std::stol(Job().back()) / 2 + 1);
  const std::string points =
      dir.Write("points.csv", "r\n" + half + "\n" + half + "\n" + half + "\n" + half + "\n");
  std::vector<std::string> sweep = Job();
  sweep.insert(sweep.end(), {"-mo", "1", "-sweep", points, "-csv", dir.File("sweep.csv")});
  const PtyResult r = RunOnPty(sweep, false);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.terminal.find("/4 points, "), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find(" runs, "), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find('\n'), std::string::npos) << r.terminal;
  EXPECT_TRUE(EndsErased(r.terminal)) << r.terminal;
}

// The time left of items that differ in cost is that of the work left, at the pace of the work
// done: one item of four done a second in, but a thousandth of the work, leaves about a thousand
// times the elapsed time, where counting items would say about three times it.
TEST(ProgressLineTest, TheTimeLeftCountsWorkWhereItemsDifferInCost) {
  struct Case {
    double totalWork, workDone;
    double leftPerElapsedLow, leftPerElapsedHigh;  // bounds of the time left over the elapsed
  };
  const Case cases[] = {{0, 0, 2, 4}, {1000, 1, 900, 1100}, {4, 3, 0.2, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.totalWork);
    char* text = nullptr;
    size_t size = 0;
    FILE* line = open_memstream(&text, &size);
    ASSERT_NE(line, nullptr);
    FILE* const saved = stderr;
    stderr = line;
    ProgressLine progress;
    progress.Start(4, "points", true, c.totalWork);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    progress.Update(1, c.workDone);
    stderr = saved;
    fclose(line);
    const std::string shown(text, size);
    free(text);
    // "velmora: 1/4 points, M:SS elapsed, about M:SS left" (or H:MM:SS)
    auto seconds = [](const std::string& _d) {
      long s = 0;
      std::istringstream in(_d);
      for (std::string part; std::getline(in, part, ':');) s = s * 60 + std::stol(part);
      return static_cast<double>(s);
    };
    const size_t at = shown.find("velmora: 1/4 points, ");
    ASSERT_NE(at, std::string::npos) << shown;
    const size_t elapsedEnd = shown.find(" elapsed, about ", at);
    const size_t leftEnd = shown.find(" left", elapsedEnd);
    ASSERT_NE(leftEnd, std::string::npos) << shown;
    const double elapsed = seconds(shown.substr(at + 21, elapsedEnd - at - 21));
    const double left = seconds(shown.substr(elapsedEnd + 16, leftEnd - elapsedEnd - 16));
    ASSERT_GE(elapsed, 1) << shown;
    // The shown times are whole seconds: half a second either way.
    EXPECT_GE(left + 0.5, c.leftPerElapsedLow * (elapsed - 0.5)) << shown;
    EXPECT_LE(left - 0.5, c.leftPerElapsedHigh * (elapsed + 0.5)) << shown;
  }
}

}  // namespace
