#include "parallel.h"

#include <sched.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

int UsableCpus() {
  // The CPUs this process may run on (taskset, a container's cpuset), not every CPU of the
  // machine: more threads than that only wait for one another.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int usable = CPU_COUNT(&set);
    if (usable > 0) return usable;
  }
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores > 0 ? cores : 1;
}

int RequestedThreads(int _asked) {
  if (_asked > 0) return _asked;
  return UsableCpus();
}

void ParallelFor(int _count, int _threads, const std::function<void(int, int)>& _work) {
  int threads = _threads < _count ? _threads : _count;
  if (threads <= 1) {
    for (int i = 0; i < _count; i++) _work(i, 0);
    return;
  }
  SharedThreads pool;
  pool->Start(_count, threads, _work);
  pool->Finish();
}

namespace {

// Rounds of work often follow one another closely (a caller that draws the next round while
// the threads do this one): a thread that has finished looks for the change it waits for a
// little while (a few tens of microseconds) before it sleeps, so that the next round does not
// wait for it to be woken.
const int kSpins = 2000;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

BackgroundFor::~BackgroundFor() {
  Finish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : pool_) t.join();
}

void BackgroundFor::Start(int _count, int _threads, std::function<void(int, int)> _work) {
  Finish();
  const int threads = _threads < _count ? _threads : _count;
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = _count;
  next_ = 0;
  work_ = std::move(_work);
  started_ = true;
  taking_ = threads > 1 ? threads - 1 : 0;
  AddThreads(taking_);
  closed_ = false;
  round_++;
  wake_.notify_all();
}

void BackgroundFor::Reserve(int _threads) {
  std::lock_guard<std::mutex> lock(mutex_);
  AddThreads(_threads - 1);
}

// Under mutex_: a new thread serves the rounds after the current one.
void BackgroundFor::AddThreads(int _taking) {
  while (static_cast<int>(pool_.size()) < _taking)
    pool_.emplace_back(&BackgroundFor::Serve, this, static_cast<int>(pool_.size()) + 1,
                       round_.load());
}

void BackgroundFor::Take(int _worker) {
  for (int i = next_++; i < count_; i = next_++) work_(i, _worker);
}

void BackgroundFor::Serve(int _worker, long _after) {
  long served = _after;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lock.unlock();
    for (int k = 0; k < kSpins && round_.load() == served && !stopping_.load(); k++) Pause();
    lock.lock();
    wake_.wait(lock, [&] { return stopping_ || round_ != served; });
    if (stopping_) return;
    served = round_;
    // A round may want fewer threads than were started for an earlier one, and a thread that
    // wakes after the caller has closed the round finds nothing left in it.
    if (_worker > taking_ || closed_) continue;
    active_++;
    lock.unlock();
    Take(_worker);
    lock.lock();
    if (--active_ == 0) idle_.notify_one();
  }
}

void BackgroundFor::Finish() {
  if (!started_) return;
  Take(0);
  // Every index is taken: only the threads that have joined the round are waited for, not those
  // still waking, which would find nothing to do.
  for (int k = 0; k < kSpins && active_.load() != 0; k++) Pause();
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return active_ == 0; });
  closed_ = true;
  work_ = nullptr;
  started_ = false;
}

namespace {

std::mutex sharedMutex;
// The invocation's two sets of threads, once started: the first for the evaluation, the second
// for work that runs while the first is held (the report of a run while the runs after it are
// evaluated). Never destroyed by the exit of the process: a failure that ends it mid-run (exit)
// leaves the threads to end with it rather than to finish work whose tables exit is taking down.
struct SharedSet {
  BackgroundFor* threads = nullptr;
  bool held = false;
};
SharedSet sharedSets[2];

}  // namespace

SharedThreads::SharedThreads() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  for (int k = 0; k < 2; k++) {
    SharedSet& set = sharedSets[k];
    if (set.held) continue;
    if (set.threads == nullptr) set.threads = new BackgroundFor;
    set.held = true;
    set_ = k;
    threads_ = set.threads;
    return;
  }
  own_ = std::make_unique<BackgroundFor>();
  threads_ = own_.get();
}

SharedThreads::~SharedThreads() {
  threads_->Finish();
  if (set_ >= 0) {
    std::lock_guard<std::mutex> lock(sharedMutex);
    sharedSets[set_].held = false;
  }
}

void StartSharedThreads(int _threads) {
  SharedThreads pool;
  pool->Reserve(_threads);
}

void EndSharedThreads() {
  BackgroundFor* ending[2] = {nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(sharedMutex);
    // Still in use: its holder's work ends first.
    if (sharedSets[0].held || sharedSets[1].held) return;
    for (int k = 0; k < 2; k++) {
      ending[k] = sharedSets[k].threads;
      sharedSets[k].threads = nullptr;
    }
  }
  for (BackgroundFor* t : ending) delete t;  // joins the threads
}
