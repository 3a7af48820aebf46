#include "engine/internal/congestion/loss.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vrx::congestion {
namespace loss_cases {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint(1h);

struct fakeHost : lossHost {
  std::map<uint64_t, int> acked, lost;  // by record number
  int wakes = 0;
  int64_t limit = 1400;
  void itemsAcked(udpRecord& r) override { acked[r.user]++; }
  void itemsLost(udpRecord& r) override { lost[r.user]++; }
  void wake() override { wakes++; }
  int64_t maxRecord() const override { return limit; }
};

// A sender with its records and the frames that acknowledge them.
struct fixture {
  fakeHost host;
  udpCore core{host, t0};
  fixture() { core.init(100ms, 1, t0); }

  void send(int n, TimePoint at, int64_t size = 1418) {
    for (int i = 0; i < n; i++) {
      udpRecord* r = core.newRecord();
      r->num = core.takeNum();
      r->user = r->num;
      r->size = size;
      core.track(r, at);
    }
  }

  ackVerdict ack(std::vector<wire::AckRange> ranges, TimePoint at, uint64_t delayMicros = 0) {
    std::vector<uint8_t> v;
    wire::Buf b(v);
    EXPECT_TRUE(wire::AppendAckRanges(b, delayMicros, ranges, 4000));
    auto f = wire::ParseFrame(v, wire::FromNode);
    EXPECT_TRUE(f);
    return core.onAckRanges(f->Value, at);
  }
};

TEST(Loss, AcknowledgingANumberNeverSentIsRefused) {
  fixture f;
  f.send(3, t0);
  EXPECT_EQ(f.ack({{3, 3}}, t0 + 100ms), ackVerdict::bad);
  EXPECT_EQ(f.ack({{2, 2}}, t0 + 100ms), ackVerdict::ok);
  EXPECT_EQ(f.core.flight.largestAcked, 2u);
}

TEST(Loss, AcknowledgementsDeliverAndSampleTheRTT) {
  fixture f;
  f.send(4, t0);
  EXPECT_EQ(f.core.flight.inFlight, 4 * 1418);
  ASSERT_EQ(f.ack({{0, 3}}, t0 + 60ms, 10000), ackVerdict::ok);
  EXPECT_EQ(f.core.flight.inFlight, 0);
  EXPECT_EQ(f.core.flight.delivered, 4u * 1418);
  EXPECT_EQ(f.host.acked.size(), 4u);
  // The acknowledgement's own delay is not path time.
  EXPECT_EQ(f.core.rtt.srtt, 50ms);
  EXPECT_EQ(f.core.rtt.minRTT, 50ms);
  EXPECT_EQ(f.core.latest, 60ms);
  EXPECT_EQ(f.core.outstandingCount(), 0u);
}

TEST(Loss, PacketThresholdWidensWithSpuriousLossesAndCalmsDown) {
  struct tc {
    const char* name;
    uint64_t lateLargest;  // largest number of the frame bringing the late ack
    uint64_t threshold;
    // Arrived beyond the widest packet threshold: later gaps wait for the
    // time threshold, however many records overtake them.
    bool byTimeOnly;
  };
  const tc cases[] = {{"5 below the largest", 10, 6, false}, {"20 below", 25, 10, true}};
  for (const auto& c : cases) {
    fixture f;
    f.send(30, t0);
    // 5 is missing when 8 arrives: 3 below, lost by the packet threshold.
    ASSERT_EQ(f.ack({{6, 8}, {0, 4}}, t0 + 50ms), ackVerdict::ok);
    EXPECT_EQ(f.core.count.Lost, 1u) << c.name;
    EXPECT_EQ(f.host.lost[5], 1) << c.name;
    EXPECT_EQ(f.core.congestionLost, 1418u) << c.name;
    ASSERT_EQ(f.ack({{0, c.lateLargest}}, t0 + 60ms), ackVerdict::ok);
    EXPECT_EQ(f.core.count.Spurious, 1u) << c.name;
    EXPECT_EQ(lossPackets + f.core.th.morePackets, c.threshold) << c.name;
    // Its content counts as delivered after all, and its bytes no longer
    // count towards the loss share of what is in flight.
    EXPECT_EQ(f.host.acked[5], 1) << c.name;
    EXPECT_EQ(f.core.congestionLost, 0u) << c.name;
    // A new gap, 19 records below the largest, 10 ms after it was sent.
    f.send(20, t0 + 100ms);
    ASSERT_EQ(f.ack({{31, 49}, {0, 29}}, t0 + 110ms), ackVerdict::ok);
    EXPECT_EQ(f.host.lost.count(30), c.byTimeOnly ? 0u : 1u) << c.name;
    f.core.timers(t0 + 300ms);
    EXPECT_EQ(f.host.lost.count(30), 1u) << c.name;
    f.core.check(t0 + 300ms + 9s);
    EXPECT_EQ(lossPackets + f.core.th.morePackets, c.threshold) << c.name;
    f.core.check(t0 + 300ms + 10s);
    EXPECT_EQ(f.core.th.morePackets, 0u) << c.name;
    EXPECT_FALSE(f.core.th.byTimeOnly) << c.name;
  }
}

TEST(Loss, TimeThresholdWidensByAnEighthUpToTwice) {
  fixture f;
  for (int i = 0; i < 9; i++) {
    TimePoint at = t0 + i * 1s;
    uint64_t first = f.core.nextNum();
    f.send(1, at);
    f.send(1, at + 1ms);
    // Only the second is acknowledged; the first goes by time.
    ASSERT_EQ(f.ack({{first + 1, first + 1}}, at + 50ms), ackVerdict::ok);
    f.core.timers(at + 500ms);
    ASSERT_TRUE(f.host.lost.count(first)) << i;
    ASSERT_EQ(f.ack({{first, first + 1}}, at + 501ms), ackVerdict::ok);
    EXPECT_EQ(f.core.th.moreEighths, std::min<uint64_t>(i + 1, lossEighthsMax - lossEighths)) << i;
  }
  EXPECT_EQ(f.core.th.morePackets, 0u);
}

TEST(Loss, ProbeTimeoutsBackOffAndResetOnAcknowledgement) {
  fixture f;
  f.send(3, t0);
  // base RTT 100 ms (connect time), variation 50 ms: 100 + 200 + 25 ms.
  const Duration pto = 325ms;
  EXPECT_EQ(f.core.timers(t0), pto);
  TimePoint at = t0;
  for (int k = 0; k < 4; k++) {
    at += pto * (1 << k);
    Duration next = f.core.timers(at);
    EXPECT_EQ(f.core.count.PTOs, static_cast<uint64_t>(k + 1));
    EXPECT_EQ(next, pto * (2 << k));
    EXPECT_TRUE(f.core.flight.pingWanted);
  }
  // The oldest record's content went back once, not once per PTO.
  EXPECT_EQ(f.host.lost[0], 1);
  EXPECT_EQ(f.host.lost.count(1), 0u);
  f.send(1, at);
  ASSERT_EQ(f.ack({{3, 3}}, at + 10ms), ackVerdict::ok);
  EXPECT_EQ(f.core.ptoCount, 0u);
  // Declaring it lost afterwards, or dropping the carrier, does not hand it
  // back again.
  f.core.timers(at + 10s);
  f.core.dropAll();
  EXPECT_EQ(f.host.lost[0], 1);
  EXPECT_EQ(f.host.lost[1], 1);
}

TEST(Loss, LateAcknowledgementOfAnExpiredLossIsIgnored) {
  fixture f;
  f.send(10, t0);
  ASSERT_EQ(f.ack({{5, 9}, {0, 1}}, t0 + 50ms), ackVerdict::ok);
  ASSERT_EQ(f.core.count.Lost, 3u);
  // Kept for max(base RTT, 25 ms): the SRTT is 50 ms now.
  f.core.timers(t0 + 50ms + 51ms);
  ASSERT_EQ(f.ack({{0, 9}}, t0 + 200ms), ackVerdict::ok);
  EXPECT_EQ(f.core.count.Spurious, 0u);
  EXPECT_EQ(f.host.acked.count(2), 0u);
  EXPECT_EQ(f.core.outstandingCount(), 0u);
}

TEST(Loss, RefusedSendCountsLostWithoutCongestionResponse) {
  fixture f;
  f.send(2, t0);
  f.core.refused(1, t0);
  EXPECT_EQ(f.core.count.SendFailed, 1u);
  EXPECT_EQ(f.core.count.Lost, 1u);
  EXPECT_EQ(f.host.lost[1], 1);
  EXPECT_EQ(f.core.congestionLost, 0u);
  EXPECT_FALSE(f.core.cc.bbr.lossInRound);
  EXPECT_EQ(f.core.flight.inFlight, 1418);
  // An untracked or already resolved number only counts.
  f.core.refused(1, t0);
  f.core.refused(77, t0);
  EXPECT_EQ(f.core.count.SendFailed, 3u);
  EXPECT_EQ(f.core.count.Lost, 1u);
}

TEST(Loss, ShrinkingPathLimitLosesLargerRecordsOnly) {
  fixture f;
  f.send(1, t0, 1418);
  f.send(1, t0, 1018);
  f.host.limit = 1200;
  f.core.timers(t0 + 1ms);
  EXPECT_EQ(f.host.lost[0], 1);
  EXPECT_EQ(f.host.lost.count(1), 0u);
  EXPECT_EQ(f.core.congestionLost, 0u);
  EXPECT_EQ(f.core.maxSeen, 1200);
}

TEST(Loss, LossRateOverTenSeconds) {
  fixture f;
  f.send(4, t0);
  ASSERT_EQ(f.ack({{3, 3}}, t0 + 50ms), ackVerdict::ok);
  // 0 by the packet threshold at once, 1 and 2 by time.
  EXPECT_EQ(f.core.count.Lost, 1u);
  f.core.timers(t0 + 200ms);
  EXPECT_EQ(f.core.count.Lost, 3u);
  f.core.check(t0 + 1s);
  EXPECT_DOUBLE_EQ(f.core.count.Loss10s, 0.75);
  f.core.check(t0 + 10s);
  EXPECT_DOUBLE_EQ(f.core.count.Loss10s, 0.0);
}

TEST(Loss, GateAndLimitFollowTheModel) {
  fixture f;
  EXPECT_TRUE(f.core.gate(t0).ok);
  EXPECT_EQ(f.core.count.PacingRate, f.core.cc.bbr.pacingRate(100ms));
  EXPECT_EQ(f.core.limit(), initialInFlight);
  // The initial burst is ten records; the eleventh waits for the pacer.
  f.send(10, t0);
  EXPECT_FALSE(f.core.gate(t0).ok);
  f.core.resetPath(20ms, t0 + 1s);
  EXPECT_EQ(f.core.rtt.srtt, 20ms);
  EXPECT_EQ(f.core.rtt.rttvar, 10ms);
  EXPECT_EQ(f.core.cc.bbr.state, bbrStartup);
}

}  // namespace loss_cases
}  // namespace vrx::congestion
