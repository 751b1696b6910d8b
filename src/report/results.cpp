// Placeholder until the results files land: writes nothing.
#include "report/results.h"

bool ResultsToStdout() { return false; }
void OpenResults() {}
void RecordRun(int, const SimRunResult*) {}
void RecordExtremes(const SimRunResult*, const SimRunResult*) {}
void CloseResults() {}
