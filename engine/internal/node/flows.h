// Datagram flows of device sessions: every flow a device opens gets its own
// UDP socket on a port of the flow range; datagrams leave from it and what
// arrives on it goes back to the device on the same flow, named the way the
// device named the destination. Every drop and every flow end is counted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/bufpool/pool.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/node/controlproto.h"
#include "engine/internal/outbound/namecache.h"
#include "engine/internal/outbound/udp.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/wire/addr.h"

namespace vrx::node {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum flowCount : size_t {
  flowsCreated,
  flowsIdle,
  flowsEvicted,
  flowsClosedByClient,
  flowsClosedWithSession,
  flowsFailed,
  dropForbiddenDestination,
  dropForbiddenSource,
  dropOversize,
  dropFamily,
  dropWouldBlock,
  dropUnreachable,
  dropRefused,
  dropTooBig,
  dropSendFailed,
  dropRelayFailed,
  dropNoPort,
  dropNoBudget,
  dropNoSlot,
  dropCreateFailed,
  dropBackoff,
  dropNameFailed,
  dropNameBusy,
  dropHeldOverflow,
  dropClosed,
  flowCounts,
};

inline constexpr std::array<const char*, flowCounts> flowCountNames = {
    "created",     "endedIdle",   "evicted",      "closedByClient", "endedWithSession", "failed",
    "forbiddenDestination",       "forbiddenSource", "oversize",    "family",           "wouldBlock",
    "unreachable", "refused",     "tooBig",       "sendFailed",     "relayFailed",      "noPort",
    "noBudget",    "noSlot",      "createFailed", "backoff",        "nameFailed",       "nameBusy",
    "heldOverflow", "closed"};

inline constexpr size_t maxFlows = 4096;
inline constexpr int64_t flowReserve = 16384;
inline constexpr int flowPortTries = 8;
inline constexpr size_t maxFlowLabels = 16;
inline constexpr int maxFlowNames = 1024;
inline constexpr int maxFlowLookups = 16;
inline constexpr size_t maxHeldNames = 32;
inline constexpr size_t maxHeldPerName = 8;
inline constexpr rt::Duration flowIdle = 120s;
inline constexpr rt::Duration flowSweep = 5s;
inline constexpr rt::Duration flowBackoff = 1s;
inline constexpr rt::Duration flowLogEvery = 60s;
inline constexpr rt::Duration flowWarnEvery = 60s;
inline constexpr size_t flowReadBuffer = 16384;

inline const Error errFlowPortsHeld = errs::New("node: every flow port tried is held by another program");

// What a flow table needs of its session's datagram service.
class datagramSink {
 public:
  virtual ~datagramSink() = default;
  virtual Result<void> SendDatagram(uint64_t flow, const wire::Addr& src, std::span<const uint8_t> payload) = 0;
  virtual void CloseFlow(uint64_t flow) = 0;
  // The loop the session's datagrams leave from; empty when unknown.
  virtual asio::any_io_executor Loop() { return {}; }
};

// The free ports of the flow range, reused in the order they were freed.
class portPool {
 public:
  portPool(uint16_t low, uint16_t high);
  std::optional<uint16_t> take();
  void put(uint16_t port);

 private:
  std::mutex mu_;
  std::vector<uint16_t> ring_;
  size_t head_ = 0, n_ = 0;
};

struct flowStats {
  int64_t live = 0;
  std::array<uint64_t, flowCounts> counts{};
  // "live=N" then "name=N" for each counter that is not zero.
  std::string String() const;
  friend bool operator==(const flowStats&, const flowStats&) = default;
};

class flowTable;

struct flowHostOptions {
  std::shared_ptr<bufpool::Budget> budget;
  uint16_t low = 61000, high = 65535;
  // The address flow sockets bind to; none: every address.
  std::optional<asio::ip::address> bind;
  std::atomic<bool>* allowPrivate = nullptr;
  size_t maxDatagram = 16000;
  std::shared_ptr<logx::Logger> log;
  asio::any_io_executor ex;
  // The group of the flows' tasks; its owner waits for it.
  safe::Group* group = nullptr;
  rt::Clock* clock = nullptr;
  // How names are looked up; empty: the system's lookup of both families.
  std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(Context, std::string)> resolve;
};

class flowHost {
 public:
  explicit flowHost(flowHostOptions o);

  std::shared_ptr<flowTable> newTable(Context parent);
  // Logs the counters once a minute when they changed, until ctx ends.
  asio::awaitable<void> report(Context ctx);
  bool usable(const asio::ip::address& a) const;
  bool reaches(const asio::ip::address& a) const;
  int64_t live() const { return live_.load(); }
  flowStats stats() const;

 private:
  friend class flowTable;
  void count(flowCount c) { counts_[c].fetch_add(1, std::memory_order_relaxed); }
  Result<std::shared_ptr<outbound::UDPConn>> listen(uint16_t port, asio::any_io_executor ex);
  void failed(const Error& err);
  rt::TimePoint now() const { return clock_.Now(); }
  bool allowPrivate() const { return o_.allowPrivate && o_.allowPrivate->load(); }

  flowHostOptions o_;
  rt::Clock& clock_;
  portPool ports_;
  std::atomic<int64_t> live_{0};
  std::atomic<int64_t> backoffUntil_{0};  // clock ticks
  std::array<std::atomic<uint64_t>, flowCounts> counts_{};
  std::mutex warnMu_;
  logThrottle warned_;
};

// The flows of one session.
class flowTable : public std::enable_shared_from_this<flowTable> {
 public:
  flowTable(flowHost& host, Context parent);
  ~flowTable();

  void setSink(std::shared_ptr<datagramSink> sink);
  // A datagram from the device to dst.
  void fromClient(uint64_t id, const wire::RawAddr& dst, std::span<const uint8_t> payload);
  // The device closed a flow.
  void clientClosed(uint64_t id);
  // The session has ended: every flow ends without telling the device.
  void closeAll();

 private:
  struct flowLabel {
    std::string name;
    asio::ip::udp::endpoint addr;
    uint64_t seq = 0;
  };
  struct flow {
    uint64_t id = 0;
    // The loop of its socket and reader.
    asio::any_io_executor ex;
    std::shared_ptr<outbound::UDPConn> conn;
    uint16_t port = 0;
    int64_t index = -1;
    std::atomic<bool> ended{false};
    std::atomic<int64_t> last{0};
    std::atomic<int64_t> reserved{0};
    std::mutex mu;
    uint64_t seq = 0;
    std::vector<flowLabel> labels;
  };
  using flowPtr = std::shared_ptr<flow>;
  struct heldDatagram {
    uint64_t flow = 0;
    uint16_t port = 0;
    bufpool::Buffer data;
  };
  struct heldName {
    std::vector<heldDatagram> dg;
  };

  void toName(uint64_t id, std::string_view name, uint16_t port, std::span<const uint8_t> payload);
  void holdLocked(const std::string& key, uint64_t id, uint16_t port, std::span<const uint8_t> payload);
  void resolved(const std::string& key);
  // Both enter with the lock held and leave it released.
  flowPtr flowLocked(std::unique_lock<std::mutex>& lock, uint64_t id);
  flowPtr create(std::unique_lock<std::mutex>& lock, uint64_t id);
  bool open(flow& f, const flowPtr& victim);
  Result<std::shared_ptr<outbound::UDPConn>> bindPort(uint16_t& port, const asio::any_io_executor& ex);
  void send(flow& f, std::span<const uint8_t> payload, const asio::ip::udp::endpoint& to);
  asio::awaitable<void> read(flowPtr f);
  void relay(flow& f, std::span<const uint8_t> data, size_t size, const asio::ip::udp::endpoint& from);
  void label(flow& f, std::string_view name, const asio::ip::udp::endpoint& addr);
  wire::Addr source(flow& f, const asio::ip::udp::endpoint& from);
  void end(const flowPtr& f, flowCount reason);
  void takeOutLocked(const flowPtr& f);
  // Returns the reservation instead of releasing it when keep is set.
  int64_t finish(flow& f, flowCount reason, bool keep = false);
  void release(heldDatagram& d);
  asio::awaitable<void> sweep(Context ctx);
  void sweepIdle();
  int64_t nowTicks() const;

  flowHost& host_;
  Context ctx_;
  rt::CancelFunc cancel_;

  std::mutex mu_;
  std::shared_ptr<datagramSink> sink_;
  std::unordered_map<uint64_t, flowPtr> flows_;
  std::vector<flowPtr> dense_;
  std::vector<flowPtr> opening_;
  std::shared_ptr<outbound::NameCache> names_;
  std::map<std::string, heldName> held_;
  bool closed_ = false;
  bool sweeping_ = false;
};

}  // namespace vrx::node
