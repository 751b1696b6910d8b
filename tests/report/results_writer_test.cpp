// The results writers as one set: every format that the list of writers names (ResultsOptions),
// so that a format added to the list is checked here without a line of this file changed. The
// text report and the output file are the same bytes with and without each writer; a format on
// standard output ("-") never shares it with a plain message; a sweep keeps every point's rows
// of each format it accepts, or refuses the format; and a writer that a harness adds goes through
// every step of an invocation with the run's tables, simulation and sensitivities handed to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "args.h"
#include "harness.h"
#include "process.h"
#include "report/json_lines.h"
#include "report/results.h"
#include "report/text_report.h"
#include "run.h"

namespace {

using Json = nlohmann::json;

std::vector<std::string> Cat(std::vector<std::string> _a, const std::vector<std::string>& _b) {
  _a.insert(_a.end(), _b.begin(), _b.end());
  return _a;
}

// Whether a line of standard output is a plain message.
bool HasPlainMessage(const std::string& _out) {
  for (const std::string& line : SplitLines(_out))
    if (line.compare(0, 7, "Error: ") == 0) return true;
  return false;
}

// Every occurrence of _from in _text replaced by _to.
std::string ReplaceAll(std::string _text, const std::string& _from, const std::string& _to) {
  for (size_t at = _text.find(_from); at != std::string::npos;
       at = _text.find(_from, at + _to.size()))
    _text.replace(at, _from.size(), _to);
  return _text;
}

// -sens 1 in every case, so that every writer has its file (-senscsv needs it); the sensitivities
// change no figure of the report.
struct OptionSet {
  const char* name;
  std::vector<std::string> options;
};
const OptionSet kOptionSets[] = {
    {"every run", {"-i", "20", "-r", "3", "-sens", "1"}},
    {"minimum only", {"-i", "20", "-r", "4", "-mo", "1", "-C", "3", "-sens", "1"}},
    {"simulation", {"-i", "20", "-r", "2", "-sim", "400", "-sens", "1"}},
    {"every run, four threads", {"-i", "20", "-r", "5", "-j", "4", "-cp", "6", "-sens", "1"}},
    {"minimum only, four threads",
     {"-i", "20", "-r", "6", "-j", "4", "-mo", "1", "-sim", "300", "-sens", "1"}},
};

// The writers' list and the option table agree: every option that names a results file (one
// that "-" puts on standard output) has exactly one writer, and every writer's option is such a
// row of the table.
TEST(ResultsWriterTest, TheListHoldsOneWriterPerResultsOption) {
  const std::vector<std::string> writers = ResultsOptions();
  std::vector<std::string> rows;
  for (const OptionRow& r : OptionTable())
    if (r.output.names && r.output.dashIsStdout) rows.push_back(r.name);
  for (const std::string& row : rows)
    EXPECT_EQ(std::count(writers.begin(), writers.end(), row), 1) << row << " has no writer";
  for (const std::string& w : writers)
    EXPECT_EQ(std::count(rows.begin(), rows.end(), w), 1) << w << " is no results option";
  for (const char* format : {"-json", "-csv", "-svg", "-senscsv"})
    EXPECT_EQ(std::count(writers.begin(), writers.end(), format), 1) << format;
}

// Each writer alone, all of them together, and each on standard output: the text report (where
// it is printed) and the output file are those of the invocation without any writer, and each
// writer wrote its file.
TEST(ResultsWriterTest, TextReportAndOutputFileAreTheSameWithAndWithoutEachWriter) {
  const std::vector<std::string> formats = ResultsOptions();
  for (const OptionSet& set : kOptionSets) {
    SCOPED_TRACE(set.name);
    TempDir dir;
    // Every invocation writes the output file report.out, read after each.
    const std::vector<std::string> base =
        Cat({"-f", ExampleFlows(), "-o", "report.out"}, set.options);
    const ProcessResult plain = RunVelmora(base, dir.path());
    ASSERT_EQ(plain.status, 0) << plain.out;
    ASSERT_FALSE(plain.out.empty());
    const std::string plainFile = ReadFile(dir.File("report.out"));
    ASSERT_FALSE(plainFile.empty());

    std::vector<std::string> all = base;
    for (const std::string& format : formats) {
      SCOPED_TRACE(format);
      const std::string file = "writer" + format;
      all.insert(all.end(), {format, "all" + format});
      const ProcessResult one = RunVelmora(Cat(base, {format, file}), dir.path());
      EXPECT_EQ(one.status, 0);
      EXPECT_EQ(one.err, "");
      EXPECT_TRUE(one.out == plain.out) << "the text report changed";
      EXPECT_TRUE(ReadFile(dir.File("report.out")) == plainFile) << "the output file changed";
      const std::string written = ReadFile(dir.File(file));
      EXPECT_FALSE(written.empty());

      // On standard output the results take the text report's place: the bytes of the file,
      // but for the name that the options record.
      const ProcessResult dash = RunVelmora(Cat(base, {format, "-"}), dir.path());
      EXPECT_EQ(dash.status, 0);
      EXPECT_EQ(dash.err, "");
      EXPECT_TRUE(ReadFile(dir.File("report.out")) == plainFile) << "the output file changed";
      // (and for the provenance's start time and host).
      EXPECT_TRUE(WithFixedTimeAndHost(dash.out) ==
                  WithFixedTimeAndHost(ReplaceAll(written, "\"" + file + "\"", "\"-\"")))
          << "standard output differs from the file";
    }
    const ProcessResult together = RunVelmora(all, dir.path());
    EXPECT_EQ(together.status, 0);
    EXPECT_TRUE(together.out == plain.out) << "the text report changed";
    EXPECT_TRUE(ReadFile(dir.File("report.out")) == plainFile) << "the output file changed";
  }
}

// With a format on standard output, the messages of a failure that ends the invocation, of an
// output file that cannot be opened while the runs go on, and of a sweep that refuses its
// options, go to standard error or become JSON objects: never a plain line among the results.
TEST(ResultsWriterTest, MessagesNeverShareStandardOutputWithAFormat) {
  TempDir dir;
  dir.Write("points.csv", "W\n1\n2\n");
  dir.Write("missing_flows.csv", "W,f\n1," + ExampleFlows() + "\n2,missing.in\n");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool fails;
  };
  const Case cases[] = {
      {"flow file missing", {"-f", "missing.in", "-sens", "1"}, true},
      {"output file unopenable", {"-f", ExampleFlows(), "-sens", "1", "-o", "no/dir/x"}, true},
      {"invalid option", {"-f", ExampleFlows(), "-sens", "1", "-W", "0"}, true},
      {"sweep, a point's flow file missing", {"-sweep", "missing_flows.csv", "-sens", "1"}, true},
      {"sweep", {"-f", ExampleFlows(), "-sweep", "points.csv", "-sens", "1"}, false},
  };
  for (const std::string& format : ResultsOptions()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format + ", " + c.name);
      const ProcessResult r = RunVelmora(Cat(c.options, {format, "-"}), dir.path());
      EXPECT_FALSE(HasPlainMessage(r.out)) << r.out.substr(0, 400);
      if (c.fails || r.status != 0) {
        EXPECT_NE(r.status, 0);
        // The message went somewhere: standard error, or a JSON error object.
        bool jsonError = false;
        for (const std::string& line : SplitLines(r.out)) {
          const Json j = Json::parse(line, nullptr, false);
          jsonError = jsonError || (j.is_object() && j.value("type", "") == "error");
        }
        EXPECT_TRUE(r.err.find("Error: ") != std::string::npos || jsonError) << r.err;
      }
    }
  }
}

// Every format keeps clear of the flow file, of the output file and of every other format: two
// of them on standard output, two naming one file, or one naming the flow file end the
// invocation before anything is written.
TEST(ResultsWriterTest, FormatsNeverShareAFileOrStandardOutput) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", ReadFile(ExampleFlows()));
  const std::vector<std::string> base = {"-f", "flows.in", "-i", "10", "-sens", "1"};
  std::vector<std::string> outputs = ResultsOptions();
  for (const std::string& format : outputs) {
    SCOPED_TRACE(format);
    const ProcessResult onFlows = RunVelmora(Cat(base, {format, "flows.in"}), dir.path());
    EXPECT_EQ(onFlows.status, 255);
    EXPECT_EQ(ReadFile(flows), ReadFile(ExampleFlows())) << "the flow file was overwritten";
  }
  outputs.insert(outputs.begin(), "-o");
  for (size_t a = 0; a < outputs.size(); a++)
    for (size_t b = a + 1; b < outputs.size(); b++) {
      SCOPED_TRACE(outputs[a] + " and " + outputs[b]);
      const ProcessResult same =
          RunVelmora(Cat(base, {outputs[a], "same.out", outputs[b], "same.out"}), dir.path());
      EXPECT_EQ(same.status, 255);
      EXPECT_NE((same.out + same.err).find(outputs[b]), std::string::npos) << same.out;
      EXPECT_FALSE(FileExists(dir.File("same.out")));
      if (outputs[a] == "-o") continue;  // -o - is a file named "-"
      const ProcessResult dashes =
          RunVelmora(Cat(base, {outputs[a], "-", outputs[b], "-"}), dir.path());
      EXPECT_EQ(dashes.status, 255);
      EXPECT_FALSE(HasPlainMessage(dashes.out)) << dashes.out.substr(0, 400);
    }
}

// A sweep of three points with each format in a file: either it refuses the format (status 255,
// a message naming the option, no file), or the file holds every point's rows, each as its
// point's single invocation writes it after the point's own prefix.
TEST(ResultsWriterTest, ASweepKeepsEveryPointsRowsOfEachFormat) {
  TempDir dir;
  const char* const widths[] = {"1", "2", "4"};
  dir.Write("points.csv",
            std::string("W\n") + widths[0] + "\n" + widths[1] + "\n" + widths[2] + "\n");
  const std::vector<std::string> common = {"-f", ExampleFlows(), "-i", "10", "-r",
                                           "2",  "-sens",        "1"};
  int accepted = 0;
  for (const std::string& format : ResultsOptions()) {
    SCOPED_TRACE(format);
    // A sweep needs -csv or -json: the other one of them, or -csv.
    const std::vector<std::string> needed = format == "-csv"
                                                ? std::vector<std::string>{"-json", "needed.jsonl"}
                                                : std::vector<std::string>{"-csv", "needed.csv"};
    const std::string file = "sweep" + format;
    const ProcessResult sweep =
        RunVelmora(Cat(common, Cat(needed, {"-sweep", "points.csv", format, file})), dir.path());
    if (sweep.status != 0) {
      EXPECT_EQ(sweep.status, 255);
      EXPECT_NE(sweep.out.find(format), std::string::npos) << sweep.out;
      EXPECT_FALSE(FileExists(dir.File(file)));
      continue;
    }
    accepted++;
    const std::vector<std::string> swept = SplitLines(ReadFile(dir.File(file)));
    // Each point alone, under the same file names (which the JSON options record).
    std::vector<std::vector<std::string>> single;
    for (const char* w : widths) {
      TempDir alone;
      ASSERT_EQ(RunVelmora(Cat(common, Cat(needed, {"-W", w, format, file})), alone.path()).status,
                0);
      // The sweep writes one provenance of its own, before every point's lines.
      single.push_back(SplitLines(WithoutProvenance(ReadFile(alone.File(file)))));
    }
    for (size_t p = 0; p < single.size(); p++) {
      const std::string csvTag = std::to_string(p) + ",";
      const std::string jsonTag = "{\"point\":" + std::to_string(p) + ",";
      int own = 0;
      for (const std::string& line : single[p]) {
        // The header that every point shares is written once, ahead of the points.
        bool shared = true;
        for (size_t q = 0; q < single.size(); q++)
          shared = shared && std::count(single[q].begin(), single[q].end(), line) > 0;
        if (shared) continue;
        own++;
        const std::string tail = line.substr(1);
        bool found = false;
        for (const std::string& s : swept)
          found = found || ((s.compare(0, csvTag.size(), csvTag) == 0 ||
                             s.compare(0, jsonTag.size(), jsonTag) == 0) &&
                            s.size() >= tail.size() &&
                            s.compare(s.size() - tail.size(), tail.size(), tail) == 0);
        EXPECT_TRUE(found) << "point " << p << ": " << line.substr(0, 200);
      }
      EXPECT_GT(own, 0) << "point " << p << " has rows of its own";
    }
  }
  EXPECT_GE(accepted, 2) << "-csv and -json are results of a sweep";
}

// A writer that records what the seam hands it.
class RecordingWriter : public ResultsWriter {
 public:
  struct Seen {
    int run, numFlows;
    KeptRun kept;
    double CF;
    bool sim, sens;
    int sensFlows;
  };
  explicit RecordingWriter(bool _showsSensitivities) : shows_(_showsSensitivities) {}
  const char* Option() const override { return ""; }
  void Open() override { opened++; }
  bool ShowsSensitivities(int, KeptRun) const override { return shows_; }
  void Run(const RunRecord& _r) override { runs.push_back(See(_r)); }
  void Extremes(const RunRecord& _lowest, const RunRecord& _highest) override {
    extremes.push_back(See(_lowest));
    extremes.push_back(See(_highest));
  }
  void Close() override { closed++; }
  void Abort() override { aborted++; }

  int opened = 0, closed = 0, aborted = 0;
  std::vector<Seen> runs, extremes;

 private:
  static Seen See(const RunRecord& _r) {
    return {_r.tables.run,
            _r.tables.numFlows,
            _r.kept,
            _r.tables.CF,
            _r.sim != nullptr,
            _r.sens != nullptr,
            _r.sens != nullptr ? static_cast<int>(_r.sens->flows.size()) : -1};
  }
  const bool shows_;
};

CapturedInvocation RunWith(RecordingWriter* _writer, const std::vector<std::string>& _options) {
  SetHarnessWriter(_writer);
  CapturedInvocation r = RunCaptured(_options);
  SetHarnessWriter(nullptr);
  return r;
}

// The harness's writer sees every run as the JSON records it, the kept runs once in
// minimum-only mode, and Close or, after a failure, Abort; the simulation and the sensitivities
// come with the records, the sensitivities only when some writer shows them.
TEST(ResultsWriterTest, AHarnessWriterGoesThroughEveryStep) {
  const std::vector<std::string> base = {"-f", ExampleFlows(), "-i", "20", "-json", "r.jsonl"};
  {
    SCOPED_TRACE("every run");
    RecordingWriter w(true);
    const CapturedInvocation r = RunWith(&w, Cat(base, {"-r", "3", "-sim", "200", "-sens", "1"}));
    ASSERT_EQ(r.status, 0) << r.message;
    const std::vector<Json> lines = JsonLines(r.json);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(w.opened, 1);
    EXPECT_EQ(w.closed, 1);
    EXPECT_EQ(w.aborted, 0);
    EXPECT_TRUE(w.extremes.empty());
    ASSERT_EQ(w.runs.size(), 3u);
    for (int k = 0; k < 3; k++) {
      const RecordingWriter::Seen& s = w.runs[k];
      EXPECT_EQ(s.run, k);
      EXPECT_EQ(s.kept, KEPT_NONE);
      EXPECT_EQ(s.numFlows, 6);
      EXPECT_EQ(s.CF, lines[k]["CF"].get<double>());
      EXPECT_TRUE(s.sim);
      EXPECT_TRUE(s.sens);
      EXPECT_EQ(s.sensFlows, 6);
    }
  }
  {
    SCOPED_TRACE("minimum only");
    RecordingWriter w(true);
    const CapturedInvocation r =
        RunWith(&w, Cat(base, {"-r", "5", "-mo", "1", "-C", "3", "-sens", "1"}));
    ASSERT_EQ(r.status, 0) << r.message;
    const std::vector<Json> lines = JsonLines(r.json);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(w.runs.size(), 5u);
    ASSERT_EQ(w.extremes.size(), 2u);
    const KeptRun kept[] = {KEPT_LOWEST, KEPT_HIGHEST};
    for (int k = 0; k < 2; k++) {
      const RecordingWriter::Seen& s = w.extremes[k];
      EXPECT_EQ(s.kept, kept[k]);
      EXPECT_EQ(lines[k]["kept"], KeptName(kept[k]));
      EXPECT_EQ(s.run, lines[k]["run"].get<int>());
      EXPECT_EQ(s.CF, lines[k]["CF"].get<double>());
      EXPECT_EQ(s.numFlows, 6);
      EXPECT_FALSE(s.sim);
      EXPECT_EQ(s.sensFlows, 6);
    }
    EXPECT_EQ(w.closed, 1);
    EXPECT_EQ(w.aborted, 0);
  }
  {
    SCOPED_TRACE("no writer shows the sensitivities");
    RecordingWriter w(false);
    ASSERT_EQ(RunWith(&w, {"-f", ExampleFlows(), "-i", "20", "-sens", "1"}).status, 0);
    ASSERT_EQ(w.runs.size(), 1u);
    EXPECT_FALSE(w.runs[0].sens) << "computed for nobody";
  }
  {
    SCOPED_TRACE("a failure");
    RecordingWriter w(true);
    const CapturedInvocation r = RunWith(&w, {"-f", "missing.in", "-r", "3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(w.opened, 1);
    EXPECT_TRUE(w.runs.empty());
    EXPECT_EQ(w.closed, 0);
    EXPECT_EQ(w.aborted, 1);
  }
}

}  // namespace
