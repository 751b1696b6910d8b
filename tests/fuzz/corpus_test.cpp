// Every input of the fuzzing seed corpus, the regression cases of past findings among them, run
// through the fuzzing harness in this process: each must end soundly (a normal report, or one
// final "Error: " line with its documented status, and nothing on standard error).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "args.h"
#include "differential.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusFiles(const char* _target) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& e :
       fs::directory_iterator(fs::path(VELMORA_SOURCE_DIR) / "fuzz" / "corpus" / _target))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string Contents(const fs::path& _path) {
  std::ifstream in(_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const uint8_t* Bytes(const std::string& _s) { return reinterpret_cast<const uint8_t*>(_s.data()); }

TEST(FuzzCorpusTest, FlowFiles) {
  const std::vector<fs::path> files = CorpusFiles("flow_file");
  ASSERT_GE(files.size(), 10u);
  for (const fs::path& f : files) {
    const std::string data = Contents(f);
    EXPECT_EQ(RunFlowFileInput(Bytes(data), data.size()), "") << f.filename();
  }
}

TEST(FuzzCorpusTest, CommandLines) {
  const std::vector<fs::path> files = CorpusFiles("arguments");
  ASSERT_GE(files.size(), 5u);
  for (const fs::path& f : files) {
    const std::string data = Contents(f);
    EXPECT_EQ(RunArgumentsInput(Bytes(data), data.size()), "") << f.filename();
  }
}

// The targets of the reader alone, the parser alone and the differential check, each through
// its own check.
TEST(FuzzCorpusTest, ReaderParserAndDifferentialCorpora) {
  struct Target {
    const char* name;
    std::string (*run)(const uint8_t*, size_t);
    size_t minimum;  // seeds at least in the corpus
  };
  const Target targets[] = {{"flow_reader", RunFlowReaderInput, 10},
                            {"options", RunOptionsInput, 5},
                            {"differential", RunDifferentialInput, 20}};
  for (const Target& t : targets) {
    const std::vector<fs::path> files = CorpusFiles(t.name);
    EXPECT_GE(files.size(), t.minimum) << t.name;
    for (const fs::path& f : files) {
      const std::string data = Contents(f);
      EXPECT_EQ(t.run(Bytes(data), data.size()), "") << t.name << "/" << f.filename().string();
    }
  }
}

// Whatever the command line names as files, the harness writes only into its own scratch
// directory: not into the working directory, its parent or any absolute path.
TEST(FuzzCorpusTest, CommandLinesWriteOnlyIntoTheScratchDirectory) {
  const fs::path outside =
      fs::temp_directory_path() / ("velmora-outside-" + std::to_string(getpid()));
  const fs::path work = outside / "work";
  fs::create_directories(work);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const std::string abs = (outside / "abs").string();
  const std::vector<std::vector<std::string>> cases = {{"-o", "-"},
                                                       {"-json", "-"},
                                                       {"-csv", "-"},
                                                       {"-svg", "-"},
                                                       {"-o", "../up.out"},
                                                       {"-json", abs + ".json"},
                                                       {"-csv", "sub/x.csv"},
                                                       {"-svg", abs + ".svg"},
                                                       {"-o", abs + ".out"},
                                                       {"-f", "-", "-o", "-"},
                                                       {"-csv", "-", "-o", "-", "-r", "2"}};
  for (const std::vector<std::string>& c : cases) {
    std::string input;
    for (const std::string& a : c) input += a + '\0';
    input.pop_back();
    EXPECT_EQ(RunArgumentsInput(Bytes(input), input.size()), "") << c[0] << " " << c[1];
  }
  fs::current_path(before);
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(outside))
    left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>({work.string()}));
  fs::remove_all(outside);
}

// The check the harness applies to every invocation must flag each kind of unsound end.
TEST(FuzzCorpusTest, CheckFlagsEveryUnsoundEnd) {
  struct Case {
    int status;
    std::string out, err;
    bool sound;
  };
  const Case cases[] = {
      {0, "Run 0\nCF = 1.000000\n", "", true},
      {0, "", "", true},
      {4, "Error: adding flow 100\n", "", true},
      {4, "Run 0\nCF = 1.000000\nError: node 0 of flow 1 would hold more\n", "", true},
      {255 - 256, "Error: invalid W value =0\n", "", true},
      {0, "Run 0\nError: unable to open output file x\n", "", false},  // error, yet status 0
      {0, "Run 0\n", "warning\n", false},                              // standard error
      {7, "Error: x\n", "", false},                                    // undocumented status
      {4, "Error: a\nError: b\n", "", false},                          // two error lines
      {4, "Error: a\nRun 0\n", "", false},                             // error not last
      {4, "Run 0\n", "", false},                                       // no error line
      {3, "Error: reading beginning of file x", "", false},            // no line end
      // With a results stream on standard output: messages as JSON objects or on standard error.
      {2, "{\"type\":\"error\",\"message\":\"Error: unable to open file x\",\"status\":2}\n", "",
       true},
      {2, "{\"type\":\"error\",\"message\":\"Error: unable to open file x\",\"status\":3}\n", "",
       false},  // the wrong status
      {2, "{\"type\":\"error\",\"message\":\"unable\",\"status\":2}\n", "", false},  // no Error:
      {2, "{\"type\":\"error\",\"message\":7}\n", "", false},  // malformed object
      {255 - 256, "run,flow\n", "Error: invalid W value =0\n", true},
      {4, "run,flow\n", "Error: a\nwarning\n", false},  // other text on stderr
      // Output files that could not be written: their messages, then status 5.
      {5, "Error: unable to open output file x\nRun 0\n", "", true},
      {5,
       "{\"type\":\"error\",\"message\":\"Error: unable to write output file x\",\"status\":5}\n",
       "", true},
      {5, "Run 0\n", "Error: unable to write standard output\n", true},
      {5, "Run 0\n", "", false},                   // no message
      {5, "Error: adding flow 100\n", "", false},  // not an output failure
      {4, "Error: unable to open output file x\nError: adding flow 1\n", "", true},
      // The warning of an unknown option, on standard error or as a JSON object, and nothing
      // else that looks like it.
      {0, "Run 0\n", "Warning: unknown option -c (and its value 4) ignored; see velmora --help\n",
       true},
      {255 - 256, "Error: invalid W value =0\n",
       "Warning: unknown option -c (and its value 4) ignored; see velmora --help\n", true},
      {0,
       "{\"type\":\"warning\",\"message\":\"Warning: unknown option -c (and its value 4) "
       "ignored; see velmora --help\"}\n{\"type\":\"run\"}\n",
       "", true},
      {0, "Run 0\n", "Warning: something else\n", false},
      {0, "Arguments:\n", kHelpHint, true},  // the usage text and its hint
      {0, "{\"type\":\"warning\",\"message\":7}\n", "", false},
      {0, "{\"type\":\"warning\",\"message\":\"Warning: x\"}\n", "", false},
  };
  for (const Case& c : cases) {
    const std::string problem = CheckOutcome(c.status, c.out, c.err);
    EXPECT_EQ(problem.empty(), c.sound) << c.status << " " << c.out << ": " << problem;
  }
}

}  // namespace
