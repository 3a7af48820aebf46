// Geo categories in rules: the references that entries name, the sources
// that resolve them to matchers when a set is compiled, and the list of
// distinct categories that the rules and the DNS rules' domain lists name.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/policy/policy.h"
#include "engine/internal/wire/ip.h"

namespace vrx::policy {

// A compiled geoip category. Called while deciding, from many threads at
// once. The address carries no zone, and an IPv4-mapped destination arrives
// as IPv4.
class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool MatchAddr(const wire::IP& addr) const = 0;
};

// A compiled geosite category. Called while deciding, from many threads at
// once. The name is lower case without a trailing dot, and its bytes belong
// to a buffer that is reused after the call: neither keep nor change them.
class SiteMatcher {
 public:
  virtual ~SiteMatcher() = default;
  virtual bool MatchName(std::string_view name) const = 0;
};

// Where a compile finds the geo categories that entries name. A null
// matcher means the category is not available now; entries naming it match
// nothing in that set. Each distinct reference is asked once per compile.
class Geo {
 public:
  virtual ~Geo() = default;
  virtual std::shared_ptr<const IPMatcher> IP(const GeoRef& ref) const = 0;
  virtual std::shared_ptr<const SiteMatcher> Site(const GeoRef& ref) const = 0;
};

// The distinct geo categories that the rules (in decision order: by order,
// list order among equals) and then the DNS rules' domain lists name, in the
// order first met. Only the rules' domains and ips and the lists are read,
// and only the two geo bounds apply.
Result<std::vector<GeoRef>> GeoRefs(std::span<const Rule> rules, std::span<const std::vector<std::string>> lists);

// An entry that begins with "geosite:" or "geoip:", in any case of its
// letters, gives that kind and the rest of the entry.
struct geoPrefix {
  GeoKind kind{};
  std::string_view body;
  bool found = false;
};
geoPrefix cutGeoPrefix(std::string_view entry) noexcept;
Result<GeoRef> parseGeoRef(GeoKind kind, std::string_view body);

// Counts the distinct references of one list of rules (or domain lists).
class geoCollector {
 public:
  void add(const GeoRef& ref);
  // The geosite bound, then the geoip bound.
  Result<void> bound() const;
  const std::vector<GeoRef>& refs() const noexcept { return refs_; }

 private:
  std::vector<GeoRef> refs_;
  std::unordered_set<std::string> seen_;  // String() of each reference
  size_t sites_ = 0;
  size_t ips_ = 0;
};

}  // namespace vrx::policy
