// Placeholder until the progress line lands: shows nothing.
#include "report/progress.h"

void StartProgress(int) {}
void UpdateProgress(int) {}
void FinishProgress() {}
