// The node's pre-authentication admission: what a peer that has not yet
// shown it holds the node's link may cost. It bounds connections in their
// handshake in total and per source prefix, rate-limits new ones per prefix,
// and parks abusers in a tarpit (the linger ring) instead of answering them.
// All decisions are synchronous and bounded; connections are closed only
// after the lock that decided it is released.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/logx/logger.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::node {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection before authentication, as the admission holds it.
class preAuthConn {
 public:
  virtual ~preAuthConn() = default;
  // Any thread; idempotent.
  virtual void Close() = 0;
  // Lowers the socket's receive buffer, where the connection has one.
  virtual void ShrinkReadBuffer(int bytes) {}
  // None when the remote address is not an IP address.
  virtual std::optional<asio::ip::address> RemoteIP() const = 0;
};
using preAuthConnPtr = std::shared_ptr<preAuthConn>;

// An accepted TCP connection as the admission holds it.
preAuthConnPtr preAuthTCP(std::shared_ptr<netconn::TCPConn> c);

inline constexpr int admMaxCount = 1 << 20;
inline constexpr double admMaxBurst = 1 << 20;
inline constexpr int admLingerReadBuffer = 4096;
inline constexpr rt::Duration admLingerMin = 10s;
inline constexpr rt::Duration admLingerMax = 30s;
inline constexpr rt::Duration admissionReapInterval = 250ms;
inline constexpr rt::Duration admissionLogEvery = 60s;

struct admKey {
  uint8_t family = 0;
  uint64_t bits = 0;
  friend bool operator==(const admKey&, const admKey&) = default;
};

struct admKeyHash {
  size_t operator()(const admKey& k) const noexcept { return std::hash<uint64_t>()(k.bits * 31 + k.family); }
};

// A whole IPv4 address (IPv4-mapped IPv6 included) or an IPv6 /64.
admKey admKeyFromAddr(const std::optional<asio::ip::address>& a);

// Integers as wide as the configuration's, so that a huge value is clamped
// rather than wrapped.
struct admissionLimits {
  int64_t PreAuth = 0;
  int64_t PerPrefix = 0;
  int64_t Lingering = 0;
  int64_t RateTable = 0;
  double RateBurst = 0;
  double RatePerSecond = 0;

  // Defaults for 0, clamps for the rest; the flag tells whether anything
  // out of range was adjusted.
  std::pair<admissionLimits, bool> normalized() const;
  // The normalized limits with connections in their handshake and lingering
  // ones together held to bound descriptors (0: no bound), both lowered in
  // their configured proportion; the flag tells whether they were.
  std::pair<admissionLimits, bool> fittedTo(uint64_t bound) const;
  std::string String() const;
};

struct admissionStats {
  uint64_t Admitted = 0, EvictedPool = 0, EvictedPrefix = 0, NoRoom = 0, OverRate = 0, Silenced = 0, Answered = 0,
           TLSFailed = 0, LingerEvicted = 0, LingerExpired = 0;
  int64_t PreAuth = 0, Waiting = 0, Lingering = 0, RatePrefixes = 0;
  uint64_t UDPJunk = 0, UDPNotInit = 0, UDPShort = 0, UDPDuplicatesAnswered = 0, UDPDuplicatesDropped = 0,
           UDPCookiesSent = 0, UDPCookiesAccepted = 0, UDPCookiesCapped = 0, UDPOverRate = 0, UDPTableFull = 0,
           UDPEvicted = 0, UDPHandshakes = 0, UDPUnconfirmedExpired = 0;
  int64_t UDPPending = 0;

  friend bool operator==(const admissionStats&, const admissionStats&) = default;
  // The 28 fields as one group, in order.
  std::string LogValue() const;
};

enum admState : uint8_t { admWaiting = 1, admReceived = 2, admEvicted = 3, admLeft = 4 };

struct admEntry {
  preAuthConnPtr conn;
  admKey key;
  admState state = admWaiting;
  // [0]: the pool list of its state; [1]: its prefix's waiting list.
  admEntry* prev[2] = {nullptr, nullptr};
  admEntry* next[2] = {nullptr, nullptr};
  // Keeps the entry alive while a list holds it.
  std::shared_ptr<admEntry> self;
};
using admEntryPtr = std::shared_ptr<admEntry>;

// GCRA per source key over a fixed table; the least recently used bucket is
// recycled when the table is full.
class admRate {
 public:
  admRate(size_t size, rt::Duration interval, rt::Duration tolerance, rt::Duration halfSpent);
  bool take(admKey k, rt::Duration now);
  // How far the key's bucket runs ahead of now; none for an unknown key.
  std::optional<rt::Duration> ahead(admKey k, rt::Duration now) const;
  size_t size() const { return index_.size(); }

  const rt::Duration interval, tolerance, halfSpent;

 private:
  struct bucket {
    admKey key;
    rt::Duration fullAt{0};
    int32_t prev = -1, next = -1;
  };
  int32_t claim(admKey k, rt::Duration now);
  void unlink(int32_t i);
  void pushFront(int32_t i);

  std::vector<bucket> buckets_;
  std::unordered_map<admKey, int32_t, admKeyHash> index_;
  int32_t head_ = -1, tail_ = -1;
};

// The tarpit: connections held open, unread, until their deadline.
class admRing {
 public:
  explicit admRing(size_t size) : slots_(size) {}
  // The connection pushed out of a full ring, if any.
  preAuthConnPtr push(preAuthConnPtr c, rt::Duration deadline);
  // Takes out every connection whose deadline has come.
  std::vector<preAuthConnPtr> expire(rt::Duration now);
  std::vector<preAuthConnPtr> takeAll();
  size_t size() const { return n_; }

 private:
  struct slot {
    preAuthConnPtr conn;
    rt::Duration deadline{0};
  };
  std::vector<slot> slots_;
  size_t head_ = 0, n_ = 0;
  rt::Duration next_ = rt::Duration::max();
};

// The pending UDP handshakes live under the admission's lock and share its
// rate table and statistics; the UDP intake supplies the table.
class admUDPTable {
 public:
  virtual ~admUDPTable() = default;
  // The admission loop's 250 ms tick.
  virtual void tickLocked(rt::Duration now) = 0;
  // At closeAll: ends every entry and any wait on it.
  virtual void closeLocked() = 0;
  virtual int64_t pendingLocked() const = 0;
};

// What the UDP table may use while the admission's lock is held.
struct admLockedView {
  bool closed;
  admRate& rate;
  admissionStats& counts;
  const admissionLimits& lim;
};

class admission {
 public:
  explicit admission(admissionLimits lim, std::shared_ptr<logx::Logger> log = nullptr);
  ~admission();
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;

  // Not admitted: the connection was closed or parked here already.
  std::pair<admEntryPtr, bool> accept(preAuthConnPtr conn, rt::Duration now);
  // The acceptor's gate once message 1 is in: false when evicted meanwhile.
  bool gotMessage1(const admEntryPtr& e);
  // True when the entry was evicted (its connection is closed already).
  bool leave(const admEntryPtr& e);
  bool answered(const admEntryPtr& e, bool tlsFailed);
  void silence(preAuthConnPtr conn, rt::Duration now);
  void closeAll();
  void reap(rt::Duration now);
  admissionStats stats() const;

  // Installs the UDP handshake table; before run, at most once.
  void setUDP(std::unique_ptr<admUDPTable> t);
  // Runs f(admLockedView&) with the lock held; f does no input or output.
  template <class F>
  auto withLock(F&& f) {
    std::lock_guard lock(mu_);
    admLockedView v{closed_, rate_, counts_, lim};
    return f(v);
  }

  // Counted before any table work, so kept outside the lock.
  std::atomic<uint64_t> udpJunk{0}, udpNotInit{0}, udpShort{0};

  // The loop: the linger sweep and the UDP table's tick every 250 ms, and
  // the statistics every 60 s when they changed. clock drives the ticker;
  // now is the server's time; portStats, when given, renders the UDP port
  // set's counters, logged beside the statistics.
  asio::awaitable<void> run(Context ctx, std::function<rt::Duration()> now, rt::Clock& clock,
                            std::function<std::string()> portStats = nullptr);
  // The watchdog's probe: the loop answers when it can take the lock.
  asio::awaitable<Error> Probe(Context ctx);

  const admissionLimits lim;

 private:
  struct list {
    admEntry* head = nullptr;
    admEntry* tail = nullptr;
  };
  struct prefix {
    list waiting;
    int count = 0;
  };
  static void append(list& l, admEntry* e, int link);
  static void unlink(list& l, admEntry* e, int link);
  void removeLocked(admEntry* e);
  preAuthConnPtr lingerLocked(preAuthConnPtr c, rt::Duration now);
  bool endLocked(const admEntryPtr& e);

  std::shared_ptr<logx::Logger> log_;
  mutable std::mutex mu_;
  bool closed_ = false;
  admRate rate_;
  list waiting_, received_;
  std::unordered_map<admKey, prefix, admKeyHash> prefixes_;
  int total_ = 0, nWaiting_ = 0;
  admRing linger_;
  admissionStats counts_;
  std::unique_ptr<admUDPTable> udp_;
  std::minstd_rand jitter_;
  rt::Chan<std::shared_ptr<rt::Chan<bool>>> probes_{1};
};

}  // namespace vrx::node
