#include "engine/internal/carrier/udpconn.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/outbound/datagram.h"

namespace vrx::carrier {

namespace {

std::shared_ptr<logx::Logger> discardLogger() {
  // The discarding logger is a process-wide object; the owner is a no-op.
  return std::shared_ptr<logx::Logger>(&logx::Discard(), [](logx::Logger*) {});
}

constexpr bool isPMTUToken(uint64_t token) noexcept { return (token >> 62) == 1; }
constexpr int pmtuTokenSize(uint64_t token) noexcept { return static_cast<int>(token & (tokenPMTU - 1)); }

}  // namespace

Result<std::shared_ptr<UDPConn>> newUDPConn(SocketPtr sock, const UDPTarget& target, const handshake::Keys& keys,
                                            const handshake::Welcome& welcome, rt::Duration connect,
                                            rt::TimePoint now, asio::any_io_executor ex) {
  auto sealer = record::NewPacketSealer(keys.Cipher, keys.Send);
  if (!sealer) return sealer.error();
  auto opener = record::NewPacketOpener(keys.Cipher, keys.Recv);
  if (!opener) return opener.error();

  std::shared_ptr<UDPConn> c(new UDPConn());
  c->keys_ = target.Keys;
  c->id_ = welcome.CarrierID;
  c->number_ = welcome.Carrier;
  c->node_ = outbound::Unmap(target.Addr).address();
  c->sealer_.emplace(std::move(*sealer));
  c->opener_.emplace(std::move(*opener));
  c->dial_ = target.Dial ? target.Dial : dialOutbound;
  c->log_ = target.Log ? target.Log : discardLogger();
  c->clock_ = target.Clock ? target.Clock : &rt::RealClock();
  c->ex_ = std::move(ex);
  c->connect_ = connect;
  c->lastAuth_ = now;
  // The search belongs to the carrier, so the callback cannot outlive it.
  UDPConn* raw = c.get();
  c->pmtu_ = std::make_unique<PMTU>(c->node_.is_v6(), [raw](int size) { raw->pmtuHole(size); });
  c->watchSize(sock);
  c->cur_.store(std::make_shared<const udpPath>(udpPath{std::move(sock), target.Addr.port(), 0}));
  c->group_ = std::make_unique<safe::Group>("udp carrier", *c->clock_);
  return c;
}

UDPConn::~UDPConn() = default;

const PathPtr& UDPConn::writePath() {
  const uint64_t moved = pathsMoved_.load(std::memory_order_acquire);
  const uint64_t valid = validGen_.load(std::memory_order_acquire);
  if (wpath_ && moved == wpathMoved_ && valid == wpathValid_) return wpath_;
  wpathMoved_ = moved;
  wpathValid_ = valid;
  PathPtr pend = pending_.load();
  // A new port that has delivered an authenticated packet is used at once,
  // before the hop completes.
  wpath_ = pend && pend->gen < valid ? std::move(pend) : cur_.load();
  return wpath_;
}

asio::awaitable<Result<void>> UDPConn::WriteRecord(uint64_t num, std::span<const uint8_t> framed) {
  if (framed.size() < framedReserve) co_return errFramed;
  // Only this task replaces what it refers to, in a later record's write.
  const PathPtr& p = writePath();
  if (p->gen != wroteGen_) {
    wroteGen_ = p->gen;
    pmtu_->PathFrom(num);
  }
  size_t limit = static_cast<size_t>(pmtu_->Size() - packetOverheadC2S);
  // The path's socket is referred to, not copied, up to the first wait: a
  // copy for each record cost two atomic operations.
  const SocketPtr* sock = &p->sock;
  SocketPtr probeSock;
  bool probe = false;
  if (probeNum_.load(std::memory_order_acquire) == num + 1) {
    std::lock_guard lock(mu_);
    if (route_.set && route_.num == num) {
      probe = true;
      if (route_.sock) {
        probeSock = route_.sock;
        sock = &probeSock;
      }
      limit = route_.limit;
    }
    route_ = probeRoute{};
    probeNum_.store(0, std::memory_order_release);
  }
  auto payload = framed.subspan(framedReserve);
  if (payload.size() > limit) {
    tooLarge_.fetch_add(1, std::memory_order_relaxed);
    co_return errRecordTooLarge;
  }
  if (sendErr_) co_return sendErr_;
  // Ordinary records on the writer's own loop leave in batches: one system
  // call for several, sent once the writer has nothing more at hand.
  auto here = co_await asio::this_coro::executor;
  if (!probe && (*sock)->Batches(here)) {
    if (batchN_ > 0 && batchSock_ != *sock) flushBatch();
    if (batch_.empty()) batch_.resize(outbound::sendBatch * udpBufSize);
    std::span<uint8_t> slot(batch_.data() + batchN_ * udpBufSize, udpBufSize);
    PutHeaderC2S(slot, id_, static_cast<uint32_t>(num));
    auto sealed = sealer_->Seal(slot, HeaderC2S, num, payload);
    if (!sealed) co_return errs::Errorf("carrier: udp seal of record %d: %w", num, sealed.error());
    if (auto m = keys_->MaskC2S(*sealed, wmask_); !m) co_return errs::Errorf("carrier: udp seal of record %d: %w", num, m.error());
    batched_[batchN_++] = *sealed;
    if (batchSock_ != *sock) batchSock_ = *sock;
    batchThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (batchN_ == outbound::sendBatch) {
      flushBatch();
    } else if (!flushPosted_) {
      flushPosted_ = true;
      std::weak_ptr<UDPConn> weak = weak_from_this();
      asio::post(here, [weak] {
        if (auto c = weak.lock()) {
          c->flushPosted_ = false;
          c->flushBatch();
        }
      });
    }
    Result<void> ok;
    co_return ok;
  }
  // Whatever waits in the batch leaves ahead of this record.
  if (batchN_ > 0) flushBatch();
  PutHeaderC2S(wbuf_, id_, static_cast<uint32_t>(num));
  auto sealed = sealer_->Seal(wbuf_, HeaderC2S, num, payload);
  if (!sealed) co_return errs::Errorf("carrier: udp seal of record %d: %w", num, sealed.error());
  if (auto m = keys_->MaskC2S(*sealed, wmask_); !m) co_return errs::Errorf("carrier: udp seal of record %d: %w", num, m.error());

  const SocketPtr held = *sock;
  auto w = co_await held->Write(*sealed);
  if (w) {
    sent_.fetch_add(1, std::memory_order_relaxed);
    sentBytes_.fetch_add(sealed->size(), std::memory_order_relaxed);
    Result<void> ok;
    co_return ok;
  }
  if (errs::Is(w.error(), outbound::ErrWouldBlock)) {
    wouldBlock_.fetch_add(1, std::memory_order_relaxed);
    co_return errSendWouldBlock;
  }
  if (errs::Is(w.error(), outbound::ErrMsgSize)) {
    pmtu_->TooBig(static_cast<int>(sealed->size()), clock_->Now());
    tooLarge_.fetch_add(1, std::memory_order_relaxed);
    co_return errRecordTooLarge;
  }
  if (closed_.load(std::memory_order_acquire)) co_return w.error();
  PathPtr cur = cur_.load();
  // A broken hop socket must not fail the carrier.
  if ((probe && held != cur->sock) || p != cur) {
    wouldBlock_.fetch_add(1, std::memory_order_relaxed);
    co_return errSendWouldBlock;
  }
  co_return w.error();
}

void UDPConn::flushBatch() {
  size_t first = 0;
  while (first < batchN_) {
    auto r = batchSock_->SendNow(std::span(batched_).subspan(first, batchN_ - first));
    for (size_t i = first; i < first + r.Sent; i++) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      sentBytes_.fetch_add(batched_[i].size(), std::memory_order_relaxed);
    }
    first += r.Sent;
    if (!r.Err) break;
    if (errs::Is(r.Err, outbound::ErrMsgSize)) {
      pmtu_->TooBig(static_cast<int>(batched_[first].size()), clock_->Now());
      tooLarge_.fetch_add(1, std::memory_order_relaxed);
      first++;
      continue;
    }
    // A full send buffer loses the rest, as the path would under the same
    // load; so does a broken hop socket, which must not fail the carrier.
    const bool current = batchSock_ == cur_.load()->sock;
    if (errs::Is(r.Err, outbound::ErrWouldBlock) || !current || closed_.load(std::memory_order_acquire)) {
      wouldBlock_.fetch_add(batchN_ - first, std::memory_order_relaxed);
    } else {
      sendErr_ = r.Err;
    }
    break;
  }
  batchN_ = 0;
  batchSock_.reset();
}

UDPConn::opened UDPConn::open(std::span<uint8_t> dst, std::span<uint8_t> pkt, uint64_t gen) {
  if (pkt.size() > UDPMaxDatagram) {
    authFailed_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  auto h = keys_->UnmaskS2C(pkt, rmask_);
  if (!h || h->Flags != 0) {
    authFailed_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  auto pt = opener_->Open(dst, pkt, HeaderS2C, h->Number);
  if (!pt) {
    if (errs::Is(pt.error(), record::ErrReplay))
      replayed_.fetch_add(1, std::memory_order_relaxed);
    else
      authFailed_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // The reader stamps the time before it reads more.
  authed_ = true;
  received_.fetch_add(1, std::memory_order_relaxed);
  recvBytes_.fetch_add(pkt.size(), std::memory_order_relaxed);
  if (validGen_.load(std::memory_order_relaxed) < gen + 1) {
    validGen_.store(gen + 1, std::memory_order_release);
    // Wake the hop task at once: the new port is proven.
    PathPtr pend = pending_.load();
    if (pend && pend->gen == gen) pend->sock->SetReadDeadline(pastDeadline);
  }
  return {true, RecordIn{h->Number, *pt}};
}

// A clock read for each packet would cost more than the idle limit needs:
// the packets opened since the last stamp count from the next time the
// reader goes to the socket, late by no more than the time taken to open
// what it read ahead.
void UDPConn::stampAuth() {
  if (authed_) {
    authed_ = false;
    lastAuth_ = clock_->Now();
  }
}

asio::awaitable<Result<RecordIn>> UDPConn::ReadRecord(std::span<uint8_t> buf) {
  for (;;) {
    if (ringLen_.load(std::memory_order_acquire) > 0) {
      if (auto e = ringPop()) {
        std::span<uint8_t> pkt = e->pkt.Span();
        std::span<uint8_t> dst = buf.size() >= pkt.size() ? buf : std::span<uint8_t>(rbuf_);
        opened o = open(dst, pkt, e->gen);
        bufpool::PutPacket(std::move(e->pkt));
        if (o.ok) co_return o.rec;
        if (authFailed_.load(std::memory_order_relaxed) >= udpAuthLimit) co_return errAuthLimit;
        continue;
      }
    }
    if (const uint64_t moved = pathsMoved_.load(std::memory_order_acquire); !reading_ || moved != readingMoved_) {
      readingMoved_ = moved;
      if (PathPtr p = cur_.load(); p != reading_) {
        reading_ = p;
        readsHere_ = p->sock->Batches(co_await asio::this_coro::executor);
        readingGen_.store(p->gen + 1, std::memory_order_release);
        moved_.Notify();
        stampAuth();
        p->sock->SetReadDeadline(lastAuth_ + udpIdle);
        continue;
      }
    }
    // Only this task replaces reading_.
    const PathPtr& p = reading_;
    // A datagram the socket read ahead is taken at once: a read through the
    // socket's coroutines for each would cost more than opening it.
    Result<size_t> n = size_t{0};
    if (auto ahead = readsHere_ ? p->sock->TakeAhead(rbuf_) : std::nullopt) {
      n = *ahead;
    } else {
      stampAuth();
      n = co_await p->sock->Read(rbuf_);
    }
    if (!n) {
      if (closed_.load(std::memory_order_acquire)) co_return errs::Errorf("carrier: udp read: %w", outbound::ErrClosed);
      if (p != cur_.load()) continue;
      if (!isTimeout(n.error())) co_return n.error();
      if (clock_->Now() - lastAuth_ >= udpIdle) co_return ErrIdle;
      p->sock->SetReadDeadline(lastAuth_ + udpIdle);
      continue;
    }
    std::span<uint8_t> pkt = std::span<uint8_t>(rbuf_).first(*n);
    size_t plain = *n > HeaderS2C + record::TagLen ? *n - HeaderS2C - record::TagLen : 0;
    std::span<uint8_t> dst = buf.size() >= plain ? buf : pkt.subspan(std::min(*n, HeaderS2C));
    opened o = open(dst, pkt, p->gen);
    if (o.ok) co_return o.rec;
    if (authFailed_.load(std::memory_order_relaxed) >= udpAuthLimit) co_return errAuthLimit;
  }
}

void UDPConn::pushRing(bufpool::Buffer pkt, uint64_t gen) {
  bufpool::Buffer refused;
  bool first = false;
  {
    std::lock_guard lock(ringMu_);
    if (closed_.load(std::memory_order_acquire)) {
      refused = std::move(pkt);
    } else {
      if (ring_.empty()) ring_.resize(udpRingMax);
      if (ringN_ == udpRingMax) {
        refused = std::move(pkt);
        dropped_.fetch_add(1, std::memory_order_relaxed);
      } else {
        ring_[(ringHead_ + ringN_) % udpRingMax] = ringEntry{std::move(pkt), gen};
        ringN_++;
        ringLen_.store(ringN_, std::memory_order_release);
        first = ringN_ == 1;
      }
    }
  }
  if (refused.capacity()) bufpool::PutPacket(std::move(refused));
  // A reader blocked on the current socket drains the ring at once.
  if (first) cur_.load()->sock->SetReadDeadline(pastDeadline);
}

std::optional<ringEntry> UDPConn::ringPop() {
  std::lock_guard lock(ringMu_);
  if (ringN_ == 0) return std::nullopt;
  ringEntry e = std::move(ring_[ringHead_]);
  ringHead_ = (ringHead_ + 1) % udpRingMax;
  ringN_--;
  ringLen_.store(ringN_, std::memory_order_release);
  return e;
}

void UDPConn::watchSize(const SocketPtr& sock) {
  // A report names the datagram it is about, which need not be the one
  // written last: the search takes its sizes, not the next write's.
  std::weak_ptr<UDPConn> weak = weak_from_this();
  sock->OnTooBig([weak](outbound::TooBig r) {
    if (auto c = weak.lock()) c->pmtu_->Report(r.PathSize, r.Refused, c->clock_->Now());
  });
}

void UDPConn::pmtuHole(int size) {
  blackHoles_.fetch_add(1, std::memory_order_relaxed);
  log_->Warn("udp path mtu black hole", "size", size, "plpmtu", pmtu_->Size(), "port", Port());
}

Result<void> UDPConn::Close() {
  SocketPtr side;
  {
    std::lock_guard lock(mu_);
    if (isClosed_) return {};
    isClosed_ = true;
    closed_.store(true, std::memory_order_release);
    proberChanged();
    side = std::move(side_);
    side_.reset();
  }
  // The writer that ends the carrier right after its last record (a CLOSE)
  // closes it from its own loop, before the posted flush would run: the
  // record leaves now instead of being lost with the socket.
  if (batchThread_.load(std::memory_order_relaxed) == std::this_thread::get_id() && batchN_ > 0) flushBatch();
  done_.Close();
  auto err = cur_.load()->sock->Close();
  if (side) side->Close();
  std::vector<ringEntry> left;
  {
    std::lock_guard lock(ringMu_);
    for (; ringN_ > 0; ringN_--) {
      left.push_back(std::move(ring_[ringHead_]));
      ringHead_ = (ringHead_ + 1) % udpRingMax;
    }
    ringLen_.store(0, std::memory_order_release);
  }
  for (auto& e : left) bufpool::PutPacket(std::move(e.pkt));
  return err;
}

asio::awaitable<void> UDPConn::Wait() { co_await group_->Wait(); }

void UDPConn::Attached(std::function<void()> wake) {
  std::shared_ptr<HopGate> gate;
  {
    std::lock_guard lock(mu_);
    if (attached_ || isClosed_) return;
    attached_ = true;
    wake_ = std::move(wake);
    proberChanged();
    pmtu_->Start(clock_->Now());
    gate = gate_;
  }
  if (!gate) return;
  // The task holds the carrier until it has fully ended, so the group
  // outlives it.
  safe::Group::TaskFn task = [self = shared_from_this(), gate] { return hopLoop(self, gate); };
  group_->Go("udp carrier hops", ex_, std::move(task));
}

void UDPConn::SetHopGate(std::shared_ptr<HopGate> gate) {
  std::lock_guard lock(mu_);
  if (!attached_) gate_ = std::move(gate);
}

ProbeWant UDPConn::WantProbe(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar) {
  srtt_.store(srtt, std::memory_order_relaxed);
  // The session asks before every record it builds; nearly always the
  // search has nothing to send, and then neither lock is needed to know it.
  if (searchOnly_.load(std::memory_order_acquire)) {
    if (auto wait = pmtu_->Quiet(now)) return ProbeWant{0, 0, *wait, false};
  }
  std::lock_guard lock(mu_);
  if (isClosed_ || !attached_) return {};
  if (hop_.active) return hopWantLocked(now);
  PMTUAdvice adv = pmtu_->Next(now, srtt, rttvar);
  if (adv.OK) return ProbeWant{adv.Size - packetOverheadC2S, tokenPMTU | static_cast<uint64_t>(adv.Size), {}, true};
  return ProbeWant{0, 0, adv.Wait, false};
}

void UDPConn::ProbeSent(uint64_t token, uint64_t num, rt::TimePoint now) {
  std::lock_guard lock(mu_);
  if (isHopToken(token)) {
    if (!hopProbeSentLocked(token, num, now)) return;
  } else if (isPMTUToken(token)) {
    int size = pmtuTokenSize(token);
    pmtu_->Sent(size, num, now);
    route_ = probeRoute{true, num, nullptr, static_cast<size_t>(std::max(0, size - packetOverheadC2S))};
  } else {
    return;
  }
  probeNum_.store(num + 1, std::memory_order_release);
}

void UDPConn::ProbeDone(uint64_t token, bool acked, rt::TimePoint now) {
  if (isPMTUToken(token)) {
    int size = pmtuTokenSize(token);
    if (acked)
      pmtu_->Acked(size, now);
    else
      pmtu_->Lost(size, now);
  } else if (isHopToken(token)) {
    hopProbeDone(token, acked, now);
  }
}

void UDPConn::Resolved(uint64_t num, int size, bool acked, rt::TimePoint now) {
  int datagram = size + packetOverheadC2S;
  if (!acked && datagram <= UDPBase) {
    std::lock_guard lock(mu_);
    if (sizes_.seq != 0) sizes_.smallLost = true;
  }
  pmtu_->Resolved(num, datagram, acked, now);
}

void UDPConn::Suspect() { suspect_.Notify(); }

std::pair<uint64_t, rt::Duration> UDPConn::PathEpoch() const {
  std::lock_guard lock(mu_);
  return {epoch_, epochRTT_};
}

UDPStats UDPConn::Stats() const {
  PathPtr p = cur_.load();
  UDPStats s;
  s.PLPMTU = pmtu_->Size();
  s.Port = p->port;
  s.Hops = hops_.load(std::memory_order_relaxed);
  s.HopsFailed = hopsFailed_.load(std::memory_order_relaxed);
  s.PathValidated = p->gen < validGen_.load(std::memory_order_acquire);
  s.Sent = sent_.load(std::memory_order_relaxed);
  s.Received = received_.load(std::memory_order_relaxed);
  s.AuthFailed = authFailed_.load(std::memory_order_relaxed);
  s.Replayed = replayed_.load(std::memory_order_relaxed);
  s.WouldBlock = wouldBlock_.load(std::memory_order_relaxed);
  s.TooLarge = tooLarge_.load(std::memory_order_relaxed);
  s.BlackHoles = blackHoles_.load(std::memory_order_relaxed);
  return s;
}

UDPAddr UDPConn::RemoteAddr() const { return UDPAddr(node_, Port()); }

uint16_t UDPConn::Port() const { return cur_.load()->port; }

}  // namespace vrx::carrier
