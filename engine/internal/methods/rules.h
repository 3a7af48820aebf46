// The rule methods apart from any I/O: a rule's two forms, and the changes
// run on the engine's copy. The engine validates the edited document (the
// rule language, the nodes a rule names, the rules' count and size).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/config/engine.h"
#include "engine/internal/methods/records.h"

namespace vrx::methods {

Rule publicRule(const policy::Rule& r);
policy::Rule configRule(const Rule& r);

// The rules sorted by order; equal orders keep the configuration's order.
std::vector<Rule> listRules(const config::Engine& doc);

// A rule of rules.create or rules.update; an update needs its id.
Result<Rule> parseRule(std::string_view raw, bool update);

// The rule with id, exactly; none when there is none.
const policy::Rule* findRule(const config::Engine& doc, std::string_view id);
vrx::Error noRule(std::string_view id);

Result<void> createRule(config::Engine& doc, const Rule& r, Rule& out);
Result<void> updateRule(config::Engine& doc, const Rule& r);
Result<void> deleteRule(config::Engine& doc, const std::string& id);

}  // namespace vrx::methods
