/*
 * Drives ackState with hand-picked record numbers and a fixed clock, so each expected delay and
 * threshold can be worked out exactly. The helpers play the two sides of a carrier: arrive
 * receives and applies a record, and sendAck reports everything so far as a sent frame would.
 */
#include "engine/internal/congestion/acks.h"

#include <gtest/gtest.h>

#include <vector>

namespace vrx::congestion {
namespace acks_cases {

using namespace std::chrono_literals;

// An hour past the epoch keeps real times distinct from the zero firstAt that report leaves
// behind.
const TimePoint t0 = TimePoint(1h);

// Feeds one eliciting record and says whether an acknowledgement is due now.
bool arrive(ackState& a, uint64_t num, TimePoint now = t0, bool ping = false) {
  EXPECT_TRUE(a.receive(num, now));
  a.applied(num, true, ping, now);
  // At 40ms the delay is 10ms, so while the clock stands still only an immediate trigger makes
  // this true.
  return a.plan(40ms, now).due;
}

// A failed ASSERT leaves only this helper; the calling test goes on.
void sendAck(ackState& a, uint64_t carrying, TimePoint now = t0) {
  std::vector<uint8_t> v;
  wire::Buf b(v);
  ASSERT_TRUE(a.report(b, 1400, carrying, now));
}

TEST(Acks, EverySecondRecordAtFirstThenEveryTenth) {
  ackState a;
  std::vector<uint64_t> acked;
  // Record 99 is the hundredth eliciting one and still under the early rule. From 100 on ten must
  // be pending, so 100 to 109 share one acknowledgement.
  for (uint64_t n = 0; n < 140; n++) {
    if (arrive(a, n)) {
      acked.push_back(n);
      sendAck(a, n);
    }
  }
  // Records 1, 3, ..., 99, then 109, 119, 129, 139.
  ASSERT_EQ(acked.size(), 54u);
  EXPECT_EQ(acked[0], 1u);
  EXPECT_EQ(acked[49], 99u);
  EXPECT_EQ(acked[50], 109u);
  EXPECT_EQ(acked[53], 139u);
}

TEST(Acks, ImmediateTriggers) {
  struct tc {
    const char* name;
    std::vector<uint64_t> before;  // arrive first, then everything is reported
    uint64_t num;
    bool ping;
    bool due;
  };
  const tc cases[] = {
      {"in order", {0}, 1, false, false},
      {"a PING", {0}, 1, true, true},
      {"below the largest received", {0, 2}, 1, false, true},
      {"a hole 1 below the largest", {0}, 2, false, false},
      {"a hole 2 below the largest", {0}, 3, false, false},
      {"a hole 3 below the largest", {0}, 4, false, true},
  };
  for (const auto& c : cases) {
    ackState a;
    for (uint64_t n : c.before) arrive(a, n);
    // After {0} reported becomes 1, so the hole cases all miss record 1: receiving 3 gives a
    // distance of 2, receiving 4 gives 3.
    sendAck(a, 100);
    // Past the every-second-record rule: only the trigger under test.
    a.elicited = 1000;
    EXPECT_EQ(arrive(a, c.num, t0, c.ping), c.due) << c.name;
  }
}

TEST(Acks, AckOnlyRecordsNeverCauseAnAcknowledgement) {
  ackState a;
  for (uint64_t n = 0; n < 20; n++) {
    ASSERT_TRUE(a.receive(n, t0));
    a.applied(n, false, false, t0);
  }
  // Even ten seconds later nothing is due, because pending stayed 0.
  ackPlan p = a.plan(40ms, t0 + 10s);
  EXPECT_FALSE(p.due);
  EXPECT_EQ(p.wait, 0s);
  // They ride along with a record that goes anyway.
  EXPECT_GT(p.reserve, 0);
  EXPECT_FALSE(a.receive(5, t0));
}

TEST(Acks, DelayIsAQuarterRTTWithinBounds) {
  struct tc {
    Duration rtt;
    Duration wait;
  };
  // A quarter of 200ms is 50ms, cut to the 25ms cap; a quarter of 2ms is 0.5ms, raised to the 1ms
  // floor.
  const tc cases[] = {{200ms, 25ms}, {40ms, 10ms}, {2ms, 1ms}, {1s, 25ms}};
  for (const auto& c : cases) {
    ackState a;
    a.receive(0, t0);
    a.applied(0, true, false, t0);
    ackPlan p = a.plan(c.rtt, t0);
    EXPECT_FALSE(p.due);
    EXPECT_EQ(p.wait, c.wait) << c.rtt.count();
    EXPECT_TRUE(a.plan(c.rtt, t0 + c.wait).due);
  }
}

TEST(Acks, FrameCarriesTheRangesHighestFirst) {
  ackState a;
  for (uint64_t n : {0, 1, 2, 5, 6, 9}) a.receive(n, t0);
  a.applied(9, true, false, t0);
  std::vector<uint8_t> v;
  wire::Buf b(v);
  // The estimate uses the same time as the report, so both encode the same delay of 3000
  // microseconds.
  int est = a.frameSize(t0 + 3ms);
  ASSERT_TRUE(a.report(b, 1400, 7, t0 + 3ms));
  EXPECT_LE(static_cast<int>(v.size()), est);
  auto f = wire::ParseFrame(v, wire::FromNode);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Value.Largest, 9u);
  EXPECT_EQ(f->Value.Delay, 3000u);
  std::vector<wire::AckRange> got;
  auto it = f->Value.AckRanges();
  while (auto r = it.Next()) got.push_back(*r);
  EXPECT_EQ(got, (std::vector<wire::AckRange>{{9, 9}, {5, 6}, {0, 2}}));
  EXPECT_EQ(a.reported, 10u);
  EXPECT_FALSE(a.unreported);
}

TEST(Acks, NothingFitsLeavesTheBufferAndStateAlone) {
  ackState a;
  a.receive(0, t0);
  a.applied(0, true, true, t0);
  std::vector<uint8_t> v{1, 2, 3};
  wire::Buf b(v);
  // Three of the 5 bytes are taken, leaving 2, while frameSize counts 5 for a single small range.
  EXPECT_FALSE(a.report(b, 5, 9, t0));
  EXPECT_EQ(v.size(), 3u);
  EXPECT_TRUE(a.immediate);
  EXPECT_EQ(a.pending, 1);
}

TEST(Acks, ManyRangesStayWithinTheReservedRoom) {
  ackState a;
  // Every third number leaves each one a range of its own, far more than a frame can hold.
  for (uint64_t n = 0; n < 400; n += 3) a.receive(n, t0);
  EXPECT_LE(a.frameSize(t0), wire::MinAckRangesLen);
  std::vector<uint8_t> v;
  wire::Buf b(v);
  ASSERT_TRUE(a.encode(b, 4000, t0));
  auto f = wire::ParseFrame(v, wire::FromNode);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Value.Count, static_cast<uint64_t>(wire::MaxAckRangePairs));
}

TEST(Acks, ARefusedSendPutsTheReportBack) {
  ackState a;
  arrive(a, 0);
  arrive(a, 1);
  sendAck(a, 42, t0);
  EXPECT_FALSE(a.refused(41, t0));
  EXPECT_TRUE(a.refused(42, t0 + 1ms));
  EXPECT_EQ(a.pending, 2);
  EXPECT_EQ(a.reported, 0u);
  EXPECT_TRUE(a.unreported);
  // The delay restarts at the refusal, not at the first arrival, since nothing else was pending.
  EXPECT_EQ(a.firstAt, t0 + 1ms);
  // Only once.
  EXPECT_FALSE(a.refused(42, t0 + 1ms));
}

}  // namespace acks_cases
}  // namespace vrx::congestion
