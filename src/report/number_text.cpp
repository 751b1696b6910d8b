#include "report/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "check.h"

namespace {

const uint64_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                 100000, 1000000, 10000000, 100000000, 1000000000};

// "00" to "99", two digits written at once.
struct DigitPairs {
  char digits[200];
  constexpr DigitPairs() : digits() {
    for (int i = 0; i < 100; i++) {
      digits[2 * i] = static_cast<char>('0' + i / 10);
      digits[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// The common case of WriteFixed, for |_value| below 2^34 and _precision up to 9 (so that the
// scaled value fits 64 bits): _value is
// m 2^e exactly, so _value 10^precision is m 10^precision 2^e, an integer shifted right by -e
// bits; the bits shifted out decide the rounding, to the nearer neighbour and on a tie to the
// even one, as printf rounds the exact binary value. Returns the end of what it wrote, or null
// when the value is out of that range.
char* WriteFixedExact(char* _dst, double _value, int _precision) {
  if (_precision < 0 || _precision > 9 || !(std::fabs(_value) < 0x1p34)) return nullptr;
  uint64_t bits;
  memcpy(&bits, &_value, sizeof(bits));
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  // _value = m 2^-shift; shift >= 19 below 2^34.
  const uint64_t m = biased == 0 ? mantissa : mantissa | (uint64_t{1} << 52);
  const int shift = biased == 0 ? 1074 : 1075 - biased;
  const uint64_t scale = kPowersOfTen[_precision];
  const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * scale;  // below 2^83
  uint64_t n;
  if (shift >= 100) {
    n = 0;  // below half a unit of the last decimal: scaled < 2^83 <= 2^(shift - 1)
  } else {
    const unsigned __int128 one = 1;
    n = static_cast<uint64_t>(scaled >> shift);
    const unsigned __int128 rest = scaled & ((one << shift) - 1);
    const unsigned __int128 half = one << (shift - 1);
    if (rest > half || (rest == half && (n & 1) != 0)) n++;
  }
  char buf[48];
  char* end = buf + sizeof(buf);
  char* q = end;
  uint64_t frac = n % scale, whole = n / scale;
  int d = 0;
  for (; d + 2 <= _precision; d += 2) {
    q -= 2;
    memcpy(q, kDigitPairs.digits + 2 * (frac % 100), 2);
    frac /= 100;
  }
  if (d < _precision) *--q = static_cast<char>('0' + frac % 10);
  if (_precision > 0) *--q = '.';
  while (whole >= 100) {
    q -= 2;
    memcpy(q, kDigitPairs.digits + 2 * (whole % 100), 2);
    whole /= 100;
  }
  if (whole >= 10) {
    q -= 2;
    memcpy(q, kDigitPairs.digits + 2 * whole, 2);
  } else {
    *--q = static_cast<char>('0' + whole);
  }
  if (std::signbit(_value)) *--q = '-';
  memcpy(_dst, q, end - q);
  return _dst + (end - q);
}

// The powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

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
  const double m = std::floor(_value * scale + 0.5);
  if (!(m < 1e15) || m / scale != _value) return nullptr;
  // Gaps to the neighbours: one unit in the last place, below a power of two half of it above.
  const uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  const uint64_t gapBits = static_cast<uint64_t>(biased - (mantissa == 0 ? 53 : 52)) << 52;
  double gap;
  memcpy(&gap, &gapBits, sizeof(gap));
  if (!(std::fabs(std::fma(_value, scale, -m)) < 0.49 * gap * scale)) return nullptr;

  uint64_t digits = static_cast<uint64_t>(m);
  while (k > 0 && digits % 10 == 0) {
    digits /= 10;
    k--;
  }
  char buf[24];
  const int length = static_cast<int>(std::to_chars(buf, buf + sizeof(buf), digits).ptr - buf);
  char* q = _dst;
  if (k == 0) {  // an integer: "19.0", "120000000000000.0"
    memcpy(q, buf, length);
    q += length;
    memcpy(q, ".0", 2);
    return q + 2;
  }
  if (length <= k) {  // below 1: "0.0625", at most three zeros after the point
    VELMORA_ASSERT(k - length <= 3);
    *q++ = '0';
    *q++ = '.';
    for (int z = length; z < k; z++) *q++ = '0';
    memcpy(q, buf, length);
    return q + length;
  }
  memcpy(q, buf, length - k);
  q += length - k;
  *q++ = '.';
  memcpy(q, buf + length - k, k);
  return q + k;
}

}  // namespace

char* WriteFixed(char* _dst, double _value, int _precision) {
  if (char* end = WriteFixedExact(_dst, _value, _precision)) return end;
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
  if (char* end = WriteShortJsonNumber(q, std::fabs(_value))) return end;
  return nlohmann::detail::to_chars(_dst, _dst + kShortestMax, _value);
}
