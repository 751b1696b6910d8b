// The link model's figures of a hop for one packet type, kept by the hop's (rate, MAC
// acknowledgement rate) pair. Within an invocation the number of MAC retransmissions is fixed, so
// MAC_PE and MAC_TxCost_Link depend on that pair alone, and the paths of a flow file repeat few
// pairs over all their hops, flows and runs: each pair's figures are formed once and reused.
#ifndef VELMORA_CF_LINK_TABLE_H_
#define VELMORA_CF_LINK_TABLE_H_

#include <cstdint>
#include <vector>

#include "CF/hop_vectors.h"

// A pair of rates as the link tables tell pairs apart: by the bit patterns of the two doubles,
// and the hash of those bits.
uint64_t RateBits(double _rate);
uint64_t RatePairHash(uint64_t _per, uint64_t _mack);

// A table of the Figures of the pairs seen so far, for one thread, each formed by
// Form(rate, MAC acknowledgement rate, retransmissions). Pairs are told apart by the bit patterns
// of the two doubles, so 0.0 and -0.0 and every distinct not-a-number are different keys, and
// every lookup returns exactly the bits that a fresh Form returns. The table starts empty and
// small and doubles as it fills, up to Slots slots (a power of two); once that is three quarters
// full, further pairs are formed afresh on every lookup.
template <typename Figures, Figures (*Form)(double, double, int), int Slots>
class LinkTableOf {
 public:
  // The figures of (_per, _per_MAC_ack) with _rtx retransmissions, valid until the next Get. A
  // different _rtx than the table's empties it first.
  const Figures& Get(double _per, double _per_MAC_ack, int _rtx);
  // Pairs held.
  int size() const { return used_; }

  static constexpr int kSlots = Slots;
  static constexpr int kMaxUsed = kSlots / 4 * 3;
  static_assert(Slots >= 64 && (Slots & (Slots - 1)) == 0, "slots: a power of two from 64");

 private:
  struct Slot {
    uint64_t per, mack;
    bool set;
    Figures figures;
  };
  void Clear(int _rtx);
  // Doubles the slots, placing the pairs held anew.
  void Grow();
  Slot* Find(uint64_t _per, uint64_t _mack);

  // No slots until the first lookup: a table of a thread or of a worker costs nothing, not even
  // its pages, until it is used, and a flow file's few pairs fit the first slots.
  static constexpr int kFirstSlots = 64;
  int rtx_ = 0;
  int used_ = 0;
  std::vector<Slot> slots_;
  Figures fresh_ = {};  // the figures of a pair that the full table cannot hold
};

template <typename Figures, Figures (*Form)(double, double, int), int Slots>
void LinkTableOf<Figures, Form, Slots>::Clear(int _rtx) {
  rtx_ = _rtx;
  used_ = 0;
  for (Slot& s : slots_) s.set = false;
}

// Linear probing from the pair's hash: the slot that holds the pair, or the free slot that ends
// the search. The table is never more than three quarters full, so there is one.
template <typename Figures, Figures (*Form)(double, double, int), int Slots>
typename LinkTableOf<Figures, Form, Slots>::Slot* LinkTableOf<Figures, Form, Slots>::Find(
    uint64_t _per, uint64_t _mack) {
  const unsigned mask = static_cast<unsigned>(slots_.size()) - 1;
  for (unsigned k = static_cast<unsigned>(RatePairHash(_per, _mack)) & mask;; k = (k + 1) & mask) {
    Slot& s = slots_[k];
    if (!s.set || (s.per == _per && s.mack == _mack)) return &s;
  }
}

template <typename Figures, Figures (*Form)(double, double, int), int Slots>
void LinkTableOf<Figures, Form, Slots>::Grow() {
  std::vector<Slot> held;
  held.swap(slots_);
  slots_.assign(held.empty() ? kFirstSlots : 2 * held.size(), Slot{});
  for (const Slot& s : held)
    if (s.set) *Find(s.per, s.mack) = s;
}

template <typename Figures, Figures (*Form)(double, double, int), int Slots>
const Figures& LinkTableOf<Figures, Form, Slots>::Get(double _per, double _per_MAC_ack, int _rtx) {
  if (_rtx != rtx_) Clear(_rtx);
  if (slots_.empty()) Grow();
  const uint64_t per = RateBits(_per), mack = RateBits(_per_MAC_ack);
  Slot* s = Find(per, mack);
  if (s->set) return s->figures;
  if (4 * (used_ + 1) > 3 * static_cast<int>(slots_.size())) {
    if (used_ >= kMaxUsed) {
      fresh_ = Form(_per, _per_MAC_ack, _rtx);
      return fresh_;
    }
    Grow();
    s = Find(per, mack);
  }
  s->per = per;
  s->mack = mack;
  s->figures = Form(_per, _per_MAC_ack, _rtx);
  s->set = true;
  used_++;
  return s->figures;
}

// Residual loss after the MAC retransmissions and the expected link transmissions given that the
// hop delivers (S) or loses (F) the frame, and what the residual loss in double lacks of its exact
// value.
struct LinkFigures {
  double PE, costS, costF;
  // The model's exact residual loss less PE where it lies beyond 2^-48 of it
  // (HopVectorsOf::PE_dataLo), and wherever it is not 0 (PEloAll).
  double PElo, PEloAll;
};

// The model's exact residual loss (the rate raised to the attempts, in extended precision) less
// the loss _PE that MAC_PE forms in double from the rate _per under _rtx retransmissions, where
// that residue matters (see link_table.cpp); 0 elsewhere.
double ResidualLossLo(double _per, double _PE, int _rtx);

// The same residue wherever it is not 0.
double ResidualLossLoAll(double _per, double _PE, int _rtx);

// The figures formed afresh, as the table forms them.
LinkFigures FormLinkFigures(double _per, double _per_MAC_ack, int _rtx);

// The link figures of the evaluation: up to 1024 slots, which a flow file's pairs rarely fill.
using LinkTable = LinkTableOf<LinkFigures, FormLinkFigures, 1024>;
// Formed once, in link_table.cpp.
extern template class LinkTableOf<LinkFigures, FormLinkFigures, 1024>;

// Whether a flow takes every residue of its losses (FillLinkFigures): where its target state
// _targetHops lies below the receiver at _nhops and more than one of its _iterations runs.
inline bool TakesEveryResidue(int _targetHops, int _nhops, int _iterations) {
  return _targetHops < _nhops && _iterations > 1;
}

// The link figures of hop _h of *_v, every packet type's, from its raw rates with _rtx MAC
// retransmissions, taken from _links by each (rate, MAC acknowledgement rate) pair; a residue of
// some PE sets _v->residues (which the caller clears for a new flow). A residue is taken where it
// lies beyond 2^-48 of its loss, or with _every wherever it is not 0: a target state below the
// receiver takes its stay, which the losses make up, once per iteration, so that there the
// rounding of an ordinary loss grows with the iterations into the target state's probability
// (by 6e-14 over 100 iterations at losses of 1e-4 to 3e-2 under two MAC retransmissions).
inline void FillLinkFigures(int _h, int _rtx, LinkTable* _links, HopVectors* _v,
                            bool _every = false) {
  HopVectors& v = *_v;
  const double mack = v.per_MAC_ack[_h];
  for (const PacketFiguresOf<double>& p : kPacketFigures<double>) {
    const LinkFigures& f = _links->Get((v.*p.per)[_h], mack, _rtx);
    (v.*p.PE)[_h] = f.PE;
    const double lo = _every ? f.PEloAll : f.PElo;
    (v.*p.PElo)[_h] = lo;
    if (lo != 0) v.residues = true;
    (v.*p.costS)[_h] = f.costS;
    (v.*p.costF)[_h] = f.costF;
  }
}

// The calling thread's own table of the link figures, formed by its first lookup and kept for the
// thread's life: the evaluation's hop vectors and LinkPE read the same one, so that a thread
// forms each pair's figures (and takes in the table's pages) once.
LinkTable& ThreadLinks();

// MAC_PE(_per, _per_MAC_ack, _rtx), to the bit, from the calling thread's table (ThreadLinks): for
// the report and the results files, which show every hop's residual loss, and the policy that
// weighs it.
double LinkPE(double _per, double _per_MAC_ack, int _rtx);

#endif  // VELMORA_CF_LINK_TABLE_H_
