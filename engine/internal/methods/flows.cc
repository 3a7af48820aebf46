/*
 * Checks the flow list's query and decides which flows an application filter keeps.
 */
#include "engine/internal/methods/flows.h"

#include <cctype>

#include "engine/internal/methods/params.h"

namespace vrx::methods {

Result<flowsQuery> parseFlowsQuery(std::string_view raw) {
  FlowsQuery q;
  if (auto r = decode(raw, q); !r) return r.error();
  flowsQuery out{q.App};
  if (q.Limit) {
    // An explicit 0 is refused; only an absent limit gets the default.
    if (*q.Limit < 1 || *q.Limit > maxFlows) return invalidParams("limit is 1 to 2000");
    out.limit = *q.Limit;
  }
  return out;
}

bool keepApp(std::string_view app, std::string_view path, std::string_view name) {
  // A known path decides alone: a matching name cannot rescue a different path.
  if (!path.empty()) return path == app;
  if (name.size() != app.size()) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (std::tolower(static_cast<unsigned char>(name[i])) != std::tolower(static_cast<unsigned char>(app[i])))
      return false;
  return true;
}

}  // namespace vrx::methods
