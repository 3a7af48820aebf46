#include "engine/internal/carrier/udphop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udptest.h"
#include "engine/internal/carrier/udptest_harness.h"

namespace vrx::carrier {
namespace {

using udptest::Bytes;
using udptest::FakeSocket;
using udptest::Harness;
using udptest::Loopback;
using udptest::Pump;
using udptest::PumpSink;

// Grants every hop and offers the given ports in turn, never the current
// one.
struct TestGate final : HopGate {
  TestGate(std::vector<uint16_t> p, uint16_t cur) : ports(std::move(p)), current(cur) {}

  bool BeginHop(bool suspect) override {
    std::lock_guard lock(mu);
    begins.push_back(suspect);
    if (clock) beganAt.push_back(clock->Now());
    return refuse-- <= 0;
  }
  void EndHop(uint16_t port, HopResult result) override {
    std::lock_guard lock(mu);
    ends.emplace_back(port, result);
    if (clock) endedAt = clock->Now();
    if (result == HopSwitched) current = port;
  }
  std::optional<uint16_t> NextPort() override {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < ports.size(); i++) {
      uint16_t p = ports[turn++ % ports.size()];
      if (p != current) return p;
    }
    return std::nullopt;
  }
  size_t count(HopResult r) {
    std::lock_guard lock(mu);
    return std::count_if(ends.begin(), ends.end(), [r](const auto& e) { return e.second == r; });
  }

  std::mutex mu;
  std::vector<uint16_t> ports;
  uint16_t current;
  size_t turn = 0;
  std::vector<bool> begins;
  std::vector<std::pair<uint16_t, HopResult>> ends;
  int refuse = 0;  // BeginHop says no this many times first
  rt::Clock* clock = nullptr;
  std::vector<rt::TimePoint> beganAt;
  rt::TimePoint endedAt{};

  size_t beginCount() {
    std::lock_guard lock(mu);
    return begins.size();
  }
  size_t endCount() {
    std::lock_guard lock(mu);
    return ends.size();
  }
};

Bytes framedOf(size_t payload) { return Bytes(framedReserve + payload, 0x61); }

template <class F>
bool eventually(F cond, int ms = 2000) {
  for (int i = 0; i < ms; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// A carrier on a fake clock with a gate offering node port 4001, and the
// socket a hop to it opens.
struct HopFixture : Harness {
  std::shared_ptr<UDPConn> c = connect();
  std::shared_ptr<TestGate> gate = std::make_shared<TestGate>(std::vector<uint16_t>{4001}, 4000);
  std::shared_ptr<FakeSocket> next;
  Bytes rbuf = Bytes(bufpool::RecordSize);
  uint64_t num = 0;

  explicit HopFixture(const char* localIP = "10.0.0.2") {
    gate->clock = &clock;
    next = std::make_shared<FakeSocket>(clock, UDPAddr(asio::ip::make_address(localIP), 50001),
                                        UDPAddr(udptest::nodeAddr.address(), 4001));
    hopSockets[4001] = next;
    c->SetHopGate(gate);
    c->Attached([] {});
  }
  ~HopFixture() {
    c->Close();
    rt::testing::RunOn(ex, c->Wait());
  }

  std::future<Result<RecordIn>> read() { return asio::co_spawn(ex, c->ReadRecord(rbuf), asio::use_future); }

  // Waits until a hop has begun and its socket is open: before that the
  // carrier may still want a probe of its path size search, whose sending
  // the hop would not count.
  bool hopOpen() {
    return eventually([&] {
      return gate->beginCount() == 1 && isHopToken(c->WantProbe(clock.Now(), 10ms, 0s).Token);
    });
  }

  // Sends the probe the carrier wants now; its token, or 0 when it wants
  // none.
  uint64_t sendProbe(rt::Duration srtt = 10ms) {
    rt::TimePoint now = clock.Now();
    ProbeWant w = c->WantProbe(now, srtt, 0s);
    if (!w.OK) return 0;
    c->ProbeSent(w.Token, num, now);
    EXPECT_TRUE(rt::testing::RunOn(ex, c->WriteRecord(num, framedOf(static_cast<size_t>(w.Size)))));
    num++;
    return w.Token;
  }
};

TEST(UDPHop, SuspicionMovesTheCarrierOnceTheNewPortAnswers) {
  struct Case {
    const char* localIP;  // of the hop's socket
    uint64_t epoch;
    int plpmtu;
  };
  // Only a new local address is a new path: it resets the path size.
  for (const Case& tc : {Case{"10.0.0.2", 0, 1472}, Case{"10.0.0.3", 1, 1200}}) {
    SCOPED_TRACE(tc.localIP);
    HopFixture t(tc.localIP);
    t.gate->refuse = 2;
    // The search has found the full size on the first port.
    uint64_t tok = t.sendProbe();
    t.c->ProbeDone(tok, true, t.clock.Now());
    ASSERT_EQ(t.c->Stats().PLPMTU, 1472);

    t.c->Suspect();
    ASSERT_TRUE(eventually([&] { return t.gate->beginCount() == 1; }));
    // Refused: asked again every second, still suspect.
    for (size_t n = 2; n <= 3; n++) {
      t.after(1s);
      ASSERT_TRUE(eventually([&] { return t.gate->beginCount() == n; }));
    }
    EXPECT_EQ(t.gate->begins, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(t.gate->beganAt[2] - t.gate->beganAt[0], 2s);
    ASSERT_TRUE(eventually([&] { return t.c->WantProbe(t.clock.Now(), 10ms, 0s).OK; }));

    // Probes: the path size twice, then the base size, spaced by at least
    // 200 ms; they leave through the new socket only.
    size_t oldSent = t.sock->SentCount();
    ASSERT_NE(t.sendProbe(), 0u);
    ProbeWant w = t.c->WantProbe(t.clock.Now(), 10ms, 0s);
    EXPECT_FALSE(w.OK);
    EXPECT_EQ(w.Wait, 200ms);
    t.after(200ms);
    ASSERT_NE(t.sendProbe(), 0u);
    t.after(200ms);
    ASSERT_NE(t.sendProbe(), 0u);
    EXPECT_FALSE(t.c->WantProbe(t.clock.Now() + 1s, 10ms, 0s).OK);
    auto sent = t.next->Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].data.size(), 1472u);
    EXPECT_EQ(sent[1].data.size(), 1472u);
    EXPECT_EQ(sent[2].data.size(), 1200u);
    EXPECT_EQ(t.sock->SentCount(), oldSent);

    // The node answers on the new port: the reader gets the packet at once
    // and the carrier moves.
    auto f = t.read();
    t.next->Deliver(t.node.Seal(0, Bytes(20, 1)));
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Number, 0u);
    // The port moves before the hop is counted.
    ASSERT_TRUE(eventually([&] { return t.c->Stats().Port == 4001 && t.c->Stats().Hops == 1; }));
    auto s = t.c->Stats();
    EXPECT_EQ(s.Hops, 1u);
    EXPECT_TRUE(s.PathValidated);
    EXPECT_EQ(s.PLPMTU, tc.plpmtu);
    EXPECT_EQ(t.c->PathEpoch().first, tc.epoch);
    ASSERT_TRUE(eventually([&] { return t.gate->endCount() == 1; }));
    EXPECT_EQ(t.gate->ends[0], std::make_pair(uint16_t{4001}, HopSwitched));

    // The old port is still read while packets keep coming, then closed.
    f = t.read();
    t.sock->Deliver(t.node.Seal(1, Bytes(20, 2)));
    r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Number, 1u);
    EXPECT_FALSE(t.sock->Closed());
    rt::TimePoint lastOld = t.clock.Now();
    for (int i = 0; i < 60 && !eventually([&] { return t.sock->Closed(); }, 5); i++) t.clock.Advance(50ms);
    EXPECT_TRUE(t.sock->Closed());
    EXPECT_FALSE(t.next->Closed());
    // Quiet for 1 s after the last packet on it.
    EXPECT_GE(t.clock.Now() - lastOld, 1s);
    EXPECT_LE(t.clock.Now() - lastOld, 2s);
    // Records now leave on the new port.
    ASSERT_TRUE(rt::testing::RunOn(t.ex, t.c->WriteRecord(t.num, framedOf(100))));
    EXPECT_EQ(t.next->SentCount(), 4u);
  }
}

TEST(UDPHop, SilentPortFailsInTime) {
  struct Case {
    const char* name;
    int probes;
    bool acked;  // the first probe is acknowledged (over the old port)
    rt::Duration failsAfter;  // after the last probe, or the start without one
    HopResult result;
  };
  const Case cases[] = {
      {"three probes, no answer", 3, false, 1s, HopFailed},
      {"three probes, one acknowledged", 3, true, 1s, HopAnswered},
      {"no probes", 0, false, 10s, HopFailed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HopFixture t;
    t.c->Suspect();
    ASSERT_TRUE(t.hopOpen());
    rt::TimePoint from = t.clock.Now();
    for (int i = 0; i < tc.probes; i++) {
      if (i > 0) t.after(200ms);
      uint64_t tok = t.sendProbe();
      ASSERT_NE(tok, 0u);
      if (tc.acked && i == 0) t.c->ProbeDone(tok, true, t.clock.Now());
      from = t.clock.Now();
    }
    // Step from timer to timer, never past the expected end: a later timer
    // (a new hop, the idle limit) must not fire before the hop task has
    // dealt with this one.
    rt::TimePoint target = from + tc.failsAfter;
    // A read deadline the hop task arms while the clock jumps to target can
    // land at the time the clock already shows; firing what is due without
    // moving the clock lets it expire.
    auto ended = [&] {
      t.clock.Advance(rt::Duration::zero());
      return t.gate->endCount() > 0;
    };
    for (int i = 0; i < 1000 && t.gate->endCount() == 0 && t.clock.Now() < target; i++) {
      if (!t.clock.AwaitPending(1, 20ms)) continue;
      auto due = t.clock.NextDue();
      if (due && *due <= target) {
        t.clock.AdvanceToNext();
      } else {
        t.clock.Advance(target - t.clock.Now());
      }
      eventually(ended, 20);
    }
    ASSERT_TRUE(eventually(ended));
    ASSERT_EQ(t.gate->endCount(), 1u);
    EXPECT_EQ(t.gate->ends[0], std::make_pair(uint16_t{4001}, tc.result));
    EXPECT_EQ(t.gate->endedAt - from, tc.failsAfter);
    EXPECT_TRUE(t.next->Closed());
    auto s = t.c->Stats();
    EXPECT_EQ(s.HopsFailed, 1u);
    EXPECT_EQ(s.Port, 4000);
    auto logs = t.log->Find("udp hop failed");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].Get("probes"), std::to_string(tc.probes));
    EXPECT_EQ(logs[0].Get("answered"), tc.acked ? "true" : "false");
  }
}

TEST(UDPHop, CarrierClosedMidHopIsNoVerdictOnThePort) {
  HopFixture t;
  t.c->Suspect();
  ASSERT_TRUE(t.hopOpen());
  ASSERT_NE(t.sendProbe(), 0u);
  t.c->Close();
  ASSERT_TRUE(eventually([&] { return t.gate->endCount() == 1; }));
  EXPECT_EQ(t.gate->ends[0], std::make_pair(uint16_t{4001}, HopStopped));
  EXPECT_EQ(t.c->Stats().HopsFailed, 0u);
}

TEST(UDPHop, BlackHoleVerdictNeedsOnlyLargeLosses) {
  for (bool smallLost : {false, true}) {
    SCOPED_TRACE(smallLost ? "a small datagram was lost too" : "only large probes lost");
    HopFixture t;
    uint64_t tok = t.sendProbe();
    t.c->ProbeDone(tok, true, t.clock.Now());
    ASSERT_EQ(t.c->Stats().PLPMTU, 1472);
    t.c->Suspect();
    ASSERT_TRUE(eventually([&] { return t.c->WantProbe(t.clock.Now(), 10ms, 0s).OK; }));
    std::vector<uint64_t> probes;
    for (int i = 0; i < 3; i++) {
      if (i > 0) t.after(200ms);
      probes.push_back(t.sendProbe());
    }
    if (smallLost) t.c->Resolved(t.num++, 500, false, t.clock.Now());
    auto f = t.read();
    t.next->Deliver(t.node.Seal(0, Bytes(20, 1)));
    ASSERT_TRUE(f.get());
    ASSERT_TRUE(eventually([&] { return t.c->Stats().Hops == 1; }));
    rt::TimePoint now = t.clock.Now();
    t.c->ProbeDone(probes[2], true, now);
    t.c->ProbeDone(probes[0], false, now);
    t.c->ProbeDone(probes[1], false, now);
    auto s = t.c->Stats();
    EXPECT_EQ(s.BlackHoles, smallLost ? 0u : 1u);
    EXPECT_EQ(s.PLPMTU, smallLost ? 1472 : 1200);
    auto warnings = t.log->Find("udp path mtu black hole");
    ASSERT_EQ(warnings.size(), smallLost ? 0u : 1u);
    if (!smallLost) {
      EXPECT_EQ(warnings[0].Get("hop"), "true");
      EXPECT_EQ(warnings[0].Get("port"), "4001");
      // The failed size stays banned: the next search stays below it.
      ProbeWant w = t.c->WantProbe(now + 9min, 10ms, 0s);
      ASSERT_TRUE(w.OK);
      EXPECT_LT(w.Size + 25, 1472);
    }
  }
}

TEST(UDPHop, GateSetAfterAttachIsIgnored) {
  Harness h;
  auto c = h.connect();
  ASSERT_TRUE(c);
  auto gate = std::make_shared<TestGate>(std::vector<uint16_t>{4001}, 4000);
  c->Attached([] {});
  c->SetHopGate(gate);
  c->Suspect();
  h.clock.Advance(60s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate->beginCount(), 0u);
  EXPECT_EQ(gate->turn, 0u);
  c->Close();
  rt::testing::RunOn(h.ex, c->Wait());
}

TEST(UDPHop, HopsWhileFiftyMegabytesArriveIntact) {
  // Declared first, so it outlives the node that reports to it.
  PumpSink sink;
  Loopback net(4);
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < 4; i++) ports.push_back(net.RelayPort(i));
  auto gate = std::make_shared<TestGate>(ports, ports[0]);
  sink.Attach(*net.node);
  auto conn = net.Connect(gate);
  ASSERT_TRUE(conn);
  const uint64_t total = 50u << 20;
  Pump pump(conn, net.client, {.bytes = total, .window = 24, .suspectEvery = 5u << 20});
  pump.Start();
  ASSERT_TRUE(pump.AwaitDone(std::chrono::seconds(240))) << "acknowledged " << sink.Bytes() << " bytes";
  auto s = conn->Stats();
  pump.Stop();
  // Loss repair is the session's business; the stand-in resends what the
  // loopback path dropped, and says how much.
  RecordProperty("resent", static_cast<int>(pump.Resent()));

  EXPECT_GE(sink.Bytes(), total);
  EXPECT_EQ(sink.Distinct(), (total + udptest::pumpRecord - 1) / udptest::pumpRecord);
  EXPECT_EQ(sink.Corrupt(), 0u);
  EXPECT_GE(s.Hops, 3u);
  EXPECT_EQ(gate->count(HopSwitched), s.Hops);
  EXPECT_EQ(s.HopsFailed, 0u);
  EXPECT_TRUE(s.PathValidated);
  EXPECT_EQ(s.Port, gate->current);
  for (bool suspect : gate->begins) EXPECT_TRUE(suspect);
}

TEST(UDPHop, BlackHoleOnTheNewPortLowersThePathSize) {
  // Declared first, so it outlives the node that reports to it.
  PumpSink sink;
  Loopback net(2);
  // Large datagrams vanish on the way to the second port only.
  net.relays[1]->SetUp({.MaxDatagram = 1300});
  auto gate = std::make_shared<TestGate>(std::vector<uint16_t>{net.RelayPort(1)}, net.RelayPort(0));
  sink.Attach(*net.node);
  auto conn = net.Connect(gate);
  ASSERT_TRUE(conn);
  Pump pump(conn, net.client, {.bytes = 1u << 30, .window = 8});
  pump.Start();
  // The search finds the full size on the first port.
  for (int i = 0; i < 2000 && conn->Stats().PLPMTU != UDPMax4; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(conn->Stats().PLPMTU, UDPMax4);

  conn->Suspect();
  for (int i = 0; i < 2000 && conn->Stats().BlackHoles == 0; i++) std::this_thread::sleep_for(5ms);
  auto s = conn->Stats();
  pump.Stop();

  EXPECT_EQ(s.Hops, 1u);
  EXPECT_EQ(s.Port, net.RelayPort(1));
  EXPECT_EQ(s.BlackHoles, 1u);
  // The search may climb again, but never past the hole.
  EXPECT_LT(s.PLPMTU, 1300);
  auto warnings = net.log->Find("udp path mtu black hole");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logx::Level::Warn);
  EXPECT_EQ(warnings[0].Get("size"), "1472");
  EXPECT_EQ(warnings[0].Get("plpmtu"), "1200");
  EXPECT_EQ(warnings[0].Get("port"), std::to_string(net.RelayPort(1)));
  EXPECT_EQ(warnings[0].Get("hop"), "true");
}

}  // namespace
}  // namespace vrx::carrier
