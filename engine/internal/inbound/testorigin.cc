/*
 * Gives the proxy tests real endpoints on loopback and two ways to reach them: direct sockets, or
 * a pair of sessions within the process. Accept loops, connections and datagram readers run as
 * coroutines started through a safe::Group on the loops' executors. Teardown follows one order:
 * close the socket or session that a task waits on, then block on the group, because the tasks use
 * the owning object. That wait needs the loops still running, so it must not hold up the loop that
 * has to run the close.
 */
#include "engine/internal/inbound/testorigin.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/carrier/nodecert.h"
#include "engine/internal/inbound/httpreq.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netconn/tlsserver.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/session/relay.h"
#include "engine/internal/session/sessiontest/configs.h"

namespace vrx::inbound::testing {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

// The origin's limits only free a connection a client abandoned, so they
// outlast every client's own limit (the proxy tests' curl --max-time 180): a
// hundred transfers on two loaded cores under ThreadSanitizer take over
// 30 s, and a connection cut at a limit reaches the client as an empty reply
// or a reset.
inline constexpr rt::Duration abandonedAfter = std::chrono::seconds(240);

// Takes the string by value so the coroutine frame owns the bytes that the span points to while
// the write is suspended; callers may pass temporaries.
asio::awaitable<Result<void>> writeAll(netconn::ConnPtr c, std::string s) {
  co_return co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace

// A 32-bit xorshift whose low byte becomes each output byte: the first state is 0x2B1F4D63, so the
// first byte is 0x63. The start value is fixed, so a shorter body is a prefix of a longer one. It
// must not be zero, since a zero state stays zero.
std::string PatternBody(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

Origin::Origin(rt::Loops& loops, bool tls) : loops_(loops), ex_(loops.At(0).get_executor()), acc_(ex_) {
  if (tls) {
    auto cert = carrier::GenerateCertificate("localhost");
    certPEM_ = cert->CertificatePEM;
    auto cfg = carrier::ServerTLS(cert->CertificatePEM, cert->KeyPEM);
    tls_ = std::make_unique<asio::ssl::context>(netconn::AdoptContext(cfg->get()));
  }
  // Port 0 lets the system choose a free port, read back after the bind. Listening starts inside
  // the constructor, so a client may connect as soon as it returns, even before the accept loop
  // has run.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc_.open(ep.protocol());
  acc_.bind(ep);
  acc_.listen();
  port_ = acc_.local_endpoint().port();
  group_.Go("origin accept", ex_, [this] { return acceptLoop(); });
}

Origin::~Origin() { Stop(); }

// Only the first call does the work, so the destructor after an explicit Stop returns at once.
// Connections already accepted are not closed here; each ends by itself, at its deadline at the
// latest.
void Origin::Stop() {
  if (stopped_.exchange(true)) return;
  // The acceptor is in use on its own loop, so the close is posted there. It fails the pending
  // accept, which ends acceptLoop.
  asio::post(ex_, [this] {
    error_code ec;
    acc_.close(ec);
  });
  group_.WaitBlocking();
}

asio::awaitable<void> Origin::acceptLoop() {
  for (;;) {
    error_code ec;
    // The socket is made on the next loop, not the acceptor's, which spreads the connections over
    // the loops.
    tcp::socket sock(loops_.Next());
    co_await acc_.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto ex = sock.get_executor();
    // A socket can only be moved, so the shared pointer keeps the lambda copyable. serve takes the
    // socket out of it, so the lambda is good for one call.
    auto fn = [this, s = std::make_shared<tcp::socket>(std::move(sock))]() { return serve(std::move(*s)); };
    group_.Go("origin connection", ex, std::move(fn));
  }
}

asio::awaitable<void> Origin::serve(tcp::socket sock) {
  // The handshake runs under the same limit: a TLS 1.3 client counts its
  // handshake done, and sends its request, before the origin has read the
  // client's last flight, so a handshake cut late reaches it as an empty
  // reply too.
  const rt::TimePoint until = rt::RealClock().Now() + abandonedAfter;
  netconn::ConnPtr c;
  if (tls_) {
    // The context limits the handshake alone and is cancelled once that ends. The same instant
    // then becomes the connection's deadline, so a slow handshake leaves less time for the
    // request.
    auto [ctx, cancel] = rt::WithDeadline(Context(), until);
    auto t = co_await netconn::TLSServerConn::Accept(ctx, std::move(sock), *tls_);
    cancel();
    if (!t) co_return;
    c = *t;
  } else {
    c = netconn::TCPConn::New(std::move(sock));
  }
  c->SetDeadline(until);
  std::string acc;
  HeadParse h;
  std::vector<uint8_t> buf(16384);
  // The whole buffer is parsed again after each read until a full head (Used not zero) or an error
  // comes out. Parsing before reading matters: no read is made once the head is complete.
  for (;;) {
    h = ParseHead(acc);
    if (h.Used || h.Err) break;
    auto n = co_await c->Read(buf);
    if (!n) {
      c->Close();
      co_return;
    }
    acc.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (h.Err) {
    co_await writeAll(c, StatusAnswer(400));
    c->Close();
    co_return;
  }
  // One read may bring body bytes along with the head: with an 80-byte head and 85 bytes read,
  // rest holds the 5 that /echo starts from.
  std::string head = acc.substr(0, h.Used), rest = acc.substr(h.Used);
  std::string target = h.Req.Target, body;
  // A handler that returns true must have written its answer already, as the connection is closed
  // right after.
  if (handler_ && co_await handler_(target, head, c)) {
    c->Close();
    co_return;
  }
  if (target.rfind("/bytes/", 0) == 0) {
    // n stays 0 when no digits follow the 7 characters of the prefix or the number overflows,
    // which gives an empty body. Text after the digits is ignored: /bytes/12x serves 12 bytes.
    size_t n = 0;
    std::from_chars(target.data() + 7, target.data() + target.size(), n);
    body = PatternBody(n);
  } else if (target == "/head") {
    body = head;
  } else if (target == "/echo") {
    auto te = h.Req.Values("Transfer-Encoding");
    auto cl = h.Req.Values("Content-Length");
    ChunkScanner chunks;
    size_t want = 0;
    // Transfer-Encoding takes precedence over Content-Length. With neither header want stays 0, so
    // the loop below ends before any read and the echo is empty.
    if (te.empty() && !cl.empty()) std::from_chars(cl[0].data(), cl[0].data() + cl[0].size(), want);
    std::string raw = rest;
    for (;;) {
      if (!te.empty()) {
        // A new scanner reads raw from its start on every turn, so the count it returns is an
        // offset into raw, and the resize cuts off what follows the last chunk.
        ChunkScanner s;
        auto used = s.Feed(raw);
        if (!used) break;
        if (s.Done()) {
          raw.resize(*used);
          break;
        }
      } else if (raw.size() >= want) {
        raw.resize(want);
        break;
      }
      auto n = co_await c->Read(buf);
      // When input ends early, what has arrived so far is echoed.
      if (!n) break;
      raw.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    body = raw;  // chunked bodies come back in their framing
  } else {
    co_await writeAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    c->Close();
    co_return;
  }
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
  co_await writeAll(c, std::move(answer));
  // Ends the sending side first and then reads until the client is done. Closing a TCP socket with
  // unread input can send a reset, which may cost the client the end of the answer. The deadline
  // set above bounds this wait.
  c->CloseWrite();
  // Let the client read everything before the close.
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
  }
  c->Close();
}

UDPEcho::UDPEcho(rt::Loops& loops) : sock_(loops.At(1).get_executor()) {
  udp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  sock_.open(ep.protocol());
  sock_.bind(ep);
  port_ = sock_.local_endpoint().port();
  auto fn = [this] { return run(); };
  group_.Go("echo", sock_.get_executor(), std::move(fn));
}

asio::awaitable<void> UDPEcho::run() {
  // Larger than the biggest UDP payload, so no datagram is cut short. One buffer is enough because
  // the echo is sent before the next receive.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    error_code ec;
    size_t n = co_await sock_.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    sock_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
  }
}

// run uses this object's socket, so the destructor may not finish before the reader has seen the
// close and returned.
UDPEcho::~UDPEcho() {
  asio::post(sock_.get_executor(), [this] {
    error_code ec;
    sock_.close(ec);
  });
  group_.WaitBlocking();
}

namespace {

class testCounter final : public inbound::Counter {
 public:
  // Counting here and again in Close lets a test compare the two totals to see whether every
  // counter was closed. The dispatcher must outlive its counters.
  explicit testCounter(DirectDispatch& d) : d_(d) { d_.counters++; }
  void Add(int64_t up, int64_t down) override {
    d_.up += up;
    d_.down += down;
  }
  void Close() override { d_.closed++; }

 private:
  DirectDispatch& d_;
};

asio::ip::address destIP(const wire::Addr& a) {
  if (!a.Domain.empty()) return asio::ip::make_address("127.0.0.1");
  auto ip = a.IP.Unmap();
  if (ip.Is4()) return asio::ip::address_v4(ip.As4());
  return asio::ip::address_v6(ip.As16());
}

wire::IP wireIP(const asio::ip::address& a) {
  if (a.is_v4()) return wire::IP::V4(a.to_v4().to_bytes());
  return wire::IP::V6(a.to_v6().to_bytes());
}

asio::awaitable<Result<netconn::ConnPtr>> dialDest(Context ctx, wire::Addr dst) {
  auto ep = tcp::endpoint(destIP(dst), dst.Port);
  std::string text = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                           : ep.address().to_string() + ":" + std::to_string(ep.port());
  co_return co_await netconn::DialTCP(ctx, text);
}

// Sends each datagram from one socket and hands every answer back.
class directDatagrams final : public inbound::Datagrams, public std::enable_shared_from_this<directDatagrams> {
 public:
  directDatagrams(asio::any_io_executor ex, ReplierPtr r) : sock_(ex), replier_(std::move(r)) { sock_.open(udp::v4()); }
  // Kept out of the constructor because shared_from_this needs a shared_ptr that already owns the
  // object. The reader then holds the object until its loop ends.
  void Start(safe::Group& g) {
    auto self = shared_from_this();
    auto fn = [self] { return readLoop(self); };
    g.Go("test datagrams", sock_.get_executor(), std::move(fn));
  }
  static asio::awaitable<void> readLoop(std::shared_ptr<directDatagrams> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      error_code ec;
      size_t n = co_await self->sock_.async_receive_from(asio::buffer(buf), from,
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      wire::RawAddr src{wire::AddrIPv4, wireIP(from.address()), {}, from.port()};
      self->replier_->Reply(src, std::span(buf.data(), n));
    }
    // Lets go of the replier as soon as reading stops, since the caller may hold this object for
    // longer.
    self->replier_.reset();
  }
  void Close() override {
    auto self = shared_from_this();
    // The lambda holds a reference, so the socket still exists when the close runs, even if the
    // caller has dropped its pointer.
    asio::post(sock_.get_executor(), [self] {
      error_code ec;
      self->sock_.close(ec);
    });
  }
  void Send(const wire::Addr& dst, std::span<const uint8_t> payload) override {
    error_code ec;
    sock_.send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(destIP(dst), dst.Port), 0, ec);
  }

 private:
  udp::socket sock_;
  ReplierPtr replier_;
};

// Each datagram through the test node's flow when via picks its
// destination, else from the direct socket.
class routedDatagrams final : public inbound::Datagrams {
 public:
  routedDatagrams(DatagramsPtr direct, DatagramsPtr node, std::function<bool(const wire::Addr&)> via)
      : direct_(std::move(direct)), node_(std::move(node)), via_(std::move(via)) {}
  void Send(const wire::Addr& dst, std::span<const uint8_t> payload) override {
    // The choice is made anew for each datagram, so one association may use both paths.
    bool node = via_(dst);
    (node ? viaNode_ : viaDirect_) = true;
    (node ? node_ : direct_)->Send(dst, payload);
  }
  // The session's loop while every datagram went through it: the direct
  // socket is written on its own loop.
  asio::any_io_executor Loop() override {
    // The flags are never cleared: after two datagrams through the node this is the node's loop,
    // and one direct datagram makes it empty from then on. It is empty before the first datagram
    // too.
    return viaNode_ && !viaDirect_ ? node_->Loop() : asio::any_io_executor();
  }
  void Close() override {
    direct_->Close();
    node_->Close();
  }

 private:
  bool viaNode_ = false, viaDirect_ = false;
  DatagramsPtr direct_, node_;
  std::function<bool(const wire::Addr&)> via_;
};

}  // namespace

inbound::Dispatch DirectDispatch::Func() {
  // The returned function uses this object, which must outlive it. The counter is made before the
  // path is chosen, so failed dials are counted as well.
  return [this](Context ctx, flow::Meta m, LookupPtr) -> asio::awaitable<std::pair<Upstream, Error>> {
    Upstream up;
    up.Counter = std::make_shared<testCounter>(*this);
    if (Node && ViaNode && ViaNode(m.Dest)) {
      viaNode++;
      // An error here means that no stream could be opened. A dial refused on the node is no
      // DialError: TestNode::serve resets the stream instead.
      auto st = Node->Open(m.Dest, m);
      if (!st) co_return std::pair{up, errs::Errorf("%w: %w", ErrUnavailable, st.error())};
      up.Stream = relay::FromSession(*st);
      co_return std::pair{up, Error{}};
    }
    auto c = co_await dialDest(ctx, m.Dest);
    if (!c) {
      co_return std::pair{up, NewDialError(outbound::Classify(c.error()), c.error())};
    }
    up.Conn = *c;
    co_return std::pair{up, Error{}};
  };
}

inbound::AssociateFunc DirectDispatch::Associate() {
  return [this](Context, flow::Meta, LookupPtr, ReplierPtr r) -> asio::awaitable<std::pair<DatagramsPtr, Error>> {
    // Send runs in the task that asks for the association: the socket and
    // its reader belong to that task's loop.
    auto ex = co_await asio::this_coro::executor;
    auto d = std::make_shared<directDatagrams>(ex, r);
    d->Start(group);
    if (!Node || !ViaNode) co_return std::pair{DatagramsPtr(d), Error{}};
    // The direct socket and the node's flow share one replier, so answers from both paths reach
    // the same place. The node makes its socket at the flow's first datagram, so an unused flow
    // does not count in flows.
    DatagramsPtr routed = std::make_shared<routedDatagrams>(d, Node->OpenFlow(r), ViaNode);
    co_return std::pair{routed, Error{}};
  };
}

TestNode::TestNode(rt::Loops& loops) : loops_(loops), pairs_(loops, 0, 1) {
  auto [c, n] = session::sessiontest::ConfigPair({.MaxStreams = 1000,
                                                  .Budget = int64_t{1} << 30,
                                                  .ClientExecutor = loops.At(0).get_executor(),
                                                  .NodeExecutor = loops.At(1).get_executor()});
  // The replier is copied under the lock and called after it is released, so Reply may close the
  // flow, which takes the same mutex. Answers for a flow already closed find no replier and are
  // dropped.
  c.Handlers.Datagram = [this](uint64_t flow, const wire::RawAddr& src, std::span<const uint8_t> payload) {
    ReplierPtr r;
    {
      std::lock_guard l(mu_);
      if (auto it = repliers_.find(flow); it != repliers_.end()) r = it->second;
    }
    if (r) r->Reply(src, payload);
  };
  client_ = *session::Session::New(c);
  n.Handlers.Datagram = [this](uint64_t flow, const wire::RawAddr& dst, std::span<const uint8_t> payload) {
    toDestination(flow, dst, payload);
  };
  n.Handlers.FlowClosed = [this](uint64_t flow) { nodeFlowClosed(flow); };
  // Each stream gets its own task, so the session's handler returns without waiting for the dial.
  n.Handlers.StreamOpened = [this](session::StreamPtr st) {
    auto fn = [this, st] { return serve(st); };
    group_.Go("test node stream", loops_.At(1).get_executor(), std::move(fn));
  };
  // Both sessions exist before a carrier joins them, so node_ is set by the time toDestination
  // hands it to a reader.
  node_ = *session::Session::New(n);
  auto p = pairs_.Make(link::TCP, 1);
  if (!p || !client_->Attach(p->Client) || !node_->Attach(p->Node)) {
    throw std::runtime_error("test node: no carrier between the sessions");
  }
}

// The sessions end first, then the flows still open on the node are closed, as their readers would
// otherwise keep the group waiting. The ids are copied out because nodeFlowClosed takes the mutex
// itself and erases from the map.
TestNode::~TestNode() {
  client_->Close(wire::CodeNoError, "");
  client_->WaitBlocking();
  node_->WaitBlocking();
  std::vector<uint64_t> open;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, _] : nodeFlows_) open.push_back(id);
  }
  for (uint64_t id : open) nodeFlowClosed(id);
  group_.WaitBlocking();
}

class TestNode::clientFlow final : public inbound::Datagrams {
 public:
  // Keeps a plain reference, so the flow must not be used after its TestNode is gone.
  clientFlow(TestNode& n, uint64_t id) : n_(n), id_(id) {}
  // A datagram the session cannot queue is lost, as on any network.
  void Send(const wire::Addr& dst, std::span<const uint8_t> payload) override {
    (void)n_.client_->SendDatagram(id_, dst, payload);
  }
  asio::any_io_executor Loop() override { return n_.client_->DatagramLoop(); }
  void Close() override { n_.closeFlow(id_); }

 private:
  TestNode& n_;
  uint64_t id_;
};

struct TestNode::nodeFlow {
  nodeFlow(asio::any_io_executor ex, uint64_t i) : sock(ex), id(i) {}
  udp::socket sock;
  uint64_t id;
};

// The replier is registered before the flow is handed out, so even the first answer finds it. Ids
// count up from 1 and are not reused.
DatagramsPtr TestNode::OpenFlow(ReplierPtr r) {
  std::lock_guard l(mu_);
  uint64_t id = nextFlow_++;
  repliers_[id] = std::move(r);
  return std::make_shared<clientFlow>(*this, id);
}

// Erasing first stops answers at once on this side; the session is told after the lock is
// released.
void TestNode::closeFlow(uint64_t flow) {
  {
    std::lock_guard l(mu_);
    repliers_.erase(flow);
  }
  client_->CloseFlow(flow);
}

void TestNode::toDestination(uint64_t flow, const wire::RawAddr& dst, std::span<const uint8_t> payload) {
  std::shared_ptr<nodeFlow> f;
  {
    std::lock_guard l(mu_);
    // Indexing adds an empty slot for an unknown flow, so its first datagram opens the socket and
    // starts the reader, and later ones reuse both. The shared pointer copied out keeps the
    // socket's object alive for the send after the lock is released.
    auto& slot = nodeFlows_[flow];
    if (!slot) {
      slot = std::make_shared<nodeFlow>(loops_.At(1).get_executor(), flow);
      error_code ec;
      slot->sock.open(udp::v4(), ec);
      flows++;
      auto fn = [f = slot, node = node_] { return readAnswers(f, node); };
      group_.Go("test node flow", slot->sock.get_executor(), std::move(fn));
    }
    f = slot;
  }
  // The handler runs on the session's task; the socket's reader runs on
  // its loop, so the send is the plain system call, which never waits.
  udp::endpoint to(destIP(dst.Addr()), dst.Port);
  (void)::sendto(f->sock.native_handle(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                 static_cast<socklen_t>(to.size()));
}

// Taking the flow out of the map under the lock makes a second close of the same id return early,
// so it is counted and closed once.
void TestNode::nodeFlowClosed(uint64_t flow) {
  std::shared_ptr<nodeFlow> f;
  {
    std::lock_guard l(mu_);
    auto it = nodeFlows_.find(flow);
    if (it == nodeFlows_.end()) return;
    f = it->second;
    nodeFlows_.erase(it);
  }
  flowsClosed++;
  asio::post(f->sock.get_executor(), [f] {
    error_code ec;
    f->sock.close(ec);
  });
}

asio::awaitable<void> TestNode::readAnswers(std::shared_ptr<nodeFlow> f, std::shared_ptr<session::Session> node) {
  std::vector<uint8_t> buf(65536);
  // A receive error does not end this reader by itself: the loop goes round and stops only when
  // nodeFlowClosed has closed the socket.
  while (f->sock.is_open()) {
    udp::endpoint from;
    error_code ec;
    size_t n = co_await f->sock.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    auto src = wire::IPAddr(wireIP(from.address()), from.port());
    if (src) (void)node->SendDatagram(f->id, *src, std::span<const uint8_t>(buf.data(), n));
  }
}

Result<session::StreamPtr> TestNode::Open(const wire::Addr& dst, const flow::Meta& meta) {
  return client_->OpenStream(dst, false, &meta);
}

asio::awaitable<void> TestNode::serve(session::StreamPtr st) {
  streams++;
  auto c = co_await dialDest(Context(), st->Addr());
  if (!c) {
    st->Reset(wire::CodeDialRefused);
    co_return;
  }
  // Confirmed only after the dial succeeded; a failed one resets the stream instead. The stream
  // counts in streams either way.
  st->Establish();
  co_await session::Relay(Context(), group_, st, *c, wire::CodeConnectionReset);
}

std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (auto* i = list; i && out.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before its family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // The socket structure holds the address in network byte order, while this constructor takes a
    // number in host order.
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (!a.is_loopback()) out = a.to_string();
  }
  freeifaddrs(list);
  return out;
}

std::string LinkLocalIPv6() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out;
  for (auto* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || !(i->ifa_flags & IFF_UP)) continue;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
    if (!IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
    // Both sides hold the 16 bytes in network order, so a plain copy is enough.
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &sin6->sin6_addr, b.size());
    // Link-local addresses are only meaningful on one link, so the interface name is added for a
    // dialer to know which to use.
    out = asio::ip::address_v6(b).to_string() + "%" + i->ifa_name;
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vrx::inbound::testing
