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

[[noreturn]] void Fail(int _status, const char* _format, ...) __attribute__((format(printf, 2, 3)));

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

void ReadArguments(int argc, char** argv) {
  // Options and values strictly in pairs; each value is converted, stored, then checked, so a
  // failure leaves every earlier pair applied.
  for (int i = 2; i <= argc; i += 2) {
    if (i == argc) Fail(-1, "Error: argument %s incomplete. \n", OneLine(argv[i - 1]).c_str());
    const char* opt = argv[i - 1];
    const char* val = argv[i];
    if (strcmp(opt, "-f") == 0) {
      CopyFileName(args.inputFilename, val, "Error: invalid input file name\n");
    } else if (strcmp(opt, "-W") == 0) {
      args.W = IntValue(val);
      if (args.W <= 0) Fail(-1, "Error: invalid W value =%d\n", args.W);
    } else if (strcmp(opt, "-M") == 0) {
      args.M = IntValue(val);
      if (args.M < 0) Fail(-1, "Error: invalid M value =%d\n", args.M);
    } else if (strcmp(opt, "-C") == 0) {
      args.C = IntValue(val);
      if (args.C < 0) Fail(-2, "Error: invalid C value =%d\n", args.C);
    } else if (strcmp(opt, "-cp") == 0) {
      args.cachePolicy = IntValue(val);
      if (static_cast<unsigned>(args.cachePolicy) > CP_PERHOPLEN)
        Fail(-3, "Error: invalid Cache Policy value =%d\n", args.cachePolicy);
    } else if (strcmp(opt, "-a") == 0) {
      args.a = DoubleValue(val);
      if (args.a < 0) Fail(-3, "Error: invalid 'a' value =%lf\n", args.a);
    } else if (strcmp(opt, "-b") == 0) {
      args.b = DoubleValue(val);
      if (args.b < 0) Fail(-3, "Error: invalid 'b' value =%lf\n", args.b);
    } else if (strcmp(opt, "-cs") == 0) {
      args.cacheSharing = IntValue(val);
      if (static_cast<unsigned>(args.cacheSharing) > CS_PROBABILISTIC)
        Fail(-3, "Error: invalid Cache Sharing value =%d\n", args.cacheSharing);
    } else if (strcmp(opt, "-ex") == 0) {
      args.exhaustive = IntValue(val);
    } else if (strcmp(opt, "-mo") == 0) {
      args.outminonly = IntValue(val);
    } else if (strcmp(opt, "-cc") == 0) {
      args.CFCompensation = IntValue(val);
    } else if (strcmp(opt, "-fai") == 0) {
      args.ackIterations = IntValue(val);
      if (args.ackIterations < 0 || args.ackIterations > kMaxIterations)
        Fail(-4, "Error: invalid number of ACK iterations =%d\n", args.ackIterations);
    } else if (strcmp(opt, "-ear") == 0) {
      args.ear = IntValue(val);
    } else if (strcmp(opt, "-nackcost") == 0) {
      args.nack = IntValue(val);
    } else if (strcmp(opt, "-ntos") == 0) {
      args.nackTOSrc = IntValue(val);
    } else if (strcmp(opt, "-r") == 0) {
      args.numRuns = IntValue(val);
      if (args.numRuns <= 0) Fail(-4, "Error: invalid numRuns value =%d\n", args.numRuns);
    } else if (strcmp(opt, "-i") == 0) {
      args.iterations = IntValue(val);
      if (args.iterations <= 0 || args.iterations > kMaxIterations)
        Fail(-4, "Error: invalid iterations value =%d\n", args.iterations);
    } else if (strcmp(opt, "-rtx") == 0) {
      args.rtx = IntValue(val);
      if (args.rtx < 0) Fail(-4, "Error: invalid MAC retransmissions value =%d\n", args.rtx);
    } else if (strcmp(opt, "-rs") == 0) {
      args.rseed = IntValue(val);
    } else if (strcmp(opt, "-o") == 0) {
      CopyFileName(args.outputFilename, val, "Error: invalid output file name\n");
    } else if (strcmp(opt, "-th") == 0) {
      args.targetHops = IntValue(val);
    } else if (strcmp(opt, "-j") == 0) {
      args.threads = IntValue(val);
      if (args.threads < 0) Fail(-4, "Error: invalid number of threads =%d\n", args.threads);
    } else if (strcmp(opt, "-ref") == 0) {
      args.reference = IntValue(val);
    } else if (strcmp(opt, "-json") == 0) {
      CopyFileName(args.jsonFilename, val, "Error: invalid JSON file name\n");
    } else if (strcmp(opt, "-csv") == 0) {
      CopyFileName(args.csvFilename, val, "Error: invalid CSV file name\n");
    } else if (strcmp(opt, "-svg") == 0) {
      CopyFileName(args.svgFilename, val, "Error: invalid SVG file name\n");
    } else if (strcmp(opt, "-sim") == 0) {
      args.simPackets = IntValue(val);
      if (args.simPackets < 0)
        Fail(-4, "Error: invalid number of simulated packets =%d\n", args.simPackets);
    }
    // Any other option text is ignored together with its value.
  }
}
