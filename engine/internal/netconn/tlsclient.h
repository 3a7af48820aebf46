// The browser-greeting TLS client over any stream connection. Reading and
// writing may run in two tasks at once: the client's reading and writing
// halves share nothing but a flag. Deadlines and Close are the underlying
// connection's; a write that a deadline interrupts may leave a TLS record
// half written, which finishes the connection.
#pragma once

#include <memory>
#include <vector>

#include "engine/internal/netconn/conn.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/tls13/client.h"

namespace vrx::netconn {

class TLSClientConn final : public Conn {
 public:
  // Runs the handshake over raw under ctx. raw is left open on failure.
  static asio::awaitable<Result<std::shared_ptr<TLSClientConn>>> Handshake(Context ctx, ConnPtr raw, tls13::Config cfg);

  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override;
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override;
  // Seals buf[0, n) in place as one TLS record when buf has room for the
  // record's trailer behind it; otherwise as Write does.
  asio::awaitable<Result<void>> WriteInPlace(std::span<uint8_t> buf, size_t n) override;
  Result<void> SetReadDeadline(TimePoint t) override { return raw_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return raw_->SetWriteDeadline(t); }
  Result<void> Close() override { return raw_->Close(); }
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

  ConnPtr raw_;
  std::unique_ptr<tls13::Client> client_;
  std::vector<uint8_t> in_;  // reading half
};

}  // namespace vrx::netconn
