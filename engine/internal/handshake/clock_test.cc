/*
 * Drives the clock with fake time sources to check that its timestamps rise when time stands
 * still, steps back or lies before 1970, and when several threads ask at once.
 */
#include "engine/internal/handshake/clock.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vrx::handshake {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TEST(Clock, StrictlyIncreasing) {
  TimePoint now = TimePoint(1000s);
  // The source reads now by reference, so assigning to it below moves the clock's time.
  Clock c(0, [&] { return now; });
  const uint64_t t0 = 1000'000'000'000;
  EXPECT_EQ(c.Next(), t0);
  // Same nanosecond: consecutive values.
  EXPECT_EQ(c.Next(), t0 + 1);
  EXPECT_EQ(c.Next(), t0 + 2);
  // The wall clock stepping back does not take the timestamps with it.
  now -= 1h;
  EXPECT_EQ(c.Next(), t0 + 3);
  now = TimePoint(2000s);
  EXPECT_EQ(c.Next(), 2000'000'000'000u);
  EXPECT_EQ(c.Last(), 2000'000'000'000u);
}

TEST(Clock, ContinuesFromASavedValueAndClampsBefore1970) {
  TimePoint now = TimePoint(-5s);
  Clock c(77, [&] { return now; });
  EXPECT_EQ(c.Last(), 77u);
  EXPECT_EQ(c.Next(), 78u);
  Clock wall = NewClock(5);
  // The bound falls in September 2020, which shows that NewClock reads real time and does not just
  // count up from 5.
  EXPECT_GT(wall.Next(), 1'600'000'000'000'000'000u);
}

TEST(Clock, ConcurrentCallersNeverShareATimestamp) {
  Clock c(0, [] { return TimePoint(1s); });
  constexpr int threads = 4, each = 500;
  std::vector<std::vector<uint64_t>> got(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; i++) got[t].push_back(c.Next());
    });
  }
  for (auto& w : workers) w.join();
  // A set drops duplicates, so a size of 2000 proves that all the values differ.
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), size_t{threads * each});
  // Time is frozen at one second, so the first value is 1000000000 and the 2000th is 1000001999.
  EXPECT_EQ(c.Last(), 1'000'000'000u + threads * each - 1);
}

}  // namespace
}  // namespace vrx::handshake
