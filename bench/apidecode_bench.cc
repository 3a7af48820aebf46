// Strict decoding of a 64 KiB rules document, beside the plain way of
// reading it: Boost.JSON's parser into a value tree, then a conversion into
// the same records. The
// strict decoder also walks every token for keys given twice and nesting,
// refuses unknown members and checks integers as written.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include "engine/api/codec.h"

using namespace vrx;
using namespace vrx::api;

namespace {

struct rule {
  std::string ID;
  int64_t Order = 0;
  std::vector<std::string> Apps, Domains, IPs, Ports;
  std::string Network, Action, Node;
  static constexpr auto Fields() {
    return std::tuple{Member("id", &rule::ID),         Member("order", &rule::Order),
                      Member("apps", &rule::Apps),     Member("domains", &rule::Domains),
                      Member("ips", &rule::IPs),       Member("ports", &rule::Ports),
                      Member("network", &rule::Network), Member("action", &rule::Action),
                      Member("node", &rule::Node)};
  }
};

struct rules {
  std::vector<rule> Rules;
  static constexpr auto Fields() { return std::tuple{Member("rules", &rules::Rules)}; }
};

std::string document() {
  rules rs;
  for (int i = 0; Encode(rs)->size() < 64 * 1024; ++i) {
    rule r;
    r.ID = "r" + std::to_string(i + 1);
    r.Order = i * 10;
    r.Apps = {"firefox.exe", "C:\\Program Files\\App " + std::to_string(i) + "\\app.exe"};
    r.Domains = {"domain:example" + std::to_string(i) + ".org", "geosite:category-ads@ads", "full:www.test.net"};
    r.IPs = {"10." + std::to_string(i % 256) + ".0.0/16", "geoip:ru", "2001:db8::/32"};
    r.Ports = {"443", "8000-8100"};
    r.Network = i % 2 ? "tcp" : "udp";
    r.Action = i % 3 ? "node" : "direct";
    r.Node = i % 3 ? "n" + std::to_string(i % 7) : "";
    rs.Rules.push_back(std::move(r));
  }
  return *Encode(rs);
}

// Keys as written: the plain way matches them exactly, which is as fast as
// a tree lookup gets.
const boost::json::value* member(const boost::json::object& o, std::string_view key) { return o.if_contains(key); }

void strings(const boost::json::value* v, std::vector<std::string>& out) {
  if (!v || !v->is_array()) return;
  for (const auto& e : v->get_array())
    if (e.is_string()) out.emplace_back(e.get_string());
}

std::string text(const boost::json::value* v) { return v && v->is_string() ? std::string(v->get_string()) : ""; }

rules convert(const boost::json::value& doc) {
  rules rs;
  const auto* list = member(doc.as_object(), "rules");
  for (const auto& e : list->as_array()) {
    const auto& o = e.as_object();
    rule r;
    r.ID = text(member(o, "id"));
    if (const auto* n = member(o, "order"); n && n->is_int64()) r.Order = n->get_int64();
    strings(member(o, "apps"), r.Apps);
    strings(member(o, "domains"), r.Domains);
    strings(member(o, "ips"), r.IPs);
    strings(member(o, "ports"), r.Ports);
    r.Network = text(member(o, "network"));
    r.Action = text(member(o, "action"));
    r.Node = text(member(o, "node"));
    rs.Rules.push_back(std::move(r));
  }
  return rs;
}

void BM_Decode(benchmark::State& state) {
  std::string doc = document();
  for (auto _ : state) {
    rules rs;
    if (!Decode(doc, rs)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

void BM_BoostParseAndConvert(benchmark::State& state) {
  std::string doc = document();
  for (auto _ : state) {
    rules rs = convert(boost::json::parse(doc));
    benchmark::DoNotOptimize(rs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}

}  // namespace

BENCHMARK(BM_Decode);
BENCHMARK(BM_BoostParseAndConvert);
BENCHMARK_MAIN();
