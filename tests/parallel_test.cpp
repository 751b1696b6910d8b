// The work-sharing helpers: every index handled exactly once, by a thread within the number
// asked for, and with BackgroundFor the caller free between Start and Finish.
#include "parallel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(ParallelTest, BackgroundForTakesEveryIndexOnceOnTheThreadsAskedFor) {
  struct Case {
    int count, threads;
  };
  // No work, fewer indices than threads, one thread (the caller alone), and many of both.
  const Case cases[] = {{0, 4}, {3, 8}, {50, 1}, {1000, 2}, {1000, 7}};
  BackgroundFor job;  // one object for every case: it is used again after each Finish
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> seen(c.count);
    std::vector<std::atomic<int>> byWorker(c.threads);
    job.Start(c.count, c.threads, [&](int _i, int _worker) {
      seen[_i]++;
      byWorker[_worker]++;
    });
    job.Finish();
    for (int i = 0; i < c.count; i++) EXPECT_EQ(seen[i].load(), 1) << c.count << " index " << i;
    int total = 0;
    for (int w = 0; w < c.threads; w++) total += byWorker[w].load();
    EXPECT_EQ(total, c.count);
  }
}

TEST(ParallelTest, BackgroundForRunsWhileTheCallerWorksAndFinishWaitsForAll) {
  // With a second thread, the work starts before the caller joins in: the caller waits (at
  // most ten seconds) until an index has been taken without taking one itself.
  std::atomic<int> done{0};
  std::atomic<bool> callerTook{false};
  const std::thread::id caller = std::this_thread::get_id();
  BackgroundFor job;
  job.Start(200, 2, [&](int, int _worker) {
    if (std::this_thread::get_id() == caller) {
      callerTook = true;
      EXPECT_EQ(_worker, 0);
    } else {
      EXPECT_EQ(_worker, 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    done++;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GT(done.load(), 0);
  EXPECT_FALSE(callerTook.load());
  job.Finish();
  EXPECT_EQ(done.load(), 200);
  // A second Finish, and the destructor after it, do nothing more.
  job.Finish();
  EXPECT_EQ(done.load(), 200);
}

TEST(ParallelTest, ThreadsStartedAheadServeLaterRoundsOnly) {
  // Threads started ahead, before any round and again after several, take part only in the
  // rounds that follow: every index of every round once, whatever number of threads each asks.
  BackgroundFor job;
  job.Reserve(3);
  const int threadsPerRound[] = {3, 2, 1, 6, 6, 4, 8, 2};
  for (int round = 0; round < 40; round++) {
    if (round == 5) job.Reserve(8);
    const int threads = threadsPerRound[round % 8], count = 50 + round;
    std::vector<std::atomic<int>> seen(count);
    std::atomic<int> outside{0};
    job.Start(count, threads, [&](int _i, int _worker) {
      seen[_i]++;
      if (_worker >= threads) outside++;
    });
    job.Finish();
    for (int i = 0; i < count; i++)
      ASSERT_EQ(seen[i].load(), 1) << "round " << round << " index " << i;
    EXPECT_EQ(outside.load(), 0) << "round " << round;
  }
}

TEST(ParallelTest, WorkWithinWorkAndWorkOnTwoThreadsEachTakeEveryIndexOnce) {
  // The invocation's threads serve one caller at a time: a ParallelFor within the work, or on
  // another thread meanwhile, gets threads of its own, and after the threads are ended the
  // next ParallelFor starts them again.
  StartSharedThreads(4);
  for (int pass = 0; pass < 2; pass++) {
    std::vector<std::atomic<int>> seen(20 * 30);
    ParallelFor(20, 4, [&](int _i, int) {
      ParallelFor(30, 3, [&](int _j, int) { seen[_i * 30 + _j]++; });
    });
    for (size_t k = 0; k < seen.size(); k++) ASSERT_EQ(seen[k].load(), 1) << k;

    std::vector<std::atomic<int>> a(500), b(500);
    std::thread other([&] { ParallelFor(500, 3, [&](int _i, int) { b[_i]++; }); });
    ParallelFor(500, 3, [&](int _i, int) { a[_i]++; });
    other.join();
    for (int i = 0; i < 500; i++) {
      ASSERT_EQ(a[i].load(), 1) << i;
      ASSERT_EQ(b[i].load(), 1) << i;
    }
    EndSharedThreads();
  }
}

// -j 0 takes one thread per CPU of the affinity mask (taskset, a container's CPU set), not one per
// CPU of the machine. Each mask is set on a thread of its own, the only thread it binds.
TEST(ParallelTest, ZeroThreadsMeansOnePerCpuOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  ASSERT_FALSE(allowed.empty());
  for (size_t want : {size_t{1}, size_t{2}, allowed.size()}) {
    if (want > allowed.size()) continue;
    int seen = -1, usable = -1;
    std::thread bound([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t k = 0; k < want; k++) CPU_SET(allowed[k], &set);
      if (sched_setaffinity(0, sizeof(set), &set) != 0) return;
      seen = RequestedThreads(0);
      usable = UsableCpus();
    });
    bound.join();
    EXPECT_EQ(seen, static_cast<int>(want));
    EXPECT_EQ(usable, static_cast<int>(want));
  }
  // A count given is taken as it is, whatever the mask.
  EXPECT_EQ(RequestedThreads(3), 3);
}

}  // namespace
