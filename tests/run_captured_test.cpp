// One invocation run in the test's own process with its results kept in memory: its status, its
// error line, its text report and its JSON and CSV bytes must be what the program run as a
// process prints and writes, case after case in the one process, and nothing may reach the
// process's standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "flow_files.h"
#include "process.h"
#include "report/json_lines.h"
#include "run.h"

namespace {

const std::string kExample = std::string(VELMORA_SOURCE_DIR) + "/examples/flows.in";

// The program as a process in _dir, whose results files are run.jsonl and run.csv there; the
// files that it did not write read as "<none>".
struct Written {
  ProcessResult process;
  std::string json, csv;
};

Written RunAsProcess(const std::vector<std::string>& _options, const TempDir& _dir) {
  Written w;
  w.process = RunVelmora(_options, _dir.path());
  for (auto [name, text] :
       {std::pair<const char*, std::string*>{"run.jsonl", &w.json}, {"run.csv", &w.csv}}) {
    *text = FileExists(_dir.File(name)) ? ReadFile(_dir.File(name)) : "<none>";
    unlink(_dir.File(name).c_str());
  }
  return w;
}

// The last "Error: " line of a process's standard output.
std::string ErrorLine(const std::string& _out) {
  const size_t at = _out.rfind("Error: ");
  if (at == std::string::npos) return "";
  return _out.substr(at, _out.find('\n', at) - at);
}

// Runs RunCaptured with the process's standard output (file descriptor 1) on a temporary file,
// and returns what reached that file.
std::string CaptureDescriptor(const std::vector<std::string>& _options, bool _keepReport,
                              CapturedInvocation* _result) {
  fflush(stdout);
  char name[] = "/tmp/velmora-captured-XXXXXX";
  const int fd = mkstemp(name);
  const int saved = dup(1);
  dup2(fd, 1);
  *_result = RunCaptured(_options, _keepReport);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  const std::string leaked = ReadFile(name);
  close(fd);
  unlink(name);
  return leaked;
}

TEST(RunCapturedTest, EveryCaseIsWhatTheProgramWritesAsAProcess) {
  TempDir dir;
  const std::string circling = dir.Write("circling.in", CirclingFlows());
  const std::string noFlows = dir.Write("none.in", "0\n");
  const std::string json = dir.File("run.jsonl"), csv = dir.File("run.csv");
  struct Case {
    std::vector<std::string> options;
    int status;                 // as the shell sees it
    bool jsonOnStdout = false;  // -json -
  };
  const Case cases[] = {
      // Both results files, every run reported, shared caches; then only the kept runs, with the
      // final acknowledgement; the random policy; threads within the invocation; a simulation.
      {{"-f", kExample, "-r", "3", "-C", "4", "-cs", "1", "-json", json, "-csv", csv}, 0},
      {{"-f", kExample, "-r", "6", "-mo", "1", "-fai", "3", "-rs", "5", "-json", json, "-csv", csv},
       0},
      {{"-f", kExample, "-r", "4", "-cp", "1", "-C", "2", "-cs", "2", "-i", "50", "-csv", csv}, 0},
      {{"-f", kExample, "-r", "9", "-j", "3", "-ear", "1", "-json", json}, 0},
      {{"-f", kExample, "-r", "2", "-sim", "200", "-fai", "2", "-json", json}, 0},
      // The JSON lines on standard output take the text report's place.
      {{"-f", kExample, "-r", "2", "-json", "-", "-csv", csv}, 0, true},
      // No flows: figures that are not numbers.
      {{"-f", noFlows, "-r", "2", "-json", json, "-csv", csv}, 0},
      // Failures: an option, a flow file that does not open, an option without value, and a run
      // whose paths pass a node's limit after four complete runs (their results stay written).
      {{"-f", kExample, "-C", "-1", "-json", json}, 254},
      {{"-f", dir.File("missing.in"), "-json", json, "-csv", csv}, 2},
      {{"-f", kExample, "-json", json, "-r"}, 255},
      {{"-f", circling, "-r", "8", "-rs", "4", "-json", json, "-csv", csv}, 4},
      {{"-f", circling, "-r", "8", "-rs", "4", "-j", "4", "-csv", csv}, 4},
  };
  // Twice through the table, so that every case also follows every other one in the process.
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      std::string shown;
      for (const std::string& o : c.options) shown += o + " ";
      const Written w = RunAsProcess(c.options, dir);
      ASSERT_EQ(w.process.status, c.status) << shown << "\n" << w.process.out.substr(0, 300);
      for (bool keep : {true, false}) {
        CapturedInvocation r;
        const std::string leaked = CaptureDescriptor(c.options, keep, &r);
        EXPECT_EQ(leaked, "") << shown;
        EXPECT_EQ(r.status & 0xff, w.process.status) << shown;
        EXPECT_EQ(r.message, c.status == 0 ? "" : ErrorLine(w.process.out)) << shown;
        if (c.status != 0) {
          EXPECT_EQ(r.message.compare(0, 7, "Error: "), 0) << shown;
        }
        const bool toStdout = c.jsonOnStdout;
        if (keep) {
          EXPECT_TRUE(r.report == (toStdout ? "" : w.process.out)) << shown;
        } else {
          EXPECT_EQ(r.report, "") << shown;
        }
        // The captured results leave the provenance out and give it apart: the process's file
        // starts with it.
        const std::string written = toStdout ? w.process.out : w.json == "<none>" ? "" : w.json;
        EXPECT_TRUE(r.json == WithoutProvenance(written)) << shown << "keep " << keep;
        if (c.status == 0 && !written.empty()) {
          EXPECT_EQ(WithFixedTimeAndHost(r.provenance + "\n"),
                    WithFixedTimeAndHost(written.substr(0, written.find('\n') + 1)))
              << shown;
        }
        EXPECT_TRUE(r.csv == (w.csv == "<none>" ? "" : w.csv)) << shown << "keep " << keep;
        // The captured run writes no results file of its own.
        EXPECT_FALSE(FileExists(json) || FileExists(csv)) << shown;
      }
    }
  }
}

}  // namespace
