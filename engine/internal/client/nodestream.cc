// Stream carriers of a node connection: dialing a transport slot, the
// device handshake over it, the tracked carrier the session gets, judging
// failures, and the connect round that opens a new session.
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/client/node.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/rt/onloop.h"

namespace vrx::client {

using namespace boost::asio::experimental::awaitable_operators;

// One generator per thread, so callers need no lock around it.
std::mt19937_64& fastRand() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

// Spreads d evenly over plus or minus a fifth. For a count of 100, fifth is 20, u draws 0 to 40
// and the result lies between 80 and 120. A count below 5 has a fifth of 0 and comes back
// unchanged; zero or less gives zero.
rt::Duration jitter(rt::Duration d) {
  if (d <= rt::Duration(0)) return rt::Duration(0);
  const int64_t fifth = d.count() / 5;
  std::uniform_int_distribution<int64_t> u(0, 2 * fifth);
  return rt::Duration(d.count() + u(fastRand()) - fifth);
}

bool timedOut(const Error& err) {
  if (!err) return false;
  return errs::Is(err, rt::ErrDeadlineExceeded) || errs::Is(err, netconn::ErrDeadline) ||
         outbound::Classify(err) == outbound::Cause::TimedOut;
}

// Zero means that err is not a refusal at all. handshaken and failedUnlock rely on this to tell an
// answer from the node from a failure on the way to it.
uint64_t refusalOf(const Error& err) {
  if (const auto* r = errs::As<handshake::RefusedError>(err)) return r->Code.value;
  return 0;
}

std::string refusalReason(const handshake::RefusedError& r) {
  std::string text;
  switch (r.Code.value) {
    case 1:
      text = "the node does not support this version of the app";
      break;
    case 3:
      text = "the node does not accept new devices";
      break;
    case 4:
      text = "the node has reached its device limit";
      break;
    default:
      return r.Message();
  }
  if (!r.Msg.empty()) text += ": " + r.Msg;
  return text;
}

std::vector<record::Cipher> preferredCiphers() {
  // The static is initialised once, so the processor is asked a single time. Both instruction sets
  // are needed, as AES-GCM uses carry-less multiplication for its tag. Both ciphers are offered
  // either way; only the order of preference changes.
  static const bool aes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  }();
  if (aes) return {record::AES256GCM, record::ChaCha20Poly1305};
  return {record::ChaCha20Poly1305, record::AES256GCM};
}

// The tracked carrier.

Result<void> trackedConn::Close() {
  // However often Close is called, closed_ runs once, so the slot's live count drops once. The
  // callback made in Node::track locks the node's mu_, so a carrier must not be closed with that
  // lock held.
  std::call_once(once_, [this] {
    if (closed_) closed_();
  });
  return inner_->Close();
}

asio::awaitable<Result<session::Record>> trackedConn::ReadRecord(std::span<uint8_t> buf) {
  auto r = co_await inner_->ReadRecord(buf);
  // Only records that went through are counted. Relaxed order is enough, as the counter guards no
  // other data.
  if (r) recvBytes_.fetch_add(r->Plaintext.size(), std::memory_order_relaxed);
  co_return r;
}

asio::awaitable<Result<void>> trackedConn::WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) {
  auto r = co_await inner_->WriteRecord(num, buf, n);
  if (r) sentBytes_.fetch_add(n, std::memory_order_relaxed);
  co_return r;
}

asio::awaitable<Result<void>> trackedConn::WriteRecords(uint64_t num, std::span<const session::OutRecord> recs) {
  auto r = co_await inner_->WriteRecords(num, recs);
  if (r) {
    for (const session::OutRecord& rec : recs) sentBytes_.fetch_add(rec.N, std::memory_order_relaxed);
  }
  co_return r;
}

// Reaching any one limit is enough: age, bytes, or records in either direction. A budget of 0
// switches the byte limit off and leaves the others in force.
bool trackedConn::worn(rt::TimePoint now, uint64_t budget) const {
  const auto& c = inner_->Conn();
  return now - since_ >= maxAge || (budget != 0 && c->Bytes() >= budget) || c->Sent() > recordsLimit ||
         c->Received() > recordsLimit;
}

// Dialing.

std::vector<carrier::Target> Node::targetsLocked(const slot& sl) const {
  // Gives one target per known address, all with the slot's port and kind, in the order in which
  // dialTransport tries them. The caller holds mu_.
  std::vector<carrier::Target> out;
  for (const auto& a : addrs_) {
    carrier::Target t;
    t.Addr = netconn::Addr(a, sl.t.Port);
    t.Kind = sl.t.Kind;
    t.ServerName = link_.ServerName();
    t.Pin = link_.Pin;
    out.push_back(std::move(t));
  }
  return out;
}

asio::awaitable<dialed> Node::dialTransport(Context ctx, slotPtr sl) {
  dialed d;
  d.sl = sl;
  // The loop this dial runs on is remembered, because noise() later runs the handshake on that
  // same loop.
  d.ex = co_await asio::this_coro::executor;
  d.transport = sl->t.Kind == link::TLS ? handshake::TransportTLS : handshake::TransportTCP;
  // This error stands if there are no targets and the loop below never runs.
  d.err = errNoAddress;
  auto [c, cancel] = rt::WithTimeout(ctx, dialLimit, clock_);
  const auto until = now() + dialLimit;
  std::vector<carrier::Target> targets;
  {
    // The targets are copied so that no lock is held across the dials that follow.
    std::lock_guard lock(mu_);
    targets = targetsLocked(*sl);
  }
  for (size_t i = 0; i < targets.size(); i++) {
    auto left = until - now();
    // Each target gets an equal share of the time left, so an early failure leaves more for the
    // rest. With 9 s left and three targets the first gets 3 s; if it fails after 1 s, the second
    // gets 8 / 2 = 4 s.
    auto [one, cancelOne] = rt::WithTimeout(c, left / int64_t(targets.size() - i), clock_);
    auto r = co_await carrier::DialTransport(one, opts_.Dialer, targets[i], clock_);
    cancelOne();
    if (r) {
      d.nc = r->Conn;
      d.connect = r->Connect;
      d.kind = targets[i].Kind;
      d.err = {};
      break;
    }
    d.err = r.error();
    if (now() >= until || c.IsDone()) break;
  }
  cancel();
  co_return d;
}

handshake::Config Node::handshakeConfig(handshake::Intent intent, handshake::SessionID id, handshake::Transport t) {
  handshake::Config cfg;
  {
    // handshaken can replace the secret from another task, so the link's keys are copied under the
    // lock.
    std::lock_guard lock(mu_);
    cfg.Secret = link_.Secret;
    cfg.NodeKey = link_.NodeKey;
  }
  cfg.Timestamp = opts_.Clock->Next();
  cfg.Ciphers = preferredCiphers();
  cfg.Device = opts_.Device;
  cfg.DeviceName = opts_.DeviceName;
  cfg.Intent = intent;
  cfg.Session = id;
  cfg.StreamWindow = opts_.Windows.Stream;
  cfg.SessionWindow = opts_.Windows.Session;
  cfg.Transport = t;
  return cfg;
}

// Runs the device handshake over a finished dial and reports the outcome to handshaken. On any
// failure, a revoked node included, the connection is closed here, so the caller gets an open one
// only with a good result.
asio::awaitable<Result<carrier::Handshaken>> Node::noise(Context ctx, dialed d, handshake::Intent intent,
                                                         handshake::SessionID id) {
  bool revoked;
  {
    std::lock_guard lock(mu_);
    revoked = revoked_;
  }
  if (revoked) {
    (void)d.nc->Close();
    co_return ErrRevoked;
  }
  auto [c, cancel] = rt::WithTimeout(ctx, handshakeLimit, clock_);
  auto finished = std::make_shared<rt::Latch>();
  auto nc = d.nc;
  // The watcher waits on ctx, not on the shorter c, so it steps in when the node stops and not at
  // the handshake limit. It holds its own reference to the connection, which may otherwise be gone
  // before the watcher wakes.
  auto watch = [ctx, finished, nc]() -> asio::awaitable<void> {
    co_await (finished->Wait() || ctx.Done());
    // The engine is stopping: a blocked read or write breaks at once.
    if (!finished->IsClosed()) (void)nc->SetDeadline(rt::TimePoint(1s));
  };
  group_.Go("handshake watch", d.ex, watch);
  auto cfg = handshakeConfig(intent, id, d.transport);
  auto r = co_await rt::OnLoop(d.ex, carrier::Handshake(c, d.nc, d.kind, d.connect, cfg, clock_));
  cancel();
  // ctx.IsDone() goes along so that a handshake broken by a stop is not counted as a silent node.
  handshaken(d.kind, ctx.IsDone(), r ? Error() : r.error(), r ? &r->Welcome : nullptr);
  // Wakes the watcher, which finds the latch closed and leaves the deadline alone.
  finished->Close();
  if (!r) (void)d.nc->Close();
  co_return r;
}

void Node::handshaken(link::Kind kind, bool stopping, const Error& err, const handshake::Welcome* w) {
  {
    std::lock_guard lock(mu_);
    // silent_ counts TLS handshakes that timed out in a row. A success or a refusal resets it,
    // since the node did answer; other errors leave it as it is. failedUnlock changes the shown
    // reason once it reaches silentAfter.
    if (!err || refusalOf(err) != 0) silent_ = 0;
    else if (kind == link::TLS && timedOut(err) && !stopping && !offline_) silent_++;
  }
  if (err || !w) return;
  if (!w->AccessSecret.IsZero()) {
    {
      // The new secret is stored first, so the next handshakeConfig uses it, and OnSecret is
      // called after the lock is released.
      std::lock_guard lock(mu_);
      link_.Secret = w->AccessSecret;
    }
    if (opts_.OnSecret) safe::Call("node secret", [&] { opts_.OnSecret(w->AccessSecret); });
  }
  if (opts_.OnHandshake) safe::Call("node handshake", [&] { opts_.OnHandshake(opts_.Clock->Last()); });
  noteTransports(w->Transports);
}

trackedPtr Node::track(const dialed& d, carrier::ConnPtr c) {
  const auto since = now();
  ipaddr local = plainAddress(c->LocalAddr().address());
  auto inner = std::make_shared<session::StreamCarrier>(c, d.ex);
  auto sl = d.sl;
  // The callback needs the carrier, which does not exist until the callback has been passed to it;
  // the holder is filled in afterwards. It is weak so that the carrier does not keep itself alive
  // through its own callback.
  auto holder = std::make_shared<std::weak_ptr<trackedConn>>();
  auto closed = [this, sl, since, holder]() {
    {
      std::lock_guard lock(mu_);
      sl->live--;
      auto t = holder->lock();
      std::erase_if(tcpLive_, [](const trackedPtr& p) { return !p; });
      if (t) std::erase(tcpLive_, t);
      // A carrier marked killed says nothing about its slot, so the back-off stays untouched.
      // Otherwise one received record or a life of provenAfter clears the back-off, and anything
      // less counts as a slot failure.
      if (!t || !t->killed) {
        const bool worked = (t && t->conn()->Received() > 0) || now() - since >= provenAfter;
        if (worked) {
          sl->backoff = rt::Duration(0);
          sl->nextTry = {};
        } else {
          slotFailedLocked(*sl);
        }
      }
    }
    // Notified after the lock is released, so a woken task can take mu_ at once.
    kick_.Notify();
  };
  auto t = std::make_shared<trackedConn>(inner, sl, since, local, closed);
  *holder = t;
  // This count is paired with the decrement in closed, so it must be raised exactly once per
  // tracked carrier.
  std::lock_guard lock(mu_);
  sl->live++;
  t->maxAge = jitter(opts_.MaxAge);
  tcpLive_.push_back(t);
  return t;
}

// Gives back the reservation of one dial. If the replacement was not attached, the old carrier
// loses its replacing mark and can be chosen again; after an attach it keeps the mark.
void Node::donePending(const slotPtr& sl, const trackedPtr& old, bool attached) {
  std::lock_guard lock(mu_);
  sl->pending--;
  tcpPending_--;
  if (old) {
    replacingT_--;
    if (!attached) old->replacing = false;
  }
}

bool Node::joinFailedTCP(const slotPtr& sl, const trackedPtr& old, const Error& err) {
  // The counters, the slot's back-off and the judgement share one hold of the lock, so no other
  // task sees the dial ended but not yet judged. failedUnlock releases it.
  std::unique_lock lock(mu_);
  sl->pending--;
  tcpPending_--;
  if (old) {
    replacingT_--;
    old->replacing = false;
  }
  slotFailedLocked(*sl);
  return failedUnlock(lock, err);
}

// Judges a failed carrier. It is entered with the lock held and releases it on every path, so that
// logging, closing a session and announcing happen outside it. True tells the connect round to
// stop; false lets its other attempts go on.
bool Node::failedUnlock(std::unique_lock<std::mutex>& lock, const Error& err) {
  if (revoked_) {
    lock.unlock();
    return true;
  }
  const uint64_t code = refusalOf(err);
  const handshake::RefusalCode rc{code};
  if (code == handshake::RefuseRevoked.value) {
    // The session is kept in s before it is detached, so it can still be closed after the unlock.
    SessionPtr s = sess_;
    if (s) detachLocked(s);
    revokeLocked();
    lock.unlock();
    if (s) s->Close(wire::CodeNoError, std::string(revokedReason));
    announceRevoked();
    return true;
  }
  // Soft failures are worth another attempt: errors that are no refusal (code 0), an unknown
  // session and an overloaded node. With a live session they are only logged; without one the
  // state goes back to connecting.
  const bool soft = code == 0 || code == handshake::RefuseSessionUnknown.value ||
                    code == handshake::RefuseOverloaded.value;
  if (soft) {
    if (sess_) {
      lock.unlock();
      log_.Debug("carrier failed", "err", err);
      return false;
    }
    setStateLocked(stateConnecting, silent_ >= silentAfter ? std::string(silentReason) : err.Message());
    lock.unlock();
    log_.Warn("connecting failed", "err", err);
    return false;
  }
  // A hard refusal of an extra carrier does not end a session that still runs.
  if (sess_) {
    lock.unlock();
    log_.Warn("the node refused a carrier of the live session", "reason", rc.String());
    return false;
  }
  // The pointer cannot be null here: a code of 0 has already returned as soft, and any other code
  // was read from a RefusedError.
  const auto* r = errs::As<handshake::RefusedError>(err);
  setStateLocked(stateRefused, refusalReason(*r));
  refusedUntil_ = now() + refusedBackoff;
  lock.unlock();
  log_.Error("the node refused this device", "reason", rc.String());
  return true;
}

// The connect round.

asio::awaitable<void> Node::connect(Context ctx, std::vector<slotPtr> slots, udpDialPtr udp) {
  // Each dial sends one result, so this capacity leaves a place for every TrySend. The minimum of
  // 1 covers a round with only a UDP attempt.
  auto results = std::make_shared<rt::Chan<dialed>>(std::max<size_t>(slots.size(), 1));
  for (auto& sl : slots) {
    auto fn = [this, ctx, sl, results]() -> asio::awaitable<void> {
      auto d = co_await dialTransport(ctx, sl);
      results->TrySend(std::move(d));
    };
    group_.Go("node dial", nextLoop(), fn);
  }
  started round;
  auto udpResults = std::make_shared<rt::Chan<udpResult>>(1);
  std::shared_ptr<carrier::UDPAttempt> att;
  if (udp) {
    auto a = co_await startAttempt(ctx, udp, handshake::IntentNew, handshake::SessionID{});
    if (!a) {
      // udpFailed has already released the reservation; clearing udp below takes the attempt out
      // of the loop condition.
      if (udpFailed(udp, a.error())) round.stop = true;
      udp = nullptr;
    } else {
      att = *a;
      auto fn = [this, ctx, udp, att, udpResults]() { return awaitNew(ctx, udp, att, udpResults); };
      group_.Go("node udp new", ex_, fn);
    }
  }
  size_t outstanding = slots.size();
  // The loop runs on after a stop until each dial has reported and the UDP attempt is settled.
  // Leaving early would strand open connections and pending counts.
  while (outstanding > 0 || udp) {
    co_await (results->Ready() || udpResults->Ready());
    std::optional<udpResult> ur;
    std::optional<dialed> dr;
    // UDP is looked at first, so when both results are ready the UDP one opens the session and the
    // stream dial joins it on a later pass.
    if (auto r = udpResults->TryReceive()) {
      ur = std::move(r);
    } else if (auto got = results->TryReceive()) {
      outstanding--;
      dr = std::move(got);
      if (!dr->err) {
        mode_->roundConnected(dr->connect);
        // The stream carrier finished its transport handshake first: the
        // UDP attempt gives way unless its result is already on the way,
        // and then that result comes first.
        if (!round.stop && !round.sess && udp) {
          if (abandonNew(udp, att)) {
            udp = nullptr;
            att = nullptr;
          } else {
            // abandonNew failed because awaitNew had already claimed delivery and sends the result
            // right after that, so this wait is short.
            ur = co_await udpResults->Receive();
          }
        }
      }
    }
    // Handled before dr on purpose. With both in hand, the UDP result may fill round.sess, and the
    // stream connection below then joins that session instead of opening a second one.
    if (ur) {
      auto d = std::exchange(udp, nullptr);
      att = nullptr;
      if (round.stop) {
        if (ur->conn) (void)ur->conn->Close();
        releaseDial(d);
      } else {
        // Overwriting the whole round loses no session: a stream dial that could have opened one
        // first abandons the UDP attempt or takes its result.
        round = co_await newOverUDP(ctx, d, std::move(*ur));
      }
    }
    if (dr) {
      dialed d = std::move(*dr);
      if (d.err) {
        // The failed dial gives its slot back in joinFailedTCP even if the round has already
        // stopped.
        if (joinFailedTCP(d.sl, nullptr, d.err)) round.stop = true;
      } else if (round.stop) {
        (void)d.nc->Close();
        donePending(d.sl, nullptr, false);
      } else if (round.sess) {
        auto s = round.sess;
        auto id = round.id;
        auto inst = round.instance;
        auto fn = [this, ctx, d, s, id, inst]() { return joinDialed(ctx, d, s, id, inst, nullptr); };
        group_.Go("node join", ex_, fn);
      } else {
        round = co_await startSession(ctx, d);
      }
    }
    // After a stop the UDP attempt is no longer wanted. If it cannot be abandoned, its result is
    // on the way, so the loop stays and closes it.
    if (round.stop && udp && abandonNew(udp, att)) {
      udp = nullptr;
      att = nullptr;
    }
  }
  {
    // Cleared only when nothing of this round is outstanding, and before the notify, so the woken
    // task sees the round as over.
    std::lock_guard lock(mu_);
    connecting_ = false;
  }
  kick_.Notify();
}

}  // namespace vrx::client
