/*
 * Checks the resolver file parsers on literal text, then the whole path from kernel tables to View
 * answers inside real network namespaces. The Uplinks fixture builds a client with two uplinks and
 * a capture interface, and points SystemFiles at a temporary directory. Each View gets the
 * fixture's read() as its reader, so a refresh enters the client namespace, calls ReadSystem and
 * leaves again. Tests that use the fixture are skipped where namespaces cannot be made.
 */
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/testing.h"

namespace vrx::routes {
namespace {

namespace nt = netnstest;

using rt::testing::A;

// The stub and the capture's DNS address drop out while the others keep their order. The second
// text covers a bracketed address with port and name, an IPv4 address with a port, and a word that
// is no address.
TEST(ReadSystem, ParsesServerLists) {
  EXPECT_EQ(parseResolvConf("# comment\nnameserver 127.0.0.53\nnameserver 192.0.2.53\n"
                            "options edns0\nnameserver\t2001:db8::53\nnameserver 198.18.0.2\nsearch lan\n"),
            (std::vector<Addr>{A("192.0.2.53"), A("2001:db8::53")}));
  EXPECT_EQ(parseResolvedLink("# state\nLLMNR=yes\nSERVERS=192.0.2.1 [2001:db8::1]:53#dns.example 192.0.2.2:5353"
                              " fd58:a6c2:93d1::2 bogus\nDOMAINS=lan\n"),
            (std::vector<Addr>{A("192.0.2.1"), A("2001:db8::1"), A("192.0.2.2")}));
}

// The later search line replaces the earlier one and its letter case is kept; entries with '~' are
// passed over until home.example.
TEST(ReadSystem, ParsesSuffixes) {
  EXPECT_EQ(parseResolvConfSuffix("search old.example\nnameserver 192.0.2.1\nsearch Office.Example lan\n"),
            "Office.Example");
  EXPECT_EQ(parseResolvConfSuffix("nameserver 192.0.2.1\n"), "");
  EXPECT_EQ(parseResolvedLinkSuffix("SERVERS=192.0.2.1\nDOMAINS=~. ~corp home.example\n"), "home.example");
  EXPECT_EQ(parseResolvedLinkSuffix("DOMAINS=~.\n"), "");
}

// Two uplinks of different metrics and a "capture" interface that holds the
// better default route, as while the engine captures.
class Uplinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nt::Unavailable()) GTEST_SKIP() << *why;
    client = *nt::Namespace::New("rc");
    r1 = *nt::Namespace::New("r1");
    r2 = *nt::Namespace::New("r2");
    ASSERT_TRUE(nt::Link(*client, "up1", *r1, "down1"));
    ASSERT_TRUE(nt::Link(*client, "up2", *r2, "down2"));
    capture = *nt::Namespace::New("rcap");
    ASSERT_TRUE(nt::Link(*client, "cap", *capture, "capx"));
    for (const char* cmd : {
             "addr add 10.1.0.2/24 dev up1", "addr add 10.2.0.2/24 dev up2",
             "addr add fd01::2/64 dev up1 nodad",
             "addr add 198.18.0.1/30 dev cap", "route add default via 10.1.0.1 dev up1 metric 100",
             "route add default via 10.2.0.1 dev up2 metric 200", "route add 10.9.0.0/16 via 10.2.0.1 dev up2 metric 300",
             "route add default dev cap metric 5", "-6 route add default via fd01::1 dev up1 metric 100"}) {
      auto r = client->IP(cmd);
      ASSERT_TRUE(r) << r.error().Message();
    }
    ASSERT_TRUE(r1->IP("addr add 10.1.0.1/24 dev down1"));
    ASSERT_TRUE(r2->IP("addr add 10.2.0.1/24 dev down2"));
    dir = std::filesystem::temp_directory_path() / ("vrx-routes-" + client->Name());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.53\nnameserver 198.18.0.2\nnameserver 10.1.0.1\n";
    // This path is never created, so ReadSystem takes the branch without resolved and reads
    // resolv.conf.
    files.resolvedConf = (dir / "none").string();
    files.resolvConf = (dir / "resolv.conf").string();
  }
  void TearDown() override {
    // TearDown runs even after a skip in SetUp, when dir is still empty.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  Result<std::optional<Table>> read() {
    // A netlink socket belongs to the namespace it was opened in, so the thread must be inside
    // before ReadSystem runs. The temporary files stay reachable, because only the network
    // namespace changes.
    nt::Enter in(*client);
    if (!in.ok()) return errs::New("cannot enter the namespace");
    return ReadSystem(files);
  }
  // Interface indexes are per namespace, so the name has to be looked up inside the client; 0
  // means there is no such interface.
  uint32_t index(const char* name) {
    nt::Enter in(*client);
    return if_nametoindex(name);
  }

  std::unique_ptr<nt::Namespace> client, r1, r2, capture;
  std::filesystem::path dir;
  SystemFiles files;
};

TEST_F(Uplinks, PicksTheInterfaceAndSourceOutsideTheCapture) {
  View v([this] { return read(); });
  ASSERT_TRUE(v.Refresh());
  const uint32_t cap = index("cap"), up1 = index("up1"), up2 = index("up2");

  auto picked = v.PickRoute(A("203.0.113.9"));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->Interface.Index, cap);

  // Exclude expects a LUID, and on Linux the index is the same number.
  v.Exclude(cap);
  struct Case {
    const char* dst;
    uint32_t want;
    const char* source;
  } cases[] = {
      {"203.0.113.9", up1, "10.1.0.2"},
      {"::ffff:203.0.113.9", up1, "10.1.0.2"},
      {"10.9.4.4", up2, "10.2.0.2"},
      {"10.2.0.77", up2, "10.2.0.2"},
      {"2001:db8::9", up1, "fd01::2"},
  };
  for (auto c : cases) {
    auto p = v.PickRoute(A(c.dst));
    ASSERT_TRUE(p) << c.dst;
    EXPECT_EQ(p->Interface.Index, c.want) << c.dst;
    EXPECT_EQ(p->Interface.LUID, c.want) << c.dst;
    auto src = p->Interface.Source(A(c.dst));
    ASSERT_TRUE(src) << c.dst;
    EXPECT_EQ(*src, A(c.source)) << c.dst;
  }
  EXPECT_EQ(v.PickRoute(A("203.0.113.9"))->Route.NextHop, A("10.1.0.1"));
  EXPECT_EQ(v.PickRoute(A("203.0.113.9"))->Route.Metric, 100u);
  // The stub and the capture's own address are never offered.
  EXPECT_EQ(v.DNSServers(), (std::vector<Addr>{A("10.1.0.1")}));

  // The better uplink goes down: the other takes over at the next refresh.
  ASSERT_TRUE(client->IP("link set up1 down"));
  ASSERT_TRUE(v.Refresh());
  // The exclusion outlives the refresh: cap still has the default route with metric 5, yet up2
  // must be picked.
  auto p = v.PickRoute(A("203.0.113.9"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Interface.Index, up2);
  // The only IPv6 default route ran through up1, so nothing is left to carry this destination.
  EXPECT_FALSE(v.PickRoute(A("2001:db8::9")));
}

TEST_F(Uplinks, ServersPerLinkFromResolved) {
  std::filesystem::create_directories(dir / "netif");
  // The file's existence selects the per-link branch. Its server must not appear in the answers,
  // because up2 has one of its own.
  std::ofstream(dir / "resolved.conf") << "nameserver 192.0.2.99\n";
  std::ofstream(dir / "netif" / std::to_string(index("up2"))) << "SERVERS=10.2.0.1 127.0.0.53\n";
  std::ofstream(dir / "netif" / std::to_string(index("up1"))) << "LLMNR=no\n";
  files.resolvedConf = (dir / "resolved.conf").string();
  files.resolvedLinks = (dir / "netif").string();
  View v([this] { return read(); });
  ASSERT_TRUE(v.Refresh());
  v.Exclude(index("cap"));
  // up1 has the default route but no servers of its own: the interface
  // with servers answers for the network.
  EXPECT_EQ(v.DNSServers(), (std::vector<Addr>{A("10.2.0.1")}));
  EXPECT_EQ(v.DNSServers(A("10.9.0.1")), (std::vector<Addr>{A("10.2.0.1")}));
}

}  // namespace
}  // namespace vrx::routes
