#include "evaluation/drawn_run.h"

#include <algorithm>
#include <cstring>

size_t DrawnRun::Bytes() const {
  return flows.capacity() * sizeof(DrawnFlow) +
         (path.capacity() + nodeAt.capacity() + used.capacity() + usedBegin.capacity()) *
             sizeof(int) +
         entries.capacity() * sizeof(Nodeflow) +
         (row.capacity() + ackRow.capacity() + PEP.capacity() + probAckErr.capacity() +
          probAckArrived.capacity()) *
             sizeof(double);
}

void CaptureRun(int _run, DrawnRun* _out) {
  DrawnRun& r = *_out;
  r.run = _run;
  r.used.assign(usedNodes, usedNodes + numUsedNodes);
  r.usedBegin.resize(numUsedNodes + 1);
  // Each used node's index in r.used, by grid index (-1: not used).
  int slot[kGridSize * kGridSize];
  std::fill(slot, slot + kGridSize * kGridSize, -1);
  int total = 0;
  for (int k = 0; k < numUsedNodes; k++) {
    slot[usedNodes[k]] = k;
    r.usedBegin[k] = total;
    total += nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize].numFlows;
  }
  r.usedBegin[numUsedNodes] = total;
  r.entries.resize(total);
  // Most nodes hold one or two entries: copied one by one rather than by a call per node.
  Nodeflow* to = r.entries.data();
  for (int k = 0; k < numUsedNodes; k++) {
    const Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    for (int e = 0; e < n.numFlows; e++) *to++ = n.flows[e];
  }
  r.flows.resize(numFlows);
  int positions = 0;
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    r.flows[i] = {f.sender, f.receiver, f.W, f.M, f.flowLen, positions};
    positions += HeldPositions(f.flowLen);
  }
  r.path.resize(positions);
  r.nodeAt.resize(positions);
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    const int len = HeldPositions(f.flowLen);
    int* path = r.path.data() + r.flows[i].start;
    int* at = r.nodeAt.data() + r.flows[i].start;
    for (int j = 0; j < len; j++) {
      const int id = f.nodes[j];
      path[j] = id;
      at[j] = slot[NodeX(id) * kGridSize + NodeY(id)];
    }
  }
  // The evaluation writes every position of both rows.
  r.row.resize(positions);
  r.ackRow.resize(positions);
  r.PEP.assign(numFlows, 0.0);
  r.probAckErr.assign(numFlows, 0.0);
  r.probAckArrived.assign(numFlows, 0.0);
}

namespace {

void WriteFlowTable(const DrawnRun& _r) {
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
}

}  // namespace

void RestoreFlowTable(const DrawnRun& _r) {
  for (int i = 0; i < numFlows; i++) ClearFlow(&flows[i]);
  WriteFlowTable(_r);
}

void RestoreRun(const DrawnRun& _r) {
  ClearNetwork();
  WriteFlowTable(_r);
  numUsedNodes = static_cast<int>(_r.used.size());
  for (int k = 0; k < numUsedNodes; k++) {
    usedNodes[k] = _r.used[k];
    Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    n.numFlows = _r.usedBegin[k + 1] - _r.usedBegin[k];
    if (n.numFlows > 0)
      memcpy(n.flows, &_r.entries[_r.usedBegin[k]], sizeof(Nodeflow) * n.numFlows);
  }
}
