// velmora-optimize: the optimiser of velmora -optimize 1, which velmora becomes (execv) with the
// same command line. It reads and checks the options as velmora does, evaluates the flow file
// under them through the program's own invocation, once per candidate P, and writes the optimum,
// the policies' gaps and the starts to -json, -csv and -optP, a summary to standard output.
// A program of its own because NLopt comes as a shared library, which velmora, linked
// statically for a fast start, does not load.
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "failure.h"
#include "io/output_file.h"
#include "optimize/optimizer.h"
#include "optimize/outputs.h"
#include "optimize/picture.h"
#include "parallel.h"
#include "optimize/placement.h"
#include "run.h"

namespace {

// The options that the optimiser sets itself on its invocations, or that it has no use for.
const char* const kOwnOptions[] = {"-P", "-sens", "-cp", "-mo", "-o", "-senscsv", "-ci"};
const char* const kSweepOptions[] = {"-sweep", "-points", "-resume"};

// Writes _text to the output file _name ("-": standard output where _dashIsStdout).
void WriteOutput(const char* _name, bool _dashIsStdout, const std::string& _text) {
  if (_name[0] == '\0') return;
  OutputFile f;
  if (f.Open(_name, _dashIsStdout) && f.Write(_text)) f.Commit();
}

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardDescriptors();
  InstallInterruptHandler();
  SetMessageForm(MessageFormOf(argc, argv));
  for (int i = 1; i < argc; i += 2) {
    for (const char* own : kOwnOptions)
      if (strcmp(argv[i], own) == 0) Fail(-1, "Error: -optimize sets %s itself\n", own);
    for (const char* sweep : kSweepOptions)
      if (strcmp(argv[i], sweep) == 0) Fail(-1, "Error: -optimize takes no sweep (%s)\n", sweep);
  }
  SetDefaultArguments();
  ReadArguments(argc, argv);
  // The program's checks of the output files: none is the flow file, no two name one file, at
  // most one takes standard output.
  RefuseCollidingOutputs();
  const Args given = args;
  PlacementSettings settings;
  settings.perNode = given.optNode != 0;
  settings.nodeBudget = given.optNodeBudget != 0;
  settings.total = given.optTotal;
  settings.minPEP = given.optMinPEP;
  settings.minPACK = given.optMinPACK;
  SolveSettings solve;
  solve.randomStarts = given.optStarts;
  solve.seed = given.optSeed;
  solve.tolerance = given.optTolerance;
  solve.maxEval = given.optMaxEval;
  solve.method = static_cast<OptimizeMethod>(given.optMethod);
  // -j: the starts side by side in that many processes.
  solve.processes = RequestedThreads(given.threads);
  // The evaluation's options: the command line without the optimiser's own and its results.
  std::vector<std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const OptionRow* o = FindOption(argv[i]);
    if (o != nullptr && (o->optimizer || strcmp(o->name, "-json") == 0 ||
                         strcmp(o->name, "-csv") == 0 || strcmp(o->name, "-csvprov") == 0 ||
                         strcmp(o->name, "-svg") == 0))
      continue;
    options.insert(options.end(), {argv[i], argv[i + 1]});
  }
  Placement problem(options, settings);
  if (!problem.ok()) Fail(problem.status(), "%s\n", problem.message().c_str());
  const OptimizeOutcome outcome = Optimize(&problem, solve);
  WriteOutput(given.jsonFilename, true, OptimumJsonLines(problem, outcome));
  WriteOutput(given.csvFilename, true, PolicyGapCsv(outcome));
  WriteOutput(given.optPFilename, false, problem.TableText(outcome.z));
  if (given.svgFilename[0] != '\0')
    WriteOutput(given.svgFilename, true, OptimumPicture(problem, outcome, given.inputFilename));
  if (strcmp(given.jsonFilename, "-") != 0 && strcmp(given.csvFilename, "-") != 0 &&
      strcmp(given.svgFilename, "-") != 0) {
    fputs(OptimumSummary(problem, outcome).c_str(), stdout);
    CheckStandardOutput();
  }
  return OutputFailed() ? kOutputFailureStatus : 0;
}
