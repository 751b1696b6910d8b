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

void LinkCache::Clear(int _rtx) {
  rtx_ = _rtx;
  used_ = 0;
  for (Slot& s : slots_) s.set = false;
}

// Linear probing from the pair's hash: the slot that holds the pair, or the free slot that ends
// the search. The table is never more than three quarters full, so there is one.
LinkCache::Slot* LinkCache::Find(uint64_t _per, uint64_t _mack) {
  const unsigned mask = static_cast<unsigned>(slots_.size()) - 1;
  for (unsigned k = static_cast<unsigned>(RatePairHash(_per, _mack)) & mask;; k = (k + 1) & mask) {
    Slot& s = slots_[k];
    if (!s.set || (s.per == _per && s.mack == _mack)) return &s;
  }
}

void LinkCache::Grow() {
  std::vector<Slot> held;
  held.swap(slots_);
  slots_.assign(held.empty() ? kFirstSlots : 2 * held.size(), Slot{});
  for (const Slot& s : held)
    if (s.set) *Find(s.per, s.mack) = s;
}

const LinkFigures& LinkCache::Get(double _per, double _per_MAC_ack, int _rtx) {
  if (_rtx != rtx_) Clear(_rtx);
  if (slots_.empty()) Grow();
  const uint64_t per = RateBits(_per), mack = RateBits(_per_MAC_ack);
  Slot* s = Find(per, mack);
  if (s->set) return s->figures;
  if (4 * (used_ + 1) > 3 * static_cast<int>(slots_.size())) {
    if (used_ >= kMaxUsed) {
      fresh_ = FormLinkFigures(_per, _per_MAC_ack, _rtx);
      return fresh_;
    }
    Grow();
    s = Find(per, mack);
  }
  s->per = per;
  s->mack = mack;
  s->figures = FormLinkFigures(_per, _per_MAC_ack, _rtx);
  s->set = true;
  used_++;
  return s->figures;
}

double LinkPE(double _per, double _per_MAC_ack, int _rtx) {
  // Each thread's own table; its slots are allocated by its first lookup.
  static thread_local LinkCache shown;
  return shown.Get(_per, _per_MAC_ack, _rtx).PE;
}
