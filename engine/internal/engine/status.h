// The engine's status: derived whenever somebody asks, from the user's
// wish, the device key, the network, the selection and the node
// connections' own status; never stored. The actor compares a small
// signature of it before every wait to notice changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "engine/internal/client/status.h"
#include "engine/internal/engine/record.h"
#include "engine/internal/engine/conns.h"
#include "engine/internal/errs/errs.h"

namespace vrx::engine {

// A node's reported load (in thousandths) from which a connected node
// counts as degraded.
inline constexpr uint64_t overloadLoad = 900;

// One node connection or held node, and how many healthy carriers it
// should have.
struct nodeView {
  std::string id;
  client::Status status;
  int target = 0;
};

struct stateInput {
  bool connected = false;
  bool keyReady = false;
  bool online = false;
  std::string current;
  std::vector<nodeView> nodes;
};

// The engine's state and reason.
std::pair<std::string, std::string> deriveState(const stateInput& in);
// One node's state and reason.
std::pair<std::string, std::string> nodeState(const nodeView& v);

struct nodeSignature {
  std::string id, state, reason;
  bool operator==(const nodeSignature&) const = default;
};
// What a change of the status is noticed by.
struct statusSignature {
  std::string state, reason;
  std::vector<nodeSignature> nodes;
  bool operator==(const statusSignature&) const = default;
};

// What the running components show of themselves: their node connections
// and held nodes, the proxy's listener, the network and the selector's
// pick.
struct liveStatus {
  connections::snapshot nodes;
  std::string inboundWant;
  std::optional<boost::asio::ip::tcp::endpoint> inboundBound;
  Error bindErr;
  bool online = true;
  std::string current;
};

// A held node as status shows it.
client::Status heldStatus(const heldNode& h);

}  // namespace vrx::engine
