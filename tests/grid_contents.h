// A grid's and a flow table's contents as bytes, for tests that compare two of them: every
// node's name (or not), count and cost and the bytes of its entries, in grid order; every flow's
// header and path. Where in a store a node's entries or a flow's path lie, and how much room
// their block has, is no part of what the tables hold.
#ifndef VELMORA_TESTS_GRID_CONTENTS_H_
#define VELMORA_TESTS_GRID_CONTENTS_H_

#include <string>

#include "network/network.h"

// One node's contents: its count, cost and entries, and its name with _names (a kept set keeps
// the names of the nodes that an earlier kept run used, so they tell only which runs came before).
inline std::string NodeContents(const Node& _n, bool _names = false) {
  std::string bytes;
  const int name = _names ? _n.nodeID : 0;
  bytes.append(reinterpret_cast<const char*>(&name), sizeof(name));
  bytes.append(reinterpret_cast<const char*>(&_n.numFlows), sizeof(_n.numFlows));
  bytes.append(reinterpret_cast<const char*>(&_n.cost), sizeof(_n.cost));
  if (_n.numFlows > 0)
    bytes.append(reinterpret_cast<const char*>(_n.flows), sizeof(Nodeflow) * _n.numFlows);
  return bytes;
}

inline std::string GridContents(const Node (*_grid)[kGridSize], bool _names = true) {
  std::string bytes;
  for (int x = 0; x < kGridSize; x++)
    for (int y = 0; y < kGridSize; y++) bytes += NodeContents(_grid[x][y], _names);
  return bytes;
}

// One flow's header and path.
inline std::string FlowContents(const Flow& _f) {
  const int header[] = {_f.sender, _f.receiver, _f.W, _f.M, _f.flowLen};
  std::string bytes(reinterpret_cast<const char*>(header), sizeof(header));
  const int len = HeldPositions(_f.flowLen);
  if (len > 0) bytes.append(reinterpret_cast<const char*>(_f.nodes), sizeof(int) * len);
  return bytes;
}

inline std::string FlowTableContents(const Flow* _flows) {
  std::string bytes;
  for (int i = 0; i < kMaxFlows; i++) bytes += FlowContents(_flows[i]);
  return bytes;
}

#endif  // VELMORA_TESTS_GRID_CONTENTS_H_
