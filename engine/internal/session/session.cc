/*
 * Keeps a session's lanes and streams and decides which lane sends for which stream. Attach adds
 * lanes, and OpenStream pins a new stream to one or, when pick finds none, lists it in unpinned_.
 * Work then goes through enqueue, which puts the stream in its home lane's ready queue, and for
 * bulk data in the bulk queue too, and wakes parked lanes. forget takes an ended stream out,
 * returns its budget and leaves a record in unsettled_ or settled_. mu_ guards this state: helpers
 * that do not lock it expect the caller to hold it, and a stream's own mu_ is taken after it.
 */
#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

#include <algorithm>

namespace vrx::session {

// The clock is dereferenced unchecked, as NewCore has ruled out null.
Session::Session(Config cfg)
    : cfg_(std::move(cfg)),
      peerSide_(cfg_.Role == RoleClient ? wire::FromNode : wire::FromClient),
      budget_(cfg_.Budget.get()),
      log_(cfg_.Logger ? cfg_.Logger.get() : &logx::Discard()),
      clock_(*cfg_.Clock),
      born_(clock_.Now()) {
  epochAt_ = noCarrierAt_ = born_;
  window_ = maxData_ = cfg_.Local.Session;
  peerMaxData_ = cfg_.Peer.Session;
  readSlack_ = std::max<uint64_t>(window_ / 2, 1);
  auto hand = [this](uint64_t flow, const wire::RawAddr& addr, std::span<const uint8_t> data) {
    contain("datagram handler", [&] { cfg_.Handlers.Datagram(flow, addr, data); });
  };
  orderState::ClosedFunc closed;
  if (cfg_.Handlers.FlowClosed) {
    closed = [this](uint64_t flow) { contain("flow closed handler", [&] { cfg_.Handlers.FlowClosed(flow); }); };
  }
  order_ = std::make_unique<orderState>(born_, std::move(hand), std::move(closed), [this] { orderSig_.Notify(); });
  order_->adopt(budget_);
}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::NewCore(Config cfg) {
  if (!cfg.Clock) throw std::invalid_argument("session: no clock");
  // The limit check comes before the cast, which would turn a larger window negative. The window
  // is reserved before the session exists, so a refusal leaves nothing to undo.
  if (!cfg.Budget || cfg.Local.Session > static_cast<uint64_t>(INT64_MAX) ||
      !cfg.Budget->TryReserve(static_cast<int64_t>(cfg.Local.Session)))
    return ErrBudget;
  return std::shared_ptr<Session>(new Session(std::move(cfg)));
}

Error Session::Err() const {
  std::lock_guard lock(mu_);
  return closeErr_;
}

int Session::Streams() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

int Session::Carriers() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(carriers_.size());
}

session::Stats Session::Stats() const {
  std::lock_guard lock(mu_);
  session::Stats s = stats_;
  addDatagramStats(s);
  return s;
}

uint64_t Session::windowReserved() const {
  std::lock_guard lock(mu_);
  return released_ ? 0 : window_ + extra_;
}

std::vector<lanePtr> Session::carrierList() const {
  std::lock_guard lock(mu_);
  return carriers_;
}

void Session::SetTCPMode(bool on) {
  std::lock_guard lock(mu_);
  if (cfg_.Role != RoleClient || tcpMode_ == on) return;
  tcpMode_ = on;
  if (!isClosing_) {
    rebalance();
    wakeAll();
  }
}

void Session::Goaway(wire::ErrorCode code) {
  std::lock_guard lock(mu_);
  if (cfg_.Role != RoleNode || isClosing_) return;
  needGoaway_ = true;
  goawayCode_ = code;
  wakeAll();
}

void Session::wakeAll() {
  for (auto& cs : carriers_) wakeLane(cs.get());
}

void Session::wakeControl() {
  for (auto& cs : carriers_) {
    if (controlCarrier(cs.get())) wakeLane(cs.get());
  }
}

void Session::wakeLane(carrierState* cs) {
  if (!cs->parked) return;
  cs->wokenAt = std::min(cs->wokenAt, clock_.Now());
  if (!deferredWakes_) {
    cs->wake.Notify();
    return;
  }
  for (auto& l : *deferredWakes_)
    if (l.get() == cs) return;
  // The list holds a shared pointer, so the lane lives until it is notified; one already gone from
  // carriers_ gets no wake.
  if (lanePtr l = sharedLane(cs)) deferredWakes_->push_back(std::move(l));
}

lanePtr Session::sharedLane(const carrierState* cs) const {
  for (auto& l : carriers_)
    if (l.get() == cs) return l;
  return nullptr;
}

carrierState* Session::laneByNumber(uint64_t n) const {
  for (auto& cs : carriers_)
    if (cs->id == n) return cs.get();
  return nullptr;
}

// Attaching counts as being heard, so a lane attached at 40 and silent since is passed over for
// one last heard at 30. At equal times a lane that never received goes before one that did. Null
// when there are no lanes.
carrierState* Session::stalest() const {
  carrierState* best = nullptr;
  rt::TimePoint bestAt{};
  for (auto& cs : carriers_) {
    rt::TimePoint heard = std::max({cs->attachedAt, cs->recvAt, cs->heardAt});
    if (!best || heard < bestAt || (heard == bestAt && cs->recvCount == 0 && best->recvCount != 0)) {
      best = cs.get();
      bestAt = heard;
    }
  }
  return best;
}

lanePtr Session::newCarrierState(CarrierPtr c, rt::TimePoint now) {
  auto cs = std::make_shared<carrierState>();
  cs->id = c->Number();
  cs->serial = ++nextSerial_;
  cs->dgram = c->Datagram();
  cs->attachedAt = cs->lastSendAt = now;
  cs->idleAfter = keepaliveAfter;
  if (auto* t = dynamic_cast<ConnectTimer*>(c.get())) cs->connect = t->ConnectTime();
  cs->c = std::move(c);
  return cs;
}

Result<void> Session::Attach(CarrierPtr c) {
  CarrierPtr evicted;
  {
    std::lock_guard lock(mu_);
    if (isClosing_) return ErrClosed;
    uint64_t number = c->Number();
    if (laneByNumber(number)) return ErrCarrierNumber;
    if (carriers_.size() >= MaxCarriers) {
      if (cfg_.Role == RoleClient) return ErrCarriers;
      carrierState* old = stalest();
      if (dropLocked(old, errEvicted)) evicted = old->c;
    }
    rt::TimePoint now = clock_.Now();
    lanePtr cs = newCarrierState(std::move(c), now);
    if (cs->dgram) newUDPState(cs.get(), now);
    cs->idleAfter = idleGap(cs.get());
    if (auto* o = dynamic_cast<ClockOffsetter*>(cs->c.get())) {
      // The RTT drain's grid runs on the node's clock.
      if (auto [off, ok] = o->ClockOffset(); ok) clockOffset_ = off;
    }
    // Checked before the new lane is listed. After a time without lanes, limits sent earlier may
    // not have arrived, so the session's and every stream's are marked for sending; msdQueued_
    // keeps a stream from being listed twice.
    if (carriers_.empty() && hadCarriers_) {
      needMaxData_ = true;
      for (auto& [id, st] : streams_) {
        st->needMSD_ = true;
        if (!st->msdQueued_) {
          st->msdQueued_ = true;
          msd_.push_back(st);
        }
      }
    }
    carriers_.push_back(cs);
    hadCarriers_ = true;
    noCarrierAt_ = {};
    rebalance();
    if (runner_) runner_->startLane(cs);
    udpAttached(cs);
    wakeAll();
  }
  // Close runs after mu_ is released: under it, a slow Close would hold up the whole session.
  if (evicted) evicted->Close();
  return {};
}

Result<StreamPtr> Session::OpenStream(const wire::Addr& dst, bool bulk, const flow::Meta* meta) {
  if (auto v = dst.Validate(); !v) return v.error();
  std::lock_guard lock(mu_);
  if (cfg_.Role == RoleNode) return ErrRole;
  if (isClosing_) return closeErr_;
  if (goawayRecv_) return ErrGoaway;
  // Ended streams whose end is not yet settled still count: with a limit of 100, 90 open and 10
  // unsettled ones refuse the next.
  if (streams_.size() + unsettled_.size() >= cfg_.MaxStreams) return ErrStreamLimit;
  auto st = std::make_shared<Stream>(shared_from_this(), nextID_, dst, bulk ? 1 : 0, true, clock_.Now());
  if (meta) {
    st->flow_ = *meta;
    st->hasFlow_ = true;
  }
  nextID_ += 2;
  st->needOpen_ = true;
  streams_.emplace(st->id_, st);
  pin(st);
  return st;
}

void Session::pin(const StreamPtr& st) {
  if (carrierState* lane = pick()) {
    pinTo(st, lane);
    return;
  }
  // The stream must have no home left: clearing the pointer adjusts neither a lane's pinned count
  // nor its ready queue.
  st->carrier_ = nullptr;
  if (!st->inUnpinned_) {
    st->inUnpinned_ = true;
    unpinned_.push_back(st);
  }
}

void Session::unhome(Stream& st) {
  if (!st.carrier_) return;
  carrierState* old = st.carrier_;
  old->pinned--;
  if (st.queued_) {
    auto& q = old->ready;
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (it->get() == &st) {
        // This drops the queue's reference; the caller must hold another, since st is written to
        // below.
        q.erase(it);
        break;
      }
    }
  }
  st.queued_ = false;
  st.carrier_ = nullptr;
}

void Session::pinTo(const StreamPtr& st, carrierState* lane) {
  if (st->carrier_ != lane) {
    unhome(*st);
    st->carrier_ = lane;
    lane->pinned++;
    // An open not yet acknowledged may be stuck on the old lane, so it is marked to go out on the
    // new one, unless a reset is queued.
    if (st->local_ && !st->openAcked_ && !st->resetQueued_) st->needOpen_ = true;
    st->queued_ = false;
  }
  enqueue(st);
}

void Session::enqueue(const StreamPtr& st) {
  // After the release nothing is sent, and a stream listed here again
  // would keep the session alive.
  if (st->gone_ || released_) return;
  bool wakeHome = true;
  if (isBulk(*st, clock_.Now()) && st->mayBulk() && sendState(*st).first) {
    if (st->bulkQueued_) {
      wakeStripers(*st);
    } else {
      queueBulk(st);
    }
    // Its data leaves from the bulk queue, which wakes the carriers that
    // take it: the home is woken only for the frames that it alone sends.
    // Every write to a relayed stream would wake it for nothing.
    wakeHome = st->needOpen_ || st->needReset_ || st->needEst_ || st->needBlocked_;
  }
  // A bulk stream is listed at its home even without a wake, so the lane can find it when it next
  // runs.
  enqueuePinned(st, wakeHome);
}

void Session::enqueuePinned(const StreamPtr& st, bool wake) {
  if (st->gone_ || released_) return;
  if (carrierState* home = st->carrier_) {
    if (!st->queued_) {
      st->queued_ = true;
      home->ready.push_back(st);
    }
    if (wake) wakeLane(home);
    return;
  }
  if (!st->inUnpinned_) {
    st->inUnpinned_ = true;
    unpinned_.push_back(st);
  }
}

void Session::maybeForget(const StreamPtr& st) {
  if (st->gone_) return;
  bool ended;
  {
    std::lock_guard lock(st->mu_);
    ended = st->closedNowLocked();
  }
  // forget locks st->mu_ itself, so the lock above is released first.
  if (ended) forget(st);
}

// Must run once per stream, with a pointer the caller owns: erasing the map's entry would leave a
// reference to that entry dangling. gone_ is set first so that enqueue ignores the stream from
// here on.
void Session::forget(const StreamPtr& st) {
  st->gone_ = true;
  if (st->bulkHeld_) {
    st->bulkHeld_ = false;
    bulkHeld_--;
  }
  streams_.erase(st->id_);
  unhome(*st);
  if (st->needReset_) queueOrphanReset(st->id_, st->resetCode_, st->resetFinal_);
  size_t chunks;
  uint64_t credited;
  bool sendDone;
  uint64_t end;
  {
    std::lock_guard lock(st->mu_);
    // Read before the reset below, which sets base to end and would make this comparison always
    // true.
    sendDone = st->finWanted_ && st->finAcked_ && st->snd_.base == st->snd_.end;
    end = st->snd_.end;
    chunks = st->snd_.reset();
    st->rcv_.discard();
    credited = st->credited_;
    st->credited_ = 0;
  }
  // 3 chunks and 1000 credited bytes give back 49152 + 1000 = 50152. Chunks that a reservation or
  // a loan still holds are not in the count.
  budget_->Release(static_cast<int64_t>(chunks * chunkSize + credited));
  extra_ -= std::min(extra_, credited);
  closedStream rec;
  rec.final = st->resetQueued_ ? st->resetFinal_ : end;
  rec.resetSent = st->resetQueued_;
  rec.peerCounted = true;
  rec.delivered = (st->resetQueued_ && st->resetAcked_) || (!st->resetQueued_ && sendDone);
  if (rec.delivered) {
    unsettled_.erase(st->id_);
    // Runs before the record is stored: it returns early for an id found in settled_, which would
    // then never enter the ring or be evicted.
    rememberSettled(st->id_);
    settled_[st->id_] = rec;
  } else {
    unsettled_[st->id_] = rec;
  }
}

// Once the ring is full, settledHead_ is its oldest slot. With room for 4, holding 1, 3, 5, 7,
// adding 9 evicts 1, puts 9 in slot 0 and moves the head to slot 1.
void Session::rememberSettled(uint64_t id) {
  if (settled_.count(id)) return;
  if (settledRing_.size() < settledMemory) {
    settledRing_.push_back(id);
    return;
  }
  settled_.erase(settledRing_[settledHead_]);
  settledRing_[settledHead_] = id;
  settledHead_ = (settledHead_ + 1) % settledMemory;
}

void Session::closedDelivered(uint64_t id) {
  auto it = unsettled_.find(id);
  if (it == unsettled_.end()) return;
  it->second.delivered = true;
  // Without peerCounted the record stays in unsettled_, marked delivered, and goes on counting
  // against the stream limit.
  if (it->second.peerCounted) {
    closedStream rec = it->second;
    unsettled_.erase(it);
    rememberSettled(id);
    settled_[id] = rec;
  }
}

// The list stays sorted by id with one entry each, which the binary search relies on; a second
// reset for an id replaces the first. The stream has no home any more, so all lanes are woken.
void Session::queueOrphanReset(uint64_t id, wire::ErrorCode code, uint64_t final) {
  auto it = std::lower_bound(orphans_.begin(), orphans_.end(), id,
                             [](const resetFrame& r, uint64_t v) { return r.id < v; });
  if (it != orphans_.end() && it->id == id) {
    it->code = code;
    it->final = final;
  } else {
    orphans_.insert(it, resetFrame{id, code, final});
  }
  wakeAll();
}

std::vector<CarrierInfo> Session::CarrierInfo() const {
  std::lock_guard lock(mu_);
  std::vector<session::CarrierInfo> out;
  // One clock reading serves all lanes, so their stalls can be compared.
  rt::TimePoint now = clock_.Now();
  for (auto& cs : carriers_) {
    session::CarrierInfo ci;
    ci.Carrier = cs->c;
    ci.Suspect = cs->suspect;
    ci.Draining = cs->drainSent || cs->peerDrain;
    ci.Return = ret_ == cs.get();
    ci.PeerReturn = peerRet_ == cs.get();
    ci.DatagramCarrier = cs->dgram;
    ci.Probe = cs->dgram && tcpMode_;
    ci.SRTT = cs->srtt;
    ci.MinRTT = cs->minRTT;
    ci.Stall = cs->stall(now);
    ci.InFlight = cs->inFlight;
    ci.Streams = cs->pinned;
    ci.Attached = cs->attachedAt;
    ci.LastAcked = cs->lastAckAt;
    ci.Delivered = cs->delivered;
    ci.Rate = cs->rateValid ? cs->rate.value() : 0;
    if (cs->udp) ci.UDP = cs->udp->core.count;
    out.push_back(std::move(ci));
  }
  return out;
}

}  // namespace vrx::session
