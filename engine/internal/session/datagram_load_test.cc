// Datagrams under load between a client and a node session over real stream
// carriers on loopback: an interactive ping-pong flow beside a bulk flow,
// and a receiver that cannot keep up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A client and a node session over one or more TCP carriers; the node
// hands each datagram to onNode.
struct loadPair {
  rt::Loops loops{4};
  sessiontest::Pairs pairs{loops, 0, 1};
  std::shared_ptr<bufpool::Budget> cb = bufpool::NewBudget(int64_t{1} << 28);
  std::shared_ptr<bufpool::Budget> nb = bufpool::NewBudget(int64_t{1} << 28);
  std::shared_ptr<Session> client, node;
  std::function<void(uint64_t, const wire::RawAddr&, std::span<const uint8_t>)> onNode, onClient;
  wire::Addr dst = *wire::HostAddr("192.0.2.7", 53);

  explicit loadPair(int carriers) {
    auto [c, n] = sessiontest::DatagramConfigs(loops, cb, nb, 10);
    c.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
      if (onClient) onClient(f, a, p);
    };
    client = *Session::New(c);
    n.Handlers.Datagram = [this](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
      if (onNode) onNode(f, a, p);
    };
    node = *Session::New(n);
    for (int i = 0; i < carriers; i++) {
      auto p = pairs.Make(link::TCP, static_cast<uint64_t>(i + 1));
      if (!p) throw std::runtime_error(p.error().Message());
      if (!client->Attach(p->Client) || !node->Attach(p->Node)) throw std::runtime_error("attach");
    }
  }
  ~loadPair() {
    client->Close(wire::CodeNoError, "");
    client->WaitBlocking();
    node->WaitBlocking();
    loops.Stop();
  }
};

// Round trips of flow 1 through the node's echo, n in a row; the median.
steady::duration pingPong(loadPair& lp, int n) {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t echoed = ~0u;
  lp.onClient = [&](uint64_t f, const wire::RawAddr&, std::span<const uint8_t> p) {
    if (f != 1 || p.size() < 4) return;
    std::lock_guard g(mu);
    echoed = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
    cv.notify_all();
  };
  std::vector<steady::duration> rtts;
  for (uint32_t i = 0; i < static_cast<uint32_t>(n); i++) {
    std::vector<uint8_t> p(64);
    for (int b = 0; b < 4; b++) p[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
    auto t0 = steady::now();
    if (!lp.client->SendDatagram(1, lp.dst, p)) continue;
    std::unique_lock g(mu);
    // A lost ping (it may expire behind a full carrier) is sent again.
    if (cv.wait_for(g, 200ms, [&] { return echoed == i; })) rtts.push_back(steady::now() - t0);
  }
  lp.onClient = nullptr;
  if (rtts.empty()) return steady::duration::max();
  std::nth_element(rtts.begin(), rtts.begin() + static_cast<ptrdiff_t>(rtts.size() / 2), rtts.end());
  return rtts[rtts.size() / 2];
}

TEST(DatagramLoad, PingPongBesideABulkFlow) {
  loadPair lp(2);
  std::atomic<uint64_t> bulkGot{0};
  lp.onNode = [&](uint64_t f, const wire::RawAddr& a, std::span<const uint8_t> p) {
    if (f == 1) {
      (void)lp.node->SendDatagram(f, a.Addr(), p);
    } else {
      bulkGot++;
    }
  };
  auto idle = pingPong(lp, 200);

  // The bulk flow sends as fast as the client takes it; its backlog turns
  // it bulk, and it goes on for the whole measurement.
  std::atomic<bool> stop{false};
  std::thread bulk([&] {
    std::vector<uint8_t> p(1200, 0xb5);
    while (!stop) {
      for (int i = 0; i < 64; i++) (void)lp.client->SendDatagram(2, lp.dst, p);
      std::this_thread::yield();
    }
  });
  auto turnBy = steady::now() + 30s;
  while (lp.client->Stats().Datagrams.TurnedBulk == 0 && steady::now() < turnBy) std::this_thread::sleep_for(1ms);
  if (lp.client->Stats().Datagrams.TurnedBulk == 0) {
    stop = true;
    bulk.join();
    FAIL() << "the flow never turned bulk";
  }
  auto busy = pingPong(lp, 200);
  stop = true;
  bulk.join();

  auto us = [](steady::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  std::printf("ping-pong median round trip: idle %lld us, beside the bulk flow %lld us (%llu bulk datagrams)\n",
              static_cast<long long>(us(idle)), static_cast<long long>(us(busy)),
              static_cast<unsigned long long>(bulkGot.load()));
  EXPECT_GT(bulkGot.load(), 1000u);
  // The figure above is the measure; on a loaded machine scheduling noise
  // alone doubles loopback round trips, so the test only catches an
  // interactive flow left waiting behind the bulk queue.
  EXPECT_LE(busy, 4 * idle + 50ms);
}

TEST(DatagramLoad, SlowReceiverDropsAndMemoryReturns) {
  loadPair lp(1);
  int64_t clientStart = lp.cb->Used(), nodeStart = lp.nb->Used();
  std::atomic<uint64_t> got{0};
  lp.onNode = [&](uint64_t, const wire::RawAddr&, std::span<const uint8_t>) {
    got++;
    std::this_thread::sleep_for(100us);
  };
  // Four flows send far more than the node takes; what the client holds
  // is bounded by its two queues.
  constexpr int64_t frameCap = 2048;
  const int64_t bound = static_cast<int64_t>(maxDatagramQueue + maxBulkDatagrams) * frameCap;
  int64_t peak = 0;
  std::vector<uint8_t> p(1000, 0x5a);
  auto until = steady::now() + 2s;
  uint64_t sent = 0;
  while (steady::now() < until) {
    for (uint64_t f = 1; f <= 4; f++) {
      if (lp.client->SendDatagram(f, lp.dst, p)) sent++;
    }
    peak = std::max(peak, lp.cb->Used() - clientStart);
  }
  auto s = lp.client->Stats();
  uint64_t dropped = s.DatagramsDisplaced + s.DatagramsExpired + s.Datagrams.BulkDisplaced + s.Datagrams.BulkExpired;
  std::printf("slow receiver: %llu sent, %llu received, %llu dropped by the sender, peak %lld bytes queued\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got.load()),
              static_cast<unsigned long long>(dropped), static_cast<long long>(peak));
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(peak, bound);
  EXPECT_LT(got.load(), sent);

  for (uint64_t f = 1; f <= 4; f++) lp.client->CloseFlow(f);
  // What was already in records still arrives; then nothing is held.
  for (int i = 0; i < 5000 && (lp.cb->Used() != clientStart || lp.nb->Used() != nodeStart); i++)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lp.cb->Used(), clientStart);
  EXPECT_EQ(lp.nb->Used(), nodeStart);
}

}  // namespace
}  // namespace vrx::session
