#include "engine/internal/rt/spinmutex.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vrx::rt {
namespace {

using namespace std::chrono_literals;

// Threads take the lock every way the data path does (lock_guard,
// unique_lock, try_lock) and check that nobody else is inside while they
// are. The counter is a plain integer: a lost update, or ThreadSanitizer,
// shows a hole in the exclusion.
TEST(SpinMutexTest, ExcludesAcrossThreadsWhateverTheWayItIsTaken) {
  SpinMutex mu;
  uint64_t counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int threads = 10, rounds = 20'000;

  auto critical = [&] {
    if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlapped = true;
    counter++;
    inside.fetch_sub(1, std::memory_order_relaxed);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; i++) {
        switch ((t + i) % 3) {
          case 0: {
            std::lock_guard lock(mu);
            critical();
            break;
          }
          case 1: {
            std::unique_lock lock(mu, std::defer_lock);
            lock.lock();
            critical();
            lock.unlock();
            break;
          }
          default: {
            std::unique_lock lock(mu, std::try_to_lock);
            while (!lock.owns_lock()) lock.try_lock();
            critical();
          }
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, uint64_t{threads} * rounds);
}

TEST(SpinMutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
  SpinMutex mu;
  std::unique_lock held(mu);
  auto other = [&] {
    std::unique_lock lock(mu, std::try_to_lock);
    return lock.owns_lock();
  };
  EXPECT_FALSE(std::async(std::launch::async, other).get());
  held.unlock();
  EXPECT_TRUE(std::async(std::launch::async, other).get());
  EXPECT_TRUE(held.try_lock());
}

// A holder that stays far beyond the spin limit (preempted, or on a slow
// path) must send its waiter to sleep, not keep a core busy: the waiter's
// own CPU time stays a small part of the wait, and it still gets the lock
// once the holder lets go.
TEST(SpinMutexTest, LongHeldLockPutsTheWaiterToSleep) {
  SpinMutex mu;
  std::unique_lock held(mu);
  std::atomic<bool> started{false};
  auto waiter = std::async(std::launch::async, [&] {
    timespec before{}, after{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    started = true;
    std::lock_guard lock(mu);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    return std::chrono::seconds(after.tv_sec - before.tv_sec) +
           std::chrono::nanoseconds(after.tv_nsec - before.tv_nsec);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(200ms);
  held.unlock();
  EXPECT_LT(waiter.get(), 50ms);
}

}  // namespace
}  // namespace vrx::rt
