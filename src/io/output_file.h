// Output files that are whole or absent: a file named by -o, -json, -csv or -svg is written under
// a temporary name in its own directory and takes the target's name only once it is complete, so
// that an interrupted, killed or failed invocation leaves the earlier file as it was. Every write,
// the flush and the close are checked; a failure is reported once, the temporary file removed and
// the invocation's status becomes kOutputFailureStatus.
//
// On SIGINT, SIGTERM, SIGHUP and SIGPIPE (unless the process started with the signal ignored)
// the handler removes every temporary file still open, runs the cleanups registered with
// AddInterruptCleanup (the progress line's erasure) and ends the process with 128 + the signal's
// number (130, 143, 129, 141), as the signal itself would be reported by a shell.
#ifndef VELMORA_IO_OUTPUT_FILE_H_
#define VELMORA_IO_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdio>
#include <string>

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Abort(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens _name for writing. "-" is standard output when _dashIsStdout, else a file of that name.
  // A regular file, or a name not in use yet (also through a link that leads to no file yet), is
  // written under a temporary name beside it, ".NAME.PID.XXXXXX" with a long NAME cut short and
  // hashed, after the temporary files of the same target that killed invocations left are
  // removed; a target that is not a regular file (a FIFO, /dev/stdout, a device), or an existing
  // file whose directory takes no new file, is written directly. On failure reports "Error:
  // unable to open output file NAME" and returns false.
  bool Open(const char* _name, bool _dashIsStdout);

  // Opens _name as a file that is kept when it is left unfinished, for results that a later
  // invocation resumes: it is written under its partial name, PartialName(_name), beside the file
  // it replaces or makes, which neither an interrupt nor Abort removes; Commit gives it the
  // target's name. With _keep >= 0 the partial file exists already and its first _keep bytes
  // stay, the writes following them; with -1 it is made anew (emptied if it exists). The partial
  // file is locked while it is open: one held by another process is refused as a file that
  // cannot be opened. A name that is standard output or no regular file (a FIFO, a device) is
  // opened as Open opens it. On failure reports "Error: unable to open output file NAME".
  bool OpenResumable(const char* _name, long _keep);

  // The partial name of results file _name: the path that a complete file takes (a symbolic
  // link followed to where it leads), with ".partial" after it.
  static std::string PartialName(const char* _name);

  // Sends what was written so far to the file, so that an interrupt or a kill keeps it; false
  // when that fails (reported, as for Write).
  bool Flush();

  // Writes to _stream, which stays its caller's, in place of the file _name: Commit only
  // flushes it and Abort only lets it go. For a harness that keeps the results in memory.
  void Borrow(FILE* _stream, const char* _name);

  bool IsOpen() const { return file_ != nullptr; }
  bool ToStdout() const { return file_ == stdout; }
  const std::string& Name() const { return name_; }

  // Appends to the file; false once a write has failed, which is reported and ends the file
  // (its temporary file removed) at once.
  bool Write(const char* _data, size_t _size);
  bool Write(const std::string& _text) { return Write(_text.data(), _text.size()); }
  bool Print(const char* _format, ...) __attribute__((format(printf, 2, 3)));

  // Flushes and closes the file and gives it the target's name (standard output is flushed and
  // stays open); a target that is a mount point of its own, which no rename replaces, gets the
  // finished file's bytes copied in place. False, with the failure reported, when a write, the
  // flush, the close or the rename failed; the earlier file then stays as it was.
  bool Commit();

  // Closes the file without completing it: a temporary file is removed, so the target stays as
  // it was; a file written directly keeps what it received.
  void Abort();

 private:
  void Failed();

  FILE* file_ = nullptr;
  std::string name_;       // as the option named it
  std::string target_;     // the path the temporary file takes
  int slot_ = -1;          // the temporary file's entry in the interrupt table, -1 when direct
  bool borrowed_ = false;  // file_ is a stream of Borrow
  std::string partial_;    // the partial file of OpenResumable, "" otherwise
};

// True once any output file of the invocation could not be opened or written.
bool OutputFailed();

// Forgets the failures of earlier invocations.
void ResetOutputFailures();

// Standard output as a results stream or a report: flushed and checked at the end of the
// invocation. A failure (a full disk, a closed descriptor) is reported on standard error as
// "Error: unable to write standard output" and counts as an output failure. Reported once.
void CheckStandardOutput();

// Opens /dev/null, read-only, on whichever of descriptors 0, 1 and 2 is closed, so that no file
// opened later takes one of them; a report written to such a standard output then fails as a
// write error.
void OpenClosedStandardDescriptors();

// Installs the handler of the ending signals (once per process).
void InstallInterruptHandler();

// Registers _cleanup, which must be async-signal-safe, to run in the interrupt handler after the
// temporary files are removed. At most a few; registering one twice keeps one.
void AddInterruptCleanup(void (*_cleanup)());

// Whether the two file names name one file: the same regular file (device and inode), or the
// same resolved path, symbolic links followed as far as they lead, where a name does not exist
// yet. Names of other kinds of files (devices,
// FIFOs) never count as the same, so that two outputs may both go to /dev/null.
bool SameFile(const char* _a, const char* _b);

#endif  // VELMORA_IO_OUTPUT_FILE_H_
