// The run report and the extremes report, end to end: the built program on small flow files,
// its standard output, its output file and its exit status. The expected figures of the one-
// and two-hop flows are worked out by hand from the model (see each case).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// One hop (0,0) -> (1,0): data and NACK error rate 0.5, no MAC acknowledgement loss, W 2, M 1.
// Link costs without retransmissions: 2 for a delivered frame, 1 for a lost one.
// Iteration 1: lost on the hop with 0.5 (cost 1 at the source), delivered with 0.5 (cost 2):
//   row (1.5, 0), PEP 0.5.
// Iteration 2 from the source-only state (0.5 x M/W = 0.25): the NACK (cost 2/W) arrives with
//   0.5, then the retransmission is lost or delivered with 0.0625 each: source 0.0625 x 1 +
//   0.0625 x 2, receiver 0.0625 x 1 twice for the NACKs that arrived; the NACK is lost with
//   0.5 x 0.25 (cost 1/W at the receiver): 0.0625. Row (1.6875, 0.1875), CF 1.875, PEP 0.5625.
const char* const kOneHop = "1\n0 2 1 1\n10000 0.5 0 0.5 0 0 0.5\n";

const char* const kOneHopTwoIterations =
    "Run 0\n"
    "CF = 1.875000\n"
    "stddev(CF) = 0.000000\n"
    "MAX(CF) = 1.875000\n"
    "MIN(CF) = 1.875000\n"
    "[Flow 0]: CF0=1.875000 PEP0=0.562500 PACK0=0.000000"
    " (0, 0, 0.0000->0.0000, 0.0000->0.0000, 0.000000, 0.000000, 0.000000)"
    " (1, 0, 0.5000->0.5000, 0.5000->0.5000, 0.500000, 0.000000, 0.000000)\n"
    "\n";

std::string Matrix(const std::vector<std::vector<std::string>>& _cells) {
  // 20 x 20 node costs, "0.000000" except the given (x, y, value) cells.
  std::string m = "";
  for (int c = 0; c < 20; c++) m += "\t" + std::to_string(c);
  m += "\n";
  for (int r = 0; r < 20; r++) {
    m += std::to_string(r);
    for (int c = 0; c < 20; c++) {
      std::string v = "0.000000";
      for (const auto& cell : _cells)
        if (std::stoi(cell[0]) == r && std::stoi(cell[1]) == c) v = cell[2];
      m += "\t" + v;
    }
    m += "\n";
  }
  return m;
}

TEST(ReportTest, OneHopFlowWithOutputFile) {
  TempDir dir;
  std::string flowsIn = dir.Write("one.in", kOneHop);
  std::string out = dir.File("out.txt");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-i", "2", "-o", out});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kOneHopTwoIterations);
  EXPECT_EQ(ReadFile(out), "0.000000\t0.000000\t\n\n\n" +
                               Matrix({{"0", "0", "1.687500"}, {"1", "0", "0.187500"}}));

  // Iteration 1 alone.
  r = RunVelmora({"-f", flowsIn, "-i", "1"});
  EXPECT_NE(r.out.find("[Flow 0]: CF0=1.500000 PEP0=0.500000 PACK0=0.000000"), std::string::npos)
      << r.out;
}

TEST(ReportTest, NoOutputFileWritesNothingElse) {
  TempDir dir;
  dir.Write("flows.in", kOneHop);
  ProcessResult r = RunVelmora({"-i", "2"}, dir.path());
  EXPECT_EQ(r.out, kOneHopTwoIterations);
  EXPECT_EQ(r.err, "");
  // Only the flow file is in the directory.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1);
}

// The message comes once, before the first report, however many runs follow; the report is
// complete and the invocation ends with the output failure status.
TEST(ReportTest, OutputFileThatCannotBeCreated) {
  TempDir dir;
  std::string flowsIn = dir.Write("one.in", kOneHop);
  std::string bad = dir.File("no/such/dir/out.txt");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-i", "2", "-o", bad});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "Error: unable to open output file " + bad + "\n" + kOneHopTwoIterations);
  const std::string threeRuns = RunVelmora({"-f", flowsIn, "-i", "2", "-r", "3"}).out;
  r = RunVelmora({"-f", flowsIn, "-i", "2", "-r", "3", "-o", bad});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "Error: unable to open output file " + bad + "\n" + threeRuns);
}

TEST(ReportTest, FinalAcknowledgement) {
  // Two loss-free data hops (cost 2 each, PEP 1) whose ACKs are lost with 0.5 per hop, W 2.
  // Attempt 1: the ACK crosses hop 2 (cost 2 if it arrives, 1 if not), then hop 1 when it got
  // that far: 1.5 + 0.5 x 1.5 = 2.25 transmissions, 1.125 per packet. Attempt 2 follows with
  // 1 - 0.25 = 0.75 and costs the same: 0.84375. CF = 4 + 1.96875; PACK = 1 - 0.75 x 0.75.
  // With compensation the ACK cost is divided by PACK: 4 + 1.96875 / 0.4375 = 8.5.
  TempDir dir;
  std::string flowsIn = dir.Write("ack.in", "1\n0 2 1 1\n20000 0 0 0 0.5 0 0.5\n");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-i", "5", "-fai", "2"});
  EXPECT_NE(r.out.find("[Flow 0]: CF0=5.968750 PEP0=1.000000 PACK0=0.437500"), std::string::npos)
      << r.out;
  r = RunVelmora({"-f", flowsIn, "-i", "5", "-fai", "2", "-cc", "1"});
  EXPECT_NE(r.out.find("[Flow 0]: CF0=8.500000 PEP0=1.000000 PACK0=0.437500"), std::string::npos)
      << r.out;
}

TEST(ReportTest, NoFlows) {
  TempDir dir;
  std::string flowsIn = dir.Write("none.in", "0\n");
  std::string out = dir.File("out.txt");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-o", out});
  EXPECT_EQ(r.status, 0);
  // The mean of no flows is not a number; the extremes are the cleared first entry.
  std::istringstream lines(r.out);
  std::string l;
  std::vector<std::string> v;
  while (std::getline(lines, l)) v.push_back(l);
  ASSERT_EQ(v.size(), 6u) << r.out;
  EXPECT_EQ(v[0], "Run 0");
  EXPECT_NE(v[1].find("CF = "), std::string::npos);
  EXPECT_NE(v[1].find("nan"), std::string::npos);
  EXPECT_NE(v[2].find("nan"), std::string::npos);
  EXPECT_EQ(v[3], "MAX(CF) = 0.000000");
  EXPECT_EQ(v[4], "MIN(CF) = 0.000000");
  EXPECT_EQ(v[5], "");
  EXPECT_EQ(ReadFile(out), "\n\n" + Matrix({}));
}

TEST(ReportTest, ZeroLegFlowAndHexadecimalCoordinates) {
  // A sender alone at (0,0), and a straight flow (10,13) -> (10,15) over a node with hexadecimal
  // coordinates a and e, f.
  TempDir dir;
  std::string flowsIn =
      dir.Write("f.in", "2\n0 4 2 0\na000d 4 2 1\na000f 0.1 0.2 0.3 0.4 0.5 0.7\n");
  std::string out = dir.File("out.txt");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-i", "1", "-o", out});
  EXPECT_NE(r.out.find("[Flow 0]: CF0=0.000000 PEP0=1.000000 PACK0=0.000000"
                       " (0, 0, 0.0000->0.0000, 0.0000->0.0000, 0.000000, 0.000000, 0.000000)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" (a, d, 0.0000->0.0000, 0.0000->0.0000, 0.000000, 0.000000, 0.000000)"
                       " (a, e, 0.1000->0.1000, 0.3000->0.3000, 0.500000, 1.000000, 0.000000)"
                       " (a, f, 0.1000->0.1000, 0.3000->0.3000, 0.700000, 0.000000, 0.000000)\n"),
            std::string::npos)
      << r.out;
  std::string file = ReadFile(out);
  EXPECT_EQ(file.substr(0, file.find("\n\n\n") + 3),
            "0.000000\t\n0.000000\t1.000000\t0.000000\t\n\n\n");
}

// The section of a run report that belongs to run _run.
std::string RunSection(const std::string& _out, int _run) {
  size_t b = _out.find("Run " + std::to_string(_run) + "\n");
  if (b == std::string::npos) return "";
  size_t e = _out.find("\n\n", b);
  return _out.substr(b, e + 2 - b);
}

// A run section rewritten in the form of an extremes block: headings and per-flow lines.
std::string AsExtremesBlock(std::string _section, const std::string& _name) {
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (size_t p = _section.find(from); p != std::string::npos;
         p = _section.find(from, p + to.size()))
      _section.replace(p, from.size(), to);
  };
  replaceAll("\nCF = ", "\n" + _name + " = ");
  replaceAll("stddev(CF)", "stddev(" + _name + ")");
  replaceAll("MAX(CF)", "MAX(" + _name + ")");
  replaceAll("MIN(CF)", "MIN(" + _name + ")");
  replaceAll(" PACK", "  PACK");
  return _section;
}

double RunMean(const std::string& _section) {
  size_t p = _section.find("CF = ");
  return atof(_section.c_str() + p + 5);
}

TEST(ReportTest, AReportOfManyLongFlowsIsWholeAndInFlowOrder) {
  // 100 flows of 19 to 38 hops: hundreds of kilobytes of report, formed and written in several
  // batches on one thread and in others on eight. Every flow's line comes once, in flow order,
  // with one tuple per path position, and so does its line of weights in the output file.
  TempDir dir;
  std::string file = "100\n";
  std::vector<int> positions;
  for (int i = 0; i < 100; i++) {
    const int y0 = i % 20, y1 = (i * 7) % 20;
    char header[64], leg[96];
    snprintf(header, sizeof(header), "%x 4 2 1\n", y0);
    snprintf(leg, sizeof(leg), "%x 0.1 0.05 0.1 0.05 0.02 0.5\n", (19 << 16) | y1);
    file += std::string(header) + leg;
    positions.push_back(1 + 19 + std::abs(y1 - y0));
  }
  const std::string flowsIn = dir.Write("long.in", file);
  const std::string out1 = dir.File("out1.txt"), out8 = dir.File("out8.txt");
  ProcessResult one = RunVelmora({"-f", flowsIn, "-i", "20", "-C", "3", "-j", "1", "-o", out1});
  ProcessResult eight = RunVelmora({"-f", flowsIn, "-i", "20", "-C", "3", "-j", "8", "-o", out8});
  ASSERT_EQ(one.status, 0) << one.out;
  ASSERT_EQ(eight.status, 0) << eight.out;
  ASSERT_GT(one.out.size(), size_t{128} << 10);  // more than two batches of 64 kB
  EXPECT_EQ(one.out, eight.out);
  EXPECT_EQ(ReadFile(out1), ReadFile(out8));

  std::istringstream lines(one.out);
  std::string line;
  int flow = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("[Flow ", 0) != 0) continue;
    ASSERT_LT(flow, 100);
    EXPECT_EQ(line.rfind("[Flow " + std::to_string(flow) + "]: ", 0), 0u) << line.substr(0, 40);
    size_t tuples = 0;
    for (size_t p = line.find(" ("); p != std::string::npos; p = line.find(" (", p + 1)) tuples++;
    EXPECT_EQ(tuples, static_cast<size_t>(positions[flow])) << "flow " << flow;
    flow++;
  }
  EXPECT_EQ(flow, 100);

  std::istringstream weights(ReadFile(out1));
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(std::getline(weights, line)) << "weights of flow " << i;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), positions[i]) << "flow " << i;
  }
  ASSERT_TRUE(std::getline(weights, line));
  EXPECT_EQ(line, "") << "the weights end with flow 99";
}

TEST(ReportTest, SeveralRunsAndMinimumOnly) {
  // Diagonal legs make every run draw new paths. The extremes report must show exactly the runs
  // with the lowest and the highest mean of the per-run report (the first of equal ones).
  TempDir dir;
  std::string flowsIn = dir.Write(
      "f.in",
      "2\n0 4 2 1\n50005 0.2 0.1 0.3 0.1 0.1 0.5\n10001 8 3 2\n70007 0.1 0.3 0.2 0.1 0.1 0.5\n"
      "30009 0.3 0.1 0.1 0.1 0.1 0.5\n");
  std::string out = dir.File("out.txt");
  const std::vector<std::string> common = {"-f",  flowsIn, "-i",  "20", "-C",  "3",
                                           "-cs", "2",     "-cp", "1",  "-rs", "17"};
  std::vector<std::string> runArgs = common;
  runArgs.insert(runArgs.end(), {"-r", "6", "-o", out});
  ProcessResult all = RunVelmora(runArgs);
  ASSERT_EQ(all.status, 0);

  int lo = 0, hi = 0;
  for (int run = 0; run < 6; run++) {
    double m = RunMean(RunSection(all.out, run));
    if (m < RunMean(RunSection(all.out, lo))) lo = run;
    if (m > RunMean(RunSection(all.out, hi))) hi = run;
  }
  ASSERT_NE(lo, hi) << "the seed should give runs of different cost";

  // The output file holds the last run only: its matrix adds up to the row totals of run 5.
  std::string file = ReadFile(out);
  std::istringstream in(file.substr(file.find("\n\n\n") + 3));
  std::string header;
  std::getline(in, header);
  double total = 0;
  for (int row = 0; row < 20; row++) {
    int label;
    in >> label;
    EXPECT_EQ(label, row);
    for (int c = 0; c < 20; c++) {
      double v;
      in >> v;
      total += v;
    }
  }
  EXPECT_NEAR(total, 2 * RunMean(RunSection(all.out, 5)), 2e-5);

  std::vector<std::string> moArgs = common;
  moArgs.insert(moArgs.end(), {"-r", "6", "-mo", "1", "-o", out});
  ProcessResult mo = RunVelmora(moArgs);
  ASSERT_EQ(mo.status, 0);
  EXPECT_EQ(mo.out, AsExtremesBlock(RunSection(all.out, lo), "MinCF") +
                        AsExtremesBlock(RunSection(all.out, hi), "MaxCF"));
  // The file: the weights of both runs, each block closed by an empty line, no matrix.
  std::string weights = ReadFile(out);
  EXPECT_EQ(std::count(weights.begin(), weights.end(), '\n'), 6);
  EXPECT_EQ(weights.find("\t0\t1\t2"), std::string::npos);

  // One run: it is both the lowest and the highest.
  std::vector<std::string> oneArgs = common;
  oneArgs.insert(oneArgs.end(), {"-mo", "1"});
  ProcessResult one = RunVelmora(oneArgs);
  std::vector<std::string> plainArgs = common;
  std::string section = RunSection(RunVelmora(plainArgs).out, 0);
  EXPECT_EQ(one.out, AsExtremesBlock(section, "MinCF") + AsExtremesBlock(section, "MaxCF"));
}

TEST(ReportTest, BlockWithoutAKeptRunShowsInitialValues) {
  // A sender-only flow costs 0: the lowest-cost block keeps run 0, while no run ever exceeds the
  // highest-cost block's initial mean of 0.
  TempDir dir;
  std::string flowsIn = dir.Write("f.in", "1\n0 4 2 0\n");
  ProcessResult r = RunVelmora({"-f", flowsIn, "-mo", "1", "-r", "2"});
  EXPECT_EQ(r.out,
            "Run 0\nMinCF = 0.000000\nstddev(MinCF) = 0.000000\nMAX(MinCF) = 0.000000\n"
            "MIN(MinCF) = 0.000000\n"
            "[Flow 0]: CF0=0.000000 PEP0=1.000000  PACK0=0.000000"
            " (0, 0, 0.0000->0.0000, 0.0000->0.0000, 0.000000, 0.000000, 0.000000)\n\n"
            "Run 0\nMaxCF = 0.000000\nstddev(MaxCF) = 0.000000\nMAX(MaxCF) = 0.000000\n"
            "MIN(MaxCF) = 0.000000\n"
            "[Flow 0]: CF0=0.000000 PEP0=0.000000  PACK0=0.000000\n\n");

  // No flows: neither block keeps a run; the lowest shows its initial 1e30.
  std::string none = dir.Write("none.in", "0\n");
  r = RunVelmora({"-f", none, "-mo", "1"});
  EXPECT_EQ(r.out,
            "Run 0\nMinCF = 1000000000000000019884624838656.000000\nstddev(MinCF) = 0.000000\n"
            "MAX(MinCF) = 0.000000\nMIN(MinCF) = 0.000000\n\n"
            "Run 0\nMaxCF = 0.000000\nstddev(MaxCF) = 0.000000\nMAX(MaxCF) = 0.000000\n"
            "MIN(MaxCF) = 0.000000\n\n");
}

}  // namespace
