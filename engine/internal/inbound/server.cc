/*
 * Keeps one TCP listener on the wanted address and serves the connections it accepts. Run starts
 * keepListening, which binds, retries and swaps listeners, beside acceptLoop, which accepts on the
 * current one; they meet in ln_ and the switched_ notification. Each connection runs serve: read
 * the request, dispatch it, then relay over the connection or stream that came back. lmu_ guards
 * the listener and the wanted address, amu_ the bound address and credentials; where both are
 * held, lmu_ is taken first.
 */
#include "engine/internal/inbound/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/inbound/assoc.h"
#include "engine/internal/inbound/request.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/wire/errors.h"

namespace vrx::inbound {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

bool sameAddrPort(const tcp::endpoint& a, const tcp::endpoint& b) {
  return unmapAddr(a.address()) == unmapAddr(b.address()) && a.port() == b.port();
}

// Both on one port and either side on every address.
bool portConflict(const tcp::endpoint& a, const tcp::endpoint& b) {
  return a.port() == b.port() && a.port() != 0 && (a.address().is_unspecified() || b.address().is_unspecified());
}

}  // namespace

asio::ip::address unmapAddr(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return a;
}

flow::AddrPort addrPort(const asio::ip::address& addr, uint16_t port) {
  auto a = unmapAddr(addr);
  wire::IP ip = a.is_v4() ? wire::IP::V4(a.to_v4().to_bytes()) : wire::IP::V6(a.to_v6().to_bytes());
  return {ip, port};
}

bool peerIsLoopback(const asio::ip::address& a) { return unmapAddr(a).is_loopback(); }

struct Server::listener {
  explicit listener(tcp::acceptor a) : acc(std::move(a)) {
    error_code ec;
    // The endpoint really bound: if port 0 was asked for, this holds the port the system chose.
    local = acc.local_endpoint(ec);
  }
  // On the server's loop only.
  void Close() {
    error_code ec;
    acc.close(ec);
  }
  tcp::acceptor acc;
  tcp::endpoint local;
};

Server::Server(Options o)
    : opt_(std::move(o)), log_(opt_.Log ? *opt_.Log : logx::Discard()), udp_(std::make_unique<relayTable>()) {
  // Only notes the address; nothing is bound before Run.
  want_ = opt_.Addr;
  wait_.store(opt_.WaitEstablished);
}

Server::~Server() = default;

void Server::Rebind(std::string addr) {
  {
    std::lock_guard l(lmu_);
    // A stored bind error belongs to the old address, so it is cleared with it. The notification
    // below goes out even for an unchanged address, which makes keepListening retry at once.
    if (addr != want_) {
      want_ = std::move(addr);
      bindErr_ = {};
    }
  }
  rebind_.Notify();
}

void Server::setBound(const tcp::endpoint& ep) {
  std::lock_guard l(amu_);
  bound_ = ep;
}

CredentialsPtr Server::currentAuth() const {
  std::lock_guard l(amu_);
  return auth_;
}

void Server::SetAuth(std::string_view user, const secret::Text& pass) {
  // Built before the lock is taken, so amu_ covers just the pointer swap. Connections already
  // accepted keep the credentials they started with.
  auto c = Credentials::New(user, pass);
  std::lock_guard l(amu_);
  auth_ = std::move(c);
}

Server::ListenState Server::Listening() const {
  std::lock_guard l(lmu_);
  ListenState s{want_, std::nullopt, bindErr_};
  if (ln_) s.Bound = ln_->local;
  return s;
}

std::optional<tcp::endpoint> Server::Addr() const {
  std::lock_guard l(amu_);
  return bound_;
}

bool Server::IsRelay(const asio::ip::udp::endpoint& ep) const { return udp_->IsRelay(ep); }

asio::awaitable<void> Server::Run(Context ctx) {
  // Must come first: binding, accepting and streamLoop all use ex_ as the listener's loop.
  ex_ = co_await asio::this_coro::executor;
  auto listen = [this, ctx]() { return keepListening(ctx); };
  group_.Go("inbound listener", ex_, std::move(listen));
  co_await acceptLoop(ctx);
  // acceptLoop ends with ctx, but the listener task and open connections may still be running and
  // use this server, so Run waits for them.
  co_await group_.Wait();
}

// --- keeping the wanted address bound ---

asio::awaitable<void> Server::keepListening(Context ctx) {
  // The pause doubles after each failed bind up to listenRetryMax, and starts again from
  // listenRetryMin after a success or a Rebind.
  rt::Duration wait = listenRetryMin;
  std::optional<rt::TimePoint> retryAt;
  rt::Clock& clock = rt::RealClock();
  for (;;) {
    auto [want, needs] = pending();
    if (needs && !retryAt) {
      if (Error err = co_await bind(want)) {
        log_.Warn("inbound port unavailable, retrying", "addr", want, "err", err, "in", wait);
        retryAt = clock.Now() + wait;
        wait = std::min(wait * 2, listenRetryMax);
      } else {
        wait = listenRetryMin;
      }
    }
    // 0 means a rebind, 1 the retry timer, 2 the end of ctx. The wait without a timer has two
    // outcomes, so its index 1 is mapped to 2.
    int woke;
    if (retryAt) {
      auto w = co_await (rebind_.Ready() || clock.SleepUntil(*retryAt) || ctx.Done());
      woke = static_cast<int>(w.index());
    } else {
      auto w = co_await (rebind_.Ready() || ctx.Done());
      woke = w.index() == 0 ? 0 : 2;
    }
    if (woke == 2) break;
    retryAt.reset();
    if (woke == 0) {
      rebind_.TryTake();
      wait = listenRetryMin;
    }
  }
  closeListener();
}

std::pair<std::string, bool> Server::pending() {
  std::lock_guard l(lmu_);
  // If the open listener already serves the newly wanted address, only the note of what it stands
  // for changes, and clients see no gap.
  if (ln_ && lnWant_ != want_ && serves(want_)) {
    lnWant_ = want_;
    bindErr_ = {};
  }
  return {want_, !ln_ || lnWant_ != want_};
}

bool Server::serves(const std::string& want) const {
  auto w = netconn::ParseAddr(want);
  if (!w) return false;
  if (auto old = netconn::ParseAddr(lnWant_); old && sameAddrPort(*old, *w)) return true;
  if (w->port() == 0) return false;
  return sameAddrPort(*w, ln_->local);
}

namespace {

Result<tcp::acceptor> listenTCP(asio::any_io_executor ex, const std::string& text) {
  auto ep = netconn::ParseAddr(text);
  if (!ep) return errs::Errorf("listen tcp %s: %w", text, ep.error());
  tcp::acceptor acc(ex);
  error_code ec;
  acc.open(ep->protocol(), ec);
  // After the first error the remaining steps are skipped, and acc closes itself on return. The
  // options have to be set between open and bind to affect the bind.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  // An unspecified IPv6 address takes IPv4 clients too, as it does in the
  // settings' usual meaning.
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.bind(*ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Errorf("listen tcp %s: %w", text, errs::FromCode(ec));
  return acc;
}

}  // namespace

asio::awaitable<Error> Server::bind(std::string text) {
  // The new address is tried while the old listener still accepts, so a failure costs nothing.
  // Only if the old listener itself stands in the way is it closed first.
  auto acc = listenTCP(ex_, text);
  if (acc) {
    adopt(std::make_shared<listener>(std::move(*acc)), text);
    co_return Error{};
  }
  if (auto old = blocking(text)) co_return bindInPlace(old, text);
  std::lock_guard l(lmu_);
  if (text == want_) bindErr_ = acc.error();
  co_return acc.error();
}

Server::listenerPtr Server::blocking(const std::string& text) {
  auto w = netconn::ParseAddr(text);
  if (!w) return nullptr;
  std::lock_guard l(lmu_);
  // The text must still be the wanted one, or the working listener would be closed for an address
  // nobody wants any more. Takes lmu_ itself, so the caller must not hold it.
  if (ln_ && text == want_ && portConflict(ln_->local, *w)) return ln_;
  return nullptr;
}

void Server::adopt(listenerPtr ln, const std::string& text) {
  listenerPtr old;
  {
    std::lock_guard l(lmu_);
    // Rebind may have changed the address during the bind. The new listener is then dropped, and
    // the notification from Rebind brings keepListening round again.
    if (text != want_) {
      ln->Close();
      return;
    }
    old = std::exchange(ln_, ln);
    lnWant_ = text;
    bindErr_ = {};
    setBound(ln->local);
  }
  // Both steps are needed after ln_ is replaced: the notification wakes an acceptLoop that waits
  // for a listener, and closing the old one ends an accept still pending on it.
  switched_.Notify();
  if (old) old->Close();
  log_.Info("inbound listening", "addr", endpointText(ln->local));
}

Error Server::bindInPlace(listenerPtr old, const std::string& text) {
  auto oldText = endpointText(old->local);
  old->Close();
  auto acc = listenTCP(ex_, text);
  if (acc) {
    adopt(std::make_shared<listener>(std::move(*acc)), text);
    return {};
  }
  auto again = listenTCP(ex_, oldText);
  listenerPtr restored;
  if (again) restored = std::make_shared<listener>(std::move(*again));
  {
    std::lock_guard l(lmu_);
    if (text == want_) bindErr_ = acc.error();
    // If the old address could not be bound again, restored is null and ln_ becomes empty, so the
    // server counts as not listening.
    if (ln_ == old) {
      ln_ = restored;
      if (restored) setBound(restored->local);
    } else if (restored) {
      restored->Close();
    }
  }
  switched_.Notify();
  if (!again) log_.Warn("inbound listener could not be bound again on its old address", "addr", oldText, "err", again.error());
  return acc.error();
}

// Runs after keepListening has left its loop, the one place that binds, so no new listener can
// appear behind it.
void Server::closeListener() {
  listenerPtr ln;
  {
    std::lock_guard l(lmu_);
    ln = ln_;
  }
  if (ln) ln->Close();
  for (auto& a : udp_->Shut()) a->Stop();
}

Server::listenerPtr Server::current() {
  std::lock_guard l(lmu_);
  return ln_;
}

// --- accepting ---

asio::awaitable<void> Server::acceptLoop(Context ctx) {
  listenerPtr last;
  while (!ctx.IsDone()) {
    auto ln = current();
    // A listener that was accepted on before is not tried again: during bindInPlace ln_ still
    // names the closed one, and going on with it would spin until the switch.
    if (!ln || ln == last) {
      co_await (switched_.Ready() || ctx.Done());
      switched_.TryTake();
      continue;
    }
    last = ln;
    co_await accept(ctx, ln);
  }
}

asio::awaitable<void> Server::accept(Context ctx, listenerPtr ln) {
  for (;;) {
    error_code ec;
    // The loop is chosen before the accept because the socket is created on it; the acceptor
    // itself stays on ex_.
    auto connEx = opt_.ConnLoop ? opt_.ConnLoop() : ex_;
    tcp::socket sock(connEx);
    auto woke = co_await (ln->acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec)) || ctx.Done());
    if (woke.index() == 1) co_return;
    if (ec) {
      // These errors mean the listener was closed or the server is stopping, so acceptLoop looks
      // for the next one. Others leave the listener open, and the pause below keeps a lasting
      // error from spinning.
      if (ctx.IsDone() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
          !ln->acc.is_open()) {
        co_return;
      }
      log_.Warn("inbound accept failed", "err", errs::FromCode(ec));
      co_await rt::RealClock().Sleep(acceptPause);
      continue;
    }
    // Counts first and takes it back if over. With a limit of 2, the third connection sees 3, is
    // closed at once, and the count returns to 2. An admitted connection gives its place back in
    // serve.
    if (conns_.fetch_add(1) + 1 > maxConns_) {
      conns_.fetch_sub(1);
      sock.close(ec);
      continue;
    }
    // Taken at accept time, so later changes to the login or the wait setting affect only later
    // connections.
    connConfig cfg{currentAuth(), wait_.load()};
    netconn::ConnPtr conn = netconn::TCPConn::New(std::move(sock));
    auto fn = [this, ctx, conn, auth = cfg.auth, wait = cfg.wait] { return serve(ctx, conn, auth, wait); };
    group_.Go("inbound connection", connEx, std::move(fn));
  }
}

// --- serving one connection ---

asio::awaitable<void> Server::serve(Context ctx, netconn::ConnPtr conn, CredentialsPtr auth, bool wait) {
  struct release {
    std::atomic<int64_t>& n;
    // Runs on every way out of serve, so early returns cannot leak a place under the connection
    // limit.
    ~release() { n.fetch_sub(1); }
  } counted{conns_};
  auto remote = conn->RemoteAddr(), local = conn->LocalAddr();
  flow::AddrPort src = addrPort(remote.address(), remote.port()), lis = addrPort(local.address(), local.port());
  LookupPtr lookup;
  if (opt_.Lookup) lookup = opt_.Lookup(src, lis);

  bool needLogin = !peerIsLoopback(remote.address());
  auto rr = co_await readRequest(conn, auth, needLogin, static_cast<bool>(opt_.Associate));
  if (!rr.req) {
    log_.Debug("inbound request failed", "err", rr.req.error());
    // Every refusal the client was answered with is drained like a failed
    // login: closing over unread bytes would reset the connection, and the
    // client could lose the answer.
    const Error& e = rr.req.error();
    if (errs::Is(e, ErrAuth) || errs::Is(e, ErrMalformed) || errs::Is(e, wire::ErrInvalidAddr)) {
      co_await refuse(conn);
    } else {
      conn->Close();
    }
    co_return;
  }
  auto req = std::make_shared<request>(std::move(*rr.req));
  // The relays read through this wrapper, which holds the bytes read past the request. refuse
  // below takes the raw conn, since it throws away what it reads.
  netconn::ConnPtr bconn = rr.conn;
  if (req->associate) {
    co_await associate(ctx, bconn, remote, req, local, lookup);
    co_return;
  }

  auto connEx = co_await asio::this_coro::executor;
  auto meta = flow::New(flow::TCP, req->socks ? flow::SOCKS : flow::HTTP, src, lis, req->dst);
  auto [up, err] = co_await opt_.Dispatch(ctx, meta, lookup);
  // A dispatch without an error must bring a connection or a stream; having neither is treated as
  // an error so that the client still gets an answer.
  if (!err && !up.Conn && !up.Stream) err = ErrNoUpstream;
  if (err) {
    log_.Debug("inbound flow refused", "dst", req->dst.String(), "err", err);
    // Whatever came along with the error is released here, as no relay will take it over.
    if (up.Conn) up.Conn->Close();
    if (up.Stream) up.Stream->Reset(wire::CodeCancelled);
    // Drained like the refused requests above: a forwarded request's body
    // may still be on its way.
    co_await answer(bconn, *req, refusal(err));
    co_await refuse(conn);
  } else if (up.Conn) {
    co_await relayDirect(ctx, bconn, req, up.Conn, up.Counter);
  } else if (auto there = streamLoop(conn, up.Stream); there && there != connEx) {
    // The relay follows the stream's data onto its carrier's loop, where
    // each landing reaches it without a hand-over between threads.
    auto moved = std::static_pointer_cast<netconn::StreamConn>(conn)->MoveTo(there);
    if (!moved) {
      up.Stream->Reset(wire::CodeCancelled);
    } else {
      // Over carries the unread bytes to the moved socket. serve waits for the relay on the other
      // loop, so the counter is closed and the connection's place freed only after it ends.
      co_await asio::co_spawn(there, relayStream(ctx, rr.conn->Over(*moved), req, up.Stream, up.Counter, wait),
                              asio::use_awaitable);
    }
  } else {
    co_await relayStream(ctx, bconn, req, up.Stream, up.Counter, wait);
  }
  if (up.Counter) up.Counter->Close();
}

asio::any_io_executor Server::streamLoop(const netconn::ConnPtr& conn, const relay::StreamPtr& stream) const {
  auto there = stream->Loop();
  // Never onto the listener's loop, which the flows' work is kept off, and
  // only a socket of our own moves.
  if (!there || there == ex_ || !std::dynamic_pointer_cast<netconn::StreamConn>(conn)) return {};
  return there;
}

asio::awaitable<void> Server::relayStream(Context ctx, netconn::ConnPtr conn, std::shared_ptr<request> req,
                                          relay::StreamPtr stream, CounterPtr counter, bool wait) {
  // With wait set, the client hears of success only after the stream is confirmed, so a failed
  // dial can still be reported. Without it, success is sent at once and later failures just end
  // the connection.
  if (wait) {
    if (auto r = co_await relay::Established(ctx, stream, establishTimeout); !r) {
      log_.Debug("inbound stream not established", "dst", req->dst.String(), "err", r.error());
      co_await answer(conn, *req, notEstablished(r.error()));
      co_await refuse(conn);
      co_return;
    }
  }
  if (auto a = co_await answer(conn, *req, success); !a) {
    stream->Reset(wire::CodeCancelled);
    conn->Close();
    co_return;
  }
  if (req->forward) {
    // The request's own sender replaces the plain copy from client to stream, so that just one
    // request goes out, with its head rewritten.
    co_await relay::StreamRequest(ctx, group_, conn, stream, counter, forwardSend(req, conn));
  } else {
    co_await relay::Stream(ctx, group_, conn, stream, counter);
  }
}

asio::awaitable<void> Server::relayDirect(Context ctx, netconn::ConnPtr conn, std::shared_ptr<request> req,
                                          netconn::ConnPtr dst, CounterPtr counter) {
  // No confirmation is awaited here, because dispatch already returned a connection. If the client
  // cannot be answered, both sides are torn down before any relaying starts.
  if (auto a = co_await answer(conn, *req, success); !a) {
    relay::Abort(dst);
    conn->Close();
    co_return;
  }
  if (req->forward) {
    co_await relay::DirectRequest(ctx, group_, conn, dst, counter, forwardSend(req, conn));
  } else {
    co_await relay::Direct(ctx, group_, conn, dst, counter);
  }
}

}  // namespace vrx::inbound
