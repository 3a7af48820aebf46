/*
 * Relays datagrams between a session's client and outside hosts, with one UDP socket per flow. A
 * client datagram enters at fromClient, which checks an address at once or passes a name to the
 * cache, where the datagram may be held until resolved runs; then the flow is found or opened and
 * the payload written. Answers return through the flow's read loop and leave by the sink. The host
 * shares ports, counters and back-off among its tables, while mu_ guards a table's maps. The owner
 * must call closeAll, since running readers keep the table alive.
 */
#include "engine/internal/node/flows.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/node/destination.h"
#include "engine/internal/outbound/datagram.h"

namespace vrx::node {

using namespace boost::asio::experimental::awaitable_operators;
namespace ip = boost::asio::ip;
using udp = ip::udp;

namespace {

wire::IP toWire(const ip::address& a) {
  if (a.is_v4()) return wire::IP::V4(a.to_v4().to_bytes());
  return wire::IP::V6(a.to_v6().to_bytes());
}

// Only ASCII letters change, whatever the locale, so Example.COM and example.com share one cache
// entry and one queue of held datagrams.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

// The port pool.

portPool::portPool(uint16_t low, uint16_t high) {
  if (low > high) return;
  ring_.reserve(size_t(high - low) + 1);
  // The counter is wider than a port: with high at 65535 a 16-bit one would wrap to 0 and the loop
  // would never end.
  for (uint32_t p = low; p <= high; p++) ring_.push_back(uint16_t(p));
  n_ = ring_.size();
}

// Ports leave at the head and return at the tail, so a port just closed is reused last. With 5, 6
// and 7 in the pool, taking 5 and putting it back makes the next ones 6, 7 and 5.
std::optional<uint16_t> portPool::take() {
  std::lock_guard lock(mu_);
  if (n_ == 0) return std::nullopt;
  uint16_t p = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  n_--;
  return p;
}

void portPool::put(uint16_t port) {
  std::lock_guard lock(mu_);
  // A pool built from an inverted range has an empty ring and also stops here, before the
  // remainder by zero below.
  if (n_ == ring_.size()) return;
  ring_[(head_ + n_) % ring_.size()] = port;
  n_++;
}

std::string flowStats::String() const {
  std::string s = "live=" + std::to_string(live);
  for (size_t i = 0; i < flowCounts; i++) {
    if (counts[i] == 0) continue;
    s += " ";
    s += flowCountNames[i];
    s += "=" + std::to_string(counts[i]);
  }
  return s;
}

// The host.

flowHost::flowHost(flowHostOptions o)
    : o_(std::move(o)), clock_(o_.clock ? *o_.clock : rt::RealClock()), ports_(o_.low, o_.high) {
  if (o_.bind) o_.bind = unmapped(*o_.bind);
}

std::shared_ptr<flowTable> flowHost::newTable(Context parent) { return std::make_shared<flowTable>(*this, parent); }

bool flowHost::reaches(const ip::address& in) const {
  ip::address a = unmapped(in);
  if (!o_.bind || (o_.bind->is_v6() && o_.bind->is_unspecified())) return true;
  return o_.bind->is_v4() ? a.is_v4() : a.is_v6();
}

bool flowHost::usable(const ip::address& a) const {
  return (allowPrivate() || !forbidden(a)) && reaches(a);
}

flowStats flowHost::stats() const {
  flowStats s;
  s.live = live_.load();
  for (size_t i = 0; i < flowCounts; i++) s.counts[i] = counts_[i].load(std::memory_order_relaxed);
  return s;
}

Result<std::shared_ptr<outbound::UDPConn>> flowHost::listen(uint16_t port, asio::any_io_executor ex) {
  ip::address bind = o_.bind ? *o_.bind : ip::address(ip::address_v6::any());
  return outbound::ListenUDPOn(std::move(ex), udp::endpoint(bind, port), 0);
}

// The back-off belongs to the host, so one failure makes create refuse new flows in every table
// until the stored tick. Flows already open go on.
void flowHost::failed(const Error& err) {
  count(dropCreateFailed);
  backoffUntil_.store((now() + flowBackoff).time_since_epoch().count());
  std::lock_guard lock(warnMu_);
  auto [suppressed, ok] = warned_.allow(now(), flowWarnEvery);
  if (ok)
    o_.log->Warn("cannot open a socket for a datagram flow; new flows wait", "backoff",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(flowBackoff), "err", err, "suppressed",
                 suppressed);
}

asio::awaitable<void> flowHost::report(Context ctx) {
  flowStats last;
  while (!ctx.IsDone()) {
    co_await (clock_.Sleep(flowLogEvery) || ctx.Done());
    if (ctx.IsDone()) break;
    flowStats now = stats();
    if (now == last) continue;
    o_.log->Info("datagram flows", "stats", now);
    last = now;
  }
}

// The table.

flowTable::flowTable(flowHost& host, Context parent) : host_(host) {
  std::tie(ctx_, cancel_) = rt::WithCancel(parent);
}

flowTable::~flowTable() { cancel_(); }

void flowTable::setSink(std::shared_ptr<datagramSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

int64_t flowTable::nowTicks() const { return host_.now().time_since_epoch().count(); }

void flowTable::fromClient(uint64_t id, const wire::RawAddr& dst, std::span<const uint8_t> payload) {
  if (dst.Type == wire::AddrDomain) {
    toName(id, dst.Domain, dst.Port, payload);
    return;
  }
  if (!dst.IP.IsValid()) {
    host_.count(dropForbiddenDestination);
    return;
  }
  ip::address a = fromWire(dst.IP);
  if (!host_.allowPrivate() && forbidden(a)) {
    host_.count(dropForbiddenDestination);
    return;
  }
  if (!host_.reaches(a)) {
    host_.count(dropFamily);
    return;
  }
  std::unique_lock lock(mu_);
  if (auto f = flowLocked(lock, id)) send(*f, payload, udp::endpoint(a, dst.Port));
}

void flowTable::toName(uint64_t id, std::string_view name, uint16_t port, std::span<const uint8_t> payload) {
  // A name longer than a host name may be, or with bytes no host name has,
  // would resolve some other host: it fails as a failed lookup does.
  if (!validDialName(name)) {
    host_.count(dropNameFailed);
    return;
  }
  std::string key = lower(name);
  std::unique_lock lock(mu_);
  if (closed_) {
    host_.count(dropClosed);
    return;
  }
  if (!names_) {
    outbound::NameCacheOptions o;
    o.Names = maxFlowNames;
    o.InFlight = maxFlowLookups;
    o.Resolve = host_.o_.resolve;
    o.Allow = [h = &host_](const ip::address& a) { return h->usable(a); };
    // The table owns the cache, so a strong pointer in the callback would form a cycle; the weak
    // one also lets an answer come after the table is gone. The host is held by plain pointer in
    // Allow and must outlive the cache.
    std::weak_ptr<flowTable> self = weak_from_this();
    o.Done = [self](const std::string& n, const ip::address&, bool) {
      if (auto t = self.lock()) t->resolved(n);
    };
    names_ = std::make_shared<outbound::NameCache>(ctx_, host_.o_.ex, std::move(o), host_.clock_);
  }
  // Done leads to resolved, which takes mu_, so the cache must not call it from inside this
  // lookup.
  auto [addr, state] = names_->Lookup(key);
  switch (state) {
    case outbound::NameFailed:
      host_.count(dropNameFailed);
      return;
    case outbound::NameBusy:
      host_.count(dropNameBusy);
      return;
    case outbound::NamePending:
      holdLocked(key, id, port, payload);
      return;
    case outbound::NameResolved:
      break;
  }
  if (held_.count(key)) {
    // Datagrams of this name still wait: this one goes behind them.
    holdLocked(key, id, port, payload);
    return;
  }
  udp::endpoint to(addr, port);
  if (auto f = flowLocked(lock, id)) {
    label(*f, key, to);
    send(*f, payload, to);
  }
}

void flowTable::holdLocked(const std::string& key, uint64_t id, uint16_t port, std::span<const uint8_t> payload) {
  auto it = held_.find(key);
  if (it == held_.end() && held_.size() >= maxHeldNames) {
    host_.count(dropHeldOverflow);
    return;
  }
  if (it != held_.end() && it->second.dg.size() >= maxHeldPerName) {
    host_.count(dropHeldOverflow);
    return;
  }
  auto buf = bufpool::Get(payload.size());
  auto& budget = *host_.o_.budget;
  // The charge is the buffer's capacity, not the payload's size, because release gives back the
  // capacity and the two must match.
  if (!budget.TryReserveKeeping(int64_t(buf.capacity()), budget.Limit() / 4)) {
    bufpool::Put(std::move(buf));
    host_.count(dropNoBudget);
    return;
  }
  std::copy(payload.begin(), payload.end(), buf.data());
  held_[key].dg.push_back(heldDatagram{id, port, std::move(buf)});
}

void flowTable::release(heldDatagram& d) {
  host_.o_.budget->Release(int64_t(d.data.capacity()));
  bufpool::Put(std::move(d.data));
}

// Sends the queue in order, taking mu_ anew for each datagram. The entry stays in held_ while its
// last datagram is being sent, so that one arriving meanwhile joins the queue and goes out on the
// next turn instead of overtaking.
void flowTable::resolved(const std::string& key) {
  for (;;) {
    std::unique_lock lock(mu_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    if (it->second.dg.empty() || !names_) {
      held_.erase(it);
      return;
    }
    heldDatagram d = std::move(it->second.dg.front());
    it->second.dg.erase(it->second.dg.begin());
    auto [addr, state] = names_->Lookup(key);
    if (state == outbound::NameResolved) {
      udp::endpoint to(addr, d.port);
      if (auto f = flowLocked(lock, d.flow)) {
        label(*f, key, to);
        send(*f, std::span<const uint8_t>(d.data.data(), d.data.size()), to);
      }
    } else {
      lock.unlock();
      host_.count(dropNameFailed);
    }
    release(d);
  }
}

// Call with mu_ held; it comes back released in every outcome, with a flow or without, so callers
// label and send outside the lock.
flowTable::flowPtr flowTable::flowLocked(std::unique_lock<std::mutex>& lock, uint64_t id) {
  if (closed_) {
    lock.unlock();
    host_.count(dropClosed);
    return nullptr;
  }
  if (auto it = flows_.find(id); it != flows_.end()) {
    flowPtr f = it->second;
    lock.unlock();
    return f;
  }
  return create(lock, id);
}

flowTable::flowPtr flowTable::create(std::unique_lock<std::mutex>& lock, uint64_t id) {
  if (nowTicks() < host_.backoffUntil_.load()) {
    lock.unlock();
    host_.count(dropBackoff);
    return nullptr;
  }
  flowPtr victim;
  // At the limit the flow unused for longest makes room. Flows still opening count towards the
  // limit but cannot be chosen, so if they take every place the datagram is dropped.
  if (flows_.size() + opening_.size() >= maxFlows) {
    for (const auto& f : dense_)
      if (!victim || f->last.load() < victim->last.load()) victim = f;
    if (!victim) {
      lock.unlock();
      host_.count(dropNoSlot);
      return nullptr;
    }
    victim->ended.store(true);
    takeOutLocked(victim);
  }
  auto f = std::make_shared<flow>();
  f->id = id;
  // While mu_ is released the flow waits in opening_, where it counts against maxFlows and
  // clientClosed can mark it. Opening cannot run under mu_, because finish takes that lock for the
  // victim.
  opening_.push_back(f);
  std::shared_ptr<datagramSink> sink = sink_;
  lock.unlock();
  // The flow reads on the loop of the carrier that the session's datagrams
  // leave on: each answer it relays then wakes that carrier's writer on its
  // own thread, not across threads.
  f->ex = sink ? sink->Loop() : asio::any_io_executor();
  if (!f->ex) f->ex = host_.o_.ex;
  bool ok = open(*f, victim);
  lock.lock();
  opening_.erase(std::find(opening_.begin(), opening_.end(), f));
  if (!ok) {
    lock.unlock();
    return nullptr;
  }
  // While mu_ was released the table may have closed, the client may have closed this id, or
  // another datagram may have opened it first. This flow was never counted as live or listed, so
  // it is undone by hand and not by finish. In the last case the datagram goes out through the
  // flow that won.
  if (closed_ || f->ended.load() || flows_.count(id)) {
    bool ended = f->ended.load();
    flowPtr winner = closed_ ? nullptr : (flows_.count(id) ? flows_[id] : nullptr);
    lock.unlock();
    f->conn->Close();
    host_.ports_.put(f->port);
    host_.o_.budget->Release(f->reserved.exchange(0));
    if (ended) {
      host_.count(dropClosed);
      return nullptr;
    }
    return winner;
  }
  f->index = int64_t(dense_.size());
  dense_.push_back(f);
  flows_[id] = f;
  host_.live_.fetch_add(1);
  host_.count(flowsCreated);
  auto self = shared_from_this();
  if (!sweeping_) {
    sweeping_ = true;
    auto fn = [self](Context c) { return self->sweep(c); };
    host_.o_.group->Loop(ctx_, "node flow sweeper", host_.o_.ex, std::move(fn));
  }
  auto reader = [self, f] { return self->read(f); };
  host_.o_.group->Go("node flow", f->ex, std::move(reader));
  lock.unlock();
  return f;
}

bool flowTable::open(flow& f, const flowPtr& victim) {
  // The victim's port is back in the pool before a new one is taken, and its reservation passes to
  // the new flow, so a full table can swap flows without asking the budget for more.
  int64_t reserved = victim ? finish(*victim, flowsEvicted, true) : 0;
  auto& budget = *host_.o_.budget;
  if (reserved == 0) {
    if (!budget.TryReserveKeeping(flowReserve, budget.Limit() / 4)) {
      host_.count(dropNoBudget);
      return false;
    }
    reserved = flowReserve;
  }
  uint16_t port = 0;
  auto c = bindPort(port, f.ex);
  if (!c) {
    budget.Release(reserved);
    return false;
  }
  f.conn = *c;
  f.port = port;
  f.reserved.store(reserved);
  f.last.store(nowTicks());
  return true;
}

// A port held by some other socket goes to the back of the pool and the next try takes another:
// with 5, 6 and 7 free and 5 held, the second try gets 6. Any other error, or running out of
// tries, starts the back-off; an empty pool only counts a drop.
Result<std::shared_ptr<outbound::UDPConn>> flowTable::bindPort(uint16_t& port, const asio::any_io_executor& ex) {
  for (int i = 0; i < flowPortTries; i++) {
    auto p = host_.ports_.take();
    if (!p) {
      host_.count(dropNoPort);
      return errs::New("node: no flow port is free");
    }
    auto c = host_.listen(*p, ex);
    if (c) {
      port = *p;
      return c;
    }
    host_.ports_.put(*p);
    if (errs::Is(c.error(), outbound::ErrAddrInUse)) continue;
    host_.failed(c.error());
    return c.error();
  }
  host_.failed(errFlowPortsHeld);
  return errFlowPortsHeld;
}

void flowTable::send(flow& f, std::span<const uint8_t> payload, const udp::endpoint& to) {
  // Set before the write, so even a failed send keeps the flow from looking idle. A failure is
  // counted by its cause and does not end the flow.
  f.last.store(nowTicks());
  auto r = f.conn->WritePacket(payload, to);
  if (r) return;
  const Error& err = r.error();
  auto is = [&](std::errc e) { return errs::Is(err, e); };
  if (errs::Is(err, outbound::ErrWouldBlock)) host_.count(dropWouldBlock);
  else if (errs::Is(err, outbound::ErrFamily)) host_.count(dropFamily);
  else if (is(std::errc::message_size) || errs::Is(err, outbound::ErrMsgSize)) host_.count(dropTooBig);
  else if (is(std::errc::network_unreachable) || is(std::errc::host_unreachable)) host_.count(dropUnreachable);
  else if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted)) host_.count(dropRefused);
  else host_.count(dropSendFailed);
}

asio::awaitable<void> flowTable::read(flowPtr f) {
  auto get = [] { return bufpool::Get(flowReadBuffer); };
  auto put = [](bufpool::Buffer b) { bufpool::Put(std::move(b)); };
  for (;;) {
    auto p = co_await f->conn->ReadPacket(get, put);
    // If the read fails because another path closed the socket, end finds the flow already marked
    // and does nothing, so that close is not also counted as a failure.
    if (!p) {
      end(f, flowsFailed);
      co_return;
    }
    relay(*f, std::span<const uint8_t>(p->Buf.data(), p->Buf.size()), p->N, p->From);
    // The buffer is reused from here on, so the sink must not keep the span it was given.
    bufpool::Put(std::move(p->Buf));
  }
}

void flowTable::relay(flow& f, std::span<const uint8_t> data, size_t size, const udp::endpoint& from) {
  if (size > data.size() || size > host_.o_.maxDatagram) {
    host_.count(dropOversize);
    return;
  }
  ip::address src = unmapped(from.address());
  if (src.is_unspecified() || from.port() == 0 || (!host_.allowPrivate() && forbidden(src))) {
    host_.count(dropForbiddenSource);
    return;
  }
  if (f.ended.load()) return;
  f.last.store(nowTicks());
  wire::Addr named = source(f, udp::endpoint(src, from.port()));
  std::shared_ptr<datagramSink> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (!sink || !sink->SendDatagram(f.id, named, data.first(size))) host_.count(dropRelayFailed);
}

void flowTable::label(flow& f, std::string_view name, const udp::endpoint& addr) {
  std::lock_guard lock(f.mu);
  f.seq++;
  for (auto& l : f.labels) {
    // A name that now resolves elsewhere keeps its label and gets the new address, so one name and
    // port do not fill two places.
    if (l.name == name && l.addr.port() == addr.port()) {
      l.addr = addr;
      l.seq = f.seq;
      return;
    }
  }
  if (f.labels.size() < maxFlowLabels) {
    f.labels.push_back(flowLabel{std::string(name), addr, f.seq});
    return;
  }
  auto oldest = std::min_element(f.labels.begin(), f.labels.end(),
                                 [](const flowLabel& a, const flowLabel& b) { return a.seq < b.seq; });
  *oldest = flowLabel{std::string(name), addr, f.seq};
}

// An answer carries the name the client sent to, if a label has exactly this address and port, and
// the bare address otherwise. When two names share an endpoint, the one sent to last has the
// higher seq and wins.
wire::Addr flowTable::source(flow& f, const udp::endpoint& from) {
  std::lock_guard lock(f.mu);
  const flowLabel* best = nullptr;
  for (const auto& l : f.labels)
    if (l.addr == from && (!best || l.seq > best->seq)) best = &l;
  wire::Addr out;
  out.Port = from.port();
  if (best) out.Domain = best->name;
  else out.IP = toWire(from.address());
  return out;
}

// The last element fills the gap, so removal needs no shifting: with a, b and c at 0, 1 and 2,
// taking out a puts c at 0. The index becomes -1 at the end because f may itself be the last
// element, whose index was just written.
void flowTable::takeOutLocked(const flowPtr& f) {
  if (auto it = flows_.find(f->id); it != flows_.end() && it->second == f) flows_.erase(it);
  if (f->index >= 0) {
    size_t i = size_t(f->index);
    dense_[i] = dense_.back();
    dense_[i]->index = int64_t(i);
    dense_.pop_back();
    f->index = -1;
  }
}

void flowTable::end(const flowPtr& f, flowCount reason) {
  {
    std::lock_guard lock(mu_);
    if (f->ended.load()) return;
    f->ended.store(true);
    takeOutLocked(f);
  }
  finish(*f, reason);
}

// Call without mu_, which is taken here for the sink, and only from the path that set ended; a
// second call would return the port and lower the live count twice. The socket closes before its
// port returns to the pool, or the next taker could find it in use.
int64_t flowTable::finish(flow& f, flowCount reason, bool keep) {
  f.conn->Close();
  host_.ports_.put(f.port);
  host_.live_.fetch_sub(1);
  host_.count(reason);
  // The client is told only of ends that neither it nor the closing session brought about.
  if (reason == flowsIdle || reason == flowsEvicted || reason == flowsFailed) {
    std::shared_ptr<datagramSink> sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (sink) sink->CloseFlow(f.id);
  }
  int64_t reserved = f.reserved.exchange(0);
  if (keep) return reserved;
  host_.o_.budget->Release(reserved);
  return 0;
}

void flowTable::clientClosed(uint64_t id) {
  std::vector<heldDatagram> dropped;
  flowPtr open;
  {
    std::lock_guard lock(mu_);
    // Held datagrams of this id must go too, or a later answer from the name cache would open the
    // flow again.
    for (auto it = held_.begin(); it != held_.end();) {
      auto& dg = it->second.dg;
      for (auto d = dg.begin(); d != dg.end();) {
        if (d->flow == id) {
          dropped.push_back(std::move(*d));
          d = dg.erase(d);
        } else {
          ++d;
        }
      }
      it = dg.empty() ? held_.erase(it) : std::next(it);
    }
    // A flow still opening is in the hands of create, so it is only marked here, and create
    // discards it once it has the lock back.
    for (auto& f : opening_)
      if (f->id == id) f->ended.store(true);
    if (auto it = flows_.find(id); it != flows_.end() && !it->second->ended.load()) {
      open = it->second;
      open->ended.store(true);
      takeOutLocked(open);
    }
  }
  for (auto& d : dropped) release(d);
  if (open) finish(*open, flowsClosedByClient);
}

void flowTable::sweepIdle() {
  int64_t now = nowTicks();
  int64_t idle = std::chrono::duration_cast<rt::Duration>(flowIdle).count();
  std::vector<flowPtr> swept;
  {
    std::lock_guard lock(mu_);
    // Going backwards matters: takeOutLocked fills the gap with the last element, which has been
    // looked at already. Going forwards would skip it.
    for (size_t i = dense_.size(); i-- > 0;) {
      flowPtr f = dense_[i];
      if (now - f->last.load() < idle) continue;
      f->ended.store(true);
      takeOutLocked(f);
      swept.push_back(f);
    }
  }
  for (auto& f : swept) finish(*f, flowsIdle);
}

asio::awaitable<void> flowTable::sweep(Context ctx) {
  while (!ctx.IsDone()) {
    co_await (host_.clock_.Sleep(flowSweep) || ctx.Done());
    if (ctx.IsDone()) break;
    sweepIdle();
  }
}

void flowTable::closeAll() {
  std::vector<flowPtr> open;
  std::map<std::string, heldName> held;
  std::shared_ptr<outbound::NameCache> names;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A flow still in opening_ is left to create, which sees this flag when it takes the lock
    // again and closes the socket itself.
    closed_ = true;
    open.swap(dense_);
    flows_.clear();
    held.swap(held_);
    names.swap(names_);
    for (auto& f : open) {
      f->ended.store(true);
      f->index = -1;
    }
  }
  cancel_();
  if (names) {
    // Closing the cache has to be awaited, which cannot be done here, so a task does it and its
    // captured pointer keeps the cache alive until then.
    auto fn = [names]() -> asio::awaitable<void> { co_await names->Close(); };
    host_.o_.group->Go("node flow names", host_.o_.ex, std::move(fn));
  }
  for (auto& f : open) finish(*f, flowsClosedWithSession);
  for (auto& [name, h] : held)
    for (auto& d : h.dg) release(d);
}

}  // namespace vrx::node
