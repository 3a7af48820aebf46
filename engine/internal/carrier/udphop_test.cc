#include "engine/internal/carrier/udphop.h"

#include <gtest/gtest.h>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udptest.h"

namespace vrx::carrier {
namespace {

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
    return true;
  }
  void EndHop(uint16_t port, HopResult result) override {
    std::lock_guard lock(mu);
    ends.emplace_back(port, result);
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
};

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
  Pump pump(conn, net.client, {.bytes = total, .suspectEvery = 5u << 20});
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
