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
#include "engine/internal/session/sessiontest/dgramload.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using sessiontest::LoadPair;

TEST(DatagramLoad, PingPongBesideABulkFlow) {
  // The count outlives the pair, which may still deliver as it closes.
  std::atomic<uint64_t> bulkGot{0};
  LoadPair lp(2);
  lp.EchoAndCount(1, [&](uint64_t) { bulkGot++; });
  auto idle = lp.PingPong(1, 200);

  // The bulk flow sends as fast as the client takes it; its backlog turns
  // it bulk, and it goes on for the whole measurement.
  std::atomic<bool> stop{false};
  std::thread bulk;
  bool turned = lp.StartBulk(2, stop, bulk, 30s);
  auto busy = turned ? lp.PingPong(1, 200) : steady::duration::max();
  stop = true;
  bulk.join();
  ASSERT_TRUE(turned) << "the flow never turned bulk";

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
  std::atomic<uint64_t> got{0};  // outlives the pair, as above
  LoadPair lp(1);
  int64_t clientStart = lp.ClientBudget->Used(), nodeStart = lp.NodeBudget->Used();
  lp.OnNode = [&](uint64_t, const wire::RawAddr&, std::span<const uint8_t>) {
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
      if (lp.Client->SendDatagram(f, lp.Dst, p)) sent++;
    }
    peak = std::max(peak, lp.ClientBudget->Used() - clientStart);
  }
  auto s = lp.Client->Stats();
  uint64_t dropped = s.DatagramsDisplaced + s.DatagramsExpired + s.Datagrams.BulkDisplaced + s.Datagrams.BulkExpired;
  std::printf("slow receiver: %llu sent, %llu received, %llu dropped by the sender, peak %lld bytes queued\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got.load()),
              static_cast<unsigned long long>(dropped), static_cast<long long>(peak));
  EXPECT_GT(dropped, 0u);
  EXPECT_LE(peak, bound);
  EXPECT_LT(got.load(), sent);

  for (uint64_t f = 1; f <= 4; f++) lp.Client->CloseFlow(f);
  // What was already in records still arrives; then nothing is held.
  for (int i = 0; i < 5000 && (lp.ClientBudget->Used() != clientStart || lp.NodeBudget->Used() != nodeStart); i++)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(lp.ClientBudget->Used(), clientStart);
  EXPECT_EQ(lp.NodeBudget->Used(), nodeStart);
}

}  // namespace
}  // namespace vrx::session
