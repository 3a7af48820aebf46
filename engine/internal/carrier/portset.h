// The node's UDP ports. One port set binds every configured port, reads each
// with a task of its own and routes every datagram: a data packet whose
// protected header names a live carrier goes into that carrier's receive
// ring; anything else, handshakes among it, goes to the Unrouted callback.
// It also keeps the table of carrier ids (reserved, live, quarantined),
// answers handshakes from the right port and address, and holds the memory
// of its rings and enlarged socket buffers to the node's byte budget.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/bufpool/pool.h"
#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/outbound/port.h"
#include "engine/internal/rt/atomicshared.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::carrier {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using UDPAddr = asio::ip::udp::endpoint;

inline constexpr size_t nodeMaxPorts = 16384;
inline constexpr size_t nodeIDLimit = 65536;
inline constexpr int nodeIDTries = 64;
inline constexpr auto nodeIDQuarantine = 120s;
inline constexpr auto nodePortRetry = 10s;
inline constexpr auto nodeMissingLog = 60s;
inline constexpr auto nodeReadBackoff = 100ms;
// Datagrams a port's reader routes per read at most: a few of the runs a
// client sends as one.
inline constexpr size_t nodeReadBatch = 128;
inline constexpr int64_t nodeRingNode = 8192;
inline constexpr int64_t nodeRingReserve = nodeRingNode * int64_t(bufpool::PacketSize);
inline constexpr int64_t nodePortReserve = 4 * 1024 * 1024;
inline constexpr int nodePortBusyRecv = 2 * 1024 * 1024;
inline constexpr int nodePortIdleRecv = 16384;
// Lookup buckets: registration copies one bucket, whatever the number of
// live carriers.
inline constexpr size_t nodeLookupBuckets = 16384;

// The trailer behind the largest datagram in a ring buffer.
inline constexpr size_t nodeMetaLen = 1500;
inline constexpr size_t nodeMetaPort = 1502;
inline constexpr size_t nodeMetaFrom = 1504;
inline constexpr size_t nodeMetaFPort = 1520;
inline constexpr size_t nodeMetaLocal = 1522;
inline constexpr size_t nodeMetaHasLo = 1538;
// The path's part of the trailer, from nodeMetaPort to nodeMetaHasLo: equal
// bytes are an equal path, since a trailer's local address is zeros when
// it has none.
inline constexpr size_t nodeMetaKeyLen = nodeMetaHasLo + 1 - nodeMetaPort;
using nodeKeyBytes = std::array<uint8_t, nodeMetaKeyLen>;

// The size of a ring buffer's datagram, from its trailer.
inline size_t nodeMetaSize(const uint8_t* buf) { return size_t{buf[nodeMetaLen]} << 8 | buf[nodeMetaLen + 1]; }

inline const Error ErrPortSet = errs::New("carrier: invalid UDP port set configuration");
inline const Error ErrCarrierID = errs::New("carrier: UDP carrier id zero, in use or quarantined");

class NodeUDPConn;
class PortSet;

// A datagram lent out by the port set. Whoever holds it releases it exactly
// once, or passes it on.
class Packet {
 public:
  Packet() = default;
  Packet(Packet&&) noexcept = default;
  Packet& operator=(Packet&&) noexcept = default;
  ~Packet() { Release(); }

  // The datagram, at the start of its pooled buffer.
  std::span<uint8_t> Data;
  UDPAddr From;
  // The node address it arrived at (none when the socket did not tell), and
  // the port.
  std::optional<asio::ip::address> Local;
  uint16_t LocalPort = 0;

  // The whole buffer behind Data, for answers written in place.
  std::span<uint8_t> Buffer() { return {buf_.data(), buf_.size()}; }
  // Returns the buffer to its pool; later calls do nothing.
  void Release();

 private:
  friend class PortSet;
  bufpool::Buffer buf_;
  std::function<void(bufpool::Buffer)> put_;
};

struct PortSetConfig {
  // None binds every address of both families.
  std::optional<asio::ip::address> Listen;
  std::vector<uint16_t> Ports;
  std::shared_ptr<const UDPKeys> Keys;
  std::shared_ptr<bufpool::Budget> Budget;
  // Every datagram no live carrier takes; absent: dropped.
  std::function<void(Packet&)> Unrouted;
  std::shared_ptr<logx::Logger> Log;
  // Timers of the set and of its carriers; the real clock when absent.
  rt::Clock* Clock = nullptr;
  // The loop each newly bound port is read on; Run's own when absent.
  std::function<asio::any_io_executor()> NextLoop;
};

struct PortSetStats {
  int64_t Bound = 0;
  int64_t Missing = 0;
  uint64_t RefusedReservations = 0;
  uint64_t RingDrops = 0;
  uint64_t Oversize = 0;
  uint64_t Undersize = 0;
  uint64_t WouldBlock = 0;
  uint64_t Validations = 0;
  uint64_t ValidationFailures = 0;
  uint64_t HeldBack = 0;
  uint64_t UnknownID = 0;
  uint64_t AuthFailed = 0;
  uint64_t Replayed = 0;
  uint64_t TooOld = 0;
  uint64_t UnconfirmedExpired = 0;

  bool operator==(const PortSetStats&) const = default;
};

struct NodeCarrierParams {
  uint32_t ID = 0;
  handshake::Keys Keys;
  uint64_t Number = 0;
  UDPAddr From;
  std::optional<asio::ip::address> Local;
  uint16_t LocalPort = 0;
  rt::WallTime Answered{};
};

// One client path: its address and port, the arrival slot and the node
// address it came to (none when unknown). Addresses are unmapped and
// unscoped.
struct nodePathKey {
  UDPAddr from;
  size_t port = 0;
  std::optional<asio::ip::address> local;
  bool operator==(const nodePathKey&) const = default;
};

// A ring buffer's datagram as the trailer tells it.
struct nodeMeta {
  size_t n = 0;
  nodePathKey key;
};

enum nodeIDState : uint8_t { nodeIDReserved = 1, nodeIDLive = 2, nodeIDQuarantined = 3 };

struct nodeQuarantined {
  uint32_t id = 0;
  rt::WallTime until{};
};

class PortSet : public std::enable_shared_from_this<PortSet> {
 public:
  ~PortSet();
  PortSet(const PortSet&) = delete;
  PortSet& operator=(const PortSet&) = delete;

  // Binds the ports, reads them, retries missing ones every nodePortRetry,
  // and stops everything when ctx ends; returns only then.
  asio::awaitable<void> Run(rt::Context ctx);
  // Sends datagram to p's sender from p's arrival port and address.
  Result<void> Reply(const Packet& p, std::span<const uint8_t> datagram);
  // A fresh carrier id for a handshake in progress.
  std::pair<uint32_t, bool> ReserveID(rt::WallTime now);
  // Gives back a reserved id whose carrier was never made.
  void ReleaseID(uint32_t id, rt::WallTime now);
  // The carrier on the port of p's arrival, its id made live.
  Result<std::shared_ptr<NodeUDPConn>> NewCarrier(const NodeCarrierParams& p);
  PortSetStats Stats() const;
  rt::Clock& Clock() const { return *clock_; }

  // For tests: the live carrier with this id.
  std::shared_ptr<NodeUDPConn> lookupID(uint32_t id) const;
  // Routes one datagram as a port's reader does, from the slot of index
  // port; for tests and the fuzz target.
  void routeForTest(size_t port, bufpool::Buffer buf, size_t n, const UDPAddr& from,
                    const std::optional<asio::ip::address>& local);
  // Replaces the buffer source and sink; before Run.
  void setBuffers(std::function<bufpool::Buffer()> get, std::function<void(bufpool::Buffer)> put);

 private:
  friend class NodeUDPConn;
  friend Result<std::shared_ptr<PortSet>> NewPortSet(PortSetConfig cfg);
  PortSet() = default;

  struct portSlot {
    uint16_t num = 0;
    size_t idx = 0;
    rt::AtomicShared<outbound::PortConn> conn;
    HeaderMask mask;  // the reader's
    Packet unrouted;  // the reader's
    // The reader's: carriers whose rings this read filled from empty, woken
    // once the whole batch is in.
    std::vector<std::shared_ptr<NodeUDPConn>> woken;
    // The reader's: the carrier of the read's last routed datagram, until
    // the read's end.
    std::shared_ptr<NodeUDPConn> routed;
    uint32_t routedID = 0;
    // The reader's: datagrams for routed, moved into its ring together.
    std::vector<bufpool::Buffer> pending;
    std::mutex replyMu;
    std::unique_ptr<outbound::PortWriter> reply;
    // Buffer lock.
    int64_t paths = 0;
    bool raised = false;
  };
  // One lookup bucket's carriers, never changed once published.
  using bucket = std::vector<std::pair<uint32_t, std::shared_ptr<NodeUDPConn>>>;
  using bucketPtr = std::shared_ptr<const bucket>;

  // Routing (reader tasks).
  asio::awaitable<void> readPort(rt::Context ctx, size_t idx);
  // A carrier to wake goes into s.woken; wakeRouted wakes them.
  void route(portSlot& s, bufpool::Buffer buf, size_t n, const UDPAddr& from,
             const std::optional<asio::ip::address>& local);
  // Queues a datagram for s.routed's ring.
  void enqueue(bufpool::Buffer buf, size_t n, portSlot& s, const UDPAddr& from,
               const std::optional<asio::ip::address>& local);
  // Moves s.pending into s.routed's ring.
  void flushRouted(portSlot& s);
  void wakeRouted(portSlot& s);
  std::shared_ptr<NodeUDPConn> lookup(uint32_t id) const;
  void readFailed(uint16_t port, const Error& err);

  // Binding.
  void bindMissing(const rt::Context& ctx, safe::Group& readers, asio::any_io_executor here);
  void opened(portSlot& s, const std::shared_ptr<outbound::PortConn>& conn);
  asio::awaitable<void> stop(safe::Group& readers);

  // Ids (id lock).
  void sweepIDsLocked(rt::WallTime now);
  void dropQuarantinedLocked();
  bool evictQuarantinedLocked();
  void quarantineLocked(uint32_t id, rt::WallTime now);
  Result<void> registerID(uint32_t id, std::shared_ptr<NodeUDPConn> c, rt::WallTime now);
  void unregister(uint32_t id, rt::WallTime now);
  void publishLocked(uint32_t id, std::shared_ptr<NodeUDPConn> c);

  // Receive buffers by use (buffer lock), from carriers holding their path
  // lock.
  void pathGained(size_t slot);
  void pathLost(size_t slot);

  portSlot* slotOfPort(uint16_t port);
  Result<std::unique_ptr<outbound::PortWriter>> newWriter(size_t slot);
  void put(bufpool::Buffer b) { put_(std::move(b)); }
  nodeMeta meta(std::span<const uint8_t> buf) const;

  PortSetConfig cfg_;
  std::optional<asio::ip::address> listen_;
  std::shared_ptr<const UDPKeys> keys_;
  std::shared_ptr<bufpool::Budget> budget_;
  std::shared_ptr<logx::Logger> log_;
  rt::Clock* clock_ = nullptr;
  std::vector<std::unique_ptr<portSlot>> slots_;
  std::unordered_map<uint16_t, size_t> byPort_;
  std::function<bufpool::Buffer()> get_;
  std::function<void(bufpool::Buffer)> put_;

  std::unique_ptr<rt::AtomicShared<const bucket>[]> lookup_;
  std::atomic<int64_t> queued_{0};

  std::mutex idMu_;
  std::unordered_map<uint32_t, nodeIDState> ids_;
  std::vector<nodeQuarantined> quarantine_;
  size_t qHead_ = 0;

  std::mutex bufMu_;
  bool ringReserved_ = false;
  bool checkedRecv_ = false;

  std::mutex runMu_;

  std::mutex logMu_;
  std::optional<rt::TimePoint> missingLogged_, errLogged_;

  std::atomic<int64_t> bound_{0}, missing_{0};
  std::atomic<uint64_t> refused_{0}, ringDrops_{0}, oversize_{0}, undersize_{0}, wouldBlock_{0}, validations_{0},
      validationFailures_{0}, heldBack_{0}, unknownID_{0}, authFailed_{0}, replayed_{0}, tooOld_{0},
      unconfirmedExpired_{0};
};

// Checks cfg and builds the set; it binds nothing.
Result<std::shared_ptr<PortSet>> NewPortSet(PortSetConfig cfg);

// Writes a ring buffer's trailer; the buffer holds at least PacketSize bytes.
void putNodeMeta(std::span<uint8_t> buf, size_t n, size_t slot, const UDPAddr& from,
                 const std::optional<asio::ip::address>& local);
// The path's part of a trailer, as putNodeMeta writes it for k.
nodeKeyBytes nodeKeyOf(const nodePathKey& k);

}  // namespace vrx::carrier
