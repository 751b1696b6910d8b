#include "evaluation/drawn_run.h"

#include <cstring>

size_t DrawnRun::Bytes() const {
  return flows.capacity() * sizeof(DrawnFlow) +
         (path.capacity() + first.capacity() + used.capacity() + usedEntries.capacity()) *
             sizeof(int) +
         entries.capacity() * sizeof(Nodeflow) +
         (row.capacity() + ackRow.capacity() + PEP.capacity() + probAckErr.capacity() +
          probAckArrived.capacity()) *
             sizeof(double);
}

void CaptureRun(int _run, DrawnRun* _out) {
  DrawnRun& r = *_out;
  r.run = _run;
  r.flows.clear();
  r.path.clear();
  r.first.clear();
  r.used.assign(usedNodes, usedNodes + numUsedNodes);
  r.usedEntries.clear();
  r.entries.clear();
  // Where each used node's entries begin in r.entries, by grid index.
  int begin[kGridSize * kGridSize];
  for (int k = 0; k < numUsedNodes; k++) {
    const Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    begin[usedNodes[k]] = static_cast<int>(r.entries.size());
    r.usedEntries.push_back(n.numFlows);
    r.entries.insert(r.entries.end(), n.flows, n.flows + n.numFlows);
  }
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    const int len = HeldPositions(f.flowLen);
    r.flows.push_back({f.sender, f.receiver, f.W, f.M, f.flowLen, static_cast<int>(r.path.size())});
    for (int j = 0; j < len; j++) {
      const int id = f.nodes[j];
      r.path.push_back(id);
      const Node& n = nodes[NodeX(id)][NodeY(id)];
      const Nodeflow* e = FirstEntry(n, i);
      // A node with an entry is a used node.
      r.first.push_back(e == nullptr ? -1
                                     : begin[NodeX(id) * kGridSize + NodeY(id)] +
                                           static_cast<int>(e - n.flows));
    }
  }
  r.row.assign(r.path.size(), 0.0);
  r.ackRow.assign(r.path.size(), 0.0);
  r.PEP.assign(numFlows, 0.0);
  r.probAckErr.assign(numFlows, 0.0);
  r.probAckArrived.assign(numFlows, 0.0);
}

void RestoreRun(const DrawnRun& _r) {
  ClearNetwork();
  numFlows = static_cast<int>(_r.flows.size());
  for (int i = 0; i < numFlows; i++) {
    const DrawnFlow& d = _r.flows[i];
    Flow& f = flows[i];
    f.sender = d.sender;
    f.receiver = d.receiver;
    f.W = d.W;
    f.M = d.M;
    f.flowLen = d.flowLen;
    const int len = HeldPositions(d.flowLen);
    if (len > 0) memcpy(f.nodes, &_r.path[d.start], sizeof(int) * len);
  }
  numUsedNodes = static_cast<int>(_r.used.size());
  size_t at = 0;
  for (int k = 0; k < numUsedNodes; k++) {
    usedNodes[k] = _r.used[k];
    Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    n.numFlows = _r.usedEntries[k];
    if (n.numFlows > 0) memcpy(n.flows, &_r.entries[at], sizeof(Nodeflow) * n.numFlows);
    at += static_cast<size_t>(n.numFlows);
  }
}
