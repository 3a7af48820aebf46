/*
 * Adapts client nodes to the interface the engine drives, remembers carrier modes per network, and
 * keeps the running connections in step with the configuration. reconcile is the centre: it splits
 * conns_ into kept and stopped, builds what is missing through startConn or records a hold through
 * unsealFailed, then publishes the new lists before it waits for the old connections and runs the
 * new ones. News returns through the callbacks set in nodeOptions, which write to the Engine or
 * wake the selector and the actor. conns_ and held_ are used without a lock; osEvent and
 * watchNetworks work from the copy that current returns.
 */
#include "engine/internal/engine/conns.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/engine/engine.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/secret/seal.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// client::Node as the engine drives it.
class clientConn final : public nodeConn {
 public:
  explicit clientConn(client::Options o) : n_(std::make_shared<client::Node>(std::move(o))) {}

  void CloseFlow(uint64_t flow) override { n_->CloseFlow(flow); }
  std::pair<bool, rt::TimePoint> Egress() override { return n_->Egress(); }
  std::pair<bool, rt::TimePoint> Health() override { return n_->Health(); }
  rt::Duration Idle() override { return n_->Idle(); }
  bool Rejected() override { return n_->Rejected(); }
  void SetWanted(bool w) override { n_->SetWanted(w); }
  Result<session::StreamPtr> TryOpen(const wire::Addr& dst, bool bulk, const flow::Meta* meta) override {
    return n_->TryOpen(dst, bulk, meta);
  }
  Result<void> TrySendDatagram(uint64_t flow, const wire::Addr& dst, std::span<const uint8_t> payload) override {
    return n_->TrySendDatagram(flow, dst, payload);
  }
  asio::any_io_executor DatagramLoop() override { return n_->DatagramLoop(); }
  bool Wanted() override { return n_->Wanted(); }
  asio::awaitable<void> Run(Context ctx) override { return n_->Run(std::move(ctx)); }
  void SetTunables(const client::Tunables& t) override { n_->SetTunables(t); }
  void SetOnline(bool online) override { n_->SetOnline(online); }
  void AddressRemoved(const asio::ip::address& a) override { n_->AddressRemoved(a); }
  void Resumed() override { n_->Resumed(); }
  void RouteChanged() override { n_->RouteChanged(); }
  void NetworkChanged() override { n_->NetworkChanged(); }
  void Retry() override { n_->Retry(); }
  std::optional<asio::ip::address> Addr() override { return n_->Addr(); }
  asio::awaitable<Result<void>> Probe(Context ctx) override { return n_->Probe(std::move(ctx)); }
  client::Status Status() override { return n_->Status(); }

 private:
  std::shared_ptr<client::Node> n_;
};

// A connection's answer to the watchdog.
class connProber final : public watchdog::Prober {
 public:
  explicit connProber(nodeConnPtr n) : n_(std::move(n)) {}
  asio::awaitable<Error> Probe(rt::Context ctx) override {
    auto r = co_await n_->Probe(std::move(ctx));
    // A default Error stands for success, so a probe that went well reports that instead of a
    // value.
    co_return r ? Error() : r.error();
  }

 private:
  nodeConnPtr n_;
};

// The direct dialer on the physical network as the carriers dial.
class directCarrierDialer final : public carrier::Dialer {
 public:
  explicit directCarrierDialer(rt::Clock& clock) : d_(outbound::New().WithClock(clock)) {}
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string network,
                                                        std::string address) override {
    return d_.DialContext(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  outbound::Dialer d_;
};

// One transport other than UDP is enough; a link with an empty list counts as having none.
bool hasStreamTransport(const link::Link& l) {
  for (const auto& t : l.Transports)
    if (t.Kind != link::UDP) return true;
  return false;
}

int64_t unixMillis(rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

rt::WallTime fromMillis(int64_t ms) {
  // Zero is the stored form of a time that was not set; Store writes it for a default WallTime.
  if (ms == 0) return rt::WallTime{};
  return rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(std::chrono::milliseconds(ms)));
}

std::string netKey(const client::NetworkID& id) { return networkKey(id.Bytes); }

}  // namespace

std::shared_ptr<carrier::Dialer> physicalDialer(rt::Clock& clock) { return std::make_shared<directCarrierDialer>(clock); }

nodeConnPtr newClientConn(client::Options o) { return std::make_shared<clientConn>(std::move(o)); }

// A difference in one of these fields makes reconcile stop the connection and build another, and
// makes a lasting hold be tried afresh. The label and the carrier overrides stay out of it because
// reconcile applies them to the running connection.
bool sameLink(const config::Node& a, const config::Node& b) {
  return a.ID == b.ID && a.Host == b.Host && a.NodeKey == b.NodeKey && a.Transports == b.Transports &&
         a.Pin == b.Pin && a.SNI == b.SNI && a.Secret == b.Secret && a.Enabled == b.Enabled;
}

// Used both when a connection starts and on each later reconcile, where the result is compared
// with the tunables last applied.
client::Tunables tunablesOf(const config::Settings& global, const config::Node& n) {
  auto s = n.Carriers.Apply(global);
  client::Tunables t;
  t.Carriers = int(s.CarriersTarget);
  t.UDPCarriers = int(s.CarriersUDP);
  t.Mode = s.CarriersMode;
  t.MaxAge = std::chrono::duration_cast<rt::Duration>(s.CarriersMaxAge);
  t.ByteBudget = s.CarriersByteBudget;
  return t;
}

// The carrier-mode memory.

std::pair<client::ModeRecord, bool> modeMemory::Load(const client::NetworkID& net, std::string_view nodeID) {
  // A network without an identity has no record of its own; under a shared zero key, unrelated
  // networks would read each other's modes.
  if (net.IsZero()) return {{}, false};
  auto got = e_.loadMode(netKey(net), std::string(nodeID), unixMillis(e_.clock_.Wall()));
  if (!got) return {{}, false};
  client::ModeRecord r;
  r.Mode = got->mode;
  r.Reason = got->reason;
  r.DownUDP = got->downUDP;
  r.UpUDP = got->upUDP;
  r.DownTCP = got->downTCP;
  r.UpTCP = got->upTCP;
  r.ProbeEvery = std::chrono::milliseconds(got->probeEveryMs);
  r.LastFailure = fromMillis(got->lastFailure);
  r.Updated = fromMillis(got->updated);
  return {r, true};
}

client::NetworkID modeMemory::Network(const asio::ip::address& addr) {
  client::NetworkID out;
  if (!identity_) return out;
  auto id = identity_(addr);
  out.Bytes = id.Bytes;
  // Only an identified network is noted as seen; the caller gets the zero identity otherwise,
  // which Load and Store both turn away.
  if (!out.IsZero()) e_.seeNetwork(netKey(out), unixMillis(e_.clock_.Wall()));
  return out;
}

void modeMemory::Store(const client::NetworkID& net, std::string_view nodeID, const client::ModeRecord& rec) {
  if (net.IsZero()) return;
  auto every = std::chrono::duration_cast<std::chrono::milliseconds>(rec.ProbeEvery).count();
  bool modeOK = rec.Mode.empty() || rec.Mode == "udp" || rec.Mode == "tcp";
  // Refuses the whole record rather than repairing it: the mode must be empty, "udp" or "tcp", and
  // the probe interval must lie between zero and probeEveryMaxMs, both ends included.
  if (!modeOK || rec.ProbeEvery < rt::Duration::zero() || rec.ProbeEvery > std::chrono::milliseconds(probeEveryMaxMs)) {
    log_.Warn("not remembering an invalid carrier mode", "node", nodeID, "mode", rec.Mode, "probeEvery",
              rec.ProbeEvery);
    return;
  }
  int64_t now = unixMillis(e_.clock_.Wall());
  networkNode entry;
  entry.mode = rec.Mode;
  entry.reason = clipReason(rec.Reason);
  entry.downUDP = rec.DownUDP;
  entry.upUDP = rec.UpUDP;
  entry.downTCP = rec.DownTCP;
  entry.upTCP = rec.UpTCP;
  entry.probeEveryMs = every;
  // Times are capped at the present, so a clock that was set back leaves no record from the
  // future: with now at 5000, a failure at 9000 is stored as 5000 and one at 3000 stays 3000. An
  // unset time becomes 0.
  entry.lastFailure = rec.LastFailure == rt::WallTime{} ? 0 : std::min(unixMillis(rec.LastFailure), now);
  entry.updated = rec.Updated == rt::WallTime{} ? 0 : std::min(unixMillis(rec.Updated), now);
  e_.storeMode(netKey(net), std::string(nodeID), std::move(entry), now);
}

// The connections.

connections::connections(connectionsOptions o)
    : o_(std::move(o)),
      logOwner_(o_.Log),
      log_(logOwner_ ? *logOwner_ : logx::Discard()),
      clock_(o_.Clock ? *o_.Clock : rt::RealClock()) {
  if (!o_.NewNode) o_.NewNode = newClientConn;
  if (!o_.NodeLink) o_.NodeLink = [](const config::Node& n) { return n.Link(); };
}

connections::~connections() = default;

connections::snapshot connections::current() const {
  std::lock_guard lock(mu_);
  return copy_;
}

// Builds the copy before taking the mutex, so readers wait only for the move. It must be called
// after each change to conns_ or held_ that other tasks should see. The copy shares ownership of
// the nodes, so a reader may still hold one that has since been stopped.
void connections::publish() {
  snapshot s;
  for (const auto& c : conns_) s.conns.push_back({c->id, c->nc, c->node, c->candidate, c->tcp});
  s.held = held_;
  std::lock_guard lock(mu_);
  copy_ = std::move(s);
}

void connections::nodeChanged() {
  if (o_.Selector) o_.Selector->kick();
  if (o_.Poke) o_.Poke();
}

client::Options connections::nodeOptions(const std::string& id, const link::Link& l, bool candidate,
                                         const client::Tunables& t) {
  Engine& e = *o_.E;
  client::Options o;
  o.Link = l;
  for (const auto& a : e.cachedAddrs(id, l.Host)) {
    boost::system::error_code ec;
    // A cached address that does not parse is left out, and the others are still used.
    auto ip = asio::ip::make_address(a, ec);
    if (!ec) o.Addrs.push_back(ip);
  }
  o.Revoked = e.startsRevoked(id, l);
  o.Transports = e.cachedTransports(id, l);
  // Needs device_ to be set; reconcile plans nodes only when it is, so startConn is not reached
  // without a key.
  o.Device = *device_;
  o.DeviceName = o_.Hostname;
  o.Clock = o_.HandshakeClock;
  o.Budget = o_.Budget;
  o.Dialer = o_.Dialer;
  o.Carriers = t.Carriers;
  o.UDPCarriers = t.UDPCarriers;
  o.Mode = t.Mode;
  o.MaxAge = t.MaxAge;
  o.ByteBudget = t.ByteBudget;
  auto owner = logOwner_;
  // The derived logger is built over log_, so its deleter carries a reference to the owner and
  // keeps the base logger alive as long as the node's one.
  o.Log = std::shared_ptr<logx::Logger>(new logx::WithAttrs(log_, {{"node", id}}),
                                        [owner](logx::Logger* p) { delete p; });
  o.Idle = !candidate;
  auto nodeKey = l.NodeKey;
  // These callbacks outlive this call, so they copy the id and the link's fields. The Engine is
  // held by reference, and OnChange below holds this object, so both must outlive the node.
  o.OnSecret = [&e, id, nodeKey](const secret::Key& k) { e.updateSecret(id, nodeKey, k); };
  o.OnHandshake = [&e](uint64_t ts) { e.noteTimestamp(ts); };
  o.OnAddrs = [&e, id, host = l.Host](const std::vector<asio::ip::address>& addrs) {
    std::vector<std::string> text;
    for (const auto& a : addrs) text.push_back(a.to_string());
    e.noteAddrs(id, host, text);
  };
  o.OnRevoked = [&e, id](const link::Link& got) { e.noteRevoked(id, got); };
  o.OnChange = [this] { nodeChanged(); };
  o.OnTransports = [&e, id, l](const std::string& list) { e.noteTransports(id, l, list); };
  o.Memory = o_.Memory;
  o.NodeID = id;
  o.Executor = o_.Executor;
  o.Loops = o_.Loops;
  o.Time = o_.Clock;
  return o;
}

// Builds a connection without running it; reconcile starts it later, once the connections it
// replaces have been stopped. An error from the link is wrapped, so that unsealFailed can still
// recognise its cause.
Result<connections::connPtr> connections::startConn(const Context& ctx, const planned& p,
                                                    const config::Settings& s) {
  auto l = o_.NodeLink(p.node);
  if (!l) return errs::Errorf("engine: node %s: %w", p.node.ID, l.error());
  auto c = std::make_shared<conn>();
  std::tie(c->ctx, c->cancel) = rt::WithCancel(ctx);
  c->id = p.node.ID;
  c->nc = p.node;
  c->candidate = p.candidate;
  c->tun = tunablesOf(s, p.node);
  c->tcp = hasStreamTransport(*l);
  // A do-nothing default lets closeConns call unregister without asking whether a watchdog was
  // ever given.
  c->unregister = [] {};
  c->group = std::make_unique<safe::Group>("node " + c->id, clock_);
  auto opts = nodeOptions(c->id, *l, c->candidate, c->tun);
  // The connection tells the node about flows the engine does not know; it
  // exists only once built, and delivers nothing before it runs.
  auto self = std::make_shared<std::weak_ptr<nodeConn>>();
  if (o_.Datagram) {
    // The callback is stored in the options handed to the node, so it holds the node weakly; a
    // strong pointer could make the node keep itself alive. Once the node is gone, the datagram is
    // dropped.
    opts.OnDatagram = [fn = o_.Datagram, self, id = c->id](uint64_t flow, const wire::RawAddr& src,
                                                           std::span<const uint8_t> data) {
      if (auto n = self->lock()) fn(*n, id, flow, src, data);
    };
  }
  if (o_.FlowClosed) opts.OnFlowClosed = o_.FlowClosed;
  c->node = o_.NewNode(std::move(opts));
  *self = c->node;
  return c;
}

heldPtr connections::unsealFailed(const planned& p, const Error& err, heldPtr prev) {
  if (errs::Is(err, secret::ErrUnavailable)) {
    // Returning the earlier hold keeps its original start time and logs the warning once per
    // outage, not at each retry.
    if (prev && !prev->lasting) return prev;
    log_.Warn("the node's access secret could not be unsealed; its flows wait as in an outage and it is tried "
              "again every 10 s",
              "node", p.node.ID, "err", err);
    return std::make_shared<heldNode>(p.node.ID, p.node, clock_.Now(), clock_.Wall(), false,
                                      std::string(reasonRetrying));
  }
  log_.Error("the node's link cannot be read; its flows are refused until its link is added again", "node",
             p.node.ID, "err", err);
  // Reached for a failure that a retry is not expected to cure. The hold is lasting, which makes
  // heldNode answer as rejected and makes reconcile reuse it while the link stays the same.
  std::string reason = errs::Is(err, secret::ErrSealed)
                           ? std::string(reasonSealed)
                           : "its link cannot be used (" + err.Message() + "); add its link again";
  return std::make_shared<heldNode>(p.node.ID, p.node, clock_.Now(), clock_.Wall(), true, std::move(reason));
}

// Hands the selector two lists: every member, so that flows on a node can be answered for, and the
// subset it may choose from. Holds are in both on the same terms as live connections.
void connections::useMembers() {
  if (!o_.Selector) return;
  std::vector<member> all, candidates;
  for (const auto& c : conns_) {
    all.push_back({c->id, c->node});
    if (c->candidate) candidates.push_back(all.back());
  }
  for (const auto& h : held_) {
    all.push_back({h->id, h});
    if (h->isCandidate) candidates.push_back(all.back());
  }
  o_.Selector->use(std::move(candidates), std::move(all));
}

asio::awaitable<void> connections::closeConns(std::vector<connPtr> list, bool bounded) {
  // Every connection is cancelled before the first wait, so they wind down side by side instead of
  // one after another.
  for (const auto& c : list) {
    c->unregister();
    c->cancel();
  }
  // Forgets connections from earlier calls that have ended in the meantime; the list would
  // otherwise grow until close.
  std::erase_if(lingering_, [](const connPtr& c) { return c->group->Running() == 0; });
  auto until = clock_.Now() + stopWait;
  for (const auto& c : list) {
    if (!bounded) {
      co_await c->group->Wait();
      continue;
    }
    // The deadline is shared by the list, not granted to each: with 3 s in all, if the first takes
    // 2 s the second has 1 s left, and a third that finds nothing left is only checked for having
    // ended.
    auto left = until - clock_.Now();
    if (left > rt::Duration::zero()) {
      // Index 0 means the group ended before the sleep did.
      auto ended = co_await (c->group->Wait() || rt::QuietSleep(clock_, left));
      if (ended.index() == 0) continue;
    }
    if (c->group->Running() == 0) continue;
    log_.Warn("a stopped node connection has not ended; it ends in the background", "node", c->id);
    lingering_.push_back(c);
  }
  if (bounded) co_return;
  // Moved to a local list first, so that nothing done to lingering_ during the waits can disturb
  // the loop.
  auto rest = std::move(lingering_);
  lingering_.clear();
  for (const auto& c : rest) co_await c->group->Wait();
}

asio::awaitable<void> connections::reconcile(Context ctx, config::Engine cfg,
                                             std::optional<handshake::KeyPair> device) {
  // A call without a key keeps the one from before, so it does not by itself disconnect anything.
  if (device) device_ = device;
  bool on = cfg.Desired.Connected && device_.has_value();
  std::vector<planned> plan;
  if (on) {
    for (const auto& n : cfg.Nodes) {
      if (!n.Enabled) continue;
      // With "auto" each enabled node is a candidate; with a node's ID only that one is. The
      // others are connected too, but start idle.
      plan.push_back({n, cfg.Desired.Selection == "auto" || cfg.Desired.Selection == n.ID});
    }
  }
  auto findPlan = [&](const std::string& id) -> const planned* {
    for (const auto& p : plan)
      if (p.node.ID == id) return &p;
    return nullptr;
  };

  std::vector<connPtr> kept, stop;
  for (const auto& c : conns_) {
    const planned* p = findPlan(c->id);
    // A node whose link changed is stopped here and, being absent from kept, is built anew in the
    // second pass.
    if (!p || !sameLink(p->node, c->nc)) {
      stop.push_back(c);
      continue;
    }
    c->nc = p->node;
    auto t = tunablesOf(cfg.Settings, p->node);
    if (t != c->tun) {
      c->tun = t;
      c->node->SetTunables(t);
    }
    kept.push_back(c);
  }

  // Worked out afresh on each pass, so a hold that was resolved or whose node was removed no
  // longer asks for a retry.
  missing_ = false;
  std::vector<connPtr> next, started;
  std::vector<heldPtr> held;
  for (const auto& p : plan) {
    connPtr k;
    for (const auto& c : kept)
      if (c->id == p.node.ID) k = c;
    if (k) {
      // Only a node that has just become a candidate is told it is wanted; one already chosen
      // keeps its own state.
      if (p.candidate && !k->candidate) k->node->SetWanted(true);
      k->candidate = p.candidate;
      next.push_back(k);
      continue;
    }
    heldPtr prev;
    for (const auto& h : held_)
      if (h->id == p.node.ID && sameLink(h->nc, p.node)) prev = h;
    // A lasting hold with an unchanged link is carried over without another attempt. A temporary
    // one goes on to startConn, which is how its retry happens.
    if (prev && prev->lasting) {
      prev->isCandidate = p.candidate;
      held.push_back(prev);
      continue;
    }
    auto c = startConn(ctx, p, cfg.Settings);
    if (!c) {
      auto h = unsealFailed(p, c.error(), prev);
      h->isCandidate = p.candidate;
      held.push_back(h);
      if (!h->lasting) missing_ = true;
      continue;
    }
    next.push_back(*c);
    started.push_back(*c);
  }
  // The next attempt counts from this pass, so a reconcile for another reason also pushes it back.
  if (missing_) nodesNext_ = clock_.Now() + holdRetry;

  conns_ = std::move(next);
  held_ = std::move(held);
  // Readers and the selector get the new lists before the wait below, so new flows are not offered
  // to connections that are being stopped.
  publish();
  useMembers();
  if (o_.Selector) o_.Selector->setOff(!on);

  co_await closeConns(stop, true);
  for (const auto& c : stop) log_.Info("node connection closed", "node", c->id);
  // Takes the whole configured list, not the plan, so disabled nodes are included.
  o_.E->dropUnknownState(cfg.Nodes);

  auto ex = o_.Executor ? o_.Executor : co_await asio::this_coro::executor;
  bool online = o_.Online ? o_.Online() : true;
  for (const auto& c : started) {
    // Registration and the online state come before the loop starts, so Run begins with the
    // network state already known.
    if (o_.Watchdog) c->unregister = o_.Watchdog->Register("node " + c->id, std::make_shared<connProber>(c->node));
    c->node->SetOnline(online);
    auto node = c->node;
    // The loop holds the node itself, keeping it alive until Run ends even if the lists drop it.
    c->group->Loop(c->ctx, "node " + c->id, ex, [node](rt::Context cctx) { return node->Run(cctx); });
  }
  o_.E->flush_.Notify();
  if (o_.Poke) o_.Poke();
}

// Empties the lists and tells the selector first, then waits without a limit, also for connections
// left lingering by earlier changes.
asio::awaitable<void> connections::close() {
  auto stop = std::move(conns_);
  conns_.clear();
  held_.clear();
  missing_ = false;
  publish();
  useMembers();
  co_await closeConns(std::move(stop), false);
}

void connections::retry() {
  for (const auto& c : conns_) c->node->Retry();
}

// Without this, the next reconcile would find the old secret in the record, take the link for
// changed and restart a healthy connection.
void connections::adoptNodes(const std::vector<config::Node>& nodes) {
  for (const auto& c : conns_)
    for (const auto& n : nodes)
      if (n.ID == c->id) c->nc = n;
  publish();
}

void connections::osEvent(const netmon::Event& ev, netmon::Identifier* ids) {
  // Cached identities are dropped before the nodes hear of the event, so a lookup they make in
  // response is not answered from the old network.
  if ((ev.Kind == netmon::EventKind::RouteChanged || ev.Kind == netmon::EventKind::Resumed) && ids) ids->Forget();
  for (const auto& c : current().conns) {
    switch (ev.Kind) {
      case netmon::EventKind::AddressRemoved:
        if (ev.Address) c.node->AddressRemoved(*ev.Address);
        break;
      case netmon::EventKind::RouteChanged:
        c.node->RouteChanged();
        break;
      case netmon::EventKind::Resumed:
        c.node->Resumed();
        break;
      case netmon::EventKind::Connectivity:
        c.node->SetOnline(ev.Online);
        break;
    }
  }
  if (ev.Kind == netmon::EventKind::Connectivity && o_.Poke) o_.Poke();
}

// Polls the identity of the network behind each node's address. The first round only records, as
// there is nothing to compare with.
asio::awaitable<void> connections::watchNetworks(Context ctx,
                                                 std::function<netmon::ID(const asio::ip::address&)> identity) {
  std::map<asio::ip::address, netmon::ID> prev, cur;
  for (;;) {
    cur.clear();
    bool changed = false;
    auto nodes = current().conns;
    for (const auto& c : nodes) {
      auto a = c.node->Addr();
      if (!a) continue;
      auto id = identity(*a);
      auto was = prev.find(*a);
      if (!id.Known()) {
        // An unknown identity is not taken for a change: a known address keeps its last one, and a
        // new address is left out. So A, unknown, A reports nothing, while A, unknown, B reports a
        // change in the third round.
        if (was == prev.end()) continue;
        id = was->second;
      }
      cur[*a] = id;
      if (was != prev.end() && was->second != id) changed = true;
    }
    // A change seen at one address is told to every node in the list, including those whose own
    // address showed none.
    if (changed)
      for (const auto& c : nodes) c.node->NetworkChanged();
    std::swap(prev, cur);
    // Cancelling ctx ends the sleep early, so the task does not hold up a stop for a full
    // interval.
    co_await (ctx.Done(rt::Quiet) || rt::QuietSleep(clock_, networkWatchEvery));
    if (ctx.IsDone()) co_return;
  }
}

}  // namespace vrx::engine
