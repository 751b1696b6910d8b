// The README's two commands for a fresh Debian machine and .ci/run agree: the packages that the
// README installs for the program and for the test suite are the ones CI installs, and CI runs
// the README's test command, so that a green CI vouches for what a newcomer pastes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;

std::vector<std::string> Words(const std::string& _text) {
  std::istringstream in(_text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

// The parallel jobs of a build or test command, whatever their number.
std::string AnyJobs(const std::string& _command) {
  std::string out;
  for (size_t i = 0; i < _command.size();) {
    if (_command.compare(i, 2, "-j") == 0) {
      size_t end = i + 2;
      if (_command.compare(end, 7, "\"$jobs\"") == 0) {
        end += 7;
      } else {
        while (end < _command.size() && _command[end] >= '0' && _command[end] <= '9') ++end;
      }
      if (end > i + 2) {
        out += "-jN";
        i = end;
        continue;
      }
    }
    out += _command[i++];
  }
  return out;
}

// The README's command lines that install packages, in order.
std::vector<std::string> ReadmeInstallLines() {
  std::istringstream in(ReadFile(kSource + "/README.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find("apt-get install") != std::string::npos) lines.push_back(line);
  return lines;
}

// The packages of an install line: the words after its options, up to the next " && ".
std::vector<std::string> PackagesOf(const std::string& _line) {
  const std::string install = "apt-get install -y --no-install-recommends ";
  const size_t at = _line.find(install);
  if (at == std::string::npos) return {};
  const size_t from = at + install.size();
  return Words(_line.substr(from, _line.find(" && ", from) - from));
}

// The words of the bash array _name=(...) in _script, which may span lines.
std::vector<std::string> ArrayOf(const std::string& _script, const std::string& _name) {
  const size_t at = _script.find("\n" + _name + "=(");
  if (at == std::string::npos) return {};
  const size_t from = at + _name.size() + 3;
  return Words(_script.substr(from, _script.find(')', from) - from));
}

TEST(ReadmeCiTest, TheReadmeInstallsWhatCiInstallsAndRunsItsTestCommand) {
  const std::vector<std::string> lines = ReadmeInstallLines();
  ASSERT_EQ(lines.size(), 2u) << "the program's command, then the test suite's";
  const std::string ci = ReadFile(kSource + "/.ci/run");
  // The first command: the program's packages, then the build of the program alone, then the
  // example job.
  EXPECT_EQ(lines[0].compare(0, 18, "apt-get update && "), 0) << lines[0];
  EXPECT_FALSE(PackagesOf(lines[0]).empty()) << lines[0];
  EXPECT_EQ(PackagesOf(lines[0]), ArrayOf(ci, "program_packages"));
  EXPECT_NE(lines[0].find(" && cmake -S . -B build -DVELMORA_TESTS=OFF && cmake --build build"),
            std::string::npos);
  EXPECT_NE(lines[0].find(" && ./build/velmora -f examples/flows.in "), std::string::npos);
  // The second: the test suite's packages, then the test command that CI runs.
  EXPECT_FALSE(PackagesOf(lines[1]).empty()) << lines[1];
  EXPECT_EQ(PackagesOf(lines[1]), ArrayOf(ci, "test_packages"));
  const std::string test = AnyJobs(lines[1].substr(lines[1].find(" && cmake ") + 4));
  EXPECT_EQ(test,
            "cmake -S . -B build -DVELMORA_TESTS=ON && cmake --build build -jN && ctest "
            "--test-dir build --output-on-failure -jN");
  std::istringstream script(ci);
  bool found = false;
  for (std::string line; std::getline(script, line);) found = found || AnyJobs(line) == test;
  EXPECT_TRUE(found) << "CI does not run the README's test command " << test;
  // And CI installs the README's packages, each of them.
  EXPECT_NE(ci.find("\npackages=(\"${program_packages[@]}\" \"${test_packages[@]}\" "
                    "\"${ci_packages[@]}\")\n"),
            std::string::npos);
}

}  // namespace
