/*
 * Keeps the link model's figures per pair of rates in a hash table, so that a repeated pair costs
 * a lookup. The entries all belong to one _rtx, and LinkPE reads through a table of its own per
 * thread.
 */
#include "evaluation/link_cache.h"

#include <cstring>

#include "CF/CF.h"

namespace {

uint64_t Bits(double _v) {
  uint64_t b;
  memcpy(&b, &_v, sizeof(b));
  return b;
}

}  // namespace

LinkFigures FormLinkFigures(double _per, double _per_MAC_ack, int _rtx) {
  return {MAC_PE(_per, _per_MAC_ack, _rtx), MAC_TxCost_Link(1, _per, _per_MAC_ack, _rtx),
          MAC_TxCost_Link(0, _per, _per_MAC_ack, _rtx)};
}

void LinkCache::Clear(int _rtx) {
  rtx_ = _rtx;
  used_ = 0;
  for (Slot& s : slots_) s.set = false;
}

const LinkFigures& LinkCache::Get(double _per, double _per_MAC_ack, int _rtx) {
  // The slots' keys leave out _rtx, so a new value must empty the table first.
  if (_rtx != rtx_) Clear(_rtx);
  // Compared as bits, a NaN rate finds its own slot again, while 0.0 and -0.0 take two.
  const uint64_t per = Bits(_per), mack = Bits(_per_MAC_ack);
  uint64_t h = (per ^ (mack * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  // Linear probing; the table is never more than three quarters full, so a free slot ends the
  // search.
  for (unsigned k = static_cast<unsigned>(h) & (kSlots - 1);; k = (k + 1) & (kSlots - 1)) {
    Slot& s = slots_[k];
    if (!s.set) {
      // At the limit a new pair is formed on each call into fresh_, which the next such miss
      // overwrites.
      if (used_ >= kMaxUsed) {
        fresh_ = FormLinkFigures(_per, _per_MAC_ack, _rtx);
        return fresh_;
      }
      s.per = per;
      s.mack = mack;
      s.figures = FormLinkFigures(_per, _per_MAC_ack, _rtx);
      s.set = true;
      used_++;
      return s.figures;
    }
    if (s.per == per && s.mack == mack) return s.figures;
  }
}

double LinkPE(double _per, double _per_MAC_ack, int _rtx) {
  // Zero-initialised storage of each thread, like the evaluation's tables.
  static thread_local LinkCache shown;
  return shown.Get(_per, _per_MAC_ack, _rtx).PE;
}
