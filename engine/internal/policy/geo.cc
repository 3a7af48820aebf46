/*
 * Parses geosite: and geoip: entries into normalised references and gathers the distinct ones that
 * rules and domain lists name. An entry is first split by cutGeoPrefix, and parseGeoRef then
 * checks its body and lowers its case, so that spellings differing only in case count as one. The
 * collector drops repeats as they are added, but its bounds are checked only when bound is called,
 * after the last add.
 */
#include "engine/internal/policy/geo.h"

#include <algorithm>
#include <numeric>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/policy/domains.h"
#include "engine/internal/policy/keys.h"
#include "engine/internal/policy/parse.h"

namespace vrx::policy {

namespace {

// Only s is folded, so prefix has to be given in lower case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerASCII(s[i]) != prefix[i]) return false;
  }
  return true;
}

bool allOf(std::string_view s, std::string_view extra) noexcept {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

geoPrefix cutGeoPrefix(std::string_view entry) noexcept {
  // The body is a view into entry, here past the 8 characters of "geosite:", and must not outlive
  // it.
  if (hasPrefixFold(entry, "geosite:")) return {GeoKind::GeoSite, entry.substr(8), true};
  if (hasPrefixFold(entry, "geoip:")) return {GeoKind::GeoIP, entry.substr(6), true};
  return {};
}

// Splits at the first '@' and checks the parts after lowering them: "CN@ads" becomes name "cn"
// with attribute "ads". Without an '@', find gives npos and the whole body is the name.
Result<GeoRef> parseGeoRef(GeoKind kind, std::string_view body) {
  bool site = kind == GeoKind::GeoSite;
  size_t at = body.find('@');
  std::string_view name = body.substr(0, at);
  if (name.empty()) return errs::New(site ? "no category after geosite:" : "no code after geoip:");
  GeoRef ref{kind, std::string(name), {}};
  if (at != std::string_view::npos) {
    std::string_view attr = body.substr(at + 1);
    if (!site) return errs::New("geoip: takes no @attribute");
    if (attr.empty()) return errs::New("an @ with no attribute after it");
    if (attr.find('@') != std::string_view::npos) return errs::New("a second @; a category takes one attribute");
    ref.Attr = std::string(attr);
  }
  lowerASCIIInPlace(ref.Name);
  lowerASCIIInPlace(ref.Attr);
  if (ref.Name.size() > maxGeoName || !allOf(ref.Name, "!.-_")) {
    return errs::New(site ? "a category is 1 to 64 of a-z, 0-9, '!', '.', '-' and '_'"
                          : "a code is 1 to 64 of a-z, 0-9, '!', '.', '-' and '_'");
  }
  // An empty attribute passes, as it means that no '@' was given; "cn@" has already been refused
  // above.
  if (ref.Attr.size() > maxGeoAttr || !allOf(ref.Attr, "-_"))
    return errs::New("an attribute is 1 to 32 of a-z, 0-9, '-' and '_'");
  return ref;
}

void geoCollector::add(const GeoRef& ref) {
  // The text form is the identity, so geosite:cn and geosite:cn@ads are two references and count
  // as two categories.
  if (!seen_.insert(ref.String()).second) return;
  refs_.push_back(ref);
  (ref.Kind == GeoKind::GeoIP ? ips_ : sites_)++;
}

Result<void> geoCollector::bound() const {
  if (sites_ > MaxGeoSites)
    return errs::Errorf("%w: %w: %d distinct geosite categories, at most %d", ErrInvalid, ErrLimit, sites_,
                        MaxGeoSites);
  if (ips_ > MaxGeoIPs)
    return errs::Errorf("%w: %w: %d distinct geoip codes, at most %d", ErrInvalid, ErrLimit, ips_, MaxGeoIPs);
  return {};
}

Result<std::vector<GeoRef>> GeoRefs(std::span<const Rule> rules, std::span<const std::vector<std::string>> lists) {
  std::vector<size_t> order(rules.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts positions and leaves the caller's rules in place. Stability keeps list order among equal
  // Order values, and this order also decides which bad rule is reported first.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rules[a].Order < rules[b].Order; });
  geoCollector geo;
  for (size_t i : order) {
    const Rule& r = rules[i];
    auto domains = parseDomains(r.Domains);
    if (!domains) return errs::Errorf("%w: rule %s: %w", ErrInvalid, r.ID, domains.error());
    auto ips = parseIPs(r.IPs);
    if (!ips) return errs::Errorf("%w: rule %s: %w", ErrInvalid, r.ID, ips.error());
    for (const GeoRef& ref : domains->sites) geo.add(ref);
    for (const GeoRef& ref : ips->geoips) geo.add(ref);
  }
  for (size_t k = 0; k < lists.size(); ++k) {
    auto domains = parseDomains(lists[k]);
    if (!domains) return errs::Errorf("%w: %w", ErrInvalid, listError(k, domains.error()));
    for (const GeoRef& ref : domains->sites) geo.add(ref);
  }
  // Checked once after rules and lists, so both draw on the same limits.
  if (auto b = geo.bound(); !b) return b.error();
  return geo.refs();
}

}  // namespace vrx::policy
