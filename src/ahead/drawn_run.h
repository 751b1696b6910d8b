// A run drawn ahead of its evaluation. Paths and the cache policy's draws are drawn run after run
// on one thread, from the one random sequence, straight into the held form: the flows, the node of
// every path position, the leg values of each position and the policy's draws. Everything
// else that a drawing leaves in the tables (every node's entries with their raw weights, shares
// and caching probabilities) follows from those alone and is settled from them on whichever
// thread evaluates the run, so that the drawing thread does only what the random sequence
// needs. The held run is put back into the tables in run order for the report. Only the entries
// of the paths are held, one per path position, never the whole grid.
#ifndef VELMORA_AHEAD_DRAWN_RUN_H_
#define VELMORA_AHEAD_DRAWN_RUN_H_

#include <cstddef>
#include <vector>

#include "check.h"
#include "network/network.h"

// Each on cache lines of its own: the runs of a batch are settled and evaluated on different
// threads at once, and a run's vectors are resized by the thread that settles it.
struct alignas(64) DrawnRun {
  int run = 0;
  std::vector<DrawnFlow> flows;
  // Drawn: per path position of every flow, flow after flow, the node ID and the values of the
  // leg that appended it (nullptr at a sender); the cache policy's draws, in its order. Where
  // the axis choices of the walks determine the paths (AxesDetermineThePaths), only those are
  // drawn (axes), and the paths are walked from them whenever the run is settled: the nodes
  // into path, the legs, which only the settling reads, into the settled form.
  std::vector<int> path;
  std::vector<const LegValues*> legs;
  std::vector<int> draws;  // the cache policy's, as DrawsOf says it takes them
  std::vector<unsigned char> axes;
  bool walked = false;  // the drawing walked the paths: path and legs hold them
  // Settled (SettleRun): the entries node after node, each node's in the order in which the
  // drawing gives them (a path position's entry is made when the walk reaches it, flow after
  // flow), node g's being nodeStart[g]..nodeStart[g + 1] - 1, the nodes in the order of their
  // first entry. Per path position: its node (positionNode), the index of the entry that it made
  // (own) and of the flow's first entry at its node (firstAt), which is what FirstEntry finds
  // there and what the cost model reads; and the cost rows that the evaluation fills.
  struct Settled {
    std::vector<const LegValues*> legs;  // the walks' legs, where the drawing kept the axes
    std::vector<Nodeflow> entries;
    std::vector<int> nodeStart, positionNode, own, firstAt;
    std::vector<double> row, ackRow;
  };
  // The run's own settled form, and where the run was last settled: held, or the scratch space
  // of the thread that evaluated it (a run of which only its figures are kept).
  Settled held;
  Settled* at = nullptr;
  // The evaluation's results per flow: the probabilities and the figures (FlowFigures).
  std::vector<double> PEP, probAckArrived, CF, PACK;

  // Memory the run holds once settled and evaluated, for bounding the runs in flight; _apart:
  // settled on the scratch space of the evaluating thread, holding the drawn form alone.
  size_t Bytes(bool _apart) const;
  // The per-hop fields of flow _i's path position _j: the flow's first entry at the node.
  const Nodeflow* EntryAt(int _i, int _j) const {
    VELMORA_ASSERT(at != nullptr);
    return &at->entries[at->firstAt[flows[_i].start + _j]];
  }
  // Whether the run's settled form and rows are its own, as RestoreRun and FinishDrawnRun need.
  // A run that was moved (its storage reused for more runs) is settled anew before it is read.
  bool Whole() const { return at == &held; }
};

// Draws run _run into *_out, reusing its storage, as ReadInputFile and FillRawCacheWeights draw
// it into the tables: the same draws from the random sequence, in the same order (the walks',
// then the cache policy's, as DrawsOf says it takes them), and the same failures (false, with
// *_failure). The tables are not touched. Only after FlowFileRecorded().
bool DrawRun(int _run, DrawnRun* _out, FlowFileFailure* _failure);

// Settles the drawn run *_r on the calling thread into *_into (nullptr: the run's own held):
// its entries as the drawing, the cache policy and CalculateP leave them in the tables, to the
// bit, and the result vectors sized.
void SettleRun(DrawnRun* _r, DrawnRun::Settled* _into = nullptr);

// Writes the flow table of _r back (numFlows and its flows), leaving the grid as it is.
void RestoreFlowTable(const DrawnRun& _r);

// Empties the network tables and writes the settled run _r (Whole()) back into them: every field
// of every record ends as the drawing of _r left it (node costs 0).
void RestoreRun(const DrawnRun& _r);

// The evaluation of settled runs, several at once (evaluation.h does the work): EvaluateDrawnFlow
// evaluates flow _i of the settled run *_r as CalculateCF would, on worker _worker (readied by
// PrepareHeldEvaluation), writing only that flow's results: its rows where the run was settled,
// its probabilities and figures in *_r. FinishDrawnRun, once _r is back in the tables
// (RestoreRun, with _r.Whole()), takes its results into the tables and does the rest of
// CalculateCF(_r.run).
void EvaluateDrawnFlow(DrawnRun* _r, int _i, int _worker);
void FinishDrawnRun(const DrawnRun& _r);

// What the rest of a run's report reads of held run _r when it needs only the run's figures (in
// minimum-only mode when the run does not become a kept run; in every-run mode when
// _figuresSuffice): its flow table back in the tables, and CFi, PEPi, PACKi, CF and its
// statistics as CalculateCF(_r.run) forms them; the grid and the cost rows are left as they
// are. Returns false when every table is needed: in every-run mode without _figuresSuffice, and
// when the run becomes a kept run (it then has to come back whole, through RestoreRun and
// FinishDrawnRun).
bool FinishDrawnRunFigures(const DrawnRun& _r, bool _figuresSuffice);

#endif  // VELMORA_AHEAD_DRAWN_RUN_H_
