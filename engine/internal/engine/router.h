// The datagram router: every UDP association of the engine, whether the
// capture opened it for an application socket, the local proxy for a SOCKS5
// UDP ASSOCIATE, or the engine itself for DNS queries it sends through the
// rules or a node. Each datagram is decided by the rules for its own
// destination and then goes to a node connection as a datagram of the
// association's flow (the association's id is the flow id), leaves
// directly through the association's own sockets on the physical network,
// or is dropped and counted. Answers come back from the node connections by
// flow id, or from the direct sockets, and go to the association's replier,
// from the name the application sent to, in its letter case.
//
// Lock order: the router's mutex, then an association's; neither is held
// while a datagram is sent or an answer handed on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/bufpool/pool.h"
#include "engine/internal/engine/dispatch.h"
#include "engine/internal/engine/selector.h"
#include "engine/internal/engine/udpbook.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/outbound/namecache.h"
#include "engine/internal/outbound/udp.h"
#include "engine/internal/policy/policy.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/stats/collector.h"

namespace vrx::engine {

inline const Error ErrAssociations = errs::New("engine: association limit reached");

inline constexpr rt::Duration verdictMemo = 100ms;
inline constexpr size_t maxCaptured = 8193;
inline constexpr size_t maxDNSAssociations = 17;
// Associations of the local proxy (and any other kind but the capture's
// and the engine's own DNS).
inline constexpr size_t maxOtherAssociations = 1024;
// Datagrams that wait while an association's first decision waits for its
// process; the sender never waits itself.
inline constexpr size_t heldFirst = 8;

// The direct path's limits.
inline constexpr size_t directNames = 64;
inline constexpr size_t directInFlight = 4;
inline constexpr size_t heldPerName = 8;
inline constexpr rt::Duration directRetry = 1s;
inline constexpr size_t directIfSocks = 8;
inline constexpr size_t directChunk = 16384;
enum scope : uint8_t { scopeAny = 0, scopeLoop4 = 1, scopeLoop6 = 2 };
inline constexpr size_t scopes = 3;

// How the engine's own code (the DNS hub) drives an association it opened
// with router::associateOwn. One task sends at a time; answers arrive at the
// replier given to associateOwn, from any task.
class datagramSender {
 public:
  virtual ~datagramSender() = default;
  // Ends the association: its sockets close, held datagrams are dropped,
  // nodes forget its flow. Idempotent.
  virtual void Close() = 0;
  // Sends one datagram; true when it was handed to a node, written to a
  // direct socket, or held while its name resolves. The payload stays the
  // caller's.
  virtual bool send(const wire::Addr& dst, std::span<const uint8_t> payload) = 0;
};
using senderPtr = std::shared_ptr<datagramSender>;

// Where engine-own associations come from: the router, or a test's stand-in.
// fixed, when set, decides every datagram in place of the rules.
class ownAssociations {
 public:
  virtual ~ownAssociations() = default;
  virtual Result<senderPtr> associateOwn(Context ctx, flow::Meta meta, inbound::ReplierPtr reply,
                                         std::optional<policy::Decision> fixed) = 0;
};

// The counters of one association, in the order its closing log line gives
// them.
struct associationStats {
  uint64_t up = 0, upBytes = 0, down = 0, downBytes = 0, direct = 0, blocked = 0, transient = 0, refused = 0,
           oversize = 0, failed = 0, loop = 0, unresolved = 0, noBudget = 0, truncated = 0, replyFailed = 0,
           flowCloses = 0;
};

// Whether a UDP address is the local proxy's own relay socket.
using relayFunc = std::function<bool(const asio::ip::udp::endpoint&)>;
// Starts the process lookup of a new association from its meta.
using startUDPFunc = std::function<inbound::LookupPtr(const flow::Meta&)>;
// The physical interface that routes an address (0: leave it to the system).
using interfaceFunc = std::function<Result<uint32_t>(const asio::ip::address&)>;
using listenFunc =
    std::function<Result<std::shared_ptr<outbound::UDPConn>>(asio::any_io_executor, const asio::ip::udp::endpoint&,
                                                             uint32_t)>;

struct routerOptions {
  logx::Logger* Log = nullptr;
  engine::dispatcher* Dispatcher = nullptr;  // required
  std::shared_ptr<bufpool::Budget> Budget;   // required; shared with the capture
  relayFunc IsRelay;                         // may be absent
  startUDPFunc StartUDP;                     // absent: no process attribution
  // Where engine-own associations run their sockets and lookups.
  asio::any_io_executor Executor;
  rt::Clock* Clock = nullptr;
  // Replaceable by tests: outbound::InterfaceFor and outbound::ListenUDPOn.
  interfaceFunc InterfaceFor;
  listenFunc Listen;
};

class association;
using associationPtr = std::shared_ptr<association>;

class router final : public ownAssociations {
 public:
  explicit router(routerOptions o);
  ~router();
  router(const router&) = delete;
  router& operator=(const router&) = delete;

  // The capture's and the proxy's association function (AssociateFunc).
  // The capture passes inbound kind TUN and no TCP lookup; the proxy
  // inbound kind SOCKS and its control connection's lookup.
  asio::awaitable<std::pair<inbound::DatagramsPtr, Error>> associate(Context ctx, flow::Meta meta,
                                                                     inbound::LookupPtr tcp,
                                                                     inbound::ReplierPtr reply);
  // associate as a function; the router must outlive it.
  inbound::AssociateFunc func();

  // An association of the engine's own (the DNS hub passes network UDP,
  // inbound kind DNS and the engine's own process in meta). With a fixed
  // decision every datagram goes that way whatever the rules; without one
  // the rules decide. Never waits. At most maxDNSAssociations of kind DNS
  // are open at once: the next is refused with ErrAssociations. The
  // association lives until its Close or the end of ctx's owner; sockets
  // and lookups run on the router's executor.
  Result<senderPtr> associateOwn(Context ctx, flow::Meta meta, inbound::ReplierPtr reply,
                                 std::optional<policy::Decision> fixed) override;

  // A datagram a node's session delivered for a flow; closer is the node
  // connection, told to close flows the engine does not know.
  void receive(candidate& closer, const std::string& nodeID, uint64_t flow, const wire::RawAddr& src,
               std::span<const uint8_t> data);
  // The node closed the flow.
  void flowClosed(uint64_t flow);
  // The engine's resolver: names of direct datagrams resolve through it,
  // and the rules' address conditions see its cached classifications.
  void useNames(std::shared_ptr<nameResolver> names);

  // Closes every association and waits for the router's tasks.
  asio::awaitable<void> close();

  size_t open() const;
  // An open association by id, for tests and the status.
  associationPtr find(uint64_t id) const;

 private:
  friend class association;

  Result<associationPtr> add(associationPtr a);
  void remove(const association& a);
  void orphan(candidate& closer, uint64_t flow);
  std::shared_ptr<nameResolver> names() const;
  // Goes on waiting for an association's process after its first datagram
  // and sets it on the statistics flow when it arrives.
  void attach(stats::FlowPtr rec, inbound::LookupPtr udp, inbound::LookupPtr tcp, asio::any_io_executor ex);

  routerOptions o_;
  logx::Logger& log_;
  rt::Clock& clock_;
  dispatcher& d_;
  std::atomic<uint64_t> ids_{0};
  Context ctx_;  // ends with close: the attach tasks stop waiting
  rt::CancelFunc cancel_;
  safe::Group group_{"udp router"};

  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, associationPtr> assocs_;
  size_t captured_ = 0, own_ = 0;
  bool closed_ = false;

  mutable std::mutex nmu_;
  std::shared_ptr<nameResolver> names_;

  orphans answered_;
};

// One association: the proxy's and the capture's Datagrams, the DNS hub's
// datagramSender.
class association final : public inbound::Datagrams,
                          public datagramSender,
                          public std::enable_shared_from_this<association> {
 public:
  association(router& r, Context ctx, asio::any_io_executor ex, flow::Meta meta, inbound::ReplierPtr reply,
              inbound::LookupPtr udp, inbound::LookupPtr tcp, std::optional<policy::Decision> fixed);
  ~association() override;

  uint64_t id() const noexcept { return id_; }
  // Never waits: the first datagrams of an association whose rules need its
  // process wait in a short queue while a task waits for it.
  void Send(const wire::Addr& dst, std::span<const uint8_t> payload) override;
  bool send(const wire::Addr& dst, std::span<const uint8_t> payload) override;
  // The loop of the one node its datagrams go to; empty when they go to
  // none or to several. Direct datagrams are written on the sender's thread
  // wherever it runs: they do not count.
  asio::any_io_executor Loop() override;
  void Close() override;
  associationStats stats() const;

 private:
  friend class router;
  struct counters {
    std::atomic<uint64_t> up{0}, upBytes{0}, down{0}, downBytes{0}, direct{0}, blocked{0}, transient{0},
        refused{0}, oversize{0}, failed{0}, loop{0}, unresolved{0}, noBudget{0}, truncated{0}, replyFailed{0},
        flowCloses{0};
  };
  // Per target (a node id, or empty for the automatic choice).
  struct route {
    std::string target;
    candidatePtr node;  // the node that last carried a datagram for it
    bool final = false;
    refusal down;
    rt::TimePoint at{};
    bool stepped = false;
  };
  struct tried {
    bool sent = false, done = false;
  };
  struct waiting {
    wire::Addr dst;
    bufpool::Buffer buf;
    size_t n = 0;
  };

  void holdFirst(const wire::Addr& dst, std::span<const uint8_t> payload);  // firstMu_ held
  asio::awaitable<void> identifyWaiting();
  void drainFirst();
  void releaseFirst(waiting& w);
  void identify();
  void settle(bool first);
  bool viaNode(const std::string& target, const wire::Addr& dst, std::span<const uint8_t> payload);
  tried tryNode(const std::string& target, const std::string& id, candidate* node, candidatePtr owner,
                const wire::Addr& dst, std::span<const uint8_t> payload);
  void used(const std::string& target, candidate* node, candidatePtr owner);
  size_t routeIndex(const std::string& target);
  void deliver(const wire::RawAddr& src, std::span<const uint8_t> data, const std::string& path);

  // The direct path (direct.cc).
  struct directSock {
    std::shared_ptr<outbound::UDPConn> conn;
    std::atomic<bool> dead{false};
  };
  struct ifSlot {
    std::atomic<uint32_t> index{0};
    std::atomic<directSock*> sock{nullptr};
    rt::TimePoint retry{};
  };
  struct heldDatagram {
    bufpool::Buffer buf;
    size_t n = 0;
    uint16_t port = 0;
  };
  struct heldName {
    std::string name;
    std::vector<heldDatagram> q;
  };
  bool sendDirect(const wire::Addr& dst, std::span<const uint8_t> payload);
  bool writeDirect(const asio::ip::udp::endpoint& to, std::span<const uint8_t> payload);
  bool hold(const std::shared_ptr<outbound::NameCache>& cache, const std::string& name, uint16_t port,
            std::span<const uint8_t> payload);
  void resolved(const std::string& name, const asio::ip::address& addr, bool ok);
  void flush(heldName rec, const asio::ip::address& addr, bool ok);
  void unhold(heldDatagram& d);
  std::shared_ptr<outbound::NameCache> nameCache();
  directSock* sockFor(const asio::ip::address& a);
  directSock* scopeSock(scope s);
  directSock* openSock(scope s);
  directSock* openIfSock(uint32_t index);
  ifSlot* slotFor(uint32_t index);  // dmu_ held
  directSock* startReaderLocked(std::shared_ptr<outbound::UDPConn> conn);
  asio::awaitable<void> readDirect(std::shared_ptr<directSock> s);
  void closeDirect();

  router& r_;
  Context ctx_;
  rt::CancelFunc cancel_;
  asio::any_io_executor ex_;
  uint64_t id_ = 0;
  flow::Meta base_;
  mutable std::shared_mutex replyMu_;  // Close drops the replier under it
  inbound::ReplierPtr reply_;
  inbound::LookupPtr udp_, tcp_;
  std::optional<policy::Decision> fixed_;
  std::atomic<bool> closed_{false};
  counters n_;
  stats::FlowPtr flow_;

  // The sending side: one sender at a time; the lock only keeps Close off
  // a datagram in progress (the first datagrams go out on a task).
  std::mutex sendMu_;
  bool asked_ = false, known_ = false, told_ = false, decided_ = false;
  std::vector<route> routes_;
  nameCase names_;

  // The first datagrams, while the first decision waits for the process.
  std::mutex firstMu_;
  bool firstWaiting_ = false;
  std::deque<waiting> first_;

  // The direct path.
  std::mutex dmu_;
  bool dclosed_ = false;
  std::array<rt::TimePoint, scopes> retry_{};
  std::array<std::atomic<directSock*>, scopes> socks_{};
  std::array<ifSlot, directIfSocks> ifs_;
  std::vector<std::shared_ptr<directSock>> all_;
  std::vector<heldName> held_;
  std::shared_ptr<outbound::NameCache> cache_;  // made on first need
  labels labels_;
};

}  // namespace vrx::engine
