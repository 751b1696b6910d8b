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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "flow_files.h"
#include "process.h"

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
    *text = FileExists(_dir.File(name)) ? ReadFile(_dir.File(name)) : "<none>";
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
  const std::vector<std::string> csv = Lines(s.csv), json = Lines(s.json);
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
    for (const std::string& line : Lines(one.json))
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
  std::string expected = serial.json;
  const std::string file = "\"json\":\"sweep.jsonl\",\"csv\":\"sweep.csv\"";
  for (size_t at = expected.find(file); at != std::string::npos; at = expected.find(file, at))
    expected.replace(at, file.size(), "\"json\":\"-\",\"csv\":\"\"");
  for (const char* j : {"1", "4"}) {
    std::vector<std::string> a = toStdout;
    a.insert(a.end(), {"-j", j});
    const ProcessResult r = RunVelmora(a, dir.path());
    EXPECT_EQ(r.status, 0) << j;
    EXPECT_TRUE(r.out == expected) << "-j " << j << "\n" << r.out.substr(0, 300);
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
    json += s.json;
  }
  EXPECT_TRUE(csv == whole.csv);
  EXPECT_TRUE(json == whole.json);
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
    // Once the points are under way (their results under a temporary name), the flow file is
    // replaced whole, as mv replaces it.
    bool started = false;
    for (int k = 0; k < 2000 && !started; k++) {
      for (const std::string& n : DirectoryEntries(dir.path()))
        if (n.rfind(".sweep.csv.", 0) == 0) started = true;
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

TEST(SweepTest, AnInterruptLeavesNoFileAndNoProcess) {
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
    // Once the results are under way, under their temporary name.
    bool started = false;
    for (int k = 0; k < 600 && !started; k++) {
      for (const std::string& n : DirectoryEntries(dir.path()))
        if (n.rfind(".sweep.csv.", 0) == 0) started = true;
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(started) << j;
    kill(pid, SIGTERM);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 143) << j;
    EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{"points.csv"}) << j;
    // The workers go with the sweep: no live process of its process group is left (they may take
    // a moment to end).
    bool left = true;
    for (int k = 0; k < 200 && left; k++) {
      left = LiveProcessesIn(pid) > 0;
      if (left) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(left) << j;
  }
}

}  // namespace
