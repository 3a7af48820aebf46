// Captured DNS queries: UDP queries to port 53 of any address and TCP
// connections to port 53 go to the engine's DNS server, unless an
// application rule decides the sending application's traffic; then they
// leave as that application's own flow. The reader never waits for the
// process: queries of a socket whose process is not known yet are held and
// settled by a task of their own. The server's callbacks may come after the
// capture stopped: they hold the capture.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/capture/capture.h"
#include "engine/internal/capture/dnsframe.h"
#include "engine/internal/capture/internal.h"

namespace vrx::capture {

using namespace boost::asio::experimental::awaitable_operators;

// The pool may hand out more than was asked for, so the charge is the buffer's capacity, not the
// length of its data. A quarter of the budget's limit goes along as the amount to keep. Each
// success must be paired with one release of the same buffer.
bool Capture::reserve(const bufpool::Buffer& b) {
  return o_.Budget->TryReserveKeeping(int64_t(b.capacity()), o_.Budget->Limit() / 4);
}

// Reads the capacity before the buffer moves back to the pool, so exactly what reserve charged is
// given back. A buffer whose reserve failed goes straight to bufpool::Put instead, or the budget
// would gain bytes it never lent.
void Capture::release(bufpool::Buffer b) {
  o_.Budget->Release(int64_t(b.capacity()));
  bufpool::Put(std::move(b));
}

// Describes the flow for the application rules. A fake address is replaced by its name as the
// destination, and gives no result without a valid one. A real address stays the destination, and
// a name known for it only fills m.Domain, in lower case.
std::optional<flow::Meta> Capture::udpMeta(const sockKey& app, const sockKey& server) {
  dns::LookupResult r = o_.Names->Lookup(toAsio(server.ip));
  wire::Addr dst;
  dst.Port = server.port;
  if (r.Fake) {
    if (!r.Ok || !wire::ValidDomain(r.Name)) return std::nullopt;
    dst.Domain = r.Name;
  } else {
    dst.IP = toWire(server.ip);
  }
  flow::Meta m = flow::New(flow::UDP, flow::TUN, toAddrPort(app), toAddrPort(server), dst);
  if (!r.Fake && r.Ok && wire::ValidDomain(r.Name)) {
    m.Domain = r.Name;
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 may be.
    for (auto& ch : m.Domain) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  }
  return m;
}

// Decides on the reader without waiting. With no AppDNS, for the adapter's own address, or when
// udpMeta finds no usable name, the query goes to the DNS server.
void Capture::dns(const packet& p, std::span<const uint8_t> b) {
  sockKey app{p.src, p.srcPort};
  sockKey server{p.dst, p.dstPort};
  size_t off = p.l4 + udpHeaderLen;
  std::span<const uint8_t> q = b.subspan(off, p.end - off);
  if (o_.AppDNS && !own(p.dst)) {
    {
      std::lock_guard l(wmu_);
      // A socket with a wait keeps queueing there even if its process has become known meanwhile;
      // otherwise a new query could overtake the held ones.
      if (auto it = waits_.find(app); it != waits_.end()) {
        holdQueryLocked(*it->second, server, q);
        return;
      }
    }
    if (auto m = udpMeta(app, server)) {
      auto [byApp, known] = o_.AppDNS->Decided(*m);
      if (!known) {
        waitProcess(app, server, q);
        return;
      }
      if (byApp) {
        udp(p, b);
        return;
      }
    }
  }
  dnsQuery(app, server, q);
}

// Needs wmu_. The query is copied because q points into the reader's packet. Each failure counts
// one dropped query and leaves w as it was.
bool Capture::holdQueryLocked(dnsWait& w, const sockKey& server, std::span<const uint8_t> q) {
  if (w.n + (w.settling ? 1 : 0) >= heldQueries) {
    inc(n_.dnsDropped);
    return false;
  }
  auto buf = bufpool::Get(q.size());
  if (!reserve(buf)) {
    bufpool::Put(std::move(buf));
    inc(n_.dnsDropped);
    return false;
  }
  if (!q.empty()) std::memcpy(buf.data(), q.data(), q.size());
  w.held[w.n].server = server;
  w.held[w.n].buf = std::move(buf);
  w.n++;
  return true;
}

// Starts one settling task per application socket, for at most dnsWaits sockets at a time. The
// entry is added only once its first query is held, so the task never starts on an empty wait.
void Capture::waitProcess(const sockKey& app, const sockKey& server, std::span<const uint8_t> q) {
  std::lock_guard l(wmu_);
  if (waits_.size() >= dnsWaits) {
    inc(n_.dnsDropped);
    return;
  }
  auto w = std::make_unique<dnsWait>();
  if (!holdQueryLocked(*w, server, q)) return;
  waits_.emplace(app, std::move(w));
  group_.Go("capture dns process", ex_, [this, app]() { return settleWait(app); });
}

// Settles the socket's queries one by one in arrival order, and ends when none is left. This task
// alone erases the entry, so the find at the top of each round succeeds.
asio::awaitable<void> Capture::settleWait(sockKey app) {
  for (;;) {
    heldQuery h;
    {
      std::lock_guard l(wmu_);
      auto it = waits_.find(app);
      dnsWait& w = *it->second;
      w.settling = false;
      if (w.n == 0) {
        // Erased under the same lock that dns takes for its lookup: a query either joined before
        // and was seen here, or finds no entry and starts a new wait.
        waits_.erase(it);
        co_return;
      }
      h.server = w.held[0].server;
      h.buf = std::move(w.held[0].buf);
      // Moves the rest forward one place: of three held queries the first leaves, the others take
      // places 0 and 1, and place 2 is cleared.
      for (size_t i = 1; i < w.n; i++) w.held[i - 1] = std::move(w.held[i]);
      w.n--;
      w.held[w.n] = {};
      w.settling = true;
    }
    bool byApp = false;
    auto m = udpMeta(app, h.server);
    if (m) {
      // Asked again for each query, since settling an earlier one may have made the process known.
      // Resolve may suspend, so wmu_ is not held here and the reader can go on adding queries.
      auto [b, known] = o_.AppDNS->Decided(*m);
      byApp = known ? b : co_await o_.AppDNS->Resolve(ctx_, *m);
    }
    // After the capture stops, the remaining queries are only released, which also empties the
    // wait and lets the task finish.
    if (!ctx_.IsDone()) {
      if (byApp)
        replayUDP(app, h.server, h.buf.Span());
      else
        dnsQuery(app, h.server, h.buf.Span());
    }
    release(std::move(h.buf));
  }
}

// The free slots bound the UDP queries in flight; with none left the query is dropped and counted,
// not queued.
void Capture::dnsQuery(const sockKey& app, const sockKey& server, std::span<const uint8_t> q) {
  dnsUDPSlot* s = nullptr;
  {
    // The lock ends before Query is called, because answer takes dmu_ too and the server may call
    // it from within Query.
    std::lock_guard l(dmu_);
    if (!dnsFree_.empty()) {
      s = dnsFree_.back();
      dnsFree_.pop_back();
    }
  }
  if (!s) {
    inc(n_.dnsDropped);
    return;
  }
  s->app = app;
  s->server = server;
  // Aliasing: points at the slot, keeps the capture (and fits the
  // function's own storage, so nothing is allocated).
  std::shared_ptr<dnsUDPSlot> held(shared_from_this(), s);
  // A refused query returns its slot here, so the server must not also run the callback for it:
  // the slot would then be in the free list twice and serve two queries at once.
  if (!o_.Resolver->Query(q, false, [held](std::span<const uint8_t> a) { held->answer(a); })) {
    inc(n_.dnsDropped);
    std::lock_guard l(dmu_);
    dnsFree_.push_back(s);
  }
}

// The reply carries the address the application asked as its source, whichever server answered. An
// empty answer sends nothing but still frees the slot. The slot goes back last, since another
// query may overwrite its addresses from then on.
void dnsUDPSlot::answer(std::span<const uint8_t> a) {
  if (!a.empty()) c->writeUDP(server.ip, server.port, app.ip, app.port, a);
  std::lock_guard l(c->dmu_);
  c->dnsFree_.push_back(this);
}

// True if an application rule decides this connection's traffic. Unlike the UDP path it may simply
// wait for the process, as it runs in a coroutine and not on the reader.
asio::awaitable<bool> Capture::routedDNS(const sockKey& app, const sockKey& dialled) {
  if (!o_.AppDNS || own(dialled.ip)) co_return false;
  auto m = flowMeta(flow::TCP, app, dialled);
  if (!m) co_return false;
  auto [byApp, known] = o_.AppDNS->Decided(*m);
  if (known) co_return byApp;
  co_return co_await o_.AppDNS->Resolve(ctx_, *m);
}

// One DNS-over-TCP connection of an application: 2-byte framed queries in,
// answers out in the order the server finishes them, at most 16 in flight.
class dnsConn : public std::enable_shared_from_this<dnsConn> {
 public:
  dnsConn(std::shared_ptr<Capture> cap, std::shared_ptr<tcpip::StackConn> cn) : c(std::move(cap)), conn(std::move(cn)) {}

  // Gives back one query's place and wakes acquire or linger. While the connection is open, each
  // accepted query does this once: when its answer is written, or when it fails earlier.
  void free() {
    slots.TryReceive();
    progress.Notify();
  }

  // Queues one answer behind its length. An answer that is empty or too long for the 16-bit length
  // is dropped, and its place is freed at once.
  void answer(std::span<const uint8_t> a) {
    if (a.empty() || a.size() > 65535) {
      Capture::inc(c->n_.dnsDropped);
      free();
      return;
    }
    std::lock_guard l(mu);
    // Checked under mu, so once serveDNSTCP has set closed no further buffer can enter the queue
    // and keep its share of the budget.
    if (closed) return;
    auto buf = bufpool::Get(a.size() + 2);
    if (!c->reserve(buf)) {
      bufpool::Put(std::move(buf));
      Capture::inc(c->n_.dnsDropped);
      free();
      return;
    }
    // High byte first: an answer of 300 bytes gets the prefix 1, 44. Prefix and answer share a
    // buffer, so one Write carries both.
    buf[0] = uint8_t(a.size() >> 8);
    buf[1] = uint8_t(a.size());
    std::memcpy(buf.data() + 2, a.data(), a.size());
    if (!answers.TrySend(buf)) {
      c->release(std::move(buf));
      Capture::inc(c->n_.dnsDropped);
      free();
    }
  }

  // True after a clean end of the application's side.
  asio::awaitable<bool> read() {
    dnsFramer f;
    for (;;) {
      // The deadline covers the length and the message behind it.
      conn->SetReadDeadline(c->clock_.Now() + dnsTCPIdle);
      dnsFramer::status st = dnsFramer::framingMore;
      while (st == dnsFramer::framingMore) {
        auto r = co_await conn->Read(f.Space());
        // Only an end of stream between frames is clean. After one length byte, or in the middle
        // of a message, the same error gives false and the connection closes without lingering.
        if (!r) co_return f.AtFrameStart() && errs::Is(r.error(), netconn::ErrEOF);
        st = f.Filled(*r);
      }
      if (st == dnsFramer::framingZero) co_return false;
      // At the limit reading pauses here, so a client that sends faster than it is answered is
      // held back by its own connection.
      if (!co_await acquire()) co_return false;
      auto self = shared_from_this();
      if (!c->o_.Resolver->Query(f.Message(), true, [self](std::span<const uint8_t> a) { self->answer(a); })) {
        Capture::inc(c->n_.dnsDropped);
        free();
      }
      // Must come after Query, because Message points into the framer's buffer and Next may free
      // it.
      f.Next();
    }
  }

  // Takes a place by putting a token into slots, which is full at the limit. Gives up after
  // dnsTCPIdle or when the capture stops.
  asio::awaitable<bool> acquire() {
    if (slots.TrySend(1)) co_return true;
    auto [ctx, cancel] = rt::WithTimeout(c->ctx_, dnsTCPIdle, c->clock_);
    while (!ctx.IsDone()) {
      // The old signal is cleared before the try. In the other order, a place freed between the
      // two would lose its wake-up and the wait could run to the timeout.
      progress.TryTake();
      if (slots.TrySend(1)) {
        cancel();
        co_return true;
      }
      co_await (progress.Ready() || ctx.Done());
    }
    cancel();
    co_return false;
  }

  asio::awaitable<void> write() {
    for (;;) {
      auto woke = co_await (stop.Ready() || answers.Ready());
      // Stop wins over waiting answers; serveDNSTCP releases what is left in the queue.
      if (woke.index() == 0 || stop.IsSet()) co_return;
      auto a = answers.TryReceive();
      if (!a) continue;
      conn->SetWriteDeadline(c->clock_.Now() + dnsTCPWrite);
      auto r = co_await conn->Write(a->Span());
      c->release(std::move(*a));
      // Freed only after the write, so linger sees an empty slots only when no answer is still on
      // its way out.
      free();
      if (!r) {
        conn->Close();
        co_return;
      }
    }
  }

  // Waits until every query taken from the client is finished, at most d, so that a client which
  // closes its side right after asking still gets its answers.
  asio::awaitable<void> linger(rt::Duration d) {
    auto [ctx, cancel] = rt::WithTimeout(c->ctx_, d, c->clock_);
    for (;;) {
      progress.TryTake();
      if (slots.Size() == 0 || ctx.IsDone()) break;
      co_await (progress.Ready() || ctx.Done());
    }
    cancel();
  }

  const std::shared_ptr<Capture> c;
  const std::shared_ptr<tcpip::StackConn> conn;
  // Guards closed, and keeps answer's check and its send to the queue one step.
  std::mutex mu;
  bool closed = false;
  // As large as slots: a query holds its place until its answer is written, so the answers of all
  // queries in flight fit.
  rt::Chan<bufpool::Buffer> answers{dnsTCPInFlight};
  rt::Chan<int> slots{dnsTCPInFlight};
  rt::Signal progress;
  rt::Signal stop;
  rt::Latch writerDone;
};

// The end has a fixed order: closed stops new answers, stop ends the writer, and only after
// writerDone is the connection closed and the queue drained. By then nothing else adds or takes
// buffers.
asio::awaitable<void> Capture::serveDNSTCP(tcpip::Tuple t, bool& completed) {
  auto conn = co_await accept(t, completed);
  if (!conn) co_return;
  auto d = std::make_shared<dnsConn>(shared_from_this(), *conn);
  group_.Go("capture dns tcp writer", ex_, [d]() -> asio::awaitable<void> {
    co_await d->write();
    d->writerDone.Close();
  });
  if (co_await d->read()) co_await d->linger(dnsTCPLinger_);
  {
    std::lock_guard l(d->mu);
    d->closed = true;
  }
  d->stop.Notify();
  co_await d->writerDone.Wait();
  (*conn)->Close();
  while (auto a = d->answers.TryReceive()) release(std::move(*a));
}

}  // namespace vrx::capture
