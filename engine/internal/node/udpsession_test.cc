// A client and a node session over a real UDP carrier on loopback, through
// an impairment relay: a stream crosses a lossy, reordering path byte for
// byte, and fills a rate-limited one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine/internal/node/udpsessionpair.h"

namespace vrx::node {
namespace udpsessiontest {

using namespace std::chrono_literals;

// The size of a transfer: a few MiB by default, more for a full run.
uint64_t transferBytes() {
  if (const char* v = std::getenv("VRX_UDP_BYTES")) return std::strtoull(v, nullptr, 10);
  return uint64_t{4} << 20;
}

void report(const char* what, udptestnode::SessionPair& u, uint64_t n, double secs) {
  auto info = u.p.Client->CarrierInfo();
  if (info.empty()) return;
  const auto& c = info[0].UDP;
  std::printf("udp session, %s: %llu bytes in %.2f s, %.1f Mbit/s; %llu records lost (%llu spurious), %llu PTOs, "
              "srtt %.2f ms, pacing %.1f Mbit/s\n",
              what, static_cast<unsigned long long>(n), secs, static_cast<double>(n) * 8 / secs / 1e6,
              static_cast<unsigned long long>(c.Lost), static_cast<unsigned long long>(c.Spurious),
              static_cast<unsigned long long>(c.PTOs), std::chrono::duration<double, std::milli>(info[0].SRTT).count(),
              static_cast<double>(c.PacingRate) * 8 / 1e6);
}

TEST(UDPSession, StreamByteExactThroughALossyReorderingPath) {
  udptestnode::SessionPair u;
  ASSERT_TRUE(u.Attach());
  u.relay->Set({.Loss = 0.05, .Delay = 2ms, .Jitter = 1ms, .Reorder = 0.05, .ReorderBy = 5ms});
  uint64_t n = transferBytes();
  auto sent = u.Send(n, 600s);
  EXPECT_EQ(sent.sunk, static_cast<int64_t>(n));
  report("5% loss, 5% reordered", u, n, sent.seconds);
  auto info = u.p.Client->CarrierInfo();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_GT(info[0].UDP.Lost, 0u);
  EXPECT_GT(info[0].UDP.AckRangesRecv, 0u);
  auto counts = u.relay->Snapshot();
  EXPECT_GT(counts.Up.Lost, 0u);
  EXPECT_GT(counts.Up.Reordered, 0u);
}

TEST(UDPSession, StreamFillsARateLimitedPath) {
  udptestnode::SessionPair u;
  ASSERT_TRUE(u.Attach());
  // 200 Mbit/s each way with a 5 ms round trip and 20 ms of queue.
  constexpr uint64_t rate = 25000000;
  u.relay->Set({.Delay = 2500us, .Rate = rate, .QueueFor = 20ms});
  uint64_t n = transferBytes();
  auto sent = u.Send(n, 600s);
  EXPECT_EQ(sent.sunk, static_cast<int64_t>(n));
  report("200 Mbit/s limit", u, n, sent.seconds);
  // Sanitizer builds on a loaded machine reach a fraction of the limit;
  // the figure itself comes from the benchmark.
  EXPECT_GT(static_cast<double>(n) / sent.seconds, 0.01 * rate);
}

}  // namespace udpsessiontest
}  // namespace vrx::node
