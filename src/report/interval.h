// The 95% confidence interval of the mean CF over runs: the one interval of the JSON summary's
// CF_ci95 and of -ci, which ends the invocation at the first run where it is tight enough.
#ifndef VELMORA_REPORT_INTERVAL_H_
#define VELMORA_REPORT_INTERVAL_H_

#include <vector>

// Two-sided 95% quantile of Student's t with _df >= 1 degrees of freedom.
double StudentT975(int _df);

// The mean of the runs' mean CF, with the sample standard deviation and the half-width of
// Student's t interval about it when there are two runs or more and the mean is a number.
struct MeanInterval {
  int runs = 0;
  double mean = 0;
  bool defined = false;  // stddev and half hold values
  double stddev = 0;
  double half = 0;
};
MeanInterval MeanCFInterval(const std::vector<double>& _runCF);

// The fewest runs after which -ci may end the invocation: below it the sample standard
// deviation says too little of the spread for the interval to be trusted.
inline constexpr int kMinIntervalRuns = 10;

// Whether the interval of _runCF is as tight as -ci asks: at least kMinIntervalRuns runs, and a
// half-width of at most _width times the magnitude of the mean.
bool IntervalReached(const std::vector<double>& _runCF, double _width);

// The runs' mean CF as they come, asking after each whether the interval has become tight:
// IntervalReached of all of them, which a running estimate spares for the runs that are
// clearly short of it, so that a long -r stays linear in its runs.
class IntervalStop {
 public:
  explicit IntervalStop(double _width) : width_(_width) {}
  // Takes the next run's mean CF; true when the runs so far reach the interval.
  bool Reached(double _runCF);

 private:
  double width_;
  std::vector<double> runCF_;
  double mean_ = 0, m2_ = 0;  // Welford's running mean and sum of squared deviations
};

#endif  // VELMORA_REPORT_INTERVAL_H_
