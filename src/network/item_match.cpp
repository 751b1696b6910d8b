#include "network/item_match.h"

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
