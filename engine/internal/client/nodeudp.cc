// UDP carriers of a node connection: the port and address each attempt
// uses, the shared back-off, the NEW attempt that races the stream dials of
// a connect round, joins to the live session and replacements, and the
// accounting of a tracked carrier's end.
#include <random>

#include <boost/asio/this_coro.hpp>

#include "engine/internal/client/node.h"

namespace vrx::client {

// Ports and reservations.

bool Node::portTakenLocked(uint16_t p) const {
  // A port counts as taken if a live carrier uses it or is hopping to it, if a dial has reserved
  // it, or if it is on the bad list. The caller holds mu_.
  for (const auto& t : udpLive_)
    if (t->gate && (t->gate->portLocked() == p || t->gate->targetLocked() == p)) return true;
  for (const auto& d : udpDials_)
    if (d->addr.port() == p) return true;
  return bad_.hasLocked(p);
}

std::optional<uint16_t> Node::pickPortLocked(rt::TimePoint t) {
  // Expired entries go first, or they would still block their ports in the check below.
  bad_.pruneLocked(t);
  auto taken = [this](uint16_t p) { return portTakenLocked(p); };
  return pickPort(udpPorts_, taken, udpAvoid_, fastRand());
}

// Tells whether another carrier of the same session is in the middle of a hop. The asking gate is
// left out, as it would otherwise find itself.
bool Node::hopInSessionLocked(const hopGate& g) const {
  for (const auto& t : udpLive_) {
    if (!t->gate || t->gate.get() == &g) continue;
    if (t->gate->sessionLocked() == g.sessionLocked() && t->gate->hoppingLocked()) return true;
  }
  return false;
}

// Reserves an address and port for one attempt, or returns null without keys or addresses, during
// back-off, or when no port is free. The dial counts as using its port until releaseDialLocked, so
// each one must be released.
udpDialPtr Node::reserveUDPLocked(rt::TimePoint t) {
  if (!udpKeys_ || addrs_.empty() || t < udpNextTry_) return nullptr;
  auto p = pickPortLocked(t);
  if (!p) return nullptr;
  auto d = std::make_shared<udpDial>();
  // udpNext_ grows with each failure, and the remainder turns that into a round over the
  // addresses: with two addresses, a count of 3 selects index 1.
  d->addr = carrier::UDPAddr(addrs_[udpNext_ % addrs_.size()], *p);
  udpDials_.push_back(d);
  return d;
}

void Node::releaseDial(const udpDialPtr& d) {
  std::lock_guard lock(mu_);
  releaseDialLocked(d);
}

void Node::releaseDialLocked(const udpDialPtr& d) {
  auto it = std::find(udpDials_.begin(), udpDials_.end(), d);
  // A dial that is no longer listed is ignored, so a second release does not lower replacingU_
  // twice.
  if (it == udpDials_.end()) return;
  *it = udpDials_.back();
  // The last entry has been moved into the gap, so removal does not keep the list's order.
  udpDials_.pop_back();
  if (d->old) {
    replacingU_--;
    // joinUDP sets replaced once the successor is attached; without that the old carrier may be
    // chosen for replacement again.
    if (!d->replaced) d->old->replacing = false;
  }
}

void Node::ForgetBadPorts() {
  std::lock_guard lock(mu_);
  bad_.clearLocked();
  udpAvoid_ = 0;
}

rt::Duration Node::retryBase() {
  std::lock_guard lock(mu_);
  return retryBaseOf(rtt_.lowest(now()));
}

// Attempts.

asio::awaitable<Result<std::shared_ptr<carrier::UDPAttempt>>> Node::startAttempt(Context ctx, udpDialPtr d,
                                                                                 handshake::Intent intent,
                                                                                 handshake::SessionID id) {
  uint64_t epoch;
  bool revoked, probe;
  {
    std::lock_guard lock(mu_);
    // The mode epoch is fixed at the start and handed back with the answer, so a late answer can
    // be matched to the epoch its attempt belongs to.
    epoch = mode_->epochLocked();
    d->epoch = epoch;
    revoked = revoked_;
    probe = d->probe;
    if (!probe) mode_->roundAttemptLocked(d->addr.port(), now());
  }
  if (revoked) co_return ErrRevoked;
  carrier::UDPTarget t;
  t.Addr = d->addr;
  t.Keys = udpKeys_;
  t.Config = handshakeConfig(intent, id, handshake::TransportUDP);
  t.RetryBase = retryBase();
  t.Dial = d->sockets->dialer(opts_.DialUDP);
  t.Log = logPtr_;
  // Every attempt is waited for by a task of the node's group, so its
  // answers stop before the node goes.
  std::weak_ptr<udpDial> weak = d;
  t.OnAnswer = [this, weak, epoch, probe] {
    auto dial = weak.lock();
    if (dial && dial->isNew && dial->state.load() == dialAbandoned) {
      bool was = false;
      // The exchange flips late from true to false, so further answers to the same dial log
      // nothing.
      if (dial->late.compare_exchange_strong(was, true))
        log_.Info("a UDP answer arrived after its NEW was abandoned for a TCP carrier", "port", dial->addr.port());
    }
    if (!probe) mode_->udpAnswered(epoch);
  };
  auto att = co_await carrier::StartUDP(ctx, std::move(t));
  if (!att) co_return att.error();
  bool abandoned;
  {
    // The attempt is published and the state read under one lock. abandonUDPLocked, which also
    // runs under it, either finds att and abandons it itself, or came earlier and left the state
    // for this check to find.
    std::lock_guard lock(mu_);
    d->att = *att;
    abandoned = d->state.load() == dialAbandoned;
  }
  // Abandoned by a turn to TCP before the attempt existed.
  if (abandoned) (*att)->Abandon();
  co_return *att;
}

asio::awaitable<void> Node::awaitNew(Context ctx, udpDialPtr d, std::shared_ptr<carrier::UDPAttempt> att,
                                     std::shared_ptr<rt::Chan<udpResult>> out) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await att->Wait(ctx);
  uint32_t waiting = dialWaiting;
  // One exchange decides between delivery here and abandonNew in the connect round. If delivery
  // wins, the round takes the result; if it loses, nobody will receive the connection, so it is
  // closed here.
  if (d->state.compare_exchange_strong(waiting, dialDelivered)) {
    udpResult res;
    res.ex = ex;
    if (r) {
      res.conn = r->first;
      res.welcome = r->second;
    } else {
      res.err = r.error();
    }
    out->TrySend(std::move(res));
  } else if (r) {
    (void)r->first->Close();
  }
  kick_.Notify();
}

// Returns false if the result has already been delivered; the caller must then receive it, as the
// connection in it would otherwise stay open. On true the reservation is released as well.
bool Node::abandonNew(const udpDialPtr& d, const std::shared_ptr<carrier::UDPAttempt>& att) {
  uint32_t waiting = dialWaiting;
  if (!d->state.compare_exchange_strong(waiting, dialAbandoned)) return false;
  att->Abandon();
  releaseDial(d);
  log_.Debug("a UDP NEW was abandoned: a TCP carrier finished its transport handshake first", "port", d->addr.port());
  return true;
}

asio::awaitable<Node::started> Node::newOverUDP(Context ctx, udpDialPtr d, udpResult r) {
  handshaken(link::UDP, ctx.IsDone(), r.err, r.err ? nullptr : &r.welcome);
  started out;
  if (r.err) {
    out.stop = udpFailed(d, r.err);
    co_return out;
  }
  auto s = newSession(r.welcome, ex_);
  if (!s) {
    (void)r.conn->Close();
    // A welcome that yields no session is treated like a failed attempt: the port is avoided and
    // the back-off grows.
    out.stop = udpFailed(d, s.error());
    co_return out;
  }
  auto t = trackUDP(d, r.conn, r.ex, *s);
  std::string where;
  {
    boost::system::error_code ec;
    where = d->addr.address().to_string(ec) + ":" + std::to_string(d->addr.port());
  }
  out = begin(ctx, *s, t, where, r.welcome);
  // Released only now, after trackUDP has listed the live carrier, so portTakenLocked sees the
  // port as taken without a gap.
  releaseDial(d);
  co_return out;
}

// The session, its id and the instance are copied together under the caller's lock, so the join
// stays consistent even if the node changes session meanwhile.
void Node::startUDPJoinLocked(const Context& ctx, udpDialPtr d, const char* name) {
  auto s = sess_;
  auto id = id_;
  auto inst = instance_;
  auto fn = [this, ctx, d, s, id, inst]() { return joinUDP(ctx, d, s, id, inst); };
  group_.Go(name, nextLoop(), fn);
}

asio::awaitable<void> Node::joinUDP(Context ctx, udpDialPtr d, SessionPtr s, handshake::SessionID id,
                                    std::array<uint8_t, 8> instance) {
  auto ex = co_await asio::this_coro::executor;
  trackedUDPPtr old;
  {
    std::lock_guard lock(mu_);
    old = d->old;
  }
  log_.Debug("udp join", "port", d->addr.port(), "replacing", old != nullptr, "probe", d->probe);
  auto att = co_await startAttempt(ctx, d, handshake::IntentJoin, id);
  if (!att) {
    joinFailed(d, att.error());
    kick_.Notify();
    co_return;
  }
  auto r = co_await (*att)->Wait(ctx);
  // A failure caused by our own abandoning says nothing about the node and is not reported.
  if (r || d->state.load() != dialAbandoned)
    handshaken(link::UDP, ctx.IsDone(), r ? Error() : r.error(), r ? &r->second : nullptr);
  if (!r) {
    // The port worked and the node answered, so the dial is released without any back-off; it is
    // the session that has to be replaced.
    if (refusalOf(r.error()) == handshake::RefuseSessionUnknown.value) {
      releaseDial(d);
      sessionLost(s, "the node no longer knows the session");
    } else {
      joinFailed(d, r.error());
    }
    kick_.Notify();
    co_return;
  }
  auto conn = r->first;
  // The join was accepted by another instance than the one that holds this session, so the carrier
  // cannot serve it.
  if (r->second.Instance != instance) {
    (void)conn->Close();
    releaseDial(d);
    sessionLost(s, "the node restarted");
    kick_.Notify();
    co_return;
  }
  auto t = trackUDP(d, conn, ex, s);
  if (auto a = s->Attach(t); !a) {
    log_.Debug("udp join not attached", "port", d->addr.port(), "err", a.error());
    // Still without replaced set, so the release frees the old carrier for another attempt.
    // Closing the new one then runs the usual accounting in udpClosed.
    releaseDial(d);
    (void)t->Close();
    kick_.Notify();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    mode_->udpAttachedLocked(d->probe, d->addr.port(), t, old, now());
    if (old) {
      // planned tells the mode machine later that this end was wanted. replaced must be set before
      // the release below, which would otherwise clear the old carrier's replacing mark.
      old->planned = true;
      d->replaced = true;
      // The successor carries the traffic now; what the old one has in
      // flight is delivered before it goes.
      s->Drain(old);
    }
    releaseDialLocked(d);
  }
  log_.Debug("udp join attached", "port", d->addr.port(), "replacing", old != nullptr);
  kick_.Notify();
}

// Wraps a connection and lists it as live. The order matters: the gate needs the carrier, the
// carrier's gate and limits are set under mu_, and the connection gets the gate last, when the
// node already knows the carrier.
trackedUDPPtr Node::trackUDP(const udpDialPtr& d, std::shared_ptr<carrier::UDPConn> c, asio::any_io_executor ex,
                             const SessionPtr& s) {
  const auto since = now();
  auto holder = std::make_shared<std::weak_ptr<trackedUDP>>();
  auto closed = [this, holder, since]() { udpClosed(*holder, since); };
  auto t = std::make_shared<trackedUDP>(c, ex, since, d->sockets, closed);
  *holder = t;
  // The gate only borrows the session, so it does not keep alive one that has ended; its carrier
  // list is then empty.
  std::weak_ptr<session::Session> weak = s;
  auto infos = [this, weak]() -> std::vector<session::CarrierInfo> {
    if (auto live = weak.lock()) return carriersOf(*live);
    return {};
  };
  auto g = std::make_shared<hopGate>(static_cast<hopHost&>(*this), s.get(), infos, t, d->addr.port());
  {
    std::lock_guard lock(mu_);
    t->gate = g;
    t->maxAge = jitter(opts_.MaxAge);
    t->epoch = d->epoch;
    udpLive_.push_back(t);
    rtt_.add(now(), c->ConnectTime());
  }
  c->SetHopGate(g);
  return t;
}

void Node::udpClosed(const std::weak_ptr<trackedUDP>& weak, rt::TimePoint since) {
  auto t = weak.lock();
  // With the carrier already gone there is nothing to account for, but the node's loop is still
  // woken.
  if (!t) {
    kick_.Notify();
    return;
  }
  const auto at = now();
  const bool worked = t->conn()->Received() > 0 || at - since >= provenAfter;
  {
    std::lock_guard lock(mu_);
    // The port is read before releaseLocked, as the failure accounting below needs it.
    const uint16_t port = t->gate ? t->gate->portLocked() : 0;
    if (t->gate) t->gate->releaseLocked();
    std::erase(udpLive_, t);
    if (!t->killed) {
      // A killed carrier skips this block. For the others, one received record or a life of
      // provenAfter clears the shared back-off; a shorter, silent life raises it.
      if (worked) {
        udpBackoff_ = rt::Duration(0);
        udpNextTry_ = {};
      } else {
        udpFailedLocked(at, port);
      }
      // However much it carried, a carrier declared dead failed on its port:
      // its replacement goes elsewhere where it can.
      if (t->dead()) udpAvoid_ = port;
    }
    udpClosedInfo ci;
    ci.carrier = t;
    ci.planned = t->planned;
    ci.seenDraining = t->seenDraining;
    ci.dead = t->dead();
    ci.proven = t->proven;
    ci.since = since;
    ci.ofLiveSession = sess_ && t->gate && t->gate->sessionLocked() == sess_.get() && !sess_->Err();
    mode_->udpClosedLocked(ci, at);
  }
  // The carrier's hop task still runs for a moment and asks the gate, which
  // asks this node: the node does not end before it has.
  auto c = t->conn();
  auto fn = [c]() -> asio::awaitable<void> { co_await c->Wait(); };
  reapers_.Go("udp carrier reaper", t->Executor(), fn);
  kick_.Notify();
}

// Each failure moves on to the next address and avoids this port, even when offline. The back-off
// itself grows only when online and past the last wait, so several attempts failing together
// double it once. From 0 the first step is clamped up to backoffMin, then it doubles up to
// backoffMax.
void Node::udpFailedLocked(rt::TimePoint t, uint16_t port) {
  udpNext_++;
  udpAvoid_ = port;
  if (offline_ || t < udpNextTry_) return;
  udpBackoff_ = std::clamp<rt::Duration>(2 * udpBackoff_, backoffMin, backoffMax);
  udpNextTry_ = t + jitter(udpBackoff_);
}

bool Node::udpFailed(const udpDialPtr& d, const Error& err) {
  std::unique_lock lock(mu_);
  releaseDialLocked(d);
  udpFailedLocked(now(), d->addr.port());
  return failedUnlock(lock, err);
}

void Node::joinFailed(const udpDialPtr& d, const Error& err) {
  {
    std::lock_guard lock(mu_);
    // An abandoned join is no sign of a bad port, so it neither raises the back-off nor reaches
    // the mode machine.
    if (d->state.load() == dialAbandoned) {
      releaseDialLocked(d);
      log_.Debug("udp join abandoned", "port", d->addr.port());
      return;
    }
    mode_->joinFailedLocked(d->probe, err, now());
  }
  // Called outside the block above because udpFailed takes mu_ itself.
  udpFailed(d, err);
  rt::Duration backoff;
  {
    std::lock_guard lock(mu_);
    backoff = udpBackoff_;
  }
  log_.Debug("udp join failed", "port", d->addr.port(), "err", err, "backoff", backoff);
}

// What the mode machine asks of the UDP carriers.

void Node::abandonUDPLocked() {
  for (const auto& d : udpDials_) {
    // A NEW belongs to the connect round, which settles it through abandonNew.
    if (d->isNew) continue;
    uint32_t waiting = dialWaiting;
    // Without att the attempt has not started yet; the state alone is enough, as startAttempt
    // checks it once the attempt exists.
    if (d->state.compare_exchange_strong(waiting, dialAbandoned) && d->att) d->att->Abandon();
  }
}

void Node::retireLocked(const modeCarrierPtr& c) {
  auto t = std::dynamic_pointer_cast<trackedUDP>(c);
  if (!t) return;
  // Marked before draining, so that the coming end counts as planned in udpClosed.
  t->planned = true;
  if (sess_) sess_->Drain(t);
}

}  // namespace vrx::client
