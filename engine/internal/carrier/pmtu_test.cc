#include "engine/internal/carrier/pmtu.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrx::carrier {
namespace {

constexpr rt::Duration rtt = 20ms;

class PMTUTest : public ::testing::Test {
 protected:
  rt::TimePoint now = rt::TimePoint(1h);
  uint64_t num = 100;
  std::vector<int> holes;

  std::unique_ptr<PMTU> make(bool v6 = false) {
    auto p = std::make_unique<PMTU>(v6, [this](int s) { holes.push_back(s); });
    p->Start(now);
    return p;
  }

  // Takes the probe on offer, which must be of the given size, sends it and
  // reports its fate.
  void probe(PMTU& p, int want, bool acked) {
    PMTUAdvice a = p.Next(now, rtt);
    ASSERT_TRUE(a.OK) << "expected a probe of " << want;
    ASSERT_EQ(a.Size, want);
    p.Sent(a.Size, num++, now);
    if (acked) {
      p.Acked(a.Size, now);
    } else {
      p.Lost(a.Size, now);
    }
  }
  void lostThrice(PMTU& p, int want) {
    for (int i = 0; i < pmtuProbes; i++) probe(p, want, false);
  }
  int offered(PMTU& p) {
    PMTUAdvice a = p.Next(now, rtt);
    return a.OK ? a.Size : 0;
  }
};

TEST_F(PMTUTest, ClimbsToTheLargestSizeThePathPasses) {
  // The path passes datagrams up to 1372 bytes.
  auto p = make();
  EXPECT_EQ(p->Size(), UDPBase);
  lostThrice(*p, 1472);
  lostThrice(*p, 1400);
  probe(*p, 1350, true);
  EXPECT_EQ(p->Size(), 1350);
  lostThrice(*p, 1374);
  probe(*p, 1358, true);
  probe(*p, 1366, true);
  EXPECT_EQ(p->Size(), 1366);

  // Converged below the ceiling: the search comes back in ten minutes.
  PMTUAdvice a = p->Next(now, rtt);
  EXPECT_FALSE(a.OK);
  EXPECT_EQ(a.Wait, pmtuResearch);
  now += pmtuResearch;
  EXPECT_EQ(offered(*p), 1472);
  EXPECT_EQ(p->Size(), 1366);
}

TEST_F(PMTUTest, APathThatPassesTheMaximumIsNeverSearchedAgain) {
  auto p = make();
  probe(*p, 1472, true);
  EXPECT_EQ(p->Size(), UDPMax4);
  now += 24h;
  PMTUAdvice a = p->Next(now, rtt);
  EXPECT_FALSE(a.OK);
  EXPECT_EQ(a.Wait, rt::Duration{});

  // Idle until started, and IPv6 starts from its own maximum.
  PMTU idle(true, nullptr);
  EXPECT_FALSE(idle.Next(now, rtt).OK);
  idle.Start(now);
  EXPECT_EQ(idle.Next(now, rtt).Size, UDPMax6);
}

// Once the search has nothing to send, Next answers without its lock until
// the search changes: every change must end that quiet answer.
TEST_F(PMTUTest, QuietEndsWithEveryChangeOfTheSearch) {
  // Settled at the maximum: quiet for good.
  auto atMax = [&](PMTU& p) { probe(p, 1472, true); };
  // Settled at 1424 after giving up 1432: quiet until the search's return.
  auto below = [&](PMTU& p) {
    lostThrice(p, 1472);
    probe(p, 1400, true);
    lostThrice(p, 1432);
    probe(p, 1416, true);
    probe(p, 1424, true);
  };
  struct Case {
    const char* name;
    std::function<void(PMTU&)> settle;
    std::function<void(PMTU&)> change;
    int want;  // the probe offered after the change
  } cases[] = {
      {"reset", atMax, [&](PMTU& p) { p.Reset(now); }, 1472},
      {"refused size", atMax, [&](PMTU& p) { p.TooBig(1400, now); }, 1399},
      {"too-big report", atMax, [&](PMTU& p) { p.Report(0, 1450, now); }, 1449},
      {"unanswered elsewhere", atMax, [&](PMTU& p) { p.Unanswered(1472, now); }, 1400},
      // The size given up passes after all: the search goes on above it.
      {"late answer", below, [&](PMTU& p) { p.Acked(1432, now); }, 1448},
  };
  for (auto& c : cases) {
    auto p = make();
    c.settle(*p);
    PMTUAdvice q = p->Next(now, rtt);
    ASSERT_FALSE(q.OK) << c.name;
    ASSERT_EQ(p->Quiet(now), q.Wait) << c.name;
    ASSERT_EQ(p->Quiet(now + rtt).has_value(), true) << c.name;
    c.change(*p);
    EXPECT_FALSE(p->Quiet(now)) << c.name;
    EXPECT_EQ(offered(*p), c.want) << c.name;
  }
}

TEST_F(PMTUTest, BinarySearchStartsAtTheFirstRungThatPasses) {
  auto p = make();
  lostThrice(*p, 1472);
  probe(*p, 1400, true);
  EXPECT_EQ(offered(*p), 1432);
}

TEST_F(PMTUTest, ProbeTimeoutCoversTheRoundTripItsVarianceAndAFloor) {
  struct Case {
    rt::Duration srtt, rttvar, timeout;
  } cases[] = {{0ms, 0ms, pmtuMinTimeout}, {1ms, 0ms, pmtuMinTimeout}, {50ms, 5ms, 150ms}, {10ms, 20ms, 90ms}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.srtt.count());
    auto p = make();
    p->Sent(offered(*p), num++, now);
    PMTUAdvice a = p->Next(now + c.timeout - 1ns, c.srtt, c.rttvar);
    EXPECT_FALSE(a.OK);
    EXPECT_EQ(a.Wait, 1ns);
    // Expired: counted as one loss, and the same size is offered again.
    a = p->Next(now + c.timeout, c.srtt, c.rttvar);
    EXPECT_TRUE(a.OK);
    EXPECT_EQ(a.Size, 1472);
  }
}

// A stall at either end can hold a probe's answer past every timeout. The
// acknowledgement that comes after the search gave the size up still
// proves it passes.
TEST_F(PMTUTest, LateAnswersOverruleTheTimer) {
  // Every try at 1400 expired; its answer comes in while 1350 is probed.
  auto p = make();
  lostThrice(*p, 1472);
  for (int i = 0; i < pmtuProbes; i++) {
    ASSERT_EQ(offered(*p), 1400);
    p->Sent(1400, num++, now);
    now += pmtuTimeoutRTTs * rtt;
  }
  ASSERT_EQ(offered(*p), 1350);
  p->Sent(1350, num++, now);
  p->Acked(1400, now);
  EXPECT_EQ(p->Size(), 1400);
  // The search goes on above it, below the size that was really lost; the
  // stale probe's answer counts for nothing.
  p->Acked(1350, now);
  EXPECT_EQ(p->Size(), 1400);
  EXPECT_EQ(offered(*p), 1432);

  // A confirmation that expired was taken for a black hole; its answer
  // restores the size and lifts the ban.
  p = make();
  probe(*p, 1472, true);
  for (uint64_t n : {10, 11, 12}) p->Resolved(n, 1472, false, now);
  p->Resolved(13, 1200, true, now);
  p->Sent(offered(*p), num++, now);
  now += 1s;
  p->Next(now, rtt);
  ASSERT_EQ(p->Size(), UDPBase);
  p->Acked(1472, now);
  EXPECT_EQ(p->Size(), 1472);
  EXPECT_FALSE(p->Next(now, rtt).OK);

  // After the path was reset, an answer from the old one proves nothing.
  p = make();
  lostThrice(*p, 1472);
  p->Reset(now);
  p->Acked(1472, now);
  EXPECT_EQ(p->Size(), UDPBase);
  EXPECT_EQ(offered(*p), 1472);
}

TEST_F(PMTUTest, EachLossOfAProbeCountsOnce) {
  auto p = make();
  // Lost by the timer, then reported lost by the session: one loss.
  ASSERT_EQ(offered(*p), 1472);
  p->Sent(1472, num++, now);
  now += 1s;
  ASSERT_EQ(offered(*p), 1472);
  p->Lost(1472, now);
  // Reported before the timer: one loss, and the timer no longer runs.
  p->Sent(1472, num++, now);
  p->Lost(1472, now);
  now += 1s;
  EXPECT_EQ(offered(*p), 1472);
  // The third loss ends this size.
  probe(*p, 1472, false);
  EXPECT_EQ(offered(*p), 1400);
  // Reports about sizes not on offer change nothing.
  p->Acked(1432, now);
  p->Lost(1400, now);
  EXPECT_EQ(offered(*p), 1400);
  EXPECT_EQ(p->Size(), UDPBase);
}

TEST_F(PMTUTest, RefusedSizesLowerTheCeiling) {
  auto p = make(true);
  ASSERT_EQ(offered(*p), 1452);
  p = make();
  ASSERT_EQ(offered(*p), 1472);
  p->TooBig(1460, now);
  probe(*p, 1400, true);
  probe(*p, 1424, true);
  probe(*p, 1440, true);
  probe(*p, 1448, true);
  EXPECT_FALSE(p->Next(now, rtt).OK);
  now += pmtuResearch;
  // The ladder starts again under the lowered ceiling.
  EXPECT_EQ(offered(*p), 1459);

  // Sizes at or below the floor change nothing; the size in use falls at
  // once when the socket refuses it.
  p->TooBig(UDPBase, now);
  EXPECT_EQ(p->Size(), 1448);
  p->TooBig(1448, now);
  EXPECT_EQ(p->Size(), UDPBase);
  EXPECT_EQ(offered(*p), 1447);

  // Reset forgets all of it.
  p->Reset(now);
  EXPECT_EQ(p->Size(), UDPBase);
  EXPECT_EQ(p->Resets(), 1u);
  EXPECT_EQ(offered(*p), 1472);
  EXPECT_FALSE(p->Unanswered(UDPBase, now));
  EXPECT_EQ(offered(*p), 1472);
}

TEST_F(PMTUTest, TooBigReportsUseTheSizesTheyTell) {
  struct Case {
    const char* name;
    int pathSize, refused;
    int wantSize;   // after the report, the search having reached 1448
    int wantProbe;  // what it offers next; 0 for nothing
  };
  const Case cases[] = {
      // About an earlier, larger probe: the size in use holds.
      {"larger probe refused", 1460, 1472, 1448, 0},
      {"path size only", 1452, 0, 1448, 0},
      // The size in use does not pass: down to what the path carries.
      {"size in use refused", 1400, 1448, 1400, 0},
      {"refused size only", 0, 1448, UDPBase, 1447},
      {"path below the floor", 1000, 1448, UDPBase, 0},
      // Nothing to go by, or sizes that contradict each other.
      {"neither", 0, 0, 1448, 0},
      {"refused fits the path", 1440, 1300, 1448, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make();
    lostThrice(*p, 1472);
    probe(*p, 1400, true);
    probe(*p, 1432, true);
    probe(*p, 1448, true);
    lostThrice(*p, 1456);
    ASSERT_EQ(p->Size(), 1448);
    p->Report(c.pathSize, c.refused, now);
    EXPECT_EQ(p->Size(), c.wantSize);
    EXPECT_EQ(offered(*p), c.wantProbe);
  }
}

TEST_F(PMTUTest, BlackHoleFallsBackAndBansTheSize) {
  auto p = make();
  probe(*p, 1472, true);
  // Datagrams numbered below the run's start count for nothing.
  p->PathFrom(50);
  for (uint64_t n : {40, 41, 42}) p->Resolved(n, 1472, false, now);
  p->Resolved(43, 1000, true, now);
  EXPECT_FALSE(p->Next(now, rtt).OK);

  // Two large losses and a small success: plain loss.
  p->Resolved(50, 1472, false, now);
  p->Resolved(51, 1472, false, now);
  p->Resolved(52, 1000, true, now);
  EXPECT_FALSE(p->Next(now, rtt).OK);
  // A run that ended with a large success starts afresh at the next number.
  p->Resolved(53, 1472, true, now);

  // Three large losses; a small datagram sent before the last of them proves
  // nothing, one sent after it starts a confirmation of the size in use.
  for (uint64_t n : {60, 61, 63}) p->Resolved(n, 1472, false, now);
  p->Resolved(62, 1000, true, now);
  EXPECT_FALSE(p->Next(now, rtt).OK);
  p->Resolved(64, 1000, true, now);
  ASSERT_EQ(offered(*p), 1472);

  // The confirmation is lost: a black hole.
  p->Sent(1472, num++, now);
  p->Lost(1472, now);
  EXPECT_EQ(holes, std::vector<int>{1472});
  EXPECT_EQ(p->Size(), UDPBase);

  // Nothing of 1472 bytes is probed while the ban lasts, not even by the
  // ladder.
  probe(*p, 1400, true);
  probe(*p, 1432, true);
  probe(*p, 1448, true);
  probe(*p, 1456, true);
  probe(*p, 1464, true);
  EXPECT_EQ(p->Size(), 1464);
  PMTUAdvice a = p->Next(now, rtt);
  EXPECT_FALSE(a.OK);
  now += a.Wait;
  EXPECT_EQ(offered(*p), 1472);
}

TEST_F(PMTUTest, ConfirmationOutcomes) {
  auto start = [&] {
    auto p = make();
    probe(*p, 1472, true);
    for (uint64_t n : {10, 11, 12}) p->Resolved(n, 1472, false, now);
    p->Resolved(13, 1200, true, now);
    return p;
  };

  // Acknowledged: the suspicion is cleared and earlier losses no longer
  // count.
  auto p = start();
  probe(*p, 1472, true);
  EXPECT_TRUE(holes.empty());
  EXPECT_EQ(p->Size(), 1472);
  p->Resolved(14, 1200, true, now);
  EXPECT_FALSE(p->Next(now, rtt).OK);

  // Timed out: the same as lost, reported once.
  p = start();
  p->Sent(offered(*p), num++, now);
  now += 1s;
  p->Next(now, rtt);
  EXPECT_EQ(holes, std::vector<int>{1472});
  EXPECT_EQ(p->Size(), UDPBase);
  p->Lost(1472, now);
  EXPECT_EQ(holes.size(), 1u);

  // A new path drops the confirmation.
  p = start();
  p->PathFrom(20);
  EXPECT_FALSE(p->Next(now, rtt).OK);

  // Another test proving the size dead falls back as a black hole would,
  // without the callback: the caller reports it.
  holes.clear();
  p = start();
  EXPECT_TRUE(p->Unanswered(1472, now));
  EXPECT_EQ(p->Size(), UDPBase);
  EXPECT_TRUE(holes.empty());
  EXPECT_EQ(offered(*p), 1400);
}

}  // namespace
}  // namespace vrx::carrier
