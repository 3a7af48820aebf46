#include "engine/internal/session/rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace vrx::session {
namespace {

using namespace std::chrono_literals;

TEST(Rate, WindowedMaximum) {
  rt::TimePoint t0(1h);
  winMax w;
  w.update(10s, t0, 100);
  EXPECT_EQ(w.value(), 100u);
  // Lower samples wait behind the maximum until it leaves the window.
  w.update(10s, t0 + 3s, 60);
  w.update(10s, t0 + 6s, 40);
  EXPECT_EQ(w.value(), 100u);
  w.update(10s, t0 + 11s, 30);
  EXPECT_EQ(w.value(), 60u);
  // A new maximum takes all three places at once.
  w.update(10s, t0 + 12s, 500);
  EXPECT_EQ(w.value(), 500u);
  // Everything older than the window gives way to the newest sample.
  w.update(10s, t0 + 40s, 7);
  EXPECT_EQ(w.value(), 7u);
}

TEST(Rate, Median) {
  struct tc {
    std::vector<uint64_t> in;
    uint64_t want;
  };
  for (auto c : std::vector<tc>{{{}, 0}, {{5}, 5}, {{3, 1, 2, 10}, 2}, {{9, 1, 4}, 4}, {{UINT64_MAX, UINT64_MAX}, UINT64_MAX}}) {
    EXPECT_EQ(median(std::span(c.in)), c.want);
  }
  std::vector<double> f{3, 1, 2, 10};
  EXPECT_DOUBLE_EQ(median(std::span(f)), 2.5);
}

TEST(Rate, Limits) {
  // Two bandwidth-delay products, or one plus half a second when less.
  EXPECT_EQ(limitAt(1e6, 100ms), 200000);
  EXPECT_EQ(limitAt(1e6, 1s), 1500000);
  struct tc {
    bool valid;
    uint64_t rate;
    int64_t max;
    int64_t want;
  };
  for (auto c : std::vector<tc>{{false, 0, 16366, 4096},
                                {true, defaultRate, 16366, 1024},
                                {true, 100000, 16366, 10000},
                                {true, 1000000000, 16366, 16366},
                                {true, 1000000000, 2000, 2000}}) {
    EXPECT_EQ(streamRecordLimit(c.valid, c.rate, c.max), c.want) << c.rate;
  }
}

}  // namespace
}  // namespace vrx::session
