// The capture: packets from the virtual adapter become work for the engine.
// TCP segments go into the user-space stack, whose connection requests are
// decided by the engine's dispatcher before the handshake completes; UDP
// datagrams become associations, one per application socket; queries to
// port 53 go to the engine's DNS server; echo requests are answered or sent
// on the physical network. Everything else is counted and dropped.
//
// The reader task runs the whole intake synchronously on the stack's loop
// and never waits; whatever may wait runs in tasks of the capture's group,
// which Run waits for. Callbacks of the pinger and the DNS server may fire
// after Run returned: they hold a reference to the capture.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/bufpool/pool.h"
#include "engine/internal/capture/packet.h"
#include "engine/internal/dns/table.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/outbound/ping.h"
#include "engine/internal/rt/chan.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/tcpip/netstack.h"
#include "engine/internal/tun/tun.h"

namespace vrx::capture {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline const Error ErrOptions = errs::New("capture: incomplete options");
inline const Error ErrStarted = errs::New("capture: already run");
inline const Error ErrStack = errs::New("capture: stack setup failed");
inline const Error errClosing = errs::New("capture: stopping");
inline const Error errUnknownFake = errs::New("capture: a fake address the table does not hold");

inline constexpr int64_t MaxConnections = 8192;
inline constexpr size_t MaxDeciding = 1024;
inline constexpr size_t MaxAssociations = 4096;
inline constexpr uint32_t bufferMin = 4096;
inline constexpr uint32_t bufferDefault = 65536;
inline constexpr uint32_t bufferMax = 4194304;
inline constexpr rt::Duration timeWait = 1s;
inline constexpr size_t heldPerAssociation = 8;
inline constexpr rt::Duration refusedRetry = 1s;
inline constexpr rt::Duration destRefresh = 1s;
inline constexpr size_t namesPerAssoc = 64;
inline constexpr rt::Duration assocIdle = 120s;
inline constexpr rt::Duration sweepEvery = 1s;
inline constexpr size_t echoSlots = 64;
inline constexpr int echoWorkers = 4;
inline constexpr rt::Duration echoTimeout = 4s;
inline constexpr size_t dnsUDPSlots = 256;
inline constexpr size_t dnsWaits = 64;
inline constexpr size_t heldQueries = 8;
inline constexpr size_t dnsTCPInFlight = 16;
inline constexpr rt::Duration dnsTCPIdle = 30s;
inline constexpr rt::Duration dnsTCPWrite = 5s;

// The fake-address table as the capture asks it.
class Names {
 public:
  virtual ~Names() = default;
  virtual std::optional<dns::FakeAddrs> FakeOf(std::string_view name) = 0;
  virtual dns::LookupResult Lookup(const asio::ip::address& a) = 0;
  virtual void Touch(const asio::ip::address& a) = 0;
};
// The engine's table.
std::shared_ptr<Names> TableNames(std::shared_ptr<dns::Table> t);

// The engine's DNS server for captured queries: true when the query was
// taken, and then respond is called exactly once, later, from another task
// (an empty answer for none). The bytes are lent for the call either way.
class Resolver {
 public:
  using Respond = std::function<void(std::span<const uint8_t>)>;
  virtual ~Resolver() = default;
  virtual bool Query(std::span<const uint8_t> query, bool tcp, Respond respond) = 0;
};

// ICMP echo on the physical network: false when refused; otherwise done is
// called once with the outcome.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual bool Echo(const outbound::EchoRequest& req, std::function<void(outbound::EchoReply)> done) = 0;
};
std::shared_ptr<Pinger> OutboundPinger(std::shared_ptr<outbound::Pinger> p);

// Whether an application rule decides the sending application's traffic,
// for DNS queries: Decided never waits (known false: the process is not
// known yet); Resolve may wait, for a bounded time, while it is found.
class AppDNS {
 public:
  virtual ~AppDNS() = default;
  virtual std::pair<bool, bool> Decided(const flow::Meta& m) = 0;  // (byApp, known)
  virtual asio::awaitable<bool> Resolve(Context ctx, flow::Meta m) = 0;
};

using ResolveFunc =
    std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(Context, std::string, std::string)>;

struct Options {
  std::shared_ptr<tun::Device> Device;
  tun::Prefix Addr4;
  tun::Prefix Addr6;
  std::shared_ptr<capture::Names> Names;
  std::shared_ptr<capture::Resolver> Resolver;
  std::shared_ptr<capture::Pinger> Pinger;
  inbound::Dispatch Dispatch;
  inbound::AssociateFunc Associate;
  inbound::LookupFunc Lookup;
  std::shared_ptr<capture::AppDNS> AppDNS;
  std::function<bool()> WaitEstablished;
  ResolveFunc ResolveName;
  std::shared_ptr<bufpool::Budget> Budget;
  logx::Logger* Log = nullptr;
  rt::Clock* Clock = nullptr;  // the real clock when unset
};

struct Stats {
  int64_t Connections = 0;
  int64_t Associations = 0;
  uint64_t SYNDropped = 0;
  uint64_t ConnLimit = 0, Refused = 0, UnknownFake = 0, OwnAddress = 0, Fragments = 0, Malformed = 0, Other = 0,
           RingFull = 0, TooLarge = 0, WriteFailed = 0, UDPDropped = 0, Evicted = 0, ReplyDropped = 0, DNSDropped = 0,
           EchoDropped = 0;
};

// A socket of an application: address and port.
struct sockKey {
  IPAddr ip;
  uint16_t port = 0;
  friend bool operator==(const sockKey&, const sockKey&) = default;
};
struct sockKeyHash {
  size_t operator()(const sockKey& k) const noexcept;
};

class association;
struct echoSlot;
struct dnsUDPSlot;
struct dnsWait;
class dnsConn;

class Capture : public std::enable_shared_from_this<Capture> {
 public:
  static Result<std::shared_ptr<Capture>> New(Options o);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Runs until ctx ends or the adapter stops delivering; once. Call it on
  // the adapter's loop: the stack runs there too.
  asio::awaitable<Error> Run(Context ctx);
  capture::Stats Stats() const;

  // Tests lower these instead of opening thousands of connections or
  // waiting the full time.
  int64_t maxConns_ = MaxConnections;
  size_t maxAssocs_ = MaxAssociations;
  rt::Duration establishTimeout_ = relay::EstablishTimeout;
  rt::Duration dnsTCPLinger_ = 5s;
  // Called right before a handshake is completed.
  std::function<void()> acceptHook_;
  // Whether the stack hands an offloading device packets of several
  // segments (tests turn it off to see the kernel take MSS-sized ones).
  bool largeSegments_ = true;

 private:
  friend class association;
  friend struct echoSlot;
  friend struct dnsUDPSlot;
  friend class dnsConn;

  struct counters {
    std::atomic<uint64_t> connLimit{0}, refused{0}, unknownFake{0}, ownAddress{0}, fragments{0}, malformed{0},
        other{0}, ringFull{0}, tooLarge{0}, writeFailed{0}, udpDropped{0}, evicted{0}, replyDropped{0},
        dnsDropped{0}, echoDropped{0};
  };
  static void inc(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

  explicit Capture(Options o);

  // The packet path.
  void onPacket(std::span<const uint8_t> b, bool checked);
  bool own(const IPAddr& a) const;
  int64_t now() const;
  uint16_t nextID();
  bool write(std::span<const uint8_t> pkt);
  bool writeUDP(const IPAddr& from, uint16_t fromPort, const IPAddr& to, uint16_t toPort,
                std::span<const uint8_t> payload);
  void writeStack(std::span<uint8_t> pkt);
  // Counts a failed write; true when there was none.
  bool count(const Error& err);
  void stop();

  // TCP.
  void onSYN(const tcpip::Tuple& t);
  // Starts the tasks of the requests the last batch brought (the reader).
  void startRequests();
  asio::awaitable<void> serveTCP(tcpip::Tuple t);
  Result<flow::Meta> flowMeta(flow::Network n, const sockKey& app, const sockKey& dialled);
  asio::awaitable<Result<std::shared_ptr<tcpip::StackConn>>> accept(const tcpip::Tuple& t, bool& completed);

  // UDP.
  void udp(const packet& p, std::span<const uint8_t> b);
  void replayUDP(const sockKey& app, const sockKey& server, std::span<const uint8_t> payload);
  // The socket's association, registered with its first datagram.
  std::shared_ptr<association> assocFor(const sockKey& app, const sockKey& listener, int64_t t);
  std::shared_ptr<association> registerAssoc(const sockKey& app, const sockKey& listener, int64_t t);
  asio::awaitable<void> sweep(Context ctx);
  void endAssociations();
  void touchLocked(association& a);

  // Echo.
  void echo(const packet& p, std::span<const uint8_t> b);
  void echoReply(const IPAddr& from, const IPAddr& to, std::span<const uint8_t> request);
  echoSlot* getSlot();
  void releaseSlot(echoSlot* s);
  asio::awaitable<void> echoWork(Context ctx);
  void ping(echoSlot* s, const asio::ip::address& target);

  // DNS.
  void dns(const packet& p, std::span<const uint8_t> b);
  std::optional<flow::Meta> udpMeta(const sockKey& app, const sockKey& server);
  void waitProcess(const sockKey& app, const sockKey& server, std::span<const uint8_t> q);
  bool holdQueryLocked(dnsWait& w, const sockKey& server, std::span<const uint8_t> q);
  asio::awaitable<void> settleWait(sockKey app);
  void dnsQuery(const sockKey& app, const sockKey& server, std::span<const uint8_t> q);
  asio::awaitable<bool> routedDNS(const sockKey& app, const sockKey& dialled);
  asio::awaitable<void> serveDNSTCP(tcpip::Tuple t, bool& completed);
  bool reserve(const bufpool::Buffer& b);
  void release(bufpool::Buffer b);

  Options o_;
  logx::Logger& log_;
  rt::Clock& clock_;
  int mtu_;
  IPAddr addr4_, addr6_;
  int bits4_ = -1, bits6_ = -1;
  std::atomic<bool> started_{false};
  rt::TimePoint epoch_;
  std::atomic<uint32_t> ipID_{0};
  counters n_;
  std::atomic<int64_t> conns_{0};
  asio::any_io_executor ex_;
  Context ctx_;
  rt::CancelFunc cancel_;
  std::shared_ptr<tcpip::NetStack> stack_;  // reader and tasks on the loop; guarded by gate_ elsewhere
  bool batch_ = false;  // the reader handed the stack packets of a batch
  std::vector<tcpip::Tuple> syns_;  // the batch's new requests (the reader)
  safe::Group group_{"capture"};

  mutable std::shared_mutex gate_;
  bool closing_ = false;

  mutable std::mutex amu_;
  std::unordered_map<sockKey, std::shared_ptr<association>, sockKeyHash> assocs_;
  // Least recently used at the back.
  std::list<std::shared_ptr<association>> lru_;
  bool aended_ = false;

  std::mutex emu_;
  std::vector<std::unique_ptr<echoSlot>> echoes_;
  std::vector<echoSlot*> echoFree_;
  rt::Chan<echoSlot*> resolve_{echoSlots};

  std::mutex dmu_;
  std::vector<std::unique_ptr<dnsUDPSlot>> dnsSlots_;
  std::vector<dnsUDPSlot*> dnsFree_;

  std::mutex wmu_;
  std::unordered_map<sockKey, std::unique_ptr<dnsWait>, sockKeyHash> waits_;
};

// Conversions between the stack's addresses and the others.
asio::ip::address toAsio(const IPAddr& a);
IPAddr fromAsio(const asio::ip::address& a);
wire::IP toWire(const IPAddr& a);
flow::AddrPort toAddrPort(const sockKey& k);

}  // namespace vrx::capture
