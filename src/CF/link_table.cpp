#include "CF/link_table.h"

#include <cmath>
#include <cstring>

#include "CF/CF.h"

uint64_t RateBits(double _rate) {
  uint64_t b;
  memcpy(&b, &_rate, sizeof(b));
  return b;
}

uint64_t RatePairHash(uint64_t _per, uint64_t _mack) {
  const uint64_t h = (_per ^ (_mack * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// The exact residual loss less _PE, the model's (1 - (1 - rate))^(rtx + 1) in double, where that
// residue matters: in exact arithmetic the loss is the rate raised to the attempts, here formed in
// extended precision. The model's form rounds 1 - rate to double, which moves the loss by up to
// 2^-54 absolute, a relative 2^-54 / rate that the power multiplies by the attempts: a small rate
// under MAC retransmissions (0.002 with rtx 3) leaves the loss in double off by 10^-13 and more,
// and every figure that weighs a loss takes that error over. Where the loss in double is within
// 2^-48 of its exact value (the ordinary rates of a few percent and more) the residue is left
// out: there it lies below the figures' own rounding, and the figures stay those of the loss as
// the model forms it. 0 too outside the model's range and where the loss is 0 or 1.
double ResidualLossLo(double _per, double _PE, int _rtx) {
  if (!(_per >= 0 && _per <= 1) || !(_PE > 0 && _PE < 1)) return 0;
  const long double exact = powl(static_cast<long double>(_per), _rtx + 1.0L);
  const long double lo = exact - _PE;
  if (!(fabsl(lo) > 0x1p-48L * exact)) return 0;
  return static_cast<double>(lo);
}

// The same residue wherever it is not 0 (FillLinkFigures takes it where a target state below the
// receiver raises every loss over the iterations).
double ResidualLossLoAll(double _per, double _PE, int _rtx) {
  if (!(_per >= 0 && _per <= 1) || !(_PE > 0 && _PE < 1)) return 0;
  const long double exact = powl(static_cast<long double>(_per), _rtx + 1.0L);
  return static_cast<double>(exact - _PE);
}

LinkFigures FormLinkFigures(double _per, double _per_MAC_ack, int _rtx) {
  const double PE = MAC_PE(_per, _per_MAC_ack, _rtx);
  return {PE, MAC_TxCost_Link(1, _per, _per_MAC_ack, _rtx),
          MAC_TxCost_Link(0, _per, _per_MAC_ack, _rtx), ResidualLossLo(_per, PE, _rtx),
          ResidualLossLoAll(_per, PE, _rtx)};
}

template class LinkTableOf<LinkFigures, FormLinkFigures, 1024>;

LinkTable& ThreadLinks() {
  // Each thread's own table; its slots are allocated by its first lookup.
  static thread_local LinkTable table;
  return table;
}

double LinkPE(double _per, double _per_MAC_ack, int _rtx) {
  // The report and the results ask for a hop's data and NACK rates in turn, along paths whose
  // hops mostly share their rates: the last two answers are kept beside the table.
  struct Recent {
    uint64_t per, mack;
    int rtx;
    bool set;
    double PE;
  };
  static thread_local Recent recent[2];
  static thread_local int next = 0;
  uint64_t per, mack;
  memcpy(&per, &_per, sizeof(per));
  memcpy(&mack, &_per_MAC_ack, sizeof(mack));
  for (const Recent& r : recent)
    if (r.set && r.per == per && r.mack == mack && r.rtx == _rtx) return r.PE;
  const double PE = ThreadLinks().Get(_per, _per_MAC_ack, _rtx).PE;
  recent[next] = {per, mack, _rtx, true, PE};
  next ^= 1;
  return PE;
}
