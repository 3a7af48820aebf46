/*
 * Converts between packets and the 10-byte offload header that goes with them on the device. On
 * the way in, TakeVnetHeader strips the header and completes a partial checksum unless it is
 * TCP's. On the way out, SegmentHeader prepares a TCP packet and returns the header, which
 * WriteVnetHeader turns into bytes. Header fields use the machine's byte order, checksums in the
 * packet big-endian.
 */
#include "engine/internal/tun/offload.h"

#include <cstring>

#include "engine/internal/tcpip/packet.h"

namespace vrx::tun {

namespace {

uint16_t get16n(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void put16n(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put16be(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

}  // namespace

VnetHeader ReadVnetHeader(std::span<const uint8_t, vnetHeaderLen> b) {
  return {b[0], b[1], get16n(&b[2]), get16n(&b[4]), get16n(&b[6]), get16n(&b[8])};
}

void WriteVnetHeader(std::span<uint8_t, vnetHeaderLen> b, const VnetHeader& h) {
  b[0] = h.flags;
  b[1] = h.gsoType;
  put16n(&b[2], h.hdrLen);
  put16n(&b[4], h.gsoSize);
  put16n(&b[6], h.csumStart);
  put16n(&b[8], h.csumOffset);
}

Result<VnetPacket> TakeVnetHeader(std::span<uint8_t> frame) {
  if (frame.size() < vnetHeaderLen) return ErrOffloadHeader;
  VnetHeader h = ReadVnetHeader(frame.first<vnetHeaderLen>());
  std::span<uint8_t> pkt = frame.subspan(vnetHeaderLen);
  if (!(h.flags & vnetNeedsChecksum)) return VnetPacket{pkt, (h.flags & vnetDataValid) != 0};
  // start never exceeds field, so the one bounds check below covers both.
  size_t start = h.csumStart, field = size_t(h.csumStart) + h.csumOffset;
  if (field + 2 > pkt.size()) return ErrOffloadHeader;
  if (h.csumOffset == tcpChecksumOffset) return VnetPacket{pkt, true};
  // The field holds the pseudo-header's sum; the rest is summed from start.
  uint16_t c = uint16_t(~tcpip::FoldSum(tcpip::SumBytes(pkt.subspan(start))));
  // UDP reads a zero as "no checksum"; all ones means the same sum.
  put16be(pkt.data() + field, c == 0 ? 0xffff : c);
  return VnetPacket{pkt, true};
}

Result<VnetHeader> SegmentHeader(std::span<uint8_t> packet, uint16_t segment) {
  auto ip = tcpip::ParseIP(packet);
  if (!ip || ip->proto != tcpip::protoTCP || ip->fragment || ip->l4 + tcpip::tcpHeaderLen > ip->end) {
    return ErrOffloadHeader;
  }
  // The top four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes.
  size_t tcpHdr = size_t(packet[ip->l4 + 12] >> 4) * 4;
  if (tcpHdr < tcpip::tcpHeaderLen || ip->l4 + tcpHdr > ip->end) return ErrOffloadHeader;
  VnetHeader h;
  h.flags = vnetNeedsChecksum;
  h.hdrLen = uint16_t(ip->l4 + tcpHdr);
  // With segment 1460, a payload of 4000 is cut into 1460, 1460 and 1080; one of 1460 or less
  // keeps gsoNone.
  if (ip->end - h.hdrLen > segment) {
    h.gsoType = ip->v6 ? gsoTCPv6 : gsoTCPv4;
    h.gsoSize = segment;
  }
  h.csumStart = uint16_t(ip->l4);
  h.csumOffset = tcpChecksumOffset;
  uint32_t len = uint32_t(ip->end - ip->l4);
  // The sum isn't inverted: the kernel adds the TCP bytes to it and inverts the result.
  put16be(packet.data() + ip->l4 + 16, tcpip::FoldSum(tcpip::PseudoSum(ip->src, ip->dst, tcpip::protoTCP, len)));
  return h;
}

}  // namespace vrx::tun
