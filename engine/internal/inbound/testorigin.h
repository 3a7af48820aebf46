// Test-only destinations for the proxy's tests: an HTTP/1.1 origin (plain
// or TLS) and a UDP echo server on loopback, and a dispatcher that sends
// every flow direct.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "engine/internal/netconn/conn.h"

#include "engine/internal/inbound/server.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace vrx::inbound::testing {

// The body the origin serves for /bytes/<n>: n bytes of a fixed pattern.
std::string PatternBody(size_t n);

// An HTTP/1.1 origin on 127.0.0.1. Routes: GET /bytes/<n> (n pattern
// bytes), GET /head (the request head it received, as the body), POST /echo
// (the request body, sized by Content-Length or chunked). One request per
// connection.
class Origin {
 public:
  // Answers a request itself (its target and head as received) by writing
  // the whole answer to c; false leaves it to the routes above.
  using Handler = std::function<asio::awaitable<bool>(std::string target, std::string head, netconn::ConnPtr c)>;

  // tls: serve HTTPS with a fresh self-signed certificate for "localhost".
  Origin(rt::Loops& loops, bool tls);
  ~Origin();
  uint16_t Port() const { return port_; }
  // The self-signed certificate (PEM) of a TLS origin.
  const std::string& CertificatePEM() const { return certPEM_; }
  // Set before the first request.
  void SetHandler(Handler h) { handler_ = std::move(h); }
  void Stop();

 private:
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(asio::ip::tcp::socket sock);

  rt::Loops& loops_;
  asio::any_io_executor ex_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::string certPEM_;
  Handler handler_;
  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  safe::Group group_{"test origin"};
  std::atomic<bool> stopped_{false};
};

// Sends every datagram back to its sender.
class UDPEcho {
 public:
  explicit UDPEcho(rt::Loops& loops);
  ~UDPEcho();
  uint16_t Port() const { return port_; }

 private:
  asio::awaitable<void> run();
  asio::ip::udp::socket sock_;
  uint16_t port_ = 0;
  safe::Group group_{"test echo"};
};

// A client session and a node session in this process over a loopback TCP
// carrier. The node dials each stream's destination as DirectDispatch does,
// confirms the stream and relays it; a failed dial refuses the stream. Each
// datagram flow gets a UDP socket of its own on the node, which sends to
// every destination as DirectDispatch does and sends the answers back
// through the flow; the flow's close closes the socket.
class TestNode {
 public:
  // The client's session runs on loop 0, the node's on loop 1.
  explicit TestNode(rt::Loops& loops);
  ~TestNode();
  // Opens a stream to dst on the client's session.
  Result<session::StreamPtr> Open(const wire::Addr& dst, const flow::Meta& meta);
  // A new datagram flow of the client's session; its answers go to r until
  // it is closed.
  DatagramsPtr OpenFlow(ReplierPtr r);
  std::atomic<int> streams{0};      // streams the node served
  std::atomic<int> flows{0};        // datagram flows the node served
  std::atomic<int> flowsClosed{0};  // of those, the ones whose close reached the node

 private:
  class clientFlow;
  struct nodeFlow;
  asio::awaitable<void> serve(session::StreamPtr st);
  void closeFlow(uint64_t flow);
  void toDestination(uint64_t flow, const wire::RawAddr& dst, std::span<const uint8_t> payload);
  void nodeFlowClosed(uint64_t flow);
  static asio::awaitable<void> readAnswers(std::shared_ptr<nodeFlow> f, std::shared_ptr<session::Session> node);

  rt::Loops& loops_;
  session::sessiontest::Pairs pairs_;
  std::shared_ptr<session::Session> client_, node_;
  safe::Group group_{"test node"};
  std::mutex mu_;
  uint64_t nextFlow_ = 1;
  std::map<uint64_t, ReplierPtr> repliers_;                   // the client's open flows
  std::map<uint64_t, std::shared_ptr<nodeFlow>> nodeFlows_;  // the node's
};

// Flows to any name go to 127.0.0.1; IP destinations as they are. A refused
// dial becomes a DialError classed as the direct dialer classes it. Flows
// that ViaNode picks go through Node's session instead. Counts its counters.
// Datagrams of an association go through Node's session when ViaNode picks
// their destination, else from a direct socket.
struct DirectDispatch {
  explicit DirectDispatch(rt::Loops& l) : loops(&l) {}
  rt::Loops* loops;
  TestNode* Node = nullptr;
  std::function<bool(const wire::Addr&)> ViaNode;
  std::atomic<int> viaNode{0};
  safe::Group group{"test dispatch"};  // the datagram readers
  std::atomic<int> counters{0};
  std::atomic<int> closed{0};
  std::atomic<int64_t> up{0}, down{0};
  inbound::Dispatch Func();
  inbound::AssociateFunc Associate();
};

// The first IPv4 address of this machine that is not a loopback address;
// empty when there is none.
std::string NonLoopbackIPv4();
// An IPv6 link-local address of an interface that is up, with its scope
// ("fe80::1%eth0"); empty when there is none.
std::string LinkLocalIPv6();

}  // namespace vrx::inbound::testing
