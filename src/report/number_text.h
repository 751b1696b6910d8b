// The numbers of the report and the results files, written without printf and exactly in the
// forms they have always had: fixed decimals as "%.*f" writes them (the text report), the
// shortest form that reads back to the same double (the CSV files) and the JSON form.
#ifndef VELMORA_REPORT_NUMBER_TEXT_H_
#define VELMORA_REPORT_NUMBER_TEXT_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

// Room enough for any number that WriteFixed writes (a double's integer part has at most 309
// digits), and for any that WriteShortest or WriteJsonNumber writes: WriteJsonNumber moves its
// digits in blocks of fixed size and may write past the end it returns, within kShortestMax.
constexpr int kFixedMax = 400;
constexpr int kShortestMax = 48;

namespace number_text {

inline constexpr uint64_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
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
inline constexpr DigitPairs kDigitPairs;

// The common case of WriteFixed, for |_value| below 2^34 and _precision up to 9 (so that the
// scaled value fits 64 bits): _value is
// m 2^e exactly, so _value 10^precision is m 10^precision 2^e, an integer shifted right by -e
// bits; the bits shifted out decide the rounding, to the nearer neighbour and on a tie to the
// even one, as printf rounds the exact binary value. Returns the end of what it wrote, or null
// when the value is out of that range.
inline char* WriteFixedExact(char* _dst, double _value, int _precision) {
  if (_precision < 0 || _precision > 9 || !(std::fabs(_value) < 0x1p34)) return nullptr;
  uint64_t bits;
  memcpy(&bits, &_value, sizeof(bits));
  if (bits == 0) {
    // +0, the most common value of all (a probability of a node that keeps no copies, a cost
    // off the paths): "0" and, with decimals, the point and that many zeros.
    memcpy(_dst, "0.000000000", 11);
    return _dst + (_precision > 0 ? _precision + 2 : 1);
  }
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
  // The digits are formed backwards ending at buf + 32 (at most 22 characters) and moved in one
  // block of 32 bytes, which the room of kFixedMax at _dst takes.
  char buf[64];
  char* end = buf + 32;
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
  memcpy(_dst, q, 32);
  return _dst + (end - q);
}

}  // namespace number_text

// WriteFixed beyond the common case: large values, many decimals, values that are not finite.
char* WriteFixedBeyond(char* _dst, double _value, int _precision);

// Writes _value with _precision decimals as "%.*f" writes it, at most kFixedMax characters;
// returns the end. It may write past that end, within kFixedMax bytes of _dst. Inline, so that
// the report's constant precision shapes its digit loop.
inline char* WriteFixed(char* _dst, double _value, int _precision) {
  if (char* end = number_text::WriteFixedExact(_dst, _value, _precision)) return end;
  return WriteFixedBeyond(_dst, _value, _precision);
}

// Appends _value with _precision decimals exactly as printf's "%.*f" writes it, only faster.
void AppendFixed(std::string* _out, double _value, int _precision);

// Writes the shortest decimal form that reads back to the same double, as std::to_chars writes
// it ("0.1", "1e+22", "-0", "inf", "nan"); at most kShortestMax characters; returns the end.
char* WriteShortest(char* _dst, double _value);

// Writes _value as the JSON results write a number: the form of nlohmann::json's compact dump
// ("2.0", "0.0625", "1e-05", "1.5e+300", "-0.0"), and "null" for a value that is not finite; at
// most kShortestMax characters; returns the end.
char* WriteJsonNumber(char* _dst, double _value);

#endif  // VELMORA_REPORT_NUMBER_TEXT_H_
