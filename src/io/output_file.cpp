#include "io/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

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

// The widest process ID in a temporary name: the name part before it is chosen for this width,
// so that every process forms the same part for one target and each can find the others' files.
const size_t kPidDigits = 10;
// ".", ".PID." and the six unique characters around the name part.
const size_t kTemporaryExtra = 1 + 1 + kPidDigits + 1 + 6;
// A name part cut short: its start, "~" and 16 hexadecimal digits of the whole name's hash.
const size_t kHashedTail = 1 + 16;

// The directory part of _path (up to and including its last '/', or empty) and the rest.
void SplitPath(const std::string& _path, std::string* _dir, std::string* _base) {
  const size_t slash = _path.rfind('/');
  *_dir = slash == std::string::npos ? "" : _path.substr(0, slash + 1);
  *_base = slash == std::string::npos ? _path : _path.substr(slash + 1);
}

// The longest file name that the directory _dir takes.
size_t NameMax(const std::string& _dir) {
  const long n = pathconf(_dir.empty() ? "." : _dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// The part of the temporary names of target name _base: the name itself when ".NAME.PID.XXXXXX"
// fits a file name of the directory, else its start (cut at a character's first byte) followed
// by "~" and a hash of the whole name, so that the temporary name always fits and still tells
// the target apart. Empty when not even that fits.
std::string TemporaryPart(const std::string& _base, size_t _nameMax) {
  if (_base.size() + kTemporaryExtra <= _nameMax) return _base;
  if (_nameMax < kTemporaryExtra + kHashedTail + 1) return "";
  size_t keep = _nameMax - kTemporaryExtra - kHashedTail;
  while (keep > 0 && (static_cast<unsigned char>(_base[keep]) & 0xC0) == 0x80) keep--;
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : _base) hash = (hash ^ c) * 0x100000001b3ull;
  char tail[kHashedTail + 1];
  snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(hash));
  return _base.substr(0, keep) + tail;
}

// Whether _name is a temporary name of the part _part, ".PART.PID.XXXXXX"; *_pid its process.
bool IsTemporaryName(const char* _name, const std::string& _part, long* _pid) {
  if (_name[0] != '.' || strncmp(_name + 1, _part.c_str(), _part.size()) != 0) return false;
  const char* p = _name + 1 + _part.size();
  if (*p++ != '.') return false;
  long pid = 0;
  size_t digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < kPidDigits; p++, digits++) pid = pid * 10 + (*p - '0');
  if (digits == 0 || *p++ != '.') return false;
  for (int k = 0; k < 6; k++, p++)
    if (!isalnum(static_cast<unsigned char>(*p))) return false;
  *_pid = pid;
  return *p == '\0';
}

// Removes the temporary files of part _part in _dir that an earlier invocation killed outright
// (SIGKILL) left behind. A file is taken only when all of these hold: its name has the part and
// the form of this program's temporary names, the process named in it is gone, it is a regular
// file of this user, and no process holds the lock that every writer keeps on its temporary file
// while it is open (which also guards a file whose process ID names a live process elsewhere, on
// another machine sharing the directory).
void RemoveStaleTemporaries(const std::string& _dir, const std::string& _part) {
  // Once per target and process: the -o file is opened again after every run.
  static std::mutex mutex;
  static std::set<std::string> done;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A process that writes very many outputs (a harness) looks again rather than grow.
    if (done.size() >= 1024) done.clear();
    if (!done.insert(_dir + _part).second) return;
  }
  DIR* d = opendir(_dir.empty() ? "." : _dir.c_str());
  if (d == nullptr) return;
  const long self = static_cast<long>(getpid());
  while (const dirent* e = readdir(d)) {
    long pid;
    if (!IsTemporaryName(e->d_name, _part, &pid) || pid == self || pid <= 0 || pid > INT_MAX)
      continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours
    const std::string path = _dir + e->d_name;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

// Makes a temporary file beside _target, "DIR/.NAME.PID.XXXXXX" (NAME cut short and hashed where
// it would not fit, see TemporaryPart), entered in the table and locked for as long as it is
// open; returns its stream and slot, or nullptr with the reason in *_error (an errno value) when
// the directory refuses it or the table is full. It is created exclusively (never through an
// existing name or link), with the permissions a new file gets from the umask, or _mode when
// that differs. Stale temporary files of the same target are removed first.
FILE* OpenTemporary(const std::string& _target, mode_t _mode, int* _slot, int* _error) {
  std::string dir, base;
  SplitPath(_target, &dir, &base);
  const std::string part = TemporaryPart(base, NameMax(dir));
  *_error = ENAMETOOLONG;
  if (part.empty()) return nullptr;
  const std::string pattern =
      dir + "." + part + "." + std::to_string(static_cast<long>(getpid())) + ".XXXXXX";
  if (pattern.size() >= sizeof(temporaryPath[0])) return nullptr;
  RemoveStaleTemporaries(dir, part);
  InterruptsHeld held;
  int slot = -1;
  for (int k = 0; k < kTemporarySlots && slot < 0; k++)
    if (temporaryUsed[k].load() == 0) slot = k;
  *_error = EMFILE;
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
    *_error = errno;
    temporaryUsed[slot].store(0);
    return nullptr;
  }
  // The lock tells a later invocation that the file is in use (RemoveStaleTemporaries); a file
  // system without locks leaves it out, and the process ID alone guards the file there.
  flock(fd, LOCK_EX | LOCK_NB);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr || (_mode != NewFileMode() && fchmod(fd, _mode) != 0)) {
    *_error = errno;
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

// Whether a temporary file could not be made because the directory takes no new file at all
// (no write permission, a read-only file system): only then is an existing file written in place.
bool DirectoryTakesNoFile(int _error) {
  return _error == EACCES || _error == EPERM || _error == EROFS;
}

// Copies the finished temporary file _from over the target _to in place, for a target that
// cannot be replaced by a rename: a file that is itself a mount point (a single file bound into a
// container), which rename refuses with EBUSY although the file is writable.
bool CopyInPlace(const char* _from, const char* _to) {
  const int in = open(_from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(_to, O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = out >= 0;
  char buf[1 << 16];
  while (ok) {
    const ssize_t n = read(in, buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w > 0)
        done += w;
      else
        ok = w < 0 && errno == EINTR;
    }
  }
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

// Removes the slot's temporary file (unless it was renamed) and frees the slot.
void ReleaseTemporary(int _slot, bool _remove) {
  if (_remove) unlink(temporaryPath[_slot]);
  temporaryUsed[_slot].store(0);
}

// The path a name resolves to: its directory resolved, then the last component. A symbolic link
// that leads nowhere (yet) is not resolved here: see FinalPath.
std::string ResolvedPath(const char* _name) {
  char buf[PATH_MAX];
  if (realpath(_name, buf) != nullptr) return buf;
  std::string dir, base;
  SplitPath(_name, &dir, &base);
  if (realpath(dir.empty() ? "." : dir.c_str(), buf) == nullptr) return _name;
  return std::string(buf) + "/" + base;
}

// The path that a file created through _name would have: symbolic links followed as far as they
// lead, also to a name that does not exist yet (a dangling link, a link to a link, a relative
// target read from the link's own directory), then resolved as ResolvedPath does.
std::string FinalPath(const char* _name) {
  std::string path = _name;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) break;
    const std::string target(buf, static_cast<size_t>(n));
    std::string dir, base;
    SplitPath(path, &dir, &base);
    path = target[0] == '/' ? target : dir + target;
  }
  return ResolvedPath(path.c_str());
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
  // regular file, or one that leads to no file yet, is followed, so that the file is made or
  // replaced where the link leads and the link stays.
  struct stat st;
  bool exists = lstat(_name, &st) == 0;
  bool temporary = !exists || S_ISREG(st.st_mode);
  target_ = name_;
  if (exists && S_ISLNK(st.st_mode)) {
    exists = stat(_name, &st) == 0;
    temporary = !exists || S_ISREG(st.st_mode);
    if (temporary) target_ = exists ? ResolvedPath(_name) : FinalPath(_name);
  }
  // Written in place only where no temporary file can be made because the directory takes no
  // new file (an existing writable file in it), never because of the temporary name.
  int error = 0;
  if (temporary)
    file_ = OpenTemporary(target_, exists ? (st.st_mode & 07777) : NewFileMode(), &slot_, &error);
  if (file_ == nullptr && (!temporary || DirectoryTakesNoFile(error))) file_ = fopen(_name, "w");
  if (file_ == nullptr) {
    PrintMessage(kOutputFailureStatus, "Error: unable to open output file %s\n",
                 OneLine(_name).c_str());
    failedOutput = true;
    return false;
  }
  return true;
}

std::string OutputFile::PartialName(const char* _name) {
  struct stat st;
  const bool link = lstat(_name, &st) == 0 && S_ISLNK(st.st_mode);
  return (link ? FinalPath(_name) : std::string(_name)) + ".partial";
}

bool OutputFile::OpenResumable(const char* _name, long _keep) {
  Abort();
  struct stat st;
  const bool exists = stat(_name, &st) == 0;
  if (strcmp(_name, "-") == 0 || (exists && !S_ISREG(st.st_mode))) return Open(_name, true);
  name_ = _name;
  const bool link = lstat(_name, &st) == 0 && S_ISLNK(st.st_mode);
  target_ = link ? (exists ? ResolvedPath(_name) : FinalPath(_name)) : name_;
  partial_ = PartialName(_name);
  // The partial file takes the permissions of the file it replaces, as a temporary file does.
  struct stat old;
  const mode_t mode = stat(target_.c_str(), &old) == 0 ? (old.st_mode & 07777) : NewFileMode();
  int fd = -1;
  {
    InterruptsHeld held;
    const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (_keep < 0 ? O_CREAT : 0);
    fd = open(partial_.c_str(), flags, 0666);
    bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ok && _keep < 0 && mode != NewFileMode()) ok = fchmod(fd, mode) == 0;
    if (ok) ok = ftruncate(fd, _keep < 0 ? 0 : static_cast<off_t>(_keep)) == 0;
    if (ok) ok = lseek(fd, 0, SEEK_END) >= 0;
    if (ok) file_ = fdopen(fd, "w");
    if (file_ == nullptr && fd >= 0) close(fd);
  }
  if (file_ == nullptr) {
    partial_.clear();
    PrintMessage(kOutputFailureStatus, "Error: unable to open output file %s\n",
                 OneLine(_name).c_str());
    failedOutput = true;
    return false;
  }
  return true;
}

bool OutputFile::Flush() {
  if (file_ == nullptr) return false;
  if (fflush(file_) != 0) {
    Failed();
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
  if (!partial_.empty()) {
    bool renamed = ok && rename(partial_.c_str(), target_.c_str()) == 0;
    if (ok && !renamed && errno == EBUSY) {
      ok = CopyInPlace(partial_.c_str(), target_.c_str());
      renamed = ok && unlink(partial_.c_str()) == 0;
    }
    ok = ok && renamed;
    partial_.clear();
  }
  if (slot_ >= 0) {
    const bool renamed = ok && rename(temporaryPath[slot_], target_.c_str()) == 0;
    if (ok && !renamed) ok = errno == EBUSY && CopyInPlace(temporaryPath[slot_], target_.c_str());
    ReleaseTemporary(slot_, !renamed);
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
  // A partial file stays as far as it was written, for a later invocation to resume.
  if (file_ != nullptr && file_ != stdout && !borrowed_) fclose(file_);
  partial_.clear();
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
  return FinalPath(_a) == FinalPath(_b);
}
