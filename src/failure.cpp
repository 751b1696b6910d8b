#include "failure.h"

#include <cstdio>
#include <cstdlib>

namespace {

void (*handler)(int) = nullptr;

}  // namespace

void EndWithStatus(int _status) {
  fflush(stdout);
  if (handler != nullptr) handler(_status);
  exit(_status);
}

void SetFailureHandler(void (*_handler)(int)) { handler = _handler; }

std::string OneLine(const char* _text) {
  std::string s;
  for (const char* c = _text; *c != '\0'; c++) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u == '\n') {
      s += "\\n";
    } else if (u == '\t') {
      s += "\\t";
    } else if (u == '\r') {
      s += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", u);
      s += buf;
    } else {
      s += *c;
    }
  }
  return s;
}
