/*
 * Checks compiled rule sets flow by flow against written answers and against a slow evaluation of
 * the same rules. The check helper does both: it compiles the rules through Compile and
 * Linear::Compile, then compares the decision, whether an application condition was involved, and
 * the two questions about what is still unknown. Tests that are not about single flows call
 * Compile directly, and matchers that count their calls show when geo data is consulted.
 */
#include "engine/internal/policy/set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/policy/policytest/flows.h"
#include "engine/internal/policy/policytest/linear.h"

namespace vrx::policy {
namespace {

using policytest::Flow;
using policytest::Linear;
using policytest::MakeMeta;

Rule directRule(std::string id) { return Rule{.ID = std::move(id), .Action = "direct"}; }

// The member pointer picks which list of the rule to fill. The rule is taken by value, so the
// caller's own stays as it was.
Rule with(Rule r, std::vector<std::string> Rule::*field, std::vector<std::string> entries) {
  r.*field = std::move(entries);
  return r;
}

// Brace lists fill the fields in this order: {"", false, false, true} says that the default
// decides for now, but that knowing the address could change it.
struct want {
  std::string rule;  // deciding rule; empty: the default
  bool byApp = false;
  bool may = false;
  bool needs = false;
};

struct flowCase {
  std::string name;
  Flow f;
  want w;
};

// Checks each flow against the expected answers and against the rules
// evaluated one by one.
void check(const std::vector<Rule>& rules, const std::vector<flowCase>& flows, const Geo* geo = nullptr,
           const Default& def = {"block", ""}) {
  auto set = Compile(rules, def, geo);
  ASSERT_TRUE(set) << set.error().Message();
  auto lin = Linear::Compile(rules, def, geo);
  ASSERT_TRUE(lin);
  for (const flowCase& c : flows) {
    SCOPED_TRACE(c.name);
    flow::Meta m = MakeMeta(c.f);
    // The written answer is checked first, so that an error shared by the compiled set and the
    // linear scan still shows.
    auto [d, byApp] = set->DecideByApp(m);
    EXPECT_EQ(d.RuleID, c.w.rule);
    EXPECT_EQ(byApp, c.w.byApp);
    EXPECT_EQ(set->MayDecideByApp(m), c.w.may);
    EXPECT_EQ(set->NeedsAddress(m), c.w.needs);
    auto [ld, lByApp] = lin->DecideByApp(m);
    // Compares the whole decision, action and node included, where the written answer names only
    // the rule.
    EXPECT_EQ(ld, d);
    EXPECT_EQ(lByApp, byApp);
    EXPECT_EQ(lin->MayDecideByApp(m), set->MayDecideByApp(m));
    EXPECT_EQ(lin->NeedsAddress(m), set->NeedsAddress(m));
  }
}

// With no rule live, DecideByApp falls back to the set's default: the one passed to Compile for an
// empty rule list, and a node with no id for a Set that was never compiled.
TEST(Set, EmptyAndAbsent) {
  auto set = Compile({}, Default{"direct", ""}, nullptr);
  ASSERT_TRUE(set);
  flow::Meta m = MakeMeta({"example.com"});
  EXPECT_EQ(set->Decide(m), (Decision{Action::Direct, "", ""}));
  EXPECT_FALSE(set->NeedsProcess());

  Set absent;
  auto [d, byApp] = absent.DecideByApp(m);
  EXPECT_EQ(d, (Decision{Action::Node, "", ""}));
  EXPECT_FALSE(byApp);
  EXPECT_FALSE(absent.MayDecideByApp(m));
  EXPECT_FALSE(absent.NeedsAddress(m));
  EXPECT_FALSE(absent.NeedsProcess());
}

// The ranges of "overlap" cross on purpose. Its count is 1 from port 100, 3 at 105, 2 from 106, 1
// from 111 and 0 from 121, so 107 and 120 match and 121 does not. A plain on/off bit would have
// been cleared at 106.
TEST(Set, PortsAndNetworks) {
  std::vector<Rule> rules = {
      with(directRule("web"), &Rule::Ports, {"80", "443"}),
      with(directRule("overlap"), &Rule::Ports, {"100-110", "105-120", "105"}),
      with(directRule("top"), &Rule::Ports, {"65000-65535"}),
      Rule{.ID = "udp", .Network = "udp", .Action = "block"},
      with(Rule{.ID = "tcp-dns", .Network = "tcp", .Action = "block"}, &Rule::Ports, {"53"}),
  };
  // Port 65535 needs the range of "top" to stay open to the end, and port 0 lies below the first
  // start. On port 53 the network decides: UDP meets the rule without ports, TCP goes on to
  // "tcp-dns", and a network of 0 fails both.
  check(rules, {
                   {"80", {"1.2.3.4", 80}, {"web"}},
                   {"8080", {"1.2.3.4", 8080}, {}},
                   {"lower end", {"1.2.3.4", 100}, {"overlap"}},
                   {"inside both", {"1.2.3.4", 107}, {"overlap"}},
                   {"upper end", {"1.2.3.4", 120}, {"overlap"}},
                   {"past it", {"1.2.3.4", 121}, {}},
                   {"65535", {"1.2.3.4", 65535}, {"top"}},
                   {"port 0", {"1.2.3.4", 0}, {}},
                   {"udp", {"1.2.3.4", 53, flow::UDP}, {"udp"}},
                   {"tcp 53", {"1.2.3.4", 53, flow::TCP}, {"tcp-dns"}},
                   {"neither network", {"1.2.3.4", 53, flow::Network{0}}, {}},
               });
}

TEST(Set, Addresses) {
  std::vector<Rule> rules = {
      with(directRule("lan"), &Rule::IPs, {"10.0.0.0/8", "192.168.1.7/24"}),
      with(directRule("v6-all"), &Rule::IPs, {"::/0"}),
      with(directRule("host"), &Rule::IPs, {"8.8.8.8"}),
      with(directRule("v4-all"), &Rule::IPs, {"0.0.0.0/0"}),
  };
  check(rules, {
                   {"mapped is v4", {"::ffff:10.1.2.3"}, {"lan"}},
                   {"cleared host bits", {"192.168.1.200"}, {"lan"}},
                   {"plain v6", {"2001:db8::1"}, {"v6-all"}},
                   {"zone ignored", {"fe80::1%eth0"}, {"v6-all"}},
                   {"exact host", {"8.8.8.8"}, {"host"}},
                   {"any v4", {"1.1.1.1"}, {"v4-all"}},
                   {"resolved address", {"example.com", 443, flow::TCP, "10.9.9.9"}, {"lan"}},
                   {"name only", {"example.com"}, {"", false, false, true}},
               });
}

// From "full" to "kw" each rule is wider than the one before, so the deciding rule tells how
// precisely the name matched: exactly, as a subdomain, or merely by containing the text.
TEST(Set, Domains) {
  std::vector<Rule> rules = {
      with(directRule("full"), &Rule::Domains, {"full:example.com"}),
      with(directRule("plain"), &Rule::Domains, {"example.com"}),
      with(directRule("kw"), &Rule::Domains, {"keyword:example"}),
      with(directRule("dot-kw"), &Rule::Domains, {"keyword:org."}),
  };
  // One trailing dot is dropped before matching. That leaves x.org, which lacks the keyword
  // "org.", while a.example.com.. keeps one dot, fails the suffix rule and matches only by
  // keyword.
  check(rules, {
                   {"full first", {"example.com"}, {"full"}},
                   {"upper case", {"EXAMPLE.com"}, {"full"}},
                   {"trailing dot", {"example.com."}, {"full"}},
                   {"subdomain", {"a.example.com"}, {"plain"}},
                   {"deep subdomain", {"X.y.Example.com"}, {"plain"}},
                   {"not a label boundary", {"badexample.com"}, {"kw"}},
                   {"two trailing dots: keywords only", {"a.example.com.."}, {"kw"}},
                   {"dots inside keywords", {"x.org.uk"}, {"dot-kw"}},
                   {"trailing dot gone before keywords", {"x.org."}, {}},
                   {"empty label", {"a..example.com"}, {"plain"}},
                   {"unrelated", {"other.net"}, {}},
                   {"address destination", {"1.2.3.4"}, {}},
                   {"longer than 256", {std::string(300, 'a') + ".example.com"}, {"plain"}},
               });
}

TEST(Set, ManyLongKeywords) {
  // Keywords too many and too long for one automaton are searched for one
  // by one, with the same outcome.
  Rule many = directRule("many");
  // The forty keywords come to 9670 bytes. The number at the end keeps them apart when the letters
  // repeat after 26: i = 2 and i = 28 both use c, and the flow below holds the keyword ending in 2
  // but not the one ending in 28.
  for (int i = 0; i < 40; ++i) many.Domains.push_back("keyword:" + std::string(240, 'a' + i % 26) + std::to_string(i));
  many.Domains.push_back("keyword:needle");
  check({with(directRule("plain"), &Rule::Domains, {"needle.org"}), many},
        {
            {"keyword", {"x.needle.com"}, {"many"}},
            {"plain first", {"needle.org"}, {"plain"}},
            {"long keyword", {"x" + std::string(240, 'c') + "2.com"}, {"many"}},
            {"none", {"needl.com"}, {}},
        });
}

// Name entries come before the path entry, so a flow reaches "by-path" only if its process name
// matches none of them. That is why the path cases carry the name "other".
TEST(Set, Applications) {
  std::vector<Rule> rules = {
      with(directRule("by-name"), &Rule::Apps, {"chrome", "Äpfel.exe"}),
      with(directRule("by-path"), &Rule::Apps, {"/opt/Apps/Chrome.exe"}),
      with(directRule("example"), &Rule::Domains, {"example.com"}),
  };
  // MayDecideByApp is true throughout, even where "example" or the default decides: with
  // application conditions left open, "by-name" is the first live rule for every flow here.
  check(rules, {
                   {"name", {"x.org", 443, flow::TCP, "", "/usr/bin/chrome", "chrome"}, {"by-name", true, true}},
                   {"name case and .exe", {"x.org", 443, flow::TCP, "", "", "CHROME.EXE"}, {"by-name", true, true}},
                   {"unicode lowering", {"x.org", 443, flow::TCP, "", "", "äPFEL"}, {"by-name", true, true}},
                   {"path only matches name entries", {"x.org", 443, flow::TCP, "", "/opt/Apps/Chrome.exe", ""},
                    {"by-name", true, true}},
                   {"path byte for byte", {"x.org", 443, flow::TCP, "", "/opt/Apps/Chrome.exe", "other"},
                    {"by-path", true, true}},
                   {"path case differs", {"x.org", 443, flow::TCP, "", "/opt/apps/chrome.exe", "other"}, {"", false, true}},
                   {"unknown process", {"example.com"}, {"example", false, true}},
                   {"other process", {"example.com", 443, flow::TCP, "", "/usr/bin/curl", "curl"}, {"example", false, true}},
               });

  // The application rule after the domain rule: the domain decides whatever
  // the process is.
  std::vector<Rule> swapped = {rules[2], rules[0]};
  // For x.org the domain rule drops out and leaves the application rule first, so the process
  // could still matter although the default decides for now.
  check(swapped, {{"domain first", {"example.com"}, {"example", false, false}},
                  {"app still reachable", {"x.org"}, {"", false, true}}});
}

TEST(Set, LongApplicationKeys) {
  // Keys too long for the fixed buffer go through a pooled one.
  std::string longName(250, 'q');
  std::string longPath = "/" + std::string(2000, 'p') + "/x";
  // The path key has 2003 bytes, which puts the needed size above the fixed 1024 for every flow,
  // those with short names included.
  std::vector<Rule> rules = {with(directRule("long"), &Rule::Apps, {longName, longPath})};
  // The longer name and path begin with a whole key and must still not match: cutting them to the
  // longest key's length would wrongly give "long". The last path has 7003 bytes, far more than
  // the buffer is sized for.
  check(rules, {
                   {"long name", {"x.org", 443, flow::TCP, "", "", longName + ".exe"}, {"long", true, true}},
                   {"long path", {"x.org", 443, flow::TCP, "", longPath, "y"}, {"long", true, true}},
                   {"longer name", {"x.org", 443, flow::TCP, "", "", longName + "q"}, {"", false, true}},
                   {"much longer path", {"x.org", 443, flow::TCP, "", longPath + std::string(5000, 'z'), "y"},
                    {"", false, true}},
                   {"no process", {"x.org"}, {"", false, true}},
               });
}

// Covers names and addresses handed to geo matchers, references without a matcher, and how often
// both the source and the matchers are asked.
TEST(Set, Geo) {
  policytest::TableGeo geo;
  auto cn = std::make_shared<policytest::FuncSite>([](std::string_view n) { return n.ends_with(".cn"); });
  // Requires a plain IPv4 address, so the mapped case below passes only if the address is unmapped
  // first.
  auto ru = std::make_shared<policytest::FuncIP>([](const wire::IP& a) { return a.Is4() && a.As4()[0] == 5; });
  geo.sites["geosite:cn"] = cn;
  geo.ips["geoip:ru"] = ru;
  // "missing" stands first because its reference has no matcher: if it lost its domain condition
  // along with it, it would decide every flow. The second spelling in "cn" must count as the same
  // reference.
  std::vector<Rule> rules = {
      with(directRule("missing"), &Rule::Domains, {"geosite:gone"}),
      with(directRule("cn"), &Rule::Domains, {"geosite:cn", "GEOSITE:CN"}),
      with(directRule("cn-again"), &Rule::Domains, {"geosite:cn", "keyword:zzz"}),
      with(directRule("ru"), &Rule::IPs, {"geoip:ru"}),
  };
  // The names that end at the default still report NeedsAddress, because "ru" stays live while the
  // address is unknown. After one dot is dropped, baidu.cn.. becomes baidu.cn. and no longer ends
  // in .cn.
  check(rules,
        {
            {"site", {"www.Baidu.CN"}, {"cn"}},
            {"site with trailing dot", {"baidu.cn."}, {"cn"}},
            {"two trailing dots", {"baidu.cn.."}, {"", false, false, true}},
            {"long name", {std::string(300, 'a') + ".cn"}, {"cn"}},
            {"address", {"5.6.7.8"}, {"ru"}},
            {"mapped address", {"::ffff:5.6.7.8"}, {"ru"}},
            {"neither", {"example.com"}, {"", false, false, true}},
        },
        &geo);
  // Each reference is asked once per compile (the linear scan asks too).
  EXPECT_EQ(geo.asked["geosite:cn"], 2);
  // The counts are taken before the next Compile, which asks for geosite:cn once more.
  EXPECT_EQ(geo.asked["geoip:ru"], 2);

  // A matcher is asked only while a live rule can still gain from it: not
  // for a rule that an earlier field ruled out, nor for one that a keyword
  // already matched.
  auto set = Compile(std::vector<Rule>{Rule{.ID = "web-cn", .Domains = {"geosite:cn"}, .Ports = {"80"}, .Action = "direct"},
                      Rule{.ID = "kw-cn", .Domains = {"keyword:baidu", "geosite:cn"}, .Action = "direct"}},
                     {"block", ""}, &geo);
  ASSERT_TRUE(set);
  // The flows checked above have already called the matcher, so only the difference from here on
  // counts.
  int before = cn->calls.load();
  EXPECT_EQ(set->Decide(MakeMeta({"baidu.cn"})).RuleID, "kw-cn");
  EXPECT_EQ(cn->calls.load(), before);
  // This name lacks the keyword, so "kw-cn" can match only through the matcher. One call is
  // enough, as "web-cn" has already failed on the port.
  EXPECT_EQ(set->Decide(MakeMeta({"www.qq.cn"})).RuleID, "kw-cn");
  EXPECT_EQ(cn->calls.load(), before + 1);

  // Without a geo source, geo entries match nothing and later rules decide.
  check({rules[1], with(directRule("after"), &Rule::Domains, {"cn"})}, {{"no geo", {"baidu.cn"}, {"after"}}});
}

// Node ids follow decision order, not the order of the list: c, b, a, d by their Order values.
// "home" is named by a and d but listed once, and the default's "spare" comes last.
TEST(Set, Nodes) {
  std::vector<Rule> rules = {
      Rule{.ID = "a", .Order = 2, .Network = "tcp", .Action = "node", .Node = "home"},
      Rule{.ID = "b", .Order = 1, .Network = "udp", .Action = "node", .Node = "work"},
      Rule{.ID = "c", .Network = "udp", .Action = "node", .Node = "auto"},
      Rule{.ID = "d", .Order = 3, .Network = "udp", .Action = "node", .Node = "home"},
  };
  auto set = Compile(rules, Default{"node", "spare"}, nullptr);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Nodes(), (std::vector<std::string>{"work", "home", "spare"}));
  // The node "auto" of rule c turns into an empty id in the decision, which is also why it is
  // absent from the list above.
  EXPECT_EQ(set->Decide(MakeMeta({"1.2.3.4", 1, flow::UDP})), (Decision{Action::Node, "", "c"}));
  EXPECT_FALSE(set->NeedsProcess());

  // A rule with an action but no condition is refused, and the error still answers to ErrInvalid
  // after passing through Compile.
  auto parseFail = Compile(std::vector<Rule>{Rule{.ID = "x", .Action = "direct"}}, Default{"direct", ""}, nullptr);
  ASSERT_FALSE(parseFail);
  EXPECT_TRUE(errs::Is(parseFail.error(), ErrInvalid));
}

// Flows where the fields interact: every answer is the linear scan's.
TEST(Set, TrickyFlows) {
  // The decision order differs from the list: "late" with Order -1 comes first, then the two rules
  // of Order 0 as written. Several rules combine two conditions, and both must hold.
  std::vector<Rule> rules = {
      Rule{.ID = "curl-lan", .Order = 0, .Apps = {"curl"}, .IPs = {"10.0.0.0/8"}, .Action = "block"},
      Rule{.ID = "udp-dns", .Order = 0, .Ports = {"53"}, .Network = "udp", .Action = "direct"},
      Rule{.ID = "name-and-addr", .Order = 1, .Domains = {"corp.example"}, .IPs = {"192.168.0.0/16"}, .Action = "direct"},
      Rule{.ID = "app-port", .Order = 2, .Apps = {"/usr/bin/ssh"}, .Ports = {"22", "2200-2299"}, .Action = "node", .Node = "home"},
      Rule{.ID = "kw-v6", .Order = 3, .Domains = {"keyword:cdn"}, .IPs = {"2001:db8::/32"}, .Action = "block"},
      Rule{.ID = "late", .Order = -1, .Domains = {"full:late.example"}, .Action = "node", .Node = "auto"},
  };
  // "curl-lan" shows how the two questions differ. With the address known and the process unknown,
  // MayDecideByApp is true; with the process known and only a name, NeedsAddress is true. Port
  // 2300 lies just outside 2200-2299, so there even an open application condition leaves nothing
  // live.
  check(rules, {
                   {"curl to lan", {"10.1.1.1", 80, flow::TCP, "", "/usr/bin/curl", "curl"}, {"curl-lan", true, true}},
                   {"lan, process unknown", {"10.1.1.1", 80}, {"", false, true}},
                   {"curl by name only", {"intranet", 80, flow::TCP, "", "", "curl"}, {"", false, false, true}},
                   {"curl by name, resolved", {"intranet", 80, flow::TCP, "10.2.2.2", "", "curl"}, {"curl-lan", true, true}},
                   {"dns over udp", {"8.8.8.8", 53, flow::UDP}, {"udp-dns"}},
                   {"dns over tcp", {"8.8.8.8", 53, flow::TCP}, {}},
                   {"corp name needs address", {"www.corp.example"}, {"", false, false, true}},
                   {"corp name resolved in", {"www.corp.example", 443, flow::TCP, "192.168.3.3"}, {"name-and-addr"}},
                   {"corp name resolved out", {"www.corp.example", 443, flow::TCP, "172.16.0.1"}, {}},
                   {"ssh by path", {"host.example", 2222, flow::TCP, "", "/usr/bin/ssh", "ssh"}, {"app-port", true, true}},
                   {"ssh wrong port", {"host.example", 2300, flow::TCP, "", "/usr/bin/ssh", "ssh"}, {}},
                   {"ssh unknown yet", {"host.example", 22}, {"", false, true}},
                   {"cdn v6", {"img.cdn.net", 443, flow::TCP, "2001:db8::5"}, {"kw-v6"}},
                   {"cdn v4", {"img.cdn.net", 443, flow::TCP, "1.2.3.4"}, {}},
                   {"cdn unresolved", {"img.cdn.net"}, {"", false, false, true}},
                   {"order -1 first", {"late.example", 53, flow::UDP}, {"late"}},
               });
}

}  // namespace
}  // namespace vrx::policy
