// The node connections: while the tunnel is wanted and a device key works,
// one live connection to every enabled node, and a stand-by record in the
// place of a node whose link cannot be used, so that the selector can still
// answer for its flows. Reconciling starts, re-tunes, replaces and stops
// connections to follow the configuration; the operating system's network
// events and changes of the network behind a node reach every connection.
//
// reconcile and close run on the actor's task only. The lists the status and
// the event tasks read are copies under the set's own mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/client/mode.h"
#include "engine/internal/client/node.h"
#include "engine/internal/client/tunables.h"
#include "engine/internal/config/engine.h"
#include "engine/internal/engine/selector.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/link/link.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/netmon/identity.h"
#include "engine/internal/netmon/monitor.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/watchdog/watchdog.h"

namespace vrx::engine {

class Engine;

inline constexpr rt::Duration networkWatchEvery = 2s;
inline constexpr rt::Duration holdRetry = 10s;
// How long a change waits for the node connections it stops. One that takes
// longer ends in the background, so that the actor keeps answering the
// watchdog, whose deadline is 10 s; closing everything waits for it.
inline constexpr rt::Duration stopWait = 3s;

inline constexpr std::string_view reasonRetrying = "its access secret could not be unsealed; tried again every 10 s";
inline constexpr std::string_view reasonSealed = "its access secret cannot be unsealed; add its link again";

// What the engine needs of a running node connection besides what the
// selector needs. client::Node is one (see clientConn); tests script others.
class nodeConn : public candidate {
 public:
  virtual asio::awaitable<void> Run(Context ctx) = 0;
  virtual void SetTunables(const client::Tunables& t) = 0;
  virtual void SetOnline(bool online) = 0;
  virtual void AddressRemoved(const asio::ip::address& a) = 0;
  virtual void Resumed() = 0;
  virtual void RouteChanged() = 0;
  virtual void NetworkChanged() = 0;
  virtual void Retry() = 0;
  // The node's address in use, if any.
  virtual std::optional<asio::ip::address> Addr() = 0;
  virtual asio::awaitable<Result<void>> Probe(Context ctx) = 0;
  virtual client::Status Status() = 0;
};
using nodeConnPtr = std::shared_ptr<nodeConn>;

// The node connections' TCP dialer: direct, on the physical network.
std::shared_ptr<carrier::Dialer> physicalDialer(rt::Clock& clock);
// A client node connection built from its options.
nodeConnPtr newClientConn(client::Options o);

// The stand-by record of a configured node that could not be started.
class heldNode final : public candidate {
 public:
  heldNode(std::string id, config::Node nc, rt::TimePoint since, rt::WallTime wallSince, bool lasting,
           std::string reason)
      : id(std::move(id)), nc(std::move(nc)), since(since), wallSince(wallSince), lasting(lasting),
        reason(std::move(reason)) {}

  void CloseFlow(uint64_t) override {}
  std::pair<bool, rt::TimePoint> Egress() override { return {false, {}}; }
  std::pair<bool, rt::TimePoint> Health() override { return {false, since}; }
  rt::Duration Idle() override { return rt::Duration(0); }
  bool Rejected() override { return lasting; }
  void SetWanted(bool) override {}
  Result<session::StreamPtr> TryOpen(const wire::Addr&, bool, const flow::Meta*) override {
    return client::ErrUnavailable;
  }
  Result<void> TrySendDatagram(uint64_t, const wire::Addr&, std::span<const uint8_t>) override {
    return client::ErrUnavailable;
  }
  bool Wanted() override { return true; }

  const std::string id;
  const config::Node nc;
  const rt::TimePoint since;
  const rt::WallTime wallSince;
  const bool lasting;
  const std::string reason;
  std::atomic<bool> isCandidate{false};
};
using heldPtr = std::shared_ptr<heldNode>;

// The carrier-mode memory over the engine's state, per network identity.
class modeMemory final : public client::ModeMemory {
 public:
  modeMemory(Engine& e, std::function<netmon::ID(const asio::ip::address&)> identity, logx::Logger& log)
      : e_(e), identity_(std::move(identity)), log_(log) {}
  std::pair<client::ModeRecord, bool> Load(const client::NetworkID& net, std::string_view nodeID) override;
  client::NetworkID Network(const asio::ip::address& addr) override;
  void Store(const client::NetworkID& net, std::string_view nodeID, const client::ModeRecord& rec) override;

 private:
  Engine& e_;
  std::function<netmon::ID(const asio::ip::address&)> identity_;
  logx::Logger& log_;
};

// The fields of a node that its connection depends on: all but the label
// and the carrier overrides.
bool sameLink(const config::Node& a, const config::Node& b);
// The node's carrier settings: the global ones with its overrides in place.
client::Tunables tunablesOf(const config::Settings& s, const config::Node& n);

struct connectionsOptions {
  Engine* E = nullptr;
  engine::selector* Selector = nullptr;
  std::shared_ptr<logx::Logger> Log;  // may be absent
  rt::Clock* Clock = nullptr;
  watchdog::Watchdog* Watchdog = nullptr;
  std::shared_ptr<handshake::Clock> HandshakeClock;
  std::shared_ptr<bufpool::Budget> Budget;
  std::shared_ptr<carrier::Dialer> Dialer;
  std::string Hostname;
  client::ModeMemory* Memory = nullptr;
  // Whether the machine has a usable network; online when absent.
  std::function<bool()> Online;
  // Replaceable by tests.
  std::function<nodeConnPtr(client::Options)> NewNode;                  // newClientConn
  std::function<Result<link::Link>(const config::Node&)> NodeLink;      // Node::Link
  // Where connections run; the caller's executor when absent.
  asio::any_io_executor Executor;
  rt::Loops* Loops = nullptr;
  // Kicked when a connection changes: the actor re-reads its status.
  std::function<void()> Poke;
  // The datagrams and flow closes the nodes' sessions deliver (the
  // datagram router's receive and flowClosed); the node connection is the
  // one to tell when a flow is unknown.
  std::function<void(candidate& closer, const std::string& node, uint64_t flow, const wire::RawAddr& src,
                     std::span<const uint8_t> data)>
      Datagram;
  std::function<void(uint64_t flow)> FlowClosed;
};

class connections {
 public:
  explicit connections(connectionsOptions o);
  ~connections();

  // Follows cfg: connections while connected with a device key, none
  // otherwise. Returns once stopped connections have ended. ctx is the
  // parent of every connection started.
  asio::awaitable<void> reconcile(Context ctx, config::Engine cfg, std::optional<handshake::KeyPair> device);
  // Whether a hold worth retrying is due.
  bool retryDue(rt::TimePoint now) const { return missing_ && now >= nodesNext_; }
  // Stops every connection and drops every hold.
  asio::awaitable<void> close();
  // The carrier-mode memory for connections started from now on.
  void useMemory(client::ModeMemory* m) { o_.Memory = m; }
  // The user asked to connect: every connection tries again now.
  void retry();
  // A rotated secret was adopted: the running connections' records follow.
  void adoptNodes(const std::vector<config::Node>& nodes);

  // Any task: hands a network event to every running connection.
  void osEvent(const netmon::Event& ev, netmon::Identifier* ids);
  // The task "network watch".
  asio::awaitable<void> watchNetworks(Context ctx, std::function<netmon::ID(const asio::ip::address&)> identity);

  struct snapshot {
    struct running {
      std::string id;
      config::Node nc;
      nodeConnPtr node;
      bool candidate = false, tcp = false;
    };
    std::vector<running> conns;
    std::vector<heldPtr> held;
  };
  // Any task: the current lists.
  snapshot current() const;

 private:
  struct conn {
    std::string id;
    config::Node nc;
    nodeConnPtr node;
    bool candidate = false;
    bool tcp = false;
    client::Tunables tun;
    Context ctx;
    rt::CancelFunc cancel;
    std::unique_ptr<safe::Group> group;
    watchdog::Watchdog::Unregister unregister;
  };
  using connPtr = std::shared_ptr<conn>;
  struct planned {
    config::Node node;
    bool candidate = false;
  };

  Result<connPtr> startConn(const Context& ctx, const planned& p, const config::Settings& s);
  client::Options nodeOptions(const std::string& id, const link::Link& l, bool candidate, const client::Tunables& t);
  heldPtr unsealFailed(const planned& p, const Error& err, heldPtr prev);
  void useMembers();
  // Cancels every connection of list and waits for them, at most stopWait
  // when bounded; the ones still running are kept in lingering_.
  asio::awaitable<void> closeConns(std::vector<connPtr> list, bool bounded);
  void nodeChanged();
  void publish();

  connectionsOptions o_;
  std::shared_ptr<logx::Logger> logOwner_;
  logx::Logger& log_;
  rt::Clock& clock_;
  std::optional<handshake::KeyPair> device_;

  // The actor's own.
  std::vector<connPtr> conns_;
  std::vector<heldPtr> held_;
  std::vector<connPtr> lingering_;  // stopped, not yet ended
  bool missing_ = false;
  rt::TimePoint nodesNext_{};

  mutable std::mutex mu_;
  snapshot copy_;
};

}  // namespace vrx::engine
