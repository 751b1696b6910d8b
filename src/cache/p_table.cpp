/*
 * Loads a table that assigns a caching probability to each intermediate position of each flow, and
 * serves it to CalculateP in place of the sharing model's own values. ReadPTable drops the
 * previous table, gets the text from memory or from a file, has ParsePTable check it against the
 * loaded flows, and then records the digest. The flows must therefore be in place before a table
 * is read. The table, its flag and its digest are shared by all threads without a lock, so loading
 * has to finish before lookups begin.
 */
#include "cache/p_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "args.h"
#include "check.h"
#include "failure.h"
#include "io/sha256.h"
#include "network/network.h"

namespace {

// Per flow, the P of its positions 0 .. flowLen - 1 (the ends unused).
std::vector<std::vector<double>> table;
bool given = false;
// The SHA-256 of the table's bytes as read; "" without a table.
std::string digest;
// The harness's table in memory (SetPTableText), or nullptr.
const std::string* heldText = nullptr;

// The status of every refusal of a table: that of a flow file whose items do not fit.
const int kTableStatus = 4;

bool Refuse(PTableFailure* _failure, const std::string& _message) {
  _failure->message = _message;
  _failure->status = kTableStatus;
  return false;
}

// The fields of one line: blanks, tabs and commas separate them; a '#' ends the line.
std::vector<std::string> Fields(const std::string& _line) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : _line) {
    if (c == '#') break;
    // A run of separators counts as one, since empty fields are dropped: "0,, 2 0.5" gives three
    // fields. Treating '\r' as a separator lets lines ending in CR LF parse alike.
    if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// A whole field as a decimal int.
bool IntField(const std::string& _field, int* _value) {
  // strtol reports overflow only through errno and never resets it, so a stale value would refuse
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(_field.c_str(), &end, 10);
  if (end == _field.c_str() || *end != '\0' || errno != 0 || v < -2147483647L - 1 ||
      v > 2147483647L)
    return false;
  *_value = static_cast<int>(v);
  return true;
}

// A whole field as a double.
bool RealField(const std::string& _field, double* _value) {
  char* end = nullptr;
  *_value = strtod(_field.c_str(), &end);
  // Overflow and "nan" pass here: "1e999" comes back as infinity. The range check in ParsePTable
  // refuses both.
  return end != _field.c_str() && *end == '\0';
}

// What reading a table file whole came to.
enum class FileRead { kRead, kCannotOpen, kCannotRead };

// The bytes of file _name, whole, in *_text.
FileRead ReadWhole(const char* _name, std::string* _text) {
  FILE* in = fopen(_name, "r");
  if (in == nullptr) return FileRead::kCannotOpen;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) _text->append(buffer, n);
  // Zero bytes from fread means either end of file or an error; ferror tells them apart and has to
  // be asked before the stream is closed.
  const bool failed = ferror(in) != 0;
  fclose(in);
  return failed ? FileRead::kCannotRead : FileRead::kRead;
}

}  // namespace

// Builds the table in local vectors and installs it only once every check has passed, so a refusal
// leaves the current table as it was. The digest is left to the caller.
bool ParsePTable(const std::string& _text, const char* _name, PTableFailure* _failure) {
  const std::string name = OneLine(_name);
  std::vector<std::vector<double>> values(numFlows);
  std::vector<std::vector<char>> seen(numFlows);
  for (int i = 0; i < numFlows; i++) {
    values[i].assign(HeldPositions(flows[i].flowLen), 0.0);
    seen[i].assign(values[i].size(), 0);
  }
  int lineNumber = 0;
  // With <=, the text after the last newline is taken as a line even when empty, so a final line
  // without a newline is still parsed.
  for (size_t at = 0; at <= _text.size();) {
    size_t end = _text.find('\n', at);
    if (end == std::string::npos) end = _text.size();
    const std::vector<std::string> f = Fields(_text.substr(at, end - at));
    at = end + 1;
    lineNumber++;
    if (f.empty()) continue;
    int i, j;
    double P;
    if (f.size() != 3 || !IntField(f[0], &i) || !IntField(f[1], &j) || !RealField(f[2], &P))
      return Refuse(_failure, FormatText("Error: P table %s line %d: flow, position and P are "
                                         "wanted\n",
                                         name.c_str(), lineNumber));
    if (i < 0 || i >= numFlows)
      return Refuse(_failure,
                    FormatText("Error: P table %s line %d: flow %d is not in the flow file (0 "
                               "to %d)\n",
                               name.c_str(), lineNumber, i, numFlows - 1));
    // Both ends are excluded: with 5 held positions, last is 3 and positions 1 to 3 are accepted.
    const int last = HeldPositions(flows[i].flowLen) - 2;
    if (last < 1)
      return Refuse(_failure,
                    FormatText("Error: P table %s line %d: flow %d has no intermediate position\n",
                               name.c_str(), lineNumber, i));
    if (j < 1 || j > last)
      return Refuse(_failure,
                    FormatText("Error: P table %s line %d: position %d of flow %d is not an "
                               "intermediate position (1 to %d)\n",
                               name.c_str(), lineNumber, j, i, last));
    // Written as a negated conjunction so that nan, which fails both comparisons, is refused too.
    if (!(P >= 0 && P <= 1))
      return Refuse(_failure, FormatText("Error: P table %s line %d: invalid P value =%lf\n",
                                         name.c_str(), lineNumber, P));
    if (seen[i][j])
      return Refuse(_failure,
                    FormatText("Error: P table %s line %d: position %d of flow %d given twice\n",
                               name.c_str(), lineNumber, j, i));
    seen[i][j] = 1;
    values[i][j] = P;
  }
  // Completeness check: PTableP has no fallback, so a position left out would otherwise read as
  // the initial 0.
  for (int i = 0; i < numFlows; i++)
    for (int j = 1; j + 1 < static_cast<int>(values[i].size()); j++)
      if (!seen[i][j])
        return Refuse(_failure, FormatText("Error: P table %s: position %d of flow %d has no P\n",
                                           name.c_str(), j, i));
  table = std::move(values);
  given = true;
  return true;
}

void ReadPTable() {
  ClearPTable();
  const char* name = args.pTableFilename;
  if (name[0] == '\0') return;
  std::string text;
  // Text held in memory replaces the file's contents, but only when a table name is set, as the
  // return above comes first.
  const FileRead read = heldText != nullptr ? (text = *heldText, FileRead::kRead)
                                            : ReadWhole(name, &text);
  if (read == FileRead::kCannotOpen)
    Fail(2, "Error: unable to open P table %s\n", OneLine(name).c_str());
  if (read == FileRead::kCannotRead)
    Fail(2, "Error: unable to read P table %s\n", OneLine(name).c_str());
  PTableFailure failure;
  if (!ParsePTable(text, name, &failure)) Fail(failure.status, "%s", failure.message.c_str());
  digest = Sha256Hex(text);
}

// Keeps the pointer, not a copy, so the string must outlive every ReadPTable that uses it; nullptr
// goes back to reading files.
void SetPTableText(const std::string* _text) { heldText = _text; }

const std::string& PTableSha256() { return digest; }

// Reads the file afresh, leaving the loaded table and any held text out of it; a file that cannot
// be opened or read gives "".
std::string PTableFileSha256(const char* _name) {
  std::string text;
  return ReadWhole(_name, &text) == FileRead::kRead ? Sha256Hex(text) : "";
}

void ClearPTable() {
  table.clear();
  given = false;
  digest.clear();
}

bool PTableGiven() { return given; }

double PTableP(int _i, int _j) {
  VELMORA_ASSERT(given && _i >= 0 && _i < static_cast<int>(table.size()));
  VELMORA_ASSERT(_j >= 1 && _j + 1 < static_cast<int>(table[_i].size()));
  return table[_i][_j];
}
