// A sweep end to end, the built program as a process: every point's rows and objects are those
// of the single invocation with the same options behind the point's index and values, whatever
// the number of workers; slices of the points make up the whole; an invalid point or a point
// that fails writes nothing; an interrupt leaves no file and no process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flow_files.h"
#include "process.h"
#include "report/json_lines.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";
const std::string kMixed = std::string(VELMORA_SOURCE_DIR) + "/bench/mixed.in";

// The lines of _text, each with its line end.
std::vector<std::string> Lines(const std::string& _text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < _text.size();) {
    size_t end = _text.find('\n', at);
    end = end == std::string::npos ? _text.size() : end + 1;
    lines.push_back(_text.substr(at, end - at));
    at = end;
  }
  return lines;
}

struct SweepOutputs {
  ProcessResult process;
  std::string csv, json;
};

// A sweep in _dir whose results are sweep.csv and sweep.jsonl there ("<none>" when absent).
SweepOutputs RunSweep(const std::vector<std::string>& _args, const TempDir& _dir) {
  SweepOutputs s;
  std::vector<std::string> args = _args;
  args.insert(args.end(), {"-csv", "sweep.csv", "-json", "sweep.jsonl"});
  s.process = RunVelmora(args, _dir.path());
  for (auto [name, text] :
       {std::pair<const char*, std::string*>{"sweep.csv", &s.csv}, {"sweep.jsonl", &s.json}})
    *text =
        FileExists(_dir.File(name)) ? WithFixedTimeAndHost(ReadFile(_dir.File(name))) : "<none>";
  return s;
}

TEST(SweepTest, EveryPointsRowsAreThoseOfItsSingleInvocation) {
  TempDir dir;
  dir.Write("mixed.in", ReadFile(kMixed));
  // Points over cache sizes, policies (the random one among them), sharing models, seeds, the
  // final acknowledgement, iterations, runs and minimum-only mode, an exponent of policy 7 given
  // as an integer (2.0 in the JSON) and as a fraction, a simulation, sensitivities, and two flow
  // files (the example's as "EX"); a column overrides the command line's -i and -cs.
  const char* const rowsOfPoints[] = {
      "C,cp,cs,rs,fai,i,r,mo,a,sim,sens,f", "0,0,0,1,0,100,1,0,2,0,0,EX",
      "4,3,1,2,3,50,2,0,2,0,1,EX",          "2,1,2,3,0,20,3,1,2,0,1,EX",
      "8,7,1,4,2,30,1,0,0.5,0,0,EX",        "1,5,2,5,0,10,2,0,2,100,0,EX",
      "3,0,1,6,1,5,1,0,2,0,0,mixed.in",
  };
  std::string points;
  for (std::string row : rowsOfPoints) {
    if (row.size() > 3 && row.compare(row.size() - 3, 3, ",EX") == 0)
      row.replace(row.size() - 2, 2, kExample);
    points += row + "\n";
  }
  dir.Write("points.csv", points);
  const std::vector<std::string> common = {"-i", "7", "-cs", "1", "-ear", "1", "-rtx", "1"};
  std::vector<std::string> args = {"-sweep", "points.csv"};
  args.insert(args.end(), common.begin(), common.end());
  const SweepOutputs s = RunSweep(args, dir);
  ASSERT_EQ(s.process.status, 0) << s.process.out;
  EXPECT_EQ(s.process.out, "");
  // The sweep's provenance is tested on its own: the points' lines follow it.
  ASSERT_EQ(s.json.rfind("{\"type\":\"provenance\",", 0), 0u);
  const std::vector<std::string> csv = Lines(s.csv), json = Lines(WithoutProvenance(s.json));
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv[0],
            "point,C,cp,cs,rs,fai,i,r,mo,a,sim,sens,f,run,flow,sender_x,sender_y,receiver_x,"
            "receiver_y,hops,W,M,CF,PEP,PACK\n");

  // The same points one by one, each a single invocation.
  const std::vector<std::string> rows = Lines(points);
  std::vector<std::string> keys;
  {
    std::string h = rows[0].substr(0, rows[0].size() - 1);
    for (size_t at = 0; at <= h.size();) {
      size_t end = std::min(h.find(',', at), h.size());
      keys.push_back(h.substr(at, end - at));
      at = end + 1;
    }
  }
  std::vector<std::string> expectedCsv = {csv[0]}, expectedJson;
  for (size_t p = 0; p + 1 < rows.size(); p++) {
    std::vector<std::string> values;
    std::string r = rows[p + 1].substr(0, rows[p + 1].size() - 1);
    for (size_t at = 0; at <= r.size();) {
      size_t end = std::min(r.find(',', at), r.size());
      values.push_back(r.substr(at, end - at));
      at = end + 1;
    }
    std::vector<std::string> single = common;
    std::string csvPrefix = std::to_string(p), jsonPrefix = "{\"point\":" + std::to_string(p);
    for (size_t c = 0; c < keys.size(); c++) {
      single.insert(single.end(), {"-" + keys[c], values[c]});
      csvPrefix += "," + values[c];
      std::string shown = values[c];
      if (keys[c] == "f") shown = "\"" + shown + "\"";
      if (keys[c] == "a" && shown == "2") shown = "2.0";
      jsonPrefix += ",\"" + keys[c] + "\":" + shown;
    }
    const SweepOutputs one = RunSweep(single, dir);
    ASSERT_EQ(one.process.status, 0) << one.process.out;
    const std::vector<std::string> oneCsv = Lines(one.csv);
    for (size_t k = 1; k < oneCsv.size(); k++) expectedCsv.push_back(csvPrefix + "," + oneCsv[k]);
    for (const std::string& line : Lines(WithoutProvenance(one.json)))
      expectedJson.push_back(jsonPrefix + "," + line.substr(1));
  }
  ASSERT_EQ(csv.size(), expectedCsv.size());
  for (size_t k = 0; k < csv.size(); k++) EXPECT_EQ(csv[k], expectedCsv[k]) << "CSV line " << k;
  ASSERT_EQ(json.size(), expectedJson.size());
  for (size_t k = 0; k < json.size(); k++)
    EXPECT_TRUE(json[k] == expectedJson[k]) << "JSON line " << k << "\n"
                                            << json[k].substr(0, 400) << "\n"
                                            << expectedJson[k].substr(0, 400);
  // One summary object per point, after the point's runs.
  int summaries = 0;
  for (const std::string& line : json)
    if (line.find("\"type\":\"summary\"") != std::string::npos) summaries++;
  EXPECT_EQ(summaries, static_cast<int>(rows.size()) - 1);
}

// Points whose costs differ widely, so that workers finish them out of order.
std::string UnevenPoints(int _count) {
  std::string text = "i,rs,C\n";
  for (int p = 0; p < _count; p++)
    text += std::to_string(p % 5 == 0 ? 400 : 1 + p % 7) + "," + std::to_string(p) + "," +
            std::to_string(p % 4) + "\n";
  return text;
}

TEST(SweepTest, TheResultsAreInPointOrderForEveryNumberOfWorkers) {
  TempDir dir;
  dir.Write("points.csv", UnevenPoints(23));
  const std::vector<std::string> args = {"-sweep", "points.csv", "-f", kExample, "-cs", "1"};
  std::vector<std::string> one = args;
  one.insert(one.end(), {"-j", "1"});
  const SweepOutputs serial = RunSweep(one, dir);
  ASSERT_EQ(serial.process.status, 0) << serial.process.out;
  ASSERT_EQ(Lines(serial.csv).size(), 1u + 23 * 6);
  for (const char* j : {"2", "3", "8", "0", "1000"}) {
    std::vector<std::string> many = args;
    many.insert(many.end(), {"-j", j});
    const SweepOutputs s = RunSweep(many, dir);
    EXPECT_EQ(s.process.status, 0) << j << s.process.out;
    EXPECT_TRUE(s.csv == serial.csv) << "-j " << j;
    EXPECT_TRUE(s.json == serial.json) << "-j " << j;
  }
  // The JSON lines on standard output, as they come: the same lines in the same order, with
  // "-" as the recorded name.
  std::vector<std::string> toStdout = args;
  toStdout.insert(toStdout.end(), {"-json", "-"});
  // The provenance records the command line, -json - there: the lines after it are compared.
  std::string expected = WithoutProvenance(serial.json);
  const std::string file = "\"json\":\"sweep.jsonl\",\"csv\":\"sweep.csv\"";
  for (size_t at = expected.find(file); at != std::string::npos; at = expected.find(file, at))
    expected.replace(at, file.size(), "\"json\":\"-\",\"csv\":\"\"");
  for (const char* j : {"1", "4"}) {
    std::vector<std::string> a = toStdout;
    a.insert(a.end(), {"-j", j});
    const ProcessResult r = RunVelmora(a, dir.path());
    EXPECT_EQ(r.status, 0) << j;
    EXPECT_TRUE(WithoutProvenance(r.out) == expected) << "-j " << j << "\n" << r.out.substr(0, 300);
  }
}

TEST(SweepTest, SlicesOfThePointsMakeUpTheWhole) {
  TempDir dir;
  dir.Write("points.csv", UnevenPoints(9));
  const std::vector<std::string> args = {"-sweep", "points.csv", "-f", kExample};
  const SweepOutputs whole = RunSweep(args, dir);
  ASSERT_EQ(whole.process.status, 0) << whole.process.out;
  // Slices of every size, an empty one among them, on one and on several workers.
  const std::vector<std::pair<const char*, const char*>> slices = {
      {"0:2", "1"}, {"2:2", "2"}, {"2:3", "3"}, {"3:7", "2"}, {"7:9", "1"}};
  std::string csv = Lines(whole.csv)[0], json;
  for (auto [range, j] : slices) {
    std::vector<std::string> part = args;
    part.insert(part.end(), {"-points", range, "-j", j});
    const SweepOutputs s = RunSweep(part, dir);
    ASSERT_EQ(s.process.status, 0) << range << s.process.out;
    const std::vector<std::string> lines = Lines(s.csv);
    ASSERT_FALSE(lines.empty()) << range;
    EXPECT_EQ(lines[0], Lines(whole.csv)[0]) << range;
    for (size_t k = 1; k < lines.size(); k++) csv += lines[k];
    json += WithoutProvenance(s.json);
  }
  EXPECT_TRUE(csv == whole.csv);
  EXPECT_TRUE(json == WithoutProvenance(whole.json));
}

TEST(SweepTest, InvalidSweepsAndPointsWriteNothing) {
  struct Case {
    std::string points;             // the points file's text; empty: none
    std::vector<std::string> args;  // after -sweep points.csv -f <example>
    int status;                     // as the shell sees it
    std::string line;               // the one line on standard output
  };
  const std::string ex = kExample;
  const Case cases[] = {
      // A point's value, refused as the command line refuses it, named by point, line, option.
      {"C,cp\n1,0\n-1,0\n",
       {},
       254,
       "Error: point 1 (line 3 of points.csv): -C: invalid C value =-1"},
      {"C,cp\n1,0\n\n2,8\n",
       {},
       253,
       "Error: point 1 (line 4 of points.csv): -cp: invalid Cache Policy value =8"},
      {"rs,i\n1,10000\n",
       {},
       252,
       "Error: point 0 (line 2 of points.csv): -i: invalid iterations value =10000"},
      {"a\n-0.5\n",
       {},
       253,
       "Error: point 0 (line 2 of points.csv): -a: invalid 'a' value =-0.500000"},
      {"f\n" + ex + "\nnone.in\n",
       {},
       2,
       "Error: point 1 (line 3 of points.csv): -f: unable to open file none.in"},
      // The points file itself.
      {"", {}, 2, "Error: unable to open points file points.csv"},
      {"C,size\n1,2\n", {}, 3, "Error: points file points.csv, column 2: 'size' names no option"},
      {"C\n1\n",
       {"-points", "0:3"},
       255,
       "Error: invalid -points value 0:3: A:B with 0 <= A <= B <= 1, the number of points"},
      {"C\n1\n",
       {"-points", "1-2"},
       255,
       "Error: invalid -points value 1-2: A:B with 0 <= A <= B <= 1, the number of points"},
      // The command line: its own failures come as in a single invocation.
      {"C\n1\n", {"-C", "-3"}, 254, "Error: invalid C value =-3"},
      {"C\n1\n", {"-f", "none.in"}, 2, "Error: unable to open file none.in"},
      {"C\n1\n",
       {"-o", "out.txt"},
       255,
       "Error: a sweep writes no output file (-o): its results go to -csv and -json"},
      {"C\n1\n", {"-svg", "grid.svg"}, 255, "Error: a sweep draws no picture (-svg)"},
      {"C\n1\n",
       {"-sens", "1", "-senscsv", "sens.csv"},
       255,
       "Error: a sweep writes no -senscsv file: its results go to -csv and -json"},
      {"C\n1\n", {"-j", "-2"}, 252, "Error: invalid number of threads =-2"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.points.empty()) dir.Write("points.csv", c.points);
    std::vector<std::string> args = {"-sweep", "points.csv", "-f", kExample};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> before = DirectoryEntries(dir.path());
    // With its results files, and without them: the check of the points comes first.
    const SweepOutputs s = RunSweep(args, dir);
    EXPECT_EQ(s.process.status, c.status) << c.line;
    EXPECT_EQ(s.process.out, c.line + "\n");
    EXPECT_EQ(s.process.err, "") << c.line;
    EXPECT_EQ(DirectoryEntries(dir.path()), before) << c.line;
  }
  // A point's flow file that is a results file of the sweep, refused before it is overwritten;
  // with -json - the line is a JSON object, as in a single invocation.
  {
    TempDir dir;
    dir.Write("points.csv", "f\n" + kExample + "\nsweep.csv\n");
    const std::string flows = dir.Write("sweep.csv", ReadFile(kExample));
    const SweepOutputs s = RunSweep({"-sweep", "points.csv"}, dir);
    EXPECT_EQ(s.process.status, 255);
    EXPECT_EQ(
        s.process.out,
        "Error: point 1 (line 3 of points.csv): -f: output file sweep.csv of -csv is the flow "
        "file\n");
    EXPECT_EQ(ReadFile(flows), ReadFile(kExample));
    dir.Write("points.csv", "C\n1\n-1\n");
    const ProcessResult r =
        RunVelmora({"-sweep", "points.csv", "-f", kExample, "-json", "-"}, dir.path());
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out,
              "{\"type\":\"error\",\"message\":\"Error: point 1 (line 3 of points.csv): -C: "
              "invalid C value =-1\",\"status\":254}\n");
  }
  // No results file at all.
  TempDir dir;
  dir.Write("points.csv", "C\n1\n");
  const ProcessResult r = RunVelmora({"-sweep", "points.csv", "-f", kExample}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(
      r.out,
      "Error: a sweep writes its results to -csv FILE and/or -json FILE: give at least one\n");
  const ProcessResult alone =
      RunVelmora({"-points", "0:1", "-f", kExample, "-csv", "x.csv"}, dir.path());
  EXPECT_EQ(alone.status, 255);
  EXPECT_EQ(alone.out, "Error: -points takes a slice of a sweep's points: give -sweep FILE\n");
  const ProcessResult lone =
      RunVelmora({"-sweep", "points.csv", "-f", kExample, "-csv", "x.csv", "-points"}, dir.path());
  EXPECT_EQ(lone.status, 255);
  EXPECT_EQ(lone.out, "Error: argument -points incomplete. \n");
  EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"points.csv"});
}

// A results file that is the sweep's own points file, or a flow file that a point names, by any
// name or link: refused before anything is written, the inputs left as they were.
TEST(SweepTest, ResultsOverThePointsFileOrAPointsFlowFileAreRefused) {
  struct Case {
    const char* form;
    std::string points;             // the points file's text
    std::vector<std::string> args;  // the whole command line
    std::string line;
  };
  const std::string pointsText = "C,cp,rs\n0,0,1\n4,3,1\n";
  const std::string flowPoints = "f,C\npf.in,0\nflink,4\n";
  const std::string base = " (line 3 of p.csv): -f: output file ";
  const Case cases[] = {
      {"-csv is the points file",
       pointsText,
       {"-sweep", "p.csv", "-f", kExample, "-i", "10", "-csv", "p.csv"},
       "Error: output file p.csv of -csv is the points file"},
      {"-json is the points file",
       pointsText,
       {"-sweep", "p.csv", "-f", kExample, "-i", "10", "-json", "p.csv", "-csv", "s.csv"},
       "Error: output file p.csv of -json is the points file"},
      {"the points through a link",
       pointsText,
       {"-sweep", "plink", "-f", kExample, "-i", "10", "-csv", "p.csv"},
       "Error: output file p.csv of -csv is the points file"},
      {"the results through a link",
       pointsText,
       {"-sweep", "p.csv", "-f", kExample, "-i", "10", "-json", "plink"},
       "Error: output file plink of -json is the points file"},
      {"the points by another name",
       pointsText,
       {"-sweep", "./p.csv", "-f", kExample, "-i", "10", "-csv", "sub/../p.csv"},
       "Error: output file sub/../p.csv of -csv is the points file"},
      {"the points by a hard link",
       pointsText,
       {"-sweep", "p.csv", "-f", kExample, "-i", "10", "-csv", "hard.csv"},
       "Error: output file hard.csv of -csv is the points file"},
      {"a point's flow file through a link",
       flowPoints,
       {"-sweep", "p.csv", "-i", "10", "-csv", "pf.in"},
       "Error: point 0 (line 2 of p.csv): -f: output file pf.in of -csv is the flow file"},
      {"a point's flow file as a link",
       flowPoints,
       {"-sweep", "p.csv", "-i", "10", "-json", "flink", "-csv", "s.csv"},
       "Error: point 0 (line 2 of p.csv): -f: output file flink of -json is the flow file"},
      {"a later point's flow file by a hard link",
       "f,C\nother.in,0\npf.in,4\n",
       {"-sweep", "p.csv", "-i", "10", "-csv", "hard.in"},
       "Error: point 1" + base + "hard.in of -csv is the flow file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    TempDir dir;
    dir.Write("p.csv", c.points);
    // Not the command line's flow file (flows.in, which is not there): the points name these.
    dir.Write("pf.in", ReadFile(kExample));
    dir.Write("other.in", ReadFile(kExample));
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("p.csv", dir.File("plink").c_str()), 0);
    ASSERT_EQ(symlink("pf.in", dir.File("flink").c_str()), 0);
    ASSERT_EQ(link(dir.File("p.csv").c_str(), dir.File("hard.csv").c_str()), 0);
    ASSERT_EQ(link(dir.File("pf.in").c_str(), dir.File("hard.in").c_str()), 0);
    const std::vector<std::string> before = DirectoryEntries(dir.path());
    const ProcessResult r = RunVelmora(c.args, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(ReadFile(dir.File("p.csv")), c.points);
    EXPECT_EQ(ReadFile(dir.File("pf.in")), ReadFile(kExample));
    EXPECT_EQ(DirectoryEntries(dir.path()), before);
  }
}

// Each flow file of a sweep is read once, before the first point: a flow file replaced while the
// sweep runs (a file of 4 flows moved over one of 6) changes none of its points, with one
// process or several.
TEST(SweepTest, AFlowFileReplacedDuringTheSweepChangesNoPoint) {
  const std::string six = ReadFile(kExample);
  // The example's first four flows: three lines each after the count.
  std::vector<std::string> lines = Lines(six);
  ASSERT_EQ(lines[0], "6\n");
  std::string four = "4\n";
  for (size_t k = 1; k <= 12; k++) four += lines[k];
  const int kPoints = 50000;
  std::string points = "rs\n";
  for (int p = 1; p <= kPoints; p++) points += std::to_string(p) + "\n";
  for (const char* j : {"1", "3"}) {
    SCOPED_TRACE(j);
    TempDir dir;
    dir.Write("points.csv", points);
    dir.Write("flows.in", six);
    dir.Write("four.in", four);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      ExecVelmora({"-sweep", "points.csv", "-i", "10", "-csv", "sweep.csv", "-j", j});
    }
    // Once the points are under way (their results under the partial name), the flow file is
    // replaced whole, as mv replaces it.
    bool started = false;
    for (int k = 0; k < 2000 && !started; k++) {
      started = FileExists(dir.File("sweep.csv.partial"));
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rename(dir.File("four.in").c_str(), dir.File("flows.in").c_str()), 0);
    int wstatus = 0;
    const bool replacedMidway = started && waitpid(pid, &wstatus, WNOHANG) == 0;
    if (replacedMidway) waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(replacedMidway) << "the sweep ended before its flow file was replaced";
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    // Six rows, one per flow of the file as it was, for every point.
    std::vector<int> rows(kPoints, 0);
    const std::vector<std::string> csv = Lines(ReadFile(dir.File("sweep.csv")));
    for (size_t k = 1; k < csv.size(); k++) rows[std::stoi(csv[k])]++;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), 6), kPoints);
  }
}

// A points file without end: a header line that never ends (or a quoted value that never
// closes) from a pipe is refused once the row passes its bound, by its start, without holding
// more of it than that and with a message of one short line.
TEST(SweepTest, AnEndlessPointsRowIsRefusedByItsStart) {
  TempDir dir;
  for (const std::string start : {"C", "C\n\""}) {
    SCOPED_TRACE(start);
    WatchedRun w = RunVelmoraWatched(
        {"-sweep", "/dev/stdin", "-f", kExample, "-csv", dir.File("s.csv")},
        [&](int _fd) {
          const std::string chunk = start + std::string((1 << 16) - start.size(), 'x');
          const std::string more(1 << 16, 'x');
          // Up to a gigabyte, or until the sweep has stopped reading.
          for (int k = 0; k < (1 << 14); k++) {
            const std::string& c = k == 0 ? chunk : more;
            for (size_t at = 0; at < c.size();) {
              const ssize_t n = write(_fd, c.data() + at, c.size() - at);
              if (n <= 0) return;
              at += static_cast<size_t>(n);
            }
          }
        },
        60);
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.result.status, 3);
    const std::string line = start == "C" ? "1" : "2";
    const std::string shown =
        start == "C" ? "C" + std::string(39, 'x') : "\"" + std::string(39, 'x');
    EXPECT_EQ(w.result.out, "Error: points file /dev/stdin, line " + line +
                                ": a row holds at most 65536 bytes: " + shown + "...\n");
    EXPECT_LT(w.peakKilobytes, 64 * 1024);
    EXPECT_FALSE(FileExists(dir.File("s.csv")));
  }
}

// A flow file that its points read from memory fails at the same point, with the same status
// and the same message, as the single invocation that reads the file: malformed items, too many
// flows, a full node, a directory (which is read by the point itself).
TEST(SweepTest, ABadFlowFileFailsAtItsPointAsTheSingleInvocation) {
  std::string full = "101\n";
  for (int f = 0; f < 101; f++) full += "0 2 1 0\n";
  const std::vector<std::pair<const char*, std::string>> files = {
      {"empty.in", ""},
      {"cut.in", "2\n0 2 1 1\n10000 0.1 0.1"},
      {"w0.in", "1\n0 0 0 0\n"},
      {"outside.in", "1\n140000 2 1 0\n"},
      {"full.in", full},
  };
  TempDir dir;
  for (const auto& [name, text] : files) dir.Write(name, text);
  ASSERT_EQ(mkdir(dir.File("folder.in").c_str(), 0755), 0);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  names.push_back("folder.in");
  for (const std::string& name : names)
    for (const char* j : {"1", "2"}) {
      SCOPED_TRACE(name + " -j " + j);
      dir.Write("points.csv", "f,rs\n" + kExample + ",1\n" + name + ",2\n");
      const ProcessResult single = RunVelmora({"-f", name, "-rs", "2"}, dir.path());
      ASSERT_NE(single.status, 0);
      ASSERT_EQ(single.out.rfind("Error: ", 0), 0u) << single.out;
      const SweepOutputs s = RunSweep({"-sweep", "points.csv", "-j", j}, dir);
      EXPECT_EQ(s.process.status, single.status);
      EXPECT_EQ(s.process.out, "Error: point 1 (line 3 of points.csv): " + single.out.substr(7));
      EXPECT_EQ(s.csv, "<none>");
    }
}

TEST(SweepTest, APointThatFailsEndsTheSweepWithoutResults) {
  // The circling flow file fails in its sixth run under seed 4 (the check of the points cannot
  // see that: it depends on the draws); the points before it are complete, yet nothing is kept.
  TempDir dir;
  dir.Write("circling.in", CirclingFlows());
  dir.Write("points.csv", "f,rs,r\n" + kExample + ",1,1\n" + kExample + ",2,1\ncircling.in,4,8\n" +
                              kExample + ",3,1\n");
  for (const char* j : {"1", "2", "4"}) {
    const SweepOutputs s = RunSweep({"-sweep", "points.csv", "-j", j}, dir);
    EXPECT_EQ(s.process.status, 4) << j;
    EXPECT_EQ(s.process.out.rfind("Error: point 2 (line 4 of points.csv): node 10001 of flow ", 0),
              0u)
        << j << s.process.out;
    EXPECT_EQ(Lines(s.process.out).size(), 1u) << s.process.out;
    EXPECT_EQ(s.csv, "<none>") << j;
    EXPECT_EQ(s.json, "<none>") << j;
    EXPECT_EQ(DirectoryEntries(dir.path()), (std::vector<std::string>{"circling.in", "points.csv"}))
        << j;
  }
}

// The processes of process group _group that have not ended (zombies do not count).
int LiveProcessesIn(pid_t _group) {
  int live = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path().string() + "/stat");
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == _group && state != 'Z') live++;
  }
  return live;
}

TEST(SweepTest, AnInterruptLeavesTheFinishedPointsAndNoProcess) {
  TempDir dir;
  std::string points = "rs\n";
  for (int p = 0; p < 400000; p++) points += std::to_string(p) + "\n";
  dir.Write("points.csv", points);
  for (const char* j : {"1", "3"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      ExecVelmora(
          {"-sweep", "points.csv", "-f", kExample, "-i", "50", "-csv", "sweep.csv", "-j", j});
    }
    setpgid(pid, pid);
    // Once the results are under way, under their partial name.
    bool started = false;
    for (int k = 0; k < 600 && !started; k++) {
      started = FileExists(dir.File("sweep.csv.partial"));
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(started) << j;
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 143) << j;
    // Never the results file itself: the points finished stay under the partial name.
    EXPECT_EQ(DirectoryEntries(dir.path()),
              (std::vector<std::string>{"points.csv", "sweep.csv.partial"}))
        << j;
    // The workers go with the sweep: no live process of its process group is left (they may take
    // a moment to end).
    bool left = true;
    for (int k = 0; k < 200 && left; k++) {
      left = LiveProcessesIn(pid) > 0;
      if (left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(left) << j;
    unlink(dir.File("sweep.csv.partial").c_str());
  }
}

// The summary lines of the partial JSON results in _dir: the points finished.
int FinishedPoints(const TempDir& _dir) {
  if (!FileExists(_dir.File("sweep.jsonl.partial"))) return 0;
  int n = 0;
  for (const std::string& line : Lines(ReadFile(_dir.File("sweep.jsonl.partial"))))
    n += line.find("\"type\":\"summary\"") != std::string::npos && line.back() == '\n';
  return n;
}

// The processes whose parent is _parent.
std::vector<pid_t> ChildrenOf(pid_t _parent) {
  std::vector<pid_t> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos &&
        sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == _parent &&
        state != 'Z')
      children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Whether process _pid has not ended (a zombie has).
bool ProcessRuns(pid_t _pid) {
  const std::string path = "/proc/" + std::to_string(_pid) + "/stat";
  if (!FileExists(path)) return false;
  const std::string stat = ReadFile(path);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A sweep stopped after some points (SIGTERM, SIGKILL, or one of its workers killed) and then
// resumed writes the bytes of the sweep that ran through, the provenance's start time and host
// aside; a sweep resumed over complete results writes them again as they were.
TEST(SweepTest, AStoppedSweepResumedWritesWhatAnUninterruptedOneWrites) {
  // Two short flows, each point's time mostly its simulation: about 10 ms a point, so that
  // the sweep is still under way when it is stopped.
  const std::string flows =
      "2\n0 4 2 1\n30000 0.3 0.1 0.1 0.1 0.1 0.5\n10000 2 1 1\n10003 0.2 0.1 0.1 0.1 0.1 0.5\n";
  const int kPoints = 120;
  std::string points = "C,cp,rs\n";
  for (int p = 0; p < kPoints; p++)
    points += std::to_string(p % 5) + "," + std::to_string(p % 3 == 0 ? 3 : 0) + "," +
              std::to_string(p + 1) + "\n";
  const std::vector<std::string> args = {"-sweep", "points.csv", "-f",  "flows.in",
                                         "-sim",   "60000",      "-cs", "1"};
  TempDir reference;
  reference.Write("points.csv", points);
  reference.Write("flows.in", flows);
  std::vector<std::string> through = args;
  through.insert(through.end(), {"-j", "4"});
  const SweepOutputs whole = RunSweep(through, reference);
  ASSERT_EQ(whole.process.status, 0) << whole.process.out;
  struct Case {
    const char* j;
    int signal;
    bool worker;  // the signal goes to a worker process, not to the sweep
    int after;    // points finished before it
  };
  const Case cases[] = {{"1", SIGTERM, false, 3},  {"1", SIGKILL, false, 20},
                        {"4", SIGTERM, false, 10}, {"4", SIGKILL, false, 1},
                        {"4", SIGKILL, true, 5},   {"1", SIGINT, false, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-j ") + c.j + " signal " + std::to_string(c.signal) + " after " +
                 std::to_string(c.after) + (c.worker ? " to a worker" : ""));
    TempDir dir;
    dir.Write("points.csv", points);
    dir.Write("flows.in", flows);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      std::vector<std::string> a = args;
      a.insert(a.end(), {"-j", c.j, "-csv", "sweep.csv", "-json", "sweep.jsonl"});
      ExecVelmora(a);
    }
    for (int k = 0; k < 4000 && FinishedPoints(dir) < c.after; k++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::vector<pid_t> workers = ChildrenOf(pid);
    if (c.worker) {
      ASSERT_FALSE(workers.empty());
      kill(workers[0], c.signal);
    } else {
      kill(pid, c.signal);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Stopped before its end: no results file, the points finished kept.
    ASSERT_FALSE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    EXPECT_FALSE(FileExists(dir.File("sweep.csv")));
    EXPECT_FALSE(FileExists(dir.File("sweep.jsonl")));
    const int finished = FinishedPoints(dir);
    EXPECT_GE(finished, c.after);
    EXPECT_LT(finished, kPoints);
    // SIGKILL leaves the workers to notice their sweep is gone; they hold the partial files'
    // lock, which they share with the sweep, until they are.
    for (pid_t w : workers) kill(w, SIGKILL);
    for (pid_t w : workers)
      for (int k = 0; k < 500 && ProcessRuns(w); k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Resumed on other workers: the bytes do not depend on them.
    std::vector<std::string> again = args;
    again.insert(again.end(), {"-j", c.j[0] == '1' ? "4" : "3", "-resume", "1"});
    const SweepOutputs resumed = RunSweep(again, dir);
    ASSERT_EQ(resumed.process.status, 0) << resumed.process.out;
    EXPECT_TRUE(resumed.csv == whole.csv);
    EXPECT_TRUE(resumed.json == whole.json);
    EXPECT_FALSE(FileExists(dir.File("sweep.csv.partial")));
    EXPECT_FALSE(FileExists(dir.File("sweep.jsonl.partial")));
  }
  // Over complete results nothing is left to evaluate, and the files stay what they are.
  std::vector<std::string> again = args;
  again.insert(again.end(), {"-resume", "1"});
  const SweepOutputs over = RunSweep(again, reference);
  ASSERT_EQ(over.process.status, 0) << over.process.out;
  EXPECT_TRUE(over.csv == whole.csv);
  EXPECT_TRUE(over.json == whole.json);
}

// The sweep's provenance, once before the points' lines: every flow file its points read and the
// points file with their digests as sha256sum gives them, the options its results depend on
// (not -j, -points or -resume), and with -csvprov 1 the CSV's comment line holds the same object.
TEST(SweepTest, TheProvenanceNamesTheFilesAndTheCommand) {
  TempDir dir;
  dir.Write("a.in", ReadFile(kExample));
  dir.Write("b.in", ReadFile(kMixed));
  dir.Write("points.csv", "f,rs,ref\na.in,1,0\nb.in,2,1\na.in,3,0\n");
  const ProcessResult r =
      RunVelmora({"-sweep", "points.csv", "-i", "20", "-j", "2", "-points", "1:3", "-resume", "1",
                  "-csvprov", "1", "-csv", "s.csv", "-json", "s.jsonl"},
                 dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string json = ReadFile(dir.File("s.jsonl"));
  const std::string line = json.substr(0, json.find('\n'));
  const nlohmann::json p = nlohmann::json::parse(line);
  EXPECT_EQ(p["type"], "provenance");
  EXPECT_EQ(p["evaluation"], "by point");
  auto sha256sum = [&](const char* _name) {
    const ProcessResult s = RunProgram({"/usr/bin/env", "sha256sum", dir.File(_name)});
    return s.out.substr(0, s.out.find(' '));
  };
  EXPECT_EQ(p["flow_files"], nlohmann::json::parse("[{\"name\":\"a.in\",\"sha256\":\"" +
                                                   sha256sum("a.in") + "\"},{\"name\":\"b.in\"," +
                                                   "\"sha256\":\"" + sha256sum("b.in") + "\"}]"));
  EXPECT_EQ(p["points_file"]["name"], "points.csv");
  EXPECT_EQ(p["points_file"]["sha256"], sha256sum("points.csv"));
  EXPECT_EQ(p["command"], nlohmann::json::parse("[\"-i\",\"20\",\"-csvprov\",\"1\",\"-csv\","
                                                "\"s.csv\",\"-json\",\"s.jsonl\"]"));
  // Once: the points' own invocations add none.
  EXPECT_EQ(json.find("\"provenance\"", line.size()), std::string::npos);
  const std::string csv = ReadFile(dir.File("s.csv"));
  EXPECT_EQ(csv.substr(0, csv.find('\n')), "# " + line);
  EXPECT_EQ(csv.find("# ", 1), std::string::npos);
}

// A shorter sweep (a slice from the first point) is extended by -resume to the whole; the CSV
// alone resumes when it records its provenance (-csvprov 1).
TEST(SweepTest, AShorterSweepIsExtendedToTheWhole) {
  TempDir dir;
  dir.Write("points.csv", UnevenPoints(12));
  dir.Write("flows.in", ReadFile(kExample));
  const std::vector<std::string> args = {"-sweep", "points.csv", "-f", "flows.in", "-cs", "1"};
  const SweepOutputs whole = RunSweep(args, dir);
  ASSERT_EQ(whole.process.status, 0) << whole.process.out;
  std::vector<std::string> part = args;
  part.insert(part.end(), {"-points", "0:5"});
  ASSERT_EQ(RunSweep(part, dir).process.status, 0);
  std::vector<std::string> rest = args;
  rest.insert(rest.end(), {"-resume", "1", "-j", "3"});
  const SweepOutputs extended = RunSweep(rest, dir);
  ASSERT_EQ(extended.process.status, 0) << extended.process.out;
  EXPECT_TRUE(extended.csv == whole.csv);
  EXPECT_TRUE(extended.json == whole.json);

  for (const char* range : {"0:4", "0:12"}) {
    const ProcessResult first = RunVelmora({"-sweep", "points.csv", "-f", "flows.in", "-cs", "1",
                                            "-points", range, "-csvprov", "1", "-csv", "alone.csv"},
                                           dir.path());
    ASSERT_EQ(first.status, 0) << first.out;
  }
  const std::string complete = ReadFile(dir.File("alone.csv"));
  ASSERT_EQ(complete.rfind("# {\"type\":\"provenance\",", 0), 0u);
  EXPECT_EQ(complete.substr(complete.find('\n') + 1), whole.csv);
}

// -resume refuses earlier results that another program, flow file, points file or command line
// wrote, naming which, with the status of the sweep's other refusals, and leaves them as they
// are.
TEST(SweepTest, ResumingResultsOfAnotherSweepIsRefused) {
  TempDir dir;
  dir.Write("points.csv", "C,rs\n0,1\n4,2\n2,3\n");
  dir.Write("flows.in", ReadFile(kExample));
  const std::vector<std::string> args = {"-sweep", "points.csv", "-f", "flows.in", "-i", "50"};
  // An interrupted sweep's partial files: the first point of the complete results.
  const SweepOutputs whole = RunSweep(args, dir);
  ASSERT_EQ(whole.process.status, 0);
  const std::vector<std::string> csv = Lines(ReadFile(dir.File("sweep.csv")));
  const std::vector<std::string> json = Lines(ReadFile(dir.File("sweep.jsonl")));
  const std::string provenance = json[0];
  std::string partialCsv = "# " + provenance + csv[0], partialJson = provenance;
  for (size_t k = 1; k < csv.size() && csv[k].rfind("0,", 0) == 0; k++) partialCsv += csv[k];
  for (size_t k = 1; k < json.size() && json[k].rfind("{\"point\":0,", 0) == 0; k++)
    partialJson += json[k];
  auto replaced = [](std::string _text, const std::string& _from, const std::string& _to) {
    const size_t at = _text.find(_from);
    return at == std::string::npos ? _text : _text.replace(at, _from.size(), _to);
  };
  struct Case {
    const char* what;
    std::string provenance;          // the earlier results' provenance line
    std::vector<std::string> extra;  // options after the sweep's
    std::string points, flows;       // the files now ("" keeps them)
    std::string message;             // after "Error: cannot resume sweep.csv: "
  };
  const std::string version = provenance.substr(0, provenance.find("\"version\":\"") + 11);
  const Case cases[] = {
      {"version",
       replaced(provenance, version, version + "0."),
       {},
       "",
       "",
       "it was written by velmora 0."},
      {"flow file",
       provenance,
       {},
       "",
       ReadFile(kExample) + "\n",
       "flow file flows.in is not the one its points read"},
      {"points file",
       provenance,
       {},
       "C,rs\n0,1\n4,2\n2,4\n",
       "",
       "points file points.csv is not the one it was written from"},
      {"command line",
       provenance,
       {"-cs", "1"},
       "",
       "",
       "its command line differs: it was written with '-f flows.in -i 50 -csv sweep.csv -json "
       "sweep.jsonl', this sweep has '-f flows.in -i 50 -cs 1 -csv sweep.csv -json sweep.jsonl'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    d.Write("points.csv", c.points.empty() ? ReadFile(dir.File("points.csv")) : c.points);
    d.Write("flows.in", c.flows.empty() ? ReadFile(kExample) : c.flows);
    const std::string csvText = replaced(partialCsv, provenance, c.provenance);
    const std::string jsonText = replaced(partialJson, provenance, c.provenance);
    d.Write("sweep.csv.partial", csvText);
    d.Write("sweep.jsonl.partial", jsonText);
    std::vector<std::string> a = args;
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    a.insert(a.end(), {"-resume", "1"});
    const SweepOutputs s = RunSweep(a, d);
    EXPECT_EQ(s.process.status, 255);
    EXPECT_EQ(s.process.out.rfind("Error: cannot resume sweep.csv: " + c.message, 0), 0u)
        << s.process.out;
    EXPECT_EQ(s.csv, "<none>");
    EXPECT_EQ(ReadFile(d.File("sweep.csv.partial")), csvText);
    EXPECT_EQ(ReadFile(d.File("sweep.jsonl.partial")), jsonText);
  }
  // The partial files resume when nothing differs; empty ones (a sweep killed before its first
  // line was out) hold nothing.
  for (bool empty : {false, true}) {
    TempDir d;
    d.Write("points.csv", ReadFile(dir.File("points.csv")));
    d.Write("flows.in", ReadFile(kExample));
    d.Write("sweep.csv.partial", empty ? "" : partialCsv);
    d.Write("sweep.jsonl.partial", empty ? "" : partialJson);
    std::vector<std::string> a = args;
    a.insert(a.end(), {"-resume", "1"});
    const SweepOutputs s = RunSweep(a, d);
    ASSERT_EQ(s.process.status, 0) << s.process.out;
    EXPECT_TRUE(s.csv == whole.csv);
    EXPECT_TRUE(s.json == whole.json);
  }
  // A complete CSV without its provenance cannot be checked, and standard output cannot be read.
  const ProcessResult plain = RunVelmora(
      {"-sweep", "points.csv", "-f", "flows.in", "-i", "50", "-csv", "plain.csv"}, dir.path());
  ASSERT_EQ(plain.status, 0);
  const ProcessResult unchecked = RunVelmora(
      {"-sweep", "points.csv", "-f", "flows.in", "-i", "50", "-csv", "plain.csv", "-resume", "1"},
      dir.path());
  EXPECT_EQ(unchecked.status, 255);
  EXPECT_EQ(unchecked.out,
            "Error: cannot resume plain.csv: it records no provenance (a complete "
            "CSV records it with -csvprov 1)\n");
  const ProcessResult streamed = RunVelmora(
      {"-sweep", "points.csv", "-f", "flows.in", "-csv", "-", "-resume", "1"}, dir.path());
  EXPECT_EQ(streamed.status, 255);
  // With -csv - the messages go to standard error.
  EXPECT_EQ(streamed.err,
            "Error: -resume reads the results of an earlier sweep: give -csv and "
            "-json as files\n");
}

}  // namespace
