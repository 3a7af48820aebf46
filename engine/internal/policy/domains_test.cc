/*
 * Checks the compiled domain lists and the collection of geo references, which share one entry
 * grammar and one geosite bound. The lookups show that list position, not how specific an entry
 * is, decides the winner. The error cases compare the full message and also the wrapped errors,
 * since callers pick out ListError and ErrLimit by type.
 */
#include "engine/internal/policy/domains.h"

#include <gtest/gtest.h>

#include "engine/internal/policy/policytest/linear.h"

namespace vrx::policy {
namespace {

using lists = std::vector<std::vector<std::string>>;

TEST(DomainLists, First) {
  DomainLists none;
  EXPECT_EQ(none.First("example.com"), -1);
  auto empty = CompileDomainLists({}, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->First("example.com"), -1);

  lists l = {{"example.com"}, {"full:a.example.com"}};
  auto d = CompileDomainLists(l, nullptr);
  ASSERT_TRUE(d);
  // Both lists match this name, and the lower position wins even though list 1 names it exactly.
  EXPECT_EQ(d->First("a.example.com"), 0);
  EXPECT_EQ(d->First("example.com"), 0);
  // Letter case and a trailing dot in the looked-up name make no difference.
  EXPECT_EQ(d->First("B.Example.com."), 0);
  EXPECT_EQ(d->First("other.org"), -1);

  lists swapped = {{"full:a.example.com"}, {"example.com"}};
  d = CompileDomainLists(swapped, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->First("a.example.com"), 0);
  // The full: entry in list 0 does not cover other subdomains, so list 1 answers.
  EXPECT_EQ(d->First("b.example.com"), 1);

  policytest::TableGeo geo;
  geo.sites["geosite:ads"] = std::make_shared<policytest::FuncSite>([](std::string_view n) { return n == "ads.net"; });
  // Lists 1 and 2 both name geosite:ads, and the table has no geosite:missing, which then matches
  // nothing.
  lists withGeo = {{"keyword:zzz", "geosite:missing"}, {"geosite:ads", "keyword:track"}, {"geosite:ads"}};
  d = CompileDomainLists(withGeo, &geo);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->First("ads.net"), 1);
  EXPECT_EQ(d->First("tracker.org"), 1);
  EXPECT_EQ(d->First("zzz.org"), 0);
  // Two lists share the reference, yet the source is asked for it once.
  EXPECT_EQ(geo.asked["geosite:ads"], 1);
  d = CompileDomainLists(withGeo, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->First("ads.net"), -1);
}

TEST(DomainLists, Errors) {
  lists big(3, lists::value_type{"a.com"});
  // Over the bound for one list, while the three lists together hold only 2002 entries, well under
  // the total.
  big[2].assign(2000, "a.com");
  // Each list stays under 1024, so only the sum, 17 * 1000 = 17000, breaks a bound.
  lists total(17, lists::value_type(1000, "a.com"));
  lists sites(1);
  // One more than 64 distinct categories, in a list whose length is fine.
  for (int i = 0; i < 65; ++i) sites[0].push_back("geosite:c" + std::to_string(i));
  struct tc {
    std::string name;
    lists l;
    std::string want;
    int index;  // of the ListError; -1: none
    bool limit;
  };
  const std::vector<tc> cases = {
      {"empty list", {{"a.com"}, {}}, "policy: invalid rule: domain list 1: it sets no domain", 1, false},
      {"too long", big, "policy: invalid rule: policy: beyond a bound: domain list 2: 2000 domains, at most 1024", 2, true},
      {"total", total, "policy: invalid rule: policy: beyond a bound: 17000 domains in all lists, at most 16384", -1, true},
      {"257 lists", lists(257, lists::value_type{"a.com"}),
       "policy: invalid rule: policy: beyond a bound: 257 domain lists, at most 256", -1, true},
      {"geoip", {{"a.com"}, {"a.com", "geoip:ru"}},
       "policy: invalid rule: domain list 1: domains entry \"geoip:ru\": geoip: names addresses; put it in ips", 1, false},
      {"bad entry", {{"*.a.com"}},
       "policy: invalid rule: domain list 0: domains entry \"*.a.com\": no leading dot or wildcard: example.com already "
       "matches its subdomains",
       0, false},
      {"65 sites", sites, "policy: invalid rule: policy: beyond a bound: 65 distinct geosite categories, at most 64", -1,
       true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = CompileDomainLists(c.l, nullptr);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.want);
    EXPECT_TRUE(errs::Is(d.error(), ErrInvalid));
    EXPECT_EQ(errs::Is(d.error(), ErrLimit), c.limit);
    const ListError* le = errs::As<ListError>(d.error());
    // Bounds on all lists together have no single list to blame, so no ListError is expected
    // there.
    EXPECT_EQ(le ? le->Index : -1, c.index);
  }
}

TEST(GeoRefs, Lists) {
  // Listed out of decision order on purpose: rule b has the lower Order and is read first. The ID
  // with a space shows that IDs are not checked here.
  std::vector<Rule> rules = {
      Rule{.ID = "Bad ID", .Order = 5, .Domains = {"GEOSITE:CN@ads"}},
      Rule{.ID = "b", .Order = 1, .Domains = {"geosite:cn", "example.com"}, .IPs = {"geoip:ru", "10.0.0.0/8"}},
  };
  lists l = {{"geosite:cn", "geosite:ads"}};
  auto refs = GeoRefs(rules, l);
  ASSERT_TRUE(refs) << refs.error().Message();
  std::vector<std::string> got;
  for (const auto& r : *refs) got.push_back(r.String());
  // Rule b gives geosite:cn and geoip:ru, then the other rule gives geosite:cn@ads in lower case.
  // The list's geosite:cn is a repeat and is dropped, leaving geosite:ads last.
  EXPECT_EQ(got, (std::vector<std::string>{"geosite:cn", "geoip:ru", "geosite:cn@ads", "geosite:ads"}));

  // Only domains, ips and lists can fail.
  rules[0].Ports = {"not a port"};
  rules[0].Action = "";
  EXPECT_TRUE(GeoRefs(rules, l));
  rules[1].IPs = {"geosite:x"};
  auto bad = GeoRefs(rules, l);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "policy: invalid rule: rule b: ips entry \"geosite:x\": geosite: names domains; put it in domains");
  auto badList = GeoRefs({}, lists{{"ok.com"}, {"geoip:ru"}});
  ASSERT_FALSE(badList);
  ASSERT_NE(errs::As<ListError>(badList.error()), nullptr);
  EXPECT_EQ(errs::As<ListError>(badList.error())->Index, 1);

  // The bound covers rules and lists together.
  std::vector<Rule> many(1, Rule{.ID = "a"});
  // 40 categories here and 25 in the list below are each within 64, but together they make 65.
  for (int i = 0; i < 40; ++i) many[0].Domains.push_back("geosite:r" + std::to_string(i));
  lists more(1);
  for (int i = 0; i < 25; ++i) more[0].push_back("geosite:l" + std::to_string(i));
  auto over = GeoRefs(many, more);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "policy: invalid rule: policy: beyond a bound: 65 distinct geosite categories, at most 64");
  EXPECT_TRUE(errs::Is(over.error(), ErrLimit));
}

}  // namespace
}  // namespace vrx::policy
