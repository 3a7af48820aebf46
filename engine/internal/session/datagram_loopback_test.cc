// Datagrams between a client and a node session over a real stream carrier
// on loopback: many flows both ways, byte for byte, flow closes, and the
// refusals of SendDatagram.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> payloadOf(uint64_t flow, uint64_t k) {
  std::vector<uint8_t> p(1 + (flow * 131 + k * 17) % 1400);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(flow * 7 + k * 3 + i);
  return p;
}

TEST(DatagramLoopback, ManyFlowsBothWays) {
  rt::Loops loops(4);
  sessiontest::Pairs pairs(loops, 0, 1);
  auto cb = bufpool::NewBudget(int64_t{1} << 28), nb = bufpool::NewBudget(int64_t{1} << 28);
  std::mutex mu;
  std::map<uint64_t, std::vector<std::vector<uint8_t>>> back;
  std::vector<uint64_t> nodeCloses;
  std::atomic<int> bad{0};
  std::shared_ptr<Session> client, node;

  auto [c, n] = sessiontest::ConfigPair({.ClientBudget = cb,
                                         .NodeBudget = nb,
                                         .ClientExecutor = loops.At(2).get_executor(),
                                         .NodeExecutor = loops.At(3).get_executor()});
  c.Handlers.Datagram = [&](uint64_t flow, const wire::RawAddr& src, std::span<const uint8_t> data) {
    if (src.Port != 53) bad++;
    std::lock_guard g(mu);
    back[flow].emplace_back(data.begin(), data.end());
  };
  client = *Session::New(c);
  // The node answers every datagram from the address it was sent to.
  n.Handlers.Datagram = [&](uint64_t flow, const wire::RawAddr& dst, std::span<const uint8_t> data) {
    if (!node->SendDatagram(flow, dst.Addr(), data)) bad++;
  };
  n.Handlers.FlowClosed = [&](uint64_t flow) {
    std::lock_guard g(mu);
    nodeCloses.push_back(flow);
  };
  node = *Session::New(n);
  // A failed assertion returns early: the sessions still end before the
  // state their handlers use goes away.
  struct ender {
    std::shared_ptr<Session>&a, &b;
    ~ender() {
      for (auto* s : {&a, &b}) {
        (*s)->Close(wire::CodeNoError, "");
        (*s)->WaitBlocking();
      }
    }
  } end{client, node};
  auto p = pairs.Make(link::TCP, 1);
  ASSERT_TRUE(p);
  ASSERT_TRUE(client->Attach(p->Client));
  ASSERT_TRUE(node->Attach(p->Node));

  auto dst = *wire::HostAddr("192.0.2.7", 53);
  constexpr uint64_t flows = 20, rounds = 50;
  // A round of one datagram per flow at a time keeps the queues far from
  // their limits, so nothing may be lost on a reliable carrier.
  // A round waits for what it sent on top of what had come back before it,
  // so a datagram the sessions dropped costs one wait, not every later one.
  size_t want = 0;
  for (uint64_t k = 0; k < rounds; k++) {
    for (uint64_t f = 0; f < flows; f++) ASSERT_TRUE(client->SendDatagram(f, dst, payloadOf(f, k)));
    want += flows;
    for (int i = 0; i < 10000; i++) {
      {
        std::lock_guard g(mu);
        size_t got = 0;
        for (auto& [f, list] : back) got += list.size();
        if (got >= want || i == 9999) {
          want = got;
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  {
    // On a loop starved of CPU a queued datagram can outlive its deadline;
    // such a drop is allowed only where a session counts it. What arrives is
    // exact and in order.
    std::lock_guard g(mu);
    uint64_t missing = 0;
    for (uint64_t f = 0; f < flows; f++) {
      auto& got = back[f];
      missing += rounds - std::min<uint64_t>(got.size(), rounds);
      uint64_t k = 0;
      for (const auto& d : got) {
        while (k < rounds && d != payloadOf(f, k)) k++;
        ASSERT_LT(k, rounds) << "flow " << f << ": a datagram out of order or changed";
        k++;
      }
    }
    auto dropped = [](const session::Stats& s) {
      return s.DatagramsExpired + s.DatagramsDisplaced + s.DatagramsNoBudget + s.DatagramsLost +
             s.Datagrams.BulkExpired + s.Datagrams.BulkDisplaced + s.Datagrams.HeldDropped + s.Datagrams.GivenUp;
    };
    uint64_t counted = dropped(client->Stats()) + dropped(node->Stats());
    EXPECT_LE(missing, counted) << "datagrams lost without a count";
    EXPECT_LE(missing, flows * rounds / 10) << "most datagrams must arrive";
  }
  EXPECT_EQ(bad.load(), 0);

  // Refusals leave nothing behind.
  std::vector<uint8_t> big(16001);
  EXPECT_EQ(client->SendDatagram(1, dst, big).error(), ErrDatagram);
  EXPECT_EQ(client->SendDatagram(wire::MaxVarint + 1, dst, payloadOf(1, 1)).error(), ErrDatagram);
  EXPECT_TRUE(client->SendDatagram(wire::MaxVarint, dst, payloadOf(1, 1)));
  wire::Addr noPort = dst;
  noPort.Port = 0;
  EXPECT_FALSE(client->SendDatagram(1, noPort, payloadOf(1, 1)));

  // A flow close reaches the peer once; an id out of range is ignored.
  client->CloseFlow(3);
  client->CloseFlow(wire::MaxVarint + 1);
  for (int i = 0; i < 10000; i++) {
    {
      std::lock_guard g(mu);
      if (!nodeCloses.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard g(mu);
    EXPECT_EQ(nodeCloses, std::vector<uint64_t>{3});
  }
  EXPECT_EQ(client->Stats().DatagramsInvalid, 0u);

  client->Close(wire::CodeNoError, "");
  client->WaitBlocking();
  node->WaitBlocking();
  auto closed = client->SendDatagram(1, dst, payloadOf(1, 1));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errs::Is(closed.error(), ErrClosed)) << closed.error().Message();
  EXPECT_EQ(cb->Used(), 0);
  EXPECT_EQ(nb->Used(), 0);
  loops.Stop();
}

}  // namespace
}  // namespace vrx::session
