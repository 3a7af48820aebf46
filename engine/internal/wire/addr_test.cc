/*
 * Covers the text form of IP addresses, the domain name rule, the constructors of Addr and its
 * wire form. Tables pair an input with the expected value or error, and accepted values are mostly
 * taken back through the opposite operation: printed text is parsed again and encoded bytes are
 * decoded. Rejections are checked down to the error value where the code tells several apart.
 */
#include "engine/internal/wire/addr.h"

#include <gtest/gtest.h>

#include "engine/internal/wire/errors.h"
#include "engine/internal/wire/testutil.h"

namespace vrx::wire {
namespace {

// Throws on a bad literal, so a mistyped test address fails the test by name instead of passing as
// an empty IP.
IP mustIP(std::string_view s) {
  auto ip = IP::Parse(s);
  if (!ip) throw std::invalid_argument(std::string(s));
  return *ip;
}

using testutil::bytes;

TEST(IPText, ParseAndPrintLikeTheUsualNotation) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: the literal is refused
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longer run
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},         // a lone zero stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"01.2.3.4", ""},
      {"1..2.3", ""},
      {"1.2.3.4.", ""},
      {"1.2.3.4%eth0", ""},
      {"", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7::8", ""},
      {"1::2::3", ""},
      {"12345::", ""},
      {":1", ""},
      {"1:", ""},
      {"fe80::1%", ""},
      {"%eth0", ""},
      {"::ffff:1.2.3", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"[::1]", ""},
      {"example.com", ""},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
    // Printing must lose nothing, the zone included.
    EXPECT_EQ(IP::Parse(ip->String()), ip) << c.in;
  }
}

TEST(ValidDomain, Rule) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more make 189 + 3 + 61 = 253. Adding one "d" below gives
  // a last label of 62, still allowed, so that case fails on the total length alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'd');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {label63, true},
      {name253, true},
      {"-a_", true},
      {"123", true},
      {"1.2.3.4", true},
      {"Abc.DEF", true},
      {std::string(64, 'a'), false},
      {name253 + "d", false},
      {"", false},
      {".a", false},
      {"a..b", false},
      {"a.", false},
      {"a b", false},
      {"*.a", false},
      {"a\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidDomain(c.name), c.ok) << c.name;
    // Built from data and size, so the case with an embedded NUL keeps its three bytes; the
    // overload for raw bytes must agree with the one for text.
    std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(c.name.data()), c.name.size());
    EXPECT_EQ(ValidDomain(raw), c.ok) << c.name;
  }
}

// Shows the order in which readings are tried. "1.2.3.4." is an address despite its dot, while
// "1.2.3.4.." fails as an address and, with one dot dropped, still ends in a dot and fails as a
// name. A zoned address parses but is refused by Validate.
TEST(Addr, HostAddr) {
  struct Case {
    std::string_view host;
    uint16_t port;
    std::string_view ip;      // the IP destination expected
    std::string_view domain;  // or the domain destination; neither: ErrInvalidAddr
  };
  const Case cases[] = {
      {"1.2.3.4", 443, "1.2.3.4", ""},
      {"1.2.3.4.", 443, "1.2.3.4", ""},
      {"::ffff:1.2.3.4", 443, "1.2.3.4", ""},
      {"2001:db8::1", 443, "2001:db8::1", ""},
      {"abc.def.", 443, "", "abc.def"},
      {"Abc.DEF", 443, "", "Abc.DEF"},
      {"01.2.3.4", 443, "", "01.2.3.4"},  // not an IP literal, but a name by the rule
      {"[::1]", 443, "", ""},
      {"fe80::1%eth0", 443, "", ""},
      {"1.2.3.4..", 443, "", ""},
      {"", 443, "", ""},
      {"1.2.3.4", 0, "", ""},
      {"abc.def", 0, "", ""},
  };
  for (const auto& c : cases) {
    auto a = HostAddr(c.host, c.port);
    if (c.ip.empty() && c.domain.empty()) {
      ASSERT_FALSE(a) << c.host;
      EXPECT_EQ(a.error(), ErrInvalidAddr) << c.host;
      EXPECT_EQ(a.error().Message(), "wire: invalid address");
      continue;
    }
    ASSERT_TRUE(a) << c.host;
    // The whole Addr is compared, so an IP result must have an empty Domain and the mapped input
    // must come out as plain IPv4.
    Addr want{c.ip.empty() ? IP() : mustIP(c.ip), std::string(c.domain), c.port};
    EXPECT_EQ(*a, want) << c.host;
  }
}

TEST(Addr, DomainAddrDropsOneTrailingDot) {
  auto a = DomainAddr("a.", 80);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Domain, "a");
  EXPECT_EQ(DomainAddr("a..", 80).error(), ErrInvalidAddr);
}

// Type is checked on invalid addresses too. It looks only at the IP, so an address with both an IP
// and a Domain still reports AddrIPv4, and an entirely empty one AddrDomain.
TEST(Addr, ValidateAndType) {
  struct Case {
    Addr a;
    bool ok;
    AddrType type;
  };
  const Case cases[] = {
      {{mustIP("10.0.0.1"), "", 53}, true, AddrIPv4},
      {{mustIP("::ffff:10.0.0.1"), "", 53}, true, AddrIPv4},
      {{mustIP("2001:db8::1"), "", 53}, true, AddrIPv6},
      {{{}, "ab", 80}, true, AddrDomain},
      {{mustIP("fe80::1%eth0"), "", 53}, false, AddrIPv6},
      {{mustIP("10.0.0.1"), "ab", 53}, false, AddrIPv4},
      {{mustIP("10.0.0.1"), "", 0}, false, AddrIPv4},
      {{{}, "", 80}, false, AddrDomain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(c.a.Validate()), c.ok) << c.a.String();
    EXPECT_EQ(c.a.Type(), c.type) << c.a.String();
  }
}

// String does not validate: a name the rule refuses is printed as it stands, which lets the
// failure messages of these tests show invalid addresses.
TEST(Addr, String) {
  EXPECT_EQ((Addr{mustIP("2001:db8::1"), "", 443}).String(), "[2001:db8::1]:443");
  EXPECT_EQ((Addr{mustIP("1.2.3.4"), "", 443}).String(), "1.2.3.4:443");
  EXPECT_EQ((Addr{mustIP("::ffff:1.2.3.4"), "", 443}).String(), "1.2.3.4:443");
  EXPECT_EQ((Addr{{}, "abc.def", 443}).String(), "abc.def:443");
  EXPECT_EQ((Addr{{}, "Not Valid", 1}).String(), "Not Valid:1");
}

// Encodes, compares the bytes, then decodes and compares the value, so an error made the same way
// in both directions is still caught by the literal bytes.
TEST(Addr, WireForm) {
  struct Case {
    Addr a;
    std::vector<uint8_t> wire;
  };
  std::vector<uint8_t> v6 = bytes({2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB});
  const Case cases[] = {
      {{mustIP("10.0.0.1"), "", 53}, bytes({1, 10, 0, 0, 1, 0, 53})},
      {{mustIP("::ffff:10.0.0.1"), "", 53}, bytes({1, 10, 0, 0, 1, 0, 53})},
      {{{}, "ab", 80}, bytes({3, 2, 'a', 'b', 0, 80})},
      {{mustIP("2001:db8::1"), "", 443}, v6},
  };
  for (const auto& c : cases) {
    // The byte already present shows that AppendAddr adds to the buffer's contents instead of
    // replacing them.
    std::vector<uint8_t> out = {0xEE};
    Buf b(out);
    ASSERT_TRUE(AppendAddr(b, c.a)) << c.a.String();
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.wire) << c.a.String();
    // PutAddr relies on this length for its room, so it must equal the bytes written.
    EXPECT_EQ(AddrLen(c.a), c.wire.size());

    auto r = ReadAddr(c.wire);
    ASSERT_TRUE(r) << c.a.String();
    EXPECT_EQ(r->Len, c.wire.size());
    EXPECT_TRUE(r->Value.Validate());
    Addr back = r->Value.Addr();
    // The mapped address comes back as plain IPv4, so the expected value is unmapped first.
    EXPECT_EQ(back, (Addr{c.a.IP.Unmap(), c.a.Domain, c.a.Port}));
  }

  std::vector<uint8_t> out = {0xEE};
  Buf b(out);
  // Validation precedes growth, so the refused name leaves the vector with its single byte.
  EXPECT_EQ(AppendAddr(b, Addr{{}, "a..b", 80}).error(), ErrInvalidAddr);
  EXPECT_EQ(out, bytes({0xEE}));
}

TEST(Addr, ReadWireForm) {
  // A mapped address in the 19-byte form with one extra byte behind it. Len must be 19, which
  // shows that the extra byte is left to the caller and that unmapping does not shorten the count.
  std::vector<uint8_t> mapped = bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 53, 0x99});
  auto m = ReadAddr(mapped);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Len, 19u);
  EXPECT_EQ(m->Value.Type, AddrIPv4);
  EXPECT_EQ(m->Value.IP, mustIP("10.0.0.1"));

  // An empty name is well formed on the wire, so reading succeeds with length 0 + 4; only Validate
  // refuses it. The zero port below is split the same way.
  auto empty = ReadAddr(bytes({3, 0, 0, 80}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Len, 4u);
  EXPECT_EQ(empty->Value.Domain, "");
  EXPECT_EQ(empty->Value.Port, 80);
  EXPECT_EQ(empty->Value.Validate().error(), ErrInvalidAddr);

  auto zeroPort = ReadAddr(bytes({1, 10, 0, 0, 1, 0, 0}));
  ASSERT_TRUE(zeroPort);
  EXPECT_EQ(zeroPort->Value.Validate().error(), ErrInvalidAddr);

  struct Bad {
    std::vector<uint8_t> in;
    Error err;
  };
  // The truncated inputs stop at different points: no type byte, a missing body, half a port, no
  // name length. Eighteen bytes of 2 select IPv6 and fall one short of 19. An unknown type is
  // reported as such even when it is the only byte.
  const Bad bad[] = {
      {{}, ErrTruncated},
      {bytes({4, 1, 2, 3, 4, 5, 6}), ErrAddrType},
      {bytes({0}), ErrAddrType},
      {bytes({1, 10, 0, 0}), ErrTruncated},
      {bytes({1, 10, 0, 0, 1, 0}), ErrTruncated},
      {std::vector<uint8_t>(18, 2), ErrTruncated},
      {bytes({3}), ErrTruncated},
      {bytes({3, 2, 'a', 'b', 0}), ErrTruncated},
  };
  for (const auto& c : bad) {
    auto r = ReadAddr(c.in);
    ASSERT_FALSE(r) << c.in.size();
    EXPECT_EQ(r.error(), c.err) << c.in.size();
  }
  EXPECT_EQ(ErrAddrType.Message(), "wire: unknown address type");
}

// The two values fail at different places in Validate: type 0 matches no case and reaches the
// final return, while AddrIPv4 is a known type that lacks its IP. Both carry port 80, so the port
// check is not what refuses them.
TEST(Addr, RawAddrThatNoReaderMakesIsInvalid) {
  EXPECT_EQ((RawAddr{AddrType{0}, {}, {}, 80}).Validate().error(), ErrInvalidAddr);
  EXPECT_EQ((RawAddr{AddrIPv4, {}, {}, 80}).Validate().error(), ErrInvalidAddr);
}

}  // namespace
}  // namespace vrx::wire
