#include "sweep/points.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "args.h"
#include "failure.h"
#include "io/sha256.h"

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

// What a record read gives besides a record: the end of the file, a quote not closed (or a NUL
// byte), a record longer than kMaxRecordBytes.
const int kRecordEnded = 0, kRecordUnclosed = -1, kRecordTooLong = -2;

// How much of a record a refusal shows.
const size_t kShownBytes = 40;

// Reads one CSV record: values separated by commas, a value in double quotes may hold commas,
// line ends and doubled quotes; a line ends at a line feed, with or without a carriage return
// before it. *_line counts the line feeds read. A record of more than kMaxRecordBytes bytes is
// read no further: its first bytes are kept for the message (Start()).
class RecordReader {
 public:
  explicit RecordReader(FILE* _f) : f_(_f) {}
  // Returns 1 with a record, or kRecordEnded before any value, kRecordUnclosed, kRecordTooLong.
  int Next(std::vector<std::string>* _values, long* _firstLine) {
    _values->clear();
    start_.clear();
    taken_ = 0;
    int c = Get();
    if (c == EOF) return kRecordEnded;
    *_firstLine = line_;
    std::string value;
    for (;;) {
      if (c == '"' && value.empty()) {
        // A quoted value, up to the quote that is not doubled.
        for (;;) {
          c = Get();
          if (c == kTooLong) return kRecordTooLong;
          if (c == EOF || c == '\0') return kRecordUnclosed;
          if (c == '\n') line_++;
          if (c == '"') {
            c = Get();
            if (c != '"') break;
          }
          value += static_cast<char>(c);
        }
      }
      // Unquoted characters, or what follows a closing quote, up to the value's end.
      while (c != ',' && c != '\n' && c != EOF) {
        if (c == kTooLong) return kRecordTooLong;
        if (c == '\0') return kRecordUnclosed;
        value += static_cast<char>(c);
        c = Get();
      }
      if (c == ',') {
        _values->push_back(std::move(value));
        value.clear();
        c = Get();
        continue;
      }
      if (!value.empty() && value.back() == '\r') value.pop_back();
      _values->push_back(std::move(value));
      if (c == '\n') line_++;
      return 1;
    }
  }

  // The first bytes of the record last read, as they stand in the file.
  const std::string& Start() const { return start_; }

 private:
  static const int kTooLong = -2;  // from Get, past the record's bound

  int Get() {
    if (taken_ == kMaxRecordBytes) return kTooLong;
    const int c = getc_unlocked(f_);
    if (c == EOF) return EOF;
    taken_++;
    if (start_.size() < kShownBytes) start_ += static_cast<char>(c);
    return c;
  }

  FILE* f_;
  long line_ = 1;
  size_t taken_ = 0;   // bytes of the record read so far
  std::string start_;  // its first kShownBytes bytes
};

// The start of a record or key as a refusal shows it: on one line and cut after kShownBytes
// bytes, with "..." where it goes on.
std::string Shown(const std::string& _text, bool _goesOn) {
  const bool cut = _goesOn || _text.size() > kShownBytes;
  return OneLine(_text.substr(0, kShownBytes).c_str()) + (cut ? "..." : "");
}

std::string Trimmed(const std::string& _s) {
  size_t b = _s.find_first_not_of(" \t"), e = _s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : _s.substr(b, e - b + 1);
}

// Why the record on line _line could not be read (_got is kRecordUnclosed or kRecordTooLong).
std::string RecordRefusal(int _got, long _line, const RecordReader& _reader) {
  const std::string at = "line " + std::to_string(_line) + ": ";
  if (_got == kRecordTooLong)
    return at + "a row holds at most " + std::to_string(kMaxRecordBytes) +
           " bytes: " + Shown(_reader.Start(), true);
  return at + "a quoted value is not closed or holds a NUL byte";
}

// The columns of the header row _keys, in *_columns; returns why they are refused, or "".
std::string ReadColumns(std::vector<std::string> _keys, std::vector<PointColumn>* _columns) {
  // A spreadsheet's export may begin the file with the byte order mark of UTF-8.
  if (_keys[0].compare(0, 3, "\xEF\xBB\xBF") == 0) _keys[0].erase(0, 3);
  for (size_t c = 0; c < _keys.size(); c++) {
    const std::string key = Trimmed(_keys[c]);
    const std::string where = "column " + std::to_string(c + 1) + ": ";
    // A column names an option by its key in the JSON options record; the options that a sweep
    // does not vary from point to point are refused as columns.
    // A column may also name a value of the flow file by its address, whose one spelling
    // makes a column named twice plain to see.
    const OptionRow* k = FindOptionKey(key);
    FlowAddress address;
    std::string why;
    if (k == nullptr && WrittenAsAddress(key.c_str()) &&
        !ParseFlowAddress(key.c_str(), &address, &why))
      return where + "invalid address " + Shown(key, false) + ": " + why;
    const bool addressed = k == nullptr && WrittenAsAddress(key.c_str());
    if (k == nullptr && !addressed) return where + "'" + Shown(key, false) + "' names no option";
    if (k != nullptr && k->sweep != SWEEP_POINT)
      return where + "-" + key + " is the same for every point of a sweep";
    for (const PointColumn& p : *_columns)
      if (p.key == key) return where + (addressed ? "" : "-") + key + " is named twice";
    _columns->push_back({key, "-" + key, addressed ? PV_DOUBLE : KindOf(*k)});
  }
  return "";
}

// Why the values _values of point _point, on line _line, are refused, or "".
std::string PointRefusal(const std::vector<std::string>& _values, long _line, long _point,
                         const std::vector<PointColumn>& _columns) {
  const std::string at = "line " + std::to_string(_line) + ": ";
  if (_values.size() != _columns.size())
    return at + std::to_string(_values.size()) + " values for " + std::to_string(_columns.size()) +
           " columns";
  if (_point == kMaxPoints)
    return at + "a sweep holds at most " + std::to_string(kMaxPoints) + " points";
  // An empty value is no value: the option would read it as 0 (or as no file).
  for (size_t c = 0; c < _values.size(); c++)
    if (Trimmed(_values[c]).empty())
      return at + "point " + std::to_string(_point) + " has no value in column " +
             std::to_string(c + 1) + " (" + _columns[c].key + ")";
  return "";
}

// The points file's bytes pass through its digest as the reader takes them: a stream over the
// file's descriptor whose reads feed the digest, so that a pipe is digested as it was read.
struct DigestedFile {
  FILE* file;
  Sha256* digest;
};

ssize_t ReadDigested(void* _cookie, char* _buf, size_t _size) {
  const DigestedFile* d = static_cast<const DigestedFile*>(_cookie);
  ssize_t n;
  do {
    n = read(fileno(d->file), _buf, _size);
  } while (n < 0 && errno == EINTR);
  if (n > 0) d->digest->Update(_buf, static_cast<size_t>(n));
  return n;
}

}  // namespace

int PointsFile::Read(const char* _name, std::string* _message) {
  name_ = _name;
  columns_.clear();
  text_.clear();
  start_.clear();
  line_.clear();
  const std::string shown = OneLine(_name);
  FILE* file = fopen(_name, "r");
  if (file == nullptr) {
    *_message = "Error: unable to open points file " + shown;
    return 2;
  }
  Sha256 digest;
  DigestedFile digested{file, &digest};
  FILE* f = fopencookie(&digested, "r", {ReadDigested, nullptr, nullptr, nullptr});
  if (f == nullptr) {
    fclose(file);
    *_message = "Error: unable to open points file " + shown;
    return 2;
  }
  RecordReader reader(f);
  std::vector<std::string> values;
  long line = 0;
  std::string refusal;
  // The header: the first line that is not blank.
  int got;
  while ((got = reader.Next(&values, &line)) == 1 && values.size() == 1 && values[0].empty()) {
  }
  const bool noHeader = got == kRecordEnded;
  if (!noHeader)
    refusal = got < 0 ? RecordRefusal(got, line, reader) : ReadColumns(values, &columns_);
  // The points; a blank line is none.
  while (!noHeader && refusal.empty() && (got = reader.Next(&values, &line)) != kRecordEnded) {
    if (got < 0) {
      refusal = RecordRefusal(got, line, reader);
    } else if (values.size() != 1 || !values[0].empty()) {
      refusal = PointRefusal(values, line, size(), columns_);
      if (!refusal.empty()) break;
      start_.push_back(text_.size());
      line_.push_back(line);
      for (const std::string& v : values) {
        text_ += v;
        text_ += '\0';
      }
    }
  }
  fclose(f);
  fclose(file);
  sha256_ = digest.Hex();
  if (!noHeader && refusal.empty()) return 0;
  *_message = "Error: points file " + shown + (noHeader ? " has no header row" : ", " + refusal);
  text_.clear();
  start_.clear();
  line_.clear();
  return 3;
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
