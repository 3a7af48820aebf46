// The client's UDP carrier: one carrier of a session over a connected UDP
// socket to one node port, each record one numbered, protected datagram.
// Besides the session's carrier contract it drives its path probing (the path
// MTU search and the probes of a port hop) and moves itself between node
// ports without a new handshake.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/carrier/pmtu.h"
#include "engine/internal/congestion/probe.h"
#include "engine/internal/carrier/udpdial.h"
#include "engine/internal/carrier/udphop.h"
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/record/packet.h"
#include "engine/internal/rt/atomicshared.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::carrier {

// 9 header and 16 tag bytes of a client-to-node packet.
inline constexpr int packetOverheadC2S = 25;
inline constexpr size_t udpRingMax = 1024;
inline constexpr uint64_t udpAuthLimit = uint64_t{1} << 32;
inline constexpr auto udpIdle = 45s;
inline constexpr uint64_t tokenPMTU = uint64_t{1} << 62;
// The 2 bytes the session reserves in front of every record.
inline constexpr size_t framedReserve = 2;
inline constexpr size_t udpBufSize = bufpool::PacketSize;

inline const Error ErrIdle = errs::New("carrier: no authenticated packet for 45 s");
inline const Error errFramed = errs::New("carrier: framed record shorter than its reserved header");
inline const Error errAuthLimit = errs::New("carrier: 2^32 udp packets failed authentication");
inline const Error errSendWouldBlock = errs::Errorf("carrier: udp send: %w", record::ErrWouldBlock);
inline const Error errRecordTooLarge = errs::Errorf("carrier: udp record above the path size: %w", record::ErrTooLarge);

// One socket to one node port. Immutable once published.
struct udpPath {
  SocketPtr sock;
  uint16_t port = 0;
  // 0 for the handshake's socket, the hop's sequence number for a hop's.
  uint64_t gen = 0;
};
using PathPtr = std::shared_ptr<const udpPath>;

struct ringEntry {
  bufpool::Buffer pkt;
  uint64_t gen = 0;
};

// The probe the session announced with ProbeSent.
struct probeRoute {
  bool set = false;
  uint64_t num = 0;
  SocketPtr sock;  // absent: the path the record is written to
  size_t limit = 0;
};

// The running hop.
struct hopState {
  bool active = false;
  uint64_t seq = 0;  // kept after the hop so the next one counts on
  SocketPtr sock;
  uint16_t port = 0;
  int probes = 0;
  rt::TimePoint start{};
  rt::TimePoint last{};  // zero before the first probe
};

// The size verdict of the latest hop.
struct hopSizes {
  uint64_t seq = 0;  // 0: none
  int big = 0;
  int bigSent = 0;
  int bigLost = 0;
  bool bigAcked = false;
  bool baseAcked = false;
  bool switched = false;
  bool smallLost = false;

  // Large probes vanished while the 1200-byte one came through the new port.
  bool blackHole() const noexcept {
    return switched && baseAcked && !bigAcked && !smallLost && bigSent > 0 && bigLost >= bigSent;
  }
};

struct UDPStats {
  int PLPMTU = 0;
  uint16_t Port = 0;
  uint64_t Hops = 0;
  uint64_t HopsFailed = 0;
  bool PathValidated = false;
  uint64_t Sent = 0;
  uint64_t Received = 0;
  uint64_t AuthFailed = 0;
  uint64_t Replayed = 0;
  uint64_t WouldBlock = 0;
  uint64_t TooLarge = 0;
  uint64_t BlackHoles = 0;
};

// A record as ReadRecord gives it: the plaintext lies in the caller's buffer,
// or in the carrier's own until the next ReadRecord.
struct RecordIn {
  uint64_t Number = 0;
  std::span<uint8_t> Plaintext;
};

// WantProbe's answer, as the session takes it.
using congestion::ProbeWant;

class UDPConn : public std::enable_shared_from_this<UDPConn> {
 public:
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // The session's carrier contract.

  // A second call does nothing. Close does not wait for the hop task; Wait
  // does.
  Result<void> Close();
  bool Datagram() const noexcept { return true; }
  // The largest record payload WriteRecord sends now.
  int MaxRecord() const noexcept { return pmtu_->Size() - packetOverheadC2S; }
  uint64_t Number() const noexcept { return number_; }
  // For the session's reader task only.
  asio::awaitable<Result<RecordIn>> ReadRecord(std::span<uint8_t> buf);
  // For the session's writer task only. framed holds the 2 reserved bytes,
  // then the payload.
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<const uint8_t> framed);

  // Optional abilities.
  rt::Duration ConnectTime() const noexcept { return connect_; }
  std::pair<rt::Duration, bool> ClockOffset() const noexcept { return {offset_, hasOffset_}; }

  void Attached(std::function<void()> wake);
  void ProbeDone(uint64_t token, bool acked, rt::TimePoint now);
  void ProbeSent(uint64_t token, uint64_t num, rt::TimePoint now);
  // size: the record's payload bytes.
  void Resolved(uint64_t num, int size, bool acked, rt::TimePoint now);
  void Suspect();
  ProbeWant WantProbe(rt::TimePoint now, rt::Duration srtt, rt::Duration rttvar);
  std::pair<uint64_t, rt::Duration> PathEpoch() const;

  // For the node connection.

  // Takes effect only before Attached.
  void SetHopGate(std::shared_ptr<HopGate> gate);
  UDPStats Stats() const;
  uint64_t Sent() const noexcept { return sent_.load(std::memory_order_relaxed); }
  uint64_t Received() const noexcept { return received_.load(std::memory_order_relaxed); }
  uint64_t Bytes() const noexcept {
    return sentBytes_.load(std::memory_order_relaxed) + recvBytes_.load(std::memory_order_relaxed);
  }
  UDPAddr RemoteAddr() const;
  uint16_t Port() const;
  // Waits until the hop task has ended; after Close.
  asio::awaitable<void> Wait();

 private:
  friend class UDPAttempt;
  friend Result<std::shared_ptr<UDPConn>> newUDPConn(SocketPtr sock, const UDPTarget& target,
                                                     const handshake::Keys& keys,
                                                     const handshake::Welcome& welcome, rt::Duration connect,
                                                     rt::TimePoint now, asio::any_io_executor ex);
  UDPConn() = default;

  struct opened {
    bool ok = false;
    RecordIn rec;
  };
  opened open(std::span<uint8_t> dst, std::span<uint8_t> pkt, uint64_t gen);
  void stampAuth();
  // Only the hop task pushes.
  void pushRing(bufpool::Buffer pkt, uint64_t gen);
  std::optional<ringEntry> ringPop();
  void pmtuHole(int size);
  // After a change of attached_, isClosed_ or hop_.active, under mu_.
  void proberChanged() {
    searchOnly_.store(attached_ && !isClosed_ && !hop_.active, std::memory_order_release);
  }
  // Feeds the socket's too-big reports to the path size search.
  void watchSize(const SocketPtr& sock);
  void setOffset(rt::Duration offset) {
    offset_ = offset;
    hasOffset_ = true;
  }
  // The path the writer sends ordinary records on; the writer's task only.
  const PathPtr& writePath();
  // Marks a change of cur_ or pending_, after it is stored.
  void pathsMoved() { pathsMoved_.fetch_add(1, std::memory_order_release); }
  // Sends the records sealed into the batch; the writer's loop only.
  void flushBatch();

  // The hop task and its steps (udphop.cc).
  static asio::awaitable<void> hopLoop(std::shared_ptr<UDPConn> c, std::shared_ptr<HopGate> gate);
  asio::awaitable<std::pair<hopOutcome, rt::TimePoint>> hopOnce(HopGate& gate, bool suspect);
  asio::awaitable<std::pair<hopOutcome, rt::TimePoint>> hopSwitch(HopGate& gate, PathPtr next);
  asio::awaitable<void> linger(PathPtr old, PathPtr next, rt::TimePoint switched);
  std::pair<int, bool> endHop(const SocketPtr& sock);
  rt::TimePoint hopFailAtLocked() const;
  rt::TimePoint hopFailAt() const;
  void hopProbeDone(uint64_t token, bool acked, rt::TimePoint now);
  void baseOnly(int big, rt::TimePoint now);
  ProbeWant hopWantLocked(rt::TimePoint now);
  bool hopProbeSentLocked(uint64_t token, uint64_t num, rt::TimePoint now);
  rt::Duration srtt() const;
  // Waits until the signal is set, the deadline passes or the carrier
  // closes; true when the signal was set.
  asio::awaitable<bool> waitSignal(rt::Signal& sig, rt::TimePoint deadline);

  std::shared_ptr<const UDPKeys> keys_;
  uint32_t id_ = 0;
  uint64_t number_ = 0;
  asio::ip::address node_;
  std::optional<record::PacketSealer> sealer_;
  std::optional<record::PacketOpener> opener_;
  std::unique_ptr<PMTU> pmtu_;
  DialFunc dial_;
  std::shared_ptr<logx::Logger> log_;
  rt::Clock* clock_ = nullptr;
  asio::any_io_executor ex_;
  rt::Duration connect_{0};
  rt::Duration offset_{0};
  bool hasOffset_ = false;

  rt::AtomicShared<const udpPath> cur_;
  rt::AtomicShared<const udpPath> pending_;
  // Counts the changes of cur_ and pending_: the writer and the reader keep
  // the path they loaded until it moves, instead of loading the shared
  // pointers (a lock and a count each) for every record.
  std::atomic<uint64_t> pathsMoved_{0};
  std::atomic<bool> closed_{false};
  rt::Latch done_;
  std::unique_ptr<safe::Group> group_;

  // The writer's. Records sealed for a socket that sends batches wait in
  // batch_ (sendBatch slots of udpBufSize) until it is full or the writer's
  // loop turns; a failure to send them ends the carrier at the next write.
  std::array<uint8_t, udpBufSize> wbuf_{};
  std::vector<uint8_t> batch_;
  std::array<std::span<const uint8_t>, outbound::sendBatch> batched_{};
  size_t batchN_ = 0;
  SocketPtr batchSock_;
  bool flushPosted_ = false;
  // The thread of the loop that fills batch_: only there may Close send
  // what waits in it.
  std::atomic<std::thread::id> batchThread_{};
  Error sendErr_;
  HeaderMask wmask_;
  uint64_t wroteGen_ = 0;
  PathPtr wpath_;
  uint64_t wpathMoved_ = 0, wpathValid_ = 0;
  std::atomic<uint64_t> probeNum_{0};

  // The reader's.
  std::array<uint8_t, udpBufSize> rbuf_{};
  HeaderMask rmask_;
  PathPtr reading_;
  // reading_'s socket belongs to the reader's loop.
  bool readsHere_ = false;
  uint64_t readingMoved_ = 0;
  std::atomic<uint64_t> readingGen_{0};
  rt::TimePoint lastAuth_{};
  // A packet opened since lastAuth_ was stamped.
  bool authed_ = false;
  std::atomic<uint64_t> validGen_{1};
  rt::Signal moved_;

  std::mutex ringMu_;  // never held with another lock
  std::vector<ringEntry> ring_;
  size_t ringHead_ = 0;
  size_t ringN_ = 0;
  std::atomic<size_t> ringLen_{0};

  rt::Signal suspect_;

  // Lock order: mu_, then the path MTU search's own.
  mutable std::mutex mu_;
  bool isClosed_ = false;
  bool attached_ = false;
  std::function<void()> wake_;
  std::shared_ptr<HopGate> gate_;
  // The session's latest round trip, as it gives it with every WantProbe.
  std::atomic<rt::Duration> srtt_{rt::Duration::zero()};
  // Attached, open and no hop running: the path size search alone answers
  // WantProbe, and between its probes it does so without a lock. Stored
  // under mu_ by proberChanged.
  std::atomic<bool> searchOnly_{false};
  hopState hop_;
  hopSizes sizes_;
  probeRoute route_;
  SocketPtr side_;
  uint64_t epoch_ = 0;
  rt::Duration epochRTT_{0};

  std::atomic<uint64_t> sent_{0}, received_{0}, sentBytes_{0}, recvBytes_{0};
  std::atomic<uint64_t> hops_{0}, hopsFailed_{0}, authFailed_{0}, replayed_{0};
  std::atomic<uint64_t> wouldBlock_{0}, tooLarge_{0}, blackHoles_{0}, dropped_{0};
};

// Builds the carrier on the attempt's socket once the handshake is through;
// its hop task runs on ex.
Result<std::shared_ptr<UDPConn>> newUDPConn(SocketPtr sock, const UDPTarget& target, const handshake::Keys& keys,
                                            const handshake::Welcome& welcome, rt::Duration connect,
                                            rt::TimePoint now, asio::any_io_executor ex);

}  // namespace vrx::carrier
