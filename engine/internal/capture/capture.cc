/*
 * Ties the virtual adapter, the user-space TCP stack and the background tasks into one run. The
 * constructor keeps the options and sets up the slots; Run builds the stack, starts the reader and
 * the sweeper, and later takes them down in a fixed order. The reader passes each packet to
 * onPacket, which classifies it and gives it to the stack or to the UDP, DNS or echo handler, or
 * just counts it. Outgoing packets leave through write or writeStack, and failed writes end up in
 * the counters that Stats reads.
 */
#include "engine/internal/capture/capture.h"

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/capture/internal.h"

namespace vrx::capture {

using namespace boost::asio::experimental::awaitable_operators;

// Hashes the socket as the remote half of a tuple whose other fields stay at their defaults, so
// only address and port tell keys apart.
size_t sockKeyHash::operator()(const sockKey& k) const noexcept {
  tcpip::Tuple t;
  t.remote = k.ip;
  t.remotePort = k.port;
  return tcpip::TupleHash{}(t);
}

asio::ip::address toAsio(const IPAddr& a) {
  if (a.v6) return asio::ip::address_v6(a.b);
  return asio::ip::address_v4({a.b[0], a.b[1], a.b[2], a.b[3]});
}

IPAddr fromAsio(const asio::ip::address& addr) {
  IPAddr r;
  asio::ip::address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(r.b.data(), b.data(), 4);
  } else {
    r.v6 = true;
    r.b = a.to_v6().to_bytes();
  }
  return r;
}

wire::IP toWire(const IPAddr& a) {
  if (a.v6) return wire::IP::V6(a.b);
  return wire::IP::V4({a.b[0], a.b[1], a.b[2], a.b[3]});
}

flow::AddrPort toAddrPort(const sockKey& k) { return {toWire(k.ip), k.port}; }

namespace {

class tableNames final : public Names {
 public:
  explicit tableNames(std::shared_ptr<dns::Table> t) : t_(std::move(t)) {}
  std::optional<dns::FakeAddrs> FakeOf(std::string_view name) override { return t_->FakeOf(name); }
  dns::LookupResult Lookup(const asio::ip::address& a) override { return t_->Lookup(a); }
  void Touch(const asio::ip::address& a) override { t_->Touch(a); }

 private:
  std::shared_ptr<dns::Table> t_;
};

class outboundPinger final : public Pinger {
 public:
  explicit outboundPinger(std::shared_ptr<outbound::Pinger> p) : p_(std::move(p)) {}
  bool Echo(const outbound::EchoRequest& req, std::function<void(outbound::EchoReply)> done) override {
    return p_->Echo(req, std::move(done));
  }

 private:
  std::shared_ptr<outbound::Pinger> p_;
};

}  // namespace

std::shared_ptr<Names> TableNames(std::shared_ptr<dns::Table> t) { return std::make_shared<tableNames>(std::move(t)); }
std::shared_ptr<Pinger> OutboundPinger(std::shared_ptr<outbound::Pinger> p) {
  return std::make_shared<outboundPinger>(std::move(p));
}

// Pinger, Lookup, AppDNS, WaitEstablished and ResolveName are not checked here and may be unset.
// The constructor is private, which rules out make_shared.
Result<std::shared_ptr<Capture>> Capture::New(Options o) {
  if (!o.Device || !o.Names || !o.Resolver || !o.Dispatch || !o.Associate || !o.Budget) return ErrOptions;
  return std::shared_ptr<Capture>(new Capture(std::move(o)));
}

// The members below read o_, not the moved-from parameter, which works because o_ is declared
// first. Log and Clock are bare pointers kept as references, so both must outlive the capture.
Capture::Capture(Options o)
    : o_(std::move(o)),
      log_(o_.Log ? *o_.Log : logx::Discard()),
      clock_(o_.Clock ? *o_.Clock : rt::RealClock()),
      mtu_(o_.Device->MTU()),
      epoch_(clock_.Now()) {
  auto prefix = [](const tun::Prefix& p, IPAddr& a, int& bits) {
    if (!p.IsValid()) return;
    a = fromAsio(p.Address);
    bits = a.v6 == p.Address.is_v6() ? p.Bits : -1;
  };
  prefix(o_.Addr4, addr4_, bits4_);
  prefix(o_.Addr6, addr6_, bits6_);
  // The free list holds bare pointers into slots owned through unique_ptr, so growing the owning
  // vector does not move them.
  for (size_t i = 0; i < echoSlots; i++) {
    echoes_.push_back(std::make_unique<echoSlot>());
    echoes_.back()->c = this;
    echoFree_.push_back(echoes_.back().get());
  }
  for (size_t i = 0; i < dnsUDPSlots; i++) {
    dnsSlots_.push_back(std::make_unique<dnsUDPSlot>());
    dnsSlots_.back()->c = this;
    dnsFree_.push_back(dnsSlots_.back().get());
  }
}

Capture::~Capture() {
  for (auto& s : echoes_) bufpool::Put(std::move(s->pkt));
}

int64_t Capture::now() const { return (clock_.Now() - epoch_).count(); }

// The 32-bit counter is cut to 16 bits: the first ID is 1, and 65535 is followed by 0.
uint16_t Capture::nextID() { return uint16_t(ipID_.fetch_add(1, std::memory_order_relaxed) + 1); }

bool Capture::own(const IPAddr& a) const {
  return a.v6 ? inPrefix(a, addr6_, bits6_) : inPrefix(a, addr4_, bits4_);
}

asio::awaitable<Error> Capture::Run(Context parent) {
  if (started_.exchange(true)) co_return ErrStarted;
  auto self = shared_from_this();
  ex_ = co_await asio::this_coro::executor;

  tcpip::NetStack::Options so;
  so.config.mtu = uint32_t(mtu_);
  so.config.maxPending = MaxDeciding;
  so.config.bufferMin = bufferMin;
  so.config.bufferDefault = bufferDefault;
  so.config.bufferMax = bufferMax;
  so.config.sack = true;
  so.config.timeWait = timeWait;
  std::weak_ptr<Capture> weak = self;
  so.config.segmentOffload = largeSegments_ && o_.Device->Offload();
  so.config.checksumOffload = o_.Device->Offload();
  // The capture owns the stack, so a strong pointer in this callback would form a cycle and keep
  // both alive.
  so.write = [weak](std::span<uint8_t> p) {
    if (auto c = weak.lock()) c->writeStack(p);
  };
  so.onRequest = [this](const tcpip::Tuple& t) { onSYN(t); };
  so.clock = &clock_;
  auto [ctx, cancel] = rt::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  {
    // Stats reads stack_ from other threads, so setting and resetting the pointer takes the lock
    // exclusively.
    std::unique_lock l(gate_);
    stack_ = tcpip::NetStack::New(ex_, std::move(so));
  }

  // The reader has a group of its own so that its end can be awaited apart from the tasks in
  // group_; the join task turns that end into a latch the wait below can combine with ctx.
  safe::Group readers{"capture reader"};
  safe::Group join{"capture reader join"};
  rt::Latch readerEnded;
  Error readErr;
  auto onPacketFn = [this](std::span<const uint8_t> b, bool checked) { onPacket(b, checked); };
  readers.Loop(ctx, "capture reader", ex_, [this, &readErr, onPacketFn](Context) -> asio::awaitable<void> {
    for (;;) {
      Error err = co_await o_.Device->Read(onPacketFn);
      // A read hands over one batch: the stack acknowledges it as a whole.
      if (batch_) {
        batch_ = false;
        stack_->EndBatch();
      }
      // Comes before the error check, so requests already queued are started even when the read
      // failed.
      startRequests();
      if (err) {
        readErr = err;
        co_return;
      }
    }
  });
  join.Go("capture reader join", ex_, [&readers, &readerEnded]() -> asio::awaitable<void> {
    co_await readers.Wait();
    readerEnded.Close();
  });
  group_.Loop(ctx, "capture sweeper", ex_, [this](Context c) { return sweep(c); });
  if (o_.ResolveName) {
    for (int i = 0; i < echoWorkers; i++)
      group_.Loop(ctx, "capture echo resolver", ex_, [this](Context c) { return echoWork(c); });
  }

  co_await (ctx.Done() || readerEnded.Wait());

  cancel_();
  // Read is given no context, so the device is closed to end it. Both waits must finish before Run
  // returns, since the tasks refer to locals of this frame.
  co_await o_.Device->Close();
  co_await join.Wait();
  co_await readers.Wait();
  {
    std::unique_lock l(gate_);
    // Once the exclusive lock is released, no holder of the shared lock can still be acting on a
    // false closing_ while the stack closes.
    closing_ = true;
  }
  stack_->Close();
  endAssociations();
  resolve_.Close();
  // With the workers gone nobody takes from resolve_, so the slots still queued there are released
  // by hand.
  co_await group_.Wait();
  while (auto s = resolve_.TryReceive()) releaseSlot(*s);
  {
    // Reset only after the group's tasks have ended, as they use the stack too.
    std::unique_lock l(gate_);
    stack_.reset();
  }
  // ErrClosed is the normal result of the Close above and counts as a clean end.
  if (readErr && !errs::Is(readErr, tun::ErrClosed)) co_return readErr;
  co_return Error{};
}

// The values are read one by one, so they are no single snapshot. SYNDropped is 0 before Run
// creates the stack and again after Run resets it.
capture::Stats Capture::Stats() const {
  capture::Stats s;
  s.Connections = conns_.load(std::memory_order_relaxed);
  {
    std::lock_guard l(amu_);
    s.Associations = int64_t(assocs_.size());
  }
  {
    std::shared_lock l(gate_);
    if (stack_) s.SYNDropped = stack_->SYNDropped();
  }
  auto r = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  s.ConnLimit = r(n_.connLimit);
  s.Refused = r(n_.refused);
  s.UnknownFake = r(n_.unknownFake);
  s.OwnAddress = r(n_.ownAddress);
  s.Fragments = r(n_.fragments);
  s.Malformed = r(n_.malformed);
  s.Other = r(n_.other);
  s.RingFull = r(n_.ringFull);
  s.TooLarge = r(n_.tooLarge);
  s.WriteFailed = r(n_.writeFailed);
  s.UDPDropped = r(n_.udpDropped);
  s.Evicted = r(n_.evicted);
  s.ReplyDropped = r(n_.replyDropped);
  s.DNSDropped = r(n_.dnsDropped);
  s.EchoDropped = r(n_.echoDropped);
  return s;
}

void Capture::onPacket(std::span<const uint8_t> b, bool checked) {
  packet p;
  switch (classify(b, p)) {
    case kindTCP:
      // The first TCP packet of a read opens the batch: three segments cause one BeginBatch, while
      // a read of UDP alone leaves batch_ false and the reader skips EndBatch.
      if (!batch_) {
        batch_ = true;
        stack_->BeginBatch();
      }
      stack_->Deliver(b.first(p.end), checked);
      break;
    case kindUDP:
      udp(p, b);
      break;
    case kindUDPFragment:
      inc(n_.fragments);
      break;
    case kindDNS:
      dns(p, b);
      break;
    case kindEcho:
      echo(p, b);
      break;
    case kindICMPOther:
    case kindOther:
      inc(n_.other);
      break;
    case kindDrop:
      inc(n_.malformed);
      break;
  }
}

bool Capture::write(std::span<const uint8_t> pkt) { return count(o_.Device->Write(pkt)); }

bool Capture::count(const Error& err) {
  if (!err) return true;
  if (errs::Is(err, tun::ErrRingFull))
    inc(n_.ringFull);
  else if (errs::Is(err, tun::ErrTooLarge))
    inc(n_.tooLarge);
  else
    inc(n_.writeFailed);
  return false;
}

void Capture::writeStack(std::span<uint8_t> pkt) {
  // A device that offloads completes the checksums of all the stack's
  // packets, and cuts the long ones into segments; no other takes those.
  if (o_.Device->Offload()) {
    count(o_.Device->WriteSegments(pkt, stack_->stack().OutSegment()));
    return;
  }
  if (pkt.size() > size_t(mtu_)) {
    inc(n_.tooLarge);
    return;
  }
  write(pkt);
}

// The size covers both headers: over IPv4 a payload of 1472 bytes makes 1472 + 8 + 20 = 1500 and
// fits an MTU of 1500, while 1473 is counted as too large. False means nothing was sent.
bool Capture::writeUDP(const IPAddr& from, uint16_t fromPort, const IPAddr& to, uint16_t toPort,
                       std::span<const uint8_t> payload) {
  size_t size = payload.size() + udpHeaderLen + ipHeaderLen(to);
  if (size > size_t(mtu_) || size > 65535) {
    inc(n_.tooLarge);
    return false;
  }
  // The block returns to the pool right after write, so the device must not keep the span.
  auto buf = bufpool::Get(size);
  buildUDP(buf.Span(), from, fromPort, to, toPort, payload, nextID());
  bool ok = write(buf.Span());
  bufpool::Put(std::move(buf));
  return ok;
}

}  // namespace vrx::capture
