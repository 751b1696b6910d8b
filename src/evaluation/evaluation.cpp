#include "evaluation/evaluation.h"

#include <cmath>
#include <cstring>

#include "CF/CF.h"
#include "args.h"

double cp[kHopVectorSize], PE_data[kHopVectorSize], PE_ear[kHopVectorSize],
    PE_nack[kHopVectorSize], PE_ack[kHopVectorSize];
double costDataS[kHopVectorSize], costDataF[kHopVectorSize], costEarS[kHopVectorSize],
    costEarF[kHopVectorSize], costNackS[kHopVectorSize], costNackF[kHopVectorSize],
    costAckS[kHopVectorSize], costAckF[kHopVectorSize];

double CF_node[kMaxFlows][kMaxPathNodes];
double CF_node_ack[kMaxFlows][kMaxPathNodes];

double CFi[kMaxFlows], PEPi[kMaxFlows], PACKi[kMaxFlows];
double CF, CF_stddev, CF_max, CF_min;

double mo_CF = 1e30, mo_CF_stddev, mo_CF_max, mo_CF_min;
int mo_run;
double mo_CFi[kMaxFlows], mo_PEPi[kMaxFlows], mo_PACKi[kMaxFlows];
Flow mo_flows[kMaxFlows];
Node mo_nodes[kGridSize][kGridSize];
double Mo_CF = 0, Mo_CF_stddev, Mo_CF_max, Mo_CF_min;
int Mo_run;
double Mo_CFi[kMaxFlows], Mo_PEPi[kMaxFlows], Mo_PACKi[kMaxFlows];
Flow Mo_flows[kMaxFlows];
Node Mo_nodes[kGridSize][kGridSize];

int TargetHops(int _nhops) {
  if (args.targetHops >= 0 && args.targetHops <= _nhops) return args.targetHops;
  return _nhops;
}

namespace {

// Fills index 0..nhops of the per-hop vectors of flow _i from the entries of its path.
void FillHopVectors(int _i, int _nhops) {
  cp[0] = 1.0;
  PE_data[0] = PE_ear[0] = PE_nack[0] = PE_ack[0] = 0;
  costDataS[0] = costDataF[0] = costEarS[0] = costEarF[0] = 0;
  costNackS[0] = costNackF[0] = costAckS[0] = costAckF[0] = 0;
  const int rtx = args.rtx;
  for (int h = 1; h <= _nhops; h++) {
    double mack = GetPERMack(_i, h);
    double pdata = GetPERdata(_i, h), pear = GetPERear(_i, h);
    double pnack = GetPERnack(_i, h), pack = GetPERack(_i, h);
    cp[h] = GetP(_i, h);
    PE_data[h] = MAC_PE(pdata, mack, rtx);
    PE_ear[h] = MAC_PE(pear, mack, rtx);
    PE_nack[h] = MAC_PE(pnack, mack, rtx);
    PE_ack[h] = MAC_PE(pack, mack, rtx);
    costDataS[h] = MAC_TxCost_Link(1, pdata, mack, rtx);
    costDataF[h] = MAC_TxCost_Link(0, pdata, mack, rtx);
    costEarS[h] = MAC_TxCost_Link(1, pear, mack, rtx);
    costEarF[h] = MAC_TxCost_Link(0, pear, mack, rtx);
    costNackS[h] = MAC_TxCost_Link(1, pnack, mack, rtx);
    costNackF[h] = MAC_TxCost_Link(0, pnack, mack, rtx);
    costAckS[h] = MAC_TxCost_Link(1, pack, mack, rtx);
    costAckF[h] = MAC_TxCost_Link(0, pack, mack, rtx);
  }
}

// Evaluates flow _i with the literal cost model: its delivery probability, its cost row and
// cost, and the final-acknowledgement model.
void EvaluateFlow(int _i) {
  ResetCache();
  const int W = flows[_i].W;
  const int M = flows[_i].M;
  const int nhops = flows[_i].flowLen - 1;
  FillHopVectors(_i, nhops);
  const int targetHops = TargetHops(nhops);

  PEPi[_i] = Pep(nhops, targetHops, args.iterations, PE_data, PE_nack, PE_ear, cp, W, M, args.ear);

  double* row = CF_node[_i];
  for (int n = 1; n <= args.iterations; n++)
    for (int m = 0; m <= targetHops; m++)
      CF_MAC(nhops, m, n, PE_data, PE_nack, PE_ear, cp, costDataS, costDataF, costNackS,
             costNackF, costEarS, costEarF, W, M, args.ear, args.nack, args.nackTOSrc, row);

  // The flow's cost is its row total; every position's final value also goes to the node that
  // stands there, before compensation and without the acknowledgement cost.
  CFi[_i] = 0;
  for (int j = 0; j <= nhops; j++) {
    CFi[_i] = CFi[_i] + row[j];
    int id = flows[_i].nodes[j];
    nodes[NodeX(id)][NodeY(id)].cost += row[j];
  }
  if (args.CFCompensation) CFi[_i] = CFi[_i] / PEPi[_i];

  PACKi[_i] = 0;
  if (args.ackIterations > 0) {
    // The whole window arrived (PEP^W) and some attempt's ACK reached the source.
    double windowDelivered = pow(PEPi[_i], static_cast<double>(W));
    PACKi[_i] = windowDelivered *
                (1 - ProbACKerr(nhops, args.ackIterations, PE_ear, PE_ack, args.ear));
    // Each attempt's cost enters once, already weighted by the probability that every earlier
    // attempt failed; the whole row then counts only when the window arrived.
    double* ackRow = CF_node_ack[_i];
    for (int n = 1; n <= args.ackIterations; n++)
      CostACK(nhops, n, PE_ear, PE_ack, costEarS, costEarF, costAckS, costAckF, W, args.ear,
              ackRow);
    double cost_ack = 0;
    for (int j = 0; j <= nhops; j++) cost_ack = windowDelivered * ackRow[j] + cost_ack;
    if (args.CFCompensation) cost_ack = cost_ack / PACKi[_i];
    CFi[_i] = CFi[_i] + cost_ack;
  }
  CF = CF + CFi[_i];
}

void TakeSnapshot(int _run, double* _CF, double* _stddev, double* _max, double* _min, int* _runOut,
                  double* _CFi, double* _PEPi, double* _PACKi, Flow* _flows,
                  Node (*_nodes)[kGridSize]) {
  *_CF = CF;
  *_stddev = CF_stddev;
  *_max = CF_max;
  *_min = CF_min;
  *_runOut = _run;
  memcpy(_CFi, CFi, sizeof(double) * numFlows);
  memcpy(_PEPi, PEPi, sizeof(double) * numFlows);
  memcpy(_PACKi, PACKi, sizeof(double) * numFlows);
  memcpy(_flows, flows, sizeof(Flow) * numFlows);
  memcpy(_nodes, nodes, sizeof(nodes));
}

}  // namespace

void CalculateRunStatistics(int _run) {
  CF = CF / static_cast<double>(numFlows);
  CF_max = CFi[0];
  CF_min = CFi[0];
  for (int i = 0; i < numFlows; i++) {
    CF_stddev = (CFi[i] - CF) * (CFi[i] - CF) + CF_stddev;
    if (CFi[i] > CF_max) CF_max = CFi[i];
    if (CF_min > CFi[i]) CF_min = CFi[i];
  }
  CF_stddev = sqrt(CF_stddev / numFlows);
  if (args.outminonly == 0) return;

  // Strict comparisons: on ties the earlier run stays, a mean of 0 never becomes the highest
  // and a mean of 1e30 never the lowest; a not-a-number mean replaces neither.
  if (mo_CF > CF)
    TakeSnapshot(_run, &mo_CF, &mo_CF_stddev, &mo_CF_max, &mo_CF_min, &mo_run, mo_CFi, mo_PEPi,
                 mo_PACKi, mo_flows, mo_nodes);
  if (CF > Mo_CF)
    TakeSnapshot(_run, &Mo_CF, &Mo_CF_stddev, &Mo_CF_max, &Mo_CF_min, &Mo_run, Mo_CFi, Mo_PEPi,
                 Mo_PACKi, Mo_flows, Mo_nodes);
}

void CalculateCF(int _run) {
  CF = 0;
  CF_stddev = 0;
  memset(CFi, 0, sizeof(CFi));
  memset(PEPi, 0, sizeof(PEPi));
  memset(CF_node, 0, sizeof(CF_node));
  memset(CF_node_ack, 0, sizeof(CF_node_ack));
  EnableCache(1);
  for (int i = 0; i < numFlows; i++) EvaluateFlow(i);
  CalculateRunStatistics(_run);
}
