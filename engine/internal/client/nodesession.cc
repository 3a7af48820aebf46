// The session of a node connection: made from the node's Welcome,
// installed, joined by further carriers, and ended in one of the ways the
// node or the network decide.
#include "engine/internal/client/node.h"
#include "engine/internal/session/errors.h"

namespace vrx::client {

// Combines this node's own options with the limits granted in the Welcome. Nothing is installed
// here, and on failure only the error is returned, so the caller still has to close the carrier
// connection.
Result<SessionPtr> Node::newSession(const handshake::Welcome& w, asio::any_io_executor ex) {
  session::Config c;
  c.Role = session::RoleClient;
  c.Local = opts_.Windows;
  c.Peer = {w.StreamWindow, w.SessionWindow};
  c.MaxStreams = w.MaxStreams;
  c.MaxDatagram = w.MaxDatagram;
  c.Grace = std::chrono::seconds(w.Grace);
  c.Budget = opts_.Budget;
  c.Logger = logPtr_;
  c.Executor = ex;
  // The handlers name their own session even after a newer one was
  // installed; weakly, so that the session does not keep itself alive.
  auto holder = std::make_shared<std::weak_ptr<session::Session>>();
  c.Handlers.Datagram = [this](uint64_t flow, const wire::RawAddr& src, std::span<const uint8_t> payload) {
    // The load comes first so that a steady datagram flow only reads the shared flag; the store
    // happens just while it is still false.
    if (!dgram_.active.load(std::memory_order_relaxed)) dgram_.active.store(true, std::memory_order_relaxed);
    if (opts_.OnDatagram) opts_.OnDatagram(flow, src, payload);
  };
  c.Handlers.FlowClosed = opts_.OnFlowClosed;
  c.Handlers.NodeStatus = [this](uint64_t load, uint64_t, uint64_t flags, uint64_t rd, uint64_t rs) {
    nodeStatus(load, flags, rd, rs);
  };
  c.Handlers.Goaway = [this, holder](wire::ErrorCode) {
    if (auto s = holder->lock()) goawayReceived(s);
  };
  c.Handlers.Closed = [this, holder](Error err) {
    if (auto s = holder->lock()) sessionClosed(s, err);
  };
  // The holder is still empty while New runs. A Goaway or Closed arriving before it is filled
  // finds no session to lock and is ignored.
  auto s = session::Session::New(std::move(c));
  if (!s) return s.error();
  *holder = *s;
  return *s;
}

// Takes a finished dial through the handshake for a new session, hence the empty session ID.
// Failures up to this session's creation let joinFailedTCP decide whether the caller should stop;
// after that, begin decides.
asio::awaitable<Node::started> Node::startSession(Context ctx, dialed d) {
  auto h = co_await noise(ctx, d, handshake::IntentNew, handshake::SessionID{});
  if (!h) {
    started out;
    out.stop = joinFailedTCP(d.sl, nullptr, h.error());
    co_return out;
  }
  mode_->roundHandshaken();
  auto s = newSession(h->Welcome, ex_);
  if (!s) {
    (void)h->Conn->Close();
    started out;
    out.stop = joinFailedTCP(d.sl, nullptr, s.error());
    co_return out;
  }
  auto t = track(d, h->Conn);
  std::string where;
  {
    boost::system::error_code ec;
    auto ep = h->Conn->RemoteAddr();
    where = ep.address().to_string(ec) + ":" + std::to_string(ep.port());
  }
  auto out = begin(ctx, *s, t, where, h->Welcome);
  donePending(d.sl, nullptr, false);
  co_return out;
}

// Attaches the first carrier before installing, so the node never publishes a session without one.
// The result carries sess, id and instance only on success; stop is set when install refuses, but
// not when the attach fails.
Node::started Node::begin(const Context& ctx, SessionPtr s, session::CarrierPtr first, std::string where,
                          const handshake::Welcome& w) {
  started out;
  if (auto a = s->Attach(first); !a) {
    (void)first->Close();
    s->Close(wire::CodeInternal, "attach failed");
    // This session never became sess_, so sessionEndedLocked would ignore its end. It has to be
    // handed to the reaper here.
    std::lock_guard lock(mu_);
    dropLocked(s);
    return out;
  }
  if (!install(ctx, s, w)) {
    s->Close(wire::CodeNoError, "engine stopping");
    out.stop = true;
    return out;
  }
  log_.Info("session established", "carrier", where, "replaced", w.Replaced);
  kick_.Notify();
  out.sess = s;
  out.id = w.Session;
  out.instance = w.Instance;
  return out;
}

bool Node::install(const Context& ctx, const SessionPtr& s, const handshake::Welcome& w) {
  std::lock_guard lock(mu_);
  // Checked under the same lock that sets sess_, so a stop or revocation that came during the
  // handshake still keeps the session out. The refused session is already dropped here, and the
  // caller only closes it.
  if (ctx.IsDone() || revoked_) {
    dropLocked(s);
    return false;
  }
  sess_ = s;
  id_ = w.Session;
  instance_ = w.Instance;
  // sessionEndedLocked measures the session's lifetime from this moment to decide whether the
  // replacement back-off starts over.
  sessSince_ = now();
  goaway_ = false;
  s->SetTCPMode(mixLocked().mode == modeTCP);
  setUpLocked(true);
  publishLocked(true);
  return true;
}

// Keeps an ended or refused session referenced while a reaper waits for it to finish. The caller
// holds mu_.
void Node::dropLocked(const SessionPtr& s) {
  dropped_.push_back(s);
  auto fn = [s]() -> asio::awaitable<void> { co_await s->Wait(); };
  reapers_.Go("session reaper", ex_, fn);
}

void Node::pruneDroppedLocked() {
  std::erase_if(dropped_, [](const SessionPtr& s) { return s->Done().IsClosed(); });
}

void Node::goawayReceived(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  // A late goaway from an older session must not mark its successor. The current one stays
  // installed and is only no longer reported as up.
  if (sess_ != s) return;
  goaway_ = true;
  setUpLocked(false);
}

// Works out what changed under mu_, then logs and calls OnChange after releasing it, so the
// callback can call back into the node. If both egress and private access change, OnChange still
// runs once.
void Node::nodeStatus(uint64_t load, uint64_t flags, uint64_t rateDatagram, uint64_t rateStream) {
  bool egressChanged, privateChanged;
  std::string priv;
  const bool down = (flags & egressFlag) == 0;
  {
    std::lock_guard lock(mu_);
    load_ = load;
    mode_->nodeRatesLocked(rateDatagram, rateStream);
    egressChanged = egressDown_ != down;
    egressDown_ = down;
    reported_ = true;
    // Refreshed by every report of a failing egress, not just the first, so it holds the time of
    // the latest one.
    if (down) egressDownAt_ = now();
    priv = (flags & privateFlag) ? "allowed" : "forbidden";
    privateChanged = private_ != priv;
    private_ = priv;
  }
  if (egressChanged) {
    if (down) log_.Warn("the node reports that its egress is failing");
    else log_.Info("the node reports that its egress works again");
  }
  if (privateChanged) log_.Info("the node reports its private destinations", "private", priv);
  if ((egressChanged || privateChanged) && opts_.OnChange) safe::Call("node change", opts_.OnChange);
}

// Adds a carrier to the running session s, or replaces old when that is set. Every way out, here
// and in joinDialed, ends with a kick.
asio::awaitable<void> Node::join(Context ctx, slotPtr sl, SessionPtr s, handshake::SessionID id,
                                 std::array<uint8_t, 8> instance, trackedPtr old) {
  auto d = co_await dialTransport(ctx, sl);
  if (d.err) {
    joinFailedTCP(sl, old, d.err);
    kick_.Notify();
    co_return;
  }
  mode_->roundConnected(d.connect);
  co_await joinDialed(ctx, d, s, id, instance, old);
}

asio::awaitable<void> Node::joinDialed(Context ctx, dialed d, SessionPtr s, handshake::SessionID id,
                                       std::array<uint8_t, 8> instance, trackedPtr old) {
  auto h = co_await noise(ctx, d, handshake::IntentJoin, id);
  if (!h) {
    // An unknown session ID dooms the whole session, since no other carrier could join it either.
    // Other handshake errors concern just this carrier and leave the session running.
    if (refusalOf(h.error()) == handshake::RefuseSessionUnknown.value) {
      donePending(d.sl, old, false);
      sessionLost(s, "the node no longer knows the session");
    } else {
      joinFailedTCP(d.sl, old, h.error());
    }
    kick_.Notify();
    co_return;
  }
  // The handshake can succeed against a node that has since restarted. The instance remembered
  // from the session's own Welcome tells the two apart.
  if (h->Welcome.Instance != instance) {
    (void)h->Conn->Close();
    donePending(d.sl, old, false);
    sessionLost(s, "the node restarted");
    kick_.Notify();
    co_return;
  }
  mode_->roundHandshaken();
  auto t = track(d, h->Conn);
  // If the attach fails, only the new carrier is closed; old is not drained and goes on serving
  // the session.
  const bool attached = bool(s->Attach(t));
  donePending(d.sl, old, attached);
  if (!attached) (void)t->Close();
  // The successor carries the traffic now; what the old carrier has in
  // flight is delivered before it goes.
  else if (old) s->Drain(old);
  kick_.Notify();
}

// Changes no node state itself: sess_ is cleared in sessionEndedLocked, which the session's Closed
// handler leads to.
void Node::sessionLost(const SessionPtr& s, const std::string& reason) {
  log_.Warn("session lost", "reason", reason);
  s->Close(wire::CodeSessionClosed, reason);
}

void Node::sessionClosed(const SessionPtr& s, const Error& err) {
  {
    std::lock_guard lock(mu_);
    sessionEndedLocked(s, err);
  }
  // Must follow the release of mu_, because it locks mu_ again and runs user callbacks.
  announceRevoked();
  kick_.Notify();
}

// The pointer is taken by value because a caller may pass sess_ itself; through a reference, the
// first line would null it before dropLocked gets it.
void Node::detachLocked(SessionPtr s) {
  sess_ = nullptr;
  // A racing round judges UDP beside this session's stream carriers; the
  // next connect round begins its own.
  mode_->endRoundLocked();
  load_ = 0;
  publishLocked(false);
  dropLocked(s);
  goaway_ = false;
  setUpLocked(false);
}

void Node::revokeLocked() {
  if (revoked_) return;
  revoked_ = true;
  // Only notes that an announcement is due, since mu_ is held here; announceRevoked delivers it
  // later.
  announce_ = true;
  dgram_.revoked = true;
  refusedUntil_ = {};
  setStateLocked(stateRevoked, std::string(revokedReason));
  log_.Error("the node revoked this device; it is not dialed again until its link changes or a connect is asked for");
}

void Node::sessionEndedLocked(SessionPtr s, const Error& err) {
  // The end of a session that was already detached or superseded must not disturb the current one.
  if (!s || sess_ != s) return;
  detachLocked(s);
  const auto* ce = errs::As<session::CloseError>(err);
  // Only a close sent by the node counts as revoked or replaced. The same code from a local close
  // falls through to reconnecting.
  const bool byNode = ce && ce->Remote;
  if (byNode && ce->Code == wire::CodeRevoked) {
    revokeLocked();
    return;
  }
  if (revoked_) return;
  if (byNode && ce->Code == wire::CodeReplaced) {
    const auto t = now();
    // Repeated replacements double the wait: from zero it is clamped up to replacedMin, then goes
    // to twice and four times that, capped at replacedMax. A session that lasted at least
    // replacedMax resets it, so the next wait is replacedMin again.
    if (t - sessSince_ >= replacedMax) replacedWait_ = rt::Duration(0);
    replacedWait_ = std::clamp<rt::Duration>(2 * replacedWait_, replacedMin, replacedMax);
    replacedUntil_ = t + replacedWait_;
    setStateLocked(stateReplaced, "device key in use elsewhere");
    log_.Error("device key in use elsewhere; backing off", "wait", replacedWait_);
    return;
  }
  setStateLocked(stateReconnecting, err ? err.Message() : session::ErrClosed.Message());
}

void Node::announceRevoked() {
  bool announce;
  link::Link l;
  {
    std::lock_guard lock(mu_);
    // The exchange under the lock lets exactly one caller announce each revocation. The link is
    // copied in the same section, so OnRevoked gets a consistent value without mu_ held.
    announce = std::exchange(announce_, false);
    if (announce) l = link_;
  }
  if (!announce) return;
  if (opts_.OnRevoked) safe::Call("node revoked", [&] { opts_.OnRevoked(l); });
  if (opts_.OnChange) safe::Call("node change", opts_.OnChange);
}

}  // namespace vrx::client
