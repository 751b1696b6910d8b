#include "parallel.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "args.h"

int RequestedThreads() {
  if (args.threads > 0) return args.threads;
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores > 0 ? cores : 1;
}

void ParallelFor(int _count, int _threads, const std::function<void(int, int)>& _work) {
  int threads = _threads < _count ? _threads : _count;
  if (threads <= 1) {
    for (int i = 0; i < _count; i++) _work(i, 0);
    return;
  }
  std::atomic<int> next{0};
  auto run = [&](int _worker) {
    for (int i = next++; i < _count; i = next++) _work(i, _worker);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++) pool.emplace_back(run, t);
  run(0);
  for (std::thread& t : pool) t.join();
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
  while (static_cast<int>(pool_.size()) < taking_)
    pool_.emplace_back(&BackgroundFor::Serve, this, static_cast<int>(pool_.size()) + 1);
  busy_ = taking_;
  round_++;
  wake_.notify_all();
}

void BackgroundFor::Take(int _worker) {
  for (int i = next_++; i < count_; i = next_++) work_(i, _worker);
}

void BackgroundFor::Serve(int _worker) {
  long served = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lock.unlock();
    for (int k = 0; k < kSpins && round_.load() == served && !stopping_.load(); k++) Pause();
    lock.lock();
    wake_.wait(lock, [&] { return stopping_ || round_ != served; });
    if (stopping_) return;
    served = round_;
    // A round may want fewer threads than were started for an earlier one.
    if (_worker > taking_) continue;
    lock.unlock();
    Take(_worker);
    lock.lock();
    if (--busy_ == 0) idle_.notify_one();
  }
}

void BackgroundFor::Finish() {
  if (!started_) return;
  Take(0);
  for (int k = 0; k < kSpins && busy_.load() != 0; k++) Pause();
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return busy_ == 0; });
  work_ = nullptr;
  started_ = false;
}
