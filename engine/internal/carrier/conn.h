// One stream carrier of a session: a TCP connection, plain or TLS, carrying
// the sealed stream records of one session in both directions. The client
// builds it after its handshake, the node's acceptor after its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/link/link.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/record/stream.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::carrier {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Longest a single record may take to leave.
inline constexpr rt::Duration WriteTimeout = 30s;
// A record of this much plaintext seals to 16384 bytes: one full TLS record.
inline constexpr int maxTLSRecord = 16366;

inline const Error ErrNumber = errs::New("carrier: record number is not the sealer's next");

// A record as ReadRecord hands it over: its number and its plaintext, which
// lies inside the caller's buffer.
struct StreamRecord {
  uint64_t Number = 0;
  std::span<uint8_t> Plaintext;
};

// The reader task calls ReadRecord while the writer task calls WriteRecord:
// they touch the opener and the sealer respectively and nothing else of each
// other's. Close, the counters and the fixed fields may be used from any task.
class Conn {
 public:
  Conn(netconn::ConnPtr nc, record::Sealer sealer, record::Opener opener, link::Kind kind, uint64_t number,
       rt::Duration connect, rt::Clock& clock);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A blocked ReadRecord or WriteRecord then fails.
  Result<void> Close();
  // Ends the sending direction behind the records already written, while
  // reads go on until the peer ends its own. A connection that cannot
  // half-close (TLS) just sends nothing more until Close.
  Result<void> CloseWrite() { return nc_->CloseWrite(); }
  // Records arrive whole, in order, and are never lost.
  bool Datagram() const noexcept { return false; }
  int MaxRecord() const noexcept { return maxRecord_; }
  uint64_t Number() const noexcept { return number_; }

  // Reads and opens the next record inside buf, which must hold
  // record::MaxRecord bytes. Any error finishes the carrier.
  asio::awaitable<Result<StreamRecord>> ReadRecord(std::span<uint8_t> buf);
  // buf[0, n) is the framed record: 2 reserved bytes, then at most
  // MaxRecord() plaintext bytes; buf has room for the tag behind it (and,
  // over TLS, for the TLS record's trailer, else the record is copied).
  // number must be the sealer's next one. Any error finishes the carrier.
  asio::awaitable<Result<void>> WriteRecord(uint64_t number, std::span<uint8_t> buf, size_t n);
  // Several records framed as for WriteRecord, the first numbered first,
  // in as few system calls as the connection can, within WriteTimeout. Each
  // record's Data is sealed from where it lies into the record's buffer.
  asio::awaitable<Result<void>> WriteRecords(uint64_t first, std::span<const record::Framed> recs);
  // The same without the number check, within limit instead of WriteTimeout.
  asio::awaitable<Result<void>> WriteRecordWithin(std::span<uint8_t> buf, size_t n, rt::Duration limit);

  rt::Duration ConnectTime() const noexcept { return connect_; }
  // The node's clock minus ours, when the handshake told it.
  std::pair<rt::Duration, bool> ClockOffset() const noexcept { return {offset_, hasOffset_}; }

  netconn::Addr LocalAddr() const { return nc_->LocalAddr(); }
  netconn::Addr RemoteAddr() const { return nc_->RemoteAddr(); }
  uint64_t Received() const noexcept { return received_.load(std::memory_order_relaxed); }
  uint64_t Sent() const noexcept { return sent_.load(std::memory_order_relaxed); }
  // Bytes sent plus bytes received, length fields and tags included.
  uint64_t Bytes() const noexcept {
    return recvBytes_.load(std::memory_order_relaxed) + sentBytes_.load(std::memory_order_relaxed);
  }

 private:
  friend struct handshakeAccess;
  asio::awaitable<Result<void>> writeSealed(std::span<const record::Framed> recs, rt::Duration limit);

  netconn::ConnPtr nc_;
  record::Sealer sealer_;
  record::Opener opener_;
  link::Kind kind_;
  uint64_t number_;
  int maxRecord_;
  rt::Duration connect_;
  rt::Duration offset_{0};
  bool hasOffset_ = false;
  rt::Clock& clock_;
  std::vector<netconn::InPlace> sealed_;  // the writer's
  std::atomic<uint64_t> received_{0}, recvBytes_{0}, sent_{0}, sentBytes_{0};
};

using ConnPtr = std::shared_ptr<Conn>;

// Builds the carrier over nc with the keys of its handshake. Write deadlines
// are measured on clock.
Result<ConnPtr> newConn(netconn::ConnPtr nc, const handshake::Keys& keys, link::Kind kind, uint64_t number,
                        rt::Duration connect, rt::Clock& clock = rt::RealClock());

}  // namespace vrx::carrier
