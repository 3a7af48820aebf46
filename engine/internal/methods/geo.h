// The geo methods' parameters and answers, and the test of the geo
// categories a rule names against the files the engine holds.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/config/engine.h"
#include "engine/internal/geo/index.h"
#include "engine/internal/methods/records.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::methods {

inline constexpr int64_t defaultGeoCategories = 20000;
inline constexpr int64_t maxGeoCategories = 20000;
inline constexpr size_t maxGeoCategoriesBytes = 786432;
inline constexpr rt::Duration geoIndexWait = std::chrono::seconds(5);

// geo.update's kinds: both when none is given, site first.
Result<std::vector<geo::Kind>> parseGeoUpdate(std::string_view raw);

struct geoCategoriesQuery {
  geo::Kind kind = geo::Kind::Site;
  std::string query;
  int64_t limit = defaultGeoCategories;
};
Result<geoCategoriesQuery> parseGeoCategoriesQuery(std::string_view raw);

// The indexes at hand, by kind; none where the file is absent, unreadable
// or not indexed in time.
using geoIndexes = std::array<std::shared_ptr<const geo::Index>, geo::Kinds>;

// The kinds that refs name, in the order first named.
std::vector<geo::Kind> geoKindsOf(const std::vector<policy::GeoRef>& refs);

// The references of one rule alone; none when they cannot be listed.
std::vector<policy::GeoRef> ruleGeoRefs(const policy::Rule& r);

// Whether the entry (what: "rule r1") may name refs in doc: every category
// it names must be in its file, and the categories doc names must stay
// within the compiled limits of the kinds the entry names. A kind without
// an index is not tested.
Result<void> geoCheck(std::string_view what, const std::vector<policy::GeoRef>& refs, const config::Engine& doc,
                      const geoIndexes& ix);

}  // namespace vrx::methods
