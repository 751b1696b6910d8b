// The options record of one invocation: filled once from the command line, read-only after.
#ifndef VELMORA_ARGS_H_
#define VELMORA_ARGS_H_

#include <cstdio>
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
  int threads;                          // -j: evaluation threads, 0 = one per usable CPU (default 1)
  int reference;                        // -ref: evaluate with the literal model (slow; checks)
  char jsonFilename[kMaxFileName + 1];  // -json: JSON Lines results, "-" = standard output
  char csvFilename[kMaxFileName + 1];   // -csv: one row per flow per run
  char svgFilename[kMaxFileName + 1];   // -svg: picture of the grid of the last reported run
  int simPackets;                       // -sim: packets (or windows) simulated per flow
  int sensitivities;                    // -sens: derivatives of the figures in the results files
  // -senscsv: one row of derivatives per flow, position and input
  char sensCsvFilename[kMaxFileName + 1];
  // -ci: the runs end at the first one after which the 95% interval of the mean CF is this
  // tight (relative half-width), -r at most; 0: every run of -r. Once reached, numRuns holds the
  // count of runs made.
  double ciWidth;
  int csvProvenance;  // -csvprov: the CSV results start with a comment line of their provenance
  // -P: a table of caching probabilities per path position in place of the policy's ("": none)
  char pTableFilename[kMaxFileName + 1];
  // The optimiser's options (velmora -optimize 1, which hands the command line to the program
  // velmora-optimize): an invocation reads and checks them and has no other use for them.
  int optimize;        // -optimize: the best P under the cache budget, and the policies' gaps
  int optNode;         // -optnode: one P per node, shared by its flows (else per path position)
  int optNodeBudget;   // -optbudget: every node's expected cached packets at most C
  double optTotal;     // -opttotal: the network's expected cached packets at most this; < 0: none
  double optMinPEP;    // -minpep: every flow's PEP at least this; < 0: none
  double optMinPACK;   // -minpack: every flow's PACK at least this (with -fai); < 0: none
  int optStarts;       // -optstarts: random starts beside the eight policies' P
  int optSeed;         // -optseed: the seed of the random starts
  double optTolerance; // -opttol: a start's end within this relative distance of the best found it
  int optMaxEval;      // -optmaxeval: evaluations per start at most
  int optMethod;       // -optmethod: an OptimizeMethod value
  char optPFilename[kMaxFileName + 1];  // -optP: the optimum as a P table
};

// The optimiser's solvers (-optmethod).
enum OptimizeMethod {
  OPT_AUTO = 0,       // L-BFGS with bounds alone, SLSQP with constraints, beyond 400 variables
                      // the augmented Lagrangian
  OPT_LBFGS = 1,      // bounds only: the budget rows and floors are refused
  OPT_SLSQP = 2,
  OPT_AUGLAG = 3,
};

extern Args args;

// Restores every field of args to its default.
void SetDefaultArguments();

// Prints the usage text (argument count 1).
void PrintUsage();

// The line that follows the usage text on standard error: the usage text is the model's short
// one, and lacks most options.
inline constexpr char kHelpHint[] =
    "See velmora --help for every option, its value and its default.\n";

// An option's integer value as atoi reads it: leading blanks, an optional sign and the leading
// digits, 0 when there are none; a value beyond int is held at the nearest int.
int IntValue(const char* _text);

// An option's double value as atof reads it; one beyond the range of a double is an infinity.
double DoubleValue(const char* _text);

// Prints the help text of --help and -h to _out: every option with its value, default and
// meaning, and the exit statuses.
void PrintHelp(FILE* _out = stdout);

// An exit status of the program, or a list of them, and the lines of its meaning.
struct ExitStatus {
  std::string status;
  std::vector<std::string> lines;
};

// The exit statuses in the order the help text and the manual page list them.
std::vector<ExitStatus> ExitStatuses();

// Prints "velmora X.Y.Z", the version of the build.
void PrintVersion();

// The name of every option of an invocation that ReadArguments knows, dash included, in the
// parser's order: the sweep command's and the optimiser's own aside.
std::vector<std::string> OptionNames();

// The optimiser's own options (-optimize, -optnode, ...), in the table's order.
std::vector<std::string> OptimizerOptionNames();

// The names of the cache placement policies (-cp 0..7), as the picture's caption names them.
const char* PolicyName(int _policy);
const int kPolicyCount = 8;

// The one table of options. Each row says everything that the parser, the help text, the manual
// page and the completion (made from it at build time), the JSON options record, the points of a
// sweep, the checks of the output files, the message form and the Python module need to know of
// an option, so that a new option is one row here.

// The form of an option's value: its Args field and how the command line reads it.
enum OptionValue {
  OV_TEXT,    // FILE: a file name, copied as is into a char field
  OV_INT,     // INT: an int field, read as atoi reads it
  OV_SWITCH,  // 0|1: an int field, zero off and anything else on
  OV_REAL,    // REAL: a double field, read as atof reads it
};

// What a sweep does with an option of its command line.
enum SweepUse {
  SWEEP_POINT,    // given to every point; a column of the points file may set it per point
  SWEEP_ALL,      // given to every point, the same for all: a column may not set it
  SWEEP_OWN,      // the sweep's own (-j: its worker processes); not given to the points
  SWEEP_REFUSED,  // refused in a sweep, with the row's refusal message
  SWEEP_ONLY,     // the sweep command's own (-sweep, -points): not an option of an invocation
};

// An option that names an output file.
struct OutputUse {
  bool names = false;              // the value names an output file ("" or no option: none)
  bool dashIsStdout = false;       // "-" is standard output in place of the text report, not a file
  bool jsonMessages = false;       // with "-": the messages become JSON objects among its lines
  bool captured = false;           // RunCaptured keeps it in memory: no file, no standard output
  const char* onlyWith = nullptr;  // written only when this option's value is not 0
};

struct OptionRow {
  const char* name;  // "-C"
  const char* key;   // its key in the JSON options record and the points file, "C";
                     // nullptr for the sweep command's own options
  OptionValue value;
  int Args::*intField;                        // OV_INT, OV_SWITCH
  double Args::*realField;                    // OV_REAL
  char (Args::*textField)[kMaxFileName + 1];  // OV_TEXT
  const char* byDefault;  // the default as the command line would give it ("" for no file)
  const char* meaning;    // the help text's sentence
  // The accepted values (inclusive; not a number is refused) and, outside them, the failure's
  // status and message (printf form of the value's type; for OV_TEXT the message of a name
  // longer than kMaxFileName).
  double low, high;
  int status;
  const char* message;
  SweepUse sweep;
  const char* sweepRefusal;  // SWEEP_REFUSED: the sweep's message
  OutputUse output;
  // The names of the values 0 .. choiceCount - 1 of an enumeration (-cp, -cs), as captions show
  // them; the completion offers them.
  const char* const* choices;
  int choiceCount;
  int recordOrder;  // its place in the JSON options record, from 0
  // The record holds it only when its value is set (not 0, not ""), so that the record of an
  // invocation without it is as it was before the option came.
  bool recordedWhenSet;
  // An option of the optimiser (-optimize and its own): no JSON key, since no invocation's
  // results depend on it; an invocation reads and checks it like any other.
  bool optimizer;

  const char* form;  // the value as the help text shows it: FILE, INT, 0|1, REAL (A:B)
  // Whether the option has a range or length check.
  bool Checked() const { return message != nullptr; }
};

// Every row, in the order of the help text and of the parser: the options of one invocation,
// then the sweep command's own.
const std::vector<OptionRow>& OptionTable();

// The rows with a JSON key (every option of an invocation), in the order of the JSON options
// record.
std::vector<const OptionRow*> RecordedOptions();

// The row of the option _name ("-C"), or nullptr; the row of the JSON key _key ("C").
const OptionRow* FindOption(const char* _name);
const OptionRow* FindOptionKey(const std::string& _key);

// The output file that the output row _row names in args: its field, or "" when the option it is
// written with is 0.
const char* OutputName(const OptionRow& _row);

// _names joined: _between between them, _beforeLast before the last ("-a, -b or -c").
std::string Listed(const std::vector<std::string>& _names, const char* _between,
                   const char* _beforeLast);

// What the help text shows as an option's default: "none" for no file.
std::string ShownDefault(const OptionRow& _o);

// _text in the lines of at most 72 columns that the help text indents by six blanks.
std::vector<std::string> WrappedLines(const std::string& _text);

// The name of choice _value of an enumeration option, "?" outside it.
const char* ChoiceName(const OptionRow& _row, int _value);

// The values of the flow file that an invocation may set by name, an address, without a flow
// file written for them: on the command line as an option (-flow2.leg1.per_data 0.1), in a
// sweep as a column of the points file (flow2.leg1.per_data). Three forms:
//   flowF.legL.KIND  the KIND of leg L of flow F, both counted from 0 in the file's order (every
//                    leg record counts, one that appends no hop too)
//   *.KIND           the KIND of every leg of every flow
//   *.KIND*          every leg's KIND multiplied by the value, a factor
// KIND is a field of the leg record, a row of FlowValueTable(). The settings act as if the flow
// file held the resulting values: a leg's value is the file's, replaced by *.KIND, then by
// flowF.legL.KIND, then multiplied by *.KIND*.

// One field of the leg record that an address may set, with the values it accepts (inclusive; not
// a number is refused) and how a refusal states them.
struct FlowValueRow {
  const char* name;  // "per_data", as docs/flow-file.md names the leg record's fields
  double low, high;
  const char* range;  // "from 0 to 1"
  const char* meaning;
};

// Every field, in the order of the leg record.
const std::vector<FlowValueRow>& FlowValueTable();

enum AddressScope { ADDRESS_LEG, ADDRESS_ALL, ADDRESS_SCALE };

struct FlowAddress {
  AddressScope scope;
  int flow, leg;  // ADDRESS_LEG only
  int kind;       // the row of FlowValueTable()
  bool operator==(const FlowAddress& _o) const {
    return scope == _o.scope && kind == _o.kind &&
           (scope != ADDRESS_LEG || (flow == _o.flow && leg == _o.leg));
  }
};

// Whether _name (an option without its dash, or a column of a points file) is written as an
// address, "flow" and a digit or "*." at its start: such a name is an address or refused, never
// ignored as an unknown option is.
bool WrittenAsAddress(const char* _name);

// Reads the address _name; false with the reason (a phrase, without "Error: ") in *_why. Each
// address has one spelling: flow and leg numbers in decimal without leading zeros.
bool ParseFlowAddress(const char* _name, FlowAddress* _address, std::string* _why);

// The refusal of _name as an address, "Error: invalid address NAME: why" without line end, or ""
// when it reads as one.
std::string AddressRefusal(const char* _name);

// The address's name, as ParseFlowAddress reads it.
std::string FlowAddressName(const FlowAddress& _address);

// The values an address accepts (a factor for *.KIND*) and how a refusal states them.
void FlowAddressRange(const FlowAddress& _address, double* _low, double* _high,
                      const char** _range);

// One address that the invocation sets, with its value.
struct FlowValueSetting {
  FlowAddress address;
  double value;
};

// The settings of the invocation, one per address in the order of its first mention; a later
// mention replaces the value, as a later option does. Filled by ReadArguments, emptied by
// SetDefaultArguments; the flow file reader applies them.
extern std::vector<FlowValueSetting> flowValueSettings;

// Applies the command line to args, strictly as option/value pairs. Ends the process with the
// documented status on an invalid value or an option without value.
void ReadArguments(int argc, char** argv);

#endif  // VELMORA_ARGS_H_
