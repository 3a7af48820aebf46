// Test-only: the rules evaluated one by one, in decision order, each field
// of each rule checked entry by entry. Slow and obviously right, so the
// compiled set can be checked against it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal/flow/flow.h"
#include "engine/internal/policy/geo.h"
#include "engine/internal/policy/parse.h"

namespace vrx::policy::policytest {

class Linear {
 public:
  // Parses as Compile does; each geo reference is resolved once, through
  // geo when it is not null.
  static Result<Linear> Compile(std::span<const Rule> rules, const Default& def, const Geo* geo);

  std::pair<Decision, bool> DecideByApp(const flow::Meta& m) const;
  bool MayDecideByApp(const flow::Meta& m) const;
  bool NeedsAddress(const flow::Meta& m) const;

 private:
  struct rule {
    parsedRule r;
    std::vector<std::shared_ptr<const SiteMatcher>> sites;  // null: unavailable
    std::vector<std::shared_ptr<const IPMatcher>> geoips;
  };
  int first(const flow::Meta& m, bool addrs, bool apps) const;
  struct view;
  bool matches(const rule& r, const flow::Meta& m, const view& v, bool addrs, bool apps) const;

  std::vector<rule> rules_;
  Decision def_;
};

// Geo matchers from plain functions, counting their calls.
class FuncSite : public SiteMatcher {
 public:
  explicit FuncSite(std::function<bool(std::string_view)> f) : f_(std::move(f)) {}
  bool MatchName(std::string_view name) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return f_(name);
  }
  mutable std::atomic<int> calls{0};

 private:
  std::function<bool(std::string_view)> f_;
};

class FuncIP : public IPMatcher {
 public:
  explicit FuncIP(std::function<bool(const wire::IP&)> f) : f_(std::move(f)) {}
  bool MatchAddr(const wire::IP& addr) const override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return f_(addr);
  }
  mutable std::atomic<int> calls{0};

 private:
  std::function<bool(const wire::IP&)> f_;
};

// A geo source over a table keyed by the references' text (geosite:cn,
// geoip:ru); it counts how often each reference is asked for.
class TableGeo : public Geo {
 public:
  std::map<std::string, std::shared_ptr<const SiteMatcher>> sites;
  std::map<std::string, std::shared_ptr<const IPMatcher>> ips;
  mutable std::map<std::string, int> asked;

  std::shared_ptr<const IPMatcher> IP(const GeoRef& ref) const override {
    asked[ref.String()]++;
    auto it = ips.find(ref.String());
    return it == ips.end() ? nullptr : it->second;
  }
  std::shared_ptr<const SiteMatcher> Site(const GeoRef& ref) const override {
    asked[ref.String()]++;
    auto it = sites.find(ref.String());
    return it == sites.end() ? nullptr : it->second;
  }
};

}  // namespace vrx::policy::policytest
