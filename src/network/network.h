// The network model: the 20 x 20 grid of nodes, the table of flows, the accessors that read a
// flow's per-hop values from the nodes of its path, the flow file reader and the randomised
// shortest walk that builds each flow's path through its waypoints.
#ifndef VELMORA_NETWORK_NETWORK_H_
#define VELMORA_NETWORK_NETWORK_H_

#include <cstdio>
#include <string>
#include <vector>

const int kGridSize = 20;       // nodes per grid side
const int kMaxFlows = 100;      // flows of the flow table
const int kMaxPathNodes = 400;  // path nodes of one flow, the sender included
const int kMaxNodeFlows = 100;  // Nodeflow entries of one node, over all flows and visits

// One visit of one flow to one node. The two ints lead, so that the record packs without holes
// (80 bytes): the entries a run writes then lie closer together.
struct Nodeflow {
  int flowIndex;
  int nodePos;      // position on the flow's path: 0 sender, flowLen - 1 final node
  double per_data;  // packet error rates of the hop that ends at this node
  double per_ear;
  double per_nack;
  double per_ack;
  double per_MAC_ack;
  double rawWeight;  // raw cache weight (flow file, then cache policy)
  double P;          // caching probability
  double weight;     // the flow's normalised share of the node's cache
  int W;
  int M;  // set on the sender's entry only
};
static_assert(sizeof(Nodeflow) == 80, "an entry packs into 80 bytes");

// A node's entries lie together in a block of its grid's entry store, in order of creation: the
// grid's records are small, and the entries of all nodes lie close together, so that a run
// touches the pages its entries take rather than a page or two per node it visits.
struct Node {
  int nodeID;  // (x << 16) | y
  int numFlows;
  double cost;      // transmission cost of all flows of the run at this node
  Nodeflow* flows;  // entries 0..numFlows-1; nullptr while the node holds none
  int room;         // the entries that the block at flows holds
};

// A flow's path lies in a block of its table's path store, so that the paths of a run lie close
// together rather than each at the front of room for the longest path.
struct Flow {
  int sender;
  int receiver;  // current end of the path while it is built
  int W;
  int M;
  int* nodes;  // path positions 0..flowLen-1; nullptr while the flow has none
  int flowLen;
  int room;  // the positions that the block at nodes holds
};

extern Node (&nodes)[kGridSize][kGridSize];
extern Flow (&flows)[kMaxFlows];
extern int numFlows;
extern FILE* infile;

// The nodes of the grid that hold entries, as x * kGridSize + y, in the order in which they got
// their first one. Only AddFlow and RouteTo give a node entries, and only these nodes and the
// first numFlows flows are ever written in a run, so they are all there is to clear or to copy.
extern int usedNodes[kGridSize * kGridSize];
extern int numUsedNodes;

constexpr int NodeX(int _id) { return _id >> 16; }
constexpr int NodeY(int _id) { return _id & 0xFFFF; }
constexpr int MakeNodeID(int _x, int _y) { return (_x << 16) | _y; }
inline bool InGrid(int _id) {
  return NodeX(_id) >= 0 && NodeX(_id) < kGridSize && NodeY(_id) >= 0 && NodeY(_id) < kGridSize;
}

// Empties the grid and the flow table: every record all zero, as at start-up. Only what the run
// wrote is cleared (the used nodes and the flows). A node's nodeID reads its name (x << 16) | y
// while it holds entries (AddFlow, RouteTo and the restoring of a run drawn ahead write it with
// each entry) and 0 while it holds none: no reader takes the name of a node without entries.
void ClearNetwork();


// The path positions of a flow of the tables that hold nodes: flowLen within 0..kMaxPathNodes.
inline int HeldPositions(int _flowLen) {
  return _flowLen < 0 ? 0 : (_flowLen > kMaxPathNodes ? kMaxPathNodes : _flowLen);
}

// Room for one more entry at node _n of the grid `nodes`, which holds fewer than kMaxNodeFlows:
// its entries move to a block of the next size of the grid's entry store when theirs is full,
// and the block they leave goes back to the store cleared. Returns the new entry's place, all
// zero; the caller counts it in numFlows.
Nodeflow* EntrySlot(Node* _n);

// Gives node _n of `nodes`, which holds no entries, a block of exactly _count entries (1 to
// kMaxNodeFlows), all zero, for the entries of a run put back into the grid.
void ReserveEntries(Node* _n, int _count);

// Empties the grid as ClearNetwork does, leaving the flow table as it is.
void ClearGrid();

// Empties the flow table as ClearNetwork does, leaving the grid as it is.
void ClearFlows();

// Clears flow _f back to all zero, touching only its header and the path nodes it holds; its
// path's block is left to the store that holds it, which is emptied with its table.
void ClearFlow(Flow* _f);

// Gives flow _f of `flows` room for _positions path positions (at most kMaxPathNodes): its path
// moves to a larger block of the flow table's path store when its block is too small, and the
// block it leaves goes back to the store cleared.
void ReservePath(Flow* _f, int _positions);

// The first entry of flow _flowIndex at a node, or nullptr: at a node that a path visits more
// than once, every position reads the entry of the first visit.
const Nodeflow* FirstEntry(const Node& _node, int _flowIndex);

// Fields of flow _i's entry at the node at path position _m (0.0 when there is none).
double GetP(int _i, int _m);
double GetPERdata(int _i, int _m);
double GetPERear(int _i, int _m);
double GetPERnack(int _i, int _m);
double GetPERack(int _i, int _m);
double GetPERMack(int _i, int _m);

// Reads args.inputFilename and builds every flow with its path. Ends the process on any error.
// The first call of an invocation reads the file and keeps its items; every later call builds
// the flows from those items without reading the file again (a pipe or a device as well as a
// regular file), drawing new paths from the random sequence as a new reading would, with the
// same messages for the failures that depend on the paths. The reader holds a look-ahead window
// of a megabyte and the kept items, whatever the size of the input.
void ReadInputFile();

// A failure of building the flows that the caller reports itself: the message line ("Error: ...")
// and the status that ReadInputFile would have ended with.
struct FlowFileFailure {
  std::string message;
  int status;
};

// Reads a flow file from the _size bytes at _data exactly as the first ReadInputFile of an
// invocation reads args.inputFilename, whose name its messages show: the same look-ahead window
// over the bytes, the same items kept, flows built and failures, but a failure is returned in
// *_failure (with false) instead of reported. Only the opening of the file is left out: this is
// the reader for the fuzzing of the reader alone.
bool ReadFlowFileBytes(const char* _data, size_t _size, FlowFileFailure* _failure);

// Reads the flow file _name whole, once, and holds its bytes: every later ReadInputFile whose -f
// is _name (the same text) reads them from memory as ReadFlowFileBytes does, with the same
// flows, failures and messages, instead of opening the file again, so that a file replaced or
// changed meanwhile changes nothing. For the sweep, whose points read their flow files before
// the first point. The first invocation that reads the bytes whole keeps their items with them,
// and the later ones build their flows from those items as a later run of an invocation does.
// Only a regular file is held; another kind (a directory, a FIFO, a device), or one that fails
// while it is read, is left to be read by each invocation as before. False when the file cannot
// be opened.
bool HoldFlowFile(const char* _name);

// Lets go of every flow file held.
void ReleaseHeldFlowFiles();

// The SHA-256 (lower-case hexadecimal) of the flow file that the invocation's first
// ReadInputFile read: of the bytes held or given, or of the file's bytes as they were read (for a
// regular file all of them, also those after the last item); "" before the file is read.
const std::string& FlowFileSha256();

// Whether the flow file's bytes are digested as they are read (from the start of the process:
// yes); an invocation that records no provenance leaves the digest out, and FlowFileSha256 stays
// "" for a file it reads. Bytes held (HoldFlowFile) are always digested.
void DigestFlowFile(bool _on);

// The SHA-256 of the bytes held for the flow file _name (HoldFlowFile), "" when none are held.
std::string HeldFlowFileSha256(const char* _name);

// True once ReadInputFile has kept the items of the whole flow file.
bool FlowFileRecorded();

// Builds the flows from the kept items as ReadInputFile does, but returns false with the failure
// instead of reporting it. Only after FlowFileRecorded().
bool ReplayFlowFile(FlowFileFailure* _failure);

// One flow of a run drawn from the kept items without the tables: its header as AddFlow and the
// walks leave it in the flow table, and the index of its path position 0 in the run's positions.
struct DrawnFlow {
  int sender, receiver, W, M, flowLen;
  int start;
};

// The values that one leg of the flow file gives every hop that its walk appends.
struct LegValues {
  double per_data, per_ear, per_nack, per_ack, per_MAC_ack, cache_weight;
};

// Writes the leg's values into the entry _e of a node that the leg's walk appended: the hop's
// error rates and the raw cache weight.
inline void SetLegValues(const LegValues& _v, Nodeflow* _e) {
  _e->rawWeight = _v.cache_weight;
  _e->per_data = _v.per_data;
  _e->per_ear = _v.per_ear;
  _e->per_nack = _v.per_nack;
  _e->per_ack = _v.per_ack;
  _e->per_MAC_ack = _v.per_MAC_ack;
}

// The field of *_v that row _kind of FlowValueTable() (src/args.h) names.
double* LegField(LegValues* _v, int _kind);

// One leg record of the flow file as the reader takes it, in the file's order: its flow and its
// place among the flow's legs (both from 0, as addresses count them), its waypoint, the path
// positions its walk appended (first to first + hops - 1; hops 0 for a leg to the flow's current
// end) and its values once the invocation's addressed values (flowValueSettings) are applied.
struct FileLeg {
  int flow, leg;
  int dest;
  int first, hops;
  LegValues values;
};

// While _legs is not nullptr, every reading of a flow file (not a replay of its kept items)
// appends each leg record it takes to *_legs, also those that append no hop; for the list of the
// values that a flow file offers to addresses.
void ListFileLegs(std::vector<FileLeg>* _legs);

// The flow file as the first run read it: every flow's header and the legs that move its path
// on. A later run of the invocation builds its flows from these items alone, through the same
// AddFlow and walk, so it draws its random paths exactly as if it had read the file again. A leg
// to the flow's current end appends nothing and draws nothing, so it is not kept: a recording
// holds at most kMaxPathNodes - 1 legs per flow, whatever the file's size. A pipe or a device is
// kept in the same way, so that it is read once however many runs there are.
struct RecordedLeg {
  int dest;
  LegValues values;
};
struct RecordedFlow {
  int source, W, M;
  std::vector<RecordedLeg> legs;
};

// The kept items, flow after flow; they and their leg values stay in place until the kept items
// are forgotten or read anew. Only after FlowFileRecorded().
const std::vector<RecordedFlow>& FlowFileRecording();

// A number that changes whenever the kept items do, for what is formed once from them.
unsigned FlowFileRecordingNumber();

// The window and the packets of a flow from its header (_W, _M) into *_fW, *_fM: -W and -M
// override the file, and M is at most W.
void FlowWindow(int _W, int _M, int* _fW, int* _fM);

// The refusal of flow _i, whose sender is node _source, when AddFlow finds no room for it: the
// flow table is full (_tableFull) or the sender's node already holds its most entries. The line
// "Error: adding flow I" with the reason after it.
std::string AddingFlowFailure(size_t _i, bool _tableFull, int _source);

// Reports _failure as ReadInputFile reports it and ends the invocation with its status.
[[noreturn]] void ReportFlowFileFailure(const FlowFileFailure& _failure);

// Forgets the kept items, so that the next ReadInputFile reads the file.
void ForgetFlowFile();

// Appends a flow with its sender entry and returns its index, or -1 when the flow table or the
// sender's node is full.
int AddFlow(int _source, int _W, int _M);

// Extends flow _flowIndex by a randomised shortest walk to _dest, storing the leg's values on
// every node appended. Ends the process (status 4) rather than write past a table limit.
void RouteTo(int _flowIndex, int _dest, double _per_data, double _per_ear, double _per_nack,
             double _per_ack, double _per_MAC_ack, double _cache_weight);

#endif  // VELMORA_NETWORK_NETWORK_H_
