/*
 * Checks the stored record from text to struct and back. Small helpers assemble JSON fragments by
 * hand, so decodeState meets damaged input that encodeState would not be asked to write, and each
 * case compares both what survived and how many items were dropped. Further tests cover the limits
 * on networks and nodes, expiry, the exact bytes written, which link fields each digest follows,
 * and the clipping of reasons. Times are passed in as plain numbers, so no result depends on the
 * clock.
 */
#include "engine/internal/engine/state.h"

#include <gtest/gtest.h>

namespace vrx::engine {
namespace {

// Gives a string of the length validKeyHash and validNetworkKey ask for. A lower-case hex digit
// makes it well formed; passing 'A' or 'B' makes one that must be refused for its case alone.
std::string hex32(char c) { return std::string(32, c); }

// The smallest node record that loads: a link and nothing else, every other field being left at
// its default. The id goes in unescaped, so it must not hold quotes or backslashes.
std::string nodeEntry(std::string_view id) { return "\"" + std::string(id) + "\":{\"link\":\"" + hex32('a') + "\"}"; }

// Yields one member without outer braces, so callers can join several with commas inside
// "networks". The nodes argument is itself such a joined list, usually made by nodeEntry.
std::string networkDoc(std::string_view key, int64_t seen, const std::string& nodes) {
  return "\"" + std::string(key) + "\":{\"seen\":" + std::to_string(seen) + ",\"nodes\":{" + nodes + "}}";
}

TEST(StateFile, LoadKeepsWhatIsValid) {
  const std::string okKey = hex32('1');
  const std::string transport = "{\"key\":\"" + hex32('b') + "\",\"t\":\"tls:443\"}";
  // Grows from 7 bytes in steps of 6 to 259 and is then cut to 257, one byte over transportsMax.
  std::string longList = "tls:443";
  while (longList.size() < 257) longList += ",tls:1";
  longList.resize(257);
  // The counts are of map entries that survive, while dropped adds up over all members. Text as
  // timestamp costs one item, yet the revocation beside it stays. In "node records" all three
  // nodes go, one of them for a probe interval 1 ms above probeEveryMaxMs; the emptied network
  // then disappears too, without being counted as a fourth item.
  struct {
    const char* name;
    std::string doc;
    size_t dropped;
    size_t addrs, revoked, transports, networks;
    uint64_t last;
  } cases[] = {
      {"not JSON", "{\"lastTimestamp\":", 1, 0, 0, 0, 0, 0},
      {"an array", "[]", 1, 0, 0, 0, 0, 0},
      {"empty object", "{}", 0, 0, 0, 0, 0, 0},
      {"timestamp as text", "{\"lastTimestamp\":\"7\",\"revoked\":{\"a\":\"x\"}}", 1, 0, 1, 0, 0, 0},
      {"negative timestamp", "{\"lastTimestamp\":-1}", 1, 0, 0, 0, 0, 0},
      {"keys in any case", "{\"LASTTIMESTAMP\":7,\"unknown\":[1]}", 0, 0, 0, 0, 0, 7},
      {"map not an object", "{\"nodeAddrs\":[],\"revoked\":\"x\",\"transports\":1,\"networks\":true}", 4, 0, 0, 0, 0,
       0},
      {"address records",
       "{\"nodeAddrs\":{\"a\":{\"host\":\"h\",\"addrs\":[\"1.2.3.4\",\"junk\"]},\"b\":{\"addrs\":[]},\"c\":{\"host\":1},"
       "\"d\":null}}",
       3, 1, 0, 0, 0, 0},
      {"revocations", "{\"revoked\":{\"a\":\"other marker\",\"b\":\"\",\"c\":5}}", 2, 0, 1, 0, 0, 0},
      {"transports",
       "{\"transports\":{\"a\":" + transport + ",\"b\":{\"key\":\"" + hex32('B') + "\",\"t\":\"tls:443\"},\"c\":{\"key\":\"" +
           hex32('b') + "\",\"t\":\"" + longList + "\"},\"d\":{\"key\":\"" + hex32('b') + "\",\"t\":\"bogus\"}}}",
       3, 0, 0, 1, 0, 0},
      {"network keys and seen",
       "{\"networks\":{" + networkDoc(okKey, 5, nodeEntry("a")) + "," + networkDoc(hex32('0'), 5, nodeEntry("a")) + "," +
           networkDoc(hex32('A'), 5, nodeEntry("a")) + "," + networkDoc(hex32('2'), 0, nodeEntry("a")) + "}}",
       3, 0, 0, 0, 1, 0},
      {"node ids",
       "{\"networks\":{" +
           networkDoc(okKey, 5,
                      nodeEntry("a") + "," + nodeEntry("auto") + "," + nodeEntry("Upper") + "," +
                          nodeEntry(std::string(33, 'x'))) +
           "}}",
       3, 0, 0, 0, 1, 0},
      {"node records",
       "{\"networks\":{" +
           networkDoc(okKey, 5,
                      "\"a\":{\"link\":\"" + hex32('a') + "\",\"mode\":\"quic\"},\"b\":{\"link\":\"" + hex32('a') +
                          "\",\"probeEveryMs\":86400001},\"c\":{\"link\":\"" + hex32('a') + "\",\"updated\":-1}") +
           "}}",
       3, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, dropped] = decodeState(c.doc);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(s.NodeAddrs.size(), c.addrs);
    EXPECT_EQ(s.Revoked.size(), c.revoked);
    EXPECT_EQ(s.Transports.size(), c.transports);
    EXPECT_EQ(s.Networks.size(), c.networks);
    EXPECT_EQ(s.LastTimestamp, c.last);
  }
}

// The steps after the first build on one another: the record many is decoded with 64 networks
// left, then stored into, then refreshed, so their order matters.
TEST(StateFile, BoundsOnNetworks) {
  // 300 nodes in one network: the 256 smallest ids stay.
  std::string nodes;
  // Ids run from n1000 to n1299. Equal length makes text order match number order, so the 256
  // smallest end at n1255 and the other 44 are dropped.
  for (int i = 0; i < 300; i++) nodes += (i ? "," : "") + nodeEntry("n" + std::to_string(1000 + i));
  auto [one, dropped] = decodeState("{\"networks\":{" + networkDoc(hex32('1'), 5, nodes) + "}}");
  EXPECT_EQ(dropped, 44u);
  ASSERT_EQ(one.Networks.begin()->second.nodes.size(), 256u);
  EXPECT_EQ(one.Networks.begin()->second.nodes.rbegin()->first, "n1255");

  // 65 networks: the one seen longest ago goes (the smaller key on a tie).
  std::string nets;
  for (int i = 0; i < 65; i++) {
    // Room for 32 hex digits and the terminating zero.
    char key[33];
    snprintf(key, sizeof key, "%032x", i + 1);
    // Keys 1 and 2 share seen 10 and the rest lie between 102 and 164, so the tie decides which
    // single network goes first.
    nets += (i ? "," : "") + networkDoc(key, i < 2 ? 10 : 100 + i, nodeEntry("a"));
  }
  auto [many, evicted] = decodeState("{\"networks\":{" + nets + "}}");
  EXPECT_EQ(evicted, 1u);
  EXPECT_EQ(many.Networks.size(), 64u);
  EXPECT_FALSE(many.Networks.count(std::string(31, '0') + "1"));
  EXPECT_TRUE(many.Networks.count(std::string(31, '0') + "2"));

  // Storing into a new network when 64 are known evicts the oldest first.
  EXPECT_TRUE(storeNetworkNode(many, hex32('f'), "a", networkNode{hex32('a')}, 1000));
  EXPECT_EQ(many.Networks.size(), 64u);
  EXPECT_FALSE(many.Networks.count(std::string(31, '0') + "2"));
  // An equal entry only refreshes seen, at most once an hour.
  EXPECT_FALSE(storeNetworkNode(many, hex32('f'), "a", networkNode{hex32('a')}, 1000 + networkSeenEveryMs - 1));
  EXPECT_TRUE(storeNetworkNode(many, hex32('f'), "a", networkNode{hex32('a')}, 1000 + networkSeenEveryMs));

  // At load: seen in the future comes down to now, 91 days ago goes.
  int64_t now = int64_t(1) << 41;
  state aged;
  // The initializer is positional: the last value is updated, after the four rates, probeEveryMs
  // and lastFailure. Both seen and updated lie ahead of now.
  aged.Networks[hex32('1')] = network{now + 5000, {{"a", networkNode{hex32('a'), "", "", 0, 0, 0, 0, 0, 0, now + 7}}}};
  aged.Networks[hex32('2')] = network{now - 91 * 24 * 3600 * 1000LL, {{"a", networkNode{hex32('a')}}}};
  EXPECT_TRUE(expireNetworks(aged, now));
  ASSERT_EQ(aged.Networks.size(), 1u);
  EXPECT_EQ(aged.Networks.begin()->second.seen, now);
  EXPECT_EQ(aged.Networks.begin()->second.nodes["a"].updated, now);
  // A second run at the same time finds nothing to do, so loading an already corrected record does
  // not report a change.
  EXPECT_FALSE(expireNetworks(aged, now));
}

TEST(StateFile, ExactBytes) {
  state s;
  // Above 2^53, so a detour through a double anywhere would alter the last digits.
  s.LastTimestamp = 1700000000000000001ULL;
  // Inserted before "a" on purpose; the expected text has "a" first because the map sorts its
  // keys.
  s.NodeAddrs["b"] = {"Node.Example", {"192.0.2.1", "2001:db8::1"}};
  s.NodeAddrs["a"] = {"h", {}};
  s.Revoked["a"] = std::string(64, 'c');
  s.Transports["a"] = {hex32('d'), "tls:443,udp:20000-20999"};
  s.Networks[hex32('e')] = network{42, {{"a", networkNode{hex32('f'), "udp", "lossy <path>", 1, 0, 3, 0, 60000, 0, 41}}}};
  std::string want =
      "{\"lastTimestamp\":1700000000000000001,"
      "\"nodeAddrs\":{\"a\":{\"host\":\"h\",\"addrs\":[]},\"b\":{\"host\":\"Node.Example\",\"addrs\":[\"192.0.2.1\","
      "\"2001:db8::1\"]}},"
      "\"revoked\":{\"a\":\"" +
      std::string(64, 'c') +
      "\"},"
      "\"transports\":{\"a\":{\"key\":\"" +
      hex32('d') +
      "\",\"t\":\"tls:443,udp:20000-20999\"}},"
      "\"networks\":{\"" +
      hex32('e') + "\":{\"seen\":42,\"nodes\":{\"a\":{\"link\":\"" + hex32('f') +
      "\",\"mode\":\"udp\",\"reason\":\"lossy \\u003cpath\\u003e\",\"downUDP\":1,\"downTCP\":3,\"probeEveryMs\":60000,"
      "\"updated\":41}}}}}";
  EXPECT_EQ(encodeState(s), want);
  // Omitted fields must come back as their defaults, or the comparison with s fails.
  auto [back, dropped] = decodeState(want);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(back, s);
  // The timestamp is written even when zero, unlike the empty maps.
  EXPECT_EQ(encodeState(state{}), "{\"lastTimestamp\":0}");
}

TEST(StateFile, DigestsFollowTheirFields) {
  link::Link base;
  base.Host = "Node.Example";
  base.NodeKey.fill(1);
  base.Transports = *link::ParseTransports("tls:443");
  base.SNI = "cdn.example";
  base.Label = "home";
  std::array<uint8_t, 32> sec{};
  sec.fill(0x55);
  base.Secret = secret::KeyFromArray(sec);
  // Digests of the unedited link, which every case below is compared with.
  auto h = linkHash(base), r = revokedMarker(base), m = memoryLink(base);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(r.size(), 64u);
  EXPECT_TRUE(validKeyHash(m));
  // Each flag says whether that digest must change. Together the rows show that linkHash follows
  // host, key, pin, transports and server name; revokedMarker follows key and secret; memoryLink
  // follows host and key. A new secret thus alters the revocation marker but leaves the remembered
  // carrier mode attached.
  struct {
    const char* name;
    std::function<void(link::Link&)> edit;
    bool hash, marker, memory;
  } cases[] = {
      {"label", [](link::Link& l) { l.Label = "x"; }, false, false, false},
      {"host case", [](link::Link& l) { l.Host = "node.EXAMPLE"; }, false, false, false},
      {"host", [](link::Link& l) { l.Host = "other.example"; }, true, false, true},
      {"key", [](link::Link& l) { l.NodeKey.fill(2); }, true, true, true},
      {"pin", [](link::Link& l) { l.Pin.fill(3); }, true, false, false},
      {"transports", [](link::Link& l) { l.Transports = *link::ParseTransports("tls:8443"); }, true, false, false},
      {"server name", [](link::Link& l) { l.SNI = "x.example"; }, true, false, false},
      {"secret", [](link::Link& l) { l.Secret = {}; }, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so edits don't add up.
    link::Link l = base;
    c.edit(l);
    // Comparing the inequality with the flag tests both directions: a digest that changes when it
    // should stay fails as well.
    EXPECT_EQ(linkHash(l) != h, c.hash);
    EXPECT_EQ(revokedMarker(l) != r, c.marker);
    EXPECT_EQ(memoryLink(l) != m, c.memory);
  }
}

TEST(StateFile, ReasonsAreClipped) {
  std::string reason(255, 'a');
  // A cut at 256 bytes would keep half of this character, so the clip must step back to 255.
  reason += "\xc3\xa9";  // bytes 255 and 256 are one character
  reason += std::string(43, 'b');
  EXPECT_EQ(clipReason(reason), std::string(255, 'a'));
  // Two bad bytes in a row give one replacement character, not two.
  EXPECT_EQ(clipReason("ok\xff\xfe!"), "ok\xef\xbf\xbd!");
  EXPECT_EQ(clipReason(std::string(256, 'z')).size(), 256u);
}

}  // namespace
}  // namespace vrx::engine
