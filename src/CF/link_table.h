// The link model's figures of a hop for one packet type, kept by the hop's (rate, MAC
// acknowledgement rate) pair. Within an invocation the number of MAC retransmissions is fixed, so
// MAC_PE and MAC_TxCost_Link depend on that pair alone, and the paths of a flow file repeat few
// pairs over all their hops, flows and runs: each pair's figures are formed once and reused.
#ifndef VELMORA_CF_LINK_TABLE_H_
#define VELMORA_CF_LINK_TABLE_H_

#include <cstdint>
#include <vector>

// Residual loss after the MAC retransmissions and the expected link transmissions given that the
// hop delivers (S) or loses (F) the frame.
struct LinkFigures {
  double PE, costS, costF;
};

// A table of the figures of the pairs seen so far, for one thread. Pairs are told apart by the
// bit patterns of the two doubles, so 0.0 and -0.0 and every distinct not-a-number are different
// keys, and every lookup returns exactly the bits that fresh calls return. The table starts
// empty and small and doubles as it fills, up to kSlots slots; once that is three quarters full,
// further pairs are formed afresh on every lookup.
class LinkCache {
 public:
  // The figures of (_per, _per_MAC_ack) with _rtx retransmissions, valid until the next Get. A
  // different _rtx than the table's empties it first.
  const LinkFigures& Get(double _per, double _per_MAC_ack, int _rtx);
  // Pairs held.
  int size() const { return used_; }

  static constexpr int kSlots = 1024;
  static constexpr int kMaxUsed = kSlots / 4 * 3;

 private:
  struct Slot {
    uint64_t per, mack;
    bool set;
    LinkFigures figures;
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
  LinkFigures fresh_ = {};  // the figures of a pair that the full table cannot hold
};

// A pair of rates as the tables of link figures and of their slopes tell pairs apart: by the
// bit patterns of the two doubles, and the hash of those bits.
uint64_t RateBits(double _rate);
uint64_t RatePairHash(uint64_t _per, uint64_t _mack);

// The figures formed afresh, as the cache forms them.
LinkFigures FormLinkFigures(double _per, double _per_MAC_ack, int _rtx);

// MAC_PE(_per, _per_MAC_ack, _rtx), to the bit, from a table of the calling thread: for the
// report and the results files, which show every hop's residual loss, and the policy that weighs
// it.
double LinkPE(double _per, double _per_MAC_ack, int _rtx);

#endif  // VELMORA_CF_LINK_TABLE_H_
