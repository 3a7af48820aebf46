#include "engine/internal/congestion/pacer.h"

#include <gtest/gtest.h>

#include "engine/internal/congestion/gate.h"

namespace vrx::congestion {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint(1h);

TEST(Pacer, BucketSizeAndRateLimits) {
  struct tc {
    const char* name;
    uint64_t rate;
    int64_t mss;
    uint64_t pipe;
    uint64_t wantRate;
    int64_t wantBurst;  // bytes
  };
  const tc cases[] = {
      {"ten records when 2 ms is less", 1000000, 1400, 0, 1000000, 14000},
      {"2 ms of the rate when that is more", 100000000, 1400, 0, 100000000, 200000},
      {"zero paces at one byte a second", 0, 1400, 0, 1, 14000},
      {"mss below 1 counts as 1", 1000, 0, 0, 1000, 10},
      {"held at 2^40", uint64_t{1} << 50, 1400, 0, pacerMaxRate, static_cast<int64_t>(pacerMaxRate * 2 / 1000)},
      // 4 Mbit/s over 20 ms: a pipe of 7 records.
      {"a quarter of a small pipe", 500000, 1400, 10000, 500000, 2500},
      {"one record of a tiny pipe", 500000, 1400, 2000, 500000, 1400},
      {"ten records of a large pipe", 1000000, 1400, 1000000, 1000000, 14000},
      {"2 ms of the rate over a small pipe", 100000000, 1400, 40000, 100000000, 200000},
  };
  for (const auto& c : cases) {
    pacer p;
    p.setRate(c.rate, c.mss, t0, c.pipe);
    EXPECT_EQ(p.rate, c.wantRate) << c.name;
    EXPECT_EQ(p.depth, c.wantBurst * pacerUnit) << c.name;
    // A fresh pacer starts full: the whole burst goes at once.
    EXPECT_EQ(p.tokens, p.depth) << c.name;
    EXPECT_TRUE(p.ready(c.wantBurst, t0).ok) << c.name;
  }
}

// A writer that wakes late from its wait finds the credit of the time it
// overslept, up to ten records, for the window it was late in and the next.
TEST(Pacer, LateWakeupsKeepTheirCredit) {
  struct tc {
    const char* name;
    Duration late;
    int64_t wantBurst;  // bytes, at half a byte per µs over a pipe of 2,000 bytes
  };
  const tc cases[] = {
      {"on time: one record", 0ms, 1400},
      {"10 ms late: 10 ms of the rate", 10ms, 5000},
      {"50 ms late: ten records at most", 50ms, 14000},
  };
  for (const auto& c : cases) {
    pacer p;
    p.setRate(500000, 1400, t0, 2000);
    ASSERT_EQ(p.depth, 1400 * pacerUnit) << c.name;
    p.spend(1400, t0);
    auto r = p.ready(1400, t0);
    ASSERT_FALSE(r.ok) << c.name;
    TimePoint woke = t0 + r.wait + c.late;
    EXPECT_TRUE(p.ready(1400, woke).ok) << c.name;
    EXPECT_EQ(p.depth, c.wantBurst * pacerUnit) << c.name;
    EXPECT_EQ(p.tokens, std::min<int64_t>(c.wantBurst, 1400 + c.late / 2us) * pacerUnit) << c.name;
    // Kept through the next window, forgotten after it.
    p.ready(0, woke + pacerLateWindow);
    EXPECT_EQ(p.depth, c.wantBurst * pacerUnit) << c.name;
    p.ready(0, woke + 2 * pacerLateWindow);
    EXPECT_EQ(p.depth, 1400 * pacerUnit) << c.name;
  }
}

TEST(Pacer, DebtIsRepaidBeforeTheNextRecord) {
  pacer p;
  p.setRate(1000000, 1000, t0);  // 1 byte per µs, bucket 10000 bytes
  p.spend(10000, t0);
  EXPECT_EQ(p.tokens, 0);
  EXPECT_TRUE(p.ready(0, t0).ok);
  p.spend(25000, t0);
  // Never more than one bucket in debt.
  EXPECT_EQ(p.tokens, -p.depth);
  auto r = p.ready(1000, t0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.wait, 11000us);
  EXPECT_FALSE(p.ready(1000, t0 + r.wait - 1ns).ok);
  EXPECT_TRUE(p.ready(1000, t0 + r.wait).ok);
}

TEST(Pacer, WaitsRoundUpToWholeNanoseconds) {
  pacer p;
  p.setRate(3, 1, t0);  // 3 units per ns, bucket 10 bytes
  p.spend(10, t0);
  auto r = p.ready(1, t0);
  EXPECT_FALSE(r.ok);
  // 10^9 units at 3 per ns: 333333333.3 ns, rounded up.
  EXPECT_EQ(r.wait, 333333334ns);
}

TEST(Pacer, RecordLargerThanTheBucketGoesWhenFull) {
  pacer p;
  p.setRate(1000000, 100, t0);  // bucket 2000 bytes (2 ms)
  EXPECT_TRUE(p.ready(50000, t0).ok);
  p.spend(1, t0);
  auto r = p.ready(50000, t0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.wait, 1us);
}

TEST(Pacer, RateChangeCountsElapsedTimeAtTheOldRate) {
  pacer p;
  p.setRate(1000000, 10000, t0);  // bucket 100000 bytes
  p.spend(100000, t0);
  // 10 ms at 1 MB/s = 10000 bytes, before the rate goes up a hundredfold.
  p.setRate(100000000, 10000, t0 + 10ms);
  EXPECT_EQ(p.tokens, 10000 * pacerUnit);
  // A long idle spell fills the bucket without overflowing.
  p.refill(t0 + std::chrono::hours(24 * 365));
  EXPECT_EQ(p.tokens, p.depth);
}

TEST(Pacer, UnsetNeverHoldsBack) {
  pacer p;
  p.spend(1 << 20, t0);
  EXPECT_TRUE(p.ready(1 << 20, t0).ok);
  EXPECT_EQ(p.tokens, 0);
}

TEST(Gate, BurstFollowsThePipe) {
  ccState cc;
  cc.init(20ms, 1418, 1, t0);
  // No estimate yet: the burst of ten records.
  EXPECT_TRUE(cc.gate(1418, 1418, t0).ok);
  EXPECT_EQ(cc.pace.depth, 14180 * pacerUnit);
  // 4 Mbit/s over 20 ms, past startup: the burst shrinks to a quarter of
  // the pipe.
  cc.bbr.bwHi[1] = 500000;
  cc.bbr.minRTT = 20ms;
  cc.bbr.fullBwReached = true;
  cc.bbr.state = bbrCruise;
  EXPECT_TRUE(cc.gate(1418, 1418, t0).ok);
  EXPECT_EQ(cc.pace.depth, static_cast<int64_t>(cc.bbr.bdp() / 4) * pacerUnit);
  EXPECT_NEAR(static_cast<double>(cc.pace.depth / pacerUnit), 2500, 1);
  EXPECT_EQ(cc.pace.tokens, cc.pace.depth);
}

TEST(Gate, PaceCapStartsEmptyAndMarksRecordsAppLimited) {
  ccState cc;
  cc.init(50ms, 1418, 1, t0);
  EXPECT_TRUE(cc.gate(1418, 1418, t0).ok);
  EXPECT_FALSE(cc.capHolds());
  cc.setPaceCap(10000, 1418, t0);
  EXPECT_FALSE(cc.bulkPace.ready(1418, t0).ok);
  EXPECT_TRUE(cc.capHolds());
  // Moving the cap keeps the credit it earned.
  cc.setPaceCap(20000, 1418, t0 + 1s);
  EXPECT_TRUE(cc.bulkPace.ready(1418, t0 + 1s).ok);
  cc.setPaceCap(0, 1418, t0 + 1s);
  EXPECT_FALSE(cc.capHolds());
}

}  // namespace
}  // namespace vrx::congestion
