/*
 * Drives flows through a real collector and checks what its journal reports. Each test begins
 * flows, feeds them facts such as destination, decision, route and outcome, may close them, and
 * reads the lines back through Journal. A fake clock supplies the time, so expiry, rates and the
 * order of ends depend on explicit Advance calls. Covered are the first-wins rules, the state a
 * closed flow ends up in, the size and age limits of the ended flows, the merged order across
 * shards, and filtering.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal/stats/collector.h"

namespace vrx::stats {
namespace {

class JournalTest : public ::testing::Test {
 protected:
  // Declared before the collector, which is built from it, and so destroyed after it.
  rt::FakeClock clock;
  std::shared_ptr<Collector> c = Collector::New(clock);

  // The limit of 10 lets a surplus line show up as a wrong size instead of being cut off. With no
  // lines it returns a default Entry, so the caller's checks fail without reading past the end.
  Entry only() {
    Journal j = c->Journal(nullptr, 10);
    EXPECT_EQ(j.Entries.size(), 1u);
    return j.Entries.empty() ? Entry{} : j.Entries[0];
  }
};

// Dereferences the parse result unchecked, so pass only valid address literals.
wire::IP ip(std::string_view s) { return *wire::IP::Parse(s); }

// The facts in the order a flow learns them: destination, decision, route,
// outcome, end.
TEST_F(JournalTest, FactsInTheOrderTheFlowLearnsThem) {
  FlowPtr f = c->Begin(false, flow::SOCKS);
  Entry e = only();
  EXPECT_EQ(e.ID, 1u);
  EXPECT_EQ(e.State, StateOpen);
  EXPECT_EQ(e.Dest, Dest{});
  EXPECT_EQ(e.Started, clock.Wall());

  // The address is left out so that Connected can supply it; it fills only a destination that has
  // no valid address yet.
  f->SetDest(Dest{"example.test", {}, 443});
  f->SetDest(Dest{"other.test", ip("192.0.2.9"), 80});  // first wins
  f->Connected(wire::IP());                             // no address: nothing
  f->Connected(ip("192.0.2.1"));
  f->Connected(ip("192.0.2.2"));
  f->SetProcess(flow::Process{7, "/usr/bin/curl", "curl"});
  f->Decide(Decision{ActionNode, "", "r2"});  // the automatic node choice
  f->Decide(Decision{ActionBlock, "", "r3"});
  // Route completes the decision's empty node with n1. The second Route finds the flow routed and
  // changes nothing.
  f->Route(Path{"n1"});
  f->Route(Path{"n2"});
  f->Add(5, 6);
  e = only();
  EXPECT_EQ(e.Dest, (Dest{"example.test", ip("192.0.2.1"), 443}));
  EXPECT_EQ(e.Path, "/usr/bin/curl");
  EXPECT_EQ(e.Name, "curl");
  EXPECT_EQ(e.Decision, (Decision{ActionNode, "n1", "r2"}));
  EXPECT_EQ(e.Inbound, flow::SOCKS);
  EXPECT_FALSE(e.Association);
  EXPECT_EQ(e.Up, 5u);
  EXPECT_EQ(e.Down, 6u);

  clock.Advance(3s);
  f->Close();
  // Once the flow is done, both setters return early, so the host and the rule checked below are
  // still the earlier ones.
  f->SetDest(Dest{"late.test", {}, 1});
  f->Decide(Decision{ActionDirect, "", "r9"});
  e = only();
  EXPECT_EQ(e.State, StateClosed);
  EXPECT_EQ(e.Ended, e.Started + 3s);
  EXPECT_EQ(e.Dest.Host, "example.test");
  EXPECT_EQ(e.Decision.Rule, "r2");
}

TEST_F(JournalTest, VerdictsAndStates) {
  struct Case {
    const char* name;
    Decision decide;
    std::string route;  // "-" for none
    // A plain function pointer, so the outcome lambdas must not capture anything.
    void (*outcome)(Flow&);
    bool close;
    Decision want;
    State state;
    std::string error;
  };
  auto none = [](Flow&) {};
  auto blocked = [](Flow& f) { f.Blocked(); };
  auto refused = [](Flow& f) { f.Refused("denied"); };
  auto failed = [](Flow& f) { f.Failed("timed out"); };
  // Both calls test the same refused_ flag, so the first one settles the reason and also whether
  // the flow counts as refused or failed.
  auto refusedThenFailed = [](Flow& f) {
    f.Refused("first");
    f.Failed("second");
  };
  auto failedThenRefused = [](Flow& f) {
    f.Failed("first");
    f.Refused("second");
  };
  // Routing turns an undecided flow into a direct one here, but leaves a direct verdict alone even
  // on n1. A blocked flow reads as open until it is closed, because entry() looks at the outcome
  // only of ended flows.
  const std::vector<Case> cases = {
      {"undecided routed direct", {}, "", none, true, {ActionDirect, "", ""}, StateClosed, ""},
      {"node rule routed on node", {ActionNode, "n1", "r1"}, "n1", none, true, {ActionNode, "n1", "r1"}, StateClosed, ""},
      {"direct rule stays direct", {ActionDirect, "", "r1"}, "n1", none, true, {ActionDirect, "", "r1"}, StateClosed, ""},
      {"node fell back to direct and failed", {ActionNode, "", "r1"}, "n1", failed, true, {ActionDirect, "", "r1"},
       StateFailed, "timed out"},
      {"blocked then closed", {ActionBlock, "", "r4"}, "-", blocked, true, {ActionBlock, "", "r4"}, StateBlocked, ""},
      {"blocked but open", {ActionBlock, "", "r4"}, "-", blocked, false, {ActionBlock, "", "r4"}, StateOpen, ""},
      {"refused", {}, "-", refused, true, {}, StateRefused, "denied"},
      {"first refusal stays", {}, "-", refusedThenFailed, true, {}, StateRefused, "first"},
      {"failed is also refused", {}, "-", failedThenRefused, true, {}, StateFailed, "first"},
      {"never decided nor routed", {}, "-", none, true, {}, StateClosed, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new collector for each case, so that only() finds just this case's flow.
    c = Collector::New(clock);
    FlowPtr f = c->Begin(false, flow::TUN);
    if (tc.decide.Action != ActionNone) f->Decide(tc.decide);
    if (tc.route != "-") f->Route(Path{tc.route});
    tc.outcome(*f);
    if (tc.close) f->Close();
    Entry e = only();
    EXPECT_EQ(e.Decision, tc.want);
    EXPECT_EQ(e.State, tc.state);
    EXPECT_EQ(String(e.State), String(tc.state));
    EXPECT_EQ(e.Error, tc.error);
  }
}

TEST_F(JournalTest, FlowsWithoutProcessOrDestination) {
  FlowPtr f = c->Begin(true, flow::DNS);
  f->Close();
  FlowPtr g = c->Begin(false, flow::Geo);
  // Records what the filter is handed: without SetProcess it is still asked about each flow, with
  // an empty path and name.
  std::vector<std::pair<std::string, std::string>> asked;
  Journal j = c->Journal(
      [&](std::string_view path, std::string_view name) {
        asked.emplace_back(path, name);
        return true;
      },
      10);
  ASSERT_EQ(j.Entries.size(), 2u);
  EXPECT_EQ(j.Entries[0].ID, 2u);  // open first
  EXPECT_EQ(j.Entries[1].ID, 1u);
  EXPECT_TRUE(j.Entries[1].Association);
  EXPECT_EQ(j.Entries[1].Inbound, flow::DNS);
  for (const Entry& e : j.Entries) {
    EXPECT_EQ(e.Path, "");
    EXPECT_EQ(e.Name, "");
    EXPECT_FALSE(e.Dest.IP.IsValid());
    EXPECT_EQ(e.Dest.Host, "");
  }
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"", ""}}));
}

TEST_F(JournalTest, ReasonsAreCutAtACharacterStart) {
  std::string e3 = "\xE2\x82\xAC";  // a three-byte character
  struct Case {
    std::string reason;
    size_t want;
  };
  // The limit is 256 bytes, not characters. In the last case 254 + 3 = 257 is over it, so the
  // first three-byte character goes as a whole and 254 bytes stay.
  const std::vector<Case> cases = {
      {std::string(300, 'x'), 256},
      {std::string(256, 'x'), 256},
      {std::string(255, 'x') + e3, 255},      // byte 257 would continue the character
      {std::string(253, 'x') + e3 + "y", 256},  // ends exactly on the character
      {std::string(254, 'x') + e3 + e3, 254},
  };
  for (const Case& tc : cases) {
    c = Collector::New(clock);
    FlowPtr f = c->Begin(false, flow::TUN);
    f->Refused(tc.reason);
    // The flow is still open here: entry() copies the reason whatever the state.
    Entry e = only();
    EXPECT_EQ(e.Error, tc.reason.substr(0, tc.want));
  }
}

TEST_F(JournalTest, EndedFlowsRing) {
  // Runs maxEnded + 1 times, one more than is kept, so flow 1 drops out. The clock stands still,
  // so age plays no part.
  for (size_t i = 0; i <= maxEnded; ++i) {
    FlowPtr f = c->Begin(false, flow::TUN);
    f->Close();
  }
  // The limit has to be above maxEnded, or the list would stop short of the oldest flow.
  Journal j = c->Journal(nullptr, 2000);
  EXPECT_EQ(j.Open, 0);
  EXPECT_EQ(j.Ended, static_cast<int64_t>(maxEnded));
  ASSERT_EQ(j.Entries.size(), maxEnded);
  EXPECT_EQ(j.Entries.front().ID, maxEnded + 1);
  EXPECT_EQ(j.Entries.back().ID, 2u);  // the oldest left, though young
}

// Runs fn on a thread of its own pinned to the index-th CPU the process may
// use, so that flows begun in consecutive calls land on different shards.
void onJournalCPU(size_t index, const std::function<void()>& fn) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  // The allowed CPUs need not be numbered without gaps, so the index picks from a list: with CPUs
  // 2 and 5 allowed, index 3 gives 3 % 2 = 1, which is CPU 5.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
  }
  int cpu = cpus[index % cpus.size()];
  // A separate thread takes the pinning, so the test's own thread keeps its affinity.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    fn();
  });
  // Waiting here makes consecutive calls run strictly one after another, which fixes the ids, and
  // keeps fn valid while the thread uses it.
  t.join();
}

// Flows begun on different CPUs list newest begun first while open and last
// ended first once ended, and the ring keeps the last maxEnded to end
// whichever CPUs they ran on. (Flows of different CPUs that end at the same
// instant have no order, so the clock moves between ends.)
TEST_F(JournalTest, OrderAcrossCPUs) {
  std::vector<FlowPtr> f(4);
  for (size_t i = 0; i < f.size(); ++i) onJournalCPU(i, [&] { f[i] = c->Begin(false, flow::TUN); });
  // The closing CPU doesn't matter: a flow ends in the shard it was begun on.
  onJournalCPU(1, [&] { f[2]->Close(); });
  clock.Advance(1ms);
  onJournalCPU(0, [&] { f[0]->Close(); });
  auto ids = [](const Journal& j) {
    std::vector<uint64_t> out;
    for (const Entry& e : j.Entries) out.push_back(e.ID);
    return out;
  };
  // Flows 4 and 2 are open, newest first; 1 ended a millisecond after 3 and so comes before it.
  EXPECT_EQ(ids(c->Journal(nullptr, 10)), (std::vector<uint64_t>{4, 2, 1, 3}));

  // Ten flows at a time on each CPU in turn push out the two ended ones.
  for (size_t i = 0; i < maxEnded / 10; ++i) {
    onJournalCPU(i, [&] {
      for (int k = 0; k < 10; ++k) {
        // Gives each end its own time, so that flows of different shards have a definite order.
        clock.Advance(1ms);
        c->Begin(false, flow::TUN)->Close();
      }
    });
  }
  Journal j = c->Journal(nullptr, 2000);
  EXPECT_EQ(j.Open, 2);
  EXPECT_EQ(j.Ended, static_cast<int64_t>(maxEnded));
  // The loop made ids 5 to maxEnded + 4, which fill the whole allowance. Flows 1 and 3 are out,
  // and the open flows 4 and 2 come first.
  ASSERT_EQ(j.Entries.size(), maxEnded + 2);
  EXPECT_EQ(j.Entries[0].ID, 4u);
  EXPECT_EQ(j.Entries[1].ID, 2u);
  EXPECT_EQ(j.Entries[2].ID, maxEnded + 4);
  EXPECT_EQ(j.Entries.back().ID, 5u);
}

TEST_F(JournalTest, EndedFlowsExpire) {
  FlowPtr old = c->Begin(false, flow::TUN);
  old->Close();
  clock.Advance(1min + 1s);
  FlowPtr young = c->Begin(false, flow::TUN);
  young->Close();
  // The old flow is now 1:01 + 8:59 = 10:00 past its end and the young one 8:59; a flow is dropped
  // only when its age exceeds the limit.
  clock.Advance(8min + 59s);
  EXPECT_EQ(c->Journal(nullptr, 10).Entries.size(), 2u);  // exactly ten minutes: kept
  // Ten minutes and a second after its end the old one is gone; the young
  // one, nine minutes after, stays.
  clock.Advance(1s);
  c->Tick();
  Journal j = c->Journal(nullptr, 10);
  EXPECT_EQ(j.Ended, 1);
  ASSERT_EQ(j.Entries.size(), 1u);
  EXPECT_EQ(j.Entries[0].ID, 2u);
}

TEST_F(JournalTest, FilterAndLimit) {
  auto begin = [&](std::string name, bool end) {
    FlowPtr f = c->Begin(false, flow::TUN);
    f->SetProcess(flow::Process{1, "/bin/" + name, name});
    // Ended flows get their process before Close, so the filter can match them too.
    if (end) f->Close();
    return f;
  };
  std::vector<FlowPtr> keep;
  for (int i = 0; i < 4; ++i) begin("a", true);  // ids 1-4
  begin("b", true);                              // 5
  for (int i = 0; i < 3; ++i) keep.push_back(begin("a", false));  // 6-8
  keep.push_back(begin("b", false));                              // 9
  auto onlyA = [](std::string_view path, std::string_view name) { return path == "/bin/a" && name == "a"; };

  Journal j = c->Journal(onlyA, 5);
  std::vector<uint64_t> ids;
  for (const Entry& e : j.Entries) ids.push_back(e.ID);
  // The open 8, 7 and 6 come first, then the ended 4 and 3, which reach the limit of 5 before 2
  // and 1. Flows 9 and 5 are filtered out and use up none of it.
  EXPECT_EQ(ids, (std::vector<uint64_t>{8, 7, 6, 4, 3}));
  // The totals cover all flows, whatever the filter and the limit leave out: 6 to 9 are open, 1 to
  // 5 ended.
  EXPECT_EQ(j.Open, 4);
  EXPECT_EQ(j.Ended, 5);
  EXPECT_EQ(c->Journal(nullptr, 2).Entries.size(), 2u);
  // The limit is tested before a line is added, so zero gives an empty list.
  EXPECT_EQ(c->Journal(nullptr, 0).Entries.size(), 0u);
}

TEST_F(JournalTest, OpenRatesAndEndedZero) {
  FlowPtr f = c->Begin(false, flow::TUN);
  f->Add(2000, 0);
  clock.Advance(1s);
  c->Tick();
  // 2000 bytes over the one second up to the tick make 2000 a second.
  EXPECT_EQ(only().RateUp, 2000u);
  f->Close();
  Entry e = only();
  // entry() fills in rates only for open flows; the byte totals remain after the end.
  EXPECT_EQ(e.RateUp, 0u);
  EXPECT_EQ(e.Up, 2000u);
}

TEST(JournalText, Names) {
  EXPECT_EQ(String(ActionNone), "");
  EXPECT_EQ(String(ActionNode), "node");
  EXPECT_EQ(String(ActionDirect), "direct");
  EXPECT_EQ(String(ActionBlock), "block");
  // 9 is no enumerator but fits the enum's std::uint8_t base, so the cast is well defined and the
  // switch falls through to the last return.
  EXPECT_EQ(String(static_cast<Action>(9)), "unknown");
  EXPECT_EQ(String(StateOpen), "open");
  EXPECT_EQ(String(StateClosed), "closed");
  EXPECT_EQ(String(StateBlocked), "blocked");
  EXPECT_EQ(String(StateRefused), "refused");
  EXPECT_EQ(String(StateFailed), "failed");
}

}  // namespace
}  // namespace vrx::stats
