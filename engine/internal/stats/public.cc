/*
 * Turns a collector's snapshot into the record the control API encodes, within a byte budget. The
 * fixed parts (start time, "other", "direct" and the nodes) are built and measured first, then
 * applications take what is left in snapshot order. Those past the cut are summed into "other", so
 * their traffic still shows.
 */
#include "engine/internal/stats/public.h"

#include <algorithm>
#include <chrono>

namespace vrx::stats {
namespace {

AppStats publicCounters(const Counters& c) {
  AppStats a;
  a.Up = c.Up;
  a.Down = c.Down;
  a.RateUp = c.RateUp;
  a.RateDown = c.RateDown;
  a.Connections = c.Connections;
  a.Associations = c.Associations;
  a.Open = c.Open;
  a.Blocked = c.Blocked;
  a.Refused = c.Refused;
  a.LastActive = UnixMilli(c.LastActive);
  return a;
}

void addInto(AppStats& to, const AppStats& a) {
  to.Up += a.Up;
  to.Down += a.Down;
  to.RateUp += a.RateUp;
  to.RateDown += a.RateDown;
  to.Connections += a.Connections;
  to.Associations += a.Associations;
  to.Open += a.Open;
  to.Blocked += a.Blocked;
  to.Refused += a.Refused;
  // A time is not summed: the latest wins, and 0 (never) loses to any real one.
  to.LastActive = std::max(to.LastActive, a.LastActive);
}

}  // namespace

int64_t UnixMilli(Time t) {
  if (t == Time{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Stats Public(const Snapshot& s) {
  Stats out;
  out.Since = UnixMilli(s.Since);
  out.Other = publicCounters(s.Other);
  out.Direct = publicCounters(s.Direct);
  // The direct path blocks and refuses nothing of its own.
  out.Direct.Blocked = out.Direct.Refused = 0;
  out.Nodes.reserve(s.Nodes.size());
  for (const auto& n : s.Nodes) {
    NodeStats ns;
    ns.ID = n.ID;
    ns.Up = n.Counters.Up;
    ns.Down = n.Counters.Down;
    ns.RateUp = n.Counters.RateUp;
    ns.RateDown = n.Counters.RateDown;
    ns.Connections = n.Counters.Connections;
    ns.Associations = n.Counters.Associations;
    ns.Open = n.Counters.Open;
    out.Nodes.push_back(std::move(ns));
  }
  // Measured with no applications yet. The slack covers what folding adds to "other": nine
  // counters may grow from 1 to 20 digits and LastActive from 1 to 19, 189 bytes at most.
  size_t fixed = EncodedSize(out) + foldSlack;
  // Unsigned: without the check an oversized fixed part would wrap to a huge budget.
  size_t budget = fixed < maxStatsBytes ? maxStatsBytes - fixed : 0;
  bool full = false;
  for (const auto& app : s.Apps) {
    AppStats a = publicCounters(app.Counters);
    a.Path = app.Path;
    a.Name = app.Name;
    if (!full) {
      // One byte more for the comma between array elements.
      size_t cost = EncodedSize(a) + 1;
      if (budget >= cost) {
        budget -= cost;
        out.Apps.push_back(std::move(a));
        continue;
      }
      // Stays set, so a smaller application further on cannot slip in after a gap.
      full = true;
    }
    addInto(out.Other, a);
  }
  return out;
}

}  // namespace vrx::stats
