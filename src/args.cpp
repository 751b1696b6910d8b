/*
 * Turns the command line into the global args and the list flowValueSettings, and writes the help
 * text and the exit status list from the same rows that read the options. Chained Row calls form
 * those rows, and OptionTable keeps them in one vector that the lookups, defaults and listings go
 * through. ReadArguments takes the words in pairs and hands each known option to Apply, which
 * converts, stores and checks the value through the member pointer of its row; a name written as
 * an address goes to ApplyAddress instead. A refused value ends in Fail. Settings accumulate from
 * call to call, so SetDefaultArguments has to come before a second command line is read.
 */
#include "args.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "check.h"
#include "failure.h"

// atoi leaves a value beyond int undefined; here it is held at the nearest int, so
// -r 99999999999 is refused as 2147483647 runs would be, not read as some other count.
int IntValue(const char* _text) {
  // strtol stops at the first character that is no digit, so "12abc" reads as 12 and "abc" as 0. A
  // text without a number is therefore refused only where the range of its option leaves out 0, as
  // that of -r does.
  long v = strtol(_text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// strtod also reads "inf" and "nan", so the range checks on its result are written as !(v >= low
// && v <= high), which refuses a NaN; v < low || v > high would let it pass.
double DoubleValue(const char* _text) { return strtod(_text, nullptr); }

// Prints its own fixed list and does not read the option table, so a row added to the table shows
// up in PrintHelp but not here. Some entries consist of two adjacent literals that the compiler
// joins; a comma between them would break the entry over two lines.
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

// Builds the rows of the table: the form of the value, then what else the row says.
struct Row {
  // The row under construction. MakeTable copies only this member into the option table, so
  // whatever a builder method sets has to end up in here.
  OptionRow r;
  // Sets what holds for a plain option: no field, no bounds, no choices, no place in the record,
  // and a value that may vary from point to point of a sweep. The key is the name without its
  // dash, "cp" for "-cp", and points into the same literal, so _name must outlive the row.
  Row(const char* _name, OptionValue _value, const char* _byDefault, const char* _meaning) {
    r.name = _name;
    r.key = _name + 1;
    r.value = _value;
    r.intField = nullptr;
    r.realField = nullptr;
    r.textField = nullptr;
    r.byDefault = _byDefault;
    r.meaning = _meaning;
    r.low = -std::numeric_limits<double>::infinity();
    r.high = std::numeric_limits<double>::infinity();
    r.status = -1;
    r.message = nullptr;
    r.sweep = SWEEP_POINT;
    r.sweepRefusal = nullptr;
    r.choices = nullptr;
    r.choiceCount = 0;
    r.recordOrder = -1;
    r.recordedWhenSet = false;
    r.optimizer = false;
    // Indexed by the OptionValue, so the order of these texts has to follow that of the
    // enumeration: text, int, switch, real.
    static const char* const kForms[] = {"FILE", "INT", "0|1", "REAL"};
    r.form = kForms[_value];
  }
  // Both ends belong to the range. Except for a text option, _message is a printf form through
  // which the refused value is passed, so its conversion must fit the option: %d for an Int, %lf
  // for a Real. FailWithReal looks for the literal "%lf" when it has to change the form.
  Row& Check(double _low, double _high, int _status, const char* _message) {
    r.low = _low;
    r.high = _high;
    r.status = _status;
    r.message = _message;
    return *this;
  }
  Row& Sweep(SweepUse _use, const char* _refusal = nullptr) {
    r.sweep = _use;
    r.sweepRefusal = _refusal;
    return *this;
  }
  // Setting output.names is what brings the option into the list of exit status 5, and OutputName
  // asserts it. With _onlyWith, OutputName gives an empty name as long as the named int option is
  // 0.
  Row& Output(bool _dashIsStdout, bool _jsonMessages = false, bool _captured = false,
              const char* _onlyWith = nullptr) {
    r.output.names = true;
    r.output.dashIsStdout = _dashIsStdout;
    r.output.jsonMessages = _jsonMessages;
    r.output.captured = _captured;
    r.output.onlyWith = _onlyWith;
    return *this;
  }
  Row& Choices(const char* const* _names, int _count) {
    r.choices = _names;
    r.choiceCount = _count;
    return *this;
  }
  Row& Form(const char* _form) {
    r.form = _form;
    return *this;
  }
  // The order is a sort key for RecordedOptions, not an index. Two rows with the same number would
  // come out in an unspecified order, since std::sort is not stable.
  Row& Recorded(int _order) {
    r.recordOrder = _order;
    return *this;
  }
  // The flag merely travels with the row here: RecordedOptions lists these rows like the others,
  // so the code that writes the record has to look at the flag itself.
  Row& RecordedWhenSet(int _order) {
    r.recordedWhenSet = true;
    return Recorded(_order);
  }
  // An option of the optimiser: no JSON key.
  Row& Optimizer() {
    // Without a key the row is left out by RecordedOptions and FindOptionKey, so it has no place
    // in the options record and no sweep column can name it. FindOption still finds it by its
    // dashed name.
    r.optimizer = true;
    r.key = nullptr;
    return *this;
  }
};

// The field is an array of kMaxFileName + 1 characters, which leaves room for the terminator. The
// upper bound set here is the greatest length of the text, which Apply compares before it copies.
Row Text(const char* _name, char (Args::*_field)[kMaxFileName + 1], const char* _byDefault,
         const char* _meaning, const char* _tooLong) {
  Row row(_name, OV_TEXT, _byDefault, _meaning);
  row.r.textField = _field;
  row.Check(0, kMaxFileName, -1, _tooLong);
  return row;
}

// Without a later Check the bounds stay those of int, which hold whatever IntValue returns.
Row Int(const char* _name, int Args::*_field, const char* _byDefault, const char* _meaning,
        OptionValue _value = OV_INT) {
  Row row(_name, _value, _byDefault, _meaning);
  row.r.intField = _field;
  row.r.low = INT_MIN;
  row.r.high = INT_MAX;
  return row;
}

// The form shown is 0|1, but the bounds stay those of int: -ear 2 is stored as 2. Code that reads
// a switch should therefore compare it with 0, as OutputName does, and not with 1.
Row Switch(const char* _name, int Args::*_field, const char* _byDefault, const char* _meaning) {
  return Int(_name, _field, _byDefault, _meaning, OV_SWITCH);
}

// Without a later Check the bounds stay the infinities that the Row constructor set.
Row Real(const char* _name, double Args::*_field, const char* _byDefault, const char* _meaning) {
  Row row(_name, OV_REAL, _byDefault, _meaning);
  row.r.realField = _field;
  return row;
}

// The sweep command's own options: no field, no JSON key.
Row SweepCommandOption(const char* _name, const char* _form, const char* _meaning) {
  // The row has no member pointer at all, so it must never reach Apply, which would write through
  // a null one. SWEEP_ONLY is the mark by which ReadArguments keeps it away and by which PrintHelp
  // leaves it to the section on sweeps.
  Row row(_name, OV_TEXT, "", _meaning);
  row.r.key = nullptr;
  row.Sweep(SWEEP_ONLY).Form(_form);
  return row;
}

// The memo tables of the cost model hold iteration counts up to this value.
const int kMaxIterations = 9999;

// The cache placement policies and the cache sharing models by their CPPolicy and CSharing
// values, as the picture's caption names them.
const char* const kPolicyNames[] = {"uniform",    "random",  "from file",  "increasing",
                                    "decreasing", "U shape", "inverted U", "PER^a x length^b"};
// A value of -cs is the index into this array, so the order has to follow the enumeration. The
// static_assert on kSharings catches a missing name but not two that are swapped.
const char* const kSharingNames[] = {"proportional slots", "compartmented binomial",
                                     "probabilistic"};
// The count also sets the upper bound of -cp: eight names admit 0 to 7. A new policy needs its
// name here and its enumerator together, otherwise the assertions on kPolicies stop the build.
const int kPolicies = sizeof(kPolicyNames) / sizeof(kPolicyNames[0]);
static_assert(kPolicies == kPolicyCount, "kPolicyCount counts the policies");
// The optimiser's solvers by their OptimizeMethod values.
const char* const kMethodNames[] = {"auto", "L-BFGS", "SLSQP", "augmented Lagrangian"};
const int kMethods = sizeof(kMethodNames) / sizeof(kMethodNames[0]);
static_assert(kMethods == OPT_AUGLAG + 1, "a name for every optimisation method");
const int kSharings = sizeof(kSharingNames) / sizeof(kSharingNames[0]);
static_assert(kPolicies == CP_PERHOPLEN + 1, "a name for every cache placement policy");
static_assert(kSharings == CS_PROBABILISTIC + 1, "a name for every cache sharing model");

// The flow file and the model: windows, caches, policies, recovery, runs and paths.
std::vector<Row> ModelRows() {
  // The ranges bind only values that are given, because DefaultArguments stores the defaults
  // without a check. So the -1 of -W and -M holds as long as the option is absent, while an
  // explicit -W -1 falls outside 1 to INT_MAX and is refused. An infinite upper bound leaves the
  // range open above. The last argument but one of Check is the status that Fail gets, and it
  // decides under which exit status the help lists the option.
  const double inf = std::numeric_limits<double>::infinity();
  return {
      Text("-f", &Args::inputFilename, "flows.in", "Flow file to read (at most 255 characters).",
           "Error: invalid input file name\n")
          .Recorded(0),
      Int("-W", &Args::W, "-1", "Window size of every flow, > 0; -1 keeps each flow's own W.")
          .Check(1, INT_MAX, -1, "Error: invalid W value =%d\n")
          .Recorded(1),
      Int("-M", &Args::M, "-1",
          "Source node memory of every flow, >= 0; -1 keeps each flow's own M.")
          .Check(0, INT_MAX, -1, "Error: invalid M value =%d\n")
          .Recorded(2),
      Int("-C", &Args::C, "0", "Cache size of every node, in packets, >= 0.")
          .Check(0, INT_MAX, -2, "Error: invalid C value =%d\n")
          .Recorded(3),
      Int("-cp", &Args::cachePolicy, "0",
          "Cache placement policy: 0 uniform, 1 random, 2 from the flow file, 3 increasing, "
          "4 decreasing, 5 U shape, 6 inverted U, 7 PER^a x length^b.")
          .Check(0, kPolicies - 1, -3, "Error: invalid Cache Policy value =%d\n")
          .Choices(kPolicyNames, kPolicies)
          .Recorded(4),
      Real("-a", &Args::a, "2.0", "Exponent a of policy 7, >= 0.")
          .Check(0, inf, -3, "Error: invalid 'a' value =%lf\n")
          .Recorded(5),
      Real("-b", &Args::b, "2.0", "Exponent b of policy 7, >= 0.")
          .Check(0, inf, -3, "Error: invalid 'b' value =%lf\n")
          .Recorded(6),
      Int("-cs", &Args::cacheSharing, "0",
          "Cache sharing: 0 proportional slots (no Bernoulli), 1 compartmented binomial, "
          "2 probabilistic.")
          .Check(0, kSharings - 1, -3, "Error: invalid Cache Sharing value =%d\n")
          .Choices(kSharingNames, kSharings)
          .Recorded(7),
      Switch("-mo", &Args::outminonly, "0",
             "Minimum-only mode: report only the lowest-cost and the highest-cost run.")
          .Recorded(8),
      Int("-fai", &Args::ackIterations, "0",
          "Attempts of the final acknowledgement, 0 to 9999; 0: not modelled.")
          .Check(0, kMaxIterations, -4, "Error: invalid number of ACK iterations =%d\n")
          .Recorded(9),
      Switch("-ear", &Args::ear, "0", "EAR packets take part.").Recorded(10),
      Switch("-nackcost", &Args::nack, "1", "NACK transmissions count in the cost.").Recorded(11),
      Switch("-ntos", &Args::nackTOSrc, "1",
             "NACKs are always forwarded to the source, even past a cached copy.")
          .Recorded(12),
      Int("-r", &Args::numRuns, "1", "Number of runs, > 0; every run draws new paths.")
          .Check(1, INT_MAX, -4, "Error: invalid numRuns value =%d\n")
          .Recorded(13),
      Real("-ci", &Args::ciWidth, "0",
           "Stop at the first run, from the 10th on and -r at most, after which the 95% "
           "confidence interval of the mean CF over runs has at most this half-width relative "
           "to the mean (e.g. 0.01); 0: every run of -r.")
          .Check(0, inf, -4, "Error: invalid relative half-width of the interval =%lf\n")
          .RecordedWhenSet(29),
      Int("-i", &Args::iterations, "1000", "Recovery iterations, 1 to 9999.")
          .Check(1, kMaxIterations, -4, "Error: invalid iterations value =%d\n")
          .Recorded(14),
      Switch("-cc", &Args::CFCompensation, "0",
             "CF finite series compensation: CF divided by PEP (ACK cost by PACK).")
          .Recorded(15),
      Int("-rtx", &Args::rtx, "0", "MAC retransmissions per hop, >= 0.")
          .Check(0, INT_MAX, -4, "Error: invalid MAC retransmissions value =%d\n")
          .Recorded(16),
      Int("-rs", &Args::rseed, "0", "Random seed of the paths and of the random policy.")
          .Recorded(17),
      Int("-th", &Args::targetHops, "-1",
          "Target state; -1 or beyond the path: delivery to the receiver.")
          .Recorded(18),
  };
}

// How the invocation evaluates and what it writes: the output file, threads, the literal model,
// the results files, the simulation, the sensitivities and the P table.
std::vector<Row> InvocationRows() {
  // Output marks the files that are written, so -P, which is read, has none. For -o the dash is an
  // ordinary file name, whereas -json, -csv, -svg and -senscsv take it as standard output. Numbers
  // of Recorded need not follow the order of the rows: -sim is 23 though it stands after -svg with
  // 26. A new row needs a number that no other row has, in this function or in ModelRows.
  return {
      Text("-o", &Args::outputFilename, "",
           "Output file: per-hop weights and node cost matrix of the last run (or the weights of "
           "the two kept runs with -mo 1); '-' is a file of that name.",
           "Error: invalid output file name\n")
          .Output(false)
          .Sweep(SWEEP_REFUSED,
                 "Error: a sweep writes no output file (-o): its results go to -csv and -json")
          .Recorded(19),
      Int("-ex", &Args::exhaustive, "0", "Stored, without effect.").Recorded(20),
      Int("-j", &Args::threads, "1",
          "Threads that evaluate the flows of a run and several runs at once; 0: one per CPU "
          "the process may run on. With -optimize 1: the processes that solve the starts side "
          "by side.")
          .Check(0, INT_MAX, -4, "Error: invalid number of threads =%d\n")
          .Sweep(SWEEP_OWN)
          .Recorded(21),
      Switch("-ref", &Args::reference, "0", "Evaluate with the literal model (slow; for checking).")
          .Recorded(22),
      Text("-json", &Args::jsonFilename, "",
           "JSON Lines results, one object per run and a summary; '-' writes them to standard "
           "output in place of the text report.",
           "Error: invalid JSON file name\n")
          .Output(true, true, true)
          .Sweep(SWEEP_ALL)
          .Recorded(24),
      Text("-csv", &Args::csvFilename, "",
           "CSV results, one row per flow per run; '-' as for -json.",
           "Error: invalid CSV file name\n")
          .Output(true, false, true)
          .Sweep(SWEEP_ALL)
          .Recorded(25),
      Switch("-csvprov", &Args::csvProvenance, "0",
             "The CSV results start with a comment line, '# ' and a JSON object of their "
             "provenance: version, commit, evaluation, the input files' SHA-256, host and start "
             "time.")
          .Sweep(SWEEP_ALL)
          .RecordedWhenSet(30),
      Text("-svg", &Args::svgFilename, "",
           "SVG picture of the grid in the last reported run; '-' as for -json.",
           "Error: invalid SVG file name\n")
          .Output(true)
          .Sweep(SWEEP_REFUSED, "Error: a sweep draws no picture (-svg)")
          .Recorded(26),
      Int("-sim", &Args::simPackets, "0",
          "Simulate every flow this many times (packets, or windows with -fai) and compare with "
          "the model.")
          .Check(0, INT_MAX, -4, "Error: invalid number of simulated packets =%d\n")
          .Recorded(23),
      Switch("-sens", &Args::sensitivities, "0",
             "Derivatives of every flow's CF, PEP and PACK with respect to each hop's error rates "
             "and caching probability, and the marginal value of caching per node, in the results "
             "files.")
          .Recorded(27),
      Text("-senscsv", &Args::sensCsvFilename, "",
           "With -sens 1: CSV of the derivatives, one row per flow, path position and input; '-' "
           "as for -json.",
           "Error: invalid sensitivity CSV file name\n")
          .Output(true, false, false, "-sens")
          .Sweep(SWEEP_REFUSED,
                 "Error: a sweep writes no -senscsv file: its results go to -csv and -json")
          .Recorded(28),
      Text("-P", &Args::pTableFilename, "",
           "P table: every intermediate path position's caching probability, lines of flow, "
           "position and P, in place of those the policy and the sharing model give.",
           "Error: invalid P table file name\n")
          .RecordedWhenSet(31),
  };
}

// The optimiser's own options (-optimize 1 and what it reads).
std::vector<Row> OptimizerRows() {
  // Each row ends with Optimizer(), which takes its key away, so none of them needs a number for
  // the record. Unlike -W, the options here whose default is -1 have that value inside their
  // range, so -opttotal -1 or -minpep -1 can be written out and passes the check.
  const double inf = std::numeric_limits<double>::infinity();
  return {
      Switch("-optimize", &Args::optimize, "0",
             "Find the caching probabilities P that minimise the mean CF under the cache budget "
             "(from the eight policies' P and random starts) and each policy's gap to them; the "
             "results go to -json, -csv and -optP, a summary to standard output. Needs the "
             "program velmora-optimize beside velmora.")
          .Optimizer(),
      Switch("-optnode", &Args::optNode, "0",
             "With -optimize: one P per node, shared by the flows through it (one run, -r 1); 0: "
             "one P per intermediate path position.")
          .Optimizer(),
      Switch("-optbudget", &Args::optNodeBudget, "1",
             "With -optimize: at every node the expected cached packets (P x W over its entries) "
             "at most C.")
          .Optimizer(),
      Real("-opttotal", &Args::optTotal, "-1",
           "With -optimize: the expected cached packets over the network at most this; -1: no "
           "total.")
          .Check(-1, inf, -4, "Error: invalid total of cached packets =%lf\n")
          .Optimizer(),
      Real("-minpep", &Args::optMinPEP, "-1",
           "With -optimize: every flow's PEP at least this, 0 to 1; -1: no floor.")
          .Check(-1, 1, -4, "Error: invalid least PEP =%lf\n")
          .Optimizer(),
      Real("-minpack", &Args::optMinPACK, "-1",
           "With -optimize and -fai above 0: every flow's PACK at least this, 0 to 1; -1: no "
           "floor.")
          .Check(-1, 1, -4, "Error: invalid least PACK =%lf\n")
          .Optimizer(),
      Int("-optstarts", &Args::optStarts, "4",
          "With -optimize: random starts beside the eight policies' P, >= 0.")
          .Check(0, INT_MAX, -4, "Error: invalid number of random starts =%d\n")
          .Optimizer(),
      Int("-optseed", &Args::optSeed, "1", "With -optimize: the seed of the random starts.")
          .Optimizer(),
      Real("-opttol", &Args::optTolerance, "1e-06",
           "With -optimize: a start found the optimum when it ended within this distance of the "
           "best, relative to it, >= 0.")
          .Check(0, inf, -4, "Error: invalid tolerance =%lf\n")
          .Optimizer(),
      Int("-optmaxeval", &Args::optMaxEval, "2000",
          "With -optimize: evaluations of the model per start at most, > 0.")
          .Check(1, INT_MAX, -4, "Error: invalid number of evaluations =%d\n")
          .Optimizer(),
      Int("-optmethod", &Args::optMethod, "0",
          "With -optimize: 0 L-BFGS where only bounds hold, SLSQP with the budget and floors, "
          "beyond 400 variables the augmented Lagrangian around L-BFGS; 1 L-BFGS (bounds "
          "only), 2 SLSQP, 3 the augmented Lagrangian.")
          .Check(0, OPT_AUGLAG, -4, "Error: invalid optimisation method =%d\n")
          .Choices(kMethodNames, kMethods)
          .Optimizer(),
      Text("-optP", &Args::optPFilename, "",
           "With -optimize: the optimum as a P table, lines of flow, position and P, which -P "
           "reads back; '-' is a file of that name.",
           "Error: invalid P table output file name\n")
          .Output(false)
          .Sweep(SWEEP_REFUSED, "Error: a sweep does not optimise (-optP)")
          .Optimizer(),
  };
}

// The options of a sweep, which the sweep reads before any point.
std::vector<Row> SweepRows() {
  // FindOption finds these rows too, but they have no field: DefaultArguments passes over them and
  // ReadArguments does not apply them.
  return {
      SweepCommandOption("-sweep", "FILE",
                         "A sweep: one invocation per row of FILE, a CSV table of points whose "
                         "header names options by their JSON keys (C,cp,rs,...); the other "
                         "options apply to every point, the results go to -csv and -json."),
      SweepCommandOption("-points", "A:B", "With -sweep: only the points A to B-1."),
      SweepCommandOption("-resume", "0|1",
                         "With -sweep and 1: keep the points that an earlier, interrupted or "
                         "shorter sweep of the same program, files and options left in the "
                         "results files (or their .partial files) and evaluate only the rest."),
  };
}

// Every option, in the order of the help text; the numbers of Recorded are the order of the JSON
// options record. Each value is converted, stored, then checked, so a failure leaves every earlier
// pair applied.
std::vector<OptionRow> MakeTable() {
  // The order of the four groups is the order in which PrintHelp shows the options, since it walks
  // the table from front to back.
  std::vector<OptionRow> table;
  for (const auto& rows : {ModelRows(), InvocationRows(), OptimizerRows(), SweepRows()})
    for (const Row& row : rows) table.push_back(row.r);
  return table;
}

}  // namespace

// The table is a local static, so it is formed at the first call, whichever that is. The
// initialisation of the global args depends on this, as it reads the table before main begins. The
// vector does not change afterwards, so pointers to its rows stay valid, and the lookups hand such
// pointers out.
const std::vector<OptionRow>& OptionTable() {
  static const std::vector<OptionRow> table = MakeTable();
  return table;
}

// Gives the rows that have a JSON key, sorted by their record numbers. The options of the
// optimiser and the sweep's own have no key and are left out.
std::vector<const OptionRow*> RecordedOptions() {
  std::vector<const OptionRow*> recorded;
  for (const OptionRow& o : OptionTable())
    if (o.key != nullptr) recorded.push_back(&o);
  std::sort(recorded.begin(), recorded.end(), [](const OptionRow* _a, const OptionRow* _b) {
    return _a->recordOrder < _b->recordOrder;
  });
  return recorded;
}

const OptionRow* FindOption(const char* _name) {
  // The rows by name, formed once: every invocation (and every point of a sweep) looks up each
  // of its options and each results writer its own.
  static const std::unordered_map<std::string_view, const OptionRow*> byName = [] {
    // The keys are views of the rows' names and the values point into the table, so neither is
    // copied. Both last as long as the table, which is never changed once formed.
    std::unordered_map<std::string_view, const OptionRow*> m;
    for (const OptionRow& o : OptionTable()) m.emplace(o.name, &o);  // the first row of a name
    return m;
  }();
  const auto it = byName.find(_name);
  return it != byName.end() ? it->second : nullptr;
}

// Expects the key without a dash, "cp" and not "-cp". The null test has to come first, because a
// std::string must not be compared with a null pointer.
const OptionRow* FindOptionKey(const std::string& _key) {
  for (const OptionRow& o : OptionTable())
    if (o.key != nullptr && _key == o.key) return &o;
  return nullptr;
}

// Reads the current args, so the answer changes with them: with -sens 0 the name given to -senscsv
// counts as empty, as if the option had not been given. The pointer leads into args itself, so a
// later SetDefaultArguments changes the text behind it.
const char* OutputName(const OptionRow& _row) {
  VELMORA_ASSERT(_row.output.names && _row.textField != nullptr);
  if (_row.output.onlyWith != nullptr) {
    const OptionRow* with = FindOption(_row.output.onlyWith);
    VELMORA_ASSERT(with != nullptr && with->intField != nullptr);
    if (args.*(with->intField) == 0) return "";
  }
  return args.*(_row.textField);
}

// A row without choices has the count 0, so any value gives "?" and the null choices pointer is
// not touched.
const char* ChoiceName(const OptionRow& _row, int _value) {
  return _value >= 0 && _value < _row.choiceCount ? _row.choices[_value] : "?";
}

namespace {

// The defaults of every option, from the table.
Args DefaultArguments() {
  Args d;
  // Members of Args that no row names start at zero this way. It also means that Args must stay a
  // plain structure: a member such as std::string would have its inner state overwritten.
  memset(&d, 0, sizeof(d));
  // At most one of the three pointers is set in a row, and none in a row of the sweep command. The
  // default texts go through the same conversions as a given value, but not through the range
  // check, which several of them would not pass.
  for (const OptionRow& o : OptionTable()) {
    if (o.intField != nullptr) d.*(o.intField) = IntValue(o.byDefault);
    if (o.realField != nullptr) d.*(o.realField) = DoubleValue(o.byDefault);
    if (o.textField != nullptr) strcpy(d.*(o.textField), o.byDefault);
  }
  return d;
}

}  // namespace

// Initialised before main, so the defaults are in place even if SetDefaultArguments is never
// called.
Args args = DefaultArguments();

// Holds at most one entry per address, in the order in which the addresses were first given;
// ApplyAddress replaces the value of an address that is already listed.
std::vector<FlowValueSetting> flowValueSettings;

// Clears the address settings along with the options, so that those of one sweep point do not
// carry over to the next.
void SetDefaultArguments() {
  // Formed from the table once: a sweep sets the defaults again for each of its points.
  static const Args defaults = DefaultArguments();
  args = defaults;
  flowValueSettings.clear();
}

// The kind of a FlowAddress is the position of its row in this table, which FlowAddressName and
// FlowAddressRange use as an index. The greatest finite double as upper bound makes the range test
// refuse an infinite weight.
const std::vector<FlowValueRow>& FlowValueTable() {
  const double kMaxWeight = std::numeric_limits<double>::max();
  static const std::vector<FlowValueRow> table = {
      {"per_data", 0, 1, "from 0 to 1", "Packet error rate of the data packets on the leg's hops."},
      {"per_ear", 0, 1, "from 0 to 1", "Packet error rate of the EAR packets."},
      {"per_nack", 0, 1, "from 0 to 1", "Packet error rate of the NACK packets."},
      {"per_ack", 0, 1, "from 0 to 1", "Packet error rate of the final acknowledgement."},
      {"per_MAC_ack", 0, 1, "from 0 to 1", "Packet error rate of the MAC acknowledgements."},
      {"cache_weight", 0, kMaxWeight, "a finite number >= 0",
       "Raw cache weight of the leg's nodes (the cache policy 2 takes it as it is)."},
  };
  return table;
}

// Tells only whether the name, given without its dash, begins like an address: "flow0" does,
// "flowers" and "flow" do not. Whether the rest is well formed is left to ParseFlowAddress, so
// that a misspelt address is refused with a reason and not ignored as an unknown option. The fifth
// character is read only after the first four have matched, so the test stays inside the string.
bool WrittenAsAddress(const char* _name) {
  return (strncmp(_name, "flow", 4) == 0 && _name[4] >= '0' && _name[4] <= '9') ||
         strncmp(_name, "*.", 2) == 0;
}

namespace {

// The field named _text[0, _size), as a row of FlowValueTable(), or -1.
int FlowValueKind(const char* _text, size_t _size) {
  // The length is compared as well as the characters, so a mere beginning such as "per_" matches
  // no row. _text need not end at _size: in "per_ack*" the star follows the seven characters that
  // are compared.
  const std::vector<FlowValueRow>& table = FlowValueTable();
  for (size_t k = 0; k < table.size(); k++)
    if (strlen(table[k].name) == _size && strncmp(table[k].name, _text, _size) == 0)
      return static_cast<int>(k);
  return -1;
}

// The number written at *_at in decimal without a leading zero, which it passes; false when
// there is none or it is beyond an int.
bool ReadIndex(const char** _at, int* _value) {
  // Works on a copy, so *_at and *_value stay as they were when the number is refused. "0" is
  // taken and "07" is not, which gives every index a single spelling.
  const char* p = *_at;
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) return false;
  long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so v is at most INT_MAX before the next multiplication and a long
    // row of digits is given up early.
    if (v > INT_MAX) return false;
  }
  *_value = static_cast<int>(v);
  *_at = p;
  return true;
}

std::string FlowValueNames() {
  // Gives the fields in table order, as in "per_data, per_ear" and so on, with " or " before the
  // last one.
  std::vector<std::string> names;
  for (const FlowValueRow& r : FlowValueTable()) names.push_back(r.name);
  return Listed(names, ", ", " or ");
}

}  // namespace

// Fills *_address only on success and *_why only on failure. "flow2.leg0.per_ear" gives flow 2,
// leg 0 and kind 1, the second row of FlowValueTable. Whether the flow file has such a flow and
// leg is not looked at here.
bool ParseFlowAddress(const char* _name, FlowAddress* _address, std::string* _why) {
  FlowAddress a{ADDRESS_LEG, 0, 0, -1};
  const char* p = _name;
  if (strncmp(p, "*.", 2) == 0) {
    p += 2;
    const size_t size = strlen(p);
    // A star at the end turns the address into a factor: "*.per_ack*" is ADDRESS_SCALE with the
    // kind of "per_ack". For "*." the size is 0, so the last character is not read, and the empty
    // field name is then refused as unknown. Flow and leg keep their 0 in both cases, so one
    // spelling always gives the same address.
    a.scope = size > 0 && p[size - 1] == '*' ? ADDRESS_SCALE : ADDRESS_ALL;
    a.kind = FlowValueKind(p, a.scope == ADDRESS_SCALE ? size - 1 : size);
  } else {
    // The parts are read from left to right and p moves on only after a part has matched, so the
    // chain stops at the first mismatch, the end of the string included. The comma expressions
    // step over the four characters just compared.
    if (strncmp(p, "flow", 4) != 0 || (p += 4, !ReadIndex(&p, &a.flow)) ||
        strncmp(p, ".leg", 4) != 0 || (p += 4, !ReadIndex(&p, &a.leg)) || *p++ != '.') {
      *_why = "an address is flowF.legL.KIND, *.KIND or *.KIND* (F and L counted from 0)";
      return false;
    }
    a.kind = FlowValueKind(p, strlen(p));
  }
  if (a.kind < 0) {
    *_why = "its field is none of " + FlowValueNames();
    return false;
  }
  *_address = a;
  return true;
}

// Gives an empty string for a well-formed address. The message has no line end; ApplyAddress adds
// it.
std::string AddressRefusal(const char* _name) {
  FlowAddress a;
  std::string why;
  if (ParseFlowAddress(_name, &a, &why)) return "";
  return "Error: invalid address " + OneLine(_name) + ": " + why;
}

// The reverse of ParseFlowAddress: an address it has read comes back in the very spelling it was
// read from. The kind must be a row of FlowValueTable, since it is used as an index without a
// test; -1 would lie outside.
std::string FlowAddressName(const FlowAddress& _address) {
  const char* kind = FlowValueTable()[static_cast<size_t>(_address.kind)].name;
  switch (_address.scope) {
    case ADDRESS_LEG:
      return "flow" + std::to_string(_address.flow) + ".leg" + std::to_string(_address.leg) + "." +
             kind;
    case ADDRESS_ALL:
      return std::string("*.") + kind;
    case ADDRESS_SCALE:
      // The scaled form is returned after the switch, so that the function returns a string
      // whatever the scope.
      break;
  }
  return std::string("*.") + kind + "*";
}

// The range of a factor does not depend on the field: *.per_ack* takes 2, although per_ack itself
// ends at 1. The range text in *_range belongs to a literal or to the table and is not to be
// freed.
void FlowAddressRange(const FlowAddress& _address, double* _low, double* _high,
                      const char** _range) {
  if (_address.scope == ADDRESS_SCALE) {
    *_low = 0;
    *_high = std::numeric_limits<double>::max();
    *_range = "a finite factor >= 0";
    return;
  }
  const FlowValueRow& row = FlowValueTable()[static_cast<size_t>(_address.kind)];
  *_low = row.low;
  *_high = row.high;
  *_range = row.range;
}

// Breaks the text at blanks into lines of at most 72 characters, which with the indent of
// PrintWrapped makes 78 columns. An empty text gives no line at all.
std::vector<std::string> WrappedLines(const std::string& _text) {
  const size_t kWidth = 78 - 6;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < _text.size()) {
    size_t end = _text.size();
    if (end - at > kWidth) {
      // Looks backwards from the first character beyond the width, so a blank right there still
      // allows a full line of 72. When there is no blank after the start, the word is longer than
      // a line; it is kept whole and the line runs on to the next blank or to the end.
      end = _text.rfind(' ', at + kWidth);
      if (end == std::string::npos || end <= at) end = _text.find(' ', at + kWidth);
      if (end == std::string::npos) end = _text.size();
    }
    lines.push_back(_text.substr(at, end - at));
    // Steps over the blank at the break, so it appears neither at the end of this line nor at the
    // start of the next.
    at = end < _text.size() ? end + 1 : end;
  }
  return lines;
}

namespace {

// Refuses the value _v with the message _message (printf form), which shows it with six
// decimals (%lf). Where those decimals would show another number (-1e-300 as -0.000000), the
// value is shown in the shortest form that reads as itself instead (%g), so that the message
// says which value was refused.
[[noreturn]] void FailWithReal(int _status, const std::string& _message, double _v) {
  const std::string fixed = FormatText("%lf", _v);
  std::string message = _message;
  // Reading the six decimals back decides the form: 1.5 prints as 1.500000, which reads as 1.5
  // again, so %lf stays. A NaN or an infinity keeps %lf too; a NaN is unequal even to itself, so
  // without isfinite it would go the other way.
  if (std::isfinite(_v) && strtod(fixed.c_str(), nullptr) != _v) {
    const size_t at = message.find("%lf");
    VELMORA_ASSERT(at != std::string::npos);
    message.replace(at, 3, "%g");
  }
  Fail(_status, message.c_str(), _v);
}

[[noreturn]] void FailWithReal(const OptionRow& _o, double _v) {
  FailWithReal(_o.status, _o.message, _v);
}

// Reads, checks and keeps the setting of the address _name (an option without its dash) to
// _value, read as atof reads it, as a real option's value is.
void ApplyAddress(const char* _name, const char* _value) {
  FlowAddress a;
  std::string why;
  // The refusal contains text from the command line, so it is passed as an argument to "%s\n" and
  // not as the format, where a % in it would be read as a conversion.
  if (!ParseFlowAddress(_name, &a, &why)) Fail(-1, "%s\n", AddressRefusal(_name).c_str());
  const double v = DoubleValue(_value);
  double low, high;
  const char* range;
  // The value is checked before it is kept, so flowValueSettings holds only values within their
  // range.
  FlowAddressRange(a, &low, &high, &range);
  // The name is the address's one spelling, so it holds no % to be read as a conversion.
  if (!(v >= low && v <= high))
    FailWithReal(-1, "Error: invalid " + FlowAddressName(a) + " value =%lf: " + range + "\n", v);
  // A repeated address replaces the value and keeps its place in the list. A general address and a
  // specific one, such as *.per_ack and flow0.leg0.per_ack, are different entries and both remain.
  for (FlowValueSetting& s : flowValueSettings)
    if (s.address == a) {
      s.value = v;
      return;
    }
  flowValueSettings.push_back({a, v});
}

// Converts, stores and checks the value _value of the option _o.
void Apply(const OptionRow& _o, const char* _value) {
  switch (_o.value) {
    case OV_TEXT:
      // The length has to be tested before strcpy, which would otherwise write past the field. A
      // text of exactly kMaxFileName characters still fits with its terminator.
      if (strlen(_value) > static_cast<size_t>(kMaxFileName)) {
        // The row's message (one line) and the reason after it.
        const size_t text = strcspn(_o.message, "\n");
        Fail(_o.status, "%.*s: it is longer than %d characters\n", static_cast<int>(text),
             _o.message, kMaxFileName);
      }
      strcpy(args.*(_o.textField), _value);
      return;
    case OV_INT:
    case OV_SWITCH: {
      // The value is stored before it is checked. With -i 0 the field already holds 0 when the
      // lower bound 1 refuses it and Fail ends the run with status -4, which the shell sees as
      // 252.
      const int v = args.*(_o.intField) = IntValue(_value);
      if (_o.Checked() && !(v >= _o.low && v <= _o.high)) Fail(_o.status, _o.message, v);
      return;
    }
    case OV_REAL: {
      const double v = args.*(_o.realField) = DoubleValue(_value);
      // Not a number is outside every range.
      if (_o.Checked() && !(v >= _o.low && v <= _o.high)) FailWithReal(_o, v);
      return;
    }
  }
}

// Prints _text to _out in lines of at most 78 columns, each indented by six blanks.
void PrintWrapped(FILE* _out, const std::string& _text) {
  for (const std::string& line : WrappedLines(_text)) fprintf(_out, "      %s\n", line.c_str());
}

// The names of the number options whose refused value ends with _status.
std::vector<std::string> CheckedOptions(int _status) {
  // Text options are left out because the help describes their refusal in words, as a file name
  // that is too long.
  std::vector<std::string> names;
  for (const OptionRow& o : OptionTable())
    if (o.value != OV_TEXT && o.Checked() && o.status == _status) names.push_back(o.name);
  return names;
}

// The names of the options that name an output file.
std::vector<std::string> OutputOptions() {
  std::vector<std::string> names;
  for (const OptionRow& o : OptionTable())
    if (o.output.names) names.push_back(o.name);
  return names;
}

}  // namespace

// Gives "none" for a text option whose default is empty, so that the help shows [none] and not an
// empty pair of brackets.
std::string ShownDefault(const OptionRow& _o) {
  return _o.value == OV_TEXT && _o.byDefault[0] == '\0' ? "none" : _o.byDefault;
}

// Three names a, b and c with ", " and " or " give "a, b or c". A single name stands alone and an
// empty list gives an empty string.
std::string Listed(const std::vector<std::string>& _names, const char* _between,
                   const char* _beforeLast) {
  std::string s;
  for (size_t k = 0; k < _names.size(); k++) {
    if (k > 0) s += k + 1 == _names.size() ? _beforeLast : _between;
    s += _names[k];
  }
  return s;
}

// Everything about the single options comes from the table and the exit statuses from
// ExitStatuses; only the text around them is fixed here.
void PrintHelp(FILE* _out) {
  fprintf(_out, "Usage: velmora [OPTION VALUE]...\n");
  fprintf(_out, "       velmora --help | -h | --version\n");
  fprintf(_out, "\n");
  fprintf(_out,
          "Evaluates the expected transmissions per data packet (CF), the delivery probability\n");
  fprintf(_out,
          "(PEP) and the final acknowledgement probability (PACK) of every flow of a flow file\n");
  fprintf(_out, "over the 20 x 20 grid, run after run, and prints a report per run.\n");
  fprintf(_out, "\n");
  fprintf(
      _out,
      "Options come in pairs, option then value; an unknown option is ignored with its value\n");
  fprintf(_out, "and a later occurrence overrides an earlier one. Default in brackets.\n");
  fprintf(_out, "\n");
  fprintf(_out, "Options:\n");
  for (const OptionRow& o : OptionTable()) {
    if (o.sweep == SWEEP_ONLY) continue;  // in the section on sweeps
    fprintf(_out, "  %s %s\n", o.name, o.form);
    PrintWrapped(_out, std::string(o.meaning) + " [" + ShownDefault(o) + "]");
  }
  fprintf(_out, "  --help, -h\n");
  fprintf(_out, "      This text; only as the sole argument.\n");
  fprintf(_out, "  --version\n");
  fprintf(_out, "      The program's name and version; only as the sole argument.\n");
  fprintf(_out, "\n");
  fprintf(_out, "Sweeps:\n");
  fprintf(_out,
          "  velmora -sweep FILE [-points A:B] [OPTION VALUE]... -csv FILE and/or -json FILE\n");
  fprintf(_out, "      One invocation per row of FILE, a CSV table of points whose header names\n");
  fprintf(_out,
          "      options by their JSON keys (C,cp,rs,...); the other options apply to every\n");
  fprintf(_out,
          "      point. Results only to -csv and -json, every row behind the point's index and\n");
  fprintf(_out,
          "      values; -j counts worker processes; -points A:B takes points A to B-1 only.\n");
  fprintf(_out, "\n");
  fprintf(_out, "Exit status:\n");
  for (const ExitStatus& e : ExitStatuses()) {
    // A status that fits the column stands before its first line; a longer list stands alone.
    size_t line = 0;
    // A short status shares its line with the first text, which must therefore exist, and line++
    // keeps the loop below from printing that text again. Two blanks and the five columns of %-5s
    // make seven, the indent of the following lines. A long entry such as "129, 130, 141, 143" has
    // its own line, and the loop then begins with the first text.
    if (e.status.size() <= 3)
      fprintf(_out, "  %-5s%s\n", e.status.c_str(), e.lines[line++].c_str());
    else
      fprintf(_out, "  %s\n", e.status.c_str());
    for (; line < e.lines.size(); ++line) fprintf(_out, "       %s\n", e.lines[line].c_str());
  }
}

// Negative statuses are shown as their low eight bits, the part that a shell sees: -4 & 0xff is
// 252, -3 gives 253 and -2 gives 254. Going from -4 to -2 keeps the list in rising order. The
// option names come from the checks in the rows, so an option with a new range joins the right
// entry by itself.
std::vector<ExitStatus> ExitStatuses() {
  std::vector<ExitStatus> statuses = {
      {"0", {"the invocation was complete"}},
      {"1", {"a worker process of a sweep ended without its results"}},
      {"2", {"the flow file cannot be opened"}},
      {"3", {"the flow file does not begin with its flow count"}},
      {"4", {"a flow of the flow file is malformed, lies outside the grid or passes a limit"}},
      {"5",
       {"an output file (" + Listed(OutputOptions(), ", ", ", ") + ") or standard output could not",
        "be opened or written; everything else was still written"}},
      {"127", {"-optimize 1, and the program velmora-optimize is not beside velmora"}},
      {"129, 130, 141, 143",
       {"ended by SIGHUP, SIGINT, SIGPIPE, SIGTERM; no temporary file is left"}},
  };
  // The optimiser's options join the invocation's in the list of 252: in lines of their width.
  for (int status : {-4, -3, -2})
    statuses.push_back({std::to_string(status & 0xff),
                        WrappedLines("invalid " + Listed(CheckedOptions(status), ", ", " or "))});
  // Here CheckedOptions gives the number options that are refused with -1, which are -W and -M;
  // the other causes of 255 are written out.
  statuses.push_back(
      {"255",
       {"invalid " + Listed(CheckedOptions(-1), ", ", " or ") +
            " (also in the flow file), an option without value, a file name",
        "too long, two results on standard output, an output file that is the flow file",
        "or two outputs naming one file"}});
  return statuses;
}

void PrintVersion() { printf("velmora %s\n", VELMORA_VERSION); }

// Leaves out the sweep's own options and those of the optimiser. Together with
// OptimizerOptionNames it covers each option that can stand in an ordinary command line exactly
// once.
std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const OptionRow& o : OptionTable())
    if (o.sweep != SWEEP_ONLY && !o.optimizer) names.push_back(o.name);
  return names;
}

std::vector<std::string> OptimizerOptionNames() {
  std::vector<std::string> names;
  for (const OptionRow& o : OptionTable())
    if (o.optimizer) names.push_back(o.name);
  return names;
}

// Uses the same names that -cp has as its choices, and gives "?" for a number that is no policy.
const char* PolicyName(int _policy) {
  return _policy >= 0 && _policy < kPolicies ? kPolicyNames[_policy] : "?";
}

// Applies the pairs from left to right, so the last occurrence of an option wins and a refusal
// leaves the earlier pairs stored. What follows an option is its value even if it begins with a
// dash, which is how -th -1 can be written.
void ReadArguments(int argc, char** argv) {
  // Options and values strictly in pairs.
  for (int i = 2; i <= argc; i += 2) {
    // i stands at the value, so i == argc means that the last option has none. With "velmora -r 3
    // -C" argc is 4: i = 2 applies -r 3, then i = 4 refuses -C. With complete pairs argc is odd
    // and i steps past it.
    if (i == argc) Fail(-1, "Error: argument %s incomplete. \n", OneLine(argv[i - 1]).c_str());
    const OptionRow* o = FindOption(argv[i - 1]);
    // An option of the sweep command has no field to store to, so it skips Apply and ends in the
    // warning below like an unknown one.
    if (o != nullptr && o->sweep != SWEEP_ONLY) {
      Apply(*o, argv[i]);
      continue;
    }
    // Known options are looked up first, so an address is tried only for a name that the table
    // does not apply. Testing for the dash first ensures that skipping one character stays inside
    // the string, even when the argument is empty.
    if (argv[i - 1][0] == '-' && WrittenAsAddress(argv[i - 1] + 1)) {
      ApplyAddress(argv[i - 1] + 1, argv[i]);
      continue;
    }
    // Any other option text is ignored together with its value, as the model's command line has
    // it; a mistyped option would silently run a different study, so it is said.
    PrintWarning("Warning: unknown option %s (and its value %s) ignored; see velmora --help\n",
                 OneLine(argv[i - 1]).c_str(), OneLine(argv[i]).c_str());
  }
}
