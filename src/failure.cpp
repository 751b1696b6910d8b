/*
 * Formats the process's error and warning lines, sends them where the current message form says,
 * and ends the process. Fail prints through PrintMessageV and then leaves through EndWithStatus,
 * which EndIfInterrupted also uses once the interrupt flag is set. The message form and the
 * handler are process-wide state that stays until set again, so a caller running several
 * invocations in one process must reset them itself.
 */
#include "failure.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

std::string FormatTextV(const char* _format, va_list _ap) {
  va_list again;
  va_copy(again, _ap);
  // The first pass only measures, and it uses up _ap, so the second pass needs the copy. A
  // negative result, an encoding error, gives an empty string.
  const int n = vsnprintf(nullptr, 0, _format, _ap);
  std::string text(n > 0 ? n : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, _format, again);
  va_end(again);
  return text;
}

std::string FormatText(const char* _format, ...) {
  va_list ap;
  va_start(ap, _format);
  std::string text = FormatTextV(_format, ap);
  va_end(ap);
  return text;
}

namespace {

void (*handler)(int) = nullptr;
// Lock-free, so that a signal handler may set it.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "an interrupt is set from a signal handler");
MessageForm form = MESSAGES_AS_TEXT;

// One message as a JSON object on standard output: its type, its text without the line end and,
// for a message of a failure, the status as the shell sees it (_status; none when nullptr).
void PrintJsonMessage(const char* _type, std::string _text, const int* _status) {
  while (!_text.empty() && _text.back() == '\n') _text.pop_back();
  // The ordered type keeps the keys in insertion order: type, message, status.
  nlohmann::ordered_json o;
  o["type"] = _type;
  o["message"] = _text;
  if (_status != nullptr) o["status"] = *_status;
  // File names in messages may hold bytes that are not UTF-8; they are replaced, not refused.
  const std::string line = o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  printf("%s\n", line.c_str());
}

void PrintMessageV(int _status, const char* _format, va_list _ap) {
  if (form == MESSAGES_AS_TEXT) {
    vprintf(_format, _ap);
    return;
  }
  if (form == MESSAGES_ON_STDERR) {
    vfprintf(stderr, _format, _ap);
    fflush(stderr);
    return;
  }
  // Only the low eight bits reach the shell: 256 is recorded as 0, and -1 as 255.
  const int status = _status & 0xff;
  PrintJsonMessage("error", FormatTextV(_format, _ap), &status);
}

}  // namespace

void PrintWarning(const char* _format, ...) {
  va_list ap;
  va_start(ap, _format);
  std::string text = FormatTextV(_format, ap);
  va_end(ap);
  if (form != MESSAGES_AS_JSON) {
    fputs(text.c_str(), stderr);
    fflush(stderr);
    return;
  }
  PrintJsonMessage("warning", text, nullptr);
}

void EndWithStatus(int _status) {
  // Flushed before the handler runs, since a handler that throws never reaches the flush that exit
  // would do.
  fflush(stdout);
  if (handler != nullptr) handler(_status);
  exit(_status);
}

void SetFailureHandler(void (*_handler)(int)) { handler = _handler; }

void RequestInterrupt() { interruptRequested.store(true, std::memory_order_relaxed); }

void ClearInterruptRequest() { interruptRequested.store(false, std::memory_order_relaxed); }

bool InterruptRequested() { return interruptRequested.load(std::memory_order_relaxed); }

// The request stays set here; without ClearInterruptRequest, a later invocation in the same
// process would end at its first check.
void EndIfInterrupted() {
  if (InterruptRequested()) EndWithStatus(kInterruptedStatus);
}

void SetMessageForm(MessageForm _form) { form = _form; }

MessageForm CurrentMessageForm() { return form; }

void PrintMessage(int _status, const char* _format, ...) {
  va_list ap;
  va_start(ap, _format);
  PrintMessageV(_status, _format, ap);
  va_end(ap);
}

void Fail(int _status, const char* _format, ...) {
  va_list ap;
  va_start(ap, _format);
  PrintMessageV(_status, _format, ap);
  va_end(ap);
  EndWithStatus(_status);
}

std::string OneLine(const char* _text) {
  std::string s;
  for (const char* c = _text; *c != '\0'; c++) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and taken for
    // control characters.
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
