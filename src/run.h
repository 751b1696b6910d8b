// One invocation of velmora: the options, then every run (flow file, paths, cache weights, cost
// model, report), then the extremes report and the result files.
#ifndef VELMORA_RUN_H_
#define VELMORA_RUN_H_

#include <string>
#include <vector>

// Runs the invocation given by the command line and returns its exit status (0); a failure ends
// it earlier through EndWithStatus.
int RunInvocation(int _argc, char** _argv);

// Returns every process-wide table that one invocation leaves behind to its state at start-up,
// closing any file a failed invocation left open, so that a harness can run many invocations
// in one process.
void ResetInvocation();

// What one invocation run by RunCaptured wrote and how it ended.
struct CapturedInvocation {
  int status = 0;       // the exit status the program would end with (a failure's own status,
                        // such as -2, as the program passes it to exit)
  std::string message;  // the failure's "Error: ..." line without its line end; empty on
                        // success, even when a results or output file could not be opened
  std::string report;   // what it would write to standard output, the failure's line included;
                        // filled only when asked for (with -json - it is empty: the JSON
                        // lines are in json)
  std::string json;     // the bytes of its -json results (empty without -json)
  std::string csv;      // the bytes of its -csv results (empty without -csv)
};

// Runs one invocation with the options _options (as on the command line, without the program
// name) in this process: the -json and -csv results are kept in memory in place of the files
// they name (the names are still recorded in the JSON options), and a failure ends the
// invocation, not the process. Standard output and standard error are not written; the -o
// output file and the -svg picture are written as usual. Without _keepReport the text report
// is not formed at all, which saves its formatting. The options start from their defaults;
// the tables are expected as start-up or ResetInvocation leaves them, and are reset before it
// returns, so that invocations can follow one another. The JSON and CSV bytes are those that the
// program writes to the named files.
CapturedInvocation RunCaptured(const std::vector<std::string>& _options, bool _keepReport = false);

// Checks options one by one as the command line checks them, many in a row: while the object
// lives, standard output and standard error are not written and a failure ends only the check.
// args is left as it was.
class OptionCheck {
 public:
  OptionCheck();
  ~OptionCheck();
  OptionCheck(const OptionCheck&) = delete;
  OptionCheck& operator=(const OptionCheck&) = delete;
  // Applies the option _option with the value _value. Returns 0, or the status that an
  // invocation would end with, with its "Error: ..." line (without line end) in *_message.
  int Check(const char* _option, const char* _value, std::string* _message);

 private:
  struct State;
  State* state_;
};

#endif  // VELMORA_RUN_H_
