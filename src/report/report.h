// Reporting: the run report printed after every run, and the extremes report printed once in
// minimum-only mode with the lowest-cost and highest-cost runs.
#ifndef VELMORA_REPORT_REPORT_H_
#define VELMORA_REPORT_REPORT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "evaluation/run_tables.h"
#include "network/network.h"

// The text of the last tuple's error rates and raw weight, kept while one line is formed: the
// hops of one leg share their rates bit for bit, so the next tuple copies that text instead of
// forming the link model's figures and the numbers again.
struct HopTupleMemo {
  bool rates = false, raw = false;
  uint64_t per_data = 0, per_nack = 0, per_MAC_ack = 0, rawWeight = 0;
  unsigned char ratesLength = 0, rawLength = 0;
  char ratesText[96];  // "%.4lf->%.4lf, %.4lf->%.4lf, " (the rates are at most 1 as a rule)
  char rawText[32];    // "%lf, "
};

// Appends the per-hop tuple of position _j of flow _i's path, read from the grid _grid: the
// node's coordinates, its data and NACK error rates before and after the MAC layer, and the
// cache fields of the flow's first entry at that node. Returns that entry (or nullptr). With
// _memo, the text of the rates and raw weight is copied from the last tuple that had the same
// bits, and kept for the next one; the bytes are those formed afresh.
const Nodeflow* AppendHopTuple(std::string* _out, const Node (*_grid)[kGridSize], const Flow& _flow,
                               int _i, int _j, HopTupleMemo* _memo = nullptr);

// Off: the text report goes nowhere (the output file is still written); used while a results
// stream takes standard output.
void SetTextReport(bool _on);

// The report of the run _t just evaluated: its statistics and flows on standard output, and the
// output file rewritten with them and the node cost matrix.
void PrintOutput(const RunTables& _t);

// The extremes report of minimum-only mode: the kept lowest-cost and highest-cost runs.
void PrintMinOnly(const RunTables& _lowest, const RunTables& _highest);

// Forgets the output file of an earlier invocation: a failed one's file is closed and its
// temporary file removed, and the next invocation reports its own failure again.
void ResetOutputFile();

#endif  // VELMORA_REPORT_REPORT_H_
