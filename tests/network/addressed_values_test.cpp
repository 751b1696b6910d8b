// Values of the flow file set by address on the command line and in the points of a sweep: each
// setting must give exactly what a flow file written with the resulting values gives, and an
// address or a value that does not read is refused with its message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "args.h"
#include "process.h"
#include "report/json_lines.h"
#include "run.h"

namespace {

// Two flows. Leg 1 of flow 0 leads to the flow's current end: it appends no hop, yet it is a leg
// record and counts among the legs.
const char kFlows[] =
    "2\n"
    "0 4 2 3\n"
    " 30000 0.1 0.05 0.05 0.05 0.05 0.5\n"
    " 30000 0.3 0.3 0.3 0.3 0.3 0.9\n"
    " 30003 0.2 0.1 0.1 0.15 0.05 0.5\n"
    "50005 8 4 1\n"
    " 50000 0.15 0.1 0.1 0.1 0.1 1.0\n";

// Every field takes part: the weights from the file (-cp 2), the EAR packets, the final
// acknowledgement; several runs with new paths.
const std::vector<std::string> kOptions = {"-C", "4",    "-cp", "2",  "-cs", "1",   "-ear",
                                           "1",  "-fai", "3",   "-r", "3",   "-rs", "7"};

// A number in the flow file as the double it stands for.
std::string Num(double _v) {
  char buf[40];
  snprintf(buf, sizeof(buf), "%.17g", _v);
  return buf;
}

struct Case {
  std::vector<std::string> settings;  // address, value, ...
  std::string written;                // the flow file with the values they set
};

std::vector<Case> Cases() {
  return {
      {{"-flow0.leg2.per_data", "0.4"},
       "2\n0 4 2 3\n30000 0.1 0.05 0.05 0.05 0.05 0.5\n30000 0.3 0.3 0.3 0.3 0.3 0.9\n"
       "30003 0.4 0.1 0.1 0.15 0.05 0.5\n50005 8 4 1\n50000 0.15 0.1 0.1 0.1 0.1 1.0\n"},
      // Every leg's value, and one leg's in place of it whichever comes first.
      {{"-flow1.leg0.per_nack", "0.05", "-*.per_nack", "0.2"},
       "2\n0 4 2 3\n30000 0.1 0.05 0.2 0.05 0.05 0.5\n30000 0.3 0.3 0.2 0.3 0.3 0.9\n"
       "30003 0.2 0.1 0.2 0.15 0.05 0.5\n50005 8 4 1\n50000 0.15 0.1 0.05 0.1 0.1 1.0\n"},
      // A factor on every leg's value, after the value one leg is given; a later mention of an
      // address replaces its value.
      {{"-*.cache_weight*", "3", "-flow0.leg0.cache_weight", "0.25", "-*.cache_weight*", "2"},
       "2\n0 4 2 3\n30000 0.1 0.05 0.05 0.05 0.05 0.5\n30000 0.3 0.3 0.3 0.3 0.3 1.8\n"
       "30003 0.2 0.1 0.1 0.15 0.05 1\n50005 8 4 1\n50000 0.15 0.1 0.1 0.1 0.1 2\n"},
      {{"-*.per_data*", "1.5", "-*.per_ear", "0.125", "-flow0.leg2.per_ack", "0.5",
        "-flow1.leg0.per_MAC_ack", "0"},
       "2\n0 4 2 3\n30000 " + Num(0.1 * 1.5) + " 0.125 0.05 0.05 0.05 0.5\n30000 " +
           Num(0.3 * 1.5) + " 0.125 0.3 0.3 0.3 0.9\n30003 " + Num(0.2 * 1.5) +
           " 0.125 0.1 0.5 0.05 0.5\n50005 8 4 1\n50000 " + Num(0.15 * 1.5) +
           " 0.125 0.1 0.1 0 1.0\n"},
  };
}

std::vector<std::string> Joined(std::vector<std::string> _a, const std::vector<std::string>& _b) {
  _a.insert(_a.end(), _b.begin(), _b.end());
  return _a;
}

TEST(AddressedValuesTest, SettingsGiveWhatTheWrittenFileGives) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", kFlows);
  const std::vector<Case> cases = Cases();
  for (size_t k = 0; k < cases.size(); k++) {
    const Case& c = cases[k];
    const std::string written = dir.Write("written" + std::to_string(k) + ".in", c.written);
    for (const char* threads : {"1", "4"}) {
      const std::vector<std::string> common = Joined(kOptions, {"-j", threads});
      // The text report, and the results of every run to the last bit.
      const ProcessResult want = RunVelmora(Joined({"-f", written}, common));
      const ProcessResult got = RunVelmora(Joined(Joined({"-f", flows}, common), c.settings));
      ASSERT_EQ(want.status, 0) << k << ": " << want.out;
      EXPECT_EQ(got.status, 0) << k;
      EXPECT_EQ(got.out, want.out) << k << " -j " << threads;
      const ProcessResult wantCsv = RunVelmora(Joined({"-f", written, "-csv", "-"}, common));
      const ProcessResult gotCsv =
          RunVelmora(Joined(Joined({"-f", flows, "-csv", "-"}, common), c.settings));
      EXPECT_EQ(gotCsv.out, wantCsv.out) << k << " -j " << threads;
    }
    // The values make no change the file itself does not: the settings are not the file's.
    EXPECT_NE(RunVelmora(Joined({"-f", flows}, kOptions)).out,
              RunVelmora(Joined({"-f", written}, kOptions)).out)
        << k;
  }
}

TEST(AddressedValuesTest, TheOptionsRecordNamesTheSettingsOnlyWhenThereAreAny) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", kFlows);
  const ProcessResult plain = RunVelmora({"-f", flows, "-json", "-"});
  const ProcessResult set = RunVelmora({"-f", flows, "-json", "-", "-*.per_data*", "0.5",
                                        "-flow1.leg0.per_ack", "0.25", "-*.per_data*", "2"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(set.status, 0) << set.out;
  // The first run object, after the provenance object.
  const nlohmann::json without = JsonLines(plain.out).at(0);
  const nlohmann::json with = JsonLines(set.out).at(0);
  EXPECT_FALSE(without.at("options").contains("values"));
  // In the order of first mention, each with its last value.
  EXPECT_EQ(with.at("options").at("values").dump(),
            R"({"*.per_data*":2.0,"flow1.leg0.per_ack":0.25})");
}

TEST(AddressedValuesTest, AddressesAndValuesThatDoNotReadAreRefused) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", kFlows);
  struct Refusal {
    std::vector<std::string> settings;
    int status;
    std::string message;  // the output's one line
  };
  const std::string form =
      ": an address is flowF.legL.KIND, *.KIND or *.KIND* (F and L counted from 0)\n";
  const Refusal refusals[] = {
      {{"-flow0.leg0.per_dat", "0.1"},
       255,
       "Error: invalid address flow0.leg0.per_dat: its field is none of per_data, per_ear, "
       "per_nack, per_ack, per_MAC_ack or cache_weight\n"},
      {{"-*.weight", "1"},
       255,
       "Error: invalid address *.weight: its field is none of per_data, per_ear, per_nack, "
       "per_ack, per_MAC_ack or cache_weight\n"},
      {{"-flow01.leg0.per_data", "0.1"}, 255, "Error: invalid address flow01.leg0.per_data" + form},
      {{"-flow0.per_data", "0.1"}, 255, "Error: invalid address flow0.per_data" + form},
      {{"-flow0.leg99999999999.per_data", "0.1"},
       255,
       "Error: invalid address flow0.leg99999999999.per_data" + form},
      {{"-flow0.leg0.per_data", "1.5"},
       255,
       "Error: invalid flow0.leg0.per_data value =1.500000: from 0 to 1\n"},
      {{"-flow0.leg0.per_data", "-1e-300"},
       255,
       "Error: invalid flow0.leg0.per_data value =-1e-300: from 0 to 1\n"},
      {{"-*.per_ack", "nan"}, 255, "Error: invalid *.per_ack value =nan: from 0 to 1\n"},
      {{"-*.cache_weight", "inf"},
       255,
       "Error: invalid *.cache_weight value =inf: a finite number >= 0\n"},
      {{"-*.per_ear*", "-2"},
       255,
       "Error: invalid *.per_ear* value =-2.000000: a finite factor >= 0\n"},
      // Against the file, once it is read.
      {{"-*.per_data*", "4"},
       255,
       "Error: invalid *.per_data* value =4: it makes flow0.leg1.per_data 1.2, which is not from "
       "0 to 1\n"},
      {{"-flow0.leg3.per_data", "0.1"},
       255,
       "Error: flow0.leg3.per_data names no value of " + flows + ": flow 0 has 3 legs\n"},
      {{"-flow2.leg0.cache_weight", "0.1"},
       255,
       "Error: flow2.leg0.cache_weight names no value of " + flows + ": it holds 2 flows\n"},
  };
  for (const Refusal& r : refusals) {
    const ProcessResult p = RunVelmora(Joined({"-f", flows}, r.settings));
    EXPECT_EQ(p.status, r.status) << r.settings[0];
    EXPECT_EQ(p.out, r.message) << r.settings[0];
  }
  // An unknown option that is not written as an address is still ignored with its value.
  const ProcessResult ignored = RunVelmora({"-f", flows, "-flows0.leg0.per_data", "0.1"});
  EXPECT_EQ(ignored.status, 0);
  EXPECT_EQ(ignored.out, RunVelmora({"-f", flows}).out);
}

// A sweep checks every point's values with one OptionCheck before the first point runs: the
// settings it checks must not stay behind.
TEST(AddressedValuesTest, AnOptionCheckLeavesTheSettingsAsTheyWere) {
  SetDefaultArguments();
  std::vector<std::string> words = {"velmora", "-*.per_data*", "2"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  ReadArguments(static_cast<int>(argv.size()), argv.data());
  // The check holds standard output, where a failed expectation would be written: the outcomes
  // are looked at once it has ended.
  int statuses[3];
  std::string message;
  {
    OptionCheck check;
    statuses[0] = check.Check("-flow0.leg0.per_data", "0.5", &message);
    statuses[1] = check.Check("-*.per_data*", "3", &message);
    statuses[2] = check.Check("-flow0.leg0.per_dat", "1", &message);
  }
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(statuses[2], -1);
  EXPECT_EQ(message.compare(0, 39, "Error: invalid address flow0.leg0.per_d"), 0) << message;
  ASSERT_EQ(flowValueSettings.size(), 1u);
  EXPECT_EQ(flowValueSettings[0].address.scope, ADDRESS_SCALE);
  EXPECT_EQ(flowValueSettings[0].value, 2);
  SetDefaultArguments();
  EXPECT_TRUE(flowValueSettings.empty());
}

// The rows of a sweep's CSV of point _point, without the point's index and values (the first
// _columns + 1 fields).
std::string PointRows(const std::string& _csv, int _point, int _columns) {
  std::string rows;
  size_t at = _csv.find('\n') + 1;
  while (at < _csv.size()) {
    const size_t end = _csv.find('\n', at);
    const std::string line = _csv.substr(at, end - at);
    at = end + 1;
    if (std::stoi(line) != _point) continue;
    size_t field = 0;
    for (int k = 0; k <= _columns; k++) field = line.find(',', field) + 1;
    rows += line.substr(field) + "\n";
  }
  return rows;
}

TEST(AddressedValuesTest, APointsColumnSetsTheValueForItsPoint) {
  TempDir dir;
  const std::string flows = dir.Write("flows.in", kFlows);
  const std::vector<Case> cases = Cases();
  // The points of the first case and of the third, one value per column; the -r of the command
  // line holds for each.
  const std::string points =
      dir.Write("points.csv",
                "C,flow0.leg2.per_data,flow0.leg0.cache_weight,*.cache_weight*\n"
                "4,0.4,0.5,1\n"
                "4,0.2,0.25,2\n");
  const std::vector<std::string> common = {"-cp",  "2", "-cs", "1", "-ear", "1",
                                           "-fai", "3", "-r",  "3", "-rs",  "7"};
  for (const char* workers : {"1", "2"}) {
    const ProcessResult sweep =
        RunVelmora(Joined({"-sweep", points, "-f", flows, "-csv", "-", "-j", workers}, common));
    ASSERT_EQ(sweep.status, 0) << sweep.out << sweep.err;
    EXPECT_EQ(sweep.out.substr(0, sweep.out.find('\n')),
              "point,C,flow0.leg2.per_data,flow0.leg0.cache_weight,*.cache_weight*,run,flow,"
              "sender_x,sender_y,receiver_x,receiver_y,hops,W,M,CF,PEP,PACK");
    for (int p = 0; p < 2; p++) {
      const std::string written = dir.Write("written.in", cases[p == 0 ? 0 : 2].written);
      const ProcessResult want =
          RunVelmora(Joined({"-f", written, "-C", "4", "-csv", "-"}, common));
      const std::string wantRows = want.out.substr(want.out.find('\n') + 1);
      EXPECT_EQ(PointRows(sweep.out, p, 4), wantRows) << "point " << p << ", -j " << workers;
    }
  }
  // A column whose address does not read, and a point whose value is refused, with the point;
  // the messages go to standard error, which -csv - leaves them.
  const std::string badColumn = dir.Write("bad.csv", "flow0.leg2.per_dat\n0.1\n");
  ProcessResult p = RunVelmora({"-sweep", badColumn, "-f", flows, "-csv", "-"});
  EXPECT_EQ(p.status, 3);
  EXPECT_EQ(p.err, "Error: points file " + badColumn +
                       ", column 1: invalid address flow0.leg2.per_dat: its field is none of "
                       "per_data, per_ear, per_nack, per_ack, per_MAC_ack or cache_weight\n");
  const std::string twice = dir.Write("twice.csv", "*.per_data*,C,*.per_data*\n1,1,1\n");
  p = RunVelmora({"-sweep", twice, "-f", flows, "-csv", "-"});
  EXPECT_EQ(p.status, 3);
  EXPECT_EQ(p.err, "Error: points file " + twice + ", column 3: *.per_data* is named twice\n");
  const std::string badValue = dir.Write("value.csv", "flow1.leg0.per_data\n0.5\n2\n");
  p = RunVelmora({"-sweep", badValue, "-f", flows, "-csv", "-"});
  EXPECT_EQ(p.status, 255);
  EXPECT_EQ(p.err, "Error: point 1 (line 3 of " + badValue +
                       "): -flow1.leg0.per_data: invalid flow1.leg0.per_data value =2.000000: "
                       "from 0 to 1\n");
}

}  // namespace
