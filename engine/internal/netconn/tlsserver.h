// The node's side of TLS: an OpenSSL server connection on one event loop,
// with the same deadlines and Close as a plain connection. An operation that
// a deadline interrupts may leave a TLS record half read or half written, so
// the connection is finished after it, as every carrier treats it anyway.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>

#include "engine/internal/netconn/loopconn.h"
#include "engine/internal/rt/context.h"

namespace vrx::netconn {

// An asio context that shares ctx (one more reference is taken).
asio::ssl::context AdoptContext(SSL_CTX* ctx);

class TLSServerConn final : public LoopConn {
 public:
  // Runs the server handshake on an accepted socket under ctx; the socket is
  // closed on failure.
  static asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> Accept(Context ctx, asio::ip::tcp::socket sock,
                                                                        asio::ssl::context& tls,
                                                                        rt::Clock& clock = rt::RealClock());

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  SSL* NativeHandle() { return stream_.native_handle(); }

 private:
  TLSServerConn(asio::ip::tcp::socket sock, asio::ssl::context& tls, rt::Clock& clock);
  asio::awaitable<Result<void>> handshake();
  asio::awaitable<Result<size_t>> readHere(std::span<uint8_t> buf) override;
  asio::awaitable<Error> writeHere(std::span<const std::span<const uint8_t>> parts) override;
  void closeHere() override;

  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  Addr local_, remote_;
};

}  // namespace vrx::netconn
