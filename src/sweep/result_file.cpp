#include "sweep/result_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "failure.h"

namespace {

// The temporary names of the open files, kept where a signal handler can read them: a name is
// written before its slot is marked in use, and unmarked before it is removed.
const int kSlots = 4;
const size_t kNameBytes = 4096 + 64;
char unfinished[kSlots][kNameBytes];
volatile sig_atomic_t inUse[kSlots];

}  // namespace

void RemoveUnfinishedResults() {
  for (int k = 0; k < kSlots; k++)
    if (inUse[k]) unlink(unfinished[k]);
}

ResultFile::~ResultFile() { Abandon(); }

bool ResultFile::Open(const char* _name, std::string* _message) {
  Abandon();
  target_ = _name;
  temporary_.clear();
  if (target_ == "-") {
    file_ = stdout;
    return true;
  }
  struct stat st;
  const bool inPlace = stat(_name, &st) == 0 && !S_ISREG(st.st_mode);
  if (!inPlace) {
    // Beside the target, so that the rename stays on its file system.
    temporary_ = target_ + ".tmp." + std::to_string(getpid());
    for (int k = 0; k < kSlots && slot_ < 0; k++) {
      if (inUse[k] || temporary_.size() >= kNameBytes) continue;
      memcpy(unfinished[k], temporary_.c_str(), temporary_.size() + 1);
      inUse[k] = 1;
      slot_ = k;
    }
  }
  file_ = fopen(inPlace ? _name : temporary_.c_str(), "w");
  if (file_ == nullptr) {
    *_message = "Error: unable to open output file " + OneLine(_name);
    Abandon();
    return false;
  }
  return true;
}

bool ResultFile::Commit(std::string* _message) {
  if (file_ == nullptr) return true;
  bool ok;
  if (file_ == stdout) {
    ok = fflush(stdout) == 0 && !ferror(stdout);
  } else {
    ok = fflush(file_) == 0 && !ferror(file_);
    ok = fclose(file_) == 0 && ok;
  }
  file_ = nullptr;
  if (ok && !temporary_.empty()) ok = rename(temporary_.c_str(), target_.c_str()) == 0;
  if (!ok) {
    *_message =
        "Error: unable to write output file " + OneLine(target_.c_str()) + ": " + strerror(errno);
    Abandon();
    return false;
  }
  if (slot_ >= 0) inUse[slot_] = 0;
  slot_ = -1;
  temporary_.clear();
  return true;
}

void ResultFile::Abandon() {
  if (file_ != nullptr && file_ != stdout) fclose(file_);
  file_ = nullptr;
  if (slot_ >= 0) inUse[slot_] = 0;
  slot_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}
