#include "report/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "check.h"

namespace {

// The powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// 10^0 .. 10^19.
constexpr uint64_t kPowersOfTen64[] = {1ULL,
                                       10ULL,
                                       100ULL,
                                       1000ULL,
                                       10000ULL,
                                       100000ULL,
                                       1000000ULL,
                                       10000000ULL,
                                       100000000ULL,
                                       1000000000ULL,
                                       10000000000ULL,
                                       100000000000ULL,
                                       1000000000000ULL,
                                       10000000000000ULL,
                                       100000000000000ULL,
                                       1000000000000000ULL,
                                       10000000000000000ULL,
                                       100000000000000000ULL,
                                       1000000000000000000ULL,
                                       10000000000000000000ULL};

// The decimal digits of _v > 0.
int DigitCount(uint64_t _v) {
  VELMORA_ASSERT(_v > 0);
  const int t = (64 - __builtin_clzll(_v)) * 1233 >> 12;  // floor(log10(2^bits)), at most 19
  return t + (_v >= kPowersOfTen64[t] ? 1 : 0);
}

// The 8 decimal digits of _v < 10^8, zeros in front, at _dst.
inline __attribute__((always_inline)) void PutEightDigits(char* _dst, uint32_t _v) {
  const uint32_t high = _v / 10000, low = _v % 10000;
  const char* pairs = number_text::kDigitPairs.digits;
  memcpy(_dst, pairs + 2 * (high / 100), 2);
  memcpy(_dst + 2, pairs + 2 * (high % 100), 2);
  memcpy(_dst + 4, pairs + 2 * (low / 100), 2);
  memcpy(_dst + 6, pairs + 2 * (low % 100), 2);
}

// Writes _significant 10^_exponent (_significant of at most 17 digits, no trailing zeros unless
// it is an integer) in the library's fixed layout, which it takes when the first digit stands
// at 10^-4 < 10^(point - 1) <= 10^14 (-4 < point <= 15): "0.000123", "19.0", "3.25"; returns
// the end, or null for a number outside that layout. The digits are formed eight at a time in
// a buffer and moved in blocks of fixed size, so it writes up to 34 bytes at _dst whatever the
// number's length (kShortestMax has room for that and a sign).
char* WriteFixedLayout(char* _dst, uint64_t _significant, int _exponent) {
  const int length = DigitCount(_significant);
  const int point = length + _exponent;
  if (length > 17 || point <= -4 || point > 15) return nullptr;
  // The 17 digits end at buf + 24, the first digit (of 10^16) alone; the zeros after them are
  // what an integer's layout copies after its digits, and what the blocks below may read past
  // the last digit.
  char buf[48];
  const uint64_t low16 = _significant % kPowersOfTen64[16];
  buf[7] = static_cast<char>('0' + _significant / kPowersOfTen64[16]);
  PutEightDigits(buf + 8, static_cast<uint32_t>(low16 / kPowersOfTen64[8]));
  PutEightDigits(buf + 16, static_cast<uint32_t>(low16 % kPowersOfTen64[8]));
  memset(buf + 24, '0', 24);
  const char* digits = buf + 24 - length;
  if (point <= 0) {  // "0.000123": at most three zeros, at most 17 digits
    memcpy(_dst, "0.000", 5);
    memcpy(_dst + 2 - point, digits, 24);
    return _dst + 2 - point + length;
  }
  if (point >= length) {
    // An integer, at most 15 digits ("19.0", "120000000000000.0"): the digits, then the zeros
    // that follow them in buf.
    memcpy(_dst, digits, 16);
    memcpy(_dst + point, ".0", 2);
    return _dst + point + 2;
  }
  // "3.25": at most 15 digits before the point and 16 after it.
  memcpy(_dst, digits, 16);
  _dst[point] = '.';
  memcpy(_dst + point + 1, digits + point, 16);
  return _dst + length + 1;
}

// The JSON form of a number with at most 15 significant digits between 1e-4 and 1e15, which
// is most of the results' numbers (0.5, 0.0625, 19.0, a rate of 0.071), written without the
// library's digit generation; returns null for any other value, which the library writes.
//
// _value (positive) is taken at the finest decimal grid 10^-k on which it still has at most 15
// digits: m = _value 10^k rounded to an integer. When m 10^-k reads back as _value (the
// division of two exact doubles is rounded correctly), m 10^-k is in _value's rounding interval,
// and it is the only point of that grid there: the grid's spacing is more than 1e-15 of _value,
// above the interval's width of at most 2^-52 of it. A shorter decimal in the interval would lie
// on the grid too, so m with its trailing zeros dropped is the shortest form, and it is what the
// library's digit generation finds, provided that it lies inside the interval by more than the
// library's error in the interval's ends (its 64-bit boundaries are narrowed by a unit or two,
// some 2^-10 of the gap to a neighbour): m 10^-k must be closer to _value than 0.49 of the
// smaller gap to its neighbours, which the fused multiply-add measures, rounded only once.
char* WriteShortJsonNumber(char* _dst, double _value) {
  if (!(_value >= 1e-4 && _value < 1e15)) return nullptr;
  uint64_t bits;
  memcpy(&bits, &_value, sizeof(bits));
  const int biased = static_cast<int>(bits >> 52);
  // The largest k with _value 10^k below 1e15: _value < 2^(e + 1) with e = biased - 1023.
  int k = static_cast<int>(15.0 - (biased - 1022) * 0.30103);
  if (k < 0) k = 0;
  if (k > 19) k = 19;
  while (k < 19 && _value * kExactPowersOfTen[k + 1] < 1e15) k++;
  while (k > 0 && _value * kExactPowersOfTen[k] >= 1e15) k--;
  const double scale = kExactPowersOfTen[k];
  const double m = static_cast<double>(static_cast<int64_t>(_value * scale + 0.5));
  if (!(m < 1e15) || m / scale != _value) return nullptr;
  // Gaps to the neighbours: one unit in the last place, below a power of two half of it above.
  const uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t gapBits = static_cast<uint64_t>(biased - (mantissa == 0 ? 53 : 52)) << 52;
  double gap;
  memcpy(&gap, &gapBits, sizeof(gap));
  if (!(std::fabs(std::fma(_value, scale, -m)) < 0.49 * gap * scale)) return nullptr;

  // Trailing zeros dropped in steps of 8, 4, 2 and 1 (0.5 is 5 followed by 14 zeros here).
  uint64_t digits = static_cast<uint64_t>(m);
  for (int step : {8, 4, 2, 1}) {
    const uint64_t unit = number_text::kPowersOfTen[step];
    if (k >= step && digits % unit == 0) {
      digits /= unit;
      k -= step;
    }
  }
  if (k > 0 && digits % 10 == 0) {  // 15 zeros are 8, 4, 2 and 1
    digits /= 10;
    k--;
  }
  // At most 15 digits and at most three zeros after the point ("0.0625"): the first digit stands
  // within the fixed layout's range. An integer's digits may end in zeros ("120000000000000.0").
  VELMORA_ASSERT(k - DigitCount(digits) <= 3);
  return WriteFixedLayout(_dst, digits, -k);
}

// 5^0 .. 5^22.
constexpr uint64_t kPowersOfFive[] = {1ULL,
                                      5ULL,
                                      25ULL,
                                      125ULL,
                                      625ULL,
                                      3125ULL,
                                      15625ULL,
                                      78125ULL,
                                      390625ULL,
                                      1953125ULL,
                                      9765625ULL,
                                      48828125ULL,
                                      244140625ULL,
                                      1220703125ULL,
                                      6103515625ULL,
                                      30517578125ULL,
                                      152587890625ULL,
                                      762939453125ULL,
                                      3814697265625ULL,
                                      19073486328125ULL,
                                      95367431640625ULL,
                                      476837158203125ULL,
                                      2384185791015625ULL};

// The JSON form of any other number between 1e-4 and 1e15, in exact integer arithmetic: _value
// = f 2^e, and _value 10^K = f 5^K 2^(e + K) with 10^K putting 17 digits before the point, so
// _value, the ends of its rounding interval and the grids of 17, 16, ... digits are all
// integers over one power of two. The shortest grid with a point in the interval is found, and
// on it the point nearest _value. The library finds the same digits from boundaries that it
// knows only to some 2^-10 of the gap to a neighbour; so the form is taken only when that
// cannot change it: the nearest point lies inside the interval by 1/64 of the gap and is nearer
// than the point on the other side of _value by 1/64 of the gap. Null otherwise.
char* WriteExactJsonNumber(char* _dst, double _value) {
  if (!(_value >= 1e-4 && _value < 1e15)) return nullptr;
  uint64_t bits;
  memcpy(&bits, &_value, sizeof(bits));
  const int biased = static_cast<int>(bits >> 52);
  const uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t f = mantissa | (uint64_t{1} << 52);
  const int e = biased - 1075;
  int K = static_cast<int>(17.0 - (biased - 1022) * 0.30103);
  if (K < 0) K = 0;
  if (K > 22) K = 22;
  while (K < 22 && _value * kExactPowersOfTen[K] < 1e16) K++;
  while (K > 0 && _value * kExactPowersOfTen[K] >= 1e17) K--;
  const int shift = 2 - (e + K);  // the values below are integers over 2^shift
  if (shift < 2 || shift > 120) return nullptr;
  using U128 = unsigned __int128;
  const U128 five = kPowersOfFive[K];
  const U128 gap = 4 * five;  // one unit in the last place of _value
  const U128 N = static_cast<U128>(4 * f) * five;
  const U128 low = N - ((mantissa == 0 && biased > 1) ? gap / 2 : gap) / 2;
  const U128 high = N + gap / 2;
  const U128 margin = (gap >> 6) + 1;
  // Grid points of 17 digits (units of 10^-K) in the interval and in the interval narrowed.
  const U128 unit = U128{1} << shift;
  const uint64_t lowest = static_cast<uint64_t>((low + unit - 1) >> shift);
  const uint64_t highest = static_cast<uint64_t>(high >> shift);
  const uint64_t lowestInner = static_cast<uint64_t>((low + margin + unit - 1) >> shift);
  const uint64_t highestInner = static_cast<uint64_t>((high - margin) >> shift);
  if (lowest > highest) return nullptr;
  // The shortest grid, of 17 - j digits, with a point in the interval.
  int j = 0;
  uint64_t step = 1;
  while (j < 17 && highest / (step * 10) * (step * 10) >= lowest) {
    step *= 10;
    j++;
  }
  // The point of that grid nearest _value, and the distance to it against the other side's.
  const uint64_t whole = static_cast<uint64_t>(N >> shift);
  const U128 rest = (static_cast<U128>(whole % step) << shift) | (N & (unit - 1));
  const U128 spacing = static_cast<U128>(step) << shift;
  uint64_t point = whole / step * step;
  const U128 twice = 2 * rest;
  const U128 lead = twice > spacing ? twice - spacing : spacing - twice;
  if (lead <= margin) return nullptr;
  if (twice > spacing) point += step;
  if (point < lowestInner || point > highestInner) return nullptr;
  // point 10^-K = (point / step) 10^(j - K).
  return WriteFixedLayout(_dst, point / step, j - K);
}

}  // namespace

char* WriteFixedBeyond(char* _dst, double _value, int _precision) {
  if (!std::isfinite(_value)) return _dst + snprintf(_dst, kFixedMax, "%.*f", _precision, _value);
  return std::to_chars(_dst, _dst + kFixedMax, _value, std::chars_format::fixed, _precision).ptr;
}

void AppendFixed(std::string* _out, double _value, int _precision) {
  char buf[kFixedMax];
  _out->append(buf, WriteFixed(buf, _value, _precision) - buf);
}

char* WriteShortest(char* _dst, double _value) {
  return std::to_chars(_dst, _dst + kShortestMax, _value).ptr;
}

char* WriteJsonNumber(char* _dst, double _value) {
  if (!std::isfinite(_value)) {
    memcpy(_dst, "null", 4);
    return _dst + 4;
  }
  if (_value == 0) {
    if (std::signbit(_value)) *_dst++ = '-';
    memcpy(_dst, "0.0", 3);
    return _dst + 3;
  }
  char* q = _dst;
  if (_value < 0) *q++ = '-';
  // The exact form first: what reaches here is mostly figures of 16 or 17 digits, since the
  // JSON writer keeps the text of the numbers that repeat (the short decimals among them), and
  // the exact form takes those without the short form's attempt. Both give the library's digits
  // wherever they give any.
  if (char* end = WriteExactJsonNumber(q, std::fabs(_value))) return end;
  if (char* end = WriteShortJsonNumber(q, std::fabs(_value))) return end;
  return nlohmann::detail::to_chars(_dst, _dst + kShortestMax, _value);
}
