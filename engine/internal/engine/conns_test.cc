/*
 * Checks how connections turns a configuration into node connections, and how these react to
 * unreadable links, system events and a change of network, using fake connections, a fake clock
 * and link errors set per node ID. The fixture runs an io_context on its own thread; sync puts a
 * coroutine on it and blocks the test thread until it ends. A test edits cfg or linkErr, calls
 * reconcile, then reads c->current(), the selector and the log. The last test works on modeMemory
 * and the engine instead.
 */
#include "engine/internal/engine/conns.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/engine/engine.h"
#include "engine/internal/engine/testnode.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/secret/secret.h"

namespace vrx::engine {
namespace {

using namespace std::chrono_literals;

// The first character of the ID becomes the byte argument: "A" gives 65 and "B" gives 66, so nodes
// with different first letters differ in it.
config::Node linkNode(std::string id, std::string host) { return testing::Node(id, uint8_t(id[0]), std::move(host)); }

class connsTest : public ::testing::Test {
 protected:
  // Without the guard, run() could return at once for want of work, and every later sync would
  // time out.
  connsTest() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {
    char tmpl[] = "/tmp/vrx-conns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Options eo;
    eo.Dir = dir_;
    eo.Clock = &clock;
    e = *Engine::New(eo);
    connectionsOptions o;
    o.E = e.get();
    o.Selector = &sel;
    o.Log = log;
    o.Clock = &clock;
    // Connections are also kept in made, so a test can count how many were ever created and not
    // just those still current. The lock is needed because this may run on the io_ thread.
    o.NewNode = [this](client::Options opts) {
      auto c = std::make_shared<testing::FakeConn>(std::move(opts));
      std::lock_guard lock(mu_);
      made.push_back(c);
      return c;
    };
    // An entry in linkErr makes the link of that node fail to read; a node without an entry gets
    // its real link.
    o.NodeLink = [this](const config::Node& n) -> Result<link::Link> {
      std::lock_guard lock(mu_);
      if (auto it = linkErr.find(n.ID); it != linkErr.end()) return it->second;
      return n.Link();
    };
    o.Executor = io_.get_executor();
    c = std::make_unique<connections>(std::move(o));
    cfg.Desired.Connected = true;
    cfg.Desired.Selection = "auto";
    for (auto id : {"A", "B"}) cfg.Nodes.push_back(linkNode(id, "node.example"));
    auto k = handshake::GenerateKeyPair();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(k);
    device = *k;
  }
  ~connsTest() override {
    // The close needs the io_ thread, so it has to finish before the guard goes; only then may
    // run() return and the join succeed.
    sync(c->close());
    guard_.reset();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  void sync(asio::awaitable<void> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    // A failed ASSERT leaves sync but not the calling test. It also skips get(), which would block
    // for good on a coroutine that hangs.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    f.get();
  }
  void reconcile() { sync(c->reconcile({}, cfg, device)); }
  // Null when the node has no current connection. The cast holds because NewNode makes nothing but
  // FakeConn.
  std::shared_ptr<testing::FakeConn> conn(const std::string& id) {
    for (const auto& r : c->current().conns)
      if (r.id == id) return std::static_pointer_cast<testing::FakeConn>(r.node);
    return nullptr;
  }
  // Polls in real time, up to 2000 sleeps of 1 ms, because moving the fake clock does not make
  // another thread get its work done.
  template <class P>
  static bool eventually(P p) {
    for (int i = 0; i < 2000 && !p(); i++) std::this_thread::sleep_for(1ms);
    return p();
  }

  // The order of these fields matters: sel is built from log and clock, so both must come before
  // it.
  rt::FakeClock clock;
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  selector sel{*log, 30s, clock};
  std::shared_ptr<Engine> e;
  std::unique_ptr<connections> c;
  config::Engine cfg;
  std::optional<handshake::KeyPair> device;
  std::mutex mu_;
  std::vector<std::shared_ptr<testing::FakeConn>> made;
  std::map<std::string, Error> linkErr;

 private:
  std::string dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST_F(connsTest, ReconcileFollowsTheConfiguration) {
  cfg.Nodes.push_back(linkNode("C", "node.example"));
  cfg.Nodes.back().Enabled = false;
  reconcile();
  ASSERT_EQ(made.size(), 2u);
  auto a = conn("A"), b = conn("B");
  ASSERT_TRUE(a && b);
  // Polled, as a connection's run may start on the io_ thread only after reconcile has returned.
  EXPECT_TRUE(eventually([&] { return a->runs == 1 && b->runs == 1; }));
  EXPECT_FALSE(a->opts.Idle);
  EXPECT_EQ(a->opts.NodeID, "A");
  EXPECT_EQ(sel.step("C").down.reason, ErrNodeDisabled);

  // Selection names B: A stays, now idle for the selector; B is the only
  // candidate.
  cfg.Desired.Selection = "B";
  reconcile();
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(sel.step("").node.get(), nullptr);  // B has no session yet
  EXPECT_EQ(sel.step("").down.node, "auto");

  // A label, then a carrier override: the same connection, re-tuned once.
  cfg.Nodes[0].Label = "home";
  reconcile();
  EXPECT_EQ(conn("A"), a);
  EXPECT_EQ(c->current().conns[0].nc.Label, "home");
  EXPECT_EQ(a->tunes, 0);
  cfg.Nodes[0].Carriers.Target = {7, true};
  // The second pass finds the override unchanged and must not tune again, so tunes stays at 1.
  reconcile();
  reconcile();
  EXPECT_EQ(a->tunes, 1);
  EXPECT_EQ(a->lastTun.Carriers, 7);

  // A new host: the old connection ends before its successor runs.
  cfg.Nodes[0].Host = "other.example";
  reconcile();
  auto a2 = conn("A");
  ASSERT_NE(a2, a);
  EXPECT_EQ(a->ended, 1);
  EXPECT_TRUE(eventually([&] { return a2->runs == 1; }));
  EXPECT_EQ(log->Count("node connection closed"), 1u);

  // Not connected: everything closes and the selector is off.
  cfg.Desired.Connected = false;
  reconcile();
  EXPECT_TRUE(c->current().conns.empty());
  EXPECT_EQ(a2->ended, 1);
  EXPECT_EQ(b->ended, 1);
  EXPECT_EQ(sel.step("").down.reason, ErrTunnelOff);
}

TEST_F(connsTest, HeldNodes) {
  // A corrupt secret: held for good, one error however often reconciled.
  linkErr["A"] = errs::Errorf("config: %w", secret::ErrSealed);
  // A passing failure of data protection: held, retried every 10 s.
  linkErr["B"] = errs::Errorf("config: %w", secret::ErrUnavailable);
  for (int i = 0; i < 3; i++) reconcile();
  EXPECT_EQ(log->Count("the node's link cannot be read; its flows are refused until its link is added again"), 1u);
  EXPECT_EQ(log->Count("the node's access secret could not be unsealed; its flows wait as in an outage and it is "
                       "tried again every 10 s"),
            1u);
  auto held = c->current().held;
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0]->reason, reasonSealed);
  EXPECT_EQ(held[1]->reason, reasonRetrying);
  // The start of the hold; a retry that fails again must keep it rather than begin a new hold.
  auto since = held[1]->since;
  EXPECT_EQ(sel.step("A").down.reason, ErrNodePaused);
  EXPECT_EQ(sel.step("B").down.reason, ErrOutage);
  // Nothing is due until holdRetry has gone by on the fake clock.
  EXPECT_FALSE(c->retryDue(clock.Now()));
  clock.Advance(holdRetry);
  EXPECT_TRUE(c->retryDue(clock.Now()));
  reconcile();
  EXPECT_EQ(c->current().held[1]->since, since);

  // B's data protection works again; A's link is added again.
  linkErr.clear();
  // Only B comes back here. A stays held although its error is gone, until a changed entry makes
  // its link be read again.
  reconcile();
  EXPECT_EQ(c->current().conns.size(), 1u);
  cfg.Nodes[0].Host = "again.example";
  reconcile();
  EXPECT_EQ(c->current().conns.size(), 2u);
  EXPECT_TRUE(c->current().held.empty());
  EXPECT_FALSE(c->retryDue(clock.Now() + 1h));

  // Any other fault of a link names it.
  linkErr["A"] = errs::New("link: bad host");
  // The new host makes the link be read again, which is when the error set above is met.
  cfg.Nodes[0].Host = "third.example";
  reconcile();
  ASSERT_EQ(c->current().held.size(), 1u);
  EXPECT_EQ(c->current().held[0]->reason, "its link cannot be used (engine: node A: link: bad host); add its link again");
}

TEST_F(connsTest, EventsAndNetworkChanges) {
  reconcile();
  auto a = conn("A"), b = conn("B");
  c->osEvent({netmon::EventKind::RouteChanged, {}, false}, nullptr);
  // Connectivity sets online but must not count as a route change, so routes stays at 1.
  c->osEvent({netmon::EventKind::Connectivity, {}, true}, nullptr);
  EXPECT_EQ(a->routes, 1);
  EXPECT_EQ(b->routes, 1);
  EXPECT_TRUE(a->online);

  {
    std::lock_guard lock(a->mu);
    a->addr = asio::ip::make_address("192.0.2.1");
  }
  std::mutex idMu;
  netmon::ID net{};
  net.Bytes[0] = 1;
  // Called on thread t while setNet runs on the test thread, hence idMu. It ignores which address
  // is asked about.
  auto identity = [&](const asio::ip::address&) {
    std::lock_guard lock(idMu);
    return net;
  };
  auto setNet = [&](uint8_t v) {
    std::lock_guard lock(idMu);
    net = netmon::ID{};
    net.Bytes[0] = v;
  };
  auto [ctx, cancel] = rt::WithCancel(Context{});
  // The watcher has a context to itself, so run() returns, and t can be joined, once that one
  // coroutine has ended.
  asio::io_context io;
  auto done = asio::co_spawn(io, c->watchNetworks(ctx, identity), asio::use_future);
  std::thread t([&] { io.run(); });
  auto pass = [&] {
    // Waits until the watcher has set its timer; an advance made before that would not count
    // towards it.
    clock.AwaitPending(1, 2s);
    clock.Advance(networkWatchEvery);
  };
  pass();
  setNet(0);  // unknown: the last known identity holds
  pass();
  pass();
  EXPECT_EQ(a->netChanges, 0);
  setNet(2);
  // The identities seen are 1, 0, 0 and 2, which makes one change. Both A and B are told, though
  // only A was given an address above.
  pass();
  EXPECT_TRUE(eventually([&] { return a->netChanges == 1 && b->netChanges == 1; }));
  pass();
  EXPECT_EQ(a->netChanges, 1);
  cancel();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  t.join();
}

TEST_F(connsTest, ModeMemoryKeepsValidRecordsOnly) {
  e->dropUnknownState(cfg.Nodes);
  netmon::ID net{};
  net.Bytes[3] = 9;
  modeMemory mem(*e, [net](const asio::ip::address&) { return net; }, *log);
  auto id = mem.Network(asio::ip::make_address("192.0.2.1"));
  ASSERT_FALSE(id.IsZero());
  client::ModeRecord rec;
  rec.Mode = "udp";
  rec.Reason = "fast";
  rec.DownUDP = 5;
  rec.ProbeEvery = 300s;
  rec.Updated = clock.Wall() + 1h;  // from the future: lowered to now
  mem.Store(id, "A", rec);
  auto [got, found] = mem.Load(id, "A");
  ASSERT_TRUE(found);
  EXPECT_EQ(got.Mode, "udp");
  EXPECT_EQ(got.DownUDP, 5u);
  EXPECT_EQ(got.ProbeEvery, 300s);
  // A record keeps its time in whole milliseconds, so the expected value is cut to the same
  // precision.
  EXPECT_EQ(got.Updated, std::chrono::time_point_cast<std::chrono::milliseconds>(clock.Wall()));
  EXPECT_FALSE(mem.Load(id, "Z").second);

  // An unknown mode, a negative interval and one of 25 hours are each refused with one log line,
  // while the 300 s above was accepted.
  for (auto bad : {std::pair<std::string, rt::Duration>{"quic", 0s}, {"tcp", -1s}, {"tcp", 25h}}) {
    client::ModeRecord r;
    r.Mode = bad.first;
    r.ProbeEvery = bad.second;
    mem.Store(id, "B", r);
  }
  EXPECT_EQ(log->Count("not remembering an invalid carrier mode"), 3u);
  EXPECT_FALSE(mem.Load(id, "B").second);
}

}  // namespace
}  // namespace vrx::engine
