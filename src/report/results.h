// Machine-readable results beside the text report: JSON Lines (-json), CSV rows (-csv) and an SVG
// picture of the grid (-svg). None of them changes the text report or the output file.
#ifndef VELMORA_REPORT_RESULTS_H_
#define VELMORA_REPORT_RESULTS_H_

#include <cstdio>

#include "simulation/simulation.h"

// True when -json - sends the JSON to standard output in place of the text report.
bool ResultsToStdout();

// Streams that take the JSON and the CSV results in place of the files named by -json (or
// standard output for -json -) and -csv, for a harness that keeps an invocation's results in
// memory; the names still decide which results are written, and are recorded in the options.
// The streams are flushed, never closed, at the end of the invocation. nullptr for both
// restores the files.
void SetResultStreams(FILE* _json, FILE* _csv);

// The header row of the CSV results, with its line end.
const char* CsvHeader();

// The file named by -senscsv when -sens 1 asks for the sensitivities, else "" (no file).
const char* SensCsvFilename();

// Opens the files named by -json, -csv and -svg; one that cannot be opened is reported like the
// output file and left out.
void OpenResults();

// After every run's evaluation: the CSV rows of the run, and its JSON object unless only the
// extreme runs are reported. _sim is the run's simulation, or nullptr.
void RecordRun(int _run, const SimRunResult* _sim);

// After the last run in minimum-only mode: the JSON objects of the lowest-cost and the
// highest-cost runs, from the kept snapshots.
void RecordExtremes(const SimRunResult* _simLowest, const SimRunResult* _simHighest);

// Writes the JSON summary object and the SVG picture, and closes every file.
void CloseResults();

// Closes every file of a failed invocation as it stands, without the summary or the picture.
void DiscardResults();

#endif  // VELMORA_REPORT_RESULTS_H_
