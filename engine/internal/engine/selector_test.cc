/*
 * Drives the selector with scripted nodes and a fake clock, so that graces and outages of many
 * seconds pass by moving that clock. Most tests set a node's condition, call step on the test
 * thread and compare its verdict with the log and the published pick. Tests of open run the
 * coroutine on the fixture's loop thread and wait until it sleeps on the clock before moving time,
 * or else the sleep would start from the later time. The node doubles lock their fields because
 * both threads reach them. The last test does without the fixture and races several threads
 * against membership changes.
 */
#include "engine/internal/engine/selector.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/client/tunables.h"

namespace vrx::engine {
namespace {

using namespace std::chrono_literals;

// A scripted node connection.
class scripted final : public candidate {
 public:
  // A node that never had a session counts as down since its creation, which gives an outage a
  // start to be measured from.
  explicit scripted(rt::TimePoint born) : downSince_(born) {}

  void CloseFlow(uint64_t) override {}
  // The time is returned even when the report has been withdrawn; the five-minute hold is measured
  // from it.
  std::pair<bool, rt::TimePoint> Egress() override {
    std::lock_guard lock(mu_);
    return {noEgress_, lastDown_};
  }
  std::pair<bool, rt::TimePoint> Health() override {
    std::lock_guard lock(mu_);
    return {healthy_, downSince_};
  }
  rt::Duration Idle() override {
    std::lock_guard lock(mu_);
    return idle_;
  }
  bool Rejected() override {
    std::lock_guard lock(mu_);
    return rejected_;
  }
  void SetWanted(bool w) override {
    std::lock_guard lock(mu_);
    wanted_ = w;
  }
  bool Wanted() override {
    std::lock_guard lock(mu_);
    return wanted_;
  }
  // Every call is counted, failed ones too. The scripted failures come first, then the fixed
  // error, then the health: after failNextOpens(2) on a healthy node, calls one and two give
  // ErrUnavailable and the third succeeds, so opens() is 3.
  Result<session::StreamPtr> TryOpen(const wire::Addr&, bool, const flow::Meta*) override {
    std::lock_guard lock(mu_);
    opens_++;
    if (failOpens_ > 0) {
      failOpens_--;
      return client::ErrUnavailable;
    }
    if (openErr_) return openErr_;
    if (!healthy_) return client::ErrUnavailable;
    // Success with a null stream; the tests look only at the result and the node's id.
    return session::StreamPtr();
  }
  Result<void> TrySendDatagram(uint64_t, const wire::Addr&, std::span<const uint8_t>) override { return {}; }

  void up() {
    std::lock_guard lock(mu_);
    healthy_ = true;
  }
  void down(rt::TimePoint at) {
    std::lock_guard lock(mu_);
    healthy_ = false;
    downSince_ = at;
  }
  void egress(bool noEgress, rt::TimePoint at) {
    std::lock_guard lock(mu_);
    noEgress_ = noEgress;
    // Withdrawing the report leaves the time of the last one in place, as a hold must outlast the
    // report.
    if (noEgress) lastDown_ = at;
  }
  void reject(bool r) {
    std::lock_guard lock(mu_);
    rejected_ = r;
  }
  void idleFor(rt::Duration d) {
    std::lock_guard lock(mu_);
    idle_ = d;
  }
  // Sets both values anew, so a call without err also clears a fixed error left by an earlier
  // call.
  void failNextOpens(int n, Error err = {}) {
    std::lock_guard lock(mu_);
    failOpens_ = n;
    openErr_ = err;
  }
  int opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }

 private:
  std::mutex mu_;
  bool healthy_ = false;
  rt::TimePoint downSince_;
  bool noEgress_ = false;
  rt::TimePoint lastDown_{};
  bool rejected_ = false;
  bool wanted_ = false;
  rt::Duration idle_{0};
  int failOpens_ = 0;
  Error openErr_;
  int opens_ = 0;
};

// A selector on a fake clock over scripted nodes A, B, C (all candidates,
// in that order), with a loop thread for the waits of open.
class selectorTest : public ::testing::Test {
 public:
  // The order of the members matters here: sel refers to log and clock, and the thread starts
  // last, when the loop and its guard exist. The guard keeps run from returning while no open is
  // under way.
  selectorTest() : sel(log, 30s, clock), guard_(io_.get_executor()), thread_([this] { io_.run(); }) {
    for (auto id : {"A", "B", "C"}) nodes.push_back({id, std::make_shared<scripted>(clock.Now())});
  }
  ~selectorTest() override {
    // The guard must go before the join, as run would otherwise never return.
    guard_.reset();
    thread_.join();
  }

  // The cast holds because the constructor puts nothing but scripted nodes into the list.
  scripted& n(size_t i) { return static_cast<scripted&>(*nodes[i].node); }
  void useAll() { sel.use(nodes, nodes); }
  // This takes a real step and may itself move the current node; currentID reads it without
  // choosing.
  std::string chosen() {
    auto v = sel.step("");
    return v.node ? v.id : std::string();
  }
  std::future<Result<selector::opened>> open(std::string target, Context ctx = {}) {
    // The selector's open takes its arguments by value, so the coroutine does not depend on this
    // call's locals when the loop thread runs it later.
    return asio::co_spawn(io_, sel.open(ctx, target, wire::Addr{}, flow::Meta{}), asio::use_future);
  }
  // Advances the clock in steps of at most 1 s until f is ready.
  template <class T>
  rt::Duration until(std::future<T>& f, rt::Duration limit) {
    rt::Duration moved{0};
    // A step is still taken when moved equals limit, so the total may pass the limit by up to 1 s.
    while (f.wait_for(0s) != std::future_status::ready && moved <= limit) {
      // Either the open finishes or it sleeps again.
      for (int i = 0; i < 5000 && clock.Pending() == 0; i++)
        if (f.wait_for(1ms) == std::future_status::ready) break;
      // The flow ended while its sleep was awaited; another step would make the returned time too
      // long.
      if (f.wait_for(0s) == std::future_status::ready) break;
      // Stops exactly at the next timer, which lets tests compare the time waited for equality. A
      // timer due in 300 ms gives a step of 300 ms, one due in 30 s a first step of 1 s.
      auto step = std::min<rt::Duration>(clock.NextDue().value_or(clock.Now() + 1s) - clock.Now(), 1s);
      clock.Advance(step);
      moved += step;
    }
    // Moving the clock only wakes the coroutine; the loop thread still needs real time to finish
    // it.
    f.wait_for(5s);
    return moved;
  }
  static std::string text(const Error& err) { return err ? err.Message() : std::string(); }

  logx::CaptureLogger log;
  rt::FakeClock clock;
  selector sel;
  std::vector<member> nodes;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST_F(selectorTest, AutomaticChoiceMovesOnlyAfterTheGrace) {
  useAll();
  for (auto i : {0, 1, 2}) n(i).up();
  EXPECT_EQ(chosen(), "A");
  EXPECT_EQ(chosen(), "A");
  // The second step found A still healthy, so it kept A and logged nothing.
  EXPECT_EQ(log.Count("node selected"), 1u);
  EXPECT_EQ(sel.currentID(), "A");

  n(0).down(clock.Now());
  clock.Advance(9s);
  auto v = sel.step("");
  EXPECT_EQ(v.id, "A");
  // All three are wanted before the grace ends, so there is a connection to move to when it does.
  for (auto i : {0, 1, 2}) EXPECT_TRUE(n(i).Wanted()) << i;
  // Now exactly 10 s have passed since the loss, and reaching switchAfter is enough to move.
  clock.Advance(1s);
  EXPECT_EQ(chosen(), "B");
  auto sel2 = log.Find("node selected");
  ASSERT_EQ(sel2.size(), 2u);
  EXPECT_EQ(sel2[1].Get("node"), "B");
  // The lock-free read must show the same pick as the step, without a step of its own.
  const member* fast = sel.fastMember("");
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->node, nodes[1].node);
  EXPECT_EQ(fast->id, "B");
}

TEST_F(selectorTest, NoEgressAvoidedForFiveMinutes) {
  useAll();
  for (auto i : {0, 1, 2}) n(i).up();
  EXPECT_EQ(chosen(), "A");
  n(0).egress(true, clock.Now());
  EXPECT_EQ(chosen(), "B");
  EXPECT_EQ(chosen(), "B");
  // Two steps ran with A reporting no egress, but the move is logged once.
  EXPECT_EQ(log.Count("the selected node reports no egress; new streams go to another node"), 1u);
  n(0).egress(false, clock.Now());

  // B loses its session: C is preferred to A while A's hold lasts.
  clock.Advance(1min);
  n(1).down(clock.Now());
  clock.Advance(switchAfter);
  // A's report is 70 s old, well within egressHold, so C wins although A is healthy and stands
  // first in the list.
  EXPECT_EQ(chosen(), "C");

  // Without C, A is taken within the hold all the same.
  n(2).down(clock.Now());
  clock.Advance(switchAfter);
  // 80 s after its report A is still held, but it is the only node with a session.
  EXPECT_EQ(chosen(), "A");
}

TEST_F(selectorTest, NoEgressAndNoOtherNodeKeepsTheCurrent) {
  useAll();
  n(0).up();
  EXPECT_EQ(chosen(), "A");
  n(0).egress(true, clock.Now());
  // B and C have no session, so moving would trade a node without egress for one that cannot carry
  // a stream.
  EXPECT_EQ(chosen(), "A");
  // The others are woken nonetheless, so that one of them can take over once it is up.
  for (auto i : {0, 1, 2}) EXPECT_TRUE(n(i).Wanted()) << i;
}

TEST_F(selectorTest, RefusalsOfAStep) {
  // The wanted text is the whole message: the reason, then the node, with "auto" standing for an
  // empty target. final means that waiting cannot help or is used up.
  struct row {
    const char* name;
    std::function<void(selectorTest&)> setup;
    std::string target;
    std::string want;
    bool final;
  };
  std::vector<row> rows = {
      {"all rejected", [](selectorTest& t) { for (auto i : {0, 1, 2}) t.n(i).reject(true); }, "",
       "engine: the node refused this device or is paused: auto", true},
      {"no candidates", [](selectorTest& t) { t.sel.use({}, t.nodes); }, "",
       "engine: no enabled node to send the flow to", true},
      {"unknown target", [](selectorTest&) {}, "Z", "engine: the node is disabled: Z", true},
      {"rejected target", [](selectorTest& t) { t.n(1).reject(true); }, "B",
       "engine: the node refused this device or is paused: B", true},
      {"off", [](selectorTest& t) { t.sel.setOff(true); }, "", "engine: the tunnel is switched off", true},
      {"no session yet", [](selectorTest&) {}, "", "engine: no session to the node: auto", false},
      {"wait zero", [](selectorTest& t) { t.sel.setWait(0s); }, "", "engine: no session to the node: auto", true},
      {"wait zero, named", [](selectorTest& t) { t.sel.setWait(0s); }, "C", "engine: no session to the node: C",
       true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one selector, so the switch, the wait, the refusals and the membership are
    // put back before each setup. The clock stands still throughout: an outage 0 s old is within a
    // wait of 30 s, but has already used up a wait of zero.
    sel.setOff(false);
    sel.setWait(30s);
    for (auto i : {0, 1, 2}) n(i).reject(false);
    useAll();
    r.setup(*this);
    auto v = sel.step(r.target);
    EXPECT_EQ(v.down.Message(), r.want);
    EXPECT_EQ(v.final, r.final);
    // Wrapped as an error, the refusal must still unwrap to its reason, since callers test for
    // that.
    auto err = errs::Make(v.down);
    EXPECT_TRUE(errs::Is(err, v.down.reason));
  }
}

TEST_F(selectorTest, OutageIsMeasuredFromTheLatestLoss) {
  useAll();
  for (auto i : {0, 1, 2}) n(i).up();
  EXPECT_EQ(chosen(), "A");
  for (auto i : {0, 1, 2}) n(i).down(clock.Now());
  clock.Advance(5s);
  n(2).down(clock.Now());  // C came and went again
  auto v = sel.step("");
  EXPECT_EQ(v.down.Message(), "engine: no session to the node: A");  // within A's grace
  EXPECT_FALSE(v.final);
  clock.Advance(25s);
  v = sel.step("");
  EXPECT_EQ(v.down.Message(), "engine: no session to the node: auto");
  EXPECT_FALSE(v.final);  // 30 s since A lost it, but only 25 s since C did
  // At 35 s the latest loss, C's at 5 s, is exactly 30 s old, and that ends the wait.
  clock.Advance(5s);
  EXPECT_TRUE(sel.step("").final);

  // A waiting flow gives up exactly when the wait since the last loss ends.
  n(0).down(clock.Now());
  auto f = open("");
  auto waited = until(f, 60s);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(waited, 30s);
  ASSERT_NE(errs::As<refusal>(r.error()), nullptr);
  EXPECT_TRUE(errs::Is(r.error(), ErrOutage));
}

TEST_F(selectorTest, NamedIdleNodeIsWokenAndWaitedFor) {
  useAll();
  auto f = open("C");
  // Waits in real time until the open sleeps on the fake clock, by which time it has woken the
  // node.
  clock.AwaitPending(1, 2s);
  EXPECT_TRUE(n(2).Wanted());
  EXPECT_EQ(log.Count("dialing a node for a flow"), 1u);
  clock.Advance(10s);
  n(2).up();
  until(f, 5s);
  auto r = f.get();
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(r->id, "C");

  // A node that never comes up: refused after the wait from the wake.
  n(1).SetWanted(false);
  auto g = open("B");
  auto waited = until(g, 60s);
  auto rb = g.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(text(rb.error()), "engine: no session to the node: B");
  EXPECT_EQ(waited, 30s);
}

TEST_F(selectorTest, RacesAndRevocationOfANamedNode) {
  useAll();
  n(1).up();
  n(1).SetWanted(true);
  // Healthy, but the open loses a race with the session's loss twice.
  n(1).failNextOpens(2);
  // With no wait an outage is refused at once, so this open succeeds only because a healthy node
  // makes the step hold and retry.
  sel.setWait(0s);
  auto f = open("B");
  until(f, 5s);
  auto r = f.get();
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(n(1).opens(), 3);

  // A revocation ends the wait at once with its own error.
  n(1).failNextOpens(0, client::ErrRevoked);
  sel.setWait(30s);
  auto g = open("B");
  // The clock is not moved, so the open must end without sleeping.
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  auto rg = g.get();
  ASSERT_FALSE(rg);
  EXPECT_EQ(rg.error(), client::ErrRevoked);

  // The caller's end gives the refusal, so that fail-open can still act.
  n(1).failNextOpens(1000);
  auto [ctx, cancel] = rt::WithCancel(Context{});
  auto h = open("B", ctx);
  clock.AwaitPending(1, 2s);
  cancel();
  ASSERT_EQ(h.wait_for(5s), std::future_status::ready);
  auto rh = h.get();
  ASSERT_FALSE(rh);
  EXPECT_NE(errs::As<refusal>(rh.error()), nullptr);
}

TEST_F(selectorTest, IdleNodesAreLetGoExceptTheCurrent) {
  useAll();
  // No current node: candidates stay wanted.
  for (auto i : {0, 1, 2}) n(i).SetWanted(true), n(i).idleFor(idleClose);
  sel.closeIdle();
  for (auto i : {0, 1, 2}) EXPECT_TRUE(n(i).Wanted()) << i;

  for (auto i : {0, 1, 2}) n(i).up();
  EXPECT_EQ(chosen(), "A");
  // C stays one second short of the limit, while A and B are at it; A is spared as the current
  // node.
  n(2).idleFor(idleClose - 1s);
  sel.closeIdle();
  // The second pass must not log B again, as B is no longer wanted.
  sel.closeIdle();
  EXPECT_TRUE(n(0).Wanted());
  EXPECT_FALSE(n(1).Wanted());
  EXPECT_TRUE(n(2).Wanted());
  auto closed = log.Find("node closed after staying idle");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Get("node"), "B");
}

TEST_F(selectorTest, MembershipChangeWakesWaitersAndDropsThePick) {
  useAll();
  n(0).up();
  EXPECT_EQ(chosen(), "A");
  n(0).down(clock.Now());
  auto f = open("");
  clock.AwaitPending(1, 2s);
  // A leaves; B, already up, joins: the waiter re-steps at once.
  n(1).up();
  sel.use({nodes[1]}, {nodes[1]});
  // Ready without any clock movement, so it is the membership change that woke the waiter.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r) << text(r.error());
  EXPECT_EQ(r->id, "B");

  // use drops a pick that left the candidates, and no step follows here to choose another. C can
  // still be found by name.
  sel.use({nodes[2]}, {nodes[2]});
  EXPECT_EQ(sel.currentID(), "");
  EXPECT_EQ(sel.fastMember(""), nullptr);
  ASSERT_NE(sel.fastMember("C"), nullptr);
  EXPECT_EQ(sel.fastMember("C")->node, nodes[2].node);
  EXPECT_EQ(sel.fastMember("A"), nullptr);
  sel.setOff(true);
  EXPECT_EQ(sel.fastMember("C"), nullptr);
}

// A thread keeps one view for every selector it reads: reading two in turn
// gives each its own members, also after one of them changes or is gone.
TEST_F(selectorTest, TwoSelectorsReadInTurnOnOneThread) {
  useAll();
  n(0).up();
  ASSERT_EQ(chosen(), "A");
  auto other = std::make_unique<selector>(log, 30s, clock);
  auto d = std::make_shared<scripted>(clock.Now());
  d->up();
  other->use({{"D", d}}, {{"D", d}});
  ASSERT_EQ(other->step("").id, "D");
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(sel.fastMember(""), nullptr);
    EXPECT_EQ(sel.fastMember("")->id, "A");
    ASSERT_NE(other->fastMember(""), nullptr);
    EXPECT_EQ(other->fastMember("")->id, "D");
    // Both selectors are read through the same thread-local slots, so a name known only to sel
    // must not turn up here.
    EXPECT_EQ(other->fastMember("A"), nullptr);
    // The second B is answered from the member the thread remembers; C then forces a lookup in the
    // same view.
    for (auto id : {"B", "B", "C"}) {
      ASSERT_NE(sel.fastMember(id), nullptr);
      EXPECT_EQ(sel.fastMember(id)->id, id);
    }
    ASSERT_NE(other->fastMember("D"), nullptr);
    EXPECT_EQ(other->fastMember("D")->node, d);
    EXPECT_EQ(other->fastMember("C"), nullptr);
  }
  // A plain pointer, kept alive only by this thread's hold on the view it came from. The next
  // read, which finds the emptied membership, lets that view go.
  const member* held = other->fastMember("D");
  other->use({}, {});
  // Still the thread's, until its next read.
  EXPECT_EQ(held->node, d);
  EXPECT_EQ(other->fastMember("D"), nullptr);
  other.reset();
  EXPECT_EQ(sel.fastMember("")->id, "A");
}

TEST_F(selectorTest, RunReselectsOnKicksAndTicks) {
  useAll();
  n(0).up();
  auto [ctx, cancel] = rt::WithCancel(Context{});
  // A loop of its own and without a guard, so its thread ends when run does.
  asio::io_context io;
  auto done = asio::co_spawn(io, sel.run(ctx), asio::use_future);
  std::thread t([&] { io.run(); });
  sel.kick();
  // The kick is handled on the other thread, hence the polling, for about 1 s at most. currentID
  // never chooses, so an "A" here can only come from run.
  for (int i = 0; i < 500 && sel.currentID().empty(); i++) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(sel.currentID(), "A");
  n(1).SetWanted(true);
  n(1).idleFor(idleClose);
  clock.AwaitPending(1, 2s);
  clock.Advance(recheck);
  // The tick also checks for idle nodes; B is at the limit and not the current node.
  for (int i = 0; i < 500 && n(1).Wanted(); i++) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(n(1).Wanted());
  cancel();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  t.join();
}

// Many threads open and step while membership and the switch change under
// them.
TEST(selectorThreads, OpenAndStepWhileMembershipChanges) {
  rt::FakeClock clock;
  logx::CaptureLogger log;
  // The clock never moves in this test, so an open must not depend on a timer: with a wait of zero
  // an outage is refused at once.
  selector sel(log, 0s, clock);
  std::vector<member> ms;
  for (auto id : {"A", "B", "C", "D"}) {
    auto c = std::make_shared<scripted>(clock.Now());
    c->up();
    ms.push_back({id, c});
  }
  sel.use(ms, ms);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      // Odd threads use the automatic choice; threads 0, 2, 4 and 6 name A, B, C and D.
      std::string target = t % 2 ? "" : std::string(1, char('A' + t / 2));
      while (!stop.load()) {
        auto f = asio::co_spawn(io, sel.open({}, target, wire::Addr{}, flow::Meta{}), asio::use_future);
        io.run();
        // run leaves the loop stopped once the open is done, and the next round needs it running
        // again.
        io.restart();
        // Refusals are expected while the switch is off, so only successes are counted.
        if (f.get()) opened++;
        sel.step(target);
        if (const member* m = sel.fastMember(target)) {
          // The membership may change at this moment; the thread's own hold keeps m valid until
          // its next read.
          m->node->Idle();
          EXPECT_FALSE(m->id.empty());
        }
        sel.currentID();
      }
    });
  }
  for (int i = 0; i < 200; i++) {
    // Leaves out the first zero, one or two nodes in turn, while all four stay reachable by name.
    std::vector<member> some(ms.begin() + i % 3, ms.end());
    sel.use(some, ms);
    sel.setOff(i % 7 == 0);
    sel.reselect(i % 2 == 0);
    sel.closeIdle();
    std::this_thread::sleep_for(200us);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(opened.load(), 0);
}

}  // namespace
}  // namespace vrx::engine
