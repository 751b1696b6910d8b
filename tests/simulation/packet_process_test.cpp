// The simulated process on hand-built paths whose answers are known in closed form, the
// determinism of the chunked streams, and the statistics that turn a sample into z-scores.
#include "simulation/packet_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "simulation/comparison.h"
#include "simulation/simulation.h"

namespace {

// A path of _nhops hops with the same raw rates on every hop and the caching probability _cp at
// every intermediate node.
std::unique_ptr<HopVectors> UniformPath(int _nhops, double _per, double _macAck, double _cp, int _W,
                                        int _M) {
  auto v = std::make_unique<HopVectors>();
  memset(v.get(), 0, sizeof(HopVectors));
  v->nhops = _nhops;
  v->W = _W;
  v->M = _M;
  v->cp[0] = 1.0;
  for (int h = 1; h <= _nhops; h++) {
    v->per_data[h] = v->per_ear[h] = v->per_nack[h] = v->per_ack[h] = _per;
    v->per_MAC_ack[h] = _macAck;
    v->cp[h] = _cp;
  }
  return v;
}

SimSettings Settings(int _iterations, int _targetHops) {
  SimSettings s;
  s.rtx = 0;
  s.iterations = _iterations;
  s.targetHops = _targetHops;
  s.ear = 0;
  s.nack = 1;
  s.nackTOSrc = 1;
  s.ackIterations = 0;
  s.CFCompensation = 0;
  return s;
}

// Per-packet cost charged to position _p (data, EAR and NACK), from a sample of _packets.
double RowValue(const SimFlowSample& _s, int _p, int _W, double _packets) {
  return (_s.rows.data[_p] + _s.rows.control[_p] / static_cast<double>(_W)) / _packets;
}

TEST(PacketProcessTest, ClosedForms) {
  // Each case's per-packet figures lie in known ranges; half a range bounds their standard
  // deviation, which sets the tolerance of the sample means.
  struct Case {
    const char* name;
    int nhops;
    double per_data, per_nack, per_MAC_ack, cp1;
    int rtx, iterations, targetHops, W, M;
    double PEP;
    double row[3];
    double rowRange[3];
  };
  const Case cases[] = {
      // A lost frame costs 1, an arrived one 2.
      {"one hop, error rate 0.5, one iteration",
       1,
       0.5,
       0,
       0,
       0,
       0,
       1,
       1,
       1,
       0,
       0.5,
       {1.5, 0, 0},
       {1, 0, 0}},
      // Lost (0.5), the source keeps it (M / W = 0.5); the NACK (1.5 transmissions / W) arrives
      // with 0.5, the retransmission costs 1.5 and arrives with 0.5.
      {"one hop, one recovery",
       1,
       0.5,
       0.5,
       0,
       0,
       0,
       2,
       1,
       2,
       1,
       0.5625,
       {1.6875, 0.1875, 0},
       {3, 1, 0}},
      // Every frame arrives; the first attempt is acknowledged with 0.5, else the second one
      // is sent: 2 or 4 transmissions.
      {"MAC acknowledgement lost only", 1, 0, 0, 0.5, 0, 1, 1, 1, 1, 0, 1, {3, 0, 0}, {2, 0, 0}},
      // Hop 1 loses nothing and node 1 always keeps a copy; hop 2 loses half. Target 2:
      // everything counts.
      {"copy at 1, target delivery", 2, 0.5, 0, 0, 1, 0, 1, 2, 1, 0, 0.5, {2, 1.5, 0}, {0, 1, 0}},
      // Target 1: the delivered half is beyond the target and its transmissions do not count.
      {"copy at 1, target 1", 2, 0.5, 0, 0, 1, 0, 1, 1, 1, 0, 0.5, {1, 0.5, 0}, {2, 1, 0}},
      // Target 0: every outcome holds a copy at 1 or beyond; nothing counts.
      {"copy at 1, target 0", 2, 0.5, 0, 0, 1, 0, 1, 0, 1, 0, 0, {0, 0, 0}, {0, 0, 0}},
  };
  const long units = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = UniformPath(c.nhops, c.per_data, c.per_MAC_ack, c.cp1, c.W, c.M);
    for (int h = 1; h <= c.nhops; h++) v->per_nack[h] = c.per_nack;
    if (c.nhops == 2) v->per_data[1] = 0;  // only hop 2 loses data
    SimSettings s = Settings(c.iterations, c.targetHops);
    s.rtx = c.rtx;
    SimFlowSample sample;
    SimulateFlow(*v, s, 7, 0, 0, units, 1, true, &sample);
    ASSERT_EQ(sample.moments.n, units);
    const double sdBound = 0.5 / std::sqrt(static_cast<double>(units));
    EXPECT_NEAR(sample.moments.mean[kDelivered], c.PEP, 4.5 * sdBound);
    for (int p = 0; p <= c.nhops; p++)
      EXPECT_NEAR(RowValue(sample, p, c.W, units), c.row[p], 4.5 * c.rowRange[p] * sdBound)
          << "position " << p;
    // The unit's cost is its row total.
    double total = 0;
    for (int p = 0; p <= c.nhops; p++) total += RowValue(sample, p, c.W, units);
    EXPECT_NEAR(sample.moments.mean[kDataCost], total, 1e-9);
    // And the comparison with the closed form agrees.
    SimFlowResult r;
    CompareFlow(sample.moments, c.W, s, c.row[0] + c.row[1] + c.row[2], c.PEP, 0, &r);
    EXPECT_TRUE(r.CF.agrees) << r.CF.z;
    EXPECT_TRUE(r.PEP.agrees) << r.PEP.z;
  }
}

TEST(PacketProcessTest, OneHopHalfLossSpread) {
  // Costs 1 and 2 with probability 0.5 each: every unit lies 0.5 from the mean, so the sample
  // variance is 0.25 up to the error of the mean.
  auto v = UniformPath(1, 0.5, 0, 0, 1, 0);
  SimFlowSample sample;
  SimulateFlow(*v, Settings(1, 1), 3, 0, 0, 50000, 2, false, &sample);
  const SimMoments& m = sample.moments;
  EXPECT_NEAR(m.M2[kDataCost][kDataCost] / (m.n - 1), 0.25, 1e-3);
  // Cost 2 goes with delivery and cost 1 with loss: covariance 0.25 as well.
  EXPECT_NEAR(m.M2[kDataCost][kDelivered] / (m.n - 1), 0.25, 1e-3);
}

TEST(PacketProcessTest, LossFreePathsCostTwoPerHop) {
  struct Case {
    int nhops, rtx, ear, ackIterations, W;
    double cp;
  };
  const Case cases[] = {
      {1, 0, 0, 0, 1, 0},    {6, 3, 1, 0, 4, 0.5}, {38, 0, 0, 2, 4, 1},
      {38, 2, 1, 3, 1, 0.5}, {6, 1, 0, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "nhops " << c.nhops << " rtx " << c.rtx << " fai "
                                    << c.ackIterations << " W " << c.W);
    auto v = UniformPath(c.nhops, 0, 0, c.cp, c.W, 0);
    SimSettings s = Settings(4, c.nhops);
    s.rtx = c.rtx;
    s.ear = c.ear;
    s.ackIterations = c.ackIterations;
    const long units = 3000;
    SimFlowSample sample;
    SimulateFlow(*v, s, 11, 2, 5, units, 1, true, &sample);
    const double packets = c.ackIterations > 0 ? units * c.W : units;
    const SimMoments& m = sample.moments;
    EXPECT_EQ(m.mean[kDelivered], 1.0);
    EXPECT_EQ(m.mean[kDataCost], 2.0 * c.nhops);
    for (int i = 0; i < kSimFigures; i++)
      for (int j = 0; j < kSimFigures; j++) EXPECT_EQ(m.M2[i][j], 0.0);
    for (int p = 0; p <= c.nhops; p++) {
      EXPECT_EQ(sample.rows.data[p], p < c.nhops ? 2 * packets : 0) << "position " << p;
      EXPECT_EQ(sample.rows.control[p], 0) << "no recovery on a loss-free path";
      // The final ACK crosses every hop once, sent by the hop's upper end.
      EXPECT_EQ(sample.rows.ack[p], c.ackIterations > 0 && p > 0 ? 2 * units : 0);
    }
    double cf = 2.0 * c.nhops;
    if (c.ackIterations > 0) {
      EXPECT_EQ(m.mean[kAcked], 1.0);
      EXPECT_EQ(m.mean[kAckCost], 2.0 * c.nhops / c.W);
      cf += 2.0 * c.nhops / c.W;
    }
    SimFlowResult r;
    CompareFlow(m, c.W, s, cf, 1.0, c.ackIterations > 0 ? 1.0 : 0.0, &r);
    EXPECT_EQ(r.CF.z, 0.0);
    EXPECT_EQ(r.PEP.z, 0.0);
    EXPECT_EQ(r.PACK.compared, c.ackIterations > 0);
    // A sample without spread is checked exactly: another value is a disagreement.
    CompareFlow(m, c.W, s, cf * 1.001, 1.0, 0, &r);
    EXPECT_FALSE(r.CF.agrees);
  }
}

TEST(PacketProcessTest, SameFiguresForEveryThreadCount) {
  // A lossy path with every switch on and a target short of delivery (charges that wait for the
  // iteration's outcome), over several chunks with a short last one.
  auto v = UniformPath(6, 0.2, 0.1, 0.4, 3, 1);
  SimSettings s = Settings(5, 4);
  s.rtx = 1;
  s.ear = 1;
  s.ackIterations = 2;
  const long units = 2 * kSimChunkUnits + 17;
  SimFlowSample one, four, otherRun;
  SimulateFlow(*v, s, 5, 3, 1, units, 1, true, &one);
  SimulateFlow(*v, s, 5, 3, 1, units, 4, true, &four);
  SimulateFlow(*v, s, 5, 4, 1, units, 4, true, &otherRun);
  EXPECT_EQ(memcmp(&one.moments, &four.moments, sizeof(SimMoments)), 0);
  EXPECT_EQ(one.rows.data, four.rows.data);
  EXPECT_EQ(one.rows.control, four.rows.control);
  EXPECT_EQ(one.rows.ack, four.rows.ack);
  EXPECT_NE(one.moments.mean[kDataCost], otherRun.moments.mean[kDataCost]);
}

TEST(PacketProcessTest, ChunkSeedsAreDistinct) {
  std::set<uint64_t> seeds;
  for (int rseed : {0, 1, -1})
    for (int run = 0; run < 4; run++)
      for (int flow = 0; flow < 4; flow++)
        for (long chunk = 0; chunk < 4; chunk++)
          seeds.insert(SimChunkSeed(rseed, run, flow, chunk));
  EXPECT_EQ(seeds.size(), 3u * 4 * 4 * 4);
}

TEST(PacketProcessTest, PooledMomentsEqualOnePass) {
  // Two samples of the figures, pooled, against the moments of all values at once.
  const double a[][kSimFigures] = {{1, 0, 0, 0}, {3, 1, 0.5, 1}, {2, 1, 0, 0}};
  const double b[][kSimFigures] = {{7, 1, 1, 1}, {2, 0, 0, 0}};
  auto moments = [](const double(*_x)[kSimFigures], int _n) {
    SimMoments m;
    ClearMoments(&m);
    m.n = _n;
    for (int k = 0; k < _n; k++)
      for (int i = 0; i < kSimFigures; i++) m.mean[i] += _x[k][i] / _n;
    for (int k = 0; k < _n; k++)
      for (int i = 0; i < kSimFigures; i++)
        for (int j = 0; j < kSimFigures; j++)
          m.M2[i][j] += (_x[k][i] - m.mean[i]) * (_x[k][j] - m.mean[j]);
    return m;
  };
  double all[5][kSimFigures];
  memcpy(all, a, sizeof(a));
  memcpy(all[3], b, sizeof(b));
  SimMoments pooled = moments(a, 3);
  AddMoments(&pooled, moments(b, 2));
  SimMoments whole = moments(all, 5);
  EXPECT_EQ(pooled.n, 5);
  for (int i = 0; i < kSimFigures; i++) {
    EXPECT_NEAR(pooled.mean[i], whole.mean[i], 1e-12);
    for (int j = 0; j < kSimFigures; j++) EXPECT_NEAR(pooled.M2[i][j], whole.M2[i][j], 1e-12);
  }
}

TEST(ComparisonTest, ProportionZ) {
  struct Case {
    double analytical, mean, trials;
    double zLow, zHigh;
  };
  const Case cases[] = {
      // Normal range: 200 successes too many of 10000 at 0.5, less half a success, over 50.
      {0.5, 0.52, 10000, -3.99 - 1e-9, -3.99 + 1e-9},
      {0.5, 0.48, 10000, 3.99 - 1e-9, 3.99 + 1e-9},
      // A rare event seen once where 0.01 were expected: mid-p tail 0.005, not a disagreement.
      {5e-7, 1.0 / 20000, 20000, -2.6, -2.5},
      // ... and seen 5 times: far beyond chance.
      {5e-7, 5.0 / 20000, 20000, -1e9, -6},
      // Never seen: nothing to say against the analytical value.
      {1e-7, 0, 20000, -0.01, 0.01},
      // An impossible outcome seen, an outcome with certainty missed.
      {0, 1.0 / 1000, 1000, -INFINITY, -INFINITY},
      {1, 999.0 / 1000, 1000, INFINITY, INFINITY},
      // Failures are the rare side near 1: one failure where 0.01 were expected.
      {1 - 5e-7, 1 - 1.0 / 20000, 20000, 2.5, 2.6},
      // Equal up to rounding.
      {0.3, 0.3 + 1e-12, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    double z = ProportionZ(c.analytical, c.mean, c.trials);
    EXPECT_GE(z, c.zLow) << c.analytical << " " << c.mean;
    EXPECT_LE(z, c.zHigh) << c.analytical << " " << c.mean;
  }
  // A probability outside [0, 1] agrees with nothing.
  EXPECT_TRUE(std::isnan(ProportionZ(1.2, 1.0, 100)));
  // Counts of 1000 trials at 0.0299 (29.9 expected: the exact tail), against the mid-p tails of
  // the binomial law computed independently and read as normal quantiles.
  const double reference[][2] = {{15, 3.0032987869391},
                                 {22, 1.4993287117121},
                                 {30, -0.0473003489343},
                                 {38, -1.4670339061916},
                                 {45, -2.6314025510135}};
  for (const auto& r : reference)
    EXPECT_NEAR(ProportionZ(0.0299, r[0] / 1000, 1000), r[1], 1e-9) << r[0];
  // Just above 30 expected outcomes the normal approximation takes over, close to the exact
  // tail in the centre.
  EXPECT_NEAR(ProportionZ(0.0301, 38.0 / 1000, 1000), -1.4670339061916, 0.15);
}

}  // namespace
