// The flow file reader as a process sees it: every refused file with its message and status,
// and item-by-item reading regardless of line ends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

// n flows, each a sender alone.
std::string SenderOnlyFlows(int _n) {
  std::string s = std::to_string(_n) + "\n";
  for (int i = 0; i < _n; i++) s += "0 2 1 0\n";
  return s;
}

// One flow from node (0, 0) that bounces between two waypoints _legs times, then goes on to the
// waypoints of _tail.
std::string BouncingFlow(const std::string& _a, const std::string& _b, int _legs,
                         const std::vector<std::string>& _tail = {}) {
  std::string s = "1\n0 2 1 " + std::to_string(_legs + _tail.size()) + "\n";
  const std::string rates = " 0.1 0.1 0.1 0.1 0.1 0.5\n";
  for (int i = 0; i < _legs; i++) s += (i % 2 == 0 ? _a : _b) + rates;
  for (const std::string& w : _tail) s += w + rates;
  return s;
}

TEST(FlowFileTest, RefusedFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> extra;
    std::string out;  // expected standard output, "%s" standing for the file name
    int status;
  };
  const std::string leg = " 10000 0.1 0.1 0.1 0.1 0.1 0.5\n";
  const Case cases[] = {
      {"empty", "", {}, "Error: reading beginning of file %s\n", 3},
      {"word first", "flows 1\n", {}, "Error: reading beginning of file %s\n", 3},
      {"missing flow", "2\n0 2 1 0\n", {}, "Error: reading file %s for flow 1 (header)\n", 4},
      {"cut header", "1\n0 2 1", {}, "Error: reading file %s for flow 0 (header)\n", 4},
      {"cut leg", "1\n0 2 1 1\n10000 0.1 0.1", {}, "Error: reading file %s for flow 0\n", 4},
      {"W 0", "1\n0 0 0 0\n", {}, "Error: invalid W value =0\n", 255},
      {"W 0 despite -W", "1\n0 0 0 0\n", {"-W", "4"}, "Error: invalid W value =0\n", 255},
      {"M -1", "1\n0 2 -1 0\n", {}, "Error: invalid M value =-1\n", 255},
      {"101st flow", SenderOnlyFlows(101), {},
       "Error: adding flow 100: a flow file holds at most 100 flows\n", 4},
      // Flow 0 leaves its sender's node 0 with 100 entries (its start and 99 returns).
      {"sender's node full", "2\n0 2 1 198\n" + [] {
         std::string legs;
         for (int k = 0; k < 99; k++) legs += "1 0.1 0.1 0.1 0.1 0.1 0.5\n0 0.1 0.1 0.1 0.1 0.1 0.5\n";
         return legs;
       }() + "0 2 1 0\n",
       {},
       "Error: adding flow 1: its sender, node 0, already holds 100 flow entries\n",
       4},
      {"sender x outside",
       "1\n140000 2 1 0\n",
       {},
       "Error: node 140000 of flow 0 lies outside the grid\n",
       4},
      {"sender y outside",
       "2\n0 2 1 0\n14 2 1 0\n",
       {},
       "Error: node 14 of flow 1 lies outside the grid\n",
       4},
      // Numbers that the item's type cannot hold are refused like malformed items.
      {"negative sender", "1\n-1 2 1 0\n", {}, "Error: reading file %s for flow 0 (header)\n", 4},
      {"sender past 32 bits", "1\n100000000 2 1 0\n", {},
       "Error: reading file %s for flow 0 (header)\n", 4},
      {"count past int", "2147483648\n", {}, "Error: reading beginning of file %s\n", 3},
      {"count of 20 digits", "-99999999999999999999\n", {},
       "Error: reading beginning of file %s\n", 3},
      {"W past int", "1\n0 2147483648 1 0\n", {}, "Error: reading file %s for flow 0 (header)\n",
       4},
      {"legs below int", "1\n0 2 1 -2147483649\n", {},
       "Error: reading file %s for flow 0 (header)\n", 4},
      {"waypoint past 32 bits", "1\n0 2 1 1\n0x1000000000 0.1 0.1 0.1 0.1 0.1 0.5\n", {},
       "Error: reading file %s for flow 0\n", 4},
      {"rate past double", "1\n0 2 1 1\n10000 1e999 0.1 0.1 0.1 0.1 0.5\n", {},
       "Error: reading file %s for flow 0\n", 4},
      {"weight past double", "1\n0 2 1 1\n10000 0.1 0.1 0.1 0.1 0.1 -0x1p1024\n", {},
       "Error: reading file %s for flow 0\n", 4},
      // A huge leg count reads legs until the file ends.
      {"legs 2147483647", "1\n0 2 1 2147483647\n" + leg, {}, "Error: reading file %s for flow 0\n",
       4},
      {"waypoint outside",
       "1\n0 2 1 2\n" + leg + "10014 0.1 0.1 0.1 0.1 0.1 0.5\n",
       {},
       "Error: node 10014 of flow 0 lies outside the grid\n",
       4},
      {"path past 400 nodes",
       BouncingFlow("130013", "0", 11),
       {},
       "Error: path of flow 0 would exceed 400 nodes\n",
       4},
      {"101st entry at a node",
       BouncingFlow("10000", "0", 200),
       {},
       "Error: node 0 of flow 0 would hold more than 100 flow entries\n",
       4},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.Write("case.in", c.text);
    std::vector<std::string> argv = {"-f", path, "-i", "1"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = RunVelmora(argv, dir.path());
    std::string want = c.out;
    size_t at = want.find("%s");
    if (at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(r.out, want) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(FlowFileTest, MissingFile) {
  TempDir dir;
  ProcessResult r = RunVelmora({"-i", "1"}, dir.path());
  EXPECT_EQ(r.out, "Error: unable to open file flows.in\n");
  EXPECT_EQ(r.status, 2);
}

TEST(FlowFileTest, ReadsOnlyAsFarAsTheItemsNeed) {
  // Nothing after the last flow record is read: a pipe whose writer stays open is never waited
  // on for its end, and an endless device fails at its first item.
  TempDir dir;
  const std::string plain = dir.Write("plain.in", "1\n0 2 1 1\n10000 0.1 0.1 0.1 0.1 0.1 0.5\n");
  const std::string fifo = dir.File("pipe.in");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading and writing, the pipe has a writer until the test closes it.
  const int fd = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string text = ReadFile(plain) + "trailing text the reader must not wait for";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ProcessResult piped = RunVelmora({"-f", fifo, "-i", "5"});
  close(fd);
  ProcessResult direct = RunVelmora({"-f", plain, "-i", "5"});
  EXPECT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.out, direct.out);

  ProcessResult zero = RunVelmora({"-f", "/dev/zero"});
  EXPECT_EQ(zero.out, "Error: reading beginning of file /dev/zero\n");
  EXPECT_EQ(zero.status, 3);
}

TEST(FlowFileTest, ADirectoryIsNamedAsSuch) {
  TempDir dir;
  ProcessResult r = RunVelmora({"-f", dir.path()});
  EXPECT_EQ(r.out, "Error: unable to open file " + dir.path() + ": it is a directory\n");
  EXPECT_EQ(r.status, 2);
}

// Writes _text to _fd in full; false once the reader has gone.
bool WriteAll(int _fd, const char* _text, size_t _size) {
  while (_size > 0) {
    const ssize_t n = write(_fd, _text, _size);
    if (n <= 0) return false;
    _text += n;
    _size -= static_cast<size_t>(n);
  }
  return true;
}

const std::string kOneFlow =
    "1\n0 4 2 2\n30000 0.1 0.05 0.05 0.05 0.05 0.5\n"
    "30004 0.2 0.1 0.1 0.1 0.05 0.5\n";

TEST(FlowFileTest, APipeIsReadOnceForAllRuns) {
  // Every run after the first builds its flows from the items the first one read, from a pipe
  // as from a regular file, and -j draws those runs ahead in the same way.
  TempDir dir;
  const std::string plain = dir.Write("plain.in", kOneFlow);
  for (const char* threads : {"1", "3"}) {
    const std::vector<std::string> options = {"-r", "3",   "-i", "5",  "-C",
                                              "2",  "-cp", "1",  "-j", threads};
    std::vector<std::string> fromFile = {"-f", plain}, fromPipe = {"-f", "/dev/stdin"};
    fromFile.insert(fromFile.end(), options.begin(), options.end());
    fromPipe.insert(fromPipe.end(), options.begin(), options.end());
    ProcessResult direct = RunVelmora(fromFile);
    WatchedRun piped = RunVelmoraWatched(
        fromPipe, [](int _fd) { WriteAll(_fd, kOneFlow.data(), kOneFlow.size()); }, 60);
    ASSERT_TRUE(piped.finished);
    EXPECT_EQ(piped.result.status, 0) << piped.result.out;
    EXPECT_EQ(piped.result.out, direct.out) << "-j " << threads;
  }
}

TEST(FlowFileTest, WhiteSpaceBeforeAnItemTakesNoMemory) {
  // 256 MB of blanks, line ends and tabs from a pipe before a valid file: the reader keeps only
  // its look-ahead window, so the process stays far below what the text would take. (3 GB, which
  // once overflowed a count of characters, is in bench/reader.sh.)
  const size_t kBlanks = size_t{256} << 20;
  WatchedRun w = RunVelmoraWatched(
      {"-f", "/dev/stdin", "-i", "3"},
      [&](int _fd) {
        std::string chunk(1 << 16, ' ');
        for (size_t k = 0; k < chunk.size(); k += 61) chunk[k] = k % 2 ? '\n' : '\t';
        for (size_t sent = 0; sent < kBlanks; sent += chunk.size())
          if (!WriteAll(_fd, chunk.data(), chunk.size())) return;
        WriteAll(_fd, kOneFlow.data(), kOneFlow.size());
      },
      120);
  ASSERT_TRUE(w.finished);
  EXPECT_EQ(w.result.status, 0) << w.result.out;
  EXPECT_EQ(w.result.out.rfind("Run 0\nCF = ", 0), 0u) << w.result.out.substr(0, 200);
  EXPECT_LT(w.peakKilobytes, 64 * 1024);
}

TEST(FlowFileTest, AnItemLongerThanTheLookAheadIsRefused) {
  // A count of two million digits (the value 1) does not end within the reader's window of a
  // megabyte, and is refused like a malformed item; one a little shorter than the window is read.
  TempDir dir;
  const std::string longCount = std::string(2000000, '0') + "1\n" + kOneFlow.substr(2);
  const std::string path = dir.Write("long.in", longCount);
  ProcessResult r = RunVelmora({"-f", path, "-i", "2"});
  EXPECT_EQ(r.out, "Error: reading beginning of file " + path + "\n");
  EXPECT_EQ(r.status, 3);
  const std::string fits = dir.Write("fits.in", std::string(1000000, '0') + kOneFlow);
  ProcessResult ok = RunVelmora({"-f", fits, "-i", "2"});
  EXPECT_EQ(ok.status, 0) << ok.out.substr(0, 200);
  EXPECT_EQ(ok.out, RunVelmora({"-f", dir.Write("plain.in", kOneFlow), "-i", "2"}).out);
}

TEST(FlowFileTest, LimitsThatFitAreAccepted) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"100 flows", SenderOnlyFlows(100)},
      // 10 legs of 38 steps and one of 19: exactly 400 path nodes.
      {"400 path nodes", BouncingFlow("130013", "0", 10, {"130000"})},
      {"100 entries at a node", BouncingFlow("10000", "0", 198)},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write("case.in", c.text);
    ProcessResult r = RunVelmora({"-f", path, "-i", "1", "-th", "0"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out.substr(0, 300);
  }
}

TEST(FlowFileTest, ItemsAreReadRegardlessOfLineEnds) {
  // The same two flows, once on customary lines and once folded arbitrarily.
  const std::string lines =
      "2\n0 4 2 2\n30000 0.1 0.2 0.3 0.1 0.05 0.5\n30004 0.2 0.1 0.1 0.1 0.05 0.5\n"
      "a000f 8 3 1\na0003 0.05 0.05 0.05 0.05 0.05 0.5\n";
  const std::string folded =
      "  2 0\n4\t2 2 30000\n0.1 0.2\n0.3 0.1 0.05 0.5 30004 0.2 0.1 0.1 0.1 0.05\n\n0.5 a000f 8 "
      "3\n1 a0003 0.05 0.05 0.05 0.05 0.05 0.5";
  TempDir dir;
  std::string a = dir.Write("a.in", lines);
  std::string b = dir.Write("b.in", folded);
  ProcessResult ra = RunVelmora({"-f", a, "-i", "3", "-rs", "5"}, dir.path());
  ProcessResult rb = RunVelmora({"-f", b, "-i", "3", "-rs", "5"}, dir.path());
  EXPECT_EQ(ra.status, 0);
  EXPECT_EQ(ra.out, rb.out);
  // Hexadecimal identifiers: node (10, 15) is a000f.
  EXPECT_NE(ra.out.find("[Flow 1]: CF1="), std::string::npos);
  EXPECT_NE(ra.out.find(" (a, f, 0.0000->0.0000"), std::string::npos) << ra.out;
}

TEST(FlowFileTest, CountZeroRunsWithoutFlows) {
  TempDir dir;
  std::string path = dir.Write("none.in", "0\n");
  ProcessResult r = RunVelmora({"-f", path}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Run 0\nCF = ", 0), 0u) << r.out;
}

}  // namespace
