// The engine's node side as one set of components: the node connections,
// the node selector and the TCP dispatcher, driven by the actor through the
// Components interface. The local proxy, the capture and the datagram
// router take the dispatcher's function and the selector from here.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "engine/internal/engine/capturer.h"
#include "engine/internal/engine/conns.h"
#include "engine/internal/engine/dispatch.h"
#include "engine/internal/engine/dnshub.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/engine/router.h"
#include "engine/internal/engine/geodata.h"
#include "engine/internal/engine/selector.h"
#include "engine/internal/policy/holder.h"
#include "engine/internal/rt/atomicshared.h"

namespace vrx::procinfo {
class Resolver;
}

namespace vrx::engine {

struct partsOptions {
  // Where the components' tasks run; Run's executor when absent.
  rt::Loops* Loops = nullptr;
  // The identity of the network behind an address, for the device key
  // that works (identities differ per device). Asked once, when the first
  // key works; without it, or when it gives none, the carrier mode is not
  // remembered per network and no network watch runs.
  std::function<std::function<netmon::ID(const asio::ip::address&)>(const handshake::KeyPair&)> Identity;
  // Whether the machine has a usable network; online when absent.
  std::function<bool()> Online;
  // The address the local proxy is bound to, for the loop guard; the
  // engine's own proxy's when absent.
  BoundFunc Bound;
  std::string Hostname;
  // The TLS settings of geo downloads; the defaults when absent.
  std::shared_ptr<asio::ssl::context> GeoTLS;
  // What the capture takes from the datagram router and the DNS hub; no
  // capture runs without it. An empty Associate or Resolver is the
  // engine's own router's or DNS hub's.
  struct captureParts {
    inbound::AssociateFunc Associate;
    inbound::LookupFunc Lookup;
    std::shared_ptr<capture::AppDNS> AppDNS;
    std::shared_ptr<dns::Resolver> Resolver;
    // The real system when absent.
    std::optional<captureSystem> System;
  };
  std::optional<captureParts> Capture;
  // Replaceable by tests.
  std::function<nodeConnPtr(client::Options)> NewNode;
  std::function<Result<link::Link>(const config::Node&)> NodeLink;
  // Whether a UDP address is the local proxy's relay socket, for the
  // datagram router's loop guard; the engine's own proxy's when absent.
  relayFunc IsRelay;
  // Starts the process lookup of a new association; none when absent.
  startUDPFunc StartUDP;
};

// What a program that runs the capture sets: the capture on the real
// system, with process attribution by r (none when r is null) for captured
// connections, for new associations (a captured socket by its own end, a
// proxy client only from loopback) and for the captured DNS queries that
// application rules decide. r outlives the parts.
void withCapture(partsOptions& o, procinfo::Resolver* r);

// Marks every socket the engine opens from now on, when the process may set
// marks (CAP_NET_ADMIN): the capture's leak filters let only marked sockets
// pass. False, and nothing marked, when it may not; no capture comes up
// without that privilege anyway.
bool markSockets();
inline constexpr uint32_t engineSocketMark = 0x7672;

class nodeParts final : public Components {
 public:
  explicit nodeParts(partsOptions o = {});
  ~nodeParts() override;

  void Start(Engine& e, rt::Context ctx, asio::any_io_executor ex, std::shared_ptr<handshake::Clock> clock,
             const config::Engine& cfg) override;
  void Apply(const config::Engine& old, const config::Engine& next) override;
  void Retry() override;
  void KeyReady(const handshake::KeyPair& key) override;
  void AdoptNodes(const std::vector<config::Node>& nodes) override;
  asio::awaitable<void> Settle(const config::Engine& cfg, rt::TimePoint now) override;
  asio::awaitable<void> Shutdown() override;
  void SetAuth(const std::string& user, const std::optional<secret::Text>& password) override;
  bool Live(liveStatus& out) const override;
  // Any thread: a network event of the system for the node connections (a
  // changed default route re-dials their carriers on the new path); ids,
  // when given, drops the network identities it has cached.
  void NetworkEvent(const netmon::Event& ev, netmon::Identifier* ids);
  std::shared_ptr<dns::Resolver> Resolver() const override { return resolver_.load(); }
  geoData* Geo() override { return geo_.get(); }
  engine::capturer* Capturer() override { return cap_.get(); }

  // Valid from Start on.
  engine::selector& selector() { return *sel_; }
  engine::dispatcher& dispatcher() { return *disp_; }
  engine::connections& connections() { return *conns_; }
  inbound::Server& proxy() { return *in_; }
  // The datagram router: its func() is the proxy's and the capture's
  // association function, associateOwn the DNS hub's entry.
  engine::router& router() { return *router_; }
  dnsHub& hub() { return *hub_; }

 private:
  void startGeo(const config::Engine& cfg);
  void startCapture(const config::Engine& cfg);
  void applyFailMode(const config::Settings& s);
  // The local proxy: started with the parts, moved on a change of its
  // address, and stopped before the dispatcher closes.
  void startInbound(const config::Settings& s);
  void applyInbound(const config::Settings& old, const config::Settings& next);
  asio::awaitable<void> stopInbound();
  void startDNS(Engine& e, asio::any_io_executor ex, const config::Engine& cfg);
  // The tunnel state the DNS gate follows.
  std::string tunnelState(const config::Engine& cfg) const;

  partsOptions o_;
  Engine* e_ = nullptr;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::unique_ptr<engine::selector> sel_;
  std::unique_ptr<engine::connections> conns_;
  std::unique_ptr<engine::dispatcher> disp_;
  std::unique_ptr<engine::router> router_;
  std::unique_ptr<inbound::Server> in_;
  std::unique_ptr<safe::Group> inGroup_;
  std::unique_ptr<modeMemory> mem_;
  std::unique_ptr<dnsHub> hub_;
  rt::AtomicShared<dns::Resolver> resolver_;
  policy::Holder rules_;
  std::optional<handshake::KeyPair> device_;
  bool dirty_ = true;
  bool watching_ = false;
  // Guards conns_ while Start sets it against NetworkEvent's other threads.
  std::mutex eventsMu_;
  std::unique_ptr<safe::Group> group_;
  asio::any_io_executor ex_;
  std::unique_ptr<geoData> geo_;
  std::unique_ptr<engine::capturer> cap_;
};

}  // namespace vrx::engine
