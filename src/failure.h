// How the process ends on a failure: every refused option, flow file or cache policy prints its
// one "Error: " line to standard output and then ends here with its status.
#ifndef VELMORA_FAILURE_H_
#define VELMORA_FAILURE_H_

#include <string>

// Flushes standard output and ends the invocation with _status, through the installed handler
// (by default the process exit).
[[noreturn]] void EndWithStatus(int _status);

// Replaces the process exit by _handler, which must not return (a harness that runs many
// invocations in one process throws from it); nullptr restores the process exit.
void SetFailureHandler(void (*_handler)(int _status));

// _text as an error message shows it: a line end, tab or other control character in an option
// or a file name is written as an escape (\n, \t, \r, \xHH), so that the message stays one
// line. Any other text is returned as it is.
std::string OneLine(const char* _text);

#endif  // VELMORA_FAILURE_H_
