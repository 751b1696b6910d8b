// Work shared among the threads that -j asks for. Each index is handled by exactly one thread;
// which thread takes which index is left to chance, so callers write only per-index results and
// combine them in index order afterwards.
#ifndef VELMORA_PARALLEL_H_
#define VELMORA_PARALLEL_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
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
// caller must not touch what the work reads or writes between the two. The threads are started
// by the first Start that needs them and wait for the next Start until the object goes, so that
// many short rounds of work do not start a thread each.
class BackgroundFor {
 public:
  BackgroundFor() = default;
  BackgroundFor(const BackgroundFor&) = delete;
  BackgroundFor& operator=(const BackgroundFor&) = delete;
  // Finishes the work in hand and ends the threads.
  ~BackgroundFor();

  // _work must stay valid until Finish returns. Only after Finish (or before any Start).
  void Start(int _count, int _threads, std::function<void(int, int)> _work);
  // Does nothing when nothing is started.
  void Finish();

 private:
  void Take(int _worker);
  void Serve(int _worker);

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<std::thread> pool_;  // worker t is pool_[t - 1]
  // Written under mutex_; read without it only to look for a change before waiting.
  std::atomic<long> round_{0};  // the number of Starts; a worker serves each round once
  std::atomic<int> busy_{0};    // workers still in the round
  int taking_ = 0;              // workers that take part in the round (1.._taking_)
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  int count_ = 0;
  std::atomic<int> next_{0};
  std::function<void(int, int)> work_;
};

#endif  // VELMORA_PARALLEL_H_
