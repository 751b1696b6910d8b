// The later runs of an invocation build their flows from the items that the first run read. The
// oracle is the reader itself: a replay must leave the grid, the flow table and the random
// sequence exactly as reading the file afresh at the same point of the sequence does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "failure.h"
#include "flow_files.h"
#include "grid_contents.h"
#include "harness.h"
#include "network/network.h"
#include "process.h"

namespace {

struct Ended {
  int status;
};
[[noreturn]] void ThrowStatus(int _status) { throw Ended{_status}; }

// The grid, the flow table and the next draw after one way of building the flows.
struct Built {
  std::string grid, table;
  int count;
  int nextDraw;
};

Built Take() {
  Built b;
  b.grid = GridContents(nodes);
  b.table = FlowTableContents(flows);
  b.count = numFlows;
  b.nextDraw = rand();
  return b;
}

class FlowFileReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultArguments();
    ForgetFlowFile();
    ClearNetwork();
  }
  void TearDown() override {
    ForgetFlowFile();
    ClearNetwork();
    SetDefaultArguments();
  }

  // Builds the flows of run _run (after _run earlier runs from seed _seed) by replaying or by
  // reading afresh.
  Built BuildRun(const std::string& _file, unsigned _seed, int _run, bool _replay) {
    snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", _file.c_str());
    ForgetFlowFile();
    srand(_seed);
    for (int r = 0; r <= _run; r++) {
      ClearNetwork();
      if (!_replay) ForgetFlowFile();
      ReadInputFile();
      EXPECT_EQ(FlowFileRecorded(), true);
    }
    return Take();
  }
};

TEST_F(FlowFileReplayTest, ReplayBuildsWhatAFreshReadingBuilds) {
  TempDir dir;
  // Diagonal legs (draws), a leg to the current end (kept nowhere), a flow that returns to its
  // sender and to a node it passed, shared nodes, odd number forms, and options that change W
  // and M.
  const std::string file = dir.Write("flows.in",
                                     "4\n"
                                     "0 4 6 4\n"
                                     " 30005 0.1 0.2 0.3 0.4 0.05 0.5\n"
                                     " 30005 0.9 0.9 0.9 0.9 0.9 0.9\n"
                                     " 0 .25 5e-1 0x1p-2 -0.0 nan 0.7\n"
                                     " 20003 0.3 0.3 0.3 0.3 0.3 inf\n"
                                     "10001 2 1 0\n"
                                     "+0x50005 8 3 2 10001 0.2 0.1 0.1 0.1 0.1 0.4\n"
                                     " 50005 0.1 0.1 0.1 0.1 0.1 0.1\n"
                                     "20002 3 1 1 60000 0.15 0.05 0.05 0.05 0.01 0.3\n"
                                     "trailing items are never read\n");
  for (int wOption : {-1, 5}) {
    for (unsigned seed : {1u, 7u, 12345u})
      for (int run : {1, 2, 5}) {
        args.W = wOption;
        Built replayed = BuildRun(file, seed, run, true);
        args.W = wOption;
        Built read = BuildRun(file, seed, run, false);
        EXPECT_EQ(replayed.count, 4);
        EXPECT_EQ(replayed.count, read.count);
        EXPECT_TRUE(replayed.table == read.table) << "seed " << seed << " run " << run;
        EXPECT_TRUE(replayed.grid == read.grid) << "seed " << seed << " run " << run;
        EXPECT_EQ(replayed.nextDraw, read.nextDraw) << "seed " << seed << " run " << run;
      }
  }
}

TEST_F(FlowFileReplayTest, AFailureThatDependsOnThePathsIsTheReadersFailure) {
  // Whether a node takes a 101st entry, and in which flow, depends on the draws.
  TempDir dir;
  const std::string file = dir.Write("full.in", CirclingFlows());
  snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", file.c_str());

  // Replayed: the failure is returned, not reported.
  srand(4);
  int failedRun = -1;
  FlowFileFailure failure;
  for (int r = 0; r < 8 && failedRun < 0; r++) {
    ClearNetwork();
    if (r == 0) {
      ReadInputFile();
    } else if (!ReplayFlowFile(&failure)) {
      failedRun = r;
    }
  }
  ASSERT_GT(failedRun, 0) << "no run failed; the fixture no longer reaches the limit";
  EXPECT_EQ(failure.status, 4);
  EXPECT_EQ(failure.message.compare(0, 7, "Error: "), 0);
  const Built replayed = Take();

  // Read afresh up to the same run: the reader reports the same line and status, with the
  // tables and the random sequence left at the same point.
  srand(4);
  SetFailureHandler(ThrowStatus);
  fflush(stdout);
  char* text_out = nullptr;
  size_t size = 0;
  FILE* saved = stdout;
  stdout = open_memstream(&text_out, &size);
  int status = 0;
  try {
    for (int r = 0; r <= failedRun; r++) {
      ClearNetwork();
      ForgetFlowFile();
      ReadInputFile();
    }
  } catch (const Ended& _e) {
    status = _e.status;
  }
  fclose(stdout);
  stdout = saved;
  SetFailureHandler(nullptr);
  const std::string printed(text_out, size);
  free(text_out);
  EXPECT_EQ(status, failure.status);
  EXPECT_EQ(printed, failure.message);
  const Built read = Take();
  EXPECT_TRUE(replayed.table == read.table);
  EXPECT_TRUE(replayed.grid == read.grid);
  EXPECT_EQ(replayed.nextDraw, read.nextDraw);
}

TEST_F(FlowFileReplayTest, ForgettingReadsTheFileAgain) {
  TempDir dir;
  const std::string file = dir.Write("flows.in", "1\n0 4 2 1\n 30000 0.1 0.1 0.1 0.1 0.1 0.5\n");
  snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", file.c_str());
  ReadInputFile();
  ASSERT_TRUE(FlowFileRecorded());
  dir.Write("flows.in", "1\n0 4 2 1\n 5 0.1 0.1 0.1 0.1 0.1 0.5\n");
  ClearNetwork();
  ReadInputFile();
  EXPECT_EQ(flows[0].receiver, 0x30000) << "a recorded file is not read again";
  ForgetFlowFile();
  ClearNetwork();
  ReadInputFile();
  EXPECT_EQ(flows[0].receiver, 0x5);
}

// A flow file held for a sweep is read by the first invocation that takes it whole, and the later
// invocations build their flows from the items it kept. Each must leave what reading the file
// afresh leaves: the same tables and the same draws after them, and for a failure that depends
// on the paths drawn, the same message and status. The file on disk is replaced once held, so
// that a reading of it would show.
TEST_F(FlowFileReplayTest, AHeldFileBuildsWhatReadingItAfreshBuilds) {
  TempDir dir;
  const std::string texts[] = {
      "3\n0 4 6 3\n 30005 0.1 0.2 0.3 0.4 0.05 0.5\n 30005 0.9 0.9 0.9 0.9 0.9 0.9\n"
      " 0 .25 5e-1 0x1p-2 -0.0 nan 0.7\n10001 2 1 0\n"
      "+0x50005 8 3 2 10001 0.2 0.1 0.1 0.1 0.1 0.4\n 50005 0.1 0.1 0.1 0.1 0.1 0.1\n",
      // Whether a node takes a 101st entry depends on the draws: some seeds fail.
      CirclingFlows(),
  };
  struct Invocation {
    int status;
    std::string out;
    Built built;
  };
  for (const std::string& text : texts) {
    const std::string file = dir.Write("flows.in", text);
    auto invoke = [&](unsigned _seed, int _W) {
      SetDefaultArguments();
      args.W = _W;
      snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", file.c_str());
      ForgetFlowFile();
      ClearNetwork();
      srand(_seed);
      Invocation v;
      std::string err;
      v.status = RunCaptured(
          [] {
            ReadInputFile();
            return 0;
          },
          nullptr, &v.out, &err);
      v.built = Take();
      return v;
    };
    const int kSeeds = 24;
    std::vector<Invocation> fresh;
    for (int s = 0; s < kSeeds; s++) fresh.push_back(invoke(s + 1, s % 3 == 2 ? 3 : -1));
    ASSERT_TRUE(HoldFlowFile(file.c_str()));
    dir.Write("flows.in", "0\n");
    int failed = 0, failedAfterTaken = 0;
    bool taken = false;
    for (int s = 0; s < kSeeds; s++) {
      const Invocation held = invoke(s + 1, s % 3 == 2 ? 3 : -1);
      const Invocation& f = fresh[s];
      EXPECT_EQ(held.status, f.status) << "seed " << s + 1;
      EXPECT_EQ(held.out, f.out) << "seed " << s + 1;
      EXPECT_EQ(held.built.count, f.built.count) << "seed " << s + 1;
      EXPECT_TRUE(held.built.table == f.built.table && held.built.grid == f.built.grid)
          << "seed " << s + 1;
      EXPECT_EQ(held.built.nextDraw, f.built.nextDraw) << "seed " << s + 1;
      failed += f.status != 0;
      failedAfterTaken += taken && f.status != 0;
      taken = taken || f.status == 0;
    }
    ReleaseHeldFlowFiles();
    if (text == texts[1]) {
      EXPECT_GT(failedAfterTaken, 0) << "no failure after a file taken whole; the fixture no "
                                        "longer fails where the kept items are used";
      EXPECT_LT(failed, kSeeds);
    } else {
      EXPECT_EQ(failed, 0);
    }
  }
}

// The reader on a file's bytes in memory, its failure reported, is the reader on the file: the
// same messages and status, the same flows and grid, the same random draws, and the same kept items
// for the runs after it; among the files, ones whose white space or item runs beyond the look-ahead
// window.
TEST_F(FlowFileReplayTest, ReadingTheBytesIsReadingTheFile) {
  TempDir dir;
  const std::string leg = " 30005 0.1 0.2 0.3 0.4 0.05 0.5\n";
  const std::string texts[] = {
      "2\n0 4 6 2\n" + leg + " 0 .25 5e-1 0x1p-2 -0.0 nan\n10001 2 1 1 +0x50005 1 1 1 1 1 inf\n",
      "",
      "flows 1\n",
      "1\n0 2 1",
      "1\n0 2 1 1\n10000 0.1 0.1",
      "1\n0 0 0 0\n",
      "1\n0 2 -1 0\n",
      "1\n140000 2 1 0\n",
      "1\n0 2 1 1 100000000 0.1 0.1 0.1 0.1 0.1 0.1\n",
      "1\n0 2 1 1 30005 1e999 0.1 0.1 0.1 0.1 0.1\n",
      "1\n0 2 1 1 30005 0.1 0.1 0.1 0.1 0.1 0.1e\n",
      std::string("1\n0 2 1 1 30005 0.1\0 0.1 0.1 0.1 0.1 0.1\n", 40),
      "3 0 2 1 0 0 2 1 0 0 2 1",
      CirclingFlows(),
      std::string(1500000, ' ') + "1\n0 2 1 1\n" + std::string(1200000, '\n') + leg,
      "1\n0 2 1 1\n" + std::string(1100000, '7') + " 0.1 0.1 0.1 0.1 0.1 0.1\n",
  };
  int taken = 0;
  for (size_t k = 0; k < sizeof(texts) / sizeof(texts[0]); k++) {
    const std::string& text = texts[k];
    const std::string file = dir.Write("flows.in", text);
    struct Reading {
      int status, replayStatus;
      std::string out, err;
      Built first, replayed;
    } reading[2];
    for (int bytes = 0; bytes < 2; bytes++) {
      Reading& r = reading[bytes];
      SetDefaultArguments();
      snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", file.c_str());
      ForgetFlowFile();
      ClearNetwork();
      srand(3);
      FlowFileFailure failure;
      r.status = RunCaptured(
          [&] {
            if (!bytes)
              ReadInputFile();
            else if (!ReadFlowFileBytes(text.data(), text.size(), &failure))
              ReportFlowFileFailure(failure);
            return 0;
          },
          nullptr, &r.out, &r.err);
      EXPECT_EQ(infile, nullptr) << "text " << k;
      r.first = Take();
      // A later run, from the kept items.
      ClearNetwork();
      std::string out, err;
      r.replayStatus = RunCaptured(
          [] {
            ReadInputFile();
            return 0;
          },
          nullptr, &out, &err);
      r.replayed = Take();
    }
    const Reading& f = reading[0];
    const Reading& b = reading[1];
    EXPECT_EQ(b.status, f.status) << "text " << k;
    EXPECT_EQ(b.out, f.out) << "text " << k;
    EXPECT_EQ(b.err, f.err) << "text " << k;
    EXPECT_EQ(b.first.count, f.first.count) << "text " << k;
    EXPECT_TRUE(b.first.table == f.first.table && b.first.grid == f.first.grid) << "text " << k;
    EXPECT_EQ(b.first.nextDraw, f.first.nextDraw) << "text " << k;
    EXPECT_EQ(b.replayStatus, f.replayStatus) << "text " << k;
    EXPECT_TRUE(b.replayed.table == f.replayed.table && b.replayed.grid == f.replayed.grid)
        << "text " << k;
    EXPECT_EQ(b.replayed.nextDraw, f.replayed.nextDraw) << "text " << k;
    taken += f.status == 0;
  }
  // The cases reach both ends: files taken and files refused.
  EXPECT_EQ(taken, 4);
  // No bytes at all, not even an address for them, is an empty file.
  snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", "none.in");
  FlowFileFailure failure;
  ASSERT_FALSE(ReadFlowFileBytes(nullptr, 0, &failure));
  EXPECT_EQ(failure.status, 3);
  EXPECT_EQ(failure.message, "Error: reading beginning of file none.in\n");
}

}  // namespace
