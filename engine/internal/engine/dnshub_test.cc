/*
 * Tests the DNS hub from a name check down to the server's answer, then the length framing of DNS
 * over a stream, then the memory that ties query sockets to processes. Checks enter the hub's
 * resolver through hubRig; from there stream queries pass the real dispatcher, to an in-process
 * node or out directly, while datagram queries through flows end in a fake router that counts and
 * answers them. The path a query took is read from the counters of the node and the router and
 * from dnsmasq's own log. Tests that need dnsmasq skip when it does not start. The hub has to be
 * closed before the dispatcher it opens flows through.
 */
#include "engine/internal/engine/dnshub.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/client/node.h"
#include "engine/internal/dns/resolvertest.h"
#include "engine/internal/dns/testfront.h"
#include "engine/internal/dns/testserver.h"
#include "engine/internal/engine/appdns.h"
#include "engine/internal/inbound/testorigin.h"

namespace vrx::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace itest = inbound::testing;
using dns::Bytes;
constexpr uint16_t hubTypeTXT = 16;

// The test node behind the selector, with a switch for its health.
class hubNode final : public candidate {
 public:
  explicit hubNode(itest::TestNode& n) : n_(n) {}
  void CloseFlow(uint64_t) override {}
  std::pair<bool, rt::TimePoint> Egress() override { return {false, {}}; }
  // Reads the switch afresh at each call, so a test can take the node down after the selector has
  // it.
  std::pair<bool, rt::TimePoint> Health() override { return {healthy.load(), {}}; }
  rt::Duration Idle() override { return 0s; }
  bool Rejected() override { return false; }
  void SetWanted(bool) override {}
  bool Wanted() override { return true; }
  Result<session::StreamPtr> TryOpen(const wire::Addr& dst, bool, const flow::Meta* meta) override {
    // Refuses before the test node is touched, so an unhealthy node leaves the stream count at 0.
    // A flow without metadata is opened with an empty one.
    if (!healthy.load()) return client::ErrUnavailable;
    return n_.Open(dst, meta ? *meta : flow::Meta{});
  }
  // Accepts and drops the datagram. Nothing here depends on it, since hubRouter takes the hub's
  // datagrams before they could reach a node.
  Result<void> TrySendDatagram(uint64_t, const wire::Addr&, std::span<const uint8_t>) override { return {}; }

  std::atomic<bool> healthy{true};

 private:
  itest::TestNode& n_;
};

// The datagram router's engine-own side: every datagram is answered at once
// by answer (none: never), from the address it was sent to.
class hubRouter final : public ownAssociations {
 public:
  struct opened {
    flow::Meta meta;
    std::optional<policy::Decision> fixed;
  };
  class assoc final : public datagramSender {
   public:
    assoc(hubRouter& r, inbound::ReplierPtr reply) : r_(r), reply_(std::move(reply)) {}
    void Close() override { r_.closes++; }
    bool send(const wire::Addr& dst, std::span<const uint8_t> payload) override {
      // Counted before the answer is looked up, so a datagram that stays unanswered counts too.
      // Tests use this to see that a query is on its way.
      r_.datagrams++;
      std::function<std::optional<Bytes>(std::span<const uint8_t>)> answer;
      {
        // Only the copy is made under the lock; the function runs outside it, because it may block
        // for seconds on a real exchange, and setAnswer and opened_ must not wait for that.
        std::lock_guard lock(r_.mu);
        answer = r_.answer;
      }
      // Without an answer the send still reports success, so the query stays pending instead of
      // failing at once. An answer is delivered on the caller's thread, before send returns.
      if (auto a = answer ? answer(payload) : std::nullopt) {
        wire::RawAddr src;
        src.Type = dst.Type();
        src.IP = dst.IP;
        src.Port = dst.Port;
        reply_->Reply(src, *a);
      }
      return true;
    }

   private:
    hubRouter& r_;
    inbound::ReplierPtr reply_;
  };

  // Records what the hub asked for and hands out a new association. The association keeps a plain
  // reference to this router, so the router must outlive each sender it gave out.
  Result<senderPtr> associateOwn(Context, flow::Meta meta, inbound::ReplierPtr reply,
                                         std::optional<policy::Decision> fixed) override {
    std::lock_guard lock(mu);
    opens.push_back({meta, fixed});
    return senderPtr(std::make_shared<assoc>(*this, std::move(reply)));
  }
  void setAnswer(std::function<std::optional<Bytes>(std::span<const uint8_t>)> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::vector<opened> opened_() {
    std::lock_guard lock(mu);
    return opens;
  }

  // Guards answer and opens, which the test thread and the hub's loop both use. The two counters
  // are atomic and need no lock.
  std::mutex mu;
  std::function<std::optional<Bytes>(std::span<const uint8_t>)> answer;
  std::vector<opened> opens;
  std::atomic<int> datagrams{0}, closes{0};
};

// Answers every query with 192.0.2.9 (A, TTL 300) or an empty answer.
std::optional<Bytes> hubAnswer(std::span<const uint8_t> q) {
  return dns::resolvertest::answerTo(q, dns::RcodeSuccess, 300, {asio::ip::make_address("192.0.2.9")});
}

// dnsmasq on a free loopback port, logging its queries: a.hub.test is
// 192.0.2.7 and big.hub.test a TXT record too long for a datagram.
class hubDnsmasq {
 public:
  hubDnsmasq() {
    char dir[] = "/tmp/hub-dnsmasq-XXXXXX";
    // Leaves p_ null when there is no directory, so ready() is false and the tests skip.
    if (!mkdtemp(dir)) return;
    // mkdtemp makes the directory private to its owner. Opening it and the log file lets the
    // server write its log even when it runs as another user.
    chmod(dir, 0777);
    log_ = std::string(dir) + "/queries.log";
    // Creates the file, so that the chmod below has something to act on and queries() can read it
    // before the first query.
    std::ofstream(log_).flush();
    chmod(log_.c_str(), 0666);
    port_ = dns::testserver::freeUDPPort();
    std::string big = "--txt-record=big.hub.test";
    // Six strings of 240 characters, each below the 255 bytes a TXT string can hold. With a length
    // byte each they make 6 * 241 = 1,446 bytes of record data, far above the 512 of a plain DNS
    // datagram.
    for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) big += ",\"" + std::string(240, c) + "\"";
    p_ = std::make_unique<dns::testserver::ServerProcess>(
        std::vector<std::string>{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                 "--no-hosts", "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                                 "--port=" + std::to_string(port_), "--user=", "--local=/test/", "--local-ttl=300",
                                 "--host-record=a.hub.test,192.0.2.7", "--log-queries", "--log-facility=" + log_, big},
        port_);
  }
  bool ready() { return p_ && p_->ready(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The queries for name that the server logged.
  int queries(const std::string& name) const {
    std::ifstream in(log_);
    int n = 0;
    // "query[" picks the lines of incoming queries and leaves out those for replies. The spaces
    // around the name make it match whole, so a query for aa.hub.test does not count as one for
    // a.hub.test. Each matching line adds 1.
    for (std::string line; std::getline(in, line);) n += line.find("query[") != std::string::npos &&
                                                         line.find(" " + name + " ") != std::string::npos;
    return n;
  }

 private:
  std::string log_;
  int port_ = 0;
  std::unique_ptr<dns::testserver::ServerProcess> p_;
};

config::DNSServer hubServer(std::string id, std::string addr, std::string path, std::string transport = "udp",
                            std::string node = "") {
  config::DNSServer s;
  s.ID = std::move(id);
  s.Address = std::move(addr);
  s.Path = std::move(path);
  s.Transport = std::move(transport);
  s.Node = std::move(node);
  return s;
}

// Names under hub.test go to server s1; tunnel lists the tunnel's resolvers.
config::Engine hubConfig(std::vector<config::DNSServer> servers, std::vector<std::string> tunnel = {"192.0.2.53"}) {
  // Starts from the defaults, so only the servers, the one DNS rule and the tunnel list differ
  // between tests. The rule names s1 even when the list has no such server; a test like that must
  // ask names outside hub.test.
  config::Engine c = config::Defaults();
  c.DNSServers = std::move(servers);
  config::DNSRule r;
  r.ID = "r1";
  r.Domains = {"hub.test"};
  r.Action = "server";
  r.Server = "s1";
  c.DNSRules = {r};
  c.Settings.DNSTunnel = std::move(tunnel);
  return c;
}

// A hub over the real dispatcher, whose one node is the in-process test
// node, and the fake router. Names under hub.test are routed directly;
// with serverDirect the DNS server's address (127.0.0.1) is too.
class hubRig {
 public:
  explicit hubRig(bool serverDirect, bool failOpen = false) {
    std::vector<policy::Rule> rs = {{.ID = "h", .Domains = {"hub.test"}, .Action = "direct"}};
    if (serverDirect) rs.push_back({.ID = "lo", .IPs = {"127.0.0.1/32"}, .Action = "direct"});
    // Names and addresses that match no rule go to the node picked automatically. This is what
    // sends a check for t1.example to the tunnel, and a "rules" server to the node when
    // serverDirect is false.
    auto set = policy::Compile(rs, policy::Default{"node", "auto"}, nullptr);
    EXPECT_TRUE(set);
    rules.Store(std::move(*set));
    node = std::make_shared<hubNode>(tnode);
    sel.use({{"n1", node}}, {{"n1", node}});
    dispatcherOptions d;
    d.Log = &log;
    d.Rules = &rules;
    d.Selector = &sel;
    d.FailOpen = failOpen;
    d.FailClosedWait = 1s;
    disp = std::make_unique<dispatcher>(std::move(d));
    disp->setStats(collector);
    dnsHubOptions h;
    h.Log = &log;
    h.Rules = &rules;
    // The hub calls the dispatcher through this plain pointer, so the dispatcher is made first and
    // must live longer. The dispatcher in turn needs the hub's names, which exist only once the
    // hub does; useNames closes that circle last.
    auto* dp = disp.get();
    h.OwnTCP = [dp](Context ctx, std::optional<policy::Decision> fixed, flow::Meta meta) {
      return dp->own(std::move(ctx), std::move(fixed), std::move(meta));
    };
    h.Router = &router;
    // Read at each call, so a test can change the refusal while the hub runs.
    h.Refuse = [this] { return refuse.load(); };
    h.IPv6 = [] { return true; };
    h.Executor = loops.At(0).get_executor();
    hub = std::make_unique<dnsHub>(std::move(h));
    disp->useNames(hub->names());
  }
  ~hubRig() {
    // The hub goes first, because its upstreams open flows through the dispatcher. Both closes are
    // waited for, so neither coroutine is still running when the members are destroyed.
    asio::co_spawn(loops.At(0), hub->close(), asio::use_future).wait();
    asio::co_spawn(loops.At(1), disp->close(), asio::use_future).wait();
  }
  std::future<dns::Entry> start(std::string name, uint16_t type) {
    // Runs on loop 0, the executor the hub was given. The future lets a test change the
    // configuration or the tunnel state while the query is pending; check() simply waits for it.
    return asio::co_spawn(loops.At(0), hub->resolver()->Check(Context(), std::move(name), type), asio::use_future);
  }
  dns::Entry check(std::string name, uint16_t type) { return start(std::move(name), type).get(); }

  // The order of the members matters: they are destroyed from the last to the first. The hub goes
  // before the router, the dispatcher and the rules it points to, and the loops go after
  // everything that runs on them.
  rt::Loops loops{2, 1};
  logx::CaptureLogger log;
  policy::Holder rules;
  itest::TestNode tnode{loops};
  std::shared_ptr<hubNode> node;
  selector sel{log, 1s};
  std::shared_ptr<stats::Collector> collector = stats::Collector::New();
  std::unique_ptr<dispatcher> disp;
  hubRouter router;
  std::atomic<bool> refuse{false};
  std::unique_ptr<dnsHub> hub;
};

TEST(DNSHub, DirectServerAnswersThroughTheFront) {
  hubDnsmasq dm;
  if (!dm.ready()) GTEST_SKIP() << "dnsmasq did not start";
  hubRig rig(false);
  rig.hub->apply(hubConfig({hubServer("s1", dm.addr(), "direct")}), nullptr);
  dns::ServerOptions so;
  so.Resolver = rig.hub->resolver();
  so.Log = &rig.log;
  // The front runs on loop 1 and the hub on loop 0, so the query crosses between the two threads.
  so.Executor = rig.loops.At(1).get_executor();
  dns::Server srv(so);
  dns::TestFront front(srv, rig.loops.At(1).get_executor());
  Bytes q;
  ASSERT_TRUE(dns::NewQuery(q, 0x4242, "a.hub.test", dns::TypeA, 0));
  Bytes a = dns::testserver::exchange(front.Port(), q, 3000ms);
  auto parsed = dns::ParseAnswer(a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Addrs, std::vector{asio::ip::make_address("192.0.2.7")});
  // Exactly one query at the server, with no datagram at the router and no stream at the node,
  // leaves the direct exchange as the only path.
  EXPECT_EQ(dm.queries("a.hub.test"), 1);
  EXPECT_EQ(rig.router.datagrams.load(), 0) << "a direct server takes no engine-own flow";
  EXPECT_EQ(rig.tnode.streams.load(), 0);
  // The front hands its queries to the server, so it stops first. Both stop before the rig that
  // holds the resolver goes away.
  front.Close();
  srv.CloseBlocking();
}

// Servers asked through engine-own flows: the rules decide the flows of a
// "rules" server (the server's address routed directly, or to the node by
// default); a "node" server's flows are pinned to its node and never go
// direct, even with fail mode open and the node down.
TEST(DNSHub, FlowServersFollowRulesOrTheirNode) {
  hubDnsmasq dm;
  if (!dm.ready()) GTEST_SKIP() << "dnsmasq did not start";
  struct row {
    const char* name;
    const char* path;
    const char* node;
    bool serverDirect, healthy;
    int streams;  // streams the node served
    bool answered;
  };
  const row rows[] = {
      {"rules, server routed direct", "rules", "", true, true, 0, true},
      {"rules, server routed to the node", "rules", "", false, true, 1, true},
      {"node n1", "node", "n1", true, true, 1, true},
      {"node auto", "node", "auto", true, true, 1, true},
      {"node n1 down, fail open", "node", "n1", true, false, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new rig for each row gives an empty cache and zeroed counters. Fail mode is open
    // throughout, so in the last row a flow that was not pinned could go direct and be answered.
    hubRig rig(r.serverDirect, true);
    rig.node->healthy = r.healthy;
    rig.hub->apply(hubConfig({hubServer("s1", dm.addr(), r.path, "tcp", r.node)}), nullptr);
    // All rows share one dnsmasq and its growing log, so only the difference counts.
    int before = dm.queries("a.hub.test");
    auto e = rig.check("a.hub.test", dns::TypeA);
    EXPECT_EQ(rig.tnode.streams.load(), r.streams);
    EXPECT_EQ(rig.router.datagrams.load(), 0) << "a TCP server has no association";
    if (r.answered) {
      EXPECT_EQ(e.Answer, dns::OutcomeReal) << e.Err;
      EXPECT_EQ(e.Addrs, std::vector{asio::ip::make_address("192.0.2.7")});
      EXPECT_EQ(dm.queries("a.hub.test"), before + 1);
    } else {
      EXPECT_EQ(e.Answer, dns::OutcomeFailed);
      EXPECT_EQ(dm.queries("a.hub.test"), before) << "the query left directly";
    }
    auto apps = rig.collector->Snapshot().Apps;
    // The collector names applications by the path of their executable, and the hub was given no
    // process of its own, so its flows must appear under the path of this test binary. That holds
    // for the row whose query fails as well.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [&](const stats::App& a) { return a.Path == self; }))
        << "the flows are the engine's own";
  }
}

// Datagrams first, over one engine-own association per server carrying the
// server's fixed decision; a truncated answer is asked again over TCP.
TEST(DNSHub, TruncatedAnswerAskedAgainOverTCP) {
  hubDnsmasq dm;
  if (!dm.ready()) GTEST_SKIP() << "dnsmasq did not start";
  hubRig rig(true);
  int port = dm.port();
  // Passes each datagram on to the real dnsmasq, so the truncated answer comes from a real server.
  // A timeout gives no bytes and is treated as no answer.
  rig.router.setAnswer([port](std::span<const uint8_t> q) -> std::optional<Bytes> {
    Bytes a = dns::testserver::exchange(port, Bytes(q.begin(), q.end()), 2000ms);
    if (a.empty()) return std::nullopt;
    return a;
  });
  rig.hub->apply(hubConfig({hubServer("s1", dm.addr(), "node", "udp", "n1")}), nullptr);
  auto small = rig.check("a.hub.test", dns::TypeA);
  EXPECT_EQ(small.Answer, dns::OutcomeReal) << small.Err;
  EXPECT_EQ(rig.tnode.streams.load(), 0);

  auto big = rig.check("big.hub.test", hubTypeTXT);
  EXPECT_EQ(big.Answer, dns::OutcomeReal) << big.Err;
  // One datagram for the small name and one for the big one. The second came back truncated, which
  // adds the one stream below and makes dnsmasq log big.hub.test twice.
  EXPECT_EQ(rig.router.datagrams.load(), 2);
  EXPECT_EQ(rig.tnode.streams.load(), 1) << "the TCP retry goes through the server's node";
  EXPECT_EQ(dm.queries("big.hub.test"), 2);

  auto opens = rig.router.opened_();
  ASSERT_EQ(opens.size(), 1u) << "one association carries every datagram of a server";
  EXPECT_EQ(opens[0].meta.Network, flow::UDP);
  EXPECT_EQ(opens[0].meta.Inbound, flow::DNS);
  EXPECT_EQ(opens[0].meta.Process.PID, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(opens[0].fixed, (policy::Decision{policy::Action::Node, "n1", ""}));
}

TEST(DNSHub, LabelChangeKeepsTheUpstreamAddressChangeEndsIt) {
  hubRig rig(true);
  rig.router.setAnswer(hubAnswer);
  auto cfg = hubConfig({hubServer("s1", "192.0.2.1", "rules")});
  rig.hub->apply(cfg, nullptr);
  auto up = rig.hub->serverUpstream("s1");
  ASSERT_TRUE(up);
  EXPECT_EQ(rig.check("a.hub.test", dns::TypeA).Answer, dns::OutcomeReal);
  EXPECT_TRUE(rig.router.opened_()[0].fixed == std::nullopt) << "a rules server lets the rules decide";

  cfg.DNSServers[0].Label = "renamed";
  rig.hub->apply(cfg, nullptr);
  // The same pointer means the upstream was kept, not rebuilt alike. With it the cache survives:
  // the check below is answered from it and the datagram count stays at 1.
  EXPECT_EQ(rig.hub->serverUpstream("s1"), up);
  auto again = rig.check("a.hub.test", dns::TypeA);
  EXPECT_TRUE(again.Cached);
  EXPECT_EQ(rig.router.datagrams.load(), 1);
  EXPECT_EQ(rig.router.closes.load(), 0);

  // A query in flight when the address changes fails as gone.
  rig.router.setAnswer({});
  auto pending = rig.start("b.hub.test", dns::TypeA);
  // Waits up to about two seconds for the second datagram. The address must change while the query
  // is under way; a change before it was sent would test nothing of the kind.
  for (int i = 0; i < 2000 && rig.router.datagrams.load() < 2; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.router.datagrams.load(), 2);
  cfg.DNSServers[0].Address = "192.0.2.2";
  rig.hub->apply(cfg, nullptr);
  // The router never answers this query, so only the change of address can end it this early.
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready) << "the query waited for its timeout";
  auto gone = pending.get();
  EXPECT_EQ(gone.Answer, dns::OutcomeFailed);
  EXPECT_THAT(gone.Err, HasSubstr("engine: the DNS server was changed or removed"));
  EXPECT_EQ(rig.router.closes.load(), 1);
  EXPECT_NE(rig.hub->serverUpstream("s1"), up);
  // The cache went with the old server.
  rig.router.setAnswer(hubAnswer);
  EXPECT_FALSE(rig.check("a.hub.test", dns::TypeA).Cached);
}

TEST(DNSHub, BadServersAndTunnelAddressesAreLoggedAndLeftOut) {
  hubRig rig(true);
  // One server with an unknown path, one with an address that does not parse and one good one. The
  // good one comes last, so it also shows that a bad entry does not stop those after it.
  auto cfg = hubConfig({hubServer("s1", "192.0.2.1", "sideways"), hubServer("s2", "not an address", "direct"),
                        hubServer("s3", "192.0.2.3", "direct")},
                       {"bad", "192.0.2.53"});
  rig.hub->apply(cfg, nullptr);
  auto bad = rig.log.Find("a DNS server cannot be used; the queries it is asked fail");
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].Get("server"), "s1");
  EXPECT_EQ(bad[0].Get("err"), "engine: DNS server path \"sideways\"");
  EXPECT_EQ(bad[1].Get("server"), "s2");
  EXPECT_FALSE(rig.hub->serverUpstream("s1"));
  EXPECT_TRUE(rig.hub->serverUpstream("s3"));
  EXPECT_EQ(rig.log.Find("a tunnel resolver cannot be used").at(0).Get("address"), "bad");
}

// Tunnel queries (names routed to the node) wait at the gate while the
// engine connects, and fail at once when no node can be had. The same list
// again keeps the tunnel upstream; another order rebuilds it.
TEST(DNSHub, TunnelGate) {
  hubRig rig(false);
  rig.router.setAnswer(hubAnswer);
  // No servers are configured. The names asked here lie outside hub.test, so the default route
  // takes them to the tunnel.
  auto cfg = hubConfig({}, {"192.0.2.53", "192.0.2.54"});
  rig.hub->apply(cfg, nullptr);
  rig.hub->setTunnelState("connecting");
  auto waiting = rig.start("t1.example", hubTypeTXT);
  // "connecting" keeps the gate closed, and refuse is still false, so the query waits. The count
  // below proves that it waits before anything is sent, not for an answer.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(rig.router.datagrams.load(), 0);
  rig.hub->setTunnelState("connected");
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  auto e = waiting.get();
  EXPECT_EQ(e.Err, "");
  EXPECT_EQ(e.Server, "node");
  EXPECT_EQ(rig.router.datagrams.load(), 2) << "every tunnel resolver is asked";
  auto opens = rig.router.opened_();
  ASSERT_EQ(opens.size(), 1u);
  // The decision fixes the action to the node but leaves its name empty, unlike a server pinned to
  // "n1".
  EXPECT_EQ(opens[0].fixed, (policy::Decision{policy::Action::Node, "", ""}));

  rig.hub->apply(cfg, nullptr);
  EXPECT_EQ(rig.router.closes.load(), 0);
  std::swap(cfg.Settings.DNSTunnel[0], cfg.Settings.DNSTunnel[1]);
  rig.hub->apply(cfg, nullptr);
  // The one association belonged to the old tunnel upstream, so its close shows the rebuild. The
  // unchanged list above left the count at 0.
  EXPECT_EQ(rig.router.closes.load(), 1);

  rig.hub->setTunnelState("off");
  // Set before the query starts. With the gate closed and refuse false the query would wait, as
  // the first one did.
  rig.refuse = true;
  auto off = rig.start("t2.example", hubTypeTXT);
  ASSERT_EQ(off.wait_for(1s), std::future_status::ready);
  EXPECT_THAT(off.get().Err, HasSubstr("dns: no upstream to forward to"));
}

TEST(DNSHub, FramedExchange) {
  struct row {
    const char* name;
    Bytes stream;  // what the server sends
    Bytes answer;
    const char* err;
  };
  // The first two bytes are the length, high byte first: {0, 3} announces the three bytes 7, 8, 9.
  // In the last row only one of the three arrives before the stream ends.
  const row rows[] = {
      {"answer", {0, 3, 7, 8, 9}, {7, 8, 9}, ""},
      {"empty answer", {0, 0}, {}, "dns: malformed message: an empty answer over TCP"},
      {"cut short", {0, 3, 7}, {}, "EOF"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes written;
    size_t at = 0;
    readFunc read = [&](std::span<uint8_t> b) -> asio::awaitable<Result<size_t>> {
      if (at == r.stream.size()) co_return errs::New("EOF");
      // Splits the length as well as the body over several reads, so an exchange that took one
      // read for a whole message would fail here.
      size_t n = std::min<size_t>(1, b.size());  // a byte at a time
      b[0] = r.stream[at];
      at += n;
      co_return n;
    };
    writeFunc write = [&](std::span<const uint8_t> b) -> asio::awaitable<Result<void>> {
      written.insert(written.end(), b.begin(), b.end());
      co_return Result<void>{};
    };
    asio::io_context io;
    auto f = asio::co_spawn(io, exchangeFramed(read, write, Bytes{1, 2}), asio::use_future);
    // Runs the coroutine to its end on this thread, so the future is ready below and the locals
    // captured by reference are still alive.
    io.run();
    auto res = f.get();
    // The 2-byte query goes out behind its own length, 0 and 2, which makes the 4 bytes counted
    // below. This holds for the failing rows too, as the query is written before the answer is
    // read.
    EXPECT_EQ(written, (Bytes{0, 2, 1, 2}));
    EXPECT_EQ(res.written, 4);
    EXPECT_EQ(res.answer, r.answer);
    EXPECT_EQ(res.err ? res.err.Message() : "", r.err);
    if (std::string_view(r.name) == "empty answer") {
      EXPECT_TRUE(errs::Is(res.err, dns::ErrMalformed));
    }
    if (std::string_view(r.name) == "answer") {
      EXPECT_EQ(res.read, 5);
    }
  }
}

// A process lookup that the test finishes.
class hubLookup final : public inbound::ProcessLookup {
 public:
  // The latch is closed from the start, so whoever waits on Done() goes on at once with the
  // process given here.
  explicit hubLookup(flow::Process p) : p_(std::move(p)) { done_.Close(); }
  rt::Latch& Done() override { return done_; }
  flow::Process Process() const override { return p_; }
  asio::awaitable<flow::Process> Wait(Context) override { co_return p_; }

 private:
  flow::Process p_;
  rt::Latch done_;
};

TEST(AppDNS, RemembersTheProcessOfEachQuerySocket) {
  policy::Holder rules;
  rt::FakeClock clock;
  flow::Process browser{42, "/usr/bin/browser", "browser"};
  // The lookup below captures this by reference, so changing it later changes what the next
  // lookups find.
  flow::Process found = browser;
  std::atomic<int> lookups{0};
  appDNS a(
      &rules,
      [&](const flow::Meta&) -> inbound::LookupPtr {
        lookups++;
        return std::make_shared<hubLookup>(found);
      },
      clock);
  // Only the network and the source port vary, so these two alone tell the sockets of this test
  // apart.
  auto meta = [](flow::Network n, uint16_t port) {
    flow::Meta m;
    m.Network = n;
    m.Inbound = flow::TUN;
    m.Source = {wire::IP::V4({10, 0, 0, 2}), port};
    m.Listener = {wire::IP::V4({192, 0, 2, 53}), 53};
    m.Dest = {wire::IP::V4({192, 0, 2, 53}), "", 53};
    return m;
  };
  asio::io_context io;
  auto resolve = [&](const flow::Meta& m) {
    auto f = asio::co_spawn(io, a.Resolve(Context(), m), asio::use_future);
    // An io_context that has run out of work stays stopped. Without the restart the second run()
    // would return at once and get() would wait forever.
    io.restart();
    io.run();
    return f.get();
  };
  using P = std::pair<bool, bool>;

  // Without application rules everything is known at once.
  EXPECT_EQ(a.Decided(meta(flow::UDP, 1000)), (P{false, true}));
  EXPECT_FALSE(resolve(meta(flow::UDP, 1000)));
  EXPECT_EQ(lookups.load(), 0);

  auto set = policy::Compile(std::vector<policy::Rule>{{.ID = "b", .Apps = {"browser"}, .Action = "direct"}},
                             policy::Default{"node", "auto"}, nullptr);
  ASSERT_TRUE(set);
  rules.Store(std::move(*set));
  // The first value tells whether a process is remembered, the second whether the query can be
  // decided now. Both are false here because a rule now names an application and this socket has
  // not been looked up.
  EXPECT_EQ(a.Decided(meta(flow::UDP, 1000)), (P{false, false}));
  EXPECT_TRUE(resolve(meta(flow::UDP, 1000)));
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(a.Decided(meta(flow::UDP, 1000)), (P{true, true}));
  EXPECT_EQ(a.Decided(meta(flow::TCP, 1000)), (P{false, false})) << "TCP and UDP are remembered apart";

  // A socket whose process was not found stays decided without it.
  found = {};
  EXPECT_FALSE(resolve(meta(flow::UDP, 2000)));
  EXPECT_EQ(a.Decided(meta(flow::UDP, 2000)), (P{false, true}));

  // One millisecond before the limit the entry still counts; at exactly appDNSKeep it is gone. The
  // checks made in between do not extend its life, and an entry without a process expires in the
  // same way.
  clock.Advance(appDNSKeep - 1ms);
  EXPECT_EQ(a.Decided(meta(flow::UDP, 1000)), (P{true, true}));
  clock.Advance(1ms);
  EXPECT_EQ(a.Decided(meta(flow::UDP, 1000)), (P{false, false}));
  EXPECT_EQ(a.Decided(meta(flow::UDP, 2000)), (P{false, false}));

  // The 1,025th socket empties the memory first.
  for (uint16_t p = 0; p < appDNSMax; p++) a.remember(meta(flow::UDP, 3000 + p), browser);
  // The loop filled the memory exactly, starting with port 3000, and that entry is still there.
  // The two expired sockets must therefore take up no room, or the memory would have been emptied
  // before the loop ended.
  EXPECT_EQ(a.Decided(meta(flow::UDP, 3000)), (P{true, true}));
  // Port 9999 lies outside the ports of the loop, so it is a new socket and not a renewal. It
  // finds the memory full, and afterwards it is remembered while port 3000 is not.
  a.remember(meta(flow::UDP, 9999), browser);
  EXPECT_EQ(a.Decided(meta(flow::UDP, 3000)), (P{false, false}));
  EXPECT_EQ(a.Decided(meta(flow::UDP, 9999)), (P{true, true}));
}

}  // namespace
}  // namespace vrx::engine
