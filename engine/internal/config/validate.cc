/*
 * Checks a complete engine configuration and returns the first problem found. Engine::Validate
 * takes the scalar settings first, then the nodes and routing rules, then DNS and geo data. The
 * node ids it gathers on the way are what selections, rules and DNS servers are looked up in, so
 * the node loop has to finish before those checks run. Errors leaving Validate wrap ErrInvalid;
 * where a count or compile limit is the cause, many also wrap ErrLimit, so a caller can tell the
 * two apart with errs::Is.
 */
#include <set>
#include <unordered_set>

#include "engine/internal/b64/b64.h"
#include "engine/internal/config/document.h"
#include "engine/internal/config/engine.h"
#include "engine/internal/geo/url.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/policy/domains.h"
#include "engine/internal/policy/set.h"
#include "engine/internal/wire/utf8.h"

namespace vrx::config {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

int64_t i64(size_t n) { return static_cast<int64_t>(n); }

bool isLoopback(const wire::IP& ip) {
  if (ip.Is4()) return ip.As4()[0] == 127;
  auto b = ip.As16();
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

bool isUnspecified(const wire::IP& ip) {
  if (ip.Is4()) {
    auto b = ip.As4();
    return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  }
  for (uint8_t x : ip.As16())
    if (x != 0) return false;
  return true;
}

bool isLinkLocalUnicast(const wire::IP& ip) {
  if (ip.Is4()) return ip.As4()[0] == 169 && ip.As4()[1] == 254;
  auto b = ip.As16();
  // This is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match
  // and fec0 does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool isMulticast(const wire::IP& ip) {
  // The high four bits select 224 to 239: 239 masks to 0xe0, while 240 masks to 0xf0 and is
  // refused.
  if (ip.Is4()) return (ip.As4()[0] & 0xf0) == 0xe0;
  return ip.As16()[0] == 0xff;
}

Result<void> validateInbound(const Settings& s) {
  auto listen = ParseAddrPort(s.InboundListen);
  if (!listen) return errs::Errorf("%w: inbound.listen: %w", ErrInvalid, listen.error());
  bool hasUser = !s.Username.empty(), hasPass = !s.Password.empty();
  if (hasUser != hasPass)
    return errs::Errorf("%w: inbound.username and inbound.password are set together or not at all", ErrInvalid);
  if (hasUser) {
    // hasUser already rules out the empty name, so only the upper bound of the stated range is
    // tested here.
    if (s.Username.size() > maxCredential || s.Username.find(':') != std::string::npos)
      return errs::Errorf("%w: inbound.username must be 1 to %d bytes without ':'", ErrInvalid, i64(maxCredential));
    if (!b64::StdDecode(s.Password)) return errs::Errorf("%w: inbound.password is not sealed", ErrInvalid);
  }
  if (!isLoopback(listen->Addr.Unmap()) && !(s.AllowLan && hasUser))
    return errs::Errorf("%w: inbound.listen beyond loopback needs inbound.allowLan and credentials", ErrInvalid);
  return {};
}

// An empty label passes. Validating the UTF-8 first means the loop decodes only well-formed runes,
// so each step moves forward.
bool labelOK(std::string_view label) {
  if (label.size() > maxDNSLabel || !wire::ValidUTF8(label)) return false;
  for (size_t i = 0; i < label.size();) {
    size_t size;
    int32_t r = gofmt::DecodeRune(label.substr(i), size);
    // Control characters are judged by code point, not by byte: U+0085 is refused, but U+00C5,
    // whose encoding c3 85 contains the same byte, is allowed.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    i += size;
  }
  return true;
}

// Errors from here carry neither ErrInvalid nor the server's id; validateDNS adds both.
Result<void> validateServer(const DNSServer& s, const std::set<std::string, std::less<>>& nodes) {
  if (!labelOK(s.Label))
    return errs::Errorf("label: at most %d bytes of UTF-8 without control characters", i64(maxDNSLabel));
  auto addr = parseDNSAddress(s.Address);
  if (!addr) return errs::Errorf("address: %w", addr.error());
  if (s.Transport != "udp" && s.Transport != "tcp") return errs::Errorf("transport %q: want udp or tcp", s.Transport);
  if (s.Path == "node") {
    if (s.Node.empty()) return errs::New("path node needs a node: auto or a node id");
    // The name auto is accepted without a lookup; any other must be an id that Validate collected
    // from the nodes.
    if (s.Node != "auto" && !nodes.contains(s.Node))
      return errs::Errorf("path node names node %q, which is not configured", s.Node);
    const wire::IP& ip = addr->Addr;  // already unmapped
    if (isLoopback(ip) || isLinkLocalUnicast(ip) || isMulticast(ip) || isUnspecified(ip))
      return errs::Errorf(
          "path node: no node reaches %s, a loopback, link-local, multicast or unspecified address", ip.String());
    return {};
  }
  if (s.Path == "direct" || s.Path == "rules") {
    if (!s.Node.empty()) return errs::Errorf("node %q is given, but only path node takes one", s.Node);
    return {};
  }
  return errs::Errorf("path %q: want direct, node or rules", s.Path);
}

// Servers come before rules and defaults, since those refer to servers by id.
Result<void> validateDNS(const Engine& e, const std::set<std::string, std::less<>>& nodes) {
  if (e.DNSServers.size() > MaxDNSServers)
    return errs::Errorf("%w: %w: %d DNS servers, at most %d", ErrInvalid, ErrLimit, i64(e.DNSServers.size()),
                        i64(MaxDNSServers));
  std::set<std::string, std::less<>> servers;
  for (const auto& s : e.DNSServers) {
    if (!validDNSID(s.ID))
      return errs::Errorf(
          "%w: DNS server id %q: want 1 to 32 of a-z, 0-9, - and _, other than network, node, route, block and auto",
          ErrInvalid, s.ID);
    if (!servers.insert(s.ID).second) return errs::Errorf("%w: DNS server ids must be unique", ErrInvalid);
    if (auto v = validateServer(s, nodes); !v) return errs::Errorf("%w: DNS server %s: %w", ErrInvalid, s.ID, v.error());
  }
  // network and node are valid even when no server is configured. The lambda sees the servers set
  // by reference, so it must not be used before the loop above has filled it.
  auto isRef = [&](std::string_view r) { return r == "network" || r == "node" || servers.contains(r); };
  if (e.DNSRules.size() > policy::MaxRules)
    return errs::Errorf("%w: %w: %d DNS rules, at most %d", ErrInvalid, ErrLimit, i64(e.DNSRules.size()),
                        i64(policy::MaxRules));
  // Rule ids have a set of their own, so a rule and a server may share an id.
  std::set<std::string, std::less<>> ruleIDs;
  for (const auto& r : e.DNSRules) {
    if (!validDNSID(r.ID))
      return errs::Errorf(
          "%w: DNS rule id %q: want 1 to 32 of a-z, 0-9, - and _, other than network, node, route, block and auto",
          ErrInvalid, r.ID);
    if (!ruleIDs.insert(r.ID).second) return errs::Errorf("%w: DNS rule id %q is used twice", ErrInvalid, r.ID);
    if (r.Action == "block") {
      if (!r.Server.empty())
        return errs::Errorf("%w: DNS rule %s: server %q is given, but only action server takes one", ErrInvalid, r.ID,
                            r.Server);
    } else if (r.Action == "server") {
      if (r.Server.empty())
        return errs::Errorf("%w: DNS rule %s: action server needs a server: network, node or a configured server",
                            ErrInvalid, r.ID);
      if (!isRef(r.Server))
        return errs::Errorf("%w: DNS rule %s names the server %q, which is neither network, node nor a configured server",
                            ErrInvalid, r.ID, r.Server);
    } else {
      return errs::Errorf("%w: DNS rule %s: action %q: want server or block", ErrInvalid, r.ID, r.Action);
    }
  }
  auto lists = e.DNSDomainLists();
  // Compiling is the check itself; the compiled lists are dropped.
  if (auto c = policy::CompileDomainLists(lists, nullptr); !c) {
    // The limit is looked for in the whole error, because the branch below passes on only le->Err
    // and would lose what the outer layers wrap.
    bool bound = errs::Is(c.error(), policy::ErrLimit);
    // The list index becomes a rule id the user can recognise: index 2 names the third DNS rule.
    // This relies on DNSDomainLists keeping the order of DNSRules. A negative or too large index
    // falls through to the general messages.
    if (const auto* le = errs::As<policy::ListError>(c.error());
        le && le->Index >= 0 && static_cast<size_t>(le->Index) < e.DNSRules.size()) {
      const auto& id = e.DNSRules[static_cast<size_t>(le->Index)].ID;
      if (bound) return errs::Errorf("%w: %w: DNS rule %s: %w", ErrInvalid, ErrLimit, id, le->Err);
      return errs::Errorf("%w: DNS rule %s: %w", ErrInvalid, id, le->Err);
    }
    if (bound) return errs::Errorf("%w: %w: DNS rules: %w", ErrInvalid, ErrLimit, c.error());
    return errs::Errorf("%w: DNS rules: %w", ErrInvalid, c.error());
  }
  // A separate bound from the rule count: a few rules with long lists can exceed it. A size of
  // exactly MaxRulesJSON passes.
  if (size_t n = writtenDNSRulesSize(e.DNSRules); n > MaxRulesJSON)
    return errs::Errorf("%w: %w: the DNS rules take %d bytes of engine.json, at most %d", ErrInvalid, ErrLimit, i64(n),
                        i64(MaxRulesJSON));
  const auto& s = e.Settings;
  // Only the default may be route; dns.routeDirect and dns.routeNode must each name a server.
  if (s.DNSDefault != "route" && !isRef(s.DNSDefault))
    return errs::Errorf("%w: dns.default %q is neither route nor a server", ErrInvalid, s.DNSDefault);
  if (!isRef(s.DNSRouteDirect)) return errs::Errorf("%w: dns.routeDirect %q is not a server", ErrInvalid, s.DNSRouteDirect);
  if (!isRef(s.DNSRouteNode)) return errs::Errorf("%w: dns.routeNode %q is not a server", ErrInvalid, s.DNSRouteNode);
  if (s.DNSTunnel.empty() || s.DNSTunnel.size() > MaxDNSTunnel)
    return errs::Errorf("%w: dns.tunnel takes 1 to %d addresses, not %d", ErrInvalid, i64(MaxDNSTunnel),
                        i64(s.DNSTunnel.size()));
  for (const auto& a : s.DNSTunnel)
    if (auto p = parseDNSAddress(a); !p) return errs::Errorf("%w: dns.tunnel: %w", ErrInvalid, p.error());
  return {};
}

Result<void> validateGeo(const Engine& e) {
  const auto& s = e.Settings;
  // An Error is true when it holds a failure, the opposite of the Result values tested elsewhere
  // here, hence no negation.
  if (Error v = geo::ValidateURL(s.GeoSiteURL)) return errs::Errorf("%w: %s: %w", ErrInvalid, "geo.siteUrl", v);
  if (Error v = geo::ValidateURL(s.GeoIPURL)) return errs::Errorf("%w: %s: %w", ErrInvalid, "geo.ipUrl", v);
  // Both ends are allowed. The message spells the limits out, so it has to change along with the
  // constants.
  if (s.GeoUpdateInterval < MinGeoUpdateInterval || s.GeoUpdateInterval > MaxGeoUpdateInterval)
    return errs::Errorf("%w: geo.updateInterval must be 1h to 720h", ErrInvalid);
  if (auto refs = e.GeoRefs(); !refs) {
    // The policy package's limit error is matched and this package's ErrLimit added, so callers
    // need to test for only one.
    if (errs::Is(refs.error(), policy::ErrLimit)) return errs::Errorf("%w: %w: %w", ErrInvalid, ErrLimit, refs.error());
    return errs::Errorf("%w: %w", ErrInvalid, refs.error());
  }
  return {};
}

}  // namespace

// Text that does not parse also gives false, so false alone does not prove that the address is
// loopback.
bool BeyondLoopback(std::string_view listen) {
  auto a = ParseAddrPort(listen);
  return a && !isLoopback(a->Addr.Unmap());
}

// Runs on the global settings and again on each node's merged settings, so its messages name only
// the field and the caller adds ErrInvalid and the node.
Result<void> validateCarriers(const Settings& s) {
  if (s.CarriersMode != "auto" && s.CarriersMode != "udp" && s.CarriersMode != "tcp")
    return errs::New("carriers.mode must be auto, udp or tcp");
  if (s.CarriersUDP < 1 || s.CarriersUDP > 6) return errs::New("carriers.udp must be 1 to 6");
  if (s.CarriersTarget < 1 || s.CarriersTarget > 8) return errs::New("carriers.target must be 1 to 8");
  if (s.CarriersMaxAge < minutes(1) || s.CarriersMaxAge > hours(24)) return errs::New("carriers.maxAge must be 1m to 24h");
  // Zero switches the budget off; any other value below 1048576 is refused.
  if (s.CarriersByteBudget != 0 && s.CarriersByteBudget < 1048576)
    return errs::New("carriers.byteBudget must be 0 (off) or at least 1 MiB");
  return {};
}

Result<void> Engine::Validate() const {
  const auto& s = Settings;
  if (auto v = validateInbound(s); !v) return v;
  if (s.FailMode != "closed" && s.FailMode != "open")
    return errs::Errorf("%w: tunnel.failMode must be closed or open", ErrInvalid);
  if (s.FailClosedWait < seconds(0) || s.FailClosedWait > seconds(300))
    return errs::Errorf("%w: tunnel.failClosedWait out of range", ErrInvalid);
  if (auto v = validateCarriers(s); !v) return errs::Errorf("%w: %w", ErrInvalid, v.error());
  if (s.MemoryBudgetMiB < minBudgetMiB || s.MemoryBudgetMiB > maxBudgetMiB)
    return errs::Errorf("%w: memory.budgetMiB must be %d to %d", ErrInvalid, minBudgetMiB, maxBudgetMiB);
  // The budget was range-checked just above, so this sum stays bounded. A soft limit of exactly
  // budget plus headroom passes, one less fails.
  if (s.SoftLimitMiB < minSoftLimitMiB || s.SoftLimitMiB > maxSoftLimitMiB ||
      s.SoftLimitMiB < s.MemoryBudgetMiB + softLimitHeadroomMiB)
    return errs::Errorf("%w: memory.softLimitMiB must be %d to %d and at least memory.budgetMiB + %d", ErrInvalid,
                        minSoftLimitMiB, maxSoftLimitMiB, softLimitHeadroomMiB);
  if (!isLogLevel(s.LogLevel)) return errs::Errorf("%w: log.level must be debug, info, warn or error", ErrInvalid);
  // The counts are checked before the loops and the compile below, so an oversized list is refused
  // without being walked.
  if (Nodes.size() > MaxNodes)
    return errs::Errorf("%w: %w: %d nodes, at most %d", ErrInvalid, ErrLimit, i64(Nodes.size()), i64(MaxNodes));
  if (Rules.size() > policy::MaxRules)
    return errs::Errorf("%w: %w: %d rules, at most %d", ErrInvalid, ErrLimit, i64(Rules.size()), i64(policy::MaxRules));
  std::set<std::string, std::less<>> ids;
  // The views point into the nodes' own keys, which stay in place because this method is const and
  // the set ends with it.
  std::unordered_set<std::string_view> keys;
  for (const auto& n : Nodes) {
    if (!policy::ValidID(n.ID))
      return errs::Errorf("%w: node id %q: want 1 to 32 of a-z, 0-9, - and _, other than auto", ErrInvalid, n.ID);
    if (!ids.insert(n.ID).second) return errs::Errorf("%w: node ids must be unique", ErrInvalid);
    if (!keys.insert(n.NodeKey).second) return errs::Errorf("%w: two nodes share a node key", ErrInvalid);
    // The link is built only for its error and then dropped.
    if (auto l = n.link(false); !l) return errs::Errorf("%w: node %s: %w", ErrInvalid, n.ID, l.error());
    // Overrides are judged after merging, since a node can push a valid global value out of range.
    if (auto v = validateCarriers(n.Carriers.Apply(s)); !v)
      return errs::Errorf("%w: node %s: %w", ErrInvalid, n.ID, v.error());
  }
  if (Desired.Selection != "auto" && !ids.contains(Desired.Selection))
    return errs::Errorf("%w: desired.selection %q is neither auto nor a configured node", ErrInvalid, Desired.Selection);
  // As with the DNS lists, compiling serves as the check. It is not given the node ids, so node
  // references are checked separately below.
  if (auto c = policy::Compile(Rules, s.DefaultAction, nullptr); !c) {
    if (errs::Is(c.error(), policy::ErrLimit)) return errs::Errorf("%w: %w: %w", ErrInvalid, ErrLimit, c.error());
    return errs::Errorf("%w: %w", ErrInvalid, c.error());
  }
  if (size_t n = writtenRulesSize(Rules); n > MaxRulesJSON)
    return errs::Errorf("%w: %w: the rules take %d bytes of engine.json, at most %d", ErrInvalid, ErrLimit, i64(n),
                        i64(MaxRulesJSON));
  const auto& d = s.DefaultAction;
  if (d.Action == "node" && d.Node != "auto" && !ids.contains(d.Node))
    return errs::Errorf("%w: defaultAction names node %q, which is not configured", ErrInvalid, d.Node);
  for (const auto& r : Rules)
    if (r.Action == "node" && r.Node != "auto" && !ids.contains(r.Node))
      return errs::Errorf("%w: rule %s names node %q, which is not configured", ErrInvalid, r.ID, r.Node);
  if (auto v = validateDNS(*this, ids); !v) return v;
  return validateGeo(*this);
}

}  // namespace vrx::config
