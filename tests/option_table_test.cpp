// The option table against what the program does with it: every row complete, every option's
// value reaching its field and the JSON options record under its key, every output taking part
// in the checks of the output files and in the message form, and every sweep refusal said. A
// row added without one of its parts fails here with what it lacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "args.h"
#include "process.h"
#include "report/json_lines.h"
#include "run.h"

namespace {

const char* const kOneHop = "1\n0 2 1 1\n10000 0.5 0 0.5 0 0 0.5\n";

TEST(OptionTableTest, EveryRowSaysWhatItsReadersNeed) {
  std::set<std::string> names, keys;
  std::vector<int> orders;
  for (const OptionRow& o : OptionTable()) {
    SCOPED_TRACE(o.name);
    ASSERT_EQ(o.name[0], '-');
    EXPECT_TRUE(names.insert(o.name).second) << "named twice";
    EXPECT_TRUE(o.meaning != nullptr && o.meaning[0] != '\0') << "no meaning for the help text";
    EXPECT_TRUE(o.form != nullptr && o.form[0] != '\0');
    if (o.sweep == SWEEP_ONLY) {
      // The sweep command's own: no field, no key, not an output.
      EXPECT_EQ(o.key, nullptr);
      EXPECT_FALSE(o.output.names);
      continue;
    }
    // The optimiser's own have no key (no invocation's results depend on them) and are
    // otherwise rows like any other.
    if (o.optimizer) {
      EXPECT_EQ(o.key, nullptr) << "an option of the optimiser is not recorded";
      EXPECT_EQ(o.recordOrder, -1);
    } else {
      ASSERT_NE(o.key, nullptr) << "an option of an invocation without its JSON key";
      EXPECT_EQ(std::string(o.key), std::string(o.name + 1)) << "the JSON key is the name";
      EXPECT_TRUE(keys.insert(o.key).second);
      orders.push_back(o.recordOrder);
    }
    // Exactly the field of its value form.
    EXPECT_EQ(o.textField != nullptr, o.value == OV_TEXT) << "a text option needs its char field";
    EXPECT_EQ(o.realField != nullptr, o.value == OV_REAL) << "a real option needs its double field";
    EXPECT_EQ(o.intField != nullptr, o.value == OV_INT || o.value == OV_SWITCH)
        << "an integer option needs its int field";
    // A check's message shows the value in the form of its type.
    if (o.Checked()) {
      const std::string m = o.message;
      EXPECT_EQ(m.compare(0, 7, "Error: "), 0) << m;
      EXPECT_EQ(m.back(), '\n') << m;
      const char* conversion = o.value == OV_TEXT ? nullptr : o.value == OV_REAL ? "%lf" : "%d";
      if (conversion != nullptr) {
        EXPECT_NE(m.find(conversion), std::string::npos) << m;
      }
      EXPECT_EQ(std::count(m.begin(), m.end(), '%'), conversion != nullptr ? 1 : 0) << m;
      EXPECT_TRUE(o.status >= -4 && o.status <= -1) << "a status of the option checks";
      EXPECT_LE(o.low, o.high);
    }
    // Every file name but the two inputs (the flow file, the P table) is an output, so that it
    // takes part in the checks of the output files (the flow file, one another, standard output)
    // and the message form.
    if (o.value == OV_TEXT) {
      EXPECT_TRUE(o.Checked()) << "a file name needs the message of a name too long";
      EXPECT_EQ(o.output.names,
                o.textField != &Args::inputFilename && o.textField != &Args::pTableFilename)
          << "a file option that is no output: give it .Output(...)";
    }
    if (o.output.names) {
      EXPECT_EQ(o.value, OV_TEXT);
      EXPECT_TRUE(o.sweep == SWEEP_ALL || o.sweep == SWEEP_REFUSED)
          << "a sweep writes an output once for all points (-csv, -json) or refuses it";
      if (o.output.jsonMessages) {
        EXPECT_TRUE(o.output.dashIsStdout);
      }
      if (o.output.onlyWith != nullptr) {
        const OptionRow* with = FindOption(o.output.onlyWith);
        ASSERT_NE(with, nullptr) << o.output.onlyWith;
        EXPECT_EQ(with->value, OV_SWITCH);
      }
    } else {
      EXPECT_FALSE(o.output.dashIsStdout || o.output.captured || o.output.jsonMessages);
    }
    if (o.sweep == SWEEP_REFUSED) {
      ASSERT_NE(o.sweepRefusal, nullptr) << "a sweep refuses it: say so in the row";
      EXPECT_EQ(std::string(o.sweepRefusal).compare(0, 7, "Error: "), 0);
    }
    // An enumeration names every accepted value.
    if (o.choiceCount > 0) {
      EXPECT_EQ(o.value, OV_INT);
      EXPECT_EQ(o.low, 0);
      EXPECT_EQ(o.high, o.choiceCount - 1) << "a name for every accepted value";
    }
  }
  // One JSON record order over all of them.
  std::sort(orders.begin(), orders.end());
  for (size_t k = 0; k < orders.size(); k++)
    EXPECT_EQ(orders[k], static_cast<int>(k)) << "the record orders are 0.." << orders.size() - 1;
  // The readers that find rows by name and by key.
  EXPECT_EQ(FindOption("-cp")->choices[7], std::string("PER^a x length^b"));
  EXPECT_EQ(FindOptionKey("cs"), FindOption("-cs"));
  EXPECT_EQ(FindOption("-x"), nullptr);
  EXPECT_EQ(FindOptionKey("sweep"), nullptr);
  EXPECT_EQ(std::string(ChoiceName(*FindOption("-cp"), 8)), "?");
}

// A value of _o that the program accepts and that is not its default, as the command line
// gives it; file names in _dir.
std::string OtherValue(const OptionRow& _o, const TempDir& _dir, const std::string& _flows) {
  switch (_o.value) {
    case OV_TEXT:
      if (_o.textField == &Args::inputFilename) return _flows;
      // The one flow of kOneHop has no intermediate position: its P table has no line.
      if (_o.textField == &Args::pTableFilename) return _dir.Write("empty.P", "");
      return _dir.File(std::string(_o.key) + ".x");
    case OV_SWITCH:
      return IntValue(_o.byDefault) == 0 ? "1" : "0";
    case OV_INT:
    case OV_REAL: {
      const double low = std::max(_o.low, static_cast<double>(INT32_MIN));
      const double v = low == DoubleValue(_o.byDefault) ? low + 1 : low;
      return _o.value == OV_INT ? std::to_string(static_cast<int>(v)) : std::to_string(v);
    }
  }
  return "";
}

TEST(OptionTableTest, EveryOptionReachesItsFieldAndTheJsonRecordUnderItsKey) {
  // All options at once, each at a value other than its default: a row with the wrong field or
  // key, or a field left out of the record, shows as a value that is not the one given.
  TempDir dir;
  const std::string flows = dir.Write("one.in", kOneHop);
  std::vector<std::string> options;
  nlohmann::ordered_json expected;
  for (const OptionRow* o : RecordedOptions()) {
    const std::string value = OtherValue(*o, dir, flows);
    options.push_back(o->name);
    options.push_back(value);
    if (o->value == OV_TEXT)
      expected[o->key] = value;
    else if (o->value == OV_REAL)
      expected[o->key] = DoubleValue(value.c_str());
    else
      expected[o->key] = IntValue(value.c_str());
  }
  const CapturedInvocation r = RunCaptured(options);
  ASSERT_EQ(r.status, 0) << r.message;
  const std::string firstLine = r.json.substr(0, r.json.find('\n'));
  const nlohmann::ordered_json run = nlohmann::ordered_json::parse(firstLine);
  // In the record's order, key by key.
  EXPECT_EQ(run.at("options").dump(), expected.dump());
}

// The options that make the output row _o write: its name, and the option it needs.
std::vector<std::string> Writing(const OptionRow& _o, const std::string& _name) {
  std::vector<std::string> argv = {_o.name, _name};
  if (_o.output.onlyWith != nullptr) argv.insert(argv.end(), {_o.output.onlyWith, "1"});
  return argv;
}

std::vector<const OptionRow*> Outputs() {
  std::vector<const OptionRow*> outputs;
  for (const OptionRow& o : OptionTable())
    if (o.output.names) outputs.push_back(&o);
  return outputs;
}

TEST(OptionTableTest, EveryOutputTakesPartInTheChecksOfTheOutputFiles) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", kOneHop);
  const std::vector<const OptionRow*> outputs = Outputs();
  for (const OptionRow* o : outputs) {
    SCOPED_TRACE(o->name);
    // Naming the flow file.
    std::vector<std::string> argv = Writing(*o, "flows.in");
    ProcessResult r = RunVelmora(argv, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(
        (r.out + r.err)
            .find(std::string("Error: output file flows.in of ") + o->name + " is the flow file"),
        std::string::npos)
        << r.out << r.err;
    // Naming the file of every output before it.
    for (const OptionRow* other : outputs) {
      if (other == o) break;
      std::vector<std::string> both = Writing(*other, "same.out");
      const std::vector<std::string> mine = Writing(*o, "same.out");
      both.insert(both.end(), mine.begin(), mine.end());
      r = RunVelmora(both, dir.path());
      EXPECT_EQ(r.status, 255) << other->name;
      EXPECT_NE(
          (r.out + r.err).find(std::string("is named by both ") + other->name + " and " + o->name),
          std::string::npos)
          << r.out << r.err;
      EXPECT_FALSE(FileExists(dir.File("same.out")));
    }
  }
}

TEST(OptionTableTest, EveryStreamTakesStandardOutputAndTheMessagesLeaveIt) {
  TempDir dir;
  dir.Write("flows.in", kOneHop);
  const std::string report = RunVelmora({"-f", "flows.in"}, dir.path()).out;
  std::vector<std::string> streams;
  for (const OptionRow* o : Outputs()) {
    SCOPED_TRACE(o->name);
    // The optimiser's outputs are written by velmora -optimize 1 alone (its own tests).
    if (o->optimizer) continue;
    ProcessResult r = RunVelmora(Writing(*o, "-"), dir.path());
    if (!o->output.dashIsStdout) {
      // "-" is a file of that name, beside the text report.
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(FileExists(dir.File("-")));
      unlink(dir.File("-").c_str());
      continue;
    }
    streams.push_back(o->name);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(FileExists(dir.File("-"))) << "wrote a file named -";
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find("Run 0"), std::string::npos) << "the text report beside the results";
    // A message then does not mix with the results: a JSON object, or on standard error.
    std::vector<std::string> argv = Writing(*o, "-");
    argv.insert(argv.end(), {"-f", "missing.in"});
    r = RunVelmora(argv, dir.path());
    EXPECT_EQ(r.status, 2);
    if (o->output.jsonMessages) {
      EXPECT_EQ(r.out.compare(0, 15, "{\"type\":\"error\""), 0) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "Error: unable to open file missing.in\n");
    }
    // Written only with the option it needs, it takes nothing without it.
    if (o->output.onlyWith != nullptr) {
      r = RunVelmora({o->name, "-"}, dir.path());
      EXPECT_EQ(r.out, report);
    }
  }
  // Two streams on standard output are refused, naming them all.
  ASSERT_GE(streams.size(), 2u);
  ProcessResult r = RunVelmora({streams[0], "-", streams[1], "-"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_NE((r.out + r.err)
                .find("Error: only one of " + Listed(streams, ", ", " and ") +
                      " can write to standard output"),
            std::string::npos)
      << r.out << r.err;
}

TEST(OptionTableTest, TheSweepRefusesWhatItDoesNotWriteAndTakesItsOwnOptions) {
  TempDir dir;
  dir.Write("flows.in", kOneHop);
  dir.Write("p.csv", "C\n0\n2\n");
  for (const OptionRow& o : OptionTable()) {
    if (o.sweep != SWEEP_REFUSED) continue;
    SCOPED_TRACE(o.name);
    ProcessResult r =
        RunVelmora({"-sweep", "p.csv", "-csv", "rows.csv", o.name, "x.out"}, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, std::string(o.sweepRefusal) + "\n");
    EXPECT_FALSE(FileExists(dir.File("rows.csv")));
  }
  // The sweep command's own options are taken by the sweep before the invocation's options are
  // read: none reaches the parser, which would warn of it as unknown.
  for (const OptionRow& o : OptionTable()) {
    if (o.sweep != SWEEP_ONLY) continue;
    SCOPED_TRACE(o.name);
    const std::string form = o.form;
    ASSERT_TRUE(form == "FILE" || form == "A:B" || form == "0|1")
        << "give this test a value of the form " << form;
    std::vector<std::string> argv = {"-sweep", "p.csv", "-csv",
                                     std::string("rows") + o.name + ".csv"};
    if (std::string(o.name) != "-sweep")
      argv.insert(argv.end(), {o.name, form == "FILE" ? "p.csv" : form == "A:B" ? "0:1" : "1"});
    const ProcessResult r = RunVelmora(argv, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The sweep's own options are the sweep's: given to no point, whose JSON options record
  // shows the default.
  ProcessResult plain = RunVelmora({"-sweep", "p.csv", "-json", "-"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.out;
  for (const OptionRow& o : OptionTable()) {
    if (o.sweep != SWEEP_OWN) continue;
    SCOPED_TRACE(o.name);
    ProcessResult r = RunVelmora({"-sweep", "p.csv", "-json", "-", o.name, "2"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    // The same lines, the provenance's start time and host aside.
    EXPECT_EQ(WithFixedTimeAndHost(r.out), WithFixedTimeAndHost(plain.out));
  }
}

}  // namespace
