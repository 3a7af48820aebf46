#include "engine/internal/outbound/dnsclient.h"

#include <atomic>
#include <mutex>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/dns/msg.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/datagram.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/outbound/dnssockets.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/waker.h"
#include "engine/internal/safe/safe.h"

namespace vrx::outbound {

namespace ip = asio::ip;
using udp = ip::udp;
using tcp = ip::tcp;

namespace {

// The sockets an exchange's attempts opened; closing them is how the
// exchange ends attempts blocked in reads.
struct closers {
  std::mutex mu;
  bool done = false;
  std::vector<std::function<void()>> conns;

  // False once the exchange is over: the caller closes its socket itself.
  bool add(std::function<void()> close) {
    std::lock_guard lock(mu);
    if (done) return false;
    conns.push_back(std::move(close));
    return true;
  }
  void closeAll() {
    std::vector<std::function<void()>> all;
    {
      std::lock_guard lock(mu);
      done = true;
      all.swap(conns);
    }
    for (auto& c : all) c();
  }
};

struct outcome {
  Bytes msg;
  Error err;
  bool final = false;
};

// Message IDs need only be unpredictable enough that stray answers do not
// match; a fast generator per thread does.
uint16_t randomID() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(gen());
}

rt::TimePoint attemptEnd(const Context& ctx, rt::Duration limit, rt::Clock& clock) {
  auto now = clock.Now();
  auto deadline = ctx.Deadline();
  if (limit > rt::Duration::zero()) {
    if (!deadline || now + limit < *deadline) return now + limit;
    return *deadline;
  }
  if (deadline) return *deadline;
  return now + dnsDefault;
}

// An attempt's hold on its socket: whichever comes first, the exchange's
// end closing it or the attempt giving it back, has it.
struct socketLease {
  std::shared_ptr<DatagramConn> conn;
  std::atomic<bool> settled{false};
  bool take() { return !settled.exchange(true, std::memory_order_acq_rel); }
  void close() {
    if (take()) (void)conn->Close();
  }
};

// One exchange over UDP: the answer, or nothing when it came truncated.
asio::awaitable<Result<std::optional<Bytes>>> attemptUDP(Context ctx, Bytes query, udp::endpoint server,
                                                         rt::TimePoint end, std::shared_ptr<closers> cl,
                                                         rt::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = detail::takeExchangeSocket(ex, server, clock);
  if (!sock) co_return sock.error();
  auto c = sock->conn;
  auto lease = std::make_shared<socketLease>();
  lease->conn = c;
  // Closed on every way out but the answer, which gives it back.
  struct closeUnlessKept {
    std::shared_ptr<socketLease> l;
    ~closeUnlessKept() { l->close(); }
  } guard{lease};
  if (!cl->add([lease] { lease->close(); })) co_return rt::ErrCanceled;
  auto resendAt = [&] { return std::min(clock.Now() + dnsResend, end); };
  (void)c->SetReadDeadline(resendAt());
  if (auto w = co_await c->Write(query); !w) co_return w.error();
  bufpool::Buffer buf = bufpool::Get(dnsUDPBuffer);
  struct giveBack {
    bufpool::Buffer& b;
    ~giveBack() { bufpool::Put(std::move(b)); }
  } back{buf};
  for (;;) {
    auto n = co_await c->Read(buf.Span());
    if (!n) {
      if (errs::Is(n.error(), ErrDeadline) && clock.Now() < end) {
        (void)c->SetReadDeadline(resendAt());
        if (auto w = co_await c->Write(query); !w) co_return w.error();
        continue;
      }
      if (errs::Is(n.error(), ErrClosed) && ctx.IsDone()) co_return ctx.Err();
      co_return n.error();
    }
    // A datagram that fills the whole buffer may have lost its end.
    if (*n >= buf.size()) co_return std::optional<Bytes>();
    std::span<const uint8_t> msg(buf.data(), *n);
    // Not for this query: an answer to an earlier query of a socket used
    // again comes here too.
    if (dns::CheckAnswer(query, msg)) continue;
    auto h = dns::ParseHeader(msg);
    Result<std::optional<Bytes>> out = std::optional<Bytes>();
    if (!h->Truncated()) out = std::optional<Bytes>(Bytes(msg.begin(), msg.end()));
    if (lease->take()) detail::keepExchangeSocket(ex, std::move(*sock), clock);
    co_return out;
  }
}

asio::awaitable<Result<Bytes>> attemptTCP(Context ctx, Bytes query, udp::endpoint server, rt::TimePoint end,
                                          std::shared_ptr<closers> cl, rt::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  auto [actx, cancel] = rt::WithDeadline(ctx, end, clock);
  tcp::endpoint ep(server.address(), server.port());
  auto control = [ep](int fd) { return socketControl(fd, ep.address()); };
  auto c = co_await detail::connectTCP(actx, ep, control, rt::Duration::zero(), clock);
  cancel();
  if (!c) co_return c.error();
  auto conn = *c;
  if (!cl->add([conn] { (void)conn->Close(); })) {
    (void)conn->Close();
    co_return rt::ErrCanceled;
  }
  (void)conn->SetDeadline(end);
  Bytes framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (auto w = co_await conn->Write(framed); !w) co_return w.error();
  uint8_t lenBytes[2];
  if (auto r = co_await netconn::ReadFull(*conn, lenBytes); !r) co_return r.error();
  size_t len = size_t{lenBytes[0]} << 8 | lenBytes[1];
  if (len == 0) co_return errs::Errorf("%w: a TCP answer of %d bytes", dns::ErrMalformed, len);
  Bytes answer(len);
  if (auto r = co_await netconn::ReadFull(*conn, answer); !r) co_return r.error();
  (void)conn->Close();
  if (Error err = dns::CheckAnswer(query, answer)) co_return err;
  co_return answer;
}

asio::awaitable<outcome> attempt(Context ctx, Bytes query, udp::endpoint server, detail::exchangeOptions opts,
                                 std::shared_ptr<closers> cl) {
  rt::Clock& clock = *opts.clock;
  auto end = attemptEnd(ctx, opts.attemptLimit, clock);
  Result<Bytes> got = Error{};
  if (opts.tcpOnly) {
    got = co_await attemptTCP(ctx, query, server, end, cl, clock);
  } else {
    auto u = co_await attemptUDP(ctx, query, server, end, cl, clock);
    if (!u) {
      got = u.error();
    } else if (*u) {
      got = std::move(**u);
    } else {
      got = co_await attemptTCP(ctx, query, server, attemptEnd(ctx, opts.attemptLimit, clock), cl, clock);
    }
  }
  outcome o;
  if (!got) {
    o.err = errs::Errorf("%s: %w", detail::endpointText(server), got.error());
    co_return o;
  }
  o.msg = std::move(*got);
  auto h = dns::ParseHeader(o.msg);
  o.final = h && (h->Rcode() == dns::RcodeSuccess || h->Rcode() == dns::RcodeNXDomain);
  co_return o;
}

std::vector<udp::endpoint> interfaceServers() {
  std::vector<udp::endpoint> out;
  for (const auto& a : routes::DefaultView().DNSServers()) {
    if (out.size() == dnsServersMax) break;
    out.emplace_back(a, dnsPort);
  }
  return out;
}

}  // namespace

namespace detail {

asio::awaitable<Result<Bytes>> exchangeWith(Context ctx, Bytes query, std::vector<udp::endpoint> servers,
                                            exchangeOptions opts) {
  auto h = dns::ParseHeader(query);
  if (!h) co_return h.error();
  const uint16_t callerID = h->ID;
  rt::Clock& clock = *opts.clock;
  Context base = ctx;
  rt::CancelFunc cancelDefault = [] {};
  if (!ctx.Deadline()) std::tie(base, cancelDefault) = rt::WithTimeout(ctx, dnsDefault, clock);
  auto [child, cancelChild] = rt::WithCancel(base);

  Bytes wire = query;
  dns::SetID(wire, randomID());
  auto cl = std::make_shared<closers>();
  auto results = std::make_shared<rt::Chan<outcome>>(servers.size());
  auto ex = co_await asio::this_coro::executor;
  safe::Group group("outbound dns");
  // The exchange's one wait: woken by an attempt's outcome, by the time to
  // start the next server and by the end of child.
  rt::Waker waker(child, ex, clock);
  auto wake = waker.Notifier();

  size_t started = 0, pending = 0;
  rt::TimePoint timerAt = clock.Now();
  std::optional<rt::TimePoint> timerSetFor;
  auto startNext = [&] {
    udp::endpoint server = servers[started++];
    ++pending;
    // In place up to its first wait: the query leaves without a turn of
    // the loop. The task holds only its own copies.
    group.GoNow("outbound dns attempt", ex,
                [child, wire, server, opts, cl, results, wake]() -> asio::awaitable<void> {
                  auto o = co_await attempt(child, wire, server, opts, cl);
                  results->TrySend(o);
                  wake();
                });
    timerAt = clock.Now() + dnsNextServer;
  };

  Result<Bytes> out = Error{};
  std::optional<Bytes> fallback;
  Error last;
  bool answered = false;
  startNext();
  while (pending > 0 || started < servers.size()) {
    if (child.IsDone()) {
      out = child.Err();
      answered = true;
      break;
    }
    if (auto o = results->TryReceive()) {
      --pending;
      if (o->err) {
        last = o->err;
      } else if (o->final) {
        dns::SetID(o->msg, callerID);
        out = std::move(o->msg);
        answered = true;
        break;
      } else if (!fallback) {
        fallback = std::move(o->msg);
      }
      // No reason to keep the next server waiting.
      timerAt = clock.Now();
      continue;
    }
    auto now = clock.Now();
    if (started < servers.size() && now >= timerAt) {
      startNext();
      continue;
    }
    if (started < servers.size() && timerSetFor != timerAt) {
      waker.WakeAfter(timerAt - now);
      timerSetFor = timerAt;
    }
    co_await waker.Wait();
  }
  if (!answered) {
    if (fallback) {
      dns::SetID(*fallback, callerID);
      out = std::move(*fallback);
    } else {
      out = errs::Errorf("%w: %w", errNoAnswer, last);
    }
  }
  cancelChild();
  cl->closeAll();
  // An attempt that gave the answer has ended already, on this loop: a
  // wait would only cost a turn of it before the answer goes on.
  if (group.Running() > 0) co_await group.Wait();
  cancelDefault();
  co_return out;
}

}  // namespace detail

asio::awaitable<Result<Bytes>> Exchange(Context ctx, Bytes query) {
  auto servers = interfaceServers();
  if (servers.empty()) co_return ErrNoDNSServer;
  co_return co_await detail::exchangeWith(std::move(ctx), std::move(query), std::move(servers),
                                          {false, dnsAttempt, &rt::RealClock()});
}

asio::awaitable<Result<Bytes>> ExchangeServers(Context ctx, Bytes query, std::vector<udp::endpoint> servers,
                                               bool tcpOnly, rt::Clock& clock) {
  if (servers.empty()) co_return ErrNoDNSServer;
  co_return co_await detail::exchangeWith(std::move(ctx), std::move(query), std::move(servers),
                                          {tcpOnly, rt::Duration::zero(), &clock});
}

}  // namespace vrx::outbound
