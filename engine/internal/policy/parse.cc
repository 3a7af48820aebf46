/*
 * Turns the textual rules into checked, normalized values ready for compiling. Control starts in
 * parse, which enforces the size limits, hands each rule to parseRule and finally sorts the
 * results into decision order. parseRule in turn sends each field's entries to the parser for that
 * kind. The first bad entry ends the whole parse, and its error gains context on the way up: the
 * entry, then the rule, then ErrInvalid. No partial list is ever returned.
 */
#include "engine/internal/policy/parse.h"

#include <algorithm>
#include <unordered_set>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/policy/keys.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/ip.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::policy {

namespace {

Error failure(std::string text) { return errs::New(std::move(text)); }

bool isLowerDigit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Makes prefixes that differ only in host bits equal. With 20 bits, bytes 0 and 1 stay, byte 2
// keeps its upper four bits (77 becomes 64) and byte 3 becomes 0.
void clearHostBits(prefix& p) noexcept {
  int total = p.v4 ? 32 : 128;
  for (int bit = p.bits; bit < total; ++bit) p.addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

// 1 to 5 ASCII digits with a value from 1 to 65535.
bool portNumber(std::string_view s, uint16_t* out) noexcept {
  // Five digits give at most 99999, so v cannot overflow. Leading zeros pass: "00080" is 80.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Measures text in the units Windows uses for names. Code points from 0x10000 up take a surrogate
// pair, so "a" followed by U+1F600 counts 3.
size_t utf16Units(std::string_view s) noexcept {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, &r);
    // A byte that begins no valid sequence counts as one unit, which also keeps the loop moving.
    if (n == 0) n = 1, r = 0;
    units += r >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

// Characters Windows does not allow in file names. The separators are left out because parseApp
// calls this only for entries that have none.
bool hasForbidden(std::string_view s) noexcept { return s.find_first_of("<>:\"|?*") != std::string_view::npos; }

}  // namespace

std::string prefix::String() const {
  wire::IP ip = v4 ? wire::IP::V4({addr[0], addr[1], addr[2], addr[3]}) : wire::IP::V6(addr);
  return ip.String() + "/" + std::to_string(bits);
}

Result<target> parseTarget(std::string_view action, std::string_view node) {
  target t;
  if (action == "node") {
    t.action = Action::Node;
  } else if (action == "direct") {
    t.action = Action::Direct;
  } else if (action == "block") {
    t.action = Action::Block;
  } else {
    return errs::Errorf("action %q: want node, direct or block", action);
  }
  if (t.action == Action::Node) {
    // The word auto is not stored: t.node keeps its initial value.
    if (node == "auto") return t;
    if (node.empty()) return failure("action node needs a node: auto or a node id");
    if (!ValidID(node)) return errs::Errorf("node %q is not a node id", node);
    t.node = std::string(node);
    return t;
  }
  // A node beside direct or block is refused rather than ignored, so a mistaken action does not go
  // unnoticed.
  if (!node.empty()) return errs::Errorf("node %q is given, but only action node takes one", node);
  return t;
}

Result<parsedDomain> parseDomain(std::string_view entry) {
  parsedDomain d;
  // The prefixes are compared before lowering, so they must be written in lower case; the name
  // after them may use either case.
  if (entry.starts_with("full:")) {
    d.kind = domainKind::full;
    entry.remove_prefix(5);
  } else if (entry.starts_with("keyword:")) {
    d.kind = domainKind::keyword;
    entry.remove_prefix(8);
  }
  for (char c : entry) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return failure("not ASCII; write an international name as punycode (xn--\u2026)");
  }
  std::string name(entry);
  lowerASCIIInPlace(name);
  if (d.kind == domainKind::keyword) {
    // Keywords are matched as substrings, so they need not be domain names and keep leading and
    // trailing dots. The character set here must stay within what the keyword automaton has
    // classes for.
    bool ok = !name.empty() && name.size() <= wire::MaxDomainLen &&
              std::all_of(name.begin(), name.end(), [](char c) { return isLowerDigit(c) || c == '.' || c == '-' || c == '_'; });
    if (!ok) return failure("a keyword is 1 to 253 of a-z, 0-9, '.', '-' and '_'");
    d.name = std::move(name);
    return d;
  }
  if (!name.empty() && (name[0] == '.' || name[0] == '*'))
    return failure("no leading dot or wildcard: example.com already matches its subdomains");
  // Only one final dot is dropped, just as domainIndex::match does with the name it looks up, so
  // both sides agree on the form.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!wire::ValidDomain(name)) return failure("not a domain name");
  if (wire::IP::Parse(name)) return failure("an IP address; put it in ips");
  d.name = std::move(name);
  return d;
}

// Sorts entries by how they will be matched. Duplicates are kept, which is harmless in the domain
// index: they set the same bit of the same mask again.
Result<domainSet> parseDomains(std::span<const std::string> entries) {
  domainSet set;
  for (const std::string& entry : entries) {
    geoPrefix g = cutGeoPrefix(entry);
    if (g.found && g.kind == GeoKind::GeoIP)
      return errs::Errorf("domains entry %q: geoip: names addresses; put it in ips", entry);
    if (g.found) {
      auto ref = parseGeoRef(g.kind, g.body);
      if (!ref) return errs::Errorf("domains entry %q: %w", entry, ref.error());
      set.sites.push_back(std::move(*ref));
      continue;
    }
    auto d = parseDomain(entry);
    if (!d) return errs::Errorf("domains entry %q: %w", entry, d.error());
    switch (d->kind) {
      case domainKind::plain:
        set.suffixes.push_back(std::move(d->name));
        break;
      case domainKind::full:
        set.fulls.push_back(std::move(d->name));
        break;
      case domainKind::keyword:
        set.keywords.push_back(std::move(d->name));
        break;
    }
  }
  return set;
}

Result<prefix> parsePrefix(std::string_view entry) {
  size_t slash = entry.find('/');
  std::string_view addrText = entry.substr(0, slash);
  auto ip = wire::IP::Parse(addrText);
  if (!ip) return failure(slash == std::string_view::npos ? "not an IP address" : "not an IP address before the /");
  if (!ip->Zone().empty()) return failure("an address with a zone");
  prefix p;
  p.v4 = ip->Is4();
  // An IPv4 address takes the first four bytes and the rest stay zero; clearHostBits and String
  // rely on that layout.
  p.addr = p.v4 ? std::array<uint8_t, 16>{} : ip->As16();
  if (p.v4) {
    auto b = ip->As4();
    std::copy(b.begin(), b.end(), p.addr.begin());
  }
  int maxBits = p.v4 ? 32 : 128;
  // Without a slash the entry is a single address, so the full length applies.
  p.bits = maxBits;
  if (slash != std::string_view::npos) {
    std::string_view len = entry.substr(slash + 1);
    bool digits = !len.empty() && len.size() <= 3 && std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; });
    int bits = 0;
    // Only a length of at most three digits is read: any other text would
    // overflow the count before it is refused.
    if (digits)
      for (char c : len) bits = bits * 10 + (c - '0');
    // "0" is a valid length, but "08" is refused for its leading zero. A second slash also fails,
    // because it lands in len and is not a digit.
    if (!digits || (len.size() > 1 && len[0] == '0') || bits > maxBits)
      return errs::Errorf("prefix length %q: want 0 to %d", len, maxBits);
    p.bits = bits;
  }
  // An IPv4-mapped range becomes plain IPv4: a length of 120 turns into 120 - 96 = 24. Below 96
  // the prefix also covers addresses outside the mapped block, so it has to stay IPv6.
  if (!p.v4 && ip->Is4In6() && p.bits >= 96) {
    std::array<uint8_t, 16> v4{};
    std::copy(p.addr.begin() + 12, p.addr.end(), v4.begin());
    p.addr = v4;
    p.v4 = true;
    p.bits -= 96;
  }
  // Must follow the conversion, since the bit count is read against the final family.
  clearHostBits(p);
  return p;
}

Result<addrEntries> parseIPs(std::span<const std::string> entries) {
  addrEntries out;
  for (const std::string& entry : entries) {
    geoPrefix g = cutGeoPrefix(entry);
    if (g.found && g.kind == GeoKind::GeoSite)
      return errs::Errorf("ips entry %q: geosite: names domains; put it in domains", entry);
    if (g.found) {
      auto ref = parseGeoRef(g.kind, g.body);
      if (!ref) return errs::Errorf("ips entry %q: %w", entry, ref.error());
      out.geoips.push_back(std::move(*ref));
      continue;
    }
    auto p = parsePrefix(entry);
    if (!p) return errs::Errorf("ips entry %q: %w", entry, p.error());
    out.prefixes.push_back(*p);
  }
  return out;
}

// "80" gives lo = hi = 80, and "80-90" gives both ends, inclusive of equal ones such as "80-80".
// An open range such as "80-" or "-80" fails because portNumber refuses empty text.
Result<portRange> parsePorts(std::string_view entry) {
  size_t dash = entry.find('-');
  portRange r;
  bool ok = portNumber(entry.substr(0, dash), &r.lo);
  if (ok && dash == std::string_view::npos) {
    r.hi = r.lo;
  } else if (ok) {
    ok = portNumber(entry.substr(dash + 1), &r.hi);
  }
  if (!ok) return failure("want a port 1 to 65535 or a range A-B");
  if (r.hi < r.lo) return failure("the range is reversed");
  return r;
}

// Application entries name an executable either by its file name, which
// keeps the system-independent rules (case-insensitive, ".exe" optional), or
// by its absolute path, compared byte for byte as the system reports it.
Result<appKey> parseApp(std::string_view entry) {
  // Checked first, as the unit count and the lowering below both decode the text.
  if (entry.empty() || !wire::ValidUTF8(entry)) return failure("empty or not UTF-8");
  for (char c : entry) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return failure("a control character");
  }
  size_t units = utf16Units(entry);
  appKey k;
  // A backslash counts as a separator too, so an entry with a drive letter and backslashes takes
  // the path branch and is refused there for not starting with '/'.
  if (std::none_of(entry.begin(), entry.end(), isSeparator)) {
    if (units > maxAppName) return errs::Errorf("longer than a file name: at most %d UTF-16 units", maxAppName);
    if (hasForbidden(entry)) return failure("not an executable name");
    if (entry.back() == '.' || entry.back() == ' ')
      return failure("ends in a dot or space, which Windows never reports in a name");
    // Lowering comes before the suffix test, so "Tool.EXE" becomes "tool". An entry of just ".exe"
    // leaves an empty key, which is refused next.
    appendName(k.key, entry, -1);
    if (k.key.empty()) return failure("not an executable name");
    return k;
  }
  if (units > maxAppPath) return errs::Errorf("longer than a path: at most %d UTF-16 units", maxAppPath);
  k.path = true;
  appendPath(k.key, entry, -1);
  if (k.key[0] != '/') return failure("a relative path; give the full path from the root (/\u2026), or only the executable name");
  std::string_view rest = std::string_view(k.key).substr(1);
  if (rest.empty() || rest.back() == '/') return failure("names a folder, not an executable");
  // Walks the components between slashes. In "/usr//tool" the second one is empty and is refused:
  // paths are compared byte for byte, so such a spelling would never equal a normalized path.
  for (size_t at = 0; at <= rest.size();) {
    size_t end = rest.find('/', at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(at, end - at);
    if (part.empty() || part == "." || part == "..")
      return failure("a '.', '..' or empty component: give the path as the system reports it");
    at = end + 1;
  }
  return k;
}

Result<parsedRule> parseRule(const Rule& rule) {
  // The ID is checked before anything else because the later errors name the rule by it.
  if (!ValidID(rule.ID))
    return errs::Errorf("%w: rule id %q: want 1 to 32 of a-z, 0-9, - and _, other than auto", ErrInvalid, rule.ID);
  auto fail = [&](const Error& err) { return errs::Errorf("%w: rule %s: %w", ErrInvalid, rule.ID, err); };
  parsedRule p;
  p.order = rule.Order;
  auto t = parseTarget(rule.Action, rule.Node);
  if (!t) return fail(t.error());
  p.decision = Decision{t->action, std::move(t->node), rule.ID};
  // Bit 0 stands for tcp and bit 1 for udp; without a network the field keeps its initial value.
  if (rule.Network == "tcp") {
    p.network = 1;
  } else if (rule.Network == "udp") {
    p.network = 2;
  } else if (!rule.Network.empty()) {
    return fail(errs::Errorf("network %q: want tcp or udp", rule.Network));
  }
  if (rule.Network.empty() && rule.Apps.empty() && rule.Domains.empty() && rule.IPs.empty() && rule.Ports.empty())
    return fail(failure("it sets no condition; defaultAction already covers every flow no rule matches"));
  auto domains = parseDomains(rule.Domains);
  if (!domains) return fail(domains.error());
  p.domains = std::move(*domains);
  auto ips = parseIPs(rule.IPs);
  if (!ips) return fail(ips.error());
  p.prefixes = std::move(ips->prefixes);
  p.geoips = std::move(ips->geoips);
  // Each entry is parsed on its own, and the rule keeps the ranges as given, without merging
  // overlaps.
  for (const std::string& entry : rule.Ports) {
    auto r = parsePorts(entry);
    if (!r) return fail(errs::Errorf("ports entry %q: %w", entry, r.error()));
    p.ports.push_back(*r);
  }
  for (const std::string& entry : rule.Apps) {
    auto k = parseApp(entry);
    if (!k) return fail(errs::Errorf("apps entry %q: %w", entry, k.error()));
    (k->path ? p.paths : p.names).push_back(std::move(k->key));
  }
  return p;
}

Result<parsedList> parse(std::span<const Rule> rules, const Default& def) {
  if (rules.size() > MaxRules)
    return errs::Errorf("%w: %w: %d rules, at most %d", ErrInvalid, ErrLimit, rules.size(), MaxRules);
  auto t = parseTarget(def.Action, def.Node);
  if (!t) return errs::Errorf("%w: defaultAction: %w", ErrInvalid, t.error());
  // Sizes are counted before any entry is parsed, so an oversized list is refused without the cost
  // of parsing it.
  size_t total = 0;
  for (const Rule& r : rules) {
    for (size_t n : {r.Apps.size(), r.Domains.size(), r.IPs.size(), r.Ports.size()}) {
      total += n;
      if (n > MaxFieldEntries)
        return errs::Errorf("%w: %w: rule %q: %d entries in one field, at most %d", ErrInvalid, ErrLimit, r.ID, n,
                            MaxFieldEntries);
    }
  }
  if (total > MaxEntries)
    return errs::Errorf("%w: %w: %d entries in all rules, at most %d", ErrInvalid, ErrLimit, total, MaxEntries);
  parsedList out;
  out.rules.reserve(rules.size());
  // The views point into the caller's rules, not into the parsed copies, so moving those into out
  // leaves them valid.
  std::unordered_set<std::string_view> ids;
  geoCollector geo;
  for (const Rule& r : rules) {
    auto p = parseRule(r);
    if (!p) return p.error();
    // Comes after parseRule, so a rule that is both malformed and a duplicate reports the
    // malformation.
    if (!ids.insert(r.ID).second) return errs::Errorf("%w: rule id %q is used twice", ErrInvalid, r.ID);
    for (const GeoRef& ref : p->domains.sites) geo.add(ref);
    for (const GeoRef& ref : p->geoips) geo.add(ref);
    out.rules.push_back(std::move(*p));
  }
  // The references of all rules are judged together, so this can run only after the loop.
  if (auto b = geo.bound(); !b) return b.error();
  // The sort must be stable: rules with equal order keep their place in the input. Orders 5, 1, 5
  // put the second rule first, then the first, then the third.
  std::stable_sort(out.rules.begin(), out.rules.end(),
                   [](const parsedRule& a, const parsedRule& b) { return a.order < b.order; });
  // The default carries an empty rule ID, which sets it apart from a rule's decision.
  out.def = Decision{t->action, std::move(t->node), {}};
  return out;
}

}  // namespace vrx::policy
