// The matching of one flow-file item: where the text of a decimal integer, a hexadecimal integer
// or a floating-point number starts and ends, exactly as the standard formatted input's " %d",
// " %x" and " %lf" find it, with the conversion left to the reader.
#ifndef VELMORA_NETWORK_ITEM_MATCH_H_
#define VELMORA_NETWORK_ITEM_MATCH_H_

#include <cstddef>

// The white space of the formatted input in the "C" locale, which the program never leaves: what
// is skipped before an item and, with NUL (which no item takes), what ends one. As a string, for
// strspn and strcspn, which stop at a NUL as well.
extern const char kItemBlanks[];

// An item's type, as its conversion of the formatted input.
enum class ItemType {
  kInt,     // " %d"
  kHex,     // " %x"
  kDouble,  // " %lf"
};

// Matches the item at the start of the NUL-terminated _text as sscanf(_text, " %n%*d%n") (or
// %*x, %*lf) matches it: true with the offsets of the item's first byte and of the byte after it
// in *_start and *_end, false where the formatted input finds no such item.
bool MatchItemText(const char* _text, ItemType _type, int* _start, int* _end);

// The quick part of MatchItemText: the plain forms that make up nearly every flow file, a whole
// item up to the first white-space or NUL byte of _text, matched without the formatted input:
// " %d" digits after an optional sign; " %x" hexadecimal digits after an optional sign and an
// optional 0x with at least one digit after it; " %lf" digits after an optional sign, then
// optionally a point and digits, then optionally an e and digits after an optional sign. True with
// *_end (the item starts at 0) when the item is one of those; false, leaving the decision to the
// formatted input, for everything else (a leading blank, inf, nan, hexadecimal floating point,
// forms cut short such as "1e" or "0x", a number with other bytes after it).
bool MatchPlainItem(const char* _text, ItemType _type, int* _end);

// The value of the _n bytes at _t where they are a plain decimal, an optional sign, digits and
// optionally a point and digits, with at most 15 significant digits and at most 22 decimal
// places: the digits as an integer m below 2^53 and the places k, so that m and 10^k are exact
// doubles and m / 10^k, one correctly rounded division, is the double nearest the decimal, the
// value that strtod gives it. False, leaving *_value, for every other form (an exponent, more
// digits or places, inf, nan, hexadecimal), which the caller reads by strtod.
bool PlainDecimalValue(const char* _t, size_t _n, double* _value);

#endif  // VELMORA_NETWORK_ITEM_MATCH_H_
