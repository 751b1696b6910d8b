// The output files end to end: "-" as standard output for the results options, files that are
// whole or as they were after an interrupt or a failed write, messages that keep a results stream
// on standard output parseable, and outputs that would destroy the flow file or each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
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
    // In place of the text report, not beside it (the provenance's start time may fall in the
    // next second).
    EXPECT_TRUE(WithFixedTimeAndHost(toStdout.out) == WithFixedTimeAndHost(want));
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

// Two outputs that name one file through symbolic links which lead to no file yet: the file that
// either would create is the same, so one result set would be lost. Each form of link is
// refused before any output is opened, and the links stay as they were.
TEST(OutputFileTest, TwoOutputsNamingOneFileThroughLinksAreRefused) {
  struct Case {
    const char* form;
    std::vector<std::pair<std::string, std::string>> links;  // link name, its target
    std::string first, name1, second, name2;
  };
  const std::string abs = "<dir>";  // stands for the test's folder in a link's target
  const Case cases[] = {
      {"dangling link, -o and -json", {{"alink", "a.out"}}, "-o", "a.out", "-json", "alink"},
      {"dangling link, -csv and -json", {{"alink", "a.out"}}, "-csv", "alink", "-json", "a.out"},
      {"dangling link, -o and -svg", {{"alink", "a.out"}}, "-o", "a.out", "-svg", "alink"},
      {"link to a new name in a folder", {{"xl", "dl/x"}}, "-o", "dl/x", "-json", "xl"},
      {"link to a link",
       {{"alink", "a.out"}, {"blink", "alink"}},
       "-json",
       "blink",
       "-csv",
       "a.out"},
      {"two links to one new name",
       {{"alink", "a.out"}, {"clink", "a.out"}},
       "-csv",
       "alink",
       "-json",
       "clink"},
      {"absolute target", {{"abslink", abs + "/a.out"}}, "-svg", "abslink", "-csv", "a.out"},
      {"relative target read from the link's folder",
       {{"dl/up", "../a.out"}},
       "-json",
       "dl/up",
       "-o",
       "a.out"},
      {"a linked folder", {{"dlink", "dl"}}, "-json", "dlink/x", "-csv", "dl/x"},
      {"a dangling link in a linked folder",
       {{"dlink", "dl"}, {"dl/y", "x"}},
       "-json",
       "dlink/y",
       "-csv",
       "dl/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("dl").c_str(), 0755), 0);
    for (const auto& [link, target] : c.links) {
      std::string t = target;
      if (t.rfind(abs, 0) == 0) t = dir.path() + t.substr(abs.size());
      ASSERT_EQ(symlink(t.c_str(), dir.File(link).c_str()), 0) << link;
    }
    const std::vector<std::string> before = DirectoryEntries(dir.path());
    const std::vector<std::string> inFolder = DirectoryEntries(dir.File("dl"));
    ProcessResult r = RunVelmora(
        {"-f", ExampleFlows(), "-r", "3", "-i", "5", c.first, c.name1, c.second, c.name2},
        dir.path());
    EXPECT_EQ(r.status, 255);
    // The message names the options in the order -o, -json, -csv, -svg, whatever the command
    // line's order, and the name of the later one.
    const std::vector<std::string> order = {"-o", "-json", "-csv", "-svg"};
    const bool inOrder = std::find(order.begin(), order.end(), c.first) <
                         std::find(order.begin(), order.end(), c.second);
    EXPECT_EQ(r.out, "Error: output file " + (inOrder ? c.name2 : c.name1) + " is named by both " +
                         (inOrder ? c.first : c.second) + " and " + (inOrder ? c.second : c.first) +
                         "\n");
    EXPECT_EQ(DirectoryEntries(dir.path()), before);
    EXPECT_EQ(DirectoryEntries(dir.File("dl")), inFolder);
  }
  // Alone, an output through a dangling link makes the file where the link leads, whole (under a
  // temporary name beside it first), and the link stays a link.
  TempDir dir;
  ASSERT_EQ(symlink("dl/a.csv", dir.File("alink").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("dl").c_str(), 0755), 0);
  ASSERT_EQ(RunVelmora(Cat(kBase, {"-csv", "alink"}), dir.path()).status, 0);
  struct stat st;
  ASSERT_EQ(lstat(dir.File("alink").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir.File("dl/a.csv")), RunVelmora(Cat(kBase, {"-csv", "-"})).out);
  EXPECT_EQ(DirectoryEntries(dir.File("dl")), std::vector<std::string>({"a.csv"}));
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

// Output names of 236 to 255 characters: a temporary name beside them must still fit a file name
// of the directory (cut short and hashed where ".NAME.PID.XXXXXX" would not), so that the file is
// never written in place. An interrupt then leaves the earlier file whole, and a complete
// invocation replaces it.
TEST(OutputFileTest, NamesUpTo255CharactersAreStillReplacedWhole) {
  for (size_t length : {size_t{236}, size_t{237}, size_t{248}, size_t{255}}) {
    SCOPED_TRACE(length);
    TempDir dir;
    const std::string name(length, 'r');
    dir.Write(name, "earlier\n");
    const int status = RunAndInterrupt(
        {"-f", ExampleFlows(), "-i", "20", "-r", "1000000", "-csv", "-", "-json", name}, dir.path(),
        SIGTERM);
    EXPECT_EQ(status, 143);
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>({name}));
    EXPECT_EQ(ReadFile(dir.File(name)), "earlier\n");
    ProcessResult r = RunVelmora(Cat(kBase, {"-csv", name}), dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir.File(name)), RunVelmora(Cat(kBase, {"-csv", "-"})).out);
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>({name}));
  }
}

// The temporary files of _dir (an empty folder) while velmora writes its -json file there: it is
// killed (SIGKILL, which it cannot catch) once its temporary file is there.
std::vector<std::string> KilledWhileWriting(const TempDir& _dir, const std::string& _json) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(_dir.path().c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    ExecVelmora({"-f", ExampleFlows(), "-i", "20", "-r", "1000000", "-json", _json});
  }
  std::vector<std::string> temporary;
  for (int k = 0; k < 1000 && temporary.empty(); k++) {
    for (const std::string& n : DirectoryEntries(_dir.path()))
      if (n[0] == '.') temporary.push_back(n);
    if (temporary.empty()) usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return temporary;
}

// A temporary file left by SIGKILL is removed by the next invocation that writes the same output,
// once its process (named in the file's name) is gone; never a file that a live process may
// still be writing, nor one of another output or another form.
TEST(OutputFileTest, TemporaryFilesLeftByAKilledInvocationAreRemovedByTheNext) {
  TempDir dir;
  const std::vector<std::string> left = KilledWhileWriting(dir, "r.jsonl");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".r.jsonl.", 0), 0u);
  EXPECT_EQ(DirectoryEntries(dir.path()), left);
  // Files that must stay: the test's own (live) process ID, a dead process's file that a live
  // process holds locked (as a writer on another machine sharing the folder would), another
  // output's file, and names of other forms.
  const std::string self = std::to_string(getpid());
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string gone = std::to_string(dead);
  const std::vector<std::string> kept = {
      ".r.jsonl." + self + ".abc123",     ".r.jsonl." + gone + ".locked",
      ".other.jsonl." + gone + ".abc123", ".r.jsonl.abc123",
      ".r.jsonl." + gone + ".abc12",      ".r.jsonl." + gone + ".abc1234",
      "r.jsonl." + gone + ".abc123"};
  for (const std::string& k : kept) dir.Write(k, "partial");
  const int lock = open(dir.File(kept[1]).c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  ProcessResult r = RunVelmora(Cat(kBase, {"-json", "r.jsonl"}), dir.path());
  close(lock);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> want = kept;
  want.push_back("r.jsonl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(DirectoryEntries(dir.path()), want);
  // A long name's temporary files are found by the same hashed form.
  TempDir longDir;
  const std::string longName(250, 'l');
  const std::vector<std::string> longLeft = KilledWhileWriting(longDir, longName);
  ASSERT_EQ(longLeft.size(), 1u);
  EXPECT_EQ(DirectoryEntries(longDir.path()), longLeft);
  // The name's start, "~" and the hash, within a file name's 255 characters.
  EXPECT_LE(longLeft[0].size(), 255u);
  EXPECT_EQ(longLeft[0].rfind("." + longName.substr(0, 200), 0), 0u);
  EXPECT_NE(longLeft[0].find('~'), std::string::npos);
  EXPECT_EQ(RunVelmora(Cat(kBase, {"-json", longName}), longDir.path()).status, 0);
  EXPECT_EQ(DirectoryEntries(longDir.path()), std::vector<std::string>({longName}));
}

// An output file that is itself a mount point (a single file bound into a container) cannot be
// replaced by a rename (EBUSY), though it is writable: only there the finished file is copied
// into it in place. The bind mount is made in a mount namespace of the invocation's own, in the
// test's folder, when the test runs as root and the system allows it.
TEST(OutputFileTest, ASingleFileBindMountIsWrittenInPlace) {
  TempDir dir;
  const std::string source = dir.Write("source.csv", "earlier\n");
  const std::string target = dir.Write("target.csv", "untouched\n");
  auto bindMounted = [&] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  if (getuid() != 0 || RunVelmoraWith({"--version"}, bindMounted).status != 0)
    GTEST_SKIP() << "no bind mount can be made here (it needs root and a mount namespace)";
  ProcessResult r = RunVelmoraWith(Cat(kBase, {"-csv", target}), bindMounted, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  // The mounted file took the results; outside the namespace the name is the file it always was.
  EXPECT_EQ(ReadFile(source), RunVelmora(Cat(kBase, {"-csv", "-"})).out);
  EXPECT_EQ(ReadFile(target), "untouched\n");
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>({"source.csv", "target.csv"}));
}

}  // namespace
