#include "engine/internal/engine/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/client/tunables.h"
#include "engine/internal/engine/testnode.h"
#include "engine/internal/inbound/testorigin.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/session/errors.h"

namespace vrx::engine {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace itest = inbound::testing;
using udp = asio::ip::udp;

// The result is a view: the text must outlive the call it is passed to. A temporary string does,
// as it lasts to the end of the Send statement.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A node connection that answers every datagram itself, from the
// destination it was sent to, and notes what it was sent and told.
class reflectNode final : public candidate {
 public:
  // Takes a reference to the fixture's router pointer, not the pointer itself, because the nodes
  // are made in SetUp and the router only later in start().
  reflectNode(router*& r, std::string id) : r_(r), id_(std::move(id)) {}
  void CloseFlow(uint64_t flow) override {
    std::lock_guard l(mu);
    closed.push_back(flow);
  }
  std::pair<bool, rt::TimePoint> Egress() override { return {false, {}}; }
  std::pair<bool, rt::TimePoint> Health() override { return {healthy.load(), {}}; }
  rt::Duration Idle() override { return 0s; }
  bool Rejected() override { return rejected.load(); }
  void SetWanted(bool) override {}
  bool Wanted() override { return true; }
  Result<session::StreamPtr> TryOpen(const wire::Addr&, bool, const flow::Meta*) override {
    return client::ErrUnavailable;
  }
  // Answers within the send, on the sender's own thread, so a datagram's answer has gone through
  // the router before Send returns. The 1200 byte limit plays the session's datagram limit: 1300
  // bytes give ErrDatagram, which the router counts as oversize.
  Result<void> TrySendDatagram(uint64_t flow, const wire::Addr& dst, std::span<const uint8_t> payload) override {
    if (!healthy.load()) return client::ErrUnavailable;
    if (payload.size() > 1200) return session::ErrDatagram;
    {
      // The lock ends before receive is called: the router may call CloseFlow on this same node
      // for a flow it does not know, and that locks mu again.
      std::lock_guard l(mu);
      sent.push_back(dst.String());
    }
    wire::RawAddr src;
    // An address wins over a name, so a destination that carries both is answered from its
    // address.
    src.Type = !dst.IP.IsValid() ? wire::AddrDomain : dst.IP.Is4() ? wire::AddrIPv4 : wire::AddrIPv6;
    src.IP = dst.IP;
    src.Domain = dst.Domain;
    src.Port = dst.Port;
    r_->receive(*this, id_, flow, src, payload);
    return {};
  }
  std::vector<std::string> Sent() {
    std::lock_guard l(mu);
    return sent;
  }
  std::vector<uint64_t> Closed() {
    std::lock_guard l(mu);
    return closed;
  }
  // Returns an empty executor until a test sets one, which stands for a node without a session.
  asio::any_io_executor DatagramLoop() override {
    std::lock_guard l(mu);
    return loop;
  }
  void SetLoop(asio::any_io_executor ex) {
    std::lock_guard l(mu);
    loop = std::move(ex);
  }

  std::atomic<bool> healthy{true}, rejected{false};

 private:
  router*& r_;
  std::string id_;
  std::mutex mu;
  asio::any_io_executor loop;
  std::vector<std::string> sent;
  std::vector<uint64_t> closed;
};

// A node connection over the in-process test node: each flow of the
// router becomes a datagram flow of its session.
class sessionNode final : public candidate {
 public:
  sessionNode(itest::TestNode& n, router*& r) : n_(n), r_(r) {}
  void CloseFlow(uint64_t flow) override {
    inbound::DatagramsPtr f;
    {
      std::lock_guard l(mu_);
      // The flow is taken out of the map under the lock but closed after it, so Close runs without
      // mu_ held. A flow that never sent, or was closed before, is ignored.
      auto it = flows_.find(flow);
      if (it == flows_.end()) return;
      f = it->second;
      flows_.erase(it);
    }
    f->Close();
  }
  std::pair<bool, rt::TimePoint> Egress() override { return {false, {}}; }
  std::pair<bool, rt::TimePoint> Health() override { return {true, {}}; }
  rt::Duration Idle() override { return 0s; }
  bool Rejected() override { return false; }
  void SetWanted(bool) override {}
  bool Wanted() override { return true; }
  Result<session::StreamPtr> TryOpen(const wire::Addr&, bool, const flow::Meta*) override {
    return client::ErrUnavailable;
  }
  // The first datagram of a flow id opens a flow on the test node, later ones reuse it. The local
  // pointer keeps the flow alive through Send even if CloseFlow erases it from the map meanwhile.
  Result<void> TrySendDatagram(uint64_t flow, const wire::Addr& dst, std::span<const uint8_t> payload) override {
    inbound::DatagramsPtr f;
    {
      std::lock_guard l(mu_);
      auto& slot = flows_[flow];
      if (!slot) slot = n_.OpenFlow(std::make_shared<back>(*this, flow));
      f = slot;
    }
    f->Send(dst, payload);
    return {};
  }

 private:
  struct back final : inbound::Replier {
    back(sessionNode& n, uint64_t f) : n(n), flow(f) {}
    bool Reply(const wire::RawAddr& src, std::span<const uint8_t> data) override {
      // The test clears the router pointer before it destroys the router, so an answer that comes
      // afterwards is refused here instead of reaching a dead object.
      if (!n.r_) return false;
      // The node id is fixed, so the selector must hold this node under "n1".
      n.r_->receive(n, "n1", flow, src, data);
      return true;
    }
    sessionNode& n;
    uint64_t flow;
  };
  itest::TestNode& n_;
  router*& r_;
  std::mutex mu_;
  std::map<uint64_t, inbound::DatagramsPtr> flows_;
};

// Keeps every answer: its source as text ("name:port", "1.2.3.4:port") and
// its payload.
class recorder final : public inbound::Replier {
 public:
  bool Reply(const wire::RawAddr& src, std::span<const uint8_t> data) override {
    std::lock_guard l(mu_);
    std::string from = src.Type == wire::AddrDomain ? std::string(src.Domain) : src.IP.String();
    // Brackets keep an IPv6 source apart from its port: ::1 with port 53 becomes "[::1]:53".
    if (src.Type == wire::AddrIPv6) from = "[" + from + "]";
    got_.push_back({from + ":" + std::to_string(src.Port), std::string(data.begin(), data.end())});
    cv_.notify_all();
    return true;
  }
  // The first n answers, once they came (within 5 s).
  std::vector<std::pair<std::string, std::string>> Wait(size_t n) {
    std::unique_lock l(mu_);
    // A timeout is not reported: the caller gets what has come so far, be it fewer or more than n,
    // and has to check the size before it indexes.
    cv_.wait_for(l, 5s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Resolves every name to 127.0.0.1, except that names under "slow." wait
// until released, and released with fail they have no address.
class heldNames final : public nameResolver {
 public:
  // An empty address means no classification, so the rules learn no address for a name from this
  // resolver.
  asio::awaitable<wire::IP> Classify(Context, std::string) override { co_return wire::IP(); }
  asio::awaitable<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string, std::string host) override {
    if (host.starts_with("slow.")) {
      std::shared_ptr<gate> g;
      {
        std::lock_guard l(mu_);
        // Lookup and Release both create the gate if it is missing, so a release that comes before
        // the lookup is not lost.
        auto& slot = gates_[host];
        if (!slot) slot = std::make_shared<gate>();
        g = slot;
      }
      // The context's end also wakes the wait; otherwise a name no test releases would keep the
      // lookup's task alive after its association closed.
      co_await (g->open.Wait() || ctx.Done());
      // A gate still shut here means the context ended, which counts as a failed lookup just like
      // a release with fail.
      if (!g->open.IsClosed() || g->fail) co_return errs::New("no such name");
    }
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
  void Release(const std::string& host, bool fail) {
    std::shared_ptr<gate> g;
    {
      std::lock_guard l(mu_);
      auto& slot = gates_[host];
      if (!slot) slot = std::make_shared<gate>();
      g = slot;
    }
    // Set before the gate opens, so that the woken lookup reads the final outcome.
    g->fail = fail;
    g->open.Close();
  }

 private:
  struct gate {
    rt::Latch open;
    std::atomic<bool> fail{false};
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<gate>> gates_;
};

// Text that parses as an address becomes one, anything else a name in the letter case given. Both
// results are dereferenced unchecked, so the host must be valid.
wire::Addr to(std::string_view host, uint16_t port) {
  if (auto ip = wire::IP::Parse(host)) return *wire::IPAddr(*ip, port);
  return *wire::DomainAddr(host, port);
}

// A router over a dispatcher and selector with the nodes n1 and n2 (both
// answering datagrams themselves), rules as each test sets them, and the
// engine's names through heldNames.
class routerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    n1 = std::make_shared<reflectNode>(rp, "n1");
    n2 = std::make_shared<reflectNode>(rp, "n2");
    sel.use({{"n1", n1}, {"n2", n2}}, {{"n1", n1}, {"n2", n2}});
    sel.reselect(true);
    setRules({}, "direct");
  }
  // Builds the dispatcher first, since the router keeps a plain pointer to it. The clock and the
  // ifFor and listen hooks are copied into the options here, so a test has to set them earlier.
  void start(bool failOpen = false, rt::Clock* clock = nullptr) {
    dispatcherOptions o;
    o.Log = &log;
    o.Rules = &rules;
    o.Selector = &sel;
    o.FailOpen = failOpen;
    o.FailClosedWait = 30s;
    disp = std::make_unique<dispatcher>(std::move(o));
    disp->setStats(collector);
    routerOptions ro;
    ro.Log = &log;
    ro.Dispatcher = disp.get();
    ro.Budget = budget;
    // This hook and the next read the fixture's members when they are called, so a test may set
    // isRelay or change lookup while the router runs.
    ro.IsRelay = [this](const udp::endpoint& ep) { return isRelay ? isRelay(ep) : false; };
    ro.StartUDP = [this](const flow::Meta&) -> inbound::LookupPtr { return lookup; };
    ro.Executor = loops.At(0).get_executor();
    ro.Clock = clock;
    ro.InterfaceFor = ifFor;
    ro.Listen = listen;
    r = std::make_unique<router>(std::move(ro));
    rp = r.get();
    r->useNames(names);
  }
  void TearDown() override {
    // The router closes before the dispatcher it uses. Both closes run on loop threads while the
    // test's thread waits; tests that reset r or disp themselves are skipped here.
    if (r) asio::co_spawn(loops.At(0), r->close(), asio::use_future).wait();
    if (disp) asio::co_spawn(loops.At(1), disp->close(), asio::use_future).wait();
  }
  // May be called again while the router runs: the new set is stored in the shared holder, and
  // datagrams sent afterwards are decided by it. The assertion leaves only this helper, so after a
  // failed compile the test goes on with the old rules.
  void setRules(std::vector<policy::Rule> rs, const std::string& def, const std::string& defNode = "") {
    auto set = policy::Compile(rs, policy::Default{def, defNode}, nullptr);
    ASSERT_TRUE(set) << set.error().Message();
    rules.Store(std::move(*set));
  }
  std::pair<inbound::DatagramsPtr, Error> associate(flow::Inbound in, std::shared_ptr<recorder> rec) {
    auto meta = flow::New(flow::UDP, in, flow::AddrPort{wire::IP::V4({127, 0, 0, 1}), 40000}, {}, {});
    // Blocks the calling thread until loop 0 has run the call, so it must not be used from that
    // loop; code already on it awaits associate directly.
    return asio::co_spawn(loops.At(0), r->associate(Context(), meta, nullptr, rec), asio::use_future).get();
  }
  // Gives access to id() and stats(), which the Datagrams interface lacks. They stay readable
  // after Close, as dg still owns the association.
  associationPtr only(const inbound::DatagramsPtr& dg) { return std::dynamic_pointer_cast<association>(dg); }

  // Declared first and so destroyed last: the router, the dispatcher and the nodes below go while
  // the loops still exist.
  rt::Loops loops{2, 1};
  logx::CaptureLogger log;
  selector sel{log, 30s};
  policy::Holder rules;
  std::shared_ptr<stats::Collector> collector = stats::Collector::New();
  std::shared_ptr<bufpool::Budget> budget = std::make_shared<bufpool::Budget>(64 << 20);
  std::shared_ptr<heldNames> names = std::make_shared<heldNames>();
  inbound::LookupPtr lookup;
  relayFunc isRelay;
  interfaceFunc ifFor;
  listenFunc listen;
  router* rp = nullptr;
  std::shared_ptr<reflectNode> n1, n2;
  std::unique_ptr<dispatcher> disp;
  std::unique_ptr<router> r;
};

// --- nodes ---

TEST_F(routerTest, DestinationsGoToTheirNodesInLowerCaseAndComeBackAsSent) {
  // The default blocks, so a datagram that matched neither rule would give no answer and the wait
  // for four would fall short.
  setRules({{.ID = "a", .Domains = {"a.test"}, .Action = "node", .Node = "n1"},
            {.ID = "b", .Domains = {"b.test"}, .Action = "node", .Node = "n2"}},
           "block");
  start();
  auto rec = std::make_shared<recorder>();
  auto [dg, err] = associate(flow::SOCKS, rec);
  ASSERT_FALSE(err) << err.Message();
  // The capture's form: an address with the name a DNS answer gave it; only
  // the address goes on, the name only decides.
  auto captured = to("192.0.2.1", 53);
  captured.Domain = "b.test";
  for (auto d : {to("A.Test", 7), to("b.test", 7), to("A.TEST", 8), captured}) dg->Send(d, bytesOf("x"));
  auto got = rec->Wait(4);
  ASSERT_EQ(got.size(), 4u);
  // Both spellings left as a.test, one to port 7 and one to port 8; the answer for each has to
  // carry the spelling used for that port.
  EXPECT_EQ(got[0].first, "A.Test:7");
  EXPECT_EQ(got[1].first, "b.test:7");
  EXPECT_EQ(got[2].first, "A.TEST:8");
  EXPECT_EQ(got[3].first, "192.0.2.1:53");
  EXPECT_EQ(n1->Sent(), (std::vector<std::string>{"a.test:7", "a.test:8"}));
  EXPECT_EQ(n2->Sent(), (std::vector<std::string>{"b.test:7", "192.0.2.1:53"}));
  auto s = only(dg)->stats();
  EXPECT_EQ(s.up, 4u);
  EXPECT_EQ(s.down, 4u);
  dg->Close();
  // Both nodes forget the flow, once each.
  EXPECT_EQ(n1->Closed(), std::vector<uint64_t>{only(dg)->id()});
  EXPECT_EQ(n2->Closed(), std::vector<uint64_t>{only(dg)->id()});
  // The association's closing log line gives the same count as stats().down.
  EXPECT_EQ(log.Find("udp association ended").at(0).Get("received"), "4");
}

// One router serves both rows, and the nodes' notes pile up over them; that is why closes are
// counted by association id and the health flags are set anew at the top of the loop.
TEST_F(routerTest, MovingTheAutomaticChoiceClosesTheOldFlowOnlyWhenUnused) {
  struct row {
    const char* name;
    bool namedToo;  // another target of the association still uses n1
  };
  for (auto c : {row{"only the automatic choice used n1", false}, row{"a rule still sends to n1", true}}) {
    SCOPED_TRACE(c.name);
    setRules({{.ID = "x", .Domains = {"x.test"}, .Action = "node", .Node = "n1"}}, "node", "auto");
    n1->rejected = false;
    // With n2 unhealthy the automatic choice has to fall on n1.
    n2->healthy = false;
    sel.reselect(true);
    if (!r) start();
    auto rec = std::make_shared<recorder>();
    auto [dg, err] = associate(flow::SOCKS, rec);
    ASSERT_FALSE(err);
    uint64_t id = only(dg)->id();
    // y.test matches no rule and follows the automatic choice, x.test names n1 in its rule. Both
    // reach n1, but as two targets of the association.
    dg->Send(to("y.test", 1), bytesOf("1"));
    if (c.namedToo) dg->Send(to("x.test", 1), bytesOf("2"));
    // n1 refuses this device from now on: the automatic choice moves to n2.
    n2->healthy = true;
    n1->rejected = true;
    sel.reselect(true);
    dg->Send(to("y.test", 1), bytesOf("3"));
    EXPECT_EQ(n2->Sent().back(), "y.test:1");
    auto closed = n1->Closed();
    // In the first row the move leaves n1 without a target, so its flow closes at once. In the
    // second x.test still points to n1, so the close waits for the association's end.
    EXPECT_EQ(std::count(closed.begin(), closed.end(), id), c.namedToo ? 0 : 1);
    dg->Close();
    closed = n1->Closed();
    EXPECT_EQ(std::count(closed.begin(), closed.end(), id), 1) << "one close per node";
  }
}

// The proxy's relay reads where the one node of an association sends from;
// an association whose datagrams go to several nodes names no loop.
TEST_F(routerTest, LoopOfTheOneNodeItsDatagramsGoTo) {
  setRules({{.ID = "a", .Domains = {"a.test"}, .Action = "node", .Node = "n1"},
            {.ID = "b", .Domains = {"b.test"}, .Action = "node", .Node = "n2"}},
           "direct");
  start();
  auto loop = [this](int i) {
    return i < 0 ? asio::any_io_executor() : asio::any_io_executor(loops.At(size_t(i)).get_executor());
  };
  n1->SetLoop(loop(0));
  n2->SetLoop(loop(1));
  auto rec = std::make_shared<recorder>();
  auto [dg, err] = associate(flow::SOCKS, rec);
  ASSERT_FALSE(err) << err.Message();
  // Differs from -1, which is a real setting: it gives n1 an empty loop.
  constexpr int keep = -2;
  struct step {
    const char* name;
    std::optional<wire::Addr> dst;
    int n1Loop;  // n1's loop from this step on (keep: unchanged)
    int want;    // -1: none
  } steps[] = {
      {"before any datagram", std::nullopt, keep, -1},
      {"direct datagrams only", to("127.0.0.1", 9), keep, -1},
      {"n1 beside direct", to("a.test", 7), keep, 0},
      {"n1's datagrams moved to another loop", std::nullopt, 1, 1},
      {"n1 without a session", std::nullopt, -1, -1},
      {"n1 with one again", std::nullopt, 0, 0},
      {"n1 and n2", to("b.test", 7), keep, -1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.n1Loop != keep) n1->SetLoop(loop(s.n1Loop));
    if (s.dst) dg->Send(*s.dst, bytesOf("x"));
    EXPECT_TRUE(dg->Loop() == loop(s.want));
  }
  // Three steps sent a datagram: one direct, one to n1, one to n2.
  EXPECT_EQ(only(dg)->stats().up, 3u);
  dg->Close();
}

// Fail open is fixed when the dispatcher is made, so each row builds and takes down its own
// dispatcher and router. The counter is a pointer to member, which lets one check serve all three
// rows.
TEST_F(routerTest, DatagramsNoNodeTakes) {
  struct row {
    const char* name;
    bool failOpen;
    std::string node;  // the rule's node
    size_t size;
    uint64_t associationStats::*counter;
    bool sent;
  };
  for (auto c : {row{"too large for the session", false, "n1", 1300, &associationStats::oversize, false},
                 row{"unknown node, fail closed", false, "n9", 10, &associationStats::refused, false},
                 row{"unknown node, fail open: direct", true, "n9", 10, &associationStats::direct, true}}) {
    SCOPED_TRACE(c.name);
    setRules({}, "node", c.node);
    start(c.failOpen);
    itest::UDPEcho echo(loops);
    auto rec = std::make_shared<recorder>();
    auto [dg, err] = associate(flow::SOCKS, rec);
    ASSERT_FALSE(err);
    std::string payload(c.size, 'p');
    dg->Send(to("127.0.0.1", echo.Port()), bytesOf(payload));
    if (c.sent) EXPECT_EQ(rec->Wait(1).size(), 1u);
    EXPECT_EQ(only(dg)->stats().*c.counter, 1u);
    // A datagram that no node took must not count as sent: up stays 0 for the two lost ones and is
    // 1 for the one that went direct.
    EXPECT_EQ(only(dg)->stats().up, c.sent ? 1u : 0u);
    dg->Close();
    // Same order as TearDown, router first. Resetting both pointers lets the next row start afresh
    // and keeps TearDown from closing them twice.
    asio::co_spawn(loops.At(0), r->close(), asio::use_future).wait();
    r.reset();
    asio::co_spawn(loops.At(1), disp->close(), asio::use_future).wait();
    disp.reset();
  }
}

// --- the direct path ---

TEST_F(routerTest, HeldDatagramsWhileNamesResolve) {
  start();
  itest::UDPEcho echo(loops);
  auto rec = std::make_shared<recorder>();
  auto [dg, err] = associate(flow::SOCKS, rec);
  ASSERT_FALSE(err);
  auto a = only(dg);
  // Nine datagrams against heldPerName, which is 8: d0 to d7 are held and d8 is dropped.
  for (int i = 0; i < 9; i++) dg->Send(to("slow.one", echo.Port()), bytesOf("d" + std::to_string(i)));
  // Three more names wait; a fifth does not.
  for (auto n : {"slow.two", "slow.three", "slow.four", "slow.five"}) dg->Send(to(n, echo.Port()), bytesOf("x"));
  // directInFlight is 4, so slow.one to slow.four wait and slow.five is turned away. With d8 that
  // makes 2.
  EXPECT_EQ(a->stats().unresolved, 2u) << "the ninth datagram of a name and the fifth name";
  EXPECT_GT(budget->Used(), 0);
  names->Release("slow.one", false);
  names->Release("slow.two", true);
  auto got = rec->Wait(8);
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(got[i].first, "slow.one:" + std::to_string(echo.Port())) << "the answer comes from the name";
    EXPECT_EQ(got[i].second, "d" + std::to_string(i)) << "in order";
  }
  // The failure reaches the association on a loop thread, so the counter is polled for about a
  // second.
  for (int i = 0; i < 100 && a->stats().unresolved < 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a->stats().unresolved, 3u) << "the failed name's datagram";
  // Closing drops the datagrams of the names still resolving and their
  // budget.
  dg->Close();
  // Read right after Close, with slow.three and slow.four still unresolved: Close itself has to
  // give their buffers back, not the end of the lookups.
  EXPECT_EQ(budget->Used(), 0);
}

// Runs once over IPv4 and once over IPv6 loopback, since the two families leave through different
// sockets of the association.
TEST_F(routerTest, DirectAnswers) {
  start();
  struct row {
    const char* host;
    udp family;
  };
  for (auto c : {row{"127.0.0.1", udp::v4()}, row{"::1", udp::v6()}}) {
    SCOPED_TRACE(c.host);
    // A server that answers with a datagram larger than the association
    // reads, then with a small one.
    udp::socket srv(loops.At(1), udp::endpoint(asio::ip::make_address(c.host), 0));
    auto port = srv.local_endpoint().port();
    auto rec = std::make_shared<recorder>();
    auto [dg, err] = associate(flow::SOCKS, rec);
    ASSERT_FALSE(err);
    dg->Send(to(c.host, port), bytesOf("hello"));
    std::array<char, 64> buf;
    udp::endpoint from;
    srv.receive_from(asio::buffer(buf), from);
    // One byte more than directChunk, 16385 in all. The association must count it as truncated and
    // pass nothing on, so the first answer recorded is the small one sent after it.
    srv.send_to(asio::buffer(std::string(directChunk + 1, 'b')), from);
    srv.send_to(asio::buffer(std::string("small")), from);
    auto got = rec->Wait(1);
    ASSERT_EQ(got.size(), 1u);
    std::string host = c.family == udp::v6() ? "[::1]" : c.host;
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{host + ":" + std::to_string(port), "small"}));
    EXPECT_EQ(only(dg)->stats().truncated, 1u);
    dg->Close();
  }
}

TEST_F(routerTest, DirectSocketsPerInterface) {
  // Addresses 192.0.2.N route through interface N; interface 20 has no
  // socket to give.
  std::mutex mu;
  std::vector<uint32_t> opened;
  std::map<uint32_t, std::shared_ptr<outbound::UDPConn>> conns;
  rt::FakeClock clock;
  ifFor = [](const asio::ip::address& a) -> Result<uint32_t> { return a.to_v4().to_bytes()[3]; };
  listen = [&](asio::any_io_executor ex, const udp::endpoint& bind,
                     uint32_t index) -> Result<std::shared_ptr<outbound::UDPConn>> {
    std::lock_guard l(mu);
    // Noted before the refusal, so that count() sees failed attempts too.
    opened.push_back(index);
    if (index == 20) return errs::New("no such interface");
    // Binds with index 0 in place of the invented one, so the test does not need those interfaces
    // on the machine. The connection is kept to let the test close it later.
    auto c = outbound::ListenUDPOn(ex, bind, 0);
    if (c) conns[index] = *c;
    return c;
  };
  start(false, &clock);
  auto count = [&](uint32_t index) {
    std::lock_guard l(mu);
    return std::count(opened.begin(), opened.end(), index);
  };
  auto [dg, err] = associate(flow::SOCKS, std::make_shared<recorder>());
  ASSERT_FALSE(err);
  auto via = [&](int n) { dg->Send(to("192.0.2." + std::to_string(n), 9), bytesOf("x")); };
  // A socket that could not be opened is not tried again for a second.
  via(20);
  via(20);
  EXPECT_EQ(count(20), 1);
  // The fake clock moves only here, so the retry pause cannot run out by itself between the sends,
  // however slow the machine.
  clock.Advance(directRetry);
  via(20);
  EXPECT_EQ(count(20), 2);
  // Eight interfaces fill directIfSocks exactly. The failed interface 20 must not take a place
  // from them, and the second round must find the sockets of the first.
  for (int n = 1; n <= 8; n++) via(n);
  for (int n = 1; n <= 8; n++) via(n);
  for (uint32_t n = 1; n <= 8; n++) EXPECT_EQ(count(n), 1) << "one socket per interface, kept: " << n;
  // A ninth interface gets a slot only once one of the eight lost its
  // socket.
  via(9);
  EXPECT_EQ(count(9), 0);
  {
    std::lock_guard l(mu);
    conns[3]->Close();
  }
  // The router notices the closed socket on a loop thread, so the send is repeated until one finds
  // the freed slot, for about three seconds at most.
  for (int i = 0; i < 300 && count(9) == 0; i++) {
    std::this_thread::sleep_for(10ms);
    via(9);
  }
  EXPECT_EQ(count(9), 1);
  // The three sends to interface 20 are certain failures. How many sends to interface 9 fail
  // before a slot is free depends on timing, hence a lower bound.
  EXPECT_GE(only(dg)->stats().failed, 3u);
  dg->Close();
  // Nothing may call the hooks above once they are gone.
  asio::co_spawn(loops.At(0), r->close(), asio::use_future).wait();
  r.reset();
}

// --- the process ---

TEST_F(routerTest, FirstDatagramsWaitForTheProcessWithoutBlockingTheSender) {
  // Only a rule on the application allows anything, so the first decision cannot be made before
  // the process is known or given up.
  setRules({{.ID = "app", .Apps = {"myapp"}, .Action = "direct"}}, "block");
  struct row {
    const char* name;
    bool lands;
  };
  for (auto c : {row{"the process arrives", true}, row{"it never does: decided without it after 1 s", false}}) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<testing::HeldLookup>();
    lookup = held;
    if (!r) start();
    itest::UDPEcho echo(loops);
    auto rec = std::make_shared<recorder>();
    auto [dg, err] = associate(flow::SOCKS, rec);
    ASSERT_FALSE(err);
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 9; i++) dg->Send(to("127.0.0.1", echo.Port()), bytesOf(std::to_string(i)));
    // The limit is half of the one second the router waits for a process, so a Send that waited
    // itself would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms) << "Send never waits for the process";
    // heldFirst is 8, so datagrams 0 to 7 are queued and the ninth is dropped.
    EXPECT_EQ(only(dg)->stats().unresolved, 1u) << "eight wait";
    if (c.lands) {
      held->Land({.PID = 7, .Path = "/usr/bin/myapp", .Name = "myapp"});
      auto got = rec->Wait(8);
      ASSERT_EQ(got.size(), 8u);
      for (int i = 0; i < 8; i++) EXPECT_EQ(got[i].second, std::to_string(i));
      // Sent after the queue has drained: it must take the ordinary path and arrive behind the
      // held ones.
      dg->Send(to("127.0.0.1", echo.Port()), bytesOf("later"));
      EXPECT_EQ(rec->Wait(9).size(), 9u);
    } else {
      // Without a process the application rule cannot match and the default blocks the eight held
      // datagrams. The poll allows about three seconds, well over the one second wait.
      for (int i = 0; i < 300 && only(dg)->stats().blocked < 8; i++) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(only(dg)->stats().blocked, 8u);
    }
    dg->Close();
    EXPECT_EQ(budget->Used(), 0);
  }
}

// --- limits and unknown flows ---

TEST_F(routerTest, AssociationLimits) {
  start();
  // All in one task: a thousand round trips to the loop cost seconds under
  // the thread sanitizer.
  auto many = [this](size_t n) -> asio::awaitable<std::vector<inbound::DatagramsPtr>> {
    std::vector<inbound::DatagramsPtr> out;
    auto meta = flow::New(flow::UDP, flow::SOCKS, flow::AddrPort{wire::IP::V4({127, 0, 0, 1}), 40000}, {}, {});
    for (size_t i = 0; i < n; i++) {
      auto [dg, err] = co_await r->associate(Context(), meta, nullptr, nullptr);
      // Stops at the first refusal, so the size check after it shows how many were let in.
      if (err) break;
      out.push_back(dg);
    }
    co_return out;
  };
  auto open = asio::co_spawn(loops.At(0), many(maxOtherAssociations), asio::use_future).get();
  ASSERT_EQ(open.size(), maxOtherAssociations);
  auto [refused, err] = associate(flow::SOCKS, nullptr);
  EXPECT_TRUE(errs::Is(err, ErrAssociations));
  EXPECT_EQ(err.Message(), "engine: association limit reached");
  // The capture's and the engine's own have limits of their own.
  auto [captured, cerr] = associate(flow::TUN, nullptr);
  EXPECT_FALSE(cerr);
  auto dnsMeta = flow::New(flow::UDP, flow::DNS, {}, {}, {});
  std::vector<senderPtr> own;
  for (size_t i = 0; i < maxDNSAssociations; i++) {
    auto s = r->associateOwn(Context(), dnsMeta, nullptr, std::nullopt);
    ASSERT_TRUE(s) << i;
    own.push_back(*s);
  }
  auto extra = r->associateOwn(Context(), dnsMeta, nullptr, std::nullopt);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(errs::Is(extra.error(), ErrAssociations));
  // A closed association makes room.
  open.back()->Close();
  auto [again, aerr] = associate(flow::SOCKS, nullptr);
  EXPECT_FALSE(aerr);
  own.back()->Close();
  EXPECT_TRUE(r->associateOwn(Context(), dnsMeta, nullptr, std::nullopt));
}

TEST_F(routerTest, UnknownFlowsAreClosedAtMostOnceASecondPerSlot) {
  rt::FakeClock clock;
  start(false, &clock);
  wire::RawAddr src{wire::AddrIPv4, wire::IP::V4({192, 0, 2, 1}), {}, 53};
  // 1000 and 1128 share a slot; 1002 has its own.
  for (uint64_t flow : {1000, 1000, 1128, 1002}) r->receive(*n1, "n1", flow, src, bytesOf("x"));
  EXPECT_EQ(n1->Closed(), (std::vector<uint64_t>{1000, 1002}));
  clock.Advance(orphanAnswer);
  r->receive(*n1, "n1", 1128, src, bytesOf("x"));
  EXPECT_EQ(n1->Closed().back(), 1128u);
  // A known flow's close is only counted.
  auto rec = std::make_shared<recorder>();
  auto [dg, err] = associate(flow::SOCKS, rec);
  ASSERT_FALSE(err);
  r->flowClosed(only(dg)->id());
  EXPECT_EQ(only(dg)->stats().flowCloses, 1u);
  // The node's close does not end the association: an answer for that flow still reaches the
  // replier.
  r->receive(*n1, "n1", only(dg)->id(), src, bytesOf("late"));
  EXPECT_EQ(rec->Wait(1).size(), 1u);
  dg->Close();
}

// --- through the local proxy, with a Python client ---

TEST_F(routerTest, SocksAssociationsDirectAndThroughTheNode) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3";
  const char* src = std::getenv("VRX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  itest::TestNode tnode(loops);
  auto sn = std::make_shared<sessionNode>(tnode, rp);
  // Replaces the fixture's two reflecting nodes, so traffic for n1 runs through a session of the
  // test node.
  sel.use({{"n1", sn}}, {{"n1", sn}});
  sel.reselect(true);
  start();
  inbound::Options po;
  po.Addr = "127.0.0.1:0";
  po.Dispatch = disp->func();
  po.Associate = r->func();
  po.Log = &log;
  auto srv = std::make_unique<inbound::Server>(std::move(po));
  // Set after start(), which works because the router's hook reads this member at each call.
  isRelay = [&srv](const udp::endpoint& ep) { return srv->IsRelay(ep); };
  auto [ctx, cancel] = rt::WithCancel(Context());
  auto running = asio::co_spawn(loops.At(0), srv->Run(ctx), asio::use_future);
  for (int i = 0; i < 500 && !srv->Listening().Bound; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(srv->Listening().Bound);
  itest::UDPEcho echo(loops);
  std::string e = std::to_string(echo.Port());
  auto client = [&](const std::string& targets) {
    // Error output is merged in, so a failing script shows its message in the comparison.
    return rt::testing::CommandOutput("python3 " + std::string(src) + "/engine/internal/engine/testdata/udp_associate.py 127.0.0.1 " +
                                      std::to_string(srv->Listening().Bound->port()) + " " + targets + " 2>&1");
  };
  struct row {
    const char* name;
    std::vector<policy::Rule> rules;
    std::string targets, want;
    const char* counter;  // of the closing log line
  };
  std::vector<row> rows = {
      {"direct, a name with capitals, and the relay itself",
       {},
       "127.0.0.1:" + e + " LocalHost:" + e + " relay",
       "1 127.0.0.1 " + e + " same\n3 LocalHost " + e + " same\nnone\n",
       "loop"},
      {"through the node by rule",
       {{.ID = "n", .IPs = {"127.0.0.0/8"}, .Action = "node", .Node = "n1"}},
       "127.0.0.1:" + e + " 127.0.0.1:" + e,
       "1 127.0.0.1 " + e + " same\n1 127.0.0.1 " + e + " same\n",
       "sent"},
  };
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].name);
    setRules(rows[i].rules, "direct");
    EXPECT_EQ(client(rows[i].targets), rows[i].want);
    // The association ends after the client has left, so its log line may come later. Row i needs
    // i + 1 lines in total, and the last is its own.
    for (int j = 0; j < 300 && log.Count("udp association ended") <= i; j++) std::this_thread::sleep_for(10ms);
    auto ended = log.Find("udp association ended");
    ASSERT_EQ(ended.size(), i + 1);
    EXPECT_NE(ended.back().Get(rows[i].counter), "0");
  }
  // The direct row opened no flow, and the two datagrams of the second row shared one.
  EXPECT_EQ(tnode.flows.load(), 1);
  for (int i = 0; i < 300 && tnode.flowsClosed.load() < 1; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tnode.flowsClosed.load(), 1) << "the association's end closed its flow on the node";
  // The server has to stop before the router goes, since its Associate function refers to the
  // router.
  cancel();
  EXPECT_EQ(running.wait_for(30s), std::future_status::ready);
  asio::co_spawn(loops.At(0), r->close(), asio::use_future).wait();
  rp = nullptr;
  r.reset();
  // Lets go of the session node, which refers to the local tnode; the selector belongs to the
  // fixture and would otherwise hold it after tnode is gone.
  sel.use({}, {});
}

}  // namespace
}  // namespace vrx::engine
