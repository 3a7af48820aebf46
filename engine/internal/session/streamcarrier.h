// A stream carrier (TLS or TCP) as a session carrier.
#pragma once

#include <memory>

#include "engine/internal/carrier/conn.h"
#include "engine/internal/session/carrier.h"
#include "engine/internal/session/looped.h"

namespace vrx::session {

// A thin adapter that keeps no protocol state: its calls go to the connection, apart from the
// fixed Datagram answer and the stored executor. conn must not be null, as it is used unchecked.
class StreamCarrier final : public Carrier,
                            public BatchWriter,
                            public HalfCloser,
                            public ConnectTimer,
                            public ClockOffsetter,
                            public Looped {
 public:
  // ex is the loop the connection belongs to.
  StreamCarrier(carrier::ConnPtr conn, asio::any_io_executor ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}

  Result<void> Close() override { return conn_->Close(); }
  bool Datagram() const override { return false; }
  int MaxRecord() const override { return conn_->MaxRecord(); }
  uint64_t Number() const override { return conn_->Number(); }
  // A coroutine that does not hold its carrier, so the caller keeps the carrier and buf alive
  // until it completes.
  asio::awaitable<Result<Record>> ReadRecord(std::span<uint8_t> buf) override;
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) override;
  asio::awaitable<Result<void>> WriteRecords(uint64_t num, std::span<const OutRecord> recs) override;
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  rt::Duration ConnectTime() const override { return conn_->ConnectTime(); }
  std::pair<rt::Duration, bool> ClockOffset() const override { return conn_->ClockOffset(); }
  // Returns the executor given at construction. Nothing compares it with the connection's own
  // loop, so the creator must pass the matching one.
  asio::any_io_executor Executor() const override { return ex_; }
  const carrier::ConnPtr& Conn() const noexcept { return conn_; }

 private:
  carrier::ConnPtr conn_;
  asio::any_io_executor ex_;
};

}  // namespace vrx::session
