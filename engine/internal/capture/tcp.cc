// Captured TCP connections: each request the stack holds is decided by the
// engine's dispatcher before the application's handshake completes, so a
// refused flow sees a reset, never a connection that opens and then dies.
#include "engine/internal/capture/capture.h"
#include "engine/internal/capture/internal.h"
#include "engine/internal/relay/relay.h"

namespace vrx::capture {

IPAddr fromWire(const wire::IP& ip) {
  IPAddr r;
  wire::IP u = ip.Unmap();
  if (u.Is4()) {
    auto b = u.As4();
    std::copy(b.begin(), b.end(), r.b.begin());
  } else {
    r.v6 = true;
    r.b = u.As16();
  }
  return r;
}

void Capture::onSYN(const tcpip::Tuple& t) {
  // Called inside the stack's input: the task starts once the reader's
  // batch is through.
  syns_.push_back(t);
}

void Capture::startRequests() {
  if (syns_.empty()) return;
  std::vector<tcpip::Tuple> syns;
  syns.swap(syns_);
  for (const auto& t : syns) {
    bool closing;
    {
      std::shared_lock l(gate_);
      closing = closing_;
    }
    if (closing) {
      stack_->Refuse(t);
      continue;
    }
    // The reader starts these, and stop sets closing_ and waits for the
    // group only after the reader ended: no task joins the group late. The
    // reader holds nothing, so the task's first steps (the dispatcher's
    // decision, a dial) run here, with no trip through the loop's queue.
    group_.GoNow("capture tcp", ex_, [this, t]() { return serveTCP(t); });
  }
  // Handed back for the next batch, its room kept.
  syns.clear();
  if (syns_.empty()) syns_.swap(syns);
}

Result<flow::Meta> Capture::flowMeta(flow::Network n, const sockKey& app, const sockKey& dialled) {
  auto addr = toAsio(dialled.ip);
  dns::LookupResult r = o_.Names->Lookup(addr);
  wire::Addr dst;
  if (r.Fake) {
    if (!r.Ok) return errUnknownFake;
    o_.Names->Touch(addr);
    dst.Domain = r.Name;
  } else {
    dst.IP = toWire(dialled.ip);
  }
  dst.Port = dialled.port;
  if (auto v = dst.Validate(); !v) return v.error();
  flow::Meta m = flow::New(n, flow::TUN, toAddrPort(app), toAddrPort(dialled), dst);
  if (!r.Fake && r.Ok) {
    m.Domain = r.Name;
    for (auto& ch : m.Domain) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  }
  return m;
}

asio::awaitable<Result<std::shared_ptr<tcpip::StackConn>>> Capture::accept(const tcpip::Tuple& t, bool& completed) {
  if (ctx_.IsDone()) co_return errClosing;
  std::shared_ptr<tcpip::NetStack> st;
  {
    std::shared_lock l(gate_);
    if (closing_ || !stack_) co_return errClosing;
    st = stack_;
  }
  if (acceptHook_) acceptHook_();
  // From here the stack owns the request: a failed handshake ends in its
  // reset, and a closing stack fails handshakes in progress at once.
  completed = true;
  auto c = co_await st->Accept(t);
  if (!c) co_return errs::Errorf("capture: handshake: %s", c.error().Message());
  co_return *c;
}

asio::awaitable<void> Capture::serveTCP(tcpip::Tuple t) {
  bool completed = false;
  std::shared_ptr<tcpip::NetStack> st = stack_;
  sockKey app{t.remote, t.remotePort};
  sockKey dialled{t.local, t.localPort};
  inbound::CounterPtr counter;
  bool counted = false;
  // Whatever way this ends, a request not completed is refused.
  struct finish {
    Capture* c;
    tcpip::NetStack* st;
    const tcpip::Tuple& t;
    bool& completed;
    bool& counted;
    inbound::CounterPtr& counter;
    ~finish() {
      if (!completed) st->Refuse(t);
      if (counted) c->conns_.fetch_sub(1, std::memory_order_relaxed);
      if (counter) counter->Close();
    }
  } fin{this, st.get(), t, completed, counted, counter};

  if (conns_.fetch_add(1, std::memory_order_relaxed) + 1 > maxConns_) {
    conns_.fetch_sub(1, std::memory_order_relaxed);
    inc(n_.connLimit);
    co_return;
  }
  counted = true;

  if (dialled.port == dnsPort && !co_await routedDNS(app, dialled)) {
    co_await serveDNSTCP(t, completed);
    co_return;
  }
  if (own(dialled.ip)) {
    inc(n_.ownAddress);
    co_return;
  }
  auto meta = flowMeta(flow::TCP, app, dialled);
  if (!meta) {
    inc(errs::Is(meta.error(), errUnknownFake) ? n_.unknownFake : n_.malformed);
    co_return;
  }
  inbound::LookupPtr lookup;
  if (o_.Lookup) lookup = o_.Lookup(toAddrPort(app), toAddrPort(dialled));
  std::string dst = meta->Dest.String();
  auto [up, err] = co_await o_.Dispatch(ctx_, std::move(*meta), lookup);
  counter = up.Counter;
  if (!err && !up.Stream && !up.Conn) err = inbound::ErrNoUpstream;
  if (err) {
    inc(n_.refused);
    log_.Debug("capture flow refused", "dst", dst, "err", err);
    co_return;
  }
  if (up.Conn) {
    // A direct connection wins over a stream, as the proxy takes it.
    auto conn = co_await accept(t, completed);
    if (!conn) {
      relay::Abort(up.Conn);
      co_return;
    }
    co_await relay::Direct(ctx_, group_, *conn, up.Conn, counter);
    co_return;
  }
  if (o_.WaitEstablished && o_.WaitEstablished()) {
    if (auto r = co_await relay::Established(ctx_, up.Stream, establishTimeout_); !r) {
      inc(n_.refused);
      log_.Debug("capture stream not established", "dst", dst, "err", r.error());
      co_return;
    }
  }
  auto conn = co_await accept(t, completed);
  if (!conn) {
    up.Stream->Reset(wire::CodeCancelled);
    co_return;
  }
  co_await relay::Stream(ctx_, group_, *conn, up.Stream, counter);
}

}  // namespace vrx::capture
