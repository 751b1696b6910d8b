#include "network/network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "failure.h"

Node nodes[kGridSize][kGridSize];
Flow flows[kMaxFlows];
int numFlows;
FILE* infile;
int usedNodes[kGridSize * kGridSize];
int numUsedNodes;

namespace {

[[noreturn]] void FailRead(int _status) {
  if (infile != nullptr) {
    fclose(infile);
    infile = nullptr;
  }
  EndWithStatus(_status);
}

int AbsDiff(int _a, int _b) { return _a > _b ? _a - _b : _b - _a; }

}  // namespace

void ClearFlow(Flow* _f) {
  const int len = _f->flowLen < 0 ? 0 : std::min(_f->flowLen, kMaxPathNodes);
  memset(_f->nodes, 0, sizeof(int) * len);
  _f->sender = _f->receiver = _f->W = _f->M = _f->flowLen = 0;
}

void ClearNetwork() {
  // The tables start zeroed and a run writes only the entries below a used node's count and the
  // flows below the flow count, so clearing those leaves every field of every record zero, as a
  // bulk clear would, without touching the untouched rest of the 3.5 MB grid.
  static bool named = false;
  if (!named) {
    for (int x = 0; x < kGridSize; x++)
      for (int y = 0; y < kGridSize; y++) nodes[x][y].nodeID = MakeNodeID(x, y);
    named = true;
  }
  for (int k = 0; k < numUsedNodes; k++) {
    Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    memset(n.flows, 0, sizeof(Nodeflow) * n.numFlows);
    n.numFlows = 0;
    n.cost = 0;
  }
  numUsedNodes = 0;
  for (int i = 0; i < numFlows; i++) ClearFlow(&flows[i]);
  numFlows = 0;
}

const Nodeflow* FirstEntry(const Node& _node, int _flowIndex) {
  for (int k = 0; k < _node.numFlows; k++)
    if (_node.flows[k].flowIndex == _flowIndex) return &_node.flows[k];
  return nullptr;
}

namespace {

const Nodeflow* EntryAt(int _i, int _m) {
  int id = flows[_i].nodes[_m];
  return FirstEntry(nodes[NodeX(id)][NodeY(id)], _i);
}

}  // namespace

double GetP(int _i, int _m) {
  const Nodeflow* e = EntryAt(_i, _m);
  return e ? e->P : 0.0;
}
double GetPERdata(int _i, int _m) {
  const Nodeflow* e = EntryAt(_i, _m);
  return e ? e->per_data : 0.0;
}
double GetPERear(int _i, int _m) {
  const Nodeflow* e = EntryAt(_i, _m);
  return e ? e->per_ear : 0.0;
}
double GetPERnack(int _i, int _m) {
  const Nodeflow* e = EntryAt(_i, _m);
  return e ? e->per_nack : 0.0;
}
double GetPERack(int _i, int _m) {
  const Nodeflow* e = EntryAt(_i, _m);
  return e ? e->per_ack : 0.0;
}
double GetPERMack(int _i, int _m) {
  const Nodeflow* e = EntryAt(_i, _m);
  return e ? e->per_MAC_ack : 0.0;
}

int AddFlow(int _source, int _W, int _M) {
  if (numFlows >= kMaxFlows) return -1;
  Node& n = nodes[NodeX(_source)][NodeY(_source)];
  if (n.numFlows >= kMaxNodeFlows) return -1;

  int fid = numFlows;
  Flow& f = flows[fid];
  f.sender = _source;
  f.receiver = _source;
  f.nodes[0] = _source;
  f.flowLen = 1;
  f.W = args.W != -1 ? args.W : _W;
  f.M = args.M != -1 ? args.M : _M;
  if (f.M > f.W) f.M = f.W;

  // The sender's entry carries no rates and no raw weight: a hop's rates belong to the node at
  // which the hop ends.
  if (n.numFlows == 0) usedNodes[numUsedNodes++] = NodeX(_source) * kGridSize + NodeY(_source);
  Nodeflow& e = n.flows[n.numFlows];
  memset(&e, 0, sizeof(e));
  e.flowIndex = fid;
  e.W = f.W;
  e.M = f.M;
  e.nodePos = 0;
  n.numFlows++;

  numFlows++;
  return fid;
}

namespace {

// The walk of RouteTo. Returns false, with the message line of the limit that the walk would
// pass in *_error, instead of reporting it, so that a caller can report it in its own time.
bool Walk(int _flowIndex, int _dest, double _per_data, double _per_ear, double _per_nack,
          double _per_ack, double _per_MAC_ack, double _cache_weight, std::string* _error) {
  Flow& f = flows[_flowIndex];
  int cur = f.receiver;
  int x = NodeX(cur), y = NodeY(cur);
  f.receiver = _dest;
  int dx = NodeX(_dest), dy = NodeY(_dest);
  char line[128];

  // The walk is a shortest grid path, so its length is known before the first step.
  if (f.flowLen + AbsDiff(dx, x) + AbsDiff(dy, y) > kMaxPathNodes) {
    snprintf(line, sizeof(line), "Error: path of flow %d would exceed %d nodes\n", _flowIndex,
             kMaxPathNodes);
    *_error = line;
    return false;
  }

  while (MakeNodeID(x, y) != _dest) {
    // While both coordinates differ, one draw chooses the axis with equal chance; once one
    // matches, the walk runs straight and draws nothing.
    bool alongX;
    if (dx != x && dy != y) {
      double r = rand() / 2147483647.0;
      alongX = r < 0.5;
    } else {
      alongX = dx != x;
    }
    if (alongX)
      x += dx > x ? 1 : -1;
    else
      y += dy > y ? 1 : -1;

    Node& node = nodes[x][y];
    if (node.numFlows >= kMaxNodeFlows) {
      snprintf(line, sizeof(line),
               "Error: node %x of flow %d would hold more than %d flow entries\n", MakeNodeID(x, y),
               _flowIndex, kMaxNodeFlows);
      *_error = line;
      return false;
    }
    int n = f.flowLen;
    f.nodes[n] = MakeNodeID(x, y);
    f.flowLen = n + 1;

    if (node.numFlows == 0) usedNodes[numUsedNodes++] = x * kGridSize + y;
    Nodeflow& e = node.flows[node.numFlows];
    e.flowIndex = _flowIndex;
    e.nodePos = n;
    e.W = f.W;
    e.rawWeight = _cache_weight;
    e.per_data = _per_data;
    e.per_ear = _per_ear;
    e.per_nack = _per_nack;
    e.per_ack = _per_ack;
    e.per_MAC_ack = _per_MAC_ack;
    node.numFlows++;
  }
  return true;
}

}  // namespace

void RouteTo(int _flowIndex, int _dest, double _per_data, double _per_ear, double _per_nack,
             double _per_ack, double _per_MAC_ack, double _cache_weight) {
  std::string error;
  if (!Walk(_flowIndex, _dest, _per_data, _per_ear, _per_nack, _per_ack, _per_MAC_ack,
            _cache_weight, &error)) {
    PrintMessage(4, "%s", error.c_str());
    FailRead(4);
  }
}

namespace {

// The flow file's items. They are matched with the standard formatted input, exactly as " %x",
// " %d" or " %lf" match them, but with the conversion suppressed: the matched text is converted
// here instead, so that a number the item's type cannot hold is refused like a malformed item
// rather than stored as whatever an overflowing conversion leaves behind.
//
// The file is read into a look-ahead window of kLookAhead bytes. White space before an item is
// skipped as it arrives and never kept, however much of it there is. An item is matched in the
// window once the window holds its end: the first white-space or NUL byte after its start (no
// item takes either), or the end of the file. Up to that byte the formatted input reads exactly
// what it would read from the stream, so it matches the same text. An item that does not end
// within the window (a million digits) is refused like a malformed one. So the reader holds the
// window and nothing more whatever the input, and it still reads only as far as the items need:
// a pipe or a device is never read to its end.
const size_t kLookAhead = size_t{1} << 20;
char window[kLookAhead + 1];    // one byte more for the NUL that ends the text matched
size_t windowStart, windowEnd;  // the bytes read and not yet taken: window[windowStart, windowEnd)
bool fileEnded;                 // the file has no more bytes (or cannot be read further)

bool IsSpace(char _c) {
  // The white space of the formatted input in the "C" locale, which the program never leaves.
  return _c == ' ' || _c == '\t' || _c == '\n' || _c == '\v' || _c == '\f' || _c == '\r';
}

// Reads more of the file behind the window's bytes, first moving them to the window's start.
// Sets fileEnded when nothing more comes.
void ReadMore() {
  if (windowStart > 0) {
    memmove(window, window + windowStart, windowEnd - windowStart);
    windowEnd -= windowStart;
    windowStart = 0;
  }
  ssize_t n;
  do {
    n = read(fileno(infile), window + windowEnd, kLookAhead - windowEnd);
  } while (n < 0 && errno == EINTR);
  if (n <= 0)
    fileEnded = true;
  else
    windowEnd += static_cast<size_t>(n);
}

// Skips the white space before the next item and reads until the window holds the item's end;
// returns the length of the window's text that the item may take: up to and including the
// byte that ends it, or all of the window when the file ends first or the window is full.
size_t LoadItem() {
  for (;;) {
    while (windowStart < windowEnd && IsSpace(window[windowStart])) windowStart++;
    if (windowStart < windowEnd || fileEnded) break;
    windowStart = windowEnd = 0;
    ReadMore();
  }
  size_t scanned = windowStart;
  for (;;) {
    while (scanned < windowEnd && !IsSpace(window[scanned]) && window[scanned] != '\0') scanned++;
    if (scanned < windowEnd) return scanned + 1 - windowStart;
    if (fileEnded || windowEnd - windowStart == kLookAhead) return windowEnd - windowStart;
    scanned -= windowStart;
    ReadMore();
    scanned += windowStart;
  }
}

// Opens the named file as infile; false when it cannot be opened.
bool OpenFlowFile(const char* _name) {
  infile = fopen(_name, "r");
  windowStart = windowEnd = 0;
  fileEnded = false;
  return infile != nullptr;
}

// Matches one item with _format (" %n%*x%n" and the like) and returns its text, or false when
// the item does not match.
bool MatchItem(const char* _format, std::string* _text) {
  const size_t length = LoadItem();
  char* const text = window + windowStart;
  const char kept = text[length];
  text[length] = '\0';
  int start = -1, end = -1;
  const bool matched = sscanf(text, _format, &start, &end) != EOF && end >= 0;
  text[length] = kept;
  // A match that runs to the end of a full window may go on beyond it.
  if (!matched || (static_cast<size_t>(end) == length && !fileEnded)) return false;
  _text->assign(text + start, static_cast<size_t>(end - start));
  windowStart += static_cast<size_t>(end);
  return true;
}

// The flow file as the first run read it: every flow's header and the legs that move its path
// on. A later run of the invocation builds its flows from these items alone, through the same
// AddFlow and walk, so it draws its random paths exactly as if it had read the file again. A leg
// to the flow's current end appends nothing and draws nothing, so it is not kept: a recording
// holds at most kMaxPathNodes - 1 legs per flow, whatever the file's size. A pipe or a device is
// kept in the same way, so that it is read once however many runs there are.
struct RecordedLeg {
  int dest;
  double per_data, per_ear, per_nack, per_ack, per_MAC_ack, cache_weight;
};
struct RecordedFlow {
  int source, W, M;
  std::vector<RecordedLeg> legs;
};
std::vector<RecordedFlow> recording;
bool recorded = false;  // the recording holds the whole file

// " %d": an optionally signed decimal integer that fits an int.
bool ReadInt(int* _value) {
  std::string t;
  if (!MatchItem(" %n%*d%n", &t)) return false;
  errno = 0;
  char* rest;
  long v = strtol(t.c_str(), &rest, 10);
  if (errno == ERANGE || *rest != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *_value = static_cast<int>(v);
  return true;
}

// " %x": an optionally signed hexadecimal integer, with or without 0x, that fits an unsigned
// int. A minus sign would make the value negative, which no unsigned int holds, unless the
// digits are all zero.
bool ReadHex(unsigned* _value) {
  std::string t;
  if (!MatchItem(" %n%*x%n", &t)) return false;
  size_t k = 0;
  bool negative = false;
  if (t[k] == '+' || t[k] == '-') negative = t[k++] == '-';
  if (k + 1 < t.size() && t[k] == '0' && (t[k + 1] == 'x' || t[k + 1] == 'X')) k += 2;
  uint64_t v = 0;
  for (; k < t.size(); k++) {
    const char c = t[k];
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * 16 + static_cast<uint64_t>(digit);
    if (v > UINT32_MAX) return false;
  }
  if (negative && v != 0) return false;
  *_value = static_cast<unsigned>(v);
  return true;
}

// " %lf": a floating-point number in any form the formatted input takes (decimal, hexadecimal,
// inf, nan). A finite number beyond the range of a double is refused; one too small for it
// rounds to zero or a subnormal as every decimal rounds to a double.
bool ReadDouble(double* _value) {
  std::string t;
  if (!MatchItem(" %n%*lf%n", &t)) return false;
  errno = 0;
  double v = strtod(t.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return false;
  *_value = v;
  return true;
}

}  // namespace

void ForgetFlowFile() {
  recording.clear();
  recording.shrink_to_fit();
  recorded = false;
}

bool FlowFileRecorded() { return recorded; }

bool ReplayFlowFile(FlowFileFailure* _failure) {
  numFlows = 0;
  // Only the failures that depend on the paths drawn so far can happen here: the file's items,
  // their values and the path lengths were all accepted when the file was read.
  for (size_t i = 0; i < recording.size(); i++) {
    const RecordedFlow& r = recording[i];
    int fid = AddFlow(r.source, r.W, r.M);
    if (fid == -1) {
      _failure->message = "Error: adding flow " + std::to_string(i) + "\n";
      _failure->status = 4;
      return false;
    }
    for (const RecordedLeg& l : r.legs) {
      if (!Walk(fid, l.dest, l.per_data, l.per_ear, l.per_nack, l.per_ack, l.per_MAC_ack,
                l.cache_weight, &_failure->message)) {
        _failure->status = 4;
        return false;
      }
    }
  }
  return true;
}

void ReportFlowFileFailure(const FlowFileFailure& _failure) {
  PrintMessage(_failure.status, "%s", _failure.message.c_str());
  FailRead(_failure.status);
}

void ReadInputFile() {
  if (recorded) {
    FlowFileFailure failure;
    if (!ReplayFlowFile(&failure)) ReportFlowFileFailure(failure);
    return;
  }
  const std::string shown = OneLine(args.inputFilename);
  const char* name = shown.c_str();
  numFlows = 0;
  recording.clear();
  if (!OpenFlowFile(args.inputFilename)) {
    PrintMessage(2, "Error: unable to open file %s\n", name);
    FailRead(2);
  }
  // A directory opens for reading but gives no bytes: say so, rather than that the flow count is
  // missing.
  struct stat st;
  if (fstat(fileno(infile), &st) == 0 && S_ISDIR(st.st_mode)) {
    PrintMessage(2, "Error: unable to open file %s: it is a directory\n", name);
    FailRead(2);
  }

  int count;
  if (!ReadInt(&count)) {
    PrintMessage(3, "Error: reading beginning of file %s\n", name);
    FailRead(3);
  }

  for (int i = 0; i < count; i++) {
    unsigned source;
    int W, M, legs;
    if (!ReadHex(&source) || !ReadInt(&W) || !ReadInt(&M) || !ReadInt(&legs)) {
      PrintMessage(4, "Error: reading file %s for flow %d (header)\n", name, i);
      FailRead(4);
    }
    if (W < 1) {
      PrintMessage(-1, "Error: invalid W value =%d\n", W);
      FailRead(-1);
    }
    if (M < 0) {
      PrintMessage(-1, "Error: invalid M value =%d\n", M);
      FailRead(-1);
    }
    if (!InGrid(static_cast<int>(source))) {
      PrintMessage(4, "Error: node %x of flow %d lies outside the grid\n", source, i);
      FailRead(4);
    }
    int fid = AddFlow(static_cast<int>(source), W, M);
    if (fid == -1) {
      PrintMessage(4, "Error: adding flow %d\n", i);
      FailRead(4);
    }
    recording.push_back({static_cast<int>(source), W, M, {}});

    for (int j = 0; j < legs; j++) {
      unsigned dest;
      double per_data, per_ear, per_nack, per_ack, per_MAC_ack, cache_weight;
      if (!ReadHex(&dest) || !ReadDouble(&per_data) || !ReadDouble(&per_ear) ||
          !ReadDouble(&per_nack) || !ReadDouble(&per_ack) || !ReadDouble(&per_MAC_ack) ||
          !ReadDouble(&cache_weight)) {
        PrintMessage(4, "Error: reading file %s for flow %d\n", name, i);
        FailRead(4);
      }
      if (!InGrid(static_cast<int>(dest))) {
        PrintMessage(4, "Error: node %x of flow %d lies outside the grid\n", dest, i);
        FailRead(4);
      }
      if (static_cast<int>(dest) != flows[fid].receiver)
        recording.back().legs.push_back({static_cast<int>(dest), per_data, per_ear, per_nack,
                                         per_ack, per_MAC_ack, cache_weight});
      RouteTo(fid, static_cast<int>(dest), per_data, per_ear, per_nack, per_ack, per_MAC_ack,
              cache_weight);
    }
  }
  fclose(infile);
  infile = nullptr;
  recorded = true;
}
