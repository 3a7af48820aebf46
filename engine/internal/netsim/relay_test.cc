#include "engine/internal/netsim/relay.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/netsim/plainsock.h"
#include "engine/internal/outbound/recv.h"
#include "engine/internal/rt/loops.h"

namespace vrx::netsim {
namespace {

using udp = asio::ip::udp;

// Settings apply when the relay takes a datagram, and counts move just after
// a datagram leaves: waits (bounded) until the relay has caught up.
template <class F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class RelayTest : public ::testing::Test {
 protected:
  rt::Loops loops{1, 1};
  PlainSocket server;
  std::unique_ptr<Relay> start(uint64_t seed = 1) {
    auto r = Relay::Start(loops.At(0).get_executor(), server.Addr(), seed);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
};

TEST_F(RelayTest, RelaysBothWaysWithOneUpstreamPerClient) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    PlainSocket srv(v6), a(v6), b(v6);
    auto relay = Relay::Start(loops.At(0).get_executor(), srv.Addr(), 1).value();
    EXPECT_EQ(relay->Addr().address().is_v6(), v6);

    a.SendTo(relay->Addr(), 100, 'a');
    auto atServer = srv.Receive();
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->Data.size(), 100u);
    EXPECT_EQ(atServer->From, relay->UpstreamOf(a.Addr()));

    b.SendTo(relay->Addr(), 10, 'b');
    auto fromB = srv.Receive();
    ASSERT_TRUE(fromB);
    EXPECT_NE(fromB->From, atServer->From);

    // Answers go back to the client whose upstream they reached.
    srv.SendTo(fromB->From, 20, 'B');
    srv.SendTo(atServer->From, 30, 'A');
    auto atA = a.Receive();
    auto atB = b.Receive();
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atA->Data.size(), 30u);
    EXPECT_EQ(atA->From, relay->Addr());
    EXPECT_EQ(atB->Data.size(), 20u);

    EXPECT_TRUE(eventually([&] { return relay->Snapshot().Down.Forwarded == 2; }));
    Counts c = relay->Snapshot();
    EXPECT_EQ(c.Up.Received, 2u);
    EXPECT_EQ(c.Up.Forwarded, 2u);
  }
}

// A client that moves to another port of the server moves to the relay's
// port in front of it: one client socket on two relay ports is two paths,
// each answered through the port it came in by.
TEST_F(RelayTest, EachPortRelaysToItsOwnServerPort) {
  PlainSocket second, client;
  auto relay = start();
  auto other = relay->AddPort(second.Addr());
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(*other, relay->Addr());

  client.SendTo(relay->Addr(), 10, 1);
  client.SendTo(*other, 20, 2);
  auto atFirst = server.Receive();
  auto atSecond = second.Receive();
  ASSERT_TRUE(atFirst && atSecond);
  EXPECT_EQ(atFirst->Data.size(), 10u);
  EXPECT_EQ(atSecond->Data.size(), 20u);

  second.SendTo(atSecond->From, 30, 3);
  auto back = client.Receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Data.size(), 30u);
  EXPECT_EQ(back->From, *other);
  relay->Close();
  EXPECT_FALSE(relay->AddPort(second.Addr()));
}

TEST_F(RelayTest, ImpairmentsSwitchAtRunTime) {
  auto relay = start();
  PlainSocket client;

  // A black hole above 1300 bytes, upstream only.
  relay->SetUp({.MaxDatagram = 1300});
  client.SendTo(relay->Addr(), 1301, 1);
  client.SendTo(relay->Addr(), 1300, 2);
  auto got = server.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data.size(), 1300u);
  const udp::endpoint upstream = got->From;
  server.SendTo(upstream, 1400, 3);
  ASSERT_TRUE(client.Receive());
  EXPECT_EQ(relay->Snapshot().Up.TooBig, 1u);

  // Everything lost, then everything duplicated.
  relay->Set({.Loss = 1});
  client.SendTo(relay->Addr(), 10, 4);
  server.SendTo(upstream, 10, 5);
  ASSERT_TRUE(eventually([&] { return relay->Snapshot().Up.Received == 3 && relay->Snapshot().Down.Received == 2; }));
  EXPECT_FALSE(server.Receive(10ms));
  EXPECT_FALSE(client.Receive(10ms));
  relay->Set({.Duplicate = 1});
  client.SendTo(relay->Addr(), 10, 6);
  for (int i = 0; i < 2; i++) {
    auto d = server.Receive();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->Data[0], 6);
  }
  Counts c = relay->Snapshot();
  EXPECT_EQ(c.Up.Lost, 1u);
  EXPECT_EQ(c.Down.Lost, 1u);
  EXPECT_EQ(c.Up.Duplicated, 1u);

  // A datagram held back is overtaken by the next one.
  relay->Set({.Reorder = 1, .ReorderBy = 100ms});
  client.SendTo(relay->Addr(), 10, 7);
  ASSERT_TRUE(eventually([&] { return relay->Snapshot().Up.Reordered == 1; }));
  relay->Set({});
  client.SendTo(relay->Addr(), 10, 8);
  auto first = server.Receive(), second = server.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Data[0], 8);
  EXPECT_EQ(second->Data[0], 7);

  // Delay holds a datagram back at least that long.
  relay->SetDown({.Delay = 60ms});
  auto sent = std::chrono::steady_clock::now();
  server.SendTo(upstream, 10, 9);
  ASSERT_TRUE(client.Receive());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 60ms);
}

TEST_F(RelayTest, TheSeedDecidesWhichDatagramsAreLost) {
  auto survivors = [&](uint64_t seed) {
    PlainSocket srv, client;
    auto relay = Relay::Start(loops.At(0).get_executor(), srv.Addr(), seed).value();
    relay->Set({.Loss = 0.5});
    std::vector<uint8_t> got;
    for (uint8_t i = 0; i < 60; i++) {
      client.SendTo(relay->Addr(), 1, i);
      // One at a time, so that the order of arrival is fixed.
      EXPECT_TRUE(eventually([&] { return relay->Snapshot().Up.Received > i; }));
    }
    while (auto d = srv.Receive(100ms)) got.push_back(d->Data[0]);
    EXPECT_EQ(got.size(), relay->Snapshot().Up.Forwarded);
    return got;
  };
  auto a = survivors(42), b = survivors(42), c = survivors(43);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(a.size(), 10u);
  EXPECT_LT(a.size(), 50u);
}

// A sender's run of equal datagrams, handed to the system as one send, is
// still so many datagrams on the path: each meets its own fate, and those
// that pass arrive whole and in order, in either direction.
TEST_F(RelayTest, ASegmentedRunIsRelayedDatagramByDatagram) {
  auto relay = start();
  PlainSocket client;
  client.SendTo(relay->Addr(), 10, 0);
  auto hello = server.Receive();
  ASSERT_TRUE(hello);
  ASSERT_TRUE(eventually([&] { return relay->Snapshot().Up.Forwarded == 1; }));
  relay->Set({.Loss = 0.3, .Duplicate = 0.2});
  std::vector<std::vector<uint8_t>> data(40, std::vector<uint8_t>(1000));
  std::vector<std::span<const uint8_t>> run;
  for (size_t i = 0; i < data.size(); i++) {
    data[i][0] = static_cast<uint8_t>(i);
    run.emplace_back(data[i]);
  }
  struct direction {
    const char* name;
    PlainSocket* from;
    udp::endpoint to;
    PlainSocket* at;
    bool up;
  };
  for (const direction& d : {direction{"up", &client, relay->Addr(), &server, true},
                             direction{"down", &server, hello->From, &client, false}}) {
    SCOPED_TRACE(d.name);
    auto counts = [&] { return d.up ? relay->Snapshot().Up : relay->Snapshot().Down; };
    const DirectionCounts before = counts();
    bool gso = true;
    auto sent = outbound::sendMany(d.from->Native(), run, d.to.data(), d.to.size(), {}, gso);
    ASSERT_EQ(sent.n, run.size()) << sent.err;
    ASSERT_TRUE(eventually([&] { return counts().Received == before.Received + run.size(); }));
    std::vector<uint8_t> tags;
    while (auto got = d.at->Receive(100ms)) {
      EXPECT_EQ(got->Data.size(), 1000u);
      tags.push_back(got->Data[0]);
    }
    const DirectionCounts after = counts();
    EXPECT_EQ(tags.size(), after.Forwarded - before.Forwarded);
    // A duplicate follows its original at once.
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    EXPECT_GT(after.Lost - before.Lost, 0u);
    EXPECT_LT(after.Lost - before.Lost, run.size());
    EXPECT_GT(after.Duplicated - before.Duplicated, 0u);
  }
}

TEST_F(RelayTest, CloseStopsRelaying) {
  auto relay = start();
  PlainSocket client;
  client.SendTo(relay->Addr(), 10, 1);
  ASSERT_TRUE(server.Receive());
  relay->Set({.Delay = 50ms});
  client.SendTo(relay->Addr(), 10, 2);
  ASSERT_TRUE(eventually([&] { return relay->Snapshot().Up.Received == 2; }));
  relay->Close();
  relay->Close();
  // The delayed datagram is dropped with the path.
  EXPECT_FALSE(server.Receive(150ms));
  relay.reset();
}

}  // namespace
}  // namespace vrx::netsim
