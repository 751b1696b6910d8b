// A results file that appears complete or not at all: it is written under a temporary name
// beside its target and renamed over the target only when it is complete. Standard output ("-")
// and a target that exists but is not a regular file (such as /dev/null) are written in place.
#ifndef VELMORA_SWEEP_RESULT_FILE_H_
#define VELMORA_SWEEP_RESULT_FILE_H_

#include <cstdio>
#include <string>

class ResultFile {
 public:
  ResultFile() = default;
  ResultFile(const ResultFile&) = delete;
  ResultFile& operator=(const ResultFile&) = delete;
  // Abandons a file that was not committed.
  ~ResultFile();

  // Opens the temporary file for the target _name. Returns false, with the error line in
  // *_message, when it cannot be created.
  bool Open(const char* _name, std::string* _message);
  FILE* file() const { return file_; }
  // Writes out and closes the file and gives it the target's name. Returns false, with the
  // error line in *_message and the temporary file removed, when that fails.
  bool Commit(std::string* _message);
  // Closes and removes the temporary file.
  void Abandon();

 private:
  FILE* file_ = nullptr;
  std::string target_, temporary_;  // temporary_ empty: written in place
  int slot_ = -1;                   // the entry of the temporary name for RemoveUnfinishedResults
};

// Removes every temporary file of an open ResultFile; safe in a signal handler.
void RemoveUnfinishedResults();

#endif  // VELMORA_SWEEP_RESULT_FILE_H_
