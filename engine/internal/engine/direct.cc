// The direct half of an association: its own sockets on the physical
// network (one unbound socket per scope, up to directIfSocks bound to
// interfaces, each read by a task of its own), names resolved through the
// engine's resolver while a few datagrams wait, and the labels that make an
// answer from a name's address come back from the name.
#include <cstring>

#include "engine/internal/engine/router.h"

namespace vrx::engine {

namespace {

using udp = asio::ip::udp;

// Indexed by scope, so the entries must stay in the order of its values. Port 0 lets the system
// choose a free port.
const std::array<udp::endpoint, scopes>& directScopeBind() {
  static const std::array<udp::endpoint, scopes> binds{
      udp::endpoint(asio::ip::address_v6::any(), 0),
      udp::endpoint(asio::ip::address_v4::loopback(), 0),
      udp::endpoint(asio::ip::address_v6::loopback(), 0),
  };
  return binds;
}

asio::ip::address directAsioOf(const wire::IP& ip) {
  if (ip.Is4()) return asio::ip::address_v4(ip.As4());
  return asio::ip::address_v6(ip.As16());
}

wire::IP directWireOf(const asio::ip::address& a) { return inbound::addrPort(a, 0).IP; }

scope directScopeOf(const asio::ip::address& a) {
  if (!a.is_loopback() && !a.is_unspecified()) return scopeAny;
  return a.is_v4() ? scopeLoop4 : scopeLoop6;
}

}  // namespace

// True means the datagram was written or is held for its name; false means it was dropped and one
// of the counters in n_ says why.
bool association::sendDirect(const wire::Addr& dst, std::span<const uint8_t> payload) {
  if (dst.IP.IsValid()) return writeDirect(udp::endpoint(directAsioOf(dst.IP.Unmap()), dst.Port), payload);
  auto cache = nameCache();
  if (!cache) {
    n_.unresolved.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto [addr, state] = cache->Lookup(dst.Domain);
  switch (state) {
    case outbound::NameResolved:
      // The label is noted before the write, so that even an immediate answer finds its name.
      labels_.note(dst.Domain, directWireOf(addr), dst.Port);
      return writeDirect(udp::endpoint(addr, dst.Port), payload);
    case outbound::NamePending:
      return hold(cache, dst.Domain, dst.Port, payload);
    default:
      n_.unresolved.fetch_add(1, std::memory_order_relaxed);
      return false;
  }
}

bool association::writeDirect(const udp::endpoint& to, std::span<const uint8_t> payload) {
  // A datagram to the relay itself would come back in, so it is counted as a loop and dropped
  // before any socket is chosen.
  if (r_.o_.IsRelay && r_.o_.IsRelay(to)) {
    n_.loop.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto* s = sockFor(to.address());
  if (!s || !s->conn->WritePacket(payload, to)) {
    n_.failed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Traffic is counted only after a successful write. The empty path stands for direct, and flow_
  // may be null.
  n_.up.fetch_add(1, std::memory_order_relaxed);
  n_.upBytes.fetch_add(payload.size(), std::memory_order_relaxed);
  n_.direct.fetch_add(1, std::memory_order_relaxed);
  if (flow_) flow_->AddOn(stats::Path{}, static_cast<int64_t>(payload.size()), 0);
  return true;
}

// Creates the cache when the first name is sent and shares it afterwards. Null once closeDirect
// has run, so a late datagram cannot start a new one.
std::shared_ptr<outbound::NameCache> association::nameCache() {
  std::lock_guard l(dmu_);
  if (dclosed_) return nullptr;
  if (cache_) return cache_;
  outbound::NameCacheOptions o;
  o.Names = static_cast<int>(directNames);
  o.InFlight = static_cast<int>(directInFlight);
  if (auto names = r_.names()) {
    o.Resolve = [names](Context ctx, std::string name) { return names->Lookup(std::move(ctx), "ip", std::move(name)); };
  }
  // Weak, because the association owns the cache and a strong pointer in its callback would keep
  // both alive. A completion that comes after the association is gone does nothing.
  std::weak_ptr<association> weak = weak_from_this();
  o.Done = [weak](const std::string& name, const asio::ip::address& addr, bool ok) {
    if (auto a = weak.lock()) a->resolved(name, addr, ok);
  };
  cache_ = std::make_shared<outbound::NameCache>(ctx_, ex_, std::move(o), r_.clock_);
  return cache_;
}

// --- holding datagrams while their name resolves ---

bool association::hold(const std::shared_ptr<outbound::NameCache>& cache, const std::string& name, uint16_t port,
                       std::span<const uint8_t> payload) {
  // Filled under the lock but flushed after it: flush may reach openSock or openIfSock, which take
  // dmu_ themselves and would deadlock.
  std::optional<heldName> out;
  asio::ip::address addr;
  bool ok = false;
  {
    std::lock_guard l(dmu_);
    heldName* rec = nullptr;
    heldName* free = nullptr;
    // An entry with an empty queue is free, whatever name it still carries. The table therefore
    // grows only when no entry is free, up to directInFlight names.
    for (auto& h : held_) {
      if (!h.q.empty() && h.name == name) rec = &h;
      if (h.q.empty() && !free) free = &h;
    }
    if (!rec && !free && held_.size() < directInFlight) free = &held_.emplace_back();
    if (!rec) rec = free;
    // Refused when the path is closed, when no entry is left for a new name, or when this name
    // already has heldPerName datagrams waiting.
    if (dclosed_ || !rec || rec->q.size() >= heldPerName) {
      n_.unresolved.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The charge is the buffer's capacity, not the payload's size, and unhold gives back the same
    // figure. A quarter of the limit is passed as the part to keep: with a limit of 64 MiB that is
    // 16 MiB.
    auto& budget = *r_.o_.Budget;
    auto buf = bufpool::Get(payload.size());
    if (!budget.TryReserveKeeping(static_cast<int64_t>(buf.capacity()), budget.Limit() / 4)) {
      bufpool::Put(std::move(buf));
      n_.noBudget.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!payload.empty()) std::memcpy(buf.data(), payload.data(), payload.size());
    if (rec->q.empty()) rec->name = name;
    rec->q.push_back(heldDatagram{std::move(buf), payload.size(), port});
    // The lookup may have ended between the first look and now: its
    // completion found nothing held, so nothing would send this.
    auto [a, state] = cache->Lookup(name);
    if (state != outbound::NamePending) {
      // Takes the whole queue, earlier datagrams included. The clear makes sure the entry reads as
      // free, since a moved-from container need not be empty.
      out = heldName{rec->name, std::move(rec->q)};
      rec->q.clear();
      addr = a;
      ok = state == outbound::NameResolved;
    }
  }
  if (out) flush(std::move(*out), addr, ok);
  return true;
}

// Completion of a lookup. At most one entry with a non-empty queue carries a given name, so the
// search stops at the first match; with nothing held there is nothing to do.
void association::resolved(const std::string& name, const asio::ip::address& addr, bool ok) {
  std::optional<heldName> out;
  {
    std::lock_guard l(dmu_);
    for (auto& h : held_) {
      if (!h.q.empty() && h.name == name) {
        out = heldName{h.name, std::move(h.q)};
        h.q.clear();
        break;
      }
    }
  }
  if (out) flush(std::move(*out), addr, ok);
}

// Call without dmu_ held. Each datagram keeps its own port, as one name can be sent to on several,
// and each is unheld whether it was written, failed or had no address.
void association::flush(heldName rec, const asio::ip::address& addr, bool ok) {
  for (auto& d : rec.q) {
    if (ok) {
      labels_.note(rec.name, directWireOf(addr), d.port);
      writeDirect(udp::endpoint(addr, d.port), std::span<const uint8_t>(d.buf.data(), d.n));
    } else {
      n_.unresolved.fetch_add(1, std::memory_order_relaxed);
    }
    unhold(d);
  }
}

void association::unhold(heldDatagram& d) {
  // The capacity has to be read before the buffer is moved away, or the budget would get back the
  // wrong amount.
  r_.o_.Budget->Release(static_cast<int64_t>(d.buf.capacity()));
  bufpool::Put(std::move(d.buf));
}

// --- sockets ---

association::directSock* association::sockFor(const asio::ip::address& a) {
  auto sc = directScopeOf(a);
  if (sc != scopeAny) return scopeSock(sc);
  // No interface means no socket and the datagram fails; 0 means the unbound socket will do; any
  // other index asks for a socket bound to that interface.
  auto index = r_.o_.InterfaceFor(a);
  if (!index) return nullptr;
  if (*index == 0) return scopeSock(scopeAny);
  // Looks without the lock. A slot whose socket is dead or missing ends the search, and openIfSock
  // replaces it under dmu_.
  for (auto& slot : ifs_) {
    if (slot.index.load(std::memory_order_acquire) != *index) continue;
    auto* s = slot.sock.load(std::memory_order_acquire);
    if (s && !s->dead.load(std::memory_order_acquire)) return s;
    break;
  }
  return openIfSock(*index);
}

// The usual path takes no lock: the acquire load pairs with the release store in openSock, so the
// socket is seen fully built.
association::directSock* association::scopeSock(scope sc) {
  auto* s = socks_[sc].load(std::memory_order_acquire);
  if (s && !s->dead.load(std::memory_order_acquire)) return s;
  return openSock(sc);
}

// Call with dmu_ held. Prefers the slot that already has this index, then an unused one (index 0),
// then one whose socket is missing or dead. Null when every slot has a live socket for another
// interface.
association::ifSlot* association::slotFor(uint32_t index) {
  ifSlot* pick = nullptr;
  for (auto& slot : ifs_)
    if (slot.index.load(std::memory_order_relaxed) == index) return &slot;
  for (auto& slot : ifs_) {
    if (slot.index.load(std::memory_order_relaxed) == 0) {
      pick = &slot;
      break;
    }
  }
  if (!pick) {
    for (auto& slot : ifs_) {
      auto* s = slot.sock.load(std::memory_order_relaxed);
      if (!s || s->dead.load(std::memory_order_acquire)) {
        pick = &slot;
        break;
      }
    }
  }
  if (!pick) return nullptr;
  // The slot may still point to the dead socket of its former interface; senders check the dead
  // flag and so do not use it. Clearing retry keeps the former interface's delay from holding up
  // the new one.
  pick->index.store(index, std::memory_order_release);
  pick->retry = {};
  return pick;
}

association::directSock* association::openIfSock(uint32_t index) {
  std::lock_guard l(dmu_);
  if (dclosed_) return nullptr;
  auto* slot = slotFor(index);
  if (!slot) return nullptr;
  auto now = r_.clock_.Now();
  // After a failed Listen nothing is tried again until directRetry has passed, so a stream of
  // datagrams does not turn into a stream of failing opens.
  if (now < slot->retry) return nullptr;
  // Looked at again under the lock, because another sender may have opened the socket in the
  // meantime.
  auto* cur = slot->sock.load(std::memory_order_relaxed);
  if (cur && !cur->dead.load(std::memory_order_acquire)) return cur;
  auto conn = r_.o_.Listen(ex_, directScopeBind()[scopeAny], index);
  if (!conn) {
    slot->retry = now + directRetry;
    r_.log_.Debug("udp association: no direct socket", "flow", id_, "interface", index, "err", conn.error());
    return nullptr;
  }
  if (cur) cur->conn->Close();
  auto* s = startReaderLocked(std::move(*conn));
  slot->sock.store(s, std::memory_order_release);
  return s;
}

// Does for a scope what openIfSock does for an interface, with interface index 0 and a retry time
// per scope.
association::directSock* association::openSock(scope sc) {
  std::lock_guard l(dmu_);
  if (dclosed_) return nullptr;
  auto now = r_.clock_.Now();
  if (now < retry_[sc]) return nullptr;
  auto* cur = socks_[sc].load(std::memory_order_relaxed);
  if (cur && !cur->dead.load(std::memory_order_acquire)) return cur;
  const auto& bind = directScopeBind()[sc];
  auto conn = r_.o_.Listen(ex_, bind, 0);
  if (!conn) {
    retry_[sc] = now + directRetry;
    r_.log_.Debug("udp association: no direct socket", "flow", id_, "bind",
                  inbound::endpointText(bind), "err", conn.error());
    return nullptr;
  }
  if (cur) cur->conn->Close();
  auto* s = startReaderLocked(std::move(*conn));
  socks_[sc].store(s, std::memory_order_release);
  return s;
}

association::directSock* association::startReaderLocked(std::shared_ptr<outbound::UDPConn> conn) {
  // Every socket the path opened stays listed until the association goes,
  // so that the pointers the senders read without the lock stay valid.
  auto s = std::make_shared<directSock>();
  s->conn = std::move(conn);
  all_.push_back(s);
  // The reader task holds the association, which therefore lives until the read loop ends;
  // closeDirect ends it by closing the socket.
  auto self = shared_from_this();
  auto task = [self, s]() -> asio::awaitable<void> { co_await self->readDirect(s); };
  r_.group_.Go("udp association direct reader", ex_, task);
  return s.get();
}

asio::awaitable<void> association::readDirect(std::shared_ptr<directSock> s) {
  auto get = [] { return bufpool::Get(directChunk); };
  auto put = [](bufpool::Buffer b) { bufpool::Put(std::move(b)); };
  for (;;) {
    auto p = co_await s->conn->ReadPacket(get, put);
    if (!p) {
      if (p.error() != outbound::ErrClosed)
        r_.log_.Debug("udp association: direct read failed", "flow", id_, "err", p.error());
      break;
    }
    // A size above the buffer's means the datagram was cut short. That and a datagram without a
    // sender are counted and dropped rather than delivered.
    if (p->N > p->Buf.size() || (p->From.port() == 0 && p->From.address().is_unspecified())) {
      n_.truncated.fetch_add(1, std::memory_order_relaxed);
    } else {
      wire::RawAddr src;
      auto ip = directWireOf(p->From.address());
      // The name may point into buf, so buf is declared where it outlives the call to deliver.
      nameBuf buf;
      auto name = labels_.source(ip, p->From.port(), buf);
      if (!name.empty()) {
        src.Type = wire::AddrDomain;
        src.Domain = name;
      } else {
        src.Type = ip.Is4() ? wire::AddrIPv4 : wire::AddrIPv6;
        src.IP = ip;
      }
      src.Port = p->From.port();
      deliver(src, std::span<const uint8_t>(p->Buf.data(), p->N), std::string());
    }
    // The bytes passed to deliver were only a view of this buffer, so deliver must be done with
    // them when it returns.
    bufpool::Put(std::move(p->Buf));
  }
  // Tells senders that this socket no longer has a reader; the next one to need it opens another.
  s->dead.store(true, std::memory_order_release);
}

void association::closeDirect() {
  std::vector<heldName> held;
  std::vector<std::shared_ptr<directSock>> all;
  std::shared_ptr<outbound::NameCache> cache;
  {
    // Once dclosed_ is set, no socket, cache or held datagram can be added, so what is taken here
    // is complete. all_ is copied and not moved, since senders may still use raw pointers to its
    // sockets.
    std::lock_guard l(dmu_);
    dclosed_ = true;
    held = std::move(held_);
    held_.clear();
    all = all_;
    cache = std::move(cache_);
  }
  // The cache ends its lookups when it goes; their completions find the
  // path closed.
  cache.reset();
  for (auto& s : all) s->conn->Close();
  for (auto& h : held)
    for (auto& d : h.q) unhold(d);
}

}  // namespace vrx::engine
