#include "args.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  return d;
}

}  // namespace

Args args = DefaultArguments();

namespace {

// The memo tables of the cost model hold iteration counts up to this value.
const int kMaxIterations = 9999;

[[noreturn]] void Fail(int _status, const char* _format, ...)
    __attribute__((format(printf, 2, 3)));

void Fail(int _status, const char* _format, ...) {
  va_list ap;
  va_start(ap, _format);
  vprintf(_format, ap);
  va_end(ap);
  EndWithStatus(_status);
}

// Copies a file name option into its field; a name the field cannot hold is refused.
void CopyFileName(char* _field, const char* _value, const char* _message) {
  if (strlen(_value) > static_cast<size_t>(kMaxFileName)) Fail(-1, "%s", _message);
  strcpy(_field, _value);
}

// An integer value as atoi reads it: leading blanks, an optional sign and the leading digits, 0
// when there are none. atoi leaves a value beyond int undefined; here it is held at the nearest
// int, so -r 99999999999 is refused as 2147483647 runs would be, not read as some other count.
int IntValue(const char* _text) {
  long v = strtol(_text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A double value as atof reads it; one beyond the range of a double becomes an infinity.
double DoubleValue(const char* _text) { return strtod(_text, nullptr); }

}  // namespace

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

// One option the parser knows: its name and how its value is converted, stored and checked.
struct OptionRule {
  const char* name;
  void (*apply)(const char* _value);
};

// Every option the parser knows. Each value is converted, stored, then checked, so a failure
// leaves every earlier pair applied.
const OptionRule kOptionRules[] = {
    {"-f",
     [](const char* v) {
       CopyFileName(args.inputFilename, v, "Error: invalid input file name\n");
     }},
    {"-W",
     [](const char* v) {
       args.W = IntValue(v);
       if (args.W <= 0) Fail(-1, "Error: invalid W value =%d\n", args.W);
     }},
    {"-M",
     [](const char* v) {
       args.M = IntValue(v);
       if (args.M < 0) Fail(-1, "Error: invalid M value =%d\n", args.M);
     }},
    {"-C",
     [](const char* v) {
       args.C = IntValue(v);
       if (args.C < 0) Fail(-2, "Error: invalid C value =%d\n", args.C);
     }},
    {"-cp",
     [](const char* v) {
       args.cachePolicy = IntValue(v);
       if (static_cast<unsigned>(args.cachePolicy) > CP_PERHOPLEN)
         Fail(-3, "Error: invalid Cache Policy value =%d\n", args.cachePolicy);
     }},
    {"-a",
     [](const char* v) {
       args.a = DoubleValue(v);
       if (args.a < 0) Fail(-3, "Error: invalid 'a' value =%lf\n", args.a);
     }},
    {"-b",
     [](const char* v) {
       args.b = DoubleValue(v);
       if (args.b < 0) Fail(-3, "Error: invalid 'b' value =%lf\n", args.b);
     }},
    {"-cs",
     [](const char* v) {
       args.cacheSharing = IntValue(v);
       if (static_cast<unsigned>(args.cacheSharing) > CS_PROBABILISTIC)
         Fail(-3, "Error: invalid Cache Sharing value =%d\n", args.cacheSharing);
     }},
    {"-ex", [](const char* v) { args.exhaustive = IntValue(v); }},
    {"-mo", [](const char* v) { args.outminonly = IntValue(v); }},
    {"-cc", [](const char* v) { args.CFCompensation = IntValue(v); }},
    {"-fai",
     [](const char* v) {
       args.ackIterations = IntValue(v);
       if (args.ackIterations < 0 || args.ackIterations > kMaxIterations)
         Fail(-4, "Error: invalid number of ACK iterations =%d\n", args.ackIterations);
     }},
    {"-ear", [](const char* v) { args.ear = IntValue(v); }},
    {"-nackcost", [](const char* v) { args.nack = IntValue(v); }},
    {"-ntos", [](const char* v) { args.nackTOSrc = IntValue(v); }},
    {"-r",
     [](const char* v) {
       args.numRuns = IntValue(v);
       if (args.numRuns <= 0) Fail(-4, "Error: invalid numRuns value =%d\n", args.numRuns);
     }},
    {"-i",
     [](const char* v) {
       args.iterations = IntValue(v);
       if (args.iterations <= 0 || args.iterations > kMaxIterations)
         Fail(-4, "Error: invalid iterations value =%d\n", args.iterations);
     }},
    {"-rtx",
     [](const char* v) {
       args.rtx = IntValue(v);
       if (args.rtx < 0) Fail(-4, "Error: invalid MAC retransmissions value =%d\n", args.rtx);
     }},
    {"-rs", [](const char* v) { args.rseed = IntValue(v); }},
    {"-o",
     [](const char* v) {
       CopyFileName(args.outputFilename, v, "Error: invalid output file name\n");
     }},
    {"-th", [](const char* v) { args.targetHops = IntValue(v); }},
    {"-j",
     [](const char* v) {
       args.threads = IntValue(v);
       if (args.threads < 0) Fail(-4, "Error: invalid number of threads =%d\n", args.threads);
     }},
    {"-ref", [](const char* v) { args.reference = IntValue(v); }},
    {"-json",
     [](const char* v) { CopyFileName(args.jsonFilename, v, "Error: invalid JSON file name\n"); }},
    {"-csv",
     [](const char* v) { CopyFileName(args.csvFilename, v, "Error: invalid CSV file name\n"); }},
    {"-svg",
     [](const char* v) { CopyFileName(args.svgFilename, v, "Error: invalid SVG file name\n"); }},
    {"-sim",
     [](const char* v) {
       args.simPackets = IntValue(v);
       if (args.simPackets < 0)
         Fail(-4, "Error: invalid number of simulated packets =%d\n", args.simPackets);
     }},
};

}  // namespace

std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const OptionRule& rule : kOptionRules) names.push_back(rule.name);
  return names;
}

void ReadArguments(int argc, char** argv) {
  // Options and values strictly in pairs.
  for (int i = 2; i <= argc; i += 2) {
    if (i == argc) Fail(-1, "Error: argument %s incomplete. \n", OneLine(argv[i - 1]).c_str());
    const char* opt = argv[i - 1];
    for (const OptionRule& rule : kOptionRules) {
      if (strcmp(opt, rule.name) == 0) {
        rule.apply(argv[i]);
        break;
      }
    }
    // Any other option text is ignored together with its value.
  }
}
