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

void BackgroundFor::Start(int _count, int _threads, std::function<void(int, int)> _work) {
  Finish();
  count_ = _count;
  next_ = 0;
  work_ = std::move(_work);
  started_ = true;
  const int threads = _threads < _count ? _threads : _count;
  for (int t = 1; t < threads; t++) pool_.emplace_back(&BackgroundFor::Take, this, t);
}

void BackgroundFor::Take(int _worker) {
  for (int i = next_++; i < count_; i = next_++) work_(i, _worker);
}

void BackgroundFor::Finish() {
  if (!started_) return;
  Take(0);
  for (std::thread& t : pool_) t.join();
  pool_.clear();
  work_ = nullptr;
  started_ = false;
}
