// The command line as a process sees it: the usage text, the pair scanning, every rejected
// value with its message and exit status, and options that change the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "args.h"
#include "process.h"
#include "report/json_lines.h"

namespace {

const char* const kUsage =
    "Arguments:\n"
    "-f <filename> = Input filename [\"flows.in\"]\n"
    "-W <integer> = Window size [-1]\n"
    "-M <integer> = Source node memory size [-1]\n"
    "-C <integer> = Cache size [0]\n"
    "-cp <integer> = Cache policy ([Uniform(0)], Random(1), FromFile(2), IncShape(3), "
    "DecShape(4), UShape(5), InvUShape=6, PER^a+HopLen^b=7)\n"
    "-a <double> = PER^a+HopLen^b parameter 'a' [2.0]\n"
    "-b <double> = PER^a+HopLen^b parameter 'b' [2.0]\n"
    "-cs <integer> = Cache sharing ([No_Bernoulli(0)], Compartimented(1), Probabilistic(2))\n"
    "-mo <binary> = Minimum only output activation/deactivation [0]\n"
    "-fai <integer> = Iterations for the final ACK [0]\n"
    "-ear <binary> = Consider EAR packets [0]\n"
    "-nackcost <binary> = Consider NACK packets in cost [1]\n"
    "-ntos <binary> = Consider that NACKs are allways forwarded to the source even when packets "
    "are found in cache [1]\n"
    "-r <integer> = Number of runs [1]\n"
    "-i <integer> = Number of iterations [1000]\n"
    "-cc <binary> = CF finite series compensation [0]\n"
    "-rtx <integer> = Number of retransmissions [0]\n"
    "-rs <integer> = Random seed [0]\n"
    "-th <integer> = Target hops [-1]\n";

// One flow of one hop: enough for a run that gets past the options.
const char* const kOneHop = "1\n0 2 1 1\n1 0.5 0 0.5 0 0 0.5\n";

TEST(ArgsTest, NoArgumentsPrintsTheUsageAndOpensNothing) {
  TempDir dir;  // no flows.in here: opening it would fail with status 2
  ProcessResult r = RunVelmora({}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  // The usage text lacks most options: one line points to the help, away from standard output.
  EXPECT_EQ(r.err, "See velmora --help for every option, its value and its default.\n");
}

TEST(ArgsTest, RejectedValuesAndIncompletePairs) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    int status;
    std::string err = "";  // the warnings of unknown options
  };
  const std::string longName(256, 'n');
  const Case cases[] = {
      {{"-W"}, "Error: argument -W incomplete. \n", 255},
      {{"-W", "4", "-r"}, "Error: argument -r incomplete. \n", 255},
      {{"-W", "0"}, "Error: invalid W value =0\n", 255},
      {{"-W", "abc"}, "Error: invalid W value =0\n", 255},
      {{"-W", "-3"}, "Error: invalid W value =-3\n", 255},
      {{"-M", "-1"}, "Error: invalid M value =-1\n", 255},
      {{"-C", "-1"}, "Error: invalid C value =-1\n", 254},
      {{"-cp", "8"}, "Error: invalid Cache Policy value =8\n", 253},
      {{"-cp", "-1"}, "Error: invalid Cache Policy value =-1\n", 253},
      {{"-a", "-0.5"}, "Error: invalid 'a' value =-0.500000\n", 253},
      {{"-b", "-1"}, "Error: invalid 'b' value =-1.000000\n", 253},
      // Not a number is outside the range, and a tiny negative value is shown as it is.
      {{"-a", "nan"}, "Error: invalid 'a' value =nan\n", 253},
      {{"-b", "-nan"}, "Error: invalid 'b' value =-nan\n", 253},
      {{"-b", "NAN(0x1)"}, "Error: invalid 'b' value =nan\n", 253},
      {{"-a", "-1e-300"}, "Error: invalid 'a' value =-1e-300\n", 253},
      {{"-b", "-1e-7"}, "Error: invalid 'b' value =-1e-07\n", 253},
      {{"-b", "-123.25"}, "Error: invalid 'b' value =-123.250000\n", 253},
      {{"-cs", "3"}, "Error: invalid Cache Sharing value =3\n", 253},
      {{"-cs", "-1"}, "Error: invalid Cache Sharing value =-1\n", 253},
      {{"-fai", "-1"}, "Error: invalid number of ACK iterations =-1\n", 252},
      {{"-fai", "10000"}, "Error: invalid number of ACK iterations =10000\n", 252},
      {{"-r", "0"}, "Error: invalid numRuns value =0\n", 252},
      {{"-i", "0"}, "Error: invalid iterations value =0\n", 252},
      {{"-i", "10000"}, "Error: invalid iterations value =10000\n", 252},
      {{"-rtx", "-2"}, "Error: invalid MAC retransmissions value =-2\n", 252},
      // A name the 255-character field cannot hold: the message and the reason after it.
      {{"-f", longName}, "Error: invalid input file name: it is longer than 255 characters\n", 255},
      {{"-o", longName}, "Error: invalid output file name: it is longer than 255 characters\n",
       255},
      {{"-json", longName}, "Error: invalid JSON file name: it is longer than 255 characters\n",
       255},
      // 255 characters fit: the file cannot be opened instead.
      {{"-f", longName.substr(1)}, "Error: unable to open file " + longName.substr(1) + "\n", 2},
      // Pairs are applied in order: the first failing pair ends the process.
      {{"-C", "-1", "-W", "0"}, "Error: invalid C value =-1\n", 254},
      // A value is always taken as a value, even when it looks like an option.
      {{"-f", "-W", "-W", "0"}, "Error: invalid W value =0\n", 255},
      // Matching is exact and case-sensitive: -w is unknown and ignored with its value.
      {{"-w", "0", "-W"},
       "Error: argument -W incomplete. \n",
       255,
       "Warning: unknown option -w (and its value 0) ignored; see velmora --help\n"},
      // A later occurrence overrides the earlier one; it is checked again.
      {{"-W", "4", "-W", "0"}, "Error: invalid W value =0\n", 255},
      // Integers beyond an int are held at the nearest one, not wrapped into some other value.
      {{"-i", "99999999999"}, "Error: invalid iterations value =2147483647\n", 252},
      {{"-M", "-4294967297"}, "Error: invalid M value =-2147483648\n", 255},
      {{"-cp", "4294967303"}, "Error: invalid Cache Policy value =2147483647\n", 253},
      {{"-a", "-1e999"}, "Error: invalid 'a' value =-inf\n", 253},
      // The message stays one line whatever the option text holds.
      {{"-r", "1", "-W\n\x01"}, "Error: argument -W\\n\\x01 incomplete. \n", 255},
  };
  TempDir dir;
  for (const Case& c : cases) {
    ProcessResult r = RunVelmora(c.argv, dir.path());
    std::string shown;
    for (const std::string& a : c.argv) shown += a.substr(0, 20) + " ";
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

// An unknown option is ignored with its value, as the model's command line has it, and said
// on standard error (among the JSON lines with -json -): standard output and the status stay
// as they are without it.
TEST(ArgsTest, UnknownOptionIsWarnedOfAndChangesNoOutput) {
  TempDir dir;
  dir.Write("flows.in", kOneHop);
  const std::string warning =
      "Warning: unknown option -c (and its value 4) ignored; see velmora --help\n";
  struct Case {
    std::vector<std::string> form;  // the options that choose the outputs
    bool json;                      // the warning is a JSON object on standard output
  };
  const Case cases[] = {
      {{"-C", "2", "-cs", "1"}, false},
      {{"-C", "2", "-mo", "1", "-r", "3"}, false},
      {{"-csv", "-"}, false},
      {{"-json", "-", "-C", "2"}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> mistyped = {"-c", "4"};
    mistyped.insert(mistyped.end(), c.form.begin(), c.form.end());
    const ProcessResult plain = RunVelmora(c.form, dir.path());
    const ProcessResult r = RunVelmora(mistyped, dir.path());
    SCOPED_TRACE(c.form[0] + " " + c.form[1]);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain.err, "");
    if (!c.json) {
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(r.err, warning);
      continue;
    }
    // The warning is the first JSON line, the rest byte for byte as without it.
    const size_t end = r.out.find('\n');
    ASSERT_NE(end, std::string::npos);
    // (The provenance's start time may fall in the next second.)
    EXPECT_EQ(WithFixedTimeAndHost(r.out.substr(end + 1)), WithFixedTimeAndHost(plain.out));
    const nlohmann::json o = nlohmann::json::parse(r.out.substr(0, end));
    EXPECT_EQ(o, nlohmann::json(
                     {{"type", "warning"}, {"message", warning.substr(0, warning.size() - 1)}}));
    EXPECT_EQ(r.err, "");
  }
  // One warning per unknown option, each with its own value, control characters shown; an
  // unknown option without value is the incomplete pair it always was.
  const ProcessResult r = RunVelmora({"-x", "a\tb", "-C", "2", "-Cx", "3", "-y"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error: argument -y incomplete. \n");
  EXPECT_EQ(r.err,
            "Warning: unknown option -x (and its value a\\tb) ignored; see velmora --help\n"
            "Warning: unknown option -Cx (and its value 3) ignored; see velmora --help\n");
}

TEST(ArgsTest, AcceptedValuesRunTheJob) {
  // Values at the edge of their range, an unknown option with its value, and a value with
  // trailing text (its leading number is taken) all lead to a normal run.
  const std::vector<std::vector<std::string>> cases = {
      {"-M", "0"},
      {"-a", "0"},
      {"-b", "0"},
      {"-x", "5"},
      {"-i", "9999x", "-i", "3"},
      {"-fai", "9999", "-fai", "0"},
      {"-cp", "7", "-cs", "2"},
  };
  TempDir dir;
  dir.Write("flows.in", kOneHop);
  for (const auto& argv : cases) {
    ProcessResult r = RunVelmora(argv, dir.path());
    EXPECT_EQ(r.status, 0) << argv[0] << " " << argv[1] << "\n" << r.out;
    EXPECT_EQ(r.out.rfind("Run 0\n", 0), 0u) << argv[0] << " " << argv[1] << "\n" << r.out;
  }
}

TEST(ArgsTest, LaterOccurrenceOverridesEarlierOne) {
  TempDir dir;
  dir.Write("flows.in", kOneHop);
  ProcessResult twice = RunVelmora({"-W", "4", "-W", "6", "-i", "5"}, dir.path());
  ProcessResult once = RunVelmora({"-W", "6", "-i", "5"}, dir.path());
  ProcessResult other = RunVelmora({"-W", "4", "-i", "5"}, dir.path());
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out, once.out);
  EXPECT_NE(twice.out, other.out);
}

TEST(ArgsTest, RunCountGivesOneReportPerRun) {
  TempDir dir;
  dir.Write("flows.in", kOneHop);
  ProcessResult r = RunVelmora({"-r", "3", "-i", "2"}, dir.path());
  EXPECT_EQ(r.status, 0);
  for (const char* run : {"Run 0\n", "Run 1\n", "Run 2\n"})
    EXPECT_NE(r.out.find(run), std::string::npos) << run;
  EXPECT_EQ(r.out.find("Run 3\n"), std::string::npos);
}

}  // namespace

namespace {

// The options of a help text: the first word of every line "  -opt ..." under "Options:".
std::vector<std::string> HelpOptions(const std::string& _help, std::vector<std::string>* _entries) {
  std::vector<std::string> options;
  std::istringstream in(_help.substr(_help.find("Options:\n")));
  std::string line, entry;
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) {
    if (line.compare(0, 3, "  -") == 0) {
      if (!entry.empty()) _entries->push_back(entry);
      options.push_back(line.substr(2, line.find_first_of(" ,", 2) - 2));
      entry = line;
    } else {
      entry += "\n" + line;
    }
  }
  if (!entry.empty()) _entries->push_back(entry);
  return options;
}

TEST(ArgsTest, HelpListsEveryOptionWithItsDefault) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    ProcessResult r = RunVelmora({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> entries;
    const std::vector<std::string> options = HelpOptions(r.out, &entries);
    // Every option the parser knows (the optimiser's too), and the two that only stand alone.
    std::vector<std::string> want = OptionNames();
    for (const std::string& o : OptimizerOptionNames()) want.push_back(o);
    want.push_back("--help");
    want.push_back("--version");
    std::vector<std::string> sortedWant = want, sortedGot = options;
    std::sort(sortedWant.begin(), sortedWant.end());
    std::sort(sortedGot.begin(), sortedGot.end());
    EXPECT_EQ(sortedGot, sortedWant);
    // Every option that takes a value names it and its default.
    for (const std::string& e : entries) {
      if (e.compare(0, 4, "  --") == 0) continue;
      EXPECT_EQ(e.back(), ']') << e;
      EXPECT_NE(e.find('\n'), std::string::npos) << e;
    }
    EXPECT_NE(r.out.find("Exit status:\n"), std::string::npos);
  }
}

TEST(ArgsTest, VersionAndOtherSingleArguments) {
  ProcessResult r = RunVelmora({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("velmora ") + VELMORA_VERSION + "\n");
  // Any other single argument is an option without value, as it always was; --help among other
  // arguments too.
  for (const char* arg : {"-help", "--helpx", "-version", "-V", "-f"}) {
    r = RunVelmora({arg});
    EXPECT_EQ(r.status, 255) << arg;
    EXPECT_EQ(r.out, std::string("Error: argument ") + arg + " incomplete. \n");
  }
  r = RunVelmora({"-W", "4", "--help"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error: argument --help incomplete. \n");
}

}  // namespace
