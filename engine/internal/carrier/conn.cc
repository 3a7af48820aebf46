#include "engine/internal/carrier/conn.h"

#include <array>
#include <optional>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::carrier {

namespace {
// Length field and tag of every record.
constexpr uint64_t recordOverhead = record::HeaderLen + record::TagLen;

// The length of the record at the start of view when all of it is there.
// A length field that is not a record's leaves the answer to the path that
// reads the record into the caller's buffer and reports it.
std::optional<size_t> wholeRecord(std::span<const uint8_t> view) {
  if (view.size() < record::HeaderLen) return std::nullopt;
  auto body = record::BodyLength(view.first<record::HeaderLen>());
  if (!body || view.size() < record::HeaderLen + *body) return std::nullopt;
  return record::HeaderLen + *body;
}
}  // namespace

Conn::Conn(netconn::ConnPtr nc, record::Sealer sealer, record::Opener opener, link::Kind kind, uint64_t number,
           rt::Duration connect, rt::Clock& clock)
    : nc_(std::move(nc)),
      sealer_(std::move(sealer)),
      opener_(std::move(opener)),
      kind_(kind),
      number_(number),
      maxRecord_(kind == link::TLS ? maxTLSRecord : static_cast<int>(record::MaxPlaintext)),
      connect_(connect),
      clock_(clock) {}

Result<ConnPtr> newConn(netconn::ConnPtr nc, const handshake::Keys& keys, link::Kind kind, uint64_t number,
                        rt::Duration connect, rt::Clock& clock) {
  auto sealer = record::NewSealer(keys.Cipher, keys.Send);
  if (!sealer) return sealer.error();
  auto opener = record::NewOpener(keys.Cipher, keys.Recv);
  if (!opener) return opener.error();
  return std::make_shared<Conn>(std::move(nc), std::move(*sealer), std::move(*opener), kind, number, connect, clock);
}

Result<void> Conn::Close() { return nc_->Close(); }

asio::awaitable<Result<StreamRecord>> Conn::ReadRecord(std::span<uint8_t> buf) {
  if (buf.size() < record::MaxRecord) co_return record::ErrBuffer;
  const uint64_t number = opener_.Opened();
  // A clean end between records passes as it is.
  auto view = co_await nc_->ReadView();
  if (!view) co_return view.error();
  Result<std::span<uint8_t>> plain = std::span<uint8_t>{};
  if (auto whole = wholeRecord(*view)) {
    // The record lies whole in the connection's buffer (over TLS, inside
    // one TLS record): opened straight out of it, it is copied nowhere.
    plain = opener_.OpenTo(view->first(*whole), buf.subspan(record::HeaderLen));
    nc_->Discard(*whole);
  } else {
    if (auto r = co_await netconn::ReadFull(*nc_, buf.first(record::HeaderLen)); !r) co_return r.error();
    auto body = record::BodyLength(buf.first<record::HeaderLen>());
    if (!body) co_return body.error();
    if (auto r = co_await netconn::ReadFull(*nc_, buf.subspan(record::HeaderLen, *body)); !r) {
      if (errs::Is(r.error(), netconn::ErrEOF)) co_return record::ErrUnexpectedEOF;
      co_return r.error();
    }
    plain = opener_.Open(buf.first(record::HeaderLen + *body));
  }
  if (!plain) co_return plain.error();
  received_.fetch_add(1, std::memory_order_relaxed);
  recvBytes_.fetch_add(plain->size() + recordOverhead, std::memory_order_relaxed);
  co_return StreamRecord{number, *plain};
}

asio::awaitable<Result<void>> Conn::WriteRecord(uint64_t number, std::span<uint8_t> buf, size_t n) {
  const record::Framed rec[1] = {{buf, n}};
  co_return co_await WriteRecords(number, rec);
}

asio::awaitable<Result<void>> Conn::WriteRecords(uint64_t first, std::span<const record::Framed> recs) {
  const uint64_t next = sealer_.Sealed();
  if (first != next) co_return errs::Errorf("%w: %d, next %d", ErrNumber, first, next);
  co_return co_await writeSealed(recs, WriteTimeout);
}

asio::awaitable<Result<void>> Conn::WriteRecordWithin(std::span<uint8_t> buf, size_t n, rt::Duration limit) {
  const record::Framed rec[1] = {{buf, n}};
  co_return co_await writeSealed(rec, limit);
}

asio::awaitable<Result<void>> Conn::writeSealed(std::span<const record::Framed> recs, rt::Duration limit) {
  sealed_.clear();
  size_t len = 0;
  // The records' numbers are spent whether or not the write succeeds.
  for (const record::Framed& rec : recs) {
    auto sealed = sealer_.Seal(rec.Buf, rec.N, rec.Data);
    if (!sealed) co_return sealed.error();
    sealed_.push_back({rec.Buf, sealed->size()});
    len += sealed->size();
  }
  Result<void> r = nc_->SetWriteDeadline(clock_.Now() + limit);
  if (r) r = co_await nc_->WriteInPlace(sealed_);
  if (r) {
    sent_.fetch_add(recs.size(), std::memory_order_relaxed);
    sentBytes_.fetch_add(len, std::memory_order_relaxed);
  }
  co_return r;
}

}  // namespace vrx::carrier
