// The direct network code in namespaces the test builds itself: a client
// with two uplinks and a "capture" interface that holds the best default
// route, a router, and a far network with a DNS server.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/internal/dns/msg.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/datagram.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/outbound/ping.h"
#include "engine/internal/outbound/udp.h"
#include "engine/internal/routes/netnstest/netns.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::outbound {
namespace {

namespace nt = netnstest;
namespace ip = asio::ip;
using udp = ip::udp;

using rt::testing::A;

// Runs each test inside the client namespace of one network that is built once and shared by the
// suite. Tests therefore see each other's route changes and must undo them, while the loops and
// the entered namespace are made anew for each test. loadView has to be called by every test that
// wants sockets bound past the capture interface.
class Network : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = nt::Unavailable()) {
      // A machine that cannot make namespaces skips the tests, whereas a network that fails to
      // build makes them fail. The two reasons are kept apart because net is null in both cases.
      skip = *why;
      return;
    }
    net = new Net();
    if (auto r = net->build(); !r) {
      failed = "cannot build the test network: " + r.error().Message();
      delete net;
      net = nullptr;
    }
  }
  static void TearDownTestSuite() {
    // The default view outlives the suite, so the table and the excluded interface set by loadView
    // are cleared here.
    routes::DefaultView().Set(std::nullopt);
    routes::DefaultView().Exclude(0);
    delete net;
    net = nullptr;
  }
  void SetUp() override {
    // Checked before net, since a failed build also leaves net null and would otherwise pass as a
    // skip.
    if (!failed.empty()) FAIL() << failed;
    if (!net) GTEST_SKIP() << skip;
    in = std::make_unique<nt::Enter>(*net->client);
    ASSERT_TRUE(in->ok());
    // Made after entering the namespace: on Linux a new thread starts in the network namespace of
    // the thread that creates it, and sockets opened on the loops must belong to the client.
    loops = std::make_unique<rt::Loops>(1, 1);
  }
  void TearDown() override {
    // The reverse of SetUp, so the loops are gone before the thread leaves the client namespace.
    loops.reset();
    in.reset();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt::testing::RunOn(loops->Next(), std::move(a));
  }

  struct Net {
    std::unique_ptr<nt::Namespace> client, router, up2, capture, far;
    std::unique_ptr<nt::Process> dnsmasq;
    std::filesystem::path dir;
    uint32_t capIndex = 0;

    // Runs the commands in order and stops at the first that fails; later ones may depend on
    // earlier ones, as a route via a gateway needs the address that makes the gateway reachable.
    Result<void> sh(const nt::Namespace& ns, std::initializer_list<const char*> cmds) {
      for (const char* c : cmds) {
        if (auto r = ns.IP(c); !r) return r.error();
      }
      return {};
    }
    Result<void> build() {
      for (auto* p : {&client, &router, &up2, &capture, &far}) {
        auto ns = nt::Namespace::New("out");
        if (!ns) return ns.error();
        *p = std::move(*ns);
      }
      if (auto r = nt::Link(*client, "up1", *router, "down1"); !r) return r;
      if (auto r = nt::Link(*client, "up2", *up2, "down2"); !r) return r;
      if (auto r = nt::Link(*client, "cap", *capture, "capx"); !r) return r;
      if (auto r = nt::Link(*router, "far1", *far, "near"); !r) return r;
      // The lowest metric wins, so an unbound socket takes cap (5) before up1 (100) and up2 (200).
      // With cap hidden, up1 is the best choice. nodad skips duplicate address detection, so the
      // IPv6 addresses can be used at once.
      if (auto r = sh(*client, {"addr add 10.1.0.2/24 dev up1", "addr add 10.2.0.2/24 dev up2",
                                "addr add 198.18.0.1/30 dev cap", "addr add fd01::2/64 dev up1 nodad",
                                "route add default dev cap metric 5",
                                "route add default via 10.1.0.1 dev up1 metric 100",
                                "route add default via 10.2.0.1 dev up2 metric 200",
                                "-6 route add default via fd01::1 dev up1 metric 100"});
          !r) {
        return r;
      }
      // A blackhole route drops packets without any ICMP report, which gives the echo test a
      // destination that stays silent.
      if (auto r = sh(*router, {"addr add 10.1.0.1/24 dev down1", "addr add 10.50.0.1/24 dev far1",
                                "addr add fd01::1/64 dev down1 nodad", "addr add fd50::1/64 dev far1 nodad",
                                "route add blackhole 10.70.0.0/16"});
          !r) {
        return r;
      }
      // Reports are not rate-limited here: the test asks for several in a
      // row.
      if (auto r = router->Run("sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 "
                               "net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0");
          !r) {
        return r.error();
      }
      if (auto r = sh(*far, {"addr add 10.50.0.2/24 dev near", "addr add fd50::2/64 dev near nodad",
                             "route add default via 10.50.0.1", "-6 route add default via fd50::1"});
          !r) {
        return r;
      }
      // The peer of up2 gets an address but no link to the far network, so only the way through
      // up1 reaches 10.50.0.2.
      if (auto r = sh(*up2, {"addr add 10.2.0.1/24 dev down2"}); !r) return r;
      // Read inside the client, because interface indexes belong to a namespace. stoul stops at
      // the newline that ends the output.
      auto idx = client->Run("cat /sys/class/net/cap/ifindex");
      if (!idx) return idx.error();
      capIndex = static_cast<uint32_t>(std::stoul(*idx));

      dir = std::filesystem::temp_directory_path() / ("vrx-outbound-" + client->Name());
      std::filesystem::create_directories(dir);
      {
        std::ofstream hosts(dir / "hosts");
        // A hundred A records take at least 16 bytes each even with compressed names, so the
        // answer section alone is 1600 bytes.
        for (int i = 1; i <= 100; ++i) hosts << "192.0.2." << i << " big.test\n";
        std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.53\nnameserver 10.50.0.2\n";
      }
      // The server has no upstream, and --local=/test/ makes it answer for that domain itself, so
      // an unknown name such as missing.test gets a prompt "no such host" instead of being
      // forwarded.
      auto p = nt::Process::Start(*far, {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                         "--no-hosts", "--bind-interfaces", "--listen-address=10.50.0.2",
                                         "--user=root", "--pid-file=", "--local=/test/",
                                         "--host-record=a.test,192.0.2.200", "--host-record=six.test,2001:db8::6",
                                         "--addn-hosts=" + (dir / "hosts").string()});
      if (!p) return p.error();
      dnsmasq = std::move(*p);
      return {};
    }
    ~Net() {
      // The server is stopped while its namespace and its hosts file still exist.
      dnsmasq.reset();
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  };

  // The view as the engine keeps it while capturing: read from the client
  // namespace, the capture interface hidden.
  void loadView() {
    routes::SystemFiles files;
    // Nothing creates this file, so the servers can come only from the resolv.conf written by
    // build.
    files.resolvedConf = (net->dir / "none").string();
    files.resolvConf = (net->dir / "resolv.conf").string();
    auto t = routes::ReadSystem(files);
    ASSERT_TRUE(t) << t.error().Message();
    routes::DefaultView().Set(std::move(*t));
    routes::DefaultView().Exclude(net->capIndex);
  }

  Bytes query(const char* name, uint16_t type, uint16_t id = 4242) {
    Bytes q;
    EXPECT_TRUE(dns::NewQuery(q, id, name, type, dns::EDNSSize));
    return q;
  }

  static inline Net* net = nullptr;
  static inline std::string skip, failed;
  std::unique_ptr<nt::Enter> in;
  std::unique_ptr<rt::Loops> loops;
};

TEST_F(Network, BoundSocketsLeaveThroughThePhysicalInterface) {
  // A listener on the far host.
  std::shared_ptr<UDPConn> far;
  rt::Loops farLoops(1, 1);
  {
    // A socket stays in the namespace it was created in, so the listener remains on the far host
    // after this block ends, and only its creation has to happen here.
    nt::Enter there(*net->far);
    ASSERT_TRUE(there.ok());
    auto l = ListenUDP(farLoops.Next(), udp::endpoint(A("10.50.0.2"), 7000));
    ASSERT_TRUE(l) << l.error().Message();
    far = *l;
  }
  // Dials a new socket on each call, so every datagram follows the view as it is at that moment.
  auto send = [&]() -> Result<void> {
    auto c = DialUDP(loops->Next(), udp::endpoint(A("10.50.0.2"), 7000));
    if (!c) return c.error();
    uint8_t hello[] = {'h', 'i'};
    auto w = run((*c)->Write(hello));
    (void)(*c)->Close();
    return w;
  };
  // Unbound, the datagram follows the capture's better route and is lost;
  // bound, it reaches the far host from the uplink's address.
  routes::DefaultView().Set(std::nullopt);
  // Success here means only that the datagram was handed over; UDP does not tell the sender that
  // it was lost.
  ASSERT_TRUE(send());
  loadView();
  ASSERT_TRUE(send());
  auto p = rt::testing::RunOn(farLoops.Next(), far->ReadPacket([] { return bufpool::Get(2048); }, nullptr), 10s);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->N, 2u);
  EXPECT_EQ(p->From.address(), A("10.1.0.2"));
  bufpool::Put(std::move(p->Buf));
  (void)far->Close();

  // A stream dial takes the same way: the far host refuses the port.
  auto c = run(New().DialContext(Context(), "tcp", "10.50.0.2:7001"));
  ASSERT_FALSE(c);
  EXPECT_EQ(Classify(c.error()), Cause::Refused) << c.error().Message();
  // With the uplinks' default routes gone nothing routes outside the
  // capture: sockets fail before sending and echoes end unreachable at once.
  ASSERT_TRUE(net->client->IP("route del default via 10.1.0.1 dev up1"));
  ASSERT_TRUE(net->client->IP("route del default via 10.2.0.1 dev up2"));
  loadView();
  c = run(New().DialContext(Context(), "tcp", "203.0.113.9:80"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(errs::Is(c.error(), ErrNoRoute)) << c.error().Message();
  EXPECT_EQ(Classify(c.error()), Cause::NetUnreachable);
  auto d = DialUDP(loops->Next(), udp::endpoint(A("203.0.113.9"), 53));
  ASSERT_FALSE(d);
  EXPECT_TRUE(errs::Is(d.error(), ErrNoRoute));
  EchoRequest req;
  req.Dst = A("203.0.113.9");
  EchoReply r = run(icmpEcho(routes::DefaultView(), req));
  EXPECT_EQ(r.Kind, EchoUnreachable);
  // Code 0 with no sender: the result is produced locally, as no router took part.
  EXPECT_EQ(r.Code, 0);
  EXPECT_FALSE(r.From);
  // The later tests share this namespace and reach the far network through these routes, so they
  // are put back with the metrics build gave them.
  ASSERT_TRUE(net->client->IP("route add default via 10.1.0.1 dev up1 metric 100"));
  ASSERT_TRUE(net->client->IP("route add default via 10.2.0.1 dev up2 metric 200"));
}

TEST_F(Network, DNSAgainstARealServer) {
  loadView();
  EXPECT_EQ(routes::DefaultView().DNSServers(), std::vector<ip::address>{A("10.50.0.2")});
  // dnsmasq needs a moment to listen.
  Result<Bytes> got = Error{};
  // Each try is cut off after 500 ms, so the wait for the server is bounded at about 25 s.
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = rt::WithTimeout(Context(), 500ms);
    got = run(Exchange(ctx, query("a.test", dns::TypeA)));
    cancel();
    if (got) break;
  }
  ASSERT_TRUE(got) << got.error().Message();
  // The answer bears the caller's ID whatever went on the wire.
  EXPECT_EQ(dns::ParseHeader(*got)->ID, 4242);
  auto a = dns::ParseAnswer(*got);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Addrs, std::vector<ip::address>{A("192.0.2.200")});

  // Too many records for one datagram: the truncated answer moves to TCP.
  got = run(Exchange(Context(), query("big.test", dns::TypeA)));
  ASSERT_TRUE(got) << got.error().Message();
  a = dns::ParseAnswer(*got);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Truncated);
  EXPECT_EQ(a->Addrs.size(), 100u);

  // A dead first server: the second is started after the wait and answers.
  got = run(ExchangeServers(Context(), query("a.test", dns::TypeA), {udp::endpoint(A("10.50.0.99"), 53), udp::endpoint(A("10.50.0.2"), 53)}, false));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(dns::ParseAnswer(*got)->Addrs, std::vector<ip::address>{A("192.0.2.200")});

  // TCP only.
  got = run(ExchangeServers(Context(), query("six.test", dns::TypeAAAA), {udp::endpoint(A("10.50.0.2"), 53)}, true));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(dns::ParseAnswer(*got)->Addrs, std::vector<ip::address>{A("2001:db8::6")});

  // Lookups through the network's servers while the switch is on.
  SetNetworkDNS(true);
  auto addrs = run(LookupNetIP(Context(), "ip", "six.test"));
  ASSERT_TRUE(addrs) << addrs.error().Message();
  EXPECT_EQ(*addrs, std::vector<ip::address>{A("2001:db8::6")});
  addrs = run(LookupNetIP(Context(), "ip", "missing.test"));
  ASSERT_FALSE(addrs);
  auto* e = errs::As<DNSError>(addrs.error());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsNotFound);
  EXPECT_EQ(addrs.error().Message(), "lookup missing.test: no such host");
  EXPECT_EQ(Classify(addrs.error()), Cause::HostUnreachable);
  // The switch is not part of the fixture and TearDown does not reset it, so it is turned off
  // here.
  SetNetworkDNS(false);
}

TEST_F(Network, EchoThroughARouter) {
  loadView();
  // A ttl of 0 leaves the hop limit at a default, which is why those cases cross the router; a ttl
  // of 1 runs out at the router, whose near address then appears in from. A null from means that
  // no sender may be reported.
  struct Case {
    const char* name;
    const char* dst;
    uint8_t ttl;
    EchoKind kind;
    const char* from;
    uint8_t code;
    rt::Duration timeout = 1s;
  } cases[] = {
      {"reply", "10.50.0.2", 0, EchoReplied, "10.50.0.2", 0},
      {"ttl 1", "10.50.0.2", 1, EchoTimeExceeded, "10.1.0.1", 0},
      // The router finds no host on its far network: host unreachable once
      // its neighbour discovery gives up (3 s).
      {"unreachable", "10.50.0.77", 0, EchoUnreachable, "10.1.0.1", 1, 6s},
      {"silence", "10.70.0.1", 0, EchoTimeout, nullptr, 0},
      {"v6 reply", "fd50::2", 0, EchoReplied, "fd50::2", 0},
      {"v6 hop limit", "fd50::2", 1, EchoTimeExceeded, "fd01::1", 0},
  };
  // Both kinds of socket: unprivileged ICMP sockets where the group range
  // allows them, raw sockets where it does not.
  for (const char* range : {"0 2147483647", "1 0"}) {
    // The first range admits every group. In the second the low end is above the high end, so it
    // admits none and the unprivileged socket is refused.
    ASSERT_TRUE(net->client->Run(std::string("sysctl -qw net.ipv4.ping_group_range='") + range + "'"));
    for (auto c : cases) {
      EchoRequest req;
      req.Dst = A(c.dst);
      req.TTL = c.ttl;
      req.Payload = {1, 2, 3, 4, 5};
      req.Timeout = c.timeout;
      EchoReply r = run(icmpEcho(routes::DefaultView(), req));
      SCOPED_TRACE(std::string(c.name) + " with range " + range);
      EXPECT_EQ(r.Kind, c.kind);
      EXPECT_EQ(r.Code, c.code);
      if (c.from) {
        // Asserted rather than expected, because the next line dereferences it.
        ASSERT_TRUE(r.From);
        EXPECT_EQ(*r.From, A(c.from));
      } else {
        EXPECT_FALSE(r.From);
      }
      // Only a reply returns the payload that was sent; the other outcomes are checked by kind,
      // code and sender alone.
      if (c.kind == EchoReplied) {
        EXPECT_EQ(r.Payload, req.Payload);
      }
    }
  }
}

}  // namespace
}  // namespace vrx::outbound
