// Work shared among the threads that -j asks for. Each index is handled by exactly one thread;
// which thread takes which index is left to chance, so callers write only per-index results and
// combine them in index order afterwards.
#ifndef VELMORA_PARALLEL_H_
#define VELMORA_PARALLEL_H_

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// The number of threads that -j asks for: the value given, or every core for 0.
int RequestedThreads();

// Calls _work(index, worker) for every index in 0.._count-1 on up to _threads threads; worker is
// the 0-based number of the calling thread (0 is the caller itself), so that each thread can use
// its own scratch space.
void ParallelFor(int _count, int _threads, const std::function<void(int, int)>& _work);

// ParallelFor in two halves: Start sets the threads beyond the caller (workers 1.._threads-1) to
// the indices at once and returns, so that the caller can do other work meanwhile; Finish takes
// the caller into the remaining indices as worker 0 and returns once every index is done. The
// caller must not touch what the work reads or writes between the two.
class BackgroundFor {
 public:
  BackgroundFor() = default;
  BackgroundFor(const BackgroundFor&) = delete;
  BackgroundFor& operator=(const BackgroundFor&) = delete;
  ~BackgroundFor() { Finish(); }

  // _work must stay valid until Finish returns. Only after Finish (or before any Start).
  void Start(int _count, int _threads, std::function<void(int, int)> _work);
  // Does nothing when nothing is started.
  void Finish();

 private:
  void Take(int _worker);

  int count_ = 0;
  std::atomic<int> next_{0};
  std::function<void(int, int)> work_;
  std::vector<std::thread> pool_;
  bool started_ = false;
};

#endif  // VELMORA_PARALLEL_H_
