// The fuzzing harness: runs one input through the program's own invocation in this process and
// checks what it did. A failure that would end the process ends only the invocation here, so a
// fuzzer (or a test replaying its corpus) can go on with the next input.
#ifndef VELMORA_FUZZ_HARNESS_H_
#define VELMORA_FUZZ_HARNESS_H_

#include <cstddef>
#include <cstdint>
#include <string>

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

#endif  // VELMORA_FUZZ_HARNESS_H_
