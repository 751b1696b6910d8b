#include "network/item_match.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

const char kItemBlanks[] = " \t\n\v\f\r";

namespace {

const char kDigits[] = "0123456789";
const char kHexDigits[] = "0123456789abcdefABCDEF";

// Skips the bytes of _set at *_p; returns how many there were. The scans are the library's
// (strspn), a few bytes at a time rather than a comparison or more a byte.
size_t Skip(const char** _p, const char* _set) {
  const size_t n = strspn(*_p, _set);
  *_p += n;
  return n;
}

}  // namespace

bool MatchPlainItem(const char* _text, ItemType _type, int* _end) {
  const char* p = _text;
  if (*p == '+' || *p == '-') p++;
  switch (_type) {
    case ItemType::kInt:
      if (Skip(&p, kDigits) == 0) return false;
      break;
    case ItemType::kHex:
      // A 0x counts as the prefix only with a digit after it: "0x" alone is a form cut short.
      if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && strspn(p + 2, kHexDigits) > 0) p += 2;
      if (Skip(&p, kHexDigits) == 0) return false;
      break;
    case ItemType::kDouble:
      if (Skip(&p, kDigits) == 0) return false;
      if (*p == '.') {
        p++;
        if (Skip(&p, kDigits) == 0) return false;
      }
      if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-') p++;
        if (Skip(&p, kDigits) == 0) return false;
      }
      break;
  }
  // The whole item or nothing: what follows a plain form inside the item may continue it in a
  // way only the formatted input decides. The item ends at a blank or NUL.
  if (strcspn(p, kItemBlanks) != 0) return false;
  *_end = static_cast<int>(p - _text);
  return true;
}

bool MatchItemText(const char* _text, ItemType _type, int* _start, int* _end) {
  if (MatchPlainItem(_text, _type, _end)) {
    *_start = 0;
    return true;
  }
  static const char* const kFormats[] = {" %n%*d%n", " %n%*x%n", " %n%*lf%n"};
  int start = -1, end = -1;
  if (sscanf(_text, kFormats[static_cast<int>(_type)], &start, &end) == EOF || end < 0)
    return false;
  *_start = start;
  *_end = end;
  return true;
}

bool PlainDecimalValue(const char* _t, size_t _n, double* _value) {
  static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t p = 0;
  const bool negative = _n > 0 && _t[0] == '-';
  if (_n > 0 && (_t[0] == '-' || _t[0] == '+')) p++;
  uint64_t m = 0;
  int digits = 0, places = -1;
  for (; p < _n; p++) {
    const char c = _t[p];
    if (c == '.' && places < 0) {
      places = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    if (m != 0 || c != '0') digits++;
    if (digits > 15) return false;
    m = m * 10 + static_cast<uint64_t>(c - '0');
    if (places >= 0 && ++places > 22) return false;
  }
  if (places < 0) places = 0;
  const double v = static_cast<double>(m) / kTens[places];
  *_value = negative ? -v : v;
  return true;
}
