// Runs the built program as a process and captures its standard output and exit status.
#ifndef VELMORA_TESTS_PROCESS_H_
#define VELMORA_TESTS_PROCESS_H_

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status;       // exit status as the shell sees it (0..255), or -1 when killed
};

// Replaces the calling (child) process by the velmora binary with _args.
[[noreturn]] void ExecVelmora(const std::vector<std::string>& _args);

// Runs the program _argv[0] (a path) with the arguments after it in the working directory _dir
// (empty: the current one).
ProcessResult RunProgram(const std::vector<std::string>& _argv, const std::string& _dir = "");

// Runs the velmora binary with _args in the working directory _dir (empty: the current one).
ProcessResult RunVelmora(const std::vector<std::string>& _args, const std::string& _dir = "");

// RunVelmora, with _inChild called in the child once its standard output and error are in place
// and just before the program replaces it (to close a descriptor, to become another user); when
// it returns false the child ends with status 127 instead.
ProcessResult RunVelmoraWith(const std::vector<std::string>& _args,
                             const std::function<bool()>& _inChild, const std::string& _dir = "");

// A run of the velmora binary watched from outside: its standard input fed from a pipe, a time
// after which it is killed, and the peak resident memory it reached.
struct WatchedRun {
  ProcessResult result;
  bool finished;       // ended by itself within the time limit
  long peakKilobytes;  // largest resident set size of the process
};

// Runs the velmora binary with _args; a process of its own calls _feed with the write end of a
// pipe that is velmora's standard input (without _feed the input is empty), and velmora is
// killed after _limitSeconds.
WatchedRun RunVelmoraWatched(const std::vector<std::string>& _args,
                             const std::function<void(int _fd)>& _feed, int _limitSeconds);

// A fresh empty directory for one test, removed by the caller's TempDir destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& _name) const { return path_ + "/" + _name; }
  // Writes _text to the file _name in the directory and returns its path.
  std::string Write(const std::string& _name, const std::string& _text) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& _path);

// The names of the entries of the folder _dir, sorted.
std::vector<std::string> DirectoryEntries(const std::string& _dir);
bool FileExists(const std::string& _path);

#endif  // VELMORA_TESTS_PROCESS_H_
