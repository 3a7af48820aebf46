// The client's node connection against a real vrx-node on loopback: made
// from the link that init printed, it reaches a local web server and an
// echo server through the node, keeps its streams while a carrier dies,
// reacts to the network's events, comes back after the node restarts and
// stops when the node revokes the device. The probe tells a working link
// from a wrong secret, a revoked device and a port where nothing listens.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/client/node.h"
#include "engine/internal/client/probe.h"
#include "engine/internal/link/link.h"
#include "engine/internal/netsim/relay.h"
#include "engine/internal/node/devices.h"
#include "engine/internal/node/testutil.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/stream.h"
#include "tests/nodeproc.h"

namespace vrx::client {
namespace nodeclienttest {

using namespace std::chrono_literals;
using namespace nodeproc;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Remembers every connection it dialed, so that a test can kill carriers.
class recordingDialer final : public carrier::Dialer {
 public:
  asio::awaitable<Result<netconn::ConnPtr>> DialContext(Context ctx, std::string network,
                                                        std::string address) override {
    auto c = co_await d_.DialContext(std::move(ctx), std::move(network), std::move(address));
    if (c) {
      std::lock_guard lock(mu_);
      conns_.push_back(*c);
    }
    co_return c;
  }
  size_t dialed() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  std::vector<netconn::ConnPtr> conns() {
    std::lock_guard lock(mu_);
    return conns_;
  }

 private:
  directDialer d_;
  std::mutex mu_;
  std::vector<netconn::ConnPtr> conns_;
};

// Reads every connection to its end and drops the bytes.
asio::awaitable<void> serveSink(tcp::acceptor* a) {
  for (;;) {
    auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto drain = [](tcp::socket s) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
      }
    };
    asio::co_spawn(a->get_executor(), drain(std::move(s)), asio::detached);
  }
}

// A running vrx-node made by init, with a web server, an echo server and a
// sink on loopback for the node to reach.
struct world {
  vrx::node::testutil::TempDir dir;
  rt::Loops loops{3};
  // The relays' own loop: the web server's loop is busy making bodies while
  // a download runs, and a relay behind it would add that to every trip.
  rt::Loops relayLoop{1};
  tcp::acceptor web{loops.At(2), {asio::ip::address_v4::loopback(), 0}};
  // Takes uploads and forgets them.
  tcp::acceptor sink{loops.At(2), {asio::ip::address_v4::loopback(), 0}};
  udp::socket echo{loops.At(2), {asio::ip::address_v4::loopback(), 0}};
  uint16_t tlsPort = 0, tcpPort = 0;
  std::string cfg, sock;
  link::Link link;
  running node;
  // The node's UDP ports, each reached through an impairment relay of its
  // own.
  std::vector<uint16_t> udpPorts;
  std::map<uint16_t, std::unique_ptr<netsim::Relay>> relays;

  Error init(size_t udp = 0) {
    asio::co_spawn(loops.At(2), serveWeb(&web), asio::detached);
    asio::co_spawn(loops.At(2), serveEcho(&echo), asio::detached);
    asio::co_spawn(loops.At(2), serveSink(&sink), asio::detached);
    const auto tcpPorts = freePorts(loops.At(2), 2);
    tlsPort = tcpPorts[0];
    tcpPort = tcpPorts[1];
    std::string ports = "tls:" + std::to_string(tlsPort) + ",tcp:" + std::to_string(tcpPort);
    while (udpPorts.size() < udp) {
      const uint16_t p = freePort(loops.At(2));
      if (std::find(udpPorts.begin(), udpPorts.end(), p) != udpPorts.end()) continue;
      udpPorts.push_back(p);
      ports += ",udp:" + std::to_string(p);
    }
    cfg = dir.file("etc/node.json");
    sock = dir.file("run/control.sock");
    auto r = program(dir.path(), {"init", "--host", "127.0.0.1", "--ports", ports, "--allow-private", "--config", cfg});
    if (r.status != 0) return errs::New("init: " + r.failure());
    auto l = link::Parse(r.out.substr(0, r.out.find('\n')));
    if (!l) return l.error();
    link = *l;
    for (uint16_t p : udpPorts) {
      auto rl = netsim::Relay::Start(relayLoop.At(0).get_executor(), {asio::ip::address_v4::loopback(), p}, p);
      if (!rl) return rl.error();
      relays[p] = std::move(*rl);
    }
    return start();
  }
  // Every UDP datagram between device and node is lost, or none.
  void blockUDP(bool block) {
    for (auto& [p, r] : relays) r->Set(block ? netsim::Impairment{.Loss = 1} : netsim::Impairment{});
  }
  // The device's UDP sockets reach each node port through its relay.
  carrier::DialFunc dialUDP() {
    return [this](asio::any_io_executor ex, const carrier::UDPAddr& to) {
      auto it = relays.find(to.port());
      return carrier::dialOutbound(std::move(ex), it == relays.end() ? to : it->second->Addr());
    };
  }
  // The node logs its debug lines too, for a test whose failure must show
  // the node's side.
  bool debug = false;
  Error start() {
    std::vector<std::string> extra;
    if (debug) extra.push_back("--debug");
    if (!startNode(node, dir.path(), cfg, sock, extra)) return errs::New("the node did not start: " + log());
    return {};
  }
  std::string log() const { return vrx::node::testutil::readFile(node.err); }

  ~world() {
    relays.clear();
    relayLoop.Stop();
    node.kill();
    // Closed on the loop that serves them, which may be inside an accept or
    // a receive on them.
    asio::post(loops.At(2), asio::use_future([this] {
      boost::system::error_code ec;
      web.close(ec);
      sink.close(ec);
      echo.close(ec);
    })).wait();
    loops.Stop();
  }
};

// A Node of a device of its own, run on the world's loops until the end.
struct device {
  world& w;
  handshake::KeyPair key = *handshake::GenerateKeyPair();
  std::shared_ptr<recordingDialer> dialer = std::make_shared<recordingDialer>();
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  std::mutex mu;
  std::map<uint64_t, std::vector<std::vector<uint8_t>>> back;
  std::atomic<int> revokedCalls{0};
  std::unique_ptr<Node> node;
  std::function<void()> cancel;
  std::future<void> ran;

  explicit device(world& wd, std::function<void(Options&)> tune = {}) : w(wd) {
    Options o;
    o.Link = w.link;
    o.Device = key;
    o.DeviceName = "node client test";
    o.Dialer = dialer;
    o.Log = log;
    o.Executor = w.loops.At(0).get_executor();
    o.Loops = &w.loops;
    o.OnDatagram = [this](uint64_t flow, const wire::RawAddr&, std::span<const uint8_t> p) {
      std::lock_guard lock(mu);
      back[flow].emplace_back(p.begin(), p.end());
    };
    o.OnRevoked = [this](const link::Link&) { revokedCalls++; };
    o.DialUDP = w.dialUDP();
    if (tune) tune(o);
    node = std::make_unique<Node>(std::move(o));
    auto [ctx, c] = rt::WithCancel(Context());
    cancel = c;
    ran = asio::co_spawn(w.loops.At(0), node->Run(ctx), asio::use_future);
  }
  ~device() { stop(); }
  bool stop() {
    if (!ran.valid()) return true;
    cancel();
    bool ended = ran.wait_for(30s) == std::future_status::ready;
    if (ended) ran.get();
    return ended;
  }

  bool usable(std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return node->Health().first; }, limit);
  }
  bool carriers(int n, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return node->Status().Carriers == n; }, limit);
  }
  bool echoed(uint64_t flow, const std::vector<uint8_t>& d) {
    std::lock_guard lock(mu);
    for (const auto& got : back[flow])
      if (got == d) return true;
    return false;
  }
};

// Fetches /size through a stream the node connection opened; checks the
// body byte for byte.
asio::awaitable<Result<size_t>> fetchVia(Node* n, uint16_t port, size_t size) {
  auto st = n->TryOpen(*wire::HostAddr("127.0.0.1", port), false, nullptr);
  if (!st) co_return st.error();
  co_return co_await getChecked(*st, size);
}

Result<size_t> fetch(world& w, device& d, size_t size) {
  auto f = asio::co_spawn(w.loops.At(1), fetchVia(d.node.get(), w.web.local_endpoint().port(), size),
                          asio::use_future);
  return within(f);
}

// Sends one datagram of each flow until its echo came back.
::testing::AssertionResult datagramsEchoed(world& w, device& d, uint64_t round) {
  auto dst = *wire::HostAddr("127.0.0.1", w.echo.local_endpoint().port());
  for (uint64_t f = 1; f <= 3; f++) {
    auto p = datagramOf(f, round);
    bool ok = false;
    for (int attempt = 0; attempt < 50 && !ok; attempt++) {
      if (auto s = d.node->TrySendDatagram(f, dst, p); !s)
        return ::testing::AssertionFailure() << "flow " << f << ": " << s.error().Message();
      ok = eventually([&] { return d.echoed(f, p); }, 200ms);
    }
    if (!ok) return ::testing::AssertionFailure() << "flow " << f << " round " << round << ": no echo";
  }
  return ::testing::AssertionSuccess();
}

// Below, beside the other snapshots of a device.
std::string described(device& d);

TEST(NodeClient, ConnectsCarriesAndRecovers) {
  world w;
  ASSERT_FALSE(w.init()) << w.log();
  device d(w);
  ASSERT_TRUE(d.usable()) << d.node->Status().Reason << "\n" << w.log();
  ASSERT_TRUE(d.carriers(3)) << d.node->Status().Carriers;

  // The snapshot: a session over both stream transports, in TCP mode since
  // UDP is not offered, with the node's report of its private destinations.
  ASSERT_TRUE(eventually([&] { return d.node->Status().Private == "allowed"; }));
  {
    auto st = d.node->Status();
    EXPECT_EQ(st.State, "connected");
    EXPECT_EQ(st.Mode, "tcp");
    EXPECT_EQ(st.ModeReason, "the node offers no udp");
    EXPECT_FALSE(st.NoEgress);
    ASSERT_EQ(st.CarrierList.size(), 3u);
    std::set<std::pair<uint8_t, uint16_t>> kinds;
    for (const auto& c : st.CarrierList) kinds.insert({c.Kind, c.NodePort});
    EXPECT_TRUE(kinds.contains({kindTLS, w.tlsPort}));
    EXPECT_TRUE(kinds.contains({kindTCP, w.tcpPort}));
  }
  EXPECT_GE(d.log->Count("node connection"), 1u);
  EXPECT_EQ(d.log->Count("session established"), 1u);

  // Streams and datagram flows through the node.
  {
    std::vector<std::future<Result<size_t>>> got;
    for (size_t i = 0; i < 6; i++)
      got.push_back(asio::co_spawn(w.loops.At(1),
                                   fetchVia(d.node.get(), w.web.local_endpoint().port(), 100000 + i * 4099),
                                   asio::use_future));
    for (auto& g : got) {
      auto r = within(g);
      ASSERT_TRUE(r) << r.error().Message() << "\n" << w.log();
    }
    ASSERT_TRUE(datagramsEchoed(w, d, 0));
    uint64_t sent = 0, received = 0;
    for (const auto& c : d.node->Status().CarrierList) {
      sent += c.Sent;
      received += c.Received;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_GT(received, 600000u);
  }

  // A carrier killed under a running download: the download completes
  // whole and a new carrier takes the dead one's place.
  {
    auto big = asio::co_spawn(w.loops.At(1), fetchVia(d.node.get(), w.web.local_endpoint().port(), 8 << 20),
                              asio::use_future);
    std::this_thread::sleep_for(50ms);
    const size_t before = d.dialer->dialed();
    auto conns = d.dialer->conns();
    (void)conns[conns.size() - 1]->Close();
    auto r = within(big);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(eventually([&] { return d.dialer->dialed() > before; }));
    EXPECT_TRUE(d.carriers(3));
    ASSERT_TRUE(datagramsEchoed(w, d, 1));
  }

  // A route change renews every carrier while the session stays up.
  {
    const size_t before = d.dialer->dialed(), lost = d.log->Count("carrier lost");
    d.node->RouteChanged();
    EXPECT_TRUE(eventually([&] { return d.dialer->dialed() >= before + 3; }));
    // Renewed once the three old carriers left the session, which they do
    // once new ones took their places: until then the session still counts
    // three carriers, the old ones, while the new ones finish their
    // handshakes.
    EXPECT_TRUE(eventually([&] { return d.log->Count("carrier lost") >= lost + 3; }, 60s)) << described(d);
    EXPECT_TRUE(d.carriers(3));
    EXPECT_EQ(d.log->Count("the default route changed; dialing new carriers"), 1u);
    EXPECT_EQ(d.log->Count("session established"), 1u);
    ASSERT_TRUE(fetch(w, d, 300000));
  }

  // The local address of every carrier goes away: all are closed, and new
  // ones are dialed.
  {
    const size_t before = d.dialer->dialed();
    d.node->AddressRemoved(asio::ip::make_address("::ffff:127.0.0.1"));
    const std::string removed = "a local address was removed; closing the carriers bound to it";
    EXPECT_TRUE(eventually([&] { return d.log->Count(removed) == 1; }));
    EXPECT_TRUE(eventually([&] { return d.dialer->dialed() >= before + 3; }))
        << d.dialer->dialed() - before << " dialed since; closed: "
        << (d.log->Count(removed) ? d.log->Find(removed)[0].Get("carriers") : "none") << "\n"
        << described(d);
    EXPECT_TRUE(d.usable());
    EXPECT_TRUE(d.carriers(3));
    ASSERT_TRUE(fetch(w, d, 200000));
  }

  // Offline pauses dialing; online resumes it; neither says anything twice.
  {
    d.node->SetOnline(false);
    d.node->SetOnline(false);
    d.node->SetOnline(true);
    d.node->SetOnline(true);
    EXPECT_EQ(d.log->Count("no network; dialing paused"), 1u);
    EXPECT_EQ(d.log->Count("the network is back; dialing"), 1u);
  }

  // The watchdog's probe is answered by a whole round.
  {
    auto [pctx, pcancel] = rt::WithTimeout(Context(), 10s);
    auto pf = asio::co_spawn(w.loops.At(1), d.node->Probe(pctx), asio::use_future);
    auto pr = within(pf);
    EXPECT_TRUE(pr) << pr.error().Message();
    pcancel();
  }

  // The node is killed and comes back: the session is lost and a new one
  // carries new streams.
  {
    w.node.kill();
    EXPECT_TRUE(eventually([&] { return !d.node->Health().first; }));
    ASSERT_FALSE(w.start());
    EXPECT_TRUE(d.usable(60s)) << d.node->Status().Reason << "\n" << w.log();
    EXPECT_TRUE(eventually([&] { return d.log->Count("session established") == 2; }));
    ASSERT_TRUE(fetch(w, d, 250000));
    ASSERT_TRUE(datagramsEchoed(w, d, 2));
  }

  // Revoked: the connection stops and says why, and nothing is dialed.
  {
    auto rv = program(w.dir.path(), {"devices", "revoke", "--config", w.cfg, "--control", w.sock, "--",
                                     vrx::node::keyText(d.key.Public)});
    ASSERT_EQ(rv.status, 0) << rv.err;
    ASSERT_TRUE(eventually([&] { return d.node->State() == "revoked"; })) << d.node->State();
    auto st = d.node->Status();
    EXPECT_EQ(st.Reason, "this device was revoked by the node");
    EXPECT_EQ(st.Carriers, 0);
    EXPECT_TRUE(d.node->Rejected());
    EXPECT_TRUE(eventually([&] { return d.revokedCalls == 1; }));
    auto open = d.node->TryOpen(*wire::HostAddr("127.0.0.1", 80), false, nullptr);
    ASSERT_FALSE(open);
    EXPECT_TRUE(errs::Is(open.error(), ErrRevoked));
    EXPECT_TRUE(errs::Is(d.node->TrySendDatagram(1, *wire::HostAddr("127.0.0.1", 80), datagramOf(1, 1)).error(),
                         ErrUnavailable));
    const size_t dialed = d.dialer->dialed();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.dialer->dialed(), dialed);
  }
  EXPECT_TRUE(d.stop());
}

ProbeResult probe(world& w, const link::Link& l, const handshake::KeyPair& key, std::chrono::seconds limit = 12s) {
  ProbeOptions o;
  o.Link = l;
  o.Device = key;
  o.DeviceName = "probe";
  o.Dialer = std::make_shared<directDialer>();
  auto [ctx, cancel] = rt::WithTimeout(Context(), limit);
  auto f = asio::co_spawn(w.loops.At(0), Probe(ctx, o), asio::use_future);
  auto r = f.get();
  cancel();
  return r;
}

std::map<uint16_t, ProbePort> byPort(const ProbeResult& r) {
  std::map<uint16_t, ProbePort> out;
  for (const auto& p : r.Ports) out[p.Port] = p;
  return out;
}

TEST(NodeClient, ProbeTellsWhatWorks) {
  world w;
  ASSERT_FALSE(w.init()) << w.log();
  auto key = *handshake::GenerateKeyPair();

  // Reachable: the node refuses only the session that does not exist.
  auto ok = byPort(probe(w, w.link, key));
  for (uint16_t port : {w.tlsPort, w.tcpPort}) {
    EXPECT_EQ(ok[port].Code, "ok") << ok[port].Message;
    EXPECT_GT(ok[port].RTT, rt::Duration(0));
    EXPECT_EQ(ok[port].Addr, asio::ip::make_address("127.0.0.1"));
  }

  // A secret the node never gave out meets silence.
  {
    link::Link wrong = w.link;
    wrong.Secret = *secret::RandomKey();
    auto r = byPort(probe(w, wrong, key, 3s));
    for (uint16_t port : {w.tlsPort, w.tcpPort}) {
      EXPECT_EQ(r[port].Code, "silent") << port << ": " << r[port].Message;
      EXPECT_FALSE(r[port].Message.empty());
    }
  }

  // Nothing listening.
  {
    link::Link none = w.link;
    none.Transports = {{link::TCP, freePort(w.loops.At(0)), 0}};
    auto r = probe(w, none, key);
    ASSERT_EQ(r.Ports.size(), 1u);
    EXPECT_EQ(r.Ports[0].Code, "refused") << r.Ports[0].Message;
  }

  // Revoked: with the link the node shows now, the probe hears the refusal.
  {
    auto rv = program(w.dir.path(), {"devices", "revoke", "--config", w.cfg, "--control", w.sock, "--",
                                     vrx::node::keyText(key.Public)});
    ASSERT_EQ(rv.status, 0) << rv.err;
    auto shown = program(w.dir.path(), {"link", "--config", w.cfg});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto now = link::Parse(shown.out.substr(0, shown.out.find('\n')));
    ASSERT_TRUE(now) << shown.out;
    auto r = byPort(probe(w, *now, key));
    for (uint16_t port : {w.tlsPort, w.tcpPort}) EXPECT_EQ(r[port].Code, "revoked") << r[port].Message;
  }
}

// Live UDP and stream carriers in the snapshot, draining ones left out.
struct carrierCount {
  int udp = 0, stream = 0;
  std::set<uint16_t> udpPorts;
};
carrierCount liveCarriers(device& d) {
  carrierCount n;
  for (const auto& c : d.node->Status().CarrierList) {
    if (c.Draining) continue;
    if (c.Kind == kindUDP) {
      n.udp++;
      n.udpPorts.insert(c.NodePort);
    } else {
      n.stream++;
    }
  }
  return n;
}

uint64_t udpReceived(device& d) {
  uint64_t n = 0;
  for (const auto& c : d.node->Status().CarrierList)
    if (c.Kind == kindUDP) n += c.Received;
  return n;
}

// The connection's state, its carriers and the last lines of its log.
std::string described(device& d) {
  auto st = d.node->Status();
  std::string out = st.State + " " + st.Mode + " (" + st.ModeReason + "): " + describe(st.CarrierList);
  auto recs = d.log->Records();
  const size_t shown = 60;
  out += "\nlast " + std::to_string(std::min(recs.size(), shown)) + " of " + std::to_string(recs.size()) + " log lines:";
  for (size_t i = recs.size() > shown ? recs.size() - shown : 0; i < recs.size(); i++)
    out += "\n  " + logx::FormatRecord(recs[i].level, recs[i].msg, recs[i].attrs);
  return out;
}

// The last n lines of a log.
std::string lastLines(const std::string& text, size_t n) {
  size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') start--;
  for (; n > 0; n--) {
    if (start == 0) return text;
    const size_t nl = text.rfind('\n', start - 1);
    if (nl == std::string::npos) return text;
    start = nl;
  }
  return text.substr(start + 1);
}

TEST(NodeClient, UDPCarriersCarryAndSurviveALostPort) {
  world w;
  w.debug = true;
  // Two ports beyond the three carriers: the carrier on the lost port hops
  // to a free one, and a hop that times out on a loaded machine marks its
  // port bad, which must still leave one to go to.
  ASSERT_FALSE(w.init(5)) << w.log();
  device d(w, [](Options& o) { o.Mode = "udp"; });
  ASSERT_TRUE(d.usable()) << d.node->Status().Reason << "\n" << w.log();
  ASSERT_TRUE(eventually([&] {
    auto n = liveCarriers(d);
    return n.udp == 3 && n.stream == 1;
  })) << described(d);
  {
    auto st = d.node->Status();
    EXPECT_EQ(st.Mode, "udp");
    EXPECT_EQ(st.ModeReason, "carriers.mode is udp");
    // Each UDP carrier on a node port of its own.
    EXPECT_EQ(liveCarriers(d).udpPorts.size(), 3u);
  }

  // Streams and datagram flows, byte for byte, over the UDP carriers. On a
  // loaded machine a UDP carrier may turn suspect for a moment, and the
  // streams it carried then finish over the stream carrier, so downloads go
  // on until 2 MiB came over UDP.
  {
    for (int round = 0; round < 8 && udpReceived(d) <= uint64_t(2 << 20); round++) {
      std::vector<std::future<Result<size_t>>> got;
      for (size_t i = 0; i < 4; i++)
        got.push_back(asio::co_spawn(w.loops.At(1),
                                     fetchVia(d.node.get(), w.web.local_endpoint().port(), (1 << 20) + i * 4099),
                                     asio::use_future));
      for (auto& g : got) {
        auto r = within(g);
        ASSERT_TRUE(r) << r.error().Message() << "\n" << described(d);
      }
    }
    EXPECT_GT(udpReceived(d), uint64_t(2 << 20)) << described(d);
    ASSERT_TRUE(datagramsEchoed(w, d, 0));
  }

  // The relay drops every datagram of one port under a running download:
  // the download completes whole and three UDP carriers go on, none on the
  // lost port.
  {
    const uint16_t lost = *liveCarriers(d).udpPorts.begin();
    auto big = asio::co_spawn(w.loops.At(1), fetchVia(d.node.get(), w.web.local_endpoint().port(), 8 << 20),
                              asio::use_future);
    std::this_thread::sleep_for(50ms);
    w.relays[lost]->Set({.Loss = 1});
    auto r = within(big);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << described(d);
    EXPECT_TRUE(eventually([&] {
      auto n = liveCarriers(d);
      return n.udp == 3 && !n.udpPorts.contains(lost);
    })) << described(d) << "\nthe lost port: " << lost << "\nthe node's last log lines:\n" << lastLines(w.log(), 40);
    ASSERT_TRUE(fetch(w, d, 500000));
    ASSERT_TRUE(datagramsEchoed(w, d, 1));
  }
  EXPECT_EQ(d.log->Count("session established"), 1u);
  EXPECT_TRUE(d.stop());
}

// One long upload through the node into the world's sink, on a loop of the
// world, until stopped: a transfer that lasts, as a large file's does, and
// that the carriers hold back rather than its source or its sink.
struct longUpload {
  world& w;
  device& d;
  std::atomic<bool> done{false};
  std::future<Result<size_t>> ran;

  longUpload(world& wd, device& dv) : w(wd), d(dv) {
    ran = asio::co_spawn(w.loops.At(1), run(), asio::use_future);
  }
  ~longUpload() { (void)stop(); }
  asio::awaitable<Result<size_t>> run() {
    auto st = d.node->TryOpen(*wire::HostAddr("127.0.0.1", w.sink.local_endpoint().port()), false, nullptr);
    if (!st) co_return st.error();
    std::vector<uint8_t> chunk(64 << 10, 0x5a);
    size_t sent = 0;
    while (!done) {
      auto n = co_await (*st)->Write(chunk);
      if (!n) co_return n.error();
      sent += *n;
    }
    (void)(*st)->Close();
    co_return sent;
  }
  // The bytes written.
  Result<size_t> stop() {
    done = true;
    if (!ran.valid()) return size_t{0};
    return within(ran);
  }
};

// The engine's memory of carrier modes, with the network the device is on
// set by the test.
class netMemory final : public ModeMemory {
 public:
  std::pair<ModeRecord, bool> Load(const NetworkID& net, std::string_view nodeID) override {
    std::lock_guard lock(mu_);
    auto it = recs_.find({net.Bytes, std::string(nodeID)});
    if (it == recs_.end()) return {ModeRecord{}, false};
    return {it->second, true};
  }
  NetworkID Network(const boost::asio::ip::address&) override {
    std::lock_guard lock(mu_);
    return net_;
  }
  void Store(const NetworkID& net, std::string_view nodeID, const ModeRecord& rec) override {
    std::lock_guard lock(mu_);
    recs_[{net.Bytes, std::string(nodeID)}] = rec;
  }
  void use(uint8_t id) {
    std::lock_guard lock(mu_);
    net_ = NetworkID{};
    net_.Bytes[0] = id;
  }
  std::string mode(uint8_t id, std::string_view nodeID) {
    NetworkID n;
    n.Bytes[0] = id;
    return Load(n, nodeID).first.Mode;
  }

 private:
  std::mutex mu_;
  NetworkID net_;
  std::map<std::pair<std::array<uint8_t, 16>, std::string>, ModeRecord> recs_;
};

// A fake clock that runs five times as fast as real time, so that the
// node's loop turns, and jumps over a long timer when the test says so. It
// starts at the real time: the sockets' deadlines that the node derives from
// it are real times, and only ever later than they would be.
struct fastClock {
  rt::FakeClock clock{rt::RealClock().Now()};
  std::atomic<bool> done{false};
  std::thread ticker{[this] {
    while (!done) {
      std::this_thread::sleep_for(10ms);
      clock.Advance(50ms);
    }
  }};
  ~fastClock() {
    done = true;
    ticker.join();
  }
};

TEST(NodeClient, CarrierModeFollowsUDPPerNetwork) {
  world w;
  ASSERT_FALSE(w.init(4)) << w.log();
  fastClock fc;
  netMemory memory;
  memory.use(1);
  w.blockUDP(true);
  device d(w, [&](Options& o) {
    o.Time = &fc.clock;
    o.Memory = &memory;
    o.NodeID = "node-1";
  });

  // Network 1 drops UDP: the racing round gives up on it while the stream
  // carrier answered, and the verdict is remembered.
  ASSERT_TRUE(d.usable()) << d.node->Status().Reason << "\n" << w.log();
  ASSERT_TRUE(eventually([&] { return d.node->Status().Mode == "tcp"; })) << described(d);
  EXPECT_TRUE(d.node->Status().ModeReason.starts_with("udp handshake unanswered on")) << described(d);
  EXPECT_TRUE(eventually([&] { return memory.mode(1, "node-1") == "tcp"; }));
  ASSERT_TRUE(fetch(w, d, 300000));

  // Network 2 passes UDP: UDP mode with its UDP carriers.
  w.blockUDP(false);
  memory.use(2);
  d.node->NetworkChanged();
  ASSERT_TRUE(eventually([&] { return d.node->Status().Mode == "udp" && liveCarriers(d).udp == 3; }))
      << described(d);
  ASSERT_TRUE(fetch(w, d, 1 << 20));
  ASSERT_TRUE(datagramsEchoed(w, d, 0));
  EXPECT_TRUE(eventually([&] { return memory.mode(2, "node-1") == "udp"; }));

  // Back on network 1: its verdict holds at once.
  w.blockUDP(true);
  memory.use(1);
  d.node->NetworkChanged();
  ASSERT_TRUE(eventually([&] { return d.node->Status().Mode == "tcp"; })) << described(d);
  EXPECT_TRUE(d.node->Status().ModeReason.starts_with("remembered for this network: udp handshake unanswered"))
      << described(d);
  ASSERT_TRUE(fetch(w, d, 300000));

  // UDP passes again: the probe due after the first interval, a long timer
  // skipped on the fake clock, dials and attaches one UDP carrier beside the
  // stream carriers.
  w.blockUDP(false);
  fc.clock.Advance(DefaultModeTiming().ProbeFirst + 1s);
  ASSERT_TRUE(eventually([&] { return d.log->Count("udp probe carrier attached") == 1; })) << described(d);
  EXPECT_TRUE(d.node->Status().Probing) << described(d);
  EXPECT_EQ(d.node->Status().Mode, "tcp");
  EXPECT_TRUE(eventually([&] { return liveCarriers(d).udp == 1; })) << described(d);

  // An upload keeps the carriers busy, the probe carrier among them; once
  // that carrier has held up for its proof time (skipped) and carried
  // enough, the mode returns to UDP and the network remembers it.
  {
    longUpload load(w, d);
    fc.clock.Advance(DefaultModeTiming().ProbeProof);
    EXPECT_TRUE(eventually([&] { return d.log->Count("udp probe passed") == 1; }, 90s)) << described(d);
    auto got = load.stop();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_GE(*got, probeBytes);
  }
  ASSERT_EQ(d.log->Count("udp probe passed"), 1u) << described(d);
  EXPECT_TRUE(d.log->Find("udp probe passed")[0].Get("why").starts_with("held up "));
  {
    auto st = d.node->Status();
    ASSERT_EQ(st.Mode, "udp") << described(d);
    EXPECT_TRUE(st.ModeReason.starts_with("udp probe passed: held up ")) << st.ModeReason;
    EXPECT_FALSE(st.Probing);
    auto switched = d.log->Find("carrier mode switched");
    ASSERT_FALSE(switched.empty());
    EXPECT_EQ(switched.back().Get("mode"), "udp");
    EXPECT_EQ(switched.back().Get("reason"), st.ModeReason);
  }
  EXPECT_TRUE(eventually([&] { return memory.mode(1, "node-1") == "udp"; }));
  EXPECT_TRUE(eventually([&] { return liveCarriers(d).udp == 3; })) << described(d);
  ASSERT_TRUE(fetch(w, d, 1 << 20));
  EXPECT_TRUE(d.stop());
}

}  // namespace nodeclienttest
}  // namespace vrx::client
