#include "report/interval.h"

#include <cmath>

#include "check.h"

// A table up to 30 degrees of freedom, beyond it the Cornish-Fisher expansion about the normal
// quantile (within 1e-6 of the exact value).
double StudentT975(int _df) {
  VELMORA_ASSERT(_df >= 1);
  static const double kTable[30] = {
      12.7062047, 4.3026527, 3.1824463, 2.7764451, 2.5705818, 2.4469119, 2.3646243, 2.3060041,
      2.2621572,  2.2281389, 2.2009852, 2.1788128, 2.1603687, 2.1447867, 2.1314495, 2.1199053,
      2.1098156,  2.1009220, 2.0930240, 2.0859634, 2.0796138, 2.0738731, 2.0686576, 2.0638986,
      2.0595386,  2.0555294, 2.0518305, 2.0484071, 2.0452296, 2.0422725};
  if (_df <= 30) return kTable[_df - 1];
  const double z = 1.959963984540054, n = _df;
  const double z3 = z * z * z, z5 = z3 * z * z, z7 = z5 * z * z;
  return z + (z3 + z) / (4 * n) + (5 * z5 + 16 * z3 + 3 * z) / (96 * n * n) +
         (3 * z7 + 19 * z5 + 17 * z3 - 15 * z) / (384 * n * n * n);
}

// Two passes, in run order: the sum, then the squared deviations from the mean.
MeanInterval MeanCFInterval(const std::vector<double>& _runCF) {
  MeanInterval m;
  const int n = m.runs = static_cast<int>(_runCF.size());
  double sum = 0;
  for (double c : _runCF) sum = sum + c;
  m.mean = n > 0 ? sum / n : NAN;
  if (n >= 2 && !std::isnan(m.mean)) {
    double ss = 0;
    for (double c : _runCF) ss = ss + (c - m.mean) * (c - m.mean);
    m.stddev = sqrt(ss / (n - 1));
    m.half = StudentT975(n - 1) * m.stddev / sqrt(static_cast<double>(n));
    m.defined = true;
  }
  return m;
}

bool IntervalReached(const std::vector<double>& _runCF, double _width) {
  if (static_cast<int>(_runCF.size()) < kMinIntervalRuns) return false;
  const MeanInterval m = MeanCFInterval(_runCF);
  return m.defined && m.half <= _width * fabs(m.mean);
}

bool IntervalStop::Reached(double _runCF) {
  runCF_.push_back(_runCF);
  const int n = static_cast<int>(runCF_.size());
  const double delta = _runCF - mean_;
  mean_ += delta / n;
  m2_ += delta * (_runCF - mean_);
  if (n < kMinIntervalRuns || std::isnan(mean_)) return false;
  // The running estimate agrees with the two passes to a few units in the last place; only a
  // run that it puts well beyond the width is decided by it alone.
  const double estimate = StudentT975(n - 1) * sqrt(m2_ / (n - 1)) / sqrt(static_cast<double>(n));
  if (estimate > width_ * fabs(mean_) * (1 + 1e-6)) return false;
  return IntervalReached(runCF_, width_);
}
