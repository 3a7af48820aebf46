/*
 * Keeps a session to one remote node alive over a mix of TCP and UDP carriers and hands out its
 * streams and datagrams. Run is the driving loop: each round takes in events, lets maintain
 * compare the live carriers with the wanted mix and start dials or lookups, then sleeps until a
 * deadline, a kick or a probe. State is guarded by mu_, which callers of the methods ending in
 * Locked must already hold; sending datagrams goes through the atomics in dgram_ instead. Data
 * path calls that hit a dead session only mark it and kick the loop, which does the repair.
 */
#include "engine/internal/client/node.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/session/errors.h"

namespace vrx::client {

using namespace boost::asio::experimental::awaitable_operators;

// Parses numeric addresses only and never does a lookup; out is left untouched on failure.
bool isLiteral(const std::string& host, ipaddr& out) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return false;
  out = plainAddress(a);
  return true;
}

Node::Node(Options opts)
    : opts_(std::move(opts)),
      logPtr_(opts_.Log ? opts_.Log : logx::Default()),
      log_(*logPtr_),
      clock_(opts_.Time ? *opts_.Time : rt::RealClock()),
      ex_(opts_.Executor) {
  auto t = effective({opts_.Carriers, opts_.UDPCarriers, opts_.Mode, opts_.MaxAge, opts_.ByteBudget});
  opts_.Carriers = t.Carriers;
  opts_.UDPCarriers = t.UDPCarriers;
  opts_.MaxAge = t.MaxAge;
  // A zero stream window stands for unset, and both windows are then replaced together.
  if (opts_.Windows.Stream == 0) opts_.Windows = {defaultStreamWindow, defaultSessionWindow};
  if (!opts_.Clock) opts_.Clock = std::make_shared<handshake::Clock>(0);
  if (!opts_.Budget) opts_.Budget = bufpool::NewBudget(int64_t(256) << 20);
  const auto start = now();
  mode_ = std::make_unique<modeState>(mu_, static_cast<modeHost&>(*this), log_, clock_, opts_.Memory, opts_.NodeID,
                                      opts_.ModeTiming.value_or(client::ModeTiming{}), start);
  link_ = opts_.Link;
  wanted_ = !opts_.Idle;
  downSince_ = lastActive_ = since_ = start;
  sinceWall_ = clock_.Wall();
  state_ = stateConnecting;
  // On failure udpKeys_ stays null, which udpOfferedLocked reads as no UDP on offer, so the node
  // can still run over TCP.
  if (auto k = carrier::DeriveUDPKeys(std::span<const uint8_t, carrier::udpKeySize>(link_.NodeKey)); k) {
    udpKeys_ = std::make_shared<const carrier::UDPKeys>(std::move(*k));
  } else {
    log_.Warn("deriving the node's UDP keys failed; UDP carriers are not dialed", "err", k.error());
  }
  std::vector<link::Transport> list = link_.Transports;
  // A stored list takes precedence over the link's own, but one that doesn't parse is ignored.
  if (!opts_.Transports.empty()) {
    if (auto p = link::ParseTransports(opts_.Transports); p) list = std::move(*p);
  }
  {
    std::lock_guard lock(mu_);
    adoptLocked(list);
    // Revoked is applied after idle, so it is the state that shows when both options are set.
    if (opts_.Idle) setStateLocked(stateIdle, "");
    if (opts_.Revoked) {
      revoked_ = true;
      dgram_.revoked = true;
      setStateLocked(stateRevoked, std::string(revokedReason));
    }
  }
  ipaddr lit;
  // With a numeric host the addresses from the options are ignored, and resolveDueLocked never
  // asks for a lookup.
  if (isLiteral(link_.Host, lit)) addrs_ = {lit};
  else
    for (const auto& a : opts_.Addrs) addrs_.push_back(plainAddress(a));
}

Node::~Node() = default;

asio::any_io_executor Node::nextLoop() { return opts_.Loops ? opts_.Loops->Next() : ex_; }

std::string Node::State() {
  std::lock_guard lock(mu_);
  return state_;
}

// The loop.

asio::awaitable<void> Node::Run(Context ctx) {
  // A probe's latch is held through the next round and closed only after its maintain and status
  // line, so whoever waits on it knows a full round has run.
  std::shared_ptr<rt::Latch> held;
  for (;;) {
    auto t = now();
    applyTunables(t);
    auto r = takeEvents();
    mode_->refreshNetwork(t);
    react(std::move(r));
    auto idle = maintain(ctx);
    mode_->flushMemory();
    announceRevoked();
    // maintain only returns the idle sessions; closing them suspends the coroutine, which must not
    // happen while mu_ is held.
    if (!idle.empty()) co_await closeSessions(idle, wire::CodeIdle, "no streams or datagrams");
    statusLine(now());
    if (held) {
      held->Close();
      held.reset();
    }
    if (ctx.IsDone()) break;
    // The wake is a point in time: a clock that moves before the sleep
    // begins must not push it later.
    rt::TimePoint wakeAt;
    {
      std::lock_guard lock(mu_);
      const rt::TimePoint at = now();
      // An overdue wake becomes zero and runs at once, and a distant one is cut to maintainEvery.
      wakeAt = at + std::max(std::min<rt::Duration>(mode_->modeWakeLocked(at), maintainEvery), rt::Duration(0));
    }
    auto woke = co_await (probes_.Ready() || kick_.Ready() || clock_.SleepUntil(wakeAt) || ctx.Done());
    // Index 0 is the probe queue. Waiting on it takes nothing out, so the latch is fetched
    // separately.
    if (woke.index() == 0) {
      if (auto p = probes_.TryReceive()) held = *p;
    }
    // Cleared whatever caused the wake: the round that follows covers every kick sent so far, and
    // several kicks cost one round.
    kick_.TryTake();
  }
  // The dials and lookups in group_ end before the sessions are taken, so none of them can still
  // be working on a session being closed. Probes left in the queue are released last, or their
  // waiters would hang.
  co_await group_.Wait();
  co_await closeSessions(takeSessions(), wire::CodeNoError, "engine stopping");
  co_await reapers_.Wait();
  mode_->flushMemory();
  stopped_.Close();
  if (held) held->Close();
  while (auto p = probes_.TryReceive()) (*p)->Close();
}

// Empties the node: the current session goes first, the dropped ones follow. Clearing the datagram
// pointer makes later sends return ErrUnavailable.
std::vector<SessionPtr> Node::takeSessions() {
  std::lock_guard lock(mu_);
  std::vector<SessionPtr> out = std::move(dropped_);
  dropped_.clear();
  if (sess_) out.insert(out.begin(), std::exchange(sess_, nullptr));
  setUpLocked(false);
  dgram_.sess.store(nullptr);
  return out;
}

// All sessions are told to close before the first is awaited, so their shutdowns overlap instead
// of adding up.
asio::awaitable<void> Node::closeSessions(std::vector<SessionPtr> list, wire::ErrorCode code, std::string reason) {
  for (auto& s : list) s->Close(code, reason);
  for (auto& s : list) co_await s->Wait();
}

// One pass under mu_. With a session it adjusts the carriers; without one it decides whether to
// connect. The sessions it returns are for the caller to close after the lock is gone.
std::vector<SessionPtr> Node::maintain(const Context& ctx) {
  std::unique_lock lock(mu_);
  pruneDroppedLocked();
  if (sess_) {
    if (auto err = sess_->Err()) sessionEndedLocked(sess_, err);
  }
  if (ctx.IsDone()) return {};
  const auto t = now();
  // Reads and clears the flag set by TrySendDatagram, so datagrams since the last pass count as
  // activity now without each send taking the lock.
  const bool flowed = dgram_.active.exchange(false);
  if (flowed) lastActive_ = t;
  if (sess_) {
    SessionPtr s = sess_;
    // Datagram traffic makes an unwanted node wanted again. It is closed as idle only when it is
    // unwanted and has no open streams.
    if (flowed) wanted_ = true;
    const int streams = s->Streams();
    if (streams > 0) lastActive_ = t;
    if (!wanted_ && streams == 0) {
      sessionEndedLocked(s, errIdle);
      return {s};
    }
    auto list = withoutKilled(carriersOf(*s));
    // After a goaway the node no longer counts as up, so TryOpen refuses new streams, while the
    // session stays published for datagrams as long as a carrier is left.
    setUpLocked(!list.empty() && !goaway_);
    publishLocked(!list.empty());
    if (!offline_ && resolveDueLocked(t)) resolveLocked(ctx);
    for (const auto& c : list) rtt_.add(t, c.MinRTT);
    observeLocked(list, t);
    if (modeAutoLocked()) {
      // The mode rules run before mixLocked, so a switch or a new probe already shapes the
      // carriers chosen in this same pass.
      mode_->checkT1Locked(t);
      mode_->evaluateLocked(t);
      mode_->maybeStartProbeLocked(t);
    }
    mix m = mixLocked();
    s->SetTCPMode(m.mode == modeTCP);
    if (renew_) {
      markStale(m, list);
      renew_ = false;
    }
    if (!offline_) replaceLocked(ctx, m, list, t);
    // Dials in flight and replacements under way are passed in along with the live carriers, since
    // the list alone doesn't show them.
    auto k = keep(m, list, {int(udpDials_.size()), tcpPending_}, {replacingU_, replacingT_});
    // A drained carrier delivers what it carries before it goes; the end of
    // a UDP carrier the node itself retires is no UDP failure.
    for (auto& c : k.drain) {
      if (auto u = std::dynamic_pointer_cast<trackedUDP>(c)) u->planned = true;
      s->Drain(c);
    }
    if (offline_) return {};
    if (k.missing[kTCP] > 0) {
      for (auto& sl : pickSlotsLocked(k.missing[kTCP])) {
        // The counters rise under the lock, before the task runs, so a later pass sees this dial
        // as pending. The session, id and instance are copied here too, so the dial keeps the
        // values it was started for.
        sl->pending++;
        tcpPending_++;
        auto id = id_;
        auto inst = instance_;
        auto fn = [this, ctx, sl, s, id, inst]() { return join(ctx, sl, s, id, inst, nullptr); };
        group_.Go("node join", nextLoop(), fn);
      }
    }
    for (int i = 0; i < k.missing[kUDP]; i++) {
      auto d = reserveUDPLocked(t);
      // No reservation means no UDP dial can start now; the rest of the shortfall is left for a
      // later pass.
      if (!d) break;
      d->probe = mode_->probingLocked();
      startUDPJoinLocked(ctx, d, "node udp join");
    }
    return {};
  }
  setUpLocked(false);
  renew_ = false;
  if (revoked_) return {};
  if (!wanted_) {
    // A refused or replaced state stays visible until its wait is over, instead of turning into
    // idle at once.
    if (!pausedLocked(t)) setStateLocked(stateIdle, "");
    return {};
  }
  if (connecting_ || offline_ || t < refusedUntil_ || t < replacedUntil_) return {};
  if (resolveDueLocked(t)) resolveLocked(ctx);
  if (!addrs_.empty()) connectLocked(ctx);
  return {};
}

// Gives a single task all the picked slots and at most one UDP dial, even if the mix wants 3;
// maintain fills the rest once a session exists. connecting_ is set before the task starts, which
// keeps the next pass from starting a second one. If nothing can be dialed, nothing is marked.
void Node::connectLocked(const Context& ctx) {
  mix m = mixLocked();
  auto slots = pickSlotsLocked(m.tcp);
  udpDialPtr udp = m.udp > 0 ? reserveUDPLocked(now()) : nullptr;
  if (slots.empty() && !udp) return;
  mode_->beginRoundLocked();
  if (udp) udp->isNew = true;
  connecting_ = true;
  for (auto& sl : slots) {
    sl->pending++;
    tcpPending_++;
  }
  auto fn = [this, ctx, slots, udp]() { return connect(ctx, slots, udp); };
  group_.Go("node connect", ex_, fn);
}

// The timestamps move only when the state really changes, whereas the reason is always replaced.
void Node::setStateLocked(std::string_view state, std::string reason) {
  if (state_ != state) {
    state_ = state;
    since_ = now();
    sinceWall_ = clock_.Wall();
  }
  reason_ = std::move(reason);
}

// upClosed_ is true while the node is healthy. Repeated calls with the same value return early, so
// downSince_ keeps the start of an outage. OnChange runs with mu_ still held by the caller.
void Node::setUpLocked(bool healthy) {
  if (healthy == upClosed_) return;
  upClosed_ = healthy;
  if (healthy) setStateLocked(stateConnected, "");
  else downSince_ = now();
  if (opts_.OnChange) safe::Call("node change", opts_.OnChange);
}

void Node::publishLocked(bool usable) {
  SessionPtr want = usable ? sess_ : nullptr;
  if (dgram_.sess.load() != want) dgram_.sess.store(want);
}

void Node::resetBackoffLocked() {
  for (auto& sl : slots_) {
    sl->backoff = rt::Duration(0);
    sl->nextTry = {};
  }
  udpBackoff_ = rt::Duration(0);
  udpNextTry_ = {};
  bad_.clearLocked();
  udpAvoid_ = 0;
}

bool Node::pausedLocked(rt::TimePoint t) const {
  return (state_ == stateReplaced && t < replacedUntil_) || (state_ == stateRefused && t < refusedUntil_);
}

void Node::touch() {
  std::lock_guard lock(mu_);
  lastActive_ = now();
}

// Both steps compare against s, so a late error from an old session can't take down its successor.
// With closed false, as after a goaway, the datagram pointer stays.
void Node::unusable(const SessionPtr& s, bool closed) {
  {
    std::lock_guard lock(mu_);
    if (sess_ == s) setUpLocked(false);
    if (closed) {
      auto cur = s;
      dgram_.sess.compareExchange(cur, nullptr);
    }
  }
  kick_.Notify();
}

// The first lookup is due at once. After that the interval depends on whether there are addresses
// to fall back on: resolveRetry without, resolveEvery with.
bool Node::resolveDueLocked(rt::TimePoint t) const {
  ipaddr lit;
  if (resolving_ || isLiteral(link_.Host, lit)) return false;
  if (!resolvedOnce_) return true;
  return t - resolvedAt_ >= (addrs_.empty() ? resolveRetry : resolveEvery);
}

void Node::resolveLocked(const Context& ctx) {
  resolving_ = true;
  auto fn = [this, ctx]() { return resolve(ctx); };
  group_.Go("node resolve", ex_, fn);
}

// The host is copied under the lock and looked up without it, since the lookup suspends.
asio::awaitable<void> Node::resolve(Context ctx) {
  std::string host;
  {
    std::lock_guard lock(mu_);
    host = link_.Host;
  }
  auto [c, cancel] = rt::WithTimeout(ctx, resolveTimeout, clock_);
  Result<std::vector<ipaddr>> got = errNoAddress;
  if (opts_.Lookup) got = co_await opts_.Lookup(c, "ip", host);
  else got = co_await outbound::LookupNetIP(c, "ip", host);
  cancel();
  std::vector<ipaddr> list;
  if (got) {
    for (const auto& a : *got) list.push_back(plainAddress(a));
  }
  {
    std::lock_guard lock(mu_);
    resolving_ = false;
    // The time moves on failure as well, so a failing lookup waits for its interval. An empty
    // result leaves the earlier addresses in place.
    resolvedAt_ = now();
    resolvedOnce_ = true;
    if (!list.empty()) addrs_ = list;
  }
  if (list.empty()) {
    // A lookup can succeed and still yield no address; that case needs an error of its own to log.
    Error err = got ? errs::Errorf("%w: %s resolved to no address", errNoAddress, host) : got.error();
    log_.Warn("resolving the node's host name failed; keeping the last addresses", "err", err);
    co_return;
  }
  if (opts_.OnAddrs) safe::Call("node addrs", [&] { opts_.OnAddrs(list); });
  kick_.Notify();
}

// The carrier mix and the transport list.

bool Node::udpOfferedLocked() const { return udpKeys_ && !udpPorts_.empty(); }

// The automatic mode needs a real choice, so both UDP and at least one TCP or TLS slot must be on
// offer.
bool Node::modeAutoLocked() const {
  return autoMode(opts_.Mode) && udpOfferedLocked() && !slots_.empty();
}

// The last two values are the UDP and TCP carrier counts. With 3 UDP and 4 TCP configured,
// automatic TCP mode gives 0 and 4, or 1 and 4 during a probe, and UDP mode gives 3 and 1.
mix Node::mixLocked() const {
  const bool udp = udpOfferedLocked(), tcp = !slots_.empty();
  const auto& mode = opts_.Mode;
  if (mode == modeTCP && !tcp) return {"tcp", "carriers.mode is tcp and the node offers only udp", 0, 0};
  if (mode == modeTCP) return {"tcp", "carriers.mode is tcp", 0, opts_.Carriers};
  if (!udp) return {"tcp", "the node offers no udp", 0, opts_.Carriers};
  if (mode == modeUDP) return {"udp", "carriers.mode is udp", opts_.UDPCarriers, tcp ? 1 : 0};
  if (!tcp) return {"udp", "the node offers only udp", opts_.UDPCarriers, 0};
  if (mode_->modeLocked() == modeTCP)
    return {"tcp", mode_->reasonLocked(), mode_->probingLocked() ? 1 : 0, opts_.Carriers};
  return {"udp", mode_->reasonLocked(), opts_.UDPCarriers, 1};
}

void Node::adoptLocked(const std::vector<link::Transport>& source) {
  const bool pinned = std::any_of(link_.Pin.begin(), link_.Pin.end(), [](uint8_t b) { return b != 0; });
  std::vector<link::Transport> list;
  for (const auto& t : source)
    if (t.Kind != link::TLS || pinned) list.push_back(t);
  // TLS entries are left out when the link has no pin. If that leaves nothing, the link's own list
  // is used.
  if (list.empty()) list = link_.Transports;
  std::vector<slotPtr> next;
  for (const auto& t : list) {
    if (t.Kind != link::TCP && t.Kind != link::TLS) continue;
    slotPtr sl;
    // An unchanged transport keeps its slot object and with it the backoff and pending count. The
    // search in next stops two equal entries from sharing one slot.
    for (auto& old : slots_)
      if (old->t == t && std::find(next.begin(), next.end(), old) == next.end()) sl = old;
    if (!sl) {
      sl = std::make_shared<slot>();
      sl->t = t;
    }
    next.push_back(sl);
  }
  slots_ = std::move(next);
  udpPorts_ = link::UDPPorts(list);
  // Stores the list as announced, before filtering, so noteTransports recognizes a repeat even
  // when entries were left out.
  source_ = link::FormatTransports(source);
  if (!modeAutoLocked()) mode_->endRoundLocked();
}

void Node::noteTransports(const std::string& text) {
  if (text.empty() || text.size() > 256) return;
  auto p = link::ParseTransports(text);
  if (!p) {
    log_.Debug("ignoring an invalid transport list announced by the node");
    return;
  }
  // Lists are compared in formatted form, so a different spelling of the same list changes
  // nothing. The callback still gets the original text, after the lock is released.
  auto canon = link::FormatTransports(*p);
  {
    std::lock_guard lock(mu_);
    if (canon == source_) return;
    adoptLocked(*p);
  }
  log_.Info("the node announced a new transport list; dialing it from now on", "transports", canon);
  if (opts_.OnTransports) safe::Call("node transports", [&] { opts_.OnTransports(text); });
  kick_.Notify();
}

// Engine queries.

std::pair<bool, rt::TimePoint> Node::Health() {
  std::lock_guard lock(mu_);
  return {upClosed_, downSince_};
}

bool Node::Rejected() {
  std::lock_guard lock(mu_);
  return revoked_ || state_ == stateRefused || (state_ == stateReplaced && now() < replacedUntil_);
}

std::pair<bool, rt::TimePoint> Node::Egress() {
  std::lock_guard lock(mu_);
  return {egressDown_, egressDownAt_};
}

rt::Duration Node::Idle() {
  // A set flag means datagrams have flowed that maintain has not yet turned into lastActive_, so
  // the stored time would be too old.
  if (dgram_.active.load(std::memory_order_relaxed)) return rt::Duration(0);
  std::lock_guard lock(mu_);
  return now() - lastActive_;
}

bool Node::Wanted() {
  std::lock_guard lock(mu_);
  return wanted_;
}

void Node::SetWanted(bool w) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = wanted_ != w;
    wanted_ = w;
    if (w) lastActive_ = now();
  }
  if (changed) kick_.Notify();
}

void Node::ResetBackoff() {
  {
    std::lock_guard lock(mu_);
    resetBackoffLocked();
  }
  kick_.Notify();
}

void Node::Retry() {
  {
    std::lock_guard lock(mu_);
    revoked_ = false;
    announce_ = false;
    dgram_.revoked = false;
    refusedUntil_ = {};
    // With a live session the state is left alone; only a revoked or refused node without one goes
    // back to connecting.
    if (!sess_ && (state_ == stateRevoked || state_ == stateRefused)) setStateLocked(stateConnecting, "");
    resetBackoffLocked();
  }
  kick_.Notify();
}

// Data path.

Result<std::shared_ptr<session::Stream>> Node::TryOpen(const wire::Addr& dst, bool bulk, const flow::Meta* meta) {
  // The session is copied under the lock and used after it; the shared pointer keeps it alive if
  // the loop drops it meanwhile.
  SessionPtr s;
  bool usable, revoked;
  {
    std::lock_guard lock(mu_);
    s = sess_;
    usable = upClosed_;
    revoked = revoked_;
  }
  if (revoked) return ErrRevoked;
  if (!s || !usable) return ErrUnavailable;
  auto st = s->OpenStream(dst, bulk, meta);
  if (st) {
    touch();
    return st;
  }
  // A closed or departing session becomes ErrUnavailable and wakes the loop; other errors reach
  // the caller unchanged.
  if (errs::Is(st.error(), session::ErrClosed) || errs::Is(st.error(), session::ErrGoaway)) {
    unusable(s, errs::Is(st.error(), session::ErrClosed));
    return ErrUnavailable;
  }
  return st.error();
}

// A successful send never takes mu_; only a closed session leads to unusable, which does.
Result<void> Node::TrySendDatagram(uint64_t flow, const wire::Addr& dst, std::span<const uint8_t> payload) {
  if (dgram_.revoked.load(std::memory_order_relaxed)) return ErrRevoked;
  SessionPtr s = dgram_.sess.load();
  if (!s) return ErrUnavailable;
  auto r = s->SendDatagram(flow, dst, payload);
  if (r) {
    // The load first spares a write to shared memory for every datagram once the flag is set.
    if (!dgram_.active.load(std::memory_order_relaxed)) dgram_.active.store(true, std::memory_order_relaxed);
    return {};
  }
  if (errs::Is(r.error(), session::ErrClosed)) {
    unusable(s, true);
    return ErrUnavailable;
  }
  return r.error();
}

// Without a published session the executor returned is empty, so callers must check it before use.
asio::any_io_executor Node::DatagramLoop() {
  SessionPtr s = dgram_.sess.load();
  return s ? s->DatagramLoop() : asio::any_io_executor();
}

// Uses sess_, not the published pointer, so a flow can be closed while the session has no usable
// carrier.
void Node::CloseFlow(uint64_t flow) {
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    s = sess_;
  }
  if (s) s->CloseFlow(flow);
}

// What the mode machine asks of the node.

void Node::setTCPModeLocked(bool tcp) {
  if (sess_) sess_->SetTCPMode(tcp);
}

std::pair<uint64_t, uint64_t> Node::busyRatesLocked() {
  if (!sess_) return {0, 0};
  return sess_->BusyRates();
}

std::optional<ipaddr> Node::firstAddrLocked() const {
  if (addrs_.empty()) return std::nullopt;
  return addrs_.front();
}

// Takes the first carrier that is neither suspect nor draining and is a trackedConn; others fail
// the cast and are passed over.
std::optional<rt::Duration> Node::streamConnectLocked() const {
  if (!sess_) return std::nullopt;
  for (const auto& c : sess_->CarrierInfo()) {
    if (c.Suspect || c.Draining) continue;
    if (auto t = std::dynamic_pointer_cast<trackedConn>(c.Carrier)) return t->ConnectTime();
  }
  return std::nullopt;
}

}  // namespace vrx::client
