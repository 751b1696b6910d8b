#include "ahead/held_paths.h"

#include <algorithm>
#include <string>
#include <vector>

#include "check.h"
#include "network/walk.h"

namespace {

// Whether the node limit is out of reach: 1 when no run of the kept items can give any node
// more than kMaxNodeFlows entries, whatever its paths, 0 when some run might, -1 not yet known.
int nodeLimitOutOfReach = -1;
unsigned nodeLimitFor = 0;  // the kept items' number that nodeLimitOutOfReach is for

// What every run of the kept items draws alike, formed once from them: the path positions of
// all flows (a walk is a shortest grid path, so its length is known before the first draw, and a
// path beyond kMaxPathNodes fails before its leg's first step, so no more are ever drawn), the
// flows as DrawFlowPaths gives them, and the two distances of every leg that starts off both
// axes of its end, the only legs that draw.
struct RecordedPlan {
  bool ready = false;
  unsigned of = 0;  // the kept items' number that the plan is formed from
  size_t positions = 0;
  std::vector<DrawnFlow> flows;
  struct Diagonal {
    int restX, restY;
  };
  std::vector<Diagonal> diagonals;
};
RecordedPlan plan;

const RecordedPlan& Plan() {
  if (!plan.ready || plan.of != FlowFileRecordingNumber()) {
    plan.of = FlowFileRecordingNumber();
    plan.positions = 0;
    plan.flows.clear();
    plan.diagonals.clear();
    for (const RecordedFlow& r : FlowFileRecording()) {
      DrawnFlow f{r.source, r.source, 0, 0, 1, static_cast<int>(plan.positions)};
      FlowWindow(r.W, r.M, &f.W, &f.M);
      for (const RecordedLeg& l : r.legs) {
        const int restX = AbsDiff(NodeX(l.dest), NodeX(f.receiver));
        const int restY = AbsDiff(NodeY(l.dest), NodeY(f.receiver));
        if (restX > 0 && restY > 0) plan.diagonals.push_back({restX, restY});
        f.flowLen += restX + restY;
        f.receiver = l.dest;
      }
      plan.positions += f.flowLen;
      plan.flows.push_back(f);
    }
    plan.ready = true;
  }
  return plan;
}

// A node's entries in a run are the flows that start at it and the walks that pass it, and a
// walk, being a shortest grid path, passes each node of its leg's rectangle (the leg's start
// excepted) at most once: the count of those over all legs bounds every run's entries.
bool NodeLimitOutOfReach() {
  if (nodeLimitOutOfReach < 0 || nodeLimitFor != FlowFileRecordingNumber()) {
    nodeLimitFor = FlowFileRecordingNumber();
    // Rectangles added as two-dimensional differences, summed up once.
    long bound[kGridSize + 1][kGridSize + 1] = {};
    auto add = [&](int _x0, int _y0, int _x1, int _y1, long _v) {
      bound[_x0][_y0] += _v;
      bound[_x1 + 1][_y0] -= _v;
      bound[_x0][_y1 + 1] -= _v;
      bound[_x1 + 1][_y1 + 1] += _v;
    };
    for (const RecordedFlow& r : FlowFileRecording()) {
      int at = r.source;
      add(NodeX(at), NodeY(at), NodeX(at), NodeY(at), 1);
      for (const RecordedLeg& l : r.legs) {
        add(std::min(NodeX(at), NodeX(l.dest)), std::min(NodeY(at), NodeY(l.dest)),
            std::max(NodeX(at), NodeX(l.dest)), std::max(NodeY(at), NodeY(l.dest)), 1);
        add(NodeX(at), NodeY(at), NodeX(at), NodeY(at), -1);
        at = l.dest;
      }
    }
    bool reachable = false;
    for (int x = 0; x < kGridSize; x++)
      for (int y = 0; y < kGridSize; y++) {
        if (x > 0) bound[x][y] += bound[x - 1][y];
        if (y > 0) bound[x][y] += bound[x][y - 1];
        if (x > 0 && y > 0) bound[x][y] -= bound[x - 1][y - 1];
        reachable = reachable || bound[x][y] > kMaxNodeFlows;
      }
    nodeLimitOutOfReach = reachable ? 0 : 1;
  }
  return nodeLimitOutOfReach == 1;
}

}  // namespace

bool AxesDetermineThePaths() { return FlowFileRecorded() && NodeLimitOutOfReach(); }

void DrawFlowAxes(std::vector<DrawnFlow>* _flows, std::vector<unsigned char>* _axes) {
  // Axis choices alone hold a run only where no drawing of the paths can fail.
  VELMORA_ASSERT(AxesDetermineThePaths());
  const RecordedPlan& p = Plan();
  *_flows = p.flows;
  // At most one draw per step.
  _axes->resize(p.positions);
  unsigned char* axes = _axes->data();
  int drawn = 0;
  for (RecordedPlan::Diagonal d : p.diagonals) {
    // As the walk draws: one draw per step while both coordinates still differ, each step
    // closing one of the two distances.
    while (d.restX > 0 && d.restY > 0) {
      const bool alongX = DrawAxis();
      axes[drawn++] = alongX;
      if (alongX)
        d.restX--;
      else
        d.restY--;
    }
  }
  VELMORA_ASSERT(static_cast<size_t>(drawn) <= p.positions);
  _axes->resize(drawn);
}

void WalkFlowAxes(const std::vector<unsigned char>& _axes, const std::vector<DrawnFlow>& _flows,
                  std::vector<int>* _path, std::vector<const LegValues*>* _legs) {
  const std::vector<RecordedFlow>& recording = FlowFileRecording();
  VELMORA_ASSERT(_flows.size() == recording.size());
  const size_t positions =
      _flows.empty() ? 0 : static_cast<size_t>(_flows.back().start + _flows.back().flowLen);
  _path->resize(positions);
  _legs->resize(positions);
  int* path = _path->data();
  const LegValues** legs = _legs->data();
  size_t next = 0;
  std::string unused;
  for (size_t i = 0; i < _flows.size(); i++) {
    const RecordedFlow& r = recording[i];
    int count = _flows[i].start, receiver = r.source, flowLen = 1;
    path[count] = r.source;
    legs[count++] = nullptr;
    for (const RecordedLeg& l : r.legs) {
      const LegValues* values = &l.values;
      WalkLeg(
          static_cast<int>(i), &receiver, &flowLen, l.dest, [&] {
            VELMORA_ASSERT(next < _axes.size());
            return _axes[next++] != 0;
          },
          [&](int _x, int _y, int) {
            path[count] = MakeNodeID(_x, _y);
            legs[count++] = values;
            return true;
          },
          &unused);
    }
    VELMORA_ASSERT(count == _flows[i].start + _flows[i].flowLen);
  }
  // Every choice drawn is walked, and none beyond them.
  VELMORA_ASSERT(next == _axes.size());
}

bool DrawFlowPaths(std::vector<DrawnFlow>* _flows, std::vector<int>* _path,
                   std::vector<const LegValues*>* _legs, FlowFileFailure* _failure) {
  const std::vector<RecordedFlow>& recording = FlowFileRecording();
  const size_t positions = Plan().positions;
  _flows->resize(recording.size());
  _path->resize(positions);
  _legs->resize(positions);
  int* path = _path->data();
  const LegValues** legs = _legs->data();
  int count = 0;  // positions drawn so far
  // The entries that each node would hold so far, for the limit of a node's entries: cleared
  // again, along the positions drawn, before returning.
  static thread_local int held[kGridSize * kGridSize];
  auto clearHeld = [&] {
    for (int p = 0; p < count; p++) held[NodeX(path[p]) * kGridSize + NodeY(path[p])] = 0;
  };
  for (size_t i = 0; i < recording.size(); i++) {
    const RecordedFlow& r = recording[i];
    const int cell = NodeX(r.source) * kGridSize + NodeY(r.source);
    // As AddFlow: the flow table holds as many flows as the file, which it held when read.
    if (i >= static_cast<size_t>(kMaxFlows) || held[cell] >= kMaxNodeFlows) {
      _failure->message = AddingFlowFailure(i, i >= static_cast<size_t>(kMaxFlows), r.source);
      _failure->status = 4;
      clearHeld();
      return false;
    }
    held[cell]++;
    DrawnFlow& f = (*_flows)[i];
    f = {r.source, r.source, 0, 0, 1, count};
    FlowWindow(r.W, r.M, &f.W, &f.M);
    path[count] = r.source;
    legs[count++] = nullptr;
    const int fid = static_cast<int>(i);
    for (const RecordedLeg& l : r.legs) {
      const LegValues* values = &l.values;
      if (!WalkLeg(
              fid, &f.receiver, &f.flowLen, l.dest, [] { return DrawAxis(); },
              [&](int _x, int _y, int) {
                int& entries = held[_x * kGridSize + _y];
                if (entries >= kMaxNodeFlows) return false;
                entries++;
                path[count] = MakeNodeID(_x, _y);
                legs[count++] = values;
                return true;
              },
              &_failure->message)) {
        _failure->status = 4;
        clearHeld();
        return false;
      }
    }
  }
  clearHeld();
  return true;
}

