// A self-updating progress line on standard error, only when it is a terminal and the job runs
// longer than about a second; nothing at all otherwise.
#ifndef VELMORA_REPORT_PROGRESS_H_
#define VELMORA_REPORT_PROGRESS_H_

void StartProgress(int _totalRuns);
void UpdateProgress(int _runsDone);
void FinishProgress();

#endif  // VELMORA_REPORT_PROGRESS_H_
