/*
 * Feeds parse with tables of single entries, whole rules and limit cases, and compares either the
 * normalised result or the error text, so a change of wording or of the order of checks shows up
 * as a failure. For the entry table, ruleWith wraps one string in an otherwise plain rule, parse
 * reads it, and normalised flattens the parsed rule back into text that a table row can hold. The
 * later tests build rules directly, check which error identities a failure carries, and pin the
 * decision order and the printed forms of actions and geo references. The tests share no state
 * beyond a constant default, so they can run in any order.
 */
#include "engine/internal/policy/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/policy/geo.h"

namespace vrx::policy {
namespace {

// Names the rule field that a table row's entry goes into. The same text can be valid in one field
// and refused in another: geoip:private parses under ips, but under domains it gives an error that
// points to ips.
enum class field { apps, domains, ips, ports };

// Builds a rule with exactly one entry, so that entry is its only condition and the only thing in
// it that can fail. The id r is fixed because the expected error texts contain it as "rule r: ".
Rule ruleWith(field f, std::string entry) {
  // The action direct takes no node, so the rule needs no further field to be valid.
  Rule r{.ID = "r", .Action = "direct"};
  switch (f) {
    case field::apps:
      r.Apps = {std::move(entry)};
      break;
    case field::domains:
      r.Domains = {std::move(entry)};
      break;
    case field::ips:
      r.IPs = {std::move(entry)};
      break;
    case field::ports:
      r.Ports = {std::move(entry)};
      break;
  }
  return r;
}

// A default that parses by itself, so a failure in a row that uses it comes from the row's rules.
// Rows about the default action pass their own value instead.
const Default defaultDirect{"direct", ""};

// What one entry became, in a short text form: s:name (suffix), f:name
// (full), k:word (keyword), geosite:.., geoip:.., a prefix, a port range,
// p:key (path key) or n:key (name key).
std::string normalised(const parsedRule& r) {
  // The parts are collected in a fixed order, domains first and application names last, whatever
  // the order of the rule's fields. A rule with one entry gives one part, which is what the entry
  // table compares with.
  std::vector<std::string> out;
  for (const auto& s : r.domains.suffixes) out.push_back("s:" + s);
  for (const auto& s : r.domains.fulls) out.push_back("f:" + s);
  for (const auto& s : r.domains.keywords) out.push_back("k:" + s);
  // Geo references and prefixes print their own unambiguous form, so they get no tag. Suffixes,
  // fulls, keywords, paths and names are all plain strings and would look alike without one:
  // chrome could be a domain suffix or a name key.
  for (const auto& g : r.domains.sites) out.push_back(g.String());
  for (const auto& p : r.prefixes) out.push_back(p.String());
  for (const auto& g : r.geoips) out.push_back(g.String());
  // Both ends are printed even for a single port, so the entry 80 becomes 80-80. This shows that a
  // single port is stored as a range whose two ends are equal.
  for (const auto& p : r.ports) out.push_back(std::to_string(p.lo) + "-" + std::to_string(p.hi));
  for (const auto& k : r.paths) out.push_back("p:" + k);
  for (const auto& k : r.names) out.push_back("n:" + k);
  std::string s;
  // The separator goes in front of each part but the first. An entry that wrongly produced two
  // parts would give a text such as "s:a s:b" and fail the comparison instead of passing
  // unnoticed.
  for (const auto& x : out) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Every entry kind: what it normalises to, or the whole error text.
TEST(Parse, Entries) {
  // The start that every expected error in this table shares: the text of ErrInvalid, then the id
  // that ruleWith sets. Each row adds the field's name, the quoted entry and the reason.
  const std::string fail = "policy: invalid rule: rule r: ";
  struct tc {
    field f;
    std::string entry;
    std::string want;  // the normalised entry, or the error's text
  };
  const std::vector<tc> cases = {
      // Geo references.
      {field::domains, "GEOSITE:CN@Ads", "geosite:cn@ads"},
      {field::domains, "geosite:category-games!cn", "geosite:category-games!cn"},
      {field::ips, "geoip:RU", "geoip:ru"},
      {field::ips, "GeoIP:private", "geoip:private"},
      {field::ips, "geoip:ru@x", fail + "ips entry \"geoip:ru@x\": geoip: takes no @attribute"},
      {field::ips, "geoip:", fail + "ips entry \"geoip:\": no code after geoip:"},
      {field::domains, "geosite:", fail + "domains entry \"geosite:\": no category after geosite:"},
      {field::domains, "geosite:@ads", fail + "domains entry \"geosite:@ads\": no category after geosite:"},
      {field::domains, "geosite:cn@", fail + "domains entry \"geosite:cn@\": an @ with no attribute after it"},
      {field::domains, "geosite:cn@a@b",
       fail + "domains entry \"geosite:cn@a@b\": a second @; a category takes one attribute"},
      {field::domains, "geosite:c n",
       fail + "domains entry \"geosite:c n\": a category is 1 to 64 of a-z, 0-9, '!', '.', '-' and '_'"},
      {field::domains, "geosite:" + std::string(64, 'a'), "geosite:" + std::string(64, 'a')},
      {field::domains, "geosite:" + std::string(65, 'a'),
       fail + "domains entry \"geosite:" + std::string(65, 'a') +
           "\": a category is 1 to 64 of a-z, 0-9, '!', '.', '-' and '_'"},
      {field::ips, "geoip:r/u", fail + "ips entry \"geoip:r/u\": a code is 1 to 64 of a-z, 0-9, '!', '.', '-' and '_'"},
      {field::domains, "geosite:cn@" + std::string(32, 'a'), "geosite:cn@" + std::string(32, 'a')},
      {field::domains, "geosite:cn@" + std::string(33, 'a'),
       fail + "domains entry \"geosite:cn@" + std::string(33, 'a') +
           "\": an attribute is 1 to 32 of a-z, 0-9, '-' and '_'"},
      {field::domains, "geosite:cn@a.b",
       fail + "domains entry \"geosite:cn@a.b\": an attribute is 1 to 32 of a-z, 0-9, '-' and '_'"},
      {field::domains, "geoip:private", fail + "domains entry \"geoip:private\": geoip: names addresses; put it in ips"},
      {field::ips, "geosite:cn", fail + "ips entry \"geosite:cn\": geosite: names domains; put it in domains"},
      // Domains.
      {field::domains, "Example.COM", "s:example.com"},
      {field::domains, "example.com.", "s:example.com"},
      {field::domains, "full:Example.COM.", "f:example.com"},
      {field::domains, "keyword:Goo", "k:goo"},
      {field::domains, "keyword:" + std::string(253, 'a'), "k:" + std::string(253, 'a')},
      {field::domains, "keyword:", fail + "domains entry \"keyword:\": a keyword is 1 to 253 of a-z, 0-9, '.', '-' and '_'"},
      {field::domains, "keyword:a b", fail + "domains entry \"keyword:a b\": a keyword is 1 to 253 of a-z, 0-9, '.', '-' and '_'"},
      {field::domains, "Full:example.com", fail + "domains entry \"Full:example.com\": not a domain name"},
      {field::domains, "", fail + "domains entry \"\": not a domain name"},
      {field::domains, "full:", fail + "domains entry \"full:\": not a domain name"},
      {field::domains, "example..com", fail + "domains entry \"example..com\": not a domain name"},
      {field::domains, "example.com..", fail + "domains entry \"example.com..\": not a domain name"},
      {field::domains, std::string(64, 'a') + ".com", fail + "domains entry \"" + std::string(64, 'a') + ".com\": not a domain name"},
      {field::domains, "*.example.com",
       fail + "domains entry \"*.example.com\": no leading dot or wildcard: example.com already matches its subdomains"},
      {field::domains, ".example.com",
       fail + "domains entry \".example.com\": no leading dot or wildcard: example.com already matches its subdomains"},
      {field::domains, "10.0.0.1", fail + "domains entry \"10.0.0.1\": an IP address; put it in ips"},
      {field::domains, "10.0.0.1.", fail + "domains entry \"10.0.0.1.\": an IP address; put it in ips"},
      {field::domains, "bücher.de",
       fail + "domains entry \"bücher.de\": not ASCII; write an international name as punycode (xn--\u2026)"},
      {field::domains, "xn--bcher-kva.de", "s:xn--bcher-kva.de"},
      // Addresses.
      {field::ips, "192.168.1.7/24", "192.168.1.0/24"},
      {field::ips, "1.2.3.4/8", "1.0.0.0/8"},
      {field::ips, "0.0.0.0/0", "0.0.0.0/0"},
      {field::ips, "10.1.2.3", "10.1.2.3/32"},
      {field::ips, "2001:db8::1/32", "2001:db8::/32"},
      {field::ips, "2001:db8::1", "2001:db8::1/128"},
      {field::ips, "::ffff:1.2.3.4", "1.2.3.4/32"},
      {field::ips, "::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {field::ips, "::ffff:0:0/96", "0.0.0.0/0"},
      {field::ips, "::ffff:0:0/80", "::/80"},
      {field::ips, "fe80::1%eth0", fail + "ips entry \"fe80::1%eth0\": an address with a zone"},
      {field::ips, "fe80::1%eth0/64", fail + "ips entry \"fe80::1%eth0/64\": an address with a zone"},
      {field::ips, "1.2.3.4/33", fail + "ips entry \"1.2.3.4/33\": prefix length \"33\": want 0 to 32"},
      {field::ips, "::/129", fail + "ips entry \"::/129\": prefix length \"129\": want 0 to 128"},
      {field::ips, "1.2.3.4/", fail + "ips entry \"1.2.3.4/\": prefix length \"\": want 0 to 32"},
      {field::ips, "1.2.3.4/08", fail + "ips entry \"1.2.3.4/08\": prefix length \"08\": want 0 to 32"},
      {field::ips, "1.2.3.4/99999999999", fail + "ips entry \"1.2.3.4/99999999999\": prefix length \"99999999999\": want 0 to 32"},
      {field::ips, "example.com", fail + "ips entry \"example.com\": not an IP address"},
      {field::ips, "1.2.3/8", fail + "ips entry \"1.2.3/8\": not an IP address before the /"},
      // Ports.
      {field::ports, "80", "80-80"},
      {field::ports, "00080", "80-80"},
      {field::ports, "1-65535", "1-65535"},
      {field::ports, "80-90", "80-90"},
      {field::ports, "0", fail + "ports entry \"0\": want a port 1 to 65535 or a range A-B"},
      {field::ports, "65536", fail + "ports entry \"65536\": want a port 1 to 65535 or a range A-B"},
      {field::ports, "80-", fail + "ports entry \"80-\": want a port 1 to 65535 or a range A-B"},
      {field::ports, "-80", fail + "ports entry \"-80\": want a port 1 to 65535 or a range A-B"},
      {field::ports, "000080", fail + "ports entry \"000080\": want a port 1 to 65535 or a range A-B"},
      {field::ports, " 80", fail + "ports entry \" 80\": want a port 1 to 65535 or a range A-B"},
      {field::ports, "80-90-100", fail + "ports entry \"80-90-100\": want a port 1 to 65535 or a range A-B"},
      {field::ports, "+80", fail + "ports entry \"+80\": want a port 1 to 65535 or a range A-B"},
      {field::ports, "90-80", fail + "ports entry \"90-80\": the range is reversed"},
      // Applications: names.
      {field::apps, "chrome", "n:chrome"},
      {field::apps, "Chrome.EXE", "n:chrome"},
      {field::apps, "chrome.exe", "n:chrome"},
      {field::apps, "ÄPFEL.exe", "n:äpfel"},
      {field::apps, "ΣΊΣΥΦΟΣ", "n:σίσυφοσ"},  // simple mappings only: no final sigma
      {field::apps, ".exe", fail + "apps entry \".exe\": not an executable name"},
      {field::apps, "app.", fail + "apps entry \"app.\": ends in a dot or space, which Windows never reports in a name"},
      {field::apps, "app ", fail + "apps entry \"app \": ends in a dot or space, which Windows never reports in a name"},
      {field::apps, "a:b.exe", fail + "apps entry \"a:b.exe\": not an executable name"},
      {field::apps, "C:b.exe", fail + "apps entry \"C:b.exe\": not an executable name"},
      {field::apps, "a?.exe", fail + "apps entry \"a?.exe\": not an executable name"},
      {field::apps, "", fail + "apps entry \"\": empty or not UTF-8"},
      {field::apps, "a\xff", fail + "apps entry \"a\\xff\": empty or not UTF-8"},
      {field::apps, "a\tb", fail + "apps entry \"a\\tb\": a control character"},
      {field::apps, "a\x7f", fail + "apps entry \"a\\x7f\": a control character"},
      {field::apps, std::string(255, 'a'), "n:" + std::string(255, 'a')},
      {field::apps, std::string(256, 'a'),
       fail + "apps entry \"" + std::string(256, 'a') + "\": longer than a file name: at most 255 UTF-16 units"},
      // 128 characters above U+FFFF are 256 UTF-16 units.
      {field::apps, [] { std::string s; for (int i = 0; i < 128; ++i) s += "\U0001F600"; return s; }(), ""},
      // Applications: absolute paths, compared byte for byte.
      {field::apps, "/usr/bin/curl", "p:/usr/bin/curl"},
      {field::apps, "/opt/App/App.EXE", "p:/opt/App/App.EXE"},
      {field::apps, "/usr/bin/", fail + "apps entry \"/usr/bin/\": names a folder, not an executable"},
      {field::apps, "/", fail + "apps entry \"/\": names a folder, not an executable"},
      {field::apps, "usr/bin/curl",
       fail + "apps entry \"usr/bin/curl\": a relative path; give the full path from the root (/\u2026), or only the executable name"},
      {field::apps, "C:\\Apps\\app.exe",
       fail + "apps entry \"C:\\\\Apps\\\\app.exe\": a relative path; give the full path from the root (/\u2026), or only the executable name"},
      {field::apps, "/usr/../bin/curl",
       fail + "apps entry \"/usr/../bin/curl\": a '.', '..' or empty component: give the path as the system reports it"},
      {field::apps, "/usr/./curl",
       fail + "apps entry \"/usr/./curl\": a '.', '..' or empty component: give the path as the system reports it"},
      {field::apps, "//usr/curl",
       fail + "apps entry \"//usr/curl\": a '.', '..' or empty component: give the path as the system reports it"},
      {field::apps, "/" + std::string(32767, 'a'),
       fail + "apps entry \"/" + std::string(32767, 'a') + "\": longer than a path: at most 32767 UTF-16 units"},
  };
  // A failed ASSERT leaves the whole test, so later rows do not run, while a failed EXPECT lets
  // the loop go on. ASSERT guards each place where the next line reads the value or the error of
  // the result.
  for (const tc& c : cases) {
    // Cut to 80 bytes because some entries are very long, up to a path of 32768 bytes, and would
    // bury the failure message.
    SCOPED_TRACE(c.entry.substr(0, 80));
    Rule r = ruleWith(c.f, c.entry);
    // The span covers the single local rule, which outlives the call. Whole-list parsing is used
    // here, not parseRule, so the texts include everything that parse wraps around an entry's
    // error.
    auto got = parse(std::span(&r, 1), defaultDirect);
    // An empty expectation marks the one row whose entry is built in a lambda. Only the reason is
    // searched for there, so the row need not repeat the quoted entry. An empty string is free for
    // this use because no row expects an empty normalised form.
    if (c.want.empty()) {  // the emoji name: 256 units
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("longer than a file name: at most 255 UTF-16 units"), std::string::npos);
      continue;
    }
    // The start of the text tells an error from a normalised entry. The two cannot be confused,
    // since normalised forms begin with a one-letter tag, geosite:, geoip: or an address or port.
    if (c.want.starts_with("policy: ")) {
      // The streamed text is evaluated only when the assertion fails, which here means that parse
      // succeeded, so reading the first rule is valid at that point.
      ASSERT_FALSE(got) << normalised(got->rules[0]);
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(errs::Is(got.error(), ErrInvalid));
      // A bad entry is not a limit failure, even when the reason is its length, as with a name of
      // 256 letters. ErrLimit is kept for the counts of rules, entries and geo references, which
      // the next test covers.
      EXPECT_FALSE(errs::Is(got.error(), ErrLimit));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(normalised(got->rules[0]), c.want);
    }
  }
}

// Rule-level checks, the default and every limit, with their whole texts.
TEST(Parse, RulesAndLimits) {
  // Each rule from this helper has one port, so it already sets a condition and a row can vary the
  // id, action or node alone. Rows about a missing condition or the network build their Rule
  // directly, because the port would hide what they test.
  auto rule = [](std::string id, std::string action = "direct", std::string node = "") {
    return Rule{.ID = std::move(id), .Ports = {"80"}, .Action = std::move(action), .Node = std::move(node)};
  };
  // Makes n rules with the distinct ids r0, r1 and so on, each with the given number of port
  // entries. The entries are all the same, which shows that the entry limits count what was
  // written, not distinct values.
  auto many = [&](size_t n, size_t entries) {
    std::vector<Rule> rules;
    for (size_t i = 0; i < n; ++i) {
      Rule r = rule("r" + std::to_string(i));
      // Assigning replaces the helper's own port, so a rule holds exactly the requested number of
      // entries and the totals come out even.
      r.Ports.assign(entries, "80");
      rules.push_back(r);
    }
    return rules;
  };
  // Makes two rules that hold only geo references, to test the limits on distinct ones. With 64
  // sites, rule a names c0 to c63 and rule b names c0 again: 65 references but 64 distinct, so the
  // list parses. Counting per mention would refuse it.
  auto withSites = [&](size_t sites, size_t ips, bool attrs) {
    std::vector<Rule> rules;
    Rule a = rule("a");
    a.Ports.clear();
    // Without attributes the names differ: c0, c1, c2. With attributes the name stays c0 and the
    // attribute varies: geosite:c0, geosite:c0@x1, geosite:c0@x2. So 65 sites give 65 distinct
    // references in both forms, and both must hit the limit of 64.
    for (size_t i = 0; i < sites; ++i) a.Domains.push_back("geosite:c" + std::to_string(attrs ? 0 : i) + (attrs && i ? "@x" + std::to_string(i) : ""));
    Rule b = rule("b");
    b.Ports.clear();
    b.Domains = {"geosite:c0"};  // counted once across rules
    for (size_t i = 0; i < ips; ++i) b.IPs.push_back("geoip:c" + std::to_string(i));
    rules.push_back(a);
    rules.push_back(b);
    return rules;
  };
  // Rows carry the default as well as the rules, since a bad default fails the parse even when the
  // rule list is empty.
  struct tc {
    std::string name;
    std::vector<Rule> rules;
    Default def;
    std::string want;  // error text; empty: it parses
    // Whether the failure must also carry ErrLimit. Limit rows show it in their text too, where
    // the text of ErrLimit follows that of ErrInvalid.
    bool limit = false;
  };
  // Keeps the helper's one port and adds 1025 domains, 1026 entries in all. The expected error
  // says 1025, so the limit applies to each field separately and not to the rule's sum.
  Rule ports1025 = rule("wide");
  ports1025.Domains.assign(1025, "example.com");
  // 16 rules of 1024 entries are 16384, exactly the limit for all rules, while each field is also
  // at its own limit of 1024. Both bounds are therefore inclusive.
  std::vector<Rule> total = many(16, 1024);
  std::vector<Rule> totalPlus = total;
  // One more rule with one port brings the sum to 16385. The new rule is small and within the
  // other limits, so only the total can be what fails.
  totalPlus.push_back(rule("one"));
  // Two rows pin the order of checks. In "limits before rules" the first rule has a bad id, yet
  // the error is about the second rule's 1025 entries, so the counts are checked before any rule
  // is parsed. In "first failing entry" both a port and a domain are bad, and the domain is
  // reported, so domains are read before ports.
  const std::vector<tc> cases = {
      {"256 rules", many(256, 1), defaultDirect, ""},
      {"257 rules", many(257, 1), defaultDirect, "policy: invalid rule: policy: beyond a bound: 257 rules, at most 256", true},
      {"1025 in a field", {rule("a"), ports1025}, defaultDirect,
       "policy: invalid rule: policy: beyond a bound: rule \"wide\": 1025 entries in one field, at most 1024", true},
      {"16 x 1024", total, defaultDirect, ""},
      {"one more", totalPlus, defaultDirect,
       "policy: invalid rule: policy: beyond a bound: 16385 entries in all rules, at most 16384", true},
      {"64 sites 64 ips", withSites(64, 64, false), defaultDirect, ""},
      {"65 sites", withSites(65, 0, false), defaultDirect,
       "policy: invalid rule: policy: beyond a bound: 65 distinct geosite categories, at most 64", true},
      {"attributes count apart", withSites(65, 0, true), defaultDirect,
       "policy: invalid rule: policy: beyond a bound: 65 distinct geosite categories, at most 64", true},
      {"65 ips", withSites(1, 65, false), defaultDirect,
       "policy: invalid rule: policy: beyond a bound: 65 distinct geoip codes, at most 64", true},
      {"id used twice", {rule("a"), rule("b"), rule("a")}, defaultDirect, "policy: invalid rule: rule id \"a\" is used twice"},
      {"id auto", {rule("auto")}, defaultDirect,
       "policy: invalid rule: rule id \"auto\": want 1 to 32 of a-z, 0-9, - and _, other than auto"},
      {"id Lan", {rule("Lan")}, defaultDirect,
       "policy: invalid rule: rule id \"Lan\": want 1 to 32 of a-z, 0-9, - and _, other than auto"},
      {"id empty", {rule("")}, defaultDirect,
       "policy: invalid rule: rule id \"\": want 1 to 32 of a-z, 0-9, - and _, other than auto"},
      {"id 33 bytes", {rule(std::string(33, 'a'))}, defaultDirect,
       "policy: invalid rule: rule id \"" + std::string(33, 'a') + "\": want 1 to 32 of a-z, 0-9, - and _, other than auto"},
      {"id 32 bytes", {rule(std::string(32, 'a'))}, defaultDirect, ""},
      {"id lan-1_a", {rule("lan-1_a")}, defaultDirect, ""},
      {"action upper", {rule("a", "Direct")}, defaultDirect,
       "policy: invalid rule: rule a: action \"Direct\": want node, direct or block"},
      {"action missing", {rule("a", "")}, defaultDirect, "policy: invalid rule: rule a: action \"\": want node, direct or block"},
      {"node without node", {rule("a", "node")}, defaultDirect,
       "policy: invalid rule: rule a: action node needs a node: auto or a node id"},
      {"node bad id", {rule("a", "node", "Home")}, defaultDirect, "policy: invalid rule: rule a: node \"Home\" is not a node id"},
      {"direct with node", {rule("a", "direct", "auto")}, defaultDirect,
       "policy: invalid rule: rule a: node \"auto\" is given, but only action node takes one"},
      {"node auto", {rule("a", "node", "auto")}, defaultDirect, ""},
      {"node id", {rule("a", "node", "home")}, defaultDirect, ""},
      {"bad network", {Rule{.ID = "a", .Network = "TCP", .Action = "block"}}, defaultDirect,
       "policy: invalid rule: rule a: network \"TCP\": want tcp or udp"},
      {"network alone", {Rule{.ID = "a", .Network = "udp", .Action = "block"}}, defaultDirect, ""},
      {"no condition", {Rule{.ID = "a", .Action = "block"}}, defaultDirect,
       "policy: invalid rule: rule a: it sets no condition; defaultAction already covers every flow no rule matches"},
      {"bad default", {}, Default{"node", ""},
       "policy: invalid rule: defaultAction: action node needs a node: auto or a node id"},
      {"default with node", {}, Default{"block", "x"},
       "policy: invalid rule: defaultAction: node \"x\" is given, but only action node takes one"},
      {"limits before rules", [&] { auto r = many(2, 1); r[0].ID = "BAD"; r[1].Ports.assign(1025, "80"); return r; }(), defaultDirect,
       "policy: invalid rule: policy: beyond a bound: rule \"r1\": 1025 entries in one field, at most 1024", true},
      {"first failing entry", [&] { Rule r = rule("a"); r.Ports = {"80", "x", "0"}; r.Domains = {"ok.com", "bad..com"}; return std::vector{r}; }(), defaultDirect,
       "policy: invalid rule: rule a: domains entry \"bad..com\": not a domain name"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.rules, c.def);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(errs::Is(got.error(), ErrInvalid));
    // Compared in both directions, so an ordinary error that wrongly carried ErrLimit fails as
    // well as a limit error that lacks it.
    EXPECT_EQ(errs::Is(got.error(), ErrLimit), c.limit);
  }
}

// Lower orders come first, and rules of equal order keep their place in the list: b and e share
// -5, a and c share 0, which gives f, b, e, a, c, d, g. The two extreme values would break a sort
// that compared by subtraction, since the difference overflows.
TEST(Parse, DecisionOrderIsStableByOrder) {
  std::vector<Rule> rules;
  for (auto [id, order] : std::vector<std::pair<std::string, int64_t>>{
           {"a", 0}, {"b", -5}, {"c", 0}, {"d", 3}, {"e", -5}, {"f", INT64_MIN}, {"g", INT64_MAX}}) {
    // The node is derived from the id, so the check on the first decision also shows that a rule's
    // node and id stay together when the rules are sorted.
    rules.push_back(Rule{.ID = id, .Order = order, .Network = "tcp", .Action = "node", .Node = "n-" + id});
  }
  auto got = parse(rules, Default{"node", "auto"});
  ASSERT_TRUE(got);
  std::string ids;
  // Each id is a single letter, so the joined string spells out the order without separators.
  for (const auto& r : got->rules) ids += r.decision.RuleID;
  EXPECT_EQ(ids, "fbeacdg");
  EXPECT_EQ(got->rules[0].decision, (Decision{Action::Node, "n-f", "f"}));
  // The node auto is stored as an empty node, the form that stands for the automatic choice. The
  // rule id is empty as well, because no rule decided.
  EXPECT_EQ(got->def, (Decision{Action::Node, "", ""}));
}

// The values 0 and 4 lie just outside the valid actions 1 to 3, so both ends of the range check
// are covered. The geosite rows show that the @ is printed only when there is an attribute.
TEST(Parse, Texts) {
  EXPECT_EQ(String(Action::Node), "node");
  EXPECT_EQ(String(Action::Block), "block");
  EXPECT_EQ(String(Action{0}), "unknown");
  EXPECT_EQ(String(Action{4}), "unknown");
  EXPECT_EQ((GeoRef{GeoKind::GeoSite, "cn", ""}).String(), "geosite:cn");
  EXPECT_EQ((GeoRef{GeoKind::GeoSite, "cn", "ads"}).String(), "geosite:cn@ads");
  EXPECT_EQ((GeoRef{GeoKind::GeoIP, "ru", ""}).String(), "geoip:ru");
}

}  // namespace
}  // namespace vrx::policy
