// The node's half of one UDP carrier of one device. The port set pushes the
// carrier's datagrams into its ring; the session reads and writes records.
// The node never moves on its own: it follows the client. A packet from a
// new path makes that path a candidate, which gets at most three times the
// bytes it sent until a probe of the session validates it; the carrier
// switches once the newest packet came on the validated path. A new client
// address starts a new path epoch and a new path size search.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/carrier/pmtu.h"
#include "engine/internal/carrier/portset.h"
#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/record/packet.h"
#include "engine/internal/rt/signal.h"

namespace vrx::carrier {

inline constexpr int nodeCandidates = 2;
inline constexpr int64_t nodePathBudget = 3;
inline constexpr int nodeProbeMin = 48;
inline constexpr uint64_t nodeTokenPMTU = 1;
inline constexpr auto nodeAckDelay = 25ms;
inline constexpr auto nodeMinVar = 1ms;
inline constexpr auto nodePathFloor = 1s;
inline constexpr auto nodeIdleAfter = 45s;
inline constexpr uint64_t nodeAuthLimit = uint64_t{1} << 32;
inline constexpr size_t nodeRingInitial = 16;
inline constexpr size_t nodeRingCarrier = 1024;
// The records the reader takes from the ring at a time.
inline constexpr size_t nodeTakeBatch = 16;
// Header and tag of a node-to-client packet.
inline constexpr int nodeOverheadS2C = 21;

inline const Error ErrUnconfirmed = errs::New("carrier: UDP carrier not confirmed in time");
inline const Error errNodeClosed = errs::Errorf("carrier: node UDP carrier closed: %w", netconn::ErrClosed);
inline const Error errNodeWouldBlock = errs::Errorf("carrier: node UDP send would block: %w", record::ErrWouldBlock);
inline const Error errNodeTooLarge =
    errs::Errorf("carrier: node UDP record above the path's size: %w", record::ErrTooLarge);
inline const Error errNodeHeldBack =
    errs::Errorf("carrier: node UDP probe held back by the 3x limit: %w", record::ErrWouldBlock);

struct nodePath {
  nodePathKey key;
  uint64_t seq = 0;
  rt::TimePoint created{};
  int64_t recv = 0;
  int64_t sent = 0;
  bool want = false;
  bool out = false;
  bool acked = false;
  bool held = false;
  rt::TimePoint probeAt{};
  rt::Duration rtt{0};
};

class NodeUDPConn : public std::enable_shared_from_this<NodeUDPConn> {
 public:
  ~NodeUDPConn();
  NodeUDPConn(const NodeUDPConn&) = delete;
  NodeUDPConn& operator=(const NodeUDPConn&) = delete;

  // The session's carrier contract, as UDPConn fulfils it.
  Result<void> Close();
  bool Datagram() const noexcept { return true; }
  int MaxRecord() const noexcept { return pmtu_->Size() - nodeOverheadS2C; }
  uint64_t Number() const noexcept { return number_; }
  // The session's reader task only.
  asio::awaitable<Result<RecordIn>> ReadRecord(std::span<uint8_t> buf);
  // The session's writer task only; framed holds the 2 reserved bytes, then
  // the payload.
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<const uint8_t> framed);
  rt::Duration ConnectTime() const noexcept { return rt::Duration(connect_.load(std::memory_order_acquire)); }
  void Attached(std::function<void()> wake);
  void ProbeDone(uint64_t token, bool acked, rt::TimePoint now);
  void ProbeSent(uint64_t token, uint64_t num, rt::TimePoint now);
  void Resolved(uint64_t num, int size, bool acked, rt::TimePoint now);
  void Suspect() {}
  ProbeWant WantProbe(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar);
  std::pair<uint64_t, rt::Duration> PathEpoch() const;

  // Returns once the client's first packet has authenticated; on any
  // failure the carrier is closed.
  asio::awaitable<Result<void>> Confirm(rt::Context ctx, rt::Duration within);
  UDPAddr RemoteAddr() const;
  uint32_t ID() const noexcept { return id_; }
  // The loop that reads the port the carrier came in on: its reader and
  // writer there take each record from the port's read to the answer's send
  // without a hand-over to another thread. Empty when the port was not bound
  // at creation.
  const asio::any_io_executor& Executor() const noexcept { return ex_; }

 private:
  friend class PortSet;
  friend Result<std::shared_ptr<NodeUDPConn>> newNodeUDPConn(std::shared_ptr<PortSet> ps, size_t slot,
                                                             const NodeCarrierParams& p);
  NodeUDPConn() = default;

  struct opened {
    uint64_t pn = 0;
    std::optional<std::span<uint8_t>> plain;
    Error err;
  };

  // Moves the buffers into the ring in order, as many as it has room for,
  // and gives the rest back to the pool; how many it took. Sets wake when
  // the ring was empty: the reader may be waiting, and the port set signals
  // it once its read is routed.
  size_t push(std::span<bufpool::Buffer> bs, bool& wake);
  // The reader's next packet. It takes them from the ring nodeTakeBatch at
  // a time, under one lock.
  std::optional<bufpool::Buffer> take();
  // The reader's, once the carrier is closed: gives back what it took.
  void dropTaken();
  opened open(bufpool::Buffer& b, std::span<uint8_t> dst);
  Error failed(const Error& err, bool old);
  void confirm(rt::TimePoint now, rt::WallTime wall);
  // Counts the carrier's path on its port, whose receive buffer grows for it.
  void countPath();
  asio::awaitable<Result<void>> wait();

  void expireCandidatesLocked(rt::TimePoint now);
  rt::Duration ptoLocked() const;
  // Notes a packet that authenticated, b its ring buffer with the trailer.
  void arrived(uint64_t pn, const bufpool::Buffer& b);
  void validateLocked(size_t slot, rt::TimePoint now);
  nodePath* candidateBySeqLocked(uint64_t seq);
  void signalWriter();
  void pmtuHole(int size);

  // Writing, under the batch lock.
  Result<outbound::PortWriter*> writerFor(size_t port);
  // The error a send's failure ends in; counts it and forgets a closed
  // port's writer.
  Error sendFailed(const Error& err, size_t port, int64_t size);
  void flushLocked();

  // Fixed at creation.
  std::shared_ptr<PortSet> ps_;
  uint32_t id_ = 0;
  uint64_t number_ = 0;
  std::optional<record::PacketSealer> sealer_;
  std::optional<record::PacketOpener> opener_;
  rt::WallTime answered_{};
  std::unique_ptr<PMTU> pmtu_;
  asio::any_io_executor ex_;

  // Ring lock.
  std::mutex rmu_;
  std::vector<bufpool::Buffer> ring_;
  size_t rhead_ = 0;
  size_t rlen_ = 0;
  bool rclosed_ = false;
  std::optional<bufpool::Buffer> first_;
  size_t firstOff_ = 0, firstLen_ = 0;
  uint64_t firstNum_ = 0;
  // Set with first_ once the client's first record is kept for the
  // reader, which takes the ring lock for it only then.
  std::atomic<bool> hasFirst_{false};
  // The reader's: packets taken from the ring and not yet opened. They
  // still count against the carrier's ring limit: takenN_ is stored by the
  // reader alone, and push reads it under the ring lock (a stale, larger
  // count only refuses early).
  std::array<bufpool::Buffer, nodeTakeBatch> taken_;
  size_t takenHead_ = 0;
  std::atomic<size_t> takenN_{0};

  rt::Signal signal_;
  rt::Latch closed_;
  std::atomic<bool> isClosed_{false};
  std::atomic<int64_t> connect_{0};
  std::shared_ptr<std::function<void()>> wake_;  // atomically replaced
  std::mutex wakeMu_;

  // Reader side. The idle timer raises signal_ when it fires; armed for
  // the idle deadline in force when it was set.
  rt::TimePoint lastAuth_{};
  // A packet opened since lastAuth_ was stamped.
  bool authed_ = false;
  std::shared_ptr<rt::TimerHandle> idleTimer_;
  std::atomic<bool> idleArmed_{false};
  uint64_t largest_ = 0;
  bool opened_ = false;
  // cur_'s key as of curChanges_ == readCurSeen_, as a trailer holds it,
  // and whether the newest packet came on it: while both hold, a packet
  // whose trailer holds the same only moves highest_.
  nodeKeyBytes readCur_{};
  uint64_t readCurSeen_ = 0;
  bool newestOnCur_ = false;

  // Path lock; before the port set's buffer lock.
  mutable std::mutex pmu_;
  nodePath cur_;
  // Counts the changes of cur_, so that the writer copies it only then.
  std::atomic<uint64_t> curChanges_{0};
  std::array<std::optional<nodePath>, nodeCandidates> cands_;
  uint64_t seq_ = 0;
  // Written by the reader alone, also without the lock (see arrived).
  std::atomic<uint64_t> highest_{0};
  bool anyRecv_ = false;
  nodePathKey highestKey_;
  uint64_t curSince_ = 0;
  rt::Duration srtt_{0}, rttvar_{0};
  uint64_t epoch_ = 0;
  rt::Duration epochRTT_{0};
  bool counted_ = false;
  bool pclosed_ = false;

  // Writer side, under the batch lock: the writer task and the flush it
  // posts. Records for the current path wait in batch_ (sendBatch slots
  // of PacketSize) until it is full, the path changes or the writer's loop
  // turns; a failure to send them ends the carrier at the next write.
  std::mutex batchMu_;
  std::array<uint8_t, bufpool::PacketSize> wbuf_{};
  std::vector<uint8_t> batch_;
  std::array<std::span<const uint8_t>, outbound::sendBatch> batched_{};
  size_t batchN_ = 0;
  nodePathKey batchPath_;
  bool flushPosted_ = false;
  Error sendErr_;
  HeaderMask wmask_;
  std::optional<nodePathKey> wrote_;
  // cur_'s key as of curChanges_ == curSeen_.
  std::optional<nodePathKey> curKey_;
  uint64_t curSeen_ = 0;
  // One writer per port this carrier has sent from; the source address is
  // chosen per packet.
  std::vector<std::pair<size_t, std::unique_ptr<outbound::PortWriter>>> writers_;
  bool probeArmed_ = false;
  uint64_t probeNum_ = 0;
  uint64_t probeTok_ = 0;

  std::atomic<uint64_t> authFailed_{0};
};

Result<std::shared_ptr<NodeUDPConn>> newNodeUDPConn(std::shared_ptr<PortSet> ps, size_t slot,
                                                    const NodeCarrierParams& p);

}  // namespace vrx::carrier
