// The DNS methods apart from any I/O: the server and rule records, their
// changes run on the engine's copy, and the checks of dns.check and
// dns.journal made in the request's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/config/engine.h"
#include "engine/internal/methods/records.h"

namespace vrx::methods {

// A dnsJournalQuery starts from this limit, so a query that sets none of its own carries 500, half
// of maxDNSJournal.
inline constexpr int64_t defaultDNSJournal = 500;
inline constexpr int64_t maxDNSJournal = 1000;

// Fields pairs each JSON key with a pointer to its member. The strings are the outward names, so a
// member can be renamed freely, while changing a string changes the record's public form.
struct DNSServer {
  std::string ID, Label, Address, Transport, Path, Node;
  static constexpr auto Fields() {
    using S = DNSServer;
    return std::tuple{Member("id", &S::ID),           Member("label", &S::Label), Member("address", &S::Address),
                      Member("transport", &S::Transport), Member("path", &S::Path),   Member("node", &S::Node)};
  }
};

// The id identifies a rule for get, update and delete; Order only places it in the list. Two rules
// may share an Order, so it cannot serve as a key.
struct DNSRule {
  std::string ID;
  int64_t Order = 0;
  std::vector<std::string> Domains;
  std::string Action, Server;
  static constexpr auto Fields() {
    using R = DNSRule;
    return std::tuple{Member("id", &R::ID), Member("order", &R::Order), Member("domains", &R::Domains),
                      Member("action", &R::Action), Member("server", &R::Server)};
  }
};

// Type is text here and may be left out. The checked form is dnsCheckQuery, which holds the type
// as a number.
struct DNSCheckParams {
  std::string Name, Type;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &DNSCheckParams::Name), Member("type", &DNSCheckParams::Type, omitEmpty)};
  }
};

struct DNSJournalQuery {
  std::string Name;
  // Optional, so that an absent limit stays distinct from an explicit 0.
  std::optional<int64_t> Limit;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &DNSJournalQuery::Name, omitEmpty),
                      Member("limit", &DNSJournalQuery::Limit, omitEmpty)};
  }
};

// What the resolver did or would do for one query.
struct DNSCheck {
  // Classified stays empty unless the resolver's entry has a value for it, and Addrs holds at most
  // maxDNSAddrs addresses; both are filled by fillDNSCommon.
  std::string Name, Type, Rule, Server, Route, RouteRule, Classified, Answer;
  std::vector<std::string> Addrs;
  int64_t TTL = 0;
  bool Cached = false;
  // Whole milliseconds, rounded down: 1.9 ms reads 1 and 0.4 ms reads 0.
  int64_t Ms = 0;
  std::string Error;
  static constexpr auto Fields() {
    using C = DNSCheck;
    return std::tuple{Member("name", &C::Name),     Member("type", &C::Type),
                      Member("rule", &C::Rule),     Member("server", &C::Server),
                      Member("route", &C::Route),   Member("routeRule", &C::RouteRule),
                      Member("classified", &C::Classified), Member("answer", &C::Answer),
                      Member("addrs", &C::Addrs),   Member("ttl", &C::TTL),
                      Member("cached", &C::Cached), Member("ms", &C::Ms),
                      Member("error", &C::Error)};
  }
};

// The members shared with DNSCheck must keep the same names and fitting types, since the one
// template fillDNSCommon fills both records. ID, At, Source and Stale exist only here and are set
// by publicDNSJournal.
struct DNSEntry {
  int64_t ID = 0, At = 0;
  std::string Source, Name, Type, Rule, Server, Route, RouteRule, Classified, Answer;
  std::vector<std::string> Addrs;
  int64_t TTL = 0;
  bool Cached = false, Stale = false;
  int64_t Ms = 0;
  std::string Error;
  static constexpr auto Fields() {
    using E = DNSEntry;
    return std::tuple{Member("id", &E::ID),         Member("at", &E::At),
                      Member("source", &E::Source), Member("name", &E::Name),
                      Member("type", &E::Type),     Member("rule", &E::Rule),
                      Member("server", &E::Server), Member("route", &E::Route),
                      Member("routeRule", &E::RouteRule), Member("classified", &E::Classified),
                      Member("answer", &E::Answer), Member("addrs", &E::Addrs),
                      Member("ttl", &E::TTL),       Member("cached", &E::Cached),
                      Member("stale", &E::Stale),   Member("ms", &E::Ms),
                      Member("error", &E::Error)};
  }
};

struct DNSJournal {
  // Unix milliseconds, the same scale as each entry's At, so a client can work out an entry's age
  // without trusting its own clock.
  int64_t Now = 0;
  std::vector<DNSEntry> Entries;
  // Taken from the journal view, not counted from Entries, so it can be larger than the list, for
  // instance when the byte budget cuts it.
  int64_t Total = 0;
  bool Truncated = false;
  static constexpr auto Fields() {
    return std::tuple{Member("now", &DNSJournal::Now), Member("entries", &DNSJournal::Entries),
                      Member("total", &DNSJournal::Total), Member("truncated", &DNSJournal::Truncated)};
  }
};

DNSServer publicDNSServer(const config::DNSServer& s);
DNSRule publicDNSRule(const config::DNSRule& r);
// The DNS rules sorted by order; equal orders keep the configuration's.
std::vector<DNSRule> listDNSRules(const config::Engine& doc);

// A server or rule of a create or update; an update needs its id.
Result<DNSServer> parseDNSServer(std::string_view raw, bool update);
Result<DNSRule> parseDNSRule(std::string_view raw, bool update);

// The result points into doc and is null for an unknown id. It is good only while doc lives and
// the entry stays in place, so callers keep the configuration in a named variable.
const config::DNSServer* findDNSServer(const config::Engine& doc, std::string_view id);
const config::DNSRule* findDNSRule(const config::Engine& doc, std::string_view id);
vrx::Error noDNSServer(std::string_view id);
vrx::Error noDNSRule(std::string_view id);

// The changes; out receives the entry as stored, in canonical form.
Result<void> createDNSServer(config::Engine& doc, const DNSServer& s, DNSServer& out);
// The change functions run inside the closure given to the engine's Change. They are plain
// functions that cannot await, so whatever they need must be parsed or fetched beforehand.
Result<void> updateDNSServer(config::Engine& doc, const DNSServer& s, DNSServer& out);
Result<void> deleteDNSServer(config::Engine& doc, const std::string& id);
Result<void> createDNSRule(config::Engine& doc, const DNSRule& r, DNSRule& out);
Result<void> updateDNSRule(config::Engine& doc, const DNSRule& r, DNSRule& out);
Result<void> deleteDNSRule(config::Engine& doc, const std::string& id);

// The checked form of DNSCheckParams, handed to the engine's DNSCheck; type keeps its initial 1
// unless parsing sets another.
struct dnsCheckQuery {
  std::string name;
  uint16_t type = 1;
};
Result<dnsCheckQuery> parseDNSCheck(std::string_view raw);

struct dnsJournalQuery {
  std::string name;
  // The handler narrows this to int, which any value up to maxDNSJournal fits.
  int64_t limit = defaultDNSJournal;
};
Result<dnsJournalQuery> parseDNSJournal(std::string_view raw);

}  // namespace vrx::methods
