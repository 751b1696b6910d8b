#include "CF/link_table.h"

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

LinkFigures FormLinkFigures(double _per, double _per_MAC_ack, int _rtx) {
  return {MAC_PE(_per, _per_MAC_ack, _rtx), MAC_TxCost_Link(1, _per, _per_MAC_ack, _rtx),
          MAC_TxCost_Link(0, _per, _per_MAC_ack, _rtx)};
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
