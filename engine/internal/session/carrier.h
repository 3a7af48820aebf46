// What a session needs of one carrier, and the optional abilities it looks
// for when the carrier is attached.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/congestion/loss.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/record/record.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::session {

namespace asio = boost::asio;

// One record as read: its number and its frames, inside the caller's buffer.
struct Record {
  uint64_t Number = 0;
  std::span<uint8_t> Plaintext;
};

class Carrier {
 public:
  virtual ~Carrier() = default;
  // A blocked ReadRecord then returns an error; closing twice is harmless.
  virtual Result<void> Close() = 0;
  virtual bool Datagram() const = 0;
  // Frame bytes one record may carry now, without the 2 reserved bytes.
  virtual int MaxRecord() const = 0;
  virtual uint64_t Number() const = 0;
  // buf is a 16448-byte record buffer. Any error ends the carrier's lane.
  virtual asio::awaitable<Result<Record>> ReadRecord(std::span<uint8_t> buf) = 0;
  // rec[0, n) is the record: 2 reserved bytes, then the frames; buf has room
  // behind it for the carrier's sealing. num is the carrier's next number.
  virtual asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) = 0;
};

using CarrierPtr = std::shared_ptr<Carrier>;

// One record for WriteRecords: Buf[0, N) as WriteRecord takes it, except
// that the stream data Data names is still in the streams' send buffers.
using OutRecord = record::Framed;

// A stream carrier that sends the records its writer has ready in one go
// costs a system call per batch instead of one per record.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  // The records in order, the first numbered num; each record's Data is
  // sealed from where it lies. Any error ends the carrier's lane.
  virtual asio::awaitable<Result<void>> WriteRecords(uint64_t num, std::span<const OutRecord> recs) = 0;
};

// A stream carrier that can end its sending direction alone. After the
// CLOSE it sends the peer an end instead of closing: closing a connection
// with unread bytes in it resets it, and the peer's side then throws away
// what it had not read yet, the CLOSE among it.
class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  // Any error: the carrier is closed as before.
  virtual Result<void> CloseWrite() = 0;
};

class ConnectTimer {
 public:
  virtual ~ConnectTimer() = default;
  virtual rt::Duration ConnectTime() const = 0;
};

class ClockOffsetter {
 public:
  virtual ~ClockOffsetter() = default;
  virtual std::pair<rt::Duration, bool> ClockOffset() const = 0;
};

class DeathListener {
 public:
  virtual ~DeathListener() = default;
  // Called with the session lock held: must return at once.
  virtual void DeclaredDead() = 0;
};

struct CarrierInfo {
  CarrierPtr Carrier;
  bool Suspect = false;
  bool Draining = false;
  bool Return = false;
  bool PeerReturn = false;
  bool Datagrams = false;
  bool DatagramCarrier = false;
  rt::Duration SRTT{0};
  rt::Duration MinRTT{0};
  rt::Duration Stall{0};
  uint64_t Rate = 0;
  int64_t InFlight = 0;
  int Streams = 0;
  rt::TimePoint Attached{};
  rt::TimePoint LastAcked{};
  uint64_t Delivered = 0;
  bool Probe = false;
  // A datagram carrier's acknowledgement, loss and pacing counters.
  congestion::UDPCounters UDP;
};

}  // namespace vrx::session
