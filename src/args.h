// The options record of one invocation: filled once from the command line, read-only after.
#ifndef VELMORA_ARGS_H_
#define VELMORA_ARGS_H_

#include <string>
#include <vector>

// Cache placement policies (raw cache weights of intermediate path entries).
enum CPPolicy {
  CP_UNIFORM = 0,
  CP_RANDOM = 1,
  CP_FROMFILE = 2,
  CP_INCSHAPE = 3,
  CP_DECSHAPE = 4,
  CP_USHAPE = 5,
  CP_INVUSHAPE = 6,
  CP_PERHOPLEN = 7
};

// Cache sharing models (how a node's cache is divided among its flows).
enum CSharing { CS_NOBERNOULLI = 0, CS_COMPARTIMENTED = 1, CS_PROBABILISTIC = 2 };

// Longest file name the name fields hold.
const int kMaxFileName = 255;

struct Args {
  char inputFilename[kMaxFileName + 1];
  int cachePolicy;  // a CPPolicy value
  double a;
  double b;
  int outminonly;
  int exhaustive;
  int numRuns;
  int iterations;
  int CFCompensation;
  int ackIterations;
  int ear;
  int nack;
  int nackTOSrc;
  int W;
  int M;
  int C;
  int rseed;
  int rtx;
  char outputFilename[kMaxFileName + 1];
  int cacheSharing;  // a CSharing value
  int targetHops;
  // Options beyond the original table; none of them changes the text report or output file.
  int threads;                          // -j: evaluation threads, 0 = all cores (default 1)
  int reference;                        // -ref: evaluate with the literal model (slow; checks)
  char jsonFilename[kMaxFileName + 1];  // -json: JSON Lines results, "-" = standard output
  char csvFilename[kMaxFileName + 1];   // -csv: one row per flow per run
  char svgFilename[kMaxFileName + 1];   // -svg: picture of the grid of the last reported run
  int simPackets;                       // -sim: packets (or windows) simulated per flow
  int sensitivities;                    // -sens: derivatives of the figures in the results files
  // -senscsv: one row of derivatives per flow, position and input
  char sensCsvFilename[kMaxFileName + 1];
};

extern Args args;

// Restores every field of args to its default.
void SetDefaultArguments();

// Prints the usage text (argument count 1).
void PrintUsage();

// An option's integer value as atoi reads it: leading blanks, an optional sign and the leading
// digits, 0 when there are none; a value beyond int is held at the nearest int.
int IntValue(const char* _text);

// An option's double value as atof reads it; one beyond the range of a double is an infinity.
double DoubleValue(const char* _text);

// Prints the help text of --help and -h: every option with its value, default and meaning, and
// the exit statuses.
void PrintHelp();

// Prints "velmora X.Y.Z", the version of the build.
void PrintVersion();

// The name of every option that ReadArguments knows, dash included, in the parser's order.
std::vector<std::string> OptionNames();

// Applies the command line to args, strictly as option/value pairs. Ends the process with the
// documented status on an invalid value or an option without value.
void ReadArguments(int argc, char** argv);

#endif  // VELMORA_ARGS_H_
