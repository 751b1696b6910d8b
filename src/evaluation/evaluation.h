// Evaluation: drives the cost model flow by flow (per-hop vectors, delivery probability, cost
// rows, node costs, final acknowledgement) and forms the statistics of a run, keeping copies of
// the lowest-cost and highest-cost runs in minimum-only mode.
#ifndef VELMORA_EVALUATION_EVALUATION_H_
#define VELMORA_EVALUATION_EVALUATION_H_

#include "CF/fast_model.h"
#include "CF/hop_vectors.h"
#include "CF/link_table.h"
#include "args.h"
#include "evaluation/run_tables.h"
#include "network/network.h"
#include "network/table_pages.h"

// Cost rows: row = flow, column = path position (CostRows, network/table_pages.h), laid out for
// the run's flows when its evaluation starts.
extern CostRows& CF_node;
extern CostRows& CF_node_ack;

// Per-flow results and run statistics.
extern double CFi[kMaxFlows], PEPi[kMaxFlows], PACKi[kMaxFlows];
extern double CF, CF_stddev, CF_max, CF_min;

// Snapshot sets of the lowest-cost (mo_) and highest-cost (Mo_) runs.
extern double mo_CF, mo_CF_stddev, mo_CF_max, mo_CF_min;
extern int mo_run;
extern double mo_CFi[kMaxFlows], mo_PEPi[kMaxFlows], mo_PACKi[kMaxFlows];
extern Flow mo_flows[kMaxFlows];
extern Node mo_nodes[kGridSize][kGridSize];
extern CostRows mo_CF_node;  // the run's cost rows, for the results files
extern double Mo_CF, Mo_CF_stddev, Mo_CF_max, Mo_CF_min;
extern int Mo_run;
extern double Mo_CFi[kMaxFlows], Mo_PEPi[kMaxFlows], Mo_PACKi[kMaxFlows];
extern Flow Mo_flows[kMaxFlows];
extern Node Mo_nodes[kGridSize][kGridSize];
extern CostRows Mo_CF_node;

// Fills _out with the per-hop description of flow _i of the tables _flow / _grid (the current run's
// or a kept run's), reading each hop from the flow's first entry at the node, as the accessors do.
// The link model's figures come from _links (nullptr: the calling thread's own, ThreadLinks).
void LoadHopVectors(const Flow& _flow, int _i, const Node (*_grid)[kGridSize], HopVectors* _out,
                    LinkTable* _links = nullptr);

// The target state of flow i's evaluation: args.targetHops when it lies in 0..nhops, else nhops.
int TargetHops(int _nhops);

// The options of the cost model that a flow of _nhops hops is evaluated and simulated under, from
// args, written into the fields of the same names of *_s: the fast and the literal evaluation's
// FastSettings and the simulation's SimSettings follow the same model.
template <typename Settings>
void SetModelOptions(int _nhops, Settings* _s) {
  _s->iterations = args.iterations;
  _s->targetHops = TargetHops(_nhops);
  _s->ear = args.ear;
  _s->nack = args.nack;
  _s->nackTOSrc = args.nackTOSrc;
  _s->ackIterations = args.ackIterations;
}

// The settings of the fast evaluation of a flow of _nhops hops under the options in args.
FastSettings FlowSettings(int _nhops);

// The figures of one flow from what the cost model made of it: *_CF, the row total (divided by
// PEP under compensation) plus the final-acknowledgement cost, and *_PACK, the probability that
// the whole window arrived and some final ACK reached the source (both cost terms and PACK only
// when _ackIterations > 0). _probAckArrived is that ACK's probability as the evaluation formed it.
// _literal keeps every operation as the model writes it; otherwise the compensated
// acknowledgement cost is formed without the window's delivery, which cancels.
void FlowFigures(const double* _row, const double* _ackRow, int _nhops, int _W, double _PEP,
                 double _probAckArrived, int _ackIterations, int _compensation, bool _literal,
                 double* _CF, double* _PACK);

// FlowFigures of the fast evaluation, in the scalar type of the evaluation (double, or the Dual of
// the sensitivities, whose tangents then carry the derivatives of the figures as reported).
template <typename T>
void FastFigures(const T* _row, const T* _ackRow, int _nhops, int _W, const T& _PEP,
                 const T& _probAckArrived, int _ackIterations, int _compensation, T* _CF, T* _PACK);

// Evaluates every flow of the run, then forms the run statistics and, in minimum-only mode,
// keeps the run when it sets a new extreme. The flows are evaluated on the threads that -j asks
// for, or on up to _threads.
void CalculateCF(int _run);
void CalculateCF(int _run, int _threads);

// The fast evaluation of runs held apart from the tables (ahead/drawn_run.h), several at once.
// PrepareHeldEvaluation readies the scratch space of workers 0.._threads-1 (on the main thread,
// before any of them starts). EvaluateHeldFlow evaluates on worker _worker a flow of _nhops hops
// and window _W, _M whose hop h reads entry _entries[_firstAt[h]] (the flow's first entry at the
// node of its path position h), writing its rows into _row and _ackRow (positions 0.._nhops) and
// its probabilities into *_result, as CalculateCF evaluates a flow of the tables. FinishHeldRun,
// once the run's flow table and grid are back in the tables, takes flow i's rows (positions
// 0..flowLen - 1 of _rows and _ackRows from _flows[i].start on), probabilities and figures
// (_CF[i] and _PACK[i], as FlowFigures forms them from those rows and probabilities) into the
// tables and does the rest of CalculateCF(_run).
void PrepareHeldEvaluation(int _threads);
void EvaluateHeldFlow(int _nhops, int _W, int _M, const Nodeflow* _entries, const int* _firstAt,
                      int _worker, double* _row, double* _ackRow, FastResult* _result);
void FinishHeldRun(int _run, const DrawnFlow* _flows, const double* _rows, const double* _ackRows,
                   const double* _PEP, const double* _probAckArrived, const double* _CF,
                   const double* _PACK);

// The run's totals and per-flow figures back to zero, the memo tables of the literal model on:
// how every evaluation of a run begins.
void ResetRunTotals();

// The second half of CalculateCF: mean, population deviation, extremes and snapshots, from CFi.
void CalculateRunStatistics(int _run);

// Forgets the kept runs: the snapshot sets return to their state at start-up.
void ResetKeptRuns();

// The tables of run _run, which the current run's tables hold once it is evaluated.
RunTables CurrentRunTables(int _run);

// The kept lowest-cost and highest-cost runs of minimum-only mode, each with the flow count of
// the run it keeps. A set that kept no run (every mean was not a number, or no run was
// evaluated) shows the current flow count with empty paths and zero figures, as the extremes
// report has always printed it.
RunTables LowestRunTables();
RunTables HighestRunTables();

#endif  // VELMORA_EVALUATION_EVALUATION_H_
