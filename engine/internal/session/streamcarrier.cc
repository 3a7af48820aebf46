/*
 * Forwards a session carrier's record reads and writes to its stream connection. A read repacks
 * the connection's number and plaintext as a Record, and errors pass through unchanged.
 */
#include "engine/internal/session/streamcarrier.h"

namespace vrx::session {

asio::awaitable<Result<Record>> StreamCarrier::ReadRecord(std::span<uint8_t> buf) {
  auto r = co_await conn_->ReadRecord(buf);
  if (!r) co_return r.error();
  co_return Record{r->Number, r->Plaintext};
}

asio::awaitable<Result<void>> StreamCarrier::WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) {
  return conn_->WriteRecord(num, buf, n);
}

asio::awaitable<Result<void>> StreamCarrier::WriteRecords(uint64_t num, std::span<const OutRecord> recs) {
  return conn_->WriteRecords(num, recs);
}

}  // namespace vrx::session
