// The stream listeners: every accepted connection is offered to admission,
// runs the carrier handshake within its limit, and joins its device's
// session when the handshake admits it.
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>

#include "engine/internal/carrier/conn.h"
#include "engine/internal/handshake/message.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsserver.h"
#include "engine/internal/node/server.h"

namespace vrx::node {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

inline constexpr std::chrono::seconds handshakeLimit{10};
inline constexpr std::chrono::milliseconds acceptRetry{50};

// An accepted connection as admission holds it: closing it ends the
// connection whether or not its TLS or TCP wrapper exists yet.
class acceptedConn final : public preAuthConn {
 public:
  acceptedConn(int fd, std::optional<ip::address> remote) : fd_(fd), remote_(std::move(remote)) {}

  void Close() override {
    netconn::ConnPtr nc;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      nc = nc_;
      // Wakes whatever waits on the socket; its owner closes it.
      if (!nc) ::shutdown(fd_, SHUT_RDWR);
    }
    if (nc) nc->Close();
  }
  void ShrinkReadBuffer(int bytes) override {
    std::lock_guard lock(mu_);
    if (!closed_) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  std::optional<ip::address> RemoteIP() const override { return remote_; }

  // The connection over the socket; closed at once when admission closed
  // the socket meanwhile.
  void set(netconn::ConnPtr nc) {
    bool closed;
    {
      std::lock_guard lock(mu_);
      nc_ = nc;
      closed = closed_;
    }
    if (closed) nc->Close();
  }

 private:
  std::mutex mu_;
  int fd_;
  std::optional<ip::address> remote_;
  netconn::ConnPtr nc_;
  bool closed_ = false;
};

std::string hostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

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
    if (!ec && !parsed_.listen) l->acc.set_option(ip::v6_only(false), ec);
    if (ec && !parsed_.listen) {
      // No IPv6 on this host: every IPv4 address then.
      ec.clear();
      ep = tcp::endpoint(ip::address_v4::any(), t.Port);
      l->acc.open(ep.protocol(), ec);
    }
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
    auto [ec, sock] = co_await l->acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ctx.IsDone() || !l->acc.is_open()) co_return;
      auto [suppressed, ok] = throttle.allow(std::chrono::steady_clock::now(), std::chrono::seconds(1));
      if (ok) log_.Warn("accept failed", "addr", addr, "err", errs::FromCode(ec), "suppressed", suppressed);
      asio::steady_timer t(ex_, acceptRetry);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code rec;
    auto remote = sock.remote_endpoint(rec);
    std::optional<ip::address> ip;
    if (!rec) ip = unmapped(remote.address());
    auto pc = std::make_shared<acceptedConn>(sock.native_handle(), ip);
    auto offered = adm_->accept(pc, now());
    if (!offered.second) continue;
    admEntryPtr entry = offered.first;
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    link::Kind kind = l->kind;
    auto fn = [this, ctx, s, kind, entry, pc] { return serve(ctx, s, kind, entry, pc); };
    group_.Go("carrier handshake", ex_, std::move(fn));
  }
}

asio::awaitable<void> Server::serve(Context ctx, std::shared_ptr<tcp::socket> sock, link::Kind kind,
                                    admEntryPtr entry, std::shared_ptr<preAuthConn> pcBase) {
  auto pc = std::static_pointer_cast<acceptedConn>(pcBase);
  auto [hctx, cancel] = rt::WithTimeout(ctx, handshakeLimit);
  auto started = rt::RealClock().Now();
  netconn::ConnPtr nc;
  if (kind == link::TLS) {
    auto t = co_await netconn::TLSServerConn::Accept(hctx, std::move(*sock), *sslctx_);
    if (!t) {
      cancel();
      adm_->answered(entry, true);
      pc->Close();
      co_return;
    }
    nc = *t;
  } else {
    nc = netconn::TCPConn::New(std::move(*sock));
  }
  pc->set(nc);
  nc->SetDeadline(started + handshakeLimit);

  handshake::Answer answer;
  bool gated = false;
  std::array<uint8_t, 2> head;
  if (auto r = co_await netconn::ReadFull(*nc, head); !r) {
    answer.Err = r.error();
  } else if (auto n = handshake::messageLength(head); !n) {
    answer.Err = n.error();
  } else {
    std::vector<uint8_t> msg1(*n);
    if (auto m = co_await netconn::ReadFull(*nc, msg1); !m) {
      answer.Err = m.error();
    } else if (!adm_->gotMessage1(entry)) {
      answer.Err = errs::New("node: the handshake was abandoned");
    } else {
      gated = true;
      answer = co_await handshake::Respond(responder_, hctx, std::move(msg1));
      if (!answer.Message2.empty()) {
        auto framed = handshake::frameMessage(answer.Message2);
        if (!framed) answer.Err = framed.error();
        else if (auto w = co_await nc->Write(*framed); !w && !answer.Err) answer.Err = w.error();
      }
    }
  }
  cancel();
  if (adm_->leave(entry)) co_return;
  if (gated && errs::Is(answer.Err, handshake::ErrSilence)) {
    adm_->silence(pc, now());
    co_return;
  }
  if (answer.Err || !answer.Accepted) {
    log_.Debug("handshake refused", "remote", nc->RemoteAddr().address().to_string(), "err", answer.Err);
    pc->Close();
    co_return;
  }
  nc->SetDeadline({});
  const handshake::Accepted& acc = *answer.Accepted;
  auto conn = carrier::newConn(nc, acc.Keys, kind, acc.Welcome.Carrier, rt::Duration(0));
  if (!conn) {
    log_.Debug("handshake refused", "remote", nc->RemoteAddr().address().to_string(), "err", conn.error());
    pc->Close();
    co_return;
  }
  registry* reg = registry_.get();
  auto id = acc.Welcome.Session;
  auto device = acc.Device;
  sessionHost::lookupFunc lookup = [reg, id, device](Context c) { return reg->session(std::move(c), id, device); };
  co_await sessions_->attach(ctx, *conn, ex_, std::move(lookup));
}

}  // namespace vrx::node
