#include "CF/fast_model.h"

#include <cfloat>
#include <cmath>

// Notation of the model: n hops, position 0 the source and n the receiver; S(a, b), U(a, b) and
// N(a, b) the products over hops a..b of (1 - PE), (1 - cp) and (1 - PE_nack); E the EAR's
// chance to cross the whole path (1 without EAR); A_j(h) the chance that a retransmission from
// holder j leaves its furthest copy at h (1 for h = j, S(j+1, h) cp[h] beyond).
//
// After iteration k the packet is in state -1 (lost), 0 (source only), h (furthest holder) or n
// (delivered). An iteration from state j either moves the packet (the EAR and the NACK arrive,
// weight E N(j+1, n), and the holder's retransmission ends in a state h >= j) or leaves it in
// state j (the EAR or the NACK is lost). Every charge of iteration k is a fixed cost vector per
// unit of probability of the state j that the iteration starts from, so the cost of all
// iterations is sum_j Q(j) C_j with Q(j) the probability of state j summed over the iterations
// that are charged. Only the state distribution has to be iterated.

namespace {

// Product over x = _a.._b of (1 - _v[x]), in ascending hop order from 1; 1 for an empty range.
double ComplementProduct(const double* _v, int _a, int _b) {
  double p = 1.0;
  for (int x = _a; x <= _b; x++) p = p * (1 - _v[x]);
  return p;
}

void Grow(std::vector<double>* _v, size_t _size) {
  if (_v->size() < _size) _v->resize(_size);
}

// Index of T[h][j] (j <= h < n) in the packed lower triangle, row by row: state h gathers its
// moves from j = 0..h from one contiguous run.
inline size_t Tri(int _h, int _j) { return static_cast<size_t>(_h) * (_h + 1) / 2 + _j; }

// The probability that some final ACK has arrived within _attempts attempts, where the first
// attempt succeeds with probability _first and every later one with _later: 1 - (1 - _first)
// (1 - _later)^(_attempts - 1). Formed as 1 - err it keeps only the digits of err that lie above
// the rounding of 1 (eight of them where an ACK of 22 hops at an error rate of 0.559 succeeds
// with 1.5e-8, none below 1e-16); from the logarithm of err it keeps them all. Probabilities
// outside [0, 1] have no logarithm: there it is the model's own 1 - _err.
double ProbAckArrived(double _first, double _later, int _attempts, double _err) {
  if (!(_first >= 0 && _first <= 1 && _later >= 0 && _later <= 1)) return 1 - _err;
  double logErr = std::log1p(-_first);
  if (_attempts > 1) logErr += (_attempts - 1) * std::log1p(-_later);
  return -std::expm1(logErr);
}

// The probability that no final ACK has arrived after each attempt, and the attempts' costs per
// position, formed exactly as the literal model forms them (the same products in the same order),
// so that the acknowledgement figures match it bit for bit.
void EvaluateAcknowledgement(const HopVectors& _v, const FastSettings& _s, FastWorkspace* _ws,
                             double* _ackRow, FastResult* _out) {
  const int N = _v.nhops;
  const int attempts = _s.ackIterations;
  const double* PE_ack = _v.PE_ack;
  const double* PE_ear = _v.PE_ear;
  const int W = _v.W;

  double prob_ack = 1;
  double prob_ear = 1;
  for (int g = 1; g <= N; g++) {
    prob_ack = (1 - PE_ack[g]) * prob_ack;
    if (_s.ear) prob_ear = (1 - PE_ear[g]) * prob_ear;
  }
  std::vector<double>& err = _ws->ackErr;
  Grow(&err, attempts + 1);
  err[1] = 1 - prob_ack;
  for (int k = 2; k <= attempts; k++) err[k] = err[k - 1] * (1 - prob_ear * prob_ack);
  _out->probAckErr = err[attempts];
  _out->probAckArrived = ProbAckArrived(prob_ack, prob_ear * prob_ack, attempts, err[attempts]);

  // R(g): the ACK's journey ends at position g (lost on hop g, or g = 0: at the source).
  // L(g): the EAR crosses hops 1..g and is lost on hop g + 1.
  std::vector<double>& R = _ws->R;
  std::vector<double>& L = _ws->L;
  Grow(&R, N + 1);
  Grow(&L, N + 1);
  for (int g = 0; g <= N; g++) {
    double p = 1;
    for (int f = g + 1; f <= N; f++) p = p * (1 - PE_ack[f]);
    if (g >= 1) p = p * PE_ack[g];
    R[g] = p;
  }
  for (int g = 0; g <= N - 1; g++) {
    double p = 1;
    for (int f = 1; f <= g; f++) p = p * (1 - PE_ear[f]);
    L[g] = p * PE_ear[g + 1];
  }
  const double D = _s.ear ? ComplementProduct(PE_ear, 1, N) : 1.0;
  const double* costAckS = _v.costAckS;
  const double* costAckF = _v.costAckF;
  const double* costEarS = _v.costEarS;
  const double* costEarF = _v.costEarF;

  // Attempt 1: the receiver's ACK alone.
  for (int g = N; g >= 0; g--) {
    double r = R[g];
    for (int z = g + 1; z <= N; z++) _ackRow[z] += costAckS[z] * r / W;
    if (g >= 1) _ackRow[g] += costAckF[g] * r / W;
  }
  // Later attempts, while no ACK has arrived: the source's EAR, then a new ACK.
  for (int k = 2; k <= attempts; k++) {
    double K = err[k - 1];
    if (_s.ear) {
      for (int g = 0; g <= N - 1; g++) {
        for (int z = 1; z <= g; z++) _ackRow[z - 1] += K * L[g] * costEarS[z] / W;
        _ackRow[g] += K * L[g] * costEarF[g + 1] / W;
      }
    }
    for (int g = N; g >= 0; g--) {
      double w = K * D * R[g];
      if (_s.ear)
        for (int z = 1; z <= N; z++) _ackRow[z - 1] += w * costEarS[z] / W;
      for (int z = g + 1; z <= N; z++) _ackRow[z] += w * costAckS[z] / W;
      if (g >= 1) _ackRow[g] += w * costAckF[g] / W;
    }
  }
}

}  // namespace

void EvaluateFlowFast(const HopVectors& _v, const FastSettings& _s, FastWorkspace* _ws,
                      double* _row, double* _ackRow, FastResult* _out) {
  const int n = _v.nhops;
  for (int p = 0; p <= n; p++) _row[p] = _ackRow[p] = 0;
  _out->probAckErr = _out->probAckArrived = 0;
  // A path of the source alone: the packet is at its destination from the start, and no hop,
  // data or acknowledgement, costs anything.
  if (n == 0) {
    _out->PEP = 1.0;
    // Its acknowledgement has nothing to cross: the first attempt arrives.
    if (_s.ackIterations > 0) _out->probAckArrived = 1.0;
    return;
  }

  const double* PE = _v.PE_data;
  const double* PE_nack = _v.PE_nack;
  const double* PE_ear = _v.PE_ear;
  const double* cp = _v.cp;
  const int W = _v.W;
  const int M = _v.M;
  const double c = W;
  const int K = _s.iterations;
  const int th = _s.targetHops;
  // States that iterations are charged from: those that can end in a state up to the target.
  const int H = th < n - 1 ? th : n - 1;

  FastWorkspace& ws = *_ws;
  Grow(&ws.T, static_cast<size_t>(n) * (n + 1) / 2);
  for (std::vector<double>* v :
       {&ws.p, &ws.next, &ws.Q, &ws.Ssuf, &ws.Nsuf, &ws.G, &ws.stay, &ws.Dv, &ws.B, &ws.Y,
        &ws.lambda, &ws.data, &ws.earUnit, &ws.earLost, &ws.qn, &ws.qnSuffix, &ws.nackPath})
    Grow(v, n + 2);
  double* T = ws.T.data();
  double* p = ws.p.data();
  double* next = ws.next.data();
  double* Q = ws.Q.data();
  double* Ssuf = ws.Ssuf.data();
  double* Nsuf = ws.Nsuf.data();
  double* G = ws.G.data();
  double* stay = ws.stay.data();
  double* Dv = ws.Dv.data();

  // S(a, n) and N(a, n) for a = 1..n+1, each accumulated in ascending hop order.
  for (int a = 1; a <= n + 1; a++) {
    Ssuf[a] = ComplementProduct(PE, a, n);
    Nsuf[a] = ComplementProduct(PE_nack, a, n);
  }
  const double E = _s.ear ? ComplementProduct(PE_ear, 1, n) : 1.0;

  // G(h): a transmission that leaves position h with its furthest copy there is lost on some
  // later hop f + 1 without a further copy kept: sum over f of S(h+1, f) U(h+1, f) PE[f+1].
  for (int h = 0; h <= n - 1; h++) {
    double r = 1, g = 0;
    for (int f = h; f <= n - 1; f++) {
      g += r * PE[f + 1];
      r = r * (1 - PE[f + 1]) * (1 - cp[f + 1]);
    }
    G[h] = g;
  }

  // Transition weights of an iteration: T[h][j] = A_j(h) G(h) E N(j+1, n) into the undelivered
  // state h, Dv[j] = S(j+1, n) E N(j+1, n) into delivery, stay[h] = 1 - E N(h+1, n).
  for (int h = 0; h <= n - 1; h++) {
    double s = 1;  // S(j+1, h), built from j = h downwards
    T[Tri(h, h)] = G[h] * E * Nsuf[h + 1];
    for (int j = h - 1; j >= 0; j--) {
      s = s * (1 - PE[j + 1]);
      T[Tri(h, j)] = s * cp[h] * G[h] * E * Nsuf[j + 1];
    }
    stay[h] = 1 - E * Nsuf[h + 1];
  }
  for (int j = 0; j <= n - 1; j++) Dv[j] = Ssuf[j + 1] * E * Nsuf[j + 1];

  // Iteration 1, term by term as the literal model forms it.
  {
    double S1f = 1, U1f = 1;
    double r = 0;
    for (int f = 0; f <= n - 1; f++) {
      r += S1f * U1f * PE[f + 1] * M / W;
      S1f = S1f * (1 - PE[f + 1]);
      U1f = U1f * (1 - cp[f + 1]);
    }
    p[0] = r;
    double S1h = 1;
    for (int h = 1; h <= n - 1; h++) {
      S1h = S1h * (1 - PE[h]);
      double Shf = 1, Uhf = 1;
      r = 0;
      for (int f = h; f <= n - 1; f++) {
        r += cp[h] * S1h * Shf * Uhf * PE[f + 1];
        Shf = Shf * (1 - PE[f + 1]);
        Uhf = Uhf * (1 - cp[f + 1]);
      }
      p[h] = r;
    }
    p[n] = ComplementProduct(PE, 1, n);
  }

  // Iterations 2..K. Iteration k is charged unless the packet was already delivered with
  // certainty after k - 1 (or that probability is not a number). Once no probability is left in
  // the undelivered states, nothing changes any more.
  for (int j = 0; j <= n; j++) Q[j] = 0;
  for (int k = 2; k <= K; k++) {
    double deliv = p[n];
    if (!(std::fabs(deliv - 1) <= 1e-100 || std::isnan(deliv)))
      for (int j = 0; j <= H; j++) Q[j] += p[j];

    double d = 0;
    for (int j = 0; j <= n - 1; j++) d += p[j] * Dv[j];
    next[n] = d + p[n];
    // Every state h < n gathers the moves from j = 0..h in ascending j, then its stay. A state
    // probability below the smallest normal double is taken as 0: it can no longer change any
    // reported figure, and arithmetic on subnormal numbers is many times slower.
    // Four states at a time: four independent sums, each still taken in ascending j.
    int h = 0;
    for (; h + 3 <= n - 1; h += 4) {
      const double* T0 = T + Tri(h, 0);
      const double* T1 = T + Tri(h + 1, 0);
      const double* T2 = T + Tri(h + 2, 0);
      const double* T3 = T + Tri(h + 3, 0);
      double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
      for (int j = 0; j <= h; j++) {
        const double pj = p[j];
        r0 += T0[j] * pj;
        r1 += T1[j] * pj;
        r2 += T2[j] * pj;
        r3 += T3[j] * pj;
      }
      r1 += T1[h + 1] * p[h + 1];
      r2 += T2[h + 1] * p[h + 1];
      r3 += T3[h + 1] * p[h + 1];
      r2 += T2[h + 2] * p[h + 2];
      r3 += T3[h + 2] * p[h + 2];
      r3 += T3[h + 3] * p[h + 3];
      next[h] = r0;
      next[h + 1] = r1;
      next[h + 2] = r2;
      next[h + 3] = r3;
    }
    for (; h <= n - 1; h++) {
      const double* Th = T + Tri(h, 0);
      double r = 0;
      for (int j = 0; j <= h; j++) r += Th[j] * p[j];
      next[h] = r;
    }
    bool moving = false;
    for (h = 0; h <= n - 1; h++) {
      double v = next[h] + stay[h] * p[h];
      if (std::fabs(v) < DBL_MIN) v = 0;
      next[h] = v;
      moving = moving || v != 0;
    }
    double* t = p;
    p = next;
    next = t;
    if (!moving) break;
  }
  _out->PEP = p[th];

  // Control costs that do not depend on the holder. earUnit[p]: the EAR crossing hop p + 1;
  // earLost[p]: an EAR lost somewhere, charged hop by hop; qn[g]: the EAR arrived and the NACK
  // from the receiver is lost on hop g; qnSuffix[h]: the NACK is lost beyond position h.
  double* earUnit = ws.earUnit.data();
  double* earLost = ws.earLost.data();
  double* qn = ws.qn.data();
  double* qnSuffix = ws.qnSuffix.data();
  for (int q = 0; q <= n; q++) earUnit[q] = earLost[q] = 0;
  if (_s.ear) {
    for (int q = 0; q <= n - 1; q++) earUnit[q] = _v.costEarS[q + 1] / c;
    // The EAR is lost on hop g after crossing hops 1..g-1: position g - 1 pays the failed hop,
    // the positions before it the crossed ones.
    double crossed = 1, lostBeyond = 0;
    std::vector<double>& lostAt = ws.lambda;  // scratch: q_g for g = 1..n
    for (int g = 1; g <= n; g++) {
      lostAt[g] = PE_ear[g] * crossed;
      crossed = crossed * (1 - PE_ear[g]);
    }
    for (int g = n; g >= 1; g--) {
      earLost[g - 1] = _v.costEarF[g] * lostAt[g] / c + _v.costEarS[g] * lostBeyond / c;
      lostBeyond += lostAt[g];
    }
  }
  qnSuffix[n] = 0;
  for (int g = n; g >= 1; g--) {
    qn[g] = E * Nsuf[g + 1] * PE_nack[g];
    qnSuffix[g - 1] = qnSuffix[g] + qn[g];
  }

  // For each holder j (from H down, so that Y can be carried): lambda[f], the chance that a
  // retransmission from j ends in a charged state and is lost on hop f + 1; Y[f] the part of it
  // that went through a further copy. B(j, f) = S(j+1, f) U(j+1, f) PE[f+1].
  double* B = ws.B.data();
  double* Y = ws.Y.data();
  double* lambda = ws.lambda.data();
  double* data = ws.data.data();
  double* nackPath = ws.nackPath.data();
  for (int f = 0; f <= n; f++) Y[f] = 0;
  const double* costDataS = _v.costDataS;
  const double* costDataF = _v.costDataF;
  const double* costNackS = _v.costNackS;
  const double* costNackF = _v.costNackF;
  for (int j = H; j >= 0; j--) {
    double r = 1;
    for (int f = j; f <= n - 1; f++) {
      B[f] = r * PE[f + 1];
      r = r * (1 - PE[f + 1]) * (1 - cp[f + 1]);
    }
    for (int f = j; f <= n - 1; f++) lambda[f] = B[f] + Y[f];
    // Y for holder j - 1: through a copy at j (reachable only when j is a charged state).
    if (j >= 1) {
      Y[j - 1] = 0;
      for (int f = j; f <= n - 1; f++) Y[f] = (1 - PE[j]) * (cp[j] * B[f] + Y[f]);
    }

    // Data charges per position: every hop crossed costs its success cost, the hop of the loss
    // its failure cost; a delivered retransmission crosses all hops up to n.
    double tail = th == n ? Ssuf[j + 1] : 0;
    for (int q = n - 1; q >= j; q--) {
      data[q] = costDataS[q + 1] * tail + costDataF[q + 1] * lambda[q];
      tail += lambda[q];
    }
    const double moved = tail;  // every charged outcome of a retransmission from j

    if (j == 0)  // iteration 1: the source's transmission, without control packets
      for (int q = 0; q <= n - 1; q++) _row[q] += data[q];

    // A holder that no charged iteration started from has weight exactly 0: it contributes
    // nothing, whatever its costs (a NACK rate of inf makes them infinite), as the model makes no
    // charge for an outcome that never occurs.
    if (Q[j] == 0) continue;
    const double a = Q[j] * E * Nsuf[j + 1];  // iterations that move the packet from j
    const double b = Q[j];                    // iterations that start from j
    for (int q = j; q <= n - 1; q++) _row[q] += a * data[q];

    // Control packets of the moving iterations: the EAR over the whole path, the NACK from the
    // receiver to j, and on from j towards the source.
    const double am = a * moved;
    if (_s.ear)
      for (int q = 0; q <= n - 1; q++) _row[q] += am * earUnit[q];
    if (_s.nack) {
      for (int z = j + 1; z <= n; z++) _row[z] += am * costNackS[z] / c;
      if (_s.nackTOSrc && j >= 1) {
        // nackPath[g] = N(g+1, j): the NACK crosses hops j..g+1; it is then lost on hop g
        // (g >= 1) or reaches the source (g = 0).
        nackPath[j] = 1;
        for (int g = j - 1; g >= 0; g--) nackPath[g] = (1 - PE_nack[g + 1]) * nackPath[g + 1];
        // Position z pays the crossing of hop z by every NACK that ends below z.
        double endsBelow = nackPath[0];
        for (int z = 1; z <= j; z++) {
          _row[z] += am * costNackS[z] * endsBelow / c;
          _row[z] += am * costNackF[z] * (PE_nack[z] * nackPath[z]) / c;
          endsBelow += PE_nack[z] * nackPath[z];
        }
      }
    }

    // Iterations that leave the packet at j: the EAR lost on the way, or the NACK lost between
    // the receiver and j.
    if (_s.ear)
      for (int q = 0; q <= n - 1; q++) _row[q] += b * (earLost[q] + earUnit[q] * qnSuffix[j]);
    if (_s.nack) {
      double lostBelow = 0;  // NACKs lost on hops j+1..z-1, which crossed hop z
      for (int z = j + 1; z <= n; z++) {
        _row[z] += b * costNackS[z] * lostBelow / c;
        _row[z] += b * costNackF[z] * qn[z] / c;
        lostBelow += qn[z];
      }
    }
  }

  if (_s.ackIterations > 0) EvaluateAcknowledgement(_v, _s, _ws, _ackRow, _out);
}
