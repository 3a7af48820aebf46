// A mutex that waits a little on the CPU before it sleeps in the kernel.
//
// The data path's locks (a session's, a stream's) are taken by the loops of
// every carrier, the program's reader and its writer, for a few microseconds
// each time. With a plain mutex most contended takes sleep in the kernel, and
// the futex wake-up and the reschedule cost many times the critical section:
// the loops end up waiting on one another more than working. Here a waiter
// first watches the lock for a bounded time (spinLimit), and takes it the
// moment it is released; only a holder that stays longer (preempted, or on a
// slow path) sends the waiter to sleep, so a machine with fewer cores than
// busy threads does not burn them spinning.
//
// The waiter watches a relaxed "held" hint rather than retrying the lock, so
// spinners share the cache line for reading and do not take it from the
// holder at every look. The lock itself is a std::mutex: it does the blocking,
// and the sanitizers know it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#else
#include <thread>
#endif

namespace vrx::rt {

class SpinMutex {
 public:
  // How long a waiter spins before it sleeps: a few data-path critical
  // sections. Longer spins measured no faster when the loops outnumber the
  // cores, and they take those cores from the holders.
  static constexpr std::chrono::nanoseconds spinLimit{5'000};

  SpinMutex() = default;
  SpinMutex(const SpinMutex&) = delete;
  SpinMutex& operator=(const SpinMutex&) = delete;

  void lock() noexcept {
    if (!mu_.try_lock()) lockContended();
    held_.store(true, std::memory_order_relaxed);
  }

  bool try_lock() noexcept {
    if (held_.load(std::memory_order_relaxed) || !mu_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }

  void unlock() noexcept {
    held_.store(false, std::memory_order_relaxed);
    mu_.unlock();
  }

 private:
  static void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
  }

  void lockContended() noexcept {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + spinLimit;
    for (;;) {
      // Reading the clock costs tens of nanoseconds: look at it once per
      // batch of pauses.
      for (int i = 0; i < 32 && held_.load(std::memory_order_relaxed); i++) spinPause();
      if (!held_.load(std::memory_order_relaxed) && mu_.try_lock()) return;
      if (clock::now() >= deadline) break;
    }
    mu_.lock();
  }

  std::mutex mu_;
  // Only a hint for spinners: mu_ alone decides who holds the lock.
  std::atomic<bool> held_{false};
};

}  // namespace vrx::rt
