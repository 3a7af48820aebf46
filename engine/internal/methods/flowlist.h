// The answer of flows.list: the journal's flows in their public form, cut
// to the answer's byte budget.
#pragma once

#include "engine/internal/methods/records.h"
#include "engine/internal/stats/journal.h"

namespace vrx::methods {

inline constexpr size_t maxFlowsBytes = 786432;

// The answer for a journal at nowMs: every flow in order while the
// encoded answer stays within maxFlowsBytes; the first that does not fit
// ends the list and sets truncated. The totals are the journal's.
Flows publicFlows(const stats::Journal& j, int64_t nowMs);

}  // namespace vrx::methods
