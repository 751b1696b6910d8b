// Options at the far ends of what they accept, as the program sees them: the largest count of
// MAC retransmissions ends at once whatever the error rates, and the PER/hop-length policy with
// exponents whose powers leave the range of a double still gives finite costs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

// The lines of a text report that carry costs: the run's statistics and the per-flow lines.
std::vector<std::string> CostLines(const std::string& _out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < _out.size()) {
    size_t end = _out.find('\n', at);
    if (end == std::string::npos) end = _out.size();
    const std::string line = _out.substr(at, end - at);
    if (line.rfind("CF = ", 0) == 0 || line.rfind("MAX(CF)", 0) == 0 ||
        line.rfind("MIN(CF)", 0) == 0 || line.rfind("[Flow ", 0) == 0)
      lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

TEST(ExtremeOptionsTest, TheLargestRetransmissionCountEndsForEveryAcknowledgementRate) {
  // One hop that nearly never sees a MAC acknowledgement arrive: the cost given delivery used to
  // take time growing with the square of -rtx. Rates outside [0, 1] end too, with whatever the
  // formulas give. The limit is generous; the time itself is measured in bench/.
  TempDir dir;
  for (const char* mack : {"0.999999", "0.9999999999999999", "1.5", "nan"}) {
    const std::string file =
        dir.Write("mac.in", std::string("1\n0 4 2 1\n10000 0.5 0.5 0.5 0.5 ") + mack + " 0.5\n");
    for (const char* ref : {"0", "1"}) {
      WatchedRun w =
          RunVelmoraWatched({"-f", file, "-rtx", "2147483647", "-i", "2", "-ref", ref}, {}, 30);
      ASSERT_TRUE(w.finished) << "MAC acknowledgement rate " << mack << " -ref " << ref;
      EXPECT_EQ(w.result.status, 0) << mack << " -ref " << ref << "\n" << w.result.out;
      EXPECT_EQ(w.result.out.rfind("Run 0\nCF = ", 0), 0u) << w.result.out;
    }
  }
}

TEST(ExtremeOptionsTest, PerHopLengthPolicyWithHugeExponentsGivesFiniteCosts) {
  // 29^211 already exceeds a double; the weights only matter relative to each other.
  for (const char* b : {"211", "1000"}) {
    for (const char* sharing : {"0", "1", "2"}) {
      for (const char* ref : {"0", "1"}) {
        ProcessResult r = RunVelmora({"-f", kExample, "-cp", "7", "-b", b, "-C", "4", "-cs",
                                      sharing, "-ref", ref, "-i", "20"});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<std::string> lines = CostLines(r.out);
        EXPECT_EQ(lines.size(), 3u + 6u);
        for (const std::string& line : lines)
          EXPECT_EQ(line.find("nan"), std::string::npos)
              << "-b " << b << " -cs " << sharing << ": " << line;
      }
    }
  }
}

}  // namespace
