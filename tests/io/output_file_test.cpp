// The output files end to end: "-" as standard output for the results options, files that are
// whole or as they were after an interrupt or a failed write, messages that keep a results stream
// on standard output parseable, and outputs that would destroy the flow file or each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process.h"
#include "report/json_lines.h"
#include "report/text_report.h"

namespace {

using Json = nlohmann::json;

std::vector<std::string> Cat(std::vector<std::string> _a, const std::vector<std::string>& _b) {
  _a.insert(_a.end(), _b.begin(), _b.end());
  return _a;
}

const std::vector<std::string> kBase = {"-f", ExampleFlows(), "-i", "20", "-r", "2"};

TEST(OutputFileTest, DashIsStandardOutputForEveryResultsOption) {
  TempDir dir;
  for (const char* option : {"-json", "-csv", "-svg"}) {
    SCOPED_TRACE(option);
    const std::string file = dir.File(std::string("r") + option);
    ProcessResult toFile = RunVelmora(Cat(kBase, {option, file}), dir.path());
    ProcessResult toStdout = RunVelmora(Cat(kBase, {option, "-"}), dir.path());
    ASSERT_EQ(toFile.status, 0);
    ASSERT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.err, "");
    std::string want = ReadFile(file);
    ASSERT_FALSE(want.empty());
    if (std::string(option) == "-json") {
      // The JSON records the option's own value.
      const std::string named = "\"json\":\"" + file + "\"";
      want.replace(want.find(named), named.size(), "\"json\":\"-\"");
      want.replace(want.find(named), named.size(), "\"json\":\"-\"");
    }
    // In place of the text report, not beside it.
    EXPECT_TRUE(toStdout.out == want);
  }
  // No file named "-" from any of them; -o - is such a file, as it always was.
  EXPECT_FALSE(FileExists(dir.File("-")));
  ProcessResult r = RunVelmora(Cat(kBase, {"-o", "-"}), dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, RunVelmora(kBase).out);
  EXPECT_NE(ReadFile(dir.File("-")).find("\t19\n"), std::string::npos);
}

TEST(OutputFileTest, TwoResultsOnStandardOutputAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"-json", "-", "-csv", "-"},
      {"-csv", "-", "-svg", "-"},
      {"-svg", "-", "-json", "-"},
      {"-senscsv", "-", "-csv", "-", "-sens", "1"}};
  const std::string message =
      "Error: only one of -json, -csv, -svg and -senscsv can write to standard output";
  for (const std::vector<std::string>& c : cases) {
    SCOPED_TRACE(c[0] + " " + c[2]);
    ProcessResult r = RunVelmora(Cat(kBase, c));
    EXPECT_EQ(r.status, 255);
    if (c[0] == "-json" || c[2] == "-json") {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(JsonLines(r.out),
                std::vector<Json>({{{"type", "error"}, {"message", message}, {"status", 255}}}));
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, message + "\n");
    }
  }
  // A later value frees standard output again; -senscsv is a results stream only with -sens 1.
  EXPECT_EQ(RunVelmora(Cat(kBase, {"-json", "-", "-csv", "-", "-csv", ""})).status, 0);
  EXPECT_EQ(RunVelmora(Cat(kBase, {"-json", "-", "-senscsv", "-"})).status, 0);
}

// Runs velmora in _dir with its standard output on a pipe and sends it _signal once the first
// bytes of its output have come: the results go to standard output, which the test does not drain,
// so the invocation of many runs is still running, or blocked writing, when the signal arrives.
// SIGPIPE comes as a reader's end does: the pipe is closed.
int RunAndInterrupt(const std::vector<std::string>& _args, const std::string& _dir, int _signal) {
  int out[2];
  if (pipe(out) != 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(_dir.c_str()) != 0) _exit(127);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    ExecVelmora(_args);
  }
  close(out[1]);
  char buf[256];
  const ssize_t n = read(out[0], buf, sizeof(buf));
  if (_signal == SIGPIPE)
    close(out[0]);
  else
    kill(pid, _signal);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (_signal != SIGPIPE) close(out[0]);
  if (n <= 0) return -3;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(OutputFileTest, AnInterruptLeavesEarlierFilesIntactAndNoTemporaryFile) {
  struct Case {
    int signal;
    int status;
    const char* minimumOnly;
  };
  const Case cases[] = {{SIGINT, 130, "0"},
                        {SIGTERM, 143, "0"},
                        {SIGINT, 130, "1"},
                        {SIGHUP, 129, "0"},
                        {SIGPIPE, 141, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal) + " -mo " + c.minimumOnly);
    TempDir dir;
    for (const char* name : {"r.jsonl", "r.svg", "r.out"}) dir.Write(name, "earlier\n");
    const int status =
        RunAndInterrupt({"-f", ExampleFlows(), "-i", "20", "-r", "1000000", "-mo", c.minimumOnly,
                         "-csv", "-", "-json", "r.jsonl", "-svg", "r.svg", "-o", "r.out"},
                        dir.path(), c.signal);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(DirectoryEntries(dir.path()),
              std::vector<std::string>({"r.jsonl", "r.out", "r.svg"}));
    EXPECT_EQ(ReadFile(dir.File("r.jsonl")), "earlier\n");
    EXPECT_EQ(ReadFile(dir.File("r.svg")), "earlier\n");
    const std::string out = ReadFile(dir.File("r.out"));
    if (c.minimumOnly[0] == '1') {
      EXPECT_EQ(out, "earlier\n");  // written once, after the last run
    } else {
      // A whole report of one of the runs: the flows' weights, the header row and 20 rows of
      // the matrix, the last one complete.
      ASSERT_NE(out, "earlier\n");
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6 + 2 + 1 + 20);
      EXPECT_EQ(out.compare(out.rfind("\n19\t") + 1, 3, "19\t"), 0);
      EXPECT_EQ(std::count(out.begin() + out.rfind("\n19\t"), out.end(), '\t'), 20);
    }
  }
}

// As root, the permissions of a directory stop nothing; the read-only directory is tried as the
// unprivileged user nobody, when the machine has one that can run the program.
bool BecomeUnprivileged() {
  if (getuid() != 0) return true;
  return setgid(65534) == 0 && setuid(65534) == 0;
}

bool UnprivilegedRunPossible() {
  ProcessResult r = RunVelmoraWith({"--version"}, BecomeUnprivileged);
  return r.status == 0;
}

TEST(OutputFileTest, FilesThatCannotBeWrittenGiveTheErrorAndStatus5) {
  TempDir dir;
  const std::string report = RunVelmora(kBase).out;
  struct Case {
    const char* name;
    const char* message;
  };
  // A full disk fails on a write or the final flush; /proc takes no new file at all.
  const Case cases[] = {
      {"/dev/full", "Error: unable to write output file /dev/full\n"},
      {"/proc/velmora.out", "Error: unable to open output file /proc/velmora.out\n"}};
  for (const Case& c : cases)
    for (const char* option : {"-o", "-json", "-csv", "-svg"}) {
      SCOPED_TRACE(std::string(option) + " " + c.name);
      ProcessResult r = RunVelmora(Cat(kBase, {option, c.name}));
      EXPECT_EQ(r.status, 5);
      EXPECT_EQ(r.err, "");
      // Once, where it was found (even for -o, which is written after every run), and the
      // report whole around it.
      const size_t at = r.out.find(c.message);
      ASSERT_NE(at, std::string::npos);
      EXPECT_TRUE(r.out.substr(0, at) + r.out.substr(at + strlen(c.message)) == report);
      EXPECT_EQ(r.out.find(c.message, at + 1), std::string::npos);
    }
}

TEST(OutputFileTest, AReadOnlyDirectory) {
  if (!UnprivilegedRunPossible())
    GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  TempDir dir;
  const std::string flows = dir.Write("flows.in", ReadFile(ExampleFlows()));
  const std::string writable = dir.Write("writable.csv", "earlier\n");
  chmod(writable.c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  const std::vector<std::string> base = {"-f", flows, "-i", "20"};
  const std::string report = RunVelmora(base).out;
  for (const char* option : {"-o", "-json", "-csv", "-svg"}) {
    SCOPED_TRACE(option);
    const std::string name = dir.File("new.out");
    ProcessResult r = RunVelmoraWith(Cat(base, {option, name}), BecomeUnprivileged);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Error: unable to open output file " + name + "\n" + report);
    EXPECT_FALSE(FileExists(name));
  }
  // A writable file in it is written directly, as no temporary file can be made beside it.
  ProcessResult r = RunVelmoraWith(Cat(base, {"-csv", writable}), BecomeUnprivileged);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(writable), RunVelmora(Cat(base, {"-csv", "-"})).out);
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>({"flows.in", "writable.csv"}));
  chmod(dir.path().c_str(), 0700);
}

TEST(OutputFileTest, WithJsonOnStandardOutputEveryLineParses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // of the one error object
  };
  const Case cases[] = {
      {Cat(kBase, {"-csv", "/proc/x.csv"}), 5, "Error: unable to open output file /proc/x.csv"},
      {Cat(kBase, {"-o", "/dev/full"}), 5, "Error: unable to write output file /dev/full"},
      {{"-f", dir.File("missing.in")}, 2, nullptr},
      {Cat(kBase, {"-W", "0"}), 255, "Error: invalid W value =0"},
      {{"-W", "0", "-f", ExampleFlows()}, 255, "Error: invalid W value =0"},
      {Cat(kBase, {"-o", ExampleFlows()}), 255, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Cat(c.args, {"-json", "-"});
    SCOPED_TRACE(args[args.size() - 4] + " " + args[args.size() - 3]);
    ProcessResult r = RunVelmora(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    const std::vector<Json> lines = JsonLines(r.out);  // throws on a line that is not JSON
    int errors = 0;
    for (const Json& line : lines) {
      if (line["type"] != "error") continue;
      errors++;
      EXPECT_EQ(line["status"], c.status);
      if (c.message != nullptr) {
        EXPECT_EQ(line["message"], c.message);
      }
    }
    EXPECT_EQ(errors, 1);
    // An output failure leaves the other results whole.
    if (c.status == 5) {
      EXPECT_EQ(lines.back()["type"], "summary");
    }
  }
  // With -csv - the messages go to standard error and standard output holds the rows alone.
  ProcessResult r = RunVelmora(Cat(kBase, {"-csv", "-", "-json", "/proc/x.json"}));
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Error: unable to open output file /proc/x.json\n");
  EXPECT_EQ(r.out, RunVelmora(Cat(kBase, {"-csv", "-"})).out);
  EXPECT_EQ(r.out.rfind("run,flow,", 0), 0u);
}

TEST(OutputFileTest, TheFlowFileSurvivesEveryOutputNamingIt) {
  TempDir dir;
  const std::string flows = dir.Write("x.in", ReadFile(ExampleFlows()));
  symlink(flows.c_str(), dir.File("link.in").c_str());
  // The same file by another name, through a link, and a flow file not there yet.
  for (const std::string& name : {flows, dir.path() + "/./x.in", dir.File("link.in")})
    for (const char* option : {"-o", "-json", "-csv", "-svg"}) {
      SCOPED_TRACE(std::string(option) + " " + name);
      ProcessResult r = RunVelmora({"-f", flows, "-r", "2", "-i", "5", option, name});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "Error: output file " + name + " of " + option + " is the flow file\n");
      EXPECT_EQ(ReadFile(flows), ReadFile(ExampleFlows()));
    }
  ProcessResult r = RunVelmora({"-f", "new.in", "-json", "./new.in"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Error: output file ./new.in of -json is the flow file\n");
  EXPECT_FALSE(FileExists(dir.File("new.in")));
}

TEST(OutputFileTest, TwoOutputsNamingOneFileAreRefused) {
  TempDir dir;
  dir.Write("old.out", "earlier\n");
  struct Case {
    const char *first, *second;
    const char* name2;  // the second option's name for the same file
  };
  const Case cases[] = {{"-json", "-csv", "both.out"},
                        {"-o", "-svg", "./both.out"},
                        {"-csv", "-svg", "both.out"},
                        {"-json", "-svg", "old.out"},
                        {"-o", "-json", "old.out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    const std::string name1 = std::string(c.name2) == "./both.out" ? "both.out" : c.name2;
    ProcessResult r =
        RunVelmora({"-f", ExampleFlows(), "-r", "3", "-i", "5", c.first, name1, c.second, c.name2},
                   dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Error: output file " + std::string(c.name2) + " is named by both " + c.first +
                         " and " + c.second + "\n");
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>({"old.out"}));
    EXPECT_EQ(ReadFile(dir.File("old.out")), "earlier\n");
  }
  // Devices are not files that outputs could corrupt: two outputs may both go to /dev/null.
  EXPECT_EQ(RunVelmora({"-f", ExampleFlows(), "-i", "5", "-json", "/dev/null", "-csv", "/dev/null"})
                .status,
            0);
}

TEST(OutputFileTest, AClosedStandardOutputTakesNoFile) {
  TempDir dir;
  const std::string json = dir.File("c.json");
  ProcessResult r = RunVelmoraWith({"-f", ExampleFlows(), "-i", "5", "-json", json},
                                   [] { return close(1) == 0; });
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Error: unable to write standard output\n");
  const std::vector<Json> lines = JsonLines(ReadFile(json));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["type"], "run");
  EXPECT_EQ(lines[1]["type"], "summary");
}

TEST(OutputFileTest, ARewrittenFileKeepsItsPermissionsAndANewOneFollowsTheUmask) {
  TempDir dir;
  const std::string kept = dir.Write("kept.csv", "earlier\n");
  chmod(kept.c_str(), 0640);
  const std::string fresh = dir.File("fresh.csv");
  ProcessResult r = RunVelmoraWith(Cat(kBase, {"-csv", kept, "-json", fresh}), [] {
    umask(027);
    return true;
  });
  ASSERT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(ReadFile(kept), "earlier\n");
  // Through a symbolic link the file is replaced and the link stays.
  ASSERT_EQ(symlink("kept.csv", dir.File("link.csv").c_str()), 0);
  dir.Write("kept.csv", "earlier\n");
  ASSERT_EQ(RunVelmora(Cat(kBase, {"-csv", dir.File("link.csv")})).status, 0);
  ASSERT_EQ(lstat(dir.File("link.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(kept), RunVelmora(Cat(kBase, {"-csv", "-"})).out);
  EXPECT_EQ(DirectoryEntries(dir.path()),
            std::vector<std::string>({"fresh.csv", "kept.csv", "link.csv"}));
}

}  // namespace
