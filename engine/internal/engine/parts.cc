#include "engine/internal/engine/parts.h"

#include "engine/internal/bufpool/budget.h"

namespace vrx::engine {


nodeParts::nodeParts(partsOptions o) : o_(std::move(o)) {}

nodeParts::~nodeParts() {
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
  if (!d.Bound) d.Bound = [this] { return in_ ? in_->Listening().Bound : std::nullopt; };
  d.Clock = &e.clock_;
  disp_ = std::make_unique<engine::dispatcher>(std::move(d));
  disp_->setStats(e.Stats());
  applyRules(cfg);

  connectionsOptions c;
  c.E = &e;
  c.Selector = sel_.get();
  c.Log = e.logOwner_;
  c.Clock = &e.clock_;
  c.Watchdog = e.watchdog_;
  c.HandshakeClock = std::move(clock);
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
  c.Dialer = physicalDialer();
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
  conns_ = std::make_unique<engine::connections>(std::move(c));

  startDNS(e, ex, cfg);

  auto* sel = sel_.get();
  group_->Loop(ctx_, "node selection", ex, [sel](rt::Context cctx) { return sel->run(cctx); });
  startInbound(cfg.Settings);
}

void nodeParts::applyRules(const config::Engine& cfg) {
  auto set = policy::Compile(cfg.Rules, cfg.Settings.DefaultAction, nullptr);
  if (set) rules_.Store(std::move(*set));
}

void nodeParts::applyFailMode(const config::Settings& s) {
  disp_->setFailMode(s.FailMode == "open", s.FailClosedWait);
  sel_->setWait(s.FailClosedWait);
}

void nodeParts::Apply(const config::Engine& old, const config::Engine& next) {
  if (old.Rules != next.Rules || old.Settings.DefaultAction != next.Settings.DefaultAction) applyRules(next);
  if (dnsChanged(old, next)) hub_->apply(next, nullptr);
  if (old.Settings.FailMode != next.Settings.FailMode || old.Settings.FailClosedWait != next.Settings.FailClosedWait)
    applyFailMode(next.Settings);
  applyInbound(old.Settings, next.Settings);
  dirty_ = true;
}

void nodeParts::Retry() {
  conns_->retry();
  dirty_ = true;
}

void nodeParts::KeyReady(const handshake::KeyPair& key) {
  device_ = key;
  dirty_ = true;
  // The network identity needs the device key: the carrier-mode memory and
  // the network watch begin with the first key that works.
  if (o_.Identity && !watching_) {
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

void nodeParts::AdoptNodes(const std::vector<config::Node>& nodes) { conns_->adoptNodes(nodes); }

asio::awaitable<void> nodeParts::Settle(const config::Engine& cfg, rt::TimePoint now) {
  if (hub_) hub_->setTunnelState(tunnelState(cfg));
  if (!conns_ || (!dirty_ && !conns_->retryDue(now))) co_return;
  dirty_ = false;
  co_await conns_->reconcile(ctx_, cfg, device_);
}

asio::awaitable<void> nodeParts::Shutdown() {
  if (!conns_) co_return;
  co_await conns_->close();
  resolver_.store(nullptr);
  co_await hub_->close();
  cancel_();
  co_await group_->Wait();
  co_await stopInbound();
  co_await router_->close();
  co_await disp_->close();
}

}  // namespace vrx::engine
