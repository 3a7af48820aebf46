/*
 * Runs deriveState, and through it nodeState, over a table of inputs and compares both the state
 * and the exact reason text. Views are built by hand with carriers written as letters, so no
 * engine, network or real node connection is involved. The rows follow the order of the checks in
 * deriveState: the global conditions first, then automatic selection, then a selected node.
 */
#include "engine/internal/engine/status.h"

#include <gtest/gtest.h>

namespace vrx::engine {
namespace {

// A node view: state, reason, load, and carriers by letter (h healthy,
// s suspect, d draining).
nodeView view(std::string id, std::string state, std::string reason = "", uint64_t load = 0,
              std::string carriers = "", int target = 0) {
  nodeView v{std::move(id), {}, target};
  v.status.State = std::move(state);
  v.status.Reason = std::move(reason);
  v.status.Load = load;
  // Any letter other than s and d gives a healthy carrier. For example "hhsd" makes four carriers
  // of which two count.
  for (char c : carriers) v.status.CarrierList.push_back({.Suspect = c == 's', .Draining = c == 'd'});
  return v;
}

TEST(EngineStatus, DerivedStateAndReason) {
  struct row {
    const char* name;
    stateInput in;
    std::string state, reason;
  };
  // Sets connected, keyReady and online, so that a row gets past the global checks and tests the
  // node logic alone.
  auto on = [](std::string current, std::vector<nodeView> nodes) {
    return stateInput{true, true, true, std::move(current), std::move(nodes)};
  };
  // Several rows fix a precedence or a limit. The offline row has a fully healthy node and still
  // reports no network; loads of 899 and 950 lie on either side of overloadLoad; "sd" with target
  // 4 must give "reconnecting" rather than "degraded", because having no healthy carrier is
  // checked before having too few.
  const std::vector<row> rows{
      {"switched off, even without a key", {false, false, false, "", {}}, "off", "the tunnel is switched off"},
      {"no device key", {true, false, true, "", {}}, "off", "the device key is unavailable"},
      {"offline", {true, true, false, "a", {view("a", "connected", "", 0, "hhhh", 4)}}, "offline", "no network"},
      {"automatic, no pick yet", on("", {view("a", "connecting"), view("b", "connecting")}), "connecting",
       "no node has a session yet"},
      {"automatic, every node refused",
       on("", {view("a", "refused", "the node refused this device"), view("b", "revoked", "revoked")}), "connecting",
       "no node can serve the selection: a: the node refused this device; b: revoked"},
      {"automatic, one refused and one replaced beside one connecting",
       on("", {view("a", "refused", "x"), view("b", "connecting")}), "connecting", "no node has a session yet"},
      {"no node at all", on("", {}), "connecting", "no node is enabled"},
      {"selected node not enabled", on("x", {view("a", "connected", "", 0, "hhhh", 4)}), "connecting",
       "node x is disabled"},
      {"selected node held", on("a", {view("a", "refused", "its access secret cannot be unsealed")}), "connecting",
       "node a: refused: its access secret cannot be unsealed"},
      {"selected node connecting without a reason", on("a", {view("a", "connecting")}), "connecting",
       "node a: connecting"},
      {"selected node overloaded", on("a", {view("a", "connected", "", 950, "hhhh", 4)}), "degraded",
       "node a reports a load of 950‰"},
      {"selected node short of carriers", on("a", {view("a", "connected", "", 0, "hhsd", 4)}), "degraded",
       "node a: 2 of 4 carriers healthy"},
      {"selected node without a healthy carrier", on("a", {view("a", "connected", "", 0, "sd", 4)}), "reconnecting",
       "node a: no healthy carrier; the session waits in its grace window"},
      {"selected node connected", on("a", {view("a", "connected", "", 899, "hhhh", 4)}), "connected", "node a"},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, as all rows share the same two checks.
    SCOPED_TRACE(r.name);
    auto [state, reason] = deriveState(r.in);
    EXPECT_EQ(state, r.state);
    EXPECT_EQ(reason, r.reason);
  }
}

}  // namespace
}  // namespace vrx::engine
