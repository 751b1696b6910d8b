// velmora: the entry point and the run loop. Every run rebuilds the network from the flow file,
// places the cache weights, evaluates the cost model and reports.
#include <cstdio>
#include <cstdlib>

#include "args.h"
#include "cache/cache.h"
#include "evaluation/evaluation.h"
#include "network/network.h"
#include "report/report.h"

namespace {

void FillRawCacheWeights() {
  switch (args.cachePolicy) {
    case CP_UNIFORM:
      FillRawCacheWeightUniform(0.5);
      break;
    case CP_RANDOM:
      FillRawCacheWeightRandom();
      break;
    case CP_FROMFILE:
      break;  // the raw weights stay as read from the flow file
    case CP_INCSHAPE:
      FillRawCacheWeightIncShape(1.0);
      break;
    case CP_DECSHAPE:
      FillRawCacheWeightDecShape(1.0);
      break;
    case CP_USHAPE:
      FillRawCacheWeightUShape(1.0);
      break;
    case CP_INVUSHAPE:
      FillRawCacheWeightInvUShape(1.0);
      break;
    case CP_PERHOPLEN:
      FillRawCacheWeightPERHopLen(args.a, args.b);
      break;
    default:
      printf("Error: invalid Cache Policy\n");
      fflush(stdout);
      exit(-3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    PrintUsage();
    return 0;
  }
  args.rseed = 0;
  ReadArguments(argc, argv);

  // One seed for the whole invocation: later runs continue the sequence, so every run draws
  // new paths and, under the random policy, new weights.
  srand(args.rseed);
  for (int run = 0; run < args.numRuns; run++) {
    ClearNetwork();
    ReadInputFile();
    FillRawCacheWeights();
    CalculateP();
    CalculateCF(run);
    if (args.outminonly == 0) PrintOutput(run);
  }
  if (args.outminonly != 0) PrintMinOnly();
  return 0;
}
