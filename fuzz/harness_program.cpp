// The whole program under the harness: a flow file under the harness's option sets, a command
// line on a small fixed flow file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "network/network.h"
#include "run.h"

namespace {

// A small flow file for the command-line target: three flows, one of them returning to a node
// it has passed, so that revisits and shared nodes are reached whatever the options.
const char kFixture[] =
    "3\n"
    "0 8 4 2\n"
    "  30000 0.10 0.05 0.05 0.05 0.05 0.5\n"
    "  30004 0.20 0.10 0.10 0.10 0.05 0.5\n"
    "10002 4 2 3\n"
    "  40002 0.05 0.05 0.05 0.05 0.05 1.0\n"
    "  10002 0.15 0.10 0.10 0.05 0.10 0.8\n"
    "  10006 0.30 0.20 0.20 0.20 0.10 0.3\n"
    "20001 6 6 1\n"
    "  20005 0.25 0.20 0.20 0.15 0.10 0.4\n";

// The fixture's file in the scratch directory, written once per process.
const std::string& FixturePath() {
  static const std::string path = [] {
    std::string p = ScratchPath("fixture.in");
    WriteScratchFile(p, reinterpret_cast<const uint8_t*>(kFixture), sizeof(kFixture) - 1);
    return p;
  }();
  return path;
}

struct Outcome {
  int status;
  std::string out;  // standard output
  std::string err;  // standard error
  int flows;        // flows of the last run
  int longestPath;  // nodes of its longest path
};

Outcome Invoke(std::vector<std::string> _argv) {
  std::vector<char*> argv;
  for (std::string& a : _argv) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(_argv.size());

  // Every invocation resets the tables when it ends (below); this reset is for whatever ran in
  // the process before the first one (the other tests of a test binary).
  ResetInvocation();
  Outcome o;
  o.status = RunCaptured([&] { return RunInvocation(argc, argv.data()); },
                         [&] {
                           o.longestPath = 0;
                           for (int i = 0; i < numFlows; i++)
                             o.longestPath = std::max(o.longestPath, flows[i].flowLen);
                           o.flows = numFlows;
                           // While the memory streams are still in place: a failed invocation
                           // may hold one of them as its JSON stream.
                           ResetInvocation();
                         },
                         &o.out, &o.err);
  return o;
}

std::string Check(const Outcome& _o) { return CheckOutcome(_o.status, _o.out, _o.err); }

// An integer option value as the parser reads it.
long ValueOf(const std::string& _text) { return strtol(_text.c_str(), nullptr, 10); }

// Holds an integer option value to at most _cap, leaving every other text as it is.
void Cap(std::string* _value, long _cap) {
  if (ValueOf(*_value) > _cap) *_value = std::to_string(_cap);
}

}  // namespace

std::string RunFlowFileInput(const uint8_t* _data, size_t _size) {
  const std::string flows = ScratchPath("flows.in");
  WriteScratchFile(flows, _data, _size);
  // The first set keeps the file's windows and cache weights and reaches the compartmented
  // binomial sums, retransmissions, EAR and the final ACK, and every results file; the second
  // the per-hop policy, probabilistic sharing, target hops, compensation, the extremes report and
  // the simulation (at a small window, so that its work stays small); the third the literal
  // model, whose cost grows with the cube of the path length, and the sensitivities, whose cost
  // grows with the number of path positions times the path length, on few and short paths only.
  // Each set: its name, then option and value pairs.
  const std::vector<std::string> first = {"first",
                                          "-i",
                                          "10",
                                          "-r",
                                          "2",
                                          "-cp",
                                          "2",
                                          "-cs",
                                          "1",
                                          "-C",
                                          "3",
                                          "-rtx",
                                          "2",
                                          "-ear",
                                          "1",
                                          "-fai",
                                          "3",
                                          "-o",
                                          ScratchPath("out.txt"),
                                          "-json",
                                          ScratchPath("out.json"),
                                          "-csv",
                                          ScratchPath("out.csv"),
                                          "-svg",
                                          ScratchPath("out.svg")};
  const std::vector<std::string> second = {
      "second", "-i", "3",   "-mo", "1",   "-r", "2",  "-cp", "7",    "-a", "1.5",   "-cs", "2",
      "-C",     "5",  "-th", "3",   "-cc", "1",  "-W", "4",   "-sim", "16", "-json", "-"};
  const std::vector<std::string> literal = {"third",
                                            "-i",
                                            "2",
                                            "-ref",
                                            "1",
                                            "-cs",
                                            "1",
                                            "-C",
                                            "2",
                                            "-rtx",
                                            "1",
                                            "-ear",
                                            "1",
                                            "-fai",
                                            "2",
                                            "-o",
                                            ScratchPath("out.txt"),
                                            "-sens",
                                            "1",
                                            "-json",
                                            ScratchPath("out.json"),
                                            "-senscsv",
                                            ScratchPath("out.senscsv")};
  // Runs the flow file under one option set; "" when it ended soundly.
  auto run = [&](const std::vector<std::string>& _options, Outcome* _o) {
    std::vector<std::string> argv = {"velmora", "-f", flows};
    argv.insert(argv.end(), _options.begin() + 1, _options.end());
    *_o = Invoke(argv);
    const std::string problem = Check(*_o);
    return problem.empty() ? problem : "with the " + _options[0] + " option set: " + problem;
  };
  Outcome firstOutcome, o;
  std::string problem = run(first, &firstOutcome);
  if (problem.empty()) problem = run(second, &o);
  if (!problem.empty()) return problem;
  // The paths are the same under every set (one seed, and no set draws cache weights), so the
  // first set's tell whether the literal model's work stays small.
  if (firstOutcome.status == 0 && firstOutcome.flows <= 4 && firstOutcome.longestPath <= 25)
    return run(literal, &o);
  return "";
}

std::string RunArgumentsInput(const uint8_t* _data, size_t _size) {
  std::vector<std::string> argv = SplitArguments(_data, _size);

  // The fixture unless the input names its own file (which is then replaced by the fixture too);
  // an empty input stays the bare command, which prints the usage text.
  if (argv.size() > 1) argv.insert(argv.begin() + 1, {"-f", FixturePath()});

  // Options and values in pairs, as the parser takes them. Only counts whose sole effect is more
  // work are held down: runs, simulated packets, and with the literal model (whose cost grows with
  // the iterations) the iteration counts. Threads and retransmissions are left as they come.
  bool simulates = false, literal = false;
  long window = -1;
  for (size_t i = 2; i < argv.size(); i += 2) {
    const std::string& opt = argv[i - 1];
    std::string& val = argv[i];
    const bool fits = val.size() <= 255;  // longer names are refused; keep them
    if (opt == "-f") {
      if (fits && !val.empty()) val = FixturePath();
    } else if (opt == "-o" || opt == "-json" || opt == "-csv" || opt == "-svg" ||
               opt == "-senscsv") {
      // "-" is standard output for the results options, but a file of that name for -o.
      if (fits && !val.empty() && (val != "-" || opt == "-o"))
        val = ScratchPath(("out." + opt.substr(1)).c_str());
    } else if (opt == "-r") {
      Cap(&val, 3);
    } else if (opt == "-sim") {
      Cap(&val, 64);
      simulates = ValueOf(val) > 0;
    } else if (opt == "-W") {
      window = ValueOf(val);
    } else if (opt == "-ref") {
      literal = ValueOf(val) != 0;
    }
  }
  for (size_t i = 2; i < argv.size(); i += 2) {
    const std::string& opt = argv[i - 1];
    // The literal model's default of 1000 iterations is held down as well.
    if (literal && (opt == "-i" || opt == "-fai")) Cap(&argv[i], 100);
    // A simulated window is that many packets: a simulation of huge windows is only more work.
    if (simulates && window > 64 && opt == "-W") argv[i] = "64";
  }
  if (literal) argv.insert(argv.begin() + 1, {"-i", "100"});
  return Check(Invoke(argv));
}
