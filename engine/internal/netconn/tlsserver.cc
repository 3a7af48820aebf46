#include "engine/internal/netconn/tlsserver.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/tlscommon.h"
#include "engine/internal/netconn/under.h"
#include "engine/internal/record/record.h"
#include "engine/internal/tls13/errors.h"
#include "engine/internal/tls13/messages.h"

namespace vrx::netconn {

namespace {

constexpr rt::Duration closeNotifyLimit = std::chrono::seconds(1);

// The TLS layer reads the bytes raw gave straight from their buffer: a
// memory BIO in between would copy every byte once more.
int readInput(BIO* b, char* dst, size_t n, size_t* got) {
  auto* in = static_cast<detail::tlsInput*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const size_t k = std::min(n, in->end - in->pos);
  *got = k;
  if (k == 0) {
    // Nothing buffered means "more to come", not the end.
    BIO_set_retry_read(b);
    return 0;
  }
  std::memcpy(dst, in->buf.data() + in->pos, k);
  in->pos += k;
  return 1;
}

long inputCtrl(BIO*, int cmd, long, void*) {
  // The TLS layer flushes and duplicates its BIOs' state; a source of bytes
  // has nothing to do for either.
  return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP ? 1 : 0;
}

// And it writes its records straight behind the output not yet taken: a
// memory BIO would keep them in a buffer of its own, zeroed as it grows, and
// hand them over with one more copy.
int writeOutput(BIO* b, const char* src, size_t n, size_t* put) {
  auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const uint8_t*>(src);
  out->insert(out->end(), p, p + n);
  *put = n;
  return 1;
}

long outputCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<std::vector<uint8_t>*>(BIO_get_data(b))->size());
    default:
      return 0;
  }
}

using readFn = int (*)(BIO*, char*, size_t, size_t*);
using writeFn = int (*)(BIO*, const char*, size_t, size_t*);
using ctrlFn = long (*)(BIO*, int, long, void*);

// A source or sink of bytes over data of ours, which the BIO does not own.
// Its method lives as long as the process, one for each of the two kinds.
BIO* newBIO(BIO_METHOD* method, void* data) {
  BIO* b = BIO_new(method);
  BIO_set_data(b, data);
  BIO_set_init(b, 1);
  return b;
}

BIO_METHOD* newMethod(const char* name, readFn read, writeFn write, ctrlFn ctrl) {
  BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (read != nullptr) BIO_meth_set_read_ex(bm, read);
  if (write != nullptr) BIO_meth_set_write_ex(bm, write);
  BIO_meth_set_ctrl(bm, ctrl);
  return bm;
}

BIO_METHOD* inputMethod() {
  static BIO_METHOD* const m = newMethod("vrx tls input", readInput, nullptr, inputCtrl);
  return m;
}

BIO_METHOD* outputMethod() {
  static BIO_METHOD* const m = newMethod("vrx tls output", nullptr, writeOutput, outputCtrl);
  return m;
}

// Where a server connection finds itself from the SSL it drives.
int connIndex() {
  static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return i;
}

// A first application traffic secret from a key log line ("<label> <client
// random> <secret>", both in hex): the client's or the node's.
constexpr std::string_view clientSecretLabel = "CLIENT_TRAFFIC_SECRET_0 ";
constexpr std::string_view serverSecretLabel = "SERVER_TRAFFIC_SECRET_0 ";
bool trafficSecretOf(std::string_view line, std::string_view label, tls13::Secret& out) {
  if (line.substr(0, label.size()) != label) return false;
  const size_t at = line.rfind(' ');
  const std::string_view hex = line.substr(at + 1);
  if (at < label.size() || hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > EVP_MAX_MD_SIZE) return false;
  auto bytes = out.Resize(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); i++) {
    const int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i]));
    const int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(hex[2 * i + 1]));
    if (hi < 0 || lo < 0) {
      out = tls13::Secret();
      return false;
    }
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

asio::ssl::context AdoptContext(SSL_CTX* ctx) {
  // The asio context frees the handle it holds when it goes.
  SSL_CTX_up_ref(ctx);
  return asio::ssl::context(ctx);
}

TLSServerConn::TLSServerConn(ConnPtr raw, SSL* ssl) : raw_(std::move(raw)), ssl_(ssl) {
  input_.buf.resize(detail::tlsReadChunk);
  in_ = newBIO(inputMethod(), &input_);
  out_ = newBIO(outputMethod(), &output_);
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
  SSL_set_ex_data(ssl_, connIndex(), this);
}

void TLSServerConn::keyLog(const SSL* ssl, const char* line) {
  // Called inside the handshake, under the connection's lock.
  auto* c = static_cast<TLSServerConn*>(SSL_get_ex_data(ssl, connIndex()));
  if (c != nullptr && c->reader_ == nullptr) {
    (void)trafficSecretOf(line, clientSecretLabel, c->clientSecret_);
    (void)trafficSecretOf(line, serverSecretLabel, c->serverSecret_);
  }
}

void TLSServerConn::takeReadingLocked() {
  tls13::Secret secret = clientSecret_;
  clientSecret_ = tls13::Secret();
  tls13::Secret serverSecret = serverSecret_;
  serverSecret_ = tls13::Secret();
  // Without the secret (a key log of the caller's own on the context),
  // for another version, or with bytes OpenSSL has taken and not handed
  // out, OpenSSL keeps reading.
  if (secret.Bytes().empty() || SSL_version(ssl_) != TLS1_3_VERSION || SSL_has_pending(ssl_) != 0) return;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const tls13::Suite* suite = cipher ? tls13::FindSuite(SSL_CIPHER_get_protocol_id(cipher)) : nullptr;
  if (suite == nullptr) return;
  auto reader = std::make_unique<detail::tlsReader>();
  if (!reader->Init(*suite, secret.Bytes())) return;
  reader_ = std::move(reader);
  takeWritingLocked(*suite, serverSecret);
}

void TLSServerConn::takeWritingLocked(const tls13::Suite& suite, const tls13::Secret& secret) {
  if (secret.Bytes().empty()) return;
  // The handshake's last step wrote only what follows the client's
  // Finished, all under the node's first application keys: the tickets.
  // Ours number on behind them.
  uint64_t written = 0;
  size_t at = 0;
  while (at + tls13::RecordHeaderLen <= output_.size()) {
    at += tls13::RecordHeaderLen + tls13::RecordBodyLen(output_.data() + at);
    written++;
  }
  if (at != output_.size()) return;
  auto writer = std::make_unique<tls13::RecordCipher>();
  if (!writer->Init(suite, secret.Bytes(), true)) return;
  writer->ContinueAt(written);
  writer_ = std::move(writer);
}

TLSServerConn::~TLSServerConn() { SSL_free(ssl_); }

asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> TLSServerConn::Handshake(Context ctx, ConnPtr raw,
                                                                                  SSL_CTX* tls) {
  SSL* ssl = SSL_new(tls);
  if (ssl == nullptr) {
    ERR_clear_error();
    co_return errs::New("tls: cannot make a server connection");
  }
  {
    // The client's secret reaches us through the context's key log, unless
    // the caller logs keys of its own there.
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (SSL_CTX_get_keylog_callback(tls) == nullptr) SSL_CTX_set_keylog_callback(tls, keyLog);
  }
  std::shared_ptr<TLSServerConn> c(new TLSServerConn(raw, ssl));
  c->ex_ = co_await asio::this_coro::executor;
  auto r = co_await UnderContext<void>(ctx, raw, run(c));
  if (!r) co_return r.error();
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<TLSServerConn>>> TLSServerConn::Accept(Context ctx, asio::ip::tcp::socket sock,
                                                                              asio::ssl::context& tls,
                                                                              rt::Clock& clock) {
  ConnPtr raw = TCPConn::New(std::move(sock), clock);
  auto c = co_await Handshake(ctx, raw, tls.native_handle());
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

void TLSServerConn::takeOutputLocked(std::vector<uint8_t>& out) {
  // The two buffers trade places, so neither allocates once both have
  // grown to a busy write's size.
  out.swap(output_);
  output_.clear();
}

std::vector<uint8_t> TLSServerConn::takeOutputLocked() {
  std::vector<uint8_t> out;
  takeOutputLocked(out);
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
  detail::tlsInput& in = input_;
  {
    // The TLS layer normally asks for more once it has taken everything;
    // whatever it left stays ahead of the new bytes.
    std::lock_guard lock(mu_);
    if (in.pos > 0) {
      std::memmove(in.buf.data(), in.buf.data() + in.pos, in.end - in.pos);
      in.end -= in.pos;
      in.pos = 0;
    }
    // A busy connection reads several records at once; a quiet one keeps
    // room for one.
    const size_t want = in.size.Want();
    if (in.end == 0 && in.buf.size() != want) {
      in.buf.resize(want);
      in.buf.shrink_to_fit();
    }
  }
  if (in.end == in.buf.size()) co_return errs::New("tls: input not taken");
  // Bytes past in.end are the TLS layer's to see only once counted in.
  auto n = co_await raw_->Read(std::span(in.buf).subspan(in.end));
  if (!n) co_return n.error();
  std::lock_guard lock(mu_);
  in.size.Got(*n, in.buf.size() - in.end);
  in.end += *n;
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
      if (ret == 1) c->takeReadingLocked();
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
  if (reader_ != nullptr) {
    if (auto r = co_await nextPlain(); !r) co_return r.error();
    const size_t n = std::min(buf.size(), plainEnd_ - plainPos_);
    std::memcpy(buf.data(), input_.buf.data() + plainPos_, n);
    plainPos_ += n;
    co_return n;
  }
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

asio::awaitable<Result<std::span<uint8_t>>> TLSServerConn::ReadView() {
  if (closing_.load(std::memory_order_acquire)) co_return ErrClosed;
  if (reader_ == nullptr) co_return std::span<uint8_t>{};
  if (auto r = co_await nextPlain(); !r) co_return r.error();
  co_return std::span(input_.buf).subspan(plainPos_, plainEnd_ - plainPos_);
}

asio::awaitable<Result<void>> TLSServerConn::nextPlain() {
  detail::tlsInput& in = input_;
  while (plainPos_ == plainEnd_) {
    if (readErr_) co_return readErr_;
    if (peerClosed_) co_return ErrEOF;
    auto o = reader_->Open(std::span(in.buf).subspan(in.pos, in.end - in.pos));
    if (!o) {
      readErr_ = o.error();
      readFailed_.store(true, std::memory_order_release);
      co_return readErr_;
    }
    if (o->Used == 0) {
      const bool partial = in.end > in.pos;
      if (auto r = co_await fill(); !r) {
        if (closing_.load(std::memory_order_acquire)) co_return ErrClosed;
        // A transport that ends inside a record cut what the client sent.
        if (partial && errs::Is(r.error(), ErrEOF)) co_return record::ErrUnexpectedEOF;
        co_return r.error();
      }
      continue;
    }
    in.pos += o->Used;
    if (o->UpdateRequested && writer_ != nullptr) {
      // Our writer sends the node's KeyUpdate ahead of its next record.
      updateOwed_.fetch_or(answerUpdate, std::memory_order_acq_rel);
    } else if (o->UpdateRequested) {
      // OpenSSL's writer does.
      std::lock_guard lock(mu_);
      if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) ERR_clear_error();
    }
    if (o->Closed) peerClosed_ = true;
    if (!o->Data.empty()) {
      plainPos_ = static_cast<size_t>(o->Data.data() - in.buf.data());
      plainEnd_ = plainPos_ + o->Data.size();
    }
  }
  co_return Result<void>();
}

Result<void> TLSServerConn::RequestKeyUpdate() {
  if (writer_ == nullptr) return errs::New("tls: the node's records are OpenSSL's");
  updateOwed_.fetch_or(askUpdate, std::memory_order_acq_rel);
  return {};
}

Result<void> TLSServerConn::sealKeyUpdate() {
  control_.clear();
  const int owed = updateOwed_.exchange(noUpdate, std::memory_order_acq_rel);
  if (owed == noUpdate) return {};
  // Sealed with the keys in force; the records behind it take the next.
  if (auto r = writer_->SealTo(tls13::ContentHandshake, tls13::KeyUpdateMessage((owed & askUpdate) != 0), control_);
      !r) {
    return r;
  }
  return writer_->Update();
}

asio::awaitable<Result<void>> TLSServerConn::WriteInPlace(std::span<const InPlace> recs) {
  const bool inPlace = writer_ != nullptr && std::all_of(recs.begin(), recs.end(), [](const InPlace& r) {
    return r.N > 0 && r.N <= tls13::MaxPlaintext && r.Buf.size() >= r.N + tls13::SealOverhead;
  });
  if (!inPlace) co_return co_await Conn::WriteInPlace(recs);
  if (!beginWrite()) co_return ErrClosed;
  Result<void> r = sealKeyUpdate();
  headers_.resize(recs.size());
  parts_.assign(1, control_);
  for (size_t i = 0; r && i < recs.size(); i++) {
    auto sealed = writer_->Seal(tls13::ContentApplicationData, headers_[i], recs[i].Buf, recs[i].N);
    if (!sealed) {
      r = sealed.error();
      break;
    }
    parts_.push_back(headers_[i]);
    parts_.push_back(recs[i].Buf.first(*sealed));
  }
  if (r) r = co_await raw_->WriteParts(parts_);
  endWrite();
  co_return r;
}

asio::awaitable<Result<void>> TLSServerConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  if (!beginWrite()) co_return ErrClosed;
  Result<void> r;
  if (writer_ != nullptr) {
    r = sealKeyUpdate();
    writeBuf_.assign(control_.begin(), control_.end());
    for (auto p : parts) {
      if (!r) break;
      if (!p.empty()) r = writer_->SealTo(tls13::ContentApplicationData, p, writeBuf_);
    }
  } else {
    std::lock_guard lock(mu_);
    for (auto p : parts) {
      if (p.empty()) continue;
      size_t n = 0;
      if (int ret = SSL_write_ex(ssl_, p.data(), p.size(), &n); ret != 1) {
        r = tlsError(ret);
        break;
      }
    }
    takeOutputLocked(writeBuf_);
  }
  if (r && !writeBuf_.empty()) r = co_await raw_->Write(writeBuf_);
  endWrite();
  co_return r;
}

Result<void> TLSServerConn::Close() {
  if (closing_.exchange(true, std::memory_order_acq_rel)) return raw_->Close();
  // A write under way may be in the middle of a record: nothing can follow
  // it. Otherwise the writing half is ours from here on. A client whose
  // record we refused gets no clean end either.
  if (!beginWrite() || readFailed_.load(std::memory_order_acquire)) return raw_->Close();
  std::vector<uint8_t> last;
  if (writer_ != nullptr) {
    const uint8_t closeNotify[] = {tls13::alert::Warning, tls13::alert::CloseNotify};
    (void)writer_->SealTo(tls13::ContentAlert, closeNotify, last);
  } else {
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
  (void)raw_->SetWriteDeadline(raw_->DeadlineClock().Now() + closeNotifyLimit);
  asio::co_spawn(ex_, detail::sendLast(raw_, std::move(last)), asio::detached);
  return {};
}

}  // namespace vrx::netconn
