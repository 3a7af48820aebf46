/*
 * Parses the geo methods' parameters and tests the categories a rule names against the loaded
 * indexes. A rule's references are listed first, their kinds decide which indexes the handler
 * fetches, and geoCheck then runs inside the configuration change with those indexes.
 */
#include "engine/internal/methods/geo.h"

#include <fmt/format.h>

#include "engine/internal/geo/matcher.h"
#include "engine/internal/methods/params.h"
#include "engine/internal/policy/geo.h"

namespace vrx::methods {

namespace {

geo::Kind kindOf(const policy::GeoRef& r) { return r.Kind == policy::GeoKind::GeoIP ? geo::Kind::IP : geo::Kind::Site; }

}  // namespace

Result<std::vector<geo::Kind>> parseGeoUpdate(std::string_view raw) {
  GeoUpdateParams p;
  if (auto r = decode(raw, p); !r) return r.error();
  if (p.Kind.empty()) return std::vector<geo::Kind>{geo::Kind::Site, geo::Kind::IP};
  if (p.Kind == "site") return std::vector<geo::Kind>{geo::Kind::Site};
  if (p.Kind == "ip") return std::vector<geo::Kind>{geo::Kind::IP};
  return invalidParams("kind is site or ip");
}

Result<geoCategoriesQuery> parseGeoCategoriesQuery(std::string_view raw) {
  GeoCategoriesQuery p;
  if (auto r = decode(raw, p); !r) return r.error();
  geoCategoriesQuery q;
  if (p.Kind.empty()) return invalidParams("kind is required: site or ip");
  if (p.Kind == "site") q.kind = geo::Kind::Site;
  else if (p.Kind == "ip") q.kind = geo::Kind::IP;
  else return invalidParams("kind is site or ip");
  if (p.Limit) {
    if (*p.Limit < 1 || *p.Limit > maxGeoCategories) return invalidParams("limit is 1 to 20000");
    q.limit = *p.Limit;
  }
  q.query = p.Query;
  // The index search compares bytes, so the query is lowered here once. The cast keeps bytes above
  // 127 from reaching tolower as negative values.
  for (auto& c : q.query) c = char(std::tolower(static_cast<unsigned char>(c)));
  return q;
}

std::vector<geo::Kind> geoKindsOf(const std::vector<policy::GeoRef>& refs) {
  std::vector<geo::Kind> out;
  // Keeps the first mention of each kind: references of kinds ip, site, ip give ip, site.
  for (const auto& r : refs)
    if (std::find(out.begin(), out.end(), kindOf(r)) == out.end()) out.push_back(kindOf(r));
  return out;
}

std::vector<policy::GeoRef> ruleGeoRefs(const policy::Rule& r) {
  // The rule is viewed as a span of one, so the listing code for whole rule sets serves a single
  // rule without a copy.
  auto refs = policy::GeoRefs(std::span<const policy::Rule>(&r, 1), {});
  return refs ? *refs : std::vector<policy::GeoRef>{};
}

// The document must already hold the entry when this runs, since the totals come from doc's
// references and not from refs.
Result<void> geoCheck(std::string_view what, const std::vector<policy::GeoRef>& refs, const config::Engine& doc,
                      const geoIndexes& ix) {
  bool site = false, ip = false;
  for (const auto& r : refs) {
    auto k = kindOf(r);
    (k == geo::Kind::IP ? ip : site) = true;
    const auto& index = ix[size_t(k)];
    if (index && !index->Has(r.Name, r.Attr))
      return apiErr("INVALID_CONFIG", fmt::format("{}: {} does not hold {}", what, geo::FileName(k), r.String()));
  }
  // The limits apply to everything the document names together, so a small entry can fail because
  // of what is already there.
  auto all = doc.GeoRefs();
  if (!all) return {};
  std::array<uint64_t, geo::Kinds> total{};
  uint64_t words = 0;
  for (const auto& r : *all) {
    auto k = kindOf(r);
    const auto& index = ix[size_t(k)];
    // A reference with no index, or one its index lacks, adds nothing to the totals.
    if (!index || !index->Has(r.Name, r.Attr)) continue;
    total[size_t(k)] += index->Cost(r.Name, r.Attr).value_or(0);
    words += index->Words(r.Name, r.Attr);
  }
  // The totals are indexed by kind, so this relies on Site being 0 and IP being 1. A total equal
  // to the limit still passes.
  if (site && total[0] > geo::MaxCompiledDomains)
    return apiErr("LIMIT", fmt::format("{}: the geosite categories named compile to {} domains, at most {}", what,
                                       total[0], geo::MaxCompiledDomains));
  if (site && words > geo::MaxCompiledWords)
    return apiErr("LIMIT", fmt::format("{}: the geosite categories named compile to {} Plain words, at most {}",
                                       what, words, geo::MaxCompiledWords));
  if (ip && total[1] > geo::MaxCompiledRanges)
    return apiErr("LIMIT", fmt::format("{}: the geoip codes named compile to {} ranges, at most {}", what, total[1],
                                       geo::MaxCompiledRanges));
  return {};
}

}  // namespace vrx::methods
