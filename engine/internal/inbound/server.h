// The engine's local proxy: one TCP port speaking SOCKS5 (CONNECT, UDP
// ASSOCIATE) and HTTP proxying (CONNECT, absolute-form requests). The server
// keeps its wanted address bound and moves to a new one on request, limits
// the connections it serves, reads each request, hands it to the engine's
// dispatcher and relays the flow to a node stream or a direct connection.
// The contracts with the engine below are the proxy's own; the traffic
// capture hands its flows to the same engine functions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/counter.h"
#include "engine/internal/inbound/credentials.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/relay/relay.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/secret/secret.h"
#include "engine/internal/wire/addr.h"

namespace vrx::inbound {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr int64_t MaxConns = 8192;
inline constexpr rt::Duration listenRetryMin = 1s;
inline constexpr rt::Duration listenRetryMax = 60s;
inline constexpr rt::Duration establishTimeout = 15s;
inline constexpr rt::Duration acceptPause = 50ms;

// A pending attribution of a connection to its process. The proxy only
// passes it on; the dispatcher decides whether to wait for it.
class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  virtual rt::Latch& Done() = 0;
  virtual flow::Process Process() const = 0;
  virtual asio::awaitable<flow::Process> Wait(Context ctx) = 0;
};
using LookupPtr = std::shared_ptr<ProcessLookup>;

// Starts the attribution of a connection from its source and listener ends.
using LookupFunc = std::function<LookupPtr(const flow::AddrPort& source, const flow::AddrPort& listener)>;

// The upstream of a TCP flow: a direct connection (preferred when present)
// or a session stream, and an optional counter.
struct Upstream {
  relay::StreamPtr Stream;
  netconn::ConnPtr Conn;
  CounterPtr Counter;
};

// Picks the upstream of a TCP flow. Refusals are ErrBlocked, ErrUnavailable
// or a DialError (possibly wrapped); a counter returned with an error is
// still closed.
using Dispatch = std::function<asio::awaitable<std::pair<Upstream, Error>>(Context, flow::Meta, LookupPtr)>;

// The upstream of one UDP association. Send is called for every accepted
// datagram in order, from one task; the payload is valid only during the
// call. Close is called exactly once.
class Datagrams {
 public:
  virtual ~Datagrams() = default;
  virtual void Close() = 0;
  virtual void Send(const wire::Addr& dst, std::span<const uint8_t> payload) = 0;
  // The loop the datagrams sent last leave the engine from, where a reader
  // that hands them to Send wakes no other thread; empty when there is no
  // one such loop. Called by the task that calls Send.
  virtual asio::any_io_executor Loop() { return {}; }
};
using DatagramsPtr = std::shared_ptr<Datagrams>;

// Hands an answer datagram from src to the application without waiting;
// false when it was dropped. Called from any task, several at once.
class Replier {
 public:
  virtual ~Replier() = default;
  virtual bool Reply(const wire::RawAddr& src, std::span<const uint8_t> payload) = 0;
};
using ReplierPtr = std::shared_ptr<Replier>;

// Opens the upstream of an association when its first datagram arrives. The
// context ends with the association.
using AssociateFunc =
    std::function<asio::awaitable<std::pair<DatagramsPtr, Error>>(Context, flow::Meta, LookupPtr, ReplierPtr)>;

struct Options {
  std::string Addr;  // host and port, as in the settings
  inbound::Dispatch Dispatch;
  AssociateFunc Associate;  // missing: UDP ASSOCIATE is refused
  LookupFunc Lookup;        // may be missing
  bool WaitEstablished = false;
  logx::Logger* Log = nullptr;  // missing: discard
  // The loop each accepted connection is served on, with its request, its
  // dispatch, its relay or association; Run's loop when missing. The
  // listener stays on Run's loop, whose other tasks then never wait behind
  // the flows' work.
  std::function<asio::any_io_executor()> ConnLoop;
};

class relayTable;
class association;
struct request;

class Server {
 public:
  explicit Server(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves until ctx ends, then waits for every task of the
  // server (connections, associations, the listener) and returns.
  asio::awaitable<void> Run(Context ctx);

  // Moves to addr (at once, with a fresh back-off); the same text only cuts
  // a retry wait short.
  void Rebind(std::string addr);
  // An empty name and no password remove the login.
  void SetAuth(std::string_view user, const secret::Text& pass);
  void SetWaitEstablished(bool wait) { wait_.store(wait, std::memory_order_relaxed); }

  struct ListenState {
    std::string Want;
    std::optional<asio::ip::tcp::endpoint> Bound;  // the current listener's address
    Error Err;                                     // the last failure to bind Want
  };
  ListenState Listening() const;
  // The address of the listener adopted or restored last.
  std::optional<asio::ip::tcp::endpoint> Addr() const;
  // Whether a UDP relay socket of a live association is bound there (for an
  // unspecified address: on that port).
  bool IsRelay(const asio::ip::udp::endpoint& ep) const;

 private:
  friend class association;
  struct listener;
  using listenerPtr = std::shared_ptr<listener>;
  struct connConfig {
    CredentialsPtr auth;
    bool wait = false;
  };

  asio::awaitable<void> keepListening(Context ctx);
  std::pair<std::string, bool> pending();
  bool serves(const std::string& want) const;  // lmu_ held
  asio::awaitable<Error> bind(std::string text);
  listenerPtr blocking(const std::string& text);
  void adopt(listenerPtr ln, const std::string& text);
  Error bindInPlace(listenerPtr old, const std::string& text);
  void closeListener();
  listenerPtr current();
  void setBound(const asio::ip::tcp::endpoint& ep);
  CredentialsPtr currentAuth() const;

  asio::awaitable<void> acceptLoop(Context ctx);
  asio::awaitable<void> accept(Context ctx, listenerPtr ln);
  // Serves one counted connection and takes it off the count at the end.
  asio::awaitable<void> serve(Context ctx, netconn::ConnPtr conn, CredentialsPtr auth, bool wait);
  // The loop a flow through stream is better relayed on than conn's own;
  // empty when it stays.
  asio::any_io_executor streamLoop(const netconn::ConnPtr& conn, const relay::StreamPtr& stream) const;
  asio::awaitable<void> relayStream(Context ctx, netconn::ConnPtr conn, std::shared_ptr<request> req,
                                    relay::StreamPtr stream, CounterPtr counter, bool wait);
  asio::awaitable<void> relayDirect(Context ctx, netconn::ConnPtr conn, std::shared_ptr<request> req,
                                    netconn::ConnPtr dst, CounterPtr counter);
  asio::awaitable<void> associate(Context ctx, netconn::ConnPtr conn, asio::ip::tcp::endpoint src,
                                  std::shared_ptr<request> req, asio::ip::tcp::endpoint local, LookupPtr lookup);

  Options opt_;
  logx::Logger& log_;
  safe::Group group_{"inbound"};
  asio::any_io_executor ex_;  // the loop Run was called on
  std::atomic<int64_t> conns_{0};
  std::unique_ptr<relayTable> udp_;
  std::atomic<bool> wait_{false};
  // Small values read and replaced whole from any task.
  mutable std::mutex amu_;
  std::optional<asio::ip::tcp::endpoint> bound_;
  CredentialsPtr auth_;

  mutable std::mutex lmu_;  // taken before amu_ when both are needed
  std::string want_;
  listenerPtr ln_;
  std::string lnWant_;
  Error bindErr_;

  rt::Signal rebind_;
  rt::Signal switched_;

 public:
  // Tests lower the connection limit instead of opening thousands.
  int64_t maxConns_ = MaxConns;
};

// An IPv4-mapped IPv6 address as IPv4, an IPv6 address without its zone.
asio::ip::address unmapAddr(const asio::ip::address& a);

// The flow's view of an address and port, unmapped.
flow::AddrPort addrPort(const asio::ip::address& a, uint16_t port);

// An IPv4-mapped address is unmapped first; 127.0.0.0/8 and ::1.
bool peerIsLoopback(const asio::ip::address& a);

// 127.0.0.1:1080, [::1]:1080.
template <class Endpoint>
std::string endpointText(const Endpoint& ep) {
  auto a = ep.address();
  std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace vrx::inbound
