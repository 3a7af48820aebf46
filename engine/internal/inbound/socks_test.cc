/*
 * Feeds literal byte strings to the SOCKS5 readers and writers and compares values, lengths, reply
 * codes and error identity. The stream readers are also run on shortened input, which has to ask
 * for more rather than fail or finish early. Datagram headers are written and parsed back, and the
 * name table is filled to its limit. The last two tests cover credential matching and the text and
 * wrapping of dial errors.
 */
#include "engine/internal/inbound/socks.h"

#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/inbound/credentials.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/wire/errors.h"

namespace vrx::inbound {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts a length byte and the name between head and tail. Nesting it builds a login: {1}, "user"
// and an inner "pw" give 1, 4, user, 2, pw, nine bytes. The length is cast to one byte, so names
// must stay within 255.
Bytes withName(Bytes head, std::string_view name, Bytes tail) {
  head.push_back(static_cast<uint8_t>(name.size()));
  head.insert(head.end(), name.begin(), name.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The first row pins the order of preference: a client that needs no login gets methodNone
// although a password is offered and configured. The fourth row is the reverse, where methodNone
// is offered but may not be picked.
TEST(SocksMethod, Choice) {
  struct {
    const char* name;
    Bytes offered;
    bool needLogin, haveCreds;
    uint8_t want;
  } cases[] = {
      {"loopback offering none and password", {0, 2}, false, true, methodNone},
      {"loopback offering only password, login configured", {2}, false, true, methodPassword},
      {"loopback offering only password, no login configured", {2}, false, false, methodNoGood},
      {"remote offering only none", {0}, true, true, methodNoGood},
      {"remote offering password", {0, 2}, true, true, methodPassword},
      {"nothing offered", {}, false, false, methodNoGood},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseMethod(c.offered, c.needLogin, c.haveCreds), c.want) << c.name;
}

TEST(SocksGreeting, ReadsMethodsAndWaitsForThem) {
  // The greeting is the first four bytes. 0xAA belongs to whatever follows, so Used must be 4 and
  // not 5.
  Bytes g = {5, 2, 0, 2, 0xAA};
  for (size_t n = 0; n < 4; n++) EXPECT_TRUE(ParseGreeting(std::span(g).first(n)).More()) << n;
  auto p = ParseGreeting(g);
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(p.Used, 4u);
  EXPECT_EQ(Bytes(p.Value.Methods.begin(), p.Value.Methods.end()), (Bytes{0, 2}));
}

TEST(SocksLogin, FieldsAndRefusals) {
  Bytes ok = withName({1}, "user", withName({}, "pw", {}));
  auto p = ParseLogin(ok);
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(p.Used, ok.size());
  EXPECT_EQ(std::string(p.Value.User.begin(), p.Value.User.end()), "user");
  EXPECT_EQ(std::string(p.Value.Pass.begin(), p.Value.Pass.end()), "pw");
  // Each proper prefix has to wait, including the cuts right before a length byte, where reading
  // on would leave the buffer.
  for (size_t n = 0; n < ok.size(); n++) EXPECT_TRUE(ParseLogin(std::span(ok).first(n)).More()) << n;

  struct {
    const char* name;
    // Every row fails on a version or length byte: 5 instead of 1 at the start, a 0 at index 1, or
    // a 0 right after the one-letter user name.
    Bytes in;
  } bad[] = {
      {"wrong version", {5, 4, 'u', 's', 'e', 'r'}},
      {"empty user name", {1, 0, 2, 'p', 'w'}},
      {"empty password", {1, 1, 'u', 0}},
  };
  for (const auto& c : bad) {
    auto r = ParseLogin(c.in);
    EXPECT_TRUE(errs::Is(r.Err, ErrMalformed)) << c.name;
    EXPECT_EQ(r.Reply, authFailure) << c.name;
  }
}

// Names holding an IP literal must come out as IP destinations, which the brackets around ::1
// show. The "Example.com." row expects the final dot gone and the letter case kept.
TEST(SocksRequest, Destinations) {
  struct {
    const char* name;
    Bytes in;
    std::string dst;
  } cases[] = {
      {"IPv4", {5, 1, 0, 1, 10, 0, 0, 1, 0x01, 0xBB}, "10.0.0.1:443"},
      {"IPv6", {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, "[2001:db8::1]:80"},
      {"IPv4-mapped IPv6", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80}, "1.2.3.4:80"},
      {"name", withName({5, 1, 0, 3}, "Example.com.", {0, 80}), "Example.com:80"},
      {"name holding an IPv4 literal", withName({5, 1, 0, 3}, "192.0.2.7", {0, 53}), "192.0.2.7:53"},
      {"name holding an IPv6 literal", withName({5, 1, 0, 3}, "::1", {0, 53}), "[::1]:53"},
  };
  for (const auto& c : cases) {
    auto p = ParseSocksRequest(c.in, true);
    ASSERT_FALSE(p.Err) << c.name << ": " << p.Err.Message();
    EXPECT_EQ(p.Used, c.in.size()) << c.name;
    EXPECT_EQ(p.Value.Dst.String(), c.dst) << c.name;
    // A request cut anywhere must neither fail nor pass as complete, or a client sending in small
    // pieces would be refused.
    for (size_t n = 0; n < c.in.size(); n++) EXPECT_TRUE(ParseSocksRequest(std::span(c.in).first(n), true).More());
  }
}

TEST(SocksRequest, Refusals) {
  struct {
    const char* name;
    Bytes in;
    bool associate;
    int reply;
    // Tells the two kinds of failure apart: ErrMalformed for bytes that break the protocol,
    // wire::ErrInvalidAddr for a well-formed request whose destination is refused. The empty name
    // is of the second kind: its length byte of 0 still makes a whole three-byte address.
    Error is;
  } cases[] = {
      {"version 4 request", {4, 1, 0, 1, 1, 2, 3, 4, 0, 80}, true, noReply, ErrMalformed},
      {"BIND", {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, true, repCmdUnsupported, ErrMalformed},
      {"unknown command", {5, 9, 0, 1, 1, 2, 3, 4, 0, 80}, true, repCmdUnsupported, ErrMalformed},
      {"UDP ASSOCIATE without associations", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, false, repCmdUnsupported, ErrMalformed},
      {"address type 2", {5, 1, 0, 2, 1, 2, 3, 4, 0, 80}, true, repAddrUnsupported, ErrMalformed},
      {"address type 2 in UDP ASSOCIATE", {5, 3, 0, 2, 1, 2, 3, 4, 0, 80}, true, repAddrUnsupported, ErrMalformed},
      {"port 0", {5, 1, 0, 1, 1, 2, 3, 4, 0, 0}, true, repAddrUnsupported, wire::ErrInvalidAddr},
      {"empty name", {5, 1, 0, 3, 0, 0, 80}, true, repAddrUnsupported, wire::ErrInvalidAddr},
      {"bad name", withName({5, 1, 0, 3}, "a..b", {0, 80}), true, repAddrUnsupported, wire::ErrInvalidAddr},
  };
  for (const auto& c : cases) {
    auto p = ParseSocksRequest(c.in, c.associate);
    EXPECT_TRUE(errs::Is(p.Err, c.is)) << c.name << ": " << p.Err.Message();
    EXPECT_EQ(p.Reply, c.reply) << c.name;
  }
  // Refusals come as soon as the bytes decide them.
  EXPECT_TRUE(ParseSocksRequest(Bytes{5, 2, 0, 1}, true).Err);
}

TEST(SocksRequest, AssociateTakesOnlyThePort) {
  // 0x13 0x88 is 19 * 256 + 136 = 5000. The name only has to be skipped correctly to find it.
  auto p = ParseSocksRequest(withName({5, 3, 0, 3}, "whatever", {0x13, 0x88}), true);
  ASSERT_FALSE(p.Err);
  EXPECT_TRUE(p.Value.Associate);
  EXPECT_EQ(p.Value.FixedPort, 5000);
  // Port 0 is accepted here, while a CONNECT to port 0 is refused.
  p = ParseSocksRequest(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}, true);
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(p.Value.FixedPort, 0);
}

TEST(SocksReply, Bytes) {
  auto none = MakeReply(repCmdUnsupported);
  EXPECT_EQ(Bytes(none.Span().begin(), none.Span().end()), (Bytes{5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
  // 4242 is 0x1092, so the port bytes are 0x10 and 0x92. The mapped address must take the short
  // IPv4 form.
  auto v4 = MakeReply(repSuccess, wire::IP::Parse("::ffff:127.0.0.1"), 4242);
  EXPECT_EQ(Bytes(v4.Span().begin(), v4.Span().end()), (Bytes{5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x92}));
  auto v6 = MakeReply(repSuccess, wire::IP::Parse("::1"), 1);
  EXPECT_EQ(v6.len, 22u);
  EXPECT_EQ(v6.bytes[3], atypIPv6);
}

TEST(UDPHeader, Parse) {
  // One table serves all rows, as it would for the datagrams of one association.
  NameTable names;
  struct {
    const char* name;
    Bytes in;
    std::string dst;  // empty: dropped
    size_t payload;
  } cases[] = {
      {"IPv4", {0, 0, 0, 1, 127, 0, 0, 1, 0, 7, 'h', 'i'}, "127.0.0.1:7", 2},
      {"IPv4 without payload", {0, 0, 0, 1, 127, 0, 0, 1, 0, 7}, "127.0.0.1:7", 0},
      {"reserved bytes ignored", {9, 9, 0, 1, 127, 0, 0, 1, 0, 7}, "127.0.0.1:7", 0},
      {"domain holding IPv6", withName({0, 0, 0, 3}, "::1", {0, 53, 'q'}), "[::1]:53", 1},
      {"domain", withName({0, 0, 0, 3}, "dns.example", {0, 53}), "dns.example:53", 0},
      {"fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 7}, "", 0},
      {"short IPv4", {0, 0, 0, 1, 127, 0, 0, 1, 0}, "", 0},
      {"short IPv6", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "", 0},
      {"short name", {0, 0, 0, 3, 5, 'a', 'b', 0}, "", 0},
      {"unknown type", {0, 0, 0, 2, 1, 2, 3, 4, 0, 7}, "", 0},
      {"port 0", {0, 0, 0, 1, 127, 0, 0, 1, 0, 0}, "", 0},
      {"invalid name", withName({0, 0, 0, 3}, "bad name", {0, 53}), "", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseUDPHeader(c.in, names);
    if (c.dst.empty()) {
      // Address errors such as port 0 must also match ErrMalformed, since ParseUDPHeader wraps
      // them in it. The "short name" row claims 5 letters and so needs 12 bytes, but has 8.
      EXPECT_TRUE(!d && errs::Is(d.error(), ErrMalformed)) << c.name;
      continue;
    }
    ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->Dst.String(), c.dst) << c.name;
    EXPECT_EQ(d->Payload.size(), c.payload) << c.name;
  }
}

TEST(UDPHeader, NameTableEmptiesWhenFull) {
  NameTable names;
  // 64 is maxNames, so the table is exactly full afterwards.
  for (int i = 0; i < 64; i++) names.Lookup("n" + std::to_string(i) + ".example");
  EXPECT_EQ(names.Size(), 64u);
  // A known name is found before the size is looked at, so the full table stays as it is.
  names.Lookup("n3.example");
  EXPECT_EQ(names.Size(), 64u);
  EXPECT_TRUE(names.Lookup("new.example").ok);
  // The new name emptied the table first and is now its only entry.
  EXPECT_EQ(names.Size(), 1u);
  EXPECT_FALSE(names.Lookup("bad name").ok);
}

TEST(UDPHeader, AppendAndReadBack) {
  struct {
    const char* name;
    wire::RawAddr src;
    uint8_t type;
    // For "dns.example" this is 18: four fixed bytes, the length byte, 11 letters and the port.
    size_t len;
  } cases[] = {
      {"name", {wire::AddrDomain, {}, "dns.example", 53}, atypDomain, 4 + 1 + 11 + 2},
      {"IPv4-mapped", {wire::AddrIPv6, *wire::IP::Parse("::ffff:10.1.2.3"), {}, 53}, atypIPv4, 10},
      {"IPv6", {wire::AddrIPv6, *wire::IP::Parse("2001:db8::5"), {}, 53}, atypIPv6, 22},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 64> buf{};
    auto n = AppendUDPHeader(buf, c.src);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, c.len) << c.name;
    EXPECT_EQ(buf[3], c.type) << c.name;
    // A fresh table for each row, so no result depends on a name parsed earlier.
    NameTable names;
    auto d = ParseUDPHeader(std::span(buf).first(*n), names);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->Dst.Port, 53);
  }
  std::array<uint8_t, 64> buf{};
  // Port 0 and a name with a space must be stopped by validation; the buffer has ample room for
  // either header.
  EXPECT_FALSE(AppendUDPHeader(buf, {wire::AddrIPv4, *wire::IP::Parse("1.2.3.4"), {}, 0}));
  EXPECT_FALSE(AppendUDPHeader(buf, {wire::AddrDomain, {}, "bad name", 53}));
}

TEST(Credentials, Matching) {
  std::span<const uint8_t> none;
  // Views the characters as bytes without copying. The string literals passed in outlive every
  // call.
  auto b = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // With neither a name nor a password there is no object at all, so callers have to expect null.
  EXPECT_EQ(Credentials::New("", secret::Text()), nullptr);
  auto c = Credentials::New("alice", secret::NewText("s3cret"));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Match(b("alice"), b("s3cret")));
  EXPECT_FALSE(c->Match(b("alice"), b("s3cre")));
  EXPECT_FALSE(c->Match(b("bob"), b("s3cret")));
  EXPECT_FALSE(c->Match(none, none));
  // Only a name, or only a password, accepts no login at all.
  auto userOnly = Credentials::New("alice", secret::Text());
  EXPECT_FALSE(userOnly->Match(b("alice"), none));
  auto passOnly = Credentials::New("", secret::NewText("pw"));
  EXPECT_FALSE(passOnly->Match(none, b("pw")));
  // Even the empty pair is refused, so this object is not the same as having no credentials.
  EXPECT_FALSE(Credentials::RefuseEveryPair()->Match(none, none));
}

// The inner error must still be found by errs::Is through both wrappers, and the DialError by
// errs::As through the outer one.
TEST(DialError, TextAndIdentity) {
  auto inner = errs::New("connect: connection refused");
  Error e = errs::Errorf("engine: %w", NewDialError(Cause::Refused, inner));
  EXPECT_EQ(e.Message(), "engine: inbound: direct dial refused: connect: connection refused");
  EXPECT_TRUE(errs::Is(e, inner));
  ASSERT_NE(errs::As<DialError>(e), nullptr);
  // A cause of 9 must still give readable text, here the plain "failed".
  EXPECT_EQ(NewDialError(static_cast<Cause>(9), inner).Message(), "inbound: direct dial failed: " + inner.Message());
}

}  // namespace
}  // namespace vrx::inbound
