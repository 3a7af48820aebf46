#include "engine/internal/netconn/tlsserver.h"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/netconn/under.h"

namespace vrx::netconn {

using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::ssl::context AdoptContext(SSL_CTX* ctx) {
  // The asio context frees the handle it holds when it goes.
  SSL_CTX_up_ref(ctx);
  return asio::ssl::context(ctx);
}

TLSServerConn::TLSServerConn(tcp::socket sock, asio::ssl::context& tls, rt::Clock& clock)
    : LoopConn(sock.get_executor(), clock), stream_(std::move(sock), tls) {
  error_code ec;
  local_ = stream_.lowest_layer().local_endpoint(ec);
  remote_ = stream_.lowest_layer().remote_endpoint(ec);
  stream_.lowest_layer().set_option(tcp::no_delay(true), ec);
}

asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> TLSServerConn::Accept(Context ctx, tcp::socket sock,
                                                                              asio::ssl::context& tls,
                                                                              rt::Clock& clock) {
  std::shared_ptr<TLSServerConn> c(new TLSServerConn(std::move(sock), tls, clock));
  auto r = co_await UnderContext<void>(ctx, c, c->handshake());
  if (!r) {
    c->Close();
    co_return r.error();
  }
  c->SetDeadline({});
  co_return c;
}

asio::awaitable<Result<void>> TLSServerConn::handshake() {
  auto self = shared_from_this();
  if (Error err = check(reading)) co_return err;
  error_code ec;
  begin(reading);
  co_await stream_.async_handshake(asio::ssl::stream_base::server,
                                   asio::bind_cancellation_slot(slot(reading), asio::redirect_error(asio::use_awaitable, ec)));
  end(reading);
  if (!ec) co_return Result<void>();
  if (Error err = check(reading)) co_return err;
  co_return errs::FromCode(ec);
}

void TLSServerConn::closeHere() {
  error_code ec;
  stream_.lowest_layer().close(ec);
}

asio::awaitable<Result<size_t>> TLSServerConn::readHere(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (Error err = check(reading)) co_return err;
  error_code ec;
  begin(reading);
  size_t n = co_await stream_.async_read_some(
      asio::buffer(buf.data(), buf.size()),
      asio::bind_cancellation_slot(slot(reading), asio::redirect_error(asio::use_awaitable, ec)));
  end(reading);
  if (n > 0) co_return n;
  if (Error err = check(reading)) co_return err;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return ErrEOF;
  if (ec) co_return errs::FromCode(ec);
  co_return ErrEOF;
}

asio::awaitable<Error> TLSServerConn::writeHere(std::span<const std::span<const uint8_t>> parts) {
  if (Error err = check(writing)) co_return err;
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(parts.size());
  for (auto p : parts) bufs.emplace_back(p.data(), p.size());
  error_code ec;
  begin(writing);
  co_await asio::async_write(stream_, bufs,
                             asio::bind_cancellation_slot(slot(writing), asio::redirect_error(asio::use_awaitable, ec)));
  end(writing);
  if (Error err = check(writing)) co_return err;
  if (ec) co_return errs::FromCode(ec);
  co_return Error{};
}

}  // namespace vrx::netconn
