#include "engine/internal/bufpool/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::bufpool {
namespace {

namespace asio = boost::asio;
constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

TEST(Budget, ReserveAndRelease) {
  Budget b(100);
  struct Step {
    const char* what;
    std::int64_t n, keep, release;  // a release when n is 0
    bool ok;
    std::int64_t used;
  } steps[] = {
      {"reserve 60", 60, 0, 0, true, 60},
      {"reserve 41 passes the limit", 41, 0, 0, false, 60},
      {"reserve 40 fills it", 40, 0, 0, true, 100},
      {"keeping 1 fails when full", 1, 1, 0, false, 100},
      {"release 50", 0, 0, 50, true, 50},
      {"keeping 1 leaves room for 49", 49, 1, 0, true, 99},
      {"nothing to reserve", 0, max64, 0, true, 99},
      {"negative reserve", -5, 0, 0, true, 99},
      {"release 0", 0, 0, 0, true, 99},
      {"negative release", 0, 0, -5, true, 99},
      {"release everything", 0, 0, 99, true, 0},
      {"keep equal to the limit", 1, 100, 0, false, 0},
      {"reserve 90", 90, 0, 0, true, 90},
      {"huge reservation does not wrap", max64, 0, 0, false, 90},
      {"negative keep counts as none", 11, -50, 0, false, 90},
      {"huge negative keep does not wrap", 11, std::numeric_limits<std::int64_t>::min(), 0, false, 90},
      {"negative keep still reserves within the limit", 10, -50, 0, true, 100},
  };
  for (const auto& s : steps) {
    if (s.n == 0 && s.keep == 0) {
      b.Release(s.release);
    } else {
      EXPECT_EQ(b.TryReserveKeeping(s.n, s.keep), s.ok) << s.what;
    }
    EXPECT_EQ(b.Used(), s.used) << s.what;
  }
  EXPECT_EQ(b.Limit(), 100);
}

TEST(Budget, LoweringTheLimitTakesNothingBack) {
  Budget b(100);
  ASSERT_TRUE(b.TryReserve(80));
  b.SetLimit(50);
  EXPECT_EQ(b.Limit(), 50);
  EXPECT_EQ(b.Used(), 80);
  EXPECT_FALSE(b.TryReserve(1));
  b.Release(40);
  EXPECT_TRUE(b.TryReserve(10));
  EXPECT_FALSE(b.TryReserve(1));
}

TEST(Budget, ReleasedFiresOnlyForThoseWhoFetchedIt) {
  Budget b(100);
  ASSERT_TRUE(b.TryReserve(100));

  // Two tasks fetch before one release: both wake on the same signal.
  auto first = b.Released();
  auto second = b.Released();
  EXPECT_EQ(first, second);
  b.Release(10);
  EXPECT_TRUE(first->IsClosed());

  // Nobody fetched since: releases fire nothing and the next fetch gets an
  // open signal.
  b.Release(10);
  auto third = b.Released();
  EXPECT_NE(third, first);
  EXPECT_FALSE(third->IsClosed());

  // Lowering or keeping the limit wakes no one; raising it does.
  b.SetLimit(90);
  b.SetLimit(90);
  EXPECT_FALSE(third->IsClosed());
  b.SetLimit(200);
  EXPECT_TRUE(third->IsClosed());
}

// Reserves n bytes, waiting for releases as the budget's users do.
asio::awaitable<void> reserve(Budget& b, std::int64_t n, std::atomic<int>* slept = nullptr) {
  for (;;) {
    auto sig = b.Released();
    if (b.TryReserve(n)) co_return;
    if (slept) (*slept)++;
    co_await sig->Wait();
  }
}

TEST(Budget, AWaitingTaskWakesOnRelease) {
  rt::Loops loops(1, 1);
  Budget b(100);
  ASSERT_TRUE(b.TryReserve(90));
  auto done = asio::co_spawn(loops.At(0), reserve(b, 50), asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  b.Release(40);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.get();
  EXPECT_EQ(b.Used(), 100);
}

TEST(Budget, ConcurrentReleasesNeverLoseAWakeUp) {
  // Worker threads churn small reservations while tasks on two loops keep
  // reserving amounts that only fit when most workers are between rounds.
  // A lost wake-up leaves a task asleep after the workers stopped, with the
  // budget empty: it would never finish.
  constexpr int workers = 6;
  constexpr int rounds = 20000;
  constexpr std::int64_t limit = 1000;
  Budget b(limit);
  rt::Loops loops(2, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> waits{0}, slept{0};

  auto waiter = [&](std::int64_t n) -> asio::awaitable<void> {
    do {
      co_await reserve(b, n, &slept);
      waits++;
      b.Release(n);
    } while (!stop.load());
  };
  std::vector<std::future<void>> tasks;
  tasks.push_back(asio::co_spawn(loops.At(0), waiter(700), asio::use_future));
  tasks.push_back(asio::co_spawn(loops.At(1), waiter(650), asio::use_future));

  std::vector<std::thread> threads;
  for (int w = 0; w < workers; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < rounds; i++) {
        std::int64_t n = 50 + (i * 7 + w * 13) % 100;
        if (b.TryReserveKeeping(n, 0)) {
          if (i % 16 == 0) std::this_thread::yield();
          b.Release(n);
        }
        if (i % 500 == 0) b.SetLimit(i % 1000 == 0 ? limit - 100 : limit);
      }
    });
  }
  for (auto& t : threads) t.join();
  b.SetLimit(limit);
  stop = true;
  for (auto& t : tasks) {
    ASSERT_EQ(t.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a waiting task was never woken";
    t.get();
  }
  EXPECT_EQ(b.Used(), 0);
  EXPECT_GT(waits.load(), 2);
  RecordProperty("slept", slept.load());
}

}  // namespace
}  // namespace vrx::bufpool
