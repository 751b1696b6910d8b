#include "sweep/points.h"

#include <cstdio>
#include <cstring>

#include "args.h"
#include "failure.h"

namespace {

// How the option of a points file column is read, from the option table: its value form.
PointValueKind KindOf(const OptionRow& _o) {
  switch (_o.value) {
    case OV_TEXT:
      return PV_TEXT;
    case OV_REAL:
      return PV_DOUBLE;
    default:
      return PV_INT;
  }
}

// Reads one CSV record: values separated by commas, a value in double quotes may hold commas,
// line ends and doubled quotes; a line ends at a line feed, with or without a carriage return
// before it. *_line counts the line feeds read. Returns false at the end of the file, before any
// value.
class RecordReader {
 public:
  explicit RecordReader(FILE* _f) : f_(_f) {}
  // Returns 1 with a record, 0 at the end of the file, -1 on an unclosed quote or a NUL byte.
  int Next(std::vector<std::string>* _values, long* _firstLine) {
    _values->clear();
    int c = getc_unlocked(f_);
    if (c == EOF) return 0;
    *_firstLine = line_;
    std::string value;
    for (;;) {
      if (c == '"' && value.empty()) {
        // A quoted value, up to the quote that is not doubled.
        for (;;) {
          c = getc_unlocked(f_);
          if (c == EOF || c == '\0') return -1;
          if (c == '\n') line_++;
          if (c == '"') {
            c = getc_unlocked(f_);
            if (c != '"') break;
          }
          value += static_cast<char>(c);
        }
      }
      // Unquoted characters, or what follows a closing quote, up to the value's end.
      while (c != ',' && c != '\n' && c != EOF) {
        if (c == '\0') return -1;
        value += static_cast<char>(c);
        c = getc_unlocked(f_);
      }
      if (c == ',') {
        _values->push_back(std::move(value));
        value.clear();
        c = getc_unlocked(f_);
        continue;
      }
      if (!value.empty() && value.back() == '\r') value.pop_back();
      _values->push_back(std::move(value));
      if (c == '\n') line_++;
      return 1;
    }
  }

 private:
  FILE* f_;
  long line_ = 1;
};

std::string Trimmed(const std::string& _s) {
  size_t b = _s.find_first_not_of(" \t"), e = _s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : _s.substr(b, e - b + 1);
}

}  // namespace

int PointsFile::Read(const char* _name, std::string* _message) {
  name_ = _name;
  columns_.clear();
  text_.clear();
  start_.clear();
  line_.clear();
  const std::string shown = OneLine(_name);
  FILE* f = fopen(_name, "r");
  if (f == nullptr) {
    *_message = "Error: unable to open points file " + shown;
    return 2;
  }
  RecordReader reader(f);
  std::vector<std::string> values;
  long line = 0;
  int status = 0;
  auto fail = [&](const std::string& _text) {
    *_message = "Error: points file " + shown + ", " + _text;
    status = 3;
  };
  // The header: the first line that is not blank.
  int got;
  while ((got = reader.Next(&values, &line)) == 1 && values.size() == 1 && values[0].empty()) {
  }
  if (got == 0) {
    *_message = "Error: points file " + shown + " has no header row";
    status = 3;
  } else if (got < 0) {
    fail("line " + std::to_string(line) + ": a quoted value is not closed or holds a NUL byte");
  }
  for (size_t c = 0; status == 0 && c < values.size(); c++) {
    const std::string key = Trimmed(values[c]);
    const std::string where = "column " + std::to_string(c + 1) + ": ";
    // A column names an option by its key in the JSON options record; the options that a sweep
    // does not vary from point to point are refused as columns.
    const OptionRow* k = FindOptionKey(key);
    if (k == nullptr) {
      fail(where + "'" + OneLine(key.c_str()) + "' names no option");
    } else if (k->sweep != SWEEP_POINT) {
      fail(where + "-" + key + " is the same for every point of a sweep");
    } else {
      for (const PointColumn& p : columns_)
        if (p.key == key) fail(where + "-" + key + " is named twice");
      columns_.push_back({key, k->name, KindOf(*k)});
    }
  }
  // The points; a blank line is none.
  while (status == 0 && (got = reader.Next(&values, &line)) != 0) {
    if (got < 0) {
      fail("line " + std::to_string(line) + ": a quoted value is not closed or holds a NUL byte");
      break;
    }
    if (values.size() == 1 && values[0].empty()) continue;
    if (values.size() != columns_.size()) {
      fail("line " + std::to_string(line) + ": " + std::to_string(values.size()) + " values for " +
           std::to_string(columns_.size()) + " columns");
      break;
    }
    start_.push_back(text_.size());
    line_.push_back(line);
    for (const std::string& v : values) {
      text_ += v;
      text_ += '\0';
    }
  }
  fclose(f);
  if (status != 0) {
    text_.clear();
    start_.clear();
    line_.clear();
  }
  return status;
}

std::vector<const char*> PointsFile::Values(long _point) const {
  std::vector<const char*> v;
  v.reserve(columns_.size());
  const char* p = text_.data() + start_[_point];
  for (size_t c = 0; c < columns_.size(); c++) {
    v.push_back(p);
    p += strlen(p) + 1;
  }
  return v;
}
