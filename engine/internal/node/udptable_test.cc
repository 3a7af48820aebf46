/*
 * Drives the UDP handshake table with hand-picked times, so each limit is met at an exact instant
 * without sockets or sleeps. The fixture joins a real table to a fake of the shared admission
 * state, whose limits and counters the tests set and read. A message 1 goes in through init and
 * comes back as start, cookie, resend or drop, and answeredLocked stores the answer that resends
 * repeat. The last test checks how sealed packets are sorted and how long the answers may be.
 */
#include "engine/internal/node/udptable.h"

#include <gtest/gtest.h>

namespace vrx::node {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;

// The admission's side: a GCRA of burst 64 at 1 per second, as the
// defaults give.
struct fakeShared final : udpShared {
  bool isClosed = false;
  std::map<std::pair<uint8_t, uint64_t>, rt::Duration> full;
  admissionStats st;
  int64_t pre = 1024, per = 16;
  bool closed() const override { return isClosed; }
  bool take(admKey k, rt::Duration now) override {
    auto& f = full.try_emplace({k.family, k.bits}, now).first->second;
    // A new key starts at now, so 64 takes at one instant put its time 64 s ahead and the 65th is
    // refused. One second later the lead is 63 s and one more passes.
    if (f - now > 63s) return false;
    f = std::max(f, now) + 1s;
    return true;
  }
  std::optional<rt::Duration> ahead(admKey k, rt::Duration now) const override {
    auto it = full.find({k.family, k.bits});
    if (it == full.end()) return std::nullopt;
    return it->second - now;
  }
  rt::Duration halfSpent() const override { return 32s; }
  int64_t preAuth() const override { return pre; }
  int64_t perPrefix() const override { return per; }
  admissionStats& counts() override { return st; }
};

UDPAddr from(uint16_t port, const char* a = "192.0.2.1") { return UDPAddr(ip::make_address(a), port); }
// The whole IPv4 address serves as the prefix, so all ports of one address share its limits. An
// IPv6 address would make to_v4 throw.
admKey prefixOf(const UDPAddr& a) { return admKey{4, a.address().to_v4().to_uint()}; }
Digest key(uint32_t n) {
  Digest d{};
  std::memcpy(d.data(), &n, sizeof n);
  return d;
}

struct Table : ::testing::Test {
  // Declared before the table because the table's key source reads it. It grows with each call, so
  // each rotation yields a different secret.
  uint8_t next = 1;
  udpTable t{[this] {
    std::array<uint8_t, 32> b;
    b.fill(next++);
    return Result<secret::Key>(secret::KeyFromArray(b));
  }};
  fakeShared s;
  udpVerdict init(uint32_t k, const UDPAddr& a, rt::Duration now, carrier::CookieBytes cookie = {}) {
    return t.initLocked(s, a, prefixOf(a), now, key(k), cookie);
  }
};

TEST_F(Table, ResendsOfTheKeptAnswer) {
  auto v = init(1, from(1000), 0s);
  ASSERT_EQ(v.kind, udpStart);
  ASSERT_TRUE(t.answeredLocked(v.entry, {1, 2, 3}, 1s, nullptr));
  struct Step {
    rt::Duration at;
    uint16_t port;
    udpVerdictKind want;
  } steps[] = {
      {1s + 50ms, 1000, udpDrop},     // too soon
      {1s + 150ms, 1000, udpResend},  // resent
      {1s + 200ms, 1001, udpDrop},    // another source port
  };
  for (auto& st : steps) EXPECT_EQ(init(1, from(st.port), st.at).kind, st.want);
  // The steps above spent one resend. The loop makes numbers 2 to 8, from 2 s to 3.2 s, so the try
  // at 3.4 s finds none left.
  rt::Duration at = 2s;
  for (int i = 2; i <= udpResends; i++, at += 200ms) ASSERT_EQ(init(1, from(1000), at).kind, udpResend) << i;
  EXPECT_EQ(init(1, from(1000), at).kind, udpDrop);  // the ninth
  EXPECT_EQ(s.st.UDPDuplicatesAnswered, 8u);

  // None at or after 10 s; the tick then forgets the entry, and the same
  // message 1 starts anew.
  auto w = init(2, from(2000), 20s);
  ASSERT_TRUE(t.answeredLocked(w.entry, {9}, 20s, nullptr));
  EXPECT_EQ(init(2, from(2000), 30s).kind, udpDrop);
  t.tickLocked(30s);
  EXPECT_EQ(t.pendingLocked(), 0);
  EXPECT_EQ(init(2, from(2000), 30s).kind, udpStart);
}

TEST_F(Table, CookiesWhenBusyBoundToAddressAndPort) {
  // Eight live entries of a prefix make it busy.
  for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(init(100 + i, from(static_cast<uint16_t>(3000 + i)), 0s).kind, udpStart);
  // The limit per prefix is 16, so eight entries are half of it and the ninth message must first
  // prove its address.
  auto c = init(1, from(4000), 0s);
  ASSERT_EQ(c.kind, udpCookie);
  EXPECT_EQ(init(1, from(4001), 0s, c.cookie).kind, udpCookie);  // another port
  EXPECT_EQ(init(1, from(4000), 0s, c.cookie).kind, udpStart);
  EXPECT_EQ(s.st.UDPCookiesAccepted, 1u);

  // Valid across one rotation of the secret, refused after the second.
  auto c2 = init(2, from(5000), 0s);
  ASSERT_EQ(c2.kind, udpCookie);
  t.tickLocked(120s);
  EXPECT_EQ(init(2, from(5000), 120s, c2.cookie).kind, udpStart);
  auto c3 = init(3, from(5001), 120s);
  ASSERT_EQ(c3.kind, udpCookie);
  t.tickLocked(240s);
  EXPECT_EQ(init(3, from(5001), 240s, c3.cookie).kind, udpStart);
  // Two rotations pass before this cookie comes back. The verdict is a new cookie and not a start,
  // because the eight unanswered entries still keep the prefix busy.
  auto c4 = init(4, from(5002), 240s);
  t.tickLocked(360s);
  t.tickLocked(480s);
  EXPECT_EQ(init(4, from(5002), 480s, c4.cookie).kind, udpCookie);
}

TEST_F(Table, CookieCapsPerPrefixAndSecond) {
  for (uint32_t i = 0; i < 8; i++) (void)init(100 + i, from(static_cast<uint16_t>(3000 + i)), 0s);
  for (int i = 0; i < 16; i++) ASSERT_EQ(init(1, from(static_cast<uint16_t>(6000 + i)), 500ms).kind, udpCookie);
  EXPECT_EQ(init(1, from(7000), 900ms).kind, udpDrop);
  EXPECT_EQ(s.st.UDPCookiesCapped, 1u);
  // The cap counts whole seconds: 500 ms and 900 ms share one, and at 1 s the count starts over
  // though the sixteen cookies are only half a second old.
  EXPECT_EQ(init(1, from(7000), 1s).kind, udpCookie);  // a new second
}

TEST_F(Table, RoomEvictsOnlyFinishedEntries) {
  s.pre = 4;
  s.per = 4;
  bool cancelled = false;
  std::vector<udpEntryPtr> live;
  for (uint32_t i = 0; i < 4; i++) {
    // Each from its own prefix, so no cookie is asked for below half.
    auto a = from(1, ("198.51.100." + std::to_string(i + 1)).c_str());
    auto v = init(i, a, 0s);
    // The table also asks for cookies as it fills up as a whole, so a start may need a second try.
    if (v.kind == udpCookie) v = init(i, a, 0s, v.cookie);
    ASSERT_EQ(v.kind, udpStart) << i;
    live.push_back(v.entry);
  }
  auto a = from(1, "203.0.113.9");
  auto v = init(10, a, 0s);
  ASSERT_EQ(v.kind, udpCookie);
  // A valid cookie proves the address but makes no room while all four entries still wait for
  // their answers.
  EXPECT_EQ(init(10, a, 0s, v.cookie).kind, udpDrop);
  EXPECT_EQ(s.st.UDPTableFull, 1u);
  ASSERT_TRUE(t.answeredLocked(live[1], {1}, 1s, [&] { cancelled = true; }));
  v = init(11, a, 2s);
  EXPECT_EQ(init(11, a, 2s, v.cookie).kind, udpStart);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(s.st.UDPEvicted, 1u);

  // Closing ends every entry and its wait.
  bool closedWait = false;
  ASSERT_TRUE(t.answeredLocked(live[2], {1}, 3s, [&] { closedWait = true; }));
  t.closeLocked();
  EXPECT_TRUE(closedWait);
  EXPECT_EQ(t.pendingLocked(), 0);
  // The test still holds this entry, but once the table is closed an answer for it is refused.
  EXPECT_FALSE(t.answeredLocked(live[3], {1}, 3s, nullptr));
}

TEST(ReadInit, ClassifiesAndSizesAnswers) {
  std::array<uint8_t, carrier::udpKeySize> node{};
  node.fill(3);
  auto keys = carrier::DeriveUDPKeys(node).value();
  std::vector<uint8_t> msg1(96, 1);
  for (size_t size : {639, 640, 1200}) {
    std::vector<uint8_t> d;
    ASSERT_TRUE(keys.SealInit(d, msg1, {}, size));
    udpRead r = readInit(keys, d);
    EXPECT_EQ(r.kind, size < 640 ? udpReadShort : udpReadInit) << size;
    if (r.kind != udpReadInit) continue;
    EXPECT_EQ(std::vector<uint8_t>(r.msg1.begin(), r.msg1.end()), msg1);
    for (int i = 0; i < 20; i++) {
      auto c = sealCookieAnswer(keys, size, r.echo, {});
      ASSERT_TRUE(c);
      EXPECT_GE(c->size(), 65u);
      EXPECT_LE(c->size(), 256u);
      std::vector<uint8_t> msg2(200, 2);
      auto a = sealResponseAnswer(keys, 1, msg2, size, r.echo);
      ASSERT_TRUE(a);
      EXPECT_GE(a->size(), msg2.size() + 59);
      // An answer never outgrows its request, so a forged source address cannot be used to
      // multiply traffic.
      EXPECT_LE(a->size(), size);
    }
  }
  std::vector<uint8_t> junk(700, 9);
  EXPECT_EQ(readInit(keys, junk).kind, udpReadJunk);
  std::vector<uint8_t> other;
  // Sealed under the right keys but of another type. At 65 bytes it is also under 640, so the type
  // must be judged before the size.
  ASSERT_TRUE(keys.SealCookie(other, 65, {}, {}, {}));
  EXPECT_EQ(readInit(keys, other).kind, udpReadNotInit);
}

}  // namespace
}  // namespace vrx::node
