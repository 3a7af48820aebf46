// Captured UDP associations: one per application socket, each opening one
// upstream through the engine's router, holding a few datagrams while it
// opens. The table keeps its associations in order of last use, so making
// room and the idle sweep take the oldest without a scan.
#include "engine/internal/capture/capture.h"
#include "engine/internal/capture/internal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vrx::capture {

using namespace boost::asio::experimental::awaitable_operators;

// The association holds its Capture strongly while the Capture's table holds the association, so
// leaving the table is what breaks the cycle. Its context derives from the Capture's, so
// cancelling that one ends this one too.
association::association(std::shared_ptr<Capture> cap, sockKey a, sockKey l)
    : c(std::move(cap)), app(a), listener(l) {
  auto [x, cancelFn] = rt::WithCancel(c->ctx_);
  ctx = x;
  cancel = cancelFn;
}

// Three outcomes: a real address is usable with or without a valid name, a known fake address is
// usable by name, and a fake address without a valid name is unusable. A fake name is also
// labelled, so that Reply accepts it as a source later.
association::nameOfResult association::nameOf(const IPAddr& a) {
  auto addr = toAsio(a);
  dns::LookupResult r = c->o_.Names->Lookup(addr);
  if (!r.Fake) {
    if (r.Ok && wire::ValidDomain(r.Name)) return {std::move(r.Name), false, true};
    return {{}, false, true};
  }
  if (!r.Ok || !wire::ValidDomain(r.Name)) return {{}, true, false};
  c->o_.Names->Touch(addr);
  label(r.Name);
  return {std::move(r.Name), true, true};
}

void association::label(const std::string& name) {
  {
    // The shared lock serves the repeated lookups of a known name. Two callers may both miss it,
    // but the second insert into the set changes nothing.
    std::shared_lock l(namesMu_);
    if (names_.count(name)) return;
  }
  std::unique_lock l(namesMu_);
  // A full set is emptied whole. Replies from a forgotten domain are then dropped until nameOf
  // labels that name again.
  if (names_.size() >= namesPerAssoc) names_.clear();
  names_.insert(name);
}

std::optional<wire::Addr> association::destOf(const IPAddr& a, uint16_t port, const nameOfResult& r) {
  if (!r.usable) {
    Capture::inc(c->n_.unknownFake);
    return std::nullopt;
  }
  wire::Addr d;
  d.Port = port;
  // A fake address must not reach the upstream, so the name goes alone. A real address goes with
  // its name, which may be empty.
  if (r.fake) {
    d.Domain = r.name;
  } else {
    d.IP = toWire(a);
    d.Domain = r.name;
  }
  return d;
}

// Caches the name of the last address alone; the port is not part of the key, since destOf adds it
// on each call. The cache has no lock, so two threads must not run this on one association at
// once.
std::optional<wire::Addr> association::dest(const IPAddr& a, uint16_t port, int64_t now) {
  if (!destSet_ || !(a == destIP_) || now - destAt_ >= std::chrono::nanoseconds(destRefresh).count()) {
    dest_ = nameOf(a);
    destIP_ = a;
    destAt_ = now;
    destSet_ = true;
  }
  return destOf(a, port, dest_);
}

std::optional<wire::Addr> association::lookupDest(const IPAddr& a, uint16_t port) {
  return destOf(a, port, nameOf(a));
}

// Gives back the capacity, not the payload size, because holdLocked reserved the capacity. It is
// read before the move empties the buffer.
void association::release(bufpool::Buffer b) {
  c->o_.Budget->Release(int64_t(b.capacity()));
  bufpool::Put(std::move(b));
}

// Requires mu_. The buffer is taken before the reservation because its capacity is known only
// then; if the budget refuses, it goes straight to the pool, as nothing was reserved for release
// to return.
bool association::holdLocked(const wire::Addr& dst, std::span<const uint8_t> payload) {
  if (nheld_ < heldPerAssociation) {
    auto buf = bufpool::Get(payload.size());
    if (c->o_.Budget->TryReserveKeeping(int64_t(buf.capacity()), c->o_.Budget->Limit() / 4)) {
      if (!payload.empty()) std::memcpy(buf.data(), payload.data(), payload.size());
      held_[nheld_].buf = std::move(buf);
      held_[nheld_].dst = dst;
      nheld_++;
      return true;
    }
    bufpool::Put(std::move(buf));
  }
  Capture::inc(c->n_.udpDropped);
  return false;
}

size_t association::releaseHeldLocked() {
  size_t n = nheld_;
  for (size_t i = 0; i < nheld_; i++) {
    release(std::move(held_[i].buf));
    held_[i].dst = {};
  }
  nheld_ = 0;
  return n;
}

// Sends directly once open, otherwise holds the datagram and starts at most one open task. A
// refused association drops traffic until retryAt_, then the next datagram begins a new attempt.
void association::send(const wire::Addr& dst, std::span<const uint8_t> payload, int64_t now) {
  std::lock_guard l(mu_);
  switch (state_) {
    case assocOpen:
      dg_->Send(dst, payload);
      return;
    case assocClosed:
      Capture::inc(c->n_.udpDropped);
      return;
    case assocRefused:
      if (now < retryAt_) {
        Capture::inc(c->n_.udpDropped);
        return;
      }
      state_ = assocOpening;
      [[fallthrough]];
    case assocOpening:
      break;
  }
  // opening_ tells a running open task apart from the mere state. If holding fails no task starts,
  // and the next datagram tries again.
  if (!holdLocked(dst, payload) || opening_) return;
  opening_ = true;
  c->group_.Go("capture association open", c->ex_, [self = shared_from_this()]() { return self->open(); });
}

asio::awaitable<void> association::open() {
  inbound::DatagramsPtr dg;
  // Declared outside the try so that a throwing Send still leaves the buffer where the handler can
  // return its reservation.
  bufpool::Buffer sending;
  try {
    auto meta = flow::New(flow::UDP, flow::TUN, toAddrPort(app), toAddrPort(listener), wire::Addr{});
    auto [got, err] = co_await c->o_.Associate(ctx, std::move(meta), nullptr, shared_from_this());
    dg = std::move(got);
    if (!err && !dg) err = inbound::ErrNoUpstream;
    std::unique_lock l(mu_);
    if (err) {
      c->log_.Debug("capture association refused", "app", toAddrPort(app).IP.String() + ":" + std::to_string(app.port),
                    "err", err);
      Capture::inc(c->n_.udpDropped, releaseHeldLocked());
      opening_ = false;
      if (closeWanted_) {
        state_ = assocClosed;
      } else {
        state_ = assocRefused;
        retryAt_ = c->now() + std::chrono::nanoseconds(refusedRetry).count();
      }
      co_return;
    }
    dg_ = dg;
    // The state stays assocOpening while the queue drains, so datagrams arriving while the lock is
    // released queue behind the older ones. With A, B and C held, A is taken, B and C move to
    // slots 0 and 1, and a new D lands in slot 2.
    while (nheld_ > 0 && !closeWanted_) {
      heldDatagram h = std::move(held_[0]);
      for (size_t i = 1; i < nheld_; i++) held_[i - 1] = std::move(held_[i]);
      nheld_--;
      l.unlock();
      sending = std::move(h.buf);
      dg->Send(h.dst, sending.Span());
      release(std::move(sending));
      l.lock();
    }
    opening_ = false;
    // end() ran while this task was opening and left the closing to it.
    if (closeWanted_) {
      releaseHeldLocked();
      state_ = assocClosed;
      dg_.reset();
      l.unlock();
      safe::Call("capture association close", [&] { dg->Close(); });
      co_return;
    }
    state_ = assocOpen;
  } catch (...) {
    abandon(dg, std::move(sending));
    throw;
  }
}

// Takes dg as an argument because the exception may come before dg_ is set. mu_ is released before
// amu_ is taken, so the two are not nested.
void association::abandon(inbound::DatagramsPtr dg, bufpool::Buffer sending) {
  if (sending.capacity()) release(std::move(sending));
  ended.store(true);
  cancel();
  {
    std::lock_guard l(mu_);
    state_ = assocClosed;
    opening_ = false;
    releaseHeldLocked();
    dg_.reset();
  }
  {
    std::lock_guard l(c->amu_);
    auto it = c->assocs_.find(app);
    // After an eviction the same socket may already have a new association under this key; that
    // one must stay.
    if (it != c->assocs_.end() && it->second.get() == this) {
      c->lru_.erase(lruIt);
      inTable = false;
      c->assocs_.erase(it);
    }
  }
  if (dg) safe::Call("capture association close", [&] { dg->Close(); });
}

// May be called again: a later call finds assocClosed and closes nothing. While open() runs, it
// just leaves closeWanted_ for that task, which alone has the upstream at that point.
void association::end() {
  ended.store(true);
  cancel();
  inbound::DatagramsPtr up;
  {
    std::lock_guard l(mu_);
    if (opening_) {
      closeWanted_ = true;
      return;
    }
    assocState was = state_;
    state_ = assocClosed;
    releaseHeldLocked();
    if (was == assocOpen) up = dg_;
    // The upstream holds this as its replier: let go of it.
    dg_.reset();
  }
  if (up) safe::Call("capture association close", [&] { up->Close(); });
}

bool association::Reply(const wire::RawAddr& src, std::span<const uint8_t> payload) {
  auto drop = [this] {
    Capture::inc(c->n_.replyDropped);
    return false;
  };
  if (ended.load() || src.Port == 0) return drop();
  IPAddr from;
  // A domain source must be one this association has looked up, and is turned back into the fake
  // address of the application's own family, the one the application sent to.
  if (src.Type == wire::AddrDomain) {
    {
      std::shared_lock l(namesMu_);
      if (names_.find(src.Domain) == names_.end()) return drop();
    }
    auto f = c->o_.Names->FakeOf(src.Domain);
    if (!f) return drop();
    if (app.ip.v6) {
      if (!f->V6) return drop();
      from = fromAsio(*f->V6);
    } else {
      from = fromAsio(f->V4);
    }
  } else {
    if (!src.IP.IsValid()) return drop();
    from = fromWire(src.IP);
    // One IP packet cannot mix families.
    if (from.v6 != app.ip.v6) return drop();
  }
  int64_t t = c->now();
  {
    // The time and the list position change under one lock, because the sweep stops at the first
    // association that is not idle.
    std::lock_guard l(c->amu_);
    last.store(t);
    c->touchLocked(*this);
  }
  return c->writeUDP(from, src.Port, app.ip, app.port, payload);
}

void Capture::touchLocked(association& a) {
  // Splicing keeps lruIt valid. Outside the table lruIt points to a removed node, hence the check.
  if (a.inTable) lru_.splice(lru_.begin(), lru_, a.lruIt);
}

std::shared_ptr<association> Capture::registerAssoc(const sockKey& app, const sockKey& listener, int64_t t) {
  auto a = std::make_shared<association>(shared_from_this(), app, listener);
  // Resolved before the table is touched, so an unknown fake address evicts nobody. It also fills
  // the cache: udp() asks again with the same t, an age of 0, and gets the stored name.
  if (!a->dest(listener.ip, listener.port, t)) {
    a->cancel();
    return nullptr;
  }
  a->last.store(t);
  std::shared_ptr<association> evicted;
  {
    std::lock_guard l(amu_);
    if (aended_) {
      a->cancel();
      inc(n_.udpDropped);
      return nullptr;
    }
    // assocFor released the lock after its own search, so another caller may have registered this
    // socket meanwhile. The first one wins.
    if (auto it = assocs_.find(app); it != assocs_.end()) {
      a->cancel();
      return it->second;
    }
    if (assocs_.size() >= maxAssocs_ && !lru_.empty()) {
      evicted = lru_.back();
      lru_.pop_back();
      evicted->inTable = false;
      assocs_.erase(evicted->app);
      inc(n_.evicted);
    }
    lru_.push_front(a);
    a->lruIt = lru_.begin();
    a->inTable = true;
    assocs_.emplace(app, a);
  }
  if (evicted) {
    // Ending closes the upstream, so it runs as a task of its own, outside amu_ and the packet
    // path.
    group_.Go("capture association end", ex_, [evicted]() -> asio::awaitable<void> {
      evicted->end();
      co_return;
    });
  }
  return a;
}

// The application's socket alone is the key: datagrams to other destinations share the
// association, and listener matters only when a new one is made.
std::shared_ptr<association> Capture::assocFor(const sockKey& app, const sockKey& listener, int64_t t) {
  {
    std::lock_guard l(amu_);
    if (auto it = assocs_.find(app); it != assocs_.end()) {
      it->second->last.store(t);
      touchLocked(*it->second);
      return it->second;
    }
  }
  return registerAssoc(app, listener, t);
}

void Capture::udp(const packet& p, std::span<const uint8_t> b) {
  if (own(p.dst)) {
    inc(n_.ownAddress);
    return;
  }
  sockKey app{p.src, p.srcPort};
  int64_t t = now();
  auto a = assocFor(app, {p.dst, p.dstPort}, t);
  if (!a) return;
  auto d = a->dest(p.dst, p.dstPort, t);
  if (!d) return;
  // p.end must be at least off, or the length wraps. With l4 = 20 and end = 33, off is 28 and the
  // payload is 5 bytes.
  size_t off = p.l4 + udpHeaderLen;
  a->send(*d, b.subspan(off, p.end - off), t);
}

void Capture::replayUDP(const sockKey& app, const sockKey& server, std::span<const uint8_t> payload) {
  int64_t t = now();
  auto a = assocFor(app, server, t);
  if (!a) return;
  // Bypasses the cache of dest, which belongs to the packet path.
  auto d = a->lookupDest(server.ip, server.port);
  if (!d) return;
  a->send(*d, payload, t);
}

asio::awaitable<void> Capture::sweep(Context ctx) {
  const int64_t idle = std::chrono::nanoseconds(assocIdle).count();
  while (!ctx.IsDone()) {
    co_await (clock_.Sleep(sweepEvery) || ctx.Done());
    if (ctx.IsDone()) break;
    int64_t t = now();
    std::vector<std::shared_ptr<association>> gone;
    {
      std::lock_guard l(amu_);
      // The oldest sits at the back, so the first one still in use ends the search.
      while (!lru_.empty() && t - lru_.back()->last.load() >= idle) {
        auto a = lru_.back();
        lru_.pop_back();
        a->inTable = false;
        assocs_.erase(a->app);
        gone.push_back(std::move(a));
      }
    }
    for (auto& a : gone) a->end();
  }
}

void Capture::endAssociations() {
  std::vector<std::shared_ptr<association>> all;
  {
    std::lock_guard l(amu_);
    // Set under the lock registerAssoc checks it with, so no association can enter the table after
    // this pass.
    aended_ = true;
    for (auto& a : lru_) {
      a->inTable = false;
      all.push_back(a);
    }
    lru_.clear();
    assocs_.clear();
  }
  for (auto& a : all) a->end();
}

}  // namespace vrx::capture
