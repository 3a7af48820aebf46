#include "engine/internal/carrier/nodeudp.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/outbound/udp.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::carrier {

namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

uint32_t getU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

std::optional<ip::address> unmapped(const std::optional<ip::address>& a) {
  if (!a) return std::nullopt;
  return outbound::plainEndpoint(UDPAddr(*a, 0)).address();
}

}  // namespace

Result<std::shared_ptr<NodeUDPConn>> newNodeUDPConn(std::shared_ptr<PortSet> ps, size_t slot,
                                                    const NodeCarrierParams& p) {
  auto sealer = record::NewPacketSealer(p.Keys.Cipher, p.Keys.Send);
  if (!sealer) return errs::Errorf("carrier: node UDP carrier %d: %w", p.ID, sealer.error());
  auto opener = record::NewPacketOpener(p.Keys.Cipher, p.Keys.Recv);
  if (!opener) return errs::Errorf("carrier: node UDP carrier %d: %w", p.ID, opener.error());
  std::shared_ptr<NodeUDPConn> c(new NodeUDPConn());
  c->ps_ = std::move(ps);
  c->id_ = p.ID;
  c->number_ = p.Number;
  c->sealer_.emplace(std::move(*sealer));
  c->opener_.emplace(std::move(*opener));
  c->answered_ = p.Answered;
  c->cur_.key = nodePathKey{outbound::plainEndpoint(p.From), slot, unmapped(p.Local)};
  c->lastAuth_ = c->ps_->Clock().Now();
  // The search belongs to the carrier, so its callback cannot outlive it.
  NodeUDPConn* raw = c.get();
  c->pmtu_ = std::make_unique<PMTU>(c->cur_.key.from.address().is_v6(), [raw](int size) { raw->pmtuHole(size); });
  return c;
}

NodeUDPConn::~NodeUDPConn() {
  rt::StopAndSettle(idleTimer_.get());
  dropTaken();
  std::lock_guard lock(rmu_);
  if (rlen_ > 0) ps_->queued_.fetch_sub(static_cast<int64_t>(rlen_));
  for (auto& b : ring_) {
    if (b.capacity() > 0) ps_->put(std::move(b));
  }
  if (first_) ps_->put(std::move(*first_));
}

void NodeUDPConn::pmtuHole(int size) {
  ps_->log_->Warn("UDP carrier PMTU black hole", "carrier", id_, "size", size, "plpmtu", pmtu_->Size());
}

// The ring.

size_t NodeUDPConn::push(std::span<bufpool::Buffer> bs, bool& wake) {
  size_t n = 0;
  {
    std::lock_guard lock(rmu_);
    const size_t held = takenN_.load(std::memory_order_relaxed);
    const size_t room = rclosed_ || rlen_ + held >= nodeRingCarrier ? 0 : nodeRingCarrier - rlen_ - held;
    n = std::min(bs.size(), room);
    if (rlen_ + n > ring_.size()) {
      size_t size = std::max(nodeRingInitial, ring_.size());
      while (size < rlen_ + n) size *= 2;
      std::vector<bufpool::Buffer> grown(size);
      for (size_t i = 0; i < rlen_; i++) grown[i] = std::move(ring_[(rhead_ + i) % ring_.size()]);
      ring_ = std::move(grown);
      rhead_ = 0;
    }
    if (n > 0) wake = wake || rlen_ == 0;
    for (size_t i = 0; i < n; i++) ring_[(rhead_ + rlen_ + i) % ring_.size()] = std::move(bs[i]);
    rlen_ += n;
  }
  for (size_t i = n; i < bs.size(); i++) ps_->put(std::move(bs[i]));
  return n;
}

std::optional<bufpool::Buffer> NodeUDPConn::take() {
  size_t left = takenN_.load(std::memory_order_relaxed);
  if (left == 0) {
    std::lock_guard lock(rmu_);
    if (rlen_ == 0) return std::nullopt;
    left = std::min(rlen_, nodeTakeBatch);
    for (size_t i = 0; i < left; i++) {
      taken_[i] = std::move(ring_[rhead_]);
      rhead_ = (rhead_ + 1) % ring_.size();
    }
    rlen_ -= left;
    takenHead_ = 0;
    takenN_.store(left, std::memory_order_relaxed);
  }
  bufpool::Buffer b = std::move(taken_[takenHead_++]);
  takenN_.store(left - 1, std::memory_order_relaxed);
  ps_->queued_.fetch_sub(1);
  return b;
}

void NodeUDPConn::dropTaken() {
  const size_t left = takenN_.load(std::memory_order_relaxed);
  if (left == 0) return;
  for (size_t i = 0; i < left; i++) ps_->put(std::move(taken_[takenHead_ + i]));
  ps_->queued_.fetch_sub(static_cast<int64_t>(left));
  takenN_.store(0, std::memory_order_relaxed);
}

// Opening.

NodeUDPConn::opened NodeUDPConn::open(bufpool::Buffer& b, std::span<uint8_t> dst) {
  const size_t n = nodeMetaSize(b.data());
  uint64_t pn = getU32(b.data() + 5);
  bool old = opened_ && largest_ >= pn && largest_ - pn >= record::ReplayWindow;
  auto r = opener_->Open(dst, std::span<uint8_t>(b.data(), n), HeaderC2S, pn);
  if (!r) return opened{pn, std::nullopt, failed(r.error(), old)};
  // The reader stamps the time once it has taken what the ring held.
  authed_ = true;
  if (!opened_ || pn > largest_) {
    largest_ = pn;
    opened_ = true;
  }
  arrived(pn, b);
  return opened{pn, *r, {}};
}

Error NodeUDPConn::failed(const Error& err, bool old) {
  if (errs::Is(err, record::ErrReplay)) {
    (old ? ps_->tooOld_ : ps_->replayed_).fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  ps_->authFailed_.fetch_add(1, std::memory_order_relaxed);
  uint64_t n = authFailed_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n >= nodeAuthLimit) {
    return errs::Errorf("carrier: node UDP carrier %d: %d packets failed to authenticate: %w", id_, n,
                        record::ErrAuth);
  }
  return {};
}

// Confirmation and reading.

asio::awaitable<Result<void>> NodeUDPConn::Confirm(rt::Context ctx, rt::Duration within) {
  auto self = shared_from_this();
  rt::Clock& clock = ps_->Clock();
  const rt::TimePoint deadline = clock.Now() + within;
  for (;;) {
    if (auto b = take()) {
      auto o = open(*b, std::span<uint8_t>(b->data() + HeaderC2S, b->size() - HeaderC2S));
      if (o.err) {
        ps_->put(std::move(*b));
        (void)Close();
        co_return o.err;
      }
      if (!o.plain) {
        ps_->put(std::move(*b));
        continue;
      }
      {
        std::lock_guard lock(rmu_);
        if (rclosed_) {
          ps_->put(std::move(*b));
          co_return errNodeClosed;
        }
        firstOff_ = static_cast<size_t>(o.plain->data() - b->data());
        firstLen_ = o.plain->size();
        firstNum_ = o.pn;
        first_ = std::move(*b);
        hasFirst_.store(true, std::memory_order_release);
      }
      confirm(clock.Now(), clock.Wall());
      co_return Result<void>{};
    }
    if (isClosed_.load()) {
      dropTaken();
      co_return errNodeClosed;
    }
    size_t woke = 0;
    if (clock.Now() < deadline) {
      auto w = co_await (clock.SleepUntil(deadline) || ctx.Done() || closed_.Wait() || signal_.Ready());
      woke = w.index();
    }
    switch (woke) {
      case 0:
        ps_->unconfirmedExpired_.fetch_add(1, std::memory_order_relaxed);
        (void)Close();
        co_return errs::Errorf("carrier: node UDP carrier %d after %v: %w", id_, within, ErrUnconfirmed);
      case 1:
        (void)Close();
        co_return errs::Errorf("carrier: confirming node UDP carrier %d: %w", id_, ctx.Err());
      case 2:
        co_return errNodeClosed;
      default:
        signal_.TryTake();
    }
  }
}

void NodeUDPConn::confirm(rt::TimePoint now, rt::WallTime wall) {
  connect_.store((wall - answered_).count(), std::memory_order_release);
  lastAuth_ = now;
  pmtu_->Start(now);
}

void NodeUDPConn::countPath() {
  std::lock_guard lock(pmu_);
  if (!pclosed_ && !counted_) {
    counted_ = true;
    ps_->pathGained(cur_.key.port);
  }
}

asio::awaitable<Result<RecordIn>> NodeUDPConn::ReadRecord(std::span<uint8_t> buf) {
  // Kept from the first wait on: a record at hand costs no reference.
  std::shared_ptr<NodeUDPConn> self;
  if (hasFirst_.load(std::memory_order_acquire)) {
    std::lock_guard lock(rmu_);
    hasFirst_.store(false, std::memory_order_relaxed);
    if (first_) {
      size_t n = std::min(firstLen_, buf.size());
      std::memcpy(buf.data(), first_->data() + firstOff_, n);
      ps_->put(std::move(*first_));
      first_.reset();
      co_return RecordIn{firstNum_, buf.first(n)};
    }
  }
  for (;;) {
    if (isClosed_.load()) {
      dropTaken();
      co_return errNodeClosed;
    }
    if (auto b = take()) {
      auto o = open(*b, buf);
      ps_->put(std::move(*b));
      if (o.err) co_return o.err;
      if (o.plain) co_return RecordIn{o.pn, *o.plain};
      continue;
    }
    if (!self) self = shared_from_this();
    if (auto r = co_await wait(); !r) co_return r.error();
  }
}

asio::awaitable<Result<void>> NodeUDPConn::wait() {
  rt::Clock& clock = ps_->Clock();
  rt::TimePoint now = clock.Now();
  // A clock read for each record would cost more than the idle limit
  // needs: the packets just opened count from now, late by no more than
  // the time taken to open what the ring held.
  if (authed_) {
    authed_ = false;
    lastAuth_ = now;
  }
  rt::TimePoint deadline = lastAuth_ + nodeIdleAfter;
  if (now >= deadline) co_return errs::Errorf("carrier: node UDP carrier %d: %w", id_, ErrIdle);
  // The ring runs empty between most bursts: a timer and a wait on three
  // events each time would cost more than the records. The reader waits on
  // the ring's signal alone, which Close and one idle timer raise too; the
  // timer, set for the deadline of its time, is set again for a later one
  // only once it has fired.
  if (!idleArmed_.load(std::memory_order_acquire)) {
    idleArmed_.store(true, std::memory_order_release);
    std::weak_ptr<NodeUDPConn> weak = weak_from_this();
    idleTimer_ = clock.AfterFunc(deadline - now, [weak] {
      if (auto c = weak.lock()) {
        c->idleArmed_.store(false, std::memory_order_release);
        c->signal_.Notify();
      }
    });
  }
  co_await signal_.Ready();
  signal_.TryTake();
  if (isClosed_.load()) co_return errNodeClosed;
  co_return Result<void>{};
}

// Writing.

Result<outbound::PortWriter*> NodeUDPConn::writerFor(size_t port) {
  auto it = std::find_if(writers_.begin(), writers_.end(), [&](const auto& w) { return w.first == port; });
  if (it != writers_.end()) return it->second.get();
  auto w = ps_->newWriter(port);
  if (!w) return errs::Errorf("carrier: node UDP carrier %d: %w", id_, w.error());
  writers_.emplace_back(port, std::move(*w));
  return writers_.back().second.get();
}

Error NodeUDPConn::sendFailed(const Error& err, size_t port, int64_t size) {
  if (errs::Is(err, outbound::ErrWouldBlock)) {
    ps_->wouldBlock_.fetch_add(1, std::memory_order_relaxed);
    return errNodeWouldBlock;
  }
  if (errs::Is(err, outbound::ErrMsgSize)) {
    pmtu_->TooBig(static_cast<int>(size), ps_->Clock().Now());
    return errNodeTooLarge;
  }
  // A port bound anew after a stop needs a new writer.
  if (errs::Is(err, netconn::ErrClosed)) {
    std::erase_if(writers_, [&](const auto& w) { return w.first == port; });
  }
  return errs::Errorf("carrier: node UDP carrier %d: %w", id_, err);
}

asio::awaitable<Result<void>> NodeUDPConn::WriteRecord(uint64_t num, std::span<const uint8_t> framed) {
  if (isClosed_.load()) co_return errNodeClosed;
  if (framed.size() < framedReserve) co_return errFramed;
  const bool probe = probeArmed_ && num == probeNum_;
  const uint64_t token = probeTok_;
  if (probe) probeArmed_ = false;
  auto payload = framed.subspan(framedReserve);
  if (!probe && payload.size() > static_cast<size_t>(std::max(MaxRecord(), 0))) co_return errNodeTooLarge;
  auto here = co_await asio::this_coro::executor;
  std::unique_lock batch(batchMu_);
  if (sendErr_) co_return sendErr_;
  if (!probe) {
    // Ordinary records leave in batches: one system call for several, sent
    // once the writer has nothing more at hand.
    // The path changes only when another one is validated: a lock for
    // each record to copy it would cost more than the record's own work.
    if (!curKey_ || curChanges_.load(std::memory_order_acquire) != curSeen_) {
      std::lock_guard lock(pmu_);
      curKey_ = cur_.key;
      curSeen_ = curChanges_.load(std::memory_order_relaxed);
    }
    const nodePathKey& path = *curKey_;
    if (!wrote_ || *wrote_ != path) {
      wrote_ = path;
      pmtu_->PathFrom(num);
    }
    if (batchN_ > 0 && batchPath_ != path) flushLocked();
    if (batchN_ == 0) batchPath_ = path;
    auto w = writerFor(path.port);
    if (!w) co_return w.error();
    if (batch_.empty()) batch_.resize(outbound::sendBatch * bufpool::PacketSize);
    std::span<uint8_t> slot(batch_.data() + batchN_ * bufpool::PacketSize, bufpool::PacketSize);
    PutHeaderS2C(slot, static_cast<uint32_t>(num));
    auto sealed = sealer_->Seal(slot, HeaderS2C, num, payload);
    if (!sealed) co_return errs::Errorf("carrier: node UDP carrier %d, record %d: %w", id_, num, sealed.error());
    (void)ps_->keys_->MaskS2C(*sealed, wmask_);
    batched_[batchN_++] = *sealed;
    if (batchN_ == outbound::sendBatch) {
      flushLocked();
    } else if (!flushPosted_) {
      flushPosted_ = true;
      std::weak_ptr<NodeUDPConn> weak = weak_from_this();
      asio::post(here, [weak] {
        if (auto c = weak.lock()) {
          std::lock_guard lock(c->batchMu_);
          c->flushPosted_ = false;
          c->flushLocked();
        }
      });
    }
    co_return Result<void>{};
  }

  // A probe leaves on its own, after whatever waits in the batch, so that
  // its refusal is its own.
  if (batchN_ > 0) flushLocked();
  if (sendErr_) co_return sendErr_;
  PutHeaderS2C(wbuf_, static_cast<uint32_t>(num));
  auto sealed = sealer_->Seal(wbuf_, HeaderS2C, num, payload);
  if (!sealed) co_return errs::Errorf("carrier: node UDP carrier %d, record %d: %w", id_, num, sealed.error());
  (void)ps_->keys_->MaskS2C(*sealed, wmask_);
  const int64_t size = static_cast<int64_t>(sealed->size());
  const bool validation = (token & nodeTokenPMTU) == 0;

  std::optional<nodePathKey> path;
  {
    std::lock_guard lock(pmu_);
    if (!validation) {
      path = cur_.key;
    } else if (nodePath* c = candidateBySeqLocked(token / 2)) {
      if (size + c->sent > nodePathBudget * c->recv) {
        ps_->heldBack_.fetch_add(1, std::memory_order_relaxed);
        co_return errNodeHeldBack;
      }
      c->sent += size;
      path = c->key;
    }
  }
  // The probe's candidate is gone: nothing to send, and no fault.
  if (!path) co_return Result<void>{};
  if (!validation && (!wrote_ || *wrote_ != *path)) {
    wrote_ = *path;
    pmtu_->PathFrom(num);
  }
  auto w = writerFor(path->port);
  if (!w) co_return w.error();
  auto r = (*w)->WriteTo(*sealed, path->from, path->local);
  if (r) co_return Result<void>{};
  co_return sendFailed(r.error(), path->port, size);
}

void NodeUDPConn::flushLocked() {
  size_t first = 0;
  while (first < batchN_ && !isClosed_.load()) {
    auto w = writerFor(batchPath_.port);
    if (!w) {
      sendErr_ = w.error();
      break;
    }
    auto r = (*w)->WriteManyTo(std::span(batched_).subspan(first, batchN_ - first), batchPath_.from, batchPath_.local);
    first += r.Sent;
    if (!r.Err) break;
    Error err = sendFailed(r.Err, batchPath_.port, static_cast<int64_t>(batched_[first].size()));
    // A datagram above the path's size is lost alone, as are the rest when
    // the send buffer is full, the way the path would lose them.
    if (errs::Is(err, record::ErrTooLarge)) {
      first++;
      continue;
    }
    if (!errs::Is(err, record::ErrWouldBlock)) sendErr_ = err;
    break;
  }
  batchN_ = 0;
}

// Paths.

rt::Duration NodeUDPConn::ptoLocked() const {
  rt::Duration s = srtt_ > rt::Duration::zero() ? srtt_ : ConnectTime();
  return s + std::max<rt::Duration>(4 * rttvar_, nodeMinVar) + nodeAckDelay;
}

void NodeUDPConn::expireCandidatesLocked(rt::TimePoint now) {
  const rt::Duration limit = 3 * std::max<rt::Duration>(nodePathFloor, ptoLocked());
  for (auto& c : cands_) {
    if (c && now - c->created >= limit) {
      c.reset();
      ps_->validationFailures_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

nodePath* NodeUDPConn::candidateBySeqLocked(uint64_t seq) {
  for (auto& c : cands_) {
    if (c && c->seq == seq) return &*c;
  }
  return nullptr;
}

void NodeUDPConn::arrived(uint64_t pn, const bufpool::Buffer& b) {
  // Nearly every packet comes on the current path after a newest packet on
  // it: then all there is to note is its number, and the path lock for
  // each packet would cost more than the rest of this. Another task
  // validates a path only once the newest packet came on it, so while the
  // newest came on the current one, the path stays; the count of changes
  // checks that all the same. The trailer's bytes tell the path: decoding
  // its addresses for each packet cost more than the rest of this too.
  if (newestOnCur_ && curChanges_.load(std::memory_order_acquire) == readCurSeen_ &&
      std::memcmp(b.data() + nodeMetaPort, readCur_.data(), nodeMetaKeyLen) == 0) {
    if (pn > highest_.load(std::memory_order_relaxed)) highest_.store(pn, std::memory_order_relaxed);
    return;
  }
  const nodeMeta m = ps_->meta(b.Span());
  const nodePathKey& k = m.key;
  const size_t n = m.n;
  bool wake = false;
  {
    std::lock_guard lock(pmu_);
    const bool newest = !anyRecv_ || pn > highest_.load(std::memory_order_relaxed);
    if (newest) {
      highest_.store(pn, std::memory_order_relaxed);
      anyRecv_ = true;
      highestKey_ = k;
    }
    readCur_ = nodeKeyOf(cur_.key);
    readCurSeen_ = curChanges_.load(std::memory_order_relaxed);
    newestOnCur_ = anyRecv_ && highestKey_ == cur_.key;
    if (pclosed_ || k == cur_.key) return;
    const rt::TimePoint now = ps_->Clock().Now();
    expireCandidatesLocked(now);
    size_t slot = nodeCandidates;
    for (size_t i = 0; i < cands_.size(); i++) {
      if (cands_[i] && cands_[i]->key == k) slot = i;
    }
    if (slot == nodeCandidates) {
      // A late packet from before the last switch makes no candidate.
      if (pn < curSince_) return;
      slot = 0;
      for (size_t i = 0; i < cands_.size(); i++) {
        if (!cands_[i]) {
          slot = i;
          break;
        }
        if (cands_[i]->created < cands_[slot]->created) slot = i;
      }
      if (cands_[slot]) ps_->validationFailures_.fetch_add(1, std::memory_order_relaxed);
      cands_[slot] = nodePath{};
      cands_[slot]->key = k;
      cands_[slot]->seq = ++seq_;
      cands_[slot]->created = now;
    }
    nodePath& c = *cands_[slot];
    c.recv += static_cast<int64_t>(n);
    if (newest && c.acked) {
      validateLocked(slot, now);
      return;
    }
    wake = !c.want && !c.out;
    c.want = true;
  }
  if (wake) signalWriter();
}

void NodeUDPConn::validateLocked(size_t slot, rt::TimePoint now) {
  nodePath p = std::move(*cands_[slot]);
  cands_[slot].reset();
  p.want = false;
  p.out = false;
  nodePath old = std::move(cur_);
  cur_ = std::move(p);
  curChanges_.fetch_add(1, std::memory_order_release);
  curSince_ = highest_.load(std::memory_order_relaxed);
  ps_->validations_.fetch_add(1, std::memory_order_relaxed);
  if (cur_.key.from.address() != old.key.from.address()) {
    epoch_++;
    epochRTT_ = cur_.rtt;
    pmtu_->Reset(now);
  }
  if (counted_) {
    ps_->pathGained(cur_.key.port);
    ps_->pathLost(old.key.port);
  }
}

void NodeUDPConn::signalWriter() {
  std::shared_ptr<std::function<void()>> w;
  {
    std::lock_guard lock(wakeMu_);
    w = wake_;
  }
  if (w && *w) (*w)();
}

void NodeUDPConn::Attached(std::function<void()> wake) {
  if (!wake) return;
  std::lock_guard lock(wakeMu_);
  wake_ = std::make_shared<std::function<void()>>(std::move(wake));
}

ProbeWant NodeUDPConn::WantProbe(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar) {
  {
    std::lock_guard lock(pmu_);
    srtt_ = srtt;
    rttvar_ = rttvar;
    expireCandidatesLocked(now);
    for (auto& c : cands_) {
      if (!c || !c->want || c->out) continue;
      int64_t room = std::min<int64_t>(nodePathBudget * c->recv - c->sent, UDPBase);
      if (room >= nodeProbeMin) {
        return ProbeWant{static_cast<int>(room) - nodeOverheadS2C, 2 * c->seq, rt::Duration::zero(), true};
      }
      if (!c->held) {
        c->held = true;
        ps_->heldBack_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  rt::Duration s = srtt > rt::Duration::zero() ? srtt : ConnectTime();
  PMTUAdvice a = pmtu_->Next(now, s, rttvar);
  if (a.OK) {
    return ProbeWant{a.Size - nodeOverheadS2C, 2 * static_cast<uint64_t>(a.Size) + nodeTokenPMTU, rt::Duration::zero(),
                     true};
  }
  return ProbeWant{0, 0, a.Wait, false};
}

void NodeUDPConn::ProbeSent(uint64_t token, uint64_t num, rt::TimePoint now) {
  probeArmed_ = true;
  probeNum_ = num;
  probeTok_ = token;
  if (token & nodeTokenPMTU) {
    pmtu_->Sent(static_cast<int>(token / 2), num, now);
    return;
  }
  std::lock_guard lock(pmu_);
  if (nodePath* c = candidateBySeqLocked(token / 2)) {
    c->want = false;
    c->out = true;
    c->held = false;
    c->probeAt = now;
  }
}

void NodeUDPConn::ProbeDone(uint64_t token, bool acked, rt::TimePoint now) {
  if (token & nodeTokenPMTU) {
    if (acked) {
      pmtu_->Acked(static_cast<int>(token / 2), now);
    } else {
      pmtu_->Lost(static_cast<int>(token / 2), now);
    }
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(pmu_);
    nodePath* c = candidateBySeqLocked(token / 2);
    if (!c || pclosed_) return;
    if (acked) {
      c->out = false;
      c->acked = true;
      c->rtt = now - c->probeAt;
      if (anyRecv_ && highestKey_ == c->key) {
        for (size_t i = 0; i < cands_.size(); i++) {
          if (&*cands_[i] == c) {
            validateLocked(i, now);
            break;
          }
        }
      }
    } else if (c->out) {
      c->out = false;
      wake = c->want;
    }
  }
  if (wake) signalWriter();
}

void NodeUDPConn::Resolved(uint64_t num, int size, bool acked, rt::TimePoint now) {
  pmtu_->Resolved(num, size + nodeOverheadS2C, acked, now);
}

std::pair<uint64_t, rt::Duration> NodeUDPConn::PathEpoch() const {
  std::lock_guard lock(pmu_);
  return {epoch_, epochRTT_};
}

UDPAddr NodeUDPConn::RemoteAddr() const {
  std::lock_guard lock(pmu_);
  return cur_.key.from;
}

Result<void> NodeUDPConn::Close() {
  {
    // The writer that ends the carrier right after its last record (a
    // CLOSE) would otherwise lose it with the batch.
    std::lock_guard lock(batchMu_);
    if (!isClosed_.load() && batchN_ > 0) flushLocked();
  }
  if (isClosed_.exchange(true)) return {};
  closed_.Close();
  // The reader waits on the ring's signal only.
  signal_.Notify();
  {
    std::lock_guard lock(rmu_);
    rclosed_ = true;
    while (rlen_ > 0) {
      ps_->put(std::move(ring_[rhead_]));
      rhead_ = (rhead_ + 1) % ring_.size();
      rlen_--;
      ps_->queued_.fetch_sub(1);
    }
    if (first_) {
      ps_->put(std::move(*first_));
      first_.reset();
    }
  }
  ps_->unregister(id_, ps_->Clock().Wall());
  std::lock_guard lock(pmu_);
  pclosed_ = true;
  if (counted_) {
    counted_ = false;
    ps_->pathLost(cur_.key.port);
  }
  return {};
}

}  // namespace vrx::carrier
