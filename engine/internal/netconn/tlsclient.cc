#include "engine/internal/netconn/tlsclient.h"

#include <array>

#include "engine/internal/netconn/under.h"

namespace vrx::netconn {

namespace {
// One read of the raw connection: a full TLS record and a bit.
constexpr size_t readChunk = tls13::RecordHeaderLen + tls13::MaxCiphertext;
}  // namespace

TLSClientConn::TLSClientConn(ConnPtr raw, std::unique_ptr<tls13::Client> client)
    : raw_(std::move(raw)), client_(std::move(client)), in_(readChunk) {}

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
    if (auto r = co_await c->fill(); !r) co_return r;
  }
}

asio::awaitable<Result<void>> TLSClientConn::fill() {
  auto n = co_await raw_->Read(in_);
  if (!n) co_return n.error();
  co_return client_->Feed(std::span<const uint8_t>(in_).first(*n));
}

asio::awaitable<Result<void>> TLSClientConn::flush(std::span<const std::span<const uint8_t>> extra) {
  auto pending = client_->Output();
  if (pending.empty() && extra.empty()) co_return Result<void>();
  std::array<std::span<const uint8_t>, 4> parts;
  size_t k = 0;
  parts[k++] = pending;
  for (auto e : extra) parts[k++] = e;
  auto r = co_await raw_->WriteParts(std::span(parts).first(k));
  if (r) client_->Consume(pending.size());
  co_return r;
}

asio::awaitable<Result<size_t>> TLSClientConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    auto n = client_->Read(buf);
    if (!n) co_return n.error();
    if (*n > 0) co_return *n;
    if (client_->PeerClosed()) co_return ErrEOF;
    if (auto r = co_await fill(); !r) co_return r.error();
  }
}

asio::awaitable<Result<void>> TLSClientConn::WriteParts(std::span<const std::span<const uint8_t>> parts) {
  for (auto p : parts) {
    if (auto r = client_->Write(p); !r) co_return r;
  }
  co_return co_await flush({});
}

asio::awaitable<Result<void>> TLSClientConn::WriteInPlace(std::span<uint8_t> buf, size_t n) {
  if (n == 0 || n > tls13::MaxPlaintext || buf.size() < n + tls13::SealOverhead) {
    co_return co_await Write(buf.first(n));
  }
  std::array<uint8_t, tls13::RecordHeaderLen> header;
  // Any KeyUpdate answer enters Output() here and leaves ahead of the record.
  auto sealed = client_->SealInPlace(header, buf, n);
  if (!sealed) co_return sealed.error();
  const std::span<const uint8_t> record[2] = {header, buf.first(*sealed)};
  co_return co_await flush(record);
}

}  // namespace vrx::netconn
