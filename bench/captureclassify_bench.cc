// Classification alone: how many packets per second the capture's reader
// sorts into TCP, UDP, DNS, echo and the rest, over a mix of both families.
// Each packet is read in place; nothing is allocated.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/internal/capture/packet.h"

namespace {

using namespace vrx;
using capture::IPAddr;

IPAddr v4(uint8_t d) { return IPAddr{false, {10, 0, 0, d}}; }
IPAddr v6(uint8_t d) { return IPAddr{true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, d}}; }

std::vector<uint8_t> tcpPacket(bool six, size_t payload) {
  tcpip::Segment s;
  s.tuple.local = six ? v6(2) : v4(2);
  s.tuple.remote = six ? v6(1) : v4(1);
  s.tuple.localPort = 443;
  s.tuple.remotePort = 40000;
  s.flags = tcpip::flagACK;
  s.opt.ts = true;
  std::vector<uint8_t> data(payload, 0x5a);
  std::span<const uint8_t> parts[] = {data};
  std::vector<uint8_t> pkt(tcpip::HeaderLen(six, s.opt) + payload);
  tcpip::BuildSegment(pkt, s, {parts, payload ? 1u : 0u}, 1);
  return pkt;
}

std::vector<uint8_t> udpPacket(bool six, uint16_t port, size_t payload) {
  std::vector<uint8_t> data(payload, 0x11);
  std::vector<uint8_t> pkt((six ? 40 : 20) + 8 + payload);
  capture::buildUDP(pkt, six ? v6(1) : v4(1), 50000, six ? v6(2) : v4(2), port, data, 1);
  return pkt;
}

// The traffic a busy capture sees: mostly TCP data and ACKs, some UDP and
// DNS.
std::vector<std::vector<uint8_t>> mix() {
  return {tcpPacket(false, 1448), tcpPacket(false, 0),   tcpPacket(true, 1428), tcpPacket(true, 0),
          tcpPacket(false, 1448), tcpPacket(false, 0),   udpPacket(false, 443, 1200),
          udpPacket(true, 443, 1200), udpPacket(false, 53, 40), tcpPacket(false, 8948)};
}

void BM_Classify(benchmark::State& state) {
  auto pkts = mix();
  size_t i = 0;
  for (auto _ : state) {
    capture::packet p;
    auto k = capture::classify(pkts[i], p);
    benchmark::DoNotOptimize(k);
    benchmark::DoNotOptimize(p);
    if (++i == pkts.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Classify);

}  // namespace

BENCHMARK_MAIN();
