/*
 * Turns raw IP packets into Segments and Segments back into packets. Inbound, ParseIP checks the
 * IP lengths and records in an IPInfo where the transport header starts and the packet ends;
 * ParseTCP relies on those bounds for the same packet. Outbound, HeaderLen sizes the buffer that
 * BuildSegment fills. The two directions see a tuple in opposite ways: parsing makes local the
 * packet's destination, while building sends from local. No state is kept between calls.
 */
#include "engine/internal/tcpip/packet.h"

#include <cstring>

namespace vrx::tcpip {

namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before its shift: as an int, a first byte of 0x80 or more would not fit
// after moving up 24 bits.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

// Equal tuples hash alike because the input is drawn from fields that == compares. The local
// address picks the length for both, so a tuple must not mix families. Ports are split by shifts,
// which keeps the hash independent of the host's byte order.
size_t TupleHash::operator()(const Tuple& t) const noexcept {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  size_t n = t.local.v6 ? 16 : 4;
  mix(t.local.b.data(), n);
  mix(t.remote.b.data(), n);
  uint8_t ports[4] = {uint8_t(t.localPort >> 8), uint8_t(t.localPort), uint8_t(t.remotePort >> 8),
                      uint8_t(t.remotePort)};
  mix(ports, 4);
  return size_t(h);
}

uint32_t PseudoSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, uint32_t len) {
  size_t n = src.v6 ? 16 : 4;
  uint32_t s = SumBytes({src.b.data(), n});
  s = SumBytes({dst.b.data(), n}, s);
  // The length goes in as two 16-bit halves, as the checksum adds 16-bit words. Carries above 32
  // bits are added back at the bottom, so 0x100000005 becomes 6, which folds to the same checksum.
  uint64_t t = uint64_t(s) + proto + (len >> 16) + (len & 0xffff);
  while (t >> 32) t = (t & 0xffffffff) + (t >> 32);
  return uint32_t(t);
}

Result<IPInfo> ParseIP(std::span<const uint8_t> pkt) {
  IPInfo ip;
  if (pkt.empty()) return ErrMalformed;
  const uint8_t* p = pkt.data();
  int version = p[0] >> 4;
  if (version == 4) {
    if (pkt.size() < ipv4HeaderLen) return ErrMalformed;
    size_t hl = size_t(p[0] & 0x0f) * 4;
    size_t total = get16(p + 2);
    // A total below the packet's size is accepted, and ip.end then cuts off the trailing bytes.
    if (hl < ipv4HeaderLen || total < hl || total > pkt.size()) return ErrMalformed;
    // Comparing addresses covers all sixteen bytes, so the twelve behind an IPv4 address must be
    // zero.
    ip.src.b = {};
    ip.dst.b = {};
    std::memcpy(ip.src.b.data(), p + 12, 4);
    std::memcpy(ip.dst.b.data(), p + 16, 4);
    ip.proto = p[9];
    ip.l4 = hl;
    ip.end = total;
    uint16_t frag = get16(p + 6);
    ip.moreFragments = frag & 0x2000;
    // The field counts units of 8 bytes: 185 means byte 1480.
    ip.fragOffset = uint32_t(frag & 0x1fff) * 8;
    ip.fragment = ip.moreFragments || ip.fragOffset != 0;
    ip.fragID = get16(p + 4);
    return ip;
  }
  if (version != 6) return ErrMalformed;
  if (pkt.size() < ipv6HeaderLen) return ErrMalformed;
  size_t plen = get16(p + 4);
  if (plen == 0) return ErrMalformed;
  ip.end = ipv6HeaderLen + plen;
  if (ip.end > pkt.size()) return ErrMalformed;
  ip.v6 = true;
  ip.src.v6 = ip.dst.v6 = true;
  std::memcpy(ip.src.b.data(), p + 8, 16);
  std::memcpy(ip.dst.b.data(), p + 24, 16);
  uint8_t next = p[6];
  size_t off = ipv6HeaderLen;
  // Naming the transport takes a step of its own, so eight steps allow seven extension headers; an
  // eighth ends in ErrMalformed.
  for (int step = 0; step < maxExtensionHeaders; step++) {
    switch (next) {
      case 0:
      case 43:
      case 60: {
        if (off + 2 > ip.end) return ErrMalformed;
        // The length byte leaves out the first 8 bytes: 0 means 8 and 2 means 24. Every pass
        // therefore moves forward.
        size_t len = (size_t(p[off + 1]) + 1) * 8;
        if (off + len > ip.end) return ErrMalformed;
        next = p[off];
        off += len;
        break;
      }
      case 44: {
        // A second fragment header is refused. Zero can mean none in fragHeader, since the first
        // possible offset is 40.
        if (off + 8 > ip.end || ip.fragHeader) return ErrMalformed;
        uint16_t fo = get16(p + off + 2);
        // The offset sits above three low bits, so masking them already gives bytes: 0x05a9 is
        // offset 1448 with more to follow.
        ip.fragOffset = uint32_t(fo & 0xfff8);
        ip.moreFragments = fo & 1;
        ip.fragment = ip.fragOffset != 0 || ip.moreFragments;
        ip.fragID = get32(p + off + 4);
        ip.fragHeader = off;
        next = p[off];
        off += 8;
        break;
      }
      default:
        ip.proto = next;
        ip.l4 = off;
        return ip;
    }
  }
  return ErrMalformed;
}

bool ParseOptions(std::span<const uint8_t> raw, Options& opt) {
  size_t i = 0;
  while (i < raw.size()) {
    uint8_t kind = raw[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 2 > raw.size()) return false;
    size_t len = raw[i + 1];
    // A length below 2 would not cover kind and length themselves, and 0 would keep the loop in
    // place for good.
    if (len < 2 || i + len > raw.size()) return false;
    const uint8_t* v = raw.data() + i + 2;
    switch (kind) {
      case 2:
        // A known option of the wrong length is skipped and leaves its field as it was; parsing
        // goes on behind it.
        if (len == 4) opt.mss = get16(v);
        break;
      case 3:
        if (len == 3) opt.wscale = int8_t(v[0] > 14 ? 14 : v[0]);
        break;
      case 4:
        if (len == 2) opt.sackPermitted = true;
        break;
      case 5:
        if ((len - 2) % 8 == 0) {
          opt.nsack = 0;
          for (size_t k = 0; k < (len - 2) / 8 && k < maxSackBlocks; k++) {
            opt.sack[k] = {get32(v + 8 * k), get32(v + 8 * k + 4)};
            opt.nsack++;
          }
        }
        break;
      case 8:
        if (len == 10) {
          opt.ts = true;
          opt.tsVal = get32(v);
          opt.tsEcr = get32(v + 4);
        }
        break;
      default:
        break;
    }
    i += len;
  }
  return true;
}

Result<Segment> ParseTCP(const IPInfo& ip, std::span<const uint8_t> pkt, bool checked) {
  if (ip.proto != protoTCP) return ErrNotTCP;
  if (ip.fragment) return ErrFragment;
  if (ip.l4 + tcpHeaderLen > ip.end) return ErrMalformed;
  const uint8_t* t = pkt.data() + ip.l4;
  size_t tcpLen = ip.end - ip.l4;
  size_t off = size_t(t[12] >> 4) * 4;
  if (off < tcpHeaderLen || off > tcpLen) return ErrMalformed;
  // The sum includes the checksum field itself, so an intact segment folds to 0xffff.
  if (!checked && FoldSum(SumBytes({t, tcpLen}, PseudoSum(ip.src, ip.dst, protoTCP, uint32_t(tcpLen)))) != 0xffff)
    return ErrChecksum;
  Segment s;
  s.tuple.remote = ip.src;
  s.tuple.local = ip.dst;
  s.tuple.remotePort = get16(t);
  s.tuple.localPort = get16(t + 2);
  s.seq = get32(t + 4);
  s.ack = get32(t + 8);
  s.flags = t[13];
  s.window = get16(t + 14);
  if (!ParseOptions({t + tcpHeaderLen, off - tcpHeaderLen}, s.opt)) return ErrMalformed;
  // The payload points into pkt, which must outlive the segment.
  s.payload = {t + off, tcpLen - off};
  return s;
}

Result<Segment> ParseSegment(std::span<const uint8_t> pkt) {
  auto ip = ParseIP(pkt);
  if (!ip) return ip.error();
  return ParseTCP(*ip, pkt);
}

// Must agree with writeOptions byte for byte, since callers size their buffer by it. A SYN with
// MSS, window scale, timestamps and SACK-permitted takes 4 + 4 + 12 = 20, the last one costing
// nothing extra.
size_t OptionsLen(const Options& opt) {
  size_t n = 0;
  if (opt.mss) n += 4;
  if (opt.wscale >= 0) n += 4;  // NOP + 3
  if (opt.ts) n += 12;          // NOP NOP + 10
  if (opt.sackPermitted && !opt.ts) n += 4;
  if (opt.nsack) n += 4 + 8 * size_t(opt.nsack);  // NOP NOP + 2 + blocks
  return n;
}

size_t HeaderLen(bool v6, const Options& opt) {
  return (v6 ? ipv6HeaderLen : ipv4HeaderLen) + tcpHeaderLen + OptionsLen(opt);
}

namespace {

// Options in the usual order and alignment; returns bytes written.
size_t writeOptions(uint8_t* o, const Options& opt) {
  uint8_t* p = o;
  if (opt.mss) {
    *p++ = 2;
    *p++ = 4;
    put16(p, opt.mss);
    p += 2;
  }
  if (opt.sackPermitted && opt.ts) {
    // SACK-permitted rides in the timestamp option's padding.
    *p++ = 4;
    *p++ = 2;
  } else if (opt.ts) {
    *p++ = 1;
    *p++ = 1;
  }
  if (opt.ts) {
    *p++ = 8;
    *p++ = 10;
    put32(p, opt.tsVal);
    put32(p + 4, opt.tsEcr);
    p += 8;
  }
  if (opt.sackPermitted && !opt.ts) {
    *p++ = 1;
    *p++ = 1;
    *p++ = 4;
    *p++ = 2;
  }
  if (opt.wscale >= 0) {
    *p++ = 1;
    *p++ = 3;
    *p++ = 3;
    *p++ = uint8_t(opt.wscale);
  }
  if (opt.nsack) {
    *p++ = 1;
    *p++ = 1;
    *p++ = 5;
    *p++ = uint8_t(2 + 8 * opt.nsack);
    for (int i = 0; i < opt.nsack; i++) {
      put32(p, opt.sack[i].left);
      put32(p + 4, opt.sack[i].right);
      p += 8;
    }
  }
  return size_t(p - o);
}

}  // namespace

// The options may take at most 40 bytes, because the header length field ends at 15 words;
// timestamps with three SACK blocks fill that exactly (12 + 28). The TCP length, plus the header
// for IPv4, must fit 16 bits. ipID goes unused for IPv6.
size_t BuildSegment(std::span<uint8_t> out, const Segment& seg, std::span<const std::span<const uint8_t>> payload,
                    uint16_t ipID, bool partial) {
  const Tuple& tu = seg.tuple;
  bool v6 = tu.local.v6;
  size_t ipLen = v6 ? ipv6HeaderLen : ipv4HeaderLen;
  uint8_t* ip = out.data();
  uint8_t* t = ip + ipLen;
  size_t optLen = writeOptions(t + tcpHeaderLen, seg.opt);
  size_t hdr = tcpHeaderLen + optLen;
  // The payload's sum is taken as it is copied: its bytes are read once.
  size_t plen = 0;
  uint32_t paySum = 0;
  for (auto part : payload) {
    if (part.empty()) continue;
    if (partial) std::memcpy(t + hdr + plen, part.data(), part.size());
    else paySum = CopySum(t + hdr + plen, part, hdr + plen, paySum);
    plen += part.size();
  }
  size_t tcpLen = hdr + plen;
  put16(t, tu.localPort);
  put16(t + 2, tu.remotePort);
  put32(t + 4, seg.seq);
  put32(t + 8, seg.ack);
  t[12] = uint8_t((hdr / 4) << 4);
  t[13] = seg.flags;
  put16(t + 14, seg.window);
  // Zero while the header is summed, or old buffer contents would enter the checksum.
  put16(t + 16, 0);
  put16(t + 18, 0);
  uint32_t sum = PseudoSum(tu.local, tu.remote, protoTCP, uint32_t(tcpLen));
  if (partial) {
    put16(t + 16, FoldSum(sum));
  } else {
    sum = SumBytes({t, hdr}, sum);
    // Both sums are folded to 16 bits first, so adding them cannot overflow.
    put16(t + 16, uint16_t(~FoldSum(FoldSum(sum) + FoldSum(paySum))));
  }
  if (v6) {
    put32(ip, 0x60000000);
    // IPv6 counts what follows its header, whereas the IPv4 total below includes the header.
    put16(ip + 4, uint16_t(tcpLen));
    ip[6] = protoTCP;
    ip[7] = 64;
    std::memcpy(ip + 8, tu.local.b.data(), 16);
    std::memcpy(ip + 24, tu.remote.b.data(), 16);
  } else {
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip + 2, uint16_t(ipLen + tcpLen));
    put16(ip + 4, ipID);
    put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;
    ip[9] = protoTCP;
    put16(ip + 10, 0);
    std::memcpy(ip + 12, tu.local.b.data(), 4);
    std::memcpy(ip + 16, tu.remote.b.data(), 4);
    put16(ip + 10, uint16_t(~FoldSum(SumBytes({ip, ipv4HeaderLen}))));
  }
  return ipLen + tcpLen;
}

}  // namespace vrx::tcpip
