/*
 * Sorts raw IP packets by what the capture should do with them, and builds the UDP and ICMP
 * packets it sends back. classify picks the parser by IP version; the parser checks lengths,
 * records addresses and offsets, and leaves the choice of kind to transport. Ports are filled in
 * only for whole UDP datagrams, and after kindDrop the packet record may be only partly set. The
 * builders write the IP header first and then the transport part with its checksum, into a buffer
 * the caller has made large enough. Nothing here keeps state between calls.
 */
#include "engine/internal/capture/packet.h"

#include <cstring>

namespace vrx::capture {

namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// For IPv4 only the first four bytes of b are looked at.
bool unspecified(const IPAddr& a) {
  size_t n = a.v6 ? 16 : 4;
  for (size_t i = 0; i < n; i++)
    if (a.b[i]) return false;
  return true;
}

// The echo test: an unfragmented ICMP message whose type is the echo
// request of its family, code 0.
kind echoKind(std::span<const uint8_t> b, const packet& p, bool fragment, uint8_t request) {
  // Tested before the length, because a later fragment has no ICMP header and may be shorter than
  // one.
  if (fragment) return kindICMPOther;
  if (p.end - p.l4 < icmpHeaderLen) return kindDrop;
  return b[p.l4] == request && b[p.l4 + 1] == 0 ? kindEcho : kindICMPOther;
}

// The destination is tested first, so multicast, broadcast and similar traffic is kindOther
// whatever its protocol. An ICMP protocol number under the wrong IP version is kindOther too.
kind transport(std::span<const uint8_t> b, packet& p, bool fragment) {
  if (notForwarded(p.dst)) return kindOther;
  switch (p.proto) {
    case protoICMP:
      return p.v6 ? kindOther : echoKind(b, p, fragment, icmpv4EchoRequest);
    case protoICMPv6:
      return p.v6 ? echoKind(b, p, fragment, icmpv6EchoRequest) : kindOther;
    case protoTCP:
      return kindTCP;  // fragments too: the stack joins them
    case protoUDP: {
      // Must come before the ports are read: a later fragment carries payload where the UDP header
      // would be.
      if (fragment) return kindUDPFragment;
      if (p.end - p.l4 < udpHeaderLen) return kindDrop;
      const uint8_t* u = b.data() + p.l4;
      size_t len = get16(u + 4);
      if (len < udpHeaderLen || len > p.end - p.l4) return kindDrop;
      p.srcPort = get16(u);
      p.dstPort = get16(u + 2);
      // The UDP length may be shorter than the IP payload, and the surplus must not count as data.
      // With l4 20, end 60 and a UDP length of 30, end becomes 50 and the payload is bytes 28 to
      // 49.
      p.end = p.l4 + len;
      if (p.srcPort == 0 || p.dstPort == 0) return kindDrop;
      return p.dstPort == dnsPort ? kindDNS : kindUDP;
    }
    default:
      return kindOther;
  }
}

kind classify4(std::span<const uint8_t> b, packet& p) {
  if (b.size() < ipv4HeaderLen) return kindDrop;
  // The low four bits count 32-bit words: 5 means 20 bytes, 6 means 24 with one word of options.
  // Anything below 5 is dropped.
  size_t hl = size_t(b[0] & 0x0f) * 4;
  if (hl < ipv4HeaderLen) return kindDrop;
  size_t total = get16(&b[2]);
  // Bytes behind the stated total are allowed and ignored, since end is set from total; a packet
  // cut short is dropped.
  if (total < hl || total > b.size()) return kindDrop;
  // A fragment has the more-fragments bit set or an offset other than 0. The don't-fragment bit,
  // 0x40 in the same byte, is left out on purpose of the test.
  bool fragment = (b[6] & 0x20) || (get16(&b[6]) & 0x1fff);
  p.v6 = false;
  // Cleared first, because only four bytes of each address are copied and the rest could still
  // hold an earlier packet's IPv6 address.
  p.src = {};
  p.dst = {};
  std::memcpy(p.src.b.data(), &b[12], 4);
  std::memcpy(p.dst.b.data(), &b[16], 4);
  p.proto = b[9];
  p.ttl = b[8];
  p.l4 = hl;
  p.end = total;
  return transport(b, p, fragment);
}

// Follows the chain of extension headers to the transport header. Each header is checked against
// end before it is read or skipped, so a false length cannot lead outside the packet.
kind classify6(std::span<const uint8_t> b, packet& p) {
  if (b.size() < ipv6HeaderLen) return kindDrop;
  size_t payload = get16(&b[4]);
  if (payload == 0) return kindDrop;  // a jumbogram
  size_t end = ipv6HeaderLen + payload;
  if (end > b.size()) return kindDrop;
  p.v6 = true;
  p.src.v6 = p.dst.v6 = true;
  std::memcpy(p.src.b.data(), &b[8], 16);
  std::memcpy(p.dst.b.data(), &b[24], 16);
  p.ttl = b[7];
  p.end = end;
  uint8_t next = b[6];
  size_t off = ipv6HeaderLen;
  bool fragment = false;
  // Bounds the work per packet; a chain that does not reach its transport header within these
  // steps is dropped.
  for (int step = 0; step < maxExtensionHeaders; step++) {
    switch (next) {
      case 0:
      case 43:
      case 60: {
        if (off + 2 > end) return kindDrop;
        // The length byte counts units of 8 bytes beyond the first 8: 0 means 8 bytes, 2 means 24.
        size_t len = (size_t(b[off + 1]) + 1) * 8;
        if (off + len > end) return kindDrop;
        next = b[off];
        off += len;
        break;
      }
      case 44: {
        if (off + 8 > end) return kindDrop;
        uint16_t fo = get16(&b[off + 2]);
        next = b[off];
        off += 8;
        // The upper 13 bits are the offset, which after masking reads directly in bytes: 0x05a9 is
        // offset 1448 with more to follow. Any offset but 0 ends the walk.
        if (fo & 0xfff8) {
          // A later fragment: what follows is payload of the first one's
          // transport, not another header.
          p.proto = next;
          p.l4 = off;
          return transport(b, p, true);
        }
        // Offset 0 with the last bit set is a first fragment, whose headers can still be followed.
        // With both 0 the packet is whole despite the fragment header.
        fragment = fragment || (fo & 1);
        break;
      }
      default:
        p.proto = next;
        p.l4 = off;
        return transport(b, p, fragment);
    }
  }
  return kindDrop;
}

}  // namespace

// True for destinations that have no meaning beyond the local link or name no single host:
// unspecified, multicast, IPv4 broadcast and IPv6 link-local.
bool notForwarded(const IPAddr& a) {
  if (unspecified(a)) return true;
  if (!a.v6) return a.b[0] >= 224 && a.b[0] <= 239 ? true : (a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255);
  if (a.b[0] == 0xff) return true;
  // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf qualify
  // and fec0 does not.
  return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

bool inPrefix(const IPAddr& a, const IPAddr& prefix, int bits) {
  if (bits < 0 || a.v6 != prefix.v6) return false;
  int max = a.v6 ? 128 : 32;
  if (bits > max) return false;
  int full = bits / 8;
  if (std::memcmp(a.b.data(), prefix.b.data(), size_t(full)) != 0) return false;
  // At full length there is no rest, so the byte after the address is not read.
  if (int rest = bits % 8) {
    uint8_t mask = uint8_t(0xff << (8 - rest));
    if ((a.b[size_t(full)] & mask) != (prefix.b[size_t(full)] & mask)) return false;
  }
  return true;
}

kind classify(std::span<const uint8_t> b, packet& p) {
  if (b.empty()) return kindDrop;
  switch (b[0] >> 4) {
    case 4:
      return classify4(b, p);
    case 6:
      return classify6(b, p);
    default:
      return kindDrop;
  }
}

size_t ipHeaderLen(const IPAddr& a) { return a.v6 ? ipv6HeaderLen : ipv4HeaderLen; }

// Returns the header's length, where the caller's transport part begins. The family is taken from
// src, so dst must share it; id is used for IPv4 only. The total must fit 16 bits, which leaves
// IPv4 at most 65,515 bytes of payload.
size_t putIPHeader(std::span<uint8_t> buf, const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t payloadLen,
                   uint16_t id) {
  uint8_t* h = buf.data();
  if (!src.v6) {
    std::memset(h, 0, ipv4HeaderLen);
    h[0] = 0x45;
    put16(h + 2, uint16_t(payloadLen + ipv4HeaderLen));
    put16(h + 4, id);
    h[8] = replyTTL;
    h[9] = proto;
    std::memcpy(h + 12, src.b.data(), 4);
    std::memcpy(h + 16, dst.b.data(), 4);
    // Computed last, over the finished header, while the checksum field is still 0 from the
    // memset. IPv6 has no header checksum.
    put16(h + 10, uint16_t(~tcpip::FoldSum(tcpip::SumBytes({h, ipv4HeaderLen}))));
    return ipv4HeaderLen;
  }
  // Clearing 8 bytes is enough, because the two addresses overwrite the other 32.
  std::memset(h, 0, 8);
  h[0] = 0x60;
  put16(h + 4, uint16_t(payloadLen));
  h[6] = proto;
  h[7] = replyTTL;
  std::memcpy(h + 8, src.b.data(), 16);
  std::memcpy(h + 24, dst.b.data(), 16);
  return ipv6HeaderLen;
}

size_t buildUDP(std::span<uint8_t> buf, const IPAddr& src, uint16_t srcPort, const IPAddr& dst, uint16_t dstPort,
                std::span<const uint8_t> payload, uint16_t id) {
  size_t ulen = udpHeaderLen + payload.size();
  size_t hl = putIPHeader(buf, src, dst, protoUDP, ulen, id);
  uint8_t* u = buf.data() + hl;
  put16(u, srcPort);
  put16(u + 2, dstPort);
  put16(u + 4, uint16_t(ulen));
  // Zeroed before summing, as the field is part of the sum and a reused buffer may hold old bytes
  // there.
  put16(u + 6, 0);
  if (!payload.empty()) std::memcpy(u + udpHeaderLen, payload.data(), payload.size());
  uint32_t sum = tcpip::PseudoSum(src, dst, protoUDP, uint32_t(ulen));
  uint16_t c = uint16_t(~tcpip::FoldSum(tcpip::SumBytes({u, ulen}, sum)));
  // In UDP a checksum of 0 means that none was computed, so a computed 0 is sent as its
  // equivalent, 0xffff.
  put16(u + 6, c == 0 ? 0xffff : c);
  return hl + ulen;
}

// Joins the parts of body behind the 8-byte ICMP header and returns the whole packet's length.
// rest fills bytes 4 to 7, whose meaning depends on the type.
size_t buildICMP(std::span<uint8_t> buf, const IPAddr& src, const IPAddr& dst, uint8_t type, uint8_t code,
                 std::array<uint8_t, 4> rest, std::span<const std::span<const uint8_t>> body, uint16_t id) {
  size_t len = icmpHeaderLen;
  for (auto& part : body) len += part.size();
  uint8_t proto = src.v6 ? protoICMPv6 : protoICMP;
  size_t hl = putIPHeader(buf, src, dst, proto, len, id);
  uint8_t* m = buf.data() + hl;
  m[0] = type;
  m[1] = code;
  put16(m + 2, 0);
  std::memcpy(m + 4, rest.data(), 4);
  size_t off = icmpHeaderLen;
  for (auto& part : body) {
    if (!part.empty()) std::memcpy(m + off, part.data(), part.size());
    off += part.size();
  }
  // ICMPv6 includes the addresses, length and protocol in its checksum; ICMP for IPv4 covers the
  // message alone and starts from 0.
  uint32_t sum = src.v6 ? tcpip::PseudoSum(src, dst, protoICMPv6, uint32_t(len)) : 0;
  put16(m + 2, uint16_t(~tcpip::FoldSum(tcpip::SumBytes({m, len}, sum))));
  return hl + len;
}

}  // namespace vrx::capture
