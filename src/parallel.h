// Work shared among the threads that -j asks for. Each index is handled by exactly one thread;
// which thread takes which index is left to chance, so callers write only per-index results and
// combine them in index order afterwards.
#ifndef VELMORA_PARALLEL_H_
#define VELMORA_PARALLEL_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The number of CPUs that the process may run on: the count of its CPU affinity mask (at least 1).
int UsableCpus();

// The number of threads that -j _asked asks for: the value given, or one per usable CPU for 0.
int RequestedThreads(int _asked);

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
  // Starts the threads for work on up to _threads threads ahead of it, so that the first Start
  // finds them running. Only after Finish (or before any Start).
  void Reserve(int _threads);

 private:
  void Take(int _worker);
  // Serves the rounds after round _after.
  void Serve(int _worker, long _after);
  void AddThreads(int _taking);

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<std::thread> pool_;  // worker t is pool_[t - 1]
  // Written under mutex_; read without it only to look for a change before waiting.
  std::atomic<long> round_{0};  // the number of Starts; a worker serves each round once
  std::atomic<int> active_{0};  // workers that have joined the round and not left it
  bool closed_ = true;          // Finish has closed the round: no worker joins it any more
  int taking_ = 0;              // workers that may take part in the round (1.._taking_)
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  int count_ = 0;
  std::atomic<int> next_{0};
  std::function<void(int, int)> work_;
};

// The threads of an invocation, kept from one round of work to the next, so that the first run,
// the runs drawn ahead and the reports do not each start threads of their own. An object of this
// class holds one set of them for as long as it lives. There are two sets: work that begins while
// the first is held (the report of a run while the runs after it are evaluated) takes the second;
// work that begins while both are held (work within work, or on a third thread) gets a
// BackgroundFor of its own.
class SharedThreads {
 public:
  SharedThreads();
  // Finishes the work in hand and lets the threads go.
  ~SharedThreads();
  SharedThreads(const SharedThreads&) = delete;
  SharedThreads& operator=(const SharedThreads&) = delete;
  BackgroundFor* operator->() const { return threads_; }

 private:
  std::unique_ptr<BackgroundFor> own_;
  BackgroundFor* threads_;
  int set_ = -1;  // the shared set held, or -1 for threads of its own
};

// Starts the invocation's threads for work on up to _threads threads, ahead of that work, so that
// they start while the flow file is read and the first run evaluated.
void StartSharedThreads(int _threads);

// Ends the invocation's threads: no thread of an invocation outlives it (a process that forks
// between invocations forks no idle threads).
void EndSharedThreads();

#endif  // VELMORA_PARALLEL_H_
