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

TEST(ClientHello, RejectsOverlongServerName) {
  EXPECT_FALSE(BuildClientHello(std::string(maxServerName + 1, 'a')));
}

}  // namespace
}  // namespace vrx::tls13
