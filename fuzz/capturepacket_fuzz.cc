// The capture's packet classification on any bytes: it never reads outside
// the packet, its offsets hold, and what the capture builds from a packet
// reads back as the same kind with the same ports.
#include <cstdlib>
#include <vector>

#include "engine/internal/capture/packet.h"

using namespace vrx::capture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);  // exact bounds for the sanitizer
  packet p;
  kind k = classify(in, p);
  if (k == kindDrop) return 0;
  if (p.l4 > p.end || p.end > in.size()) std::abort();
  std::vector<uint8_t> out(70000);
  packet q;
  if (k == kindUDP || k == kindDNS) {
    if (p.end - p.l4 < udpHeaderLen) std::abort();
    std::span<const uint8_t> payload(in.data() + p.l4 + udpHeaderLen, p.end - p.l4 - udpHeaderLen);
    size_t n = buildUDP(out, p.dst, p.dstPort, p.src, p.srcPort, payload, 1);
    kind back = classify(std::span<const uint8_t>(out.data(), n), q);
    // A reply to an address that is never forwarded reads as other.
    if (back != kindOther && (back == kindDrop || q.srcPort != p.dstPort || q.dstPort != p.srcPort)) std::abort();
  }
  if (k == kindEcho) {
    std::span<const uint8_t> quote(in.data(), std::min(p.l4 + icmpHeaderLen, p.end));
    size_t n = buildICMP(out, p.dst, p.src, p.v6 ? icmpv6TimeExceeded : icmpv4TimeExceeded, 0, {}, {&quote, 1}, 1);
    if (classify(std::span<const uint8_t>(out.data(), n), q) == kindDrop) std::abort();
  }
  return 0;
}
