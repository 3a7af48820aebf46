#include "engine/internal/tls13/clienthello.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/internal/tls13/bytes.h"
#include "engine/internal/tls13/client.h"

namespace vrx::tls13 {
namespace {

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

std::string hex4(uint16_t v) {
  char b[5];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

std::string joined(const std::vector<uint16_t>& v) {
  std::string s;
  for (auto x : v) s += (s.empty() ? "" : ",") + hex4(x);
  return s;
}

std::string sha256Prefix(const std::string& s) {
  uint8_t d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (int i = 0; i < 6; ++i) out += hex4(d[i]).substr(2);
  return out;
}

struct parsedHello {
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> extensions;  // in the order sent
  std::map<uint16_t, std::vector<uint8_t>> bodies;
  std::string ja4;
};

// Parses the client's first flight as a server would see it and computes its
// JA4 fingerprint.
parsedHello parse(std::span<const uint8_t> flight) {
  parsedHello p;
  ByteReader rec(flight);
  EXPECT_EQ(rec.U8(), 22);
  rec.U16();
  ByteReader hs(rec.Vec16());
  EXPECT_TRUE(rec.Empty());
  EXPECT_EQ(hs.U8(), 1);
  ByteReader ch(hs.Vec24());
  EXPECT_TRUE(hs.Empty());
  ch.U16();
  ch.Bytes(32);
  EXPECT_EQ(ch.Vec8().size(), 32u);
  ByteReader cs(ch.Vec16());
  while (cs.Ok() && !cs.Empty()) p.ciphers.push_back(cs.U16());
  ch.Vec8();
  ByteReader ex(ch.Vec16());
  EXPECT_TRUE(ch.Empty());
  while (ex.Ok() && !ex.Empty()) {
    uint16_t t = ex.U16();
    auto b = ex.Vec16();
    p.extensions.push_back(t);
    p.bodies[t].assign(b.begin(), b.end());
  }
  EXPECT_TRUE(ex.Ok());

  std::vector<uint16_t> ciphers, exts, sigs;
  for (auto c : p.ciphers) if (!isGrease(c)) ciphers.push_back(c);
  for (auto e : p.extensions) if (!isGrease(e)) exts.push_back(e);
  std::string version = "12";
  if (p.bodies.count(ExtSupportedVersions)) {
    ByteReader v(p.bodies[ExtSupportedVersions]);
    ByteReader list(v.Vec8());
    uint16_t best = 0;
    while (list.Ok() && !list.Empty()) {
      uint16_t x = list.U16();
      if (!isGrease(x)) best = std::max(best, x);
    }
    version = best == VersionTLS13 ? "13" : "12";
  }
  std::string alpn = "00";
  if (p.bodies.count(ExtALPN)) {
    ByteReader a(p.bodies[ExtALPN]);
    ByteReader list(a.Vec16());
    auto first = list.Vec8();
    alpn = std::string{static_cast<char>(first.front()), static_cast<char>(first.back())};
  }
  if (p.bodies.count(ExtSignatureAlgorithms)) {
    ByteReader s(p.bodies[ExtSignatureAlgorithms]);
    ByteReader list(s.Vec16());
    while (list.Ok() && !list.Empty()) sigs.push_back(list.U16());
  }
  char counts[8];
  snprintf(counts, sizeof counts, "%02zu%02zu", std::min<size_t>(ciphers.size(), 99), std::min<size_t>(exts.size(), 99));
  std::string a = "t" + version + (p.bodies.count(ExtServerName) ? "d" : "i") + counts + alpn;

  std::sort(ciphers.begin(), ciphers.end());
  std::vector<uint16_t> hashed;
  for (auto e : exts) if (e != ExtServerName && e != ExtALPN) hashed.push_back(e);
  std::sort(hashed.begin(), hashed.end());
  std::string c = joined(hashed);
  if (!sigs.empty()) c += "_" + joined(sigs);
  p.ja4 = a + "_" + sha256Prefix(joined(ciphers)) + "_" + sha256Prefix(c);
  return p;
}

std::vector<uint8_t> firstFlight(const std::string& serverName) {
  auto c = Client::Start({serverName, [](auto) { return Error{}; }});
  EXPECT_TRUE(c) << c.error().Message();
  auto out = (*c)->Output();
  return {out.begin(), out.end()};
}

TEST(ClientHello, FingerprintIsTheBrowsersWhileTheOrderChanges) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 10; ++i) {
    auto p = parse(firstFlight("node.example.net"));
    EXPECT_EQ(p.ja4, "t13d1516h2_8daaf6152771_d8a2da3f94cd");
    ASSERT_GE(p.extensions.size(), 2u);
    EXPECT_TRUE(isGrease(p.extensions.front()));
    EXPECT_TRUE(isGrease(p.extensions.back()));
    EXPECT_NE(p.extensions.front(), p.extensions.back());
    EXPECT_TRUE(isGrease(p.ciphers.front()));
    orders.insert(p.extensions);
  }
  // Sixteen shuffled extensions repeat an order with negligible odds.
  EXPECT_GT(orders.size(), 1u);
}

TEST(ClientHello, NoServerNameWhenEmpty) {
  auto p = parse(firstFlight(""));
  EXPECT_EQ(p.bodies.count(ExtServerName), 0u);
  EXPECT_EQ(p.ja4.substr(0, 10), "t13i1515h2");
}

TEST(ClientHello, GroupsAndKeyShares) {
  auto p = parse(firstFlight("a.example"));

  ByteReader groups(p.bodies[ExtSupportedGroups]);
  ByteReader glist(groups.Vec16());
  std::vector<uint16_t> g;
  while (glist.Ok() && !glist.Empty()) g.push_back(glist.U16());
  ASSERT_EQ(g.size(), 5u);
  EXPECT_TRUE(isGrease(g[0]));
  EXPECT_EQ(std::vector<uint16_t>(g.begin() + 1, g.end()),
            (std::vector<uint16_t>{GroupX25519MLKEM768, GroupX25519, GroupP256, GroupP384}));

  ByteReader ks(p.bodies[ExtKeyShare]);
  ByteReader list(ks.Vec16());
  EXPECT_EQ(list.U16(), g[0]);  // the GREASE share repeats the GREASE group
  EXPECT_EQ(list.Vec16().size(), 1u);
  EXPECT_EQ(list.U16(), GroupX25519MLKEM768);
  auto hybrid = list.Vec16();
  EXPECT_EQ(list.U16(), GroupX25519);
  auto x25519 = list.Vec16();
  EXPECT_TRUE(list.Empty());
  ASSERT_EQ(hybrid.size(), HybridShareLen);
  ASSERT_EQ(x25519.size(), 32u);
  // Each share has a key of its own.
  EXPECT_FALSE(std::equal(x25519.begin(), x25519.end(), hybrid.end() - 32));
  // Every ML-KEM coefficient decodes below q.
  for (size_t i = 0; i < 384 * 3; i += 3) {
    uint16_t a = static_cast<uint16_t>(hybrid[i] | (hybrid[i + 1] & 0x0f) << 8);
    uint16_t b = static_cast<uint16_t>(hybrid[i + 1] >> 4 | hybrid[i + 2] << 4);
    ASSERT_LT(a, MLKEMQ) << i;
    ASSERT_LT(b, MLKEMQ) << i;
  }

  EXPECT_EQ(p.bodies[ExtApplicationSettings], (std::vector<uint8_t>{0, 3, 2, 'h', '2'}));
  EXPECT_EQ(p.bodies[ExtCompressCertificate], (std::vector<uint8_t>{2, 0, 2}));
  auto& ech = p.bodies[ExtECH];
  ASSERT_GT(ech.size(), 42u);
  size_t payload = static_cast<size_t>(ech[40]) << 8 | ech[41];
  EXPECT_EQ(ech.size(), 42 + payload);
  EXPECT_EQ(payload % 32, 16u);
}

// A HelloRetryRequest asking for group, with a cookie unless empty.
std::vector<uint8_t> helloRetry(std::span<const uint8_t> firstFlight, uint16_t group, std::vector<uint8_t> cookie) {
  static const uint8_t retryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                          0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                          0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  std::vector<uint8_t> m;
  PutU8(m, 2);
  LengthPrefix body(m, 3);
  PutU16(m, VersionTLS12);
  PutBytes(m, retryRandom);
  PutU8(m, 32);
  PutBytes(m, firstFlight.subspan(5 + 4 + 2 + 32 + 1, 32));
  PutU16(m, 0x1301);
  PutU8(m, 0);
  LengthPrefix exts(m, 2);
  for (uint16_t v : {ExtSupportedVersions, uint16_t{2}, VersionTLS13, ExtKeyShare, uint16_t{2}, group}) PutU16(m, v);
  if (!cookie.empty()) {
    PutU16(m, ExtCookie);
    PutU16(m, static_cast<uint16_t>(cookie.size() + 2));
    PutU16(m, static_cast<uint16_t>(cookie.size()));
    PutBytes(m, cookie);
  }
  exts.Close();
  body.Close();
  std::vector<uint8_t> r = {22, 3, 3};
  PutU16(r, static_cast<uint16_t>(m.size()));
  PutBytes(r, m);
  return r;
}

TEST(ClientHello, RetryKeepsTheBrowsersFingerprint) {
  struct {
    uint16_t group;
    size_t point;
    std::vector<uint8_t> cookie;
    const char* ja4;
  } cases[] = {
      {GroupP256, 65, {}, "t13d1516h2_8daaf6152771_d8a2da3f94cd"},
      {GroupP384, 97, {}, "t13d1516h2_8daaf6152771_d8a2da3f94cd"},
      // The cookie joins the extensions, as in the browser's answer.
      {GroupP256, 65, {1, 2, 3}, "t13d1517h2_8daaf6152771_" },
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.group);
    auto c = Client::Start({"node.example.net", [](auto) { return Error{}; }});
    ASSERT_TRUE(c);
    std::vector<uint8_t> first((*c)->Output().begin(), (*c)->Output().end());
    (*c)->Consume(first.size());
    auto fed = (*c)->Feed(helloRetry(first, tc.group, tc.cookie));
    ASSERT_TRUE(fed) << fed.error().Message();
    std::vector<uint8_t> second((*c)->Output().begin(), (*c)->Output().end());
    // The second greeting goes alone; the compatibility ChangeCipherSpec
    // waits for the encrypted flight.
    ASSERT_EQ(second[0], 22);
    EXPECT_EQ(second[2], 3);  // the record version once TLS 1.3 is agreed
    auto p1 = parse(first), p2 = parse(second);
    EXPECT_EQ(p1.ja4, "t13d1516h2_8daaf6152771_d8a2da3f94cd");
    EXPECT_EQ(p2.ja4.substr(0, std::string(tc.ja4).size()), tc.ja4);
    // Same random and session id, same GREASE values, same order.
    EXPECT_TRUE(std::equal(first.begin() + 11, first.begin() + 11 + 32 + 1 + 32, second.begin() + 11));
    EXPECT_EQ(p2.ciphers, p1.ciphers);
    auto order = p2.extensions;
    std::erase(order, ExtCookie);
    EXPECT_EQ(order, p1.extensions);
    for (auto& [type, body] : p1.bodies) {
      if (type != ExtKeyShare) {
        EXPECT_EQ(p2.bodies[type], body) << type;
      }
    }
    if (!tc.cookie.empty()) {
      std::vector<uint8_t> echoed = {0, static_cast<uint8_t>(tc.cookie.size())};
      echoed.insert(echoed.end(), tc.cookie.begin(), tc.cookie.end());
      EXPECT_EQ(p2.bodies[ExtCookie], echoed);
    }
    // One share, of the group asked for: no GREASE share and none of the
    // first ones.
    ByteReader ks(p2.bodies[ExtKeyShare]);
    ByteReader list(ks.Vec16());
    EXPECT_EQ(list.U16(), tc.group);
    auto point = list.Vec16();
    EXPECT_EQ(point.size(), tc.point);
    EXPECT_EQ(point[0], 4);
    EXPECT_TRUE(list.Empty());
  }
}

TEST(ClientHello, RejectsOverlongServerName) {
  EXPECT_FALSE(BuildClientHello(std::string(maxServerName + 1, 'a')));
}

}  // namespace
}  // namespace vrx::tls13
