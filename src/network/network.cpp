#include "network/network.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "args.h"
#include "check.h"
#include "failure.h"
#include "io/sha256.h"
#include "network/item_match.h"
#include "network/table_pages.h"
#include "network/walk.h"

// A node is named by each entry it gets, as that entry is written, and its name is cleared with
// its entries: no name is written at start-up, the grid's bytes depend on the current run alone,
// and the first access to a fresh page of the grid is a write (network/table_pages.h).
Node (&nodes)[kGridSize][kGridSize] = AlignedLargeTables().nodes;
Flow (&flows)[kMaxFlows] = AlignedLargeTables().flows;
int numFlows;
FILE* infile;
int usedNodes[kGridSize * kGridSize];
int numUsedNodes;

namespace {

void EndSource();

[[noreturn]] void FailRead(int _status) {
  EndSource();
  EndWithStatus(_status);
}

}  // namespace

void ClearFlow(Flow* _f) {
  const int len = HeldPositions(_f->flowLen);
  if (len > 0) memset(_f->nodes, 0, sizeof(int) * len);
  _f->sender = _f->receiver = _f->W = _f->M = _f->flowLen = 0;
  _f->nodes = nullptr;
  _f->room = 0;
}

namespace {

EntryStore& entryStore = AlignedLargeTables().entries;
PathStore& pathStore = AlignedLargeTables().paths;

}  // namespace

Nodeflow* EntrySlot(Node* _n) {
  VELMORA_ASSERT(_n->numFlows < kMaxNodeFlows);
  if (_n->numFlows == _n->room)
    entryStore.Grow(&_n->flows, &_n->room, _n->numFlows, _n->numFlows + 1);
  return &_n->flows[_n->numFlows];
}

void ReserveEntries(Node* _n, int _count) {
  VELMORA_ASSERT(_n->numFlows == 0 && _n->room == 0 && _count >= 1 && _count <= kMaxNodeFlows);
  entryStore.Grow(&_n->flows, &_n->room, 0, _count);
}

void ReservePath(Flow* _f, int _positions) {
  VELMORA_ASSERT(_positions >= 0 && _positions <= kMaxPathNodes);
  if (_positions > _f->room)
    pathStore.Grow(&_f->nodes, &_f->room, HeldPositions(_f->flowLen), _positions);
}

void ClearGrid() {
  // The tables start all zero, and a run writes only the used nodes (their names, costs and
  // entries) and the blocks of the entry store that they hold or gave back cleared, so clearing
  // those leaves every record as a bulk clear would, without touching the untouched rest.
  for (int k = 0; k < numUsedNodes; k++) {
    Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    if (n.numFlows > 0) memset(n.flows, 0, sizeof(Nodeflow) * n.numFlows);
    n.nodeID = 0;
    n.numFlows = 0;
    n.cost = 0;
    n.flows = nullptr;
    n.room = 0;
  }
  numUsedNodes = 0;
  entryStore.Empty();
}

void ClearFlows() {
  for (int i = 0; i < numFlows; i++) ClearFlow(&flows[i]);
  numFlows = 0;
  pathStore.Empty();
}

void ClearNetwork() {
  ClearGrid();
  ClearFlows();
}

const Nodeflow* FirstEntry(const Node& _node, int _flowIndex) {
  for (int k = 0; k < _node.numFlows; k++)
    if (_node.flows[k].flowIndex == _flowIndex) return &_node.flows[k];
  return nullptr;
}

double* LegField(LegValues* _v, int _kind) {
  // In the order of the leg record, as FlowValueTable() names the fields.
  double* const fields[] = {&_v->per_data, &_v->per_ear,     &_v->per_nack,
                            &_v->per_ack,  &_v->per_MAC_ack, &_v->cache_weight};
  VELMORA_ASSERT(_kind >= 0 && static_cast<size_t>(_kind) < FlowValueTable().size() &&
                 FlowValueTable().size() == sizeof(fields) / sizeof(fields[0]));
  return fields[_kind];
}

namespace {

const Nodeflow* EntryAt(int _i, int _m) {
  int id = flows[_i].nodes[_m];
  return FirstEntry(nodes[NodeX(id)][NodeY(id)], _i);
}

// The field Field (P, per_data, ...) of that entry, or 0.0 when there is none.
template <double Nodeflow::*Field>
double FieldAt(int _i, int _m) {
  const Nodeflow* e = EntryAt(_i, _m);
  return e ? e->*Field : 0.0;
}

}  // namespace

double GetP(int _i, int _m) { return FieldAt<&Nodeflow::P>(_i, _m); }
double GetPERdata(int _i, int _m) { return FieldAt<&Nodeflow::per_data>(_i, _m); }
double GetPERear(int _i, int _m) { return FieldAt<&Nodeflow::per_ear>(_i, _m); }
double GetPERnack(int _i, int _m) { return FieldAt<&Nodeflow::per_nack>(_i, _m); }
double GetPERack(int _i, int _m) { return FieldAt<&Nodeflow::per_ack>(_i, _m); }
double GetPERMack(int _i, int _m) { return FieldAt<&Nodeflow::per_MAC_ack>(_i, _m); }

void FlowWindow(int _W, int _M, int* _fW, int* _fM) {
  *_fW = args.W != -1 ? args.W : _W;
  *_fM = args.M != -1 ? args.M : _M;
  if (*_fM > *_fW) *_fM = *_fW;
}

int AddFlow(int _source, int _W, int _M) {
  if (numFlows >= kMaxFlows) return -1;
  Node& n = nodes[NodeX(_source)][NodeY(_source)];
  n.nodeID = _source;
  KeepWriteFirst();
  if (n.numFlows >= kMaxNodeFlows) return -1;

  int fid = numFlows;
  Flow& f = flows[fid];
  f.sender = _source;
  f.receiver = _source;
  ReservePath(&f, 1);
  f.nodes[0] = _source;
  f.flowLen = 1;
  FlowWindow(_W, _M, &f.W, &f.M);

  // The sender's entry carries no rates and no raw weight: a hop's rates belong to the node at
  // which the hop ends.
  if (n.numFlows == 0) usedNodes[numUsedNodes++] = NodeX(_source) * kGridSize + NodeY(_source);
  Nodeflow& e = *EntrySlot(&n);
  e.flowIndex = fid;
  e.W = f.W;
  e.M = f.M;
  e.nodePos = 0;
  n.numFlows++;

  numFlows++;
  return fid;
}

namespace {

// The walk of RouteTo into the tables: every node appended gets an entry with the leg's values.
bool Walk(int _flowIndex, int _dest, const LegValues& _v, std::string* _error) {
  Flow& f = flows[_flowIndex];
  // Room for the whole leg, a shortest walk of known length, where it stays within the limit
  // that the walk checks first.
  const int need = HeldPositions(f.flowLen) + AbsDiff(NodeX(_dest), NodeX(f.receiver)) +
                   AbsDiff(NodeY(_dest), NodeY(f.receiver));
  if (need <= kMaxPathNodes) ReservePath(&f, need);
  return WalkLeg(
      _flowIndex, &f.receiver, &f.flowLen, _dest, [] { return DrawAxis(); },
      [&f, _flowIndex, &_v](int _x, int _y, int _n) {
        Node& node = nodes[_x][_y];
        node.nodeID = MakeNodeID(_x, _y);
        KeepWriteFirst();
        if (node.numFlows >= kMaxNodeFlows) return false;
        f.nodes[_n] = MakeNodeID(_x, _y);
        if (node.numFlows == 0) usedNodes[numUsedNodes++] = _x * kGridSize + _y;
        Nodeflow& e = *EntrySlot(&node);
        e.flowIndex = _flowIndex;
        e.nodePos = _n;
        e.W = f.W;
        SetLegValues(_v, &e);
        node.numFlows++;
        return true;
      },
      _error);
}

}  // namespace

void RouteTo(int _flowIndex, int _dest, double _per_data, double _per_ear, double _per_nack,
             double _per_ack, double _per_MAC_ack, double _cache_weight) {
  std::string error;
  const LegValues v{_per_data, _per_ear, _per_nack, _per_ack, _per_MAC_ack, _cache_weight};
  if (!Walk(_flowIndex, _dest, v, &error)) {
    PrintMessage(4, "%s", error.c_str());
    FailRead(4);
  }
}

namespace {

// The flow file's items. They are matched exactly as the standard formatted input's " %x", " %d"
// or " %lf" match them (MatchItemText), but with the conversion left out: the matched text is
// converted here instead, so that a number the item's type cannot hold is refused like a malformed
// item rather than stored as whatever an overflowing conversion leaves behind.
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
// One byte more for a NUL after the bytes read, window[windowEnd], which ends every scan of the
// window and the text matched.
char window[kLookAhead + 1];
size_t windowStart, windowEnd;  // the bytes read and not yet taken: window[windowStart, windowEnd)
bool fileEnded;                 // the file has no more bytes (or cannot be read further)

// Where the file's bytes come from: the open infile, or, while inMemory is set, the sourceSize
// bytes of a flow file at sourceBytes, of which sourceTaken have been taken.
bool inMemory;
const char* sourceBytes;
size_t sourceSize, sourceTaken;

// The digest of the bytes read from the open infile, formed only when the invocation records
// its provenance (DigestFlowFile), and the SHA-256 of the flow file that it read
// (FlowFileSha256). The digest is made on first use: an invocation without it starts no
// digest library.
bool digestFlowFile = true;
Sha256& FileDigest() {
  static Sha256 digest;
  return digest;
}
std::string flowFileSha256;

// Reads more of the file behind the window's bytes, first moving them to the window's start.
// Sets fileEnded when nothing more comes.
void ReadMore() {
  if (windowStart > 0) {
    memmove(window, window + windowStart, windowEnd - windowStart);
    windowEnd -= windowStart;
    windowStart = 0;
  }
  ssize_t n;
  if (inMemory) {
    // As a read of a regular file: as much as the window takes.
    n = static_cast<ssize_t>(std::min(kLookAhead - windowEnd, sourceSize - sourceTaken));
    if (n > 0) memcpy(window + windowEnd, sourceBytes + sourceTaken, static_cast<size_t>(n));
    sourceTaken += static_cast<size_t>(n);
  } else {
    do {
      n = read(fileno(infile), window + windowEnd, kLookAhead - windowEnd);
    } while (n < 0 && errno == EINTR);
    if (n > 0 && digestFlowFile) FileDigest().Update(window + windowEnd, static_cast<size_t>(n));
  }
  if (n <= 0)
    fileEnded = true;
  else
    windowEnd += static_cast<size_t>(n);
  window[windowEnd] = '\0';
}

// Skips the white space before the next item and reads until the window holds the item's end;
// returns the length of the window's text that the item may take: up to and including the
// byte that ends it, or all of the window when the file ends first or the window is full.
size_t LoadItem() {
  // The NUL after the bytes read is no white space and ends an item: each scan stops there at
  // the latest.
  for (;;) {
    windowStart += strspn(window + windowStart, kItemBlanks);
    if (windowStart < windowEnd || fileEnded) break;
    windowStart = windowEnd = 0;
    ReadMore();
  }
  size_t scanned = windowStart;
  for (;;) {
    scanned += strcspn(window + scanned, kItemBlanks);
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
  if (digestFlowFile) FileDigest().Reset();
  windowStart = windowEnd = 0;
  window[0] = '\0';
  fileEnded = false;
  return infile != nullptr;
}

// Takes the _size bytes at _data as the file's bytes.
void OpenFlowBytes(const char* _data, size_t _size) {
  inMemory = true;
  sourceBytes = _data;
  sourceSize = _size;
  sourceTaken = 0;
  windowStart = windowEnd = 0;
  window[0] = '\0';
  fileEnded = false;
}

// Closes the file or lets go of the bytes.
void EndSource() {
  if (infile != nullptr) {
    // The digest covers the whole of a regular file, also the bytes after the last item that
    // the reader had no need of, so that it is the file's own; a pipe or a device is taken as
    // far as it was read.
    struct stat st;
    if (digestFlowFile && fstat(fileno(infile), &st) == 0 && S_ISREG(st.st_mode)) {
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = read(fileno(infile), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        FileDigest().Update(buf, static_cast<size_t>(n));
      }
    }
    if (digestFlowFile) flowFileSha256 = FileDigest().Hex();
    fclose(infile);
    infile = nullptr;
  }
  inMemory = false;
  sourceBytes = nullptr;
}

// Matches one item of type _type and hands its text, NUL-terminated in place, to _convert (which
// returns whether the item's value is taken); false when the item does not match or its value is
// not taken.
template <typename Convert>
bool MatchItem(ItemType _type, Convert _convert) {
  const size_t length = LoadItem();
  char* const text = window + windowStart;
  const char kept = text[length];
  text[length] = '\0';
  int start = -1, end = -1;
  const bool matched = MatchItemText(text, _type, &start, &end);
  text[length] = kept;
  // A match that runs to the end of a full window may go on beyond it.
  if (!matched || (static_cast<size_t>(end) == length && !fileEnded)) return false;
  const char after = text[end];
  text[end] = '\0';
  const bool taken = _convert(text + start, static_cast<size_t>(end - start));
  text[end] = after;
  windowStart += static_cast<size_t>(end);
  return taken;
}

// The flow file as the first run read it (FlowFileRecording), and whether it holds the whole
// file; its number changes whenever the kept items do.
std::vector<RecordedFlow> recording;
bool recorded = false;
unsigned recordingNumber = 0;

// " %d": an optionally signed decimal integer that fits an int.
bool ReadInt(int* _value) {
  return MatchItem(ItemType::kInt, [_value](const char* _t, size_t) {
    errno = 0;
    char* rest;
    long v = strtol(_t, &rest, 10);
    if (errno == ERANGE || *rest != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *_value = static_cast<int>(v);
    return true;
  });
}

// " %x": an optionally signed hexadecimal integer, with or without 0x, that fits an unsigned
// int. A minus sign would make the value negative, which no unsigned int holds, unless the
// digits are all zero.
bool ReadHex(unsigned* _value) {
  return MatchItem(ItemType::kHex, [_value](const char* _t, size_t _size) {
    size_t k = 0;
    bool negative = false;
    if (_t[k] == '+' || _t[k] == '-') negative = _t[k++] == '-';
    if (k + 1 < _size && _t[k] == '0' && (_t[k + 1] == 'x' || _t[k + 1] == 'X')) k += 2;
    uint64_t v = 0;
    for (; k < _size; k++) {
      const char c = _t[k];
      const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      v = v * 16 + static_cast<uint64_t>(digit);
      if (v > UINT32_MAX) return false;
    }
    if (negative && v != 0) return false;
    *_value = static_cast<unsigned>(v);
    return true;
  });
}

// " %lf": a floating-point number in any form the formatted input takes (decimal, hexadecimal,
// inf, nan). A finite number beyond the range of a double is refused; one too small for it
// rounds to zero or a subnormal as every decimal rounds to a double.
bool ReadDouble(double* _value) {
  return MatchItem(ItemType::kDouble, [_value](const char* _t, size_t _n) {
    if (PlainDecimalValue(_t, _n, _value)) return true;
    errno = 0;
    double v = strtod(_t, nullptr);
    if (errno == ERANGE && std::isinf(v)) return false;
    *_value = v;
    return true;
  });
}

}  // namespace

std::string AddingFlowFailure(size_t _i, bool _tableFull, int _source) {
  if (_tableFull)
    return FormatText("Error: adding flow %zu: a flow file holds at most %d flows\n", _i,
                      kMaxFlows);
  return FormatText("Error: adding flow %zu: its sender, node %x, already holds %d flow entries\n",
                    _i, _source, kMaxNodeFlows);
}

void ForgetFlowFile() {
  flowFileSha256.clear();
  recordingNumber++;
  recording.clear();
  recording.shrink_to_fit();
  recorded = false;
}

bool FlowFileRecorded() { return recorded; }

const std::vector<RecordedFlow>& FlowFileRecording() {
  VELMORA_ASSERT(recorded);
  return recording;
}

unsigned FlowFileRecordingNumber() { return recordingNumber; }

bool ReplayFlowFile(FlowFileFailure* _failure) {
  VELMORA_ASSERT(recorded);
  numFlows = 0;
  // Only the failures that depend on the paths drawn so far can happen here: the file's items,
  // their values and the path lengths were all accepted when the file was read.
  for (size_t i = 0; i < recording.size(); i++) {
    const RecordedFlow& r = recording[i];
    int fid = AddFlow(r.source, r.W, r.M);
    if (fid == -1) {
      _failure->message = AddingFlowFailure(i, numFlows >= kMaxFlows, r.source);
      _failure->status = 4;
      return false;
    }
    for (const RecordedLeg& l : r.legs) {
      if (!Walk(fid, l.dest, l.values, &_failure->message)) {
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

namespace {

// Ends the reading of the source with the failure of status _status and the message of _format
// in *_failure; returns false.
bool Refuse(FlowFileFailure* _failure, int _status, const char* _format, ...)
    __attribute__((format(printf, 3, 4)));
bool Refuse(FlowFileFailure* _failure, int _status, const char* _format, ...) {
  va_list ap;
  va_start(ap, _format);
  _failure->message = FormatTextV(_format, ap);
  va_end(ap);
  _failure->status = _status;
  EndSource();
  return false;
}

// Where ListFileLegs has the legs listed, or nullptr.
std::vector<FileLeg>* listedLegs = nullptr;

// Gives leg _leg of flow _flow the values that the invocation's addresses set, as if the file
// held them: the file's value, replaced by *.KIND, then by flowF.legL.KIND, then multiplied by
// *.KIND*. False with the failure when a factor takes a value outside what its field accepts.
bool SetAddressedValues(int _flow, int _leg, LegValues* _v, FlowFileFailure* _failure) {
  static const AddressScope kOrder[] = {ADDRESS_ALL, ADDRESS_LEG, ADDRESS_SCALE};
  for (AddressScope scope : kOrder)
    for (const FlowValueSetting& s : flowValueSettings) {
      const FlowAddress& a = s.address;
      if (a.scope != scope || (scope == ADDRESS_LEG && (a.flow != _flow || a.leg != _leg)))
        continue;
      double* value = LegField(_v, a.kind);
      if (scope != ADDRESS_SCALE) {
        *value = s.value;
        continue;
      }
      *value *= s.value;
      const FlowValueRow& row = FlowValueTable()[static_cast<size_t>(a.kind)];
      if (!(*value >= row.low && *value <= row.high)) {
        const FlowAddress leg{ADDRESS_LEG, _flow, _leg, a.kind};
        _failure->message = FormatText(
            "Error: invalid %s value =%g: it makes %s %g, which is not %s\n",
            FlowAddressName(a).c_str(), s.value, FlowAddressName(leg).c_str(), *value, row.range);
        _failure->status = -1;
        return false;
      }
    }
  return true;
}

// Refuses an address of one leg that names no leg record of the file, whose flows have the
// leg counts _legs.
bool CheckAddressedLegs(const char* _name, const std::vector<int>& _legs,
                        FlowFileFailure* _failure) {
  for (const FlowValueSetting& s : flowValueSettings) {
    const FlowAddress& a = s.address;
    if (a.scope != ADDRESS_LEG) continue;
    const size_t flow = static_cast<size_t>(a.flow);
    if (flow < _legs.size() && a.leg < _legs[flow]) continue;
    _failure->message = flow >= _legs.size()
                            ? FormatText("Error: %s names no value of %s: it holds %zu flows\n",
                                         FlowAddressName(a).c_str(), _name, _legs.size())
                            : FormatText("Error: %s names no value of %s: flow %d has %d legs\n",
                                         FlowAddressName(a).c_str(), _name, a.flow, _legs[flow]);
    _failure->status = -1;
    return false;
  }
  return true;
}

// Reads the flow file's items from the open source (the file, or bytes in memory), builds every
// flow and keeps the items; _name is the file's name as the messages show it. Returns false with
// the failure, which the caller reports, instead of reporting it; the source is closed either way.
bool ReadFlowItems(const char* _name, FlowFileFailure* _failure) {
  int count;
  if (!ReadInt(&count)) return Refuse(_failure, 3, "Error: reading beginning of file %s\n", _name);
  // The legs of each flow read, for the addresses of one leg.
  std::vector<int> legCounts;

  for (int i = 0; i < count; i++) {
    unsigned source;
    int W, M, legs;
    if (!ReadHex(&source) || !ReadInt(&W) || !ReadInt(&M) || !ReadInt(&legs))
      return Refuse(_failure, 4, "Error: reading file %s for flow %d (header)\n", _name, i);
    if (W < 1) return Refuse(_failure, -1, "Error: invalid W value =%d\n", W);
    if (M < 0) return Refuse(_failure, -1, "Error: invalid M value =%d\n", M);
    if (!InGrid(static_cast<int>(source)))
      return Refuse(_failure, 4, "Error: node %x of flow %d lies outside the grid\n", source, i);
    int fid = AddFlow(static_cast<int>(source), W, M);
    if (fid == -1)
      return Refuse(
          _failure, 4, "%s",
          AddingFlowFailure(static_cast<size_t>(i), numFlows >= kMaxFlows, static_cast<int>(source))
              .c_str());
    recording.push_back({static_cast<int>(source), W, M, {}});

    for (int j = 0; j < legs; j++) {
      unsigned dest;
      LegValues v;
      if (!ReadHex(&dest) || !ReadDouble(&v.per_data) || !ReadDouble(&v.per_ear) ||
          !ReadDouble(&v.per_nack) || !ReadDouble(&v.per_ack) || !ReadDouble(&v.per_MAC_ack) ||
          !ReadDouble(&v.cache_weight)) {
        return Refuse(_failure, 4, "Error: reading file %s for flow %d\n", _name, i);
      }
      if (!InGrid(static_cast<int>(dest)))
        return Refuse(_failure, 4, "Error: node %x of flow %d lies outside the grid\n", dest, i);
      if (!flowValueSettings.empty() && !SetAddressedValues(i, j, &v, _failure)) {
        EndSource();
        return false;
      }
      if (static_cast<int>(dest) != flows[fid].receiver)
        recording.back().legs.push_back({static_cast<int>(dest), v});
      const int first = flows[fid].flowLen;
      if (!Walk(fid, static_cast<int>(dest), v, &_failure->message)) {
        _failure->status = 4;
        EndSource();
        return false;
      }
      if (listedLegs != nullptr)
        listedLegs->push_back({i, j, static_cast<int>(dest), first, flows[fid].flowLen - first, v});
    }
    legCounts.push_back(std::max(legs, 0));
  }
  if (!flowValueSettings.empty() && !CheckAddressedLegs(_name, legCounts, _failure)) {
    EndSource();
    return false;
  }
  EndSource();
  recorded = true;
  recordingNumber++;
  return true;
}

}  // namespace

namespace {

// A flow file held in memory by HoldFlowFile, with the SHA-256 of its bytes, and once an
// invocation has read the whole of it, its items, from which the later invocations build their
// flows without reading it again.
struct HeldFlowFile {
  std::string bytes;
  bool read = false;
  std::vector<RecordedFlow> items;
  std::string sha256;
};

// The flow files held, by the name as -f gives it.
std::unordered_map<std::string, HeldFlowFile> heldFlowFiles;

// Reads the flow file from the _size bytes at _data, as ReadFlowFileBytes does, with _sha256 as
// the digest of the file read.
bool ReadBytesAs(const char* _data, size_t _size, const std::string& _sha256,
                 FlowFileFailure* _failure) {
  const std::string shown = OneLine(args.inputFilename);
  recorded = false;
  numFlows = 0;
  recording.clear();
  OpenFlowBytes(_data, _size);
  flowFileSha256 = _sha256;
  return ReadFlowItems(shown.c_str(), _failure);
}

}  // namespace

bool HoldFlowFile(const char* _name) {
  const int fd = open(_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string bytes;
  bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (whole) {
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n == 0) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        whole = false;
        break;
      }
      bytes.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (whole) {
    std::string sha256 = Sha256Hex(bytes);
    heldFlowFiles[_name] = HeldFlowFile{std::move(bytes), false, {}, std::move(sha256)};
  }
  return true;
}

void ReleaseHeldFlowFiles() { heldFlowFiles.clear(); }

void ListFileLegs(std::vector<FileLeg>* _legs) { listedLegs = _legs; }

void ReadInputFile() {
  if (recorded) {
    FlowFileFailure failure;
    if (!ReplayFlowFile(&failure)) ReportFlowFileFailure(failure);
    return;
  }
  const auto held = heldFlowFiles.find(args.inputFilename);
  if (held != heldFlowFiles.end()) {
    HeldFlowFile& h = held->second;
    FlowFileFailure failure;
    // The items kept are the file's own: an invocation that sets values by address, or that lists
    // the legs, reads the bytes itself and keeps nothing for the others.
    const bool asHeld = flowValueSettings.empty() && listedLegs == nullptr;
    if (h.read && asHeld) {
      // The bytes were read whole before: their items are the ones that reading them again
      // would keep, and the flows are built from them as a later run builds its flows, with the
      // same draws and the same failures (those that depend on the paths; no other can happen).
      recording = h.items;
      flowFileSha256 = h.sha256;
      recorded = true;
      recordingNumber++;
      if (!ReplayFlowFile(&failure)) ReportFlowFileFailure(failure);
      return;
    }
    if (!ReadBytesAs(h.bytes.data(), h.bytes.size(), h.sha256, &failure))
      ReportFlowFileFailure(failure);  // ends the invocation
    if (asHeld) {
      h.items = recording;
      h.read = true;
    }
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
  FlowFileFailure failure;
  if (!ReadFlowItems(name, &failure)) ReportFlowFileFailure(failure);
}

bool ReadFlowFileBytes(const char* _data, size_t _size, FlowFileFailure* _failure) {
  return ReadBytesAs(_data, _size, digestFlowFile ? Sha256Hex(_data, _size) : "", _failure);
}

const std::string& FlowFileSha256() { return flowFileSha256; }

void DigestFlowFile(bool _on) { digestFlowFile = _on; }

std::string HeldFlowFileSha256(const char* _name) {
  const auto held = heldFlowFiles.find(_name);
  return held != heldFlowFiles.end() ? held->second.sha256 : "";
}
