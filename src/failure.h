// How the process ends on a failure: every refused option, flow file or cache policy prints its
// one "Error: " line and then ends here with its status. The line goes to standard output, unless
// a results stream holds standard output: then it is a JSON object among the JSON lines (-json -)
// or a line on standard error (-csv -, -svg -), so that standard output stays parseable.
#ifndef VELMORA_FAILURE_H_
#define VELMORA_FAILURE_H_

#include <cstdarg>
#include <string>

// The status of an invocation that could not open or write one of its output files (-o, -json,
// -csv, -svg) or its standard output: the invocation goes on without that file and ends with this
// status once everything else is written.
const int kOutputFailureStatus = 5;

// Flushes standard output and ends the invocation with _status, through the installed handler
// (by default the process exit).
[[noreturn]] void EndWithStatus(int _status);

// An interrupt asked for by a caller that runs invocations in its own process (the Python
// module, on Ctrl-C): the invocation looks at it after every run and now and then within a
// run's simulation, and once it is set ends with kInterruptedStatus (the status of SIGINT) as a
// failure does, through the installed handler. The command line never sets it: its signals end
// the process at once. RequestInterrupt is safe in a signal handler and from any thread.
const int kInterruptedStatus = 130;
void RequestInterrupt();
void ClearInterruptRequest();
bool InterruptRequested();
// Ends the invocation with kInterruptedStatus when an interrupt was asked for.
void EndIfInterrupted();

// Replaces the process exit by _handler, which must not return (a harness that runs many
// invocations in one process throws from it); nullptr restores the process exit.
void SetFailureHandler(void (*_handler)(int _status));

// Where the messages of PrintMessage go.
enum MessageForm {
  MESSAGES_AS_TEXT,    // the line on standard output
  MESSAGES_AS_JSON,    // {"type":"error","message":"...","status":N} on standard output
  MESSAGES_ON_STDERR,  // the line on standard error
};
void SetMessageForm(MessageForm _form);
MessageForm CurrentMessageForm();

// Prints one message line (_format gives the text with its line end) of an invocation that ends,
// at once or after the rest of its work, with _status; the JSON form records the status as the
// shell sees it (0 to 255).
void PrintMessage(int _status, const char* _format, ...) __attribute__((format(printf, 2, 3)));

// Prints one warning line (_format gives the text with its line end) of an invocation that goes
// on: on standard error, or as {"type":"warning","message":"..."} among the JSON lines when they
// hold standard output. Standard output is left as it is otherwise.
void PrintWarning(const char* _format, ...) __attribute__((format(printf, 1, 2)));

// PrintMessage, then EndWithStatus.
[[noreturn]] void Fail(int _status, const char* _format, ...) __attribute__((format(printf, 2, 3)));

// _format with its arguments as printf prints them, as a string.
std::string FormatText(const char* _format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* _format, va_list _ap);

// _text as an error message shows it: a line end, tab or other control character in an option
// or a file name is written as an escape (\n, \t, \r, \xHH), so that the message stays one
// line. Any other text is returned as it is.
std::string OneLine(const char* _text);

#endif  // VELMORA_FAILURE_H_
