// The browser-greeting TLS client over any stream connection. Reading and
// writing may run in two tasks at once: the client's reading and writing
// halves share nothing but flags. Deadlines are the underlying connection's;
// a write that a deadline interrupts may leave a TLS record half written,
// which finishes the connection. The connection ends as the browser's does:
// Close sends close_notify (or the alert a failed read owes the server), a
// failed handshake its alert, and a transport that ends without the
// server's close_notify reads as tls13::ErrTruncated, not ErrEOF.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "engine/internal/netconn/conn.h"
#include "engine/internal/netconn/tlscommon.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/tls13/client.h"

namespace vrx::netconn {

// How long Close lets close_notify take to leave.
inline constexpr rt::Duration closeNotifyWait = std::chrono::seconds(1);

class TLSClientConn final : public Conn {
 public:
  // Runs the handshake over raw under ctx. raw is left open on failure.
  static asio::awaitable<Result<std::shared_ptr<TLSClientConn>>> Handshake(Context ctx, ConnPtr raw, tls13::Config cfg);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  // The rest of one TLS record's plaintext, in the client's input buffer.
  asio::awaitable<Result<std::span<uint8_t>>> ReadView() override;
  void Discard(size_t n) override { client_->Discard(n); }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override;
  // Seals each record in place as one TLS record when every one has room
  // for the record's trailer behind it; otherwise as Write does.
  asio::awaitable<Result<void>> WriteInPlace(std::span<const InPlace> recs) override;
  Result<void> SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  rt::Clock& DeadlineClock() const override { return raw_->DeadlineClock(); }
  // Any thread. Blocked operations end with ErrClosed; close_notify leaves
  // behind them when no write is under way, within closeNotifyWait.
  Result<void> Close() override;
  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }

  const std::string& ALPN() const { return client_->ALPN(); }

 private:
  TLSClientConn(ConnPtr raw, std::unique_ptr<tls13::Client> client);
  static asio::awaitable<Result<void>> run(std::shared_ptr<TLSClientConn> c);
  // Reading half: one read of raw fed to the client.
  asio::awaitable<Result<void>> fill();
  // Writing half: sends the client's pending output followed by extra.
  asio::awaitable<Result<void>> flush(std::span<const std::span<const uint8_t>> extra);

  // Claims the writing half for one write; false once Close has it.
  bool beginWrite() { return !writing_.exchange(true, std::memory_order_acq_rel); }
  void endWrite() { writing_.store(false, std::memory_order_release); }
  Error readError(Error err) const;

  ConnPtr raw_;
  std::unique_ptr<tls13::Client> client_;
  detail::readSize inSize_;  // reading half
  bool trim_ = false;        // reading half
  // Writing half, kept between writes: the records' headers, the records
  // as parts, and every part of one write.
  std::vector<std::array<uint8_t, tls13::RecordHeaderLen>> headers_;
  std::vector<std::span<const uint8_t>> records_, parts_;
  std::atomic<bool> closing_{false}, writing_{false};
};

}  // namespace vrx::netconn
