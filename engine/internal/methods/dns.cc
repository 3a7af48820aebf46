/*
 * Turns the DNS requests of the API into checked values and applies them to a configuration
 * document. The parse functions decode and validate raw parameters; the create, update and delete
 * functions then edit the document they are given, and report a missing or clashing id as an error
 * before changing anything. Creating and updating bring the DNS part into canonical form and read
 * the entry back by id, so the caller gets what is stored rather than what was sent.
 */
#include "engine/internal/methods/dns.h"

#include <algorithm>

#include "engine/internal/config/document.h"
#include "engine/internal/dns/msg.h"
#include "engine/internal/methods/params.h"

namespace vrx::methods {

namespace {

// Fills in what the request left empty: with just an address, the server gets transport "udp" and
// path "direct". Path "node" without a node gets "auto"; with another path an empty node stays
// empty.
config::DNSServer configDNSServer(const DNSServer& s) {
  config::DNSServer c{s.ID, s.Label, s.Address, s.Transport, s.Path, s.Node};
  if (c.Transport.empty()) c.Transport = "udp";
  if (c.Path.empty()) c.Path = "direct";
  if (c.Path == "node" && c.Node.empty()) c.Node = "auto";
  return c;
}

// Fields are matched by position, here and in the other conversions, so a reordered struct member
// must be followed in each of them.
config::DNSRule configDNSRule(const DNSRule& r) { return config::DNSRule{r.ID, r.Order, r.Domains, r.Action, r.Server}; }

// What still names server id: the DNS settings, then the DNS rules.
std::vector<std::string> dnsServerNamedBy(const config::Engine& doc, std::string_view id) {
  // Empty means that nothing holds the server and it may be deleted. A rule's Server counts only
  // when its action is "server".
  std::vector<std::string> by;
  const auto& s = doc.Settings;
  if (s.DNSDefault == id) by.push_back("dns.default");
  if (s.DNSRouteDirect == id) by.push_back("dns.routeDirect");
  if (s.DNSRouteNode == id) by.push_back("dns.routeNode");
  for (const auto& r : doc.DNSRules)
    if (r.Action == "server" && r.Server == id) by.push_back("DNS rule " + r.ID);
  return by;
}

}  // namespace

DNSServer publicDNSServer(const config::DNSServer& s) {
  return DNSServer{s.ID, s.Label, s.Address, s.Transport, s.Path, s.Node};
}

DNSRule publicDNSRule(const config::DNSRule& r) { return DNSRule{r.ID, r.Order, r.Domains, r.Action, r.Server}; }

// Sorts a copy and leaves the document's own order alone. The sort is stable: orders 20, 10, 10
// come out as the two 10s in document order, then the 20.
std::vector<DNSRule> listDNSRules(const config::Engine& doc) {
  std::vector<DNSRule> out;
  for (const auto& r : doc.DNSRules) out.push_back(publicDNSRule(r));
  std::stable_sort(out.begin(), out.end(), [](const DNSRule& a, const DNSRule& b) { return a.Order < b.Order; });
  return out;
}

// An update needs the id to find its target; a create may leave it empty, and createDNSServer then
// picks a free one.
Result<DNSServer> parseDNSServer(std::string_view raw, bool update) {
  DNSServer s;
  if (auto d = decode(raw, s); !d) return d.error();
  if (update && s.ID.empty()) return invalidParams("id is required");
  return s;
}

Result<DNSRule> parseDNSRule(std::string_view raw, bool update) {
  DNSRule r;
  if (auto d = decode(raw, r); !d) return d.error();
  if (update && r.ID.empty()) return invalidParams("id is required");
  return r;
}

// The pointer leads into doc.DNSServers, so it must not be used after that list grows or shrinks.
// Null when no server has the id.
const config::DNSServer* findDNSServer(const config::Engine& doc, std::string_view id) {
  for (const auto& s : doc.DNSServers)
    if (s.ID == id) return &s;
  return nullptr;
}

const config::DNSRule* findDNSRule(const config::Engine& doc, std::string_view id) {
  for (const auto& r : doc.DNSRules)
    if (r.ID == id) return &r;
  return nullptr;
}

vrx::Error noDNSServer(std::string_view id) { return apiErr("NOT_FOUND", "no DNS server " + std::string(id)); }
vrx::Error noDNSRule(std::string_view id) { return apiErr("NOT_FOUND", "no DNS rule " + std::string(id)); }

Result<void> createDNSServer(config::Engine& doc, const DNSServer& s, DNSServer& out) {
  config::DNSServer c = configDNSServer(s);
  if (c.ID.empty()) c.ID = config::FreeDNSServerID(doc.DNSServers);
  else if (findDNSServer(doc, c.ID)) return apiErr("CONFLICT", "the DNS server id " + c.ID + " is in use");
  // Copied before c is moved from, because the look-up below still needs it.
  std::string id = c.ID;
  doc.DNSServers.push_back(std::move(c));
  config::CanonicalDNS(doc);
  // Looked up again rather than taken from the end of the list, so the result does not depend on
  // where CanonicalDNS leaves the entry. The dereference relies on the id surviving that call.
  out = publicDNSServer(*findDNSServer(doc, id));
  return {};
}

// Replaces the whole server: a field missing from the request gets its default, not its previous
// value. The loop is left right after CanonicalDNS, so it never steps on through a list that call
// may have rearranged.
Result<void> updateDNSServer(config::Engine& doc, const DNSServer& s, DNSServer& out) {
  for (auto& c : doc.DNSServers) {
    if (c.ID != s.ID) continue;
    c = configDNSServer(s);
    config::CanonicalDNS(doc);
    out = publicDNSServer(*findDNSServer(doc, s.ID));
    return {};
  }
  return noDNSServer(s.ID);
}

Result<void> deleteDNSServer(config::Engine& doc, const std::string& id) {
  auto it = std::find_if(doc.DNSServers.begin(), doc.DNSServers.end(),
                         [&](const config::DNSServer& s) { return s.ID == id; });
  if (it == doc.DNSServers.end()) return noDNSServer(id);
  // Refuses before the erase, so no setting or rule is left naming a server that is gone. The
  // message lists each holder, as in "dns.default, DNS rule r1".
  if (auto by = dnsServerNamedBy(doc, id); !by.empty()) {
    std::string list;
    for (const auto& b : by) list += (list.empty() ? "" : ", ") + b;
    return apiErr("CONFLICT", "DNS server " + id + " is still named by " + list);
  }
  doc.DNSServers.erase(it);
  return {};
}

// Follows the steps of createDNSServer, with ids unique among the rules alone.
Result<void> createDNSRule(config::Engine& doc, const DNSRule& r, DNSRule& out) {
  config::DNSRule c = configDNSRule(r);
  if (c.ID.empty()) c.ID = config::FreeDNSRuleID(doc.DNSRules);
  else if (findDNSRule(doc, c.ID)) return apiErr("CONFLICT", "the DNS rule id " + c.ID + " is in use");
  std::string id = c.ID;
  doc.DNSRules.push_back(std::move(c));
  config::CanonicalDNS(doc);
  out = publicDNSRule(*findDNSRule(doc, id));
  return {};
}

Result<void> updateDNSRule(config::Engine& doc, const DNSRule& r, DNSRule& out) {
  for (auto& c : doc.DNSRules) {
    if (c.ID != r.ID) continue;
    c = configDNSRule(r);
    config::CanonicalDNS(doc);
    out = publicDNSRule(*findDNSRule(doc, r.ID));
    return {};
  }
  return noDNSRule(r.ID);
}

// Unlike a server, a rule is erased without a search for what names it.
Result<void> deleteDNSRule(config::Engine& doc, const std::string& id) {
  auto it =
      std::find_if(doc.DNSRules.begin(), doc.DNSRules.end(), [&](const config::DNSRule& r) { return r.ID == id; });
  if (it == doc.DNSRules.end()) return noDNSRule(id);
  doc.DNSRules.erase(it);
  return {};
}

Result<dnsCheckQuery> parseDNSCheck(std::string_view raw) {
  DNSCheckParams p;
  if (auto d = decode(raw, p); !d) return d.error();
  if (p.Name.empty()) return invalidParams("name is required");
  if (!dns::ValidName(p.Name))
    return invalidParams("name is not a DNS name: labels of 1 to 63 printable ASCII bytes, at most 253 bytes in all");
  // Type A stands unless the request names another; an unknown type is an error and does not fall
  // back to A.
  dnsCheckQuery q{p.Name, dns::TypeA};
  if (!p.Type.empty()) {
    auto t = dns::ParseType(p.Type);
    if (!t) return invalidParams("type is not a DNS type: a mnemonic such as A, AAAA, HTTPS, MX or TXT, or TYPE<n>");
    q.type = *t;
  }
  return q;
}

Result<dnsJournalQuery> parseDNSJournal(std::string_view raw) {
  DNSJournalQuery q;
  if (auto d = decode(raw, q); !d) return d.error();
  dnsJournalQuery out{q.Name};
  // An absent limit keeps the default of dnsJournalQuery, while an explicit 0 is refused. The
  // message spells out the upper bound, so it must change along with maxDNSJournal.
  if (q.Limit) {
    if (*q.Limit < 1 || *q.Limit > maxDNSJournal) return invalidParams("limit is 1 to 1000");
    out.limit = *q.Limit;
  }
  return out;
}

}  // namespace vrx::methods
