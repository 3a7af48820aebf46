/*
 * Binds a set of UDP ports, reads each in its own loop and sorts datagrams by the carrier id in
 * their unmasked header. Data flows through readPort, route, enqueue and flushRouted into a
 * carrier's ring, and wakeRouted then notifies the carriers once per read. Readers find carriers
 * without a lock, in immutable buckets that are replaced under the id lock together with the id's
 * state. Run drives the lifetime: bind, retry, then close ports, wait for readers and close
 * carriers, in that order. Carriers report gained and lost paths, which move a port's socket
 * buffer between its idle and busy size against the byte budget.
 */
#include "engine/internal/carrier/portset.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/carrier/nodeudp.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/routes/routes.h"

namespace vrx::carrier {

namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// The logger is a shared global, so the deleter does nothing.
std::shared_ptr<logx::Logger> discardLog() {
  return std::shared_ptr<logx::Logger>(&logx::Discard(), [](logx::Logger*) {});
}

size_t bucketOf(uint32_t id) noexcept {
  static_assert((nodeLookupBuckets & (nodeLookupBuckets - 1)) == 0);
  // Multiplicative hashing keeps the product's top bits: a shift by 50 leaves 14 bits, 0 to 16383,
  // which matches the 16384 buckets. A larger table needs a smaller shift, or its upper buckets
  // stay empty.
  return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 50) & (nodeLookupBuckets - 1);
}

uint64_t random64() {
  // One generator per thread, so drawing a number needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Stores both families in 16 bytes, IPv4 in its v4-mapped IPv6 form; get16Addr undoes the mapping.
// A scope id is not kept.
void put16Addr(uint8_t* p, const ip::address& a) {
  auto v6 = a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
  auto b = v6.to_bytes();
  std::memcpy(p, b.data(), 16);
}

ip::address get16Addr(const uint8_t* p) {
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), p, 16);
  return routes::Unmap(ip::address(ip::address_v6(b)));
}

}  // namespace

void Packet::Release() {
  // The buffer goes back at its full capacity, not at the length it was last cut to. Clearing put_
  // below is what makes a second call do nothing.
  if (put_ && buf_.capacity() > 0) {
    buf_.SetLen(buf_.capacity());
    put_(std::move(buf_));
  }
  buf_ = bufpool::Buffer();
  Data = {};
  put_ = nullptr;
}

namespace {

// The path's part of a trailer at p, which stands for buf + nodeMetaPort.
void putNodeKey(uint8_t* p, size_t slot, const UDPAddr& from, const std::optional<ip::address>& local) {
  // Offsets are given from the buffer's start, so each is reduced by nodeMetaPort: the local
  // address at 1522 lands at p + 20. That lets the same code fill a whole buffer or a bare 37-byte
  // key.
  constexpr size_t at = nodeMetaPort;
  putU16(p + nodeMetaPort - at, static_cast<uint16_t>(slot));
  put16Addr(p + nodeMetaFrom - at, from.address());
  putU16(p + nodeMetaFPort - at, from.port());
  if (local) {
    put16Addr(p + nodeMetaLocal - at, *local);
  } else {
    // Pooled buffers still hold old bytes; without the zeros, equal paths without a local address
    // would compare as different keys.
    std::memset(p + nodeMetaLocal - at, 0, 16);
  }
  p[nodeMetaHasLo - at] = local ? 1 : 0;
}

}  // namespace

void putNodeMeta(std::span<uint8_t> buf, size_t n, size_t slot, const UDPAddr& from,
                 const std::optional<ip::address>& local) {
  putU16(buf.data() + nodeMetaLen, static_cast<uint16_t>(n));
  putNodeKey(buf.data() + nodeMetaPort, slot, from, local);
}

nodeKeyBytes nodeKeyOf(const nodePathKey& k) {
  nodeKeyBytes b;
  putNodeKey(b.data(), k.port, k.from, k.local);
  return b;
}

// Reads back what putNodeMeta wrote, so buf must reach past nodeMetaHasLo, at least 1539 bytes.
// The flag byte, not the zeros, decides whether there is a local address.
nodeMeta PortSet::meta(std::span<const uint8_t> buf) const {
  nodeMeta m;
  m.n = nodeMetaSize(buf.data());
  m.key.port = getU16(buf.data() + nodeMetaPort);
  m.key.from = UDPAddr(get16Addr(buf.data() + nodeMetaFrom), getU16(buf.data() + nodeMetaFPort));
  if (buf[nodeMetaHasLo] == 1) m.key.local = get16Addr(buf.data() + nodeMetaLocal);
  return m;
}

Result<std::shared_ptr<PortSet>> NewPortSet(PortSetConfig cfg) {
  if (!cfg.Keys) return errs::Errorf("%w: no UDP keys", ErrPortSet);
  if (!cfg.Budget) return errs::Errorf("%w: no buffer budget", ErrPortSet);
  if (cfg.Ports.empty()) return errs::Errorf("%w: no ports", ErrPortSet);
  if (cfg.Ports.size() > nodeMaxPorts) {
    return errs::Errorf("%w: %d ports, at most %d", ErrPortSet, cfg.Ports.size(), nodeMaxPorts);
  }
  // The constructor is private and open to this friend, which std::make_shared is not.
  std::shared_ptr<PortSet> ps(new PortSet());
  for (size_t i = 0; i < cfg.Ports.size(); i++) {
    uint16_t port = cfg.Ports[i];
    if (port == 0) return errs::Errorf("%w: port 0", ErrPortSet);
    // The map gives the slot index of a port number and catches duplicates at the same time:
    // emplace reports false for a number already there.
    if (!ps->byPort_.emplace(port, i).second) return errs::Errorf("%w: port %d given twice", ErrPortSet, port);
    auto s = std::make_unique<PortSet::portSlot>();
    s->num = port;
    s->idx = i;
    ps->slots_.push_back(std::move(s));
  }
  if (cfg.Listen) ps->listen_ = routes::Unmap(*cfg.Listen);
  ps->keys_ = cfg.Keys;
  ps->budget_ = cfg.Budget;
  ps->log_ = cfg.Log ? cfg.Log : discardLog();
  ps->clock_ = cfg.Clock ? cfg.Clock : &rt::RealClock();
  ps->get_ = [] { return bufpool::GetPacket(); };
  ps->put_ = [](bufpool::Buffer b) { bufpool::PutPacket(std::move(b)); };
  ps->lookup_ = std::make_unique<rt::AtomicShared<const PortSet::bucket>[]>(nodeLookupBuckets);
  // Every port counts as missing until bindMissing has run.
  ps->missing_.store(static_cast<int64_t>(cfg.Ports.size()));
  // Moved last, since the lines above still read cfg.
  ps->cfg_ = std::move(cfg);
  return ps;
}

PortSet::~PortSet() = default;

void PortSet::setBuffers(std::function<bufpool::Buffer()> get, std::function<void(bufpool::Buffer)> put) {
  get_ = std::move(get);
  put_ = std::move(put);
}

// The counters are loaded one by one, so the result is not a snapshot of a single moment.
PortSetStats PortSet::Stats() const {
  auto l = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  PortSetStats s;
  s.Bound = bound_.load();
  s.Missing = missing_.load();
  s.RefusedReservations = l(refused_);
  s.RingDrops = l(ringDrops_);
  s.Oversize = l(oversize_);
  s.Undersize = l(undersize_);
  s.WouldBlock = l(wouldBlock_);
  s.Validations = l(validations_);
  s.ValidationFailures = l(validationFailures_);
  s.HeldBack = l(heldBack_);
  s.UnknownID = l(unknownID_);
  s.AuthFailed = l(authFailed_);
  s.Replayed = l(replayed_);
  s.TooOld = l(tooOld_);
  s.UnconfirmedExpired = l(unconfirmedExpired_);
  return s;
}

// Running.

asio::awaitable<void> PortSet::Run(rt::Context ctx) {
  // Keeps the set alive while this coroutine is suspended, even if the caller drops its pointer.
  auto self = shared_from_this();
  // One Run at a time; a second waits for the first to return.
  while (!runMu_.try_lock()) co_await clock_->Sleep(10ms);
  std::unique_lock run(runMu_, std::adopt_lock);
  auto here = co_await asio::this_coro::executor;
  safe::Group readers("udp ports", *clock_);
  std::exception_ptr crash;
  try {
    bindMissing(ctx, readers, here);
    while (missing_.load() > 0 && !ctx.IsDone()) {
      // Ends at whichever comes first, so a cancelled context does not wait out the 10 s retry.
      co_await (ctx.Done() || clock_->Sleep(nodePortRetry));
      if (ctx.IsDone()) break;
      bindMissing(ctx, readers, here);
    }
    if (!ctx.IsDone()) co_await ctx.Done();
  } catch (...) {
    // A catch block cannot co_await, so the exception is kept, stop runs outside the handler, and
    // the exception is rethrown afterwards.
    crash = std::current_exception();
  }
  co_await stop(readers);
  if (crash) std::rethrow_exception(crash);
}

// Tries each slot without a connection and recounts the missing ones from zero, so it can be
// called again and again without touching ports already bound.
void PortSet::bindMissing(const rt::Context& ctx, safe::Group& readers, asio::any_io_executor here) {
  int64_t missing = 0;
  Error last;
  for (auto& sp : slots_) {
    portSlot& s = *sp;
    if (s.conn.load()) continue;
    // Once the context has ended nothing new is bound, but the remaining ports still count as
    // missing.
    if (ctx.IsDone()) {
      missing++;
      continue;
    }
    auto ex = cfg_.NextLoop ? cfg_.NextLoop() : here;
    ip::address a = listen_ ? *listen_ : ip::address(ip::address_v6::any());
    auto c = outbound::ListenUDPPort(ex, UDPAddr(a, s.num));
    if (!c) {
      missing++;
      last = c.error();
      continue;
    }
    // Stored before the reader starts, because readPort ends at once when it finds no connection.
    s.conn.store(*c);
    bound_.fetch_add(1);
    opened(s, *c);
    size_t idx = s.idx;
    // The loop function holds a reference of its own, so the set outlives its readers.
    auto self = shared_from_this();
    safe::Group::LoopFn fn = [self, idx](rt::Context c) { return self->readPort(std::move(c), idx); };
    readers.Loop(ctx, gofmt::Sprintf("udp port %d", s.num), ex, std::move(fn));
  }
  missing_.store(missing);
  if (missing > 0) {
    std::lock_guard lock(logMu_);
    auto now = clock_->Now();
    // Retries come every 10 s but the warning at most every 60 s, so about one failed round in six
    // is logged.
    if (!missingLogged_ || now - *missingLogged_ >= nodeMissingLog) {
      missingLogged_ = now;
      log_->Warn("UDP carrier ports not bound; retrying", "missing", missing, "bound", bound_.load(), "err", last);
    }
  }
}

void PortSet::opened(portSlot&, const std::shared_ptr<outbound::PortConn>& conn) {
  std::lock_guard lock(bufMu_);
  // The rings of all carriers share one reservation, made when the first port opens. If refused,
  // the flag stays false and the next port to open asks again; the port is used either way.
  if (!ringReserved_) {
    if (budget_->TryReserveKeeping(nodeRingReserve, 0)) {
      ringReserved_ = true;
    } else {
      refused_.fetch_add(1);
      log_->Warn("buffer budget refused the UDP packet rings", "bytes", nodeRingReserve);
    }
  }
  // One probe is enough for the whole set, as the kernel's cap is the same for each port.
  if (checkedRecv_) return;
  checkedRecv_ = true;
  if (auto r = conn->SetReadBuffer(nodePortBusyRecv); !r) {
    log_->Warn("UDP port receive buffer cannot be raised", "err", r.error());
    return;
  }
  // Reads the size the kernel granted, then returns the port to its idle size. Linux doubles a
  // requested receive buffer, so 2 MiB asked for is compared with the 4 MiB of nodePortReserve.
  auto got = conn->SocketBuffers();
  (void)conn->SetReadBuffer(nodePortIdleRecv);
  if (got && got->first < nodePortReserve) {
    log_->Warn("UDP port receive buffers are capped below their request; raise net.core.rmem_max", "requested",
               nodePortBusyRecv, "got", got->first);
  }
}

asio::awaitable<void> PortSet::stop(safe::Group& readers) {
  for (auto& s : slots_) {
    // Swapping in null before closing makes pending reads fail and tells each reader to leave its
    // loop; Wait below depends on that.
    if (auto c = s->conn.exchange(nullptr)) (void)c->Close();
  }
  co_await readers.Wait();
  // No connection is left by now, so Reply cannot make a new writer after this reset.
  for (auto& s : slots_) {
    std::lock_guard lock(s->replyMu);
    s->reply.reset();
  }
  bound_.store(0);
  missing_.store(static_cast<int64_t>(slots_.size()));
  // Carriers are collected from the buckets first and closed afterwards, outside the id lock.
  std::vector<std::shared_ptr<NodeUDPConn>> live;
  for (size_t i = 0; i < nodeLookupBuckets; i++) {
    if (auto b = lookup_[i].load()) {
      for (auto& [id, c] : *b) live.push_back(c);
    }
  }
  for (auto& c : live) (void)c->Close();
  // The ring reservation is returned last, after the carriers are closed; a later Run reserves it
  // anew.
  std::lock_guard lock(bufMu_);
  if (ringReserved_) {
    ringReserved_ = false;
    budget_->Release(nodeRingReserve);
  }
}

asio::awaitable<void> PortSet::readPort(rt::Context ctx, size_t idx) {
  portSlot& s = *slots_[idx];
  // The buffers a read did not fill wait here for the next one, as long
  // as datagrams keep coming.
  std::vector<outbound::PortConn::Packet> batch(nodeReadBatch);
  for (;;) {
    // Loaded anew for each read, so a null stored by stop is noticed.
    auto conn = s.conn.load();
    if (!conn || ctx.IsDone()) break;
    auto r = co_await conn->ReadPackets(get_, put_, batch);
    if (!r) {
      if (errs::Is(r.error(), netconn::ErrClosed) || ctx.IsDone()) break;
      readFailed(s.num, r.error());
      // The pause keeps a lasting socket error from turning into a busy loop.
      co_await (ctx.Done() || clock_->Sleep(nodeReadBackoff));
      continue;
    }
    for (size_t i = 0; i < *r; i++) {
      auto& p = batch[i];
      route(s, std::move(p.Buf), p.N, p.From, p.Local);
    }
    wakeRouted(s);
  }
  // Buffers that the last reads left unfilled go back to the pool when the reader ends.
  for (auto& p : batch) {
    if (p.Buf.capacity() > 0) put(std::move(p.Buf));
  }
}

void PortSet::readFailed(uint16_t port, const Error& err) {
  std::lock_guard lock(logMu_);
  auto now = clock_->Now();
  // The time is shared by all ports, so many failing together still give one line per 60 s.
  if (errLogged_ && now - *errLogged_ < nodeMissingLog) return;
  errLogged_ = now;
  log_->Warn("UDP carrier port read failed", "port", port, "err", err);
}

// Routing.

void PortSet::routeForTest(size_t port, bufpool::Buffer buf, size_t n, const UDPAddr& from,
                           const std::optional<ip::address>& local) {
  portSlot& s = *slots_.at(port);
  route(s, std::move(buf), n, from, local);
  wakeRouted(s);
}

void PortSet::flushRouted(portSlot& s) {
  if (s.pending.empty()) return;
  bool wake = false;
  // The ring refuses what it has no room for and gives it back itself.
  const size_t took = s.routed->push(s.pending, wake);
  // enqueue has already counted these datagrams in queued_, so those the ring refused are taken
  // off again.
  if (size_t refused = s.pending.size() - took; refused > 0) {
    queued_.fetch_sub(static_cast<int64_t>(refused));
    ringDrops_.fetch_add(refused, std::memory_order_relaxed);
  }
  s.pending.clear();
  // A read may bring A, B, A: the ring of A can then ask for a wake-up twice, and the search keeps
  // A listed once.
  if (wake && std::find(s.woken.begin(), s.woken.end(), s.routed) == s.woken.end()) s.woken.push_back(s.routed);
}

void PortSet::wakeRouted(portSlot& s) {
  flushRouted(s);
  // A carrier on another loop costs a wake-up of that loop each time: one
  // per read, however many of its datagrams the read brought.
  for (auto& c : s.woken) c->signal_.Notify();
  s.woken.clear();
  // The cached carrier must not outlast the read, or a closed one would be held and fed by the
  // next read.
  s.routed.reset();
}

// Takes ownership of buf and ends in one of three ways: queued for a carrier, lent to Unrouted, or
// given back to the pool. Runs on the port's reader alone, as it uses the slot's fields without a
// lock.
void PortSet::route(portSlot& s, bufpool::Buffer buf, size_t n, const UDPAddr& from,
                    const std::optional<ip::address>& local) {
  // A datagram that fills the whole buffer may have been cut short, so it is dropped as well.
  if (n > UDPMaxDatagram || n >= buf.size()) {
    oversize_.fetch_add(1, std::memory_order_relaxed);
    put(std::move(buf));
    return;
  }
  if (n < MinPacketC2S) {
    undersize_.fetch_add(1, std::memory_order_relaxed);
    put(std::move(buf));
    return;
  }
  std::span<uint8_t> dgram(buf.data(), n);
  auto h = keys_->UnmaskC2S(dgram, s.mask);
  // Unmasking has changed the datagram in place. A header with flags set is not carrier data and
  // takes the unrouted way below.
  if (h && h->Flags == 0) {
    // A read brings runs of one carrier's datagrams: its lookup holds for
    // the rest of the read.
    if (s.routedID != h->CarrierID || !s.routed) {
      // Pending datagrams belong to the previous carrier and must go into its ring before routed
      // changes. An unknown id leaves routed null, so the next datagram looks it up again.
      flushRouted(s);
      s.routed = lookup(h->CarrierID);
      s.routedID = h->CarrierID;
    }
    if (s.routed) {
      enqueue(std::move(buf), n, s, from, local);
      return;
    }
    unknownID_.fetch_add(1, std::memory_order_relaxed);
  }
  // Masking again restores the datagram exactly as it came.
  if (h) (void)keys_->UnmaskC2S(dgram, s.mask);
  if (!cfg_.Unrouted) {
    put(std::move(buf));
    return;
  }
  // The record is reused for each datagram, so a callback that wants to keep the buffer has to
  // move the packet out before returning.
  Packet& p = s.unrouted;
  p.buf_ = std::move(buf);
  p.put_ = put_;
  p.Data = std::span<uint8_t>(p.buf_.data(), n);
  p.From = from;
  p.Local = local;
  p.LocalPort = s.num;
  cfg_.Unrouted(p);
  // The callee owns the buffer; a record it left holding one gives it back.
  p.Release();
}

void PortSet::enqueue(bufpool::Buffer buf, size_t n, portSlot& s, const UDPAddr& from,
                      const std::optional<ip::address>& local) {
  // The trailer lies behind the datagram, so a shorter buffer has no room for it.
  if (buf.size() < bufpool::PacketSize) {
    oversize_.fetch_add(1, std::memory_order_relaxed);
    put(std::move(buf));
    return;
  }
  putNodeMeta(buf.Span(), n, s.idx, from, local);
  // Counts first and checks afterwards, so readers on several threads cannot pass the limit
  // together. With 8192 queued the sum is 8193, over nodeRingNode, and the count is taken back.
  if (queued_.fetch_add(1) + 1 > nodeRingNode) {
    queued_.fetch_sub(1);
    ringDrops_.fetch_add(1, std::memory_order_relaxed);
    put(std::move(buf));
    return;
  }
  // The read's datagrams for one carrier go into its ring under one lock.
  s.pending.push_back(std::move(buf));
}

// Needs no lock: the loaded bucket never changes, and the shared pointer keeps it alive during the
// scan even if a new one is published.
std::shared_ptr<NodeUDPConn> PortSet::lookup(uint32_t id) const {
  auto b = lookup_[bucketOf(id)].load();
  if (!b) return nullptr;
  for (const auto& [k, c] : *b) {
    if (k == id) return c;
  }
  return nullptr;
}

std::shared_ptr<NodeUDPConn> PortSet::lookupID(uint32_t id) const { return lookup(id); }

// Replies.

PortSet::portSlot* PortSet::slotOfPort(uint16_t port) {
  auto it = byPort_.find(port);
  return it == byPort_.end() ? nullptr : slots_[it->second].get();
}

Result<std::unique_ptr<outbound::PortWriter>> PortSet::newWriter(size_t slot) {
  portSlot& s = *slots_.at(slot);
  auto c = s.conn.load();
  if (!c) return errs::Errorf("carrier: UDP port %d not bound: %w", s.num, netconn::ErrClosed);
  return c->NewWriter();
}

Result<void> PortSet::Reply(const Packet& p, std::span<const uint8_t> datagram) {
  portSlot* s = slotOfPort(p.LocalPort);
  if (!s) return errs::Errorf("%w: reply on port %d outside the set", ErrPortSet, p.LocalPort);
  // Replies on one port share a writer, made at first use, and take turns here; different ports do
  // not wait for each other.
  std::lock_guard lock(s->replyMu);
  if (!s->reply) {
    auto w = newWriter(s->idx);
    if (!w) return w.error();
    s->reply = std::move(*w);
  }
  auto r = s->reply->WriteTo(datagram, p.From, p.Local);
  if (r) return {};
  if (errs::Is(r.error(), outbound::ErrWouldBlock)) wouldBlock_.fetch_add(1, std::memory_order_relaxed);
  // A port bound anew after a stop needs a new writer.
  if (errs::Is(r.error(), netconn::ErrClosed)) s->reply.reset();
  return errs::Errorf("carrier: reply on UDP port %d: %w", s->num, r.error());
}

// Carrier ids.

void PortSet::dropQuarantinedLocked() {
  nodeQuarantined q = quarantine_[qHead_];
  quarantine_[qHead_] = {};
  qHead_++;
  if (auto it = ids_.find(q.id); it != ids_.end() && it->second == nodeIDQuarantined) ids_.erase(it);
  if (qHead_ == quarantine_.size()) {
    quarantine_.clear();
    qHead_ = 0;
  } else if (qHead_ > 1024 && qHead_ > quarantine_.size() / 2) {
    quarantine_.erase(quarantine_.begin(), quarantine_.begin() + static_cast<ptrdiff_t>(qHead_));
    qHead_ = 0;
  }
}

// Ends the oldest quarantine before its time, to make room when the id table is full.
bool PortSet::evictQuarantinedLocked() {
  if (qHead_ == quarantine_.size()) return false;
  dropQuarantinedLocked();
  return true;
}

void PortSet::sweepIDsLocked(rt::WallTime now) {
  while (qHead_ < quarantine_.size() && quarantine_[qHead_].until <= now) dropQuarantinedLocked();
}

// The id stays in ids_, so it still counts towards nodeIDLimit and cannot be drawn again. Each
// entry gets the same 120 s, so the queue stays in order of expiry while the wall clock does not
// step back, and the sweep can stop at the first unexpired one.
void PortSet::quarantineLocked(uint32_t id, rt::WallTime now) {
  ids_[id] = nodeIDQuarantined;
  quarantine_.push_back({id, now + nodeIDQuarantine});
}

std::pair<uint32_t, bool> PortSet::ReserveID(rt::WallTime now) {
  std::lock_guard lock(idMu_);
  sweepIDsLocked(now);
  if (ids_.size() >= nodeIDLimit && !evictQuarantinedLocked()) return {0, false};
  // With fewer than 65536 of 2^32 ids held, a draw hits a taken one less than once in 65536 tries,
  // so 64 failures in a row are not expected. Zero is never handed out, as it marks failure.
  for (int i = 0; i < nodeIDTries; i++) {
    uint32_t id = static_cast<uint32_t>(random64() >> 32);
    if (id == 0 || ids_.contains(id)) continue;
    ids_[id] = nodeIDReserved;
    return {id, true};
  }
  return {0, false};
}

void PortSet::ReleaseID(uint32_t id, rt::WallTime now) {
  std::lock_guard lock(idMu_);
  sweepIDsLocked(now);
  // An id that has gone live or is already quarantined is left alone, so a late release does no
  // harm to a running carrier.
  if (auto it = ids_.find(id); it != ids_.end() && it->second == nodeIDReserved) quarantineLocked(id, now);
}

// Accepts a reserved id or one the table does not know; zero, live and quarantined ids are
// refused.
Result<void> PortSet::registerID(uint32_t id, std::shared_ptr<NodeUDPConn> c, rt::WallTime now) {
  std::lock_guard lock(idMu_);
  sweepIDsLocked(now);
  auto it = ids_.find(id);
  if (id == 0 || (it != ids_.end() && it->second != nodeIDReserved)) return errs::Errorf("%w: %d", ErrCarrierID, id);
  // A reserved id already has its place in the table; a new one alone needs room.
  if (it == ids_.end() && ids_.size() >= nodeIDLimit && !evictQuarantinedLocked()) {
    return errs::Errorf("%w: %d ids held", ErrCarrierID, ids_.size());
  }
  // State and lookup change under one lock, so an id is not live without its carrier being found,
  // nor the other way round, for anyone holding it.
  ids_[id] = nodeIDLive;
  publishLocked(id, std::move(c));
  return {};
}

void PortSet::unregister(uint32_t id, rt::WallTime now) {
  std::lock_guard lock(idMu_);
  sweepIDsLocked(now);
  auto it = ids_.find(id);
  // A second call finds the id quarantined or gone and does nothing, so the quarantine is not
  // extended.
  if (it == ids_.end() || it->second != nodeIDLive) return;
  quarantineLocked(id, now);
  publishLocked(id, nullptr);
}

// Builds a new bucket without the id, adds c unless it is null, and swaps it in, so readers see
// the old or the new list whole. The copy stays small: 65536 ids over 16384 buckets average four
// each.
void PortSet::publishLocked(uint32_t id, std::shared_ptr<NodeUDPConn> c) {
  auto& slot = lookup_[bucketOf(id)];
  auto old = slot.load();
  auto next = std::make_shared<bucket>();
  next->reserve((old ? old->size() : 0) + 1);
  if (old) {
    for (const auto& e : *old) {
      if (e.first != id) next->push_back(e);
    }
  }
  if (c) next->emplace_back(id, std::move(c));
  slot.store(next->empty() ? nullptr : bucketPtr(std::move(next)));
}

Result<std::shared_ptr<NodeUDPConn>> PortSet::NewCarrier(const NodeCarrierParams& p) {
  portSlot* s = slotOfPort(p.LocalPort);
  if (!s) return errs::Errorf("%w: carrier on port %d outside the set", ErrPortSet, p.LocalPort);
  auto c = newNodeUDPConn(shared_from_this(), s->idx, p);
  if (!c) return c.error();
  // Set before registerID, since a reader can find the carrier as soon as it is published.
  if (auto conn = s->conn.load()) (*c)->ex_ = conn->Executor();
  if (auto r = registerID(p.ID, *c, clock_->Wall()); !r) {
    (*c)->isClosed_.store(true);  // never live: its close must not touch the id
    return r.error();
  }
  // The port's buffer grows as the carrier is made rather than at its first
  // record: a client opens with a full window of records at once, more than
  // an idle port's buffer holds while the carrier waits for confirmation.
  (*c)->countPath();
  return *c;
}

// Receive buffers by use.

void PortSet::pathGained(size_t slot) {
  // Callers already hold their carrier's path lock, so nothing done under this lock may take a
  // path lock.
  std::lock_guard lock(bufMu_);
  portSlot& s = *slots_.at(slot);
  s.paths++;
  // The count can still be zero or below if a loss was counted ahead of its gain; no memory is
  // reserved then.
  if (s.paths <= 0 || s.raised) return;
  // A quarter of the budget is passed as the part to keep. After a refusal raised stays false, so
  // the next path gained on this port tries again.
  if (!budget_->TryReserveKeeping(nodePortReserve, budget_->Limit() / 4)) {
    refused_.fetch_add(1);
    return;
  }
  s.raised = true;
  if (auto c = s.conn.load()) {
    if (auto r = c->SetReadBuffer(nodePortBusyRecv); !r) {
      log_->Warn("UDP port receive buffer cannot be raised", "port", s.num, "err", r.error());
    }
  }
}

void PortSet::pathLost(size_t slot) {
  std::lock_guard lock(bufMu_);
  portSlot& s = *slots_.at(slot);
  s.paths--;
  // Going from two paths to one changes nothing; from one to zero gives back the 4 MiB and shrinks
  // the socket buffer to 16384 bytes. A port that was never raised has nothing to return.
  if (s.paths > 0 || !s.raised) return;
  s.raised = false;
  budget_->Release(nodePortReserve);
  if (auto c = s.conn.load()) (void)c->SetReadBuffer(nodePortIdleRecv);
}

}  // namespace vrx::carrier
