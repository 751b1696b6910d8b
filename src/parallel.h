// Work shared among the threads that -j asks for. Each index is handled by exactly one thread;
// which thread takes which index is left to chance, so callers write only per-index results and
// combine them in index order afterwards.
#ifndef VELMORA_PARALLEL_H_
#define VELMORA_PARALLEL_H_

#include <functional>

// The number of threads that -j asks for: the value given, or every core for 0.
int RequestedThreads();

// Calls _work(index, worker) for every index in 0.._count-1 on up to _threads threads; worker is
// the 0-based number of the calling thread (0 is the caller itself), so that each thread can use
// its own scratch space.
void ParallelFor(int _count, int _threads, const std::function<void(int, int)>& _work);

#endif  // VELMORA_PARALLEL_H_
