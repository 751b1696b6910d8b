// The program with -sim: the run report and output file stay byte for byte what they are
// without it, one block follows each reported run, and the blocks do not depend on -j.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

const std::string kFlows = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

// The output without the simulation blocks (from a "Simulation of run" line to the blank line
// that ends it), and the number of blocks removed.
std::string WithoutBlocks(const std::string& _out, int* _blocks) {
  std::istringstream in(_out);
  std::string line, kept;
  bool inBlock = false;
  *_blocks = 0;
  while (std::getline(in, line)) {
    if (!inBlock && line.rfind("Simulation of run ", 0) == 0) {
      inBlock = true;
      ++*_blocks;
    }
    if (!inBlock) kept += line + "\n";
    if (inBlock && line.empty()) inBlock = false;
  }
  return kept;
}

std::vector<std::string> With(std::vector<std::string> _args,
                              const std::vector<std::string>& _more) {
  _args.insert(_args.end(), _more.begin(), _more.end());
  return _args;
}

TEST(SimulationOutputTest, ReportAndOutputFileUnchanged) {
  struct Case {
    std::vector<std::string> args;
    int blocks;  // one per reported run
  };
  const Case cases[] = {
      {{"-C", "4", "-cs", "1", "-i", "4", "-r", "2"}, 2},
      {{"-cp", "1", "-C", "2", "-cs", "2", "-i", "3", "-fai", "2", "-ear", "1", "-r", "3", "-mo",
        "1"},
       2},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> base = With({"-f", kFlows}, c.args);
    ProcessResult plain = RunVelmora(With(base, {"-o", dir.File("plain.out")}));
    ProcessResult sim =
        RunVelmora(With(base, {"-o", dir.File("sim.out"), "-sim", "3000", "-j", "2"}));
    ASSERT_EQ(plain.status, 0) << plain.out;
    ASSERT_EQ(sim.status, 0) << sim.out;
    int blocks = 0;
    EXPECT_EQ(WithoutBlocks(sim.out, &blocks), plain.out);
    EXPECT_EQ(blocks, c.blocks) << sim.out;
    EXPECT_EQ(ReadFile(dir.File("sim.out")), ReadFile(dir.File("plain.out")));
    EXPECT_TRUE(sim.err.empty()) << sim.err;
  }
}

TEST(SimulationOutputTest, SameBlocksForEveryThreadCount) {
  // 20000 packets: three chunks per flow, the last one short.
  std::vector<std::string> base = {"-f", kFlows, "-C", "3",    "-cs", "2",    "-i",
                                   "3",  "-ear", "1",  "-rtx", "1",   "-sim", "20000"};
  ProcessResult one = RunVelmora(With(base, {"-j", "1"}));
  ProcessResult four = RunVelmora(With(base, {"-j", "4"}));
  // Far more threads than there is work for: no more are started than chunks can keep busy.
  ProcessResult huge = RunVelmora(With(base, {"-j", "2000000000"}));
  ASSERT_EQ(one.status, 0) << one.out;
  EXPECT_EQ(one.out, four.out);
  EXPECT_EQ(huge.status, 0) << huge.out;
  EXPECT_EQ(one.out, huge.out);
  // Each block: the heading, three lines for each of the six flows, the agreement line and the
  // blank line.
  size_t start = one.out.find("Simulation of run 0: 20000 packets per flow");
  ASSERT_NE(start, std::string::npos) << one.out;
  std::istringstream in(one.out.substr(start));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u + 6 * 3 + 1 + 1);
  EXPECT_EQ(lines[1].rfind("[Flow 0] CF   analytical=", 0), 0u) << lines[1];
  EXPECT_EQ(lines[18].rfind("[Flow 5] PACK analytical=0.000000 not simulated (-fai 0)", 0), 0u)
      << lines[18];
  EXPECT_EQ(lines[19].rfind("Agreement: ", 0), 0u) << lines[19];
  EXPECT_TRUE(lines[20].empty());
}

}  // namespace
