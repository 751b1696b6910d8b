// The caching probabilities of a P table (-P FILE): one P per intermediate path position of every
// flow, given in place of the P that the policy and the sharing model form. The raw weights and
// the shares stay the policy's; only P, which the cost model reads, is the table's. A path's
// positions are the same in every run (a shortest walk through the same waypoints has the same
// length), while the nodes that stand there change from run to run: so a table of positions
// holds for every run of an invocation.
//
// The file: one line per position, "flow position P" (blanks or commas between them), flow from
// 0 in the flow file's order, position 1 .. flowLen - 2 of that flow's path, P within [0, 1];
// every intermediate position of every flow exactly once, in any order. A '#' begins a comment
// to the line's end; blank lines are skipped.
#ifndef VELMORA_CACHE_P_TABLE_H_
#define VELMORA_CACHE_P_TABLE_H_

#include <string>

// A P table that does not fit the flows, or a line that is not one: its message and status.
struct PTableFailure {
  std::string message;
  int status;
};

// Reads the table of args.pTableFilename (none: "") against the flows of the tables, which the
// first run has built; every later run reuses it. Ends the invocation on a file that cannot be
// read or a table that does not fit the flows.
void ReadPTable();

// The same reading of the table text _text, shown as the file _name in the messages, against
// the flows of the tables: false with *_failure when it does not fit them.
bool ParsePTable(const std::string& _text, const char* _name, PTableFailure* _failure);

// A table held in memory by a harness that evaluates many tables in one process (the optimiser):
// while _text is set (nullptr: none), ReadPTable reads its bytes in place of the file that -P
// names, whose name then stands for it in the messages and the provenance. The caller keeps the
// text alive while it is set.
void SetPTableText(const std::string* _text);

// The SHA-256 of the bytes of the table that ReadPTable read, in lower-case hexadecimal; "" when
// none is in place.
const std::string& PTableSha256();

// The SHA-256 of the file _name's bytes as they are now, "" when it cannot be read: what a sweep
// records of the P table that every point reads.
std::string PTableFileSha256(const char* _name);

// Forgets the table: the policies' P again.
void ClearPTable();

// Whether a table is in place, and its P of path position _j of flow _i (an intermediate
// position of a flow of the flow file).
bool PTableGiven();
double PTableP(int _i, int _j);

#endif  // VELMORA_CACHE_P_TABLE_H_
