#include "io/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "failure.h"

namespace {

// The temporary files still open, as the interrupt handler reads them: a slot's path is complete
// before its flag is set, and the flag is cleared only once the file is gone or renamed.
const int kTemporarySlots = 16;
char temporaryPath[kTemporarySlots][PATH_MAX + 32];
std::atomic<int> temporaryUsed[kTemporarySlots];

// The signals that end the process with the temporary files removed: an interrupt, a request to
// end, the terminal gone, and a reader of standard output gone (velmora ... | head).
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

const int kCleanups = 4;
std::atomic<void (*)()> cleanups[kCleanups];

bool failedOutput = false;
bool stdoutReported = false;

void OnInterrupt(int _signal) {
  for (int k = 0; k < kTemporarySlots; k++)
    if (temporaryUsed[k].load() != 0) unlink(temporaryPath[k]);
  for (int k = 0; k < kCleanups; k++) {
    void (*c)() = cleanups[k].load();
    if (c != nullptr) c();
  }
  _exit(128 + _signal);
}

// The ending signals held off in the calling thread while a temporary file is made and entered
// in the table, so that the handler never sees a file without its entry.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kEndingSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// The permissions a new file gets from the process's umask, read once.
mode_t NewFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Six characters of a temporary name, different in every call: a counter started at a random
// value, in base 62.
void FillUnique(char* _at) {
  static std::atomic<uint64_t> next{std::random_device{}() * 0x9E3779B97F4A7C15ull ^
                                    static_cast<uint64_t>(getpid())};
  uint64_t v = next.fetch_add(0x2545F4914F6CDD1Dull);
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int k = 0; k < 6; k++) {
    _at[k] = kDigits[v % 62];
    v /= 62;
  }
}

// Makes a temporary file beside _target, "DIR/.NAME.XXXXXX", entered in the table; returns its
// stream and slot, or nullptr when the directory refuses it or the table is full. It is created
// exclusively (never through an existing name or link), with the permissions a new file gets
// from the umask, or _mode when that differs.
FILE* OpenTemporary(const std::string& _target, mode_t _mode, int* _slot) {
  const size_t slash = _target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : _target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? _target : _target.substr(slash + 1);
  const std::string pattern = dir + "." + base + ".XXXXXX";
  if (pattern.size() >= sizeof(temporaryPath[0])) return nullptr;
  InterruptsHeld held;
  int slot = -1;
  for (int k = 0; k < kTemporarySlots && slot < 0; k++)
    if (temporaryUsed[k].load() == 0) slot = k;
  if (slot < 0) return nullptr;
  char* path = temporaryPath[slot];
  memcpy(path, pattern.c_str(), pattern.size() + 1);
  temporaryUsed[slot].store(1);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    FillUnique(path + pattern.size() - 6);
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    temporaryUsed[slot].store(0);
    return nullptr;
  }
  FILE* f = fdopen(fd, "w");
  if (f == nullptr || (_mode != NewFileMode() && fchmod(fd, _mode) != 0)) {
    if (f != nullptr)
      fclose(f);
    else
      close(fd);
    unlink(path);
    temporaryUsed[slot].store(0);
    return nullptr;
  }
  *_slot = slot;
  return f;
}

// Removes the slot's temporary file (unless it was renamed) and frees the slot.
void ReleaseTemporary(int _slot, bool _remove) {
  if (_remove) unlink(temporaryPath[_slot]);
  temporaryUsed[_slot].store(0);
}

// The path a name resolves to: its directory resolved, then the last component.
std::string ResolvedPath(const char* _name) {
  char buf[PATH_MAX];
  if (realpath(_name, buf) != nullptr) return buf;
  const std::string name = _name;
  const size_t slash = name.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (realpath(dir.c_str(), buf) == nullptr) return name;
  return std::string(buf) + "/" + base;
}

}  // namespace

bool OutputFile::Open(const char* _name, bool _dashIsStdout) {
  Abort();
  name_ = _name;
  if (_dashIsStdout && strcmp(_name, "-") == 0) {
    file_ = stdout;
    return true;
  }
  // A name not in use yet, or a regular file, is written beside itself; a symbolic link to a
  // regular file is followed, so that the file is replaced and the link stays.
  struct stat st;
  bool exists = lstat(_name, &st) == 0;
  bool temporary = !exists || S_ISREG(st.st_mode);
  target_ = name_;
  if (exists && S_ISLNK(st.st_mode)) {
    exists = stat(_name, &st) == 0;
    temporary = exists && S_ISREG(st.st_mode);
    if (temporary) target_ = ResolvedPath(_name);
  }
  if (temporary)
    file_ = OpenTemporary(target_, exists ? (st.st_mode & 07777) : NewFileMode(), &slot_);
  if (file_ == nullptr) file_ = fopen(_name, "w");
  if (file_ == nullptr) {
    PrintMessage(kOutputFailureStatus, "Error: unable to open output file %s\n",
                 OneLine(_name).c_str());
    failedOutput = true;
    return false;
  }
  return true;
}

void OutputFile::Borrow(FILE* _stream, const char* _name) {
  Abort();
  name_ = _name;
  file_ = _stream;
  borrowed_ = true;
}

void OutputFile::Failed() {
  if (ToStdout()) {
    file_ = nullptr;
    CheckStandardOutput();
    return;
  }
  PrintMessage(kOutputFailureStatus, "Error: unable to write output file %s\n",
               OneLine(name_.c_str()).c_str());
  failedOutput = true;
  Abort();
}

bool OutputFile::Write(const char* _data, size_t _size) {
  if (file_ == nullptr) return false;
  if (_size > 0 && fwrite(_data, 1, _size, file_) != _size) {
    Failed();
    return false;
  }
  return true;
}

bool OutputFile::Print(const char* _format, ...) {
  if (file_ == nullptr) return false;
  va_list ap;
  va_start(ap, _format);
  const int n = vfprintf(file_, _format, ap);
  va_end(ap);
  if (n < 0) {
    Failed();
    return false;
  }
  return true;
}

bool OutputFile::Commit() {
  if (file_ == nullptr) return false;
  if (borrowed_) {
    const bool ok = fflush(file_) == 0 && ferror(file_) == 0;
    file_ = nullptr;
    borrowed_ = false;
    return ok;
  }
  if (ToStdout()) {
    const bool ok = fflush(stdout) == 0 && ferror(stdout) == 0;
    file_ = nullptr;
    if (!ok) CheckStandardOutput();
    return ok;
  }
  bool ok = fflush(file_) == 0 && ferror(file_) == 0;
  ok = fclose(file_) == 0 && ok;
  file_ = nullptr;
  if (slot_ >= 0) {
    ok = ok && rename(temporaryPath[slot_], target_.c_str()) == 0;
    ReleaseTemporary(slot_, !ok);
    slot_ = -1;
  }
  if (!ok) {
    PrintMessage(kOutputFailureStatus, "Error: unable to write output file %s\n",
                 OneLine(name_.c_str()).c_str());
    failedOutput = true;
  }
  return ok;
}

void OutputFile::Abort() {
  if (file_ != nullptr && file_ != stdout && !borrowed_) fclose(file_);
  borrowed_ = false;
  file_ = nullptr;
  if (slot_ >= 0) ReleaseTemporary(slot_, true);
  slot_ = -1;
}

bool OutputFailed() { return failedOutput; }

void ResetOutputFailures() {
  failedOutput = false;
  stdoutReported = false;
}

void CheckStandardOutput() {
  if (stdoutReported) return;
  if (fflush(stdout) == 0 && ferror(stdout) == 0) return;
  stdoutReported = true;
  failedOutput = true;
  fputs("Error: unable to write standard output\n", stderr);
  fflush(stderr);
}

void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one.
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

void InstallInterruptHandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int s : kEndingSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kEndingSignals) {
    // A signal that the process was started ignoring (nohup, a background job) stays ignored: a
    // write to a reader that is gone then fails as a write error instead.
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
}

void AddInterruptCleanup(void (*_cleanup)()) {
  for (int k = 0; k < kCleanups; k++) {
    void (*expected)() = nullptr;
    if (cleanups[k].load() == _cleanup) return;
    if (cleanups[k].compare_exchange_strong(expected, _cleanup)) return;
    if (expected == _cleanup) return;
  }
}

bool SameFile(const char* _a, const char* _b) {
  struct stat sa, sb;
  const bool ea = stat(_a, &sa) == 0, eb = stat(_b, &sb) == 0;
  if (ea && eb) return S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea || eb) return false;
  return ResolvedPath(_a) == ResolvedPath(_b);
}
