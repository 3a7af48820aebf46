/*
 * Makes pairs of stream carriers joined by a real loopback connection, plain TCP or TLS, with one
 * end on each of two loops. Make runs the accept and the dial as coroutines there and blocks its
 * caller until both are done, so it must not be called from a thread those loops need. No key
 * exchange takes place: both ends get record keys derived from the carrier's number.
 */
#include "engine/internal/session/sessiontest/pair.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/carrier/stream.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsserver.h"

namespace vrx::session::sessiontest {

namespace {

using tcp = asio::ip::tcp;

class dialer final : public carrier::Dialer {
 public:
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string, std::string address) override {
    return netconn::DialTCP(std::move(ctx), std::move(address));
  }
};

secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return secret::KeyFromArray(b);
}

}  // namespace

struct Pairs::impl {
  rt::Loops& loops;
  size_t clientLoop, nodeLoop;
  tcp::acceptor acc;
  // Member order matters from here: pin and tls are built from cert, and sslctx from tls.
  carrier::NodeCertificate cert = *carrier::GenerateCertificate("node.example");
  std::array<uint8_t, 32> pin = *carrier::Pin(cert.CertificatePEM);
  carrier::TLSConfig tls = *carrier::ServerTLS(cert.CertificatePEM, cert.KeyPEM);
  tcp::endpoint via;
  asio::ssl::context sslctx = netconn::AdoptContext(tls.get());

  // Port 0 lets the system choose a free port, which dial reads back through local_endpoint.
  impl(rt::Loops& l, size_t c, size_t n)
      : loops(l), clientLoop(c), nodeLoop(n), acc(l.At(n), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_set_ciphersuites(tls.get(), "TLS_AES_256_GCM_SHA384");
  }

  static asio::awaitable<Result<netconn::ConnPtr>> accept(impl* p, link::Kind kind) {
    boost::system::error_code ec;
    tcp::socket sock = co_await p->acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return errs::FromCode(ec);
    // Turns off Nagle's algorithm, so that small writes are not held back to be merged.
    sock.set_option(tcp::no_delay(true));
    if (kind == link::TLS) {
      auto t = co_await netconn::TLSServerConn::Accept(Context(), std::move(sock), p->sslctx);
      if (!t) co_return t.error();
      co_return netconn::ConnPtr(*t);
    }
    co_return netconn::ConnPtr(netconn::TCPConn::New(std::move(sock)));
  }

  static asio::awaitable<Result<netconn::ConnPtr>> dial(impl* p, link::Kind kind) {
    // A default endpoint has port 0, which here means that no relay was set and the acceptor is
    // dialed directly.
    tcp::endpoint to = p->via.port() != 0 ? p->via : p->acc.local_endpoint();
    carrier::Target t{to, kind, "node.example", p->pin};
    auto d = co_await carrier::DialTransport(Context(), std::make_shared<dialer>(), t);
    if (!d) co_return d.error();
    co_return d->Conn;
  }
};

Pairs::Pairs(rt::Loops& loops, size_t clientLoop, size_t nodeLoop)
    : i_(std::make_unique<impl>(loops, clientLoop, nodeLoop)) {}

Pairs::~Pairs() = default;

asio::ip::tcp::endpoint Pairs::Listening() const { return i_->acc.local_endpoint(); }

void Pairs::DialVia(asio::ip::tcp::endpoint via) { i_->via = via; }

Result<CarrierPair> Pairs::Make(link::Kind kind, uint64_t number) {
  auto nodeEx = i_->loops.At(i_->nodeLoop).get_executor();
  auto clientEx = i_->loops.At(i_->clientLoop).get_executor();
  // Both ends have to run at the same time, as a TLS handshake needs each to answer the other.
  // Both results are collected before either is checked, so neither coroutine still uses the impl
  // pointer when an error is returned.
  auto served = asio::co_spawn(nodeEx, impl::accept(i_.get(), kind), asio::use_future);
  auto dialed = asio::co_spawn(clientEx, impl::dial(i_.get(), kind), asio::use_future);
  auto c = dialed.get();
  auto n = served.get();
  if (!c) return c.error();
  if (!n) return n.error();
  // Number 1 gives the fill bytes 3 and 4, number 2 gives 5 and 6. The cast wraps, so keys repeat
  // every 128 numbers: 128 gives 1 and 2, as 0 does.
  uint8_t a = static_cast<uint8_t>(2 * number + 1), b = static_cast<uint8_t>(2 * number + 2);
  handshake::Keys ck{record::AES256GCM, keyOf(a), keyOf(b)};
  // The same two keys in swapped order, so that each direction uses one key at both ends.
  handshake::Keys nk{record::AES256GCM, keyOf(b), keyOf(a)};
  auto cc = carrier::newConn(*c, ck, kind, number, rt::Duration(0));
  auto nc = carrier::newConn(*n, nk, kind, number, rt::Duration(0));
  if (!cc) return cc.error();
  if (!nc) return nc.error();
  return CarrierPair{std::make_shared<StreamCarrier>(*cc, clientEx), std::make_shared<StreamCarrier>(*nc, nodeEx)};
}

}  // namespace vrx::session::sessiontest
