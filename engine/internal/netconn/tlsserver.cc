#include "engine/internal/netconn/tlsserver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/err.h>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/tlscommon.h"
#include "engine/internal/netconn/under.h"

namespace vrx::netconn {

namespace {

constexpr rt::Duration closeNotifyLimit = std::chrono::seconds(1);

}  // namespace

asio::ssl::context AdoptContext(SSL_CTX* ctx) {
  // The asio context frees the handle it holds when it goes.
  SSL_CTX_up_ref(ctx);
  return asio::ssl::context(ctx);
}

TLSServerConn::TLSServerConn(ConnPtr raw, SSL* ssl, rt::Clock& clock)
    : raw_(std::move(raw)), clock_(clock), ssl_(ssl), readBuf_(detail::tlsReadChunk) {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "more to come", not the end.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

TLSServerConn::~TLSServerConn() { SSL_free(ssl_); }

asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> TLSServerConn::Handshake(Context ctx, ConnPtr raw,
                                                                                  SSL_CTX* tls, rt::Clock& clock) {
  SSL* ssl = SSL_new(tls);
  if (ssl == nullptr) {
    ERR_clear_error();
    co_return errs::New("tls: cannot make a server connection");
  }
  std::shared_ptr<TLSServerConn> c(new TLSServerConn(raw, ssl, clock));
  c->ex_ = co_await asio::this_coro::executor;
  auto r = co_await UnderContext<void>(ctx, raw, run(c));
  if (!r) co_return r.error();
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> TLSServerConn::Accept(Context ctx, asio::ip::tcp::socket sock,
                                                                              asio::ssl::context& tls,
                                                                              rt::Clock& clock) {
  ConnPtr raw = TCPConn::New(std::move(sock), clock);
  auto c = co_await Handshake(ctx, raw, tls.native_handle(), clock);
  if (!c) {
    raw->Close();
    co_return c.error();
  }
  (*c)->SetDeadline({});
  co_return c;
}

Error TLSServerConn::tlsError(int ret) const {
  const int e = SSL_get_error(ssl_, ret);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "";
  if (code != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    return errs::Errorf("tls: %s", buf);
  }
  return errs::Errorf("tls: error %d", e);
}

std::vector<uint8_t> TLSServerConn::takeOutputLocked() {
  std::vector<uint8_t> out(BIO_ctrl_pending(out_));
  if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
  return out;
}

asio::awaitable<Result<void>> TLSServerConn::flush() {
  std::vector<uint8_t> out;
  {
    std::lock_guard lock(mu_);
    out = takeOutputLocked();
  }
  if (out.empty()) co_return Result<void>();
  co_return co_await raw_->Write(out);
}

asio::awaitable<Result<void>> TLSServerConn::fill() {
  auto n = co_await raw_->Read(readBuf_);
  if (!n) co_return n.error();
  std::lock_guard lock(mu_);
  BIO_write(in_, readBuf_.data(), static_cast<int>(*n));
  co_return Result<void>();
}

asio::awaitable<Result<void>> TLSServerConn::run(std::shared_ptr<TLSServerConn> c) {
  for (;;) {
    int ret, e;
    Error failed;
    {
      std::lock_guard lock(c->mu_);
      ret = SSL_do_handshake(c->ssl_);
      e = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(c->ssl_, ret);
      if (ret != 1 && e != SSL_ERROR_WANT_READ) failed = c->tlsError(ret);
    }
    // The flight, or the alert a failure owes the peer.
    auto sent = co_await c->flush();
    if (failed) co_return failed;
    if (!sent) co_return sent.error();
    if (ret == 1) co_return Result<void>();
    if (auto r = co_await c->fill(); !r) co_return r.error();
  }
}

asio::awaitable<Result<size_t>> TLSServerConn::Read(std::span<uint8_t> buf) {
  if (closing_.load(std::memory_order_acquire)) co_return ErrClosed;
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (peerClosed_) co_return ErrEOF;
      size_t n = 0;
      int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (ret == 1) co_return n;
      int e = SSL_get_error(ssl_, ret);
      if (e == SSL_ERROR_ZERO_RETURN) {
        peerClosed_ = true;
        co_return ErrEOF;
      }
      if (e != SSL_ERROR_WANT_READ) co_return tlsError(ret);
    }
    if (auto r = co_await fill(); !r) {
      if (closing_.load(std::memory_order_acquire)) co_return ErrClosed;
      co_return r.error();
    }
  }
}

asio::awaitable<Result<void>> TLSServerConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  if (!beginWrite()) co_return ErrClosed;
  Result<void> r;
  std::vector<uint8_t> out;
  {
    std::lock_guard lock(mu_);
    for (auto p : parts) {
      if (p.empty()) continue;
      size_t n = 0;
      if (int ret = SSL_write_ex(ssl_, p.data(), p.size(), &n); ret != 1) {
        r = tlsError(ret);
        break;
      }
    }
    out = takeOutputLocked();
  }
  if (r && !out.empty()) r = co_await raw_->Write(out);
  endWrite();
  co_return r;
}

Result<void> TLSServerConn::Close() {
  if (closing_.exchange(true, std::memory_order_acq_rel)) return raw_->Close();
  // A write under way may be in the middle of a record: nothing can follow
  // it. Otherwise the writing half is ours from here on.
  if (!beginWrite()) return raw_->Close();
  std::vector<uint8_t> last;
  {
    std::lock_guard lock(mu_);
    if (SSL_is_init_finished(ssl_)) {
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
      last = takeOutputLocked();
    }
  }
  if (last.empty()) return raw_->Close();
  // Readers end now; the alert leaves on the connection's loop, and the
  // transport closes behind it.
  (void)raw_->SetReadDeadline(pastTime);
  (void)raw_->SetWriteDeadline(clock_.Now() + closeNotifyLimit);
  asio::co_spawn(ex_, detail::sendLast(raw_, std::move(last)), asio::detached);
  return {};
}

}  // namespace vrx::netconn
