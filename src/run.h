// One invocation of velmora: the options, then every run (flow file, paths, cache weights, cost
// model, report), then the extremes report and the result files.
#ifndef VELMORA_RUN_H_
#define VELMORA_RUN_H_

#include <string>
#include <vector>

#include "failure.h"
// The interval of the JSON summary's CF_ci95 and of -ci, which the Python layer's paired
// comparison of two invocations forms too.
#include "report/interval.h"

// Runs the invocation given by the command line and returns its exit status: 0, or
// kOutputFailureStatus when an output file or standard output could not be written; any other
// failure ends it earlier through EndWithStatus.
int RunInvocation(int _argc, char** _argv);

// Returns every process-wide table that one invocation leaves behind to its state at start-up,
// closing any file a failed invocation left open, so that a harness can run many invocations
// in one process.
void ResetInvocation();

// What one invocation run by RunCaptured wrote and how it ended.
struct CapturedInvocation {
  int status = 0;       // the exit status the program would end with, as it passes it to exit
                        // (-2 for an invalid -C, which a shell sees as 254)
  std::string message;  // the last "Error: ..." line of an invocation that ended with a status
                        // other than 0, without its line end; empty otherwise
  std::string report;   // what it would write to standard output, its "Error: " lines included;
                        // filled only when asked for, and empty when a results stream takes
                        // standard output (-json -, -csv -: that stream is in json or csv)
  std::string json;     // the bytes of its -json results (empty without -json, and empty
                        // when a failure ended it, which leaves no results file)
  std::string csv;      // the bytes of its -csv results (likewise)
  std::string provenance;  // its provenance as the JSON object that a -json file starts with;
                           // the captured results above leave it out (empty unless asked for)
};

// Runs one invocation with the options _options (as on the command line, without the program
// name) in this process: the -json and -csv results are kept in memory in place of the files
// they name (the names are still recorded in the JSON options, and "-" is captured the same
// way), and a failure ends the invocation, not the process. Standard output and standard error
// are not written; messages are plain "Error: " lines whatever takes standard output. The -o
// output file and the -svg picture are written as usual. No signal handler is installed (a
// caller that writes -o or -svg files may install InstallInterruptHandler itself). Without
// _keepReport the text report is not formed at all, which saves its formatting. The options
// start from their defaults; the tables are expected as start-up or ResetInvocation leaves them,
// and are reset before it returns, so that invocations can follow one another. The JSON and CSV
// bytes are those that the program writes to the named files. Without _keepProvenance the
// provenance is neither formed nor the flow file digested for it (a sweep records its own).
CapturedInvocation RunCaptured(const std::vector<std::string>& _options, bool _keepReport = false,
                               bool _keepProvenance = true);

// One leg record of a flow file as ListFlowLegs reads it.
struct ListedLeg {
  int flow, leg;    // counted from 0 in the file's order, as addresses count them
  int x, y;         // its waypoint
  int first, hops;  // the path positions it appends in the first run, first to first + hops - 1
                    // (a shortest walk: the same count in every run); hops 0 for a leg to the
                    // flow's current end
  std::vector<double> values;  // its fields in the order of FlowValueTable(), after the settings
};

// Reads the flow file of the options _options (as on the command line, without the program name:
// -f and any addressed values; every option is read and checked) as the first run of an
// invocation reads it, and lists in *_legs every leg record in the file's order. Runs in this
// process as RunCaptured does, writing nothing; returns 0, or the status of the failure with its
// "Error: " line (without line end) in *_message.
int ListFlowLegs(const std::vector<std::string>& _options, std::vector<ListedLeg>* _legs,
                 std::string* _message);

// Where an invocation's messages go for the command line _argc, _argv: as JSON objects with
// -json -, on standard error with -csv - or -svg -, else as lines on standard output.
MessageForm MessageFormOf(int _argc, char** _argv);

// Refuses, by ending the invocation, outputs of args that would destroy the flow file or each
// other: an output file that is the flow file, two outputs naming one file, and more than one
// results stream on standard output. With _resultsCaptured (RunCaptured), the -json and -csv
// results are kept in memory and take part in none of these.
void RefuseCollidingOutputs(bool _resultsCaptured = false);

// Checks options one by one as the command line checks them, many in a row: while the object
// lives, standard output and standard error are not written and a failure ends only the check.
// args and the addressed values (flowValueSettings) are left as they were.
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
