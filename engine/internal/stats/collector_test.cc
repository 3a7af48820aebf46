/*
 * Drives a collector through whole flow lives on a fake clock and compares its snapshots and
 * journals with totals worked out by hand. Flows mostly come from the fixture's helper, which
 * begins, names and routes them in that order; time passes only where a test advances the clock,
 * so rates and activity times are exact. The tests go from plain counting over rates, a full
 * table, late processes and removed nodes to a flow that outlives its collector. The last one runs
 * many threads at once and checks that no byte is lost or counted twice.
 */
#include "engine/internal/stats/collector.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace vrx::stats {
namespace {

// The first field is the same for every process here; the tests tell applications apart by path
// and name.
flow::Process proc(std::string path, std::string name) { return flow::Process{1, std::move(path), std::move(name)}; }

// The clock is declared before the collector, which keeps a reference to it: members are destroyed
// in reverse order, so the clock goes last.
class CollectorTest : public ::testing::Test {
 protected:
  rt::FakeClock clock;
  std::shared_ptr<Collector> c = Collector::New(clock);

  // The result points into the snapshot and is null when the application has no visible row, so
  // the snapshot must outlive its use.
  const App* app(const stats::Snapshot& s, std::string_view name) {
    for (const App& a : s.Apps) {
      if (a.Name == name) return &a;
    }
    return nullptr;
  }
  const NodeTotals* node(const stats::Snapshot& s, std::string_view id) {
    for (const NodeTotals& n : s.Nodes) {
      if (n.ID == id) return &n;
    }
    return nullptr;
  }
  // A TCP flow of the named application, routed on node ("" for direct).
  FlowPtr routed(std::string name, std::string node) {
    FlowPtr f = c->Begin(false, flow::SOCKS);
    f->SetProcess(proc("/bin/" + name, name));
    f->Route(Path{std::move(node)});
    return f;
  }
};

TEST_F(CollectorTest, CountsPerApplicationNodeAndDirect) {
  FlowPtr a = routed("a", "");
  FlowPtr b = routed("b", "n1");
  FlowPtr assoc = c->Begin(true, flow::TUN);
  assoc->SetProcess(proc("/bin/b", "b"));
  a->Add(100, 1000);
  b->Add(10, 20);
  // An association's datagrams go several ways; it is routed where the
  // first one went.
  assoc->AddOn(Path{"n2"}, 1, 2);
  assoc->AddOn(Path{""}, 3, 4);
  assoc->AddOn(Path{"n2"}, 5, 6);

  stats::Snapshot s = c->Snapshot();
  ASSERT_NE(app(s, "a"), nullptr);
  ASSERT_NE(app(s, "b"), nullptr);
  Counters ca = app(s, "a")->Counters, cb = app(s, "b")->Counters;
  EXPECT_EQ(app(s, "a")->Path, "/bin/a");
  EXPECT_EQ((std::vector<uint64_t>{ca.Up, ca.Down, ca.Connections, ca.Associations, ca.Open}),
            (std::vector<uint64_t>{100, 1000, 1, 0, 1}));
  // Both flows of b share a row: 10 + 1 + 3 + 5 = 19 up and 20 + 2 + 4 + 6 = 32 down.
  EXPECT_EQ((std::vector<uint64_t>{cb.Up, cb.Down, cb.Connections, cb.Associations, cb.Open}),
            (std::vector<uint64_t>{19, 32, 1, 1, 2}));
  // Direct has a's 100 up and the association's 3, but only a's connection: the association was
  // routed on n2 and is open there alone.
  EXPECT_EQ((std::vector<uint64_t>{s.Direct.Up, s.Direct.Down, s.Direct.Connections, s.Direct.Open}),
            (std::vector<uint64_t>{103, 1004, 1, 1}));
  ASSERT_EQ(s.Nodes.size(), 2u);
  EXPECT_EQ(s.Nodes[0].ID, "n1");
  EXPECT_EQ((std::vector<uint64_t>{s.Nodes[1].Counters.Up, s.Nodes[1].Counters.Down,
                                   s.Nodes[1].Counters.Associations, s.Nodes[1].Counters.Open}),
            (std::vector<uint64_t>{6, 8, 1, 1}));

  a->Close();
  b->Close();
  assoc->Close();
  a->Add(1, 1);  // after the end: nothing
  s = c->Snapshot();
  EXPECT_EQ(app(s, "a")->Counters.Up, 100u);
  EXPECT_EQ(app(s, "a")->Counters.Open, 0u);
  EXPECT_EQ(app(s, "b")->Counters.Open, 0u);
  EXPECT_EQ(s.Direct.Open, 0u);
  EXPECT_EQ(s.Direct.Up, 103u);
  EXPECT_EQ(node(s, "n2")->Counters.Open, 0u);
}

// Bytes reach the application row through a sweep and a path row only through a route, so this
// flow shows up in the first and not in the second.
TEST_F(CollectorTest, NegativeAndUnroutedBytes) {
  FlowPtr f = c->Begin(false, flow::HTTP);
  f->SetProcess(proc("/bin/a", "a"));
  f->Add(-5, 7);  // the negative side counts nothing
  f->Add(3, -1);
  stats::Snapshot s = c->Snapshot();
  EXPECT_EQ(app(s, "a")->Counters.Up, 3u);
  EXPECT_EQ(app(s, "a")->Counters.Down, 7u);
  // Not routed: no path row saw the bytes.
  EXPECT_EQ(s.Direct.Up + s.Direct.Down, 0u);
  EXPECT_TRUE(s.Nodes.empty());
}

TEST_F(CollectorTest, RatesOverTheLastTick) {
  FlowPtr f = routed("a", "n1");
  f->Add(1000, 4000);
  clock.Advance(1s);
  c->Tick();
  stats::Snapshot s = c->Snapshot();
  EXPECT_EQ(app(s, "a")->Counters.RateUp, 1000u);
  EXPECT_EQ(app(s, "a")->Counters.RateDown, 4000u);
  EXPECT_EQ(node(s, "n1")->Counters.RateUp, 1000u);

  // Half a second: the rate is per second, the fraction dropped.
  f->Add(101, 0);
  // 101 bytes in half a second make 202 a second.
  clock.Advance(500ms);
  c->Tick();
  // A tick that measures no time changes nothing.
  c->Tick();
  s = c->Snapshot();
  EXPECT_EQ(app(s, "a")->Counters.RateUp, 202u);
  EXPECT_EQ(app(s, "a")->Counters.RateDown, 0u);
  EXPECT_EQ(node(s, "n1")->Counters.RateUp, 202u);
  EXPECT_EQ(node(s, "n1")->Counters.RateDown, 0u);
  Journal j = c->Journal(nullptr, 10);
  ASSERT_EQ(j.Entries.size(), 1u);
  EXPECT_EQ(j.Entries[0].RateUp, 202u);

  // Bytes counted between ticks leave the rates alone until the next tick.
  f->Add(5000, 0);
  s = c->Snapshot();
  EXPECT_EQ(app(s, "a")->Counters.RateUp, 202u);
  // 1000 + 101 + 5000: the snapshot sweeps the new bytes into the total at once, while the rate
  // waits for a tick.
  EXPECT_EQ(app(s, "a")->Counters.Up, 6101u);

  // A rate too large for its counter saturates.
  f->Add(INT64_MAX, 0);
  // More than 2^63 bytes in a nanosecond is about 9e27 a second, far above the 1.8e19 that 64 bits
  // hold.
  clock.Advance(1ns);
  c->Tick();
  // The temporary snapshot lives to the end of the statement, so the pointer into it is still good
  // here.
  EXPECT_EQ(app(c->Snapshot(), "a")->Counters.RateUp, UINT64_MAX);
}

// A flow counts one outcome: the second Blocked, and the Failed after Refused, add nothing.
TEST_F(CollectorTest, OutcomesAndIdleRows) {
  FlowPtr blocked = c->Begin(false, flow::TUN);
  blocked->SetProcess(proc("/bin/a", "a"));
  blocked->Blocked();
  blocked->Blocked();
  FlowPtr refused = c->Begin(false, flow::TUN);
  refused->SetProcess(proc("/bin/a", "a"));
  refused->Refused("no route");
  refused->Failed("again");
  FlowPtr idle = c->Begin(false, flow::TUN);
  idle->SetProcess(proc("", "idle"));  // keyed by name alone
  idle->Close();

  stats::Snapshot s = c->Snapshot();
  ASSERT_NE(app(s, "a"), nullptr);
  EXPECT_EQ(app(s, "a")->Counters.Blocked, 1u);
  EXPECT_EQ(app(s, "a")->Counters.Refused, 1u);
  EXPECT_EQ(app(s, "a")->Counters.Connections, 0u);
  // Never routed, blocked or refused, no bytes: not shown.
  EXPECT_EQ(app(s, "idle"), nullptr);
  EXPECT_EQ(s.Apps.size(), 1u);
}

TEST_F(CollectorTest, AppsMostRecentlyActiveFirst) {
  FlowPtr x = routed("x", "");
  clock.Advance(1s);
  FlowPtr y = routed("y", "");
  clock.Advance(1s);
  // x was routed at 0 s and y at 1 s. The snapshot sweeps this byte at 2 s, and that puts x first.
  x->Add(1, 0);
  stats::Snapshot s = c->Snapshot();
  ASSERT_EQ(s.Apps.size(), 2u);
  EXPECT_EQ(s.Apps[0].Name, "x");
  EXPECT_EQ(s.Apps[1].Name, "y");
  EXPECT_EQ(s.Since, rt::FakeClock().Wall());
}

// Fills the table: the anonymous row every flow begins on, and an
// application row for each of maxApps - 1 routed flows, app0 the least
// recently active.
std::vector<FlowPtr> fillTable(Collector& c, rt::FakeClock& clock) {
  std::vector<FlowPtr> flows;
  for (size_t i = 0; i + 1 < maxApps; ++i) {
    FlowPtr f = c.Begin(false, flow::SOCKS);
    f->SetProcess(proc("/bin/app" + std::to_string(i), "app" + std::to_string(i)));
    f->Route(Path{});
    // Advancing after each route gives app0 an activity time of 0 ms, app1 of 1 ms and so on, so
    // the folding order is known. The flows are returned open, which holds their rows in the
    // table.
    clock.Advance(1ms);
    flows.push_back(f);
  }
  return flows;
}

TEST_F(CollectorTest, FullTableWithOpenFlowsCountsOnOther) {
  std::vector<FlowPtr> flows = fillTable(*c, clock);
  FlowPtr f = routed("late", "");
  f->Add(50, 60);
  stats::Snapshot s = c->Snapshot();
  // The anonymous row takes the last of the 1024 places, but its counts are zero and the snapshot
  // leaves it out.
  EXPECT_EQ(s.Apps.size(), maxApps - 1);
  EXPECT_EQ(app(s, "late"), nullptr);
  EXPECT_NE(app(s, "app0"), nullptr);
  EXPECT_EQ(s.Other.Up, 50u);
  EXPECT_EQ(s.Other.Connections, 1u);
  EXPECT_EQ(s.Other.Open, 1u);
}

TEST_F(CollectorTest, FullTableFoldsTheLeastRecentlyActiveIdleRow) {
  std::vector<FlowPtr> flows = fillTable(*c, clock);
  // These bytes are swept when the flow ends, at 1023 ms, so app5 becomes more recent than app3,
  // which stays at 3 ms and folds first.
  flows[5]->Add(7, 0);
  flows[3]->Close();  // the older row app2 stays, held by its open flow
  flows[5]->Close();
  FlowPtr f = routed("new", "");
  stats::Snapshot s = c->Snapshot();
  EXPECT_EQ(s.Apps.size(), maxApps - 1);
  EXPECT_NE(app(s, "new"), nullptr);
  EXPECT_NE(app(s, "app2"), nullptr);
  EXPECT_EQ(app(s, "app3"), nullptr);
  EXPECT_NE(app(s, "app5"), nullptr);
  EXPECT_EQ(s.Other.Connections, 1u);
  EXPECT_EQ(s.Other.Open, 0u);
  // The fold brings app3's own activity time along, not the time of the fold.
  EXPECT_EQ(s.Other.LastActive, s.Since + 3ms);

  // The application comes back on a new row; its old counts stay in other,
  // and the next idle row, app5, makes room.
  FlowPtr back = routed("app3", "");
  s = c->Snapshot();
  EXPECT_EQ(app(s, "app3")->Counters.Connections, 1u);
  // One connection each from app3 and app5. The 7 bytes below are app5's.
  EXPECT_EQ(s.Other.Connections, 2u);
  EXPECT_EQ(app(s, "app5"), nullptr);
  EXPECT_EQ(s.Other.Up, 7u);
}

// A process may still be set up to and including one second after the end. Then everything counted
// moves to its row; later the flow stays on the anonymous row, whose name is empty.
TEST_F(CollectorTest, ProcessLearnedAfterTheEnd) {
  struct Case {
    rt::Duration after;
    bool moves;
  };
  for (const Case& tc : {Case{500ms, true}, Case{1s, true}, Case{2s, false}}) {
    SCOPED_TRACE(tc.after.count());
    // A new collector for each case keeps the rows apart, while the clock simply runs on.
    auto col = Collector::New(clock);
    FlowPtr f = col->Begin(false, flow::SOCKS);
    f->Route(Path{"n1"});
    f->Add(10, 20);
    f->Blocked();
    f->Close();
    clock.Advance(tc.after);
    f->SetProcess(proc("/bin/late", "late"));
    stats::Snapshot s = col->Snapshot();
    // One row in either case: after a move the anonymous row has nothing left to show.
    ASSERT_EQ(s.Apps.size(), 1u);
    const App& a = s.Apps[0];
    EXPECT_EQ(a.Name, tc.moves ? "late" : "");
    EXPECT_EQ(a.Counters.Up, 10u);
    EXPECT_EQ(a.Counters.Down, 20u);
    EXPECT_EQ(a.Counters.Connections, 1u);
    EXPECT_EQ(a.Counters.Blocked, 1u);
    EXPECT_EQ(a.Counters.Open, 0u);
    EXPECT_EQ(col->Journal(nullptr, 1).Entries[0].Name, tc.moves ? "late" : "");
  }
}

TEST_F(CollectorTest, ProcessLearnedMidTickTakesTheRateAlong) {
  FlowPtr f = c->Begin(false, flow::SOCKS);
  f->Route(Path{});
  f->Add(300, 0);
  clock.Advance(1s);
  c->Tick();
  f->Add(7, 0);
  f->SetProcess(proc("/bin/a", "a"));
  stats::Snapshot s = c->Snapshot();
  ASSERT_EQ(s.Apps.size(), 1u);
  EXPECT_EQ(s.Apps[0].Name, "a");
  // The rate of the last tick moves with the flow, and so do the 7 bytes not yet in any rate: they
  // make the next tick's rate of 7.
  EXPECT_EQ(s.Apps[0].Counters.RateUp, 300u);
  EXPECT_EQ(s.Apps[0].Counters.Up, 307u);
  clock.Advance(1s);
  c->Tick();
  s = c->Snapshot();
  EXPECT_EQ(s.Apps[0].Counters.RateUp, 7u);
}

TEST_F(CollectorTest, ForgottenNodes) {
  FlowPtr old = routed("a", "n1");
  old->Add(10, 0);
  c->ForgetNode("n1");
  old->Add(10, 0);
  // A new flow to the removed node counts on the flow but on no row.
  FlowPtr late = routed("a", "n1");
  late->Add(5, 0);
  stats::Snapshot s = c->Snapshot();
  EXPECT_EQ(node(s, "n1"), nullptr);
  // 10 + 10 + 5: removing the node takes nothing from the application's count.
  EXPECT_EQ(app(s, "a")->Counters.Up, 25u);

  c->KnowNode("n1");
  FlowPtr fresh = routed("a", "n1");
  fresh->Add(3, 0);
  old->Add(100, 0);
  s = c->Snapshot();
  ASSERT_NE(node(s, "n1"), nullptr);
  // Only the fresh flow's 3 bytes: the old flow still counts on the row that left the table, so
  // its 100 do not appear here.
  EXPECT_EQ(node(s, "n1")->Counters.Up, 3u);
  EXPECT_EQ(node(s, "n1")->Counters.Connections, 1u);

  // Only the last maxForgotten ids are remembered.
  for (size_t i = 0; i <= maxForgotten; ++i) c->ForgetNode("x" + std::to_string(i));
  FlowPtr x0 = routed("a", "x0"), x1 = routed("a", "x1");
  s = c->Snapshot();
  EXPECT_NE(node(s, "x0"), nullptr);
  EXPECT_EQ(node(s, "x1"), nullptr);
}

TEST_F(CollectorTest, AssociationToARemovedNode) {
  FlowPtr f = c->Begin(true, flow::TUN);
  f->SetProcess(proc("/bin/a", "a"));
  f->AddOn(Path{"n1"}, 1, 0);
  c->ForgetNode("n1");
  f->AddOn(Path{"n1"}, 2, 0);
  f->AddOn(Path{"n2"}, 4, 0);
  stats::Snapshot s = c->Snapshot();
  EXPECT_EQ(node(s, "n1"), nullptr);
  EXPECT_EQ(node(s, "n2")->Counters.Up, 4u);
  EXPECT_EQ(node(s, "n2")->Counters.Associations, 0u);  // routed on n1 first
  // 1 + 2 + 4: bytes sent toward the removed node still count for the application.
  EXPECT_EQ(app(s, "a")->Counters.Up, 7u);
  f->Close();
  f->AddOn(Path{"n2"}, 8, 0);
  EXPECT_EQ(c->Snapshot().Nodes[0].Counters.Up, 4u);
}

// Nothing is asserted: each call must simply return without touching the destroyed collector.
TEST_F(CollectorTest, FlowOutlivesItsCollector) {
  FlowPtr f = routed("a", "n1");
  c.reset();
  f->Add(1, 1);
  f->AddOn(Path{"n2"}, 1, 1);
  f->SetProcess(proc("/bin/b", "b"));
  f->Close();
  f->Add(1, 1);
}

TEST_F(CollectorTest, RunTicksEverySecond) {
  asio::io_context io;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  bool ended = false;
  FlowPtr f = routed("a", "");
  asio::co_spawn(io, c->Run(ctx), [&](std::exception_ptr) { ended = true; });
  // Lets Run start and begin to wait before the fake second passes. The 50 ms are real time.
  io.run_for(50ms);
  f->Add(900, 0);
  clock.Advance(1s);
  io.run_for(50ms);
  EXPECT_EQ(app(c->Snapshot(), "a")->Counters.RateUp, 900u);
  cancel();
  // The cancelled context is noticed only when the loop runs again; then the completion handler
  // sets ended.
  io.run_for(50ms);
  EXPECT_TRUE(ended);
}

// Sixteen threads open, route, count and end flows while a reader lists the
// journal and takes snapshots and a ticker moves time and computes rates.
// Every byte counted before a flow's end reaches exactly one application row.
TEST_F(CollectorTest, ManyFlowsAtOnce) {
  constexpr int threads = 16, flowsEach = 200, chunks = 20;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> counted{0};
  std::thread reader([&] {
    while (!stop.load()) {
      Journal j = c->Journal([](std::string_view, std::string_view name) { return name != "app3"; }, 50);
      for (const Entry& e : j.Entries) EXPECT_NE(e.Name, "app3");
      c->Snapshot();
    }
  });
  std::thread ticker([&] {
    while (!stop.load()) {
      clock.Advance(100ms);
      c->Tick();
      // Removes and restores n9 again and again while associations send to it, so flows meet both
      // a live row and a gone one.
      c->ForgetNode("n9");
      c->KnowNode("n9");
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < flowsEach; ++i) {
        bool assoc = i % 3 == 0;
        FlowPtr f = c->Begin(assoc, flow::TUN);
        f->SetDest(Dest{"example.test", {}, 443});
        f->Decide(Decision{ActionNode, "", "r1"});
        std::string node = i % 2 ? "n" + std::to_string(i % 10) : "";
        if (!assoc) f->Route(Path{node});
        for (int k = 0; k < chunks; ++k) {
          if (assoc) {
            f->AddOn(Path{k % 2 ? node : "n9"}, 1, 2);
          } else {
            f->Add(1, 2);
          }
          // The process is set halfway, so bytes already counted must change rows. The 16 threads
          // share 8 names, so different threads also meet on the same application.
          if (k == chunks / 2) f->SetProcess(proc("/bin/app" + std::to_string(t % 8), "app" + std::to_string(t % 8)));
        }
        // Each flow adds 20 up and 40 down, whichever way it went; the whole run comes to 64000 up
        // and 128000 down.
        counted.fetch_add(chunks);
        if (i % 7 == 0) f->Failed("timeout");
        f->Close();
      }
    });
  }
  for (auto& w : workers) w.join();
  stop.store(true);
  reader.join();
  ticker.join();

  stats::Snapshot s = c->Snapshot();
  // Other is included so that the sum would hold even if rows had been folded.
  uint64_t up = s.Other.Up, down = s.Other.Down;
  for (const App& a : s.Apps) {
    up += a.Counters.Up;
    down += a.Counters.Down;
    EXPECT_EQ(a.Counters.Open, 0u);
  }
  EXPECT_EQ(up, counted.load());
  EXPECT_EQ(down, 2 * counted.load());
  // The limit is above the 1000 ended flows that are kept, so it cuts nothing and the number of
  // entries must equal Ended.
  Journal j = c->Journal(nullptr, 2000);
  EXPECT_EQ(j.Open, 0);
  EXPECT_EQ(j.Ended, static_cast<int64_t>(j.Entries.size()));
}

}  // namespace
}  // namespace vrx::stats
