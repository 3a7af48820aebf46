// flows.list's query: its checks and the application filter. (The answer
// is built in flowlist.h, beside the statistics.)
#pragma once

#include <string>
#include <string_view>

#include "engine/internal/methods/records.h"

namespace vrx::methods {

inline constexpr int64_t defaultFlows = 500;
inline constexpr int64_t maxFlows = 2000;

struct flowsQuery {
  std::string app;
  int64_t limit = defaultFlows;
};
Result<flowsQuery> parseFlowsQuery(std::string_view raw);

// Whether a flow of the application with path and name is kept by app: a
// flow without a path by its name in any letter case, any other by its
// path. Paths compare byte for byte: they are POSIX paths here, where
// letter case and "/" against "\" make different files.
bool keepApp(std::string_view app, std::string_view path, std::string_view name);

}  // namespace vrx::methods
