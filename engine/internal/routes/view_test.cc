/*
 * Checks route choice, source addresses, DNS server selection and snapshot replacement on
 * hand-built tables, without reading the system's. The helpers P, If and R build prefixes,
 * interfaces and routes, and each test loads them through Set or through a reader function given
 * to the View. Interfaces are told apart by LUID, so an expected result is mostly just that
 * number.
 */
#include <gtest/gtest.h>

#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/testing.h"

namespace vrx::routes {
namespace {

using rt::testing::A;

Prefix P(const char* s, int bits) { return Prefix{A(s), bits}; }

Interface If(uint64_t luid, bool up, uint32_t m4, std::vector<Addr> addrs = {}, std::vector<Addr> dns = {}) {
  Interface i;
  i.LUID = luid;
  // Index equals the LUID, so the zone in fe80::1%12 names the interface with LUID 12. Both
  // families get the same metric.
  i.Index = static_cast<uint32_t>(luid);
  i.Up = up;
  i.Metric4 = m4;
  i.Metric6 = m4;
  i.Addrs = std::move(addrs);
  i.DNS = std::move(dns);
  return i;
}

Route R(Prefix p, uint64_t luid, uint32_t metric = 0) { return Route{p, luid, A("0.0.0.0"), metric}; }

TEST(View, RouteChoice) {
  struct Case {
    const char* name;
    Table table;
    uint64_t hide;
    const char* dst;
    uint64_t want;  // 0: nothing found
  };
  // The cost is the interface metric plus the route metric. In the tie, LUID 2 costs 30 + 5 and
  // LUID 1 costs 20 + 15, both 35, so the first listed stays. In the route metric case 0 + 100
  // loses to 50 + 0. In the zone case LUID 3 would win with 0 against 100, but %12 rules it out.
  const Case cases[] = {
      {"lower interface metric wins",
       {{R(P("0.0.0.0", 0), 2), R(P("0.0.0.0", 0), 1)}, {If(1, true, 25), If(2, true, 35)}},
       0, "198.51.100.1", 1},
      {"equal cost keeps the first listed",
       {{R(P("0.0.0.0", 0), 2, 5), R(P("0.0.0.0", 0), 1, 15)}, {If(1, true, 20), If(2, true, 30)}},
       0, "198.51.100.1", 2},
      {"route metric adds to the interface's",
       {{R(P("0.0.0.0", 0), 1, 100), R(P("0.0.0.0", 0), 2, 0)}, {If(1, true, 0), If(2, true, 50)}},
       0, "198.51.100.1", 2},
      {"a longer prefix on a down interface loses",
       {{R(P("192.0.2.0", 24), 1), R(P("0.0.0.0", 0), 2)}, {If(1, false, 0), If(2, true, 50)}},
       0, "192.0.2.7", 2},
      {"a longer prefix wins over cost",
       {{R(P("0.0.0.0", 0), 2), R(P("192.0.2.0", 24), 1, 1000)}, {If(1, true, 0), If(2, true, 0)}},
       0, "192.0.2.7", 1},
      {"hidden interface is skipped",
       {{R(P("0.0.0.0", 0), 9), R(P("0.0.0.0", 0), 1, 50)}, {If(9, true, 0), If(1, true, 0)}},
       9, "203.0.113.9", 1},
      {"nothing outside the hidden interface",
       {{R(P("0.0.0.0", 0), 9), R(P("10.0.0.0", 8), 1)}, {If(9, true, 0), If(1, true, 0)}},
       9, "203.0.113.9", 0},
      {"mapped address routes as IPv4",
       {{R(P("192.0.2.0", 24), 1), R(P("::", 0), 2)}, {If(1, true, 0), If(2, true, 0)}},
       0, "::ffff:192.0.2.1", 1},
      {"families never cross",
       {{R(P("0.0.0.0", 0), 1)}, {If(1, true, 0)}},
       0, "2001:db8::1", 0},
      {"a route whose interface is unknown is skipped",
       {{R(P("0.0.0.0", 0), 7), R(P("0.0.0.0", 0), 1, 500)}, {If(1, true, 0)}},
       0, "198.51.100.1", 1},
      {"a zone requires its interface",
       {{R(P("fe80::", 64), 3), R(P("fe80::", 64), 12, 100)}, {If(3, true, 0), If(12, true, 0)}},
       0, "fe80::1%12", 12},
  };
  for (const auto& c : cases) {
    View v;
    v.Set(c.table);
    v.Exclude(c.hide);
    auto got = v.Pick(A(c.dst));
    if (c.want == 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->LUID, c.want) << c.name;
    }
  }
}

// An empty table counts as loaded, while nullopt takes the view back to unloaded. Lookups on an
// unloaded view return empty results rather than fail.
TEST(View, UnloadedAnswersNothing) {
  View v;
  EXPECT_FALSE(v.Loaded());
  EXPECT_FALSE(v.PickRoute(A("192.0.2.1")));
  EXPECT_TRUE(v.DNSServers().empty());
  v.Set(Table{});
  EXPECT_TRUE(v.Loaded());
  v.Set(std::nullopt);
  EXPECT_FALSE(v.Loaded());
}

TEST(View, SourceAddress) {
  auto i = If(1, true, 0, {A("fe80::5%1"), A("192.0.2.10"), A("2001:db8::10"), A("169.254.3.3")});
  struct Case {
    const char* dst;
    const char* want;
  } cases[] = {
      {"198.51.100.1", "192.0.2.10"},
      {"::ffff:198.51.100.1", "192.0.2.10"},
      {"169.254.9.9", "169.254.3.3"},
      {"2001:db8::99", "2001:db8::10"},
      {"fe80::9", "fe80::5%1"},
  };
  for (auto c : cases) {
    auto got = i.Source(A(c.dst));
    ASSERT_TRUE(got) << c.dst;
    EXPECT_EQ(*got, A(c.want)) << c.dst;
  }
  // An interface with only IPv4 addresses has no source for an IPv6 destination.
  EXPECT_FALSE(If(1, true, 0, {A("192.0.2.10")}).Source(A("2001:db8::1")));
}

TEST(View, UsableServers) {
  auto got = usableServers({A("fec0:0:0:ffff::1"), A("0.0.0.0"), A("192.0.2.53"), A("192.0.2.53"), A("::"),
                            A("ff02::fb"), A("::ffff:192.0.2.53"), A("2001:db8::53")});
  EXPECT_EQ(got, (std::vector<Addr>{A("192.0.2.53"), A("2001:db8::53")}));
}

TEST(View, DNSServers) {
  // LUID 9 holds the cheapest default route of both families, and LUID 2 the other IPv4 one at
  // cost 40 + 10 without servers. LUID 3 has the lowest metric of the up interfaces besides 9, but
  // only an unusable server; LUID 4 has a lower one still but is down.
  Table t{{R(P("0.0.0.0", 0), 9), R(P("::", 0), 9), R(P("10.0.0.0", 8), 1), R(P("0.0.0.0", 0), 2, 10)},
          {If(9, true, 0, {}, {A("198.51.100.53")}), If(1, true, 30, {}, {A("10.0.0.53")}),
           If(2, true, 40, {}, {}), If(3, true, 20, {}, {A("0.0.0.0")}), If(4, false, 1, {}, {A("192.0.2.4")}),
           If(5, true, 35, {}, {A("192.0.2.5")})}};
  View v;
  v.Set(t);
  EXPECT_EQ(v.DNSServers(), (std::vector<Addr>{A("198.51.100.53")}));
  EXPECT_EQ(v.DNSServers(A("10.1.2.3")), (std::vector<Addr>{A("10.0.0.53")}));
  // Hidden, the default route's interface has no servers: the up interface
  // with the lowest metric that has usable ones answers.
  v.Exclude(9);
  EXPECT_EQ(v.DNSServers(), (std::vector<Addr>{A("10.0.0.53")}));
  // Zero hides nothing, and the loaded table answers again without another Set.
  v.Exclude(0);
  EXPECT_EQ(v.DNSServers(), (std::vector<Addr>{A("198.51.100.53")}));
}

TEST(View, RefreshKeepsTheSnapshotOnFailure) {
  int calls = 0;
  View v([&]() -> Result<std::optional<Table>> {
    if (++calls == 2) return errs::New("boom");
    // The route's LUID is the number of the call, so the picked LUID tells which read is in force:
    // 1 after the failed second read, 3 after the third.
    return std::optional<Table>(Table{{R(P("0.0.0.0", 0), static_cast<uint64_t>(calls))}, {If(1, true, 0), If(3, true, 0)}});
  });
  ASSERT_TRUE(v.Refresh());
  EXPECT_FALSE(v.Refresh());
  ASSERT_TRUE(v.Pick(A("192.0.2.1")));
  EXPECT_EQ(v.Pick(A("192.0.2.1"))->LUID, 1u);
  ASSERT_TRUE(v.Refresh());
  EXPECT_EQ(v.Pick(A("192.0.2.1"))->LUID, 3u);
}

TEST(View, DuplicateLUIDKeepsTheFirstInterface) {
  View v;
  // The route resolves to the first entry, which is down. The second entry is up but must not be
  // used in its place.
  v.Set(Table{{R(P("0.0.0.0", 0), 1)}, {If(1, false, 0), If(1, true, 0)}});
  EXPECT_FALSE(v.Pick(A("192.0.2.1")));
}

}  // namespace
}  // namespace vrx::routes
