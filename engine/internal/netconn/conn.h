// Stream connections with Go's deadline semantics: awaitable reads and
// writes, sticky read and write deadlines, and a Close that any thread may
// call. Carriers, handshakes and test peers all speak to this interface, so
// a plain TCP connection and TLS over it are interchangeable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::netconn {

namespace asio = boost::asio;

// An operation whose deadline has passed; sticky until the deadline moves.
inline const Error ErrDeadline = errs::New("i/o timeout");
// Any operation on a connection after Close.
inline const Error ErrClosed = errs::New("use of closed network connection");
// The peer ended its side cleanly.
inline const Error ErrEOF = errs::New("EOF");

using Addr = asio::ip::tcp::endpoint;

// One record to send from its owner's buffer: Buf[0, N) is the record and
// Buf[N, end) scratch that the connection may seal into.
struct InPlace {
  std::span<uint8_t> Buf;
  size_t N = 0;
};
// Deadlines are awake-clock times; the zero time means none.
using rt::TimePoint;

// A time long past on every clock: as a deadline it wakes a blocked
// operation at once.
inline const TimePoint pastTime = TimePoint(std::chrono::seconds(1));
// The parts one ReadParts fills at most; the rest wait for the next read.
inline constexpr size_t MaxReadParts = 17;

class Conn {
 public:
  virtual ~Conn() = default;

  // Some bytes into buf (at least one); ErrEOF when the peer has closed.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // As Read, into parts filled in order: one system call for room that
  // lies in pieces (the first MaxReadParts non-empty ones). Connections
  // that cannot scatter a read fill the first non-empty part only.
  virtual asio::awaitable<Result<size_t>> ReadParts(std::span<const std::span<uint8_t>> parts);
  // A connection that holds what it received in a buffer of its own lends
  // it out here instead of copying: the bytes Read would hand over next (at
  // least one; ErrEOF as for Read), valid until the next Read, ReadView or
  // Discard, which takes the first n of them as read. Others answer an
  // empty view at once and read nothing: the caller then uses Read.
  virtual asio::awaitable<Result<std::span<uint8_t>>> ReadView();
  // As ReadView, lent in up to parts.size() pieces that follow each other
  // in the stream, so a buffer kept in blocks lends more than its first
  // block at once: the number of pieces filled (at least one, or none where
  // ReadView answers an empty view). One Discard takes their bytes.
  virtual asio::awaitable<Result<size_t>> ReadViews(std::span<std::span<uint8_t>> parts);
  virtual void Discard(size_t n) {}
  // Writes every part, in order; as few system calls as the connection can.
  virtual asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) = 0;
  asio::awaitable<Result<void>> Write(std::span<const uint8_t> data);
  // Writes every record, in order, in as few system calls as the
  // connection can. Each record's scratch lets a TLS connection seal it in
  // place instead of copying.
  virtual asio::awaitable<Result<void>> WriteInPlace(std::span<const InPlace> recs);

  // Any thread. A deadline in the past wakes an operation in progress.
  virtual Result<void> SetReadDeadline(TimePoint t) = 0;
  virtual Result<void> SetWriteDeadline(TimePoint t) = 0;
  Result<void> SetDeadline(TimePoint t);
  // The clock the deadlines are measured on. Code that is handed a
  // connection made elsewhere (a relay) takes its deadlines from here: one
  // read from another clock may lie long past, or far ahead, on this one.
  virtual rt::Clock& DeadlineClock() const { return rt::RealClock(); }
  // Any thread; wakes blocked operations, which fail with ErrClosed.
  // Idempotent.
  virtual Result<void> Close() = 0;
  // Any thread. Ends the sending direction once the writes already made
  // have left, so the peer reads an end while this side can still read.
  // Connections that cannot half-close succeed without doing anything.
  virtual Result<void> CloseWrite() { return {}; }
  // Any thread. Seconds the close lingers for unsent data; 0 makes the
  // close reset the connection. Connections without the notion succeed
  // without doing anything.
  virtual Result<void> SetLinger(int seconds) { return {}; }

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Fills buf completely. A connection that ends before the first byte gives
// ErrEOF, one that ends later record::ErrUnexpectedEOF.
asio::awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf);

}  // namespace vrx::netconn
