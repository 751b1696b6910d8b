#include "simulation/packet_process.h"

#include <random>

namespace {

const double kTwoTo53 = 9007199254740992.0;

// Kinds of charge, by the row they go to.
enum ChargeKind { kChargeData = 0, kChargeControl = 1, kChargeAck = 2 };

// One chunk of the process: the generator, the flow and the counts of the unit being sampled.
class Chunk {
 public:
  Chunk(const SimPath& _path, const SimSettings& _s, uint64_t _seed, SimScratch* _scratch)
      : path_(_path), s_(_s), n_(_path.nhops), scratch_(_scratch) {
    std::seed_seq seq{static_cast<uint32_t>(_seed), static_cast<uint32_t>(_seed >> 32)};
    gen_.seed(seq);
    // Charges need to wait for the iteration's outcome only when some state lies beyond the
    // target.
    buffered_ = s_.targetHops < n_;
    scratch_->rows.Resize(n_ + 1);
    rows_[kChargeData] = scratch_->rows.data.data();
    rows_[kChargeControl] = scratch_->rows.control.data();
    rows_[kChargeAck] = scratch_->rows.ack.data();
    scratch_->pending.clear();
  }

  // Samples one unit and writes its figures into _x.
  void SampleUnit(double* _x) {
    tx_[kChargeData] = tx_[kChargeControl] = tx_[kChargeAck] = 0;
    const double W = path_.W;
    if (s_.ackIterations <= 0) {
      bool delivered = SimulatePacket();
      _x[kDataCost] = tx_[kChargeData] + tx_[kChargeControl] / W;
      _x[kDelivered] = delivered ? 1.0 : 0.0;
      _x[kAckCost] = _x[kAcked] = 0;
      return;
    }
    // A window: W independent packets, then, when every one of them was delivered, the final
    // acknowledgement.
    int delivered = 0;
    for (int p = 0; p < path_.W; p++) delivered += SimulatePacket() ? 1 : 0;
    bool acked = delivered == path_.W && SimulateAck();
    _x[kDataCost] = (tx_[kChargeData] + tx_[kChargeControl] / W) / W;
    _x[kDelivered] = delivered / W;
    _x[kAckCost] = tx_[kChargeAck] / W;
    _x[kAcked] = acked ? 1.0 : 0.0;
  }

 private:
  // An event of the given threshold happens.
  bool Hit(SimThreshold _t) { return _t != 0 && (gen_() >> 11) < _t; }

  void Charge(int _kind, int _pos, int64_t _tx) {
    tx_[_kind] += _tx;
    rows_[_kind][_pos] += _tx;
    if (buffered_ && _kind != kChargeAck) scratch_->pending.push_back({_kind, _pos, _tx});
  }

  // The state after the iteration lies beyond the target: its charges are taken back.
  void DropPending() {
    for (const SimScratch::Charge& c : scratch_->pending) {
      tx_[c.kind] -= c.tx;
      rows_[c.kind][c.pos] -= c.tx;
    }
    scratch_->pending.clear();
  }

  // One frame over one hop at the MAC layer: up to rtx + 1 attempts; a lost frame costs 1, an
  // arrived frame 2 (frame and MAC acknowledgement, whether or not the latter arrives). The
  // sender stops at the first acknowledged attempt or after the last. The hop delivers when some
  // attempt's frame arrived.
  bool MacHop(SimThreshold _frameLoss, SimThreshold _ackLoss, int64_t* _tx) {
    bool arrived = false;
    int64_t tx = 0;  // up to 2 (rtx + 1), beyond an int for the largest rtx
    for (int64_t a = 0; a <= s_.rtx; a++) {
      if (Hit(_frameLoss)) {
        tx += 1;
        continue;
      }
      tx += 2;
      arrived = true;
      if (a == s_.rtx || !Hit(_ackLoss)) break;
    }
    *_tx = tx;
    return arrived;
  }

  // A data packet sent from position _from towards the receiver; every intermediate node it
  // reaches keeps a copy with its caching probability. Returns n when it arrives, else the
  // furthest position beyond _from that kept a copy, or -1 when none did.
  int Transmit(int _from) {
    int furthest = -1;
    for (int h = _from + 1; h <= n_; h++) {
      const SimHop& hop = path_.hops[h];
      int64_t tx;
      bool arrived = MacHop(hop.data, hop.macAck, &tx);
      Charge(kChargeData, h - 1, tx);
      if (!arrived) return furthest;
      if (h == n_) return n_;
      if (Hit(hop.copy)) furthest = h;
    }
    return furthest;
  }

  // The source's EAR over the whole path, charged as _kind: a recovery iteration's control packet
  // or part of the final acknowledgement.
  bool SendEar(int _kind) {
    for (int h = 1; h <= n_; h++) {
      const SimHop& hop = path_.hops[h];
      int64_t tx;
      bool arrived = MacHop(hop.ear, hop.macAck, &tx);
      Charge(_kind, h - 1, tx);
      if (!arrived) return false;
    }
    return true;
  }

  // A NACK from position _from back over hops _from.._to + 1; its transmissions count only with
  // the NACK cost switch, its losses always.
  bool SendNack(int _from, int _to) {
    for (int h = _from; h > _to; h--) {
      const SimHop& hop = path_.hops[h];
      int64_t tx;
      bool arrived = MacHop(hop.nack, hop.macAck, &tx);
      if (s_.nack) Charge(kChargeControl, h, tx);
      if (!arrived) return false;
    }
    return true;
  }

  // One data packet through all iterations; true when it ends in the target state.
  bool SimulatePacket() {
    const int target = s_.targetHops;
    if (n_ == 0) return target == 0;  // a path of the source alone: at its destination at once

    // Iteration 1: the source's transmission. Without any copy on the path, the source still
    // holds the packet with probability M / W, decided here once; otherwise it is lost for good.
    int state = Transmit(0);
    if (state < 0) state = Hit(path_.memory) ? 0 : -1;
    if (buffered_) {
      // The lost state is charged like state 0, which is never beyond the target.
      if (state > target) {
        DropPending();
        return false;
      }
      scratch_->pending.clear();
    }

    // Recovery iterations from the holder j = state: EAR from the source, NACK from the
    // receiver back to j, optionally on to the source, then the retransmission from j. A lost
    // EAR or NACK leaves the state. A delivered or lost packet costs nothing more.
    for (int k = 2; k <= s_.iterations && state >= 0 && state < n_; k++) {
      bool go = !s_.ear || SendEar(kChargeControl);
      go = go && SendNack(n_, state);
      if (go) {
        if (s_.nack && s_.nackTOSrc && state > 0) SendNack(state, 0);
        int reached = Transmit(state);
        if (reached > state) state = reached;
      }
      if (buffered_) {
        if (state > target) {
          DropPending();
          return false;
        }
        scratch_->pending.clear();
      }
    }
    return state == target;
  }

  // The final acknowledgement of a delivered window: attempt 1 the receiver's ACK, each later
  // attempt the source's EAR (when EARs take part; a lost EAR ends the attempt) and a new ACK.
  // True when an ACK reaches the source.
  bool SimulateAck() {
    for (int attempt = 1; attempt <= s_.ackIterations; attempt++) {
      if (attempt > 1 && s_.ear && !SendEar(kChargeAck)) continue;
      bool arrived = true;
      for (int h = n_; h >= 1 && arrived; h--) {
        const SimHop& hop = path_.hops[h];
        int64_t tx;
        arrived = MacHop(hop.ack, hop.macAck, &tx);
        Charge(kChargeAck, h, tx);
      }
      if (arrived) return true;
    }
    return false;
  }

  const SimPath& path_;
  const SimSettings& s_;
  const int n_;
  SimScratch* scratch_;
  std::mt19937_64 gen_;
  bool buffered_;
  int64_t* rows_[3];  // transmissions per position of the chunk, by kind of charge
  int64_t tx_[3];     // transmissions of the unit being sampled, by kind of charge
};

}  // namespace

SimThreshold ToThreshold(double _p) {
  if (!(_p > 0)) return 0;  // 0, negative or not a number: never
  if (_p >= 1) return static_cast<SimThreshold>(kTwoTo53);
  return static_cast<SimThreshold>(_p * kTwoTo53);
}

void BuildSimPath(const HopVectors& _v, SimPath* _out) {
  _out->nhops = _v.nhops;
  _out->W = _v.W;
  _out->M = _v.M;
  _out->memory = ToThreshold(static_cast<double>(_v.M) / _v.W);
  _out->hops.assign(_v.nhops + 1, SimHop{});
  for (int h = 1; h <= _v.nhops; h++) {
    SimHop& hop = _out->hops[h];
    hop.data = ToThreshold(_v.per_data[h]);
    hop.ear = ToThreshold(_v.per_ear[h]);
    hop.nack = ToThreshold(_v.per_nack[h]);
    hop.ack = ToThreshold(_v.per_ack[h]);
    hop.macAck = ToThreshold(_v.per_MAC_ack[h]);
    // The receiver keeps no copy: its packet is delivered.
    hop.copy = h < _v.nhops ? ToThreshold(_v.cp[h]) : 0;
  }
}

void ClearMoments(SimMoments* _m) {
  _m->n = 0;
  for (int i = 0; i < kSimFigures; i++) {
    _m->mean[i] = 0;
    for (int j = 0; j < kSimFigures; j++) _m->M2[i][j] = 0;
  }
}

void AddMoments(SimMoments* _a, const SimMoments& _b) {
  if (_b.n == 0) return;
  if (_a->n == 0) {
    *_a = _b;
    return;
  }
  const double na = static_cast<double>(_a->n);
  const double nb = static_cast<double>(_b.n);
  const double n = na + nb;
  double delta[kSimFigures];
  for (int i = 0; i < kSimFigures; i++) delta[i] = _b.mean[i] - _a->mean[i];
  for (int i = 0; i < kSimFigures; i++)
    for (int j = 0; j < kSimFigures; j++)
      _a->M2[i][j] += _b.M2[i][j] + delta[i] * delta[j] * na * nb / n;
  for (int i = 0; i < kSimFigures; i++) _a->mean[i] += delta[i] * nb / n;
  _a->n += _b.n;
}

void SimRows::Resize(int _positions) {
  data.assign(_positions, 0);
  control.assign(_positions, 0);
  ack.assign(_positions, 0);
}

void SimulateChunk(const SimPath& _path, const SimSettings& _s, uint64_t _seed, long _units,
                   SimScratch* _scratch, SimMoments* _moments) {
  Chunk chunk(_path, _s, _seed, _scratch);
  ClearMoments(_moments);
  if (_units <= 0) return;

  // Sums of the figures and of their products, taken about the first unit's figures so that a
  // sample without spread has exactly no variance and the sums keep their precision.
  double x[kSimFigures], shift[kSimFigures], sum[kSimFigures] = {};
  double sumProducts[kSimFigures][kSimFigures] = {};
  chunk.SampleUnit(shift);
  for (long u = 1; u < _units; u++) {
    chunk.SampleUnit(x);
    double d[kSimFigures];
    for (int i = 0; i < kSimFigures; i++) {
      d[i] = x[i] - shift[i];
      sum[i] += d[i];
    }
    for (int i = 0; i < kSimFigures; i++)
      for (int j = i; j < kSimFigures; j++) sumProducts[i][j] += d[i] * d[j];
  }
  const double n = static_cast<double>(_units);
  _moments->n = _units;
  for (int i = 0; i < kSimFigures; i++) _moments->mean[i] = shift[i] + sum[i] / n;
  for (int i = 0; i < kSimFigures; i++)
    for (int j = i; j < kSimFigures; j++)
      _moments->M2[i][j] = _moments->M2[j][i] = sumProducts[i][j] - sum[i] * sum[j] / n;
}
