#include "engine/internal/engine/dispatch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/client/tunables.h"
#include "engine/internal/engine/testnode.h"
#include "engine/internal/inbound/testorigin.h"
#include "engine/internal/rt/testing.h"

namespace vrx::engine {
namespace {

using namespace std::chrono_literals;
namespace itest = inbound::testing;

// A node connection over the in-process test node, with a switch for its
// session and for a refusal of this device.
class testNodeCandidate final : public candidate {
 public:
  explicit testNodeCandidate(itest::TestNode& n) : n_(n) {}
  void CloseFlow(uint64_t) override {}
  std::pair<bool, rt::TimePoint> Egress() override { return {false, {}}; }
  std::pair<bool, rt::TimePoint> Health() override { return {healthy.load(), downSince}; }
  rt::Duration Idle() override { return 0s; }
  bool Rejected() override { return revoked.load(); }  // as a node connection that was revoked
  void SetWanted(bool) override {}
  bool Wanted() override { return true; }
  Result<session::StreamPtr> TryOpen(const wire::Addr& dst, bool, const flow::Meta* meta) override {
    if (revoked.load()) return client::ErrRevoked;
    if (!healthy.load()) return client::ErrUnavailable;
    opens++;
    return n_.Open(dst, meta ? *meta : flow::Meta{});
  }
  Result<void> TrySendDatagram(uint64_t, const wire::Addr&, std::span<const uint8_t>) override { return {}; }

  std::atomic<bool> healthy{true}, revoked{false};
  std::atomic<int> opens{0};
  rt::TimePoint downSince{};

 private:
  itest::TestNode& n_;
};

// Every name resolves to 127.0.0.1; only names under loop. are classified
// (to 127.0.0.1), the rest have no address for the rules.
class loopbackNames final : public nameResolver {
 public:
  asio::awaitable<wire::IP> Classify(Context, std::string name) override {
    if (name.starts_with("loop.")) co_return wire::IP::V4({127, 0, 0, 1});
    co_return wire::IP();
  }
  asio::awaitable<Result<std::vector<asio::ip::address>>> Lookup(Context, std::string, std::string) override {
    lookups++;
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
  std::atomic<int> lookups{0};
};

std::string run(const std::string& cmd) { return rt::testing::CommandOutput(cmd); }

// The local proxy in front of a dispatcher whose node is the test node, with
// rules by name: direct.test direct, node.test to node n1, block.test
// blocked, and everything else to the automatic choice.
class dispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs curl";
    node = std::make_shared<testNodeCandidate>(tnode);
    sel.use({{"n1", node}}, {{"n1", node}});
    std::vector<policy::Rule> rs = {
        {.ID = "d", .Domains = {"direct.test"}, .Action = "direct"},
        {.ID = "n", .Domains = {"node.test"}, .Action = "node", .Node = "n1"},
        {.ID = "b", .Domains = {"block.test"}, .Action = "block"},
        {.ID = "l", .IPs = {"127.0.0.0/8"}, .Action = "direct"},
    };
    auto set = policy::Compile(rs, policy::Default{"node", "auto"}, nullptr);
    ASSERT_TRUE(set) << set.error().Message();
    rules.Store(std::move(*set));
  }
  void start(bool failOpen, rt::Duration wait) {
    dispatcherOptions o;
    o.Log = &log;
    o.Rules = &rules;
    o.Selector = &sel;
    o.FailOpen = failOpen;
    o.FailClosedWait = wait;
    o.Bound = [this]() -> std::optional<asio::ip::tcp::endpoint> {
      return srv ? srv->Listening().Bound : std::nullopt;
    };
    disp = std::make_unique<dispatcher>(std::move(o));
    disp->setStats(collector);
    disp->useNames(names);
    sel.setWait(wait);
    inbound::Options po;
    po.Addr = "127.0.0.1:0";
    po.Dispatch = disp->func();
    po.Log = &log;
    srv = std::make_unique<inbound::Server>(std::move(po));
    auto [ctx, c] = rt::WithCancel(Context());
    cancel = c;
    running = asio::co_spawn(loops.At(0), srv->Run(ctx), asio::use_future);
    for (int i = 0; i < 500 && !srv->Listening().Bound; i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(srv->Listening().Bound);
  }
  void TearDown() override {
    if (srv) {
      cancel();
      EXPECT_EQ(running.wait_for(30s), std::future_status::ready);
    }
    if (disp) asio::co_spawn(loops.At(1), disp->close(), asio::use_future).wait();
  }
  std::string proxy() { return "127.0.0.1:" + std::to_string(srv->Listening().Bound->port()); }
  // curl's HTTP code through the HTTP proxy, and the body (or the curl
  // exit status) through SOCKS5 with names resolved by the proxy.
  std::pair<std::string, std::string> fetch(const std::string& host, uint16_t port, const std::string& path) {
    std::string url = "http://" + host + ":" + std::to_string(port) + path;
    auto code = run("curl -s --noproxy '' --max-time 20 -o /dev/null -w '%{http_code}' -x http://" + proxy() +
                    " '" + url + "'");
    auto body = run("curl -s --noproxy '' --max-time 20 -x socks5h://" + proxy() + " '" + url +
                    "' || echo \"exit $?\"");
    return {code, body};
  }

  rt::Loops loops{2, 1};
  itest::Origin origin{loops, false};
  itest::TestNode tnode{loops};
  logx::CaptureLogger log;
  selector sel{log, 30s};
  policy::Holder rules;
  std::shared_ptr<stats::Collector> collector = stats::Collector::New();
  std::shared_ptr<loopbackNames> names = std::make_shared<loopbackNames>();
  std::shared_ptr<testNodeCandidate> node;
  std::unique_ptr<dispatcher> disp;
  std::unique_ptr<inbound::Server> srv;
  rt::CancelFunc cancel;
  std::future<void> running;
};

TEST_F(dispatchTest, RulesRouteThroughTheProxy) {
  start(false, 30s);
  auto body = itest::PatternBody(1000);
  struct row {
    const char* host;
    std::string code, body;
    int opens;  // streams through the node after the row
  } rows[] = {
      {"direct.test", "200", body, 0},
      {"node.test", "200", body, 2},
      {"other.test", "200", body, 4},
      {"loop.test", "200", body, 4},  // classified into 127.0.0.0/8: direct
      {"block.test", "403", "exit 97\n", 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    auto [code, got] = fetch(r.host, origin.Port(), "/bytes/1000");
    EXPECT_EQ(code, r.code);
    EXPECT_TRUE(got == r.body) << got.size() << " bytes: " << got.substr(0, 40);
    EXPECT_EQ(node->opens.load(), r.opens);
  }
  EXPECT_GT(names->lookups.load(), 0);  // direct names went through the engine's resolver
  auto snap = collector->Snapshot();
  EXPECT_EQ(snap.Direct.Connections, 4u);
  ASSERT_EQ(snap.Nodes.size(), 1u);
  EXPECT_EQ(snap.Nodes[0].ID, "n1");
  EXPECT_EQ(snap.Nodes[0].Counters.Connections, 4u);
}

TEST_F(dispatchTest, FailModes) {
  node->healthy = false;
  node->downSince = rt::RealClock().Now() - 1min;
  start(false, 0s);
  // Closed: refused at once.
  auto [code, got] = fetch("node.test", origin.Port(), "/bytes/10");
  EXPECT_EQ(code, "503");
  EXPECT_EQ(got, "exit 97\n");

  // Open: sent direct, with one notice for the outage however many flows.
  disp->setFailMode(true, 0s);
  for (int i = 0; i < 3; i++) {
    auto [c, b] = fetch("node.test", origin.Port(), "/bytes/10");
    EXPECT_EQ(c, "200");
    EXPECT_EQ(b, itest::PatternBody(10));
  }
  auto notes = log.Find("no usable session; node flows go direct while tunnel.failMode is open");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Get("node"), "n1");

  // A revoked device is never sent direct.
  node->revoked = true;
  auto [rc, rb] = fetch("node.test", origin.Port(), "/bytes/10");
  EXPECT_EQ(rc, "503");
  EXPECT_EQ(rb, "exit 97\n");
  EXPECT_EQ(node->opens.load(), 0);
}

TEST_F(dispatchTest, TheProxyNeverDialsItself) {
  start(false, 30s);
  auto port = srv->Listening().Bound->port();
  for (auto host : {"127.0.0.1", "direct.test"}) {
    auto [code, got] = fetch(host, port, "/");
    EXPECT_EQ(code, "502") << host;
    EXPECT_EQ(got, "exit 97\n") << host;
  }
  EXPECT_EQ(node->opens.load(), 0);
  // The same address on another port is dialled.
  auto [code, got] = fetch("127.0.0.1", origin.Port(), "/bytes/10");
  EXPECT_EQ(code, "200");
}

// The owner of a flow, on a fake clock. Rules that decide by application
// wait for it at most lookupWait and never attach it afterwards; other
// rules never wait, and attach an owner that lands in time.
TEST(dispatchOwner, WaitsForTheOwnerOnlyWhenTheRulesDecideByApplication) {
  struct row {
    const char* name;
    bool appRule;
    std::optional<rt::Duration> lands;  // after the flow began
    const char* rule;                   // the rule that decided
    bool counted;                       // the owner's row has the flow
  } rows[] = {
      {"found in time", true, 500ms, "app", true},
      {"found late: decided without it, never attached", true, 1500ms, "defaultAction", false},
      {"never found", true, std::nullopt, "defaultAction", false},
      {"no application rule: attached when it lands", false, 500ms, "defaultAction", true},
  };
  const flow::Process owner{.PID = 7, .Path = "/usr/bin/myapp", .Name = "myapp"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rt::FakeClock clock;
    rt::Loops loops{1, 1};
    logx::CaptureLogger log;
    selector sel{log, 30s, clock};
    policy::Holder rules;
    std::vector<policy::Rule> rs{r.appRule ? policy::Rule{.ID = "app", .Apps = {"myapp"}, .Action = "block"}
                                           : policy::Rule{.ID = "name", .Domains = {"x.test"}, .Action = "block"}};
    auto set = policy::Compile(rs, policy::Default{"block", ""}, nullptr);
    ASSERT_TRUE(set) << set.error().Message();
    rules.Store(std::move(*set));
    dispatcherOptions o;
    o.Log = &log;
    o.Rules = &rules;
    o.Selector = &sel;
    o.Clock = &clock;
    dispatcher disp(std::move(o));
    auto collector = stats::Collector::New();
    disp.setStats(collector);
    auto counted = [&] {
      for (const auto& a : collector->Snapshot().Apps)
        if (a.Name == "myapp") return true;
      return false;
    };
    auto lookup = std::make_shared<testing::HeldLookup>();
    auto meta = flow::New(flow::TCP, flow::SOCKS, flow::AddrPort{wire::IP::V4({127, 0, 0, 1}), 40000}, {},
                          *wire::DomainAddr("app.test", 443));
    auto done = asio::co_spawn(loops.At(0), disp.dispatch(Context(), meta, lookup), asio::use_future);
    // The wait before the decision, or the attach task after it.
    ASSERT_TRUE(clock.AwaitPending(1));
    EXPECT_EQ(done.wait_for(r.appRule ? 0s : 10s), r.appRule ? std::future_status::timeout : std::future_status::ready);
    if (r.lands) {
      clock.Advance(*r.lands);
      // Landing after the wait ended: the decision has been made.
      if (*r.lands >= lookupWait) ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      lookup->Land(owner);
    } else {
      clock.Advance(lookupWait);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto [up, err] = done.get();
    EXPECT_TRUE(errs::Is(err, inbound::ErrBlocked));
    EXPECT_TRUE(err.Message().ends_with(std::string(": ") + r.rule)) << err.Message();
    if (up.Counter) up.Counter->Close();
    for (int i = 0; i < 200 && r.counted && !counted(); i++) std::this_thread::sleep_for(10ms);
    // A round trip through the loop: an attach task that should not exist
    // would have run by now.
    rt::testing::RunOn(loops.At(0).get_executor(), []() -> asio::awaitable<void> { co_return; }());
    EXPECT_EQ(counted(), r.counted);
    rt::testing::RunOn(loops.At(0).get_executor(), disp.close());
  }
}

TEST(loopGuard, Cases) {
  using ep = asio::ip::tcp::endpoint;
  auto a = [](const char* s) { return asio::ip::make_address(s); };
  auto mine = [&](const asio::ip::address& x) { return x == a("192.0.2.5"); };
  struct row {
    const char* bound;
    const char* dst;
    uint16_t port;
    bool loops;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", 1080, true},
      {"127.0.0.1", "127.0.0.1", 1081, false},
      {"127.0.0.1", "127.0.0.2", 1080, false},
      {"0.0.0.0", "127.0.0.1", 1080, true},
      {"0.0.0.0", "127.0.0.9", 1080, true},
      {"0.0.0.0", "::1", 1080, true},
      {"0.0.0.0", "192.0.2.5", 1080, true},   // an address of this machine
      {"0.0.0.0", "192.0.2.6", 1080, false},  // another machine
      {"192.0.2.5", "192.0.2.5", 1080, true},
      {"192.0.2.5", "127.0.0.1", 1080, false},
      {"127.0.0.1", "::ffff:127.0.0.1", 1080, true},
      {"127.0.0.1", "0.0.0.0", 1080, true},
      {"::", "::ffff:192.0.2.5", 1080, true},
  };
  for (const auto& r : rows) {
    auto err = loopCheck(ep(a(r.bound), 1080), ep(a(r.dst), r.port), mine);
    EXPECT_EQ(bool(err), r.loops) << r.bound << " " << r.dst << ":" << r.port;
    if (err) EXPECT_TRUE(errs::Is(err, ErrLoop));
  }
  EXPECT_FALSE(loopCheck(std::nullopt, ep(a("127.0.0.1"), 1080), mine));
}

}  // namespace
}  // namespace vrx::engine
