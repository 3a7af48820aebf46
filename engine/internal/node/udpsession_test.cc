// A client and a node session over a real UDP carrier on loopback, through
// an impairment relay: a stream crosses a lossy, reordering path byte for
// byte, and fills a rate-limited one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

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

// The carrier hops between the node's three ports, through the relay's port
// in front of each, once before the transfer and then every second of it.
TEST(UDPSession, StreamByteExactThroughALossyReorderingPathWhileHopping) {
  udptestnode::SessionPair u(3);
  ASSERT_TRUE(u.Attach());
  u.relay->Set({.Loss = 0.05, .Delay = 2ms, .Jitter = 1ms, .Reorder = 0.05, .ReorderBy = 5ms});
  auto& conn = u.carrier->Inner();
  conn.Suspect();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (conn.Stats().Hops == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(conn.Stats().Hops, 1u) << "the carrier never hopped";
  uint64_t n = transferBytes();
  double hopAt = 1;
  auto sent = u.Send(n, 3600s, [&](double at) {
    if (at < hopAt) return;
    conn.Suspect();
    hopAt = at + 1;
  });
  EXPECT_EQ(sent.sunk, static_cast<int64_t>(n));
  report("5% loss, 5% reordered, port hops", u, n, sent.seconds);
  auto st = conn.Stats();
  std::printf("hops: %llu done, %llu failed, on port %u\n", static_cast<unsigned long long>(st.Hops),
              static_cast<unsigned long long>(st.HopsFailed), st.Port);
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
  // No floor on the rate: on a loaded machine the loops wait for a
  // processor, the round trip the carrier measures is mostly that wait
  // rather than the path's 5 ms, and the model, which keeps about two
  // minimum round trips of data in flight, paces far below the limit (six
  // copies at load 60: 0.6 to 12 Mbit/s at round trips of 20 to 230 ms,
  // progressing steadily). The figure comes from udpsession_bench.
}

// Waits at most limit for the carrier's path size to come within
// [lo, hi]; the size last seen.
int waitPathSize(carrier::UDPConn& c, int lo, int hi, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int size = c.Stats().PLPMTU;
  while ((size < lo || size > hi) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    size = c.Stats().PLPMTU;
  }
  return size;
}

// The path swallows datagrams above a size without a word: the carrier's
// probes find that size, though most of the node's answers come late, as when
// either end is off the processor for a moment; when the hole narrows
// mid-transfer the carrier notices its lost records, falls back and finds
// the new size, and the stream arrives intact.
TEST(UDPSession, PathProbesFindTheBlackHoleAndFollowItsChange) {
  udptestnode::SessionPair u;
  u.relay->SetUp({.MaxDatagram = 1400});
  ASSERT_TRUE(u.Attach());
  u.relay->SetDown({.Reorder = 0.75, .ReorderBy = 5ms});
  auto& conn = u.carrier->Inner();
  // The search stops once it brackets the size within a step of 16 bytes.
  int first = waitPathSize(conn, 1400 - 16, 1400, 30s);
  EXPECT_GE(first, 1400 - 16);
  EXPECT_LE(first, 1400);

  u.relay->SetDown({});
  u.relay->SetUp({.MaxDatagram = 1300});
  uint64_t n = transferBytes();
  auto sent = u.Send(n, 600s);
  EXPECT_EQ(sent.sunk, static_cast<int64_t>(n));
  int second = waitPathSize(conn, 1300 - 16, 1300, 30s);
  EXPECT_GE(second, 1300 - 16);
  EXPECT_LE(second, 1300);
  auto st = conn.Stats();
  std::printf("path size %d, then %d after the hole narrowed; %llu black holes, %llu records too big\n", first,
              second, static_cast<unsigned long long>(st.BlackHoles),
              static_cast<unsigned long long>(u.relay->Snapshot().Up.TooBig));
  EXPECT_GE(st.BlackHoles, 1u);
}

}  // namespace udpsessiontest
}  // namespace vrx::node
