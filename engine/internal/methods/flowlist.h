// The answer of flows.list: the journal's flows in their public form, cut
// to the answer's byte budget.
#pragma once

#include "engine/internal/methods/geo.h"
#include "engine/internal/methods/records.h"
#include "engine/internal/stats/journal.h"
#include "engine/internal/stats/public.h"

namespace vrx::methods {

inline constexpr size_t maxFlowsBytes = 786432;

// Moves items into out, in order, while an answer whose encoding without
// items takes empty bytes stays within max; each item costs its encoding
// and a comma. True when an item did not fit (the list is truncated).
template <class T>
bool withinBudget(size_t max, size_t empty, std::vector<T>& items, std::vector<T>& out) {
  size_t budget = empty < max ? max - empty : 0;
  for (auto& it : items) {
    size_t cost = stats::EncodedSize(it) + 1;
    if (budget < cost) return true;
    budget -= cost;
    out.push_back(std::move(it));
  }
  return false;
}

// The answer for a journal at nowMs: every flow in order while the
// encoded answer stays within maxFlowsBytes; the first that does not fit
// ends the list and sets truncated. The totals are the journal's.
Flows publicFlows(const stats::Journal& j, int64_t nowMs);

// The index's categories whose names contain the query (in lower case), in
// the index's order: all of them count in total, the first limit are kept,
// and the kept ones are cut to the answer's byte budget.
GeoCategories publicGeoCategories(const geo::Index& ix, const geoCategoriesQuery& q);

}  // namespace vrx::methods
