// The soak test: a client and a node session in one process over a changing
// mix of carriers (two TLS, one TCP, two UDP), every path impaired. The UDP
// carriers cross lossy relays that reorder and duplicate, hop between two
// node ports and meet a path-MTU black hole for a while; one carrier is
// killed and a new one attached every few seconds. Meanwhile many TCP
// connections are relayed through the session at both ends to an echo
// server on loopback, and many datagram flows echo off the node.
//
// Everything must arrive byte for byte; afterwards every relay task has
// ended by itself, both sessions forget their streams and both budgets are
// back to nothing. Leaks are the sanitizer's to find.
//
// Size: --bytes=N (K, M or G suffix; each direction, over all connections),
// --conns=N, --flows=N, --churn-ms=N, or VRX_SOAK_BYTES. The figures are
// printed at the end.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/internal/netconn/tcp.h"
#include "engine/internal/netsim/relay.h"
#include "engine/internal/netsim/tcprelay.h"
#include "engine/internal/node/udptestnode.h"
#include "engine/internal/session/relay.h"
#include "engine/internal/session/sessiontest/live.h"
#include "engine/internal/session/sessiontest/udpcarrier.h"

namespace vrx::soak {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

struct sizes {
  // CI's size: about a minute under the sanitizers on two cores, with a
  // carrier replaced every two seconds so that the black hole's rounds and
  // some twenty more fit in it.
  uint64_t bytes = uint64_t{48} << 20;
  int conns = 200;
  int flows = 50;
  rt::Duration churn = 2s;
};
sizes opts;

uint64_t parseSize(const char* v) {
  char* end = nullptr;
  uint64_t n = std::strtoull(v, &end, 10);
  switch (end && *end ? *end : ' ') {
    case 'K': case 'k': return n << 10;
    case 'M': case 'm': return n << 20;
    case 'G': case 'g': return n << 30;
    default: return n;
  }
}

inline uint8_t patternByte(uint64_t seed, uint64_t k) {
  return static_cast<uint8_t>(seed * 131 + k * 7 + (k >> 11));
}

// Datagram k of a flow: its flow and number, then a pattern of both.
std::vector<uint8_t> datagramOf(uint64_t flow, uint64_t k) {
  std::vector<uint8_t> d(16 + (flow * 97 + k * 389) % 1300);
  for (int i = 0; i < 8; i++) {
    d[i] = static_cast<uint8_t>(flow >> (8 * i));
    d[8 + i] = static_cast<uint8_t>(k >> (8 * i));
  }
  for (size_t i = 16; i < d.size(); i++) d[i] = static_cast<uint8_t>(flow * 5 + k * 3 + i);
  return d;
}

bool datagramValid(uint64_t flow, std::span<const uint8_t> d) {
  if (d.size() < 16) return false;
  uint64_t f = 0, k = 0;
  for (int i = 0; i < 8; i++) {
    f |= uint64_t{d[i]} << (8 * i);
    k |= uint64_t{d[8 + i]} << (8 * i);
  }
  if (f != flow) return false;
  auto want = datagramOf(f, k);
  return want.size() == d.size() && std::equal(d.begin(), d.end(), want.begin());
}

// Offers the relay in front of the other node port for every hop.
struct hopGate final : carrier::HopGate {
  std::array<uint16_t, 2> ports;
  std::mutex mu;
  uint16_t current;
  std::atomic<int>* switched;
  hopGate(std::array<uint16_t, 2> p, uint16_t cur, std::atomic<int>* s) : ports(p), current(cur), switched(s) {}
  bool BeginHop(bool) override { return true; }
  void EndHop(uint16_t port, carrier::HopResult result) override {
    if (result != carrier::HopSwitched) return;
    std::lock_guard lock(mu);
    current = port;
    (*switched)++;
  }
  std::optional<uint16_t> NextPort() override {
    std::lock_guard lock(mu);
    return current == ports[0] ? ports[1] : ports[0];
  }
};

struct tally {
  std::atomic<uint64_t> echoed{0};      // bytes read back and checked
  std::atomic<int> connsDone{0};        // connections that read back everything
  std::atomic<int> connsFailed{0};      // wrong byte, short read or error
  std::atomic<uint64_t> dgSent{0}, dgRefused{0}, dgBack{0};
  std::atomic<uint64_t> dgAtNode{0}, dgNodeRefused{0};
  std::string dgNodeErr;
  std::atomic<int> dgBad{0};
  std::vector<std::atomic<uint64_t>> dgPerFlow;
  std::mutex mu;
  std::vector<std::string> failures;
  void fail(std::string why) {
    connsFailed++;
    std::lock_guard lock(mu);
    if (failures.size() < 10) failures.push_back(std::move(why));
  }
};

class soakRun {
 public:
  soakRun();
  ~soakRun();
  void run();

 private:
  // Network and sessions.
  rt::Loops relayLoops_{1, 1};
  rt::Loops appLoops_{2, 1};
  node::udptestnode::Node node_{{}, 2};
  std::array<std::unique_ptr<netsim::Relay>, 2> udpRelays_;
  std::unique_ptr<netsim::TCPRelay> tcpRelay_;
  tally t_;
  session::sessiontest::LivePair p_;
  // The relays' tasks on both ends, the echo server's and the test's own.
  safe::Group relays_{"soak relays"};
  safe::Group apps_{"soak apps"};
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  tcp::acceptor echo_;
  tcp::acceptor inbound_;
  std::atomic<bool> stopDatagrams_{false};
  std::atomic<int> hops_{0};

  // Carriers, by slot: what each slot holds now.
  struct slot {
    link::Kind kind;
    size_t relayConn = 0;  // stream carriers: the TCP relay's number
    std::shared_ptr<session::sessiontest::UDPCarrier> udp;
  };
  std::vector<slot> slots_;
  size_t streamCarriers_ = 0;
  int killed_ = 0;

  static session::sessiontest::LiveOpts options(soakRun* r);
  void attach(slot& s);
  void kill(slot& s);
  void hopAll();
  void setBlackHole(bool on);
  // Ends the datagram flows, the echo server and the client's listener.
  void stop();
  void closeListeners();

  static asio::awaitable<void> echoServe(tcp::socket sock);
  static asio::awaitable<void> acceptEcho(soakRun* r);
  static asio::awaitable<void> acceptInbound(soakRun* r);
  static asio::awaitable<void> serveNode(soakRun* r, session::StreamPtr st);
  static asio::awaitable<void> appConn(soakRun* r, uint64_t seed, uint64_t n);
  static asio::awaitable<void> appWrite(tcp::socket* sock, uint64_t seed, uint64_t n, bool* ok);
  static asio::awaitable<void> appRead(tcp::socket* sock, uint64_t seed, uint64_t n, soakRun* r);
  static asio::awaitable<void> sendFlow(soakRun* r, uint64_t flow);
};

const netsim::Impairment lossy{.Loss = 0.05,
                               .Delay = 1ms,
                               .Jitter = 1ms,
                               .Reorder = 0.05,
                               .ReorderBy = 4ms,
                               .Duplicate = 0.02};
// Above the size every path takes and below the largest one, so the
// carriers' size search has something to find and then lose.
constexpr size_t blackHole = 1300;
const wire::Addr echoWire = *wire::HostAddr("192.0.2.1", 7);
const wire::Addr dnsWire = *wire::HostAddr("192.0.2.1", 53);

session::sessiontest::LiveOpts soakRun::options(soakRun* r) {
  session::sessiontest::LiveOpts o;
  o.Client = {4 << 20, 32 << 20};
  o.Node = {4 << 20, 32 << 20};
  // A client ending with bytes unread resets its connections and the relay
  // then loses the CLOSE it queued: the node gives up on its own soon after.
  o.Grace = 3s;
  o.Configure = [r](session::Config& c) {
    if (c.Role == session::RoleClient) {
      c.Handlers.Datagram = [r](uint64_t flow, const wire::RawAddr&, std::span<const uint8_t> d) {
        if (!datagramValid(flow, d) || flow == 0 || flow > r->t_.dgPerFlow.size()) {
          r->t_.dgBad++;
          return;
        }
        r->t_.dgBack++;
        r->t_.dgPerFlow[flow - 1]++;
      };
      return;
    }
    // The node echoes every datagram from where it was sent.
    c.Handlers.Datagram = [r](uint64_t flow, const wire::RawAddr& dst, std::span<const uint8_t> d) {
      r->t_.dgAtNode++;
      if (auto e = r->p_.Node->SendDatagram(flow, dst.Addr(), d); !e) {
        r->t_.dgNodeRefused++;
        std::lock_guard lock(r->t_.mu);
        r->t_.dgNodeErr = e.error().Message();
      }
    };
  };
  return o;
}

soakRun::soakRun()
    : p_(options(this)),
      echo_(appLoops_.At(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      inbound_(p_.Loops.At(2), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  t_.dgPerFlow = std::vector<std::atomic<uint64_t>>(static_cast<size_t>(opts.flows));
  std::tie(ctx_, cancel_) = rt::WithCancel(rt::Background());
  auto ex = relayLoops_.At(0).get_executor();
  for (size_t i = 0; i < 2; i++) {
    auto to = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), node_.allPorts[i]);
    udpRelays_[i] = netsim::Relay::Start(ex, to, 11 + i).value();
    udpRelays_[i]->Set(lossy);
  }
  tcpRelay_ = netsim::TCPRelay::Start(ex, p_.Straight.Listening()).value();
  tcpRelay_->SetNext({.Delay = 1ms});
  p_.Straight.DialVia(tcpRelay_->Addr());
  // Every UDP carrier gets a number of its own, and the stream carriers'
  // numbers stay clear of them.
  node_.reg->carrierStep = 1;
  p_.Number = 1 << 20;
  auto nodeEx = node_.loops.At(1).get_executor();
  node_.onAttach = [this, nodeEx](std::shared_ptr<carrier::NodeUDPConn> c) {
    auto nc = std::make_shared<session::sessiontest::NodeUDPCarrier>(std::move(c), nodeEx);
    if (!p_.Node->Attach(nc)) (void)nc->Close();
  };
  p_.Serve = [this](session::StreamPtr st) { return serveNode(this, st); };
  apps_.Go("echo accept", appLoops_.At(0).get_executor(), [this] { return acceptEcho(this); });
  apps_.Go("inbound accept", p_.Loops.At(2).get_executor(), [this] { return acceptInbound(this); });
}

soakRun::~soakRun() {
  // After a failure, whatever still runs is cut short.
  cancel_();
  stopDatagrams_ = true;
  closeListeners();
  p_.End();
  relays_.WaitBlocking();
  apps_.WaitBlocking();
  tcpRelay_->Close();
  for (auto& r : udpRelays_) r->Close();
  for (auto& s : slots_)
    if (s.udp) (void)s.udp->Close();
}

asio::awaitable<void> soakRun::echoServe(tcp::socket sock) {
  std::vector<uint8_t> buf(16384);
  boost::system::error_code ec;
  for (;;) {
    size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // The client's half-close comes back as ours.
  sock.shutdown(tcp::socket::shutdown_send, ec);
  // Waits for the other end to close, so that our close resets nothing.
  (void)co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> soakRun::acceptEcho(soakRun* r) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await r->echo_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto fn = [sock = std::make_shared<tcp::socket>(std::move(s))]() { return echoServe(std::move(*sock)); };
    r->apps_.Go("echo", r->appLoops_.At(0).get_executor(), fn);
  }
}

// The client's end: every accepted connection opens a stream to the echo
// server's stand-in address and is relayed into it.
asio::awaitable<void> soakRun::acceptInbound(soakRun* r) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await r->inbound_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    auto st = r->p_.Client->OpenStream(echoWire, true, nullptr);
    if (!st) {
      r->t_.fail("open: " + st.error().Message());
      continue;
    }
    netconn::ConnPtr conn = netconn::TCPConn::New(std::move(s));
    auto fn = [r, st = *st, conn]() {
      return session::Relay(r->ctx_, r->relays_, st, conn, wire::CodeConnectionReset);
    };
    r->relays_.Go("client relay", r->p_.Loops.At(2).get_executor(), fn);
  }
}

// The node's end: dials the echo server and relays the stream into it.
asio::awaitable<void> soakRun::serveNode(soakRun* r, session::StreamPtr st) {
  if (st->Addr().Port != echoWire.Port) {
    st->Reset(wire::CodeDialRefused);
    co_return;
  }
  auto c = co_await netconn::DialTCP(r->ctx_, "127.0.0.1:" + std::to_string(r->echo_.local_endpoint().port()));
  if (!c) {
    st->Reset(wire::CodeDialRefused);
    co_return;
  }
  st->Establish();
  co_await session::Relay(r->ctx_, r->relays_, st, *c, wire::CodeConnectionReset);
}

asio::awaitable<void> soakRun::appWrite(tcp::socket* sock, uint64_t seed, uint64_t n, bool* ok) {
  std::vector<uint8_t> buf(24000);
  boost::system::error_code ec;
  for (uint64_t at = 0; at < n;) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - at));
    for (size_t i = 0; i < k; i++) buf[i] = patternByte(seed, at + i);
    co_await asio::async_write(*sock, asio::buffer(buf.data(), k), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    at += k;
  }
  sock->shutdown(tcp::socket::shutdown_send, ec);
  *ok = !ec;
}

asio::awaitable<void> soakRun::appRead(tcp::socket* sock, uint64_t seed, uint64_t n, soakRun* r) {
  std::vector<uint8_t> buf(32768);
  uint64_t at = 0;
  boost::system::error_code ec;
  for (;;) {
    size_t got = co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    for (size_t i = 0; i < got; i++, at++) {
      if (buf[i] != patternByte(seed, at)) {
        r->t_.fail("connection " + std::to_string(seed) + ": wrong byte at " + std::to_string(at));
        co_return;
      }
    }
    r->t_.echoed += got;
    if (ec) break;
  }
  if (ec != asio::error::eof || at != n) {
    r->t_.fail("connection " + std::to_string(seed) + ": " + std::to_string(at) + " of " + std::to_string(n) +
               " bytes back, then " + ec.message());
    co_return;
  }
  r->t_.connsDone++;
}

asio::awaitable<void> soakRun::appConn(soakRun* r, uint64_t seed, uint64_t n) {
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await sock.async_connect(r->inbound_.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    r->t_.fail("connect: " + ec.message());
    co_return;
  }
  sock.set_option(tcp::no_delay(true));
  bool wrote = false;
  co_await (appWrite(&sock, seed, n, &wrote) && appRead(&sock, seed, n, r));
  if (!wrote) r->t_.fail("connection " + std::to_string(seed) + ": write failed");
}

asio::awaitable<void> soakRun::sendFlow(soakRun* r, uint64_t flow) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (uint64_t k = 0; !r->stopDatagrams_.load(); k++) {
    auto d = datagramOf(flow, k);
    if (r->p_.Client->SendDatagram(flow, dnsWire, d)) {
      r->t_.dgSent++;
    } else {
      r->t_.dgRefused++;
    }
    timer.expires_after(std::chrono::milliseconds(20 + flow % 7));
    co_await timer.async_wait(asio::use_awaitable);
  }
  r->p_.Client->CloseFlow(flow);
}

void soakRun::attach(slot& s) {
  if (s.kind != link::UDP) {
    auto a = p_.Attach(s.kind);
    ASSERT_TRUE(a) << a.error().Message();
    s.relayConn = streamCarriers_++;
    for (int i = 0; i < 5000 && tcpRelay_->Accepted() < streamCarriers_; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tcpRelay_->Accepted(), streamCarriers_);
    return;
  }
  std::array<uint16_t, 2> ports{udpRelays_[0]->Addr().port(), udpRelays_[1]->Addr().port()};
  uint16_t first = ports[slots_.size() % 2];
  auto d = node_.dial(node_.device(), first);
  ASSERT_TRUE(d) << d.error().Message();
  s.udp = std::make_shared<session::sessiontest::UDPCarrier>(d->first, node_.loops.At(0).get_executor());
  s.udp->Inner().SetHopGate(std::make_shared<hopGate>(ports, first, &hops_));
  ASSERT_TRUE(p_.Client->Attach(s.udp));
}

void soakRun::kill(slot& s) {
  killed_++;
  if (s.udp) {
    (void)s.udp->Close();
    return;
  }
  tcpRelay_->Cut(s.relayConn);
}

void soakRun::hopAll() {
  for (auto& s : slots_)
    if (s.udp) s.udp->Inner().Suspect();
}

void soakRun::setBlackHole(bool on) {
  netsim::Impairment imp = lossy;
  if (on) imp.MaxDatagram = blackHole;
  for (auto& r : udpRelays_) r->Set(imp);
}

void soakRun::run() {
  for (link::Kind k : {link::TLS, link::TCP, link::UDP, link::TLS, link::UDP}) {
    slots_.push_back({k});
    attach(slots_.back());
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto start = steady::now();
  for (int f = 1; f <= opts.flows; f++) {
    auto fn = [this, f] { return sendFlow(this, static_cast<uint64_t>(f)); };
    apps_.Go("datagram flow", p_.Loops.At(2).get_executor(), fn);
  }
  const uint64_t per = opts.bytes / static_cast<uint64_t>(opts.conns);
  for (int c = 0; c < opts.conns; c++) {
    auto fn = [this, c, per] { return appConn(this, static_cast<uint64_t>(c), per); };
    apps_.Go("app connection", appLoops_.At(1 - c % 2).get_executor(), fn);
  }

  // Every churn interval one slot's carrier dies and a fresh one takes its
  // place, the UDP carriers hop at every other, and for a few intervals the
  // UDP paths swallow large datagrams.
  const auto limit = start + std::chrono::minutes(30);
  size_t turn = 0;
  int round = 0;
  // The first carrier dies early, so that a short run, or a fast build,
  // loses one mid-transfer too.
  auto nextChurn = steady::now() + opts.churn / 6;
  while (t_.connsDone + t_.connsFailed < opts.conns && steady::now() < limit) {
    std::this_thread::sleep_for(20ms);
    if (steady::now() < nextChurn) continue;
    nextChurn = steady::now() + opts.churn;
    round++;
    if (round == 3) setBlackHole(true);
    if (round == 6) setBlackHole(false);
    if (round % 2 == 0) hopAll();
    slot& s = slots_[turn++ % slots_.size()];
    kill(s);
    attach(s);
    if (::testing::Test::HasFatalFailure()) return;
  }
  double secs = std::chrono::duration<double>(steady::now() - start).count();
  stopDatagrams_ = true;

  for (auto& f : t_.failures) ADD_FAILURE() << f;
  EXPECT_EQ(t_.connsFailed.load(), 0);
  EXPECT_EQ(t_.connsDone.load(), opts.conns);
  EXPECT_EQ(t_.echoed.load(), per * static_cast<uint64_t>(opts.conns));

  // The relays end by themselves once both directions of their connection
  // have; the sessions then hold no stream.
  auto drained = [&] {
    return relays_.Running() == 0 && p_.Client->Streams() == 0 && p_.Node->Streams() == 0;
  };
  for (int i = 0; i < 30000 && !drained(); i++) std::this_thread::sleep_for(1ms);
  // The last datagrams come back or are counted as dropped meanwhile.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(relays_.Running(), 0u);
  EXPECT_EQ(p_.Client->Streams(), 0);
  EXPECT_EQ(p_.Node->Streams(), 0);

  EXPECT_EQ(t_.dgBad.load(), 0);
  for (int f = 0; f < opts.flows; f++) EXPECT_GT(t_.dgPerFlow[f].load(), 0u) << "flow " << f + 1;

  auto u0 = udpRelays_[0]->Snapshot(), u1 = udpRelays_[1]->Snapshot();
  uint64_t lost = u0.Up.Lost + u0.Down.Lost + u1.Up.Lost + u1.Down.Lost;
  uint64_t dup = u0.Up.Duplicated + u0.Down.Duplicated + u1.Up.Duplicated + u1.Down.Duplicated;
  uint64_t reord = u0.Up.Reordered + u0.Down.Reordered + u1.Up.Reordered + u1.Down.Reordered;
  uint64_t tooBig = u0.Up.TooBig + u0.Down.TooBig + u1.Up.TooBig + u1.Down.TooBig;
  // The impairments the run is about did happen.
  EXPECT_GT(lost, 0u);
  EXPECT_GT(dup, 0u);
  EXPECT_GT(reord, 0u);
  EXPECT_GT(killed_, 0);

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Where the datagrams that did not come back went, at either end.
  uint64_t counted = 0;
  for (auto* sess : {p_.Client.get(), p_.Node.get()}) {
    auto s = sess->Stats();
    const auto& d = s.Datagrams;
    counted += s.DatagramsExpired + s.DatagramsDisplaced + s.DatagramsNoBudget + s.DatagramsLost + d.BulkExpired +
               d.BulkDisplaced + d.HeldDropped + d.GivenUp;
    std::printf("soak: %s session: %llu carrier deaths, %llu suspects, %llu rescues; datagrams displaced %llu, "
                "without budget %llu, expired %llu, lost %llu, bulk expired %llu, bulk displaced %llu, held and "
                "dropped %llu, given up %llu\n",
                sess == p_.Client.get() ? "client" : "node", static_cast<unsigned long long>(s.Deaths),
                static_cast<unsigned long long>(s.Suspects), static_cast<unsigned long long>(s.Rescues),
                static_cast<unsigned long long>(s.DatagramsDisplaced),
                static_cast<unsigned long long>(s.DatagramsNoBudget),
                static_cast<unsigned long long>(s.DatagramsExpired), static_cast<unsigned long long>(s.DatagramsLost),
                static_cast<unsigned long long>(d.BulkExpired), static_cast<unsigned long long>(d.BulkDisplaced),
                static_cast<unsigned long long>(d.HeldDropped), static_cast<unsigned long long>(d.GivenUp));
  }
  EXPECT_LE(t_.dgSent.load() - t_.dgBack.load(), counted) << "datagrams lost without a count";
  std::printf("soak: datagrams missing %llu, counted as dropped %llu\n",
              static_cast<unsigned long long>(t_.dgSent.load() - t_.dgBack.load()),
              static_cast<unsigned long long>(counted));
  std::printf("soak: datagrams at the node %llu, the node refused %llu to send back (%s)\n",
              static_cast<unsigned long long>(t_.dgAtNode.load()),
              static_cast<unsigned long long>(t_.dgNodeRefused.load()), t_.dgNodeErr.c_str());
  std::printf("soak: %llu bytes each way over %d connections in %.1f s (%.1f MB/s each way), %d carriers killed, "
              "%d hops, UDP relays lost %llu, duplicated %llu, reordered %llu, too big %llu; datagrams sent %llu, "
              "refused %llu, echoed back %llu; peak RSS %ld KiB\n",
              static_cast<unsigned long long>(t_.echoed.load()), opts.conns, secs,
              static_cast<double>(t_.echoed.load()) / secs / 1e6, killed_, hops_.load(),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(dup),
              static_cast<unsigned long long>(reord), static_cast<unsigned long long>(tooBig),
              static_cast<unsigned long long>(t_.dgSent.load()), static_cast<unsigned long long>(t_.dgRefused.load()),
              static_cast<unsigned long long>(t_.dgBack.load()), ru.ru_maxrss);

  // Both sessions end; every buffer they took goes back to the budgets.
  stop();
  p_.End();
  relays_.WaitBlocking();
  EXPECT_EQ(p_.ClientBudget->Used(), 0);
  EXPECT_EQ(p_.NodeBudget->Used(), 0);
}

void soakRun::stop() {
  stopDatagrams_ = true;
  closeListeners();
  apps_.WaitBlocking();
}

// Closes each listener on its loop and waits for that: the destructor,
// which calls this again, goes on to destroy the listeners.
void soakRun::closeListeners() {
  auto echo = asio::post(appLoops_.At(0), asio::use_future([this] { echo_.close(); }));
  auto inbound = asio::post(p_.Loops.At(2), asio::use_future([this] { inbound_.close(); }));
  echo.get();
  inbound.get();
}

TEST(Soak, EverythingArrivesAndNothingIsLeftBehind) {
  soakRun r;
  r.run();
}

}  // namespace
}  // namespace vrx::soak

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using vrx::soak::opts;
  if (const char* v = std::getenv("VRX_SOAK_BYTES")) opts.bytes = vrx::soak::parseSize(v);
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&](const char* name) -> const char* {
      size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = val("--bytes=")) {
      opts.bytes = vrx::soak::parseSize(v);
    } else if (const char* v = val("--conns=")) {
      opts.conns = std::max(1, std::atoi(v));
    } else if (const char* v = val("--flows=")) {
      opts.flows = std::max(1, std::atoi(v));
    } else if (const char* v = val("--churn-ms=")) {
      opts.churn = std::chrono::milliseconds(std::max(100, std::atoi(v)));
    } else {
      std::fprintf(stderr, "soak: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
