// The points file of a sweep: a CSV table whose header row names options by the keys of the JSON
// options object (C, cp, cs, rs, fai, i, f, ...) or values of the flow file by their addresses
// (flow2.leg1.per_data, *.per_data*, ...), and whose every other row is one point, the values
// that the point gives those options and addresses.
#ifndef VELMORA_SWEEP_POINTS_H_
#define VELMORA_SWEEP_POINTS_H_

#include <cstddef>
#include <string>
#include <vector>

// The bounds of a points file: the bytes of one row (its header or a point, quoted line ends
// included) and the number of points. A file beyond them is refused without being read further.
const size_t kMaxRecordBytes = size_t{1} << 16;
const long kMaxPoints = 10000000;

// How an option's value is read, and so how the sweep's results show it.
enum PointValueKind { PV_TEXT, PV_INT, PV_DOUBLE };

struct PointColumn {
  std::string key;     // as in the JSON options object, e.g. "cp"
  std::string option;  // the command-line option, e.g. "-cp"
  PointValueKind kind;
};

class PointsFile {
 public:
  // Reads the file _name. Returns 0, or on a failure the status to end with, with the error line
  // (without line end) in *_message: 2 when the file cannot be opened, 3 when it is not a table
  // of points (no header, a key that names no option or one that a sweep does not vary, a key
  // named twice, a row whose count of values is not the header's, an empty value, an unclosed
  // quote, a row or a count of points beyond the bounds, an address of a flow file value that
  // does not read). A UTF-8 byte order mark before the header is skipped.
  int Read(const char* _name, std::string* _message);

  const std::string& name() const { return name_; }
  // The SHA-256 of the file's bytes as they were read (all of them, once Read returned 0).
  const std::string& sha256() const { return sha256_; }
  const std::vector<PointColumn>& columns() const { return columns_; }
  long size() const { return static_cast<long>(line_.size()); }
  // The line of the file on which point _point begins (1 is the header).
  long Line(long _point) const { return line_[_point]; }
  // The values of point _point, one per column in column order.
  std::vector<const char*> Values(long _point) const;

 private:
  std::string name_, sha256_;
  std::vector<PointColumn> columns_;
  // Every value of every point, each ended by a NUL byte, point after point; start_ is where
  // each point's first value begins.
  std::string text_;
  std::vector<size_t> start_;
  std::vector<long> line_;
};

#endif  // VELMORA_SWEEP_POINTS_H_
