// Machine-readable results beside the text report: JSON Lines (-json), CSV rows (-csv), the SVG
// picture of the grid (-svg) and the sensitivities CSV (-senscsv). Each format is a writer behind
// the one interface of results_writer.h; these functions take every writer through the
// invocation's steps. None of them changes the text report or the output file.
#ifndef VELMORA_REPORT_RESULTS_H_
#define VELMORA_REPORT_RESULTS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "report/results_writer.h"

// True when a results format sends its results to standard output ("-") in place of the text
// report.
bool ResultsToStdout();

// True when some writer records the runs: a results format is asked for, or a harness writer
// is in place. Without one, nothing but the text report and the output file reads a run.
bool ResultsRecordRuns();

// The options of the results formats (each names the file of one writer), in the order in which
// the writers are taken through each step.
std::vector<std::string> ResultsOptions();

// Streams that take the JSON and the CSV results in place of the files named by -json (or
// standard output for -json -) and -csv, for a harness that keeps an invocation's results in
// memory; the names still decide which results are written, and are recorded in the options.
// The streams are flushed, never closed, at the end of the invocation. nullptr for both
// restores the files.
void SetResultStreams(FILE* _json, FILE* _csv);

// One more writer, after the formats', for a harness that keeps a run's tables in memory
// (owned by the caller; nullptr removes it). It goes through every step as the formats do.
void SetHarnessWriter(ResultsWriter* _writer);

// The header row of the CSV results, with its line end.
const char* CsvHeader();

// Opens every writer's file; one that cannot be opened is reported like the output file and
// left out.
void OpenResults();

// Whether any writer shows the sensitivities of run _run recorded as _kept: the reporting step
// computes them (with -sens 1) only then.
bool ResultsShowSensitivities(int _run, KeptRun _kept);

// After every run's evaluation: the run's record to every writer.
void RecordRun(const RunRecord& _run);

// After the last run in minimum-only mode: the lowest-cost and the highest-cost runs.
void RecordExtremes(const RunRecord& _lowest, const RunRecord& _highest);

// Completes every writer's file (the JSON summary, the picture) and closes it.
void CloseResults();

// Lets every file of a failed invocation go as it stands, without the summary or the picture.
// Writers that were closed or never opened are left alone.
void DiscardResults();

#endif  // VELMORA_REPORT_RESULTS_H_
