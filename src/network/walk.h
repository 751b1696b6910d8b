// The randomised shortest walk through a leg of the flow file, written once for its two users: the
// tables' walk (RouteTo, in network.cpp) and the runs drawn ahead (ahead/held_paths.cpp), so that
// both take the same draws from the random sequence in the same order. A header without a source.
#ifndef VELMORA_NETWORK_WALK_H_
#define VELMORA_NETWORK_WALK_H_

#include <cstdio>
#include <cstdlib>
#include <string>

#include "network/network.h"

inline int AbsDiff(int _a, int _b) { return _a > _b ? _a - _b : _b - _a; }

// One draw of a walk: whether the step goes along x, with equal chance.
inline bool DrawAxis() {
  double r = rand() / 2147483647.0;
  return r < 0.5;
}

// The randomised shortest walk of flow _flowIndex from its current end (*_receiver, with
// *_flowLen positions so far) to _dest. _alongX() gives each axis choice; _append(x, y, n)
// appends the node as path position n, or returns false, appending nothing, when the node
// cannot take another entry. Returns false, with the message line of the limit that the walk would
// pass in *_error, instead of reporting it, so that a caller can report it in its own time. The
// tables' walk and the held drawing both walk here, so they draw from the random sequence alike.
template <typename AlongX, typename Append>
inline bool WalkLeg(int _flowIndex, int* _receiver, int* _flowLen, int _dest, AlongX _alongX,
                    Append _append, std::string* _error) {
  int cur = *_receiver;
  int x = NodeX(cur), y = NodeY(cur);
  *_receiver = _dest;
  int dx = NodeX(_dest), dy = NodeY(_dest);
  char line[128];

  // The walk is a shortest grid path, so its length is known before the first step.
  if (*_flowLen + AbsDiff(dx, x) + AbsDiff(dy, y) > kMaxPathNodes) {
    snprintf(line, sizeof(line), "Error: path of flow %d would exceed %d nodes\n", _flowIndex,
             kMaxPathNodes);
    *_error = line;
    return false;
  }

  // The positions so far, kept apart from what _append writes.
  int len = *_flowLen;
  while (MakeNodeID(x, y) != _dest) {
    // While both coordinates differ, one draw chooses the axis with equal chance; once one
    // matches, the walk runs straight and draws nothing.
    bool alongX;
    if (dx != x && dy != y) {
      alongX = _alongX();
    } else {
      alongX = dx != x;
    }
    if (alongX)
      x += dx > x ? 1 : -1;
    else
      y += dy > y ? 1 : -1;

    if (!_append(x, y, len)) {
      snprintf(line, sizeof(line),
               "Error: node %x of flow %d would hold more than %d flow entries\n", MakeNodeID(x, y),
               _flowIndex, kMaxNodeFlows);
      *_error = line;
      *_flowLen = len;
      return false;
    }
    len++;
  }
  *_flowLen = len;
  return true;
}

#endif  // VELMORA_NETWORK_WALK_H_
