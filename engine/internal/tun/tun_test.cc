/*
 * Tests the option checks, prefix parsing, error wording, the netlink reply parser and the offload
 * header code on bytes built in memory, so no interface is opened. The larger tests are tables of
 * cases run through one loop, with the row's name attached to a failure. msg, ack and cat build
 * netlink replies, and partialFrame builds a TCP frame with its offload header, which the tests
 * then rewrite or damage to see what is refused.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/rt/testing.h"
#include "engine/internal/tcpip/packet.h"
#include "engine/internal/tun/netlink.h"
#include "engine/internal/tun/offload.h"
#include "engine/internal/tun/tun.h"

namespace vrx::tun {
namespace {

using rt::testing::A;

Prefix P(const char* s) { return ParsePrefix(s).value(); }

// A set that passes validate, with every checked field filled but DevicePath. Each case changes
// one field of a fresh copy, so a refusal can only come from that field.
Options goodOptions() {
  Options o;
  o.Name = "vrx0";
  o.MTU = 1500;
  o.Addr4 = P("198.18.0.1/30");
  o.Addr6 = P("fd58:a6c2:93d1::1/126");
  o.DNS = {A("198.18.0.2"), A("fd58:a6c2:93d1::2")};
  return o;
}

TEST(Options, Validate) {
  struct Case {
    const char* what;
    std::function<void(Options&)> change;
    const char* want;  // the error's text, or "" for none
  };
  // Limits come in pairs, one value inside and one just outside: 15 and 16 bytes of name, MTU 1280
  // and 1279, 65535 and 65536, eight and nine servers.
  const Case cases[] = {
      {"good", [](Options&) {}, ""},
      {"15-byte name", [](Options& o) { o.Name = std::string(15, 'a'); }, ""},
      {"16-byte name", [](Options& o) { o.Name = std::string(16, 'a'); },
       "tun: invalid options: name \"aaaaaaaaaaaaaaaa\""},
      {"empty name", [](Options& o) { o.Name = ""; }, "tun: invalid options: name \"\""},
      {"NUL in name", [](Options& o) { o.Name = std::string("a\0b", 3); }, "tun: invalid options: name \"a\\x00b\""},
      {"slash in name", [](Options& o) { o.Name = "a/b"; }, "tun: invalid options: name \"a/b\""},
      {"space in name", [](Options& o) { o.Name = "a b"; }, "tun: invalid options: name \"a b\""},
      {"dot name", [](Options& o) { o.Name = ".."; }, "tun: invalid options: name \"..\""},
      {"MTU 1279", [](Options& o) { o.MTU = 1279; }, "tun: invalid options: MTU 1279 outside [1280, 65535]"},
      {"MTU 65536", [](Options& o) { o.MTU = 65536; }, "tun: invalid options: MTU 65536 outside [1280, 65535]"},
      {"MTU 1280", [](Options& o) { o.MTU = 1280; }, ""},
      {"MTU 65535", [](Options& o) { o.MTU = 65535; }, ""},
      {"no IPv4 address", [](Options& o) { o.Addr4 = {}; }, "tun: invalid options: IPv4 address invalid Prefix"},
      {"loopback IPv4", [](Options& o) { o.Addr4 = P("127.0.0.1/8"); },
       "tun: invalid options: IPv4 address 127.0.0.1/8"},
      {"IPv6 as IPv4", [](Options& o) { o.Addr4 = P("fd00::1/64"); }, "tun: invalid options: IPv4 address fd00::1/64"},
      {"no IPv6", [](Options& o) { o.Addr6 = {}; }, ""},
      {"mapped IPv6", [](Options& o) { o.Addr6 = P("::ffff:10.0.0.1/120"); },
       "tun: invalid options: IPv6 address ::ffff:10.0.0.1/120"},
      {"multicast IPv6", [](Options& o) { o.Addr6 = P("ff02::1/128"); },
       "tun: invalid options: IPv6 address ff02::1/128"},
      {"nine DNS servers", [](Options& o) { o.DNS.assign(9, A("198.18.0.2")); },
       "tun: invalid options: 9 DNS servers, at most 8"},
      {"eight DNS servers", [](Options& o) { o.DNS.assign(8, A("198.18.0.2")); }, ""},
      {"zoned DNS server", [](Options& o) { o.DNS = {A("fe80::1%lo")}; }, "tun: invalid options: DNS server fe80::1%lo"},
      {"mapped DNS server", [](Options& o) { o.DNS = {A("::ffff:1.1.1.1")}; },
       "tun: invalid options: DNS server ::ffff:1.1.1.1"},
      {"unspecified DNS server", [](Options& o) { o.DNS = {A("0.0.0.0")}; },
       "tun: invalid options: DNS server 0.0.0.0"},
      {"relative device", [](Options& o) { o.DevicePath = "dev/net/tun"; },
       "tun: invalid options: device path \"dev/net/tun\" is not absolute"},
  };
  for (const Case& c : cases) {
    Options o = goodOptions();
    c.change(o);
    Error err = validate(o);
    if (*c.want == 0) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
    } else {
      EXPECT_TRUE(errs::Is(err, ErrInvalidOptions)) << c.what;
      EXPECT_EQ(err.Message(), c.want) << c.what;
    }
  }
}

// The /33 case cuts inside a byte: the fifth byte, 0xff, keeps one bit and becomes 0x80, which
// prints as 8000. The /0 case has no bits to keep.
TEST(Prefix, ParseAndMask) {
  EXPECT_EQ(P("10.1.2.3/8").Masked().String(), "10.0.0.0/8");
  EXPECT_EQ(P("2001:db8:ffff::1/33").Masked().String(), "2001:db8:8000::/33");
  EXPECT_EQ(P("0.0.0.0/0").Masked().String(), "0.0.0.0/0");
  for (const char* bad : {"10.0.0.1", "10.0.0.1/33", "fd00::/129", "10.0.0.1/", "10.0.0.1/-1", "x/8", "10.0.0.1/8x"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

TEST(Failure, AccessRefusalsAreAccessDenied) {
  Error denied = failure("RTM_NEWROUTE 10.1.2.3/8", EPERM);
  EXPECT_TRUE(errs::Is(denied, ErrAccessDenied));
  EXPECT_TRUE(errs::Is(denied, std::errc::operation_not_permitted));
  EXPECT_EQ(denied.Message(), "tun: requires administrator: RTM_NEWROUTE 10.1.2.3/8: Operation not permitted");
  Error other = failure("TUNSETIFF", EBUSY);
  EXPECT_FALSE(errs::Is(other, ErrAccessDenied));
  EXPECT_EQ(other.Message(), "tun: TUNSETIFF: Device or resource busy");
}

// A netlink message of type with payload, padded to 4 bytes.
std::vector<uint8_t> msg(uint16_t type, uint32_t seq, std::vector<uint8_t> payload, int32_t len = -1) {
  // A len of 0 or more replaces the true length in the header and leaves the bytes alone, which
  // makes messages that claim more or less than they hold. The true length leaves out the padding:
  // a 3-byte payload gives 16 + 3 = 19 in a 20-byte buffer, and the next message starts at 20.
  nlmsghdr h{};
  h.nlmsg_len = len >= 0 ? static_cast<uint32_t>(len) : static_cast<uint32_t>(sizeof h + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

// The kernel's answer to request seq: its code and the request's header.
std::vector<uint8_t> ack(uint32_t seq, int32_t code) {
  // An error message carries a 4-byte code, 0 for success or a negative errno, then the 16-byte
  // header of the request it answers, which makes a 20-byte payload.
  std::vector<uint8_t> p(sizeof(int32_t) + sizeof(nlmsghdr));
  std::memcpy(p.data(), &code, sizeof code);
  nlmsghdr req{};
  req.nlmsg_len = sizeof req;
  req.nlmsg_seq = seq;
  std::memcpy(p.data() + sizeof code, &req, sizeof req);
  return msg(NLMSG_ERROR, seq, p);
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Netlink, ParsesAnswers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool ok;
    std::vector<std::pair<uint32_t, int>> seen;  // (seq, errno) of each message
  };
  // A bare header is 16 bytes, so a length of 64 runs past the data and 8 is less than the header
  // itself. The last row shows that messages before the damage are still handed over: the ack for
  // 1 is seen although the parse fails.
  const Case cases[] = {
      {"ack", ack(3, 0), true, {{3, 0}}},
      {"error", ack(4, -EEXIST), true, {{4, EEXIST}}},
      {"two in one datagram", cat(msg(RTM_NEWLINK, 9, {1, 2, 3}), ack(9, -EPERM)), true, {{9, 0}, {9, EPERM}}},
      {"empty", {}, true, {}},
      {"short header", {1, 2, 3}, false, {}},
      {"length past the end", msg(NLMSG_DONE, 1, {}, 64), false, {}},
      {"length below the header", msg(NLMSG_DONE, 1, {}, 8), false, {}},
      {"error without its request", msg(NLMSG_ERROR, 1, {0, 0, 0, 0}), false, {}},
      {"positive error code", ack(5, 3), false, {}},
      {"good then bad", cat(ack(1, 0), {9, 9}), false, {{1, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, int>> seen;
    auto r = ParseNetlink(c.data, [&](const NetlinkMessage& m) {
      // Errno counts only for NLMSG_ERROR; other types are noted as 0. It is positive here though
      // the message holds it negated: -EEXIST arrives as EEXIST.
      seen.emplace_back(m.Seq, m.Type == NLMSG_ERROR ? m.Errno : 0);
      return true;
    });
    EXPECT_EQ(bool(r), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), ErrMalformedReply) << c.what;
    }
    EXPECT_EQ(seen, c.seen) << c.what;
  }
}

// Offload frames as the kernel writes them: a TCP packet whose checksum
// field holds only the pseudo-header's sum.
std::vector<uint8_t> partialFrame(bool v6, size_t payload, VnetHeader& h) {
  tcpip::Segment seg;
  seg.tuple.local = v6 ? tcpip::IPAddr{true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}
                       : tcpip::IPAddr{false, {10, 0, 0, 1}};
  seg.tuple.remote = v6 ? tcpip::IPAddr{true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}
                        : tcpip::IPAddr{false, {10, 0, 0, 2}};
  seg.tuple.localPort = 5201;
  seg.tuple.remotePort = 40000;
  seg.flags = tcpip::flagACK;
  // Timestamps make the TCP header 20 + 12 = 32 bytes, the 32 that the hdrLen check adds to
  // csumStart.
  seg.opt.ts = true;
  std::vector<uint8_t> data(payload);
  for (size_t i = 0; i < payload; i++) data[i] = uint8_t(i * 13 + 1);
  std::span<const uint8_t> parts[] = {data};
  std::vector<uint8_t> frame(vnetHeaderLen + tcpip::HeaderLen(v6, seg.opt) + payload);
  tcpip::BuildSegment(std::span(frame).subspan(vnetHeaderLen), seg, parts, 1);
  auto pkt = std::span(frame).subspan(vnetHeaderLen);
  auto sh = SegmentHeader(pkt, 1448);
  EXPECT_TRUE(sh);
  h = *sh;
  WriteVnetHeader(std::span(frame).first<vnetHeaderLen>(), h);
  return frame;
}

// A TCP packet with a partial checksum is vouched for and left as it is:
// the stack takes it unsummed.
TEST(Offload, PartialTCPChecksumsAreVouchedFor) {
  struct row {
    bool v6;
    size_t payload;
  };
  for (row r : {row{false, 0}, row{false, 1}, row{false, 1447}, row{false, 60000}, row{true, 3}, row{true, 9001},
                row{true, 65000}}) {
    SCOPED_TRACE(::testing::Message() << (r.v6 ? "IPv6 " : "IPv4 ") << r.payload);
    VnetHeader h;
    auto frame = partialFrame(r.v6, r.payload, h);
    // Cut into segments only past one segment's payload.
    EXPECT_EQ(h.gsoType, r.payload <= 1448 ? gsoNone : r.v6 ? gsoTCPv6 : gsoTCPv4);
    EXPECT_EQ(h.gsoSize, r.payload <= 1448 ? 0 : 1448);
    // The sum starts at the TCP header, after 20 bytes of IPv4 or 40 of IPv6, and its field is 16
    // bytes in. hdrLen covers both headers: 52 or 72.
    EXPECT_EQ(h.csumStart, r.v6 ? 40 : 20);
    EXPECT_EQ(h.hdrLen, h.csumStart + 32);
    EXPECT_EQ(h.csumOffset, 16);
    // TakeVnetHeader can write to the frame, as it does to complete a UDP checksum, so a copy is
    // needed to show that this one was left alone.
    auto before = frame;
    auto pkt = TakeVnetHeader(frame);
    ASSERT_TRUE(pkt);
    EXPECT_TRUE(pkt->checked);
    EXPECT_EQ(pkt->packet.size(), frame.size() - vnetHeaderLen);
    EXPECT_EQ(frame, before);
    auto ip = tcpip::ParseIP(pkt->packet);
    ASSERT_TRUE(ip);
    auto seg = tcpip::ParseTCP(*ip, pkt->packet, pkt->checked);
    ASSERT_TRUE(seg) << seg.error().Message();
    EXPECT_EQ(seg->payload.size(), r.payload);
  }
}

// Other partial checksums are completed; the kernel's word for a checked
// packet passes on, and a frame with neither flag is the stack's to check.
TEST(Offload, OtherChecksumsAreCompletedOrPassedOn) {
  // An IPv4 UDP datagram whose field holds the pseudo-header's sum.
  std::vector<uint8_t> udp(vnetHeaderLen + 20 + 8 + 333);
  // 20 bytes of IPv4 header, 8 of UDP and 333 of data make 361. The odd length makes the sum deal
  // with a last byte that has no partner.
  auto pkt = std::span(udp).subspan(vnetHeaderLen);
  pkt[0] = 0x45, pkt[2] = uint8_t(pkt.size() >> 8), pkt[3] = uint8_t(pkt.size()), pkt[8] = 64, pkt[9] = 17;
  tcpip::IPAddr src{false, {10, 0, 0, 1}}, dst{false, {10, 0, 0, 2}};
  std::copy_n(src.b.begin(), 4, pkt.begin() + 12);
  std::copy_n(dst.b.begin(), 4, pkt.begin() + 16);
  const size_t ulen = pkt.size() - 20;
  pkt[20] = 0x9c, pkt[22] = 0x1f, pkt[24] = uint8_t(ulen >> 8), pkt[25] = uint8_t(ulen);
  for (size_t i = 28; i < pkt.size(); i++) pkt[i] = uint8_t(i * 7);
  // What the kernel leaves for the receiver to finish: the sum over addresses, protocol and UDP
  // length, not complemented. Here it is 0x0a00 + 1 + 0x0a00 + 2 + 17 + 341 = 0x1569, stored high
  // byte first.
  uint16_t pseudo = tcpip::FoldSum(tcpip::PseudoSum(src, dst, 17, uint32_t(ulen)));
  pkt[26] = uint8_t(pseudo >> 8), pkt[27] = uint8_t(pseudo);
  VnetHeader h;
  h.flags = vnetNeedsChecksum;
  // Sum from the UDP header at byte 20 and put the result 6 bytes into it, at pkt[26].
  h.csumStart = 20;
  h.csumOffset = 6;
  WriteVnetHeader(std::span(udp).first<vnetHeaderLen>(), h);
  auto done = TakeVnetHeader(udp);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->checked);
  // A finished Internet checksum makes the sum over the pseudo-header and the datagram, field
  // included, come to 0xffff. pkt views udp, so this also shows that the field was completed in
  // place.
  EXPECT_EQ(tcpip::FoldSum(tcpip::SumBytes(pkt.subspan(20), tcpip::PseudoSum(src, dst, 17, uint32_t(ulen)))),
            0xffff);

  VnetHeader th;
  auto frame = partialFrame(false, 10, th);
  for (uint8_t flags : {uint8_t(0), vnetDataValid}) {
    SCOPED_TRACE(int(flags));
    // This header replaces the one partialFrame wrote and asks for no checksum, while the field in
    // the packet still holds its partial sum. That is why ParseSegment, which is given no flag,
    // reports ErrChecksum below.
    VnetHeader f;
    f.flags = flags;
    WriteVnetHeader(std::span(frame).first<vnetHeaderLen>(), f);
    auto p = TakeVnetHeader(frame);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->checked, flags == vnetDataValid);
    // Passed on as it is, however its checksum reads.
    EXPECT_EQ(tcpip::ParseSegment(p->packet).error(), tcpip::ErrChecksum);
  }
}

TEST(Offload, BadHeadersAreRefused) {
  VnetHeader h;
  auto frame = partialFrame(false, 100, h);
  // 20 + 32 header bytes and 100 of payload make 152. A start of 151 leaves one byte for a
  // two-byte field, and 20 + 152 is past the end. The last row's sum, 131070, does not fit in 16
  // bits.
  const size_t pkt = frame.size() - vnetHeaderLen;
  struct row {
    const char* what;
    uint16_t start, offset;
  };
  for (row r : {row{"field past the end", uint16_t(pkt - 1), 0}, row{"offset past the end", 20, uint16_t(pkt)},
                row{"start far out", 0xffff, 0xffff}}) {
    SCOPED_TRACE(r.what);
    auto bad = frame;
    VnetHeader b = h;
    b.csumStart = r.start;
    b.csumOffset = r.offset;
    WriteVnetHeader(std::span(bad).first<vnetHeaderLen>(), b);
    EXPECT_EQ(TakeVnetHeader(bad).error(), ErrOffloadHeader);
  }
  std::vector<uint8_t> shortFrame(vnetHeaderLen - 1);
  EXPECT_EQ(TakeVnetHeader(shortFrame).error(), ErrOffloadHeader);
  // Only TCP is cut into segments.
  std::vector<uint8_t> udp(28);
  udp[0] = 0x45, udp[3] = 28, udp[9] = 17;
  EXPECT_EQ(SegmentHeader(udp, 1000).error(), ErrOffloadHeader);
}

}  // namespace
}  // namespace vrx::tun
