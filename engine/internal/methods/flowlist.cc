/*
 * Builds the answers of the flow list and the geo category list. Each copies its source into
 * public records, sets the totals, and lets withinBudget move over as many records as the byte
 * budget allows.
 */
#include "engine/internal/methods/flowlist.h"

#include "engine/api/clip.h"
#include "engine/internal/stats/public.h"

namespace vrx::methods {

namespace {

Flow publicFlow(const stats::Entry& e) {
  Flow f;
  f.ID = e.ID;
  f.Network = e.Association ? "udp" : "tcp";
  f.Inbound = std::string(flow::String(e.Inbound));
  f.App = {e.Path, e.Name};
  if (e.Dest.IP.IsValid()) f.IP = api::clip(e.Dest.IP.String());
  // A flow known only by address shows that address as its host.
  f.Host = e.Dest.Host.empty() ? f.IP : api::clip(e.Dest.Host);
  f.Port = e.Dest.Port;
  f.Action = std::string(stats::String(e.Decision.Action));
  f.Node = api::clip(e.Decision.Node);
  f.Rule = api::clip(e.Decision.Rule);
  f.State = std::string(stats::String(e.State));
  f.Error = api::clip(e.Error);
  f.Up = e.Up;
  f.Down = e.Down;
  // Rates are copied for open flows only; any other state keeps the record's initial values.
  if (e.State == stats::StateOpen) {
    f.RateUp = e.RateUp;
    f.RateDown = e.RateDown;
  }
  f.StartedAt = stats::UnixMilli(e.Started);
  f.EndedAt = e.State == stats::StateOpen ? 0 : stats::UnixMilli(e.Ended);
  return f;
}

}  // namespace

Flows publicFlows(const stats::Journal& j, int64_t nowMs) {
  Flows out;
  out.Now = nowMs;
  out.Open = j.Open;
  out.Closed = j.Ended;
  std::vector<Flow> all;
  all.reserve(j.Entries.size());
  for (const auto& e : j.Entries) all.push_back(publicFlow(e));
  // The empty size is taken before the call, while List has no items yet, as withinBudget expects.
  out.Truncated = withinBudget(maxFlowsBytes, stats::EncodedSize(out), all, out.List);
  return out;
}

GeoCategories publicGeoCategories(const geo::Index& ix, const geoCategoriesQuery& q) {
  GeoCategories out;
  out.Present = true;
  std::vector<GeoCategory> kept;
  for (const auto& c : ix.Categories) {
    // An empty query is found in every name, so it keeps all categories.
    if (c.Name.find(q.query) == std::string::npos) continue;
    out.Total++;
    // Goes on counting past the limit: with 5 matches and a limit of 2, total is 5 and two are
    // kept. Truncated reports only the byte budget, not this cut.
    if (int64_t(kept.size()) >= q.limit) continue;
    GeoCategory g{c.Name, c.Count, c.Skipped, {}};
    for (const auto& a : c.Attrs) g.Attrs.push_back(GeoAttr{a.Name, a.Count});
    kept.push_back(std::move(g));
  }
  out.Truncated = withinBudget(maxGeoCategoriesBytes, stats::EncodedSize(out), kept, out.Categories);
  return out;
}

}  // namespace vrx::methods
