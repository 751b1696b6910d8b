// Parts of the program alone under the harness: the flow file reader, the option parser.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "harness.h"
#include "network/network.h"

namespace {

// What is wrong with the flow table and the grid that the reader built, or "": every path a
// walk of grid steps from its sender, within the table's limits, every path position holding
// exactly one entry of its flow at its node (the sender's without rates), and the used nodes
// exactly the nodes that hold entries.
std::string CheckNetwork() {
  char line[200];
  auto fail = [&](const char* _what, int _i, int _m) {
    snprintf(line, sizeof(line), "%s (flow %d, position %d)", _what, _i, _m);
    return std::string(line);
  };
  // Where each flow's positions start in one table of the positions an entry stands for.
  static std::vector<int> start;
  static std::vector<char> held;
  start.assign(numFlows + 1, 0);
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    if (f.flowLen < 1 || f.flowLen > kMaxPathNodes) return fail("path length out of range", i, 0);
    if (f.W < 1 || f.M < 0 || f.M > f.W) return fail("window or memory out of range", i, 0);
    if (f.nodes[0] != f.sender || f.nodes[f.flowLen - 1] != f.receiver)
      return fail("path does not run from the sender to the receiver", i, 0);
    for (int m = 0; m < f.flowLen; m++) {
      const int id = f.nodes[m];
      if (!InGrid(id)) return fail("path leaves the grid", i, m);
      if (m > 0 && std::abs(NodeX(id) - NodeX(f.nodes[m - 1])) +
                           std::abs(NodeY(id) - NodeY(f.nodes[m - 1])) !=
                       1)
        return fail("path is not a walk of grid steps", i, m);
    }
    start[i + 1] = start[i] + f.flowLen;
  }
  held.assign(start[numFlows], 0);
  // Every entry of every used node stands for a position of its flow's path at that node, no
  // two for the same one; as many entries as positions then leaves none without its entry.
  bool listed[kGridSize * kGridSize] = {};
  int entries = 0;
  for (int k = 0; k < numUsedNodes; k++) {
    const int u = usedNodes[k];
    if (u < 0 || u >= kGridSize * kGridSize || listed[u])
      return fail("used node listed twice", -1, k);
    listed[u] = true;
    const Node& n = nodes[u / kGridSize][u % kGridSize];
    if (n.numFlows < 1 || n.numFlows > kMaxNodeFlows) return fail("used node's count", -1, k);
    if (n.nodeID != MakeNodeID(u / kGridSize, u % kGridSize)) return fail("node's name", -1, k);
    for (int e = 0; e < n.numFlows; e++) {
      const Nodeflow& x = n.flows[e];
      const int i = x.flowIndex, m = x.nodePos;
      if (i < 0 || i >= numFlows || m < 0 || m >= flows[i].flowLen || flows[i].nodes[m] != n.nodeID)
        return fail("entry of no path position at its node", i, m);
      if (held[start[i] + m]++) return fail("path position with two entries", i, m);
      if (x.W != flows[i].W) return fail("entry's window is not the flow's", i, m);
      if (m == 0 && (x.M != flows[i].M || x.per_data != 0 || x.rawWeight != 0))
        return fail("sender's entry carries rates", i, m);
    }
    entries += n.numFlows;
  }
  if (entries != start[numFlows]) return fail("path positions without an entry", -1, entries);
  return "";
}

// The flows and the entries of their nodes into *_image, for comparing two builds of the same
// file.
void TakeNetworkImage(std::vector<int>* _image) {
  _image->clear();
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    _image->insert(_image->end(), {f.sender, f.receiver, f.W, f.M, f.flowLen});
    _image->insert(_image->end(), f.nodes, f.nodes + f.flowLen);
  }
  for (int k = 0; k < numUsedNodes; k++) {
    const Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    _image->push_back(usedNodes[k]);
    const int* words = reinterpret_cast<const int*>(n.flows);
    _image->insert(_image->end(), words, words + n.numFlows * sizeof(Nodeflow) / sizeof(int));
  }
}

}  // namespace

std::string RunFlowReaderInput(const uint8_t* _data, size_t _size) {
  int status;
  return RunFlowReaderInput(_data, _size, &status);
}

std::string RunFlowReaderInput(const uint8_t* _data, size_t _size, int* _status) {
  // The reader's state as an invocation finds it: the default options naming the file, no
  // kept items, an empty grid. Only what the reader writes is cleared. The bytes are read from
  // memory, as the file's would be (opening a file is the whole-program target's part), and a
  // failure comes back as the message and status that reporting it would print and end with.
  SetDefaultArguments();
  snprintf(args.inputFilename, sizeof(args.inputFilename), "%s", "reader.in");
  ForgetFlowFile();
  ClearNetwork();
  std::string out, err;
  srand(0);
  FlowFileFailure failure;
  bool taken = false;
  const int ended = RunCaptured(
      [&] {
        taken = ReadFlowFileBytes(reinterpret_cast<const char*>(_data), _size, &failure);
        return 0;
      },
      nullptr, &out, &err);
  const int status = taken ? 0 : failure.status;
  *_status = status;
  std::string problem;
  if (ended != 0 || !out.empty() || !err.empty())
    problem = "the reader printed or ended the invocation (status " + std::to_string(ended) +
              "): " + out.substr(0, 300) + err.substr(0, 300);
  else if (!taken)
    problem = CheckOutcome(status, failure.message, "");
  if (problem.empty() && infile != nullptr) problem = "the flow file is left open";
  if (problem.empty() && status == 0) problem = CheckNetwork();
  // A later run builds the same flows from the kept items: the same random sequence draws the
  // same paths.
  if (problem.empty() && status == 0 && FlowFileRecorded()) {
    static std::vector<int> first, again;
    TakeNetworkImage(&first);
    ClearNetwork();
    srand(0);
    FlowFileFailure failure;
    if (!ReplayFlowFile(&failure))
      problem = "the kept items fail where the file did not: " + failure.message;
    else if (TakeNetworkImage(&again), again != first)
      problem = "the kept items build other flows than the file";
  }
  ClearNetwork();
  ForgetFlowFile();
  return problem;
}

namespace {

// The options as the parser's rule makes them, worked out apart from it: each option's last
// pair wins, an integer value is read as strtol reads it and held to the range of an int.
std::string CheckOptions(const std::vector<std::string>& _argv) {
  struct IntOption {
    const char* name;
    int Args::*field;
  };
  static const IntOption kInts[] = {{"-W", &Args::W},
                                    {"-M", &Args::M},
                                    {"-C", &Args::C},
                                    {"-cp", &Args::cachePolicy},
                                    {"-cs", &Args::cacheSharing},
                                    {"-ex", &Args::exhaustive},
                                    {"-mo", &Args::outminonly},
                                    {"-cc", &Args::CFCompensation},
                                    {"-fai", &Args::ackIterations},
                                    {"-ear", &Args::ear},
                                    {"-nackcost", &Args::nack},
                                    {"-ntos", &Args::nackTOSrc},
                                    {"-r", &Args::numRuns},
                                    {"-i", &Args::iterations},
                                    {"-rtx", &Args::rtx},
                                    {"-rs", &Args::rseed},
                                    {"-th", &Args::targetHops},
                                    {"-j", &Args::threads},
                                    {"-ref", &Args::reference},
                                    {"-sim", &Args::simPackets}};
  struct NameOption {
    const char* name;
    char (Args::*field)[kMaxFileName + 1];
  };
  static const NameOption kNames[] = {{"-f", &Args::inputFilename},
                                      {"-o", &Args::outputFilename},
                                      {"-json", &Args::jsonFilename},
                                      {"-csv", &Args::csvFilename},
                                      {"-svg", &Args::svgFilename}};
  const Args parsed = args;
  SetDefaultArguments();
  Args expected = args;
  args = parsed;
  for (size_t i = 2; i < _argv.size(); i += 2) {
    const std::string& opt = _argv[i - 1];
    const char* val = _argv[i].c_str();
    for (const IntOption& o : kInts)
      if (opt == o.name)
        expected.*o.field = static_cast<int>(std::clamp(
            strtol(val, nullptr, 10), static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
    for (const NameOption& o : kNames)
      if (opt == o.name) snprintf(expected.*o.field, kMaxFileName + 1, "%s", val);
    if (opt == "-a") expected.a = strtod(val, nullptr);
    if (opt == "-b") expected.b = strtod(val, nullptr);
  }
  for (const IntOption& o : kInts)
    if (args.*o.field != expected.*o.field)
      return std::string(o.name) + " is " + std::to_string(args.*o.field) + ", not " +
             std::to_string(expected.*o.field);
  for (const NameOption& o : kNames)
    if (strcmp(args.*o.field, expected.*o.field) != 0) return std::string(o.name) + " differs";
  if (memcmp(&args.a, &expected.a, sizeof(double)) != 0 ||
      memcmp(&args.b, &expected.b, sizeof(double)) != 0)
    return "-a or -b differs";
  // What the parser accepts lies in the range that the rest of the program relies on.
  const Args& a = args;
  if (!(a.W == -1 || a.W > 0) || a.M < -1 || a.C < 0 || a.cachePolicy < 0 || a.cachePolicy > 7 ||
      a.cacheSharing < 0 || a.cacheSharing > 2 || a.a < 0 || a.b < 0 || a.numRuns < 1 ||
      a.iterations < 1 || a.iterations > 9999 || a.ackIterations < 0 || a.ackIterations > 9999 ||
      a.rtx < 0 || a.threads < 0 || a.simPackets < 0)
    return "an accepted value lies outside its range";
  return "";
}

}  // namespace

std::string RunOptionsInput(const uint8_t* _data, size_t _size) {
  std::vector<std::string> argv = SplitArguments(_data, _size);
  // A bare command line is the usage text, which the parser never sees.
  if (argv.size() < 2) return "";
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  SetDefaultArguments();
  std::string out, err;
  const int status = RunCaptured(
      [&] {
        ReadArguments(static_cast<int>(argv.size()), pointers.data());
        return 0;
      },
      nullptr, &out, &err);
  std::string problem = CheckOutcome(status, out, err);
  if (problem.empty() && status == 0) {
    if (!out.empty())
      problem = "the options printed: " + out.substr(0, 200);
    else
      problem = CheckOptions(argv);
  }
  SetDefaultArguments();
  return problem;
}
