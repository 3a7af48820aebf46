#include "engine/internal/handshake/clock.h"

#include <gtest/gtest.h>

namespace vrx::handshake {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TEST(Clock, StrictlyIncreasing) {
  TimePoint now = TimePoint(1000s);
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
  EXPECT_GT(wall.Next(), 1'600'000'000'000'000'000u);
}

}  // namespace
}  // namespace vrx::handshake
