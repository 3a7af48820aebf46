/*
 * Converts rules between their API and configuration forms and edits the rule list of a document
 * the caller passes in. A request's text goes through parseRule, and its result to createRule or
 * updateRule; deleteRule needs just the id. Ids are matched exactly, and an edit that returns an
 * error leaves the document unchanged. Nothing is saved here.
 */
#include "engine/internal/methods/rules.h"

#include <algorithm>

#include "engine/internal/methods/params.h"

namespace vrx::methods {

Rule publicRule(const policy::Rule& r) {
  return Rule{r.ID, r.Order, r.Apps, r.Domains, r.IPs, r.Ports, r.Network, r.Action, r.Node};
}

policy::Rule configRule(const Rule& r) {
  policy::Rule c;
  c.ID = r.ID;
  c.Order = r.Order;
  c.Apps = r.Apps;
  c.Domains = r.Domains;
  c.IPs = r.IPs;
  c.Ports = r.Ports;
  c.Network = r.Network;
  c.Action = r.Action;
  c.Node = r.Node;
  return c;
}

std::vector<Rule> listRules(const config::Engine& doc) {
  std::vector<Rule> out;
  out.reserve(doc.Rules.size());
  for (const auto& r : doc.Rules) out.push_back(publicRule(r));
  // Orders 2, 1, 1 on rules a, b, c give b, c, a; an unstable sort could swap b and c.
  std::stable_sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.Order < b.Order; });
  return out;
}

Result<Rule> parseRule(std::string_view raw, bool update) {
  Rule r;
  if (auto d = decode(raw, r); !d) return d.error();
  // A create may omit the id, since createRule then picks a free one.
  if (update && r.ID.empty()) return invalidParams("id is required");
  return r;
}

const policy::Rule* findRule(const config::Engine& doc, std::string_view id) {
  for (const auto& r : doc.Rules)
    if (r.ID == id) return &r;
  return nullptr;
}

vrx::Error noRule(std::string_view id) { return apiErr("NOT_FOUND", "no rule " + std::string(id)); }

Result<void> createRule(config::Engine& doc, const Rule& r, Rule& out) {
  policy::Rule c = configRule(r);
  if (c.ID.empty()) c.ID = config::FreeRuleID(doc.Rules);
  else if (findRule(doc, c.ID)) return apiErr("CONFLICT", "the rule id " + c.ID + " is in use");
  // Copied out before the move below empties c, so the caller sees the id that was assigned.
  out = publicRule(c);
  doc.Rules.push_back(std::move(c));
  return {};
}

Result<void> updateRule(config::Engine& doc, const Rule& r) {
  for (auto& c : doc.Rules) {
    if (c.ID != r.ID) continue;
    // Replaces the whole rule in place: fields missing from the request become empty, and the list
    // position stays.
    c = configRule(r);
    return {};
  }
  return noRule(r.ID);
}

Result<void> deleteRule(config::Engine& doc, const std::string& id) {
  auto it = std::find_if(doc.Rules.begin(), doc.Rules.end(), [&](const policy::Rule& r) { return r.ID == id; });
  if (it == doc.Rules.end()) return noRule(id);
  doc.Rules.erase(it);
  return {};
}

}  // namespace vrx::methods
