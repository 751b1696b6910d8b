#include "parallel.h"

#include <atomic>
#include <thread>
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
