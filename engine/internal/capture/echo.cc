// Captured ICMP echo: requests to the adapter's own addresses are answered
// here; others leave on the physical network through the pinger (a fake
// destination's name resolved first), and the outcome comes back as an echo
// reply or as the router's error report. The pinger's completion may come
// after the capture stopped: it holds the capture.
#include "engine/internal/capture/capture.h"
#include "engine/internal/capture/internal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vrx::capture {

using namespace boost::asio::experimental::awaitable_operators;

// Takes a slot from the fixed set, or null when all are in use, which bounds the echoes in
// progress.
echoSlot* Capture::getSlot() {
  std::lock_guard l(emu_);
  if (echoFree_.empty()) return nullptr;
  echoSlot* s = echoFree_.back();
  echoFree_.pop_back();
  return s;
}

// The slot is emptied before it enters the free list, as another request may take it from that
// moment. Nothing may touch it afterwards.
void Capture::releaseSlot(echoSlot* s) {
  bufpool::Put(std::move(s->pkt));
  s->pkt = {};
  s->name.clear();
  std::lock_guard l(emu_);
  echoFree_.push_back(s);
}

// req is the whole ICMP message and must hold at least the 8-byte header, as classify ensures for
// an echo. Bytes 4 to 7, the identifier and sequence number, are returned unchanged so that the
// application can match the reply.
void Capture::echoReply(const IPAddr& from, const IPAddr& to, std::span<const uint8_t> req) {
  std::array<uint8_t, 4> rest{req[4], req[5], req[6], req[7]};
  std::span<const uint8_t> body = req.subspan(icmpHeaderLen);
  size_t size = ipHeaderLen(from) + req.size();
  if (size > size_t(mtu_)) {
    inc(n_.tooLarge);
    return;
  }
  auto buf = bufpool::Get(size);
  buildICMP(buf.Span(), from, to, from.v6 ? icmpv6EchoReply : icmpv4EchoReply, 0, rest, {&body, 1}, nextID());
  write(buf.Span());
  bufpool::Put(std::move(buf));
}

// Runs on the reader and never waits: a fake destination's name is queued for echoWork, a real
// address is pinged directly. The packet is copied into the slot because b is the reader's own.
void Capture::echo(const packet& p, std::span<const uint8_t> b) {
  if (own(p.dst)) {
    echoReply(p.dst, p.src, b.subspan(p.l4, p.end - p.l4));
    return;
  }
  auto dst = toAsio(p.dst);
  dns::LookupResult r = o_.Names->Lookup(dst);
  if (r.Fake && !r.Ok) {
    inc(n_.unknownFake);
    return;
  }
  if (!o_.Pinger || (r.Fake && !o_.ResolveName)) {
    inc(n_.echoDropped);
    return;
  }
  echoSlot* s = getSlot();
  if (!s) {
    inc(n_.echoDropped);
    return;
  }
  s->pkt = bufpool::Get(p.end);
  std::memcpy(s->pkt.data(), b.data(), p.end);
  s->l4 = p.l4;
  s->end = p.end;
  s->v6 = p.v6;
  s->ttl = p.ttl;
  s->app = p.src;
  s->dst = p.dst;
  if (r.Fake) {
    o_.Names->Touch(dst);
    s->name = r.Name;
    // A full queue drops the request and returns the slot at once; otherwise the slot belongs to
    // the worker that receives it.
    if (!resolve_.TrySend(s)) {
      inc(n_.echoDropped);
      releaseSlot(s);
    }
    return;
  }
  ping(s, dst);
}

namespace {

// Prefers the request's family, counting an IPv4-mapped IPv6 address as IPv4. Falls back to the
// first address, so the list must not be empty; echoWork checks that.
asio::ip::address pickFamily(const std::vector<asio::ip::address>& addrs, bool v6) {
  for (auto& a : addrs) {
    bool is6 = a.is_v6() && !a.to_v6().is_v4_mapped();
    if (is6 == v6) return a;
  }
  return addrs.front();
}

}  // namespace

// Resolves names for queued slots, one at a time, and hands each slot on to ping or releases it.
asio::awaitable<void> Capture::echoWork(Context ctx) {
  while (!ctx.IsDone()) {
    auto woke = co_await (resolve_.Ready() || ctx.Done());
    if (woke.index() != 0) break;
    auto got = resolve_.TryReceive();
    // Waking up does not promise an item: an empty queue ends the worker only if it is closed.
    if (!got) {
      if (resolve_.Closed()) break;
      continue;
    }
    echoSlot* s = *got;
    // This limit covers the lookup alone; ping sets echoTimeout afresh for the echo itself.
    auto [rctx, cancel] = rt::WithTimeout(ctx, echoTimeout, clock_);
    auto addrs = co_await o_.ResolveName(rctx, "ip", s->name);
    cancel();
    if (!addrs || addrs->empty()) {
      inc(n_.echoDropped);
      releaseSlot(s);
      continue;
    }
    ping(s, pickFamily(*addrs, s->v6));
  }
}

// Sends only the data behind the ICMP header. The slot stays in use until complete releases it, or
// is released here when the pinger refuses; it must not be both.
void Capture::ping(echoSlot* s, const asio::ip::address& target) {
  outbound::EchoRequest req;
  req.Dst = target;
  req.TTL = s->ttl;
  req.Payload.assign(s->pkt.data() + s->l4 + icmpHeaderLen, s->pkt.data() + s->end);
  req.Timeout = echoTimeout;
  // Aliasing: points at the slot, keeps the capture.
  std::shared_ptr<echoSlot> held(shared_from_this(), s);
  if (!o_.Pinger->Echo(req, [held](outbound::EchoReply r) { held->complete(r); })) {
    inc(n_.echoDropped);
    releaseSlot(s);
  }
}

// The reply is built from the stored request and comes from the address the application pinged,
// even if that was fake or the ping went to another family. Other outcomes send nothing. The
// release comes last, since everything before it reads the slot.
void echoSlot::complete(const outbound::EchoReply& r) {
  switch (r.Kind) {
    case outbound::EchoReplied:
      c->echoReply(dst, app, {pkt.data() + l4, end - l4});
      break;
    case outbound::EchoTimeExceeded:
    case outbound::EchoUnreachable:
      echoError(r);
      break;
    default:
      break;
  }
  c->releaseSlot(this);
}

// Reports the error as coming from the router itself, so it needs the router's address, and in the
// request's family: one IP header cannot mix the two.
void echoSlot::echoError(const outbound::EchoReply& r) {
  if (!r.From) {
    Capture::inc(c->n_.echoDropped);
    return;
  }
  IPAddr from = fromAsio(*r.From);
  if (from.v6 != v6) {
    Capture::inc(c->n_.echoDropped);
    return;
  }
  uint8_t type = r.Kind == outbound::EchoTimeExceeded ? (v6 ? icmpv6TimeExceeded : icmpv4TimeExceeded)
                                                      : (v6 ? icmpv6Unreachable : icmpv4Unreachable);
  // Quotes the request's IP header and the 8 bytes of its ICMP header, enough for the application
  // to recognize its echo. For IPv4 without options that is 20 + 8 = 28 bytes, and the error
  // packet is 28 + 20 + 8 = 56.
  size_t qlen = std::min(l4 + icmpHeaderLen, end);
  std::span<const uint8_t> quote{pkt.data(), qlen};
  size_t size = qlen + (v6 ? ipv6HeaderLen : ipv4HeaderLen) + icmpHeaderLen;
  if (size > size_t(c->mtu_)) {
    Capture::inc(c->n_.tooLarge);
    return;
  }
  auto buf = bufpool::Get(size);
  buildICMP(buf.Span(), from, app, type, r.Code, {}, {&quote, 1}, c->nextID());
  c->write(buf.Span());
  bufpool::Put(std::move(buf));
}

}  // namespace vrx::capture
