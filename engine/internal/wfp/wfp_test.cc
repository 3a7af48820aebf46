// The leak filters in namespaces of the test's own: a client with two links
// to a server namespace that runs a DNS server on both. One link stands for
// the capture's adapter, the other for the physical network.
// netinet/in.h before the kernel headers, which then leave its definitions alone.
#include <netinet/in.h>
#include <cstdio>
#include <arpa/inet.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <linux/netfilter/nf_tables.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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
#include "engine/internal/wfp/wfp.h"

namespace vrx::wfp {
namespace {

namespace nt = netnstest;
using namespace std::chrono_literals;

constexpr uint32_t testMark = 0x7672;

// A socket address from text; IPv6 with an optional interface name as zone.
sockaddr_storage sockAddr(const char* addr, uint16_t port, const char* zone = nullptr) {
  sockaddr_storage ss{};
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr, &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
  } else {
    inet_pton(AF_INET6, addr, &s6->sin6_addr);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    if (zone) s6->sin6_scope_id = if_nametoindex(zone);
  }
  return ss;
}

// A query for test.example, type A.
const uint8_t dnsQuery[] = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 't', 'e', 's', 't',
                            7,    'e',  'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};

struct Outcome {
  bool sent = false;      // the system took the datagram or connected
  bool answered = false;  // a DNS answer came back
  int err = 0;
};

// Sends the query over UDP (or connects over TCP) from a socket that
// carries mark when it is not 0, waiting at most wait for the answer.
Outcome ask(const char* addr, uint16_t port, bool tcp, uint32_t mark, const char* zone = nullptr,
            std::chrono::milliseconds wait = 3s) {
  Outcome o;
  sockaddr_storage to = sockAddr(addr, port, zone);
  int s = ::socket(to.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (s < 0) return {false, false, errno};
  if (mark) setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  socklen_t len = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (tcp) {
    o.sent = ::connect(s, reinterpret_cast<sockaddr*>(&to), len) == 0;
  } else {
    o.sent = ::sendto(s, dnsQuery, sizeof dnsQuery, 0, reinterpret_cast<sockaddr*>(&to), len) > 0;
  }
  o.err = o.sent ? 0 : errno;
  if (o.sent && !tcp && port == 53) {
    uint8_t buf[512];
    o.answered = ::recv(s, buf, sizeof buf, 0) > 12 && buf[0] == 0x12 && buf[1] == 0x34;
  }
  ::close(s);
  return o;
}

// The namespaces and DNS servers are built once for the suite; every test
// leaves the client without tables.
class LeakFilters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = nt::Unavailable()) {
      skip_ = *why;
    } else if (nt::Sh("nft --version").has_error()) {
      skip_ = "nft(8) is not installed";
    } else if (nt::Sh("dnsmasq --version").has_error()) {
      skip_ = "dnsmasq is not installed";
    } else if (auto r = build(); !r) {
      failed_ = "cannot build the test network: " + r.error().Message();
    }
  }
  static void TearDownTestSuite() {
    farDNS_.reset();
    localDNS_.reset();
    client_.reset();
    server_.reset();
  }

  static Result<void> build() {
    auto c = nt::Namespace::New("leakc");
    if (!c) return c.error();
    client_ = std::move(*c);
    auto s = nt::Namespace::New("leaks");
    if (!s) return s.error();
    server_ = std::move(*s);
    if (auto r = nt::Link(*client_, "phys0", *server_, "srv0"); !r) return r;
    if (auto r = nt::Link(*client_, "capt0", *server_, "srv1"); !r) return r;
    for (const char* cmd : {"addr add 10.0.0.1/24 dev phys0", "addr add 2001:db8::1/64 dev phys0 nodad",
                            "addr add 10.1.0.1/24 dev capt0"}) {
      if (auto r = client_->IP(cmd); !r) return r.error();
    }
    for (const char* cmd : {"addr add 10.0.0.2/24 dev srv0", "addr add 2001:db8::2/64 dev srv0 nodad",
                            "addr add 10.1.0.2/24 dev srv1"}) {
      if (auto r = server_->IP(cmd); !r) return r.error();
    }
    auto dns = [](const nt::Namespace& ns, std::vector<std::string> listen) {
      std::vector<std::string> argv = {"dnsmasq",      "--keep-in-foreground", "--conf-file=/dev/null",
                                       "--no-resolv",  "--no-hosts",           "--bind-interfaces",
                                       "--pid-file=",  "--user=root",          "--address=/test.example/192.0.2.7"};
      for (auto& l : listen) argv.push_back("--listen-address=" + l);
      return nt::Process::Start(ns, argv);
    };
    auto far = dns(*server_, {"10.0.0.2", "10.1.0.2"});
    if (!far) return far.error();
    farDNS_ = std::move(*far);
    auto local = dns(*client_, {"127.0.0.1"});
    if (!local) return local.error();
    localDNS_ = std::move(*local);
    // The servers answer before any filter is there.
    nt::Enter in(*client_);
    auto up = [](const char* addr) { return ask(addr, 53, false, 0, nullptr, 100ms).answered; };
    for (int i = 0; i < 50 && !(up("10.0.0.2") && up("127.0.0.1")); i++) std::this_thread::sleep_for(20ms);
    if (!up("10.0.0.2") || !up("127.0.0.1")) return errs::New("dnsmasq does not answer");
    return {};
  }

  void SetUp() override {
    if (!failed_.empty()) FAIL() << failed_;
    if (!client_) GTEST_SKIP() << skip_;
    in_ = std::make_unique<nt::Enter>(*client_);
    ASSERT_TRUE(in_->ok());
    capture_ = if_nametoindex("capt0");
    ASSERT_NE(capture_, 0u);
  }
  void TearDown() override { in_.reset(); }

  std::string tables() {
    auto r = client_->Run("nft list tables");
    return r ? *r : r.error().Message();
  }

  static inline std::unique_ptr<nt::Namespace> client_, server_;
  static inline std::unique_ptr<nt::Process> farDNS_, localDNS_;
  static inline std::string skip_, failed_;
  std::unique_ptr<nt::Enter> in_;
  uint32_t capture_ = 0;
};

TEST_F(LeakFilters, DNSLeavesOnlyThroughTheAdapterOrFromTheEngine) {
  auto s = Open({testMark, capture_, true});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_NE(tables().find("table inet " + (*s)->Table()), std::string::npos) << tables();

  struct Case {
    const char* what;
    const char* addr;
    uint16_t port;
    bool tcp;
    uint32_t mark;
    const char* zone;
    bool pass;
  };
  const Case cases[] = {
      {"DNS over UDP elsewhere", "10.0.0.2", 53, false, 0, nullptr, false},
      {"DNS over TCP elsewhere", "10.0.0.2", 53, true, 0, nullptr, false},
      {"the engine's DNS", "10.0.0.2", 53, false, testMark, nullptr, true},
      {"DNS through the adapter", "10.1.0.2", 53, false, 0, nullptr, true},
      {"DNS over loopback", "127.0.0.1", 53, false, 0, nullptr, true},
      {"other IPv4 traffic", "10.0.0.2", 9, false, 0, nullptr, true},
      {"global IPv6", "2001:db8::2", 9, false, 0, nullptr, false},
      {"global IPv6 over TCP", "2001:db8::2", 80, true, 0, nullptr, false},
      {"the engine's IPv6", "2001:db8::2", 9, false, testMark, nullptr, true},
      {"link-local IPv6", "fe80::1", 9, false, 0, "phys0", true},
      {"multicast IPv6", "ff02::1", 9, false, 0, "phys0", true},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    Outcome o = ask(c.addr, c.port, c.tcp, c.mark, c.zone);
    auto took = std::chrono::steady_clock::now() - start;
    if (c.pass) {
      EXPECT_TRUE(o.sent) << c.what << ": " << std::strerror(o.err);
      if (c.port == 53) EXPECT_TRUE(o.answered) << c.what;
    } else {
      EXPECT_FALSE(o.sent) << c.what;
      EXPECT_FALSE(o.answered) << c.what;
      // Refused on the spot, not left to time out.
      EXPECT_LT(took, 2s) << c.what;
    }
  }

  if (nt::Sh("dig -v").has_value()) {
    auto start = std::chrono::steady_clock::now();
    auto dig = client_->Run("dig +tries=1 +time=5 @10.0.0.2 test.example");
    EXPECT_FALSE(dig && dig->find("192.0.2.7") != std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }

  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(tables(), "");
  EXPECT_TRUE(ask("10.0.0.2", 53, false, 0).answered);
}

TEST_F(LeakFilters, WithoutBlockingIPv6ItPasses) {
  auto s = Open({testMark, capture_, false});
  ASSERT_TRUE(s) << s.error().Message();
  // Two sessions at once each hold their own table.
  auto second = Open({testMark, capture_, true});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE((*s)->Table(), (*second)->Table());
  EXPECT_FALSE(ask("2001:db8::2", 9, false, 0).sent);
  (void)(*second)->Close();
  EXPECT_TRUE(ask("2001:db8::2", 9, false, 0).sent);
  EXPECT_FALSE(ask("10.0.0.2", 53, false, 0).sent);
}

TEST_F(LeakFilters, ARefusedRuleLeavesNothing) {
  plan p = newPlan({testMark, capture_, true}, "vrx-capture-broken");
  p.Rules.insert(p.Rules.begin() + 2, {"broken", [](nftnl_rule* r) {
                                         // A register load past the end of the registers.
                                         nftnl_expr* e = nftnl_expr_alloc("meta");
                                         nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_MARK);
                                         nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, 1000);
                                         nftnl_rule_add_expr(r, e);
                                       }});
  auto s = apply(p);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("NFT_MSG_NEWRULE \"broken\""), std::string::npos) << s.error().Message();
  EXPECT_EQ(tables(), "");
  EXPECT_TRUE(ask("10.0.0.2", 53, false, 0).answered);
}

TEST_F(LeakFilters, WithoutNetAdminItIsAccessDenied) {
  const uint32_t capture = capture_;
  bool denied = nt::WithoutNetAdmin([capture] {
    auto s = Open({testMark, capture, true});
    return !s && errs::Is(s.error(), ErrAccessDenied) &&
           s.error().Message().starts_with("wfp: requires administrator: NFT_MSG_NEWTABLE vrx-capture-");
  });
  EXPECT_TRUE(denied);
  EXPECT_EQ(tables(), "");
}

TEST_F(LeakFilters, TheTableDiesWithTheProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = Open({testMark, capture_, true});
    char c = s ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(c, 1);
  EXPECT_NE(tables().find("table inet vrx-capture-"), std::string::npos);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(tables(), "");
}

// The engine's own sockets carry its mark and pass the filters: its direct
// DNS client gets its answers over UDP and TCP, its echoes reach a global
// IPv6 address, and every socket of the process in the namespace (a direct
// TCP dial, a UDP dial and a UDP listener) shows the mark.
TEST_F(LeakFilters, TheEnginesSocketsCarryItsMark) {
  outbound::SetSocketMark(testMark);
  struct unmark {
    ~unmark() { outbound::SetSocketMark(0); }
  } restore;
  auto s = Open({testMark, capture_, true});
  ASSERT_TRUE(s) << s.error().Message();
  rt::Loops loops(1, 1);
  using boost::asio::ip::udp;
  const udp::endpoint server(rt::testing::A("10.0.0.2"), 53);
  for (bool tcp : {false, true}) {
    auto answer = rt::testing::RunOn(
        loops.Next(), outbound::ExchangeServers(rt::Background(), outbound::Bytes(std::begin(dnsQuery), std::end(dnsQuery)),
                                                {server}, tcp));
    ASSERT_TRUE(answer) << (tcp ? "tcp: " : "udp: ") << answer.error().Message();
    EXPECT_GT(answer->size(), sizeof dnsQuery);
  }
  // Echoes to a global IPv6 address pass only from a marked socket.
  outbound::EchoRequest echo{rt::testing::A("2001:db8::2"), 0, {1, 2, 3}, std::chrono::seconds(2)};
  auto replied = rt::testing::RunOn(loops.Next(), outbound::icmpEcho(routes::DefaultView(), echo));
  EXPECT_EQ(replied.Kind, outbound::EchoReplied);
  outbound::SetSocketMark(0);
  auto refused = rt::testing::RunOn(loops.Next(), outbound::icmpEcho(routes::DefaultView(), echo));
  EXPECT_NE(refused.Kind, outbound::EchoReplied);
  outbound::SetSocketMark(testMark);

  auto stream = rt::testing::RunOn(loops.Next(), outbound::New().DialContext(rt::Background(), "tcp", "10.0.0.2:53"));
  ASSERT_TRUE(stream) << stream.error().Message();
  auto dialed = outbound::DialUDP(loops.Next(), udp::endpoint(rt::testing::A("10.0.0.2"), 9));
  auto listening = outbound::ListenUDP(loops.Next(), udp::endpoint(rt::testing::A("0.0.0.0"), 0));
  ASSERT_TRUE(dialed && listening);
  auto listed = client_->Run("ss -e -a -n -p -t -u -w");
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::string mine = "pid=" + std::to_string(::getpid()) + ",";
  int seen = 0;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mine) == std::string::npos) continue;
    seen++;
    EXPECT_NE(line.find("fwmark:0x7672"), std::string::npos) << line;
  }
  EXPECT_GE(seen, 3) << *listed;
  (void)(*stream)->Close();
  (void)(*dialed)->Close();
  (void)(*listening)->Close();
}

// What comes back to a probe the server sends the client, from a socket
// in the server's namespace.
enum class probe { reset, unreachable };
bool answered(probe kind, const char* addr) {
  sockaddr_storage to = sockAddr(addr, 9);
  int s = ::socket(AF_INET, (kind == probe::reset ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return false;
  bool got = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) == 0 || errno == EINPROGRESS) {
    if (kind == probe::unreachable) (void)!::send(s, "x", 1, 0);
    // A reset fails the connection, a port unreachable the socket.
    pollfd p{s, static_cast<short>(kind == probe::reset ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      got = err == ECONNREFUSED;
    }
  }
  ::close(s);
  return got;
}

// The kernel answers a packet that came in on another interface from that
// interface's address; where a route sends the sender through the adapter
// (the capture's routes send everything there), the answer would enter the
// adapter. With a route to the server through capt0, the server's
// connection attempt and datagram to the client's phys0 address get no
// reset and no port unreachable while the filters are in place. The
// kernel's reset from the adapter's own address (a closed application
// socket answering the capture) still goes, and so does an application's
// datagram from a socket bound to the phys0 address. Without the filters
// everything arrives.
TEST_F(LeakFilters, TheKernelsAnswersForOtherInterfacesStayOffTheAdapter) {
  ASSERT_TRUE(client_->IP("route add 10.0.0.2/32 dev capt0"));
  struct unroute {
    ~unroute() { (void)client_->IP("route del 10.0.0.2/32 dev capt0"); }
  } restore;
  // The application's datagram: from 10.0.0.1 through capt0 to a socket of
  // the server.
  auto appArrives = [] {
    int srv;
    {
      nt::Enter in(*server_);
      srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_storage at = sockAddr("10.0.0.2", 7777), from = sockAddr("10.0.0.1", 0);
    timeval tv{1, 0};
    setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool got = ::bind(srv, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) == 0 &&
               ::bind(app, reinterpret_cast<sockaddr*>(&from), sizeof(sockaddr_in)) == 0 &&
               ::sendto(app, "x", 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)) == 1;
    char c;
    got = got && ::recv(srv, &c, 1, 0) == 1;
    ::close(app);
    ::close(srv);
    return got;
  };
  struct Case {
    const char* what;
    std::function<bool()> arrives;
    bool withFilters;
  };
  auto fromServer = [](probe kind, const char* addr) {
    return [kind, addr] {
      nt::Enter in(*server_);
      return answered(kind, addr);
    };
  };
  const Case cases[] = {
      {"a reset for the phys0 address", fromServer(probe::reset, "10.0.0.1"), false},
      {"a port unreachable for the phys0 address", fromServer(probe::unreachable, "10.0.0.1"), false},
      {"a reset for the adapter's address", fromServer(probe::reset, "10.1.0.1"), true},
      {"an application's datagram from the phys0 address", appArrives, true},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.arrives()) << "without the filters: " << c.what;
  auto s = Open({testMark, capture_, false});
  ASSERT_TRUE(s) << s.error().Message();
  for (const Case& c : cases) EXPECT_EQ(c.arrives(), c.withFilters) << c.what;
}

TEST(LeakFilterOptions, RefusedBeforeAnythingIsTouched) {
  auto noMark = Open({0, 5, false});
  ASSERT_FALSE(noMark);
  EXPECT_TRUE(errs::Is(noMark.error(), ErrInvalidOptions));
  EXPECT_EQ(noMark.error().Message(), "wfp: invalid options: no socket mark");
  auto noAdapter = Open({testMark, 0, false});
  ASSERT_FALSE(noAdapter);
  EXPECT_EQ(noAdapter.error().Message(), "wfp: invalid options: no adapter LUID");
  Error denied = status("NFT_MSG_NEWTABLE t", EPERM);
  EXPECT_TRUE(errs::Is(denied, ErrAccessDenied));
  EXPECT_EQ(denied.Message(), "wfp: requires administrator: NFT_MSG_NEWTABLE t: Operation not permitted");
}

}  // namespace
}  // namespace vrx::wfp
