#include "flow_mutator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

namespace {

const size_t kHeaderItems = 4;
const size_t kLegItems = 7;

// A flow file as the reader walks it: the count, every complete flow (its header and its
// complete legs), and whatever is left (a flow or leg cut short, or items past the last flow).
// A header and a leg have their items in place, so that neither allocates.
struct Leg {
  std::array<FlowItem, kLegItems> items;  // destination, five error rates, cache weight
};
struct FlowItems {
  std::array<FlowItem, kHeaderItems> header;  // source, W, M, leg count
  std::vector<Leg> legs;
};
struct Parsed {
  std::vector<FlowItem> count;  // empty for an empty file
  std::vector<FlowItems> flows;
  std::vector<FlowItem> flowsCut;  // the rest of the file, kept as it is
};

const ItemRole kHeaderRoles[kHeaderItems] = {ItemRole::kSource, ItemRole::kWindow,
                                             ItemRole::kMemory, ItemRole::kLegs};
const ItemRole kLegRoles[kLegItems] = {ItemRole::kDest,  ItemRole::kRate, ItemRole::kRate,
                                       ItemRole::kRate,  ItemRole::kRate, ItemRole::kRate,
                                       ItemRole::kWeight};

std::vector<std::string> Words(const std::string& _text) {
  std::vector<std::string> words;
  // About as many items as a file of rates of a few digits holds: few reallocations.
  words.reserve(_text.size() / 6 + 1);
  size_t i = 0;
  while (i < _text.size()) {
    while (i < _text.size() && isspace(static_cast<unsigned char>(_text[i]))) i++;
    size_t start = i;
    while (i < _text.size() && !isspace(static_cast<unsigned char>(_text[i]))) i++;
    if (i > start) words.emplace_back(_text, start, i - start);
  }
  return words;
}

// A count item as the walk takes it: its leading integer, held to [0, _cap].
long CountOf(const std::string& _text, long _cap) {
  long v = strtol(_text.c_str(), nullptr, 10);
  return std::clamp(v, 0L, _cap);
}

// The items are moved out of the words, never copied.
Parsed Parse(const std::string& _text) {
  std::vector<std::string> words = Words(_text);
  Parsed p;
  size_t k = 0;
  if (words.empty()) return p;
  p.count.push_back({std::move(words[k++]), ItemRole::kCount});
  // The items of a flow or leg cut short keep the roles they would have had.
  auto cut = [&](const ItemRole* _roles, size_t _n) {
    for (size_t r = 0; k < words.size(); r++)
      p.flowsCut.push_back({std::move(words[k++]), r < _n ? _roles[r] : ItemRole::kOther});
  };
  const long flows = CountOf(p.count[0].text, 1000);
  for (long f = 0; f < flows && k < words.size(); f++) {
    if (words.size() - k < kHeaderItems) {
      cut(kHeaderRoles, kHeaderItems);
      return p;
    }
    p.flows.emplace_back();
    FlowItems& flow = p.flows.back();
    for (size_t r = 0; r < kHeaderItems; r++)
      flow.header[r] = {std::move(words[k++]), kHeaderRoles[r]};
    const long legs = CountOf(flow.header[3].text, 1000);
    flow.legs.reserve(std::min(static_cast<size_t>(legs), (words.size() - k) / kLegItems));
    for (long l = 0; l < legs && k < words.size(); l++) {
      if (words.size() - k < kLegItems) {
        cut(kLegRoles, kLegItems);
        return p;
      }
      flow.legs.emplace_back();
      Leg& leg = flow.legs.back();
      for (size_t r = 0; r < kLegItems; r++) leg.items[r] = {std::move(words[k++]), kLegRoles[r]};
    }
  }
  while (k < words.size()) p.flowsCut.push_back({std::move(words[k++]), ItemRole::kOther});
  return p;
}

// The items of _p in file order, moved out of it.
std::vector<FlowItem> Flatten(Parsed&& _p) {
  size_t n = _p.count.size() + _p.flowsCut.size();
  for (const FlowItems& f : _p.flows) n += f.header.size() + f.legs.size() * kLegItems;
  std::vector<FlowItem> items;
  items.reserve(n);
  auto take = [&items](auto& _from) {
    for (FlowItem& i : _from) items.push_back(std::move(i));
  };
  take(_p.count);
  for (FlowItems& f : _p.flows) {
    take(f.header);
    for (Leg& l : f.legs) take(l.items);
  }
  take(_p.flowsCut);
  return items;
}

// Values of each role at and beyond the edges of what the reader and the model take, in the
// forms the formatted input reads.
const char* const kCountEdges[] = {"0",   "1",          "2",          "3",           "4",
                                   "99",  "100",        "101",        "-1",          "+2",
                                   "007", "2147483647", "2147483648", "-2147483648", "1e2"};
const char* const kNodeEdges[] = {"0",      "13", "130013", "130000",   "140000",
                                  "140013", "14", "ffff",   "10000",    "0x130013",
                                  "0X5",    "-0", "+3",     "ffffffff", "100000000",
                                  "-1",     "0x", "13ffff", "7fffffff", "00000000000013"};
const char* const kWindowEdges[] = {"1",  "2",    "3",          "4",          "8",  "16",  "0",
                                    "-1", "1000", "2147483647", "2147483648", "64", "170", "171"};
const char* const kRateEdges[] = {"0",
                                  "1",
                                  "0.5",
                                  "1e-300",
                                  "4.9e-324",
                                  "0x1p-1074",
                                  "0.99999999999999989",
                                  "1.0000000000000002",
                                  "-0",
                                  "-1e-300",
                                  "inf",
                                  "-inf",
                                  "nan",
                                  "NAN",
                                  "1e308",
                                  "1e309",
                                  "0x1.8p-1",
                                  "2",
                                  "-0.5",
                                  ".5",
                                  "5e-1",
                                  "1e-400",
                                  "0x.8p0",
                                  "infinity",
                                  "1e-17",
                                  "0.999",
                                  "2.2250738585072014e-308",
                                  "-nan",
                                  "1.7976931348623157e308"};
const char* const kWeightEdges[] = {"10", "1e10", "100000", "-1", "1e-320", "3"};

template <size_t N>
std::string Pick(const char* const (&_list)[N], std::minstd_rand& _rng) {
  return _list[_rng() % N];
}

std::string Hex(unsigned _v, std::minstd_rand& _rng) {
  char buf[32];
  switch (_rng() % 4) {
    case 0:
      snprintf(buf, sizeof(buf), "0x%x", _v);
      break;
    case 1:
      snprintf(buf, sizeof(buf), "%X", _v);
      break;
    default:
      snprintf(buf, sizeof(buf), "%x", _v);
      break;
  }
  return buf;
}

// A node near _near (the flow's node before), or anywhere in the grid, or at an edge.
std::string NodeValue(unsigned _near, std::minstd_rand& _rng) {
  const int r = static_cast<int>(_rng() % 8);
  if (r == 0) return Pick(kNodeEdges, _rng);
  int x = static_cast<int>(_near >> 16), y = static_cast<int>(_near & 0xFFFF);
  if (x > 19 || y > 19 || r == 1) {
    x = static_cast<int>(_rng() % 20);
    y = static_cast<int>(_rng() % 20);
  } else {
    x = std::clamp(x + static_cast<int>(_rng() % 7) - 3, 0, 19);
    y = std::clamp(y + static_cast<int>(_rng() % 7) - 3, 0, 19);
  }
  return Hex(static_cast<unsigned>((x << 16) | y), _rng);
}

std::string RateValue(bool _weight, std::minstd_rand& _rng) {
  const unsigned r = _rng() % 10;
  if (r < 3) return Pick(kRateEdges, _rng);
  if (_weight && r == 3) return Pick(kWeightEdges, _rng);
  char buf[64];
  const double u = std::uniform_real_distribution<double>(0, r == 4 ? 1 : 0.4)(_rng);
  snprintf(buf, sizeof(buf), r % 2 ? "%.4f" : "%.17g", u);
  return buf;
}

std::string IntValue(long _current, long _lo, long _hi, std::minstd_rand& _rng) {
  const unsigned r = _rng() % 4;
  long v;
  if (r == 0)
    v = _current + (_rng() % 2 ? 1 : -1);
  else
    v = _lo + static_cast<long>(_rng() % static_cast<unsigned long>(_hi - _lo + 1));
  return std::to_string(v);
}

// A new value for _item, which stands after the node _near.
void MutateItem(FlowItem* _item, unsigned _near, long _window, std::minstd_rand& _rng) {
  const bool edge = _rng() % 3 == 0;
  // The item's value as an int would hold it, so that a step beyond it stays in a long.
  const long current = std::clamp(strtol(_item->text.c_str(), nullptr, 10), -(1L << 31), 1L << 31);
  switch (_item->role) {
    case ItemRole::kCount:
      _item->text = edge ? Pick(kCountEdges, _rng) : IntValue(current, 0, 5, _rng);
      break;
    case ItemRole::kSource:
    case ItemRole::kDest:
      _item->text = NodeValue(_near, _rng);
      break;
    case ItemRole::kWindow:
      _item->text = edge ? Pick(kWindowEdges, _rng) : IntValue(current, 1, 16, _rng);
      break;
    case ItemRole::kMemory:
      _item->text = edge ? Pick(kWindowEdges, _rng) : IntValue(current, 0, _window + 1, _rng);
      break;
    case ItemRole::kLegs:
      _item->text = edge ? Pick(kCountEdges, _rng) : IntValue(current, 0, 3, _rng);
      break;
    case ItemRole::kRate:
      _item->text = RateValue(false, _rng);
      break;
    case ItemRole::kWeight:
      _item->text = RateValue(true, _rng);
      break;
    case ItemRole::kOther:
      _item->text = Pick(kRateEdges, _rng);
      break;
  }
}

unsigned NodeOf(const FlowItem& _item) {
  return static_cast<unsigned>(strtoul(_item.text.c_str(), nullptr, 16));
}

// Every item of the parsed file that a value mutation may change, with the node before it.
struct Place {
  FlowItem* item;
  unsigned near;
  long window;
};

std::vector<Place> Places(Parsed* _p) {
  std::vector<Place> places;
  size_t n = _p->count.size() + _p->flowsCut.size();
  for (const FlowItems& f : _p->flows) n += f.header.size() + f.legs.size() * kLegItems;
  places.reserve(n);
  for (FlowItem& c : _p->count) places.push_back({&c, 0, 4});
  for (FlowItems& f : _p->flows) {
    unsigned near = NodeOf(f.header[0]);
    const long window = std::clamp(strtol(f.header[1].text.c_str(), nullptr, 10), 1L, 64L);
    for (FlowItem& h : f.header) places.push_back({&h, near, window});
    for (Leg& l : f.legs) {
      for (FlowItem& i : l.items) places.push_back({&i, near, window});
      near = NodeOf(l.items[0]);
    }
  }
  for (FlowItem& c : _p->flowsCut) places.push_back({&c, 0, 4});
  return places;
}

// The counts as what follows them: the flow count and each flow's leg count.
void FixCounts(Parsed* _p) {
  if (_p->count.empty()) _p->count.push_back({"0", ItemRole::kCount});
  _p->count[0].text = std::to_string(_p->flows.size());
  for (FlowItems& f : _p->flows) f.header[3].text = std::to_string(f.legs.size());
  _p->flowsCut.clear();
}

Leg NewLeg(unsigned _near, std::minstd_rand& _rng) {
  Leg l;
  for (size_t r = 0; r < kLegItems; r++) {
    l.items[r] = {"0", kLegRoles[r]};
    MutateItem(&l.items[r], _near, 4, _rng);
  }
  return l;
}

}  // namespace

std::vector<FlowItem> SplitFlowFile(const std::string& _text) { return Flatten(Parse(_text)); }

std::string JoinFlowFile(const std::vector<FlowItem>& _items) {
  std::string s;
  for (size_t k = 0; k < _items.size(); k++) {
    const ItemRole role = _items[k].role;
    const ItemRole next = k + 1 < _items.size() ? _items[k + 1].role : ItemRole::kOther;
    if (role == ItemRole::kDest) s += "  ";
    s += _items[k].text;
    // A line ends after the count, after a header and after a leg.
    const bool lineEnd = role == ItemRole::kCount || role == ItemRole::kLegs ||
                         role == ItemRole::kWeight || k + 1 == _items.size() ||
                         (role == ItemRole::kOther && next != ItemRole::kOther);
    s += lineEnd ? "\n" : " ";
  }
  return s;
}

std::string MutateFlowFile(const std::string& _text, size_t _maxSize, uint32_t _seed) {
  std::minstd_rand rng(_seed);
  Parsed p = Parse(_text);
  if (p.count.empty()) return "";
  const int mutations = 1 + static_cast<int>(rng() % 3);
  for (int m = 0; m < mutations; m++) {
    const unsigned kind = rng() % 16;
    if (kind < 10 || p.flows.empty()) {
      std::vector<Place> places = Places(&p);
      const Place& at = places[rng() % places.size()];
      MutateItem(at.item, at.near, at.window, rng);
    } else if (kind == 10) {
      // A leg more, after the last one or the header.
      FlowItems& f = p.flows[rng() % p.flows.size()];
      const unsigned near = f.legs.empty() ? NodeOf(f.header[0]) : NodeOf(f.legs.back().items[0]);
      f.legs.push_back(NewLeg(near, rng));
    } else if (kind == 11) {
      FlowItems& f = p.flows[rng() % p.flows.size()];
      if (!f.legs.empty()) f.legs.erase(f.legs.begin() + static_cast<long>(rng() % f.legs.size()));
    } else if (kind == 12) {
      FlowItems& f = p.flows[rng() % p.flows.size()];
      if (!f.legs.empty()) f.legs.push_back(f.legs[rng() % f.legs.size()]);
    } else if (kind == 13) {
      p.flows.push_back(p.flows[rng() % p.flows.size()]);
    } else if (kind == 14) {
      p.flows.erase(p.flows.begin() + static_cast<long>(rng() % p.flows.size()));
    } else {
      // One item takes the value of another of the same role.
      std::vector<Place> places = Places(&p);
      FlowItem* a = places[rng() % places.size()].item;
      FlowItem* b = places[rng() % places.size()].item;
      if (a->role == b->role) a->text = b->text;
    }
  }
  // Most files keep their counts in line with what follows, so that the reader takes them.
  if (rng() % 8 != 0) FixCounts(&p);
  std::string out = JoinFlowFile(Flatten(std::move(p)));
  if (out.size() > _maxSize) return "";
  return out;
}
