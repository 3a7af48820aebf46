/*
 * Builds the node side in Start and takes it down in Shutdown. The selector serves the dispatcher,
 * the dispatcher serves the router, and the connections push received datagrams back into the
 * router; they hold raw pointers to each other, so the order of construction and of closing
 * matters. Apply, Retry and KeyReady raise dirty_ instead of touching the set of nodes themselves,
 * and Settle reconciles it when the flag is up or a retry is due.
 */
#include "engine/internal/engine/parts.h"

#include <sys/socket.h>
#include <unistd.h>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/engine/appdns.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/procinfo/procinfo.h"

namespace vrx::engine {

void withCapture(partsOptions& o, procinfo::Resolver* r) {
  o.Capture.emplace();
  if (!r) return;
  auto captured = capturedProcess(r);
  o.Capture->Lookup = [captured](const flow::AddrPort& app, const flow::AddrPort& dialled) {
    return captured(flow::TCP, app, dialled);
  };
  o.StartUDP = [r, captured](const flow::Meta& m) -> inbound::LookupPtr {
    // Captured associations go through the same lookup as captured connections, with the flow's
    // own network in place of TCP. Others are looked up by their source alone.
    if (m.Inbound == flow::TUN) return captured(m.Network, m.Source, m.Listener);
    return procinfo::Resolver::StartUDP(r, m.Source);
  };
}

bool markSockets() {
  // A throwaway socket tests the privilege: the mark for later sockets is installed only after the
  // kernel has accepted it on this one.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool may = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &engineSocketMark, sizeof engineSocketMark) == 0;
  ::close(fd);
  if (may) outbound::SetSocketMark(engineSocketMark);
  return may;
}


nodeParts::nodeParts(partsOptions o) : o_(std::move(o)) {}

nodeParts::~nodeParts() {
  // Tasks in both groups hold raw pointers to members, so they must have returned before the
  // members go. Nothing is cancelled here: ctx_ has to have ended already, as Shutdown sees to, or
  // this blocks for as long as the loops run.
  if (group_) group_->WaitBlocking();
  if (inGroup_) inGroup_->WaitBlocking();
}

void nodeParts::Start(Engine& e, rt::Context ctx, asio::any_io_executor ex, std::shared_ptr<handshake::Clock> clock,
                      const config::Engine& cfg) {
  e_ = &e;
  std::tie(ctx_, cancel_) = rt::WithCancel(ctx);
  ex_ = ex;
  group_ = std::make_unique<safe::Group>("engine parts", e.clock_);
  sel_ = std::make_unique<engine::selector>(e.log_, cfg.Settings.FailClosedWait, e.clock_);
  dispatcherOptions d;
  d.Log = &e.log_;
  d.Rules = &rules_;
  d.Selector = sel_.get();
  d.FailOpen = cfg.Settings.FailMode == "open";
  d.FailClosedWait = cfg.Settings.FailClosedWait;
  d.Bound = o_.Bound;
  // The proxy is created later in Start, so in_ is read on each call and the answer is nullopt
  // until it exists.
  if (!d.Bound) d.Bound = [this] { return in_ ? in_->Listening().Bound : std::nullopt; };
  d.Clock = &e.clock_;
  disp_ = std::make_unique<engine::dispatcher>(std::move(d));
  disp_->setStats(e.Stats());
  startGeo(cfg);

  connectionsOptions c;
  c.E = &e;
  c.Selector = sel_.get();
  c.Log = e.logOwner_;
  c.Clock = &e.clock_;
  c.Watchdog = e.watchdog_;
  c.HandshakeClock = std::move(clock);
  // The shift turns MiB into bytes: 64 becomes 67108864. The router shares this budget with the
  // connections, while startCapture makes a second one of the same size.
  c.Budget = std::make_shared<bufpool::Budget>(cfg.Settings.MemoryBudgetMiB << 20);
  routerOptions ro;
  ro.Log = &e.log_;
  ro.Dispatcher = disp_.get();
  ro.Budget = c.Budget;
  ro.IsRelay = o_.IsRelay;
  // The engine's own proxy, once it runs: a datagram to one of its relay
  // sockets would come straight back.
  if (!ro.IsRelay) ro.IsRelay = [this](const asio::ip::udp::endpoint& ep) { return in_ && in_->IsRelay(ep); };
  ro.StartUDP = o_.StartUDP;
  ro.Executor = ex;
  ro.Clock = &e.clock_;
  router_ = std::make_unique<engine::router>(std::move(ro));
  auto* rtr = router_.get();
  c.Dialer = physicalDialer(e.clock_);
  c.Hostname = o_.Hostname;
  c.Online = o_.Online;
  c.NewNode = o_.NewNode;
  c.NodeLink = o_.NodeLink;
  c.Executor = ex;
  c.Loops = o_.Loops;
  c.Poke = [&e] { e.poked_.Notify(); };
  c.Datagram = [rtr](candidate& closer, const std::string& node, uint64_t flow, const wire::RawAddr& src,
                    std::span<const uint8_t> data) { rtr->receive(closer, node, flow, src, data); };
  c.FlowClosed = [rtr](uint64_t flow) { rtr->flowClosed(flow); };
  {
    std::lock_guard lock(eventsMu_);
    conns_ = std::make_unique<engine::connections>(std::move(c));
  }

  // Has to come before startCapture, which dereferences hub_ for its default resolver.
  startDNS(e, ex, cfg);

  auto* sel = sel_.get();
  group_->Loop(ctx_, "node selection", ex, [sel](rt::Context cctx) { return sel->run(cctx); });
  startInbound(cfg.Settings);
  startCapture(cfg);
}

void nodeParts::startGeo(const config::Engine& cfg) {
  geoOptions g;
  g.Log = &e_->log_;
  g.Dir = e_->dir_;
  g.Version = e_->version_;
  g.TLS = o_.GeoTLS;
  g.Clock = &e_->clock_;
  g.Blocking = &e_->pool_;
  g.Dial = [this](Context ctx, std::string network, std::string address) {
    return geoDial(disp_.get(), group_.get(), ctx_, std::move(ctx), std::move(network), std::move(address));
  };
  g.InstallRules = [this](policy::Set s) { rules_.Store(std::move(s)); };
  // The DNS rules' categories reach the hub once compiled; the hub starts
  // after the geo data, with the set at hand then.
  g.ApplyDNS = [this](const config::Engine& c, std::shared_ptr<const policy::Geo> view) {
    if (hub_) hub_->apply(c, view.get());
  };
  g.Poke = [e = e_] { e->poked_.Notify(); };
  geo_ = std::make_unique<geoData>(std::move(g));
  // Both flags are set because there is no earlier configuration to compare with; Apply passes
  // them only for what changed.
  geo_->apply(cfg, true, true);
  geo_->start(ctx_, *group_, ex_);
}

void nodeParts::startCapture(const config::Engine& cfg) {
  if (!o_.Capture) return;
  capturerOptions c;
  c.Log = &e_->log_;
  c.Dir = e_->dir_;
  c.Sys = o_.Capture->System ? *o_.Capture->System : realCaptureSystem();
  c.Base.Dispatch = disp_->func();
  // The engine's own router and resolver unless the caller brings its own.
  c.Base.Associate = o_.Capture->Associate ? o_.Capture->Associate : router_->func();
  c.Base.Lookup = o_.Capture->Lookup;
  c.Base.AppDNS = o_.Capture->AppDNS;
  // Captured DNS queries find their program as new associations do.
  if (!c.Base.AppDNS && o_.StartUDP) c.Base.AppDNS = std::make_shared<appDNS>(&rules_, o_.StartUDP, e_->clock_);
  c.Base.Budget = std::make_shared<bufpool::Budget>(cfg.Settings.MemoryBudgetMiB << 20);
  c.Resolver = o_.Capture->Resolver ? o_.Capture->Resolver : hub_->resolver();
  c.Executor = ex_;
  // The stack runs every captured packet: on the actor's loop it kept the
  // changes and the watchdog's probes waiting while traffic flowed.
  if (o_.Loops) c.Packets = o_.Loops->NextOtherThan(ex_);
  c.Clock = &e_->clock_;
  cap_ = std::make_unique<engine::capturer>(std::move(c));
  auto* cap = cap_.get();
  group_->Loop(ctx_, "capture", ex_, [cap](rt::Context cctx) { return cap->run(cctx); });
  // The first argument also needs Desired.Connected: with capture enabled but no connection
  // wanted, the call is set(false, true).
  cap_->set(cfg.Desired.Connected && cfg.Settings.CaptureEnabled, cfg.Settings.CaptureEnabled);
}

void nodeParts::applyFailMode(const config::Settings& s) {
  disp_->setFailMode(s.FailMode == "open", s.FailClosedWait);
  sel_->setWait(s.FailClosedWait);
}

void nodeParts::Apply(const config::Engine& old, const config::Engine& next) {
  bool rules = old.Rules != next.Rules || old.Settings.DefaultAction != next.Settings.DefaultAction;
  bool dns = old.DNSRules != next.DNSRules || old.DNSServers != next.DNSServers;
  // The flags limit the work to what changed: a new DNS server alone gives apply(next, false,
  // true). When neither changed, only the plan is set anew from the configuration.
  if (rules || dns) geo_->apply(next, rules, dns);
  else geo_->store().SetPlan(geoPlan(next));
  // Changed DNS rules or servers went to the hub with the geo data above.
  if (dnsChanged(old, next) && !dns) {
    geoView view(geo_->current());
    hub_->apply(next, &view);
  }
  if (cap_) cap_->set(next.Desired.Connected && next.Settings.CaptureEnabled, next.Settings.CaptureEnabled);
  if (old.Settings.FailMode != next.Settings.FailMode || old.Settings.FailClosedWait != next.Settings.FailClosedWait)
    applyFailMode(next.Settings);
  applyInbound(old.Settings, next.Settings);
  // Raised for every change, not just one of the nodes, so the next Settle always reconciles.
  dirty_ = true;
}

void nodeParts::Retry() {
  conns_->retry();
  if (cap_) cap_->retry();
  dirty_ = true;
}

void nodeParts::KeyReady(const handshake::KeyPair& key) {
  device_ = key;
  dirty_ = true;
  // The network identity needs the device key: the carrier-mode memory and
  // the network watch begin with the first key that works.
  if (o_.Identity && !watching_) {
    // Set before Identity is asked, so that a null answer is final and a later key does not ask
    // again.
    watching_ = true;
    auto identity = o_.Identity(key);
    if (!identity) return;
    mem_ = std::make_unique<modeMemory>(*e_, identity, e_->log_);
    conns_->useMemory(mem_.get());
    auto* conns = conns_.get();
    group_->Loop(ctx_, "network watch", ex_,
                 [conns, identity](rt::Context cctx) { return conns->watchNetworks(cctx, identity); });
  }
}

void nodeParts::NetworkEvent(const netmon::Event& ev, netmon::Identifier* ids) {
  std::lock_guard lock(eventsMu_);
  if (conns_) conns_->osEvent(ev, ids);
}

void nodeParts::AdoptNodes(const std::vector<config::Node>& nodes) { conns_->adoptNodes(nodes); }

asio::awaitable<void> nodeParts::Settle(const config::Engine& cfg, rt::TimePoint now) {
  if (hub_) hub_->setTunnelState(tunnelState(cfg));
  if (geo_) geo_->settle(cfg);
  if (!conns_ || (!dirty_ && !conns_->retryDue(now))) co_return;
  // Cleared before the await: a change that arrives while reconcile is suspended raises it again
  // and is picked up by the next Settle.
  dirty_ = false;
  co_await conns_->reconcile(ctx_, cfg, device_);
}

asio::awaitable<void> nodeParts::Shutdown() {
  if (!conns_) co_return;
  co_await conns_->close();
  // Withdrawn before the hub closes, so that Resolver() no longer hands out the resolver of a hub
  // that is going down.
  resolver_.store(nullptr);
  co_await hub_->close();
  // Must precede the waits: the loops in group_ and the proxy run under ctx_ and would otherwise
  // have no reason to end. The router and the dispatcher close last, because the proxy and the
  // capture call into them.
  cancel_();
  co_await group_->Wait();
  co_await stopInbound();
  if (cap_) co_await cap_->close();
  co_await router_->close();
  co_await disp_->close();
}

}  // namespace vrx::engine
