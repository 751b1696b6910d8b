#include "args.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failure.h"

namespace {

// The defaults of every option.
Args DefaultArguments() {
  Args d;
  memset(&d, 0, sizeof(d));
  strcpy(d.inputFilename, "flows.in");
  d.cachePolicy = CP_UNIFORM;
  d.a = 2.0;
  d.b = 2.0;
  d.outminonly = 0;
  d.exhaustive = 0;
  d.numRuns = 1;
  d.iterations = 1000;
  d.CFCompensation = 0;
  d.ackIterations = 0;
  d.ear = 0;
  d.nack = 1;
  d.nackTOSrc = 1;
  d.W = -1;
  d.M = -1;
  d.C = 0;
  d.rseed = 0;
  d.rtx = 0;
  d.outputFilename[0] = '\0';
  d.cacheSharing = CS_NOBERNOULLI;
  d.targetHops = -1;
  d.threads = 1;
  d.reference = 0;
  d.simPackets = 0;
  d.sensitivities = 0;
  return d;
}

}  // namespace

Args args = DefaultArguments();

namespace {

// The memo tables of the cost model hold iteration counts up to this value.
const int kMaxIterations = 9999;

// Copies a file name option into its field; a name the field cannot hold is refused with
// _message (one line) and the reason after it.
void CopyFileName(char* _field, const char* _value, const char* _message) {
  if (strlen(_value) > static_cast<size_t>(kMaxFileName)) {
    const size_t text = strcspn(_message, "\n");
    Fail(-1, "%.*s: it is longer than %d characters\n", static_cast<int>(text), _message,
         kMaxFileName);
  }
  strcpy(_field, _value);
}

}  // namespace

// atoi leaves a value beyond int undefined; here it is held at the nearest int, so
// -r 99999999999 is refused as 2147483647 runs would be, not read as some other count.
int IntValue(const char* _text) {
  long v = strtol(_text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double DoubleValue(const char* _text) { return strtod(_text, nullptr); }

void SetDefaultArguments() { args = DefaultArguments(); }

void PrintUsage() {
  static const char* const kUsage[] = {
      "Arguments:",
      "-f <filename> = Input filename [\"flows.in\"]",
      "-W <integer> = Window size [-1]",
      "-M <integer> = Source node memory size [-1]",
      "-C <integer> = Cache size [0]",
      "-cp <integer> = Cache policy ([Uniform(0)], Random(1), FromFile(2), IncShape(3), "
      "DecShape(4), UShape(5), InvUShape=6, PER^a+HopLen^b=7)",
      "-a <double> = PER^a+HopLen^b parameter 'a' [2.0]",
      "-b <double> = PER^a+HopLen^b parameter 'b' [2.0]",
      "-cs <integer> = Cache sharing ([No_Bernoulli(0)], Compartimented(1), Probabilistic(2))",
      "-mo <binary> = Minimum only output activation/deactivation [0]",
      "-fai <integer> = Iterations for the final ACK [0]",
      "-ear <binary> = Consider EAR packets [0]",
      "-nackcost <binary> = Consider NACK packets in cost [1]",
      "-ntos <binary> = Consider that NACKs are allways forwarded to the source even when "
      "packets are found in cache [1]",
      "-r <integer> = Number of runs [1]",
      "-i <integer> = Number of iterations [1000]",
      "-cc <binary> = CF finite series compensation [0]",
      "-rtx <integer> = Number of retransmissions [0]",
      "-rs <integer> = Random seed [0]",
      "-th <integer> = Target hops [-1]",
  };
  for (const char* line : kUsage) printf("%s\n", line);
}

namespace {

// One option: its name, the form of its value, its default and its meaning, and how its value is
// applied.
struct Option {
  const char* name;
  const char* value;
  const char* byDefault;
  const char* meaning;
  void (*apply)(const char* _value);
};

// Every option the parser knows, with the form of its value, its default and its meaning (the one
// source of the help text, and through it of the manual page and the shell completion that the
// build makes), and how its value is converted, stored and checked. Each value is converted,
// stored, then checked, so a failure leaves every earlier pair applied.
const Option kOptions[] = {
    {"-f", "FILE", "flows.in", "Flow file to read (at most 255 characters).",
     [](const char* v) {
       CopyFileName(args.inputFilename, v, "Error: invalid input file name\n");
     }},
    {"-W", "INT", "-1", "Window size of every flow, > 0; -1 keeps each flow's own W.",
     [](const char* v) {
       args.W = IntValue(v);
       if (args.W <= 0) Fail(-1, "Error: invalid W value =%d\n", args.W);
     }},
    {"-M", "INT", "-1", "Source node memory of every flow, >= 0; -1 keeps each flow's own M.",
     [](const char* v) {
       args.M = IntValue(v);
       if (args.M < 0) Fail(-1, "Error: invalid M value =%d\n", args.M);
     }},
    {"-C", "INT", "0", "Cache size of every node, in packets, >= 0.",
     [](const char* v) {
       args.C = IntValue(v);
       if (args.C < 0) Fail(-2, "Error: invalid C value =%d\n", args.C);
     }},
    {"-cp", "INT", "0",
     "Cache placement policy: 0 uniform, 1 random, 2 from the flow file, 3 increasing, "
     "4 decreasing, 5 U shape, 6 inverted U, 7 PER^a x length^b.",
     [](const char* v) {
       args.cachePolicy = IntValue(v);
       if (static_cast<unsigned>(args.cachePolicy) > CP_PERHOPLEN)
         Fail(-3, "Error: invalid Cache Policy value =%d\n", args.cachePolicy);
     }},
    {"-a", "REAL", "2.0", "Exponent a of policy 7, >= 0.",
     [](const char* v) {
       args.a = DoubleValue(v);
       if (args.a < 0) Fail(-3, "Error: invalid 'a' value =%lf\n", args.a);
     }},
    {"-b", "REAL", "2.0", "Exponent b of policy 7, >= 0.",
     [](const char* v) {
       args.b = DoubleValue(v);
       if (args.b < 0) Fail(-3, "Error: invalid 'b' value =%lf\n", args.b);
     }},
    {"-cs", "INT", "0",
     "Cache sharing: 0 proportional slots (no Bernoulli), 1 compartmented binomial, "
     "2 probabilistic.",
     [](const char* v) {
       args.cacheSharing = IntValue(v);
       if (static_cast<unsigned>(args.cacheSharing) > CS_PROBABILISTIC)
         Fail(-3, "Error: invalid Cache Sharing value =%d\n", args.cacheSharing);
     }},
    {"-mo", "0|1", "0", "Minimum-only mode: report only the lowest-cost and the highest-cost run.",
     [](const char* v) { args.outminonly = IntValue(v); }},
    {"-fai", "INT", "0", "Attempts of the final acknowledgement, 0 to 9999; 0: not modelled.",
     [](const char* v) {
       args.ackIterations = IntValue(v);
       if (args.ackIterations < 0 || args.ackIterations > kMaxIterations)
         Fail(-4, "Error: invalid number of ACK iterations =%d\n", args.ackIterations);
     }},
    {"-ear", "0|1", "0", "EAR packets take part.",
     [](const char* v) { args.ear = IntValue(v); }},
    {"-nackcost", "0|1", "1", "NACK transmissions count in the cost.",
     [](const char* v) { args.nack = IntValue(v); }},
    {"-ntos", "0|1", "1", "NACKs are always forwarded to the source, even past a cached copy.",
     [](const char* v) { args.nackTOSrc = IntValue(v); }},
    {"-r", "INT", "1", "Number of runs, > 0; every run draws new paths.",
     [](const char* v) {
       args.numRuns = IntValue(v);
       if (args.numRuns <= 0) Fail(-4, "Error: invalid numRuns value =%d\n", args.numRuns);
     }},
    {"-i", "INT", "1000", "Recovery iterations, 1 to 9999.",
     [](const char* v) {
       args.iterations = IntValue(v);
       if (args.iterations <= 0 || args.iterations > kMaxIterations)
         Fail(-4, "Error: invalid iterations value =%d\n", args.iterations);
     }},
    {"-cc", "0|1", "0", "CF finite series compensation: CF divided by PEP (ACK cost by PACK).",
     [](const char* v) { args.CFCompensation = IntValue(v); }},
    {"-rtx", "INT", "0", "MAC retransmissions per hop, >= 0.",
     [](const char* v) {
       args.rtx = IntValue(v);
       if (args.rtx < 0) Fail(-4, "Error: invalid MAC retransmissions value =%d\n", args.rtx);
     }},
    {"-rs", "INT", "0", "Random seed of the paths and of the random policy.",
     [](const char* v) { args.rseed = IntValue(v); }},
    {"-th", "INT", "-1", "Target state; -1 or beyond the path: delivery to the receiver.",
     [](const char* v) { args.targetHops = IntValue(v); }},
    {"-o", "FILE", "none",
     "Output file: per-hop weights and node cost matrix of the last run (or the weights of the "
     "two kept runs with -mo 1); '-' is a file of that name.",
     [](const char* v) {
       CopyFileName(args.outputFilename, v, "Error: invalid output file name\n");
     }},
    {"-ex", "INT", "0", "Stored, without effect.",
     [](const char* v) { args.exhaustive = IntValue(v); }},
    {"-j", "INT", "1",
     "Threads that evaluate the flows of a run and several runs at once; 0: one per "
     "CPU the process may run on.",
     [](const char* v) {
       args.threads = IntValue(v);
       if (args.threads < 0) Fail(-4, "Error: invalid number of threads =%d\n", args.threads);
     }},
    {"-ref", "0|1", "0", "Evaluate with the literal model (slow; for checking).",
     [](const char* v) { args.reference = IntValue(v); }},
    {"-json", "FILE", "none",
     "JSON Lines results, one object per run and a summary; '-' writes them to standard output "
     "in place of the text report.",
     [](const char* v) { CopyFileName(args.jsonFilename, v, "Error: invalid JSON file name\n"); }},
    {"-csv", "FILE", "none", "CSV results, one row per flow per run; '-' as for -json.",
     [](const char* v) { CopyFileName(args.csvFilename, v, "Error: invalid CSV file name\n"); }},
    {"-svg", "FILE", "none", "SVG picture of the grid in the last reported run; '-' as for -json.",
     [](const char* v) { CopyFileName(args.svgFilename, v, "Error: invalid SVG file name\n"); }},
    {"-sim", "INT", "0",
     "Simulate every flow this many times (packets, or windows with -fai) and "
     "compare with the model.",
     [](const char* v) {
       args.simPackets = IntValue(v);
       if (args.simPackets < 0)
         Fail(-4, "Error: invalid number of simulated packets =%d\n", args.simPackets);
     }},
    {"-sens", "0|1", "0",
     "Derivatives of every flow's CF, PEP and PACK with respect to each hop's error rates and "
     "caching probability, and the marginal value of caching per node, in the results files.",
     [](const char* v) { args.sensitivities = IntValue(v); }},
    {"-senscsv", "FILE", "none",
     "With -sens 1: CSV of the derivatives, one row per flow, path position and input; '-' as "
     "for -json.",
     [](const char* v) {
       CopyFileName(args.sensCsvFilename, v, "Error: invalid sensitivity CSV file name\n");
     }},
};

// Prints _text in lines of at most 78 columns, each indented by six blanks.
void PrintWrapped(const std::string& _text) {
  const size_t kWidth = 78 - 6;
  size_t at = 0;
  while (at < _text.size()) {
    size_t end = _text.size();
    if (end - at > kWidth) {
      end = _text.rfind(' ', at + kWidth);
      if (end == std::string::npos || end <= at) end = _text.find(' ', at + kWidth);
      if (end == std::string::npos) end = _text.size();
    }
    printf("      %s\n", _text.substr(at, end - at).c_str());
    at = end < _text.size() ? end + 1 : end;
  }
}

}  // namespace

void PrintHelp() {
  printf("Usage: velmora [OPTION VALUE]...\n");
  printf("       velmora --help | -h | --version\n");
  printf("\n");
  printf("Evaluates the expected transmissions per data packet (CF), the delivery probability\n");
  printf("(PEP) and the final acknowledgement probability (PACK) of every flow of a flow file\n");
  printf("over the 20 x 20 grid, run after run, and prints a report per run.\n");
  printf("\n");
  printf("Options come in pairs, option then value; an unknown option is ignored with its value\n");
  printf("and a later occurrence overrides an earlier one. Default in brackets.\n");
  printf("\n");
  printf("Options:\n");
  for (const Option& o : kOptions) {
    printf("  %s %s\n", o.name, o.value);
    PrintWrapped(std::string(o.meaning) + " [" + o.byDefault + "]");
  }
  printf("  --help, -h\n");
  printf("      This text; only as the sole argument.\n");
  printf("  --version\n");
  printf("      The program's name and version; only as the sole argument.\n");
  printf("\n");
  printf("Sweeps:\n");
  printf("  velmora -sweep FILE [-points A:B] [OPTION VALUE]... -csv FILE and/or -json FILE\n");
  printf("      One invocation per row of FILE, a CSV table of points whose header names\n");
  printf("      options by their JSON keys (C,cp,rs,...); the other options apply to every\n");
  printf("      point. Results only to -csv and -json, every row behind the point's index and\n");
  printf("      values; -j counts worker processes; -points A:B takes points A to B-1 only.\n");
  printf("\n");
  printf("Exit status:\n");
  printf("  0    the invocation was complete\n");
  printf("  1    a worker process of a sweep ended without its results\n");
  printf("  2    the flow file cannot be opened\n");
  printf("  3    the flow file does not begin with its flow count\n");
  printf("  4    a flow of the flow file is malformed, lies outside the grid or passes a limit\n");
  printf("  5    an output file (-o, -json, -csv, -svg, -senscsv) or standard output could not\n");
  printf("       be opened or written; everything else was still written\n");
  printf("  129, 130, 141, 143\n");
  printf("       ended by SIGHUP, SIGINT, SIGPIPE, SIGTERM; no temporary file is left\n");
  printf("  252  invalid -fai, -r, -i, -rtx, -j or -sim\n");
  printf("  253  invalid -cp, -a, -b or -cs\n");
  printf("  254  invalid -C\n");
  printf("  255  invalid -W or -M (also in the flow file), an option without value, a file name\n");
  printf("       too long, two results on standard output, an output file that is the flow file\n");
  printf("       or two outputs naming one file\n");
}

void PrintVersion() { printf("velmora %s\n", VELMORA_VERSION); }

std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const Option& o : kOptions) names.push_back(o.name);
  return names;
}

void ReadArguments(int argc, char** argv) {
  // Options and values strictly in pairs.
  for (int i = 2; i <= argc; i += 2) {
    if (i == argc) Fail(-1, "Error: argument %s incomplete. \n", OneLine(argv[i - 1]).c_str());
    const char* opt = argv[i - 1];
    for (const Option& o : kOptions) {
      if (strcmp(opt, o.name) == 0) {
        o.apply(argv[i]);
        break;
      }
    }
    // Any other option text is ignored together with its value.
  }
}
