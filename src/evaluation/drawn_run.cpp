#include "evaluation/drawn_run.h"

#include <cstring>

size_t DrawnRun::Bytes() const {
  return flows.capacity() * sizeof(DrawnFlow) +
         (path.capacity() + firstAt.capacity()) * sizeof(int) +
         entries.capacity() * sizeof(Nodeflow) +
         (row.capacity() + ackRow.capacity() + PEP.capacity() + probAckArrived.capacity()) *
             sizeof(double);
}

void CaptureRun(int _run, DrawnRun* _out) {
  DrawnRun& r = *_out;
  r.run = _run;
  r.flows.resize(numFlows);
  int positions = 0;
  for (int i = 0; i < numFlows; i++) {
    const Flow& f = flows[i];
    r.flows[i] = {f.sender, f.receiver, f.W, f.M, f.flowLen, positions};
    positions += HeldPositions(f.flowLen);
  }
  r.path.resize(positions);
  r.entries.resize(positions);
  r.firstAt.resize(positions);
  for (int i = 0; i < numFlows; i++) {
    const int len = HeldPositions(flows[i].flowLen);
    if (len > 0) memcpy(&r.path[r.flows[i].start], flows[i].nodes, sizeof(int) * len);
  }
  // Each entry goes to the position it was made for; a flow's entries at a node follow one
  // another, the first of them being the one that FirstEntry finds.
  for (int k = 0; k < numUsedNodes; k++) {
    const Node& n = nodes[usedNodes[k] / kGridSize][usedNodes[k] % kGridSize];
    int first = 0;
    for (int e = 0; e < n.numFlows; e++) {
      const Nodeflow& entry = n.flows[e];
      if (e == 0 || entry.flowIndex != n.flows[e - 1].flowIndex) first = e;
      const int start = r.flows[entry.flowIndex].start;
      r.entries[start + entry.nodePos] = entry;
      r.firstAt[start + entry.nodePos] = start + n.flows[first].nodePos;
    }
  }
  // The evaluation writes every position of both rows.
  r.row.resize(positions);
  r.ackRow.resize(positions);
  r.PEP.assign(numFlows, 0.0);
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
  // The entries in the order the drawing made them; a node is used from its first.
  for (int i = 0; i < numFlows; i++) {
    const int start = _r.flows[i].start, len = HeldPositions(_r.flows[i].flowLen);
    for (int j = 0; j < len; j++) {
      const int id = _r.path[start + j];
      Node& n = nodes[NodeX(id)][NodeY(id)];
      if (n.numFlows == 0) usedNodes[numUsedNodes++] = NodeX(id) * kGridSize + NodeY(id);
      n.flows[n.numFlows++] = _r.entries[start + j];
    }
  }
}
