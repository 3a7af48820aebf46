// Test-only: the configuration a client and its node start from in tests and
// benchmarks, so that each of them names only what it changes.
#pragma once

#include <chrono>
#include <memory>

#include "engine/internal/session/config.h"

namespace vrx::session::sessiontest {

struct ConfigOpts {
  // The windows each side announces; the other side's Peer mirrors them.
  Windows Client{1 << 20, 16 << 20};
  Windows Node{1 << 20, 16 << 20};
  uint64_t MaxStreams = 100;
  rt::Duration Grace = std::chrono::seconds(120);
  // Either side without a budget of its own gets a fresh one of this size.
  int64_t Budget = int64_t{256} << 20;
  std::shared_ptr<bufpool::Budget> ClientBudget, NodeBudget;
  // Null: the system's clock.
  rt::Clock* Clock = nullptr;
  // Needed by Session::New, not by NewCore.
  boost::asio::any_io_executor ClientExecutor, NodeExecutor;
};

// The configuration of one side; handlers are the caller's to add.
inline Config ConfigFor(Role role, const ConfigOpts& o = {}) {
  bool client = role == RoleClient;
  Config c;
  c.Role = role;
  c.Local = client ? o.Client : o.Node;
  c.Peer = client ? o.Node : o.Client;
  c.MaxStreams = o.MaxStreams;
  c.MaxDatagram = 16000;
  c.Grace = o.Grace;
  c.Budget = client ? o.ClientBudget : o.NodeBudget;
  if (!c.Budget) c.Budget = bufpool::NewBudget(o.Budget);
  c.Clock = o.Clock;
  c.Executor = client ? o.ClientExecutor : o.NodeExecutor;
  return c;
}

struct Configs {
  Config Client, Node;
};

inline Configs ConfigPair(const ConfigOpts& o = {}) { return {ConfigFor(RoleClient, o), ConfigFor(RoleNode, o)}; }

}  // namespace vrx::session::sessiontest
