// What produced a results file: the program's version and the commit it was built from, the
// evaluation used, the SHA-256 of every input file as it was read, the host and the time the
// invocation started. The JSON Lines start with it as one object, the CSV (with -csvprov 1) with
// it as a comment line, the SVG picture holds it in its metadata; a sweep compares it when it
// resumes the results of an earlier one.
#ifndef VELMORA_REPORT_PROVENANCE_H_
#define VELMORA_REPORT_PROVENANCE_H_

#include <string>
#include <vector>

struct Provenance {
  struct File {
    std::string name, sha256;
  };
  std::string version;
  std::string commit;      // "" when the build was not made from a git checkout
  bool modified = false;   // a file that git tracks differed from the commit at build time
  std::string evaluation;  // "fast", "literal" (-ref 1), or for a sweep "by point" (a ref column)
  std::vector<File> flowFiles;       // in the order first read
  File points;                       // a sweep's points file; its name "" elsewhere
  File pTable;                       // the P table (-P) every run reads; its name "" without
  std::vector<std::string> command;  // a sweep's options as its results depend on them
  std::string host, started;         // started: UTC, ISO 8601 to the second
};

// Takes the invocation's start, which every provenance formed until the next start shows (the
// host's name is asked for when a provenance is formed).
void StartProvenance();

// The build's part (version, commit, modified mark), the evaluation of args and the start.
Provenance BaseProvenance();

// The invocation's provenance: BaseProvenance and the flow file that it read.
Provenance InvocationProvenance();

// {"type":"provenance",...} in the compact form of the other JSON lines, without line end; the
// commit and its modified mark are left out when the commit is unknown, the P table without
// -P, the points file and the command outside a sweep.
std::string ProvenanceJson(const Provenance& _p);

// Reads a line that ProvenanceJson wrote; false when _line is not such an object.
bool ReadProvenance(const std::string& _line, Provenance* _p);

// The CSV comment line of -csvprov 1: "# " and the JSON object, with its line end.
std::string ProvenanceCsvLine(const Provenance& _p);

// Whether the CSV results start with the provenance line (-csvprov 1).
bool CsvShowsProvenance();

// Whether a results file of the options records the provenance: -json, -svg, or -csv with
// -csvprov 1.
bool ResultsRecordProvenance();

#endif  // VELMORA_REPORT_PROVENANCE_H_
