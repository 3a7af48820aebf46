// The records of the DNS, geo, probe and diagnostics methods, as the tool
// sends and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/codec.h"
#include "engine/api/secret.h"

namespace vrx::ctl {

using api::Member;
using api::omitEmpty;

struct NodeProbe {
  api::Secret Link;
  static constexpr auto Fields() { return std::tuple{Member("link", &NodeProbe::Link)}; }
};

struct ProbePort {
  std::string Transport;
  uint16_t Port = 0;
  std::string Addr;
  bool OK = false;
  std::string Code, Message;
  int64_t RTT = 0;
  static constexpr auto Fields() {
    using P = ProbePort;
    return std::tuple{Member("transport", &P::Transport), Member("port", &P::Port), Member("addr", &P::Addr),
                      Member("ok", &P::OK),               Member("code", &P::Code), Member("message", &P::Message),
                      Member("rtt", &P::RTT)};
  }
};

struct NodeProbeResult {
  std::string Host, NodeKey;
  std::vector<ProbePort> Ports;
  static constexpr auto Fields() {
    using R = NodeProbeResult;
    return std::tuple{Member("host", &R::Host), Member("nodeKey", &R::NodeKey), Member("ports", &R::Ports)};
  }
};

struct DNSServer {
  std::string ID, Label, Address, Transport, Path, Node;
  static constexpr auto Fields() {
    using S = DNSServer;
    return std::tuple{Member("id", &S::ID),     Member("label", &S::Label), Member("address", &S::Address),
                      Member("transport", &S::Transport), Member("path", &S::Path), Member("node", &S::Node)};
  }
};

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

struct DNSCheckParams {
  std::string Name, Type;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &DNSCheckParams::Name), Member("type", &DNSCheckParams::Type, omitEmpty)};
  }
};

// A resolver entry: the answer of dns.check and one line of the journal.
struct DNSEntry {
  int64_t ID = 0, At = 0;
  std::string Source, Name, Type, Rule, Server, Route, RouteRule, Classified, Answer;
  std::vector<std::string> Addrs;
  int64_t TTL = 0;
  bool Cached = false, Stale = false;
  int64_t MS = 0;
  std::string Error;
  static constexpr auto Fields() {
    using E = DNSEntry;
    return std::tuple{Member("id", &E::ID),           Member("at", &E::At),
                      Member("source", &E::Source),   Member("name", &E::Name),
                      Member("type", &E::Type),       Member("rule", &E::Rule),
                      Member("server", &E::Server),   Member("route", &E::Route),
                      Member("routeRule", &E::RouteRule), Member("classified", &E::Classified),
                      Member("answer", &E::Answer),   Member("addrs", &E::Addrs),
                      Member("ttl", &E::TTL),         Member("cached", &E::Cached),
                      Member("stale", &E::Stale),     Member("ms", &E::MS),
                      Member("error", &E::Error)};
  }
};

struct DNSJournalQuery {
  std::string Name;
  std::optional<int64_t> Limit;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &DNSJournalQuery::Name, omitEmpty),
                      Member("limit", &DNSJournalQuery::Limit, omitEmpty)};
  }
};

struct DNSJournal {
  int64_t Now = 0;
  std::vector<DNSEntry> Entries;
  int64_t Total = 0;
  bool Truncated = false;
  static constexpr auto Fields() {
    using J = DNSJournal;
    return std::tuple{Member("now", &J::Now), Member("entries", &J::Entries), Member("total", &J::Total),
                      Member("truncated", &J::Truncated)};
  }
};

struct GeoUpdateParams {
  std::string Kind;
  static constexpr auto Fields() { return std::tuple{Member("kind", &GeoUpdateParams::Kind, omitEmpty)}; }
};

struct GeoCategoriesQuery {
  std::string Kind, Query;
  std::optional<int64_t> Limit;
  static constexpr auto Fields() {
    using Q = GeoCategoriesQuery;
    return std::tuple{Member("kind", &Q::Kind), Member("query", &Q::Query, omitEmpty),
                      Member("limit", &Q::Limit, omitEmpty)};
  }
};

struct GeoAttr {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto Fields() { return std::tuple{Member("name", &GeoAttr::Name), Member("count", &GeoAttr::Count)}; }
};

struct GeoCategory {
  std::string Name;
  int64_t Count = 0, Skipped = 0;
  std::vector<GeoAttr> Attrs;
  static constexpr auto Fields() {
    using C = GeoCategory;
    return std::tuple{Member("name", &C::Name), Member("count", &C::Count), Member("skipped", &C::Skipped),
                      Member("attrs", &C::Attrs, omitEmpty)};
  }
};

struct GeoCategories {
  bool Present = false;
  std::vector<GeoCategory> Categories;
  int64_t Total = 0;
  bool Truncated = false;
  static constexpr auto Fields() {
    using G = GeoCategories;
    return std::tuple{Member("present", &G::Present), Member("categories", &G::Categories),
                      Member("total", &G::Total), Member("truncated", &G::Truncated)};
  }
};

struct DumpResult {
  std::string Path;
  static constexpr auto Fields() { return std::tuple{Member("path", &DumpResult::Path)}; }
};

}  // namespace vrx::ctl
