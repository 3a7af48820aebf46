// The stream listeners: every accepted connection is offered to admission,
// runs the carrier handshake within its limit, and joins its device's
// session when the handshake admits it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/node/server.h"

namespace vrx::node {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

inline constexpr std::chrono::seconds handshakeLimit{10};
inline constexpr std::chrono::milliseconds acceptRetry{50};

std::string hostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// Opens one acceptor per configured transport. After the open, each step runs only while ec is
// clear, so the first failure is the one reported; it also closes the acceptors opened before it
// and fails the whole call.
Result<void> Server::listen() {
  for (const auto& t : parsed_.transports) {
    auto l = std::make_shared<listener>(listener{tcp::acceptor(ex_), t.Kind});
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (parsed_.listen) {
      ep = tcp::endpoint(*parsed_.listen, t.Port);
    } else {
      ep = tcp::endpoint(ip::address_v6::any(), t.Port);
    }
    l->acc.open(ep.protocol(), ec);
    // With v6_only off, one IPv6 socket takes IPv4 clients too. They arrive as IPv4-mapped
    // addresses, which admKeyFromAddr folds back to IPv4.
    if (!ec && !parsed_.listen) l->acc.set_option(ip::v6_only(false), ec);
    if (ec && !parsed_.listen) {
      // No IPv6 on this host: every IPv4 address then.
      ec.clear();
      ep = tcp::endpoint(ip::address_v4::any(), t.Port);
      l->acc.open(ep.protocol(), ec);
    }
    // Has to come before bind: it lets a restarted node take the port while old connections still
    // sit in TIME_WAIT.
    if (!ec) l->acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acc.bind(ep, ec);
    if (!ec) l->acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      closeListeners();
      return errs::Errorf("listen tcp %s: %w", hostPort(cfg_.Listen, t.Port), errs::FromCode(ec));
    }
    listeners_.push_back(std::move(l));
  }
  return {};
}

// Closing an acceptor fails its pending async_accept; acceptLoop then finds it no longer open and
// returns. The entries stay in listeners_.
void Server::closeListeners() {
  for (auto& l : listeners_) {
    boost::system::error_code ec;
    l->acc.close(ec);
  }
}

std::vector<tcp::endpoint> Server::Listening() const {
  std::vector<tcp::endpoint> out;
  for (const auto& l : listeners_) {
    boost::system::error_code ec;
    out.push_back(l->acc.local_endpoint(ec));
  }
  return out;
}

asio::awaitable<void> Server::acceptLoop(Context ctx, std::shared_ptr<listener> l) {
  logThrottle throttle;
  std::string addr;
  {
    boost::system::error_code ec;
    auto ep = l->acc.local_endpoint(ec);
    addr = hostPort(ep.address().to_string(), ep.port());
  }
  for (;;) {
    // The carrier's socket, and later its lane's tasks, live on this loop.
    asio::any_io_executor connLoop = loops_ ? loops_->Next() : ex_;
    // as_tuple hands the error back as a value, so a failed accept does not end the loop with an
    // exception.
    auto [ec, sock] = co_await l->acc.async_accept(connLoop, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ctx.IsDone() || !l->acc.is_open()) co_return;
      auto [suppressed, ok] = throttle.allow(std::chrono::steady_clock::now(), std::chrono::seconds(1));
      if (ok) log_.Warn("accept failed", "addr", addr, "err", errs::FromCode(ec), "suppressed", suppressed);
      // Without the pause, an error that persists, such as running out of descriptors, would make
      // this loop spin.
      asio::steady_timer t(ex_, acceptRetry);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto nc = netconn::TCPConn::New(std::move(sock));
    auto pc = preAuthTCP(nc);
    auto offered = adm_->accept(pc, now());
    if (!offered.second) continue;
    admEntryPtr entry = offered.first;
    link::Kind kind = l->kind;
    // The closure owns copies because it outlives this iteration. Running the handshake as its own
    // task keeps a slow peer from holding up the next accept.
    auto fn = [this, ctx, nc, connLoop, kind, entry, pc] { return serve(ctx, nc, connLoop, kind, entry, pc); };
    group_.Go("carrier handshake", ex_, std::move(fn));
  }
}

// Runs one handshake, then settles its admission entry according to the result. Where leave
// returns true the entry was evicted and admission has closed the socket, so that is checked
// before the connection is parked, closed or attached.
asio::awaitable<void> Server::serve(Context ctx, netconn::ConnPtr nc, asio::any_io_executor connLoop, link::Kind kind,
                                    admEntryPtr entry, preAuthConnPtr pc) {
  // A crash before the outcome is known must not leave the connection open
  // behind admission's back.
  struct closeOnCrash {
    admission* adm;
    const admEntryPtr& entry;
    const preAuthConnPtr& pc;
    bool settled = false;
    ~closeOnCrash() {
      if (!settled && !adm->leave(entry)) pc->Close();
    }
  } guard{adm_.get(), entry, pc};

  auto [hctx, cancel] = rt::WithTimeout(ctx, handshakeLimit);
  admission* adm = adm_.get();
  std::function<bool()> gate = [adm, entry] { return adm->gotMessage1(entry); };
  auto got = co_await acceptor_.AcceptGated(hctx, nc, kind, std::move(gate));
  cancel();
  // From here the code below settles the entry itself. Left unset, the guard would close a
  // connection that had just been parked or attached.
  guard.settled = true;

  if (!got) {
    const Error& err = got.error();
    const bool tlsFailed = errs::Is(err, carrier::ErrTLSHandshake);
    if (tlsFailed || errs::Is(err, carrier::ErrAnswered)) {
      adm_->answered(entry, tlsFailed);
      co_return;
    }
    if (adm_->leave(entry)) co_return;
    if (errs::Is(err, handshake::ErrSilence)) {
      // The entry has already left the pool, so the parked connection takes a slot in the linger
      // ring and none among the handshakes.
      adm_->silence(pc, now());
      co_return;
    }
    log_.Debug("handshake refused", "remote", nc->RemoteAddr().address().to_string(), "err", err);
    pc->Close();
    co_return;
  }
  if (adm_->leave(entry)) {
    // Evicted while the handshake finished: admission closed the socket.
    (void)got->Conn->Close();
    co_return;
  }
  registry* reg = registry_.get();
  auto id = got->Accepted.Welcome.Session;
  auto device = got->Accepted.Device;
  sessionHost::lookupFunc lookup = [reg, id, device](Context c) { return reg->session(std::move(c), id, device); };
  co_await sessions_->attach(ctx, got->Conn, connLoop, std::move(lookup));
}

}  // namespace vrx::node
