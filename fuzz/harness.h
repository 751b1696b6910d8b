// The fuzzing harness: runs one input through the program's own invocation in this process and
// checks what it did. A failure that would end the process ends only the invocation here, so a
// fuzzer (or a test replaying its corpus) can go on with the next input.
#ifndef VELMORA_FUZZ_HARNESS_H_
#define VELMORA_FUZZ_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs _data as a flow file under each of the harness's option sets. Returns "" when every
// invocation either reported normally with status 0 or ended with one final "Error: " message
// and one of the documented statuses; else what was wrong. A message is a line on standard
// output, a JSON error object there while -json - holds it, or a line on standard error while
// -csv - or -svg - does; standard error holds nothing else. Output files that could not be
// written are reported by messages of their own and end with the output failure status.
std::string RunFlowFileInput(const uint8_t* _data, size_t _size);

// Runs _data as a command line, its arguments separated by NUL bytes, on a small fixed flow file.
// File names are redirected into the harness's own scratch directory, and counts that only ask
// for more work (runs, iterations, retransmissions, simulated packets, threads) are held to
// small values. Checked like RunFlowFileInput.
std::string RunArgumentsInput(const uint8_t* _data, size_t _size);

// The check applied to every invocation: "" when the exit status _status, standard output _out
// and standard error _err are a sound end as described above, else what was wrong.
std::string CheckOutcome(int _status, const std::string& _out, const std::string& _err);

// Runs the flow file reader alone on _data, as the first run of an invocation reads its file with
// the default options, but from memory (ReadFlowFileBytes) rather than from a file: the items,
// the flows and their paths. Checked like RunFlowFileInput, a refused file by the message and
// status that reporting its failure prints and ends with, and nothing may be printed besides; a
// file that the reader takes must also leave a sound flow table and grid (every path a walk of
// grid steps from its sender, one entry of its flow per path position, the used nodes exactly
// those that hold entries) and build the same flows again from the kept items.
std::string RunFlowReaderInput(const uint8_t* _data, size_t _size);
// The same, with the reader's exit status (0 when it took the file) in *_status.
std::string RunFlowReaderInput(const uint8_t* _data, size_t _size, int* _status);

// Runs the option parser alone on _data, a command line as RunArgumentsInput takes it. Checked
// like RunFlowFileInput; options that the parser takes must be what the rule of pairs makes of
// the command line (each option's last value, integers held to an int) and lie within their
// ranges.
std::string RunOptionsInput(const uint8_t* _data, size_t _size);

// What a target does with the result of one input: a finding (a _problem that is not empty) is
// printed and ends the process by abort, which libFuzzer takes as a crash whose input it keeps.
// Returns 0 otherwise.
int StopAtFinding(const std::string& _problem);

// The pieces the checks are made of.

// The path of file _name in the harness's scratch directory, made once per process and removed
// with every file named through it when the process ends.
std::string ScratchPath(const char* _name);

// Writes _data into the file _path.
void WriteScratchFile(const std::string& _path, const uint8_t* _data, size_t _size);

// The command line of _data, its arguments separated by NUL bytes, after the program name; at
// most 63 arguments.
std::vector<std::string> SplitArguments(const uint8_t* _data, size_t _size);

// The lines of _text, each without its line end; a last line without one counts, an empty text
// has none. The checks read messages from the captured streams by it, and so do the tests.
std::vector<std::string> SplitLines(const std::string& _text);

// Runs _body with standard output and standard error on memory streams and with a failure ending
// only _body, then _after (when given) while the streams are still in place. Returns _body's
// result, or the status of the failure that ended it, and the texts written in *_out and *_err.
int RunCaptured(const std::function<int()>& _body, const std::function<void()>& _after,
                std::string* _out, std::string* _err);

#endif  // VELMORA_FUZZ_HARNESS_H_
