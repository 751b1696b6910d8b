#include "run.h"

#include <cstdio>
#include <cstdlib>

#include "args.h"
#include "cache/cache.h"
#include "evaluation/evaluation.h"
#include "network/network.h"
#include "report/progress.h"
#include "report/report.h"
#include "report/results.h"
#include "simulation/simulation.h"

namespace {

// Simulation results of the current run and of the two kept runs.
SimRunResult simRun, simLowest, simHighest;

}  // namespace

int RunInvocation(int _argc, char** _argv) {
  if (_argc == 1) {
    PrintUsage();
    return 0;
  }
  args.rseed = 0;
  ReadArguments(_argc, _argv);

  OpenResults();
  const bool text = !ResultsToStdout();
  SetTextReport(text);
  const bool simulate = args.simPackets > 0;
  StartProgress(args.numRuns);

  // The flow file is read in the first run; the later runs build the same flows from its items.
  ForgetFlowFile();
  // One seed for the whole invocation: later runs continue the sequence, so every run draws
  // new paths and, under the random policy, new weights.
  srand(args.rseed);
  for (int run = 0; run < args.numRuns; run++) {
    ClearNetwork();
    ReadInputFile();
    FillRawCacheWeights();
    CalculateP();
    CalculateCF(run);
    const SimRunResult* sim = nullptr;
    if (args.outminonly == 0) {
      PrintOutput(run);
      if (simulate) {
        SimulateRun(run, flows, nodes, CFi, PEPi, PACKi, &simRun);
        if (text) PrintSimulation(stdout, simRun);
        sim = &simRun;
      }
    }
    RecordRun(run, sim);
    UpdateProgress(run + 1);
  }
  if (args.outminonly != 0) {
    PrintMinOnly();
    if (simulate) {
      SimulateRun(mo_run, mo_flows, mo_nodes, mo_CFi, mo_PEPi, mo_PACKi, &simLowest);
      SimulateRun(Mo_run, Mo_flows, Mo_nodes, Mo_CFi, Mo_PEPi, Mo_PACKi, &simHighest);
      if (text) {
        PrintSimulation(stdout, simLowest);
        PrintSimulation(stdout, simHighest);
      }
    }
    RecordExtremes(simulate ? &simLowest : nullptr, simulate ? &simHighest : nullptr);
  }
  FinishProgress();
  CloseResults();
  return 0;
}

void ResetInvocation() {
  // The flow file is closed by the reader itself, on success and on failure alike.
  DiscardResults();
  SetTextReport(true);
  ResetKeptRuns();
  ForgetFlowFile();
  ClearNetwork();
  SetDefaultArguments();
}
