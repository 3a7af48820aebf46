#include "engine/internal/netconn/tlsclient.h"

#include <algorithm>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/internal/netconn/loopconn.h"
#include "engine/internal/netconn/tlscommon.h"
#include "engine/internal/netconn/under.h"

namespace vrx::netconn {

TLSClientConn::TLSClientConn(ConnPtr raw, std::unique_ptr<tls13::Client> client)
    : raw_(std::move(raw)), client_(std::move(client)) {}

asio::awaitable<Result<std::shared_ptr<TLSClientConn>>> TLSClientConn::Handshake(Context ctx, ConnPtr raw,
                                                                                  tls13::Config cfg) {
  auto client = tls13::Client::Start(std::move(cfg));
  if (!client) co_return client.error();
  std::shared_ptr<TLSClientConn> c(new TLSClientConn(raw, std::move(*client)));
  auto r = co_await UnderContext<void>(ctx, raw, run(c));
  if (!r) co_return r.error();
  co_return c;
}

asio::awaitable<Result<void>> TLSClientConn::run(std::shared_ptr<TLSClientConn> c) {
  for (;;) {
    if (auto r = co_await c->flush({}); !r) co_return r;
    if (c->client_->HandshakeComplete()) co_return Result<void>();
    if (auto r = co_await c->fill(); !r) {
      // The alert the failure queued, as far as the transport still takes it.
      (void)co_await c->flush({});
      co_return r;
    }
  }
}

asio::awaitable<Result<void>> TLSClientConn::fill() {
  // A busy run that ended gives back its larger buffer now that everything
  // read before is taken.
  if (trim_) client_->TrimInput();
  trim_ = false;
  // A download reads several records to a system call, straight into the
  // client's input buffer where they are opened.
  const size_t want = inSize_.Want();
  auto space = client_->InputSpace(want);
  if (!space) co_return space.error();
  auto n = co_await raw_->Read(*space);
  if (!n) {
    (void)client_->Fed(0);
    if (!errs::Is(n.error(), ErrEOF)) co_return n.error();
    if (Error err = client_->EndOfInput()) co_return err;
    co_return Result<void>();
  }
  trim_ = !inSize_.Got(*n, want);
  co_return client_->Fed(*n);
}

Error TLSClientConn::readError(Error err) const {
  // Close wakes a blocked read through its deadline.
  if (closing_.load(std::memory_order_acquire)) return ErrClosed;
  return err;
}

asio::awaitable<Result<void>> TLSClientConn::flush(std::span<const std::span<const uint8_t>> extra) {
  auto pending = client_->Output();
  if (pending.empty() && extra.empty()) co_return Result<void>();
  parts_.assign(1, pending);
  parts_.insert(parts_.end(), extra.begin(), extra.end());
  auto r = co_await raw_->WriteParts(parts_);
  if (r) client_->Consume(pending.size());
  co_return r;
}

asio::awaitable<Result<size_t>> TLSClientConn::Read(std::span<uint8_t> buf) {
  if (closing_.load(std::memory_order_acquire)) co_return ErrClosed;
  if (buf.empty()) co_return size_t{0};
  if (auto v = co_await ReadView(); !v) co_return v.error();
  // Every record already buffered comes along, not just the first.
  co_return client_->Read(buf);
}

asio::awaitable<Result<std::span<uint8_t>>> TLSClientConn::ReadView() {
  if (closing_.load(std::memory_order_acquire)) co_return ErrClosed;
  for (;;) {
    auto v = client_->View();
    if (!v) co_return v.error();
    if (!v->empty()) co_return *v;
    if (client_->PeerClosed()) co_return ErrEOF;
    if (auto r = co_await fill(); !r) co_return readError(r.error());
  }
}

asio::awaitable<Result<void>> TLSClientConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  if (!beginWrite()) co_return ErrClosed;
  Result<void> r;
  for (auto p : parts) {
    if (r = client_->Write(p); !r) break;
  }
  if (r) r = co_await flush({});
  endWrite();
  co_return r;
}

asio::awaitable<Result<void>> TLSClientConn::WriteInPlace(std::span<const InPlace> recs) {
  const bool inPlace = std::all_of(recs.begin(), recs.end(), [](const InPlace& r) {
    return r.N > 0 && r.N <= tls13::MaxPlaintext && r.Buf.size() >= r.N + tls13::SealOverhead;
  });
  if (!inPlace) co_return co_await Conn::WriteInPlace(recs);
  if (!beginWrite()) co_return ErrClosed;
  headers_.resize(recs.size());
  records_.clear();
  Result<void> r;
  for (size_t i = 0; i < recs.size(); i++) {
    // Any KeyUpdate answer enters Output() here and leaves ahead of the
    // records.
    auto sealed = client_->SealInPlace(headers_[i], recs[i].Buf, recs[i].N);
    if (!sealed) {
      r = sealed.error();
      break;
    }
    records_.push_back(headers_[i]);
    records_.push_back(recs[i].Buf.first(*sealed));
  }
  if (r) r = co_await flush(records_);
  endWrite();
  co_return r;
}

Result<void> TLSClientConn::Close() {
  if (closing_.exchange(true, std::memory_order_acq_rel)) return raw_->Close();
  // A write under way may be in the middle of a record: nothing can follow
  // it. Otherwise the writing half is ours from here on.
  auto* loop = dynamic_cast<LoopConn*>(raw_.get());
  if (!beginWrite() || !client_->HandshakeComplete() || loop == nullptr) return raw_->Close();
  (void)client_->CloseNotify();
  auto pending = client_->Output();
  std::vector<uint8_t> last(pending.begin(), pending.end());
  client_->Consume(pending.size());
  if (last.empty()) return raw_->Close();
  // Readers end now; the alert leaves on the connection's loop, and the
  // transport closes behind it.
  (void)raw_->SetReadDeadline(pastTime);
  (void)raw_->SetWriteDeadline(raw_->DeadlineClock().Now() + closeNotifyWait);
  asio::co_spawn(loop->Executor(), detail::sendLast(raw_, std::move(last)), asio::detached);
  return {};
}

}  // namespace vrx::netconn
