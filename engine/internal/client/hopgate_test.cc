/*
 * Tests the hop gates and the bad-port list against a fake node whose clock moves when a test
 * advances it. Gate() adds a gate and its carrier's entry in infos at the same index, so infos[0]
 * describes the first gate's carrier. Tests steer BeginHop and EndHop by editing those entries
 * between calls. The gates lock the node's mutex themselves, so a test takes it only to call a
 * Locked method that changes a gate.
 */
#include "engine/internal/client/hopgate.h"

#include <gtest/gtest.h>

namespace vrx::client {
namespace {

// A stand-in carrier: the gate only compares carriers by identity.
class NullCarrier final : public session::Carrier {
 public:
  Result<void> Close() override { return {}; }
  bool Datagram() const override { return true; }
  int MaxRecord() const override { return 0; }
  uint64_t Number() const override { return 0; }
  boost::asio::awaitable<Result<session::Record>> ReadRecord(std::span<uint8_t>) override { co_return session::Record{}; }
  boost::asio::awaitable<Result<void>> WriteRecord(uint64_t, std::span<uint8_t>, size_t) override { co_return Result<void>{}; }
};

// A node with the given ports: a port is free when no gate uses it or
// targets it and it is not bad.
class FakeNode final : public hopHost {
 public:
  std::mutex& hopMutex() override { return mu; }
  std::optional<uint16_t> pickPortLocked(const hopGate& g) override {
    bad.pruneLocked(clock.Now());
    for (uint16_t p : ports) {
      if (bad.hasLocked(p)) continue;
      bool taken = false;
      // The asking gate is among the gates, so its own port counts as taken. An idle gate has
      // target 0, which matches none of the ports the tests list.
      for (auto* o : gates) taken = taken || o->portLocked() == p || o->targetLocked() == p;
      if (!taken) return p;
    }
    return std::nullopt;
  }
  bool hopInSessionLocked(const hopGate& g) const override {
    for (auto* o : gates) {
      // The asking gate is left out because BeginHop checks its own hopping_ separately.
      if (o != &g && !o->doneLocked() && o->sessionLocked() == g.sessionLocked() && o->hoppingLocked()) return true;
    }
    return false;
  }
  badPorts& badLocked() override { return bad; }
  rt::Clock& hopClock() override { return clock; }
  logx::Logger& hopLog() override { return log; }

  std::mutex mu;
  std::vector<uint16_t> ports;
  std::vector<hopGate*> gates;
  badPorts bad;
  rt::FakeClock clock;
  logx::CaptureLogger log;
};

class HopGateTest : public ::testing::Test {
 protected:
  hopGate& Gate(uint16_t port) {
    auto c = std::make_shared<NullCarrier>();
    auto info = session::CarrierInfo{};
    info.Carrier = c;
    infos.push_back(info);
    // The callback copies infos at the time of the call, so edits made after the gate was built
    // are seen. The entry in infos also keeps the carrier alive, as the gate holds a bare pointer.
    gates.push_back(std::make_unique<hopGate>(node, &sess, [this] { return infos; }, c, port));
    node.gates.push_back(gates.back().get());
    return *gates.back();
  }

  FakeNode node;
  int sess = 0;
  std::vector<session::CarrierInfo> infos;
  std::vector<std::unique_ptr<hopGate>> gates;
};

TEST_F(HopGateTest, SinglePortNeverHops) {
  node.ports = {50000};
  auto& g = Gate(50000);
  EXPECT_EQ(g.NextPort(), std::nullopt);
}

TEST_F(HopGateTest, OneUnforcedHopAtATimeAndSpacing) {
  node.ports = {50000, 50001, 50002, 50003};
  auto& a = Gate(50000);
  auto& b = Gate(50001);
  EXPECT_EQ(a.NextPort(), 50002);
  EXPECT_EQ(b.NextPort(), 50003) << "a's target is taken";
  EXPECT_TRUE(a.BeginHop(false));
  EXPECT_FALSE(b.BeginHop(false)) << "another carrier of the session is hopping";
  // b's target is 0 again, but 50002 is still a's target, so the pick comes to 50003 once more.
  EXPECT_EQ(b.NextPort(), 50003) << "the refusal released b's target";
  EXPECT_TRUE(b.BeginHop(true)) << "a suspect carrier goes at once";
  b.EndHop(50003, carrier::HopSwitched);
  a.EndHop(50002, carrier::HopSwitched);
  EXPECT_EQ(a.portLocked(), 50002);
  // After both switches the carriers sit on 50002 and 50003, and 50000 is the first free port in
  // the list.
  EXPECT_EQ(a.NextPort(), 50000);
  node.clock.Advance(4999ms);
  EXPECT_FALSE(a.BeginHop(false)) << "5 s between hops";
  EXPECT_TRUE(a.BeginHop(true));
  a.EndHop(50000, carrier::HopAnswered);
  EXPECT_EQ(a.portLocked(), 50002) << "answered is no switch";
  // The answered hop set last_ anew when it ended, so the full 5 s count from there.
  node.clock.Advance(5s);
  EXPECT_TRUE(a.BeginHop(false));
}

TEST_F(HopGateTest, UnforcedHopNeedsASteadySession) {
  node.ports = {50000, 50001, 50002};
  auto& a = Gate(50000);
  Gate(50001);
  struct Case {
    std::string name;
    bool otherSuspect, otherDraining, selfSuspect;
    bool granted;
  };
  std::vector<Case> cases = {
      {"steady", false, false, false, true},
      {"the other suspect", true, false, false, false},
      {"the only other draining", false, true, false, false},
      {"a draining suspect does not count", true, true, false, false},
      {"itself suspect in the session's eyes", false, false, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    infos[0].Suspect = tc.selfSuspect;
    infos[1].Suspect = tc.otherSuspect;
    infos[1].Draining = tc.otherDraining;
    // The second gate holds 50001, which leaves 50002 as the one port to offer.
    ASSERT_TRUE(a.NextPort());
    EXPECT_EQ(a.BeginHop(false), tc.granted);
    if (tc.granted) {
      a.EndHop(50002, carrier::HopAnswered);
      // Moves past the spacing, so that the later cases are refused for the state of the carriers
      // and not for time. Refused hops leave last_ alone, so one advance is enough.
      node.clock.Advance(hopSpacing);
    } else {
      EXPECT_EQ(a.targetLocked(), 0) << "the offered port is released";
    }
  }
}

TEST_F(HopGateTest, FailedHopMarksThePortBadOnlyWhenAnotherCarrierWasAcked) {
  node.ports = {50000, 50001, 50002};
  auto& a = Gate(50000);
  Gate(50001);
  ASSERT_EQ(a.NextPort(), 50002);
  ASSERT_TRUE(a.BeginHop(false));
  infos[0].LastAcked = node.clock.Now();  // only itself
  infos[1].LastAcked = node.clock.Now() - 1s;  // before the hop began
  node.clock.Advance(1s);
  a.EndHop(50002, carrier::HopFailed);
  EXPECT_TRUE(node.bad.listLocked().empty());

  // The failed hop also set last_, and the next unforced one must wait out the spacing.
  node.clock.Advance(hopSpacing);
  ASSERT_EQ(a.NextPort(), 50002);
  ASSERT_TRUE(a.BeginHop(false));
  node.clock.Advance(1s);
  // Equal to the time at which EndHop reads the clock; othersAcked includes both ends of the hop.
  infos[1].LastAcked = node.clock.Now();
  a.EndHop(50002, carrier::HopFailed);
  ASSERT_EQ(node.bad.listLocked().size(), 1u);
  // The first failure marked nothing and logged nothing, so the one record belongs to the second.
  EXPECT_EQ(node.log.Records().size(), 1u);
  EXPECT_EQ(a.NextPort(), std::nullopt) << "the only free port is bad";
  node.clock.Advance(badPortFor);
  EXPECT_EQ(a.NextPort(), 50002) << "bad for 600 s";
}

TEST_F(HopGateTest, OnlyAFailedHopMarksItsPortBad) {
  // Another carrier was acknowledged during each hop: a port that answered
  // did not fail, nor did one whose carrier closed before the hop was
  // decided (its path failing is no verdict on the new port).
  const std::pair<carrier::HopResult, bool> cases[] = {
      {carrier::HopFailed, true},
      {carrier::HopAnswered, false},
      {carrier::HopStopped, false},
  };
  // A fixture of its own for each case.
  struct fresh : HopGateTest {
    // TestBody is pure virtual in testing::Test; the empty body lets the fixture be built by hand.
    void TestBody() override {}
    using HopGateTest::Gate, HopGateTest::node, HopGateTest::infos;
  };
  for (auto [result, marked] : cases) {
    SCOPED_TRACE(int(result));
    fresh t;
    t.node.ports = {50000, 50001, 50002};
    auto& a = t.Gate(50000);
    t.Gate(50001);
    ASSERT_EQ(a.NextPort(), 50002);
    // Forced, so the result alone differs between the cases and the rules for unforced hops play
    // no part.
    ASSERT_TRUE(a.BeginHop(true));
    t.node.clock.Advance(1s);
    t.infos[1].LastAcked = t.node.clock.Now();
    a.EndHop(50002, result);
    EXPECT_EQ(t.node.bad.hasLocked(50002), marked);
    EXPECT_EQ(a.portLocked(), 50000);
  }
}

TEST_F(HopGateTest, ClosedCarrierIgnoresItsHop) {
  node.ports = {50000, 50001};
  auto& a = Gate(50000);
  Gate(50002);
  // A forced hop needs no port from NextPort first.
  ASSERT_TRUE(a.BeginHop(true));
  {
    std::lock_guard lock(node.mu);
    a.releaseLocked();
  }
  // releaseLocked cleared hopping_, so EndHop returns before it can move the carrier to 50001.
  a.EndHop(50001, carrier::HopSwitched);
  EXPECT_EQ(a.portLocked(), 50000);
  EXPECT_EQ(a.NextPort(), std::nullopt);
  EXPECT_FALSE(a.BeginHop(true));
}

TEST(BadPortsTest, ListIsBoundedAndExtends) {
  badPorts b;
  rt::TimePoint t0{};
  // Port p expires at 600 + p seconds: port 1 first at 601 s, port 64 last at 664 s.
  for (uint16_t p = 1; p <= maxBadPorts; ++p) EXPECT_TRUE(b.markLocked(p, t0 + std::chrono::seconds(p)));
  // Marking again only moves the time: port 1 now expires last.
  EXPECT_FALSE(b.markLocked(1, t0 + 100s));
  // The list is full and port 1 now lasts until 700 s, so port 2, due at 602 s, is the one to go.
  EXPECT_TRUE(b.markLocked(1000, t0 + 100s));
  ASSERT_EQ(b.listLocked().size(), maxBadPorts);
  EXPECT_FALSE(b.hasLocked(2)) << "the entry that would expire first gave way";
  EXPECT_TRUE(b.hasLocked(1));
  EXPECT_EQ(b.listLocked().back().port, 1000);
  // At 664 s port 64 has just expired, as the bound is inclusive. Ports 1 and 1000, both good
  // until 700 s, remain.
  b.pruneLocked(t0 + badPortFor + 64s);
  EXPECT_EQ(b.listLocked().size(), 2u);
}

}  // namespace
}  // namespace vrx::client
