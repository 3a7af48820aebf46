/*
 * Decides flows by scanning the parsed rules in decision order and taking the first whose
 * conditions all hold. Compile parses the rules and looks up their geo matchers; first prepares
 * one flow's data and calls matches on each rule. The public queries differ in which conditions
 * they let first ignore, and then look at the rule it found. MakeMeta, at the end, turns a short
 * test flow into the metadata these queries read.
 */
#include "engine/internal/policy/policytest/linear.h"

#include <algorithm>

#include "engine/internal/policy/keys.h"

namespace vrx::policy::policytest {

namespace {

bool inPrefix(const prefix& p, bool v4, const std::array<uint8_t, 16>& a) {
  if (p.v4 != v4) return false;
  for (int bit = 0; bit < p.bits; ++bit) {
    int byte = bit / 8, shift = 7 - bit % 8;
    if (((p.addr[byte] >> shift) & 1) != ((a[byte] >> shift) & 1)) return false;
  }
  return true;
}

}  // namespace

Result<Linear> Linear::Compile(std::span<const Rule> rules, const Default& def, const Geo* geo) {
  auto parsed = parse(rules, def);
  if (!parsed) return parsed.error();
  Linear l;
  std::map<std::string, std::shared_ptr<const SiteMatcher>> sites;
  std::map<std::string, std::shared_ptr<const IPMatcher>> ips;
  for (parsedRule& r : parsed->rules) {
    rule x;
    for (const GeoRef& ref : r.domains.sites) {
      // Keyed by the printed reference, so rules naming the same category share one lookup.
      // Without geo data the matcher stays null, which matches treats as no hit.
      auto [it, fresh] = sites.try_emplace(ref.String());
      if (fresh && geo) it->second = geo->Site(ref);
      x.sites.push_back(it->second);
    }
    for (const GeoRef& ref : r.geoips) {
      auto [it, fresh] = ips.try_emplace(ref.String());
      if (fresh && geo) it->second = geo->IP(ref);
      x.geoips.push_back(it->second);
    }
    // Moved only after both loops, which read the references inside r.
    x.r = std::move(r);
    l.rules_.push_back(std::move(x));
  }
  l.def_ = parsed->def;
  return l;
}

// What every rule reads of one flow, worked out once per decision so that
// the scan measures the rules and not the copying.
struct Linear::view {
  bool hasAddr = false;
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};
  wire::IP plain;
  std::string_view name;  // lowered, one trailing dot dropped; empty: none
  std::string_view path;  // path key
  std::string_view app;   // name key
};

namespace {
// The views that first builds point into these buffers, so they hold until the next call on the
// same thread.
thread_local std::string linearName, linearPath, linearApp;

bool endsWithLabel(std::string_view name, std::string_view s) {
  // For example.com, a.example.com passes because a dot precedes the suffix, while badexample.com
  // has a d there.
  return name.size() > s.size() && name.ends_with(s) && name[name.size() - s.size() - 1] == '.';
}
}  // namespace

// Different kinds of condition must all hold, while one hit is enough within a kind. With addrs or
// apps false, that kind counts as met.
bool Linear::matches(const rule& x, const flow::Meta& m, const view& v, bool addrs, bool apps) const {
  const parsedRule& r = x.r;
  if (r.network != 0 && r.network != m.Network) return false;
  if (!r.ports.empty() && std::none_of(r.ports.begin(), r.ports.end(), [&](const portRange& p) {
        return p.lo <= m.Dest.Port && m.Dest.Port <= p.hi;
      }))
    return false;
  if (addrs && (!r.prefixes.empty() || !r.geoips.empty())) {
    if (!v.hasAddr) return false;
    bool hit = std::any_of(r.prefixes.begin(), r.prefixes.end(), [&](const prefix& p) { return inPrefix(p, v.v4, v.bytes); }) ||
               std::any_of(x.geoips.begin(), x.geoips.end(), [&](const auto& g) { return g && g->MatchAddr(v.plain); });
    if (!hit) return false;
  }
  const domainSet& d = r.domains;
  if (!d.suffixes.empty() || !d.fulls.empty() || !d.keywords.empty() || !d.sites.empty()) {
    std::string_view name = v.name;
    if (name.empty()) return false;
    // A name still ending in a dot here had at least two, and is not offered to the geosite
    // matchers.
    bool hit = std::any_of(d.suffixes.begin(), d.suffixes.end(), [&](const std::string& s) { return name == s || endsWithLabel(name, s); }) ||
               std::find(d.fulls.begin(), d.fulls.end(), name) != d.fulls.end() ||
               std::any_of(d.keywords.begin(), d.keywords.end(), [&](const std::string& k) { return name.find(k) != std::string_view::npos; }) ||
               (name.back() != '.' && std::any_of(x.sites.begin(), x.sites.end(), [&](const auto& g) { return g && g->MatchName(name); }));
    if (!hit) return false;
  }
  if (apps && (!r.paths.empty() || !r.names.empty())) {
    bool hit = std::find(r.paths.begin(), r.paths.end(), v.path) != r.paths.end() ||
               std::find(r.names.begin(), r.names.end(), v.app) != r.names.end();
    if (!hit) return false;
  }
  return true;
}

int Linear::first(const flow::Meta& m, bool addrs, bool apps) const {
  view v;
  // A literal destination address takes precedence over the resolved one.
  const wire::IP& a = m.Dest.IP.IsValid() ? m.Dest.IP : m.Addr;
  if (a.IsValid()) {
    v.hasAddr = true;
    // Mapped IPv6 addresses are compared as IPv4, in line with how parsed prefixes are normalised.
    v.v4 = a.Is4() || a.Is4In6();
    if (v.v4) {
      auto b4 = a.As4();
      std::copy(b4.begin(), b4.end(), v.bytes.begin());
      v.plain = wire::IP::V4(b4);
    } else {
      v.bytes = a.As16();
      v.plain = wire::IP::V6(v.bytes);
    }
  }
  linearName.assign(m.Domain);
  if (!linearName.empty() && linearName.back() == '.') linearName.pop_back();
  lowerASCIIInPlace(linearName);
  v.name = linearName;
  linearPath.clear();
  linearApp.clear();
  appendPath(linearPath, m.Process.Path, -1);
  appendName(linearApp, m.Process.Name.empty() ? m.Process.Path : m.Process.Name, -1);
  v.path = linearPath;
  v.app = linearApp;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (matches(rules_[i], m, v, addrs, apps)) return static_cast<int>(i);
  }
  return -1;
}

std::pair<Decision, bool> Linear::DecideByApp(const flow::Meta& m) const {
  int p = first(m, true, true);
  if (p < 0) return {def_, false};
  const parsedRule& r = rules_[static_cast<size_t>(p)].r;
  // The flag tells whether the deciding rule has application conditions.
  return {r.decision, !r.paths.empty() || !r.names.empty()};
}

bool Linear::MayDecideByApp(const flow::Meta& m) const {
  // Ignoring applications finds the first rule that some process could match. If it names no
  // application, it decides for every process.
  int p = first(m, true, false);
  if (p < 0) return false;
  const parsedRule& r = rules_[static_cast<size_t>(p)].r;
  return !r.paths.empty() || !r.names.empty();
}

bool Linear::NeedsAddress(const flow::Meta& m) const {
  if (m.Dest.IP.IsValid() || m.Addr.IsValid()) return false;
  // Address conditions count as met here. If the first match has none, no address could change the
  // decision.
  int p = first(m, false, true);
  if (p < 0) return false;
  const parsedRule& r = rules_[static_cast<size_t>(p)].r;
  return !r.prefixes.empty() || !r.geoips.empty();
}

}  // namespace vrx::policy::policytest

#include "engine/internal/policy/policytest/flows.h"

namespace vrx::policy::policytest {

flow::Meta MakeMeta(const Flow& f) {
  flow::Meta m;
  m.Network = f.net;
  m.Dest.Port = f.port;
  // A literal fills only the address, leaving the domain empty; other text is kept as the name in
  // both places.
  if (auto ip = wire::IP::Parse(f.dest)) {
    m.Dest.IP = *ip;
  } else {
    m.Dest.Domain = f.dest;
    m.Domain = f.dest;
  }
  // A non-empty addr must be a valid address literal.
  if (!f.addr.empty()) m.Addr = *wire::IP::Parse(f.addr);
  m.Process.Path = f.path;
  m.Process.Name = f.name;
  return m;
}

}  // namespace vrx::policy::policytest
