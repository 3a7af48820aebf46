// One reliable, ordered byte stream in both directions inside a session.
// Every operation is safe from any thread and any loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/spinmutex.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/session/recvbuf.h"
#include "engine/internal/session/sendbuf.h"
#include "engine/internal/wire/addr.h"
#include "engine/internal/wire/frame.h"

namespace vrx::session {

namespace asio = boost::asio;

class Session;
struct carrierState;

inline constexpr uint64_t sendAhead = 131072;
// A bulk stream keeps this long of its carriers' measured rate written
// ahead, so that they never run dry while its writer's loop comes round to
// refill it: half of it is what is left when the writer is woken.
inline constexpr rt::Duration bulkAheadSpan = std::chrono::milliseconds(2);
inline constexpr uint64_t maxStreamWindow = 33554432;
inline constexpr uint64_t maxSessionWindow = 134217728;
inline constexpr rt::Duration stallAfter = std::chrono::seconds(1);
inline constexpr int stallSlots = 10;
inline constexpr int64_t growthKeep = 4;
inline constexpr rt::Duration openHoldFor = std::chrono::milliseconds(2);
inline constexpr int8_t startRecords = 8;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> s, uint64_t id, wire::Addr addr, uint64_t flags, bool local, rt::TimePoint now);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  uint64_t ID() const noexcept { return id_; }
  const wire::Addr& Addr() const noexcept { return addr_; }
  // Closed once established, or ended before that.
  rt::Latch& Established() noexcept { return est_; }
  // Closed once reset by either side or failed.
  rt::Latch& Aborted() noexcept { return aborted_; }
  bool Bulk() const noexcept { return (flags_ & 1) != 0; }
  std::optional<flow::Meta> Flow() const;
  // The loop of the carrier that this stream's data comes in on now (its
  // home), where a reader takes each landing without a hand-over between
  // threads; empty when that carrier belongs to no loop.
  boost::asio::any_io_executor Loop() const;
  void SetProcess(flow::Process p);

  // Client side: waits for the node's ESTABLISHED.
  asio::awaitable<Result<void>> WaitEstablished(Context ctx);
  // Blocks until at least one byte arrived; ErrEOF at the end of the peer's
  // data. An empty buf returns 0 at once.
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  // As Read, but hands over the received pieces themselves, whole, until
  // they hold most bytes or more (one at least), instead of copying them:
  // the caller passes their bytes on and gives them back with
  // ReleasePieces. pieces must be empty.
  using Piece = recvBuffer::segment;
  asio::awaitable<Result<size_t>> ReadPieces(std::vector<Piece>& pieces, size_t most);
  static void ReleasePieces(std::vector<Piece>& pieces) { recvBuffer::releasePieces(pieces); }
  // The bytes of a piece handed over by ReadPieces.
  static std::span<const uint8_t> PieceBytes(const Piece& p) { return {p.buf.data() + p.from, p.len}; }
  // Blocks until every byte is taken; on an error, the count taken before it.
  asio::awaitable<Result<size_t>> Write(std::span<const uint8_t> p);
  // The stream's only writer may read its data straight into the send
  // buffer instead of writing it: Reserve waits as Write does for room at
  // the stream's end, at most most bytes, and lends it out as pieces in
  // parts (their count), one per chunk it spans; Commit takes the first n
  // bytes of the room as written and wakes the carriers. No Write or
  // CloseWrite may come between the two; a reset meanwhile makes Commit
  // drop the bytes and fail as Write would. A most or parts of zero size
  // returns 0 at once.
  asio::awaitable<Result<size_t>> Reserve(std::span<std::span<uint8_t>> parts, size_t most);
  Result<void> Commit(size_t n);
  Result<void> CloseWrite();
  // Ends the stream from this side: cleanly when the peer has finished and
  // everything arrived, else by a reset with CANCELLED.
  Result<void> Close();
  void Reset(wire::ErrorCode code);
  // Node only: ESTABLISHED goes out with the stream's next record.
  void Establish();
  // The receive window as tuned so far, and the limit last announced to the
  // peer.
  std::pair<uint64_t, uint64_t> receiveWindow() const;
  // How deep the receive buffer ran since the last call, which starts the
  // next count: the most bytes it held behind a gap, and the most pieces it
  // held, readable or not. Data striped over carriers of different paces
  // waits behind the slower ones' for as long as their queues differ.
  struct ReceiveDepth {
    uint64_t Held = 0;
    size_t Pieces = 0;
  };
  ReceiveDepth TakeReceiveDepth();

 private:
  friend class Session;

  enum class readOutcome { data, eof, nothing, failed };
  struct readResult {
    readOutcome what = readOutcome::nothing;
    size_t n = 0;
    bool wantMSD = false;
    // Stall credit the read gives back to the budget.
    uint64_t released = 0;
    Error err;
  };
  struct writeResult {
    size_t n = 0;
    // The pieces of room reserved.
    size_t pieces = 0;
    bool full = false;
    Error err;
  };

  // Stream lock held.
  Error errLocked() const;
  Error writeErrLocked() const;
  // Pieces of the receive buffer in taken are the caller's to copy to the
  // front of p once the lock is released (recvBuffer::copyTaken). An empty
  // p takes whole pieces, up to most bytes, and copies nothing.
  readResult tryRead(std::span<uint8_t> p, size_t most, std::vector<recvBuffer::segment>& taken);
  // Read and ReadPieces: p empty for whole pieces.
  asio::awaitable<Result<size_t>> readSome(std::span<uint8_t> p, size_t most, std::vector<recvBuffer::segment>& taken);
  writeResult tryWrite(std::span<const uint8_t> p);
  writeResult tryReserve(std::span<std::span<uint8_t>> parts, size_t most);
  // What a write may add now, at most want: 0 with w.err or w.full set
  // when nothing.
  size_t writeRoomLocked(size_t want, writeResult& w) const;
  // Until a write may be retried: room in the send-ahead, or with full
  // unset, a chunk given back to the budget since released was taken.
  asio::awaitable<void> waitWritable(bool full, std::shared_ptr<rt::Latch> released);
  // Returns (complete, discarded).
  std::pair<bool, size_t> discardRest();
  // The receiving side's part of Close: ends it cleanly when everything
  // up to the peer's end arrived, else resets the stream.
  void closeReceiving();
  // A landing of the stream's data was stored (stream lock held): true when
  // it was the last one pending and a Close waits for it.
  bool landedLocked();
  bool hasSourceLocked() const { return snd_.end > 0 || finWanted_; }
  uint64_t settleLocked();
  uint64_t creditStallLocked(rt::TimePoint now, int64_t slot, bufpool::Budget& budget);
  uint64_t takeCreditLocked(uint64_t n);
  void tuneLocked(rt::TimePoint now, rt::Duration rtt);
  bool closedNowLocked() const;
  void abortLocked();
  // The chunks freed.
  size_t failLocked(const Error& err);

  // Fixed from creation.
  std::shared_ptr<Session> s_;
  const uint64_t id_;
  const wire::Addr addr_;
  const uint64_t flags_;
  const bool local_;
  bool hasFlow_ = false;
  rt::Signal readable_;
  rt::Signal writable_;
  // The most bytes the program may have written but not yet sent: sendAhead
  // per carrier a bulk stream is striped over, so that each of them finds a
  // batch of records to send. Set under the session lock, read under the
  // stream's.
  std::atomic<uint64_t> ahead_{sendAhead};
  rt::Latch est_;
  rt::Latch aborted_;

  // Guarded by mu_.
  mutable rt::SpinMutex mu_;
  flow::Meta flow_;
  sendBuffer snd_;
  bool finWanted_ = false, finSent_ = false, finAcked_ = false;
  recvBuffer rcv_;
  // Written under both locks, so the session reads them under its own.
  uint64_t rcvMax_ = 0;
  uint64_t peerFinal_ = 0;
  bool peerFinalKnown_ = false;
  bool localReset_ = false;
  bool remoteReset_ = false;
  uint64_t consumedTo_ = 0;
  bool finRead_ = false;
  wire::ErrorCode localCode_;
  wire::ErrorCode remoteCode_;
  Error failErr_;
  bool established_ = false;
  bool estClosed_ = false, abortClosed_ = false;
  rt::TimePoint heldSince_{};
  struct readMark {
    int64_t slot = -1;
    uint64_t read = 0;
  };
  std::array<readMark, stallSlots> readLog_{};
  uint64_t heldMax_ = 0;
  ReceiveDepth depth_;
  uint64_t credited_ = 0;
  // A read asked the session for MAX_STREAM_DATA and none went out since:
  // later reads need not ask again.
  bool msdAsked_ = false;
  uint64_t window_ = 0;
  rt::TimePoint epochAt_{};
  uint64_t epochRead_ = 0;
  // Close found data still being stored (see landings_).
  bool closeAfterLanding_ = false;
  // The peer's data applied under the session lock and not yet stored in
  // rcv_, which happens once that lock is released: counted up under it,
  // down under mu_.
  std::atomic<int> landings_{0};

  // Guarded by the session lock.
  // The end of the peer's data so far.
  uint64_t highest_ = 0;
  carrierState* carrier_ = nullptr;
  bool queued_ = false, msdQueued_ = false, inUnpinned_ = false;
  bool gone_ = false;
  uint64_t sendMax_ = 0;
  bool needOpen_ = false, openSent_ = false, openAcked_ = false;
  uint64_t openSentOn_ = 0;  // serial of the lane, 0: none
  bool resetQueued_ = false, needReset_ = false, resetAcked_ = false;
  wire::ErrorCode resetCode_;
  uint64_t resetFinal_ = 0;
  bool needEst_ = false, estAcked_ = false;
  bool needMSD_ = false, needBlocked_ = false;
  uint64_t blockedAt_ = 0;
  // In the session's list of streams its limit holds.
  bool creditHeld_ = false;
  // In the session's list of streams held by the gaps the peer may hold.
  bool gapHeld_ = false;
  int8_t startLeft_ = startRecords;
  uint64_t startMark_ = 0;
  rt::TimePoint openHold_{};
  // Scheduling class: a stream whose backlog lasts, or carries much, becomes
  // bulk and is striped over the carriers from the session's bulk queue.
  bool bulk_ = false;
  bool bulkQueued_ = false, bulkHeld_ = false;
  rt::TimePoint backlogFrom_{}, backlogEnd_{}, quietFrom_{};
  // New data sent since the backlog began.
  uint64_t backlogSent_ = 0;
  // A stream of ours stays with its home until the peer knows it.
  bool mayBulk() const { return !local_ || openAcked_; }
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace vrx::session
