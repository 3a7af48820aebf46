// Arbitrary bytes as a frame an offloading TUN device hands over, and as a
// packet of the stack going back to it: the header reader never reaches
// outside the frame, leaves a partial TCP checksum as it is, a checksum it
// completes verifies, and the header made for a TCP packet completes, as
// the kernel would, into a packet whose checksum checks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/internal/tcpip/packet.h"
#include "engine/internal/tun/offload.h"

using namespace vrx;

namespace {

uint16_t offloadField(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Completes a partial checksum as the kernel does.
void offloadComplete(std::span<uint8_t> pkt, size_t start, size_t field) {
  uint16_t c = uint16_t(~tcpip::FoldSum(tcpip::SumBytes(pkt.subspan(start))));
  pkt[field] = uint8_t(c >> 8);
  pkt[field + 1] = uint8_t(c);
}

tun::VnetHeader offloadHeaderOf(std::span<const uint8_t> frame) {
  return tun::ReadVnetHeader(frame.first<tun::vnetHeaderLen>());
}

// A frame as the device reads it.
void offloadTakeFrame(std::vector<uint8_t> frame) {
  if (frame.size() < tun::vnetHeaderLen) {
    if (tun::TakeVnetHeader(frame)) std::abort();
    return;
  }
  tun::VnetHeader h = offloadHeaderOf(frame);
  size_t body = frame.size() - tun::vnetHeaderLen;
  size_t field = size_t(h.csumStart) + h.csumOffset;
  bool partial = h.flags & tun::vnetNeedsChecksum;
  // What the field held: the pseudo-header's sum, as the kernel leaves it.
  uint16_t pseudo = partial && field + 2 <= body ? offloadField(frame.data() + tun::vnetHeaderLen + field) : 0;
  const std::vector<uint8_t> before = frame;
  auto pkt = tun::TakeVnetHeader(frame);
  if (!pkt) {
    if (!partial || field + 2 <= body) std::abort();
    return;
  }
  if (pkt->packet.data() != frame.data() + tun::vnetHeaderLen || pkt->packet.size() != body) std::abort();
  if (pkt->checked != (partial || (h.flags & tun::vnetDataValid))) std::abort();
  // A partial TCP checksum stays as the kernel left it.
  if (!partial || h.csumOffset == tun::tcpChecksumOffset) {
    if (frame != before) std::abort();
    return;
  }
  if (h.csumOffset % 2 != 0) return;
  // With the pseudo-header's sum added back, the completed range sums to
  // all ones.
  std::span<const uint8_t> range = std::span<const uint8_t>(pkt->packet).subspan(h.csumStart);
  if (tcpip::FoldSum(tcpip::SumBytes(range, pseudo)) != 0xffff) std::abort();
}

// A packet the stack hands the device in one piece for it to cut.
void offloadSegment(std::span<const uint8_t> in) {
  auto ip = tcpip::ParseIP(in);
  if (!ip) return;
  std::vector<uint8_t> frame(tun::vnetHeaderLen);
  frame.insert(frame.end(), in.begin(), in.begin() + ptrdiff_t(ip->end));
  std::span<uint8_t> pkt = std::span<uint8_t>(frame).subspan(tun::vnetHeaderLen);
  auto h = tun::SegmentHeader(pkt, 1448);
  if (!h) return;
  if (ip->proto != tcpip::protoTCP || ip->fragment) std::abort();
  if (h->hdrLen > pkt.size() || size_t(h->csumStart) + h->csumOffset + 2 > h->hdrLen) std::abort();
  // Cut into segments only past one segment's payload.
  bool cut = ip->end - h->hdrLen > 1448;
  if (h->gsoType != (!cut ? tun::gsoNone : ip->v6 ? tun::gsoTCPv6 : tun::gsoTCPv4) ||
      h->gsoSize != (cut ? 1448 : 0) || !(h->flags & tun::vnetNeedsChecksum))
    std::abort();
  tun::WriteVnetHeader(std::span<uint8_t>(frame).first<tun::vnetHeaderLen>(), *h);
  tun::VnetHeader back = offloadHeaderOf(frame);
  if (back.flags != h->flags || back.gsoType != h->gsoType || back.hdrLen != h->hdrLen || back.gsoSize != h->gsoSize ||
      back.csumStart != h->csumStart || back.csumOffset != h->csumOffset)
    std::abort();
  // The kernel completes the checksum from the partial sum in the field.
  offloadComplete(pkt, h->csumStart, size_t(h->csumStart) + h->csumOffset);
  uint32_t len = uint32_t(ip->end - ip->l4);
  uint32_t sum = tcpip::PseudoSum(ip->src, ip->dst, tcpip::protoTCP, len);
  if (tcpip::FoldSum(tcpip::SumBytes(pkt.subspan(ip->l4), sum)) != 0xffff) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  offloadTakeFrame(std::vector<uint8_t>(in.begin(), in.end()));
  offloadSegment(in);
  return 0;
}
